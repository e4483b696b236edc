// Internal: yaml.v2's scalar resolution and the number texts of Go's strconv.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/value/value.h"

namespace tolvo::lib::yaml::internal {

enum class Tag { kStr, kBool, kInt, kFloat, kNull, kTimestamp, kBinary, kMerge, kOther };

struct Resolved {
  Tag tag = Tag::kStr;
  value::Value value;
  // Set when yaml.v2 would give a uint64 (value then holds the nearest double).
  bool is_uint = false;
  uint64_t uint_value = 0;
};

// Maps a long or short tag ("tag:yaml.org,2002:int", "!!int") to its kind; anything
// unknown is kOther.
Tag TagOf(std::string_view tag);

// yaml.v2's resolve() of a plain scalar (no tag).
Resolved ResolvePlainScalar(std::string_view in);

// yaml.v2's resolve() with an explicit tag. On failure sets *error to yaml.v2's message
// ("cannot decode !!str `x` as a !!int").
Resolved ResolveTagged(Tag tag, std::string_view in, std::string* error);

// True when a string written plain would not read back as the same string under yaml.v2's
// rules, so that yaml.v2 asks for a quoted style.
bool NeedsQuotes(std::string_view s);

// The text with ASCII upper-case letters lowered.
inline std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Go's strconv.FormatFloat(f, 'g', -1, 64).
std::string FormatFloatG(double f);

// Go's strconv.ParseInt(s, 0, 64) / ParseUint(s, 0, 64) (no underscores).
bool GoParseInt(std::string_view s, int64_t* out);
bool GoParseUint(std::string_view s, uint64_t* out);

}  // namespace tolvo::lib::yaml::internal
