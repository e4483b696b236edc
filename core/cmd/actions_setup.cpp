// setup: installs and configures the node.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error SetupCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
