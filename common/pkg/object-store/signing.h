// Request signing of the agent-run secret store protocol ("TOLVO-HMAC-SHA256").
//
// A request is signed over its method, decoded URL path, canonical query, the signable headers
// ("x-tolvo-*", "content-type", "date", "last-modified") and the payload digest, with
// HMAC-SHA256 keyed by the secret access key. Everything here is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/digest/sha256.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::objectstore {

inline constexpr std::string_view kSigningAlgorithm = "TOLVO-HMAC-SHA256";
// The scope suffix after the date; the same at both ends of the protocol (not a secret).
inline constexpr std::string_view kScopeSuffix = "/tolvo/secret-store/tolvo_request01";

// What signing reads of a request: never the body.
struct SignableRequest {
  std::string method;
  // The request target: a path with an optional "?query", or an absolute URL.
  std::string url;
  // Headers in the order they were sent; names compare without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

// A request target split as signing and the store's server read it: the path, percent-decoded
// (as sent when an escape is bad), and the raw query; a fragment is dropped, and so are an
// absolute URL's scheme and authority. The path is a view into the target unless it held an
// escape: the target must outlive the split.
class ParsedTarget {
 public:
  explicit ParsedTarget(std::string_view target);
  std::string_view Path() const { return decoded_ ? std::string_view(*decoded_) : path_; }
  std::string_view Query() const { return query_; }

 private:
  std::string_view path_;  // as sent
  std::string_view query_;
  std::optional<std::string> decoded_;  // the path decoded, when it held an escape
};

// A request as signing and the store's server read it: views into a request held elsewhere (a
// SignableRequest, or an HTTP server's request), which must outlive the view, with its target
// parsed once. A SignableRequest converts to one, so every function that takes a view takes it.
struct RequestView {
  using Field = std::pair<std::string, std::string>;

  RequestView(const SignableRequest& req)  // NOLINT(google-explicit-constructor): a view of it
      : RequestView(req.method, req.url, req.headers) {}
  RequestView(std::string_view method, std::string_view url, std::span<const Field> headers)
      : method(method), url(url), headers(headers), target(url) {}

  std::string_view method;
  std::string_view url;            // the request target as sent
  std::span<const Field> headers;  // in the order sent; names compare without regard to case
  ParsedTarget target;
};

struct AuthString {
  std::string Algorithm;
  std::string Credential;  // key id + "/" + scope
  std::vector<std::string> SignedHeaders;
  std::string Signature;

  // "%v Credential=%v,SignedHeaders=%v,Signature=%v"
  std::string String() const;
  // Algorithm, Credential and Signature equal (the signature compared in constant time).
  bool Match(const AuthString& other) const;
};

// The parts of an Authorization value as views into it: what ParseAuthorization copies into an
// AuthString, for a server that reads one on every request.
struct AuthParts {
  std::string_view algorithm;
  std::string_view credential;  // key id + "/" + scope
  // The signed header names as sent, separated by ";"; none without a SignedHeaders item.
  std::optional<std::string_view> signed_headers;
  std::string_view signature;

  // True when the name is one of the signed names (compared as sent, in lower case).
  bool Signs(std::string_view name) const;
};

// The most names a SignedHeaders list may hold. A signer lists each signable field name its
// request carries once; this protocol's client carries four at most (the date, the payload's
// digest and length, the modification time). A value that lists more, or one name twice (without
// regard to case), is no signer's: parsing refuses it before any field is looked at, with an
// error that IsMalformedAuthorization tells apart (a server answers it with 401, as any other
// refusal of a request's authentication).
inline constexpr size_t kMaxSignedHeaderNames = 16;
bool IsMalformedAuthorization(const Error& err);

// The "Authorization" header value for the request.
Result<std::string> SignRequest(const SignableRequest& req, std::string_view access_key_id,
                                std::string_view secret_access_key, std::string_view payload_hash);
// No error when `authorization` carries exactly the signature SignRequest computes for this
// request with this key.
Error VerifyRequest(const RequestView& req, std::string_view access_key_id,
                    std::string_view secret_access_key, std::string_view payload_hash,
                    std::string_view authorization);
// The same as a server checks every request: the secret key prepared once, the value's parts
// as ParseAuthorizationParts left them (nothing copied) and, when `date` is given, the first
// "Date" value already parsed (by ParseHTTPDate): the caller that checked it against its clock
// need not parse it again.
Error VerifyRequest(const RequestView& req, std::string_view access_key_id,
                    const lib::digest::HmacSha256Key& secret_access_key,
                    std::string_view payload_hash, const AuthParts& received,
                    const std::chrono::system_clock::time_point* date = nullptr);
// The value's structure is checked, then its SignedHeaders list (each name once, at most
// kMaxSignedHeaderNames).
Result<AuthString> ParseAuthorization(std::string_view value);
// The same checks and errors, the parts left in the value.
Result<AuthParts> ParseAuthorizationParts(std::string_view value);
// A request's "Date" value parsed; the error ("Error parsing Date header in the request: ...")
// quotes at most the first kQuotedValueBytes of a longer value, and "...": a reply that carries
// it stays small whatever the request sent.
inline constexpr size_t kQuotedValueBytes = 64;
Result<std::chrono::system_clock::time_point> ParseRequestDate(std::string_view value);

// Steps, exposed for tests and for the other ends of the protocol.
//
// The canonical request that verification signs for the request and a received SignedHeaders
// list (the fields it names gathered in one pass over the request's fields); an error when the
// list is no signer's. Its size is bounded by three times the request's target and the bytes of
// its fields, and the payload hash.
Result<std::string> VerifiedCanonicalRequest(const RequestView& req,
                                             std::string_view signed_headers,
                                             std::string_view payload_hash);
// The request fields this thread's verifications have looked at so far: the pass that gathers
// what a received list names looks at each field of a request once, and a list refused for its
// form (ParseAuthorizationParts) has none looked at. What tests count of a request's cost.
uint64_t FieldsLookedAt();
// The canonical form of a raw query, made in one pass over it and a sort of its pairs by key:
// at most three bytes for each byte of the query.
std::string CanonicalQuery(std::string_view raw_query);
// Form decoding of a raw query as Go's url.ParseQuery (pairs with bad escapes are skipped).
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw_query);
// The first value of the key in a raw query as ParseQuery decodes it; none without the key.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);
// The percent-decoded path and the raw query of a request target (path or absolute URL), as
// ParsedTarget gives them.
std::pair<std::string, std::string> SplitRequestTarget(std::string_view target);
std::string QueryEscape(std::string_view s);
// The RFC 1123 form with the zone abbreviation "UTC" that senders write.
std::string FormatHTTPDateUTC(std::chrono::system_clock::time_point t);
using lib::http::ParseHTTPDate;

}  // namespace tolvo::objectstore
