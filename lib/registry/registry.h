// The layered, case-insensitive key/value configuration registry.
//
// One tree of values (a map keyed by lower-case segments) plus a layer of bound command-line
// flags above it. Keys are dotted paths ("tolvo.fixed.var_lib_dir") and are looked up ignoring
// case. Documents merge into the tree by the kind rule:
//   - a key the tree lacks is added with its whole value;
//   - a map merged into a map merges recursively, and so does a null (a key left empty) as an
//     empty map;
//   - a value of the same kind replaces the tree's value (lists are replaced whole);
//   - a value of another kind (null, bool, int, float, string, list and map are all distinct
//     kinds) is ignored and the tree keeps its value; Merge reports the key.
// Reading follows Go's `cast` conversions (see the To* functions below), so that typed getters
// of texts, numbers, booleans, durations, lists and maps behave as the rest of the system
// expects.
//
// A Registry is a plain value: copying it copies the tree cheaply (maps and lists are shared and
// copied on write). It carries no lock; the owner serialises writers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::lib::registry {

using value::Kind;
using value::List;
using value::Map;
using value::Value;

// A command-line flag bound to a key. `value` is the flag's current value and `default_value`
// the value it has when not given, both already in the kind the registry hands out (see
// FlagValueFromText).
struct FlagBinding {
  Value value;
  Value default_value;
  bool changed = false;  // given on the command line
};

// The value of a flag from its type name and its text, as a bound flag is read: "bool" gives a
// boolean, the signed integer types ("int", "int8" .. "int64") an integer, "stringSlice" and
// "stringArray" a list of texts parsed as CSV from the text without its surrounding brackets
// ("[a,b]"), every other type (among them the unsigned ones) the text itself.
Value FlagValueFromText(std::string_view type, std::string_view text);

// A copy of the document with every map key lower-cased, at every depth, in maps nested in maps
// and in lists alike. When two keys of one map differ only in case, the one that sorts last by
// bytes wins (the map no longer knows their order in the document: a reader that must let the
// later one win lowers keys while parsing, as lib/yaml's ParseOptions.lower_keys does).
Value Lowercased(const Value& doc);

class Registry {
 public:
  Registry() = default;
  // A registry over the given tree (a map; anything else gives an empty tree). Keys are
  // lower-cased.
  explicit Registry(const Value& tree);

  // Replaces the whole tree by the document (a map; anything else empties the tree).
  void Replace(const Value& doc);
  // Merges the document into the tree by the kind rule. Returns the dotted keys whose values
  // were ignored because their kind differs from the tree's, in the order met.
  std::vector<std::string> Merge(const Value& doc);

  // Binds a flag to a key (replacing an earlier binding of the key).
  void BindFlag(std::string_view key, FlagBinding binding);

  // The raw value at the key: a given flag, else the tree's non-null value, else a bound flag's
  // default; null when there is none. A key that names a map returns the tree's sub-tree.
  Value Get(std::string_view key) const;
  // The value Get gives, without a copy: it points into the registry and stays valid until the
  // registry next changes; nullptr where Get gives null for want of any value.
  const Value* Find(std::string_view key) const;
  bool IsSet(std::string_view key) const { return !Get(key).IsNull(); }

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  // Nanoseconds.
  int64_t GetDuration(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  Map GetStringMap(std::string_view key) const;
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view key) const;

  // Every leaf key as a dotted path (null leaves included, empty maps have no leaves), plus the
  // keys of bound flags, sorted by bytes. Each key is built whole, so this costs the bytes of
  // every leaf's path: a walk over a large tree that needs no keys goes over Tree() instead.
  std::vector<std::string> AllKeys() const;
  // A snapshot of every leaf value (through Get, so bound flags count) as a nested tree of maps;
  // null leaves and maps without leaves are left out.
  Value AllSettings() const;
  // A registry over the sub-tree at the key (empty, with ok false, when it is not a map).
  Registry Sub(std::string_view key, bool* ok = nullptr) const;
  // The names of the entries of the map at the key, sorted by bytes; empty when it is no map.
  std::vector<std::string> SortedKeys(std::string_view key) const;

  const Value& Tree() const { return tree_; }

 private:
  Value tree_ = Value(Map{});
  std::map<std::string, FlagBinding, std::less<>> flags_;
};

// ---- Go conversions (the `cast` library's rules) ----

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// Go's strconv.ParseInt(s, base, 64); base 0 takes the base from a prefix (0x, 0o, 0b, or a
// leading 0 for octal) and allows "_" between digits.
Result<int64_t> ParseInt(std::string_view s, int base);
// Go's strconv.ParseFloat(s, 64).
Result<double> ParseFloat(std::string_view s);
// Go's time.ParseDuration, in nanoseconds.
Result<int64_t> ParseDuration(std::string_view s);
// Go's strconv.FormatFloat(f, 'f', -1, 64).
std::string FormatFloat(double f);

// cast.ToString: texts as they are, booleans "true"/"false", integers in decimal, floats by
// FormatFloat; null, lists and maps give "".
std::string ToString(const Value& v);
// cast.ToBool: booleans, numbers (not zero), texts by ParseBool; anything else false.
bool ToBool(const Value& v);
// cast.ToInt: integers, floats truncated, booleans 1/0, texts by ParseInt base 0 (a trailing
// ".0" decimal part dropped first); anything else 0.
int64_t ToInt(const Value& v);
double ToFloat64(const Value& v);
// cast.ToDuration: numbers are nanoseconds; a text is parsed by ParseDuration, with "ns"
// appended when it holds no unit letter; anything else 0.
int64_t ToDuration(const Value& v);
// cast.ToStringSlice: a list's items by ToString, a text split at white space.
std::vector<std::string> ToStringSlice(const Value& v);
// cast.ToStringMap: a map as it is; anything else empty.
Map ToStringMap(const Value& v);
std::map<std::string, std::string> ToStringMapString(const Value& v);
// Lists by ToStringSlice, any other value as a one-element list of its ToString.
std::map<std::string, std::vector<std::string>> ToStringMapStringSlice(const Value& v);

// ---- Lenient decoding of sub-trees into records ----
//
// The decoding rules of a weakly typed record decoder: texts from booleans ("1"/"0") and
// numbers, integers from texts (base 0; an empty text is 0), floats and booleans, booleans from
// texts (an empty text is false) and numbers, durations from texts (ParseDuration) and
// integers, lists of texts from lists (each item decoded as a text) and from comma-separated
// texts. Null decodes to the zero value. `name` is the field's key, used in error texts.
Result<std::string> DecodeString(const Value& v, std::string_view name);
Result<int64_t> DecodeInt(const Value& v, std::string_view name);
Result<bool> DecodeBool(const Value& v, std::string_view name);
Result<int64_t> DecodeDuration(const Value& v, std::string_view name);
Result<std::vector<std::string>> DecodeStringList(const Value& v, std::string_view name);
// The member of a map whose key equals the name ignoring case (exact match first); null when
// absent.
const Value& Field(const Value& map, std::string_view name);

// Splits a dotted key into lower-case segments.
std::vector<std::string> SplitKey(std::string_view key);
std::string ToLower(std::string_view s);

}  // namespace tolvo::lib::registry
