// The two role passes of the secret pass: the worker pass (install the node package published
// by the masters) and the master pass (agree with the other masters on one master package
// through the secret store, publish what workers and clients read, install the package).
//
// Master election, as the store sees it (design note). Object names and areas:
//   data/master/master-YYYY-MM-DD-HH-MM-SS.tgz   master packages (UTC creation time)
//   data/{master,node,client}/discovery-master-N.yaml   master N's discovery record
//   data/node/node.tgz, data/client/config      taken from the package in force
//   data/master/status-master-agent-N.yaml     master N's agent status document
// The package whose name sorts greatest is in force. Each master, on each round: reads the
// three areas; publishes its discovery record where the stored copy differs; re-examines the
// package in force (gencert::ValidateMasterSecretsTgzArchive) and, when it had to be repaired,
// publishes the repaired package under a new (greater) name and retries; with no package at
// all (and none under the legacy prefix "master", which is copied over) it publishes a new
// candidate and retries. A package that fits ends the rounds: the master publishes node.tgz and
// config where they differ and installs the whole package. Two candidates of the same second
// share one name; the store keeps the last write and every master re-examines that one.
//
// Bounds (so the agent keeps supervising the kubelet and the container engine):
//   - a master pass runs at most kMaxElectionRounds rounds (2 s + 0..1999 ms apart) and then
//     fails; the agent loop retries after its short period;
//   - a worker waits for node.tgz at most kMaxNodePackageWaits times (10 s apart) per pass;
//   - a master that must repair a package again soon after it published a repair itself
//     (within kConflictWindowPasses passes) is fighting masters whose configurations differ:
//     it publishes nothing for 1, 2, 4 ... up to kMaxBackoffPasses passes, and fails each of
//     them with an error that says so (the agent's condition shows it). A package that fits
//     ends the back-off.
//   - the cluster CA a master has installed is never replaced because the store could not be
//     read or held nothing usable. A store that cannot be read fails the pass (nothing is
//     published); so does an installed set that cannot be read (no decision is taken on it).
//     Where the store holds no package, or the package in force cannot be read or its CA
//     fails, a master with an installed set (the files of "current" with a usable
//     "ca.crt"/"ca.key") publishes that set again, same cluster CA and keys, under a name that
//     sorts above the failed package, with a warning. A new cluster CA is made only from
//     positive knowledge (detail::DecideRecovery): by a master that read its installed set and
//     found nothing, facing stores that can hold packages and have answered "no package" for
//     the grace period ("new_cluster_ca_grace_period", long enough for a master that holds the
//     CA to publish it again), and, where every master serves its own store (the agent-run
//     stores), the stores of a majority of the masters answered so (the first candidate: its
//     certificates start before the earliest other master's clock heard through its status
//     document, less "cluster_ca_max_clock_skew", and where the cluster's time is unknown,
//     a week before this clock at least; none is made where the cluster's time is unknown and
//     such a clock is off this one with no majority within the bound); or
//     where the cluster CA has looked expired for the grace period (so that a clock that jumped
//     ahead and comes back makes nothing), has expired at the cluster's time, and this clock
//     reached the expiry by running (clocks.h, the witness): the lowest ordinal of the masters
//     whose clocks agree makes it, the others only once its package has not come for the grace
//     period more; it goes up only where the store still lists the package it replaces (asked
//     again once its keys are made). That pass fails with a notice that says so, and the next
//     adopts the new package. Until then the pass
//     waits and says so (TolvoAgentReady False, reason WaitingForClusterCA; the wait of a new
//     cluster is logged at INFO). A CA that is not valid yet is never replaced. A package that
//     cannot be used while nothing usable is installed is an error, retried next pass. Where
//     every master serves its own store, a master that no endpoint names by its ordinal is
//     asked at the address of its discovery record (secrets.h, AgentRunMasterStores).
//   - the cluster's time (clocks.h) decides every question of a certificate's dates. It is read
//     each round: the other masters' clocks from their own stores' replies, a shared remote
//     store's clock, where nothing of the others' clocks is seen (a lone master) the time
//     service. A master whose clock is off by more
//     than "cluster_ca_max_clock_skew" judges certificates at the cluster's time, makes no
//     package, publishes nothing over another's, takes the package in force as it is where it
//     can be used then, and reports ClockSkew. Where the cluster's time is unknown, no CA is
//     replaced for expiry and nothing is published over a package whose CA is outside its
//     validity at this clock (reason ClockUnverified). Where it is known, the packages whose CA
//     is not valid yet then (made while a clock was wrong) are set aside, each with one
//     warning, for the newest one whose CA is valid; they stay in the store, and where this
//     clock agrees with the cluster's (and has not jumped) the package in force goes up again,
//     as it is, under the repair name of the greatest of them (every master makes the same
//     name and bytes), so that none comes into force on its CA's first day. A package that
//     carries the CA installed here is never passed so.
//   - a master that adopts a package whose CA replaces its usable installed one says so (WARN
//     with both fingerprints) and reports it (TolvoAgentReady False, reason ClusterCAReplaced)
//     until the new set is installed and the grace period has passed, so that every node had
//     the time to take the new node package.
//   - a failure that repeats every pass keeps one text (the current time of a certificate check
//     goes to DEBUG), so the once-per-change logging folds it.
// Packages that lost the election stay in the store.
//
// Not thread-safe: a pass runs on the agent loop's thread; ElectionState belongs to one
// controller.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/pkg/gencert/secrets_archive.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/secrets/clocks.h"
#include "core/pkg/node/secrets/fileset.h"
#include "lib/clock/clock.h"

