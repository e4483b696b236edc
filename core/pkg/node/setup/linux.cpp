/*
 * Prepares a Linux host for the agent and for a Docker engine that it configures itself. The agent
 * path copies the running program, renders templates below the host root, applies kernel settings,
 * then switches services over. The Docker path works out the drivers, writes the engine
 * configuration, restarts the daemon and checks that it answers. Both go through the same
 * execution context and service controller, and both reload the service manager after writing
 * files and before acting on services.
 */
#include "core/pkg/node/setup/linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/files/files.h"
#include "core/pkg/node/setup/remove.h"
#include "core/pkg/node/system/kernel.h"
#include "core/pkg/utils/shell.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup {
namespace {

using lib::gofmt::Sprintf;
using utils::QuoteArgumentForShell;

// The rendered files of the agent's setup below the host root, in their order; the logrotate
// file of older releases is removed between the sixth and the seventh.
const char* const kAgentFiles[] = {
    "etc/systemd/system/tolvo.service",
    nullptr,  // CONFIG_DIR/daemon.sample.yaml
    "etc/systemd/system/tolvo-kubelet.service",
    "etc/init/tolvo.conf",
    "etc/init/tolvo-kubelet.conf",
    "etc/systemd/system/iscsid.service.d/70-tolvo-override.conf",
    "etc/logrotate.d/allvarlogs",
    "etc/network/if-pre-up.d/tolvo",
    "etc/sysctl.d/70-tolvo-settings.conf",
    "etc/NetworkManager/conf.d/70-tolvo.conf",
};
const char kOldLogrotate[] = "/etc/logrotate.d/docker-containers";
const char kSysctlFile[] = "/etc/sysctl.d/70-tolvo-settings.conf";
const std::vector<std::string> kConflictingServices = {"firewalld", "SuSEfirewall2",
                                                       "tolvo-kubelet", "docker"};

std::shared_ptr<config::Config> Cfg() { return config::GlobalConfig(); }

}  // namespace

// Keeps the first two parts of the server version: "24.0.7" becomes "docker24.0".
const char* const kDockerMajorVersionScript =
    "docker version --format '{{.Server.Version}}' | awk -F. '{print \"docker\"$1\".\"$2}'";

// Turns a line such as "ResourceDisk.EnableSwap = y" into "ResourceDisk.EnableSwap=n". The
// trailing "|| true" lets hosts without this file pass.
std::string DisableSwapWaagentScript(std::string_view waagent_conf) {
  return "sed -i 's/^\\s*ResourceDisk.EnableSwap\\s*=\\s*y\\s*/ResourceDisk.EnableSwap=n/' " +
         QuoteArgumentForShell(waagent_conf) + " || true";
}

// Comments out entries whose second and third fields are both "swap": "/dev/sda2 swap swap
// defaults 0 0" gains a leading "#". A line already starting with "#" does not match, so running
// it again adds no second mark.
std::string DisableSwapFstabScript(std::string_view fstab) {
  return "sed -i -E 's/^(\\s*[^#\\s]\\S+\\s+swap\\s+swap\\b.*)/#\\1/' " +
         QuoteArgumentForShell(fstab) + " || true";
}

Error InstallProgramAndScript(const exe::Context& ctx, std::string_view name) {
  auto program = ProgramPath();
  if (!program) return program.error();
  const std::string bin = CleanPath(Cfg()->GetString("tolvo.fixed.tolvo_dir") + "/bin");
  const std::filesystem::path p(*program);
  // The copy is skipped when the process already runs from the target path, since cp refuses to
  // copy a file onto itself. With tolvo_dir "/opt/tolvo" and name "tolvo", that is
  // "/opt/tolvo/bin/tolvo".
  if (p.parent_path().string() != bin || p.filename().string() != name) {
    if (Error e = lib::fs::MkdirAll(bin, 0755)) return e;
    const std::string target = bin + "/" + std::string(name);
    // With -f, cp replaces a target it cannot open for writing, such as an executable that is
    // still running.
    exe::Cmd cp{.Args = {"cp", "-rf", *program, target}, .CopyStreams = true};
    exe::Output out = ctx.Execute(cp);
    if (out.Err) return CommandError(cp, out);
    if (::chmod(target.c_str(), 0755) != 0) return Error::FromErrno(errno, "chmod", target);
  }
  const auto cfg = Cfg();
  // Reached whether or not the program was copied, so the helper script is refreshed on each
  // successful run.
  return files::CopyFileFromAsset(*cfg, "templates/setup/opt/tolvo",
                                  cfg->GetString("tolvo.fixed.tolvo_dir"),
                                  "bin/safe-format-and-mount.sh", 0755, nullptr);
}

