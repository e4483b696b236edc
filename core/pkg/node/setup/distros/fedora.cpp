/*
 * Drives yum, and dnf for Docker CE on RHEL 8, to install the base packages and a Docker engine
 * and to clean up for images. InstallPackages checks the configured lists, removes what is
 * unwanted and installs the rest in one command. The Docker paths remove the service configuration
 * and competing engines, enable repositories, install, and write the service configuration back as
 * the last step. Preparatory commands often have their result ignored, so that the install itself
 * decides between success and failure. Differences between distributions are read from platform_.
 */
#include "core/pkg/node/setup/distros/fedora.h"

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/distros/common.h"
#include "core/pkg/utils/shell.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup::distros {

using utils::QuoteArgumentForShell;

namespace {

// With "\\*" bash receives an escaped star and passes a plain "*" on to yum instead of expanding
// it to file names. Since the command enables every repository, skip_if_unavailable keeps an
// unreachable one from failing the install; obsoletes=0 stops yum from swapping a requested
// package for one that declares it obsolete.
const char kYumInstallPrefix[] =
    "yum install -y --setopt=obsoletes=0 --enablerepo=\\* --setopt=\\*.skip_if_unavailable=true ";
// rpm writes a new default under this name when the existing configuration file was changed
// locally and is kept.
const char kRpmNew[] = "/etc/docker/daemon.json.rpmnew";
const char kDaemonJson[] = "/etc/docker/daemon.json";
// The extra repositories of the distribution's engine, in order; Docker CE uses the first,
// second and fourth.
const char* const kExtras[] = {"extras", "\\*server-extras", "\\*server-\\*-extras\\*",
                               "\\*server-extras-rpms"};

std::string RemoveRpmNew() { return "rm -rf " + QuoteArgumentForShell(HostPath(kRpmNew)); }

}  // namespace

const std::vector<std::string>& FedoraStandardPackages() {
  static const std::vector<std::string> names = {"yum-utils",
                                                 "pciutils",
                                                 "ca-certificates",
                                                 "conntrack-tools",
                                                 "e2fsprogs",
                                                 "ebtables",
                                                 "ethtool",
                                                 "iptables",
                                                 "ipset",
                                                 "kmod",
                                                 "openssh-clients",
                                                 "gawk",
                                                 "curl",
                                                 "lsscsi",
                                                 "socat",
                                                 "util-linux",
                                                 "iptables-services",
                                                 "device-mapper-persistent-data",
                                                 "lvm2",
                                                 "bridge-utils",
                                                 "net-tools",
                                                 "chrony",
                                                 "glusterfs-fuse",
                                                 "nfs-utils",
                                                 "iscsi-initiator-utils",
                                                 "ceph-common",
                                                 "cifs-utils",
                                                 "git",
                                                 "nvme-cli",
                                                 "strongswan"};
  return names;
}

exe::Output FedoraPlatformProvider::UpdateListOfPackages() {
  // The second command covers a yum that refuses the "fast" argument; the run fails when both
  // forms fail.
  exe::Bash cmd = exe::NewBash("yum makecache fast -y || yum makecache -y");
  exe::Output out = ctx_.ExecuteWithTimeout(cmd, kPackageManagerTimeout);
  if (out.Err) out.Err = CommandError(cmd, out);
  return out;
}

Error FedoraPlatformProvider::UpgradePackages() {
  return RunScript(ctx_, "yum upgrade -y", kPackageManagerTimeout);
}

// The flag is the opposite of the strict used by InstallPackages, which passes !strict: tolerant
// mode adds "--skip-broken", strict mode lets one unsolvable package fail the whole command.
Error FedoraPlatformProvider::InstallPackage(bool skip_broken,
                                             const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string joined;
  // This unquoted form is for the log; the command gets its names from ShellWords.
  for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
  Logger().Infof("Installing packages: %s", joined);
  return RunScript(
      ctx_,
      std::string(kYumInstallPrefix) + (skip_broken ? "--skip-broken " : "") + ShellWords(names),
      kPackageManagerTimeout);
}

Error FedoraPlatformProvider::RemovePackage(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // Quoting keeps a name such as "docker-ce*" from being expanded by bash, so yum receives the
  // star and matches it against package names.
  exe::Bash cmd = exe::NewBash("yum remove -y  " + ShellWords(names) + " || true");
  exe::Output out = ctx_.ExecuteWithTimeout(cmd, kPackageManagerTimeout);
  if (out.Err) return CommandError(cmd, out);
  return {};
}

Error FedoraPlatformProvider::InstallPackages(bool strict) {
  auto remove = ConfiguredPackages("tolvo.setup.packages.remove");
  // Both configured lists are checked before the removal, so an invalid name stops the method
  // while the machine is still unchanged.
  if (!remove) return remove.error();
  auto standard = ConfiguredAugment(FedoraStandardPackages(), "tolvo.setup.packages.exclude_regexp",
                                    "tolvo.setup.packages.install");
  if (!standard) return standard.error();
  (void)RemovePackage(*remove);
  if (Error e = InstallPackage(!strict, *standard)) {
    if (strict) return e;
    Logger().Warnf("Error while installing packages: %v", e);
  }
  return {};
}

void FedoraPlatformProvider::EnableRepositories(const std::vector<const char*>& patterns) {
  // The patterns go into the script unquoted and must bring their own escapes, as kExtras does, so
  // pass constants and not configured text. Each pattern has its own command, and a repository
  // this distribution lacks does not stop the next one.
  for (const char* p : patterns)
    (void)ctx_.Execute(exe::NewBash(std::string("yum-config-manager --enable ") + p));
}

