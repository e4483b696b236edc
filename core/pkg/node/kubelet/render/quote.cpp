/*
 * Turns values into text that stays one word or one value in a target syntax, working byte by
 * byte. QuoteFuncs offers the quoters to templates: each entry first reduces its argument to text
 * with TextOf, then hands that text to its quoter. The INI quoter and the inline unitEscape can
 * refuse a byte, so they return a Result whose error goes back to the template engine.
 */
#include "core/pkg/node/kubelet/render/quote.h"

#include <cstdio>

#include "core/pkg/utils/shell.h"
#include "lib/gofmt/gofmt.h"
#include "lib/json/json.h"

namespace tolvo::kubelet::render {
namespace {

using lib::gotemplate::Func;
using lib::gotemplate::FuncMap;
using lib::gotemplate::ParamType;
using lib::value::Value;

// A null gives the empty text, so a quoter still writes a complete value for it: UnitQuote returns
// a pair of quotes with nothing between them.
std::string TextOf(const Value& v) {
  if (v.IsNull()) return "";
  if (v.IsString()) return v.AsString();
  return lib::gofmt::Sprintf("%v", v);
}

// Two digits suffice because c is unsigned: 0x1b becomes the four characters \x1b, which fit the
// buffer with the terminator.
void Hex(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

// fn is captured by value, so the Func stays usable after this returns. args[0] is read without a
// size check and relies on the single declared parameter.
Func TextFunc(std::string (*fn)(std::string_view)) {
  return Func{{ParamType::kAny}, false, [fn](std::span<const Value> args) -> Result<Value> {
                return Value(fn(TextOf(args[0])));
              }};
}

}  // namespace

std::string UnitQuote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up, such as UTF-8 sequences, out of the test for
  // values below 0x20; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // systemd expands % specifiers and $ variables even inside double quotes, so both are
      // doubled to come out as literal characters.
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          Hex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string JSONQuote(std::string_view text) { return lib::json::Encode(Value(std::string(text))); }

Result<std::string> INIQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // No escape of the INI readers carries it, and raw it may end the line or the file.
        if (c < 0x20 || c == 0x7f) {
          return Fail(Error::New(lib::gofmt::Sprintf(
              "control character U+%04X cannot be written in an INI value", static_cast<int>(c))));
        }
        out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

const FuncMap& QuoteFuncs() {
  static const FuncMap funcs = [] {
    FuncMap m;
    m["shellQuote"] = TextFunc(+[](std::string_view s) { return utils::QuoteArgumentForShell(s); });
    m["unitQuote"] = TextFunc(&UnitQuote);
    m["jsonQuote"] = TextFunc(&JSONQuote);
    // Built by hand because TextFunc takes functions that return a plain string, and INIQuote can
    // fail.
    m["iniQuote"] =
        Func{{ParamType::kAny}, false, [](std::span<const Value> args) -> Result<Value> {
               auto quoted = INIQuote(TextOf(args[0]));
               if (!quoted) return Fail(quoted.error());
               return Value(std::move(*quoted));
             }};
    m["unitEscape"] =
        Func{{ParamType::kAny}, false, [](std::span<const Value> args) -> Result<Value> {
               std::string s = TextOf(args[0]);
               std::string out;
               for (unsigned char c : s) {
                 if (c < 0x20 || c == 0x7f) {
                   return Fail(Error::New("control character in a unit setting"));
                 }
                 // A second percent goes in front, so a%b becomes a%%b. Quotes and backslashes
                 // pass as they are, since this text is not wrapped in quotes.
                 if (c == '%') out += '%';
                 out += static_cast<char>(c);
               }
               return Value(std::move(out));
             }};
    return m;
  }();
  return funcs;
}

}  // namespace tolvo::kubelet::render
