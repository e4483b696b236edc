// Rendering of template expressions inside configuration values.
#include "core/pkg/config/internal.h"
#include "lib/gotemplate/filters.h"
#include "lib/gotemplate/gotemplate.h"

namespace tolvo::config::internal {

Result<std::optional<std::string>> RenderText(const std::string& text, const Value& data,
                                              size_t* steps_left) {
  if (text.size() > kMaxTemplateSource) {
    return Fail(Error::New("holds more than " + std::to_string(kMaxTemplateSource) +
                           " bytes of template source"));
  }
  const auto out_of_steps = [] {
    return Error::New("expansions take more than " + std::to_string(kMaxExpandStepsTotal) +
                      " steps in all");
  };
  // The parse is paid for before it runs.
  const size_t parse = text.size() * kParseStepsPerByte;
  if (parse > *steps_left) return Fail(out_of_steps());
  *steps_left -= parse;
  lib::gotemplate::Template t("t");
  t.Funcs(lib::gotemplate::FilterFuncs());
  t.SetOutputLimit(kMaxExpandedValue);
  t.SetMemoryLimit(kMaxExpandMemory);
  const size_t limit = std::min(kMaxExpandSteps, *steps_left);
  // A limit of 0 would mean none: an execution's first step needs one.
  if (limit == 0) return Fail(out_of_steps());
  t.SetStepLimit(limit);
  if (Error e = t.Parse(text)) {
    // The text itself may hold a secret: only the cause is logged.
    Logger().Debugf("Error (ignored) when processing template string: %v", e);
    return std::optional<std::string>();
  }
  std::string out;
  size_t steps = 0;
  const Error e = t.Execute(out, data, &steps);
  *steps_left -= std::min(steps, *steps_left);
  if (e) {
    if (e.IsHere(lib::errors::kTooLarge)) {
      // The engine's text names the template's own words, which may be secret: ours does not.
      const std::string_view m = e.Message();
      if (m.ends_with("steps")) {
        if (limit < kMaxExpandSteps) return Fail(out_of_steps());
        return Fail(
            Error::New("takes more than " + std::to_string(kMaxExpandSteps) + " steps to expand"));
      }
      if (m.find("values held at once") != std::string_view::npos) {
        return Fail(Error::New("holds more than " + std::to_string(kMaxExpandMemory) +
                               " bytes of values at once while it expands"));
      }
      return Fail(
          Error::New("expands to more than " + std::to_string(kMaxExpandedValue) + " bytes"));
    }
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace tolvo::config::internal
