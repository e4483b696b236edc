#include "core/pkg/node/kubelet/controller/controller.h"

#include <sys/stat.h>

#include <mutex>

#include "core/pkg/config/config.h"
#include "core/pkg/config/handed_on.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/kubelet/controller/addresses.h"
#include "core/pkg/node/kubelet/controller/internal.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/node/system/kernel.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::kubelet {

const log::Logger& ControllerLog() {
  static const auto logger = log::New("kubelet-controller");
  return logger;
}

namespace {

struct Hooks {
  std::mutex mu;
  TimeSyncFunc time_sync;
  EC2PrivateDNSNameLookup ec2;
};
Hooks& RegisteredHooks() {
  static Hooks h;
  return h;
}

}  // namespace

void RegisterTimeSync(TimeSyncFunc fn) {
  std::lock_guard lock(RegisteredHooks().mu);
  RegisteredHooks().time_sync = std::move(fn);
}
void RegisterEC2PrivateDNSNameLookup(EC2PrivateDNSNameLookup fn) {
  std::lock_guard lock(RegisteredHooks().mu);
  RegisteredHooks().ec2 = std::move(fn);
}
TimeSyncFunc RegisteredTimeSync() {
  std::lock_guard lock(RegisteredHooks().mu);
  return RegisteredHooks().time_sync;
}
EC2PrivateDNSNameLookup RegisteredEC2PrivateDNSNameLookup() {
  std::lock_guard lock(RegisteredHooks().mu);
  return RegisteredHooks().ec2;
}

Controller NewKubeletController(exe::Context ctx) { return Controller(std::move(ctx)); }

std::string CABundle(std::string_view ca_text, const std::vector<std::string>& extra_certs) {
  std::string out(lib::strconv::TrimSpace(ca_text));
  for (const auto& c : extra_certs) out += "\n" + c;
  return out;
}

Error RunBash(const exe::Context& ctx, std::string script) {
  const exe::Bash cmd = exe::NewBash(std::move(script));
  return exe::FailedCommand(cmd, ctx.Execute(cmd));
}

exe::Context Controller::ServiceRunner() const {
  return seams_.service_runner ? seams_.service_runner() : exe::NewContext();
}

bool Controller::IsKubeletRunning() const {
  return !system::NewServiceController(ServiceRunner()).ServiceStatus(kKubeletService);
}

Error Controller::StopKubelet() const {
  (void)system::NewServiceController(ServiceRunner()).ServiceStop(kKubeletService);
  return {};
}

Error Controller::RestartKubelet() const {
  std::shared_ptr<config::Config> global = config::GlobalConfig();
  if (!global) return Error::New("kubelet bring-up: the configuration is not loaded");
  config::Config& cfg = *global;
  // A master's cluster DNS address that is no IP address would break the DNS add-on it renders,
  // and its configured serving certificate without its key (or the reverse) would give the API
  // server a pair that does not match: refused before anything is stopped or written.
  if (cfg.IsMaster()) {
    if (Error e = config::CheckMasterHandedOnValues(cfg)) return e;
  }

  // 1-4: stop the unit, SELinux, kernel modules.
  (void)StopKubelet();
  setSelinuxState(cfg);
  if (Error e = system::LoadKernelModules(ctx_))
    ControllerLog().Logf(log::kError, "Loading kernel modules: %v", e);
  ControllerLog().Infof("Starting '%s'", std::string("kubelet"));
  ControllerLog().Info("Updating k8s configuration files...");

  // 5-6: the current master and etcd settings, the kubelet directory.
  utils::LookupFunction lookup = seams_.lookup;
  if (!lookup)
    lookup = [](const std::string& host) { return LookupHostWithin(host, kEtcdLookupLimit); };
  if (Error e = setCurrentMasterAddresses(cfg, lookup)) return e;
  if (Error e = prepareKubeletDir(cfg)) return e;

  // 7-10: the flag maps, <safe>/instance and the CA bundle.
  FlagMaps maps = cfg.GetFlagMaps();
  const std::string safe = SafeConfigDir(cfg);
  (void)lib::fs::MkdirAll(safe + "/instance", 0700);
  (void)::chmod((safe + "/instance").c_str(), 0700);
  auto ca = lib::fs::ReadFile(safe + "/current/ca.crt");
  if (!ca) return ca.error();
  const config::ServingCerts extras = cfg.CollectExtrasKubernetesAPIServerServingCerts();
  const std::string bundle = CABundle(*ca, extras.Certs);
  if (Error e = lib::fs::WriteFileAtomic(safe + "/instance/ca.crt", bundle, 0644)) return e;

  // 11-13: command lines and the rendered node files.
  EC2PrivateDNSNameLookup ec2 = seams_.ec2 ? seams_.ec2 : RegisteredEC2PrivateDNSNameLookup();
  ComposeResult composed = composeComponentFlags(maps, extras.Pairs, cfg, ctx_, ec2);
  if (composed.err) return composed.err;
  const CommandLines lines = generateComponentFlags(maps);
  // Switches that cannot reach their program: no file is written from them.
  if (Error e = CheckComponentFlags(lines)) return e;
  // A master's serving certificates come before the rendering: the master and etcd pods digest
  // them into their names, so a certificate issued in this bring-up renames its pods in it.
  if (cfg.IsMaster()) {
    if (Error e = prepareServerCertificatesOnMaster(cfg)) return e;
  }
  if (Error e = updateManifestsAddonsConfigs(cfg, lines, composed.nvidia, render::Base64(bundle)))
    return e;

  // 14-18: time synchronisation, resolver file, cgroups, iscsid, binary directories.
  setupTimeSync(cfg);
  if (Error e = prepareResolvConf(cfg)) return e;
  if (Error e = remountCgroups()) return e;
  (void)system::NewServiceController(ServiceRunner()).ServiceForceRestart("iscsid");
  if (Error e = lib::fs::MkdirAll(cfg.GetString("tolvo.fixed.tolvo_dir") + "/bin", 0755)) return e;
  if (Error e = lib::fs::MkdirAll(seams_.paths.cni_bin_dir, 0755)) return e;

  // 19-22: registry logins, binaries, the xtables lock, swap.
  if (Error e = authenticateRegistries(cfg))
    ControllerLog().Logf(log::kError, "could not authenticate Docker registries, cause: %v", e);
  if (Error e = extractKubeletBinaries(cfg)) {
    ControllerLog().Logf(log::kError, "could not extract kubelet: %v", e);
    return e;
  }
  if (Error e = RunBash(ctx_, "touch /run/xtables.lock")) return e;
  if (Error e = disableSwapAndCheck()) return e;

  // 24-25: the environment file, the unit's restart (23, the serving certificates, ran before
  // the rendering).
  auto kubelet = lines.find("kubelet");
  const std::vector<std::string> none;
  if (Error e = writeKubeletEnvFile(cfg, kubelet == lines.end() ? none : kubelet->second)) return e;
  return system::NewServiceController(ServiceRunner()).ServiceForceRestart(kKubeletService);
}

}  // namespace tolvo::kubelet
