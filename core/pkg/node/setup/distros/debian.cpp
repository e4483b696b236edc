/*
 * Drives apt to install the base packages and a Docker engine, to refresh and upgrade the system
 * and to prepare images. The install methods read and check their configured lists before they
 * change anything, then purge unwanted packages and hand the rest to InstallPackage. The Docker
 * paths put this between removing and writing the Docker service configuration, and the CE path
 * first adds a signing key and a repository list, then refreshes. Commands go through the
 * inherited ctx_, while platform_ selects the release-specific branches. What lasts between calls
 * is on the host's disk, such as the end-of-life switch files.
 */
#include "core/pkg/node/setup/distros/debian.h"

#include <re2/re2.h>

#include <filesystem>

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/distros/common.h"
#include "core/pkg/timeutil/timeutil.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/shell.h"
#include "lib/fs/fs.h"

namespace tolvo::setup::distros {

using utils::QuoteArgumentForShell;

const char* const kLegacyDockerRepository = "https://apt.dockerproject.org";
const char* const kKeyServer = "hkp://keyserver.ubuntu.com:80";
const char* const kEolMirrorHost = "old-releases.ubuntu.com";
const char* const kArchiveMirrorHost = "archive.ubuntu.com";
const char* const kSecurityMirrorHost = "security.ubuntu.com";
const char* const kDockerKey = "9DC858229FC7DD38854AE2D88D81803C0EBFCD88";
const char* const kLegacyDockerKey = "58118E89F3A912897C070ADBF76221572C52609D";

namespace {

// The assignment in front sets the variable for that one apt-get run, so debconf asks no questions
// that nobody could answer. The final blank matters, since the subcommand is appended directly.
const char kApt[] = "DEBIAN_FRONTEND=noninteractive apt-get ";
// The option lets dpkg overwrite a file that belongs to another package instead of failing; its
// inner quotes are for bash.
const char kAptInstallPrefix[] =
    "DEBIAN_FRONTEND=noninteractive apt-get install -o Dpkg::Options::=\"--force-overwrite\" -y "
    "--no-install-recommends ";
const char kSourcesList[] = "/etc/apt/sources.list";
const char kEolSourcesList[] = "/etc/apt/sources.list.eol";
const char kEolConf[] = "/etc/apt/apt.conf.d/70-tolvo-eol";
// This replaces apt's main source list alone; the entries below sources.list.d, such as
// kDockerList, are still read.
const char kEolConfText[] = "Dir::Etc { SourceList \"/etc/apt/sources.list.eol\";};";
const char kDockerList[] = "/etc/apt/sources.list.d/docker.list";
const int kKeyAttempts = 3;

const std::vector<std::string> kPrerequisites = {"apt-transport-https", "ca-certificates"};
const std::vector<std::string> kLegacyReleases = {"ubuntu-precise", "ubuntu-utopic", "ubuntu-vivid",
                                                  "ubuntu-wily"};
// Each of the three pattern lists leaves out the engine its own path installs: docker.io here,
// docker-ce in the next and docker-engine in the legacy one. The "^" ties a pattern to the start
// of the name, as apt would otherwise match it anywhere inside.
const std::vector<std::string> kOsDockerPatterns = {"^docker-engine.*", "^docker-ce.*",
                                                    "^lxc-docker.*"};
const std::vector<std::string> kCeDockerPatterns = {"^docker-engine.*", "^docker\\.io.*",
                                                    "^lxc-docker.*"};
const std::vector<std::string> kLegacyCeDockerPatterns = {"^docker-ce.*", "^docker\\.io.*",
                                                          "^lxc-docker.*"};

std::string Refresh() { return std::string(kApt) + "-y update"; }

}  // namespace

const std::vector<std::string>& DebianStandardPackages() {
  static const std::vector<std::string> names = {"ca-certificates",
                                                 "conntrack",
                                                 "e2fsprogs",
                                                 "ebtables",
                                                 "ethtool",
                                                 "iptables",
                                                 "ipset",
                                                 "kmod",
                                                 "openssh-client",
                                                 "gawk",
                                                 "curl",
                                                 "lsscsi",
                                                 "socat",
                                                 "util-linux",
                                                 "glusterfs-client",
                                                 "nfs-common",
                                                 "open-iscsi",
                                                 "ceph-common",
                                                 "cifs-utils",
                                                 "git",
                                                 "nvme-cli",
                                                 "strongswan"};
  return names;
}

std::string RewriteToEolMirror(const std::string& sources_list) {
  static const re2::RE2 re("://[A-Za-z0-9.-]*(" + RE2::QuoteMeta(kArchiveMirrorHost) + "|" +
                           RE2::QuoteMeta(kSecurityMirrorHost) + ")");
  std::string out = sources_list;
  // The replacement holds no backslash, so it is literal.
  RE2::GlobalReplace(&out, re, std::string("://") + kEolMirrorHost);
  return out;
}

Error DebianPlatformProvider::UpdateListOfPackages() {
  Error err = RunScript(ctx_, Refresh(), kPackageManagerTimeout);
  if (!err) return {};
  // The end-of-life mirror serves Ubuntu releases, so elsewhere the first error is final.
  if (!platform_.OsDistro.starts_with("Ubuntu")) return err;
  // Both files must have content: if an earlier run stopped after writing just the list, the
  // switch is done again from the start.
  if (utils::FileExistsAndNotEmpty(HostPath(kEolConf)) &&
      utils::FileExistsAndNotEmpty(HostPath(kEolSourcesList))) {
    return err;
  }
  auto sources = lib::fs::ReadFile(HostPath(kSourcesList));
  if (!sources) return sources.error();
  // The list is written before the configuration that points to it. If this write fails, apt still
  // uses its old list and is not sent to a file that is not there.
  if (Error e = WriteHostFile(kEolSourcesList, RewriteToEolMirror(*sources))) return e;
  if (Error e = WriteHostFile(kEolConf, kEolConfText)) return e;
  // The switch files stay even if this second refresh fails, so a later failure returns early
  // above.
  return RunScript(ctx_, Refresh(), kPackageManagerTimeout);
}

Error DebianPlatformProvider::UpgradePackages() {
  // The elements of a braced list are evaluated from left to right, so upgrade runs before
  // dist-upgrade, and dist-upgrade runs even when upgrade failed.
  return util::AppendErrors(
      {RunScript(ctx_, std::string(kApt) + "-y upgrade", kPackageManagerTimeout),
       RunScript(ctx_, std::string(kApt) + "-y dist-upgrade", kPackageManagerTimeout)});
}

Error DebianPlatformProvider::InstallPackage(bool strict, const std::vector<std::string>& names) {
  // The simulation is the real command plus "-s", so both resolve packages with the same options.
  // For {"curl", "foo"} and the message "Unable to locate package foo", group 1 yields "foo" and
  // the install runs for 'curl' alone.
  static const SimulatedInstall how{.simulate_prefix = std::string(kAptInstallPrefix) + "-s ",
                                    .install_prefix = kAptInstallPrefix,
                                    .missing_pattern = R"(Unable to locate package\s+(\S+)(\s|$))",
                                    .installing_level = log::kDebug};
  return InstallWithSimulation(ctx_, how, strict, names);
}

Error DebianPlatformProvider::RemovePackage(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // "|| true" hides apt's own exit code, so out.Err below means that the run itself failed, for
  // example at the time limit.
  exe::Bash cmd = exe::NewBash(std::string(kApt) + "-y purge " + ShellWords(names) + " || true");
  exe::Output out = ctx_.ExecuteWithTimeout(cmd, kPackageManagerTimeout);
  if (out.Err) return CommandError(cmd, out);
  return {};
}

Error DebianPlatformProvider::AddGpgKey(const std::string& source, const std::string& fingerprint,
                                        const std::string& import_script) {
  const std::string present = "apt-key adv --list-keys " + QuoteArgumentForShell(fingerprint);
  // The check comes before the import, so a key that is already listed costs no download. With
  // three failed imports the order is check, import, check, import, check, import, and a last
  // check after the loop.
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    // An Error is true when it holds a failure, so the negation means that apt-key found the
    // fingerprint.
    if (!RunScript(ctx_, present)) return {};
    exe::Bash import = exe::NewBash(import_script);
    exe::Output out = ctx_.Execute(import);
    if (out.Err) Abort(CommandError(import, out));  // "|| true": only the runner itself fails
  }
  // The last import is looked at too: a key that arrived on the third attempt is there.
  if (!RunScript(ctx_, present)) return {};
  return Error::New("Fatal: docker repository key import from " + source +
                    " failed after 3 iterations");
}

