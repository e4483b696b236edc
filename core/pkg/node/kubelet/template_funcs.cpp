/*
 * Supplies the functions that node-file templates call and packs them into maps for the template
 * engine. Each entry is a small lambda around a plain function or a library call, so the C++
 * callers and the templates share one behavior. URL helpers run through ParseURL, which puts a
 * default scheme in front where needed, lets GoParseURL check the text and cut out scheme and
 * authority, then splits port from host. Shared state is limited to constants built on first use:
 * two patterns and two function maps, the larger map laying this module's functions over the
 * filter library.
 */
#include "core/pkg/node/kubelet/template_funcs.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "core/pkg/utils/digest.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/filters.h"
#include "lib/url/url.h"
#include "lib/yaml/yaml.h"

namespace tolvo::kubelet {

namespace {

using lib::gotemplate::Func;
using lib::gotemplate::ParamType;
using P = ParamType;

const RE2& SchemeRe() {
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9+-.]*:");
  return re;
}

// Without multi-line mode "^" matches just the start of the text, so the "\n" alternative is what
// finds the later lines. A '#' before the keyword is not blank space, which keeps commented lines
// out.
const RE2& LoopbackNameserverRe() {
  static const RE2 re("(\\n|^)\\s*nameserver\\s+127\\.");
  return re;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a digit that IsHex accepted. Setting bit 0x20 folds upper case to lower, so 'F' becomes
// 'f' and gives 15.
int Unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Go's validOptionalPort: empty, or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  // No port at all is valid, and so is a lone ":", which later yields an empty port. The number
  // itself is not limited: ":99999" passes.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A host character that Go's url package accepts without escaping.
bool HostCharOK(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Selects how strict Unescape is. kOther checks just that the percent escapes are complete.
enum class Mode { kHost, kZone, kOther };

// Go's unescape: percent escapes must be complete; in a host only non-ASCII may be escaped
// (and "%25"), and plain characters must be host characters.
bool Unescape(std::string_view s, Mode mode, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%', so "%2" at the end of the text and "%zz"
      // both fail.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      // A first digit below 8 means a byte below 0x80. In a host "%41" is thus refused, while
      // "%C3" passes.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      if (mode == Mode::kZone) {
        int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        // A zone is looser than a host: it may also escape a blank or a character that would be
        // valid there unescaped.
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && !HostCharOK(static_cast<char>(v)))
          return false;
      }
      *out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Together with the loop's own step this moves past all three characters of the escape.
      i += 2;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        !HostCharOK(c))
      return false;
    *out += c;
  }
  return true;
}

// Checks the host with its optional port and writes it unescaped, brackets and port included.
// After a failure `out` may hold part of the text, so a caller must discard it.
bool ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(i + 1))) return false;
    // "%25" starts an IPv6 zone, which has looser rules, so the three pieces are unescaped apart.
    // "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80" and comes out as
    // "[fe80::1%eth0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      std::string h1, h2, h3;
      if (!Unescape(host.substr(0, zone), Mode::kHost, &h1) ||
          !Unescape(host.substr(zone, i - zone), Mode::kZone, &h2) ||
          !Unescape(host.substr(i), Mode::kHost, &h3))
        return false;
      *out = h1 + h2 + h3;
      return true;
    }
  } else {
    // What follows the last colon must be a port, which makes "host:abc" fail.
    size_t i = host.rfind(':');
    if (i != std::string_view::npos && !ValidOptionalPort(host.substr(i))) return false;
  }
  return Unescape(host, Mode::kHost, out);
}

