#include "lib/json/json.h"
#include "lib/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::lib::json {

namespace {

using value::Kind;
using value::List;
using value::Map;

constexpr size_t kMaxDepth = 10000;

// Decodes one UTF-8 rune; returns false for an invalid byte (width 1) as Go's
// utf8.DecodeRuneInString reports RuneError with size 1.
bool DecodeRune(std::string_view s, size_t i, char32_t* r, size_t* width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (c < 0x80) {
    *r = c;
    return true;
  }
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return false;
  char32_t v = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    v = (v << 6) | (d & 0x3F);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return false;
  }
  *r = v;
  *width = n;
  return true;
}

// Replaces every invalid UTF-8 byte by U+FFFD, as Go's decoder does inside strings.
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t w;
    if (DecodeRune(s, i, &r, &w)) {
      out.append(s.substr(i, w));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += w;
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t w;
    if (!DecodeRune(s, i, &r, &w)) return false;
    i += w;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; k++) {
    int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Go reads an escaped UTF-16 surrogate that is not part of a pair as U+FFFD; nlohmann-json
// refuses it. Rewrites such escapes inside strings to "\ufffd" before parsing.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      i++;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      i++;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      i++;
      continue;
    }
    int unit = EscapedUnit(s, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    // Any other escape: copy the backslash and the escaped character.
    out.append(s.substr(i, 2));
    i += 2;
  }
  return out;
}

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(bool go_numbers) : go_numbers_(go_numbers) {}

  bool null() override { return Add(Value()); }
  bool boolean(bool b) override { return Add(Value(b)); }
  bool number_integer(number_integer_t i) override {
    if (go_numbers_) return Add(Value(static_cast<double>(i)));
    return Add(Value(static_cast<long long>(i)));
  }
  bool number_unsigned(number_unsigned_t u) override {
    if (!go_numbers_ && u <= static_cast<uint64_t>(INT64_MAX))
      return Add(Value(static_cast<long long>(u)));
    return Add(Value(static_cast<double>(u)));
  }
  bool number_float(number_float_t d, const string_t& text) override {
    if (!std::isfinite(d)) {
      error_ = "json: cannot unmarshal number " + text + " into Go value of type float64";
      return false;
    }
    return Add(Value(d));
  }
  bool string(string_t& s) override { return Add(Value(std::move(s))); }
  bool binary(binary_t&) override {
    error_ = "json: unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) override { return Open(Value(Map{})); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(List{})); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the id.
    std::string msg = ex.what();
    if (size_t p = msg.find("] "); p != std::string::npos && msg.rfind("[json.exception", 0) == 0)
      msg = msg.substr(p + 2);
    error_ = "json: " + msg;
    return false;
  }

  const std::string& error() const { return error_; }
  Value& result() { return result_; }

 private:
  bool Add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (stack_.back().IsMap()) {
      stack_.back().MutMap()[keys_.back()] = std::move(v);
    } else {
      stack_.back().MutList().push_back(std::move(v));
    }
    return true;
  }
  bool Open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Add(std::move(v));
  }

  bool go_numbers_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value result_;
  std::string error_;
};

Result<Value> ParseWith(std::string_view text, bool go_numbers) {
  std::string clean = ValidUtf8(text) ? std::string(text) : SanitizeUtf8(text);
  if (clean.find("\\u") != std::string::npos) clean = ReplaceLoneSurrogates(clean);
  Builder builder(go_numbers);
  try {
    bool ok = nlohmann::json::sax_parse(clean, &builder, nlohmann::json::input_format_t::json, true,
                                        false);
    if (!ok) {
      return Fail(Error::New(builder.error().empty() ? std::string("json: cannot parse the text")
                                                     : builder.error()));
    }
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
  return std::move(builder.result());
}

const char kHex[] = "0123456789abcdef";

void EncodeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (safe) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      i++;
      start = i;
      continue;
    }
    char32_t r;
    size_t w;
    if (!DecodeRune(s, i, &r, &w)) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += w;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Writes a value; `indent` null for the compact form.
