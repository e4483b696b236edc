// The container engine's daemon configuration: brings dockerd's settings in line with the node
// configuration without taking the daemon's service definition away from the distribution.
//
// The desired settings are the properties under "tolvo.docker.config" plus three facts the
// caller computes (cgroup driver, storage driver, NVIDIA runtime). First the switches that the
// init system already passes to dockerd are found; every desired property whose switch is on
// that command line is given as a switch too, every other one goes into the generated JSON
// file "/etc/docker/tolvo-daemon.json", named to the daemon with "--config-file". A setting is
// never given both ways. The switches reach the daemon through an environment variable:
//
//   systemd        drop-in "/etc/systemd/system/docker.service.d/70-tolvo-override.conf" and
//                  the switch file "/etc/default/tolvo-docker" (one NAME=value line);
//   Upstart, SysV  the distribution's files "/etc/default/docker", "/etc/default/docker-storage",
//                  "/etc/sysconfig/docker", "/etc/sysconfig/docker-storage" (those that exist)
//                  get OPTIONS, DOCKER_OPTIONS and DOCKER_STORAGE_OPTIONS lines.
//
// Each file is written (atomically, mode 0644) only when its content changes, and the caller
// learns whether anything changed so that it restarts the daemon. Three rules keep the
// generated files out of their own computation: the systemd path leaves "/etc/default/tolvo-docker"
// out of the unit's environment, the SysV path strips the lines it added (they all name
// "/etc/docker/tolvo-daemon.json") before it evaluates a file, and "/etc/docker/tolvo-daemon.json"
// is never read as the existing daemon configuration.
//
// Settings that cannot be expressed are errors, and nothing is written: a value that JSON
// cannot hold (NaN, infinities), a list or map where a switch needs one text, a switch or
// environment value with a line break or NUL, one that is not valid UTF-8 or longer than one
// exec string (utils::ExecStringFault), a storage option of another driver left on a
// part of the start command that this module does not write. The error names the property; the
// daemon keeps its configuration. Lists of maps (such as "default-address-pools") are written
// to the JSON file as they are.
//
// Only a host without systemd takes the Upstart/SysV path: a failure on a systemd host never
// falls back to files the daemon there does not read, whose JSON would then hold a key that the
// unit's command line also sets (dockerd refuses to start on that).
//
// When a storage driver is applied, the storage options of other drivers (dm.*, btrfs.*, zfs.*,
// and for overlay2 everything but overlay2.*) leave the JSON file and the values this module
// writes: the daemon refuses options of another driver.
//
// Values in the SysV files are evaluated by a shell (the init scripts source them), so a value
// that holds anything but plain word characters is written as one single-quoted shell word.
//
// Not thread-safe to share a Host with a test that changes it; the functions keep no state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/utils/systemd_units.h"
#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::metrics {
class Metrics;
}

namespace tolvo::docker {

using lib::value::Map;
using lib::value::Value;

inline constexpr std::string_view kDaemonJSONPath = "/etc/docker/tolvo-daemon.json";
inline constexpr std::string_view kDefaultDaemonJSONPath = "/etc/docker/daemon.json";
inline constexpr std::string_view kDropInPath =
    "/etc/systemd/system/docker.service.d/70-tolvo-override.conf";
inline constexpr std::string_view kDropInTemplate =
    "templates/setup/etc/systemd/system/docker.service.d/70-tolvo-override.conf";
inline constexpr std::string_view kSwitchFilePath = "/etc/default/tolvo-docker";
inline constexpr std::string_view kFallbackOptionsVar = "TOLVO_DOCKER_OPTIONS";
inline constexpr std::string_view kDockerUnit = "docker";
// The directory that exists while systemd runs the host (as sd_booted(3) tests).
inline constexpr std::string_view kSystemdRuntimeDir = "/run/systemd/system";

// An absolute host path to the complete new content of that file.
using FileSet = std::map<std::string, std::string>;

// Where the module meets the host. The defaults reach the real files, the process-wide
// configuration and metrics, and the service manager over D-Bus; tests replace them.
struct Host {
  // Prefix of every host file read or written ("" : the real files), and of the directory
  // that tells a host run by systemd (kSystemdRuntimeDir). Paths in file sets, logs and errors
  // are the host's own.
  std::string root;
  // The configuration (default: config::GlobalConfig(), an empty one before any load).
  std::function<std::shared_ptr<const config::Config>()> config;
  // The docker unit's environment (less the files in skip) and first start command.
  std::function<utils::LoadedEnvVars(const exe::Context&, std::string_view unit,
                                     const std::vector<std::string>& skip)>
      unit_env;
  std::function<Result<utils::SystemDExecStart>(std::string_view unit)> unit_exec_start;
  // The operation collectors (default: metrics::Default()).
  metrics::Metrics* metrics = nullptr;
};
Host DefaultHost();
// The host's configuration (the default one when the host sets none).
std::shared_ptr<const config::Config> ConfigOf(const Host& host);

struct UpdateResult {
  bool changed = false;
  Error err;
};

// Brings the daemon's configuration files in line with the node configuration. Callers fill
// ctx (the runner for the environment evaluations); host defaults to the real one.
struct DaemonConfigController {
  exe::Context ctx;
  Host host = DefaultHost();

