#include "core/pkg/node/deactivate/deactivate.h"

#include "core/cmd/flags/setup_flags.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/remove.h"
#include "core/pkg/node/uninstall/uninstall.h"

namespace tolvo::deactivate {
namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("deactivate-controller");
  return logger;
}

}  // namespace

void Controller::MustDeactivate() {
  auto provider = setup::GetPlatformProvider(ctx_);
  if (!provider) setup::Abort(provider.error());
  platform_provider_ = std::move(*provider);
  platform_provider_->AssertRootUser();
  const bool remove_data = cmd::GetSetupFlags().remove_data;

  uninstall::StopTolvo(Logger());
  if (remove_data) uninstall::RemoveAllContainers(Logger(), ctx_);
  uninstall::StopDocker(Logger());
  if (remove_data) {
    Logger().Info("Removing data");
    const auto cfg = config::GlobalConfig();
    // A mounted etcd data disk stays mounted and is emptied: the member data must not come back
    // with the next setup, and the disk's file system is not ours to take apart. The path is
    // resolved once (a link to a directory on the disk): what it names is emptied. The stores'
    // directories go first, before the configuration directory that may hold the directory
    // store (or a link on the way to it).
    uninstall::RemoveDataDirs(Logger(), /*keep=*/true);
    uninstall::RemoveConfigDir(Logger());
    auto state = setup::BelowConfiguredDir("tolvo.fixed.var_lib_dir",
                                           cfg->GetString("tolvo.fixed.var_lib_dir"), "tolvo");
    if (state) {
      setup::RemoveAllLogged(Logger(), *state);
    } else {
      Logger().Warnf("%v", state.error());
    }
    // The node's secrets (on a master the cluster CA's key) and the credentials go as with
    // uninstall; the safe directory's memory file system stays mounted for the next setup.
    uninstall::EmptySafeDir(Logger(), /*only_mounted=*/false);
    uninstall::RemoveCredentials(Logger());
  }
  system::Controller services = setup::NewServiceController();
  (void)services.DaemonReload();
  (void)services.ResetFailedStates();
}

}  // namespace tolvo::deactivate
