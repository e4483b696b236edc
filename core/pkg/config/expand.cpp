// Rendering of template expressions inside configuration values.
#include <algorithm>

#include "core/pkg/config/internal.h"
#include "lib/gotemplate/gotemplate.h"

namespace tolvo::config::internal {

namespace {

using lib::gotemplate::Func;
using lib::gotemplate::FuncMap;
using lib::gotemplate::ParamType;

std::string TrimSpace(std::string_view s) {
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

const FuncMap& Filters() {
  static const FuncMap filters = [] {
    FuncMap m;
    // X | default Y: Y when X is false, empty or zero; an absent X stays absent.
    m["default"] = Func{{ParamType::kAny, ParamType::kAny}, false, [](std::span<const Value> a) -> Result<Value> {
                          const Value& fallback = a[0];
                          const Value& given = a[1];
                          if (given.IsNull()) return Value();
                          return given.Truthy() ? given : fallback;
                        }};
    m["trim"] = Func{{ParamType::kAny}, false, [](std::span<const Value> a) -> Result<Value> {
                       return Value(a[0].IsString() ? TrimSpace(a[0].AsString()) : std::string());
                     }};
    return m;
  }();
  return filters;
}

}  // namespace

Result<std::string> RenderText(const std::string& text, const Value& data) {
  lib::gotemplate::Template t("t");
  t.Funcs(Filters());
  if (Error e = t.Parse(text)) {
    // The text itself may hold a secret: only the cause is logged.
    Logger().Debugf("Error (ignored) when processing template string: %v", e);
    return Fail(e);
  }
  return t.Render(data);
}

}  // namespace tolvo::config::internal
