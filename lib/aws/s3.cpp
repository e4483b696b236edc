/*
 * Lists, reads, writes and deletes S3 objects over signed HTTP requests. Each operation fills a
 * Call and hands it to Send, which checks the bucket name, fetches credentials, picks the address,
 * signs, sends and turns a status outside 200 to 299 into an ApiError. The operations then only
 * shape the successful reply. The one state that changes between calls here is the last reply
 * date, noted by Send.
 */
#include "lib/aws/s3.h"

#include <pugixml.hpp>

#include <charconv>
#include <ctime>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::aws {
namespace {

// Accepts a whole non-negative decimal number or nothing: "12" gives 12, while "", "12x", "-5" and
// a value too large for int64_t give no value.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Moves the body out of resp, so the reply must not be read for it afterwards. A date or length
// that does not parse stays unset.
S3ObjectReply ReplyOf(http::Response& resp, bool with_body) {
  S3ObjectReply r;
  if (auto t = http::ParseHTTPDate(resp.headers.Get("Last-Modified"))) r.last_modified = *t;
  r.content_length = ParseInt(resp.headers.Get("Content-Length"));
  r.etag = resp.headers.Get("ETag");
  if (with_body) {
    r.body = std::move(resp.body);
    // A GET without a usable Content-Length takes the size of the body received. A HEAD has no
    // body to measure, so its length stays unset.
    if (!r.content_length) r.content_length = static_cast<int64_t>(r.body.size());
  }
  return r;
}

}  // namespace

bool IsValidBucketName(std::string_view b) {
  // The length check comes first because front() and back() need a non-empty name.
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  for (char c : b) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return b.find("..") == std::string_view::npos;
}

Result<S3ListPage> ParseListObjectsV2(std::string_view xml) {
  pugi::xml_document doc;
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  // Looking up the root after a failed parse is harmless, and lets one check cover both broken XML
  // and well-formed XML of another kind; the error text tells them apart.
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!parsed || !root) {
    return Fail(
        Error::New(std::string("SerializationError: failed to decode S3 ListObjectsV2 reply: ") +
                   (parsed ? "no ListBucketResult" : parsed.description())));
  }
  S3ListPage page;
  for (pugi::xml_node c : root.children("Contents")) {
    S3Object o;
    o.key = c.child_value("Key");
    if (pugi::xml_node lm = c.child("LastModified")) {
      if (auto t = gofmt::ParseRFC3339(lm.text().get())) o.last_modified = *t;
    }
    // A missing or malformed size stays unset, which keeps it distinct from an object of 0 bytes.
    if (pugi::xml_node sz = c.child("Size")) o.size = ParseInt(sz.text().get());
    o.etag = c.child_value("ETag");
    page.contents.push_back(std::move(o));
  }
  // Only the exact text "true" counts; an absent element makes this the last page.
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  page.next_continuation_token = root.child_value("NextContinuationToken");
  return page;
}

S3Client::S3Client(S3Options options) : options_(std::move(options)), http_(ServiceHttpOptions()) {}

Result<std::shared_ptr<S3Client>> S3Client::New(S3Options options) {
  // The region becomes part of the host name, so it must be a DNS label. The error quotes at most
  // 64 bytes of it.
  if (!IsDnsLabel(options.region))
    return Fail(Error::New("InvalidRegion: " + options.region.substr(0, 64)));
  if (!options.credentials)
    return Fail(Error::New("NoCredentialProviders: no valid providers in chain"));
  if (!options.endpoint.empty() && HostOfURL(options.endpoint).empty()) {
    return Fail(Error::New("InvalidEndpoint: " + options.endpoint));
  }
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<S3Client>(new S3Client(std::move(options)));
}

// With no endpoint, bucket "logs" goes into the host name with an empty path, while "my.logs"
// stays out of it and gives the path "/my.logs". A set endpoint takes the second form for either
// name.
std::pair<std::string, std::string> S3Client::BucketAddress(std::string_view bucket) const {
  if (!options_.endpoint.empty() || bucket.find('.') != std::string_view::npos) {
    return {options_.endpoint.empty() ? "https://" + ServiceHost("s3", options_.region)
                                      : options_.endpoint,
            "/" + std::string(bucket)};
  }
  return {"https://" + std::string(bucket) + "." + ServiceHost("s3", options_.region), ""};
}

