#include "lib/xmlrec/xmlrec.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <pugixml.hpp>

#include "lib/gofmt/gofmt.h"
#include "lib/xmlrec/decode.h"

namespace tolvo::lib::xmlrec {

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

namespace {

// The length of the valid UTF-8 sequence at s (0: invalid), and its code point.
size_t DecodeRune(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsXmlChar(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&#34;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      case '\t':
        out += "&#x9;";
        ++i;
        continue;
      case '\n':
        out += "&#xA;";
        ++i;
        continue;
      case '\r':
        out += "&#xD;";
        ++i;
        continue;
      default: break;
    }
    char32_t cp = 0;
    const size_t n = DecodeRune(text.substr(i), cp);
    if (n == 0 || !IsXmlChar(cp)) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
}

std::string FormatDouble(double v) { return gofmt::FormatFloat(v, 'g', -1, 64); }

namespace detail {

namespace {

constexpr std::string_view kXmlSpace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsSpace = "http://www.w3.org/2000/xmlns/";

// The longest reference looked for up to its ';' (names of entities are short; a lone '&'
// is not followed far).
constexpr size_t kMaxReference = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t LineAt(std::string_view s, size_t at) {
  return 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + std::min(at, s.size()), '\n'));
}

// The reference that begins with the '&' at s[at] must be one the parser resolves to what the
// document meant: one of the five predefined entities, or a character reference to a character
// XML can hold. Anything else (an entity that no declaration can define here, a lone '&') the
// parser would keep as the raw text, which a writer then escapes into another document.
Error CheckReference(std::string_view s, size_t at) {
  const size_t semi = s.substr(at, kMaxReference + 1).find(';');  // from `at`
  const bool closed = semi != std::string_view::npos;
  const std::string_view ref = s.substr(at, closed ? semi + 1 : 1);
  const std::string_view body = closed ? s.substr(at + 1, semi - 1) : std::string_view{};
  auto fail = [&](std::string_view why) {
    return Error::New("XML syntax error on line " + std::to_string(LineAt(s, at)) + ": " +
                      std::string(why) + " " + std::string(ref));
  };
  if (body.empty()) return fail("an '&' that begins no reference:");
  for (const std::string_view known : {"amp", "lt", "gt", "quot", "apos"}) {
    if (body == known) return {};
  }
  if (body.front() != '#') return fail("undefined entity");
  const bool hex = body.size() > 1 && body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  uint32_t cp = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
      !IsXmlChar(cp)) {
    return fail("a character reference to no character XML can hold:");
  }
  return {};
}

// The references of s[from, to): every search stays within the segment, so a body of many
// segments costs time in proportion to its size.
Error CheckReferences(std::string_view s, size_t from, size_t to) {
  const std::string_view segment = s.substr(0, to);
  for (size_t at = segment.find('&', from); at != std::string_view::npos;
       at = segment.find('&', at + 1)) {
    if (auto err = CheckReference(s, at)) return err;
  }
  return {};
}

// Every character must be one XML can hold, in UTF-8. A control character other than tab,
// line end and carriage return, U+FFFE and U+FFFF are no text of any document, and bytes that
// are not UTF-8 are no characters at all: the parser would keep them, and the writer would
// then write a reference no reader takes back, or U+FFFD in their place.
Error CheckCharacters(std::string_view s) {
  auto fail = [&](size_t at, const char* format, unsigned code) {
    char what[64];
    std::snprintf(what, sizeof what, format, code);
    return Error::New("XML syntax error on line " + std::to_string(LineAt(s, at)) + ": " + what);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeRune(s.substr(i, 4), cp);
    if (n == 0) return fail(i, "bytes that are not UTF-8 (0x%02X)", c);
    if (!IsXmlChar(cp)) return fail(i, "a character XML cannot hold: U+%04X", cp);
    i += n;
  }
  return {};
}

// The encoding the document is in must be UTF-8, the only one it is read as: a UTF-16 or
// UTF-32 document (by its byte order mark or its first characters) and a declaration that
// names another encoding are refused rather than read as garbled text.
Error CheckEncoding(std::string_view s) {
  auto starts = [&](std::string_view bytes) { return s.starts_with(bytes); };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\x00<"sv) ||
      starts("<\x00\x00\x00"sv)) {
    return Error::New("XML document is encoded in UTF-32; only UTF-8 is read");
  }
  if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv) || starts("\x00<"sv) || starts("<\x00"sv)) {
    return Error::New("XML document is encoded in UTF-16; only UTF-8 is read");
  }
  if (starts("\xEF\xBB\xBF")) s.remove_prefix(3);
  if (!s.starts_with("<?xml") || s.size() < 6 || !IsBlank(s[5])) return {};
  const std::string_view decl = s.substr(0, s.find("?>"));
  const size_t key = decl.find("encoding");
  if (key == std::string_view::npos) return {};
  size_t i = key + 8;
  auto blanks = [&] {
    while (i < decl.size() && IsBlank(decl[i])) ++i;
  };
  blanks();
  if (i >= decl.size() || decl[i] != '=') return {};  // malformed: the parser says so
  ++i;
  blanks();
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const size_t close = decl.find(decl[i], i + 1);
  if (close == std::string_view::npos) return {};
  const std::string_view name = decl.substr(i + 1, close - i - 1);
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "utf-8" || lower == "utf8") return {};
  return Error::New("XML document declares the encoding \"" + std::string(name) +
                    "\" (line 1); only UTF-8 is read");
}

}  // namespace

