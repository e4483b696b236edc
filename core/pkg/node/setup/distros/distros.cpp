/*
 * Registers one provider factory per distribution family, so that setup can create the matching
 * provider by family name.
 */
#include "core/pkg/node/setup/distros/distros.h"

#include "core/pkg/node/setup/distros/debian.h"
#include "core/pkg/node/setup/distros/fedora.h"
#include "core/pkg/node/setup/distros/suse.h"

namespace tolvo::setup::distros {

namespace {

template <class P>
ProviderFactory Factory() {
  // The lambda captures nothing and takes its arguments by value, so each call moves its own
  // context and platform into a new provider.
  return [](exe::Context ctx, system::Platform platform) -> std::unique_ptr<PlatformProvider> {
    return std::make_unique<P>(std::move(ctx), std::move(platform));
  };
}

}  // namespace

void RegisterDistributionProviders() {
  for (auto& [family, factory] : {std::pair{"debian", Factory<DebianPlatformProvider>()},
                                  std::pair{"fedora", Factory<FedoraPlatformProvider>()},
                                  std::pair{"suse", Factory<SusePlatformProvider>()}}) {
    // A refused registration ends the process at once.
    if (Error e = RegisterPlatformProvider(family, factory)) Abort(e);
  }
}

}  // namespace tolvo::setup::distros
