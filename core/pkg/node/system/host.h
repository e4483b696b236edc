// What the system module needs from the rest of the agent and from the machine, as one
// replaceable record.
//
// Configuration reads go to the process-wide configuration (empty values before it is loaded).
// The metrics live in a module above this one: the command-line module installs the condition
// gauge at start-up (SetHost); until then gauge updates go nowhere. Tests install their own
// record with fixture files under a root directory, a fake memory size and a recording gauge.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::system {

struct Host {
  // The configuration's string and string-list accessors ("tolvo.fixed.docker_storage", ...);
  // by default those of config::GlobalConfig().
  std::function<std::string(std::string_view key)> config_string;
  std::function<std::vector<std::string>(std::string_view key)> config_strings;
  // Sets the gauge "tolvo_agent_condition" {condition, id} to the value.
  std::function<void(const std::string& condition, const std::string& id, double value)>
      condition_gauge;
  // The machine's total memory in bytes (default: the kernel's total, sysinfo).
  std::function<Result<uint64_t>()> total_memory;
  // The total size in bytes of the file system holding the path, measured on the nearest
  // existing ancestor when the path does not exist yet (default: statfs).
  std::function<Result<uint64_t>(const std::string& path)> disk_total;
  // Prefix of every host file the module reads by itself or through detection scripts:
  // "/etc/os-release" is read as root + "/etc/os-release". Empty: the real files.
  std::string root;
  // The file system table that the memory-file-system entries go to.
  std::string fstab = "/etc/fstab";
};

// The process-wide record (defaults as described above).
const Host& GetHost();
// Replaces the process-wide record; empty functions keep their defaults.
void SetHost(Host host);
// Back to the defaults.
void ResetHost();

namespace detail {
// Reads a configuration text / list through the installed reader ("" / {} without one).
std::string ConfigString(std::string_view key);
std::vector<std::string> ConfigStrings(std::string_view key);
void SetConditionGauge(const std::string& condition, const std::string& id, double value);
// A host path under the configured root.
std::string HostPath(std::string_view path);
// Prints the error with its stack on standard error and ends the process with status 2.
[[noreturn]] void Fatal(const Error& err);
}  // namespace detail

}  // namespace tolvo::system