// Checks the raw text before a tree is built: no document type declaration, element nesting
// and the number of elements and attributes within bounds, and only references the parser
// resolves. What is malformed otherwise is left to the parser; this only has to count
// well-formed input correctly.
Error Prescan(std::string_view s, const Limits& limits) {
  size_t depth = 0;
  size_t items = 0;
  const size_t max_items = limits.max_items;
  auto skip_past = [&](size_t from, std::string_view end) {
    const size_t at = s.find(end, from);
    return at == std::string_view::npos ? s.size() : at + end.size();
  };
  // Outside the root element only blanks, comments and processing instructions may stand;
  // the parser would drop text there and keep a second root beside the first.
  bool root_seen = false;
  auto outside = [&](size_t at, const std::string& what) {
    return Error::New("XML syntax error on line " + std::to_string(LineAt(s, at)) + ": " + what +
                      (root_seen ? " after the root element" : " before the root element"));
  };
  for (size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < s.size();) {
    if (s[i] != '<') {
      const size_t next = std::min(s.find('<', i), s.size());
      if (depth == 0) {
        size_t text = i;
        while (text < next && IsBlank(s[text])) ++text;
        if (text < next) return outside(text, "text");
      }
      if (auto err = CheckReferences(s, i, next)) return err;
      i = next;
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_past(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      if (depth == 0) return outside(i, "a CDATA section");
      i = skip_past(i + 9, "]]>");
    } else if (rest.starts_with("<!")) {
      return Error::New("XML document type declarations are not accepted");
    } else if (rest.starts_with("<?")) {
      i = skip_past(i + 2, "?>");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i = skip_past(i + 2, ">");
    } else {
      // A start tag: find its end outside quoted attribute values.
      if (depth == 0 && root_seen) {
        const std::string_view name =
            rest.substr(1, std::min<size_t>(rest.find_first_of(" \t\r\n/>", 1), 65) - 1);
        return outside(i, "a second element <" + std::string(name) + ">");
      }
      root_seen = true;
      char quote = 0;
      size_t j = i + 1;
      ++items;
      for (; j < s.size(); ++j) {
        const char c = s[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
          if (c == '&') {
            if (auto err = CheckReference(s, j)) return err;
          }
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++items;
        } else if (c == '>') {
          break;
        }
      }
      const bool self_closing = j < s.size() && j > i + 1 && s[j - 1] == '/';
      if (!self_closing && ++depth > limits.max_depth) {
        return Error::New("XML elements nested deeper than " + std::to_string(limits.max_depth));
      }
      if (max_items != 0 && items > max_items) {
        return Error::New("XML document holds more than " + std::to_string(max_items) +
                          " elements and attributes");
      }
      i = j + 1;
    }
  }
  return {};
}

namespace {

// The line of a name in the parsed document: pugixml parses a copy of the body in place, and
// names stay where they stood in it (only values are shortened by their references).
class Lines {
 public:
  Lines(pugi::xml_node root, std::string_view body) : body_(body) {
    const ptrdiff_t at = root.offset_debug();
    if (at >= 0) base_ = root.name() - at;
  }
  // The line of the name (0 when it is not in the body's copy).
  size_t Of(const char* name) const {
    if (base_ == nullptr) return 0;
    const auto at = reinterpret_cast<uintptr_t>(name) - reinterpret_cast<uintptr_t>(base_);
    return at < body_.size() ? LineAt(body_, at) : 0;
  }
  // " on line N" ("" when unknown).
  std::string On(const char* name) const {
    const size_t line = Of(name);
    return line == 0 ? "" : " on line " + std::to_string(line);
  }

 private:
  std::string_view body_;
  const char* base_ = nullptr;
};

// XML 1.0's NameStartChar and NameChar. U+FEFF, which the production's last range takes in,
// is left out: it is the byte order mark, which decoders drop wherever it stands, and the
// readers of the names of XML's earlier editions refuse it.
bool IsNameStartChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD && c != 0xFEFF) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The parser takes every byte past ASCII as part of a name, so a name may hold a line
// separator (U+2028), a next line (U+0085), a byte order mark or any other character no XML
// name may hold: another reader refuses the document or ends the name there (an element's
// "rel" or "href" then names nothing), and a name kept and written back makes a text no reader
// takes. Such a name is refused, shown with each character it may not hold as <U+XXXX>. The
// text has been checked to be UTF-8.
Error CheckName(std::string_view name, const Lines& lines, const char* at) {
  // Whether the character at i may stand there, and its length.
  auto fits = [&](size_t i, char32_t& cp) {
    const size_t n = std::max<size_t>(DecodeRune(name.substr(i), cp), 1);
    return std::pair<bool, size_t>(i == 0 ? IsNameStartChar(cp) : IsNameChar(cp), n);
  };
  size_t bad_at = 0;
  char32_t bad = 0;
  for (size_t i = 0;;) {
    if (i == name.size()) return {};
    const auto [ok, n] = fits(i, bad);
    if (!ok) {
      bad_at = i;
      break;
    }
    i += n;
  }
  std::string shown;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const auto [ok, n] = fits(i, cp);
    if (ok) {
      shown.append(name.substr(i, n));
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(cp));
      shown += code;
    }
    i += n;
  }
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(bad));
  return Error::New("XML syntax error" + lines.On(at) + ": the name \"" + shown + "\" holds " +
                    code + ", which no XML name may " + (bad_at == 0 ? "begin with" : "hold"));
}

// An element that names one attribute twice is not XML, but the parser takes it (and a reader
// and a writer that pick different copies make two different records of one text). Every name
// (of elements, attributes and processing instructions) must be an XML name.
Error CheckAttributes(pugi::xml_node root, const Lines& lines) {
  std::unordered_set<std::string_view> seen;
  for (pugi::xml_node n = root; n;) {
    if (n.type() == pugi::node_pi) {
      if (auto err = CheckName(n.name(), lines, n.name())) return err;
    }
    if (n.type() == pugi::node_element) {
      if (auto err = CheckName(n.name(), lines, n.name())) return err;
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        if (auto err = CheckName(a.name(), lines, a.name())) return err;
        if (!seen.emplace(a.name()).second) {
          return Error::New("XML syntax error" + lines.On(a.name()) + ": element <" + n.name() +
                            "> has the attribute \"" + a.name() + "\" more than once");
        }
      }
      // Emptied name by name: clear() would sweep every bucket an element of many attributes
      // left, once per element after it.
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        seen.erase(a.name());
    }
    // Depth first, in document order.
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return {};
}

// A name with a colon is a prefix and a local part, neither empty and the local part without
// another colon (":a", "rel:" and "a:b:c" name nothing a writer could declare).
bool IsQName(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return true;
  return colon != 0 && colon + 1 != name.size() &&
         name.find(':', colon + 1) == std::string_view::npos;
}

// Every prefix of an element or attribute name must be bound by a declaration in scope
// ("xml" always is), to a namespace name that is not empty, and every name must be a
// qualified name: a record read from such a document could not be written back with its
// names meaning anything. The reserved prefixes keep their namespaces ("xml" may be declared
// only as its own, "xmlns" not at all, and neither namespace is bound to another prefix or
// made the default), and no element has two attributes of one namespace and local name under
// two prefixes: a reader and a writer that picked different ones would make two records of
// one text. Each refusal names the element and the line of the name refused.
class PrefixCheck {
 public:
  explicit PrefixCheck(const Lines& lines) : lines_(lines) {}

