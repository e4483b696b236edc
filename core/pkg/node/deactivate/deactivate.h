// Deactivation: takes a node out of service without uninstalling it.
//
// MustDeactivate: the platform provider and the root check (either missing ends the process,
// status 2, before anything changes); the agent and kubelet services are stopped and disabled;
// with --remove-data every container is removed while the engine still runs; the engine is
// stopped and disabled; with --remove-data the data goes (the steps uninstall shares, see
// uninstall.h): the stores' directories and "etcd_storage.path" (uninstall::RemoveDataDirs
// keeping their places: the stores' objects go wherever their directories are; an etcd data
// disk mounted there stays mounted and is emptied, so the next setup starts a fresh member; a
// link there is resolved once and what it names emptied; a bind of some directory, a file system
// also seen elsewhere or the root file system's device is unmounted with its data kept, and a
// warning says so), the configuration directory (uninstall::RemoveConfigDir: whole only where
// it is the agent's own, elsewhere the agent's files alone; after the stores, since it may hold
// the directory store or a link on the way to it), "<var_lib_dir>/tolvo" (setup::RemoveTree: no
// link followed, no other mount entered), the content of the safe directory (its memory file system
// stays mounted; uninstall::EmptySafeDir) and the components' kubeconfigs and registry login
// (uninstall::RemoveCredentials). The service manager is reloaded. The seeder is left alone, and
// executables, units and packages stay.
#pragma once

#include <memory>

#include "core/pkg/exe/exe.h"
#include "core/pkg/node/setup/provider.h"

namespace tolvo::deactivate {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustDeactivate();

 private:
  exe::Context ctx_;
  std::unique_ptr<setup::PlatformProvider> platform_provider_;
};

}  // namespace tolvo::deactivate
