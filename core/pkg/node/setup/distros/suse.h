// The SUSE provider: zypper. Docker CE, Docker EE and the NVIDIA driver are refused.
//
// Commands (bash; "1h" is kPackageManagerTimeout, the others the runner's default limit; N...
// the names, each one quoted shell word):
//   1h  zypper -n refresh
//   1h  zypper -n update
//   1h  zypper -n install --name --no-recommends [--dry-run ]N...   (--dry-run: tolerant mode)
//   1h  zypper -n remove --name N... || true
//       zypper -n clean -a      then  rm -rf /var/cache/zypp/* /var/lib/apt/zypper/* || true
//       sed -i "s/^\s*CLOUD_NETCONFIG_MANAGE\s*=\s*'yes'\s*/CLOUD_NETCONFIG_MANAGE='no'/"
//       '/etc/sysconfig/network'/ifcfg-eth* || true
//
// Time synchronisation stops and disables ntpd, chronyd and systemd-timesyncd, then sets up
// chrony when "/etc/chrony.conf" exists, else systemd-timesyncd when its configuration exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/node/setup/linux.h"

namespace tolvo::setup::distros {

// The 22 standard packages, in their order.
const std::vector<std::string>& SuseStandardPackages();

// The in-place edit of every "ifcfg-eth*" file in the directory: CLOUD_NETCONFIG_MANAGE='yes'
// (blanks around "=" allowed, white space after the value dropped) becomes 'no'.
std::string CloudNetconfigScript(std::string_view directory);

class SusePlatformProvider : public LinuxPlatformProvider {
 public:
  using LinuxPlatformProvider::LinuxPlatformProvider;

  Error InstallDockerCE() override;
  Error InstallDockerEE() override;
  Error InstallDockerOS() override;
  Error InstallNvidia() override;
  Error InstallPackages(bool strict) override;
  Error PrepareImage() override;
  Error SetupNetwork() override;
  void SetupTimeSync(const std::vector<std::string>& ntp_servers) override;
  void UninstallPackages() override;
  Error UpdatePackages() override;
  Error UpgradePackages() override;

  // Installs the names; not strict, the names zypper does not find are dropped first.
  Error InstallPackage(bool strict, const std::vector<std::string>& names);
  // Removes the names; only a runner failure is returned.
  Error RemovePackage(const std::vector<std::string>& names);
  Error PrepareForImage();
};

}  // namespace tolvo::setup::distros
