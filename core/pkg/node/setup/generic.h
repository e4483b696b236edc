// The provider of a supported family whose distribution module is not part of the process: the
// Linux base alone. Package and engine installation, NVIDIA support and image preparation fail
// with "<operation>: no <family> package support in this build"; network preparation does
// nothing (as on the Debian and Fedora families); time synchronisation and the removal of the
// container engine's packages (which no command asks for) only log a warning.
// "tolvo setup --skip-package-install" with the "existing" container engine edition works.
#pragma once

#include "core/pkg/node/setup/linux.h"

namespace tolvo::setup {

class GenericLinuxProvider : public LinuxPlatformProvider {
 public:
  using LinuxPlatformProvider::LinuxPlatformProvider;

  Error InstallDockerCE() override { return Unavailable("InstallDockerCE"); }
  Error InstallDockerEE() override { return Unavailable("InstallDockerEE"); }
  Error InstallDockerOS() override { return Unavailable("InstallDockerOS"); }
  Error InstallNvidia() override { return Unavailable("InstallNvidia"); }
  Error InstallPackages(bool) override { return Unavailable("InstallPackages"); }
  Error PrepareImage() override { return Unavailable("PrepareImage"); }
  Error SetupNetwork() override { return {}; }
  void SetupTimeSync(const std::vector<std::string>& ntp_servers) override;
  void UninstallPackages() override;
  Error UpdatePackages() override { return Unavailable("UpdatePackages"); }
  Error UpgradePackages() override { return Unavailable("UpgradePackages"); }

 private:
  Error Unavailable(const char* operation) const;
};

}  // namespace tolvo::setup
