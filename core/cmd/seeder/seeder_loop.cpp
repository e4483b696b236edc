#include "core/cmd/seeder/seeder_loop.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/pkg/util/util.h"
#include "core/cmd/report/report.h"
#include "core/cmd/update/update.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/cloud-provider/cloudprovider.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/remove.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::cmd {

namespace fs = std::filesystem;
namespace os = objectstore;

namespace {

const log::Logger& L() {
  static const auto logger = log::New("cmd");
  return logger;
}

std::string Txt(const Error& e) { return e ? e.Text() : "<nil>"; }

// The digest of a file; a missing file counts as empty content without an error.
std::string FileDigestOrEmpty(const std::string& path, std::vector<Error>* errs) {
  auto d = utils::Sha256SumFile(path);
  if (d.err && !d.err.IsNotExist()) errs->push_back(d.err);
  return d.digest;
}

Error ProviderStep(const exe::Context& runner, config::Config& cfg, bool persistence) {
  auto p = cloudprovider::GetTolvoCloudProvider(runner, cfg);
  if (!p) return p.error();
  return persistence ? (*p)->SeederInitPersistence() : (*p)->SeederInitInstance();
}

}  // namespace

SeederSeams DefaultSeederSeams(SeederSeams d) {
  if (!d.load_config) {
    d.load_config = []() -> Result<std::shared_ptr<config::Config>> {
      if (Error err = config::LoadConfigNoExtensions("seeder", true, nullptr,
                                                     {cloudprovider::ConfigInitializer})) {
        return Fail(err);
      }
      return config::GlobalConfig();
    };
  }
  if (!d.open_store) {
    exe::Context r = d.runner;
    d.open_store = [r](const config::Config& cfg) {
      return secretprovider::GetObjectStore(r, cfg);
    };
  }
  if (!d.node_name) {
    // The local kubelet's answer when not empty, else the node name file (missing: empty).
    d.node_name = [](const config::Config& cfg) {
      return kubelet::KubernetesNodeName(cfg, kubelet::GetKubeletNodeName(cfg).name);
    };
  }
  if (!d.configure_persistence) {
    exe::Context r = d.runner;
    d.configure_persistence = [r](config::Config& cfg) { return ProviderStep(r, cfg, true); };
  }
  if (!d.configure_instance) {
    exe::Context r = d.runner;
    d.configure_instance = [r](config::Config& cfg) { return ProviderStep(r, cfg, false); };
  }
  if (!d.create_server) d.create_server = CreateNewAgentStoreServer;
  // The manifest held between passes, shared by the two default steps.
  struct Held {
    communication::ManifestPtr manifest;
    std::optional<os::ObjectInfo> info;
    std::string setup_retried;     // the installed digest whose unfinished setup ran again
    std::string notice_for;        // the installed digest whose pending setup was logged
    bool running_noticed = false;  // a running setup was logged
  };
  auto held = std::make_shared<Held>();
  if (!d.read_manifest) {
    d.read_manifest = [held](const config::Config& cfg, os::ObjectStore* store) {
      ManifestStep m;
      auto r = retrieveManifest(cfg, held->info, store);
      if (r.err) {
        m.err = r.err;
      } else if (r.manifest) {
        held->manifest = r.manifest;
        held->info = r.info;
        m.fresh = true;
      }
      m.held = held->manifest != nullptr;
      return m;
    };
  }
  if (!d.update_agent) {
    d.update_agent = [held](const config::Config& cfg, os::ObjectStore* store,
                            const AgentDigests& a) {
      UpdateStep u;
      if (!held->manifest) return u;
      auto c = checkIfNeedToRunSetupAndPrepare(cfg, held->manifest, a.binary, a.config,
                                               a.extensions, store);
      u.check_err = c.err;
      u.setup_running = c.setupRunning;
      if (c.setupRunning != held->running_noticed) {
        L().Info(c.setupRunning ? "A setup is running; the agent is left to it"
                                : "The setup that was running has ended");
        held->running_noticed = c.setupRunning;
      }
      if (!c.setupPending.empty() && c.setupPending != held->notice_for) {
        L().Info(c.setupPendingNotice);
        held->notice_for = c.setupPending;
      }
      // A setup that did not complete for the installed files (an update cut short) runs again,
      // once for each installed digest: a setup that keeps failing is not run at every pass.
      // Until one completes, the pending setup is the condition's.
      const bool pending = !c.setupPending.empty() && c.setupPending != held->setup_retried;
      if (!c.setupPending.empty() && !pending) {
        u.pending_err = lib::gofmt::Errorf(
            "The agent setup did not complete for the installed agent %q", c.setupPending);
      }
      if (c.err || !c.agent ||
          (c.binPath.empty() && c.cfgPath.empty() && c.extDir.empty() && !pending))
        return u;
      if (c.putBackOnly) {
        L().Infof(
            "The installed agent configuration %q differs from the manifest's, for which the "
            "agent setup completed: the manifest's file is put back, no setup runs",
            InstalledAgentPaths(cfg).config);
        u.setup_err = putBackAgentConfig(cfg, c.cfgPath);
        u.files_replaced = true;
        if (Error e = RemoveUpdateDirectory(cfg))
          L().Warnf("Error (ignored) cleaning up update files %q: %v",
                    InstalledAgentPaths(cfg).update_dir, e);
        return u;
      }
      if (pending) {
        L().Infof("Running the agent setup again for the installed agent %q", c.setupPending);
        held->setup_retried = c.setupPending;
      }
      L().Debug("Running downloaded agent setup");
      u.setup_err = runAgentSetup(cfg, c.agent, c.binPath, c.cfgPath, c.extDir);
      u.setup_ran = true;
      for (const auto* p : {&c.binPath, &c.cfgPath, &c.extDir}) {
        if (p->empty()) continue;
        if (Error e = utils::RemoveAll(*p)) {
          L().Warnf(p == &c.extDir ? "Error (ignored) cleaning up update files %q: %v"
                                   : "Error (ignored) cleaning up update file %q: %v",
                    *p, e);
        }
      }
      // The rest of the update directory (the copy of the installed executable that setup ran
      // from) goes too.
      if (Error e = RemoveUpdateDirectory(cfg))
        L().Warnf("Error (ignored) cleaning up update files %q: %v",
                  InstalledAgentPaths(cfg).update_dir, e);
      return u;
    };
  }
  if (!d.report) {
    auto* conds = d.conditions;
    auto* clock = d.clock;
    const auto start = std::chrono::system_clock::now();
    d.report = [conds, clock, start](config::Config* cfg, os::ObjectStore* store,
                                     const std::string& node, const std::string& own,
                                     const AgentDigests& a) {
      ReportSeams seams = DefaultReportSeams();
      if (conds != nullptr) seams.conditions = conds;
      if (clock != nullptr) seams.clock = clock;
      return reportConditions(cfg, store, "TolvoSeeder", "seeder", StatusAnnotationKey("seeder"),
                              node, own, start, a.binary, a.config,
                              a.extensions.value_or(std::map<std::string, std::string>{}), seams);
    };
  }
  return d;
}

