#include "core/pkg/dist/cloud-provider/cloudprovider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/files.h"

namespace tolvo::cloudprovider {
namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("cloud-provider");
  return logger;
}

// The provider of a platform whose steps are not built yet.
class PendingProvider final : public TolvoCloudProvider {
 public:
  PendingProvider(std::string type, config::Config& cfg) : type_(std::move(type)), cfg_(&cfg) {}

  Error InitConfig(config::Config&) override { return NotBuilt("InitConfig"); }
  Error InitInstance() override { return NotBuilt("InitInstance"); }
  Error SeederInitInstance() override {
    if (type_ != "aws" || !MasterWithAgentStore()) return {};
    return NotBuilt("SeederInitInstance");
  }
  Error SeederInitPersistence() override {
    if (!MasterWithAgentStore()) return {};
    return NotBuilt("SeederInitPersistence");
  }

 private:
  bool MasterWithAgentStore() const {
    return cfg_->GetBool("is_master") && cfg_->GetString("secret_provider.type") == "tolvoagent";
  }
  Error NotBuilt(const char* op) const {
    return Error::New("cloud provider " + type_ + ": " + op + ": not built yet");
  }

  std::string type_;
  config::Config* cfg_;
};

// Bare metal: the shared steps alone. The persistent store is a plain directory.
class BareProvider final : public TolvoCloudProvider {
 public:
  explicit BareProvider(config::Config& cfg) : cfg_(&cfg) {}

  // Deriving node facts from the host (secondary address, identifier file, autodiscovery
  // addresses) is not built yet; nothing is derived.
  Error InitConfig(config::Config&) override { return {}; }
  Error InitInstance() override {
    if (cfg_->GetBool("is_master")) {
      if (Error e = PreparePersistentStore()) return e;
    }
    return MarkConfigurationComplete();
  }
  Error SeederInitInstance() override { return {}; }
  Error SeederInitPersistence() override {
    if (!cfg_->GetBool("is_master") || cfg_->GetString("secret_provider.type") != "tolvoagent") return {};
    return PreparePersistentStore();
  }

 private:
  Error PreparePersistentStore() const {
    const std::string dir = cfg_->GetString("etcd_storage.path");
    if (dir.empty()) return Error::New("etcd_storage.path is not defined in the configuration");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::FromErrno(ec.value(), "mkdir", dir);
    ::chmod(dir.c_str(), 0755);
    const std::string marker = dir + "/data-store-ready";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::FromErrno(errno, "open", marker);
    ::close(fd);
    return {};
  }
  Error MarkConfigurationComplete() const {
    return utils::WriteFile(cfg_->GetString("tolvo.fixed.safe_config_dir") + "/box.properties", "", 0644);
  }

  config::Config* cfg_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, TolvoCloudProviderFactory> factories;
  Registry() {
    factories["bare"] = [](const exe::Context&, config::Config& cfg) -> Result<TolvoCloudProviderPtr> {
      return std::make_shared<BareProvider>(cfg);
    };
    for (const char* type : {"aws", "azure", "gce", "vcd", "vsphere"}) {
      std::string t = type;
      factories[t] = [t](const exe::Context&, config::Config& cfg) -> Result<TolvoCloudProviderPtr> {
        return std::make_shared<PendingProvider>(t, cfg);
      };
    }
  }
};

Registry& Reg() {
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
    if (it != Reg().factories.end()) factory = it->second;
  }
  if (!factory) return Fail(Logger().Errorf("Unknown tolvo_cloud_provider.type '%s'", type));
  Logger().Debugf("Found cloud provider of type %s", type);
  return factory(ctx, cfg);
}

Error ConfigInitializer(config::Config& cfg) {
  auto provider = GetTolvoCloudProvider(exe::NewContext(), cfg);
  if (!provider) return provider.error();
  return (*provider)->InitConfig(cfg);
}

}  // namespace tolvo::cloudprovider
