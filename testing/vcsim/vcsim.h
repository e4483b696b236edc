// The vSphere simulator peer (tests/peers/vcsim, built by CMake from Debian's Go packages)
// started on 127.0.0.1 for one test. TOLVO_VCSIM names the program (set by the test's ctest
// entry); without it, or when it does not start, Running() is false and Why() says why.
//
//   testing::Vcsim sim;
//   if (!sim.Running()) GTEST_SKIP() << sim.Why();
//   ... sim.Url() ... sim.ExpireNextSession(); sim.Logins() ...
//
// The simulator reads its standard input from a pipe held by this object and stops when it is
// closed (by the destructor, or by the kernel when the test process dies), and after 300 s in
// any case.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/http.h"
#include "lib/vsphere/vim.h"
#include "testing/peerproc/peer_process.h"

namespace tolvo::testing {

class Vcsim {
 public:
  // With tls, the simulator serves HTTPS with a certificate no system trusts.
  explicit Vcsim(bool tls = false) : client_(ControlOptions(tls)) {
    const char* prog = std::getenv("TOLVO_VCSIM");
    if (prog == nullptr || ::access(prog, X_OK) != 0) {
      why_ =
          "the vSphere simulator is not built (needs golang-go and "
          "golang-github-vmware-govmomi-dev)";
      return;
    }
    std::string line;
    std::vector<std::string> args{prog, "-lifetime", "300s"};
    if (tls) args.push_back("-tls");
    if (!proc_.Start(args, line)) {
      why_ = line;
      return;
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("url")) {
      why_ = "the vSphere simulator did not start (it printed \"" + line + "\")";
      return;
    }
    url_ = j["url"].get<std::string>();
    datacenter_ = j["datacenter"].get<std::string>();
    datastore_ = j["datastore"].get<std::string>();
    vm_uuid_ = j["vm_uuid"].get<std::string>();
    vm_name_ = j["vm_name"].get<std::string>();
  }
  Vcsim(const Vcsim&) = delete;
  Vcsim& operator=(const Vcsim&) = delete;

  bool Running() const { return !url_.empty(); }
  const std::string& Why() const { return why_; }
  // "http://127.0.0.1:PORT/sdk" ("https://..." with tls)
  const std::string& Url() const { return url_; }
  // The address without "/sdk".
  std::string Base() const { return url_.substr(0, url_.size() - 4); }
  const std::string& Datacenter() const { return datacenter_; }
  const std::string& Datastore() const { return datastore_; }
  const std::string& VmUuid() const { return vm_uuid_; }
  const std::string& VmName() const { return vm_name_; }

  // The next SOAP or file-transfer request that carries a session finds it ended (the next
  // `times` requests, each ending the session it carries).
  bool ExpireNextSession(int times = 1) const {
    lib::http::Request req;
    req.method = "POST";
    req.url = Base() + "/tolvo-test/expire-next?times=" + std::to_string(times);
    auto resp = client_.Do(req);
    return resp && resp->status == 200;
  }
  // The next `times` SOAP requests of the method (its element name: "Login") are held that
  // long before they are served; zero: until the client gives up.
  bool StallNext(const std::string& method, std::chrono::milliseconds hold, int times = 1) const {
    lib::http::Request req;
    req.method = "POST";
    req.url = Base() + "/tolvo-test/stall?method=" + method +
              "&ms=" + std::to_string(hold.count()) + "&times=" + std::to_string(times);
    auto resp = client_.Do(req);
    return resp && resp->status == 200;
  }
  // Puts a file into the datastore through /folder with a session of its own (one login).
  bool PutFile(const std::string& path, const std::string& content) const {
    lib::vsphere::SoapClient c({.url = url_,
                                .insecure = true,
                                .call_timeout = std::chrono::seconds(30),
                                .proxy_from_environment = false});
    auto sc = c.RetrieveServiceContent();
    if (!sc || c.Login(sc->session_manager, "tolvo-test", "pw")) return false;
    auto u = lib::vsphere::FolderURL(url_, path, datacenter_, datastore_);
    const bool ok = u && !lib::vsphere::UploadFile(c, *u, content);
    return !c.Logout(sc->session_manager) && ok;
  }

  // The DMI product serial of a machine with that UUID ("VMware-26 51 04 de ...-b8 73 ...").
  static std::string DmiSerial(const std::string& uuid) {
    std::string hex;
    for (char ch : uuid) {
      if (ch != '-') hex += ch;
    }
    std::string out = "VMware-";
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      if (i > 0) out += i == 16 ? "-" : " ";
      out += hex.substr(i, 2);
    }
    return out + "\n";
  }

  // Login requests the simulator served so far (-1 when it cannot be asked).
  int Logins() const {
    auto resp = client_.Get(Base() + "/tolvo-test/logins");
    return resp && resp->status == 200 ? std::atoi(resp->body.c_str()) : -1;
  }

 private:
  std::string why_, url_, datacenter_, datastore_, vm_uuid_, vm_name_;
  PeerProcess proc_;
  // The controls are the test's own requests: the simulator's certificate is not checked.
  static lib::http::ClientOptions ControlOptions(bool tls) {
    lib::http::ClientOptions o{.total_timeout = std::chrono::seconds(30),
                               .proxy_from_environment = false};
    if (tls) o.tls.verify = lib::http::Verify::kNone;
    return o;
  }
  lib::http::Client client_;
};

}  // namespace tolvo::testing
