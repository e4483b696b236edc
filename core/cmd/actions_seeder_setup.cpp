// seeder setup: installs the seeder's executable and service.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"
#include "core/pkg/node/setup/provider.h"

namespace tolvo::cmd {

Error SeederSetupCmdRun(const Invocation& inv) {
  AddFixedLogFile("tolvo-seeder-setup.log");
  if (Error err = LoadForCommand(inv, "seeder", Extensions::kWithout, false, {})) {
    Logger().Errorf("Error loading config: %v", err);
    Services().exit(1);
    return {};
  }
  MoveLogFile("tolvo-seeder-setup.log");
  // The executable that setup installs: the file that runs, also when started by its bare name.
  setup::SetProgramArgument(
      setup::RunningExecutable(inv.argv0, Services().running_executable_link));
  Services().seeder_setup();
  return {};
}

}  // namespace tolvo::cmd
