/*
 * Makes short-lived certificates with the openssl command and answers HTTPS requests with replies
 * that a test has scripted. MakeTestPKI writes the keys and certificates into a directory and
 * loads them as PEM text; Start gives the server its part of them, and WriteKubeconfig gives the
 * client its part. Requests reach Handle on the server's threads, where they are recorded and
 * matched with what On stored. One mutex guards the replies, the records and the user agent,
 * because the test uses them while the server runs.
 */
#include "testing/kubeapi/fake_apiserver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/base64/base64.h"

namespace tolvo::testing::kubeapi {
namespace {

// A file that cannot be opened gives an empty string, not an error; MakeTestPKI tests for that
// after loading.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffered text, so the single check below covers a failed open, a failed
  // write and a failed flush.
  out.close();
  if (!out) return Error::New("cannot write " + path);
  return {};
}

// Runs openssl with the arguments (no shell), output discarded.
Error OpenSSL(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("openssl"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull != nullptr) {
      dup2(fileno(devnull), 1);
      dup2(fileno(devnull), 2);
    }
    execvp("openssl", argv.data());
    // Reached only when execvp fails, for example with no openssl on the PATH. _exit leaves out
    // the exit handlers and stdio buffers copied from the parent, and the parent sees 127 as a
    // failed command.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return Error::New("waitpid failed");
  // A child killed by a signal has no exit status, so WIFEXITED comes first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = "openssl";
    for (const auto& a : args) line += " " + a;
    return Error::New("command failed: " + line);
  }
  return {};
}

// The certificate is self-signed. -nodes leaves the key unencrypted, so no openssl run stops to
// ask for a passphrase.
Error MakeCA(const std::string& dir, const std::string& name) {
  return OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt",
                  "-subj", "/CN=" + name, "-days", "2", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
}

// Makes a key with a signing request, then signs it with the CA's key. MakeCA must have run for
// the same dir and ca name, since its .crt and .key files are read here. The request carries only
// the subject; the extensions come from the .ext file at signing.
Error MakeLeaf(const std::string& dir, const std::string& ca, const std::string& name,
               const std::string& cn, const std::string& ext) {
  if (auto err = OpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                          dir + "/" + name + ".csr", "-subj", "/CN=" + cn}))
    return err;
  if (auto err = WriteText(dir + "/" + name + ".ext", ext)) return err;
  return OpenSSL({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".crt",
                  "-CAkey", dir + "/" + ca + ".key", "-CAcreateserial", "-out",
                  dir + "/" + name + ".crt", "-days", "2", "-extfile", dir + "/" + name + ".ext"});
}

}  // namespace

Result<TestPKI> MakeTestPKI(const std::string& dir) {
  // The URL names the server by address, and TLS clients match an address against the IP entries
  // of subjectAltName.
  const std::string server_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=IP:127.0.0.1\n";
  const std::string client_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage="
      "clientAuth\n";
  if (auto err = MakeCA(dir, "ca")) return Fail(err);
  if (auto err = MakeLeaf(dir, "ca", "server", "127.0.0.1", server_ext)) return Fail(err);
  // Kubernetes takes the user name from the common name of a client certificate;
  // system:node:<name> is the form that nodes use.
  if (auto err = MakeLeaf(dir, "ca", "client", "system:node:node-1", client_ext)) return Fail(err);
  // Start passes only the first CA as client CA, so other-client has the right extensions but an
  // issuer the server was not given.
  if (auto err = MakeCA(dir, "other-ca")) return Fail(err);
  if (auto err = MakeLeaf(dir, "other-ca", "other-client", "stranger", client_ext))
    return Fail(err);
  TestPKI p;
  p.ca_pem = Read(dir + "/ca.crt");
  p.server_cert_pem = Read(dir + "/server.crt");
  p.server_key_pem = Read(dir + "/server.key");
  p.client_cert_pem = Read(dir + "/client.crt");
  p.client_key_pem = Read(dir + "/client.key");
  p.other_ca_pem = Read(dir + "/other-ca.crt");
  p.other_client_cert_pem = Read(dir + "/other-client.crt");
  p.other_client_key_pem = Read(dir + "/other-client.key");
  if (p.ca_pem.empty() || p.server_key_pem.empty() || p.client_key_pem.empty())
    return Fail(Error::New("openssl made no certificates in " + dir));
  return p;
}

std::string StatusBody(int code, const std::string& reason, const std::string& raw_message) {
  std::string message;
  // Quotes and backslashes would end or change the JSON string, so they get a backslash in front:
  // pod "a" becomes pod \"a\".
  for (char c : raw_message) {
    if (c == '"' || c == '\\') message += '\\';
    message += c;
  }
  return "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},\"status\":\"Failure\","
         "\"message\":\"" +
         message + "\",\"reason\":\"" + reason + "\",\"code\":" + std::to_string(code) + "}\n";
}