Error DebianPlatformProvider::AddGpgKeyFromKeyServer(const std::string& server,
                                                     const std::string& fingerprint) {
  return AddGpgKey(server, fingerprint,
                   "apt-key adv --keyserver " + QuoteArgumentForShell(server) + " --recv-keys " +
                       QuoteArgumentForShell(fingerprint) + " || true");
}

Error DebianPlatformProvider::AddGpgKeyFromURL(const std::string& url,
                                               const std::string& fingerprint) {
  // The braces group the commands so that rm runs whether or not curl and apt-key succeeded, and
  // "|| true" then covers the whole group. A failed import therefore shows up as a missing key in
  // AddGpgKey's next check, not as an error here.
  return AddGpgKey(url, fingerprint,
                   "key=$(mktemp) && { curl -fsSL " + QuoteArgumentForShell(url) +
                       " -o \"$key\" && apt-key add \"$key\"; rm -f \"$key\"; } || true");
}

Error DebianPlatformProvider::InstallPackages(bool strict) {
  // Both lists are checked before the first purge, so a bad name in the install list leaves the
  // machine as it was.
  auto remove = ConfiguredPackages("tolvo.setup.packages.remove");
  if (!remove) return remove.error();
  auto standard = ConfiguredAugment(DebianStandardPackages(), "tolvo.setup.packages.exclude_regexp",
                                    "tolvo.setup.packages.install");
  if (!standard) return standard.error();
  (void)RemovePackage(*remove);
  // The prerequisites obey the same exclude patterns as the standard list, but the configured
  // additional names are left to the second install.
  const auto exclude =
      config::GlobalConfig()->GetStringSlice("tolvo.setup.packages.exclude_regexp");
  if (Error e = InstallPackage(strict, AugmentPackages(kPrerequisites, exclude, {}))) {
    if (strict) return e;
    Logger().Warnf("Error while installing packages: %v", e);
  }
  // A failed refresh is logged even in strict mode, because the install that follows can still
  // work from the caches apt already has.
  if (Error e = UpdateListOfPackages()) Logger().Warnf("Error while updating apt caches: %v", e);
  if (Error e = InstallPackage(strict, *standard)) {
    if (strict) return e;
    Logger().Warnf("Error while installing packages: %v", e);
  }
  return {};
}

