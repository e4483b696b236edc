// deactivate: stops the agent's services (and with --remove-data deletes data).
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error DeactivateCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