// Failures are collected instead of ending the loop, so one stubborn service does not keep the
// others from being disabled or `enable` from being enabled. The caller gets them joined in one
// error.
Error DisableServicesAndEnable(const system::Controller& services,
                               const std::vector<std::string>& names, std::string_view enable) {
  std::vector<Error> errs;
  for (const auto& name : names) {
    auto installed = services.IsServiceInstalled(name);
    if (!installed) {
      errs.push_back(
          Error::New(Sprintf("could not check service for it installed: %v", installed.error())));
      continue;
    }
    if (!*installed) continue;
    // An empty error from the status call counts as running; only then is a stop tried. Disabling
    // follows in either case, even after a failed stop.
    if (!services.ServiceStatus(name)) {
      if (Error e = services.ServiceStop(name))
        errs.push_back(Error::New(Sprintf("Cannot stop '%s' service: %v", name, e)));
    }
    if (Error e = services.ServiceDisable(name)) {
      errs.push_back(Error::New(Sprintf("Cannot disable '%s' service: %v", name, e)));
    }
  }
  if (Error e = services.ServiceEnable(enable)) {
    errs.push_back(Error::New(Sprintf("Cannot enable service %s: '%v'", std::string(enable), e)));
  }
  return util::AppendErrors(errs);
}

LinuxPlatformProvider::LinuxPlatformProvider(exe::Context ctx, system::Platform platform)
    : ctx_(std::move(ctx)),
      platform_(std::move(platform)),
      system_controller_(NewServiceController()) {}

void LinuxPlatformProvider::AssertRootUser() {
  if (std::to_string(::getuid()) == "0") return;
  Abort(Error::WithStack("Please run as root"));
}

// The two edits keep swap from returning at the next boot, and their results are ignored; swapoff
// ends the current use and alone decides the returned error.
Error LinuxPlatformProvider::DisableSwap() {
  (void)ctx_.Execute(exe::NewBash(DisableSwapWaagentScript(HostPath("/etc/waagent.conf"))));
  (void)ctx_.Execute(exe::NewBash(DisableSwapFstabScript(HostPath("/etc/fstab"))));
  exe::Output out = ctx_.Execute(exe::NewBash("swapoff -a"));
  if (out.Err) return Error::New("\n" + out.Stderr);
  return {};
}

// Stops at the first failure, leaving files already written in place. Services are touched last,
// once the units they need exist and have been reloaded.
Error LinuxPlatformProvider::SetupFiles() {
  const auto cfg = Cfg();
  if (Error e = InstallProgramAndScript(ctx_, "tolvo")) return e;
  lib::value::Value data = files::SetupDataRoot(*cfg);
  const std::string root = HostRoot() + "/";
  for (const char* rel : kAgentFiles) {
    // The null entry takes another template directory and lands in the configured directory, not
    // below the host root.
    Error e = rel != nullptr
                  ? files::CopyFileFromAsset(*cfg, "templates/setup", root, rel, 0644, &data)
                  : files::CopyFileFromAsset(*cfg, "templates/setup/etc/tolvo",
                                             cfg->GetString("tolvo.fixed.tolvo_config_dir"),
                                             "daemon.sample.yaml", 0644, &data);
    if (e) return e;
    if (rel != nullptr &&
        std::string_view(rel) == "etc/systemd/system/iscsid.service.d/70-tolvo-override.conf") {
      std::error_code ec;
      std::filesystem::remove(HostPath(kOldLogrotate), ec);  // gone already is fine
    }
  }
  // The first command loads the settings of the whole system; the second applies this file again,
  // so its values win over files that sort after it. Because of "|| true", a rejected key does not
  // fail the setup.
  for (const std::string& script :
       {std::string("sysctl --system || true"),
        "sysctl -p " + QuoteArgumentForShell(HostPath(kSysctlFile)) + " || true"}) {
    exe::Bash cmd = exe::NewBash(script);
    exe::Output out = ctx_.Execute(cmd);
    if (out.Err) return CommandError(cmd, out);
  }
  if (Error e = system_controller_.DaemonReload()) return e;
  return DisableServicesAndEnable(system_controller_, kConflictingServices, "tolvo");
}

