// Quoting for the POSIX shell. Every name or path that reaches a shell script (service and
// kernel module names, directories, file paths) goes through QuoteArgumentForShell, so the
// shell takes it as one literal word whatever it contains.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::utils {

// The text as one single-quoted shell word: every byte is copied unchanged, except that a run
// of single quotes is written as '"<run>"' (close the quoted part, the run in double quotes,
// reopen). "it's" gives 'it'"'"'s'; the empty text gives ''.
std::string QuoteArgumentForShell(std::string_view text);

}  // namespace tolvo::utils