  Error Walk(pugi::xml_node n) {
    std::vector<std::string_view> mine;
    Error err;
    for (pugi::xml_attribute a = n.first_attribute(); a && !err; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name == "xmlns") {
        err = CheckDefault(a.value(), n, a.name());
      } else if (name.starts_with("xmlns:")) {
        const std::string_view prefix = name.substr(6);
        err = CheckName(name, n, a.name());
        if (!err) err = CheckBinding(prefix, a.value(), n, a.name());
        bound_[prefix].push_back(a.value());
        mine.push_back(prefix);
      }
    }
    if (!err) err = Check(n.name(), n, n.name());
    for (pugi::xml_attribute a = n.first_attribute(); a && !err; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name != "xmlns" && !name.starts_with("xmlns:")) err = Check(name, n, a.name());
    }
    if (!err) err = CheckExpandedNames(n);
    for (pugi::xml_node c = n.first_child(); c && !err; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) err = Walk(c);
    }
    for (const std::string_view p : mine) {
      auto it = bound_.find(p);
      it->second.pop_back();
      if (it->second.empty()) bound_.erase(it);
    }
    return err;
  }

 private:
  // " (element <name>, line N)".
  std::string Where(pugi::xml_node element, const char* at) const {
    const size_t line = lines_.Of(at);
    return " (element <" + std::string(element.name()) + ">" +
           (line == 0 ? "" : ", line " + std::to_string(line)) + ")";
  }
  Error CheckDefault(std::string_view space, pugi::xml_node element, const char* at) const {
    if (space != kXmlSpace && space != kXmlnsSpace) return {};
    return Error::New("XML namespace \"" + std::string(space) +
                      "\" may not be the default namespace" + Where(element, at));
  }
  Error CheckBinding(std::string_view prefix, std::string_view space, pugi::xml_node element,
                     const char* at) const {
    // The line is counted only for a refusal.
    auto where = [&] { return Where(element, at); };
    if (prefix == "xmlns")
      return Error::New("XML namespace prefix \"xmlns\" may not be declared" + where());
    if (prefix == "xml") {
      if (space == kXmlSpace) return {};
      return Error::New("XML namespace prefix \"xml\" is bound to \"" + std::string(space) + "\"" +
                        where() + ": it is reserved for " + std::string(kXmlSpace));
    }
    if (space.empty()) {
      return Error::New("XML namespace prefix \"" + std::string(prefix) +
                        "\" is bound to the empty namespace name" + where());
    }
    if (space == kXmlSpace || space == kXmlnsSpace) {
      return Error::New("XML namespace \"" + std::string(space) + "\" is bound to the prefix \"" +
                        std::string(prefix) + "\"" + where() + ": it is reserved");
    }
    return {};
  }
  Error CheckName(std::string_view name, pugi::xml_node element, const char* at) const {
    if (IsQName(name)) return {};
    return Error::New("XML name \"" + std::string(name) + "\" is no qualified name" +
                      Where(element, at));
  }

  std::string_view SpaceOf(std::string_view prefix) const {
    if (prefix == "xml") return kXmlSpace;
    auto it = bound_.find(prefix);
    return it == bound_.end() ? std::string_view{} : std::string_view(it->second.back());
  }

  // One pass over the attributes: each (namespace, local name) is looked up once.
  Error CheckExpandedNames(pugi::xml_node n) {
    // Emptied entry by entry (clear() would sweep every bucket an element of many attributes
    // left, once per element after it).
    for (const std::string* key : added_) seen_.erase(*key);
    added_.clear();
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      const std::string_view local = LocalName(name);
      if (local.size() == name.size() || name.starts_with("xmlns:")) continue;
      const std::string_view space = SpaceOf(name.substr(0, name.size() - local.size() - 1));
      const auto [it, added] =
          seen_.try_emplace(std::string(space) + '\0' + std::string(local), name);
      if (added) added_.push_back(&it->first);
      if (!added) {
        return Error::New("XML syntax error" + lines_.On(a.name()) + ": element <" +
                          std::string(n.name()) + "> has the attribute {" + std::string(space) +
                          "}" + std::string(local) + " twice (as \"" + std::string(it->second) +
                          "\" and \"" + std::string(name) + "\")");
      }
    }
    return {};
  }

  Error Check(std::string_view name, pugi::xml_node element, const char* at) const {
    if (auto err = CheckName(name, element, at)) return err;
    const std::string_view local = LocalName(name);
    if (local.size() == name.size()) return {};
    const std::string_view prefix = name.substr(0, name.size() - local.size() - 1);
    if (prefix == "xml" || bound_.count(prefix) != 0) return {};
    return Error::New("XML namespace prefix \"" + std::string(prefix) + "\" is not declared" +
                      Where(element, at));
  }

  const Lines& lines_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> bound_;
  std::unordered_map<std::string, std::string_view> seen_;  // namespace '\0' local -> name
  std::vector<const std::string*> added_;                   // the keys of seen_
};

}  // namespace

Error CheckPrefixes(pugi::xml_node root, std::string_view body) {
  const Lines lines(root, body);
  return PrefixCheck(lines).Walk(root);
}

Error Parse(std::string_view body, pugi::xml_document& doc, pugi::xml_node& root,
            const Limits& limits, bool comments) {
  if (body.size() > limits.max_bytes) {
    return Error::New("XML document larger than " + std::to_string(limits.max_bytes) + " bytes")
        .WithKind(errors::kTooLarge);
  }
  if (auto err = CheckEncoding(body)) return err;
  if (auto err = CheckCharacters(body)) return err;
  if (auto err = Prescan(body, limits)) return err;
  // parse_default without parse_wconv_attribute (which would turn tabs and line ends inside
  // attribute values into blanks), plus parse_ws_pcdata (a text of blanks stays blanks) and
  // parse_doctype (so that a declaration the scan missed is seen and refused).
  // With `comments`, comments and processing instructions are nodes too (content kept as read
  // keeps them where they stood).
  const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                         pugi::parse_ws_pcdata | pugi::parse_doctype |
                         (comments ? pugi::parse_comments | pugi::parse_pi : 0u);
  const pugi::xml_parse_result res =
      doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
  if (res.status == pugi::status_no_document_element) return Error::New("EOF");
  if (!res) {
    const auto offset = static_cast<size_t>(std::max<ptrdiff_t>(res.offset, 0));
    const size_t line = 1 + static_cast<size_t>(std::count(
                                body.begin(), body.begin() + std::min(offset, body.size()), '\n'));
    return Error::New("XML syntax error on line " + std::to_string(line) + ": " +
                      res.description());
  }
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype)
      return Error::New("XML document type declarations are not accepted");
    if (n.type() == pugi::node_element) {
      root = n;
      return CheckAttributes(n, Lines(n, body));
    }
  }
  return Error::New("EOF");
}

std::string RawXml(pugi::xml_node n) {
  std::ostringstream out;
  n.print(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

std::string TextOf(pugi::xml_node n) {
  std::string text;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Error Syntax(std::string_view func, std::string_view text) {
  return Error::New("strconv." + std::string(func) + ": parsing \"" + std::string(text) +
                    "\": invalid syntax");
}

}  // namespace

namespace {

// A trimmed number as strconv reads it: empty is 0, one leading '+' is taken.
template <class T>
Error ParseNumber(std::string_view raw, T& out, std::string_view func) {
  const std::string_view s = Trim(raw);
  if (s.empty()) {
    out = 0;
    return {};
  }
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && s.front() == '+'))
    return Syntax(func, s);
  T v = 0;
  std::from_chars_result r;
  if constexpr (std::is_integral_v<T>) {
    r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  } else {
    r = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                        std::chars_format::general);
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Error::New("strconv." + std::string(func) + ": parsing \"" + std::string(s) +
                      "\": value out of range");
  }
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return Syntax(func, s);
  out = v;
  return {};
}

}  // namespace

Error ParseInt(std::string_view raw, int64_t& out) { return ParseNumber(raw, out, "ParseInt"); }

Error ParseDouble(std::string_view raw, double& out) { return ParseNumber(raw, out, "ParseFloat"); }

Error ParseBool(std::string_view raw, bool& out) {
  std::string_view s = Trim(raw);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (s.empty()) {
    out = false;
    return {};
  }
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return {};
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return {};
  }
  return Syntax("ParseBool", s);
}

}  // namespace detail
namespace {

using detail::ParseBool;
using detail::ParseDouble;
using detail::ParseInt;
using detail::RawXml;
using detail::TextOf;

constexpr size_t kNone = static_cast<size_t>(-1);

// Lets maps keyed by std::string be searched with a std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T>
T& At(void* rec, const FieldInfo& f) {
  return *reinterpret_cast<T*>(static_cast<char*>(rec) + f.offset);
}
template <class T>
const T& At(const void* rec, const FieldInfo& f) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(rec) + f.offset);
}
void* MemberOf(void* rec, const FieldInfo& f) { return static_cast<char*>(rec) + f.offset; }
const void* MemberOf(const void* rec, const FieldInfo& f) {
  return static_cast<const char*>(rec) + f.offset;
}

