// A cluster whose name is 60 characters long: both CAs ("ca.<name>@<seconds>", 74 characters,
// and "front-proxy-ca.<name>@<seconds>", 86) are made and re-check as they are; the openssl
// tool reads and verifies them, and a Go client (kubectl) verifies a server of each CA on
// 127.0.0.1 and presents a client pair of the main CA.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/pkg/gencert/test/support.h"

namespace tolvo::gencert {
namespace {

using pkitest::Shell;
using pkitest::TempDir;
using namespace std::chrono_literals;

const std::string kLongName = "k8s-prod-eu-west-1.internal.example.com-and-then-some-012345";

// One HTTPS server (openssl s_server, answering with its status page) over a pair, asking for a
// client certificate of `client_ca` when one is given; serves at most `accepts` connections and
// is stopped when dropped.
struct Server {
  std::unique_ptr<pkitest::Process> process;
  std::string port;
};
Server Serve(const TempDir& dir, const std::string& pair, const std::string& client_ca,
             int accepts) {
  std::vector<std::string> argv = {"timeout",  "120",
                                   "openssl",  "s_server",
                                   "-accept",  "127.0.0.1:0",
                                   "-naccept", std::to_string(accepts),
                                   "-cert",    dir / (pair + ".crt"),
                                   "-key",     dir / (pair + ".key"),
                                   "-www"};
  if (!client_ca.empty()) {
    for (const std::string& a :
         {std::string("-CAfile"), dir / (client_ca + ".crt"), std::string("-Verify"),
          std::string("1"), std::string("-verify_return_error")})
      argv.push_back(a);
  }
  // A log of its own: another server's log of the same pair names that server's port.
  static int servers = 0;
  Server s;
  s.process = std::make_unique<pkitest::Process>(
      argv, dir / (pair + "-" + std::to_string(++servers) + ".log"));
  if (!s.process->started() || !s.process->WaitForLog("ACCEPT 127.0.0.1:", 60s)) return s;
  std::smatch m;
  const std::string log = s.process->Log();
  if (std::regex_search(log, m, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"))) s.port = m[1];
  return s;
}

// kubectl against the server with the CA, and with a client pair when one is given; HOME and
// the kubeconfig point into the test's directory.
pkitest::RunResult Kubectl(const TempDir& dir, const std::string& port, const std::string& ca,
                           const std::string& client) {
  std::string cmd = "cd " + dir.path() + " && HOME=" + dir.path() +
                    " KUBECONFIG=" + (dir / "kubeconfig") +
                    " timeout 60 kubectl --server=https://127.0.0.1:" + port +
                    " --certificate-authority=" + (dir / (ca + ".crt"));
  // Some credential, so that kubectl asks for none.
  if (!client.empty()) {
    cmd += " --client-certificate=" + (dir / (client + ".crt")) +
           " --client-key=" + (dir / (client + ".key"));
  } else {
    cmd += " --token=unused";
  }
  return Shell(cmd + " get --raw / </dev/null");
}

TEST(LongClusterName, BothCAsAreMadeAndVerifyWithOpenSSLAndKubectl) {
  ASSERT_EQ(60u, kLongName.size());
  auto set = GetClusterCertificates(kLongName, {"127.0.0.1", "localhost"}, {"127.0.0.1"},
                                    pkitest::PooledKeySeams());
  ASSERT_TRUE(set) << set.error().Text();
  // Checked again as made: nothing is re-issued.
  auto again = set->ValidateAndUpdate(kLongName, {"127.0.0.1", "localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(*again);

  // A server pair of the front-proxy CA (its own leaf is a client's), from the CA as stored.
  auto front = LoadCertFactory(set->pairs.at("front-proxy-ca"), pkitest::PooledKeySeams());
  ASSERT_TRUE(front) << front.error().Text();
  auto front_server = front->CreateServerAuthCertificate("front-proxy-server", {"127.0.0.1"});
  ASSERT_TRUE(front_server) << front_server.error().Text();
  TempDir dir;
  ASSERT_FALSE(set->SaveToDir(dir.path()));
  ASSERT_FALSE((*front_server)->SaveToDir(dir.path()));
  dir.Write("kubeconfig", "");

  // The openssl tool reads each CA's whole name, as a UTF8String, and verifies its leaves.
  for (const std::string ca : {"ca", "front-proxy-ca"}) {
    SCOPED_TRACE(ca);
    auto subject = Shell("openssl x509 -in " + (dir / (ca + ".crt")) +
                         " -noout -subject -issuer -nameopt RFC2253,show_type");
    ASSERT_EQ(0, subject.status) << subject.output;
    const std::regex cn("subject=CN=UTF8STRING:" + std::regex_replace(ca, std::regex("-"), "\\-") +
                        "\\." + std::regex_replace(kLongName, std::regex("[.-]"), "\\$&") +
                        "@[0-9]{10}\nissuer=CN=UTF8STRING:.*\n");
    EXPECT_TRUE(std::regex_match(subject.output, cn)) << subject.output;
  }
  for (const auto& [leaf, ca] :
       std::vector<std::pair<std::string, std::string>>{{"kube-apiserver", "ca"},
                                                        {"kubecfg", "ca"},
                                                        {"front-proxy-client", "front-proxy-ca"},
                                                        {"front-proxy-server", "front-proxy-ca"}}) {
    auto v =
        Shell("openssl verify -CAfile " + (dir / (ca + ".crt")) + " " + (dir / (leaf + ".crt")));
    EXPECT_EQ(0, v.status) << leaf << ": " << v.output;
  }

  // kubectl (Go's TLS and x509) verifies each server by its CA and reads the page; the main CA's
  // server also verifies kubectl's client pair. The other CA is refused with an x509 error, so
  // the verification is real.
  struct Row {
    const char* what;
    std::string pair, client_ca, ca, client;
    bool ok;
  } rows[] = {
      {"the API server's pair, mutual TLS", "kube-apiserver", "ca", "ca", "kubecfg", true},
      {"the API server's pair, the other CA", "kube-apiserver", "", "front-proxy-ca", "", false},
      {"a server of the front-proxy CA", "front-proxy-server", "", "front-proxy-ca", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Server server = Serve(dir, r.pair, r.client_ca, 20);
    ASSERT_FALSE(server.port.empty()) << (server.process ? server.process->Log() : "");
    auto got = Kubectl(dir, server.port, r.ca, r.client);
    if (r.ok) {
      EXPECT_EQ(0, got.status) << got.output << "\nserver: " << server.process->Log();
      EXPECT_NE(std::string::npos, got.output.find("Ciphers supported in s_server binary"))
          << got.output;
      if (!r.client.empty()) {
        EXPECT_NE(std::string::npos, server.process->Log().find("CN = kubecfg"))
            << server.process->Log();
      }
    } else {
      EXPECT_NE(0, got.status) << got.output;
      EXPECT_NE(std::string::npos, got.output.find("x509: certificate signed by unknown authority"))
          << got.output;
    }
    EXPECT_EQ(std::string::npos, got.output.find("x509: certificate is not standards compliant"))
        << got.output;
  }
}

}  // namespace
}  // namespace tolvo::gencert