// What the steps of one pass found. The errors feed the three conditions.
struct SeederLoop::PassState {
  std::string node_name;
  Error persistence_err, instance_err, id_err;
  // The store server's: persistence (on a master that serves the store), an unexpected stop,
  // creation or start, resynchronisation.
  Error server_persistence_err, stopped_err, create_err, resync_err;
  os::ObjectStorePtr store;
  Error access_err;
  ManifestStep manifest;
  Error digest_err;
  UpdateStep update;
};

SeederLoop::SeederLoop(SeederSeams seams) : s_(DefaultSeederSeams(std::move(seams))) {}

conditions::Conditions& SeederLoop::ConditionTable() const {
  return s_.conditions != nullptr ? *s_.conditions : conditions::DefaultConditions();
}

lib::clock::Sleeper& SeederLoop::ActiveSleeper() const {
  return s_.sleeper != nullptr ? *s_.sleeper : lib::clock::DefaultSleeper();
}

lib::clock::SteadyTime SeederLoop::SteadyNow() const {
  return s_.clock != nullptr ? s_.clock->SteadyNow() : lib::clock::DefaultClock().SteadyNow();
}

void SeederLoop::StopServer() {
  if (server_) (void)server_->Stop();
  server_.reset();
}

void SeederLoop::Run() {
  while (!PhaseOne()) {
    if (!ActiveSleeper().Sleep(kPhaseOneRetry)) return;
  }
  L().Info("Seeder initialized");
  while (Pass()) {
  }
}

