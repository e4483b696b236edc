#include "common/pkg/object-store/signing.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <span>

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

// Percent-decoding appended to out; `plus_is_space` for query components. False on a bad
// escape, with out as it was.
bool AppendUnescaped(std::string_view s, bool plus_is_space, std::string* out) {
  if (s.find('%') == std::string_view::npos &&
      (!plus_is_space || s.find('+') == std::string_view::npos)) {
    out->append(s);  // nothing to decode
    return true;
  }
  const size_t start = out->size();
  out->resize(start + s.size());
  char* p = out->data() + start;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out->resize(start);
        return false;
      }
      *p++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      *p++ = ' ';
    } else {
      *p++ = c;
    }
  }
  out->resize(static_cast<size_t>(p - out->data()));
  return true;
}

bool Unescape(std::string_view s, bool plus_is_space, std::string* out) {
  out->clear();
  return AppendUnescaped(s, plus_is_space, out);
}

// Calls f(at, key_size) with each pair of a raw query that form decoding keeps, in order, its
// key and then its value decoded onto the end of `decoded` from `at` (f may keep them there, or
// cut them off): pairs split at "&", a pair with a bad escape or a ";" skipped, a key without
// "=" given the empty value. One pass over the query; f returns false to stop.
template <class F>
void ForEachQueryPair(std::string_view raw, std::string& decoded, F f) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const size_t at = decoded.size();
    if (!AppendUnescaped(pair.substr(0, eq), true, &decoded)) continue;
    const size_t key_size = decoded.size() - at;
    if (eq != std::string_view::npos && !AppendUnescaped(pair.substr(eq + 1), true, &decoded)) {
      decoded.resize(at);
      continue;
    }
    if (!f(at, key_size)) return;
  }
}

// The bytes a query component keeps as they are: ASCII letters, digits, "-", "_", "." and "~".
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
  }
  return t;
}();

// Appends the form encoding of a query component: a blank becomes "+", every byte not kept
// "%" and two upper-case hexadecimal digits (at most three bytes for each one).
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t start = out.size();
  out.resize(start + 3 * s.size());
  char* p = out.data() + start;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      *p++ = ch;
    } else if (c == ' ') {
      *p++ = '+';
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

// Appends the canonical query: the decoded pairs sorted by key (a key's values in the order
// sent), each escaped as "key=value", joined by "&". The pairs are decoded once into a buffer
// the thread keeps, and sorted as offsets into it.
void AppendCanonicalQuery(std::string_view raw, std::string& out) {
  if (raw.empty()) return;
  // `head` holds the key's first eight bytes, the first in its highest byte (zero bytes after a
  // shorter key): keys whose heads differ are ordered by the heads alone, as a comparison of
  // their bytes would order them.
  struct Pair {
    size_t key, key_size, value_size, order;
    uint64_t head;
  };
  thread_local std::string kept_decoded;
  thread_local std::vector<Pair> kept_pairs;
  std::string& decoded = kept_decoded;
  std::vector<Pair>& pairs = kept_pairs;
  decoded.clear();
  pairs.clear();
  ForEachQueryPair(raw, decoded, [&](size_t at, size_t key_size) {
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < key_size ? static_cast<unsigned char>(decoded[at + i]) : 0);
    }
    pairs.push_back({at, key_size, decoded.size() - at - key_size, pairs.size(), head});
    return true;
  });
  const char* all = decoded.data();
  const auto key_of = [&](const Pair& p) { return std::string_view(all + p.key, p.key_size); };
  const auto before = [&](const Pair& a, const Pair& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = key_of(a).compare(key_of(b));
    return c != 0 ? c < 0 : a.order < b.order;
  };
  // Mostly one key, or keys already in order: then nothing moves.
  if (!std::is_sorted(pairs.begin(), pairs.end(), before))
    std::sort(pairs.begin(), pairs.end(), before);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    AppendQueryEscaped(out, key_of(pairs[i]));
    out += '=';
    AppendQueryEscaped(
        out, std::string_view(all + pairs[i].key + pairs[i].key_size, pairs[i].value_size));
  }
}

// Calls f with each name of a SignedHeaders value, in order ("a;;b" holds an empty name), until
// it returns false.
template <class F>
void ForEachName(std::string_view names, F f) {
  for (;;) {
    const size_t semi = names.find(';');
    if (!f(names.substr(0, semi))) return;
    if (semi == std::string_view::npos) return;
    names.remove_prefix(semi + 1);
  }
}

