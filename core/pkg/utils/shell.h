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

// The text between double quotes with '\', '"', '$' and '`' escaped by a backslash: a POSIX
// shell, the service manager reading an environment file (systemd's EnvironmentFile=) and the
// service manager splitting a variable into words ($VAR in ExecStart=) all give back the text.
std::string DoubleQuoteForShell(std::string_view text);

// The text as one word that both a POSIX shell and the service manager's word splitting of a
// variable ($VAR in ExecStart=) give back unchanged: QuoteArgumentForShell's single-quoted word,
// unless the text holds a backslash, which the service manager takes as an escape also between
// single quotes ('C:\kubelet' would arrive as C:kubelet); then DoubleQuoteForShell.
std::string QuoteArgumentForShellAndServiceManager(std::string_view text);

}  // namespace tolvo::utils