bool SeederLoop::PhaseOne() {
  Error cfg_err, store_err;
  auto cfg = s_.load_config();
  if (!cfg) {
    cfg_err = cfg.error();
  } else {
    auto store = s_.open_store(**cfg);
    if (!store) {
      store_err = store.error();
    } else if (*store) {
      (void)(*store)->Close();
    }
  }
  auto digest = utils::Sha256SumFile(s_.argv0);
  L().Debugf("Binary hash calculated, file: %q, hash: %q, error: %v", s_.argv0,
             digest.err ? "" : digest.digest, Txt(digest.err));
  Error joined = util::AppendErrors({cfg_err, store_err, digest.err});
  if (!joined) {
    cfg_ = *cfg;
    own_digest_ = digest.digest;
    return true;
  }
  ConditionTable().UpdateTolvoSeederInstanceReady(Error{}, joined);
  (void)s_.report(nullptr, nullptr, "", digest.err ? "" : digest.digest, AgentDigests{});
  L().Errorf(
      "Problems loading configuration and/or initializing secret store client, waiting for 10s to "
      "retry: %v",
      joined.Text());
  return false;
}

bool SeederLoop::Pass() {
  ++passes_;
  PassState p;
  LookUpNodeName(p);
  PrepareCloud(p);
  EnforceNodeIdentifier(p);
  ServeStore(p);
  ProbeStore(p);
  ReadManifest(p);
  RefreshDigests(p);
  UpdateAgent(p);
  StartAgent(p);
  Report(p);
  return Pause();
}

void SeederLoop::LookUpNodeName(PassState& p) {
  if (auto n = s_.node_name(*cfg_); n && !n->empty()) {
    p.node_name = *n;
    node_name_log_.Clear(L());
  } else if (!n) {
    node_name_log_.Report(
        L(), log::kWarn,
        "Cannot find Kubernetes node name for this node, error: " + n.error().Text());
  } else {
    // Nothing failed: the kubelet has not registered this node yet (as after every start of a
    // node whose agent is not running yet). Said once, not as a warning.
    node_name_log_.Report(
        L(), log::kInfo,
        "The Kubernetes node name of this node is not known yet (the local kubelet does not "
        "answer with it and " +
            cfg_->GetString("tolvo.fixed.var_lib_dir") +
            "/tolvo/kubernetes-node-identifier is absent or empty); the status is reported "
            "without it until the kubelet registers the node");
  }
}

void SeederLoop::PrepareCloud(PassState& p) {
  if (!persistence_done_) {
    L().Debug("Configuring persistence");
    p.persistence_err = s_.configure_persistence(*cfg_);
    if (p.persistence_err) {
      persistence_log_.Report(
          L(), log::kError,
          "Cannot complete persistence configuration, due to error: " + p.persistence_err.Text());
    } else {
      persistence_log_.Clear(L());
      persistence_done_ = true;
    }
  }
  if (!instance_done_) {
    L().Debug("Configuring instance");
    p.instance_err = s_.configure_instance(*cfg_);
    if (p.instance_err) {
      instance_log_.Report(
          L(), log::kError,
          "Cannot complete instance configuration, due to error: " + p.instance_err.Text());
    } else {
      instance_log_.Clear(L());
      instance_done_ = true;
    }
  }
}

void SeederLoop::EnforceNodeIdentifier(PassState& p) {
  p.id_err = cfg_->EnforceLocalNodeIdentifier();
  ConditionTable().UpdateTolvoSeederInstanceReady(p.persistence_err,
                                                  util::AppendErrors({p.instance_err, p.id_err}));
}

