// The actions of the command tree.
//
// Each command of the tree runs one Action. The tree binds the commands to the functions
// below through an Actions table (DefaultActions()); the functions live one per file
// (actions_<command>.cpp), so that an action is replaced by editing its own file without
// touching the tree. Tests run the tree with a table of their own.
//
// An action returns an empty Error on success. A returned error is printed on standard output
// by the entry point, which then ends the process with status 255; actions that must end with
// another status end the process themselves.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/cmd/flags/flagset.h"
#include "lib/errors/errors.h"

namespace tolvo::cmd {

struct Invocation {
  // The use words from the root to the command: "tolvo setup", "seeder setup" (seeder as
  // the root), "tolvo seeder setup".
  std::string command;
  // The command's own flags merged with the persistent flags it inherits.
  FlagSet flags;
  // Positional arguments (everything after "--" included).
  std::vector<std::string> args;
  // The first process argument, as the process was started.
  std::string argv0;
  // Standard output (a string stream in tests).
  std::ostream* out = nullptr;
};

using Action = std::function<Error(const Invocation&)>;

// One action per command; an empty action makes the command a group that shows its help.
struct Actions {
  Action agent;             // tolvo
  Action seeder;            // seeder
  Action seeder_setup;      // seeder setup
  Action seeder_uninstall;  // seeder uninstall
  Action setup;
  Action uninstall;
  Action deactivate;
  Action validate;
  Action version;
  Action etcd_backup;
  Action etcd_ctl;
  Action etcd_restore;
};

// The production table: the functions below.
Actions DefaultActions();

Error RootCmdFunc(const Invocation& inv);    // the agent loop
Error SeederCmdFunc(const Invocation& inv);  // the seeder loop
Error SeederSetupCmdRun(const Invocation& inv);
Error SeederUninstallCmdRun(const Invocation& inv);
Error SetupCmdRun(const Invocation& inv);
Error UninstallCmdRun(const Invocation& inv);
Error DeactivateCmdRun(const Invocation& inv);
Error ValidateCmdRun(const Invocation& inv);
Error VersionCmdRun(const Invocation& inv);
Error EtcdBackupCmdRun(const Invocation& inv);
Error EtcdCtlCmdRun(const Invocation& inv);
Error EtcdRestoreCmdRun(const Invocation& inv);

}  // namespace tolvo::cmd