bool IsScalar(Type t) { return t <= Type::kOptInt; }
bool IsElement(const FieldInfo& f) { return f.kind == Kind::kElem || f.kind == Kind::kList; }
bool WriteOnly(const FieldInfo& f) {
  return std::strchr(f.name, ':') != nullptr && (f.flags & kRead) == 0;
}
bool IsDeclaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// True when the field is filled from a node of that local name.
bool Reads(const FieldInfo& f, std::string_view local) {
  std::string_view name = f.name;
  if (name.find(':') != std::string_view::npos) {
    if ((f.flags & kRead) == 0) return false;
    name = LocalName(name);
  }
  return name == local;
}

Error ParseScalarInto(void* rec, const FieldInfo& f, std::string_view text) {
  switch (f.type) {
    case Type::kString: At<std::string>(rec, f).assign(text); return {};
    case Type::kInt: return ParseInt(text, At<int64_t>(rec, f));
    case Type::kBool: return ParseBool(text, At<bool>(rec, f));
    case Type::kDouble: return ParseDouble(text, At<double>(rec, f));
    case Type::kOptInt: {
      int64_t v = 0;
      if (auto err = ParseInt(text, v)) return err;
      At<std::optional<int64_t>>(rec, f) = v;
      return {};
    }
    default: return {};
  }
}

// The scalar as text; nullopt when it is empty and the field may be left out.
std::optional<std::string> FormatScalar(const void* rec, const FieldInfo& f, unsigned flags) {
  const bool always = (flags & kAlways) != 0;
  switch (f.type) {
    case Type::kString: {
      const auto& v = At<std::string>(rec, f);
      if (v.empty() && !always) return std::nullopt;
      return v;
    }
    case Type::kBool: {
      const bool v = At<bool>(rec, f);
      if (!v && !always) return std::nullopt;
      return std::string(v ? "true" : "false");
    }
    case Type::kInt: {
      const int64_t v = At<int64_t>(rec, f);
      if (v == 0 && !always) return std::nullopt;
      return std::to_string(v);
    }
    case Type::kDouble: {
      const double v = At<double>(rec, f);
      if (v == 0 && !always) return std::nullopt;
      return FormatDouble(v);
    }
    case Type::kOptInt: {
      const auto& v = At<std::optional<int64_t>>(rec, f);
      if (!v) return std::nullopt;
      return std::to_string(*v);
    }
    default: return std::nullopt;
  }
}

std::string_view Masked(std::string_view value, unsigned flags, bool mask) {
  if (mask && (flags & kSecret) != 0 && !value.empty()) return "*****";
  return value;
}

bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Adds the prefixes that the text may use: every name directly followed by ':' and a name
// character (element and attribute names, and qualified names in values such as xsi:type).
// A word that only looks like one ("https:") costs a look-up that finds nothing.
void CollectPrefixes(std::string_view text, std::unordered_set<std::string>& out) {
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsNameStart(c) || (i > 0 && IsNameChar(static_cast<unsigned char>(text[i - 1])))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && IsNameChar(static_cast<unsigned char>(text[j]))) ++j;
    if (j + 1 < n && text[j] == ':' && IsNameStart(static_cast<unsigned char>(text[j + 1])))
      out.emplace(text.substr(i, j - i));
    i = j;
  }
}

std::string DeclarationOf(std::string_view prefix) {
  return prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
}

std::string_view PrefixOf(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return {};
  return name.substr(0, colon);
}

// The namespace declarations in scope while a document is read: per declaration name, the
// values of the elements on the path from the root, innermost last.
class Scope {
 public:
  void Push(pugi::xml_node n) {
    frames_.emplace_back();
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      if (!IsDeclaration(a.name())) continue;
      map_[a.name()].emplace_back(a.value());
      frames_.back().emplace_back(a.name());
    }
  }
  void Pop() {
    for (const auto& key : frames_.back()) {
      auto it = map_.find(key);
      it->second.pop_back();
      if (it->second.empty()) map_.erase(it);
    }
    frames_.pop_back();
  }
  const std::string* Find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.back();
  }
  // The namespace of a name of the node (the node's own declarations first; "" for none).
  std::string SpaceOf(pugi::xml_node node, std::string_view name) const {
    const std::string key = DeclarationOf(PrefixOf(name));
    if (pugi::xml_attribute a = node.attribute(key.c_str())) return a.value();
    const std::string* space = Find(key);
    return space != nullptr ? *space : "";
  }
  // The same for a name of the innermost node pushed, whose declarations are in scope already
  // (no search through its attributes, which may be many).
  std::string SpaceOfPushed(std::string_view name) const {
    const std::string* space = Find(DeclarationOf(PrefixOf(name)));
    return space != nullptr ? *space : "";
  }
  // The declarations in scope that the prefixes (and the default namespace) need, less those
  // that the node makes itself.
  Declarations For(pugi::xml_node n, const std::unordered_set<std::string>& prefixes) const {
    std::unordered_set<std::string_view> own;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      if (IsDeclaration(a.name())) own.insert(a.name());
    }
    Declarations out;
    auto add = [&](const std::string& key) {
      if (own.count(key) != 0) return;
      if (const std::string* v = Find(key)) out.emplace_back(key, *v);
    };
    add("xmlns");
    std::vector<std::string> sorted(prefixes.begin(), prefixes.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& p : sorted) add(DeclarationOf(p));
    return out;
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> map_;
  std::vector<std::vector<std::string>> frames_;
};

Error DecodeInto(pugi::xml_node n, const RecordType& t, void* rec, Scope& scope);

Error DecodeChild(const FieldInfo& f, void* rec, pugi::xml_node c, Scope& scope) {
  void* m = MemberOf(rec, f);
  switch (f.type) {
    case Type::kRecord: return DecodeInto(c, f.ops->type(), f.ops->ensure(m), scope);
    case Type::kRecordList: return DecodeInto(c, f.ops->type(), f.ops->append(m), scope);
    case Type::kStringList:
      static_cast<std::string*>(f.ops->append(m))->assign(TextOf(c));
      return {};
    default: return ParseScalarInto(rec, f, TextOf(c));
  }
}

