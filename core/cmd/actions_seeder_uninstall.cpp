// seeder uninstall: removes the seeder service.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error SeederUninstallCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
