// The API proxy pod's script, taken from its template, run over the installed set with a real
// haproxy: what haproxy holds (read back through its runtime socket) follows every switch of
// the set, a leaf rotation and a new CA alike, without waiting for haproxy to end.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/gen/templates/templates.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/test/support.h"
#include "testing/wait/wait.h"

namespace tolvo::secrets {
namespace {

using testing::Shell;
using testing::Slurp;
using testing::TempDir;

// One command on haproxy's runtime socket, its whole answer ("" when nobody listens).
std::string Ask(const std::string& socket_path, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The SHA-1 fingerprint of a PEM certificate as haproxy prints it (upper-case hex).
std::string Fingerprint(const std::string& pem) {
  auto cert = gencert::ParseCertificatePEM(pem);
  EXPECT_TRUE(cert) << cert.error().Text();
  if (!cert) return "?";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(1, X509_digest(cert->get(), EVP_sha1(), md, &n));
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", md[i]);
    hex += two;
  }
  return hex;
}

// The value of "<key>: " on the first line that carries it.
std::string Field(const std::string& answer, const std::string& key) {
  const auto at = answer.find(key + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  return answer.substr(from, answer.find('\n', from) - from);
}

// The container's command of the pod: the block scalar after "- |", without its indentation.
std::string PodScript() {
  const std::string manifest = templates::MustAsset("templates/manifests/k8s-api-haproxy.manifest");
  const auto from = manifest.find("trap 'exit 0'");
  const auto to = manifest.find("\n      volumeMounts:");
  EXPECT_NE(std::string::npos, from);
  EXPECT_NE(std::string::npos, to);
  std::string script;
  size_t line_start = manifest.rfind('\n', from) + 1;
  while (line_start < to) {
    size_t end = manifest.find('\n', line_start);
    std::string line = manifest.substr(line_start, end - line_start);
    script += (line.size() > 10 ? line.substr(10) : std::string()) + "\n";
    line_start = end + 1;
  }
  return script;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(APIProxy, HaproxyTakesTheNewPairAndCAOnEverySwitch) {
  const auto found = Shell("command -v haproxy");
  if (found.status != 0) GTEST_SKIP() << "haproxy is not installed";
  const std::string haproxy = found.output.substr(0, found.output.find('\n'));
  TempDir dir;
  const std::string current = dir / "safe/current";
  const std::string admin = dir / "admin.sock";
  const std::string pem = dir / "tmp-kubelet.pem";
  const std::string ca = dir / "tmp-ca.crt";

  // The sets: a first one, its kubelet leaf rotated (same CA), a new CA with its own leaf.
  lib::clock::FakeClock clock(std::chrono::system_clock::from_time_t(1800000000));
  gencert::FactorySeams keys = testing::PooledKeys();
  keys.clock = &clock;
  auto factory = gencert::NewCertFactory("ca", "demo", keys);
  ASSERT_TRUE(factory) << factory.error().Text();
  auto leaf = [&] {
    clock.Advance(std::chrono::seconds(1));
    auto k = factory->CreateKubelet();
    EXPECT_TRUE(k) << k.error().Text();
    return FileSet{{"ca.crt", factory->GetCA()->cert}, {"kubelet.crt", (*k)->cert},
                   {"kubelet.key", (*k)->priv}};
  };
  const FileSet first = leaf();
  const FileSet rotated = leaf();
  const FileSet new_ca = testing::WorkerSet(7);
  ASSERT_NE(first.at("kubelet.crt"), rotated.at("kubelet.crt"));

  // The pod's script with the container's paths pointed into the test's directory, and a
  // configuration whose server hands haproxy the pair and CA the script builds (listening on
  // unix sockets only).
  std::string script = PodScript();
  script = Replace(script, "/tmp/", dir.path() + "/tmp-");
  script = Replace(script, "/srv/kubernetes/current", current);
  script = Replace(script, "/usr/local/sbin/haproxy", haproxy);
  script = Replace(script, "/var/lib/tolvo/api-proxy/haproxy.cfg", dir / "haproxy.cfg");
  for (const char* host : {"/srv/", "/var/lib/", "/usr/local/", "/tmp/kubelet.pem", "/tmp/ca.crt"})
    ASSERT_EQ(std::string::npos, script.find(host)) << script;
  dir.Write("haproxy.cfg",
            "global\n  stats socket " + admin +
                " level admin\n"
                "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 5s\n"
                "  timeout server 5s\n"
                "frontend local\n  bind unix@" +
                dir.path() +
                "/front.sock\n  default_backend api\n"
                "backend api\n  server api0 127.0.0.1:1 ssl crt " +
                pem + " ca-file " + ca + " verify required\n");

  ASSERT_FALSE(InstallSet(current, first).not_installed);
  gencert::pkitest::Process proxy({"sh", "-c", script}, dir / "proxy.log");
  ASSERT_TRUE(proxy.started());

  // What haproxy holds: the leaf it presents and the CA it trusts.
  const auto holds = [&](const FileSet& set) {
    return testwait::WaitUntil([&] {
      return Field(Ask(admin, "show ssl cert " + pem), "SHA1 FingerPrint") ==
                 Fingerprint(set.at("kubelet.crt")) &&
             Field(Ask(admin, "show ssl ca-file " + ca), "SHA1 FingerPrint") ==
                 Fingerprint(set.at("ca.crt"));
    });
  };
  ASSERT_TRUE(holds(first)) << proxy.Log();
  EXPECT_EQ(0600u, lib::fs::ModeOf(pem));
  const std::string first_pid = Field(Ask(admin, "show info"), "Pid");
  ASSERT_NE("", first_pid);

  for (const auto* set : {&rotated, &new_ca}) {
    SCOPED_TRACE(set == &rotated ? "the leaf rotated" : "a new CA");
    ASSERT_FALSE(InstallSet(current, *set).not_installed);
    EXPECT_TRUE(holds(*set)) << proxy.Log();
    EXPECT_EQ(set->at("kubelet.crt") + set->at("kubelet.key") + set->at("ca.crt"), Slurp(pem));
  }
  EXPECT_NE(first_pid, Field(Ask(admin, "show info"), "Pid"));
  EXPECT_NE(std::string::npos, proxy.Log().find("the installed secrets changed")) << proxy.Log();

  // haproxy ending by itself is still noticed: a new one starts with the set in force.
  const std::string pid = Field(Ask(admin, "show info"), "Pid");
  ASSERT_NE("", pid);
  ASSERT_EQ(0, ::kill(std::stoi(pid), SIGKILL));
  EXPECT_TRUE(testwait::WaitUntil([&] {
    const std::string now = Field(Ask(admin, "show info"), "Pid");
    return !now.empty() && now != pid;
  })) << proxy.Log();
  EXPECT_TRUE(holds(new_ca));
  EXPECT_NE(std::string::npos, proxy.Log().find("process stopped; will restart")) << proxy.Log();
}

}  // namespace
}  // namespace tolvo::secrets