// The engine is stopped before its configuration changes; a failed stop is ignored, as the forced
// restart at the end of the configuration step brings it up.
Error LinuxPlatformProvider::InstallDockerExisting() {
  (void)system_controller_.ServiceStop("docker");
  return SetupTolvoDockerServiceConfiguration();
}

// Each failure is both logged and returned. Nothing is written until the storage driver is known,
// so an error there leaves the engine configuration as it was.
Error LinuxPlatformProvider::SetupTolvoDockerServiceConfiguration() {
  const std::string cgroup = system::CalculateCgroupDriver(ctx_);
  auto storage = system::CalculateDockerStorageDriver(ctx_);
  if (!storage) {
    Error err = Error::New(
        lib::gofmt::Sprintf("Cannot calculate docker storage driver: %v", storage.error()));
    Logger().Error(err);
    return err;
  }
  const bool nvidia = system::NvidiaCheckSoftwareSetupNeeded(ctx_, false);
  if (Error e = EngineUpdateConfigs(ctx_, cgroup, *storage, nvidia)) {
    Error err = Error::New(lib::gofmt::Sprintf("Cannot update docker configuration: %v", e));
    Logger().Error(err);
    return err;
  }
  // Must come before the restart, or systemd would start Docker with the unit definitions it had
  // loaded earlier.
  if (Error e = system_controller_.DaemonReload()) {
    Error err = Error::New(lib::gofmt::Sprintf("Cannot reload docker daemon: %v", e));
    Logger().Error(err);
    return err;
  }
  if (Error e = system_controller_.ServiceForceRestart("docker")) {
    Error err = Error::New(lib::gofmt::Sprintf("Cannot start Docker: %v", e));
    Logger().Error(err);
    return err;
  }
  // A restart can report success while the daemon is not answering; this query needs a reply from
  // it.
  exe::Bash info = exe::NewBash("docker info");
  exe::Output out = ctx_.Execute(info);
  if (out.Err) {
    Logger().Warnf("Docker info call failed: %v", out.Stderr);
    return CommandError(info, out);
  }
  return {};
}

// Missing files are no error here, so repeated calls are harmless. Docker is not restarted, so a
// running daemon keeps its current settings until its next start.
void LinuxPlatformProvider::CleanupTolvoDockerServiceConfiguration() {
  std::error_code ec;
  std::filesystem::remove(HostPath("/etc/systemd/system/docker.service.d/70-tolvo-override.conf"),
                          ec);
  std::filesystem::remove(HostPath("/etc/default/tolvo-docker"), ec);
  (void)system_controller_.DaemonReload();
}

Result<std::string> LinuxPlatformProvider::GetDockerMajorVersion() {
  exe::Output out = ctx_.Execute(exe::NewBash(kDockerMajorVersionScript));
  if (out.Err) {
    return Fail(Error::New(Sprintf(
        "getDockerMajorVersion() failed: command '%s' exited with error '%s'. stdout: '%s'. "
        "stderr: '%s'",
        kDockerMajorVersionScript, out.Err, out.Stdout, out.Stderr)));
  }
  // The output is passed on without trimming here, so callers comparing it must allow for the line
  // end awk prints.
  return out.Stdout;
}

}  // namespace tolvo::setup
