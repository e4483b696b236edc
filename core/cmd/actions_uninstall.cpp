// uninstall: removes the agent and Kubernetes from the node.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error UninstallCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
