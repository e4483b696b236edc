// S3's REST API, the operations the secret store needs: ListObjectsV2, GetObject (with
// If-None-Match), HeadObject, PutObject and DeleteObject, signed with Signature Version 4
// (payload hash sent in x-amz-content-sha256).
//
// Addressing: virtual-hosted style ("https://<bucket>.s3.<region>.amazonaws.com/<key>", with
// the DNS suffix of the region's partition: ".amazonaws.com.cn" in China) on AWS;
// path style ("<endpoint>/<bucket>/<key>") when an endpoint is given (tests) or the bucket name
// holds a "." (a dotted name would not match the service's certificate). Bucket names are
// checked against S3's rules before they reach a host name or path; keys are sent with every
// byte but the unreserved ones and "/" percent-encoded.
//
// Listings follow continuation tokens to the end (a repeated token, or more than kMaxPages
// pages, is an error). Entity tags sent in If-None-Match are quoted as the service expects
// (a tag that arrives unquoted gets its quotes; a weak or quoted tag is sent as it is).
//
// Errors: an ApiError with the status, the service's code ("NoSuchKey", "NotModified", or for
// a reply without body the reason phrase without blanks, "NotFound") and "<Code>: <Message>".
// Every call is bounded by kServiceConnectTimeout and kServiceRequestTimeout. Thread-safe.
//
// The clock of the service: every reply carries its "Date" (an error reply, RequestTimeTooSkewed
// for a request signed at a time 15 minutes or more away from the service's, too);
// LastReplyDate gives that of the last reply, with the client's clock when it came.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aws/api.h"
#include "lib/aws/credentials.h"
#include "lib/clock/clock.h"
#include "lib/http/http.h"

namespace tolvo::lib::aws {

using TimePoint = std::chrono::system_clock::time_point;

struct S3Object {
  std::string key;
  std::optional<TimePoint> last_modified;
  std::optional<int64_t> size;
  std::string etag;  // as the service sent it (quoted)
};

struct S3ListPage {
  std::vector<S3Object> contents;
  bool truncated = false;
  std::string next_continuation_token;
};

// Decodes one ListObjectsV2 reply (also what the fuzz target drives). An entry whose time does
// not parse keeps no time.
Result<S3ListPage> ParseListObjectsV2(std::string_view xml);

// A GET or HEAD reply.
struct S3ObjectReply {
  std::optional<TimePoint> last_modified;
  std::optional<int64_t> content_length;
  std::string etag;
  std::string body;  // empty for HEAD
};

// S3's naming rules: 3 to 63 bytes of lower-case letters, digits, "." and "-", beginning and
// ending with a letter or digit, no "..".
bool IsValidBucketName(std::string_view bucket);

struct S3Options {
  std::string endpoint;  // empty: AWS; otherwise "http://127.0.0.1:PORT" and path style
  std::string region;
  CredentialsProviderPtr credentials;
  // null: the process-wide clock (signing time, and when a reply came)
  const clock::Clock* clock = nullptr;
};

class S3Client {
 public:
  static Result<std::shared_ptr<S3Client>> New(S3Options options);

  ApiResult<std::vector<S3Object>> ListObjectsV2(std::string_view bucket,
                                                 std::string_view prefix) const;
  // etag empty: no condition.
  ApiResult<S3ObjectReply> GetObject(std::string_view bucket, std::string_view key,
                                     std::string_view if_none_match) const;
  ApiResult<S3ObjectReply> HeadObject(std::string_view bucket, std::string_view key) const;
  ApiResult<std::string> PutObject(std::string_view bucket, std::string_view key,
                                   std::string_view body) const;
  ApiResult<bool> DeleteObject(std::string_view bucket, std::string_view key) const;

  // The service's Date of the last reply (of any status) and the client's clock when it came;
  // none before the first reply that carried one it could read.
  std::optional<http::ReplyDate> LastReplyDate() const { return reply_date_.Get(); }

  const std::string& Region() const { return options_.region; }
  // Where a bucket's requests go: the base URL and the path before the key. Virtual-hosted
  // ("https://b.s3.<region>.<partition suffix>", "") on AWS; path style (base, "/b") with an
  // endpoint or a dotted bucket name.
  std::pair<std::string, std::string> BucketAddress(std::string_view bucket) const;

 private:
  explicit S3Client(S3Options options);
  struct Call {
    std::string method;
    std::string bucket;
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    http::Headers unsigned_headers;
  };
  ApiResult<http::Response> Send(const Call& call) const;

  S3Options options_;
  http::Client http_;
  mutable http::LastReplyDate reply_date_;
};

using S3ClientPtr = std::shared_ptr<S3Client>;

}  // namespace tolvo::lib::aws
