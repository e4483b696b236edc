// The liveness and node-name probes against loopback servers: plain ones, one that requires a
// client certificate from the cluster CA, refused ports and a server that never answers.
#include "core/pkg/node/kubelet/controller/probes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/pkg/node/kubelet/controller/test/node_fixture.h"
#include "lib/fs/fd.h"

namespace tolvo::kubelet {
namespace {

using test::Node;
namespace http = lib::http;

// A loopback server answering each path with a fixed status and body, counting requests.
class Kubelet {
 public:
  // Binds to loopback and serves on a background thread, so a test can call the probe
  // synchronously. No port is set in the options, so tests read the bound one through Port().
  explicit Kubelet(std::map<std::string, std::pair<int, std::string>> answers, bool tls = false)
      : answers_(std::move(answers)) {
    http::ServerOptions o;
    o.bind_address = "127.0.0.1";
    o.io_threads = 1;
    o.threads = 2;
    if (tls) {
      auto factory = gencert::LoadCertFactory(test::ClusterSet().pairs.at("ca"));
      auto pair = factory->CreateServerAuthCertificate("kubelet-serving", {"127.0.0.1"});
      o.cert_chain_pem = (*pair)->cert;
      o.key_pem = (*pair)->priv;
      o.client_ca_pem =
          test::ClusterSet().pairs.at("ca")->cert;  // a client certificate is required
    }
    auto s =
        http::Server::Listen(o, [this](const http::ServerRequest& req, http::ServerResponse& resp) {
          // Counted before the path lookup, so a request for an unlisted path counts too. A client
          // turned away in the TLS handshake never gets this far, which is what lets tests expect
          // zero requests.
          ++requests;
          // The whole request target is the key, query string included: the node-name test has to
          // register "/stats/summary?only_cpu_and_memory=true", not just the path.
          auto it = answers_.find(req.target);
          if (it == answers_.end()) {
            resp.status = 404;
            return;
          }
          resp.status = it->second.first;
          resp.body = it->second.second;
        });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    server_ = *s;
    // Serve() occupies its thread until Stop(), and server_ must be assigned before the thread
    // starts because the lambda reads it.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stop() has to come before join(), or the join would wait for a Serve() that does not return.
  // Destroying a thread that is still joinable would terminate the test binary.
  ~Kubelet() {
    server_->Stop();
    thread_.join();
  }
  int Port() const { return server_->Port(); }
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> requests{0};

 private:
  std::map<std::string, std::pair<int, std::string>> answers_;
  http::ServerPtr server_;
  std::thread thread_;
};

// A port on which nothing listens (bound, then closed).
int RefusedPort() {
  lib::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // sin_port stays 0 from the zero initialisation, so bind lets the kernel pick a free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname overwrites the address with the port the kernel chose; without it the function
  // would return 0.
  socklen_t len = sizeof a;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Accepts connections into its backlog and never answers.
class Silent {
 public:
  // Listening without ever calling accept lets the kernel complete the connection. A probe
  // therefore connects and then waits for a reply until its own timeout, unlike on a refused port,
  // which fails at once.
  Silent() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.Get(), 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int Port() const { return port_; }

 private:
  // Held for the object's lifetime: closing it would turn the silent port into a refused one.
  lib::fs::UniqueFd fd_;
  int port_ = 0;
};

const std::pair<int, std::string> k200{200, "ok"};

// The argument order is healthz, read-only, secure. All three are plain ints, so swapped arguments
// still compile.
KubeletEndpoints Ports(int healthz, int read_only, int secure) {
  KubeletEndpoints ep;
  ep.healthz_port = healthz;
  ep.read_only_port = read_only;
  ep.secure_port = secure;
  ep.timeout = std::chrono::milliseconds(2000);
  return ep;
}

TEST(KubeletProbes, FirstHealthyPortWins) {
  Node n("", true);
  Kubelet healthz({{"/healthz/syncloop", k200}}), ro({{"/healthz/syncloop", k200}});
  // An empty Error means alive, hence EXPECT_FALSE for success. The counters then show that
  // probing stopped at the healthz port.
  EXPECT_FALSE(IsKubeletAlive(*n.cfg, Ports(healthz.Port(), ro.Port(), RefusedPort())));
  EXPECT_EQ(healthz.requests, 1);
  EXPECT_EQ(ro.requests, 0);
}

TEST(KubeletProbes, StatusTableAndFallBack) {
  Node n("", true);
  struct Row {
    const char* name;
    int healthz, read_only, secure;  // status on /healthz/syncloop; 0: refused
    int fallback_secure;             // status on /healthz of the secure port
    bool alive;
    size_t errors;  // members of the joined error
  };
  // In these rows the second round on /healthz happens where each port that answers gives 404. A
  // refused port does not prevent it, but a 401 or 500 does. A failed second round adds its three
  // errors to the first three, giving six. The last two rows set the limit for a live status: 302
  // passes, 400 fails.
  const std::vector<Row> rows = {
      {"refused, refused, 401: no fall-back", 0, 0, 401, 200, false, 3},
      {"404 x3: fall-back, 200 on the last", 404, 404, 404, 200, true, 0},
      {"404, refused, 404: fall-back", 404, 0, 404, 200, true, 0},
      {"404, 500, 404: no fall-back", 404, 500, 404, 200, false, 3},
      {"fall-back that fails: six errors", 404, 404, 404, 503, false, 6},
      {"a redirect is alive", 302, 0, 0, 0, true, 0},
      {"400 is not", 400, 0, 0, 0, false, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A zero for healthz leaves that path unlisted, and the server answers unlisted paths with
    // 404.
    auto answers = [](int syncloop, int healthz) {
      std::map<std::string, std::pair<int, std::string>> m;
      m["/healthz/syncloop"] = {syncloop, ""};
      if (healthz) m["/healthz"] = {healthz, ""};
      return m;
    };
    // A pointer left null stands for a refused port. The servers live for one row and are stopped
    // before the next one starts.
    std::unique_ptr<Kubelet> a, b, c;
    // The two plain ports answer 404 on /healthz as well, so a successful fall-back can come only
    // from the secure port.
    if (row.healthz) a = std::make_unique<Kubelet>(answers(row.healthz, 404));
    if (row.read_only) b = std::make_unique<Kubelet>(answers(row.read_only, 404));
    if (row.secure) c = std::make_unique<Kubelet>(answers(row.secure, row.fallback_secure), true);
    Error err =
        IsKubeletAlive(*n.cfg, Ports(a ? a->Port() : RefusedPort(), b ? b->Port() : RefusedPort(),
                                     c ? c->Port() : RefusedPort()));
    EXPECT_EQ(!err, row.alive) << err.Text();
    if (!row.alive) {
      ASSERT_TRUE(err.IsList()) << err.Text();
      EXPECT_EQ(err.Members().size(), row.errors) << err.Text();
    }
  }
}

TEST(KubeletProbes, ErrorTexts) {
  Node n("", true);
  Kubelet k({{"/healthz/syncloop", {500, ""}}});
  Kubelet secure({{"/healthz/syncloop", {403, ""}}}, true);
  int refused = RefusedPort();
  Error err = IsKubeletAlive(*n.cfg, Ports(k.Port(), refused, secure.Port()));
  ASSERT_TRUE(err.IsList());
  // Members follow the probing order: healthz, read-only, secure.
  EXPECT_EQ(err.Members()[0].Text(),
            "Error checking kubelet liveness at http://127.0.0.1:" + std::to_string(k.Port()) +
                "/healthz/syncloop; status 500 Internal Server Error; status code 500");
  // The wording of a connection failure is not pinned down; the text just has to name the port.
  EXPECT_NE(err.Members()[1].Text().find(std::to_string(refused)), std::string::npos)
      << err.Members()[1].Text();
  // Receiving a 403 at all shows that the client certificate was accepted, since the handler runs
  // after the handshake.
  EXPECT_EQ(
      err.Members()[2].Text(),
      "Error checking kubelet liveness at https://127.0.0.1:" + std::to_string(secure.Port()) +
          "/healthz/syncloop; status 403 Forbidden; status code 403");
}

TEST(KubeletProbes, MissingClientKeyMakesHTTPSUnreachable) {
  Node n("", true);
  // Removes the key from this node's temporary directory only; the shared ClusterSet() in memory
  // keeps its copy for other tests.
  std::filesystem::remove(n.Safe() + "/current/kubelet.key");
  Kubelet secure({{"/healthz/syncloop", k200}}, true);
  Error err = IsKubeletAlive(*n.cfg, Ports(RefusedPort(), RefusedPort(), secure.Port()));
  ASSERT_TRUE(err.IsList());
  // The load failure takes the secure port's place in the list, and no request is sent without a
  // client certificate.
  EXPECT_EQ(err.Members()[2].Text(), "Cannot load kubelet cert/key pair from \"" + n.Safe() +
                                         "/current/kubelet.crt\" and \"" + n.Safe() +
                                         "/current/kubelet.key\"");
  EXPECT_EQ(secure.requests, 0);
  // The server does require a client certificate.
  http::ClientOptions o;
  // Server verification is switched off so that the failure below comes from the missing client
  // certificate, not from an unknown CA.
  o.tls.verify = http::Verify::kNone;
  EXPECT_FALSE(http::Client(o).Get("https://127.0.0.1:" + std::to_string(secure.Port()) +
                                   "/healthz/syncloop"));
  EXPECT_EQ(secure.requests, 0);
}

TEST(KubeletProbes, HangingServerIsAFailedProbe) {
  Node n("", true);
  Silent silent;
  Kubelet ro({{"/healthz/syncloop", k200}});
  KubeletEndpoints ep = Ports(silent.Port(), ro.Port(), RefusedPort());
  ep.timeout = std::chrono::milliseconds(1000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsKubeletAlive(*n.cfg, ep));  // the silent port counts as failed; the next answers
  // A loose bound: one 1000 ms timeout plus a quick answer fits well inside 30 seconds even on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // With no healthy port left the joined error is returned, so the kind of the first failure can
  // be checked.
  ep.read_only_port = RefusedPort();
  Error err = IsKubeletAlive(*n.cfg, ep);
  ASSERT_TRUE(err.IsList());
  EXPECT_TRUE(err.Members()[0].Is(lib::errors::kTimeout)) << err.Members()[0].Text();
}

TEST(KubeletProbes, NodeName) {
  Node n("", true);
  const std::string summary = R"({"node":{"nodeName":"ip-10-0-0-5","cpu":{}},"pods":[]})";
  const std::string path = "/stats/summary?only_cpu_and_memory=true";
  {  // the read-only port answers: the secure port is not asked
    Kubelet ro({{path, {200, summary}}}), secure({{path, {200, summary}}}, true);
    auto r = GetKubeletNodeName(*n.cfg, Ports(0, ro.Port(), secure.Port()));
    EXPECT_EQ(r.name, "ip-10-0-0-5");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(secure.requests, 0);
  }
  {  // 401 with a body that is not JSON, then the secure port with a client certificate
    Kubelet ro({{path, {401, "Unauthorized"}}}), secure({{path, {200, summary}}}, true);
    auto r = GetKubeletNodeName(*n.cfg, Ports(0, ro.Port(), secure.Port()));
    EXPECT_EQ(r.name, "ip-10-0-0-5");
    EXPECT_EQ(secure.requests, 1);
  }
  {  // no name in either answer: no error
    Kubelet ro({{path, {200, "{}"}}}), secure({{path, {200, R"({"node":{}})"}}}, true);
    auto r = GetKubeletNodeName(*n.cfg, Ports(0, ro.Port(), secure.Port()));
    // An answer that parses but holds no name is not an error, so a caller has to handle an empty
    // name separately.
    EXPECT_EQ(r.name, "");
    EXPECT_FALSE(r.err);
  }
  {  // both fail: both errors
    Kubelet ro({{path, {200, "not json"}}});
    int refused = RefusedPort();
    auto r = GetKubeletNodeName(*n.cfg, Ports(0, ro.Port(), refused));
    EXPECT_EQ(r.name, "");
    ASSERT_TRUE(r.err.IsList()) << r.err.Text();
    // rfind(prefix, 0) == 0 tests for a prefix; the parser's own message follows it and is left
    // open.
    EXPECT_EQ(r.err.Members()[0].Text().rfind(
                  "Error parsing kubelet API response at \"http://127.0.0.1:" +
                      std::to_string(ro.Port()) + path + "\" to get nodeName: ",
                  0),
              0u)
        << r.err.Members()[0].Text();
    EXPECT_EQ(r.err.Members()[1].Text().rfind(
                  "Error accessing kubelet API at \"https://127.0.0.1:" + std::to_string(refused) +
                      path + "\" to get nodeName: ",
                  0),
              0u)
        << r.err.Members()[1].Text();
  }
  {  // a deeply nested body is a parse error, not a crash
    // 1 << 20 is 1,048,576 opening brackets, enough to exhaust the stack of a parser that recurses
    // without a depth limit.
    Kubelet ro({{path, {200, std::string(1 << 20, '[')}}}), secure({{path, {200, summary}}}, true);
    auto r = GetKubeletNodeName(*n.cfg, Ports(0, ro.Port(), secure.Port()));
    EXPECT_EQ(r.name, "ip-10-0-0-5");
  }
  {  // a body beyond the limit fails that request only
    // One byte over the limit. The failure stays with the read-only request, and the secure port
    // still supplies the name.
    Kubelet ro({{path, {200, std::string(kNodeNameBodyLimit + 1, ' ')}}}),
        secure({{path, {200, summary}}}, true);
    auto r = GetKubeletNodeName(*n.cfg, Ports(0, ro.Port(), secure.Port()));
    EXPECT_EQ(r.name, "ip-10-0-0-5");
  }
}

}  // namespace
}  // namespace tolvo::kubelet
