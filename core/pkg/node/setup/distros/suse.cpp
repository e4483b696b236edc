/*
 * Sets up a SUSE node by running zypper scripts and service calls. The package methods read the
 * configured lists first, remove unwanted packages, then install the rest through InstallPackage.
 * Callers drop the result of a removal, while a failed install comes back as an error, or as a
 * warning in a tolerant package run. For the OS docker package, the service configuration is
 * cleaned up before the packages change and set up after them.
 */
#include "core/pkg/node/setup/distros/suse.h"

#include <filesystem>

#include "common/pkg/util/util.h"
#include "core/pkg/node/setup/distros/common.h"
#include "core/pkg/utils/shell.h"

namespace tolvo::setup::distros {

namespace {

const char kZypperInstallPrefix[] = "zypper -n install --name --no-recommends ";
const char* const kTimeServices[] = {"ntpd", "chronyd", "systemd-timesyncd"};

bool Exists(std::string_view path) {
  std::error_code ec;
  // The error_code overload makes a path that can't be examined count as absent instead of
  // throwing.
  return std::filesystem::exists(HostPath(path), ec);
}

}  // namespace

const std::vector<std::string>& SuseStandardPackages() {
  static const std::vector<std::string> names = {
      "bridge-utils", "ca-certificates", "e2fsprogs",   "ebtables",   "ethtool",
      "iptables",     "ipset",           "kmod",        "openssh",    "gawk",
      "curl",         "lsscsi",          "socat",       "util-linux", "glusterfs-client",
      "nfs-common",   "open-iscsi",      "ceph-common", "cifs-utils", "git",
      "nvme-cli",     "strongswan"};
  return names;
}

// The directory is quoted but the glob stays outside the quotes, so the shell still expands it.
// "|| true" keeps the command successful when no file matches.
std::string CloudNetconfigScript(std::string_view directory) {
  return "sed -i "
         "\"s/^\\s*CLOUD_NETCONFIG_MANAGE\\s*=\\s*'yes'\\s*/CLOUD_NETCONFIG_MANAGE='no'/\" " +
         utils::QuoteArgumentForShell(directory) + "/ifcfg-eth* || true";
}

Error SusePlatformProvider::UpdatePackages() {
  return RunScript(ctx_, "zypper -n refresh", kPackageManagerTimeout);
}

Error SusePlatformProvider::UpgradePackages() {
  return RunScript(ctx_, "zypper -n update", kPackageManagerTimeout);
}

Error SusePlatformProvider::InstallPackage(bool strict, const std::vector<std::string>& names) {
  // The dry run and the install share one prefix, so both put the same request to zypper. The
  // pattern captures the bare name: "Package 'foo' not found" yields foo.
  static const SimulatedInstall how{
      .simulate_prefix = std::string(kZypperInstallPrefix) + "--dry-run ",
      .install_prefix = kZypperInstallPrefix,
      .missing_pattern = R"(Package\s+'(\S+)'\s+not found)",
      .installing_level = log::kInfo};
  return InstallWithSimulation(ctx_, how, strict, names);
}

Error SusePlatformProvider::RemovePackage(const std::vector<std::string>& names) {
  // Without this return zypper would run with no package names.
  if (names.empty()) return {};
  Logger().Infof("Removing packages: %v", names);
  // "|| true" absorbs zypper's own exit status, so an error left in the output comes from running
  // the script itself.
  exe::Bash cmd = exe::NewBash("zypper -n remove --name " + ShellWords(names) + " || true");
  exe::Output out = ctx_.ExecuteWithTimeout(cmd, kPackageManagerTimeout);
  if (out.Err) return CommandError(cmd, out);
  return {};
}

Error SusePlatformProvider::InstallPackages(bool strict) {
  // Both lists are read before the first command, so a configuration error leaves the installed
  // packages untouched.
  auto remove = ConfiguredPackages("tolvo.setup.packages.remove");
  if (!remove) return remove.error();
  auto standard = ConfiguredAugment(SuseStandardPackages(), "tolvo.setup.packages.exclude_regexp",
                                    "tolvo.setup.packages.install");
  if (!standard) return standard.error();
  (void)RemovePackage(*remove);
  if (Error e = InstallPackage(strict, *standard)) {
    if (strict) return e;
    Logger().Warnf("Error while installing packages: %v", e);
  }
  return {};
}

Error SusePlatformProvider::InstallDockerOS() {
  auto packages = ConfiguredAugment({"docker"}, "tolvo.setup.docker.os.exclude_regexp",
                                    "tolvo.setup.docker.os.install");
  if (!packages) return packages.error();
  CleanupTolvoDockerServiceConfiguration();
  (void)RemovePackage({"docker", "docker-engine", "runc"});
  // Not strict, so names zypper can't find are dropped, but any other install failure ends the
  // method before the service is configured.
  if (Error e = InstallPackage(false, *packages)) return e;
  return SetupTolvoDockerServiceConfiguration();
}

Error SusePlatformProvider::InstallDockerCE() {
  return Refuse("Docker CE is not supported out of the box yet, use 'custom'");
}

Error SusePlatformProvider::InstallDockerEE() {
  return Refuse("Docker EE is not supported out of the box yet, use 'custom'");
}

Error SusePlatformProvider::InstallNvidia() {
  return Refuse("NVIDIA Driver is not supported out of the box yet");
}

void SusePlatformProvider::UninstallPackages() { (void)RemovePackage({"docker"}); }

Error SusePlatformProvider::PrepareForImage() {
  // A braced list is evaluated from left to right and in full, so the second command runs even
  // when the first one fails.
  return util::AppendErrors(
      {RunScript(ctx_, "zypper -n clean -a"),
       RunScript(ctx_, "rm -rf /var/cache/zypp/* /var/lib/apt/zypper/* || true")});
}

Error SusePlatformProvider::PrepareImage() {
  return util::AppendErrors({PrepareForImage(), PrepareForImageISCSI()});
}

void SusePlatformProvider::SetupTimeSync(const std::vector<std::string>& ntp_servers) {
  // All three are stopped before one is set up again, so that two services don't adjust the clock
  // side by side. The results are ignored, so a stop that fails doesn't end the setup.
  for (const char* s : kTimeServices) (void)system_controller_.ServiceStop(s);
  for (const char* s : kTimeServices) (void)system_controller_.ServiceDisable(s);
  const timeutil::Env files = TimeSyncFiles();
  // chrony wins when both configuration files exist. A failed configuration step is only logged,
  // and the service is still enabled and started.
  if (Exists("/etc/chrony.conf")) {
    if (Error e = timeutil::SetupChrony(platform_.OsDistro, ntp_servers, files)) {
      Logger().Warnf("Cannot configure chronyd service: %v", e);
    }
    if (Error e = system_controller_.ServiceEnable("chronyd"))
      Logger().Warnf("Cannot enable chronyd service: %v", e);
    if (Error e = system_controller_.ServiceStart("chronyd"))
      Logger().Warnf("Cannot start chronyd service: %v", e);
  } else if (Exists("/etc/systemd/timesyncd.conf")) {
    if (timeutil::SetupTimesyncd(platform_.OsDistro, ntp_servers, files)) {
      Logger().Warn("Cannot configure systemd-timesyncd service");
    }
    if (Error e = system_controller_.ServiceEnable("systemd-timesyncd")) {
      Logger().Warnf("Cannot enable systemd-timesyncd service: %v", e);
    }
    if (Error e = system_controller_.ServiceStart("systemd-timesyncd")) {
      Logger().Warnf("Cannot start systemd-timesyncd service: %v", e);
    }
  } else {
    Logger().Warn(
        "SetupTimeSync failed: neither systemd-timesyncd nor chronyd is presented in the system");
  }
}

Error SusePlatformProvider::SetupNetwork() {
  (void)ctx_.Execute(exe::NewBash(CloudNetconfigScript(HostPath("/etc/sysconfig/network"))));
  // The restart follows the edit so that the service starts with the changed files, and it alone
  // decides the result.
  return system_controller_.ServiceRestart("network");
}

}  // namespace tolvo::setup::distros
