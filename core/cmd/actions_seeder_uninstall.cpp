// seeder uninstall: removes the seeder's service and files.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error SeederUninstallCmdRun(const Invocation& inv) {
  AddFixedLogFile("tolvo-seeder-uninstall.log");
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWithout, false, {})) {
    Logger().Errorf("Error loading config: %v", err);
  }
  // The log stays in the fixed file: the configuration is about to be removed.
  Services().seeder_uninstall();
  return {};
}

}  // namespace tolvo::cmd
