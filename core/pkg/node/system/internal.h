// Helpers shared by the sources of the system module (not part of its interface).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "lib/errors/errors.h"

namespace tolvo::system::detail {

// The module's logger, tag "system".
const log::Logger& Log();

struct RunResult {
  std::string out;      // trimmed standard output
  std::string err_out;  // trimmed standard error
  Error err;
};

// Runs a bash script through the runner with its default time limit.
RunResult RunScript(const exe::Context& runner, const std::string& script);
// Runs it and ends the process (status 2) when it fails; the trimmed standard output.
std::string MustRunScript(const exe::Context& runner, const std::string& script);

// A name or path as one shell word that the shell takes literally.
std::string Quote(std::string_view s);

// A service or kernel module name that the tools would read as an option ("-r", "--all") is
// refused before any script runs: `what` names the kind ("service", "kernel module").
Error RefuseOptionLikeName(std::string_view what, std::string_view name);

// Whether the path can be examined (following links).
bool PathExists(const std::string& path);
// `s` in ASCII lower case.
std::string Lower(std::string_view s);

}  // namespace tolvo::system::detail
