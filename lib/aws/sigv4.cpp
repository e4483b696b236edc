/*
 * Computes Signature Version 4 for a request and returns the header fields that carry it. Sign
 * reduces the request to a canonical text using the encoding, query and header helpers, hashes
 * that into a string to sign, and signs it with a key derived from the secret, day, region and
 * service. The service repeats the computation on what it receives, so the request sent must match
 * what was signed. Nothing is kept between calls.
 */
#include "lib/aws/sigv4.h"

#include <algorithm>
#include <ctime>

#include "lib/digest/sha256.h"

namespace tolvo::lib::aws {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns the raw 32 bytes of the MAC, not hex, because each result serves as the key of the next
// step.
std::string Hmac(std::string_view key, std::string_view data) {
  const digest::Sha256Digest mac = digest::HmacSha256(key, data);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Surrounding blanks removed, inner runs of blanks collapsed into one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only remembered here and written when another character follows, so leading and
      // trailing ones vanish: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

// Encodes every byte outside the unreserved set, "%" included, so input must not be encoded
// already: "a b" gives "a%20b", and a second pass would give "a%2520b". Paths keep their slashes;
// query names and values do not.
std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  // Unsigned, so that bytes of 0x80 and above index the hex table with 0 to 15 and never with a
  // negative number.
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

// Encoding comes before sorting because the order is defined on the encoded text. The pairs prefix
// "a/b" and list-type "2" become "list-type=2&prefix=a%2Fb"; an empty value still keeps its "=".
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = UriEncode(k, false);
    v = UriEncode(v, false);
  }
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Formats the time in UTC as 16 characters: eight digits of date, "T", six digits of time and "Z".
std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SignedHeaders Sign(const SignRequest& req, const Credentials& creds, const SigningScope& scope,
                   std::chrono::system_clock::time_point now) {
  const std::string amz_date = AmzDate(now);
  // Cut from the same timestamp, so the day in the credential scope cannot differ from the one in
  // x-amz-date, even around midnight.
  const std::string date = amz_date.substr(0, 8);

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.headers.size() + 3);
  headers.emplace_back("host", CanonicalValue(req.host));
  headers.emplace_back("x-amz-date", amz_date);
  if (!creds.session_token.empty())
    headers.emplace_back("x-amz-security-token", CanonicalValue(creds.session_token));
  for (const auto& [name, value] : req.headers) {
    std::string lower = ToLower(name);
    // These three are supplied above, so a caller's own copies are dropped rather than joined to
    // them as second values.
    if (lower == "host" || lower == "x-amz-date" || lower == "x-amz-security-token") continue;
    headers.emplace_back(std::move(lower), CanonicalValue(value));
  }
  // Stable, so that values of a repeated name keep the order the caller gave them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Several fields of one name sign as one line with their values joined by ",".
  std::string canonical_headers, signed_names;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Overwrites the newline that ended the previous entry: "x-a" with values 1 and 2 becomes
      // "x-a:1,2", and the name is listed once in signed_names.
      canonical_headers.back() = ',';
      canonical_headers += headers[i].second + "\n";
      continue;
    }
    if (!signed_names.empty()) signed_names += ';';
    signed_names += headers[i].first;
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
  }

  SignedHeaders out;
  // The header block already ends in a newline, so the one added after it makes the blank line the
  // format requires. An empty path signs as "/".
  out.canonical_request = req.method + "\n" + UriEncode(req.path.empty() ? "/" : req.path, true) +
                          "\n" + CanonicalQuery(req.query) + "\n" + canonical_headers + "\n" +
                          signed_names + "\n" + req.payload_sha256;
  const std::string credential_scope =
      date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  out.string_to_sign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + credential_scope + "\n" +
                       Sha256Hex(out.canonical_request);
  // Each step narrows the key to a day, a region and a service, in the same order as the
  // credential scope; another order would give a different signature.
  const std::string k_date = Hmac("AWS4" + creds.secret_access_key, date);
  const std::string k_region = Hmac(k_date, scope.region);
  const std::string k_service = Hmac(k_region, scope.service);
  const std::string k_signing = Hmac(k_service, "aws4_request");
  const std::string sig = Hmac(k_signing, out.string_to_sign);

  // Only the fields made here are returned. The caller must itself send the host and the other
  // headers it passed in, with the values that were signed.
  out.fields.emplace_back("Authorization",
                          std::string(kAlgorithm) + " Credential=" + creds.access_key_id + "/" +
                              credential_scope + ", SignedHeaders=" + signed_names +
                              ", Signature=" + digest::HexEncode(sig));
  out.fields.emplace_back("X-Amz-Date", amz_date);
  if (!creds.session_token.empty())
    out.fields.emplace_back("X-Amz-Security-Token", creds.session_token);
  return out;
}

}  // namespace tolvo::lib::aws