Error DebianPlatformProvider::InstallDockerOS() {
  auto packages = ConfiguredAugment({"docker.io"}, "tolvo.setup.docker.os.exclude_regexp",
                                    "tolvo.setup.docker.os.install");
  if (!packages) return packages.error();
  CleanupTolvoDockerServiceConfiguration();
  (void)RemovePackage(kOsDockerPatterns);
  // Strict is false here, so names apt does not know are dropped, yet a failure of the real
  // install still ends the method before the service configuration is written.
  if (Error e = InstallPackage(false, *packages)) return e;
  return SetupTolvoDockerServiceConfiguration();
}

Error DebianPlatformProvider::InstallDockerCE() {
  const std::string distro = Lower(platform_.OsDistro);
  const std::string codename = Lower(platform_.OsPseudoname);
  // OsDistro "Ubuntu" with OsPseudoname "Wily" gives "ubuntu-wily", which is in kLegacyReleases
  // and selects docker-engine; "Jammy" gives "ubuntu-jammy" and selects docker-ce.
  const std::string release = distro + "-" + codename;
  const bool legacy =
      std::find(kLegacyReleases.begin(), kLegacyReleases.end(), release) != kLegacyReleases.end();
  const std::vector<std::string> base =
      legacy ? std::vector<std::string>{"bridge-utils", "docker-engine"}
             : std::vector<std::string>{"docker-ce"};
  auto packages = ConfiguredAugment(base, "tolvo.setup.docker.ce.exclude_regexp",
                                    "tolvo.setup.docker.ce.install");
  if (!packages) return packages.error();
  CleanupTolvoDockerServiceConfiguration();
  // With repositories skipped, the key, the list and the refresh are all left out, and the install
  // relies on the sources the host already has.
  const bool skip = SkipRepositories();
  if (legacy) {
    (void)RemovePackage(kLegacyCeDockerPatterns);
    if (!skip) {
      if (Error e = AddGpgKeyFromKeyServer(kKeyServer, kLegacyDockerKey)) return e;
      if (Error e = WriteHostFile(kDockerList, std::string("deb ") + kLegacyDockerRepository +
                                                   "/repo " + release + " main")) {
        return e;
      }
    }
  } else {
    (void)RemovePackage(kCeDockerPatterns);
    if (!skip) {
      if (Error e = AddGpgKeyFromURL(std::string(kDockerRepository) + "/linux/" + distro + "/gpg",
                                     kDockerKey))
        return e;
      if (Error e =
              WriteHostFile(kDockerList, std::string("deb [arch=amd64] ") + kDockerRepository +
                                             "/linux/" + distro + " " + codename + " stable")) {
        return e;
      }
    }
  }
  if (!skip) {
    // The refresh makes apt read the repository just added; without it docker-ce could be unknown
    // to the install below.
    if (Error e = UpdateListOfPackages()) Logger().Warnf("Error while updating apt caches: %v", e);
  }
  if (Error e = InstallPackage(false, *packages)) return e;
  return SetupTolvoDockerServiceConfiguration();
}

