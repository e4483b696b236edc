// Seams for time, sleeping and randomness.
//
// Production code asks for the current time, sleeps and draws random numbers through these
// small interfaces instead of calling the standard library directly, so that tests can run a
// loop against a fake clock, count and bound its sleeps, and script its random draws.
//
// Each interface has one process-wide default (the real clock, a real sleep, a pseudo-random
// source seeded with the current time). Code that is handed an instance uses it; code that is
// not uses Default*(). Tests either pass their fake directly or install it process-wide with
// SetDefault*() (see lib/clock/fake.h for the fakes and a scoped installer).
//
// Stopping never-ending loops: Sleeper::Sleep returns a flag. The real sleeper always returns
// true ("go on"); a fake returns false once a test's pass budget is used up, and every loop
// that sleeps between passes ends when Sleep returns false. No exception is involved, so the
// same code path runs in production and in tests, and nothing needs to be caught.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvo::lib::clock {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
// Whole seconds since 1970 in 64 bits: holds every time that outside documents carry
// (certificates run from year 0000 to 9999), where a SystemTime's nanoseconds only reach
// 1677-09-21 to 2262-04-11. Times read from outside are kept in this form.
using SystemSeconds = std::chrono::sys_seconds;

// Whether t is later than s, compared without converting s to nanoseconds (which would
// overflow for years outside 1678-2261).
inline bool IsAfter(SystemTime t, SystemSeconds s) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return whole > s || (whole == s && t > whole);
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for texts, file times, RFC 3339 stamps).
  virtual SystemTime Now() const = 0;
  // Monotonic time (for deadlines, expiry and elapsed time).
  virtual SteadyTime SteadyNow() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits for the duration (a duration of 0 or less returns at once). Returns true when the
  // caller may go on, false when it must stop: a loop that sleeps between passes ends when
  // this returns false. The real sleeper always returns true.
  [[nodiscard]] virtual bool Sleep(Duration d) = 0;
};

class Rng {
 public:
  virtual ~Rng() = default;
  // A uniformly drawn integer in [0, n); n <= 0 gives 0. Safe to call from any thread.
  virtual int64_t Intn(int64_t n) = 0;

  // A uniformly drawn integer in [lo, hi] (both included); hi < lo gives lo.
  int64_t Range(int64_t lo, int64_t hi);
  // A random permutation of 0 .. n-1 (Go's rand.Perm).
  std::vector<int> Perm(int n);
  // Shuffles the elements in place (Fisher-Yates over Intn).
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) {
      const auto j = static_cast<size_t>(Intn(static_cast<int64_t>(i)));
      std::swap(v[i - 1], v[j]);
    }
  }
};

// The real implementations.
class SystemClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

class RealSleeper final : public Sleeper {
 public:
  bool Sleep(Duration d) override;
};

// A pseudo-random source (64-bit Mersenne twister) whose draws are serialised by a lock.
// Not suitable for secrets: keys and tokens come from the cryptographic source.
class PseudoRng final : public Rng {
 public:
  explicit PseudoRng(uint64_t seed);
  ~PseudoRng() override;
  PseudoRng(const PseudoRng&) = delete;
  PseudoRng& operator=(const PseudoRng&) = delete;
  int64_t Intn(int64_t n) override;
  void Seed(uint64_t seed);

 private:
  struct State;
  State* state_;
};

// The process-wide instances. The default Rng is seeded once, on first use, with the current
// time in nanoseconds since 1970.
Clock& DefaultClock();
Sleeper& DefaultSleeper();
Rng& DefaultRng();

// Install an instance process-wide (nullptr restores the real one); returns the previous
// installed instance (nullptr when it was the real one). The caller keeps the instance alive
// while it is installed.
Clock* SetDefaultClock(Clock* c);
Sleeper* SetDefaultSleeper(Sleeper* s);
Rng* SetDefaultRng(Rng* r);

}  // namespace tolvo::lib::clock
