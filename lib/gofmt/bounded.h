// Bounded forms of SprintfArgs, SprintArgs and SprintlnArgs: formatting stops soon after the
// text grows past max_bytes (at the next operand, verb, list item or map member), so that
// printing a large tree costs in proportion to the bound and not to the tree. A text longer than
// max_bytes is cut off and incomplete; one within the bound is the full text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/gofmt/gofmt.h"

namespace tolvo::lib::gofmt {

std::string SprintfArgsBounded(std::string_view format, std::span<const Arg> args,
                               size_t max_bytes);
std::string SprintArgsBounded(std::span<const Arg> args, size_t max_bytes);
std::string SprintlnArgsBounded(std::span<const Arg> args, size_t max_bytes);

}  // namespace tolvo::lib::gofmt
