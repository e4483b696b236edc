#include "lib/xmlrec/xmlrec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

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

std::string_view Masked(std::string_view value, unsigned flags, bool mask) {
  if (mask && (flags & kSecret) != 0 && !value.empty()) return "*****";
  return value;
}

void Writer::NewLine(size_t depth) {
  if (options_.prefix.empty() && options_.indent.empty()) return;
  if (!first_line_) out_ += '\n';
  first_line_ = false;
  out_ += options_.prefix;
  for (size_t i = 0; i < depth; ++i) out_ += options_.indent;
}

void Writer::CloseStartTag() {
  if (start_open_) {
    out_ += '>';
    start_open_ = false;
  }
}

void Writer::Start(std::string_view name) {
  CloseStartTag();
  attributes_.clear();
  NewLine(depth_);
  out_ += '<';
  out_ += name;
  start_open_ = true;
  had_child_ = false;
  ++depth_;
}

void Writer::Attribute(std::string_view name, std::string_view value) {
  attributes_.emplace_back(name);
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  AppendEscaped(out_, value);
  out_ += '"';
}

void Writer::Text(std::string_view text) {
  CloseStartTag();
  AppendEscaped(out_, text);
}

bool Writer::HasAttribute(std::string_view name) const {
  return std::find(attributes_.begin(), attributes_.end(), name) != attributes_.end();
}

void Writer::Raw(std::string_view xml) {
  CloseStartTag();
  NewLine(depth_);
  out_ += xml;
  had_child_ = true;
}

void Writer::End(std::string_view name) {
  CloseStartTag();
  --depth_;
  if (had_child_) NewLine(depth_);
  out_ += "</";
  out_ += name;
  out_ += '>';
  had_child_ = true;  // the enclosing element now has a child element
}

// Checks the raw text before a tree is built: no document type declaration, element nesting
// and the number of elements and attributes within bounds. What is malformed is left to the
// parser; this only has to count well-formed input correctly.
Error Prescan(std::string_view s, const Limits& limits) {
  size_t depth = 0;
  size_t items = 0;
  const size_t max_items = limits.max_items;
  auto skip_past = [&](size_t from, std::string_view end) {
    const size_t at = s.find(end, from);
    return at == std::string_view::npos ? s.size() : at + end.size();
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      const size_t next = s.find('<', i);
      i = next == std::string_view::npos ? s.size() : next;
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_past(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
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
      char quote = 0;
      size_t j = i + 1;
      ++items;
      for (; j < s.size(); ++j) {
        const char c = s[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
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

Error Parse(std::string_view body, pugi::xml_document& doc, pugi::xml_node& root,
            const Limits& limits) {
  if (body.size() > limits.max_bytes) {
    return Error::New("XML document larger than " + std::to_string(limits.max_bytes) + " bytes")
        .WithKind(errors::kTooLarge);
  }
  if (auto err = Prescan(body, limits)) return err;
  // parse_default without parse_wconv_attribute (which would turn tabs and line ends inside
  // attribute values into blanks), plus parse_ws_pcdata (a text of blanks stays blanks) and
  // parse_doctype (so that a declaration the scan missed is seen and refused).
  const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                         pugi::parse_ws_pcdata | pugi::parse_doctype;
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
      return {};
    }
  }
  return Error::New("EOF");
}

std::string RawXml(pugi::xml_node n) {
  std::ostringstream out;
  n.print(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

std::string NamespaceOf(pugi::xml_node n) {
  const std::string_view name = n.name();
  const size_t colon = name.find(':');
  const std::string attr = colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()
                               ? std::string("xmlns")
                               : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node at = n; at && at.type() == pugi::node_element; at = at.parent()) {
    if (pugi::xml_attribute a = at.attribute(attr.c_str())) return a.value();
  }
  return "";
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
}  // namespace tolvo::lib::xmlrec
