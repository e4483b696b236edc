// The generic Linux base of every platform provider: the root check, swap, the agent's
// executable, scripts, units and system files, the services that would conflict with the agent,
// and the container engine's configuration.
//
// Files go below the configured directories ("tolvo.fixed.tolvo_dir", ".tolvo_config_dir") and
// the fixed system paths under HostRoot(). Rendered files get the data {"config": every setting,
// "templateSha256": the digest of the template text used}; built-in templates can be replaced
// by extension archives, which is how an operator changes a unit or the format-and-mount script
// (that script later runs as root: an extension archive is trusted as the configuration is).
//
// Commands, each through the provider's runner with its default limit:
//   sed -i 's/^\s*ResourceDisk.EnableSwap\s*=\s*y\s*/ResourceDisk.EnableSwap=n/'
//   '<root>/etc/waagent.conf' || true sed -i -E 's/^(\s*[^#\s]\S+\s+swap\s+swap\b.*)/#\1/'
//   '<root>/etc/fstab' || true swapoff -a cp -rf <executable> <tolvo_dir>/bin/tolvo            (no
//   shell; output passed through) sysctl --system || true sysctl -p
//   '<root>/etc/sysctl.d/70-tolvo-settings.conf' || true docker info docker version --format
//   '{{.Server.Version}}' | awk -F. '{print "docker"$1"."$2}'
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/node/setup/provider.h"
#include "lib/value/value.h"

namespace tolvo::setup {

// The swap scripts for one fstab and one Azure agent configuration file.
std::string DisableSwapWaagentScript(std::string_view waagent_conf);
std::string DisableSwapFstabScript(std::string_view fstab);
// The awk pipeline that prints "docker<major>.<minor>" of the running engine.
extern const char* const kDockerMajorVersionScript;

// Copies the running executable to <tolvo_dir>/bin/<name> (0755) unless it already is that
// file, then installs the format-and-mount script <tolvo_dir>/bin/safe-format-and-mount.sh
// (0755, as it is).
Error InstallProgramAndScript(const exe::Context& ctx, std::string_view name);

// Takes each service out of the boot sequence (stopped first when it runs), then enables
// `enable`; the failures are collected and joined.
Error DisableServicesAndEnable(const system::Controller& services,
                               const std::vector<std::string>& names, std::string_view enable);

class LinuxPlatformProvider : public PlatformProvider {
 public:
  LinuxPlatformProvider(exe::Context ctx, system::Platform platform);

  void AssertRootUser() override;
  Error DisableSwap() override;
  system::Platform* GetPlatform() override { return &platform_; }
  Error InstallDockerExisting() override;
  Error SetupFiles() override;

  // Writes the engine's configuration for this node, reloads the service manager, restarts the
  // engine and checks it with "docker info"; each failure is logged at ERROR and returned.
  Error SetupTolvoDockerServiceConfiguration();
  // Removes the engine drop-in and "/etc/default/tolvo-docker", reloads; nothing fails.
  void CleanupTolvoDockerServiceConfiguration();
  // "docker19.03" for an engine of version 19.03.8.
  Result<std::string> GetDockerMajorVersion();

 protected:
  exe::Context ctx_;
  system::Platform platform_;
  system::Controller system_controller_;
};

}  // namespace tolvo::setup
