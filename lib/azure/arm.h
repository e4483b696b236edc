// Azure Resource Manager: JSON calls with a bearer token, and the wait for a long-running
// operation.
//
// A call that starts an operation is answered one of three ways, and the wait follows it:
// - "Azure-AsyncOperation: <url>": poll that URL until its "status" is "Succeeded" (then the
//   resource is read for the result), "Failed" or "Canceled" (the operation's error is the
//   error);
// - "Location: <url>" with 202: poll that URL until it answers something other than 202 (200,
//   201 or 204 ends it with that body; an error status is the error);
// - 200 or 201 with a "provisioningState" in the body that is not final: poll the resource
//   itself until the state is "Succeeded" (or fails on "Failed" or "Canceled").
// Each poll waits for the reply's "Retry-After" (seconds) or else PollSettings::interval; a
// poll that fails in transport or with a 5xx status is tried again up to
// PollSettings::retries times, the delay starting at retry_backoff and doubling. The whole wait
// has a deadline, PollSettings::budget, on the injectable clock: a wait that would sleep past
// it fails with "... did not complete within <budget>". Poll URLs must have the origin of the
// Resource Manager endpoint: the token is never sent anywhere else.
//
// Thread-safe (the client holds no mutable state; the token source locks its own).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/azure/api.h"
#include "lib/azure/token.h"
#include "lib/clock/clock.h"
#include "lib/http/http.h"

namespace tolvo::lib::azure {

struct PollSettings {
  std::chrono::seconds interval{60};
  std::chrono::seconds budget{15 * 60};
  int retries = 3;
  std::chrono::seconds retry_backoff{30};
};

struct ArmOptions {
  std::string endpoint = kResourceManagerEndpoint;  // no trailing "/"
  TokenSourcePtr token;
  const clock::Clock* clock = nullptr;  // null: the process-wide clock (deadlines)
  clock::Sleeper* sleeper = nullptr;    // null: the process-wide sleeper (polls)
  PollSettings poll;
};

class ArmClient {
 public:
  explicit ArmClient(ArmOptions options);

  // One call: path below the endpoint ("/subscriptions/..."), without the query; the
  // api-version is added. A status outside 200-299 is an ApiError decoded from the JSON body.
  ApiResult<http::Response> Do(std::string_view method, std::string_view path,
                               std::string_view api_version, std::string body = {}) const;
  // A call that may start a long-running operation, then the wait for its end; the result is
  // the final body (the resource). Errors of the first call and of the wait are told apart:
  // `started` is false when the first call was refused.
  struct Outcome {
    bool started = false;
    ApiError error;
    std::string body;
  };
  Outcome DoAndWait(std::string_view method, std::string_view path, std::string_view api_version,
                    std::string body) const;

  const ArmOptions& Options() const { return options_; }

 private:
  ApiResult<http::Response> Send(std::string_view method, const std::string& url,
                                 std::string body) const;
  ApiResult<http::Response> Poll(const std::string& url, clock::SteadyTime deadline) const;
  ApiError Late(std::string_view what) const;
  bool WaitFor(const http::Response& last, clock::SteadyTime deadline, ApiError& late) const;
  const clock::Clock& Clock() const;
  clock::Sleeper& Sleeper() const;

  ArmOptions options_;
  http::Client http_;
};

using ArmClientPtr = std::shared_ptr<const ArmClient>;

// The operation's state in a body ("status" of an operation, or
// "properties.provisioningState" of a resource); "" when there is none.
std::string OperationStatus(std::string_view body);
std::string ProvisioningState(std::string_view body);

}  // namespace tolvo::lib::azure
