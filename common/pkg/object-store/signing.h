// Request signing of the agent-run secret store protocol ("TOLVO-HMAC-SHA256").
//
// A request is signed over its method, decoded URL path, canonical query, the signable headers
// ("x-tolvo-*", "content-type", "date", "last-modified") and the payload digest, with
// HMAC-SHA256 keyed by the secret access key. Everything here is a pure function.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The "Authorization" header value for the request.
Result<std::string> SignRequest(const SignableRequest& req, std::string_view access_key_id,
                                std::string_view secret_access_key, std::string_view payload_hash);
// No error when `authorization` carries exactly the signature SignRequest computes for this
// request with this key.
Error VerifyRequest(const SignableRequest& req, std::string_view access_key_id,
                    std::string_view secret_access_key, std::string_view payload_hash,
                    std::string_view authorization);
// The same with the "Authorization" value already parsed (by ParseAuthorization) and, when
// `date` is given, the first "Date" value already parsed (by ParseHTTPDate): the caller that
// checked it against its clock need not parse it again.
Error VerifyRequest(const SignableRequest& req, std::string_view access_key_id,
                    std::string_view secret_access_key, std::string_view payload_hash,
                    const AuthString& received,
                    const std::chrono::system_clock::time_point* date = nullptr);
Result<AuthString> ParseAuthorization(std::string_view value);
// A request's "Date" value parsed; the error ("Error parsing Date header in the request: ...")
// quotes at most the first kQuotedValueBytes of a longer value, and "...": a reply that carries
// it stays small whatever the request sent.
inline constexpr size_t kQuotedValueBytes = 64;
Result<std::chrono::system_clock::time_point> ParseRequestDate(std::string_view value);

// Steps, exposed for tests and for the other ends of the protocol.
std::string CanonicalQuery(std::string_view raw_query);
// Form decoding of a raw query as Go's url.ParseQuery (pairs with bad escapes are skipped).
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw_query);
// The percent-decoded path and the raw query of a request target (path or absolute URL).
std::pair<std::string, std::string> SplitRequestTarget(std::string_view target);
std::string QueryEscape(std::string_view s);
// The RFC 1123 form with the zone abbreviation "UTC" that senders write.
std::string FormatHTTPDateUTC(std::chrono::system_clock::time_point t);
using lib::http::ParseHTTPDate;

}  // namespace tolvo::objectstore