class Writer {
 public:
  Writer(std::string_view prefix, std::string_view indent, bool pretty,
         const KeyOrder* order = nullptr)
      : prefix_(prefix), indent_(indent), pretty_(pretty), order_(order) {}

  bool Write(const Value& v, size_t depth) {
    switch (v.kind()) {
      case Kind::kNull: out_ += "null"; return true;
      case Kind::kBool: out_ += v.AsBool() ? "true" : "false"; return true;
      case Kind::kInt: out_ += std::to_string(v.AsInt()); return true;
      case Kind::kDouble: {
        double d = v.AsDouble();
        if (!std::isfinite(d)) {
          if (unsupported_.empty())
            unsupported_ = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
          out_ += "null";
          return false;
        }
        out_ += FormatFloat(d);
        return true;
      }
      case Kind::kString: EncodeString(out_, v.AsString()); return true;
      case Kind::kList: {
        const List& l = v.AsList();
        out_.push_back('[');
        bool ok = true;
        for (size_t i = 0; i < l.size(); i++) {
          if (i > 0) out_.push_back(',');
          NewLine(depth + 1);
          ok = Write(l[i], depth + 1) && ok;
        }
        if (!l.empty()) NewLine(depth);
        out_.push_back(']');
        return ok;
      }
      case Kind::kMap: {
        const Map& m = v.AsMap();
        out_.push_back('{');
        bool ok = true;
        bool first = true;
        auto member = [&](const std::string& k, const Value& e) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          EncodeString(out_, k);
          out_.push_back(':');
          if (pretty_) out_.push_back(' ');
          path_.push_back(k);
          ok = Write(e, depth + 1) && ok;
          path_.pop_back();
        };
        if (order_ != nullptr && *order_) {
          // Record fields first, in the caller's order; the other members after them.
          std::unordered_set<std::string_view> done;
          for (const std::string& field : (*order_)(path_)) {
            auto it = m.find(field);
            if (it != m.end() && done.insert(it->first).second) member(it->first, it->second);
          }
          for (const auto& [k, e] : m) {
            if (done.count(k) == 0) member(k, e);
          }
        } else {
          for (const auto& [k, e] : m) member(k, e);
        }
        if (!m.empty()) NewLine(depth);
        out_.push_back('}');
        return ok;
      }
    }
    return true;
  }

  std::string& out() { return out_; }
  const std::string& unsupported() const { return unsupported_; }

 private:
  void NewLine(size_t depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(prefix_);
    for (size_t i = 0; i < depth; i++) out_.append(indent_);
  }

  std::string_view prefix_, indent_;
  bool pretty_;
  const KeyOrder* order_;
  std::vector<std::string> path_;
  std::string out_;
  std::string unsupported_;
};

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWith(text, false); }
Result<Value> ParseGo(std::string_view text) { return ParseWith(text, true); }

std::string FormatFloat(double f) {
  // encoding/json: the shortest 'f' form, or 'e' for very small and very large magnitudes with
  // a one-digit negative exponent written without its zero ("1e-07" becomes "1e-7").
  const double a = std::fabs(f);
  const char fmt = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  std::string s = gofmt::FormatFloat(f, fmt, -1, 64);
  if (fmt == 'e') {
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

Result<std::string> Marshal(const Value& v) {
  Writer w("", "", false);
  if (!w.Write(v, 0)) return Fail(Error::New("json: unsupported value: " + w.unsupported()));
  return std::move(w.out());
}

std::string Encode(const Value& v) {
  Writer w("", "", false);
  w.Write(v, 0);
  return std::move(w.out());
}

std::string EncodeIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  Writer w(prefix, indent, true);
  w.Write(v, 0);
  return std::move(w.out());
}

std::string Encode(const Value& v, const KeyOrder& order) {
  Writer w("", "", false, &order);
  w.Write(v, 0);
  return std::move(w.out());
}

std::string EncodeIndent(const Value& v, std::string_view prefix, std::string_view indent,
                         const KeyOrder& order) {
  Writer w(prefix, indent, true, &order);
  w.Write(v, 0);
  return std::move(w.out());
}

}  // namespace tolvo::lib::json