// Two signatures' texts equal, compared in constant time.
bool SameSignature(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Signed fields: the lower-case name and the value as sent.
using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

// What signing computes for one request, in buffers that a thread keeps for its next request
// (a server checks one signature per request: none of these allocates once they have grown).
struct Signed {
  std::string scope;      // "YYYYMMDD" and kScopeSuffix
  std::string signature;  // hexadecimal
  // The signed fields sorted by name, one name's values in the order received, and their names
  // (each once, sorted): views into the request's fields, its Authorization value or `lowered`.
  HeaderViews fields;
  std::vector<std::string_view> names;

  // Working room.
  std::vector<std::string> lowered;
  std::string request;
  std::string to_sign;
};

// The errors of a SignedHeaders list that no signer makes, and of a request with more signable
// names than a list may hold. Made once: a flood of them allocates nothing.
struct MalformedDetail : lib::errors::Detail {};

const Error& ErrNameTwice() {
  static const Error e = Error::New("Authorization error: SignedHeaders lists a name twice")
                             .WithDetail(std::make_shared<const MalformedDetail>());
  return e;
}

const Error& ErrTooManyNames() {
  static const Error e =
      Error::New(Sprintf("Authorization error: SignedHeaders lists more than %v names",
                         kMaxSignedHeaderNames))
          .WithDetail(std::make_shared<const MalformedDetail>());
  return e;
}

// The names of a SignedHeaders list into `names`: at most kMaxSignedHeaderNames, no two alike
// without regard to case (the ones signing would merge into one). One pass over the list, and
// at most kMaxSignedHeaderNames squared comparisons of names.
using NameList = std::array<std::string_view, kMaxSignedHeaderNames>;
Error SplitSignedNames(std::string_view list, NameList& names, size_t& count) {
  count = 0;
  Error refused;
  ForEachName(list, [&](std::string_view name) {
    if (refused) return false;
    if (count == names.size()) {
      refused = ErrTooManyNames();
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      if (EqualFold(names[i], name)) {
        refused = ErrNameTwice();
        return false;
      }
    }
    names[count++] = name;
    return true;
  });
  return refused;
}

const auto kByName = [](const auto& x, const auto& y) { return x.first < y.first; };

// The request fields this thread's verifications have looked at (FieldsLookedAt).
thread_local uint64_t fields_looked_at = 0;

// The signer's fields: every field of the request whose lower-cased name is signable, sorted by
// name (a stable sort keeps the order of one name's values), into out.fields and out.names.
// A name with upper-case letters is lowered into `lowered`, which never grows past its reserve
// (the views into it stay valid).
void SignableFields(std::span<const RequestView::Field> headers, Signed& out) {
  out.lowered.clear();
  out.lowered.reserve(headers.size());
  out.fields.clear();
  out.names.clear();
  for (const auto& [name, value] : headers) {
    std::string_view lname = name;
    if (std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
      lname = out.lowered.emplace_back(Lower(name));
    if (SignableHeader(lname)) out.fields.emplace_back(lname, value);
  }
  if (!std::is_sorted(out.fields.begin(), out.fields.end(), kByName))
    std::stable_sort(out.fields.begin(), out.fields.end(), kByName);
  for (const auto& field : out.fields) {
    if (out.names.empty() || out.names.back() != field.first) out.names.push_back(field.first);
  }
}

// The verifier's fields: those the received list names, as the signer saw them. The list is
// split and checked first (each name once, at most kMaxSignedHeaderNames); then the names
// outside the signable set are dropped, the rest sorted, and the request's fields gathered in
// one pass, each under the one listed name it matches, and placed in the order of the names
// (one name's values in the order received). Every field is taken at most once, so the
// canonical request grows with the request's own bytes.
Error ListedFields(std::span<const RequestView::Field> headers, std::string_view list,
                   Signed& out) {
  NameList listed;
  size_t count = 0;
  if (Error e = SplitSignedNames(list, listed, count)) return e;
  // The signable names, lower case (views into the list, or into `lowered` where a name had
  // upper-case letters), sorted; each with the count of its fields.
  out.lowered.clear();
  out.lowered.reserve(kMaxSignedHeaderNames);
  std::array<std::pair<std::string_view, size_t>, kMaxSignedHeaderNames> names;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string_view lname = listed[i];
    if (std::any_of(lname.begin(), lname.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
      lname = out.lowered.emplace_back(Lower(lname));
    if (SignableHeader(lname)) names[kept++] = {lname, 0};
  }
  std::sort(names.begin(), names.begin() + static_cast<ptrdiff_t>(kept), kByName);
  // The pass: each field's name index, or none, and the count per name. A field's name is
  // compared whole only with the names of its length and last letter.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::array<char, kMaxSignedHeaderNames> last{};
  for (size_t k = 0; k < kept; ++k) last[k] = names[k].first.empty() ? 0 : names[k].first.back();
  thread_local std::vector<std::pair<size_t, std::string_view>> matched;
  matched.clear();
  for (const auto& [name, value] : headers) {
    ++fields_looked_at;
    if (name.empty()) continue;  // no signable name is empty
    const char end = fold(name.back());
    for (size_t k = 0; k < kept; ++k) {
      if (last[k] == end && EqualFold(name, names[k].first)) {
        matched.emplace_back(k, value);
        ++names[k].second;
        break;
      }
    }
  }
  // Each name's first place, then the fields in their places.
  std::array<size_t, kMaxSignedHeaderNames> place;
  size_t total = 0;
  out.names.clear();
  for (size_t k = 0; k < kept; ++k) {
    place[k] = total;
    total += names[k].second;
    if (names[k].second > 0) out.names.push_back(names[k].first);
  }
  out.fields.resize(total);
  for (const auto& [k, value] : matched) out.fields[place[k]++] = {names[k].first, value};
  return {};
}

// The canonical request of the signed fields into out.request.
void CanonicalRequest(std::string_view method, const ParsedTarget& target,
                      std::string_view payload_hash, Signed& out) {
  std::string& r = out.request;
  r.clear();
  r.append(method).append("\n").append(target.Path()).append("\n");
  AppendCanonicalQuery(target.Query(), r);
  r += '\n';
  for (const auto& [name, value] : out.fields)
    r.append(name).append(":").append(TrimSpace(value)).append("\n");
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
  if (signed_headers) {
    ForEachName(*signed_headers, [&](std::string_view n) {
      found = n == name;
      return !found;
    });
  }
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
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> values;
  std::string room;
  ForEachQueryPair(raw, room, [&](size_t at, size_t key_size) {
    const std::string_view pair = room;
    values[std::string(pair.substr(at, key_size))].emplace_back(pair.substr(at + key_size));
    room.clear();
    return true;
  });
  return values;
}

std::optional<std::string> QueryValue(std::string_view raw, std::string_view key) {
  std::optional<std::string> found;
  std::string room;
  ForEachQueryPair(raw, room, [&](size_t at, size_t key_size) {
    const std::string_view pair = room;
    if (pair.substr(at, key_size) == key) found.emplace(pair.substr(at + key_size));
    room.clear();
    return !found;
  });
  return found;
}

std::pair<std::string, std::string> SplitRequestTarget(std::string_view target) {
  const ParsedTarget parsed(target);
  return {std::string(parsed.Path()), std::string(parsed.Query())};
}

std::string CanonicalQuery(std::string_view raw) {
  std::string out;
  AppendCanonicalQuery(raw, out);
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
    ForEachName(*names, [&](std::string_view n) {
      a.SignedHeaders.emplace_back(n);
      return true;
    });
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
  if (a.signed_headers) {
    NameList names;
    size_t count = 0;
    if (Error e = SplitSignedNames(*a.signed_headers, names, count)) return Fail(e);
  }
  return a;
}

bool IsMalformedAuthorization(const Error& err) { return err.As<MalformedDetail>() != nullptr; }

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

// The signature of SignRequest over the signed fields in out (SignableFields or ListedFields),
// as its parts, into out. `known_date` is the request's Date as its caller already parsed it,
// or null to find and parse it here (the first signed "date" value).
Error Sign(std::string_view method, const ParsedTarget& target,
           const lib::digest::HmacSha256Key& secret_access_key, std::string_view payload_hash,
           const std::chrono::system_clock::time_point* known_date, Signed& out) {
  std::chrono::system_clock::time_point when;
  if (known_date != nullptr) {
    when = *known_date;
  } else {
    const std::string_view* date_value = nullptr;
    for (const auto& field : out.fields) {
      if (field.first == "date") {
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
  // What is signed must verify: a request with more signable names than a list may hold is
  // not signed.
  if (out.names.size() > kMaxSignedHeaderNames) return ErrTooManyNames();
  const std::tm tm = UtcFields(when);
  CanonicalRequest(method, target, payload_hash, out);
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
  Signed s;
  SignableFields(req.headers, s);
  if (Error e = Sign(req.method, ParsedTarget(req.url),
                     lib::digest::HmacSha256Key(secret_access_key), payload_hash, nullptr, s))
    return Fail(e);
  return ToAuthString(s, access_key_id).String();
}

namespace {

// Signs the request over the fields the received list names and compares the signature with
// the received parts. The buffers are the thread's, kept for its next request.
Error Verify(const RequestView& req, std::string_view access_key_id,
             const lib::digest::HmacSha256Key& secret_access_key, std::string_view payload_hash,
             const AuthParts& received, const std::chrono::system_clock::time_point* date) {
  thread_local Signed mine;
  if (Error e = ListedFields(req.headers, received.signed_headers.value_or(""), mine)) return e;
  if (Error e = Sign(req.method, req.target, secret_access_key, payload_hash, date, mine)) return e;
  const std::string_view algorithm = received.algorithm;
  const std::string_view credential = received.credential;
  const std::string_view signature = received.signature;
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
  return Verify(req, access_key_id, secret_access_key, payload_hash, received, date);
}

uint64_t FieldsLookedAt() { return fields_looked_at; }

Result<std::string> VerifiedCanonicalRequest(const RequestView& req,
                                             std::string_view signed_headers,
                                             std::string_view payload_hash) {
  Signed s;
  if (Error e = ListedFields(req.headers, signed_headers, s)) return Fail(e);
  CanonicalRequest(req.method, req.target, payload_hash, s);
  return std::move(s.request);
}

}  // namespace tolvo::objectstore
