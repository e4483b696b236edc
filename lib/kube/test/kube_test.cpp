/*
 * Tests for loading kubeconfigs, building and redacting paths and URLs, and sending requests with
 * the Kubernetes client. The client tests talk TLS to a FakeAPIServer: the fixture starts one per
 * test and fills cfg_ to match it, the test registers replies with On, builds a Client from cfg_
 * or a changed copy, and checks the results or the recorded requests. PKI() supplies one set of
 * certificates to the servers and the expectations alike, so PEM texts can be compared directly.
 * The remaining tests work on text, apart from the one that has the server write a kubeconfig to
 * disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/fs/tempdir.h"
#include "lib/kube/kube.h"
#include "testing/kubeapi/fake_apiserver.h"

namespace tolvo::lib::kube {
namespace {

namespace fs = std::filesystem;
using testing::kubeapi::FakeAPIServer;
using testing::kubeapi::Recorded;
using testing::kubeapi::StatusBody;
using testing::kubeapi::TestPKI;

using lib::fs::TempDir;

// The certificates are made on the first call and shared by the tests that follow in the process.
// `dir` is declared before `pki`, so the directory exists when the files are made and is destroyed
// after `pki`.
const TestPKI& PKI() {
  static TempDir dir;
  static TestPKI pki = [] {
    auto p = testing::kubeapi::MakeTestPKI(dir.path());
    // Throws because ASSERT macros work only in functions returning void. A static whose
    // initializer throws stays uninitialized, so the next call tries again.
    if (!p) throw std::runtime_error(p.error().Text());
    return *p;
  }();
  return pki;
}

TEST(Kubeconfig, InlineDataAndFilesGiveTheSameMaterial) {
  TempDir dir;
  auto server = FakeAPIServer::Start(PKI());
  ASSERT_TRUE(server) << server.error().Text();
  // Both rounds share the path and the expectations: whether the PEM data is embedded or kept in
  // files must make no difference to the loaded config.
  for (bool inline_data : {true, false}) {
    const std::string path = dir.path() + "/kubeconfig";
    // The returned error tests false on success. The prefix is written with a trailing slash, and
    // the host below is expected without it.
    ASSERT_FALSE((*server)->WriteKubeconfig(path, inline_data, "/prefix/"));
    auto cfg = LoadKubeconfig(path);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->host, (*server)->URL() + "/prefix");
    EXPECT_EQ(cfg->ca_pem, PKI().ca_pem);
    EXPECT_EQ(cfg->cert_pem, PKI().client_cert_pem);
    EXPECT_EQ(cfg->key_pem, PKI().client_key_pem);
    EXPECT_FALSE(cfg->insecure);
  }
}

// Each row is a kubeconfig that must be refused, with a part of the message that says why. Rows go
// from an empty selection to broken references, then to bad or conflicting credentials.
TEST(Kubeconfig, Errors) {
  struct Case {
    const char* name;
    std::string text;
    // Matched as a substring, so the rest of the message may change freely.
    std::string want;
  } cases[] = {
      {"no current context", "clusters: []\n", "no current context"},
      {"missing context", "current-context: x\n", "context \"x\" not found"},
      {"missing cluster",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n",
       "cluster \"k\" not found"},
      {"no server",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\nclusters:\n- name: k\n  "
       "cluster: {}\n",
       "has no server"},
      {"bad base64",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\nclusters:\n- name: k\n  "
       "cluster:\n"
       "    server: https://h\n    certificate-authority-data: '%%%SECRET'\n",
       "certificate-authority-data is not valid base64"},
      {"insecure with CA",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k}\nclusters:\n- name: k\n  "
       "cluster:\n"
       "    server: https://h\n    certificate-authority-data: QUJD\n    insecure-skip-tls-verify: "
       "true\n",
       "insecure flag is not allowed"},
      {"key without certificate",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\nclusters:\n- "
       "name: k\n"
       "  cluster: {server: 'https://h'}\nusers:\n- name: u\n  user: {client-key-data: U0VDUkVU}\n",
       "given together"},
      {"not yaml", "key: [SECRET", "not a YAML document"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseKubeconfig(c.text, "/nonexistent");
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_NE(cfg.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << cfg.error().Text();
    // Input must not leak into messages. The "bad base64" and "not yaml" rows contain this word,
    // so an error quoting the offending text fails here.
    EXPECT_EQ(cfg.error().Text().find("SECRET"), std::string::npos) << c.name;
  }
  // A file that cannot be read is an error, not an empty config.
  EXPECT_FALSE(LoadKubeconfig("/nonexistent/kubeconfig"));
}

TEST(Kubeconfig, TokenInsecureAndSlash) {
  auto cfg = ParseKubeconfig(
      "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\nclusters:\n- "
      "name: k\n"
      "  cluster: {server: 'https://h:6443/', insecure-skip-tls-verify: true}\nusers:\n- name: u\n "
      " user: {token: abc}\n",
      "");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->host, "https://h:6443");
  EXPECT_TRUE(cfg->insecure);
  EXPECT_EQ(cfg->bearer_token, "abc");
}

TEST(Paths, EscapingAndRedaction) {
  // Space, slash, question mark, semicolon and comma are escaped, while characters such as @, :
  // and & stay as they are. Escaping the slash keeps a name within one path segment, as "n/1"
  // shows below.
  EXPECT_EQ(PathEscape("a b/c?d;e,f@g:h=i+j$k&l~m"), "a%20b%2Fc%3Fd%3Be%2Cf@g:h=i+j$k&l~m");
  EXPECT_EQ(ResourcePath("", "v1", "nodes", "n/1"), "/api/v1/nodes/n%2F1");
  // An empty group gives /api/v1, a named one /apis/<group>/<version>. Without a name the path is
  // that of the whole collection.
  EXPECT_EQ(ResourcePath("core.tolvo.io", "v1", "tolvonodes"), "/apis/core.tolvo.io/v1/tolvonodes");
  EXPECT_EQ(RedactURL("https://user:pw@host:1/p/a?X-Sig=1#f"), "https://host:1/p/a");
  // An @ after the host belongs to the path and marks no credentials, so nothing is cut.
  EXPECT_EQ(RedactURL("https://host/p@x"), "https://host/p@x");
  RestConfig c;
  // A host with a password in it is refused by New, and the error must not repeat the password.
  c.host = "https://user:pw@host";
  auto client = Client::New(c);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text().find("pw"), std::string::npos);
}

class KubeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeAPIServer::Start(PKI());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use server_
    // without checking it.
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    cfg_.host = server_->URL();
    cfg_.ca_pem = PKI().ca_pem;
    cfg_.cert_pem = PKI().client_cert_pem;
    cfg_.key_pem = PKI().client_key_pem;
    cfg_.user_agent = "tolvo/1.2.3 (linux/amd64)";
    cfg_.timeout = std::chrono::seconds(60);
  }
  // GoogleTest builds a new fixture object for each test, so registered replies and recorded
  // requests do not carry over.
  std::unique_ptr<FakeAPIServer> server_;
  RestConfig cfg_;
};

TEST_F(KubeClientTest, TypedCallsSendExactRequests) {
  auto client = Client::New(cfg_);
  ASSERT_TRUE(client);
  server_->On(
      "GET", "/api/v1/nodes/node-1",
      {200,
       R"({"metadata":{"name":"node-1","labels":{"a":"b"}},"status":{"conditions":[{"type":"Ready"},{"type":"TolvoAgentReady"}]}})"});
  server_->On("PATCH", "/api/v1/nodes/node-1/status", {200, "{}"});
  server_->On("POST", "/apis/g.io/v1/things", {201, "{}"});
  server_->On("PATCH", "/apis/g.io/v1/things/x", {200, "{}"});
  server_->On("DELETE", "/apis/g.io/v1/things/x", {200, "{}"});
  server_->On("GET", "/apis/g.io/v1/things/x", {200, R"({"kind":"Thing"})"});

  auto node = (*client)->GetNode("node-1");
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->name, "node-1");
  EXPECT_EQ(node->labels, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(node->condition_types, (std::vector<std::string>{"Ready", "TolvoAgentReady"}));
  // Calls that give back no object return just an error, which tests false on success.
  EXPECT_FALSE((*client)->PatchNodeStatus("node-1", R"({"status":{}})"));
  EXPECT_FALSE((*client)->Create("g.io", "v1", "things", R"({"a":1})"));
  EXPECT_FALSE((*client)->Patch("g.io", "v1", "things", "x", kMergePatch, R"({"b":null})"));
  EXPECT_FALSE((*client)->Delete("g.io", "v1", "things", "x"));
  auto got = (*client)->Get("g.io", "v1", "things", "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"kind":"Thing"})");

  // Method, path, content type and body of each request, in the order of the calls above. The
  // whole list is compared, so an extra request or a retry fails too. The two patches differ in
  // content type: the node status goes as a strategic merge, the other as the kind passed in.
  const std::vector<Recorded> want = {
      {"GET", "/api/v1/nodes/node-1", "", ""},
      {"PATCH", "/api/v1/nodes/node-1/status", "application/strategic-merge-patch+json",
       R"({"status":{}})"},
      {"POST", "/apis/g.io/v1/things", "application/json", R"({"a":1})"},
      {"PATCH", "/apis/g.io/v1/things/x", "application/merge-patch+json", R"({"b":null})"},
      {"DELETE", "/apis/g.io/v1/things/x", "", ""},
      {"GET", "/apis/g.io/v1/things/x", "", ""},
  };
  EXPECT_EQ(server_->Requests(), want);
  EXPECT_EQ(server_->LastUserAgent(), "tolvo/1.2.3 (linux/amd64)");
}

TEST_F(KubeClientTest, StatusErrorsCarryTheirCode) {
  auto client = Client::New(cfg_);
  ASSERT_TRUE(client);
  server_->On(
      "GET", "/apis/g.io/v1/things/forbidden",
      {403, StatusBody(403, "Forbidden", "things \"forbidden\" is forbidden: User cannot get")});
  server_->On("GET", "/apis/g.io/v1/things/broken", {500, "oops"});
  server_->On("GET", "/apis/g.io/v1/things/teapot", {418, ""});
  server_->On("GET", "/api/v1/nodes/null", {200, "null"});

  // No reply is registered for this name, and the server's answer must then read as not found.
  auto missing = (*client)->Get("g.io", "v1", "things", "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Text(), "the server could not find the requested resource");

  auto forbidden = (*client)->Get("g.io", "v1", "things", "forbidden");
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(IsForbidden(forbidden.error()));
  EXPECT_EQ(forbidden.error().Text(), "things \"forbidden\" is forbidden: User cannot get");

  // The body is not a Status object, so its raw text is quoted in the message instead.
  auto broken = (*client)->Get("g.io", "v1", "things", "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(StatusCode(broken.error()), 500);
  EXPECT_EQ(broken.error().Text(),
            "an error on the server (\"oops\") has prevented the request from succeeding");

  // Even with an empty body the HTTP code must survive in the error.
  auto teapot = (*client)->Get("g.io", "v1", "things", "teapot");
  ASSERT_FALSE(teapot);
  EXPECT_EQ(StatusCode(teapot.error()), 418);

  // Status 200 with a JSON null holds no node. GetNode must report that as not existing rather
  // than return an empty node.
  auto null_node = (*client)->GetNode("null");
  ASSERT_FALSE(null_node);
  EXPECT_EQ(null_node.error().Text(), "Node null not found");
  EXPECT_TRUE(null_node.error().IsNotExist());
}

TEST_F(KubeClientTest, TLSIsCheckedBothWays) {
  // A client without a certificate, or with one of another CA, is refused by the server.
  RestConfig no_cert = cfg_;
  no_cert.cert_pem.clear();
  no_cert.key_pem.clear();
  RestConfig other_cert = cfg_;
  other_cert.cert_pem = PKI().other_client_cert_pem;
  other_cert.key_pem = PKI().other_client_key_pem;
  // A server certificate that does not chain to the configured CA is refused by the client.
  RestConfig wrong_ca = cfg_;
  wrong_ca.ca_pem = PKI().other_ca_pem;
  // The name check: "localhost" is not in the server certificate.
  RestConfig wrong_name = cfg_;
  wrong_name.host = "https://localhost:" + server_->URL().substr(server_->URL().rfind(':') + 1);
  for (const RestConfig* c : {&no_cert, &other_cert, &wrong_ca, &wrong_name}) {
    auto client = Client::New(*c);
    // Building the client succeeds in all four cases; the failure shows only with the first
    // request.
    ASSERT_TRUE(client);
    auto got = (*client)->GetNode("node-1");
    ASSERT_FALSE(got);
    // Code 0 means no HTTP answer arrived, which tells a failed handshake from a 404.
    EXPECT_EQ(StatusCode(got.error()), 0) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("PRIVATE KEY"), std::string::npos);
  }
  // Skipping the check only where asked for.
  RestConfig insecure = wrong_ca;
  // The CA is removed as well, since the flag and a CA exclude each other in a kubeconfig. The
  // client certificate stays, as the server still asks for one.
  insecure.ca_pem.clear();
  insecure.insecure = true;
  auto client = Client::New(insecure);
  ASSERT_TRUE(client);
  auto got = (*client)->GetNode("node-1");
  ASSERT_FALSE(got);
  // Not found is the good outcome here: no reply is registered for node-1, so a 404 proves that
  // the handshake passed and the request was answered.
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().Text();
}

}  // namespace
}  // namespace tolvo::lib::kube
