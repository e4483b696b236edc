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

struct SplitUrl {
  std::string path;   // decoded
  std::string query;  // raw
};

SplitUrl SplitTarget(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && url.find('/') > scheme) {
    auto rest = url.substr(scheme + 3);
    auto slash = rest.find('/');
    url = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  SplitUrl out;
  if (!Unescape(url, false, &out.path)) out.path = std::string(url);
  out.query = std::string(query);
  return out;
}

std::string HexOf(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return HexOf(md, len);
}

struct Canonical {
  std::string request;
  std::string signed_names;
  std::vector<std::string> names;
};

Canonical CanonicalRequest(const SignableRequest& req, std::string_view payload_hash) {
  // Header names that match the pattern, merged case-insensitively, values in received order.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : req.headers) {
    std::string lname = Lower(name);
    if (!SignableHeader(lname)) continue;
    headers[lname].emplace_back(TrimSpace(value));
  }
  Canonical c;
  std::string block;
  for (const auto& [name, values] : headers) {
    c.names.push_back(name);
    for (const auto& v : values) {
      block += name;
      block += ':';
      block += v;
      block += '\n';
    }
  }
  for (size_t i = 0; i < c.names.size(); ++i) {
    if (i > 0) c.signed_names += ';';
    c.signed_names += c.names[i];
  }
  const SplitUrl target = SplitTarget(req.url);
  c.request = req.method + "\n" + target.path + "\n" + CanonicalQuery(target.query) + "\n" + block +
              "\n" + c.signed_names + "\n" + std::string(payload_hash);
  return c;
}

std::string DateStamp(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string TimeStamp(const std::tm& tm) {
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::vector<std::string> SignableRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  const std::string want = Lower(name);
  for (const auto& [n, v] : headers) {
    if (Lower(n) == want) out.push_back(v);
  }
  return out;
}

std::string AuthString::String() const {
  std::string names;
  for (size_t i = 0; i < SignedHeaders.size(); ++i) {
    if (i > 0) names += ';';
    names += SignedHeaders[i];
  }
  return Sprintf("%v Credential=%v,SignedHeaders=%v,Signature=%v", Algorithm, Credential, names,
                 Signature);
}

bool AuthString::Match(const AuthString& other) const {
  if (Algorithm != other.Algorithm || Credential != other.Credential) return false;
  if (Signature.size() != other.Signature.size()) return false;
  return CRYPTO_memcmp(Signature.data(), other.Signature.data(), Signature.size()) == 0;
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
  SplitUrl s = SplitTarget(target);
  return {std::move(s.path), std::move(s.query)};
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
  std::string_view r;
  if (!WellFormedAuthorization(value, &r)) {
    return Fail(Error::New("Authorization error: invalid structure of the Authorizaiton header"));
  }
  AuthString a;
  a.Algorithm = std::string(kAlgorithm);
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
      a.Credential = std::string(val);
    } else if (key == "Signature") {
      a.Signature = std::string(val);
    } else if (key == "SignedHeaders") {
      a.SignedHeaders.clear();
      for (;;) {
        auto semi = val.find(';');
        a.SignedHeaders.emplace_back(val.substr(0, semi));
        if (semi == std::string_view::npos) break;
        val = val.substr(semi + 1);
      }
    } else {
      return Fail(Error::New("Authorization error: invalid structure of the Authorization header"));
    }
    if (comma == std::string_view::npos) break;
    r = r.substr(comma + 1);
  }
  return a;
}

Result<std::string> SignRequest(const SignableRequest& req, std::string_view access_key_id,
                                std::string_view secret_access_key, std::string_view payload_hash) {
  auto dates = req.HeaderValues("Date");
  if (dates.empty()) {
    return Fail(Error::New(
        Sprintf("Authorization error: %v", Error::New("There is no Date header in the request"))));
  }
  auto date = ParseHTTPDate(dates.front());
  if (!date) {
    return Fail(Error::New(Sprintf(
        "Authorization error: %v",
        Error::New(Sprintf("Error parsing Date header in the request: %v", date.error())))));
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(*date);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const Canonical c = CanonicalRequest(req, payload_hash);
  const std::string scope = DateStamp(tm) + std::string(kScopeSuffix);
  const std::string to_sign = std::string(kSigningAlgorithm) + "\n" + TimeStamp(tm) + "\n" + scope +
                              "\n" + lib::digest::Sha256Hex(c.request);
  AuthString a;
  a.Algorithm = std::string(kSigningAlgorithm);
  a.Credential = std::string(access_key_id) + "/" + scope;
  a.SignedHeaders = c.names;
  a.Signature = HmacSha256Hex(secret_access_key, to_sign);
  return a.String();
}

Error VerifyRequest(const SignableRequest& req, std::string_view access_key_id,
                    std::string_view secret_access_key, std::string_view payload_hash,
                    std::string_view authorization) {
  auto received = ParseAuthorization(authorization);
  if (!received) return received.error();
  SignableRequest fresh;
  fresh.method = req.method;
  fresh.url = req.url;
  for (const auto& name : received->SignedHeaders) {
    for (auto& v : req.HeaderValues(name)) fresh.AddHeader(name, std::move(v));
  }
  auto mine = SignRequest(fresh, access_key_id, secret_access_key, payload_hash);
  if (!mine) return mine.error();
  auto parsed = ParseAuthorization(*mine);
  if (!parsed) return parsed.error();
  if (!parsed->Match(*received)) return Error::New("Authorization error: signature does not match");
  return {};
}

}  // namespace tolvo::objectstore
