// Keeping the masters' stores in step.
//
// DistributedController performs one synchronisation run from the point of view of one master:
// it compares the objects of every master's store and copies, replaces or deletes objects in
// its own store and in the others'. A master is the authority for the objects that carry its
// ordinal in their name (its discovery records and status objects) and pushes them; for every
// other object the newest copy wins and is pulled, while a local change is pushed; a local
// delete spreads when it is newer than the copies elsewhere. Masters that cannot be reached
// are made up for through the discovery stores.
//
// ResyncFilterObjectStore is the store a master serves when the cluster has several masters:
// it forwards every operation to the local store, notes the names written or deleted, and runs
// the controller on a worker thread: a partial run over the noted names as soon as there are
// any, and a full run at the start and every FullResyncInterval.
//
// Beyond the plain protocol:
// - While the own store is a temporary one (LocalStoreAuthoritative false: the seeder's
//   in-memory emergency store), this master's own records missing from it are never deleted at
//   the other masters or the discovery stores: their absence only means they were not written
//   yet.
// - Names noted before a full run became due go through a partial run first, so a local delete
//   is spread rather than undone by the full run's pull of the other masters' copies.
// - A peer whose request ran into its time limit is left alone for the rest of the run (its
//   copies count as absent), so a stalled master costs at most one time limit per run. Peer
//   clients are built with a request time limit (kPeerRequestTimeout).
// - A partial run over a local write that finds a newer copy elsewhere takes that copy in and
//   hands it to the masters with older or no copies, instead of leaving the stores apart until
//   the next full run: a copy another master pushed here just before the local write would
//   otherwise stay overwritten here while the others keep it. A copy elsewhere with the same
//   content counts as no newer copy: the local write still goes to every master that lacks it
//   (another master's full run may have pulled it already, and a pull is no local write there).
// - Of two copies with the same modification time and different content, the one with the
//   greater SHA-256 digest (compared as hex text) counts as the newer, on every master alike,
//   so that such copies converge instead of staying apart for ever.
// - A copy dated more than MaxAheadOfClock ahead of this master's clock was dated by a clock
//   that was wrong (the store server refuses an upload dated so far ahead): it counts as older
//   than every copy dated within the bound, so that a later write wins over it, and a delete
//   spreads over it. Such copies among themselves compare as two copies of one time do. A copy
//   the run takes into the own store is dated no later than this master's time (a copy dated
//   ahead is put dated at the run's start), and the own store's copy dated ahead is dated so
//   again where the run takes nothing else in for it: once the clock that wrote it is right, no
//   copy dated ahead is left in any master's store.
// - Names that the own store does not admit (ObjectStore::Admits: the emergency store's names
//   other than master status documents, the directory store's temporaries, names no object can
//   have) are left alone: such an object is neither pulled nor pushed, and the run goes on with
//   the others instead of ending at the own store's refusal.
//
// Kept as designed:
// - There are no tombstones. A delete made while a peer is unreachable, or during a full run,
//   can come back with the next full run: the copy still held elsewhere then looks like a copy
//   this master lacks and is pulled again.
// - The owner's copy of its own record (discovery record or status object) wins over every
//   other copy, even when it is older.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/object-store/remote_handler.h"
#include "common/pkg/object-store/stores.h"
#include "lib/clock/clock.h"

namespace tolvo::objectstore {

// The time limit of every request to another master's or a discovery store during a run.
inline constexpr std::chrono::seconds kPeerRequestTimeout{30};

// The result of one synchronisation run.
struct ResyncStatus {
  tolvo::Error Error;                        // the failure on the own store that ended the run
  std::vector<tolvo::Error> PeerSyncErrors;  // per master ordinal, the joined errors met there
  tolvo::Error DiscoveryStoreErrors;         // the joined errors of writes to discovery stores

  // Every error of the status joined (none when the run went well).
  tolvo::Error Joined() const;
};

using UpdatedNames = std::map<std::string, bool>;
using DeletedNames = std::map<std::string, TimePoint>;

class DistributedController {
 public:
  // This master's ordinal, 0 .. PeerStores.size()-1.
  int64_t CurrentMasterOrdinal = 0;
  // One entry per master ordinal; the own slot holds the local store. An entry may be null.
  std::vector<ObjectStorePtr> PeerStores;
  // Stores of the cluster that belong to no master, in priority order.
  std::vector<ObjectStorePtr> DiscoveryStores;
  // False while the own store is temporary (see the header comment).
  bool LocalStoreAuthoritative = true;
  // How far ahead of this master's clock a copy's modification time may lie and still count
  // as the time it was written: the store server's window for an upload's time.
  std::chrono::nanoseconds MaxAheadOfClock = RemoteStoreHandler::kMaxClockSkew;
  // This master's clock (tests); null: the system's.
  const lib::clock::Clock* Clock = nullptr;

  // A full run.
  ResyncStatus Resync() const { return ResyncPartial(nullptr, nullptr); }
  // A partial run over the changed names (only updated entries with true count, only deleted
  // entries with a non-zero time; a name in both is a delete); both null is a full run.
  ResyncStatus ResyncPartial(const UpdatedNames* updated, const DeletedNames* deleted) const;

  // The ordinal of the master that owns an object by its name (discovery record or master
  // status object), or -1.
  static int64_t FileOwnerMaster(std::string_view name);
};

// What ProcessStatus reports.
struct ResyncProcessStatus {
  bool Started = false;
  bool Stopped = false;
  bool Waiting = false;
  ResyncStatus LastResyncStatus;
  TimePoint LastResyncTime{};
  int64_t ResyncCounter = 0;
  // Names noted or a full run due that the worker has not taken yet. Waiting without Pending
  // is quiet: no run is under way and none is about to start (a worker just woken still shows
  // Waiting, but then with Pending).
  bool Pending = false;
};

class ResyncFilterObjectStore : public FilterObjectStore {
 public:
  using Duration = std::chrono::nanoseconds;
  // Runs one synchronisation; replaces the controller in tests.
  using RunFunc = std::function<ResyncStatus(const UpdatedNames*, const DeletedNames*)>;

  explicit ResyncFilterObjectStore(ObjectStorePtr local,
                                   Duration full_resync_interval = Duration::zero());
  // Stops the tasks; they end on their own (a run in progress finishes first) and own the state
  // they use.
  ~ResyncFilterObjectStore() override;
  ResyncFilterObjectStore(const ResyncFilterObjectStore&) = delete;
  ResyncFilterObjectStore& operator=(const ResyncFilterObjectStore&) = delete;

  // Write through, then note the name (a delete notes the time taken before it).
  Error DeleteObject(std::string_view name) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // One batch to the wrapped store; the names that were written are noted.
  std::vector<Error> PutObjects(std::vector<PutRequest> puts) override;

  // Once: makes a full run due and, with more than one entry in PeerStores, starts the worker
  // and (for a positive interval; 0 means 60 s) the interval task. The controller and the
  // interval are read here; later changes to them have no effect.
  void StartResyncProcess();
  // Once after a start: the tasks end; returns at once.
  void StopResyncProcess();
  ResyncProcessStatus ProcessStatus() const;
  // Waits until the started tasks have ended, at most `timeout`; true when they have (also when
  // none were started).
  bool WaitResyncProcess(Duration timeout) const;

  objectstore::DistributedController DistributedController;
  // Time between due full runs; 0 means 60 s, a negative value none.
  Duration FullResyncInterval;
  // When set, runs instead of the controller (tests).
  RunFunc RunHook;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvo::objectstore