void SeederLoop::ServeStore(PassState& p) {
  if (!cfg_->GetBool("is_master") || cfg_->GetString("secret_provider.type") != "tolvoagent")
    return;
  p.server_persistence_err = p.persistence_err;
  const bool emergency = !persistence_done_;
  if (server_ && server_->emergency != emergency) {
    L().Info(
        "Stopping tolvoagent secret store server to change its type from emergency to regular");
    (void)server_->Stop();
    server_.reset();
  }
  if (server_ && server_->httpsServer && server_->httpsServer->HasCompleted()) {
    p.stopped_err = server_->httpsServer->Result();
    if (!p.stopped_err) p.stopped_err = Error::New("server stopped");
    L().Errorf("tolvoagent secret store server stopped unexpectedly with an error: %v",
               p.stopped_err.Text());
    (void)server_->Stop();
    server_.reset();
  }
  if (!server_) {
    L().Debug("Creating tolvoagent secret store server");
    auto s = s_.create_server(emergency, *cfg_);
    if (!s) {
      p.create_err = s.error();
    } else {
      L().Info("Starting tolvoagent secret store server");
      if (Error err = (*s)->Start()) {
        (void)(*s)->Stop();
        p.create_err = err;
      } else {
        server_ = *s;
      }
    }
    if (p.create_err) {
      server_log_.Report(
          L(), log::kError,
          "Error creating and starting tolvoagent secret store server: " + p.create_err.Text());
    } else {
      server_log_.Clear(L());
    }
  }
  if (server_ && server_->resyncFilter) {
    auto st = server_->resyncFilter->ProcessStatus();
    p.resync_err = st.LastResyncStatus.Joined();
    if (p.resync_err) {
      resync_log_.Report(
          L(), log::kWarn,
          "Tolvo secret store resynchronization errors encountered: " + p.resync_err.Text());
    } else {
      resync_log_.Clear(L());
    }
  }
}

void SeederLoop::ProbeStore(PassState& p) {
  if (auto s = s_.open_store(*cfg_); !s) {
    if (!s.error().IsNotExist()) p.access_err = s.error();
  } else {
    p.store = *s;
    if (p.store) {
      auto info = p.store->GetObjectInfo("data/node/check");
      if (info.err && !info.err.IsNotExist()) p.access_err = info.err;
    }
  }
  if (p.access_err)
    L().Debugf("Error accessing secret store during access check: %v", p.access_err.Text());
  p.access_err = util::AppendErrors({p.access_err, status_write_err_});
  ConditionTable().UpdateTolvoSeederSecretStoreReady(
      util::AppendErrors({p.server_persistence_err, p.stopped_err, p.create_err, p.resync_err}),
      p.access_err);
}

void SeederLoop::ReadManifest(PassState& p) {
  L().Debug("Checking/loading manifest in the secret store");
  p.manifest = s_.read_manifest(*cfg_, p.store.get());
  const ManifestStep& m = p.manifest;
  if (m.err) {
    manifest_log_.Report(L(), log::kError,
                         "Checking/loading manifest in the secret store error: " + m.err.Text());
  } else {
    manifest_log_.Clear(L());
    if (m.fresh) {
      L().Debug("Manifest refreshed successfuly from the secret store");
    } else if (manifest_held_ || m.held) {
      L().Debug("Manifest has not changed");
    } else {
      L().Debug("Manifest is not available in the secret store");
    }
  }
  manifest_held_ = manifest_held_ || m.held || m.fresh;
}

void SeederLoop::RefreshDigests(PassState& p) {
  const FileStamp binary = StampOf(BinaryPath()), config = StampOf(ConfigPath());
  if (!digests_computed_ || digests_time_ < SteadyNow() - kDigestsMaxAge ||
      digests_.binary.empty() || digests_.config.empty() || !digests_.extensions ||
      p.manifest.fresh) {
    p.digest_err = RecomputeDigests();
  } else {
    // Between two computations a pass reads neither file: a file whose size, modification or
    // change time, or inode differs from when it was hashed is hashed again at once (the
    // 49 MiB executable is read only then and once a minute).
    std::vector<Error> errs;
    if (binary != binary_stamp_) digests_.binary = FileDigestOrEmpty(BinaryPath(), &errs);
    if (config != config_stamp_) digests_.config = FileDigestOrEmpty(ConfigPath(), &errs);
    p.digest_err = util::AppendErrors(errs);
  }
  binary_stamp_ = binary;
  config_stamp_ = config;
}

