// What the one-shot command actions reach beyond the configuration: the log file, the node
// setup, removal and etcd controllers, and the end of the process. One process-wide record of
// replaceable functions, so that tests run the actions in-process and record what they were
// given; production uses the defaults.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/pkg/config/config.h"
#include "lib/errors/errors.h"

namespace tolvo::cmd {

struct ActionServices {
  // log::AddOutput.
  std::function<Error(const std::string& path)> add_log_output;
  // Ends the process with the status (std::exit); a test's replacement returns, and the action
  // then returns without doing more.
  std::function<void(int status)> exit;
  // The controllers (the node's setup, removal and etcd operations). The etcd operations log
  // their failures and return them; the command then ends with status 1.
  std::function<void(const std::string& agent_hash)> setup;
  std::function<void()> seeder_setup;
  std::function<void()> uninstall;
  std::function<void()> seeder_uninstall;
  std::function<void()> deactivate;
  std::function<Error(const std::string& file)> etcd_backup;
  std::function<Error(const std::vector<std::string>& args)> etcd_ctl;
  std::function<Error(const std::string& file)> etcd_restore;
  // The initialisers of the etcd commands: the cloud provider's, then node address discovery
  // (left out while it is empty).
  config::InitializerCallback cloud_initializer;
  config::InitializerCallback node_address_initializer;
  // The directory of the fixed setup log files.
  std::string fixed_log_dir = "/var/log";
  // The link that names the running executable, which setup installs and digests
  // (setup::RunningExecutable).
  std::string running_executable_link = "/proc/self/exe";
};

// The process-wide record (the production defaults until a test changes it).
ActionServices& Services();
// The production defaults.
ActionServices DefaultServices();

// Creates the metric collectors and the condition table, installs the condition gauge of the
// host checks and the services record. Part of the module's start-up.
void StartUpServices();

}  // namespace tolvo::cmd
