// The Debian and Ubuntu provider: apt.
//
// Commands (bash through the provider's runner; "1h" is kPackageManagerTimeout, the others the
// runner's default limit; N... are the names, each one quoted shell word):
//   1h  DEBIAN_FRONTEND=noninteractive apt-get -y update
//   1h  DEBIAN_FRONTEND=noninteractive apt-get -y upgrade            then  ... -y dist-upgrade
//   1h  DEBIAN_FRONTEND=noninteractive apt-get install -o Dpkg::Options::="--force-overwrite" -y
//         --no-install-recommends [-s ]N...                (-s: the simulation of tolerant mode)
//   1h  DEBIAN_FRONTEND=noninteractive apt-get -y purge N... || true
//       apt-key adv --list-keys 'FP'
//       apt-key adv --keyserver 'SERVER' --recv-keys 'FP' || true
//       key=$(mktemp) && { curl -fsSL 'URL' -o "$key" && apt-key add "$key"; rm -f "$key"; } ||
//       true
//   1h  DEBIAN_FRONTEND=noninteractive apt-get -y purge lxc-docker docker.io docker-ce
//   docker-engine || true
//       apt-get clean -y      then  rm -rf /var/cache/debconf/* /var/lib/apt/lists/* || true
//
// A key fetched from a URL is downloaded whole into a temporary file first and handed to apt-key
// only when curl succeeded, so a cut or failed download never imports part of a key.
//
// The refresh on Ubuntu switches to the end-of-life mirror once when it fails: every
// "://[A-Za-z0-9.-]*" followed by the archive or the security mirror host in
// "/etc/apt/sources.list" becomes "://" and the end-of-life host, written to
// "/etc/apt/sources.list.eol" with "/etc/apt/apt.conf.d/70-tolvo-eol" pointing apt at it; both
// files present means the switch was made and a failure is returned as it is. The list itself
// is never changed. (Releases that keep their sources in deb822 files only have no such list:
// there the switch fails with the read error.)
#pragma once

#include <string>
#include <vector>

#include "core/pkg/node/setup/linux.h"

namespace tolvo::setup::distros {

// Endpoints of the build, by role.
extern const char* const kLegacyDockerRepository;  // https://apt.dockerproject.org
extern const char* const kKeyServer;               // hkp://keyserver.ubuntu.com:80
extern const char* const kEolMirrorHost;           // old-releases.ubuntu.com
extern const char* const kArchiveMirrorHost;       // archive.ubuntu.com
extern const char* const kSecurityMirrorHost;      // security.ubuntu.com
// Repository signing keys by fingerprint.
extern const char* const kDockerKey;
extern const char* const kLegacyDockerKey;

// The 22 standard packages, in their order.
const std::vector<std::string>& DebianStandardPackages();

// The sources list with the mirror hosts rewritten to the end-of-life host (bytes otherwise
// kept).
std::string RewriteToEolMirror(const std::string& sources_list);

class DebianPlatformProvider : public LinuxPlatformProvider {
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
  Error UpdatePackages() override { return UpdateListOfPackages(); }
  Error UpgradePackages() override;

  // The refresh with the end-of-life mirror switch.
  Error UpdateListOfPackages();
  // Installs the names; not strict, the names apt does not know are dropped first.
  Error InstallPackage(bool strict, const std::vector<std::string>& names);
  // At most three attempts, each: is the key listed? (done) else import it; a runner failure of
  // an import ends the process. "Fatal: docker repository key import from <source> failed after
  // 3 iterations" when it never shows up.
  Error AddGpgKeyFromKeyServer(const std::string& server, const std::string& fingerprint);
  Error AddGpgKeyFromURL(const std::string& url, const std::string& fingerprint);
  // Purges the names (apt patterns allowed); only a runner failure is returned.
  Error RemovePackage(const std::vector<std::string>& names);
  Error PrepareForImage();
  // "nvidia-container-runtime=<newest version built for the running docker>", or the plain name
  // when that cannot be found (nvidia.cpp).
  std::string NvidiaContainerRuntime();

 private:
  Error AddGpgKey(const std::string& source, const std::string& fingerprint,
                  const std::string& import_script);
};

}  // namespace tolvo::setup::distros
