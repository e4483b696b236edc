// setup: installs and configures the node.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/agent_hash.h"
#include "core/cmd/module.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/setup/provider.h"

namespace tolvo::cmd {

Error SetupCmdRun(const Invocation& inv) {
  AddFixedLogFile("tolvo-setup.log");
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, false, {})) {
    // Setup goes on with whatever was loaded: it is the step that installs the configuration.
    Logger().Infof("Error loading config: %v", err);
    // Said once more as a warning: what follows is not what the operator's file asks for.
    const auto cfg = config::GlobalConfig();
    const std::string loaded = cfg != nullptr ? cfg->ConfigFilePath() : std::string();
    if (loaded.empty()) {
      Logger().Warn(
          "No configuration file could be read: setup goes on with the built-in defaults and the "
          "command-line flags");
    } else {
      Logger().Warnf(
          "The configuration %q did not load completely: setup goes on with what was read over "
          "the built-in defaults and the command-line flags",
          loaded);
    }
  } else {
    MoveLogFile("tolvo-setup.log");
  }
  // Masters that cannot elect a cluster CA: the agent only warns, setup says it as an error.
  if (auto cfg = config::GlobalConfig(); cfg != nullptr && cfg->LoadReachedChecks()) {
    if (Error e = cfg->ValidateSecretStoreElection()) Logger().Errorf("%v", e);
  }
  metrics::Default().SetStatus("installing", 0);
  // The file that runs, also when it was started by its bare name from PATH.
  const std::string program =
      setup::RunningExecutable(inv.argv0, Services().running_executable_link);
  const AgentHash hash = getAgentHash(program, config::GlobalConfig().get());
  setup::SetProgramArgument(program);  // the executable that setup installs
  Services().setup(hash.combined);
  return {};
}

}  // namespace tolvo::cmd