Error DecodeInto(pugi::xml_node n, const RecordType& t, void* rec, Scope& scope) {
  Unmodelled* rest = t.rest != nullptr ? &At<Unmodelled>(rec, *t.rest) : nullptr;
  if (t.own_name != nullptr) {
    auto& own = At<ElementName>(rec, *t.own_name);
    own.name = n.name();
    const std::string key = DeclarationOf(PrefixOf(own.name));
    if (pugi::xml_attribute a = n.attribute(key.c_str())) {
      own.space = a.value();
    } else {
      const std::string* space = scope.Find(key);
      own.space = space != nullptr ? *space : "";
    }
  }
  scope.Push(n);
  struct PopOnExit {
    Scope& s;
    ~PopOnExit() { s.Pop(); }
  } pop{scope};

  const std::vector<FieldInfo>& fields = t.fields;
  std::unordered_set<std::string> used;  // prefixes the record's own content uses

  // Fields are read by local name. Where nodes of the record's own namespaces and nodes of
  // another both carry a field's name (an extension's e:name beside name), only the own ones
  // fill it and the others are kept as they are.
  const std::string own_space = scope.SpaceOf(n, n.name());
  if (rest != nullptr) {
    rest->space = own_space;
    rest->prefix = std::string(PrefixOf(n.name()));
  }
  auto own = [&](pugi::xml_node node, std::string_view name, bool attribute) {
    if (attribute && PrefixOf(name).empty()) return true;  // an attribute of the element itself
    const std::string space = node == n ? scope.SpaceOfPushed(name) : scope.SpaceOf(node, name);
    return space == own_space ||
           std::find(t.spaces.begin(), t.spaces.end(), space) != t.spaces.end();
  };
  auto attribute_field = [&](std::string_view name) -> size_t {
    if (name.starts_with("xmlns:")) return kNone;
    const std::string_view local = LocalName(name);
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldInfo& f = fields[i];
      if (f.kind == Kind::kAttr && IsScalar(f.type) && Reads(f, local)) return i;
    }
    return kNone;
  };
  auto element_field = [&](std::string_view name) -> size_t {
    const std::string_view local = LocalName(name);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (IsElement(fields[i]) && fields[i].type != Type::kRest && Reads(fields[i], local))
        return i;
    }
    return kNone;
  };
  enum : uint8_t { kOwnSeen = 1, kForeignSeen = 2, kContested = kOwnSeen | kForeignSeen };
  std::vector<uint8_t> candidates(fields.size());
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (const size_t i = attribute_field(a.name()); i != kNone)
      candidates[i] |= own(n, a.name(), true) ? kOwnSeen : kForeignSeen;
  }
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (const size_t i = element_field(c.name()); i != kNone)
      candidates[i] |= own(c, c.name(), false) ? kOwnSeen : kForeignSeen;
  }

  Error err;
  for (pugi::xml_attribute a = n.first_attribute(); a && !err; a = a.next_attribute()) {
    const std::string_view name = a.name();
    bool taken = false;
    const size_t i = attribute_field(name);
    if (i != kNone && (candidates[i] != kContested || own(n, name, true))) {
      const FieldInfo& f = fields[i];
      err = ParseScalarInto(rec, f, a.value());
      taken = true;
      if (rest != nullptr) rest->present.push_back(LocalName(f.name));
      if (rest != nullptr && !PrefixOf(name).empty() && PrefixOf(f.name).empty()) {
        rest->attribute_names.emplace_back(f.name, name);
        CollectPrefixes(name, used);
      }
    }
    if (!taken && rest != nullptr) {
      rest->attributes.emplace_back(name, a.value());
      if (!IsDeclaration(name)) {
        CollectPrefixes(name, used);
        CollectPrefixes(a.value(), used);
      }
    }
  }
  size_t last = kNone;
  std::vector<size_t> seen(fields.size());
  for (pugi::xml_node c = n.first_child(); c && !err; c = c.next_sibling()) {
    if (c.type() == pugi::node_comment || c.type() == pugi::node_pi) {
      // Kept where it stood, as read; it names nothing and needs no declaration.
      if (rest == nullptr) continue;
      Unmodelled::Element e;
      if (last != kNone) {
        e.after = std::string(LocalName(fields[last].name));
        e.occurrence = seen[last] - 1;
      }
      e.xml = RawXml(c);
      rest->elements.push_back(std::move(e));
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    size_t matched = element_field(c.name());
    bool foreign = false;
    if (matched != kNone && candidates[matched] == kContested && !own(c, c.name(), false)) {
      matched = kNone;
      foreign = true;
    }
    if (matched != kNone) {
      const FieldInfo& f = fields[matched];
      err = DecodeChild(f, rec, c, scope);
      last = matched;
      if (rest != nullptr && seen[matched] == 0) {
        if (IsScalar(f.type)) rest->present.push_back(LocalName(f.name));
        rest->order.push_back(LocalName(f.name));
      }
      ++seen[matched];
      if (rest != nullptr && (IsScalar(f.type) || f.type == Type::kStringList)) {
        rest->element_spaces.push_back({LocalName(f.name), seen[matched] - 1,
                                        scope.SpaceOf(c, c.name()),
                                        std::string(PrefixOf(c.name()))});
      }
      if (rest != nullptr && (IsScalar(f.type) || f.type == Type::kStringList) &&
          c.first_attribute()) {
        Unmodelled::ElementAttributes kept{std::string(LocalName(f.name)), seen[matched] - 1, {}};
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
          kept.attributes.emplace_back(a.name(), a.value());
          CollectPrefixes(a.name(), used);
          CollectPrefixes(a.value(), used);
        }
        rest->element_attributes.push_back(std::move(kept));
      }
    } else if (rest != nullptr) {
      Unmodelled::Element e;
      if (last != kNone) {
        e.after = std::string(LocalName(fields[last].name));
        e.occurrence = seen[last] - 1;
      }
      e.name = c.name();
      e.foreign = foreign;
      e.xml = RawXml(c);
      std::unordered_set<std::string> prefixes;
      CollectPrefixes(e.xml, prefixes);
      e.scope = scope.For(c, prefixes);
      // No default namespace where it was read is a scope of its own: written where a default
      // namespace is in scope, it gets xmlns="" so that its unprefixed names stay in none.
      if (!c.attribute("xmlns") && scope.Find("xmlns") == nullptr)
        e.scope.insert(e.scope.begin(), {"xmlns", ""});
      rest->elements.push_back(std::move(e));
    }
  }
  for (const FieldInfo& f : fields) {
    if (err) break;
    if (f.kind == Kind::kText && IsScalar(f.type)) err = ParseScalarInto(rec, f, TextOf(n));
  }
  if (rest != nullptr && !err) {
    // What the record's own name, its kept attributes and its fields' names need from its
    // ancestors (its own declarations are kept with its attributes).
    used.emplace(PrefixOf(n.name()));
    used.insert(t.prefixes.begin(), t.prefixes.end());
    used.erase("");
    used.erase("xmlns");
    rest->scope = scope.For(n, used);
    std::erase_if(rest->scope, [](const auto& d) { return d.first == "xmlns"; });
  }
  return err;
}

// Writes elements with the indentation rules of Go's xml.MarshalIndent: every start tag on a
// line of its own (prefix + indent x depth; no line break before the first), an element
// without child elements closed on its line, a closing tag after children on a new line, no
// trailing line end. It knows the declarations in scope, so a kept element or a record gets
// only those it lacks, and it masks what a loggable copy must not show. The attributes of the
// open start tag and the declarations in scope are indexed by name, so an element of many
// attributes or declarations costs one pass over them.
class Writer {
 public:
  explicit Writer(const WriteOptions& options) : options_(options) {}

