// The platform provider: everything node setup, uninstall and deactivate do differently from
// one Linux distribution family to the next goes through one PlatformProvider.
//
//   auto provider = setup::GetPlatformProvider(ctx);   // "Unsupported platform: {...}" or one
//   if (!provider) ...;                                // provider per family, made afresh
//   (*provider)->AssertRootUser();
//   Error err = (*provider)->SetupFiles();
//
// Choice: the detected host platform (system::GetHostPlatform) must have Os "linux" and the
// family (OsDistroBasedOn) exactly "debian", "fedora" or "suse". Each family's provider is
// registered under its family name (RegisterPlatformProvider) by the distribution module that
// implements it; a family accepted here whose module has not registered gets the generic Linux
// provider (generic.h), which installs no packages and says so in its errors.
//
// LinuxPlatformProvider is the base every family's provider derives from: the root check, swap,
// the agent's files and services, and the container engine's configuration (linux.cpp). Each
// provider holds its own copy of the platform record (the setup controller's support check
// sets the copy's release-8 flag) and a service controller over a new 600 s runner.
//
// Commands: every value inserted into a shell script goes through QuoteArgumentForShell (one
// literal shell word); package-manager commands run with kPackageManagerTimeout; the others
// with the runner's default limit (600 s) unless named here.
//
// Thread-safety: a provider is used from one thread at a time; the registry is filled at
// start-up and only read afterwards. GetPlatformProvider's caller owns the provider.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/node/system/platform.h"
#include "lib/errors/errors.h"

namespace tolvo::setup {

// Package-manager, user-command and image-pull limits.
inline constexpr exe::Duration kPackageManagerTimeout = std::chrono::hours(1);
inline constexpr exe::Duration kUserCommandTimeout = std::chrono::hours(1);
inline constexpr exe::Duration kImagePullTimeout = std::chrono::hours(1);
// The limit of a fresh service controller's runner.
inline constexpr exe::Duration kServiceTimeout = std::chrono::seconds(600);

// The module logger ("setup-controller") of setup and the providers.
const log::Logger& Logger();

// The leading "major.minor" of a version text, when a non-digit or the end follows it:
// "^(\d+\.\d+)([^0-9]|$)" ("18.04.3" gives "18.04"; "18.045" gives nothing).
inline constexpr std::string_view kVersionPattern = R"(^(\d+\.\d+)([^0-9]|$))";
// Group 1 of kVersionPattern in the text, or "" when it does not match.
std::string LeadingMajorMinor(std::string_view version);

// The NVIDIA container toolkit's apt source list for a repository directory such as
// "ubuntu18.04": three "deb <base>/<repo>/<RepoDir>/$(ARCH) /" lines joined by "\n", none after
// the last, the directory HTML-escaped as the template inserts it.
extern const char* const kNvidiaRepositoryBase;
Result<std::string> RenderNvidiaDockerList(std::string_view repo_dir);

// The standard package list filtered and extended: names that any exclude pattern finds
// anywhere in them (a search, not a whole-name match) are dropped, then every additional name is
// appended unfiltered, duplicates kept. Patterns that do not compile are skipped with one
// warning "Package exclude regexp parsing error(s): %v".
std::vector<std::string> AugmentPackages(const std::vector<std::string>& packages,
                                         const std::vector<std::string>& exclude_patterns,
                                         const std::vector<std::string>& additional);

// A service controller over a new runner with the 600 s default limit.
system::Controller NewServiceController();

// The error of a command that failed: which command, the runner's error and the end of what it
// wrote (standard error, else standard output; at most kOutputTail bytes):
// "command \"docker pull x\" failed: exit status 1: <tail>" (a script is shown as it is).
inline constexpr size_t kOutputTail = 2048;
Error CommandError(const exe::ICmd& cmd, const exe::Output& out);

// The container engine operations that setup uses (core/pkg/node/docker); empty functions are
// the docker module's own. Tests install fakes.
struct Engine {
  // docker::Controller::HealthCheck over the runner.
  std::function<Error(const exe::Context& ctx)> health_check;
  // docker::DaemonConfigController::UpdateConfigs over the runner.
  std::function<Error(const exe::Context& ctx, const std::string& cgroup_driver,
                      const std::string& storage_driver, bool nvidia)>
      update_configs;
};
void SetEngine(Engine engine);
Error EngineHealthCheck(const exe::Context& ctx);
Error EngineUpdateConfigs(const exe::Context& ctx, const std::string& cgroup_driver,
                          const std::string& storage_driver, bool nvidia);

class PlatformProvider {
 public:
  virtual ~PlatformProvider() = default;

