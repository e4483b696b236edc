// Secret distribution: one pass of installing the cluster's certificates, keys and credentials
// from the secret store, merging the runtime configuration and restarting what uses them.
//
//   secrets::Controller c = secrets::NewSecretsController(exe::NewContext());
//   Error e = c.UpdateAndRestartAllOnChange(node_name, exe_sha256, config_sha256, start_utc);
//
// A pass: open the store (failure: "Error initializing ObjectStore when checking secrets: %v",
// nothing counted); on a master, read the installed set (an error fails the master pass, no
// decision is taken on it); run the role pass (passes.h: the master election or the worker's wait,
// both bounded); compare three digests and act:
//
//   <safe>/current/                 the installed files (directory 0700, files 0600)
//   <safe>/current-checksum         digest of the set last installed (no line end, 0600)
//   <safe>/current-masters-checksum digest of the runtime configuration last acted on
//
//   save     when the set is not empty and the on-disk or the saved digest differs from the
//            new one: the set is switched whole inside "current" (installed.h: who reads it
//            and how), so a failure (a full file system) keeps the previous complete set; the
//            failure is the readiness condition's (TolvoAgentReady False) until an install
//            succeeds. What an install cut short left is removed before every pass, the store
//            reachable or not.
//   merge    the runtime configuration into the process's configuration, every pass
//   restart  when the set is not empty and the on-disk or the saved digest differs, or the
//            runtime digest differs: stop the kubelet, on masters stop and restart the
//            container engine, restart the kubelet. The digests are written only after a
//            restart that succeeded, so a failed restart is tried again next pass.
//
// Set digest: utils::DoubleSha256SumMapStr. Runtime digest: SHA-256 of the runtime map's
// YAML (sorted keys). An empty set (a package without files) is never saved and never causes a
// restart by itself: it would otherwise restart the kubelet on every pass.
//
// Every pass after the store opened counts one "check_secrets" operation, its latency in
// microseconds and, when it fails, one error. The store is closed on every way out.
//
// Not thread-safe: one controller belongs to the agent loop's thread. It remembers the
// master election's back-off between passes (passes.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/pkg/object-store/objectstore.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/passes.h"
#include "lib/errors/errors.h"

namespace tolvo::metrics {
class Metrics;
}

namespace tolvo::secrets {

using Time = std::chrono::system_clock::time_point;

// The components a secret change restarts.
struct Components {
  std::function<Error()> stop_kubelet;
  std::function<Error()> restart_kubelet;
  std::function<Error()> stop_docker;
  std::function<Error()> restart_docker;
};

// What a pass uses of the world; empty members take the real ones.
struct ControllerSeams {
  PassSeams pass;
  std::shared_ptr<config::Config> config;  // null: config::GlobalConfig()
  std::function<Result<objectstore::ObjectStorePtr>(const config::Config&)>
      open_store;  // the factory table
  // The own store of each master (index = ordinal; null where none can be built) where every
  // master serves its own store (the agent-run stores of a cluster of several masters); empty
  // where the masters share one. A master asks each of them before it makes a first
  // candidate. Default: the "tolvoagent" endpoints of each ordinal (the own one at
  // 127.0.0.1).
  std::function<std::vector<objectstore::ObjectStorePtr>(const config::Config&)> open_master_stores;
  Components components;                // the kubelet and container engine controllers
  metrics::Metrics* metrics = nullptr;  // null: metrics::Default()
  InstallHook install_hook;             // told each step of a switch of the installed set
};

class Controller {
 public:
  explicit Controller(exe::Context ctx, ControllerSeams seams = {});
  // One distribution pass (see above).
  Error UpdateAndRestartAllOnChange(const std::string& node_name, const std::string& exe_sha256,
                                    const std::string& config_sha256, Time start_time_utc) const;

  const ElectionState& Election() const { return *election_; }

 private:
  exe::Context ctx_;
  ControllerSeams seams_;
  std::shared_ptr<ElectionState> election_;
  std::shared_ptr<log::RepeatedLine> repeated_;  // the pass's error, logged once while it repeats
  std::shared_ptr<log::RepeatedLine> recover_repeated_;  // the same for the recovery of the set
  std::shared_ptr<log::RepeatedLine> install_repeated_;  // and for the install and restart
};

Controller NewSecretsController(exe::Context ctx);

// Stops the kubelet (outcome ignored), on masters stops (logged) and restarts the container
// engine, restarts the kubelet; the kept failures joined under "Error while restarting docker
// and kubelet after secrets update: ". `why` (what differed) follows "Stopping kubelet" and
// "Stopping docker" after ": ".
Error RestartComponents(bool is_master, const Components& components, std::string_view why = {});
// The runtime digest.
std::string RuntimeChecksum(const RuntimeConfig& runtime);
// The level a failed pass is logged at: INFO for the designed wait of a new cluster (reason
// WaitingForClusterCA, which the condition says too), ERROR for everything else.
log::Level PassErrorLevel(const Error& err);
// The time limit of each request to a master's own store when the election and the clock
// readings ask it (every round, all masters at once): a master that does not answer, or
// answers too late for its reply to tell its clock, costs a round at most this.
inline constexpr std::chrono::milliseconds kMasterProbeTimeout{2000};
// The own store of each master of a "tolvoagent" cluster of several masters (index = ordinal):
// a fail-over store over the endpoints of that ordinal, in the order the store list gives them
// (the own server at 127.0.0.1 first), or where no endpoint has that ordinal and master
// auto-discovery is on, at the address of the master's discovery record (the runtime list, else
// the record in the own store) and the store's port; null where none can be built. An endpoint
// or record of another master that reaches this master's own server (its port, and its bind
// address, or where it listens on all addresses the node's address or a loopback address) is
// left out (WARN), never asked as that master. Empty for other store types and for a single
// master.
std::vector<objectstore::ObjectStorePtr> AgentRunMasterStores(const config::Config& cfg);
// What each store answers to a listing of master packages ("data/master" and the legacy
// "master"): a package, none, or no answer (an error, a null store). With `clocks`, also the
// clock of each master (index = ordinal) as its store's last reply showed it. The stores are
// asked concurrently (each through a future of its own); a question that fails is no answer.
std::vector<StoreAnswer> AskMasterStores(const std::vector<objectstore::ObjectStorePtr>& stores,
                                         std::vector<ClockReading>* clocks = nullptr);
// a - b, for any two times (clamped to 200 years either way).
lib::clock::Duration ClockDifference(objectstore::TimePoint a, objectstore::TimePoint b);
// The clock a store's last reply showed, as a reading (none before a reply with a Date).
std::optional<ClockReading> ReadingOf(const objectstore::ObjectStore& store, int64_t master,
                                      std::string source);

}  // namespace tolvo::secrets
