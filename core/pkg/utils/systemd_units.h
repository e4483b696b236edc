// Service-manager helpers: reading a systemd service's start command and environment over
// D-Bus (sd-bus), loading the variables an environment file or shell snippet defines, expanding
// variable references in start commands as systemd does, and writing "ExecStart=" lines.
//
// The bus connection is one per process, opened on first use and kept; every use holds a
// mutex, since an sd-bus connection must not be used by two threads at once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::utils {

using EnvMap = std::map<std::string, std::string>;

// A service's start command as the service manager reports it.
struct SystemDExecStart {
  std::string path;
  std::vector<std::string> argv;  // including the zeroth argument
  bool ignore_failure = false;    // the "-" prefix
};

// Reads a property of the interface "org.freedesktop.systemd1.Service" of the unit
// "<service>.service" over the system bus. The value is given as the bus delivers it: basic
// types as bool, integer, double or string; arrays as lists (a dictionary as a map); structures
// as lists of their fields; a variant as its content.
Result<lib::value::Value> GetSystemDServiceProperty(std::string_view service,
                                                    std::string_view property);

// "ExecStart": the first start command. An empty or unexpected value gives an empty record and
// no error; only a failed read is an error.
Result<SystemDExecStart> GetSystemDServiceExecStart(std::string_view service);
// "Environment": the NAME=value entries.
Result<std::vector<std::string>> GetSystemDServiceEnvironment(std::string_view service);
// "EnvironmentFiles": the paths, in order, without their ignore-errors flags.
Result<std::vector<std::string>> GetSystemDServiceEnvironmentFile(std::string_view service);

// Drops the shared bus connection and makes the next use connect to `address` (a D-Bus address
// such as "unix:path=/run/x"); an empty address means the system bus. For tests and for
// processes that must reconnect.
void ResetSystemBusConnection(std::string address = {});

// Splits "NAME=value" at the first "=": the trimmed name and the unchanged value.
std::pair<std::string, std::string> ParseEnvVar(std::string_view entry);

struct LoadedEnvVars {
  EnvMap vars;
  Error error;
};

// The environment the service manager gives the service: its "Environment" entries, then the
// variables of each of its environment files not in `skip` (later ones replace earlier ones).
// When only reading the file list fails, the entries are returned together with that error.
LoadedEnvVars LoadSystemDServiceEnvVars(const exe::Context& runner, std::string_view service,
                                        const std::vector<std::string>& skip);
// The variables a POSIX shell (sh) defines by sourcing the file, or by running the snippet, in an
// empty environment. A missing or broken file yields no variables of its own and no error.
Result<EnvMap> LoadEnvVarsFromShellFile(const exe::Context& runner, std::string_view path);
Result<EnvMap> LoadEnvVarsFromShellScript(const exe::Context& runner, std::string_view snippet);
// The shell scripts the two loaders run (under `env -i sh -c`).
std::string EnvVarsShellFileScript(std::string_view path);
std::string EnvVarsShellSnippetScript(std::string_view snippet);

struct CollectedExecEnvVars {
  std::set<std::string> names;
  std::vector<std::string> ordered;  // in order of first appearance
};
// Every variable referenced as $NAME or ${NAME} (not after a "$") in the arguments.
CollectedExecEnvVars CollectSystemDExecEnvVars(const std::vector<std::string>& args);
// Expands references as systemd does: an argument that is exactly $NAME becomes the words of
// the value (none for an empty value); in any other argument ${NAME} is substituted.
std::vector<std::string> InterpretSystemDExecSlice(const std::vector<std::string>& args,
                                                   const EnvMap& env);
// Replaces every ${NAME} reference (not after a "$") by the value (empty when unknown).
std::string SubstituteEnvVarsInSystemDExecArg(std::string_view arg, const EnvMap& env);
// Splits a text into words with single and double quotes and backslash escapes.
std::vector<std::string> ParseSystemDExecString(std::string_view text);
// "ExecStart=" ["-"] ["@" "<path>" " "] "<arg0>" "<arg1>" ...; each word double-quoted and
// escaped, with "%" doubled so that systemd reads no specifier into it.
std::string GenerateSystemDServiceExecStart(std::string_view path,
                                            const std::vector<std::string>& argv,
                                            bool ignore_failure);

}  // namespace tolvo::utils
