// uninstall: removes the agent's services and files.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error UninstallCmdRun(const Invocation& inv) {
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, false, {})) {
    Logger().Errorf("Error loading config: %v", err);
  }
  Services().uninstall();
  return {};
}

}  // namespace tolvo::cmd
