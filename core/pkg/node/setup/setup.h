// Node setup: the agent's setup (packages, container engine, files, services) and the seeder's
// own setup, each one fixed sequence of steps over the platform provider (provider.h).
//
//   setup::Controller(exe::NewContext()).MustSetup(digest);   // returns, or ends with status 2
//
// Controller::MustSetup, in order: the bootstrap options are checked; the version and the
// platform are logged; the root check; the setup lock "<var_lib_dir>/tolvo/setup.lock" is taken
// for the rest of the run (a second setup meanwhile ends at once); the stage digest
// "<var_lib_dir>/tolvo/stage-hash-setup" is removed; "tolvo.setup.cmd.before"; the platform support
// check; the agent, kubelet and engine services are stopped; swap off; package update, upgrade and
// installation (or "tolvo.setup.packages.cmd"); network; time synchronisation; kernel modules; the
// container engine (editions of "tolvo.setup.docker.edition_fallback_order"); NVIDIA; files and
// units; NetworkManager; engine restart and health check; image pulls; the safe configuration
// directory as tmpfs; the bootstrap configuration; "tolvo.setup.cmd.after"; image preparation;
// the stage digest is written (exactly the digest, 0640); the agent is started on request.
// A fatal failure logs the step's message with its cause at ERROR and ends the process with the
// cause on standard error (status 2); the stage digest is then absent, so the agent and the
// seeder see that setup did not complete.
//
// The configuration runs programs as root: "tolvo.setup.cmd.before", ".after", ".packages.cmd"
// and ".docker.custom.cmd" are argument lists run without a shell. Whoever may write the node
// configuration (the file, an extension or the secret store's manifest) can run anything on
// the node; that is what these settings are for.
//
// Image pulls: three attempts at once; after the third failure a strict pull (image
// preparation) fails setup, any other pull is tried kExtraPullAttempts more times, kPullPause
// apart, and is then given up with a warning while setup goes on.
//
// Not thread-safe; one MustSetup per process. The controller owns its provider.
#pragma once

#include <memory>
#include <string>

#include "core/pkg/exe/exe.h"
#include "core/pkg/node/setup/options.h"
#include "core/pkg/node/setup/provider.h"
#include "lib/clock/clock.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup {

inline constexpr int kStrictPullAttempts = 3;
inline constexpr int kExtraPullAttempts = 3;
inline constexpr std::chrono::seconds kPullPause{10};

// No cause: no error. Otherwise the formatted message (the cause's text when the format is
// empty) is logged at ERROR; with fatal the process then ends with the call stack where the
// cause arose (AbortLogged: the message is said once), else the message is returned as an
// error.
template <class... A>
Error HandleErrorf(bool fatal, const Error& cause, std::string_view format, const A&... args) {
  if (!cause) return {};
  Error message = Error::New(format.empty() ? cause.Text() : lib::gofmt::Sprintf(format, args...));
  Logger().Error(message);
  if (fatal) AbortLogged(cause);
  return message;
}
// HandleErrorf with fatal set: returns only when there is no cause.
template <class... A>
void FatalIf(const Error& cause, std::string_view format, const A&... args) {
  (void)HandleErrorf(true, cause, format, args...);
}

// Runs a user command of the configuration (program and arguments, no shell) with its output
// passed through and kUserCommandTimeout.
Error RunUserCommand(const exe::Context& ctx, const std::vector<std::string>& args);

// "tolvo.setup.packages.upgrade": "skip" false, "upgrade" true, else prepare_image.
bool NeedPackageUpgrade(bool prepare_image);

// "<tolvo.fixed.var_lib_dir>/tolvo/stage-hash-setup".
std::string StageDigestPath();

// "<tolvo.fixed.var_lib_dir>/tolvo/setup.lock": locked (lib::fs::LockFile) by a running setup.
std::string SetupLockPath();

class Controller {
 public:
  explicit Controller(exe::Context ctx, lib::clock::Sleeper* sleeper = nullptr);

  void MustSetup(const std::string& digest);

  // Steps, public for tests.
  Error InstallDocker();
  Error PullKubernetesImages(bool strict);
  Error RestartNetworkManager();
  PlatformProvider* Provider() const { return platform_provider_.get(); }
  void SetProvider(std::unique_ptr<PlatformProvider> provider) {
    platform_provider_ = std::move(provider);
  }

 private:
  exe::Context ctx_;
  std::unique_ptr<PlatformProvider> platform_provider_;
  lib::clock::Sleeper* sleeper_;
  SetupOptions options_;
  lib::fs::UniqueFd lock_;  // the setup lock, held from the root check to the end
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustSetup();
  // The seeder's executable, script and units; its services.
  Error SetupFiles();

 private:
  exe::Context ctx_;
};

// Controllers over a new runner with a 600 s default limit.
Controller NewSetupController();
SeederController NewSeederSetupController();

}  // namespace tolvo::setup
