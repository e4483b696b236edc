// The flags of one invoked command as the configuration loader sees them.
//
// A FlagSet is a plain snapshot taken after the command line was parsed: the command's own
// flags merged with the persistent flags it inherits from the commands above it (an inner flag
// hides an outer one of the same name). For each flag it answers whether the command has it,
// its value (the default when it was not given) and whether it was given on the command line.
// It knows nothing of the parser, so tests of the loader build one by hand with Add().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::cmd {

enum class FlagKind { kBool, kString, kInt, kUint32, kStringList };

// The type name of a kind as the help texts print it ("bool", "string", "int", "uint32",
// "strings").
std::string_view FlagKindName(FlagKind kind);

struct Flag {
  std::string name;       // long name without dashes: "read-only-port"
  std::string shorthand;  // one letter or empty
  FlagKind kind = FlagKind::kString;
  std::string usage;
  // Current value: bool, int (also for uint32), string, or a list of strings. Equals the
  // default when the flag was not given.
  lib::value::Value value;
  lib::value::Value default_value;
  bool changed = false;  // given on the command line
};

class FlagSet {
 public:
  // Adds a flag; a flag of the same name already present is replaced.
  void Add(Flag flag);

  bool Has(std::string_view name) const { return Lookup(name) != nullptr; }
  // The flag, or nullptr when the command has none of that name.
  const Flag* Lookup(std::string_view name) const;
  // True when the flag exists and was given on the command line.
  bool Changed(std::string_view name) const;
  // The flag's value; null when the command has no such flag.
  lib::value::Value Get(std::string_view name) const;

  // Typed reads; a missing flag or one of another kind is an error.
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  // Int and uint32 flags.
  Result<int64_t> GetInt(std::string_view name) const;
  Result<std::vector<std::string>> GetStringList(std::string_view name) const;

  // All flags in name order.
  const std::vector<Flag>& Flags() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Result<const Flag*> Typed(std::string_view name, FlagKind kind, std::string_view want) const;
  std::vector<Flag> flags_;  // sorted by name
};

}  // namespace tolvo::cmd
