// A loopback stand-in for the EC2 instance metadata service and the EC2 Query API, for tests.
//
//   testing::FakeAws aws;                                   // serves on 127.0.0.1, any port
//   aws.SetMetadata("meta-data/local-ipv4", "10.0.0.5");
//   aws.SetIdentity("i-0123456789abcdef0", "eu-west-1", "eu-west-1a");
//   aws.OnAction("DescribeVolumes", [](const FakeAws::Form& f) { return FakeAws::Xml("<...>"); });
//   ... point the code under test at aws.Url() ...
//   EXPECT_EQ(aws.Actions(), (std::vector<std::string>{"DescribeInstances", ...}));
//
// IMDS: PUT /latest/api/token answers a token (counted); a GET without that token is answered
// 401 while tokens are required (the default). Unknown paths are 404.
// EC2: POST / with a form body; "Action" picks the responder. Every EC2 request must carry an
// Authorization field of Signature Version 4 (else 403 with an EC2 error body); an action
// without a responder gets 400 "InvalidAction". Requests are recorded with their form.
// Thread-safe: set-up and queries may run while the server serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/http.h"
#include "testing/loopback/loopback_server.h"

namespace tolvo::testing {

class FakeAws {
 public:
  using Form = std::map<std::string, std::string>;
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Responder = std::function<Reply(const Form&)>;

  struct Recorded {
    std::string method;
    std::string path;
    lib::http::Headers headers;
    Form form;  // EC2 only
  };

  FakeAws();
  ~FakeAws();
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string Url() const;

  void SetMetadata(const std::string& path, const std::string& value);
  void RemoveMetadata(const std::string& path);
  // The identity document at dynamic/instance-identity/document.
  void SetIdentity(const std::string& instance_id, const std::string& region,
                   const std::string& zone);
  void RequireToken(bool required);
  int TokensIssued() const;

  void OnAction(const std::string& action, Responder responder);
  // An EC2 reply body wrapped in <ActionResponse xmlns=...>.
  static Reply Xml(const std::string& action, const std::string& inner);
  static Reply Ec2Error(int status, const std::string& code, const std::string& message);

  std::vector<Recorded> Requests() const;
  // The Action of every EC2 request, in order.
  std::vector<std::string> Actions() const;
  void ClearRequests();

 private:
  void Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);

  mutable std::mutex mu_;
  std::map<std::string, std::string> metadata_;
  std::map<std::string, Responder> actions_;
  std::vector<Recorded> requests_;
  bool require_token_ = true;
  int tokens_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

// Parses an application/x-www-form-urlencoded body.
FakeAws::Form ParseForm(const std::string& body);

}  // namespace tolvo::testing