namespace tolvo::config {
class Config;
}
namespace tolvo::conditions {
class Conditions;
}

namespace tolvo::secrets {

inline constexpr int kMaxElectionRounds = 10;
inline constexpr std::chrono::milliseconds kElectionRetryBase{2000};
inline constexpr int64_t kElectionRetryJitterMs = 2000;  // 0 .. 1999 ms more
inline constexpr int kMaxNodePackageWaits = 3;
inline constexpr std::chrono::seconds kNodePackageRetry{10};
inline constexpr int kConflictWindowPasses = 4;
inline constexpr int kMaxBackoffPasses = 32;
// The grace period before "no package" (or an expired CA) counts as known; 4 pass periods of
// 30 s: a master that holds the CA publishes it again in its next pass (30 s and its election
// rounds), and a copy that missed the partial synchronisation reaches the other masters' stores
// with the next full one (60 s).
inline constexpr std::string_view kNewCAGraceKey = "new_cluster_ca_grace_period";
inline constexpr std::chrono::seconds kDefaultNewCAGrace{120};
// Condition reasons of TolvoAgentReady.
inline constexpr const char* kWaitingForClusterCA = "WaitingForClusterCA";
inline constexpr const char* kClusterCAReplaced = "ClusterCAReplaced";
inline constexpr const char* kClockUnverified = "ClockUnverified";

struct PassSeams {
  const lib::clock::Clock* clock = nullptr;      // null: the default clock
  lib::clock::Sleeper* sleeper = nullptr;        // null: the default sleeper
  lib::clock::Rng* rng = nullptr;                // null: the process-wide pseudo-random source
  conditions::Conditions* conditions = nullptr;  // null: the process-wide table
  gencert::FactorySeams keys;                    // key generation of new or repaired packages
  // What the time service says of this node's clock (asked only where a lone master has
  // nothing else to compare its clock with); null: unknown.
  std::function<TimeService()> time_service;
  // Where this boot's id is read (kBootIdPath on a node); empty: one boot, "" (a test's clock).
  std::string boot_id_path;

  const lib::clock::Clock& Clock() const;
  lib::clock::Sleeper& Sleeper() const;
  lib::clock::Rng& Rng() const;
  conditions::Conditions& Conditions() const;
};

// ---- worker ----

struct WorkerIteration {
  FileSet install;
  RuntimeConfig runtime;
  bool retry = false;  // node.tgz is missing
};
Result<WorkerIteration> WorkerProcessIteration(const config::Config& cfg,
                                               const DownloadFunc& node_area);
// Iterations until node.tgz is there, at most kMaxNodePackageWaits of them. The outcome, with
// the last install's error (carried until the next install runs), is the agent's readiness.
Result<RoleResult> WorkerProcess(const config::Config& cfg, const DownloadFunc& node_area,
                                 const PassSeams& seams, const Error& install_err = {});
// The master and etcd address groups from the masters' discovery records.
void WorkerCalculateFullMasterAutodiscoveryData(const config::Config& cfg, const FileSet& node_set,
                                                RuntimeConfig& runtime);

// ---- master ----

// What one master's own store answers to a listing of master packages.
enum class StoreAnswer { kNoPackage, kPackage, kNoAnswer };
// The answers of the masters' own stores, index = master ordinal, where every master serves its
// own store (the agent-run stores).
using MastersProbe = std::function<std::vector<StoreAnswer>()>;

// The clocks of the other masters (and of a shared remote store) compared with this one's,
// read anew each round (clocks.h).
using ClocksProbe = std::function<std::vector<ClockReading>()>;

struct MasterDownloads {
  DownloadFunc master, legacy, node, client;  // "data/master", "master", "data/node", "data/client"
  MastersProbe masters;                       // null: the masters share one store
  ClocksProbe clocks;                         // null: nothing to compare with
};

// The set a master has installed, as read before its pass: a set (which may lack a usable CA),
// nothing, or unknown (the read failed; never taken for nothing).
struct InstalledSecrets {
  enum class State { kSet, kNone, kUnknown };
  State state = State::kNone;
  FileSet files;  // kSet
  Error err;      // kUnknown
  // When the installed CA was last seen valid at this clock (clocks.h), none where not known.
  std::optional<ClockMark> seen;

