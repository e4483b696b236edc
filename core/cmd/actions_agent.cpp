// The agent loop: the action of the root command tolvo.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error RootCmdFunc(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
