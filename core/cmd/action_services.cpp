/*
 * Binds the replaceable services that the command actions call to their production targets, and
 * holds the one record they share. Each controller is built inside its lambda, so nothing is
 * constructed until an action makes the call. The etcd lambdas pass the controller's error back to
 * the action, which picks the exit status.
 */
#include "core/cmd/action_services.h"

#include <cstdlib>
#include <iostream>

#include "core/cmd/module.h"
#include "core/pkg/etcd/etcd.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/cloud-provider/cloudprovider.h"
#include "core/pkg/node/deactivate/deactivate.h"
#include "core/pkg/node/setup/setup.h"
#include "core/pkg/node/uninstall/uninstall.h"
#include "core/pkg/utils/nodeaddr/nodeaddr.h"

namespace tolvo::cmd {

ActionServices DefaultServices() {
  ActionServices s;
  s.add_log_output = [](const std::string& path) { return log::AddOutput(path); };
  s.exit = [](int status) {
    std::cout.flush();
    // std::exit does not unwind the stack, so locals of the calling action are not destroyed.
    std::exit(status);
  };
  s.setup = [](const std::string& hash) { setup::NewSetupController().MustSetup(hash); };
  s.seeder_setup = [] { setup::NewSeederSetupController().MustSetup(); };
  s.uninstall = [] { uninstall::Controller(Runner()).MustUninstall(); };
  s.seeder_uninstall = [] { uninstall::SeederController(Runner()).MustUninstall(); };
  s.deactivate = [] { deactivate::Controller(Runner()).MustDeactivate(); };
  s.etcd_backup = [](const std::string& file) {
    return etcd::NewEtcdController(Runner()).MustBackup(file);
  };
  s.etcd_ctl = [](const std::vector<std::string>& args) {
    return etcd::NewEtcdController(Runner()).RunEtcdctl(args);
  };
  s.etcd_restore = [](const std::string& file) {
    return etcd::NewEtcdController(Runner()).MustRestore(file);
  };
  s.cloud_initializer = cloudprovider::ConfigInitializer;
  s.node_address_initializer = system::DiscoverNodeAddressIP;
  return s;
}

ActionServices& Services() {
  // Created on the first call and never deleted, so the record outlives the static destructors
  // that std::exit runs.
  static ActionServices* s = new ActionServices(DefaultServices());
  return *s;
}

}  // namespace tolvo::cmd
