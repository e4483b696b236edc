// The seeder loop: the action of seeder.
#include <memory>

#include "core/cmd/actions.h"
#include "core/cmd/config_flags.h"
#include "core/cmd/seeder/agent_store_server.h"
#include "core/cmd/seeder/seeder_loop.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/cloud-provider/cloudprovider.h"

namespace tolvo::cmd {

// Runs the seeder; it does not return in production.
Error SeederCmdFunc(const Invocation& inv) {
  UseStoreServerAllocatorPolicy();
  SeederSeams seams;
  seams.argv0 = inv.argv0;
  auto flags = std::make_shared<ConfigFlags>(inv.flags);
  seams.load_config = [flags]() -> Result<std::shared_ptr<config::Config>> {
    if (Error err = config::LoadConfigNoExtensions("seeder", true, flags.get(),
                                                   {cloudprovider::ConfigInitializer})) {
      return Fail(err);
    }
    return config::GlobalConfig();
  };
  SeederLoop loop(DefaultSeederSeams(std::move(seams)));
  loop.Run();
  return {};
}

}  // namespace tolvo::cmd
