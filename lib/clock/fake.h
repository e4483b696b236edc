// Fakes of the time, sleep and randomness seams for tests, and a scoped installer of
// process-wide defaults.
//
//   FakeClock clock;                      // starts at a fixed instant, moves only when told
//   FakeSleeper sleeper(&clock);          // each Sleep advances the clock and is recorded
//   sleeper.StopAfter(3);                 // the third Sleep returns false: the loop ends
//   RunLoop(clock, sleeper);              // ... after three passes
//   EXPECT_EQ(sleeper.Sleeps().size(), 3);
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "lib/clock/clock.h"

namespace tolvo::lib::clock {

// A clock that moves only when told. Both times start at fixed instants (the wall clock at
// 2020-01-01T00:00:00Z) and move together. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  explicit FakeClock(SystemTime start);
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  void Advance(Duration d);
  // Sets the wall clock; the steady clock moves by the same amount when the new time is later.
  void Set(SystemTime t);
  // Sets the wall clock alone, as a clock stepped by hand: the steady clock stays.
  void Step(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  SteadyTime steady_;
};

// A sleeper that returns at once, records every requested duration, advances an optional
// FakeClock by it, calls an optional hook, and tells the caller to stop once a pass budget is
// used up. Thread-safe.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  // The n-th call of Sleep (counting from 1) and every later one return false; 0 (the
  // default) never stops.
  void StopAfter(int n);
  // Called on every Sleep with the 1-based call number, before the result is decided.
  void OnSleep(std::function<void(int call, Duration d)> hook);
  bool Sleep(Duration d) override;

  std::vector<Duration> Sleeps() const;
  int Calls() const;
  Duration Total() const;

 private:
  mutable std::mutex mu_;
  FakeClock* clock_;
  int stop_after_ = 0;
  std::function<void(int, Duration)> hook_;
  std::vector<Duration> sleeps_;
};

// A random source that answers scripted values in order: each Intn(n) takes the next value,
// reduced into [0, n) (value modulo n, made non-negative); once the script is used up it
// answers `fallback` reduced the same way. It records every n asked for. Thread-safe.
class FakeRng final : public Rng {
 public:
  explicit FakeRng(std::vector<int64_t> script = {}, int64_t fallback = 0)
      : script_(std::move(script)), fallback_(fallback) {}
  int64_t Intn(int64_t n) override;
  std::vector<int64_t> Asked() const;

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> script_;
  size_t next_ = 0;
  int64_t fallback_;
  std::vector<int64_t> asked_;
};

// Installs an instance as the process-wide default for the lifetime of the guard and
// restores the previous one after.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) : prev_(SetDefaultClock(c)) {}
  ~ScopedClock() { SetDefaultClock(prev_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* prev_;
};

class ScopedSleeper {
 public:
  explicit ScopedSleeper(Sleeper* s) : prev_(SetDefaultSleeper(s)) {}
  ~ScopedSleeper() { SetDefaultSleeper(prev_); }
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;

 private:
  Sleeper* prev_;
};

class ScopedRng {
 public:
  explicit ScopedRng(Rng* r) : prev_(SetDefaultRng(r)) {}
  ~ScopedRng() { SetDefaultRng(prev_); }
  ScopedRng(const ScopedRng&) = delete;
  ScopedRng& operator=(const ScopedRng&) = delete;

 private:
  Rng* prev_;
};

}  // namespace tolvo::lib::clock
