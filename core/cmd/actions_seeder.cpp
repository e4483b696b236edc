// The seeder loop: the action of seeder.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error SeederCmdFunc(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
