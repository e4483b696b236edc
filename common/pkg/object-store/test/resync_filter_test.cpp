// The resync filter's notes and its two tasks, with a recording run in place of the controller.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/pkg/object-store/resync.h"
#include "testing/wait/wait.h"

namespace tolvo::objectstore {
namespace {

using namespace std::chrono_literals;

// A fixed time s seconds after the clock's epoch, so a test's object times don't depend on when it
// runs.
TimePoint FilterTime(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// What one run was handed, copied out of the pointers so that a test can read it after the run has
// returned. `full` is kept apart because a partial run with nothing in either set would otherwise
// look the same as a full one.
struct RunRecord {
  bool full = false;
  UpdatedNames updated;
  DeletedNames deleted;
};

// Records every run; a closed gate holds the run until it is opened.
class Recorder {
 public:
  // The run is recorded before it blocks at the gate, so WaitRuns sees a run that has begun but
  // can't finish. Waiting on cv_ gives up mu_, which lets Runs and SetOpen work in the meantime.
  ResyncStatus operator()(const UpdatedNames* u, const DeletedNames* d) {
    std::unique_lock lock(mu_);
    RunRecord r;
    // Two null pointers mean a full run; one set that isn't null, even an empty one, makes it
    // partial.
    r.full = u == nullptr && d == nullptr;
    if (u != nullptr) r.updated = *u;
    if (d != nullptr) r.deleted = *d;
    runs_.push_back(r);
    // Wakes a test blocked in WaitRuns. The gate waits on the same condition variable, hence
    // notify_all and a predicate on both sides.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    ResyncStatus st;
    st.PeerSyncErrors.resize(2);
    // Slot 0 keeps an empty error and slot 1 names the run, so a test can tell whose status was
    // published: the second run gives "run 2". The number holds as long as runs don't overlap.
    st.PeerSyncErrors[1] = Error::New("run " + std::to_string(runs_.size()));
    return st;
  }
  // Waits until at least n runs have begun.
  bool WaitRuns(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::kPatience, [&] { return runs_.size() >= n; });
  }
  // Returns a copy, so a caller can walk it while the worker goes on adding runs.
  std::vector<RunRecord> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // The gate stays as it was set: once open, later runs pass straight through until it is closed
  // again.
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunRecord> runs_;
  bool open_ = true;
};

// A filter whose runs go to the recorder. The peers are all the same local store, since with
// RunHook set the tests need only their number.
struct FilterFixture {
  std::shared_ptr<InMemStore> local = std::make_shared<InMemStore>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<ResyncFilterObjectStore> f;

  // The default interval is negative, which gives no periodic runs: what runs then comes from the
  // start or from a noted name.
  explicit FilterFixture(int peers = 2, ResyncFilterObjectStore::Duration interval = -1s) {
    f = std::make_unique<ResyncFilterObjectStore>(local, interval);
    f->DistributedController.PeerStores.assign(static_cast<size_t>(peers), local);
    // The hook holds its own reference to the recorder, so a run still going can't outlive it.
    auto r = rec;
    f->RunHook = [r](const UpdatedNames* u, const DeletedNames* d) { return (*r)(u, d); };
  }
  ~FilterFixture() {
    // The gate must open before the wait: a run held at it would keep the worker from ending, and
    // the wait below would run out.
    rec->SetOpen(true);
    f->StopResyncProcess();
    EXPECT_TRUE(f->WaitResyncProcess(testwait::kPatience));
  }
  // Waits until the worker waits again after `count` finished runs.
  bool WaitIdle(int64_t count) {
    // Both conditions are read from one snapshot. The counter alone could be reached before the
    // worker is back at its wait. It counts published runs, which can be fewer than the recorder's
    // calls.
    return testwait::WaitUntil([&] {
      auto st = f->ProcessStatus();
      return st.Waiting && st.ResyncCounter >= count;
    });
  }
};

TEST(ResyncFilter, StartsWithAFullRunThenPartialRunsOverNotedNames) {
  FilterFixture fx;
  auto before = fx.f->ProcessStatus();
  EXPECT_FALSE(before.Started);
  EXPECT_EQ(before.ResyncCounter, 0);
  fx.f->StartResyncProcess();
  ASSERT_TRUE(fx.WaitIdle(1));
  auto st = fx.f->ProcessStatus();
  EXPECT_TRUE(st.Started);
  EXPECT_FALSE(st.Stopped);
  EXPECT_NE(st.LastResyncTime, TimePoint{});
  EXPECT_EQ(st.LastResyncStatus.PeerSyncErrors[1].Text(), "run 1");
  ASSERT_EQ(fx.rec->Runs().size(), 1u);
  EXPECT_TRUE(fx.rec->Runs()[0].full);

  ASSERT_FALSE(fx.f->PutObject("data/a", "a", FilterTime(1)));
  ASSERT_TRUE(fx.WaitIdle(2));
  auto runs = fx.rec->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[1].full);
  EXPECT_EQ(runs[1].updated, (UpdatedNames{{"data/a", true}}));
  EXPECT_TRUE(runs[1].deleted.empty());
  EXPECT_EQ(fx.local->GetObject("data/a").content, "a");

