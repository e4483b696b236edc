/*
 * Tests the fakes, the pseudo-random source and the installing of defaults. Loops run against a
 * FakeClock that a FakeSleeper advances, so 90 seconds of sleeping take no real time; only the
 * last test sleeps for real, for 2 ms. Random draws come from fixed seeds or scripts, apart from
 * one draw on the real default, which is checked only against its upper bound.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/clock/fake.h"

namespace tolvo::lib::clock {
namespace {

using namespace std::chrono_literals;

// A never-ending loop written the way production loops are: it stops only when Sleep says so.
int RunForever(Clock& clock, Sleeper& sleeper, std::vector<SteadyTime>* seen) {
  int passes = 0;
  do {
    ++passes;
    // The time is noted before the sleep, so three passes give three readings but only two gaps
    // between them.
    seen->push_back(clock.SteadyNow());
  } while (sleeper.Sleep(30s));
  return passes;
}

TEST(FakeSleeper, StopsLoopAfterNPassesAndAdvancesClock) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  // The budget must be set before the loop starts, since a sleeper without one never ends it.
  sleeper.StopAfter(3);
  std::vector<SteadyTime> seen;
  EXPECT_EQ(RunForever(clock, sleeper, &seen), 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1] - seen[0], 30s);
  EXPECT_EQ(seen[2] - seen[1], 30s);
  EXPECT_EQ(sleeper.Calls(), 3);
  // The Sleep that returns false is recorded and counted too, hence 3 times 30 s.
  EXPECT_EQ(sleeper.Total(), 90s);
  // Once stopped it stays stopped.
  EXPECT_FALSE(sleeper.Sleep(1s));
}

TEST(FakeSleeper, HookSeesEveryCallAndNoStopByDefault) {
  FakeSleeper sleeper;
  std::vector<int> calls;
  // Call number n asks for n milliseconds, so the hook can check that number and duration belong
  // together.
  sleeper.OnSleep([&](int call, Duration d) {
    calls.push_back(call);
    EXPECT_EQ(d, std::chrono::milliseconds(call));
  });
  for (int i = 1; i <= 100; ++i) EXPECT_TRUE(sleeper.Sleep(std::chrono::milliseconds(i)));
  EXPECT_EQ(calls.size(), 100u);
  EXPECT_EQ(calls.back(), 100);
}

TEST(FakeClock, AdvanceAndSetMoveBothClocks) {
  FakeClock clock;
  EXPECT_EQ(clock.Now().time_since_epoch(), std::chrono::seconds(1577836800));
  const auto s0 = clock.SteadyNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.SteadyNow() - s0, 1500ms);
  clock.Set(clock.Now() + 1h);
  EXPECT_EQ(clock.SteadyNow() - s0, 1h + 1500ms);
  // Moving the wall clock back never moves the steady clock back.
  clock.Set(clock.Now() - 2h);
  EXPECT_EQ(clock.SteadyNow() - s0, 1h + 1500ms);
}

TEST(Rng, FakeScriptIsReducedIntoRange) {
  // 5 stays 5, 12 modulo 10 is 2, and -1 is raised to 9; the fourth draw finds the script used up
  // and gets the fallback 7.
  FakeRng rng({5, 12, -1}, 7);
  EXPECT_EQ(rng.Intn(10), 5);
  EXPECT_EQ(rng.Intn(10), 2);
  EXPECT_EQ(rng.Intn(10), 9);
  EXPECT_EQ(rng.Intn(10), 7);  // fallback
  EXPECT_EQ(rng.Intn(0), 0);
  EXPECT_EQ(rng.Asked(), (std::vector<int64_t>{10, 10, 10, 10, 0}));
  FakeRng r2({3});
  // The span is 999, so Range asks Intn(1000), gets 3 and adds it to 1000.
  EXPECT_EQ(r2.Range(1000, 1999), 1003);
}

TEST(Rng, PseudoRngStaysInRangeAndCoversIt) {
  PseudoRng rng(42);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto v = rng.Intn(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
    const auto r = rng.Range(-3, 3);
    ASSERT_GE(r, -3);
    ASSERT_LE(r, 3);
  }
  EXPECT_EQ(seen.size(), 10u);
  // The span is 2^64 - 1, too large for one Intn, so this takes the path that joins two 32-bit
  // halves.
  const auto full = rng.Range(INT64_MIN, INT64_MAX);
  (void)full;  // any value is valid; must not overflow or trap
  auto p = rng.Perm(50);
  std::set<int> ps(p.begin(), p.end());
  // Fifty distinct values with smallest 0 and largest 49 can only be the numbers 0 to 49, each
  // once.
  EXPECT_EQ(ps.size(), 50u);
  EXPECT_EQ(*ps.begin(), 0);
  EXPECT_EQ(*ps.rbegin(), 49);
  // The same seed gives the same sequence.
  PseudoRng a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Intn(1000000), b.Intn(1000000));
}

TEST(Rng, PseudoRngIsSafeAcrossThreads) {
  PseudoRng rng(1);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.Intn(100), 100);
    });
  }
  // The threads hold rng by reference, so they must be joined before it goes out of scope.
  for (auto& t : ts) t.join();
}

TEST(Defaults, ScopedInstallRestoresRealInstances) {
  Clock* real_clock = &DefaultClock();
  FakeClock fake;
  FakeSleeper sleeper;
  FakeRng rng({4});
  {
    // The guards put the previous defaults back when the block ends, in reverse order, while the
    // fakes declared outside are still alive.
    ScopedClock c(&fake);
    ScopedSleeper s(&sleeper);
    ScopedRng r(&rng);
    EXPECT_EQ(&DefaultClock(), &fake);
    EXPECT_TRUE(DefaultSleeper().Sleep(1h));  // returns at once
    EXPECT_EQ(sleeper.Calls(), 1);
    EXPECT_EQ(DefaultRng().Intn(10), 4);
  }
  EXPECT_EQ(&DefaultClock(), real_clock);
  const auto t0 = DefaultClock().SteadyNow();
  EXPECT_TRUE(DefaultSleeper().Sleep(2ms));
  EXPECT_GE(DefaultClock().SteadyNow() - t0, 2ms);
  EXPECT_LT(DefaultRng().Intn(10), 10);
}

}  // namespace
}  // namespace tolvo::lib::clock