Error FedoraPlatformProvider::InstallDockerOS() {
  // The refusal comes before the cleanup, so an existing Docker setup is left alone.
  if (platform_.OsRHeL8) {
    Logger().Info("RHeL 8 detected, not installing OS docker");
    return Error::New("No OS docker in RHeL 8 based distros");
  }
  auto packages = ConfiguredAugment({"docker"}, "tolvo.setup.docker.os.exclude_regexp",
                                    "tolvo.setup.docker.os.install");
  if (!packages) return packages.error();
  CleanupTolvoDockerServiceConfiguration();
  (void)RemovePackage({"docker-engine", "docker-ce*"});
  if (!SkipRepositories()) EnableRepositories({kExtras[0], kExtras[1], kExtras[2], kExtras[3]});
  (void)ctx_.Execute(exe::NewBash(RemoveRpmNew()));
  Error err = InstallPackage(false, *packages);
  // On Amazon a failed yum install gets a second try through the extras tool, which installs its
  // docker topic and not the configured list. The result replaces err, so the first error survives
  // in the debug log alone.
  if (err && platform_.OsDistro.starts_with("Amazon")) {
    Logger().Debugf("Regular OS-default docker installation did not work: %v", err);
    err = RunScript(ctx_, "amazon-linux-extras install -y docker", kPackageManagerTimeout);
  }
  if (err) return err;
  return SetupTolvoDockerServiceConfiguration();
}

// Old engines go first, then the repositories are enabled, and a version lock on docker-ce is
// lifted because it would limit which version can be installed. The stale rpmnew file is deleted
// before the install, so that one found afterwards must come from it.
Error FedoraPlatformProvider::InstallDockerCE() {
  CleanupTolvoDockerServiceConfiguration();
  (void)ctx_.ExecuteWithTimeout(
      exe::NewBash("yum remove -y docker docker-common docker-selinux docker-engine"),
      kPackageManagerTimeout);
  if (!SkipRepositories()) {
    EnableRepositories({kExtras[0], kExtras[1], kExtras[3]});
    (void)ctx_.Execute(exe::NewBash(
        "yum-config-manager --add-repo " +
        QuoteArgumentForShell(std::string(kDockerRepository) + "/linux/centos/docker-ce.repo")));
  }
  (void)ctx_.Execute(exe::NewBash("yum versionlock delete docker-ce || true"));
  (void)ctx_.Execute(exe::NewBash(RemoveRpmNew()));
  // This branch calls dnf directly for "--nobest", which accepts an older docker-ce when the
  // dependencies of the newest cannot be met.
  if (platform_.OsRHeL8) {
    (void)UpdateListOfPackages();
    exe::Output out = ctx_.ExecuteWithTimeout(exe::NewBash("dnf install docker-ce --nobest -y"),
                                              kPackageManagerTimeout);
    if (out.Err) {
      std::string_view tail = out.Stderr;
      // The size test keeps the subtraction from wrapping below zero, which would make substr
      // throw. An output 50 bytes longer than kOutputTail loses its first 50 bytes; a shorter one
      // is kept whole.
      if (tail.size() > kOutputTail) tail = tail.substr(tail.size() - kOutputTail);
      Error err =
          Error::New(lib::gofmt::Sprintf("Error installing docker-ce:\n%s\n", std::string(tail)));
      Logger().Error(err);
      return err;
    }
  } else if (Error e = InstallPackage(false, {"docker-ce"})) {
    return e;
  }
  // If the install left an rpmnew file, it replaces daemon.json. This has to happen before the
  // service configuration is written, so that the setup works on the final file. Without such a
  // file the test fails and the ignored result is harmless.
  const std::string rpmnew = QuoteArgumentForShell(HostPath(kRpmNew));
  (void)ctx_.Execute(exe::NewBash("[ -f " + rpmnew + " ] && mv -f " + rpmnew + " " +
                                  QuoteArgumentForShell(HostPath(kDaemonJson))));
  return SetupTolvoDockerServiceConfiguration();
}

Error FedoraPlatformProvider::InstallDockerEE() {
  return Refuse("Docker EE is not supported out of the box yet, use 'custom'");
}

void FedoraPlatformProvider::UninstallPackages() {
  (void)RemovePackage({"docker*"});
  (void)ctx_.Execute(exe::NewBash("yum-config-manager --disable docker-ce.repo"));
}

Error FedoraPlatformProvider::PrepareForImage() {
  // The three steps run in this order, each regardless of the others' failures. The quoted star
  // includes disabled repositories in the cleaning.
  return util::AppendErrors({RunScript(ctx_, "yum clean all --enablerepo='*'"),
                             RunScript(ctx_, "rm -rf /var/cache/yum || true"),
                             RunScript(ctx_, "rm -rf /var/cache/dnf || true")});
}

Error FedoraPlatformProvider::PrepareImage() {
  return util::AppendErrors({PrepareForImage(), PrepareForImageISCSI()});
}

void FedoraPlatformProvider::SetupTimeSync(const std::vector<std::string>& ntp_servers) {
  // A host whose chrony files could not be written still gets the service restarted and enabled,
  // since failures are logged and not returned.
  if (Error e = timeutil::SetupChrony(platform_.OsDistro, ntp_servers, TimeSyncFiles())) {
    Logger().Infof("Failed to configure chrony service: %v", e);
  }
  if (Error e = system_controller_.ServiceForceRestart("chronyd"))
    Logger().Infof("Failed to restart chrony: %v", e);
  if (Error e = system_controller_.ServiceEnable("chronyd"))
    Logger().Infof("Failed to enable chrony: %v", e);
}

}  // namespace tolvo::setup::distros
