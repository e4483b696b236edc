// A loopback fake of the Kubernetes API server for tests: HTTPS on 127.0.0.1 with client
// certificates required, certificates made by the openssl command at test time (a CA, a server
// certificate for IP 127.0.0.1 and a client certificate), every request recorded (method,
// path, content type, body) and answered from scripted replies. Unscripted requests get a 404
// Status object, as the API server sends for a missing object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"
#include "testing/loopback/loopback_server.h"

namespace tolvo::testing::kubeapi {

struct Recorded {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;

  friend bool operator==(const Recorded&, const Recorded&) = default;
};

struct Reply {
  int status = 200;
  std::string body;
};

// PEM material of one test PKI (made once per process and directory).
struct TestPKI {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  // A second, unrelated CA with a client certificate it signed (for negative tests).
  std::string other_ca_pem;
  std::string other_client_cert_pem;
  std::string other_client_key_pem;
};

// Makes the certificates with the openssl command under dir (which must exist).
Result<TestPKI> MakeTestPKI(const std::string& dir);

// A Status object as the API server sends it with an error.
std::string StatusBody(int code, const std::string& reason, const std::string& message);

class FakeAPIServer {
 public:
  // Starts serving on 127.0.0.1 (any free port) in the background.
  static Result<std::unique_ptr<FakeAPIServer>> Start(const TestPKI& pki);
  ~FakeAPIServer();

  // "https://127.0.0.1:<port>".
  std::string URL() const;
  const TestPKI& PKI() const { return pki_; }

  // A kubeconfig for this server: inline "*-data" fields, or files written beside it
  // (relative names) when inline is false. Cluster "local", context "service-account-context".
  Error WriteKubeconfig(const std::string& path, bool inline_data = true,
                        const std::string& server_suffix = "") const;

  // Scripts the reply for a method and path (kept until replaced or Clear()).
  void On(const std::string& method, const std::string& path, Reply reply);
  void Clear();
  std::vector<Recorded> Requests() const;
  // The user agent of the last request.
  std::string LastUserAgent() const;

 private:
  FakeAPIServer() = default;
  void Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);

  TestPKI pki_;
  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Recorded> requests_;
  std::string user_agent_;
};

}  // namespace tolvo::testing::kubeapi