  // Failed writes and deletes note nothing and start nothing.
  EXPECT_TRUE(fx.f->PutObject("/abs", "x", FilterTime(1)));
  EXPECT_TRUE(IsNotExist(fx.f->DeleteObject("data/missing")));
  // A run that must not happen can't be waited for, so the test gives it 50 ms to show up and then
  // finds the counts unchanged.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.rec->Runs().size(), 2u);
  EXPECT_EQ(fx.f->ProcessStatus().ResyncCounter, 2);
}

TEST(ResyncFilter, PutThenDeleteDuringARunIsOneDelete) {
  FilterFixture fx;
  // Closed before the start, so the first run is held and the writes below gather as notes for the
  // second.
  fx.rec->SetOpen(false);
  fx.f->StartResyncProcess();
  ASSERT_TRUE(fx.rec->WaitRuns(1));
  EXPECT_FALSE(fx.f->ProcessStatus().Waiting);  // a run is in progress
  EXPECT_FALSE(fx.f->ProcessStatus().Pending);  // the start's full run was taken
  // The put carries a time near the epoch, so a delete time of t0 or later shows that the delete
  // was noted with the current time and not the object's.
  const auto t0 = std::chrono::system_clock::now();
  ASSERT_FALSE(fx.f->PutObject("data/a", "a", FilterTime(1)));
  EXPECT_TRUE(fx.f->ProcessStatus().Pending);
  ASSERT_FALSE(fx.f->PutObject("data/b", "b", FilterTime(1)));
  ASSERT_FALSE(fx.f->DeleteObject("data/a"));
  fx.rec->SetOpen(true);
  ASSERT_TRUE(fx.WaitIdle(2));
  EXPECT_FALSE(fx.f->ProcessStatus().Pending);
  auto runs = fx.rec->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[1].full);
  // The two names are data/a and data/b: deleting data/a adds it to the deleted names without
  // taking its key out of the updated ones.
  EXPECT_EQ(runs[1].updated.size(), 2u);
  ASSERT_EQ(runs[1].deleted.count("data/a"), 1u);
  EXPECT_GE(runs[1].deleted["data/a"], t0);
}

TEST(ResyncFilter, ABatchNotesTheNamesWrittenAndNotTheRefusedOnes) {
  FilterFixture fx;
  fx.rec->SetOpen(false);
  fx.f->StartResyncProcess();
  ASSERT_TRUE(fx.rec->WaitRuns(1));
  std::vector<PutRequest> puts{
      {"data/a", "a", FilterTime(1)}, {"/abs", "x", FilterTime(1)}, {"data/b", "b", FilterTime(2)}};
  // The errors come back one for each request, in the order given, so index 1 belongs to "/abs".
  auto errs = fx.f->PutObjects(std::move(puts));
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0]);
  EXPECT_TRUE(errs[1]);
  EXPECT_FALSE(errs[2]);
  fx.rec->SetOpen(true);
  ASSERT_TRUE(fx.WaitIdle(2));
  auto runs = fx.rec->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].updated, (UpdatedNames{{"data/a", true}, {"data/b", true}}));
  EXPECT_EQ(fx.local->GetObject("data/b").content, "b");
}

TEST(ResyncFilter, NamesNotedBeforeAFullRunGetAPartialRunFirst) {
  FilterFixture fx;
  ASSERT_FALSE(fx.f->PutObject("data/a", "a", FilterTime(1)));
  ASSERT_FALSE(fx.f->DeleteObject("data/a"));
  fx.f->StartResyncProcess();
  ASSERT_TRUE(fx.WaitIdle(1));
  auto runs = fx.rec->Runs();
  // Two calls of the recorder, although WaitIdle(1) waited for a single counted run.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].full);
  EXPECT_EQ(runs[0].deleted.count("data/a"), 1u);
  EXPECT_TRUE(runs[1].full);
  // One published run whose status joins both.
  auto st = fx.f->ProcessStatus();
  EXPECT_EQ(st.ResyncCounter, 1);
  EXPECT_EQ(st.LastResyncStatus.PeerSyncErrors[1].Text(), R"(["run 1","run 2"])");
}

