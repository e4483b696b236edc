// The command line of the executable: the command tree, the choice of its root by the name
// the process was started under, and the signal trap.
//
// The tree (use word, descriptions, flags):
//   tolvo                  the agent           persistent: -v/--verbose --config --enable-server
//                                              --read-only-port --ntp-servers
//     deactivate           --remove-data
//     etcd                 a group; alone it shows its help
//       backup             -f/--file
//       ctl                everything after "--" goes to etcdctl
//       restore            -f/--file
//     help                 help about any command
//     seeder               the seeder          persistent: -v/--verbose --config (hide the root's)
//       setup              --start-seeder
//       uninstall
//     setup                the 16 setup flags
//     uninstall
//     validate             --print-config --print-platform --config-check-runtime
//     version
// Started under the name "seeder", the seeder subtree is the root (with its two flags only).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmd/actions.h"

namespace tolvo::cmd {

// The base name of the first process argument less one trailing ".exe" (case-sensitive);
// empty for an empty argument.
std::string ProgramName(std::string_view argv0);

// Parses args (args[0] is the program path, which picks the root) and runs the chosen
// command's action. Returns the status to end with: 0, or 255 after a parse error or an
// action's error, whose text goes to out followed by a line break. Help goes to out (status 0).
int Execute(const std::vector<std::string>& args, const Actions& actions, std::ostream& out,
            std::ostream& err);

// The help text of the command named by the use words (e.g. {"seeder", "setup"}) below the
// root that args0 selects; empty when there is no such command.
std::string HelpText(std::string_view argv0, const std::vector<std::string>& path);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it)
// and starts one thread that waits for them: the first ends the process at once with status 0,
// without any clean-up. Call first thing in main.
void InstallSignalTrap();
// Whether the trap first passes the signal on to the process groups of the running children
// (exe::SignalRunningChildren). Execute turns it on for the one-shot commands, whose children
// a Ctrl-C must end too, and off for the agent and the seeder loops, whose children (a setup
// run, a service restart) are left to the service manager that stops the loop, as before.
void ForwardSignalsToChildren(bool forward);

// The entry point: signal trap, module start-up, then Execute with the production actions on
// standard output and standard error.
int Main(int argc, char** argv);

}  // namespace tolvo::cmd