  void Start(std::string_view name) {
    CloseStartTag();
    NewLine(frames_.size());
    out_ += '<';
    name_at_ = out_.size();
    out_ += name;
    frames_.push_back(Frame{std::string(name), {}, false, false});
    start_open_ = true;
    had_child_ = false;
  }
  // Buffered until the start tag closes.
  void Attribute(std::string_view name, std::string_view value) {
    pending_.emplace_back(name, value);
    pending_index_.try_emplace(pending_.back().first, pending_.size() - 1);
  }
  bool HasAttribute(std::string_view name) const { return Pending(name) != kNone; }
  // Adds to the open start tag the declarations that are not in scope with the same value.
  void Declare(const Declarations& decls) {
    for (const auto& [key, value] : decls) {
      if (!HasAttribute(key) && !InScope(key, value)) Attribute(key, value);
    }
  }
  void Text(std::string_view text) {
    CloseStartTag();
    if (options_.mask_secrets && frames_.back().secret_text && !text.empty()) {
      out_ += "*****";
      return;
    }
    AppendEscaped(out_, text);
  }
  void End() {
    CloseStartTag();
    const std::string name = std::move(frames_.back().name);
    for (const auto& d : frames_.back().decls) {
      auto it = scope_.find(d.first);
      it->second.pop_back();
      if (it->second.empty()) scope_.erase(it);
    }
    frames_.pop_back();
    if (had_child_) NewLine(frames_.size());
    out_ += "</";
    out_ += name;
    out_ += '>';
    had_child_ = true;  // the enclosing element now has a child element
  }
  // A kept element, with the declarations it lacks here.
  void Kept(const Unmodelled::Element& e) {
    if (options_.mask_secrets) return KeptMasked(e);
    CloseStartTag();
    NewLine(frames_.size());
    std::string decls;
    for (const auto& [key, value] : e.scope) {
      if (InScope(key, value)) continue;
      decls += ' ';
      decls += key;
      decls += "=\"";
      AppendEscaped(decls, value);
      decls += '"';
    }
    const size_t at = 1 + e.name.size();
    if (!decls.empty() && e.xml.size() > at && e.xml.compare(1, e.name.size(), e.name) == 0) {
      out_.append(e.xml, 0, at);
      out_ += decls;
      out_.append(e.xml, at);
    } else {
      out_ += e.xml;
    }
    had_child_ = true;
  }
  // Keeps the open element, when its name is unprefixed, in the namespace `space` (see
  // Unmodelled::space). Where the default namespace there (declared on the tag or in scope) is
  // another, the element takes `prefix`, the one it was read with, when that is bound to
  // `space` here; else it declares `space` the default, or, when the tag declares another
  // default itself, binds `prefix` to `space` and takes it.
  void InSpace(std::string_view space, std::string_view prefix) {
    Frame& f = frames_.back();
    if (!PrefixOf(f.name).empty()) return;
    const size_t own_default = Pending("xmlns");
    const bool declares_default = own_default != kNone;
    if (declares_default ? pending_[own_default].second == space : InScope("xmlns", space)) return;
    // No prefix can be bound to no namespace (xmlns:p="" is no declaration a reader takes).
    const bool usable = !prefix.empty() && prefix != "xml" && prefix != "xmlns" && !space.empty();
    const std::string key = "xmlns:" + std::string(prefix);
    const size_t bound = usable ? Pending(key) : kNone;
    const bool bound_here =
        usable && (bound != kNone ? pending_[bound].second == space : InScope(key, space));
    if (!bound_here) {
      if (!declares_default) {
        Attribute("xmlns", space);
        return;
      }
      if (!usable || bound != kNone) return;  // no prefix to take: left as it is
      Attribute(key, space);
    }
    const std::string renamed = std::string(prefix) + ":" + f.name;
    out_.replace(name_at_, f.name.size(), renamed);
    f.name = renamed;
  }
  bool mask() const { return options_.mask_secrets; }
  std::string Take() { return std::move(out_); }
  // A prefix that no declaration in scope (or on the open start tag) binds gets, on the open
  // start tag, the declaration the record being written gives for it.
  void BindPrefix(std::string_view prefix) {
    if (bindings_ == nullptr || prefix.empty() || prefix == "xml" || prefix == "xmlns") return;
    const std::string key = "xmlns:" + std::string(prefix);
    if (HasAttribute(key) || Declared(key)) return;
    for (const auto& [k, v] : *bindings_) {
      if (k == key) {
        Attribute(k, v);
        return;
      }
    }
  }
  // The bindings of the record being written (see RecordType::bindings); returns the previous.
  const Declarations* Bind(const Declarations* bindings) {
    std::swap(bindings, bindings_);
    return bindings;
  }

 private:
  struct Frame {
    std::string name;
    Declarations decls;
    bool password;     // an OVF property that holds a password, or inside one
    bool secret_text;  // its text is secret
  };

  // The element as read, walked through the writer so that the masking rules see it.
  void KeptMasked(const Unmodelled::Element& e) {
    if (e.name.empty()) return;  // a comment or processing instruction: not in a loggable copy
    pugi::xml_document doc;
    if (!doc.load_buffer(e.xml.data(), e.xml.size(),
                         pugi::parse_default & ~pugi::parse_wconv_attribute, pugi::encoding_utf8) ||
        !doc.document_element()) {
      Start(e.name);
      End();
      return;
    }
    WriteNode(doc.document_element(), &e.scope);
  }
  void WriteNode(pugi::xml_node n, const Declarations* scope) {
    Start(n.name());
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
      Attribute(a.name(), a.value());
    if (scope != nullptr) Declare(*scope);
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) {
        WriteNode(c, nullptr);
      } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
        Text(c.value());
      }
    }
    End();
  }

  // The index of the open start tag's first attribute of the name, or kNone.
  size_t Pending(std::string_view name) const {
    auto it = pending_index_.find(name);
    return it == pending_index_.end() ? kNone : it->second;
  }
  // Whether the innermost declaration of `key` written so far binds it to `value`.
  bool InScope(std::string_view key, std::string_view value) const {
    auto it = scope_.find(key);
    if (it != scope_.end()) return it->second.back() == value;
    return key == "xmlns" && value.empty();
  }

  static bool IsTrue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n'))
      v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n'))
      v.remove_suffix(1);
    return v == "true" || v == "1";
  }

  void CloseStartTag() {
    if (!start_open_) return;
    Frame& f = frames_.back();
    if (options_.mask_secrets) {
      f.password = frames_.size() >= 2 && frames_[frames_.size() - 2].password;
      for (const auto& [k, v] : pending_) {
        if (LocalName(k) == "password" && IsTrue(v)) f.password = true;
      }
      const std::string_view local = LocalName(f.name);
      f.secret_text = std::find(options_.secret_elements.begin(), options_.secret_elements.end(),
                                local) != options_.secret_elements.end();
    }
    DeclareUsedPrefixes(f.name);
    for (const auto& [k, v] : pending_) {
      if (IsDeclaration(k)) {
        f.decls.emplace_back(k, v);
        scope_[k].push_back(v);
      }
      out_ += ' ';
      out_ += k;
      out_ += "=\"";
      if (f.password && LocalName(k) == "value" && !v.empty()) {
        out_ += "*****";
      } else {
        AppendEscaped(out_, v);
      }
      out_ += '"';
    }
    pending_.clear();
    pending_index_.clear();
    out_ += '>';
    start_open_ = false;
  }

  // The prefixes of the element's name and its attributes (see BindPrefix).
  void DeclareUsedPrefixes(std::string_view element) {
    BindPrefix(PrefixOf(element));
    for (size_t i = 0, n = pending_.size(); i < n; ++i) {
      if (!IsDeclaration(pending_[i].first)) BindPrefix(PrefixOf(pending_[i].first));
    }
  }
  bool Declared(std::string_view key) const { return scope_.find(key) != scope_.end(); }

  void NewLine(size_t depth) {
    if (options_.prefix.empty() && options_.indent.empty()) return;
    if (!first_line_) out_ += '\n';
    first_line_ = false;
    out_ += options_.prefix;
    for (size_t i = 0; i < depth; ++i) out_ += options_.indent;
  }

  const WriteOptions& options_;
  const Declarations* bindings_ = nullptr;
  std::string out_;
  size_t name_at_ = 0;  // where the name of the open start tag is in out_
  std::vector<Frame> frames_;
  // Of the open start tag, and the first index of each name among them (pending_ is a deque,
  // so the names it holds stay where the index points while attributes are added).
  std::deque<std::pair<std::string, std::string>> pending_;
  std::unordered_map<std::string_view, size_t> pending_index_;
  // Per declaration name, the values of the frames that declare it, innermost last.
  std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>> scope_;
  bool start_open_ = false;
  bool had_child_ = false;  // the element being closed had child elements
  bool first_line_ = true;
};

