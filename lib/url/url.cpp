/*
 * Splits URL text into its parts, puts them together again, resolves references against a base and
 * builds escaped queries and host-port pairs. Both public parsers run through ParseReference,
 * which takes off the scheme, then the query, then the authority, and decodes what is left as the
 * path; Parse cuts the fragment off beforehand. Parts are stored as written, with the decoded path
 * beside the raw one. String writes only the raw form, so code that changes a path has to update
 * both.
 */
#include "lib/url/url.h"

#include <algorithm>
#include <cctype>

namespace tolvo::lib::url {
namespace {

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New("parse \"" + std::string(text) + "\": " + std::string(reason));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes of UTF-8 text from 0x80 up would be negative and count as below
    // 0x20 without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The scheme, when the text starts with one: [A-Za-z][A-Za-z0-9+.-]* followed by ':'.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view text,
                                                             std::string_view whole) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // None of these can begin a scheme, so the text is handed back whole as having none: "1a:b"
      // is left for ParseReference to judge.
      if (i == 0) return std::pair<std::string, std::string_view>{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(whole, "missing protocol scheme"));
      return std::pair<std::string, std::string_view>{std::string(text.substr(0, i)),
                                                      text.substr(i + 1)};
    }
    // Any other character ends the search, so the colon in "a/b:c" is not taken for the end of a
    // scheme.
    break;
  }
  return std::pair<std::string, std::string_view>{"", text};
}

Error ParseAuthority(std::string_view authority, Url& u, std::string_view whole) {
  // The last '@' separates the two, so "a@b@h" gives the userinfo "a@b" and the host "h".
  const size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    host = authority.substr(at + 1);
  }
  // A port is what follows the last ':' outside IPv6 brackets; it must be all digits.
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (!host.empty() && host.front() == '[' && close == std::string_view::npos) {
    return ParseError(whole, "missing ']' in host");
  }
  // In "[::1]:80" the last colon (5) lies after the bracket (4) and starts a port; in "[::1]" it
  // lies at 2, inside the address, and there is no port. An empty port, as in "h:", passes the
  // digit check.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return ParseError(whole,
                        "invalid port \"" + std::string(host.substr(colon)) + "\" after host");
    }
  }
  // The host keeps its brackets and port; Hostname and Port take them apart on demand.
  u.host = std::string(host);
  u.has_authority = true;
  return {};
}

// The text is what gets parsed, while whole is used only in errors, so that they quote the
// caller's full input even when Parse has removed the fragment. With via_request set, the text
// must have a scheme or start with a slash, or be "*".
Result<Url> ParseReference(std::string_view text, std::string_view whole, bool via_request) {
  Url u;
  if (HasControl(text)) return Fail(ParseError(whole, "net/url: invalid control character in URL"));
  if (text.empty() && via_request) return Fail(ParseError(whole, "empty url"));
  if (text == "*") {
    u.raw_path = u.path = "*";
    return u;
  }
  auto scheme = SplitScheme(text, whole);
  if (!scheme) return Fail(scheme.error());
  u.scheme = scheme->first;
  std::string_view rest = scheme->second;

  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a bare trailing '?', which an empty raw_query alone could not tell from no query
    // at all.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Fail(ParseError(whole, "invalid URI for request"));
    // Without a scheme, a colon before the first slash is refused, since "1a:b" could be misread
    // as one; "a/b:c" passes.
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(ParseError(whole, "first path segment in URL cannot contain colon"));
    }
  }
  const bool authority = (!u.scheme.empty() || (!via_request && rest.substr(0, 3) != "///")) &&
                         rest.substr(0, 2) == "//";
  if (authority) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (auto err = ParseAuthority(rest.substr(0, slash), u, whole)) return Fail(err);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Only the path is decoded and checked for bad escapes; the query is stored unchecked.
  auto path = PathUnescape(rest);
  if (!path) return Fail(ParseError(whole, path.error().Text()));
  u.path = *path;
  u.raw_path = std::string(rest);
  return u;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit beyond the end counts as -1, like a character that is not hexadecimal, so "%4" at
    // the end fails as "%zz" does.
    const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return Fail(Error::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
    // The text is decoded once: "%2525" gives "%25". An escaped slash becomes a plain one, which
    // is why callers that must tell them apart need raw_path.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<Url> ParseRequestURI(std::string_view text) { return ParseReference(text, text, true); }

Result<Url> Parse(std::string_view text) {
  const size_t hash = text.find('#');
  auto u = ParseReference(text.substr(0, hash), text, false);
  if (!u) return u;
  if (hash != std::string_view::npos) {
    // ParseReference has seen only the text before the '#', so the fragment needs its own check.
    // It is stored without decoding.
    if (HasControl(text.substr(hash)))
      return Fail(ParseError(text, "net/url: invalid control character in URL"));
    u->fragment = std::string(text.substr(hash + 1));
    u->has_fragment = true;
  }
  return u;
}

std::string Url::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    // The flag decides, not the host, because an authority may be empty.
    if (has_authority) {
      s += "//";
      if (!userinfo.empty()) s += userinfo + "@";
      s += host;
    }
    s += raw_path;
  }
  if (force_query || !raw_query.empty()) s += "?" + raw_query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    return std::string(
        h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Without a colon rfind gives npos, and substr then returns the whole host.
  return std::string(h.substr(0, h.rfind(':')));
}

