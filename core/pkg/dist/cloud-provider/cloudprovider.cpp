/*
 * Maps the configured "tolvo_cloud_provider.type" to a factory and builds the provider from it.
 * The registry fills itself with the built-in types on first use, and later registrations add to
 * or replace them under one mutex. ConfigInitializer looks up the provider for a configuration and
 * lets it initialize that same configuration.
 */
#include "core/pkg/dist/cloud-provider/cloudprovider.h"

#include <map>
#include <mutex>

#include "core/pkg/config/config.h"
#include "core/pkg/dist/cloud-provider/aws.h"
#include "core/pkg/dist/cloud-provider/azure.h"
#include "core/pkg/dist/cloud-provider/common.h"
#include "core/pkg/dist/cloud-provider/vcd.h"
#include "core/pkg/dist/cloud-provider/vsphere.h"
#include "core/pkg/log/log.h"

namespace tolvo::cloudprovider {
namespace {

// The provider of a platform whose steps are not built yet.
class PendingProvider final : public commonTolvoCloudProvider {
 public:
  PendingProvider(std::string type, const exe::Context& ctx, config::Config& cfg)
      : commonTolvoCloudProvider(ctx, cfg), type_(std::move(type)) {}

  Error InitConfig(config::Config&) override { return NotBuilt("InitConfig"); }
  Error InitInstance() override { return NotBuilt("InitInstance"); }
  // Fails only where MasterWithAgentStore() holds; elsewhere there is nothing to report and the
  // step succeeds.
  Error SeederInitPersistence() override { return MasterWithAgentStore() ? NotBuilt("SeederInitPersistence") : Error(); }

 private:
  Error NotBuilt(const char* op) const { return Error::New("cloud provider " + type_ + ": " + op + ": not built yet"); }

  std::string type_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, TolvoCloudProviderFactory> factories;
  Registry() {
    factories["bare"] = bareTolvoCloudProviderFactory;
    factories["aws"] = awsCloudProviderFactory;
    for (const char* type : {"azure", "gce", "vcd", "vsphere"}) {
      std::string t = type;
      // The type is captured by value because the factory outlives the loop.
      factories[t] = [t](const exe::Context& ctx, config::Config& cfg) -> Result<TolvoCloudProviderPtr> {
        return std::make_shared<PendingProvider>(t, ctx, cfg);
      };
    }
    // Later assignments win, so of the four types above only "gce" still starts out as a
    // PendingProvider.
    factories["azure"] = azureCloudProviderFactory;
    factories["vsphere"] = vsphereCloudProviderFactory;
    factories["vcd"] = vcdTolvoCloudProviderFactory;
  }
};

Registry& Reg() {
  // Never deleted, so lookups still work while other statics are being destroyed.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void RegisterCloudProviderFactory(const std::string& type, TolvoCloudProviderFactory factory) {
  std::lock_guard<std::mutex> lock(Reg().mu);
  Reg().factories[type] = std::move(factory);
}

Result<TolvoCloudProviderPtr> GetTolvoCloudProvider(const exe::Context& ctx, config::Config& cfg) {
  const std::string type = cfg.GetString("tolvo_cloud_provider.type");
  TolvoCloudProviderFactory factory;
  {
    std::lock_guard<std::mutex> lock(Reg().mu);
    auto it = Reg().factories.find(type);
    // Copied out so that the factory runs without the mutex held; one that registers another
    // factory does not deadlock. An empty registered function counts as an unknown type.
    if (it != Reg().factories.end()) factory = it->second;
  }
  if (!factory) {
    Error err = Error::New(lib::gofmt::Sprintf("Unknown tolvo_cloud_provider.type '%s'", type));
    Logger().Error(err);
    return Fail(err);
  }
  Logger().Debugf("Found cloud provider of type %s", type);
  return factory(ctx, cfg);
}

Error ConfigInitializer(config::Config& cfg) {
  auto provider = GetTolvoCloudProvider(exe::NewContext(), cfg);
  if (!provider) return provider.error();
  return (*provider)->InitConfig(cfg);
}

}  // namespace tolvo::cloudprovider
