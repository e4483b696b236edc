// etcd backup: snapshot of the local etcd database into --file. Every failure (no file named,
// no configuration, no snapshot delivered) is logged and ends the command with status 1.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/actions_oneshot.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error EtcdBackupCmdRun(const Invocation& inv) {
  const std::string file = inv.flags.GetString("file").value_or("");
  if (file.empty()) {
    Logger().Error("You must supply a filename argument with --file (-f)");
    Services().exit(1);
    return {};
  }
  if (Error err = LoadForCommand(inv, "daemon", Extensions::kWith, true, EtcdInitializers())) {
    Logger().Errorf("Error loading config: %v", err);
    Services().exit(1);
    return {};
  }
  if (Services().etcd_backup(file)) Services().exit(1);
  return {};
}

}  // namespace tolvo::cmd
