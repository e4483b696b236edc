// deactivate: stops the agent's services (and with --remove-data deletes data).
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error DeactivateCmdRun(const Invocation& inv) {
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, false, {})) {
    Logger().Errorf("Cannot load config: %v", err);
    Services().exit(1);
    return {};
  }
  Services().deactivate();
  return {};
}

}  // namespace tolvo::cmd
