// The service controller: start, stop, restart, query, enable and disable system services on
// hosts run by systemd, Upstart or SysV init scripts. Every operation is one short bash script
// that picks the service manager that is present; service names always reach the script as one
// literal shell word, and a name beginning with "-" (which systemctl, initctl and service would
// read as an option) is refused with an error before anything runs.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::system {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}

  // Makes systemd and Upstart reread their definitions (whichever is present).
  Error DaemonReload() const;
  // Clears the failed state of every systemd unit.
  Error ResetFailedStates() const;

  Error ServiceStart(std::string_view name) const;
  Error ServiceStop(std::string_view name) const;
  Error ServiceRestart(std::string_view name) const;
  // Stop (result ignored), then start; the start's result.
  Error ServiceForceRestart(std::string_view name) const;
  // No error when the service runs.
  Error ServiceStatus(std::string_view name) const;
  // Only under systemd; elsewhere they do nothing and succeed.
  Error ServiceEnable(std::string_view name) const;
  Error ServiceDisable(std::string_view name) const;
  // Whether the service manager knows the service.
  Result<bool> IsServiceInstalled(std::string_view name) const;

  // The scripts the operations run (for logs and tests).
  static std::string DaemonReloadScript();
  static std::string ResetFailedStatesScript();
  static std::string ActionScript(std::string_view action, std::string_view name);
  static std::string StatusScript(std::string_view name);
  static std::string EnableScript(std::string_view action, std::string_view name);
  static std::string InstalledScript(std::string_view name);

 private:
  exe::Context ctx_;
};

Controller NewServiceController(exe::Context ctx);

}  // namespace tolvo::system
