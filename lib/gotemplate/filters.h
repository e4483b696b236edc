// The template filter library: the 30 filters that configuration values and node files may
// use ("replace", "findreplace", "title", "default", "length", "lower", "upper",
// "truncatechars", "urlencode", "wordcount", "divisibleby", "lengthis", "trim", "capfirst",
// "pluralize", "yesno", "rjust", "ljust", "center", "filesizeformat", "apnumber", "intcomma",
// "ordinal", "first", "last", "join", "slice", "random", "randomintrange", "striptags").
//
// The names and typed signatures are those of the well-known Go filter library for
// text/template, so extension templates written for it keep working: an argument of the wrong
// Go type fails the template as Go does ("wrong type for value; expected string; got int"),
// while a filter that fails inside (an index out of range, a negative count) yields the empty
// value of its result type ("", 0, false, or nil for a value).
//
// Used as `X | filter ARGS`, the piped value is the last argument: `.v | default "x"` is
// default("x", .v), `.s | truncatechars 5` is truncatechars(5, .s).
//
// Case mapping (title, lower, upper, capfirst) covers ASCII and Latin-1; other letters are kept.
//
// Widths (rjust, ljust, center) are at most kMaxFilterWidth runes: a wider one fails the filter,
// so that no template text makes a value of gigabytes.
#pragma once

#include "lib/gotemplate/gotemplate.h"

namespace tolvo::lib::gotemplate {

// The widest text a padding filter makes, in runes.
inline constexpr int64_t kMaxFilterWidth = 1 << 20;

const FuncMap& FilterFuncs();

}  // namespace tolvo::lib::gotemplate
