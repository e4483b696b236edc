// A compact binary form of a Value, for trees that the build computes once and the program
// reads at start-up (the built-in configuration defaults are parsed from YAML at build time and
// embedded in this form, so that start-up does not parse them).
//
// The form is private to one build: a tag byte per value (null, false, true, int, double,
// string, list, map), integers and doubles as their 8 bytes in little-endian order (doubles by
// their bit pattern, so every value, NaN and -0.0 among them, reads back exactly), lengths and
// counts as LEB128 varints, map members in key order. Decoding checks every length against the
// input, refuses map keys out of order and nesting deeper than kMaxCompactDepth, and never
// reads past the input: a damaged form gives nullopt, not a crash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/value/value.h"

namespace tolvo::lib::value {

inline constexpr size_t kMaxCompactDepth = 1000;

// The compact form of the value.
std::string EncodeCompact(const Value& v);
// The value of a compact form; nullopt when the bytes are not one whole, well-formed value.
std::optional<Value> DecodeCompact(std::string_view bytes);

// Deep equality that also tells kinds apart where operator== does not: an int never equals a
// double, and doubles compare by their bit pattern (NaN equals NaN, 0.0 differs from -0.0).
bool Identical(const Value& a, const Value& b);

}  // namespace tolvo::lib::value
