// Helpers shared by the one-shot command actions (setup, uninstall, deactivate, seeder setup,
// seeder uninstall and the etcd commands).
#pragma once

#include <string>
#include <vector>

#include "core/cmd/actions.h"
#include "core/pkg/config/config.h"

namespace tolvo::cmd {

enum class Extensions { kWith, kWithout };

// Loads the process-wide configuration in the mode with the command's flags.
Error LoadForCommand(const Invocation& inv, const char* mode, Extensions ext, bool validate_runtime,
                     const std::vector<config::InitializerCallback>& initializers);

// Appends the process log to the fixed log file of the command (name under the fixed log
// directory).
void AddFixedLogFile(const std::string& name);
// After a successful load: when "tolvo.fixed.log_dir" is neither empty nor the fixed log
// directory, the log moves to the file of that name there.
void MoveLogFile(const std::string& name);

// The initialisers of the etcd commands.
std::vector<config::InitializerCallback> EtcdInitializers();

}  // namespace tolvo::cmd
