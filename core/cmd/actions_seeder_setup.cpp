// seeder setup: installs and configures the seeder service.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error SeederSetupCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
