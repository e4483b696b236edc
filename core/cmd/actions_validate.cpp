// validate: loads, checks and prints the configuration and the platform.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error ValidateCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
