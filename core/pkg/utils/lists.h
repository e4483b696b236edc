// List helpers: removing empty and repeated texts, compiling lists of regular expressions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace re2 {
class RE2;
}

namespace tolvo::utils {

// Removes every empty entry and every entry equal to an earlier one, keeping the first
// occurrences in their order.
void RemoveDuplicatesAndEmptySlice(std::vector<std::string>& list);

struct RegexpList {
  std::vector<std::shared_ptr<const re2::RE2>> regexps;  // the ones that compiled, in order
  Error err;                                             // the failures, joined
};

// Compiles every text (RE2 syntax); a text that does not compile is left out, its error joins
// the result's error, and the others are still compiled.
RegexpList ToRegexpSlice(const std::vector<std::string>& texts);

}  // namespace tolvo::utils
