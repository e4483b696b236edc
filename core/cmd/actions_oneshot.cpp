/*
 * Holds the common start of the one-shot actions: logging to a file and loading the configuration
 * with the command's flags. AddFixedLogFile needs only the services record and can run before the
 * load, while MoveLogFile reads the global configuration and must follow it.
 */
#include "core/cmd/actions_oneshot.h"

#include "core/cmd/action_services.h"
#include "core/cmd/config_flags.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

Error LoadForCommand(const Invocation& inv, const char* mode, Extensions ext, bool validate_runtime,
                     const std::vector<config::InitializerCallback>& initializers) {
  ConfigFlags flags(inv.flags);
  return ext == Extensions::kWith
             ? config::LoadConfigFull(mode, validate_runtime, &flags, initializers)
             : config::LoadConfigNoExtensions(mode, validate_runtime, &flags, initializers);
}

// The result is dropped, so a returned error does not stop the command.
void AddFixedLogFile(const std::string& name) {
  (void)Services().add_log_output(Services().fixed_log_dir + "/" + name);
}

void MoveLogFile(const std::string& name) {
  auto cfg = config::GlobalConfig();
  if (cfg == nullptr) return;
  const std::string dir = cfg->GetString("tolvo.fixed.log_dir");
  // With the default "/var/log", a setting of "/var/log" returns here, while "/data/log" adds
  // "/data/log/" plus the name.
  if (dir.empty() || dir == Services().fixed_log_dir) return;
  (void)Services().add_log_output(dir + "/" + name);
}

std::vector<config::InitializerCallback> EtcdInitializers() {
  std::vector<config::InitializerCallback> list;
  // An empty std::function throws when called, so unset initialisers stay out of the list.
  if (Services().cloud_initializer) list.push_back(Services().cloud_initializer);
  if (Services().node_address_initializer) list.push_back(Services().node_address_initializer);
  return list;
}

}  // namespace tolvo::cmd
