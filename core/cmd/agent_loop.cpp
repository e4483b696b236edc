#include "core/cmd/agent_loop.h"

#include <sys/stat.h>

#include "common/pkg/util/util.h"
#include "core/cmd/action_services.h"
#include "core/cmd/config_flags.h"
#include "core/cmd/module.h"
#include "core/cmd/report/report.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/node/system/kernel.h"
#include "lib/fs/fs.h"
#include "lib/strconv/strconv.h"

namespace tolvo::cmd {

namespace {

std::string VarLibDir(const config::Config& cfg) {
  return cfg.GetString("tolvo.fixed.var_lib_dir");
}
std::string SafeConfigDir(const config::Config& cfg) {
  return cfg.GetString("tolvo.fixed.safe_config_dir");
}

// %+v of our errors: the message chain (no stacks).
std::string Chain(const Error& e) { return e.Text(); }

}  // namespace

Result<std::string> getKubernetesNodeName(const config::Config* cfg, const AgentSeams& seams) {
  if (cfg == nullptr) return std::string();
  return kubelet::KubernetesNodeName(
      *cfg, seams.kubelet_node_name ? seams.kubelet_node_name(*cfg) : std::string());
}

AgentLoop::AgentLoop(AgentSeams seams) : s_(std::move(seams)) {}

AgentTime AgentLoop::Now() const {
  const auto& clock = s_.clock != nullptr ? *s_.clock : lib::clock::DefaultClock();
  return clock.Now();
}

lib::clock::SteadyTime AgentLoop::SteadyNow() const {
  const auto& clock = s_.clock != nullptr ? *s_.clock : lib::clock::DefaultClock();
  return clock.SteadyNow();
}

void AgentLoop::LookUpNodeName() {
  auto name = getKubernetesNodeName(cfg_.get(), s_);
  node_name_ = name ? *name : std::string();
}

int AgentLoop::Start() {
  const auto& log = Logger();
  auto& conds = s_.conditions != nullptr ? *s_.conditions : conditions::DefaultConditions();

  start_time_ = Now();

  auto loaded = s_.load_config();
  if (!loaded || *loaded == nullptr) {
    log.Errorf("Configuration cannot be loaded: %v",
               loaded ? Error::New("no configuration") : loaded.error());
    return 1;
  }
  cfg_ = *loaded;
  log.Info("Configuration loaded");
  // What the load warned of (the masters cannot elect a cluster CA) stays in the readiness.
  conds.SetAgentReadyWarning(cfg_->ValidateSecretStoreElection().Text());

  LookUpNodeName();

  const auto http = cfg_->HTTPServerConfig();
  s_.start_metrics(http.enable, http.port);
  s_.set_status_gauge("initializing", 0);

  hash_ = s_.agent_hash(*cfg_);

  const std::string saved_path = VarLibDir(*cfg_) + "/tolvo/stage-hash-setup";
  if (auto saved = lib::fs::ReadFile(saved_path)) {
    saved_hash_ = std::string(lib::strconv::TrimSpace(*saved));
  } else {
    saved_hash_err_ = saved.error();
    log.Warnf("Error loading saved agent hash: %v", saved_hash_err_);
  }
  log.Infof("Current agent hash is %q, saved - %q", hash_.combined, saved_hash_);

  const system::Platform platform = s_.host_platform();

  if (Error e = s_.load_kernel_modules()) log.Errorf("Loading kernel modules: %v", e);

  if (Error e = s_.restart_guarded_first().err)
    log.Errorf("Error while running restart-guarded-docker: %v", e);

  const std::string safe_dir = SafeConfigDir(*cfg_);
  if (Error e = s_.ensure_tmpfs(safe_dir)) {
    log.Errorf("Error while checking <safe_config_dir>(%q) is mounted as tmpfs: %v", safe_dir, e);
    return 1;
  }

  log.Info("If not run before, run configure box process");
  const std::string marker = safe_dir + "/box.properties";
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) {
    LookUpNodeName();
    log.Info("Running box configurator");
    auto provider = s_.cloud_provider(*cfg_);
    if (!provider) {
      log.Errorf("Error while configuring instance, get cloud provider: %v", provider.error());
      return 1;
    }
    if (Error e = (*provider)->InitInstance()) {
      log.Errorf("Error while configuring instance: %v", e);
      return 1;
    }
  } else {
    log.Infof("File '%s' exists, box configuration is skipped", marker);
  }