TEST(ResyncFilter, IntervalMakesFullRunsDue) {
  {
    FilterFixture fx(2, 20ms);
    fx.f->StartResyncProcess();
    // The start accounts for one run; the two others come from the 20 ms interval. No names were
    // noted, so they are all full.
    ASSERT_TRUE(fx.rec->WaitRuns(3));
    for (auto& r : fx.rec->Runs()) EXPECT_TRUE(r.full);
  }
  {
    FilterFixture fx(2, -1s);
    fx.f->StartResyncProcess();
    ASSERT_TRUE(fx.WaitIdle(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fx.rec->Runs().size(), 1u);
  }
}

TEST(ResyncFilter, StartAndStopLifecycle) {
  FilterFixture fx;
  fx.f->StopResyncProcess();  // before a start: nothing
  EXPECT_FALSE(fx.f->ProcessStatus().Stopped);
  fx.f->StartResyncProcess();
  ASSERT_TRUE(fx.WaitIdle(1));
  fx.f->StopResyncProcess();
  EXPECT_TRUE(fx.f->WaitResyncProcess(testwait::kPatience));
  auto st = fx.f->ProcessStatus();
  EXPECT_TRUE(st.Started);
  EXPECT_TRUE(st.Stopped);
  fx.f->StartResyncProcess();  // after a stop: nothing
  // The write itself still succeeds after the stop; it just leads to no run.
  ASSERT_FALSE(fx.f->PutObject("data/a", "a", FilterTime(1)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.rec->Runs().size(), 1u);
}

TEST(ResyncFilter, OnePeerStartsNoTask) {
  // The interval would fall due several times within the sleep below, so the empty record isn't a
  // matter of timing.
  FilterFixture fx(1, 10ms);
  fx.f->StartResyncProcess();
  ASSERT_FALSE(fx.f->PutObject("data/a", "a", FilterTime(1)));
  std::this_thread::sleep_for(50ms);
  auto st = fx.f->ProcessStatus();
  EXPECT_TRUE(st.Started);
  EXPECT_FALSE(st.Waiting);
  EXPECT_EQ(st.ResyncCounter, 0);
  EXPECT_TRUE(fx.rec->Runs().empty());
}

// The filter may be dropped while a run is going: the tasks own what they use.
TEST(ResyncFilter, DroppedDuringARun) {
  auto rec = std::make_shared<Recorder>();
  auto local = std::make_shared<InMemStore>();
  rec->SetOpen(false);
  {
    // With 5 ms between runs, a worker that lived on after the filter would start another one
    // within the final 50 ms.
    ResyncFilterObjectStore f(local, 5ms);
    f.DistributedController.PeerStores = {local, local};
    f.RunHook = [rec](const UpdatedNames* u, const DeletedNames* d) { return (*rec)(u, d); };
    f.StartResyncProcess();
    ASSERT_TRUE(rec->WaitRuns(1));
  }
  // Opened only once the filter is gone, so the held run finishes without it.
  rec->SetOpen(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->Runs().size(), 1u);
}

// With the real controller: a delete noted before the start reaches the other master instead
// of being pulled back by the first full run.
TEST(ResyncFilter, EarlyDeleteIsNotUndone) {
  auto m0 = std::make_shared<InMemStore>();
  auto m1 = std::make_shared<InMemStore>();
  // An hour back, so the delete noted below is clearly newer than both copies.
  const auto old = std::chrono::system_clock::now() - 1h;
  ASSERT_FALSE(m0->PutObject("data/a", "a", old));
  ASSERT_FALSE(m1->PutObject("data/a", "a", old));
  ResyncFilterObjectStore f(m0, -1s);
  f.DistributedController.PeerStores = {m0, m1};
  // Goes through the filter to m0 alone; m1 keeps its copy until the partial run carries the
  // delete over.
  ASSERT_FALSE(f.DeleteObject("data/a"));
  f.StartResyncProcess();
  EXPECT_TRUE(testwait::WaitUntil([&] { return f.ProcessStatus().ResyncCounter >= 1; }));
  EXPECT_EQ(f.ProcessStatus().ResyncCounter, 1);
  EXPECT_FALSE(f.ProcessStatus().LastResyncStatus.Joined());
  EXPECT_TRUE(IsNotExist(m0->GetObjectInfo("data/a").err));
  EXPECT_TRUE(IsNotExist(m1->GetObjectInfo("data/a").err));
  f.StopResyncProcess();
  EXPECT_TRUE(f.WaitResyncProcess(testwait::kPatience));
}

}  // namespace
}  // namespace tolvo::objectstore
