// etcd ctl: runs etcdctl with the positional arguments.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error EtcdCtlCmdRun(const Invocation& inv) {
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, true, EtcdInitializers())) {
    Logger().Errorf("Error loading config: %v", err);
    return {};
  }
  Services().etcd_ctl(inv.args);
  return {};
}

}  // namespace tolvo::cmd
