// The kubelet controller: owns the node's kubelet service "tolvo-kubelet". It tells whether the
// unit runs, stops it, and performs the whole bring-up (RestartKubelet):
//
//   kubelet::Controller c = kubelet::NewKubeletController(exe::NewContext());
//   if (!c.IsKubeletRunning()) Error e = c.RestartKubelet();
//
// The bring-up, step by step, and what a failure of each step does ("ends": the bring-up
// returns that error unchanged and the later steps do not run, so the unit stays stopped and
// the agent's next pass starts again from step 1; "logged": logged at ERROR and the bring-up
// goes on; "ignored": not looked at):
//
//   1  stop tolvo-kubelet                                             ignored
//   2  SELinux runtime state (host.h)                                 reports nothing
//   3  kernel modules                                                 logged
//   4  log "Starting 'kubelet'", "Updating k8s configuration files..."
//   5  current master endpoint and etcd addresses (addresses.h)      ends
//   6  kubelet directory: a shared bind mount with exec, suid, dev   ends
//   7  the component flag maps of the configuration
//   8  <safe>/instance, mode 0700                                     ignored
//   9  read <safe>/current/ca.crt, build the CA bundle                ends
//   10 write <safe>/instance/ca.crt (0644, atomically)                ends
//   11 computed component flags (flags.h)                             ends
//   12 the ordered argument lists
//   13 kubeconfigs, static pods, add-ons, node files (manifests.h)    ends
//   14 time synchronisation                                           reports nothing
//   15 the kubelet's resolver file                                     ends
//   16 cgroup file system read-write and recursively shared           ends
//   17 force-restart iscsid                                           ignored
//   18 mkdir <tolvo_dir>/bin and /opt/cni/bin                         ends
//   19 registry logins                                                logged
//   20 kubelet, kubectl and CNI plugins out of the hyperkube image    logged, then ends
//   21 touch /run/xtables.lock                                        ends
//   22 swap off and checked                                           ends
//   23 masters: serving certificates (serving_certs.h)                ends
//   24 the kubelet's environment file (flags.h)                       ends
//   25 force-restart tolvo-kubelet                                    ends
//
// The CA bundle is the trimmed text of <safe>/current/ca.crt, then "\n" and each configured
// extra API server certificate; no final line break. Its standard base64 form becomes the
// certificate authority data of the rendered kubeconfigs.
//
// Shell commands and container runs go through the controller's runner with its own limit
// (the agent's: 600 s); service operations (status, stop, the forced restarts) each use a
// fresh service controller over a new 600 s runner. The configuration is the process-wide one
// (config::GlobalConfig()), into which step 5 merges the derived addresses.
//
// Thread-safety: the controller holds no state but its runner and seams; it is used from one
// thread (the agent loop or the secret pass). Its calls wait for every command they start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/pkg/node/kubelet/controller/flags.h"
#include "core/pkg/node/kubelet/controller/probes.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/utils/network.h"
#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::kubelet {

inline constexpr std::string_view kKubeletService = "tolvo-kubelet";
// The limit of one host-name look-up of an etcd member.
inline constexpr std::chrono::seconds kEtcdLookupLimit{10};

// Configures the host's time synchronisation with the NTP servers (failures are the callee's
// to log). Node setup registers the platform provider's implementation at start-up.
using TimeSyncFunc =
    std::function<void(const exe::Context& runner, const std::vector<std::string>& servers)>;
void RegisterTimeSync(TimeSyncFunc fn);
// The EC2 private DNS name of this machine; the cloud provider registers it at start-up.
void RegisterEC2PrivateDNSNameLookup(EC2PrivateDNSNameLookup fn);

// Fixed host paths, so tests can point them into a temporary directory.
struct HostPaths {
  std::string etc_resolv_conf = "/etc/resolv.conf";
  std::string systemd_resolv_conf = "/run/systemd/resolve/resolv.conf";
  std::string proc_swaps = "/proc/swaps";
  std::string cni_bin_dir = "/opt/cni/bin";
  std::string root_dir = "/";  // target of the "templates/root_dir" files
};

// What the controller uses of the world besides its runner. Empty members take the defaults:
// a new 600 s runner per service operation, the system's resolver bounded by kEtcdLookupLimit,
// the registered EC2 look-up and time synchronisation, the detected host's distribution family.
struct Seams {
  std::function<exe::Context()> service_runner;
  utils::LookupFunction lookup;
  EC2PrivateDNSNameLookup ec2;
  TimeSyncFunc time_sync;
  std::function<std::string()> distro_family;
  HostPaths paths;
};

class Controller {
 public:
  explicit Controller(exe::Context ctx, Seams seams = {})
      : ctx_(std::move(ctx)), seams_(std::move(seams)) {}

  // True when the status query of "tolvo-kubelet" succeeds; false on any failure.
  bool IsKubeletRunning() const;
  // Stops "tolvo-kubelet"; always reports success.
  Error StopKubelet() const;
  // The bring-up (see the table above); the first ending failure, unchanged.
  Error RestartKubelet() const;

  // ---- steps (host.cpp) ----
  void setSelinuxState(const config::Config& cfg) const;
  Error prepareKubeletDir(const config::Config& cfg) const;
  Error prepareResolvConf(const config::Config& cfg) const;
  Error remountCgroups() const;
  Error extractKubeletBinaries(const config::Config& cfg) const;
  Error authenticateRegistries(const config::Config& cfg) const;
  Error disableSwapAndCheck() const;
  void setupTimeSync(const config::Config& cfg) const;

  // ---- steps (manifests.cpp, serving_certs.cpp) ----
  Error updateManifestsAddonsConfigs(const config::Config& cfg, const CommandLines& flags,
                                     bool nvidia, const std::string& ca_base64) const;
  Error prepareServerCertificatesOnMaster(const config::Config& cfg) const;

 private:
  exe::Context ServiceRunner() const;

  exe::Context ctx_;
  Seams seams_;
};

Controller NewKubeletController(exe::Context ctx);

// The CA bundle: the trimmed CA text, then "\n" and each extra certificate; no final newline.
std::string CABundle(std::string_view ca_text, const std::vector<std::string>& extra_certs);

}  // namespace tolvo::kubelet
