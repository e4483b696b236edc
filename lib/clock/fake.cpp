/*
 * Implements a clock moved by hand, a sleeper that never waits and a scripted random source. Each
 * object guards its own state with its own mutex, and a sleeper given a clock passes its durations
 * on to it, so a loop's sleeps appear as elapsed time.
 */
#include "lib/clock/fake.h"

namespace tolvo::lib::clock {

namespace {
// 2020-01-01T00:00:00Z.
constexpr std::chrono::seconds kFakeEpoch{1577836800};
}  // namespace

FakeClock::FakeClock() : FakeClock(SystemTime(kFakeEpoch)) {}
FakeClock::FakeClock(SystemTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1))) {}

SystemTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
  // A negative d takes the wall clock back but leaves the steady clock alone, which must never run
  // backwards.
  if (d > Duration::zero()) steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

void FakeClock::Set(SystemTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  // The distance has to be taken before wall_ is overwritten.
  if (t > wall_) steady_ += std::chrono::duration_cast<SteadyTime::duration>(t - wall_);
  wall_ = t;
}

void FakeClock::Step(SystemTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

void FakeSleeper::StopAfter(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  // The budget counts from the first Sleep ever recorded, not from this call: after five sleeps,
  // StopAfter(3) makes the next one return false.
  stop_after_ = n;
}

void FakeSleeper::OnSleep(std::function<void(int, Duration)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

bool FakeSleeper::Sleep(Duration d) {
  std::function<void(int, Duration)> hook;
  int call = 0;
  bool go_on = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    call = static_cast<int>(sleeps_.size());
    // The hook is copied here and called after the lock is released, so it may use this sleeper
    // without deadlock. The answer is already fixed by then: a StopAfter made in the hook counts
    // from the next Sleep.
    hook = hook_;
    go_on = stop_after_ <= 0 || call < stop_after_;
  }
  if (clock_ != nullptr && d > Duration::zero()) clock_->Advance(d);
  if (hook) hook(call, d);
  return go_on;
}

std::vector<Duration> FakeSleeper::Sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

int FakeSleeper::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sleeps_.size());
}

Duration FakeSleeper::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  Duration t{0};
  for (auto d : sleeps_) t += d;
  return t;
}

int64_t FakeRng::Intn(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  asked_.push_back(n);
  if (n <= 0) return 0;
  // An n of 0 or less has returned above, recorded but without using up a script value.
  const int64_t v = next_ < script_.size() ? script_[next_++] : fallback_;
  const int64_t r = v % n;
  // In C++ the remainder takes the sign of v: -1 % 10 is -1, which becomes 9.
  return r < 0 ? r + n : r;
}

std::vector<int64_t> FakeRng::Asked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

}  // namespace tolvo::lib::clock
