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
//
// Whoever answers on the endpoint's address chooses that Date, so what it can teach is bounded:
// an offset is learnt only up to MaxClockOffset (a reply's Date further off teaches nothing and
// the request stays refused), and a write (PUT, DELETE) is never signed further ahead of this
// clock than the server's window (RemoteStoreHandler::kMaxClockSkew), so that a write captured
// on its way is accepted by a server whose clock is right no longer than one signed at this
// clock would be. A client whose clock is behind the server's by more than the window reads
// at the server's time but cannot write there (the others pull what it holds).
class RemoteStoreClient : public ObjectStore {
 public:
  // The default bound of a learnt offset: a day. The largest error of a clock that runs right
  // is that of a hardware clock kept in local time and read as UTC, the zone's offset (-12 h to
  // +14 h); a Date further off is no clock's error a store needs to follow.
  static constexpr std::chrono::hours kDefaultMaxClockOffset{24};
  // Accepted replies move a kept offset only when they differ from it by more than this (a
  // Date counts whole seconds).
  static constexpr std::chrono::seconds kOffsetSlack{5};

  // `endpoint` is "https://host:port/secret-store" without a trailing slash. Without a client,
  // the first operation makes one with the default options.
  // A request time limit, when given, replaces the HTTP client's limit for a whole request.
  // `clock` (for tests; default the system's) dates requests and the receipt of replies.
  // `max_clock_offset` bounds the offset learnt from the server's replies (MaxClockOffset).
  RemoteStoreClient(std::string endpoint, AccessKey key, lib::http::ClientPtr client = nullptr,
                    std::optional<std::chrono::milliseconds> request_timeout = std::nullopt,
                    const lib::clock::Clock* clock = nullptr,
                    std::chrono::hours max_clock_offset = kDefaultMaxClockOffset)
      : Endpoint(std::move(endpoint)),
        Key(std::move(key)),
        RequestTimeout(request_timeout),
        MaxClockOffset(max_clock_offset),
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
  // The most a learnt offset may be, either way.
  const std::chrono::hours MaxClockOffset;

 private:
  // What a reply's Date shows of the server's clock: how far it is from this one (in whole
  // seconds, when the reply has a Date), and the offset to sign at its time when that is within
  // MaxClockOffset.
  struct ServerClock {
    std::optional<std::chrono::seconds> apart;
    std::optional<lib::clock::Duration> offset;
  };
  Result<lib::http::Response> Send(lib::http::Request req, std::string_view payload_hash);
  // Dates, signs and sends the request once, at this clock plus `offset`; notes the reply's
  // Date and returns what it shows in `shown`.
  Result<lib::http::Response> SendAt(lib::http::Request& req, std::string_view payload_hash,
                                     lib::clock::Duration offset, ServerClock* shown);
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
