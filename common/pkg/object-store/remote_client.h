// The store that reaches another node's agent-run secret store over HTTPS: every operation is
// one signed request whose reply is checked before its result is returned.
#pragma once

#include <mutex>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/object-store/remote_handler.h"
#include "lib/clock/clock.h"
#include "lib/http/http.h"

namespace tolvo::objectstore {

// The server refuses a request whose Date is more than its window from its own clock. When a
// refusal ("request date is out of range") carries a Date that shows the server's clock off from
// this one, the client learns the offset, signs at the server's time (this clock plus the
// offset) and sends that request once more; the offset is kept for this endpoint only once a
// request signed with it was accepted, and it follows what later accepted replies show. The
// offset moves nothing but the Date that requests to this endpoint are signed with: an upload's
// modification time is the caller's, and LastReplyTime stays the server's own Date.
class RemoteStoreClient : public ObjectStore {
 public:
  // The most a learnt offset may be: a reply's Date further off is no clock's.
  static constexpr std::chrono::hours kMaxClockOffset{24 * 365 * 30};
  // Accepted replies move a kept offset only when they differ from it by more than this (a
  // Date counts whole seconds).
  static constexpr std::chrono::seconds kOffsetSlack{5};

  // `endpoint` is "https://host:port/secret-store" without a trailing slash. Without a client,
  // the first operation makes one with the default options.
  // A request time limit, when given, replaces the HTTP client's limit for a whole request.
  // `clock` (for tests; default the system's) dates requests and the receipt of replies.
  RemoteStoreClient(std::string endpoint, AccessKey key, lib::http::ClientPtr client = nullptr,
                    std::optional<std::chrono::milliseconds> request_timeout = std::nullopt,
                    const lib::clock::Clock* clock = nullptr)
      : Endpoint(std::move(endpoint)),
        Key(std::move(key)),
        RequestTimeout(request_timeout),
        clock_(clock),
        client_(std::move(client)) {}

  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // The "Date" of the last reply (of any status) and when it came.
  std::optional<ReplyTime> LastReplyTime() const override;
  // What is added to this client's clock to sign requests at the server's time (zero while
  // the server accepts this clock's).
  lib::clock::Duration ClockOffset() const;

  const std::string Endpoint;
  const AccessKey Key;
  const std::optional<std::chrono::milliseconds> RequestTimeout;

 private:
  Result<lib::http::Response> Send(lib::http::Request req, std::string_view payload_hash);
  // Dates, signs and sends the request once, at this clock plus `offset`; notes the reply's
  // Date and returns the offset that Date shows (if it shows a sound one) in `shown`.
  Result<lib::http::Response> SendAt(lib::http::Request& req, std::string_view payload_hash,
                                     lib::clock::Duration offset,
                                     std::optional<lib::clock::Duration>* shown);
  lib::clock::SystemTime Now() const;
  lib::http::ClientPtr Client();

  const lib::clock::Clock* clock_;

  std::once_flag once_;
  lib::http::ClientPtr client_;
  lib::http::LastReplyDate reply_date_;
  mutable std::mutex reply_mu_;     // guards offset_
  lib::clock::Duration offset_{0};  // the endpoint's clock minus this one, where they differ
};

// Whether the error is a store server's refusal of a request's Date (its clock and the
// caller's disagree): a refusal of one endpoint, which another may not give.
bool IsRequestDateRefusal(const Error& err);

// The error of a reply whose status is not 2xx: "Error response status code %v(%v): %v".
Error StatusError(const lib::http::Response& resp);

// Percent-encodes an object name for a URL path (unreserved characters and "/" stay).
std::string EscapeObjectPath(std::string_view name);

}  // namespace tolvo::objectstore
