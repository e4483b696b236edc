// The Fedora family provider (Red Hat, CentOS, Fedora, Amazon Linux): yum, and dnf for Docker
// CE on release 8 of Red Hat and CentOS.
//
// Commands (bash; "1h" is kPackageManagerTimeout, the others the runner's default limit; N...
// the names, each one quoted shell word):
//   1h  yum makecache fast -y || yum makecache -y
//   1h  yum upgrade -y
//   1h  yum install -y --setopt=obsoletes=0 --enablerepo=\* --setopt=\*.skip_if_unavailable=true
//   [--skip-broken ]N... 1h  yum remove -y  N... || true
//       yum clean all --enablerepo='*'   rm -rf /var/cache/yum || true   rm -rf /var/cache/dnf ||
//       true yum-config-manager --enable extras | \*server-extras | \*server-\*-extras\* |
//       \*server-extras-rpms yum-config-manager --add-repo
//       'https://download.docker.com/linux/centos/docker-ce.repo'
//   1h  yum remove -y docker docker-common docker-selinux docker-engine
//       yum versionlock delete docker-ce || true
//       rm -rf '/etc/docker/daemon.json.rpmnew'
//   1h  dnf install docker-ce --nobest -y                              (release 8 only)
//       [ -f '/etc/docker/daemon.json.rpmnew' ] && mv -f '/etc/docker/daemon.json.rpmnew'
//       '/etc/docker/daemon.json'
//   1h  amazon-linux-extras install -y docker                          (Amazon Linux fall-back)
//       yum-config-manager --disable docker-ce.repo
//
// The metadata refresh and the dnf installation download packages and metadata, so they get
// the package-manager limit like every other install.
#pragma once

#include <string>
#include <vector>

#include "core/pkg/node/setup/linux.h"

namespace tolvo::setup::distros {

// The 30 standard packages, in their order.
const std::vector<std::string>& FedoraStandardPackages();

class FedoraPlatformProvider : public LinuxPlatformProvider {
 public:
  using LinuxPlatformProvider::LinuxPlatformProvider;

  Error InstallDockerCE() override;
  Error InstallDockerEE() override;
  Error InstallDockerOS() override;
  Error InstallNvidia() override;  // nvidia.cpp
  Error InstallPackages(bool strict) override;
  Error PrepareImage() override;
  Error SetupNetwork() override { return {}; }
  void SetupTimeSync(const std::vector<std::string>& ntp_servers) override;
  void UninstallPackages() override;
  Error UpdatePackages() override { return UpdateListOfPackages().Err; }
  Error UpgradePackages() override;

  // The metadata refresh: its outputs and, on failure, CommandError.
  exe::Output UpdateListOfPackages();
  // Installs the names in one yum run; skip_broken adds "--skip-broken".
  Error InstallPackage(bool skip_broken, const std::vector<std::string>& names);
  // Removes the names (yum globs allowed); only a runner failure is returned.
  Error RemovePackage(const std::vector<std::string>& names);
  Error PrepareForImage();
  // The full package name of the newest runtime built for the running docker, or
  // "nvidia-container-runtime" (nvidia.cpp).
  std::string NvidiaContainerRuntime();

 private:
  void EnableRepositories(const std::vector<const char*>& patterns);
};

}  // namespace tolvo::setup::distros
