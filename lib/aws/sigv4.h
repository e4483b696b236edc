// AWS Signature Version 4 for requests sent in the Authorization header.
//
//   aws::SignRequest req{.method = "GET", .host = "bucket.s3.eu-west-1.amazonaws.com",
//                        .path = "/data/a b", .payload_sha256 = aws::Sha256Hex("")};
//   req.headers = {{"x-amz-content-sha256", req.payload_sha256}};
//   aws::SignedHeaders out = aws::Sign(req, creds, {.region = "eu-west-1", .service = "s3"}, now);
//   // out.fields: Authorization, X-Amz-Date and, with a session token, X-Amz-Security-Token
//
// The rules, as AWS publishes them:
// - The canonical URI is the path with every byte percent-encoded except the unreserved
//   characters (A-Z a-z 0-9 - . _ ~) and "/". The path is given decoded and is encoded once
//   (S3 keys are never encoded twice); "." and ".." segments are kept as they are.
// - The canonical query sorts the parameters by encoded name, then encoded value, and encodes
//   both with the same rule ("/" encoded too, a blank as "%20", never "+"); a parameter without
//   a value reads "name=".
// - Header names are lower-cased and sorted; values lose their surrounding blanks and runs of
//   blanks inside become one blank. Every header given is signed: callers pass the headers to
//   sign (host, x-amz-*, content-type) and send others (If-None-Match, Range) unsigned.
// - The scope is date/region/service/aws4_request and the key chain starts from "AWS4" + the
//   secret key.
//
// Pure functions of their arguments: thread-safe. Nothing here logs; the secret key and the
// session token appear only in the returned fields that carry them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/digest/sha256.h"

namespace tolvo::lib::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys

  bool Valid() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

struct SigningScope {
  std::string region;
  std::string service;
};

struct SignRequest {
  std::string method = "GET";
  std::string host;        // the Host field as sent: "name" or "name:port"
  std::string path = "/";  // decoded; encoded once while signing
  // Decoded name/value pairs, in any order.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign besides host, x-amz-date and x-amz-security-token (added here).
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case hex SHA-256 of the body (or "UNSIGNED-PAYLOAD").
  std::string payload_sha256;
};

struct SignedHeaders {
  // The fields to add to the request: "Authorization", "X-Amz-Date" and, with a session token,
  // "X-Amz-Security-Token".
  std::vector<std::pair<std::string, std::string>> fields;
  std::string canonical_request;  // for tests and diagnostics (no secret in it)
  std::string string_to_sign;
};

// Percent-encodes every byte but the unreserved characters (and "/" when keep_slash).
std::string UriEncode(std::string_view s, bool keep_slash);
// The canonical query of decoded pairs.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query);
// The query as sent on the wire: the canonical query (so the signed and sent forms agree).
inline std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  return CanonicalQuery(query);
}

// "20130524T000000Z" and "20130524" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// The payload hash: the one SHA-256 helper of the tree.
using digest::Sha256Hex;

SignedHeaders Sign(const SignRequest& req, const Credentials& creds, const SigningScope& scope,
                   std::chrono::system_clock::time_point now);

}  // namespace tolvo::lib::aws
