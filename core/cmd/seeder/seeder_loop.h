// The seeder loop: the body of the "seeder" command.
//
// Phase 1 retries every kPhaseOneRetry until the configuration loads, the secret store opens
// and the own digest (of argv[0]) is known in one attempt. Phase 2 then runs passes forever,
// each a list of steps (one method each):
//
//   LookUpNodeName         the Kubernetes node name (for the report)
//   PrepareCloud           persistence and instance preparation, until each succeeded once
//   EnforceNodeIdentifier  the node identifier file; condition SeederInstanceReady
//   ServeStore             the agent-run store server on "tolvoagent" masters (emergency store
//                          until persistence is done, then the directory store)
//   ProbeStore             the store probe and the outcome of the last status write to the
//                          store; condition SeederSecretStoreReady
//   ReadManifest           the manifest (hook)
//   RefreshDigests         the installed agent's digests, when older than kDigestsMaxAge; in
//                          between, the executable or configuration again at once when its
//                          size, times or inode changed
//   UpdateAgent            the agent update for the held manifest (hook)
//   StartAgent             the agent unit "tolvo" started when it is down; condition
//                          SeederAgentReady
//   Report                 the report (hook), then the store closed
//   Pause                  the node monitor period plus up to kPassJitter
//
// Every outside step is a member of SeederSeams, so tests run whole passes in process with fake
// runners, clocks and sleepers; Run returns when the sleeper says stop. Not thread-safe: one
// thread runs the loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/pkg/object-store/objectstore.h"
#include "core/cmd/seeder/agent_store_server.h"
#include "core/pkg/config/config.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "lib/clock/clock.h"

namespace tolvo::conditions {
class Conditions;
}

namespace tolvo::cmd {

// The pause between two attempts of phase 1.
inline constexpr std::chrono::seconds kPhaseOneRetry{10};
// The installed agent's digests are computed again when they are older than this.
inline constexpr std::chrono::seconds kDigestsMaxAge{60};
// The pause between passes is the node monitor period plus up to this much, drawn at random.
inline constexpr std::chrono::milliseconds kPassJitter{2000};

struct AgentDigests {
  std::string binary;
  std::string config;
  std::optional<std::map<std::string, std::string>> extensions;
};

// What the manifest step found.
struct ManifestStep {
  bool held = false;   // a manifest is held after the step
  bool fresh = false;  // a new manifest was read in this step
  Error err;
};

// What the update step did.
struct UpdateStep {
  bool setup_ran = false;      // a setup ran (the installed agent digests are forgotten)
  // The manifest's files were put back without a setup (forgotten too).
  bool files_replaced = false;
  bool setup_running = false;  // a setup of its own runs: no setup and no agent start now
  Error check_err;
  Error setup_err;
  Error pending_err;  // a setup that did not complete and is not run again in this pass
};

struct SeederSeams {
  std::string argv0;
  // The runner of the cloud provider and of the service controller.
  exe::Context runner = exe::NewContext();
  const lib::clock::Clock* clock = nullptr;  // null: the defaults
  lib::clock::Sleeper* sleeper = nullptr;
  lib::clock::Rng* rng = nullptr;
  conditions::Conditions* conditions = nullptr;  // null: the process-wide table

  // Loads the configuration (default: LoadConfigNoExtensions "seeder" with the cloud
  // provider's initialiser, then the global configuration).
  std::function<Result<std::shared_ptr<config::Config>>()> load_config;
  // Opens the secret store (default: GetObjectStore).
  std::function<Result<objectstore::ObjectStorePtr>(const config::Config&)> open_store;
  // The Kubernetes node name (default: none).
  std::function<Result<std::string>(const config::Config&)> node_name;
  // Cloud preparation (default: the provider's SeederInitPersistence / SeederInitInstance).
  std::function<Error(config::Config&)> configure_persistence;
  std::function<Error(config::Config&)> configure_instance;
  // Builds a store server, not started (default: CreateNewAgentStoreServer).
  std::function<Result<AgentStoreHTTPSServerPtr>(bool emergency, const config::Config&)>
      create_server;
  // Reads the manifest (default: nothing held).
  std::function<ManifestStep(const config::Config&, objectstore::ObjectStore*)> read_manifest;
  // Checks and runs the agent update for the held manifest (default: nothing to do).
  std::function<UpdateStep(const config::Config&, objectstore::ObjectStore*, const AgentDigests&)>
      update_agent;
  // Reports the conditions (default: reportConditions; cfg and store may be null); returns the
  // error of the status document's write to the secret store.
  std::function<Error(config::Config*, objectstore::ObjectStore*, const std::string& node_name,
                      const std::string& own_digest, const AgentDigests&)>
      report;
};

// Fills every empty hook with its production form.
SeederSeams DefaultSeederSeams(SeederSeams seams);

class SeederLoop {
 public:
  explicit SeederLoop(SeederSeams seams);
  // Phase 1, then passes until the sleeper says stop.
  void Run();

  // State, for tests.
  bool PersistenceDone() const { return persistence_done_; }
  bool InstanceDone() const { return instance_done_; }
  const AgentStoreHTTPSServerPtr& Server() const { return server_; }
  int Passes() const { return passes_; }
  const AgentDigests& Digests() const { return digests_; }
  // Stops the store server (tests; the loop never stops it on its own at exit).
  void StopServer();

 private:
  // What the steps of one pass found, for the conditions and the steps after them.
  struct PassState;

  // What stat says of a file, to tell without reading it whether it changed since it was
  // hashed.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    int err = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp StampOf(const std::string& path);
  std::string BinaryPath() const;
  std::string ConfigPath() const;

  bool PhaseOne();
  bool Pass();
  void LookUpNodeName(PassState& p);
  void PrepareCloud(PassState& p);
  void EnforceNodeIdentifier(PassState& p);
  void ServeStore(PassState& p);
  void ProbeStore(PassState& p);
  void ReadManifest(PassState& p);
  void RefreshDigests(PassState& p);
  void UpdateAgent(PassState& p);
  void StartAgent(PassState& p);
  void Report(PassState& p);
  bool Pause();
  Error RecomputeDigests();

  // The seams' table, sleeper and clock, or the process-wide ones.
  conditions::Conditions& ConditionTable() const;
  lib::clock::Sleeper& ActiveSleeper() const;
  lib::clock::SteadyTime SteadyNow() const;

  SeederSeams s_;
  std::shared_ptr<config::Config> cfg_;
  std::string own_digest_;
  bool persistence_done_ = false;
  bool instance_done_ = false;
  bool manifest_held_ = false;
  AgentStoreHTTPSServerPtr server_;
  AgentDigests digests_;
  lib::clock::SteadyTime digests_time_{};
  bool digests_computed_ = false;
  FileStamp binary_stamp_, config_stamp_;
  int passes_ = 0;
  // The last status write to the store: a store that reads but does not take writes (read-only,
  // full) is not "accessible"; the next pass's condition carries it.
  Error status_write_err_;
  // The missing node name and the failed status write, each said once while it lasts.
  // Errors of the passes, each logged once while it repeats.
  log::RepeatedLine node_name_log_, status_write_log_, manifest_log_, persistence_log_,
      instance_log_, server_log_, resync_log_, setup_log_;
};

}  // namespace tolvo::cmd