ApiResult<http::Response> S3Client::Send(const Call& call) const {
  // Checked before credentials are fetched or an address is built, so a bad name costs no request.
  if (!IsValidBucketName(call.bucket)) {
    ApiError e;
    e.code = "InvalidBucketName";
    e.message = "The specified bucket is not valid: " + strconv::Quote(call.bucket.substr(0, 80));
    e.err = Error::New(e.code + ": " + e.message);
    return tl::unexpected(e);
  }
  auto creds = options_.credentials->Retrieve();
  if (!creds) return tl::unexpected(TransportError(creds.error()));

  const auto [base, bucket_path] = BucketAddress(call.bucket);
  // Key "a/b" in bucket "logs" gives "/logs/a/b" in path style and "/a/b" in virtual-hosted style.
  // With an empty key, as in a listing, these become "/logs" and "/".
  const std::string path =
      bucket_path + (call.key.empty() && !bucket_path.empty() ? "" : "/") + call.key;
  const std::string host = HostOfURL(base);
  SignRequest sreq;
  sreq.method = call.method;
  sreq.host = host;
  // The path is handed over unencoded because Sign encodes it itself. The URL below applies the
  // same UriEncode once, so the signed and the sent path agree; encoding it here would turn "%"
  // into "%25" in the signature alone.
  sreq.path = path;
  sreq.query = call.query;
  sreq.payload_sha256 = Sha256Hex(call.body);
  sreq.headers = {{"x-amz-content-sha256", sreq.payload_sha256}};
  const auto& clk = options_.clock ? *options_.clock : clock::DefaultClock();
  const SignedHeaders signed_headers = Sign(sreq, *creds, {options_.region, "s3"}, clk.Now());

  http::Request req;
  req.method = call.method;
  req.url = base + UriEncode(path, true);
  if (!call.query.empty()) req.url += "?" + EncodeQuery(call.query);
  // These headers are not passed to Sign, so If-None-Match travels outside the signature.
  req.headers = call.unsigned_headers;
  req.headers.Set("Host", host);
  // Sign covers this header but returns only its own fields, so it has to be added here with the
  // same value.
  req.headers.Set("x-amz-content-sha256", sreq.payload_sha256);
  for (const auto& [k, v] : signed_headers.fields) req.headers.Set(k, v);
  req.body = call.body;
  auto resp = http_.Do(req);
  if (!resp) return tl::unexpected(TransportError(resp.error()));
  // Noted before the status is judged, so that error replies count too. A transport failure has
  // returned already and leaves the earlier date in place.
  reply_date_.Note(resp->headers, clk.Now());
  if (resp->status < 200 || resp->status > 299) {
    // A HEAD reply carries no body, so its error is decoded from the status and reason alone.
    return tl::unexpected(
        DecodeErrorReply(resp->status, resp->reason, call.method == "HEAD" ? "" : resp->body));
  }
  return std::move(*resp);
}

ApiResult<std::vector<S3Object>> S3Client::ListObjectsV2(std::string_view bucket,
                                                         std::string_view prefix) const {
  std::vector<S3Object> all;
  std::set<std::string> seen;
  std::string token;
  // A failure on a later page discards what was gathered so far: the caller gets the whole listing
  // or an error.
  for (int page = 0; page < kMaxPages; ++page) {
    Call c{"GET", std::string(bucket),
           "",    {{"list-type", "2"}, {"prefix", std::string(prefix)}},
           "",    {}};
    if (!token.empty()) c.query.emplace_back("continuation-token", token);
    auto resp = Send(c);
    if (!resp) return tl::unexpected(resp.error());
    auto parsed = ParseListObjectsV2(resp->body);
    if (!parsed) return tl::unexpected(TransportError(parsed.error()));
    for (auto& o : parsed->contents) all.push_back(std::move(o));
    if (!parsed->truncated) return all;
    // If the second page hands back the token "t1" that the first one gave, the insert fails and
    // the loop ends here instead of fetching the same page again. The check runs before the token
    // is moved out below.
    if (parsed->next_continuation_token.empty() ||
        !seen.insert(parsed->next_continuation_token).second) {
      return tl::unexpected(TransportError(Error::New(
          "SerializationError: S3 ListObjectsV2 is truncated without a new continuation token")));
    }
    token = std::move(parsed->next_continuation_token);
  }
  return tl::unexpected(
      TransportError(Error::New("SerializationError: S3 ListObjectsV2 pages past " +
                                std::to_string(kMaxPages) + " replies")));
}

ApiResult<S3ObjectReply> S3Client::GetObject(std::string_view bucket, std::string_view key,
                                             std::string_view if_none_match) const {
  Call c{"GET", std::string(bucket), std::string(key), {}, "", {}};
  // When the tag still matches, S3 answers 304, which Send reports as an error; an unchanged
  // object therefore arrives on the error path, not as an empty reply.
  if (!if_none_match.empty())
    c.unsigned_headers.Set("If-None-Match", http::QuoteETag(if_none_match));
  auto resp = Send(c);
  if (!resp) return tl::unexpected(resp.error());
  return ReplyOf(*resp, true);
}

ApiResult<S3ObjectReply> S3Client::HeadObject(std::string_view bucket, std::string_view key) const {
  auto resp = Send({"HEAD", std::string(bucket), std::string(key), {}, "", {}});
  if (!resp) return tl::unexpected(resp.error());
  return ReplyOf(*resp, false);
}

// Returns the entity tag from the reply as the service sent it.
ApiResult<std::string> S3Client::PutObject(std::string_view bucket, std::string_view key,
                                           std::string_view body) const {
  auto resp = Send({"PUT", std::string(bucket), std::string(key), {}, std::string(body), {}});
  if (!resp) return tl::unexpected(resp.error());
  return resp->headers.Get("ETag");
}

// The value is true on any success; S3 also reports success for a key that does not exist, so it
// does not prove that an object was there.
ApiResult<bool> S3Client::DeleteObject(std::string_view bucket, std::string_view key) const {
  auto resp = Send({"DELETE", std::string(bucket), std::string(key), {}, "", {}});
  if (!resp) return tl::unexpected(resp.error());
  return true;
}

}  // namespace tolvo::lib::aws
