// etcd backup: snapshot of the local etcd database into --file.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error EtcdBackupCmdRun(const Invocation& inv) {
  const std::string file = inv.flags.GetString("file").value_or("");
  if (file.empty()) {
    Logger().Error("You must supply a filename argument");
    return {};
  }
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, true, EtcdInitializers())) {
    Logger().Errorf("Error loading config: %v", err);
    return {};
  }
  Services().etcd_backup(file);
  return {};
}

}  // namespace tolvo::cmd