  // The systemd path on a host that systemd runs (root + kSystemdRuntimeDir exists), else the
  // Upstart/SysV path. A failure of the path taken is the result; the other is never tried, so
  // no file is written that the daemon's own start command contradicts.
  UpdateResult UpdateConfigs(const std::string& cgroup_driver, const std::string& storage_driver,
                             bool nvidia) const;
  UpdateResult UpdateConfigsSystemD(const std::string& cgroup_driver,
                                    const std::string& storage_driver, bool nvidia) const;
  UpdateResult UpdateConfigsUpstartSysV(const std::string& cgroup_driver,
                                        const std::string& storage_driver, bool nvidia) const;
  // Writes every file whose content differs (0644, parents 0755); changed when one was written.
  UpdateResult UpdateFiles(const FileSet& files) const;
};

namespace detail {

// The switches found on a daemon command line and the daemon's JSON file.
struct DockerdSwitches {
  std::set<std::string> used;  // names, with the long names of the short ones
  std::string config_file;     // "/etc/docker/daemon.json" unless --config-file names another
  std::string storage_driver;  // the last value of -s / --storage-driver, if any
};
DockerdSwitches CollectDockerdSwitches(const std::vector<std::string>& words);

// The storage driver to configure: empty (keep the daemon's own) when the caller's driver or
// the setting "tolvo.fixed.docker_storage" is empty or "auto" and the daemon already has one.
std::string StorageDriverToApply(const std::string& storage_driver,
                                 const std::string& fixed_setting, bool daemon_has_driver);

// The target properties: "tolvo.docker.config" with the storage driver, cgroup driver and
// NVIDIA runtime applied (AugmentDesiredDockerdConfig).
// Whether a storage option (name=value) belongs to another driver than `driver`: for overlay2
// every option not named overlay2.*, for the others the options of the other known drivers.
bool IsStorageOptionOfAnotherDriver(std::string_view option, std::string_view driver);
// The words without "--storage-opt X" / "--storage-opt=X" of another driver, and those options.
struct StorageOptionsKept {
  std::vector<std::string> words;
  std::vector<std::string> dropped;
};
StorageOptionsKept DropStorageOptionsOfAnotherDriver(const std::vector<std::string>& words,
                                                     std::string_view driver);

Map GenerateRequiredDockerdConfigurationChanges(const config::Config& cfg,
                                                const std::string& cgroup_driver,
                                                const std::string& storage_driver, bool nvidia);
Map AugmentDesiredDockerdConfig(Map config, const std::string& storage_driver,
                                const std::string& cgroup_driver, bool nvidia);

// The existing daemon JSON at root + path: "/etc/docker/tolvo-daemon.json" and a missing file
// give {}; content that is no JSON object gives {} with a warning; other read errors fail.
Result<Map> LoadOriginalDockerJSONConfig(const std::string& root, const std::string& path);

struct MergedConfig {
  Map properties;                     // what goes to the JSON file
  std::vector<std::string> switches;  // what goes on the command line, in order
};
// Merges the target into the existing properties: a property whose switch is in use becomes
// switches (and leaves the JSON), every other one replaces the existing value. A value that no
// switch can carry fails, naming the property.
Result<MergedConfig> ConfigureDockerd(const std::set<std::string>& used, Map existing,
                                      const Map& target);

Result<std::vector<std::string>> ConvertPropertyToSwitchRuntimes(const Value& runtimes);
Result<std::vector<std::string>> ConvertPropertyToSwitchDefaultUlimits(const Value& ulimits);
Result<std::vector<std::string>> ConvertMapPropertyToKeyValueSwitch(const Value& map,
                                                                    std::string_view name);

// The JSON file's text: four-space indent, keys in byte order, "<>&" escaped, no final line
// end, "{}" for no properties. NaN and infinities fail, naming the property.
Result<std::string> DaemonJSON(const Map& properties);

// A SysV file's content without the lines this module added (those naming the JSON file),
// trailing white space removed.
std::string CleanupTolvoAdditionsToSysVDockerEnvVarFile(std::string_view content);
// A switch for the systemd switch file, as the unit's start command splits it into words: as
// it is unless it holds a blank, a tab, a line end, a quote or a backslash, else
// utils::QuoteArgumentForShellAndServiceManager (single quotes, or double quotes with escapes
// when it holds a backslash).
std::string EscapeCommandLineArgumentForSystemdEnvFile(std::string_view arg);
// The switch file's line NAME=value: the value as it is, or between double quotes (with '\',
// '"', '$' and '`' escaped) when it starts with a quote or holds a backslash or a line end, so
// that the service manager reads back exactly the value.
std::string SystemdEnvFileLine(std::string_view name, std::string_view value);
// A value for a SysV file: as it is when it holds only word characters, else one shell word.
std::string QuoteSysVEnvValue(std::string_view value);

}  // namespace detail
}  // namespace tolvo::docker
