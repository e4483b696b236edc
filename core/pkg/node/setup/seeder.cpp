// Seeder setup: the seeder's executable, its units and the format-and-mount script; the seeder
// becomes the one service of the product that starts at boot.
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/files/files.h"
#include "core/pkg/node/setup/linux.h"
#include "core/pkg/node/setup/setup.h"
#include "core/pkg/version/version.h"

namespace tolvo::setup {
namespace {

const std::vector<std::string> kSeederConflicts = {"firewalld", "SuSEfirewall2", "tolvo",
                                                   "tolvo-kubelet", "docker"};

}  // namespace

void SeederController::MustSetup() {
  Logger().Infof("Tolvo seeder %v", version::String());
  auto provider = GetPlatformProvider(ctx_);
  if (!provider) FatalIf(provider.error(), "");
  Logger().Infof("Platform identified as %v", (*provider)->GetPlatform()->String());
  (*provider)->AssertRootUser();

  Logger().Info("Stopping services");
  (void)NewServiceController().ServiceStop("tolvo-seeder");

  Logger().Info("Updating binary and configuration files");
  Error err = SetupFiles();
  FatalIf(err, "Error updating binary and configuration files: %v", err);

  if (cmd::GetSetupFlags().start_seeder) {
    err = NewServiceController().ServiceStart("tolvo-seeder");
    FatalIf(err, "Error starting tolvo-seeder: %v", err);
  }
}

Error SeederController::SetupFiles() {
  const auto cfg = config::GlobalConfig();
  if (Error e = InstallProgramAndScript(ctx_, "seeder")) return e;
  lib::value::Value data = files::SetupDataRoot(*cfg);
  const std::string root = HostRoot() + "/";
  for (const char* rel :
       {"etc/systemd/system/tolvo-seeder.service", "etc/init/tolvo-seeder.conf"}) {
    if (Error e = files::CopyFileFromAsset(*cfg, "templates/setup", root, rel, 0644, &data))
      return e;
  }
  system::Controller services = NewServiceController();
  if (Error e = services.DaemonReload()) return e;
  return DisableServicesAndEnable(services, kSeederConflicts, "tolvo-seeder");
}

}  // namespace tolvo::setup
