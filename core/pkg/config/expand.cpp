// Rendering of template expressions inside configuration values.
#include "core/pkg/config/internal.h"
#include "lib/gotemplate/filters.h"
#include "lib/gotemplate/gotemplate.h"

namespace tolvo::config::internal {

Result<std::optional<std::string>> RenderText(const std::string& text, const Value& data) {
  lib::gotemplate::Template t("t");
  t.Funcs(lib::gotemplate::FilterFuncs());
  t.SetOutputLimit(kMaxExpandedValue);
  t.SetStepLimit(kMaxExpandSteps);
  if (Error e = t.Parse(text)) {
    // The text itself may hold a secret: only the cause is logged.
    Logger().Debugf("Error (ignored) when processing template string: %v", e);
    return std::optional<std::string>();
  }
  std::string out;
  if (Error e = t.Execute(out, data)) {
    if (e.IsHere(lib::errors::kTooLarge)) {
      // The engine's text names the template's own words, which may be secret: ours does not.
      const std::string_view m = e.Message();
      if (m.size() >= 5 && m.substr(m.size() - 5) == "steps") {
        return Fail(
            Error::New("takes more than " + std::to_string(kMaxExpandSteps) + " steps to expand"));
      }
      return Fail(
          Error::New("expands to more than " + std::to_string(kMaxExpandedValue) + " bytes"));
    }
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace tolvo::config::internal
