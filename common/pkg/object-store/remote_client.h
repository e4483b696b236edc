// The store that reaches another node's agent-run secret store over HTTPS: every operation is
// one signed request whose reply is checked before its result is returned.
#pragma once

#include <mutex>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/object-store/remote_handler.h"
#include "lib/http/http.h"

namespace tolvo::objectstore {

class RemoteStoreClient : public ObjectStore {
 public:
  // `endpoint` is "https://host:port/secret-store" without a trailing slash. Without a client,
  // the first operation makes one with the default options.
  // A request time limit, when given, replaces the HTTP client's limit for a whole request.
  RemoteStoreClient(std::string endpoint, AccessKey key, lib::http::ClientPtr client = nullptr,
                    std::optional<std::chrono::milliseconds> request_timeout = std::nullopt)
      : Endpoint(std::move(endpoint)),
        Key(std::move(key)),
        RequestTimeout(request_timeout),
        client_(std::move(client)) {}

  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // The "Date" of the last reply (of any status) and when it came.
  std::optional<ReplyTime> LastReplyTime() const override;

  const std::string Endpoint;
  const AccessKey Key;
  const std::optional<std::chrono::milliseconds> RequestTimeout;

 private:
  Result<lib::http::Response> Send(lib::http::Request req, std::string_view payload_hash);
  lib::http::ClientPtr Client();

  std::once_flag once_;
  lib::http::ClientPtr client_;
  lib::http::LastReplyDate reply_date_;
};

// The error of a reply whose status is not 2xx: "Error response status code %v(%v): %v".
Error StatusError(const lib::http::Response& resp);

// Percent-encodes an object name for a URL path (unreserved characters and "/" stay).
std::string EscapeObjectPath(std::string_view name);

}  // namespace tolvo::objectstore
