// A loopback stand-in for the Azure services the system calls, for tests: one server that
// plays the instance metadata service, Active Directory and Resource Manager, answering each
// "METHOD /path" (the query left off) with a scripted responder.
//
//   testing::FakeAzure az;
//   az.SetMetadata("instance/compute", R"({"name":"vm-1"})");   // needs "Metadata: True"
//   az.SetToken("tenant-1", "token-1", "3600");                   // the AD token endpoint
//   az.On("GET", "/subscriptions/s/.../virtualMachines/vm-1", [](auto&) { return Reply{200, {},
//   "{}"}; });
//   ... point the code under test at az.Url() ...
//
// Resource Manager routes must carry "Authorization: Bearer <token>" with a token the fixture
// issued (else 401 with an ARM error body); unknown routes get 404 with an ARM error body.
// Every request is recorded. Thread-safe: set-up and queries may run while it serves.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/http/http.h"
#include "testing/loopback/loopback_server.h"

namespace tolvo::testing {

class FakeAzure {
 public:
  struct Reply {
    int status = 200;
    lib::http::Headers headers;
    std::string body;
  };
  using Responder = std::function<Reply(const lib::http::ServerRequest&)>;

  FakeAzure();
  ~FakeAzure();
  FakeAzure(const FakeAzure&) = delete;
  FakeAzure& operator=(const FakeAzure&) = delete;

  std::string Url() const;
  std::string MetadataUrl() const { return Url() + "/metadata/"; }

  // An answer of the metadata service at /metadata/<path>.
  void SetMetadata(const std::string& path, const std::string& json, int status = 200);
  // The token endpoint of a tenant; expires_in is sent as given (a JSON text or number).
  void SetToken(const std::string& tenant, const std::string& token,
                const std::string& expires_in_json);
  int TokensIssued() const;
  void On(const std::string& method, const std::string& path, Responder responder);

  std::vector<lib::http::ServerRequest> Requests() const;
  // "METHOD /path" of every request, in order.
  std::vector<std::string> Calls() const;
  void ClearRequests();

 private:
  void Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);

  mutable std::mutex mu_;
  std::map<std::string, Responder> routes_;
  std::set<std::string> tokens_;
  int issued_ = 0;
  std::vector<lib::http::ServerRequest> requests_;
  std::unique_ptr<LoopbackServer> server_;
};

// The fields of an application/x-www-form-urlencoded body.
std::map<std::string, std::string> ParseFormBody(const std::string& body);

}  // namespace tolvo::testing
