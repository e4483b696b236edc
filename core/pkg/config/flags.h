// The flag processor: component command lines from the configuration's flag maps.
//
// Each component has a map under "tolvo" whose name ends in "_flag". An entry is either the
// whole flag text ("--v=1") or a multi-valued flag: {flag: "--feature-gates=", values: {name:
// text, or name: {value: text, order: text}}}. Values are joined with "," in the byte order of
// their order keys (the value name when no order is given), so a configuration can add, replace
// or drop one value without restating the others.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/value/value.h"

namespace tolvo::config {

struct FlagValue {
  std::string Value;
  std::string Order;
  friend bool operator==(const FlagValue&, const FlagValue&) = default;
};

struct Flag {
  std::string
      Flag;  // the flag as written; for a multi-valued flag the text up to and including "="
  std::optional<std::map<std::string, FlagValue>> Values;  // absent for a single-valued flag
  friend bool operator==(const struct Flag&, const struct Flag&) = default;
};

using FlagMap = std::map<std::string, Flag>;

// Reads every entry of the configuration map into the flag map (replacing entries of the same
// name). A value that is not a map leaves the flag map unchanged.
FlagMap& AppendConfigFlags(FlagMap& flags, const lib::value::Value& config);
// Sets the entry (its name derived from the flag when empty) to a single-valued flag.
FlagMap& AppendFlag(FlagMap& flags, std::string name, const std::string& flag);
// Adds or replaces one value of a multi-valued flag; empty names are derived from the flag and
// the value, an empty order keeps the value's earlier order or becomes the value name.
FlagMap& AppendFlagValue(FlagMap& flags, std::string name, const std::string& flag,
                         std::string value_name, const std::string& value,
                         const std::string& order);
// The flags whose key (ExtractFlagKey) equals the switch exactly.
std::vector<Flag> FindFlagsBySwitch(const FlagMap& flags, std::string_view flag_switch);
// The command-line arguments: entries in name order, except those of the order list, which
// come last in the list's order; entries that render empty are left out.
std::vector<std::string> GenerateFlags(const FlagMap& flags, const std::vector<std::string>& order);

// One entry of the configuration form.
Flag ReadFlag(const lib::value::Value& entry);
// Renders one flag.
std::string GenerateFlag(const Flag& flag);
// The key of a flag text: the text after the leading dashes up to the first "=" ("" when the
// text does not match "^-*([^=]*)(=.*)?$").
std::string ExtractFlagKey(std::string_view flag);
// The key with every character other than a letter, digit or "_" written "_", lower-cased.
std::string NormalizeFlagKey(std::string_view flag);

}  // namespace tolvo::config