bool HasFieldNamed(const RecordType& t, std::string_view local) {
  return std::any_of(t.fields.begin(), t.fields.end(), [&](const FieldInfo& f) {
    return IsElement(f) && LocalName(f.name) == local;
  });
}

// What a record kept, indexed once when the record is written, so that placing each kept
// element, and finding the kept attributes and namespace of each scalar element, is a look-up
// rather than a pass over everything kept.
class KeptIndex {
 public:
  explicit KeptIndex(const Unmodelled* rest) : rest_(rest) {
    if (rest == nullptr) return;
    for (const auto& e : rest->elements) {
      after_[e.after].push_back(&e);
      if (!e.foreign) names_.insert(LocalName(e.name));
    }
    // By occurrence; elements of one occurrence stay in document order.
    for (auto& [_, group] : after_) {
      std::stable_sort(group.begin(), group.end(),
                       [](const auto* a, const auto* b) { return a->occurrence < b->occurrence; });
    }
    attributes_.Build(rest->element_attributes);
    spaces_.Build(rest->element_spaces);
  }
  const Unmodelled* rest() const { return rest_; }

  // The kept elements that followed occurrence [from, to) of the modelled element `after`, in
  // document order.
  void Emit(Writer& w, std::string_view after, size_t from, size_t to) const {
    auto it = after_.find(after);
    if (it == after_.end()) return;
    const auto& group = it->second;
    auto by_occurrence = [](const Unmodelled::Element* e, size_t k) { return e->occurrence < k; };
    auto first = std::lower_bound(group.begin(), group.end(), from, by_occurrence);
    auto last = to == kNone ? group.end() : std::lower_bound(first, group.end(), to, by_occurrence);
    if (first == last) return;
    if (to == from + 1 || (*first)->occurrence == (*(last - 1))->occurrence) {
      for (; first != last; ++first) w.Kept(**first);
      return;
    }
    std::vector<const Unmodelled::Element*> ordered(first, last);
    std::sort(ordered.begin(), ordered.end());  // document order: they lie in one vector
    for (const auto* e : ordered) w.Kept(*e);
  }
  // Whether a kept element of the record's own namespaces has the local name.
  bool Names(std::string_view local) const { return names_.count(local) != 0; }
  // The kept attributes and the namespace as read of occurrence `occurrence` (any occurrence:
  // the first) of the scalar element `local`; null when none was kept.
  const Unmodelled::ElementAttributes* Attributes(std::string_view local, size_t occurrence,
                                                  bool any) const {
    const size_t i = attributes_.Find(local, occurrence, any);
    return i == kNone ? nullptr : &rest_->element_attributes[i];
  }
  const Unmodelled::ElementSpace* Space(std::string_view local, size_t occurrence, bool any) const {
    const size_t i = spaces_.Find(local, occurrence, any);
    return i == kNone ? nullptr : &rest_->element_spaces[i];
  }

 private:
  // The first entry per field, and per field and occurrence.
  struct FirstOf {
    std::unordered_map<std::string_view, size_t> any;
    std::unordered_map<std::string_view, std::unordered_map<size_t, size_t>> at;
    template <class V>
    void Build(const V& v) {
      for (size_t i = 0; i < v.size(); ++i) {
        any.try_emplace(v[i].field, i);
        at[v[i].field].try_emplace(v[i].occurrence, i);
      }
    }
    size_t Find(std::string_view field, size_t occurrence, bool any_occurrence) const {
      if (any_occurrence) {
        auto it = any.find(field);
        return it == any.end() ? kNone : it->second;
      }
      auto it = at.find(field);
      if (it == at.end()) return kNone;
      auto k = it->second.find(occurrence);
      return k == it->second.end() ? kNone : k->second;
    }
  };

  const Unmodelled* rest_;
  std::unordered_map<std::string_view, std::vector<const Unmodelled::Element*>> after_;
  std::unordered_set<std::string_view> names_;
  FirstOf attributes_, spaces_;
};

void WriteScalarElement(Writer& w, std::string_view name, std::string_view text,
                        const KeptIndex& kept, std::string_view local, size_t occurrence,
                        bool any_occurrence) {
  w.Start(name);
  if (const auto* ea = kept.Attributes(local, occurrence, any_occurrence)) {
    for (const auto& [k, v] : ea->attributes) {
      if (!w.HasAttribute(k)) w.Attribute(k, v);
    }
  }
  if (const auto* es = kept.Space(local, occurrence, any_occurrence))
    w.InSpace(es->space, es->prefix);
  w.Text(text);
  w.End();
}

