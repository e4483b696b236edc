// The digest of the running agent, shared by `setup` (which saves it as the setup stage digest)
// and the agent loop (which compares its own with the saved one).
#pragma once

#include <string>

#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::cmd {

// Checks only that the two files exist: a failed stat of the executable is logged at WARN
// "Cannot stat process binary file %q: %v", of the configuration (when its path is not empty)
// "Cannot stat process config file %q: %v"; the errors are joined.
Error checkProcessHash(const std::string& exe_path, const std::string& config_path);

struct AgentHash {
  std::string combined;    // hex SHA-256 over the two raw digests, executable first
  std::string exe_sha;     // hex SHA-256 of the executable
  std::string config_sha;  // hex SHA-256 of the configuration file
  Error stat_err;          // checkProcessHash of the two paths
};

// The digests of the executable named by the first process argument and of the configuration
// file of the last load (none: empty content). An unreadable file counts as empty content.
AgentHash getAgentHash(const std::string& argv0, const config::Config* cfg);

}  // namespace tolvo::cmd