// Runs on the still escaped text, so '%' is allowed here; Unescape then checks that the escapes
// are complete.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Go's url.Parse, keeping what the template functions need. False when the text does not parse.
bool GoParseURL(std::string_view raw, std::string* scheme, std::string* host) {
  // Covers the whole text, so a control character in the query or fragment fails too.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string_view frag;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    frag = raw.substr(h + 1);
    raw = raw.substr(0, h);
  }
  if (raw == "*") return true;
  // getScheme
  std::string_view rest = raw;
  // Reads up to the first character that cannot belong to a scheme. If that is a colon, the text
  // before it is the scheme; otherwise there is none and `rest` stays the whole text.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      scheme->assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // With a scheme but no slash the remainder is opaque and the host stays empty: "myhost:8443"
  // gives scheme "myhost" and nothing else. Without a scheme, a colon in the first segment is an
  // error.
  if (!rest.starts_with("/")) {
    if (!scheme->empty()) return true;  // opaque
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return false;
  }
  if ((!scheme->empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    // The last '@' ends the user information, so a password may itself contain one.
    size_t at = authority.rfind('@');
    if (!ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), host))
      return false;
    if (at != std::string_view::npos) {
      std::string user;
      if (!ValidUserinfo(authority.substr(0, at)) ||
          !Unescape(authority.substr(0, at), Mode::kOther, &user))
        return false;
    }
  }
  // Path and fragment are unescaped just to find broken escapes; the result is dropped.
  std::string tmp;
  if (!Unescape(rest, Mode::kOther, &tmp)) return false;
  if (!Unescape(frag, Mode::kOther, &tmp)) return false;
  return true;
}

Func Fn(std::vector<ParamType> params, bool variadic,
        std::function<Result<Value>(std::span<const Value>)> fn) {
  return Func{std::move(params), variadic, std::move(fn)};
}

}  // namespace

Value CleanupMaps(const Value& v) {
  switch (v.kind()) {
    case lib::value::Kind::kNull: return Value();
    case lib::value::Kind::kString: return v.AsString().empty() ? Value() : v;
    case lib::value::Kind::kList: {
      lib::value::List out;
      for (const auto& e : v.AsList()) {
        Value c = CleanupMaps(e);
        // A cleaned list or map is never null, even when nothing is left in it, so {"e": {"x":
        // ""}} becomes {"e": {}} and keeps its key.
        if (!c.IsNull()) out.push_back(std::move(c));
      }
      return Value(std::move(out));
    }
    case lib::value::Kind::kMap: {
      lib::value::Map out;
      for (const auto& [k, e] : v.AsMap()) {
        Value c = CleanupMaps(e);
        if (!c.IsNull()) out.emplace(k, std::move(c));
      }
      return Value(std::move(out));
    }
    default: return v;
  }
}

std::string ToYaml(const Value& v) { return lib::yaml::Emit(v); }

std::string ToYamlN(const Value& v) {
  // Tested before the cleanup on purpose of the result: a null gives no text, whereas "" turns
  // into null afterwards and prints as "null\n".
  if (v.IsNull()) return "";
  return lib::yaml::Emit(CleanupMaps(v));
}

bool IsIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes of
  // `buf` fit the larger, IPv6, form.
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

URLParts ParseURL(std::string_view text) {
  std::string full =
      RE2::PartialMatch(text, SchemeRe()) ? std::string(text) : "https://" + std::string(text);
  URLParts u;
  std::string host;
  // Returns a fresh value because GoParseURL may have filled in the scheme before it failed.
  if (!GoParseURL(full, &u.scheme, &host)) return URLParts{};
  // Go's splitHostPort on the authority's host.
  size_t colon = host.rfind(':');
  // The port must come off before the brackets. In a bare "[::1]" the last colon is followed by
  // "1]", which is no port, so the address stays whole.
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    u.port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  u.host = host;
  return u;
}

std::string URLHostname(std::string_view text) { return ParseURL(text).host; }

std::string URLPort(std::string_view text) {
  URLParts u = ParseURL(text);
  if (!u.port.empty()) return u.port;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return "";
}

bool HasLoopbackNameserver(std::string_view resolv_conf) {
  return RE2::PartialMatch(resolv_conf, LoopbackNameserverRe());
}