  s_.check_disk(platform, s_.etcd_disk_path());

  conds.UpdateTolvoAgentInstanceReady(hash_.combined, saved_hash_, hash_.stat_err, saved_hash_err_);

  // A secret pass before the first loop pass, also over an installed set: besides installing
  // the files (after a reboot emptied the memory file system) it merges the runtime
  // configuration (a master's etcd members, a worker's discovered masters), which the first
  // kubelet bring-up needs. An unchanged set and runtime configuration restart nothing.
  if (Error e = s_.secret_pass(node_name_, hash_.exe_sha, hash_.config_sha, start_time_)) {
    secrets_log_.Report(log, secrets::PassErrorLevel(e),
                        "Error while running update-secrets: " + Chain(e));
  }

  const docker::RestartResult engine = s_.restart_guarded();
  if (engine.err) {
    engine_log_.Report(log, log::kError,
                       "Error while running restart-guarded-docker: " + Chain(engine.err));
  }
  conds.UpdateTolvoAgentContainerEngineReady(engine.restarted, engine.err);

  last_alive_ = SteadyNow();
  return 0;
}

void AgentLoop::ReportKubeletRestart(const Error& err) {
  if (err) {
    kubelet_log_.Report(Logger(), log::kError,
                        "Error while running restart-kubelet: " + Chain(err));
  } else {
    kubelet_log_.Clear(Logger());
  }
}

std::chrono::nanoseconds AgentLoop::Pass() {
  const auto& log = Logger();
  auto& conds = s_.conditions != nullptr ? *s_.conditions : conditions::DefaultConditions();

  s_.set_status_gauge("running", 1);
  conds.UpdateTolvoAgentInstanceReady(hash_.combined, saved_hash_, hash_.stat_err, saved_hash_err_);
  LookUpNodeName();

  // The kubelet unit.
  bool kubelet_restarted = false;
  Error kubelet_err;
  if (s_.is_kubelet_running()) {
    pass_err_ = Error();
  } else {
    log.Info("Configuring and (re-)starting kubelet");
    kubelet_restarted = true;
    kubelet_err = s_.restart_kubelet();
    pass_err_ = kubelet_err;
    ReportKubeletRestart(kubelet_err);
    last_alive_ = SteadyNow();
  }

  // The kubelet's health endpoints.
  if (Error e = s_.is_kubelet_alive(*cfg_); !e) {
    last_alive_ = SteadyNow();
    // Running and answering without a restart of ours: a failure of an earlier restart is over.
    if (!kubelet_restarted) kubelet_log_.Clear(log);
  } else {
    log.Warnf("Error checking kubelet liveness: %v", e);
    if (last_alive_ + kKubeletSilenceLimit < SteadyNow()) {
      log.Info("Configuring and (re-)starting kubelet");
      Error restart_err = s_.restart_kubelet();
      ReportKubeletRestart(restart_err);
      pass_err_ = util::AppendErrors({pass_err_, restart_err});
      last_alive_ = SteadyNow();
    }
  }
  conds.UpdateTolvoAgentKubeletReady(kubelet_restarted, kubelet_err);

  // The container engine.
  const docker::RestartResult engine = s_.restart_guarded();
  if (engine.err) {
    pass_err_ = util::AppendErrors({pass_err_, engine.err});
    engine_log_.Report(log, log::kError,
                       "Error while running restart-guarded-docker: " + Chain(engine.err));
  } else {
    engine_log_.Clear(log);
  }
  conds.UpdateTolvoAgentContainerEngineReady(engine.restarted, engine.err);

  // Secret distribution.
  if (Error e = s_.secret_pass(node_name_, hash_.exe_sha, hash_.config_sha, start_time_)) {
    pass_err_ = util::AppendErrors({pass_err_, e});
    secrets_log_.Report(log, secrets::PassErrorLevel(e),
                        "Error while running update-secrets: " + Chain(e));
  } else {
    secrets_log_.Clear(log);
  }

  if (s_.report) s_.report(*cfg_, node_name_, hash_.exe_sha, start_time_);

  const auto period =
      cfg_->LoopPeriod(pass_err_ ? "node_monitor_min_period" : "node_monitor_period");
  auto& rng = s_.rng != nullptr ? *s_.rng : lib::clock::DefaultRng();
  const int64_t jitter_ms = rng.Intn(1000);
  return period + std::chrono::milliseconds(jitter_ms);
}