Result<std::unique_ptr<FakeAPIServer>> FakeAPIServer::Start(const TestPKI& pki) {
  std::unique_ptr<FakeAPIServer> s(new FakeAPIServer());
  s->pki_ = pki;
  lib::http::ServerOptions opts;
  opts.cert_chain_pem = pki.server_cert_pem;
  opts.key_pem = pki.server_key_pem;
  opts.client_ca_pem = pki.ca_pem;
  opts.threads = 2;
  opts.head_timeout = lib::http::Seconds(5);
  opts.write_timeout = lib::http::Seconds(5);
  // The handler keeps this raw pointer. The object stays at its heap address when the unique_ptr
  // is moved to the caller, so the pointer remains valid.
  FakeAPIServer* self = s.get();
  auto server = LoopbackServer::Start(
      opts, [self](const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
        self->Handle(req, resp);
      });
  if (!server) return Fail(server.error());
  // Serving has already begun here, and a request may come in before the assignment; Handle does
  // not use server_.
  s->server_ = std::move(*server);
  return s;
}

// The handlers point at this object: it may go only once serving has ended.
FakeAPIServer::~FakeAPIServer() { server_.reset(); }

std::string FakeAPIServer::URL() const {
  return "https://127.0.0.1:" + std::to_string(server_->Port());
}

Error FakeAPIServer::WriteKubeconfig(const std::string& path, bool inline_data,
                                     const std::string& server_suffix) const {
  // Both fragments are indented by four spaces so that they land inside the "cluster:" and "user:"
  // mappings of the text below.
  std::string cluster, user;
  if (inline_data) {
    cluster = "    certificate-authority-data: " + lib::base64::Encode(pki_.ca_pem) + "\n";
    user = "    client-certificate-data: " + lib::base64::Encode(pki_.client_cert_pem) +
           "\n    client-key-data: " + lib::base64::Encode(pki_.client_key_pem) + "\n";
  } else {
    // For /t/a/config this is /t/a, and the three PEM files go there.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto err = WriteText(dir + "/kc-ca.crt", pki_.ca_pem)) return err;
    if (auto err = WriteText(dir + "/kc-client.crt", pki_.client_cert_pem)) return err;
    if (auto err = WriteText(dir + "/kc-client.key", pki_.client_key_pem)) return err;
    cluster = "    certificate-authority: kc-ca.crt\n";
    // The certificates are named relative to the kubeconfig and the key with its directory in
    // front, so a reader of the file meets both forms.
    user = "    client-certificate: kc-client.crt\n    client-key: " + dir + "/kc-client.key\n";
  }
  const std::string text =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: local\n  cluster:\n" + cluster +
      "    server: " + URL() + server_suffix + "\nusers:\n- name: kubelet\n  user:\n" + user +
      "contexts:\n- context:\n    cluster: local\n    user: kubelet\n"
      "  name: service-account-context\ncurrent-context: service-account-context\n";
  return WriteText(path, text);
}

void FakeAPIServer::On(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  // The key is the method, a space and the path, such as "GET /api/v1/nodes". Handle builds the
  // same form without the query, so a path scripted with "?" would not match.
  replies_[method + " " + path] = std::move(reply);
}

// Forgets scripts and records together; the last user agent stays.
void FakeAPIServer::Clear() {
  std::lock_guard lock(mu_);
  replies_.clear();
  requests_.clear();
}

// Returns a copy made under the lock, so the caller can walk through it while further requests are
// recorded.
std::vector<Recorded> FakeAPIServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeAPIServer::LastUserAgent() const {
  std::lock_guard lock(mu_);
  return user_agent_;
}

void FakeAPIServer::Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  // "/api/v1/pods?watch=1" is recorded and looked up as "/api/v1/pods". Without a "?" find gives
  // npos and substr keeps the whole target.
  const std::string target = req.target.substr(0, req.target.find('?'));
  requests_.push_back({req.method, target, req.headers.Get("Content-Type"), req.body});
  user_agent_ = req.headers.Get("User-Agent");
  resp.content_type = "application/json";
  auto it = replies_.find(req.method + " " + target);
  if (it == replies_.end()) {
    resp.status = 404;
    resp.body = StatusBody(404, "NotFound", "the server could not find the requested resource");
    return;
  }
  resp.status = it->second.status;
  resp.body = it->second.body;
}

}  // namespace tolvo::testing::kubeapi