// The `now` entry keeps the clock pointer, so a given clock must outlive the map and its copies.
// The lambdas index their arguments without a size check and rely on the parameter lists declared
// beside them.
FuncMap MakeTemplateFuncs(const lib::clock::Clock* clock) {
  FuncMap m;
  m["toYaml"] = Fn({P::kAny}, false,
                   [](std::span<const Value> a) -> Result<Value> { return Value(ToYaml(a[0])); });
  m["toYamlN"] = Fn({P::kAny}, false,
                    [](std::span<const Value> a) -> Result<Value> { return Value(ToYamlN(a[0])); });
  // The text is the last parameter so that a pipeline such as "toYamlN .x | indent 2" can feed it.
  m["indent"] = Fn({P::kInt, P::kString}, false, [](std::span<const Value> a) -> Result<Value> {
    int64_t n = a[0].AsInt();
    // Must precede the cast to size_t below, where a negative count would become a huge one.
    if (n < 0) return Fail(Error::New("strings: negative Repeat count"));
    // As wide as the padding filters at most, and never more than their widest text in all.
    const auto lines =
        static_cast<int64_t>(std::count(a[1].AsString().begin(), a[1].AsString().end(), '\n')) + 1;
    // Dividing the limit avoids the overflow that n * lines could cause. `lines` is at least 1, so
    // the division is always defined.
    if (n > lib::gotemplate::kMaxFilterWidth / lines) {
      return Fail(
          lib::gofmt::Errorf("indentation of %d blanks on %d lines is too large", n, lines));
    }
    std::string pad(static_cast<size_t>(n), ' ');
    // One pad goes first and one after each newline, so a text ending in "\n" ends in a pad,
    // matching the newline count plus one above.
    std::string out = pad;
    for (char c : a[1].AsString()) {
      out += c;
      if (c == '\n') out += pad;
    }
    return Value(out);
  });
  m["sha256"] = Fn({P::kAny}, true, [](std::span<const Value> a) -> Result<Value> {
    std::vector<std::string> texts;
    // Anything but a text is hashed as "", so 5 and a null give the same digest.
    for (const auto& v : a) texts.push_back(v.IsString() ? v.AsString() : std::string());
    return Value(utils::DoubleSha256SumSliceStr(texts));
  });
  m["sha256Files"] = Fn({P::kString}, true, [](std::span<const Value> a) -> Result<Value> {
    // Keying by path drops duplicates and sorts, so neither repetition nor argument order changes
    // the digest.
    std::map<std::string, std::string> paths;
    for (const auto& v : a) paths.emplace(v.AsString(), v.AsString());
    return Value(utils::DoubleSha256SumFileMap(true, paths).digest);
  });
  m["isIP"] = Fn({P::kString}, false, [](std::span<const Value> a) -> Result<Value> {
    return Value(IsIP(a[0].AsString()));
  });
  m["now"] = Fn({}, false, [clock](std::span<const Value>) -> Result<Value> {
    // Chosen and read at each call, so every rendering gets the time of that moment.
    const lib::clock::Clock& c = clock != nullptr ? *clock : lib::clock::DefaultClock();
    return Value(lib::gofmt::FormatRFC3339Nano(c.Now()));
  });
  m["urlHostname"] = Fn({P::kString}, false, [](std::span<const Value> a) -> Result<Value> {
    return Value(URLHostname(a[0].AsString()));
  });
  m["urlPort"] = Fn({P::kString}, false, [](std::span<const Value> a) -> Result<Value> {
    return Value(URLPort(a[0].AsString()));
  });
  // "host:port" with an IPv6 host between brackets; the port may be a number or a text. For the
  // authority of a URL the same, with an IPv6 zone written "%25".
  using Join = std::string (*)(std::string_view, std::string_view);
  // Both join functions differ just in `how`. The port is declared kAny to admit numbers, which
  // "%v" turns into text: 443 becomes "443".
  const auto join = [](Join how) {
    return Fn({P::kString, P::kAny}, false, [how](std::span<const Value> a) -> Result<Value> {
      const Value& port = a[1];
      return Value(how(a[0].AsString(),
                       port.IsString() ? port.AsString() : lib::gofmt::Sprintf("%v", port)));
    });
  };
  m["joinHostPort"] = join(&lib::url::JoinHostPort);
  m["joinURLHostPort"] = join(&lib::url::JoinURLHostPort);
  return m;
}

const FuncMap& TemplateFuncs() {
  static const FuncMap kFuncs = MakeTemplateFuncs();
  return kFuncs;
}

const FuncMap& NodeFileFuncs() {
  static const FuncMap kFuncs = [] {
    FuncMap m = lib::gotemplate::FilterFuncs();
    // Assignment replaces a filter of the same name; emplace would keep the filter and reverse the
    // precedence.
    for (const auto& [k, f] : TemplateFuncs()) m[k] = f;
    return m;
  }();
  return kFuncs;
}

}  // namespace tolvo::kubelet
