// The EC2 instance metadata service (IMDSv2).
//
// Every read first takes a session token (PUT /latest/api/token with the token's lifetime in
// "X-aws-ec2-metadata-token-ttl-seconds") and sends it in "X-aws-ec2-metadata-token". The token
// is kept, under a lock, until a minute before its lifetime ends. Only a service that does not
// know the token call (it answers 404 or 405: an old service or a proxy in between) is read
// without a token; any other refusal is an error, so a machine that enforces IMDSv2 is never
// asked the unprotected way.
//
// Limits: kImdsConnectTimeout and kImdsRequestTimeout per call, replies of at most
// kImdsMaxReplyBytes. The endpoint is an option so that tests can point the client at a loopback
// fixture; production code takes the default. Thread-safe. The token is never logged and never
// part of an error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "lib/clock/clock.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::lib::aws {

inline constexpr std::chrono::seconds kImdsConnectTimeout{2};
inline constexpr std::chrono::seconds kImdsRequestTimeout{10};
inline constexpr std::chrono::seconds kImdsTokenTTL{21600};
inline constexpr int64_t kImdsMaxReplyBytes = 1 << 20;
inline constexpr const char* kDefaultImdsEndpoint = "http://169.254.169.254";

struct ImdsOptions {
  std::string endpoint = kDefaultImdsEndpoint;  // scheme, host and port, no path
  const clock::Clock* clock = nullptr;          // null: the process-wide clock
};

// The fields of the instance identity document the system uses.
struct InstanceIdentityDocument {
  std::string instance_id;
  std::string region;
  std::string availability_zone;
  std::string private_ip;
  std::string account_id;
};

// Parses the identity document (JSON). A document without "instanceId" or "region" is an
// error.
Result<InstanceIdentityDocument> ParseInstanceIdentityDocument(std::string_view json);

class ImdsClient {
 public:
  explicit ImdsClient(ImdsOptions options = {});

  // GET /latest/<path> ("meta-data/local-ipv4"); a reply other than 200 is an error naming
  // the path and the status ("EC2MetadataError: failed to make EC2Metadata request ..."). The
  // body is returned as sent.
  Result<std::string> Get(std::string_view path) const;
  // GET /latest/meta-data/<item>.
  Result<std::string> GetMetadata(std::string_view item) const {
    return Get("meta-data/" + std::string(item));
  }
  // GET /latest/dynamic/instance-identity/document, parsed.
  Result<InstanceIdentityDocument> GetInstanceIdentityDocument() const;

  const std::string& Endpoint() const { return options_.endpoint; }

 private:
  // The session token; empty (and no error) when the service does not know tokens.
  Result<std::string> Token() const;
  const clock::Clock& Clock() const;

  ImdsOptions options_;
  http::Client http_;
  mutable std::mutex mu_;
  mutable std::string token_;
  mutable clock::SteadyTime token_expiry_{};
  mutable bool no_tokens_ = false;
};

using ImdsClientPtr = std::shared_ptr<ImdsClient>;

}  // namespace tolvo::lib::aws
