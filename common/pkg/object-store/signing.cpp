#include "common/pkg/object-store/signing.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/object-store/text.h"
#include "lib/digest/sha256.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

namespace {

using text::EqualFold;
using text::Md5Hex;
using text::ParseDecimal;
using text::TrimSpace;

using lib::gofmt::Sprintf;

constexpr std::string_view kAlgorithm = "TOLVO-HMAC-SHA256";

// The shape of an Authorization value, checked on every request (written out rather than as a
// regular expression, which cost more than the rest of the check): the algorithm, a space, then
// one or more items "Credential=...", "SignedHeaders=..." or "Signature=..." whose values hold
// no comma, each ended by a comma or by the end of the value. The items follow in *items.
bool WellFormedAuthorization(std::string_view value, std::string_view* items) {
  if (!value.starts_with(kAlgorithm) || value.size() <= kAlgorithm.size() + 1 ||
      value[kAlgorithm.size()] != ' ') {
    return false;
  }
  *items = value.substr(kAlgorithm.size() + 1);
  for (std::string_view r = *items; !r.empty();) {
    if (!r.starts_with("Credential=") && !r.starts_with("SignedHeaders=") &&
        !r.starts_with("Signature="))
      return false;
    const size_t comma = r.find(',');
    r = comma == std::string_view::npos ? std::string_view() : r.substr(comma + 1);
  }
  return true;
}

// The header names signing covers (lower case): "x-tolvo-..." (no line feed), "content-type",
// "date" and "last-modified".
bool SignableHeader(std::string_view lname) {
  if (lname.starts_with("x-tolvo-")) return lname.find('\n') == std::string_view::npos;
  return lname == "content-type" || lname == "date" || lname == "last-modified";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query components. False on a bad escape.
bool Unescape(std::string_view s, bool plus_is_space, std::string* out) {
  if (s.find('%') == std::string_view::npos &&
      (!plus_is_space || s.find('+') == std::string_view::npos)) {
    out->assign(s);  // nothing to decode
    return true;
  }
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Calls f with each name of a SignedHeaders value, in order ("a;;b" holds an empty name).
template <class F>
void ForEachName(std::string_view names, F f) {
  for (;;) {
    const size_t semi = names.find(';');
    f(names.substr(0, semi));
    if (semi == std::string_view::npos) return;
    names.remove_prefix(semi + 1);
  }
}

// Two signatures' texts equal, compared in constant time.
bool SameSignature(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A request's headers as signing reads them: name and value, in the order received.
using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

// What signing computes for one request, in buffers that a thread keeps for its next request
// (a server checks one signature per request: none of these allocates once they have grown).
struct Signed {
  std::string scope;      // "YYYYMMDD" and kScopeSuffix
  std::string signature;  // hexadecimal
  // The signed header names, lower case, sorted, each once: views into the request's fields
  // or into `lowered`.
  std::vector<std::string_view> names;

  // Working room.
  std::vector<std::string> lowered;
  HeaderViews headers;
  std::string request;
  std::string to_sign;
};

// The canonical request into out.request, and its signed names into out.names.
void CanonicalRequest(std::string_view method, const ParsedTarget& target,
                      const HeaderViews& fields, std::string_view payload_hash, Signed& out) {
  // Header names that match the pattern, merged case-insensitively, values in received order
  // (a stable sort by name keeps the order of one name's values). A name with upper-case
  // letters is lowered into `lowered`, which never grows past its reserve (the views into it
  // stay valid).
  out.lowered.clear();
  out.lowered.reserve(fields.size());
  out.headers.clear();
  out.names.clear();
  for (const auto& [name, value] : fields) {
    std::string_view lname = name;
    if (std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
      lname = out.lowered.emplace_back(Lower(name));
    if (!SignableHeader(lname)) continue;
    out.headers.emplace_back(lname, TrimSpace(value));
  }
  // The fields a server gathers come in the order of the signed names, which the signer sorted:
  // only others are sorted (std::stable_sort takes a buffer from the heap on every call).
  const auto by_name = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(out.headers.begin(), out.headers.end(), by_name))
    std::stable_sort(out.headers.begin(), out.headers.end(), by_name);
  const std::string query = CanonicalQuery(target.Query());
  std::string& r = out.request;
  r.clear();
  r.append(method).append("\n").append(target.Path()).append("\n").append(query);
  r += '\n';
  for (const auto& [name, value] : out.headers) {
    if (out.names.empty() || out.names.back() != name) out.names.push_back(name);
    r.append(name).append(":").append(value).append("\n");
  }
  r += '\n';
  for (size_t i = 0; i < out.names.size(); ++i) {
    if (i > 0) r += ';';
    r.append(out.names[i]);
  }
  r.append("\n").append(payload_hash);
}

// Appends the number's last `width` decimal digits.
void AppendDigits(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

// "YYYYMMDD" (the dates signing sees have four-digit years).
void AppendDateStamp(std::string& out, const std::tm& tm) {
  AppendDigits(out, tm.tm_year + 1900, 4);
  AppendDigits(out, tm.tm_mon + 1, 2);
  AppendDigits(out, tm.tm_mday, 2);
}

// "YYYYMMDDTHHMMSSZ".
void AppendTimeStamp(std::string& out, const std::tm& tm) {
  AppendDateStamp(out, tm);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  AppendDigits(out, tm.tm_min, 2);
  AppendDigits(out, tm.tm_sec, 2);
  out += 'Z';
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::vector<std::string> SignableRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

std::string AuthString::String() const {
  // "%v Credential=%v,SignedHeaders=%v,Signature=%v"
  std::string out;
  size_t size = Algorithm.size() + Credential.size() + Signature.size() + 40;
  for (const auto& n : SignedHeaders) size += n.size() + 1;
  out.reserve(size);
  out.append(Algorithm).append(" Credential=").append(Credential).append(",SignedHeaders=");
  for (size_t i = 0; i < SignedHeaders.size(); ++i) {
    if (i > 0) out += ';';
    out += SignedHeaders[i];
  }
  out.append(",Signature=").append(Signature);
  return out;
}

bool AuthString::Match(const AuthString& other) const {
  return Algorithm == other.Algorithm && Credential == other.Credential &&
         SameSignature(Signature, other.Signature);
}

bool AuthParts::Signs(std::string_view name) const {
  bool found = false;
  if (signed_headers) ForEachName(*signed_headers, [&](std::string_view n) { found |= n == name; });
  return found;
}

ParsedTarget::ParsedTarget(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query_ = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && url.find('/') > scheme) {
    auto rest = url.substr(scheme + 3);
    auto slash = rest.find('/');
    url = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  path_ = url;
  // Only a path with an escape is decoded (into a copy); a bad escape leaves it as sent.
  if (url.find('%') != std::string_view::npos) {
    std::string decoded;
    if (Unescape(url, false, &decoded)) decoded_ = std::move(decoded);
  }
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  // Pairs split at "&"; a pair with a bad escape or a ";" is skipped; a key without "=" has
  // the empty value.
  std::map<std::string, std::vector<std::string>> values;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, &key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value)) continue;
    values[key].push_back(std::move(value));
  }
  return values;
}

std::pair<std::string, std::string> SplitRequestTarget(std::string_view target) {
  const ParsedTarget parsed(target);
  return {std::string(parsed.Path()), std::string(parsed.Query())};
}

std::string CanonicalQuery(std::string_view raw) {
  std::string out;
  for (const auto& [key, list] : ParseQuery(raw)) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string FormatHTTPDateUTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%d %b %Y %H:%M:%S UTC", &tm);
  return std::string(kDays[static_cast<size_t>(tm.tm_wday)]) + ", " + buf;
}

Result<AuthString> ParseAuthorization(std::string_view value) {
  auto parts = ParseAuthorizationParts(value);
  if (!parts) return Fail(parts.error());
  AuthString a;
  a.Algorithm = std::string(parts->algorithm);
  a.Credential = std::string(parts->credential);
  if (const auto names = parts->signed_headers) {
    a.SignedHeaders.reserve(static_cast<size_t>(std::count(names->begin(), names->end(), ';')) + 1);
    ForEachName(*names, [&](std::string_view n) { a.SignedHeaders.emplace_back(n); });
  }
  a.Signature = std::string(parts->signature);
  return a;
}

Result<AuthParts> ParseAuthorizationParts(std::string_view value) {
  std::string_view r;
  if (!WellFormedAuthorization(value, &r)) {
    return Fail(Error::New("Authorization error: invalid structure of the Authorizaiton header"));
  }
  AuthParts a;
  a.algorithm = kAlgorithm;
  for (;;) {
    auto comma = r.find(',');
    std::string_view piece = r.substr(0, comma);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Error::New("Authorization error: invalid structure of the Authorization header"));
    }
    auto key = piece.substr(0, eq);
    auto val = piece.substr(eq + 1);
    if (key == "Credential") {
      a.credential = val;
    } else if (key == "Signature") {
      a.signature = val;
    } else if (key == "SignedHeaders") {
      a.signed_headers = val;
    } else {
      return Fail(Error::New("Authorization error: invalid structure of the Authorization header"));
    }
    if (comma == std::string_view::npos) break;
    r = r.substr(comma + 1);
  }
  return a;
}

Result<std::chrono::system_clock::time_point> ParseRequestDate(std::string_view value) {
  auto date = ParseHTTPDate(value);
  if (date) return date;
  Error why = date.error();
  if (value.size() > kQuotedValueBytes) {
    // The parser quotes what it was given: give it the excerpt, which fails as the whole did
    // (no date is that long).
    const std::string excerpt = std::string(value.substr(0, kQuotedValueBytes)) + "...";
    why = ParseHTTPDate(excerpt).error();
  }
  return Fail(Error::New(Sprintf("Error parsing Date header in the request: %v", why)));
}

namespace {

// The request's time as signing writes it: its UTC calendar fields (from the standard library's
// calendar, not gmtime_r(), which takes the time zone lock on every call).
std::tm UtcFields(std::chrono::system_clock::time_point t) {
  namespace chr = std::chrono;
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{chr::floor<chr::seconds>(t - day)};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  return tm;
}

// The signature of SignRequest, as its parts, into out. `known_date` is the request's Date as
// its caller already parsed it, or null to find and parse it here.
Error Sign(std::string_view method, const ParsedTarget& target, const HeaderViews& fields,
           const lib::digest::HmacSha256Key& secret_access_key, std::string_view payload_hash,
           const std::chrono::system_clock::time_point* known_date, Signed& out) {
  std::chrono::system_clock::time_point when;
  if (known_date != nullptr) {
    when = *known_date;
  } else {
    const std::string_view* date_value = nullptr;
    for (const auto& field : fields) {
      if (EqualFold(field.first, "Date")) {
        date_value = &field.second;
        break;
      }
    }
    if (date_value == nullptr) {
      return Error::New(
          Sprintf("Authorization error: %v", Error::New("There is no Date header in the request")));
    }
    auto date = ParseRequestDate(*date_value);
    if (!date) return Error::New(Sprintf("Authorization error: %v", date.error()));
    when = *date;
  }
  const std::tm tm = UtcFields(when);
  CanonicalRequest(method, target, fields, payload_hash, out);
  out.scope.clear();
  AppendDateStamp(out.scope, tm);
  out.scope.append(kScopeSuffix);
  std::string& to_sign = out.to_sign;
  to_sign.clear();
  to_sign.append(kSigningAlgorithm).append("\n");
  AppendTimeStamp(to_sign, tm);
  to_sign.append("\n").append(out.scope).append("\n");
  lib::digest::AppendHex(to_sign, lib::digest::Sha256Raw(out.request));
  out.signature.clear();
  lib::digest::AppendHex(out.signature, secret_access_key.Mac(to_sign));
  return {};
}

// The signature's parts as an Authorization value holds them.
AuthString ToAuthString(const Signed& s, std::string_view access_key_id) {
  AuthString a;
  a.Algorithm = std::string(kSigningAlgorithm);
  a.Credential.reserve(access_key_id.size() + 1 + s.scope.size());
  a.Credential.append(access_key_id).append("/").append(s.scope);
  a.SignedHeaders.assign(s.names.begin(), s.names.end());
  a.Signature = s.signature;
  return a;
}

}  // namespace

Result<std::string> SignRequest(const SignableRequest& req, std::string_view access_key_id,
                                std::string_view secret_access_key, std::string_view payload_hash) {
  HeaderViews fields(req.headers.begin(), req.headers.end());
  Signed s;
  if (Error e = Sign(req.method, ParsedTarget(req.url), fields,
                     lib::digest::HmacSha256Key(secret_access_key), payload_hash, nullptr, s))
    return Fail(e);
  return ToAuthString(s, access_key_id).String();
}

namespace {

// The fields of the request as its signer saw it are gathered, name by name as the
// Authorization value lists them (a name listed twice taken twice), into a buffer the thread
// keeps for its next request.
HeaderViews& EmptySignedFields() {
  thread_local HeaderViews kept;
  kept.clear();
  return kept;
}

// Appends every value of the name that the request carries, in order, under the name as listed.
void AddSignedFields(const RequestView& req, std::string_view name, HeaderViews& out) {
  for (const auto& [n, v] : req.headers) {
    if (EqualFold(n, name)) out.emplace_back(name, v);
  }
}

// Signs the request over the signed fields and compares the signature with the received parts.
Error Verify(const RequestView& req, const HeaderViews& fields, std::string_view access_key_id,
             const lib::digest::HmacSha256Key& secret_access_key, std::string_view payload_hash,
             std::string_view algorithm, std::string_view credential, std::string_view signature,
             const std::chrono::system_clock::time_point* date) {
  thread_local Signed mine;
  if (Error e = Sign(req.method, req.target, fields, secret_access_key, payload_hash, date, mine))
    return e;
  // The value SignRequest gives is compared as parsed again. Without a comma in the credential
  // or a signed name, parsing it gives back these very parts, so the text need not be made,
  // nor the parts copied: the credential is compared piece by piece.
  const auto has_comma = [](std::string_view s) { return s.find(',') != std::string_view::npos; };
  bool round_trip = has_comma(access_key_id) || has_comma(mine.scope);
  for (const auto n : mine.names) round_trip = round_trip || has_comma(n);
  if (round_trip) {
    const std::string text = ToAuthString(mine, access_key_id).String();
    auto parsed = ParseAuthorizationParts(text);
    if (!parsed) return parsed.error();
    if (parsed->algorithm != algorithm || parsed->credential != credential ||
        !SameSignature(parsed->signature, signature))
      return Error::New("Authorization error: signature does not match");
    return {};
  }
  const bool same_credential = credential.size() == access_key_id.size() + 1 + mine.scope.size() &&
                               credential.starts_with(access_key_id) &&
                               credential[access_key_id.size()] == '/' &&
                               credential.ends_with(mine.scope);
  if (algorithm != kSigningAlgorithm || !same_credential ||
      !SameSignature(signature, mine.signature))
    return Error::New("Authorization error: signature does not match");
  return {};
}

}  // namespace

Error VerifyRequest(const RequestView& req, std::string_view access_key_id,
                    std::string_view secret_access_key, std::string_view payload_hash,
                    std::string_view authorization) {
  auto received = ParseAuthorizationParts(authorization);
  if (!received) return received.error();
  return VerifyRequest(req, access_key_id, lib::digest::HmacSha256Key(secret_access_key),
                       payload_hash, *received);
}

Error VerifyRequest(const RequestView& req, std::string_view access_key_id,
                    const lib::digest::HmacSha256Key& secret_access_key,
                    std::string_view payload_hash, const AuthParts& received,
                    const std::chrono::system_clock::time_point* date) {
  HeaderViews& fields = EmptySignedFields();
  if (received.signed_headers) {
    ForEachName(*received.signed_headers,
                [&](std::string_view name) { AddSignedFields(req, name, fields); });
  }
  return Verify(req, fields, access_key_id, secret_access_key, payload_hash, received.algorithm,
                received.credential, received.signature, date);
}

}  // namespace tolvo::objectstore
