#include "core/pkg/node/secrets/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/pkg/util/util.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/docker/docker.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/yaml/yaml.h"

namespace tolvo::secrets {

using detail::Logger;

using lib::gofmt::Errorf;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string ReadText(const std::string& path) {
  auto text = lib::fs::ReadFile(path);
  return text ? *text : std::string();
}

Components DefaultComponents(const exe::Context& ctx) {
  Components c;
  c.stop_kubelet = [] { return kubelet::NewKubeletController(exe::NewContext()).StopKubelet(); };
  c.restart_kubelet = [ctx] { return kubelet::NewKubeletController(ctx).RestartKubelet(); };
  c.stop_docker = [] { return docker::NewDockerController().Stop(); };
  c.restart_docker = [] { return docker::NewDockerController().Restart().err; };
  return c;
}

std::string SecretsDir(const config::Config& cfg) {
  return cfg.GetString("tolvo.fixed.safe_config_dir") + "/current";
}

// Removes a directory with everything in it; a missing one is no error.
Error RemoveTree(const std::string& dir) {
  if (Error e = utils::CleanupDir(dir)) return e;
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove", dir);
  return {};
}

// Replaces the installed set as a whole: the new set is written to "<dir>.new" beside it and the
// two directories are exchanged in one step (RENAME_EXCHANGE), so that a reader (a kubelet
// restarted at any moment) finds the previous complete set or the new one, and a failure while
// writing (a full file system) leaves the previous set as it was. Where the file system cannot
// exchange, the previous set is renamed aside and the new one into place (a moment without the
// directory, never a partial set). The previous set is removed afterwards.
Error InstallSet(const std::string& dir, const FileSet& files) {
  const std::string staged = dir + ".new";
  if (Error e = RemoveTree(staged)) return e;  // left by an install that was cut short
  if (::mkdir(staged.c_str(), kDirMode) != 0) return Error::FromErrno(errno, "mkdir", staged);
  Error err = utils::SaveMapToDir(staged, files, kFileMode);
  if (!err && ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      err = Error::FromErrno(errno, "exchange", staged);
    } else {
      const std::string aside = dir + ".old";
      if (Error e = RemoveTree(aside)) {
        err = e;
      } else if (::rename(dir.c_str(), aside.c_str()) != 0) {
        err = Error::FromErrno(errno, "rename", dir);
      } else if (::rename(staged.c_str(), dir.c_str()) != 0) {
        err = Error::FromErrno(errno, "rename", staged);
        (void)::rename(aside.c_str(), dir.c_str());
      } else {
        (void)::rename(aside.c_str(), staged.c_str());
      }
    }
  }
  if (Error e = RemoveTree(staged); e && !err) {
    Logger().Warnf("Error removing the previous cluster secrets %v: %v", staged, e);
  }
  return err;
}

// Installs the set and decides on the restart (the steps after the role pass).
Error Apply(config::Config& cfg, const RoleResult& role, const Components& components) {
  const auto& log = Logger();
  const std::string safe = cfg.GetString("tolvo.fixed.safe_config_dir");
  const std::string dir = SecretsDir(cfg);
  const std::string checksum_path = safe + "/current-checksum";
  const std::string masters_checksum_path = safe + "/current-masters-checksum";

  const std::string old_sum = ReadText(checksum_path);
  const std::string old_runtime_sum = ReadText(masters_checksum_path);
  const std::string new_sum = utils::DoubleSha256SumMapStr(role.install);
  const std::string new_runtime_sum = RuntimeChecksum(role.runtime);

  if (Error e = lib::fs::MkdirAll(dir, kDirMode)) {
    log.Errorf("Error creating directory %v for cluster secrets: %v", dir, e);
    return e;
  }
  auto on_disk = utils::ReadDirToMap(dir);
  if (!on_disk) {
    log.Errorf("Error reading current cluster secret files from %v: %v", dir, on_disk.error());
    return on_disk.error();
  }
  const std::string disk_sum = utils::DoubleSha256SumMapStr(*on_disk);

  log.Debugf("Secret checksums, old    : %q", old_sum);
  log.Debugf("Secret checksums, on-disk: %q", disk_sum);
  log.Debugf("Secret checksums, new    : %q", new_sum);
  log.Debugf("Master checksums, old: %q", old_runtime_sum);
  log.Debugf("Master checksums, new: %q", new_runtime_sum);
  log.Debug("Comparing secret package");

  const bool files_changed = !role.install.empty() && (disk_sum != new_sum || old_sum != new_sum);
  if (files_changed) {
    log.Info("Saving the cluster secrets");
    if (Error e = InstallSet(dir, role.install)) {
      log.Errorf("Error saving cluster secrets into %v: %v", dir, e);
      return Errorf("Error saving cluster secrets into %v (the previous set is kept): %v", dir, e);
    }
  }
  if (!role.runtime.empty()) {
    log.Debugf("Merging runtime config: %v", lib::value::Value(role.runtime));
    cfg.SetMerge("", lib::value::Value(role.runtime));
  }
  if (files_changed || old_runtime_sum != new_runtime_sum) {
    if (Error e = RestartComponents(cfg.IsMaster(), components)) {
      log.Errorf("Error restating docker and/or kubelet: %v", e);
      return e;
    }
  }
  // A checksum file that already holds its value is left alone (no write and sync every pass).
  for (const auto& [path, sum, old] :
       {std::tuple{checksum_path, new_sum, old_sum},
        std::tuple{masters_checksum_path, new_runtime_sum, old_runtime_sum}}) {
    if (sum == old) continue;
    if (Error e = lib::fs::WriteFileAtomic(path, sum, kFileMode)) {
      log.Errorf("Error writing %v: %v", path, e);
      return e;
    }
  }
  return {};
}

}  // namespace

