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

// Marks an initialiser's failure to read what only the platform gives (the guest channel of a
// virtual machine): no fault of the file when the node does not run on the platform.
Error PlatformNotReached(const Error& failure);

// Why the failure of the configured provider's initialiser is no fault of the file: it is marked
// PlatformNotReached, or the platform it reads does not take a connection from here (within
// kPlatformProbeLimitMs): the address the initialiser itself asks, the instance metadata service
// of "aws" and "azure" (by default 169.254.169.254, port 80) and of "gce" (by default
// metadata.google.internal, port 80), the API address of "tolvo_cloud_provider.vcd.api_url".
// Empty when the platform took the connection, so that the failure is the file's (a key
// missing, credentials refused, a resource the platform does not have), and for "bare" and
// "vsphere", whose initialisers read only the node's own files and interfaces, and a vcd
// address that is no URL.
std::string PlatformUnreachable(const config::Config& cfg, const Error& failure);
inline constexpr int kPlatformProbeLimitMs = 3000;
// Points the probe of a provider type at another "host:port" (tests; empty restores it).
void SetPlatformProbeAddress(const std::string& type, std::string host_port);

}  // namespace tolvo::cloudprovider