  // Ends the process (status 2, "Please run as root" with its stack) unless the user id is 0.
  virtual void AssertRootUser() = 0;
  // Swap off now and in the boot-time configuration.
  virtual Error DisableSwap() = 0;
  // The provider's own platform record (owned by the provider).
  virtual system::Platform* GetPlatform() = 0;
  virtual Error InstallDockerCE() = 0;
  virtual Error InstallDockerEE() = 0;
  // Adopts an installed engine: stop, configure, restart, check.
  virtual Error InstallDockerExisting() = 0;
  virtual Error InstallDockerOS() = 0;
  virtual Error InstallNvidia() = 0;
  // Removes "tolvo.setup.packages.remove", installs the standard list through AugmentPackages;
  // strict: the first failure is the result, else failures are warnings.
  virtual Error InstallPackages(bool strict) = 0;
  // Clears caches and per-machine identity before the machine is captured as an image.
  virtual Error PrepareImage() = 0;
  // The executable, scripts, units and system files; kernel settings; services.
  virtual Error SetupFiles() = 0;
  virtual Error SetupNetwork() = 0;
  // Configures and (re)starts time synchronisation; failures are only logged.
  virtual void SetupTimeSync(const std::vector<std::string>& ntp_servers) = 0;
  virtual void UninstallPackages() = 0;
  virtual Error UpdatePackages() = 0;
  virtual Error UpgradePackages() = 0;
};

// What a family's factory gets: the caller's runner and the provider's copy of the platform.
using ProviderFactory =
    std::function<std::unique_ptr<PlatformProvider>(exe::Context ctx, system::Platform platform)>;

// The families GetPlatformProvider accepts, in no particular order.
const std::vector<std::string>& SupportedFamilies();
// Installs the factory of a family (one of SupportedFamilies; any other is refused with an
// error); replaces an earlier one. An empty factory restores the generic Linux provider.
Error RegisterPlatformProvider(const std::string& family, ProviderFactory factory);

// A new provider for the detected host platform (detected through ctx on first use), or
// "Unsupported platform: %v" with the record's fields between braces and the call stack.
Result<std::unique_ptr<PlatformProvider>> GetPlatformProvider(const exe::Context& ctx);

// The kubelet bring-up's time synchronisation: the host's provider configures it with the
// servers; no provider for the host ends the process (Abort) with "Unsupported platform: ...".
void SetupHostTimeSync(const exe::Context& ctx, const std::vector<std::string>& ntp_servers);

// Go's %v of the record: its ten fields space-separated between braces, the flag as true/false.
std::string PlatformFields(const system::Platform& platform);

// Prints the error's text once and then the call stack where it arose (or, when it captured
// none, the caller's) as source frames on standard error, and ends the process with status 2;
// an empty error prints "fatal error".
[[noreturn]] void Abort(const Error& err);
// The same for an error whose message was already logged: only the call stack is printed.
[[noreturn]] void AbortLogged(const Error& err);

// The file of the running executable: the target of proc_exe ("/proc/self/exe") when that is
// an absolute path naming the very file that runs (same device and inode); otherwise argv0. A
// program started by its bare name from PATH has only "tolvo" as its first argument, which
// names nothing in the working directory.
std::string RunningExecutable(const std::string& argv0,
                              const std::string& proc_exe = "/proc/self/exe");

// The running executable as the setup commands found it (RunningExecutable; set before they
// run; tests set their own).
void SetProgramArgument(std::string argv0);
// That argument made absolute and cleaned (Go's filepath.Abs: joined to the working directory
// when relative, then "." and ".." resolved lexically and repeated "/" folded).
Result<std::string> ProgramPath();

// The prefix of every fixed host path that setup, uninstall and deactivate write or remove
// ("/etc/systemd/system/tolvo.service" is written as root + that path). Empty in production;
// tests point it at a temporary directory. Paths that come from the configuration are used as
// they are.
void SetHostRoot(std::string root);
const std::string& HostRoot();
std::string HostPath(std::string_view path);

}  // namespace tolvo::setup