  static InstalledSecrets Read(const Result<FileSet>& read);
  static InstalledSecrets Of(FileSet files);  // kSet, or kNone for an empty set
};
struct MasterUploads {
  UploadFunc master, node, client;  // "data/master", "data/node", "data/client"
  // Told the time each round's uploads are dated at, as that round judged it (the cluster's
  // time minus this clock), before they go up; null: this clock.
  std::function<void(lib::clock::Duration)> date_at;
};
// The areas of one store in the orders above.
MasterDownloads BindMasterDownloads(objectstore::ObjectStore& store);
MasterUploads BindMasterUploads(objectstore::ObjectStore& store, const lib::clock::Clock& clock);

struct AgentIdentity {
  std::string node_name;
  std::string exe_sha256;
  std::chrono::system_clock::time_point start_time;
};

// What a controller remembers between master passes: its pass count and what it published.
struct ElectionState {
  int64_t pass = 0;
  int64_t last_repair_pass = -1000;
  std::string last_repaired;  // the name of the last repaired package this master published
  int backoff_passes = 0;     // the length of the current or last back-off, 0 when settled
  int64_t quiet_until_pass = -1;
  // The outcomes of the last upload of the master area and of the last install, carried into
  // the readiness condition until the work they stand for runs again.
  Error master_upload_err;
  Error install_err;
  // A package that cannot be used, said once while the same failure repeats; the same for a
  // clock behind the package in force.
  log::RepeatedLine package_log;
  log::RepeatedLine clock_log;
  // The packages set aside (their CA not valid yet at the cluster's time), each said once.
  std::set<std::string> set_aside;
  // Since when the store has answered "no package" (steady clock), and each master's own store
  // (index = ordinal); since when the CA has looked expired at this master's clock.
  std::optional<lib::clock::SteadyTime> no_package_since;
  std::vector<std::optional<lib::clock::SteadyTime>> store_no_package_since;
  std::optional<lib::clock::SteadyTime> expired_since;
  // The masters whose own stores gave no answer in the last round that asked them ("1, 2").
  std::string unanswered;
  // The other masters' clocks as their status documents show them (index = ordinal): the
  // version last read, and from the last version seen to change, its heartbeat minus this
  // clock when it was read, and when (steady clock).
  struct HeardClock {
    std::string version;
    std::optional<lib::clock::Duration> offset;
    lib::clock::SteadyTime at;
  };
  std::map<int64_t, HeardClock> heard;
  // The last replacement of a usable installed CA by the package in force, reported while it
  // matters.
  struct CAChange {
    std::string text;
    lib::clock::SteadyTime at;
    int64_t pass = 0;
  };
  std::optional<CAChange> ca_change;
};

struct MasterIteration {
  FileSet upload_master, upload_node, upload_client;
  FileSet install;
  RuntimeConfig runtime;
  bool retry = false;
  Error err;
  Error skew;  // this master's clock is off the cluster's time (reason ClockSkew)
  // What the uploads are dated at (the cluster's time minus this clock), once the round judged
  // the time.
  std::optional<lib::clock::Duration> date_at;
  // Said in the readiness condition's message: the CA in force names another cluster than
  // "cluster.name" (its workers may refuse its packages).
  std::string note;
};
// `installed` is the set this master has installed; see the header comment.
MasterIteration MasterProcessIteration(const config::Config& cfg, const MasterDownloads& down,
                                       ElectionState& state, const PassSeams& seams,
                                       const InstalledSecrets& installed = {});
Result<RoleResult> MasterProcess(config::Config& cfg, const AgentIdentity& agent,
                                 const MasterDownloads& down, const MasterUploads& up,
                                 ElectionState& state, const PassSeams& seams,
                                 const InstalledSecrets& installed = {});
// The replacement of a usable installed CA while it matters (from the pass that adopted the
// new package until the grace period has passed), as an error for TolvoAgentReady.
Error CAChangeReport(const config::Config& cfg, const ElectionState& state, const PassSeams& seams);
// Forgets the "no package" answers counted so far: a pass that could not read the store heard
// none, and a master that holds the CA may not have reached the store either.
void ForgetNoPackage(ElectionState& state);
// The grace period of the configuration (kNewCAGraceKey; kDefaultNewCAGrace when not set).
lib::clock::Duration NewCAGrace(const config::Config& cfg);
// A check's error with the current time it names taken out ("current time <t> is before ..."
// becomes "the current time is before ..."), so that it reads the same every pass.
Error StableTimeError(const Error& err);

// Pieces of the master pass, public for tests.
std::string FindMasterPackage(const FileSet& set);
std::string MasterSecretPackageName(std::chrono::system_clock::time_point t);
// The name of a repair of the package that sorts above it in byte order and below every
// package of a later second: "master-<time>_r000001.tgz", then "_r000002", and so on.
std::string RepairedPackageName(const std::string& package);
gencert::MasterSecretParams PrepareMasterSecretParams(const config::Config& cfg);
lib::value::Map MasterAutodiscoveryDataFromConfig(const config::Config& cfg);
std::string MarshalMasterAutodiscoveryData(const lib::value::Map& record);
void MasterCalculateFullMasterAutodiscoveryData(const config::Config& cfg,
                                                const FileSet& master_set, RuntimeConfig& runtime);

}  // namespace tolvo::secrets
