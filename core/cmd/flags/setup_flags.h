// Process-wide values of the setup, seeder setup and deactivate flags.
//
// The command line writes them once before any action runs; the setup, uninstall and
// deactivate controllers only read them. The other setup flags (package upgrade and install,
// image pull, GPU support) reach those controllers through the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::cmd {

struct SetupFlags {
  bool skip_platform_support_check = true;
  bool skip_non_standard_package_repositories = false;
  bool skip_swap_disable = false;
  bool start_tolvo = false;
  bool prepare_image = false;
  bool start_seeder = false;  // seeder setup --start-seeder
  bool remove_data = false;   // deactivate --remove-data
  std::string bootstrap;
  std::string cluster_name = "tolvo";
  std::string master;
  std::string node = "default";
  std::vector<std::string> masters;
  std::string apiserver_load_balancer;
  int64_t node_ordinal = -1;
};

// The values the command line parsed (the defaults before it ran).
const SetupFlags& GetSetupFlags();
// Replaces them; called by the command line before the action runs, and by tests.
void SetSetupFlags(SetupFlags flags);

}  // namespace tolvo::cmd
