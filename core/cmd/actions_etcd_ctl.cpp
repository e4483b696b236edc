// etcd ctl: runs etcdctl with the positional arguments. Every failure (no configuration, not a
// master, etcdctl failing) is logged and ends the command with status 1.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error EtcdCtlCmdRun(const Invocation& inv) {
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, true, EtcdInitializers())) {
    Logger().Errorf("Error loading config: %v", err);
    Services().exit(1);
    return {};
  }
  if (Services().etcd_ctl(inv.args)) Services().exit(1);
  return {};
}

}  // namespace tolvo::cmd
