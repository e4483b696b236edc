#include "common/pkg/object-store/resync.h"
#include "common/pkg/util/util.h"

namespace tolvo::objectstore {

// Everything the tasks touch. They hold it by shared pointer, so it outlives the filter when a
// run is still going when the filter is dropped.
struct ResyncFilterObjectStore::State {
  mutable std::mutex mu;
  std::condition_variable cond;           // work for the worker, or a stop
  mutable std::condition_variable ended;  // a task has ended
  std::optional<UpdatedNames> updated;
  std::optional<DeletedNames> deleted;
  bool full_trigger = false;
  bool waiting = false;
  bool started = false;
  bool stopped = false;
  ResyncStatus last_status;
  TimePoint last_time{};
  int64_t counter = 0;
  int tasks = 0;  // tasks running

  // Fixed at the start.
  objectstore::DistributedController controller;
  RunFunc run;

  ResyncStatus RunOnce(const UpdatedNames* u, const DeletedNames* d) const {
    return run ? run(u, d) : controller.ResyncPartial(u, d);
  }
  void TaskEnded() {
    std::lock_guard lock(mu);
    --tasks;
    ended.notify_all();
  }
};

namespace {

TimePoint NowUTC() { return std::chrono::system_clock::now(); }

// Joins the status of the partial run that precedes a full run into the full run's.
ResyncStatus Merge(ResyncStatus first, const ResyncStatus& second) {
  ResyncStatus out = second;
  out.Error = util::AppendErrors({first.Error, second.Error});
  out.PeerSyncErrors.resize(std::max(first.PeerSyncErrors.size(), second.PeerSyncErrors.size()));
  for (size_t i = 0; i < first.PeerSyncErrors.size(); ++i) {
    out.PeerSyncErrors[i] = util::AppendErrors({first.PeerSyncErrors[i], out.PeerSyncErrors[i]});
  }
  out.DiscoveryStoreErrors =
      util::AppendErrors({first.DiscoveryStoreErrors, second.DiscoveryStoreErrors});
  return out;
}

void Worker(std::shared_ptr<ResyncFilterObjectStore::State> st) {
  std::optional<ResyncStatus> result;
  TimePoint start{};
  bool ran = false;
  for (;;) {
    std::optional<UpdatedNames> updated;
    std::optional<DeletedNames> deleted;
    bool full = false;
    {
      std::unique_lock lock(st->mu);
      st->waiting = true;
      if (result) st->last_status = *result;
      st->last_time = start;
      if (ran) ++st->counter;
      ran = false;
      st->cond.wait(lock, [&] {
        return st->full_trigger || st->stopped || (st->updated && !st->updated->empty()) ||
               (st->deleted && !st->deleted->empty());
      });
      st->waiting = false;
      if (st->stopped) break;
      updated = std::move(st->updated);
      deleted = std::move(st->deleted);
      st->updated.reset();
      st->deleted.reset();
      full = st->full_trigger;
      st->full_trigger = false;
    }
    const bool noted = (updated && !updated->empty()) || (deleted && !deleted->empty());
    if (full) {
      start = NowUTC();
      // Names noted before the full run go through a partial run first: a local delete must
      // reach the others before the full run would pull their copies back.
      std::optional<ResyncStatus> first;
      if (noted) first = st->RunOnce(updated ? &*updated : nullptr, deleted ? &*deleted : nullptr);
      ResyncStatus full_status = st->RunOnce(nullptr, nullptr);
      result = first ? Merge(std::move(*first), full_status) : std::move(full_status);
      ran = true;
    } else if (noted) {
      start = NowUTC();
      UpdatedNames no_updates;
      DeletedNames no_deletes;
      result = st->RunOnce(updated ? &*updated : &no_updates, deleted ? &*deleted : &no_deletes);
      ran = true;
    }
  }
  st->TaskEnded();
}

void Interval(std::shared_ptr<ResyncFilterObjectStore::State> st, std::chrono::nanoseconds every) {
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->cond.wait_for(lock, every, [&] { return st->stopped; })) break;
    st->full_trigger = true;
    st->cond.notify_all();
  }
  lock.unlock();
  st->TaskEnded();
}

}  // namespace

ResyncFilterObjectStore::ResyncFilterObjectStore(ObjectStorePtr local,
                                                 Duration full_resync_interval)
    : FilterObjectStore(std::move(local)),
      FullResyncInterval(full_resync_interval),
      state_(std::make_shared<State>()) {}

ResyncFilterObjectStore::~ResyncFilterObjectStore() { StopResyncProcess(); }

namespace {

// Notes a written name for the next partial run and wakes the worker. Under the state's lock.
void NoteUpdated(ResyncFilterObjectStore::State& st, std::string name) {
  if (!st.updated) st.updated.emplace();
  (*st.updated)[std::move(name)] = true;
  st.cond.notify_all();
}

}  // namespace

Error ResyncFilterObjectStore::PutObject(std::string_view name, std::string content,
                                         TimePoint mod_time) {
  if (auto err = Store->PutObject(name, std::move(content), mod_time)) return err;
  std::lock_guard lock(state_->mu);
  NoteUpdated(*state_, std::string(name));
  return {};
}

std::vector<Error> ResyncFilterObjectStore::PutObjects(std::vector<PutRequest> puts) {
  std::vector<std::string> names;
  names.reserve(puts.size());
  for (const auto& p : puts) names.push_back(p.name);
  auto errs = Store->PutObjects(std::move(puts));
  std::lock_guard lock(state_->mu);
  // A store that answers fewer errors than requests: the rest count as written (a name noted
  // once too often costs a look; one missed would not be spread).
  for (size_t i = 0; i < names.size(); ++i) {
    if (i >= errs.size() || !errs[i]) NoteUpdated(*state_, std::move(names[i]));
  }
  return errs;
}

Error ResyncFilterObjectStore::DeleteObject(std::string_view name) {
  const TimePoint when = NowUTC();
  if (auto err = Store->DeleteObject(name)) return err;
  std::lock_guard lock(state_->mu);
  if (!state_->deleted) state_->deleted.emplace();
  (*state_->deleted)[std::string(name)] = when;
  state_->cond.notify_all();
  return {};
}

void ResyncFilterObjectStore::StartResyncProcess() {
  std::lock_guard lock(state_->mu);
  if (state_->started) return;
  state_->started = true;
  state_->full_trigger = true;
  state_->controller = DistributedController;
  state_->run = RunHook;
  if (DistributedController.PeerStores.size() <= 1) return;
  const Duration every =
      FullResyncInterval == Duration::zero() ? std::chrono::seconds(60) : FullResyncInterval;
  // The tasks own the state with the filter; they end on their own after a stop.
  if (every > Duration::zero()) {
    ++state_->tasks;
    std::thread(Interval, state_, every).detach();
  }
  ++state_->tasks;
  std::thread(Worker, state_).detach();
}

void ResyncFilterObjectStore::StopResyncProcess() {
  std::lock_guard lock(state_->mu);
  if (!state_->started || state_->stopped) return;
  state_->stopped = true;
  state_->cond.notify_all();
}

ResyncProcessStatus ResyncFilterObjectStore::ProcessStatus() const {
  std::lock_guard lock(state_->mu);
  const bool pending = state_->full_trigger || (state_->updated && !state_->updated->empty()) ||
                       (state_->deleted && !state_->deleted->empty());
  return {state_->started,   state_->stopped, state_->waiting, state_->last_status,
          state_->last_time, state_->counter, pending};
}

bool ResyncFilterObjectStore::WaitResyncProcess(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, timeout, [&] { return state_->tasks == 0; });
}

}  // namespace tolvo::objectstore
