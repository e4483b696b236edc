// The agent loop: the action of the root command tolvo.
#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/agent_loop.h"

namespace tolvo::cmd {

// Runs the agent; a start-up failure ends the process at once with its status. The loop itself
// does not return in production.
Error RootCmdFunc(const Invocation& inv) {
  AgentLoop loop(DefaultAgentSeams(inv));
  const int status = loop.Run();
  if (status != 0) Services().exit(status);
  return {};
}

}  // namespace tolvo::cmd