void SeederLoop::UpdateAgent(PassState& p) {
  if (!manifest_held_) return;
  L().Debug("Checking if the agent needs to be updated");
  p.update = s_.update_agent(*cfg_, p.store.get(), digests_);
  const UpdateStep& u = p.update;
  if (u.check_err)
    L().Debugf("Checking if the agent needs to be updated error: %v", u.check_err.Text());
  if (u.setup_err) {
    setup_log_.Report(L(), log::kWarn,
                      "Running downloaded agent setup error: " + u.setup_err.Text());
  } else if (u.setup_ran || u.files_replaced) {
    setup_log_.Clear(L());
  }
  if (u.setup_ran || u.files_replaced) {
    digests_ = AgentDigests{};
    digests_computed_ = false;
  }
}

void SeederLoop::StartAgent(PassState& p) {
  auto services = system::NewServiceController(s_.runner);
  bool restarted = false;
  Error start_err;
  Error status_err = services.ServiceStatus("tolvo");
  if (status_err && !p.manifest.err && !p.update.setup_err && !p.update.setup_running &&
      manifest_held_) {
    start_err = services.ServiceStart("tolvo");
    restarted = true;
  }
  ConditionTable().UpdateTolvoSeederAgentReady(
      restarted, util::AppendErrors({p.manifest.err, p.digest_err, status_err}),
      util::AppendErrors({p.update.check_err, p.update.setup_err, p.update.pending_err}),
      start_err);
}

void SeederLoop::Report(PassState& p) {
  L().Debug("Reporting conditions");
  status_write_err_ = s_.report(cfg_.get(), p.store.get(), p.node_name, own_digest_, digests_);
  if (status_write_err_) {
    status_write_log_.Report(L(), log::kError, status_write_err_.Text());
  } else {
    status_write_log_.Clear(L());
  }
  if (p.store) (void)p.store->Close();
}

bool SeederLoop::Pause() {
  auto& rng = s_.rng != nullptr ? *s_.rng : lib::clock::DefaultRng();
  const auto pause = cfg_->LoopPeriod("node_monitor_period") +
                     std::chrono::milliseconds(rng.Intn(kPassJitter.count()));
  L().Debugf("Sleeping for %v", lib::gofmt::FormatDuration(pause.count()));
  return ActiveSleeper().Sleep(pause);
}

std::string SeederLoop::BinaryPath() const {
  return cfg_->GetString("tolvo.fixed.tolvo_dir") + "/bin/tolvo";
}

std::string SeederLoop::ConfigPath() const {
  return cfg_->GetString("tolvo.fixed.tolvo_config_dir") + "/daemon.yaml";
}

SeederLoop::FileStamp SeederLoop::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.err = errno};
  return FileStamp{.dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

Error SeederLoop::RecomputeDigests() {
  L().Debug("Recalculating sha256 hashes of the agent binary and config");
  std::vector<Error> errs;
  const std::string exe_path = BinaryPath();
  const std::string cfg_path = ConfigPath();
  const std::string ext_dir = cfg_->GetString("tolvo.fixed.tolvo_config_dir") + "/extensions";
  digests_.binary = FileDigestOrEmpty(exe_path, &errs);
  digests_.config = FileDigestOrEmpty(cfg_path, &errs);
  // Every entry counts, also one that is not a regular file: a stray entry must show as a
  // difference from the manifest rather than hide one.
  auto ext = dirSha256Hashes(ext_dir);
  digests_.extensions = ext.hashes ? std::move(*ext.hashes) : std::map<std::string, std::string>{};
  if (ext.err) errs.push_back(ext.err);
  Error err = util::AppendErrors(errs);
  if (err)
    L().Debugf("Recalculating sha256 hashes of the agent binary and config error: %v", err.Text());
  digests_time_ = SteadyNow();
  digests_computed_ = true;
  std::string ext_text = "map[";
  for (const auto& [name, digest] : *digests_.extensions) {
    if (ext_text.size() > 4) ext_text += ' ';
    ext_text += name + ":" + digest;
  }
  ext_text += "]";
  L().Debugf("Hashes recalculated; binary %q - %q, config %q - %q, extensions %q - %v", exe_path,
             digests_.binary, cfg_path, digests_.config, ext_dir, ext_text);
  return err;
}

}  // namespace tolvo::cmd