int AgentLoop::Run() {
  if (int status = Start(); status != 0) return status;
  auto& sleeper = s_.sleeper != nullptr ? *s_.sleeper : lib::clock::DefaultSleeper();
  for (;;) {
    if (!sleeper.Sleep(Pass())) return 0;
  }
}

AgentSeams DefaultAgentSeams(const Invocation& inv) {
  AgentSeams s;
  s.load_config = [inv]() -> Result<std::shared_ptr<config::Config>> {
    ConfigFlags flags(inv.flags);
    std::vector<config::InitializerCallback> initializers;
    if (Services().cloud_initializer) initializers.push_back(Services().cloud_initializer);
    if (Services().node_address_initializer)
      initializers.push_back(Services().node_address_initializer);
    if (Error e = config::LoadConfigFull("daemon", true, &flags, initializers)) return Fail(e);
    return config::GlobalConfig();
  };
  s.kubelet_node_name = [](const config::Config& cfg) {
    return kubelet::GetKubeletNodeName(cfg).name;
  };
  s.start_metrics = [](bool enabled, int64_t port) {
    (void)metrics::InitServerWithConfig(enabled, port);
  };
  s.set_status_gauge = [](const std::string& status, double v) {
    metrics::Default().SetStatus(status, v);
  };
  s.agent_hash = [argv0 = inv.argv0](const config::Config& cfg) {
    return getAgentHash(argv0, &cfg);
  };
  s.host_platform = [] {
    system::Platform p = system::GetHostPlatform(Runner());
    p.AssertPlatformSupported(true);
    return p;
  };
  s.load_kernel_modules = [] { return system::LoadKernelModules(Runner()); };
  auto first = std::make_shared<docker::Controller>(docker::NewDockerController());
  auto second = std::make_shared<docker::Controller>(docker::NewDockerController());
  s.restart_guarded_first = [first] { return first->RestartGuarded(); };
  s.restart_guarded = [second] { return second->RestartGuarded(); };
  s.ensure_tmpfs = [](const std::string& dir) { return system::EnsureDirTmpfs(Runner(), dir); };
  s.cloud_provider = [](config::Config& cfg) {
    return cloudprovider::GetTolvoCloudProvider(Runner(), cfg);
  };
  s.check_disk = [](const system::Platform& p, const std::string& dir) {
    (void)system::CheckDiskSpaceAndAddMetric(p, dir, kEtcdDiskMinimumMiB, true);
  };
  s.etcd_disk_path = [] { return system::GetEtcdDiskPath(); };
  auto secrets_ctl = std::make_shared<secrets::Controller>(secrets::NewSecretsController(Runner()));
  s.secret_pass = [secrets_ctl](const std::string& node, const std::string& exe_sha,
                                const std::string& config_sha, AgentTime start) {
    return secrets_ctl->UpdateAndRestartAllOnChange(node, exe_sha, config_sha, start);
  };
  auto kubelet_ctl = std::make_shared<kubelet::Controller>(kubelet::NewKubeletController(Runner()));
  s.is_kubelet_running = [kubelet_ctl] { return kubelet_ctl->IsKubeletRunning(); };
  s.restart_kubelet = [kubelet_ctl] { return kubelet_ctl->RestartKubelet(); };
  s.is_kubelet_alive = [](const config::Config& cfg) { return kubelet::IsKubeletAlive(cfg); };
  s.report = [](config::Config& cfg, const std::string& node, const std::string& exe_sha,
                AgentTime start) {
    // No store here: the agent's status document goes up with the master pass.
    (void)reportConditions(&cfg, nullptr, "TolvoAgent", "agent", StatusAnnotationKey("agent"),
                           node, exe_sha, start);
  };
  return s;
}

}  // namespace tolvo::cmd
