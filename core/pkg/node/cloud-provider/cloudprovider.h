// The cloud-provider contract and its registry.
//
// A TolvoCloudProvider adapts the node to its platform: InitConfig derives node facts and
// merges them into the configuration being loaded, InitInstance prepares the instance once per
// boot (its last step writes the box marker "box.properties"), SeederInitInstance and
// SeederInitPersistence are the seeder's steps. The registry maps "tolvo_cloud_provider.type"
// ("aws", "azure", "bare", "gce", "vcd", "vsphere") to a factory that builds a new provider on
// every lookup.
//
// The providers: "bare" (the shared steps of common.h alone), "aws" (aws.h), "azure" (azure.h),
// "gce" (gce.h), "vcd" (vcd.h) and "vsphere" (vsphere.h). Each succeeds where the contract asks
// for nothing: SeederInitInstance, and SeederInitPersistence on nodes that are not masters
// hosting the agent-run store.
//
// Thread-safety: the registry takes a lock; a provider is used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::cloudprovider {

class TolvoCloudProvider {
 public:
  virtual ~TolvoCloudProvider() = default;
  virtual Error InitConfig(config::Config& cfg) = 0;
  virtual Error InitInstance() = 0;
  virtual Error SeederInitInstance() = 0;
  virtual Error SeederInitPersistence() = 0;
};

using TolvoCloudProviderPtr = std::shared_ptr<TolvoCloudProvider>;
using TolvoCloudProviderFactory =
    std::function<Result<TolvoCloudProviderPtr>(const exe::Context& ctx, config::Config& cfg)>;

// Enters (or replaces) a factory; called at start-up (and by tests).
void RegisterCloudProviderFactory(const std::string& type, TolvoCloudProviderFactory factory);

// Reads "tolvo_cloud_provider.type" and builds a provider with its factory (DEBUG "Found cloud
// provider of type %s"); an unknown type logs and returns "Unknown tolvo_cloud_provider.type '%s'".
Result<TolvoCloudProviderPtr> GetTolvoCloudProvider(const exe::Context& ctx, config::Config& cfg);

// The loader's initialiser: InitConfig of the configured provider (looked up over a new runner
// with a 600 s limit), or the lookup's error.
Error ConfigInitializer(config::Config& cfg);

}  // namespace tolvo::cloudprovider
