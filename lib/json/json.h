// JSON reading and writing over the dynamic value, with the rules of Go's encoding/json.
//
// Reading: Parse gives integers for numbers written as integers that fit int64 ("3", "-7"),
// and doubles for all others ("3.0", "1e3", 2^63 and above). This differs on purpose from Go,
// which decodes every number into float64 inside interface{}: configuration and templates need
// 3 to stay the integer 3 (and print as "3"). ParseGo keeps Go's rule (every number a double).
// Both follow Go otherwise: a duplicated key keeps its last value, invalid UTF-8 in the text
// and escaped UTF-16 surrogates outside a pair read as U+FFFD, nesting deeper than 10000 is
// an error, and so is a number out of the float64 range. No exception leaves these functions.
//
// Writing follows json.Marshal: map keys in byte order, no blanks, "<", ">" and "&" escaped as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, control characters as \n \r \t
// or \u00XX, invalid UTF-8 as \ufffd, integers as integers and doubles as Go formats float64
// (shortest form; exponent form below 1e-6 and from 1e21, "1e-07" style exponents).
// EncodeIndent is json.MarshalIndent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::lib::json {

using value::Value;

// Reads one JSON value (integers as ints, see above).
Result<Value> Parse(std::string_view text);
// Reads one JSON value with every number a double, as Go's json.Unmarshal into interface{}
// (except that "-0" gives 0.0, not -0.0).
Result<Value> ParseGo(std::string_view text);

// json.Marshal: fails only for NaN and infinities ("json: unsupported value: NaN").
Result<std::string> Marshal(const Value& v);
// json.Marshal for callers that cannot fail: NaN and infinities are written as null.
std::string Encode(const Value& v);
// json.MarshalIndent(v, prefix, indent) (NaN and infinities as null).
std::string EncodeIndent(const Value& v, std::string_view prefix, std::string_view indent);

// Field order for values that stand for records (Go structs marshal their fields in declaration
// order): called for every map with the keys leading to it from the root (list items add no
// key); returns the keys to write first, in that order. Names the map lacks are skipped; the
// map's other keys follow in byte order. NaN and infinities are written as null.
using KeyOrder = std::function<std::vector<std::string>(const std::vector<std::string>& path)>;
std::string Encode(const Value& v, const KeyOrder& order);
std::string EncodeIndent(const Value& v, std::string_view prefix, std::string_view indent,
                         const KeyOrder& order);

// Go's float64 text inside JSON (strconv 'f' or 'e' with the shortest digits).
std::string FormatFloat(double f);

}  // namespace tolvo::lib::json