std::string RuntimeChecksum(const RuntimeConfig& runtime) {
  return lib::digest::Sha256Hex(lib::yaml::Emit(lib::value::Value(runtime)));
}

Error PrepareDir(const std::vector<std::string>& dirs) {
  std::vector<Error> errs;
  for (const auto& d : dirs) {
    Error e = lib::fs::MkdirAll(d, kDirMode);
    if (!e) e = utils::CleanupDir(d);
    errs.push_back(e);
  }
  return util::AppendErrors(errs);
}

Error RestartComponents(bool is_master, const Components& components) {
  const auto& log = Logger();
  std::vector<Error> kept;
  log.Info("Stopping kubelet");
  (void)components.stop_kubelet();
  if (is_master) {
    log.Info("Stopping docker");
    if (Error e = components.stop_docker()) log.Errorf("Error while stopping docker: %v", e);
    log.Info("Restarting docker");
    if (Error e = components.restart_docker()) {
      log.Errorf("Error while restarting docker: %v", e);
      kept.push_back(e);
    }
  }
  log.Info("Restarting kubelet");
  if (Error e = components.restart_kubelet()) {
    log.Errorf("Error while restarting kubelet: %v", e);
    kept.push_back(e);
  }
  if (Error joined = util::AppendErrors(kept)) {
    return Error::New("Error while restarting docker and kubelet after secrets update: " +
                      joined.Text());
  }
  return {};
}

Controller::Controller(exe::Context ctx, ControllerSeams seams)
    : ctx_(std::move(ctx)),
      seams_(std::move(seams)),
      election_(std::make_shared<ElectionState>()),
      repeated_(std::make_shared<log::RepeatedLine>()) {
  const Components real = DefaultComponents(ctx_);
  auto& c = seams_.components;
  if (!c.stop_kubelet) c.stop_kubelet = real.stop_kubelet;
  if (!c.restart_kubelet) c.restart_kubelet = real.restart_kubelet;
  if (!c.stop_docker) c.stop_docker = real.stop_docker;
  if (!c.restart_docker) c.restart_docker = real.restart_docker;
  if (!seams_.open_store) {
    seams_.open_store = [ctx = ctx_](const config::Config& cfg) {
      return secretprovider::GetObjectStore(ctx, cfg);
    };
  }
}

Controller NewSecretsController(exe::Context ctx) { return Controller(std::move(ctx)); }

Error Controller::UpdateAndRestartAllOnChange(const std::string& node_name,
                                              const std::string& exe_sha256, const std::string&,
                                              Time start_time_utc) const {
  auto cfg = seams_.config ? seams_.config : config::GlobalConfig();
  if (cfg == nullptr)
    return Error::New(
        "Error initializing ObjectStore when checking secrets: no configuration loaded");
  auto opened = seams_.open_store(*cfg);
  if (!opened)
    return Errorf("Error initializing ObjectStore when checking secrets: %v", opened.error());
  objectstore::ObjectStore& store = **opened;

  const lib::clock::Clock& clock = seams_.pass.Clock();
  const auto started = clock.SteadyNow();
  metrics::Metrics& m = seams_.metrics ? *seams_.metrics : metrics::Default();
  Error err = [&]() -> Error {
    Result<RoleResult> role = Fail(Error());
    if (cfg->IsMaster()) {
      // What this master has installed: the set it publishes again rather than let a store
      // that blinked or lost its package bring a new cluster CA.
      std::optional<FileSet> installed;
      if (auto files = utils::ReadDirToMap(SecretsDir(*cfg)); files && !files->empty())
        installed = std::move(*files);
      role = MasterProcess(*cfg, AgentIdentity{node_name, exe_sha256, start_time_utc},
                           BindMasterDownloads(store), BindMasterUploads(store, clock), *election_,
                           seams_.pass, installed ? &*installed : nullptr);
    } else {
      role = WorkerProcess(*cfg, BindDownload(store, "data/node"), seams_.pass,
                           election_->install_err);
    }
    if (!role) {
      repeated_->Report(Logger(), log::kError, "Error calculating secrets: " + role.error().Text());
      return role.error();
    }
    repeated_->Clear(Logger());
    // The install is the work the readiness stands for: its outcome reaches the condition now,
    // and is carried into the next pass's until an install runs again.
    Error install_err = Apply(*cfg, *role, seams_.components);
    if (install_err || election_->install_err)
      seams_.pass.Conditions().UpdateTolvoAgentReady(install_err, Error());
    election_->install_err = install_err;
    return install_err;
  }();

  m.CountOperation(metrics::kCheckSecrets);
  if (err) m.CountError(metrics::kCheckSecrets);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow() - started);
  m.ObserveLatencyMicros(metrics::kCheckSecrets, static_cast<double>(elapsed.count()) / 1000.0);
  (void)store.Close();
  return err;
}

}  // namespace tolvo::secrets