std::string Url::Port() const {
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  // A last colon before the closing bracket belongs to an IPv6 address. The result is empty both
  // for no port and for a bare "h:".
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return host.substr(colon + 1);
}

std::string Url::Origin() const {
  std::string s = scheme + "://" + host;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The same text goes into both forms, so they agree only while the suffix holds no percent
// escapes.
void Url::AppendPath(std::string_view suffix) {
  raw_path += suffix;
  path += suffix;
}

Url Url::WithQuery(std::string raw) const {
  Url u = *this;
  u.raw_query = std::move(raw);
  u.force_query = false;
  return u;
}

Url Url::Resolve(const Url& ref) const {
  if (!ref.scheme.empty()) return ref;
  // Starting from the reference means that its fragment is the one kept, never the base's.
  Url u = ref;
  u.scheme = scheme;
  if (ref.has_authority) return u;
  u.has_authority = has_authority;
  u.userinfo = userinfo;
  u.host = host;
  if (ref.raw_path.empty()) {
    u.raw_path = raw_path;
    u.path = path;
    // The base's query is inherited only if the reference has no path and no query; a lone "?"
    // counts as a query and clears it.
    if (!ref.force_query && ref.raw_query.empty()) u.raw_query = raw_query;
    return u;
  }
  if (ref.raw_path.front() != '/') {
    const size_t slash = raw_path.rfind('/');
    // Keeps the base up to its last slash: "/api/org/x" and "y" give "/api/org/y". Dot segments
    // are joined as they are, not collapsed.
    const std::string dir = slash == std::string::npos ? "/" : raw_path.substr(0, slash + 1);
    u.raw_path = dir + ref.raw_path;
    auto decoded = PathUnescape(u.raw_path);
    u.path = decoded ? *decoded : u.raw_path;
  }
  return u;
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Every byte but the unreserved ones and `keep` as %XX; a space as `space` when it is not 0.
std::string Escape(std::string_view s, char keep, char space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Zero means that nothing is kept, so it must be ruled out first, or a NUL byte in the text
    // would match and go out unescaped.
    if (Unreserved(u) || (keep != 0 && c == keep)) {
      out += c;
    } else if (space != 0 && c == ' ') {
      out += space;
    } else {
      out += '%';
      // The unsigned value keeps the index within 0 to 15: the byte 0xC3 gives 12 and 3, hence
      // "%C3".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, 0, '+'); }

std::string PathEscape(std::string_view s, bool keep_slash) {
  return Escape(s, keep_slash ? '/' : 0, 0);
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Even an empty key and value add a "=", so an empty output reliably means the first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon is taken as the sign of an IPv6 address, so the host must come without a port.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  return JoinHostPort(host, std::to_string(port));
}

std::string JoinURLHostPort(std::string_view host, std::string_view port) {
  const size_t percent = host.find('%');
  // Only an IPv6 address has a zone to escape, and one already written with "%25" must not be
  // escaped twice.
  if (percent == std::string_view::npos || host.find(':') == std::string_view::npos ||
      host.substr(percent).starts_with("%25")) {
    return JoinHostPort(host, port);
  }
  // Only the percent sign is replaced, so "fe80::11%eth0" becomes "fe80::11%25eth0", and brackets
  // already there survive for JoinHostPort to notice.
  std::string escaped(host.substr(0, percent));
  escaped += "%25";
  escaped += host.substr(percent + 1);
  return JoinHostPort(escaped, port);
}

std::string JoinURLHostPort(std::string_view host, int64_t port) {
  return JoinURLHostPort(host, std::to_string(port));
}

}  // namespace tolvo::lib::url