// The fields in the order they are written: the table's, except that the fields the read
// document had fill their places in the document's order.
std::vector<size_t> WriteOrder(const RecordType& t, const Unmodelled* rest) {
  std::vector<size_t> order(t.fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (rest == nullptr || rest->order.size() < 2) return order;
  auto rank = [&](size_t i) -> size_t {
    if (!IsElement(t.fields[i])) return kNone;
    const std::string_view local = LocalName(t.fields[i].name);
    for (size_t k = 0; k < rest->order.size(); ++k) {
      if (rest->order[k] == local) return k;
    }
    return kNone;
  };
  std::vector<size_t> slots, read;
  for (size_t i = 0; i < order.size(); ++i) {
    if (rank(i) != kNone) {
      slots.push_back(i);
      read.push_back(i);
    }
  }
  std::stable_sort(read.begin(), read.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
  for (size_t k = 0; k < slots.size(); ++k) order[slots[k]] = read[k];
  return order;
}

// The field's flags, with kAlways when the record was read from a document that had it.
unsigned FlagsOf(const FieldInfo& f, const Unmodelled* rest) {
  if (rest == nullptr || rest->present.empty() || (f.flags & kAlways) != 0) return f.flags;
  const std::string_view local = LocalName(f.name);
  for (const std::string_view p : rest->present) {
    if (p == local) return f.flags | kAlways;
  }
  return f.flags;
}

// True when a written-only element field is left out because a kept element has its local
// name (the element as read goes back instead); one kept beside the field's own does not count.
bool KeptInstead(const FieldInfo& f, const KeptIndex& kept) {
  if (f.kind != Kind::kElem || !WriteOnly(f) || kept.rest() == nullptr) return false;
  return kept.Names(LocalName(f.name));
}

// True when the field has something to write (an attribute or element of its name).
bool Writes(const void* rec, const FieldInfo& f, const KeptIndex& kept) {
  const Unmodelled* rest = kept.rest();
  const void* m = MemberOf(rec, f);
  switch (f.type) {
    case Type::kRecord: return f.ops->get(m) != nullptr;
    case Type::kRecordList:
    case Type::kStringList: return f.ops->size(m) != 0;
    case Type::kRest:
    case Type::kName: return false;
    default: break;
  }
  return f.kind != Kind::kText && FormatScalar(rec, f, FlagsOf(f, rest)) && !KeptInstead(f, kept);
}

// The name an attribute field is written under: the prefixed name it was read with, if any.
std::string_view AttributeName(const FieldInfo& f, const Unmodelled* rest) {
  if (rest != nullptr) {
    for (const auto& [field, read] : rest->attribute_names) {
      if (field == f.name) return read;
    }
  }
  return f.name;
}

void EncodeRecord(Writer& w, std::string_view name, const RecordType& t, const void* rec) {
  const Unmodelled* rest = t.rest != nullptr ? &At<Unmodelled>(rec, *t.rest) : nullptr;
  if (t.own_name != nullptr) {
    const auto& own = At<ElementName>(rec, *t.own_name);
    if (!own.name.empty()) name = own.name;
  }
  struct Unbind {
    Writer& w;
    const Declarations* previous;
    ~Unbind() { w.Bind(previous); }
  } unbind{w, w.Bind(&t.bindings)};
  const KeptIndex kept(rest);
  w.Start(name);
  for (const FieldInfo& f : t.fields) {
    if (f.kind != Kind::kAttr || !IsScalar(f.type)) continue;
    auto text = FormatScalar(rec, f, FlagsOf(f, rest));
    // A prefix cannot be bound to no namespace (no reader takes xmlns:p=""): an empty prefix
    // declaration is left out, also where the field is always written, and the prefix gets
    // the record's binding where it is used.
    if (text && text->empty() && IsDeclaration(f.name) && f.name != std::string_view("xmlns"))
      continue;
    if (text) w.Attribute(AttributeName(f, rest), Masked(*text, f.flags, w.mask()));
  }
  if (rest != nullptr) {
    // A declaration or attribute the record now writes itself is not written twice.
    for (const auto& [attr, value] : rest->attributes) {
      if (!w.HasAttribute(attr)) w.Attribute(attr, value);
    }
    if (rest->space) w.InSpace(*rest->space, rest->prefix);
    w.Declare(rest->scope);
  }
  // The prefixes of the record's own name and of the names of the fields it writes, bound here
  // when nothing in scope binds them, so that its children need no declarations of their own.
  w.BindPrefix(PrefixOf(name));
  for (const FieldInfo& f : t.fields) {
    if (!PrefixOf(f.name).empty() && !IsDeclaration(f.name) && Writes(rec, f, kept))
      w.BindPrefix(PrefixOf(f.name));
  }
  kept.Emit(w, "", 0, kNone);
  for (const size_t i : WriteOrder(t, rest)) {
    const FieldInfo& f = t.fields[i];
    if (f.kind == Kind::kText) {
      if (auto text = FormatScalar(rec, f, f.flags | kAlways))
        w.Text(Masked(*text, f.flags, w.mask()));
      continue;
    }
    if (!IsElement(f)) continue;
    const std::string_view local = LocalName(f.name);
    const bool anchor = t.anchor[i];
    if (KeptInstead(f, kept)) {
      if (anchor) kept.Emit(w, local, 0, kNone);
      continue;
    }
    const void* m = MemberOf(rec, f);
    switch (f.type) {
      case Type::kRecord:
        if (const void* child = f.ops->get(m)) EncodeRecord(w, f.name, f.ops->type(), child);
        if (anchor) kept.Emit(w, local, 0, kNone);
        break;
      case Type::kRecordList:
      case Type::kStringList: {
        const size_t count = f.ops->size(m);
        for (size_t k = 0; k < count; ++k) {
          const void* item = f.ops->at(m, k);
          if (f.type == Type::kRecordList) {
            if (item != nullptr) EncodeRecord(w, f.name, f.ops->type(), item);
          } else {
            WriteScalarElement(w, f.name,
                               Masked(*static_cast<const std::string*>(item), f.flags, w.mask()),
                               kept, local, k, false);
          }
          if (anchor) kept.Emit(w, local, k, k + 1);
        }
        if (anchor) kept.Emit(w, local, count, kNone);
        break;
      }
      default:
        if (auto text = FormatScalar(rec, f, FlagsOf(f, rest)))
          WriteScalarElement(w, f.name, Masked(*text, f.flags, w.mask()), kept, local, 0, true);
        if (anchor) kept.Emit(w, local, 0, kNone);
        break;
    }
  }
  if (rest != nullptr) {
    // Kept elements that followed an element this record has no field for (a record converted
    // to another form) go last rather than nowhere.
    for (const auto& e : rest->elements) {
      if (!e.after.empty() && !HasFieldNamed(t, e.after)) w.Kept(e);
    }
  }
  w.End();
}

}  // namespace

RecordType MakeRecordType(const char* element, bool strict, std::initializer_list<FieldInfo> f) {
  RecordType t;
  t.element = element;
  t.strict = strict;
  t.fields.assign(f.begin(), f.end());
  t.anchor.assign(t.fields.size(), false);
  std::unordered_set<std::string> prefixes;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& fi = t.fields[i];
    if (fi.kind == Kind::kRest && t.rest == nullptr) t.rest = &t.fields[i];
    if (fi.kind == Kind::kName && t.own_name == nullptr) t.own_name = &t.fields[i];
    if (!PrefixOf(fi.name).empty() && !IsDeclaration(fi.name)) prefixes.emplace(PrefixOf(fi.name));
    if (!IsElement(fi)) continue;
    bool last = true;
    for (size_t j = i + 1; j < t.fields.size(); ++j) {
      if (IsElement(t.fields[j]) && LocalName(t.fields[j].name) == LocalName(fi.name)) last = false;
    }
    t.anchor[i] = last;
  }
  t.prefixes.assign(prefixes.begin(), prefixes.end());
  std::sort(t.prefixes.begin(), t.prefixes.end());
  return t;
}

Error DecodeAs(std::string_view body, const RecordType& type, void* rec, const Limits& limits) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (auto err = detail::Parse(body, doc, root, limits, true)) return err;
  if (auto err = detail::CheckPrefixes(root, body)) return err;
  if (type.strict) {
    const std::string_view want = LocalName(type.element);
    const std::string_view have = LocalName(root.name());
    if (want != have) {
      return Error::New("expected element type <" + std::string(want) + "> but have <" +
                        std::string(have) + ">");
    }
  }
  Scope scope;
  return DecodeInto(root, type, rec, scope);
}

std::string EncodeAs(const RecordType& type, const void* rec, const WriteOptions& options,
                     std::string_view name) {
  if (name.empty() && type.element != nullptr) name = type.element;
  Writer w(options);
  EncodeRecord(w, name, type, rec);
  return w.Take();
}

}  // namespace tolvo::lib::xmlrec
