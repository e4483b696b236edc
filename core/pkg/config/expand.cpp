// Rendering of template expressions inside configuration values.
#include "core/pkg/config/internal.h"
#include "lib/gotemplate/filters.h"
#include "lib/gotemplate/gotemplate.h"

namespace tolvo::config::internal {


Result<std::string> RenderText(const std::string& text, const Value& data) {
  lib::gotemplate::Template t("t");
  t.Funcs(lib::gotemplate::FilterFuncs());
  if (Error e = t.Parse(text)) {
    // The text itself may hold a secret: only the cause is logged.
    Logger().Debugf("Error (ignored) when processing template string: %v", e);
    return Fail(e);
  }
  return t.Render(data);
}

}  // namespace tolvo::config::internal
