/*
 * Turns flag maps into command-line arguments. Entries enter a FlagMap either from configuration
 * values, through ReadFlag, or one at a time from program code, and a later entry replaces an
 * earlier one of the same name. Names left empty are derived by the same key extraction that the
 * lookup by switch uses, but normalised as well. Rendering comes last: GenerateFlags renders each
 * named entry with GenerateFlag and then arranges the texts. Nothing is kept between calls except
 * the two compiled patterns.
 */
#include "core/pkg/config/flags.h"

#include <re2/re2.h>

#include <algorithm>

#include "lib/registry/registry.h"

namespace tolvo::config {

namespace {

using lib::value::Value;

const RE2& KeyPattern() {
  static const RE2 re("^-*([^=]*)(=.*)?$");
  return re;
}
const RE2& NonKeyChar() {
  static const RE2 re("[^a-zA-Z0-9_]");
  return re;
}

}  // namespace

// Since "." does not match a newline, a text with a line break after its first "=" does not match
// and gives "". "--v=1" gives "v".
std::string ExtractFlagKey(std::string_view flag) {
  std::string key;
  if (!RE2::FullMatch(flag, KeyPattern(), &key)) return "";
  return key;
}

// "--feature-gates=" becomes "feature_gates".
std::string NormalizeFlagKey(std::string_view flag) {
  std::string key = ExtractFlagKey(flag);
  RE2::GlobalReplace(&key, NonKeyChar(), "_");
  return lib::registry::ToLower(key);
}

Flag ReadFlag(const Value& entry) {
  Flag f;
  if (entry.IsString()) {
    f.Flag = entry.AsString();
    return f;
  }
  // An entry that is neither text nor a map gives an empty Flag, which GenerateFlags leaves out.
  if (!entry.IsMap()) return f;
  if (const Value* text = entry.Find("flag"); text != nullptr && text->IsString())
    f.Flag = text->AsString();
  const Value* values = entry.Find("values");
  if (values == nullptr || !values->IsMap()) return f;
  std::map<std::string, FlagValue> out;
  for (const auto& [name, v] : values->AsMap()) {
    if (name.empty()) continue;
    FlagValue fv;
    if (v.IsString()) {
      fv.Value = v.AsString();
    } else if (v.IsMap()) {
      if (const Value* x = v.Find("value"); x != nullptr && x->IsString()) fv.Value = x->AsString();
      if (const Value* o = v.Find("order"); o != nullptr && o->IsString()) fv.Order = o->AsString();
    }
    // Order is filled in here, so a later AppendFlagValue with an empty order finds this one and
    // keeps the position.
    if (fv.Order.empty()) fv.Order = name;
    out.emplace(name, std::move(fv));
  }
  f.Values = std::move(out);
  return f;
}

FlagMap& AppendConfigFlags(FlagMap& flags, const Value& config) {
  for (const auto& [name, entry] : config.AsMap()) flags[name] = ReadFlag(entry);
  return flags;
}

FlagMap& AppendFlag(FlagMap& flags, std::string name, const std::string& flag) {
  if (name.empty()) name = NormalizeFlagKey(flag);
  if (name.empty()) return flags;
  flags[name] = Flag{flag, std::nullopt};
  return flags;
}

FlagMap& AppendFlagValue(FlagMap& flags, std::string name, const std::string& flag,
                         std::string value_name, const std::string& value,
                         const std::string& order) {
  if (name.empty()) name = NormalizeFlagKey(flag);
  // The name comes from the part before "=", so "Foo=true" and "Foo=false" both become "foo" and
  // the later one replaces the earlier.
  if (value_name.empty()) value_name = NormalizeFlagKey(value);
  if (name.empty() || value_name.empty()) return flags;
  std::map<std::string, FlagValue> values;
  // The existing values are copied first because the whole entry is overwritten below, its flag
  // text included.
  if (auto it = flags.find(name); it != flags.end() && it->second.Values)
    values = *it->second.Values;
  std::string o = order;
  if (o.empty()) {
    if (auto v = values.find(value_name); v != values.end()) o = v->second.Order;
  }
  if (o.empty()) o = value_name;
  values[value_name] = FlagValue{value, o};
  flags[name] = Flag{flag, std::move(values)};
  return flags;
}

std::vector<Flag> FindFlagsBySwitch(const FlagMap& flags, std::string_view flag_switch) {
  std::vector<Flag> out;
  for (const auto& [name, f] : flags) {
    (void)name;
    // The switch is compared without dashes and before normalisation: "feature-gates" matches,
    // "feature_gates" does not.
    if (ExtractFlagKey(f.Flag) == flag_switch) out.push_back(f);
  }
  return out;
}

std::string GenerateFlag(const Flag& flag) {
  if (!flag.Values || flag.Values->empty() || flag.Flag.empty()) return flag.Flag;
  std::vector<std::pair<std::string, std::string>> kept;  // order, value; name order for ties
  for (const auto& [name, v] : *flag.Values) {
    if (name.empty() || v.Value.empty()) continue;
    kept.emplace_back(v.Order.empty() ? name : v.Order, v.Value);
  }
  // Order keys compare as text, so "10" sorts before "9". The stable sort leaves equal keys in
  // name order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = flag.Flag;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ',';
    out += kept[i].second;
  }
  return out;
}

std::vector<std::string> GenerateFlags(const FlagMap& flags,
                                       const std::vector<std::string>& order) {
  std::vector<std::string> out;
  std::map<std::string, std::string> rendered;
  for (const auto& [name, f] : flags) {
    if (!name.empty()) rendered[name] = GenerateFlag(f);
  }
  for (const auto& [name, text] : rendered) {
    if (std::find(order.begin(), order.end(), name) != order.end()) continue;
    if (!text.empty()) out.push_back(text);
  }
  // Names without an entry are skipped; a name listed twice is emitted twice.
  for (const auto& name : order) {
    if (name.empty()) continue;
    auto it = rendered.find(name);
    if (it != rendered.end() && !it->second.empty()) out.push_back(it->second);
  }
  return out;
}

}  // namespace tolvo::config
