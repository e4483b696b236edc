// The Azure blob service (version 2018-03-28) with Shared Key authorisation: the operations the
// secret store needs on block blobs of one container.
//
// Shared Key: "Authorization: SharedKey <account>:<signature>", the signature being Base64 of
// HMAC-SHA256, keyed by the decoded account key, over
//   VERB \n Content-Encoding \n Content-Language \n Content-Length (empty when 0) \n
//   Content-MD5 \n Content-Type \n Date \n If-Modified-Since \n If-Match \n If-None-Match \n
//   If-Unmodified-Since \n Range \n
//   <x-ms-* fields, names in lower case, sorted, "name:value\n">
//   /<account><path as sent> then, per query parameter sorted by lower-cased name,
//   "\nname:value".
// Addressing: "https://<account>.blob.core.windows.net/<container>/<blob>"; with an endpoint
// (an emulator such as Azurite) path style, "<endpoint>/<account>/<container>/<blob>", whose
// signed path then names the account twice. Account and container names are checked against
// the service's rules before they reach a host name or path; blob names are sent with every
// byte but the unreserved ones and "/" percent-encoded.
//
// Listings follow NextMarker to the end (a repeated marker, or more than kMaxPages pages, is an
// error). The key never reaches an error text. Limits: those of api.h. Thread-safe.
//
// The clock of the service: every reply carries its "Date", an error reply too;
// LastReplyDate gives that of the last reply, with the client's clock when it came.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/azure/api.h"
#include "lib/clock/clock.h"
#include "lib/http/http.h"

namespace tolvo::lib::azure {

inline constexpr const char* kStorageApiVersion = "2018-03-28";

using TimePoint = std::chrono::system_clock::time_point;

struct BlobProperties {
  std::string name;
  std::optional<TimePoint> last_modified;
  std::optional<int64_t> content_length;
  std::string etag;  // as the service sent it
};

struct BlobListPage {
  std::vector<BlobProperties> blobs;
  std::string next_marker;
};

// Decodes one List Blobs reply (also what the fuzz target drives). An entry whose time or
// length does not parse keeps none.
Result<BlobListPage> ParseListBlobs(std::string_view xml);

// "Wed, 21 Oct 2015 07:28:00 GMT" (RFC 1123, the form of Date and x-ms-date).
std::string FormatHTTPDate(TimePoint t);

// The text Shared Key signs, for a request whose headers are given (x-ms-* included) and
// whose canonical resource is "/<account><path>" plus the query lines.
std::string SharedKeyStringToSign(std::string_view method, const http::Headers& headers,
                                  std::string_view account, std::string_view escaped_path,
                                  const std::vector<std::pair<std::string, std::string>>& query);

bool IsValidAccountName(std::string_view name);    // 3-24 lower-case letters and digits
bool IsValidContainerName(std::string_view name);  // 3-63, letters, digits, single "-" inside

struct BlobOptions {
  std::string endpoint;  // empty: the public cloud over HTTPS; else path style below it
  std::string account;
  std::string key;  // Base64, as Resource Manager lists it
  // null: the process-wide clock (x-ms-date, and when a reply came)
  const clock::Clock* clock = nullptr;
};

struct BlobReply {
  BlobProperties properties;
  std::string body;  // empty for HEAD
};

class BlobClient {
 public:
  // A bad account name or a key that is not Base64 is refused.
  static Result<std::shared_ptr<BlobClient>> New(BlobOptions options);

  ApiResult<std::vector<BlobProperties>> ListBlobs(std::string_view container,
                                                   std::string_view prefix) const;
  // if_none_match empty: no condition. 304 comes back as an ApiError of status 304.
  ApiResult<BlobReply> GetBlob(std::string_view container, std::string_view name,
                               std::string_view if_none_match) const;
  ApiResult<BlobReply> GetBlobProperties(std::string_view container, std::string_view name) const;
  ApiResult<std::string> PutBlockBlob(std::string_view container, std::string_view name,
                                      std::string body) const;
  ApiResult<bool> DeleteBlob(std::string_view container, std::string_view name) const;
  ApiResult<bool> CreateContainer(std::string_view container) const;

  // The blob's URL (for messages; it carries no secret).
  std::string BlobURL(std::string_view container, std::string_view name) const;
  const std::string& Account() const { return options_.account; }
  // The service's Date of the last reply (of any status) and the client's clock when it came;
  // none before the first reply that carried one it could read.
  std::optional<http::ReplyDate> LastReplyDate() const { return reply_date_.Get(); }

 private:
  BlobClient(BlobOptions options, std::string key);
  struct Call {
    std::string method;
    std::string container;
    std::string name;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    http::Headers headers;
  };
  ApiResult<http::Response> Send(const Call& call) const;
  std::string Base() const;

  BlobOptions options_;
  std::string key_;  // decoded
  http::Client http_;
  mutable http::LastReplyDate reply_date_;
};

using BlobClientPtr = std::shared_ptr<BlobClient>;

}  // namespace tolvo::lib::azure