Error DebianPlatformProvider::InstallDockerEE() {
  return Refuse("Docker EE is not supported out of the box yet, use 'custom'");
}

void DebianPlatformProvider::UninstallPackages() {
  exe::Bash purge = exe::NewBash(std::string(kApt) +
                                 "-y purge lxc-docker docker.io docker-ce docker-engine || true");
  exe::Output out = ctx_.ExecuteWithTimeout(purge, kPackageManagerTimeout);
  if (out.Err) Abort(CommandError(purge, out));
  // The error_code overload does not throw, and a file that is already gone is no failure, so the
  // removal can be repeated.
  std::error_code ec;
  std::filesystem::remove(HostPath("/etc/default/docker"), ec);
  std::filesystem::remove(HostPath(kDockerList), ec);
}

Error DebianPlatformProvider::PrepareForImage() {
  // The shell expands the globs, so the two directories themselves stay. With the lists gone, an
  // install on a machine made from the image needs a refresh first.
  return util::AppendErrors(
      {RunScript(ctx_, "apt-get clean -y"),
       RunScript(ctx_, "rm -rf /var/cache/debconf/* /var/lib/apt/lists/* || true")});
}

Error DebianPlatformProvider::PrepareImage() {
  return util::AppendErrors({PrepareForImage(), PrepareForImageISCSI()});
}

void DebianPlatformProvider::SetupTimeSync(const std::vector<std::string>& ntp_servers) {
  // The three steps do not depend on each other's success: a failure is logged and the next step
  // still runs. The restart applies the new configuration now, and enabling keeps the service on
  // after a reboot.
  if (Error e = timeutil::SetupTimesyncd(platform_.OsDistro, ntp_servers, TimeSyncFiles())) {
    Logger().Infof("Failed to configure systemd-timesyncd service: %v", e);
  }
  if (Error e = system_controller_.ServiceForceRestart("systemd-timesyncd")) {
    Logger().Infof("Failed to restart systemd-timesyncd: %v", e);
  }
  if (Error e = system_controller_.ServiceEnable("systemd-timesyncd")) {
    Logger().Infof("Failed to enable systemd-timesyncd: %v", e);
  }
}

}  // namespace tolvo::setup::distros
