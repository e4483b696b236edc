/*
 * Builds the production table that binds commands to their action functions. It is returned by
 * value, so changing an entry affects only the caller's copy.
 */
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Actions DefaultActions() {
  Actions a;
  a.agent = RootCmdFunc;
  a.seeder = SeederCmdFunc;
  a.seeder_setup = SeederSetupCmdRun;
  a.seeder_uninstall = SeederUninstallCmdRun;
  a.setup = SetupCmdRun;
  a.uninstall = UninstallCmdRun;
  a.deactivate = DeactivateCmdRun;
  a.validate = ValidateCmdRun;
  a.version = VersionCmdRun;
  a.etcd_backup = EtcdBackupCmdRun;
  a.etcd_ctl = EtcdCtlCmdRun;
  a.etcd_restore = EtcdRestoreCmdRun;
  return a;
}

}  // namespace tolvo::cmd
