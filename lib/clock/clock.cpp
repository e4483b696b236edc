/*
 * Derives ranges and permutations from Intn, and supplies the real sleeper, the locked
 * pseudo-random source and the process-wide defaults. A default is looked up in an atomic pointer,
 * where null stands for the real instance, which is built on first use. The pointers own nothing:
 * an installed object belongs to whoever installed it.
 */
#include "lib/clock/clock.h"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace tolvo::lib::clock {

int64_t Rng::Range(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  // Unsigned arithmetic wraps where hi - lo could overflow as signed. Range(-3, 3) has span 6, so
  // Intn(7) gives 0 to 6, and adding lo brings that back to -3 to 3.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span >= static_cast<uint64_t>(INT64_MAX)) {
    // The range does not fit Intn's argument: draw 64 bits from two 32-bit halves and reject
    // values beyond the span (at most half of them).
    for (;;) {
      // Each attempt takes two draws, the high half first, which matters to a scripted Rng.
      const auto hi32 = static_cast<uint64_t>(Intn(int64_t{1} << 32));
      const auto lo32 = static_cast<uint64_t>(Intn(int64_t{1} << 32));
      const uint64_t u = (hi32 << 32) | lo32;
      if (u <= span) return static_cast<int64_t>(static_cast<uint64_t>(lo) + u);
    }
  }
  return static_cast<int64_t>(static_cast<uint64_t>(lo) +
                              static_cast<uint64_t>(Intn(static_cast<int64_t>(span) + 1)));
}

std::vector<int> Rng::Perm(int n) {
  std::vector<int> p;
  if (n <= 0) return p;
  p.resize(static_cast<size_t>(n));
  // Go's rand.Perm: the inside-out Fisher-Yates shuffle.
  for (int i = 0; i < n; ++i) {
    // The old value at j must move to i before i overwrites it. With p = [1, 0], i = 2 and j = 0,
    // the result is [2, 0, 1]. When j equals i, the new value simply lands at the end.
    const auto j = static_cast<int>(Intn(i + 1));
    p[static_cast<size_t>(i)] = p[static_cast<size_t>(j)];
    p[static_cast<size_t>(j)] = i;
  }
  return p;
}

bool RealSleeper::Sleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
  return true;
}

struct PseudoRng::State {
  std::mutex mu;
  std::mt19937_64 gen;
};

PseudoRng::PseudoRng(uint64_t seed) : state_(new State) { state_->gen.seed(seed); }
PseudoRng::~PseudoRng() { delete state_; }

void PseudoRng::Seed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->gen.seed(seed);
}

// The distribution includes both its bounds, hence n - 1. It is local to the call, so only the
// shared generator needs the lock.
int64_t PseudoRng::Intn(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard<std::mutex> lock(state_->mu);
  return dist(state_->gen);
}

namespace {

std::atomic<Clock*> g_clock{nullptr};
std::atomic<Sleeper*> g_sleeper{nullptr};
std::atomic<Rng*> g_rng{nullptr};

Clock& RealClock() {
  static SystemClock c;
  return c;
}
Sleeper& RealSleeperInstance() {
  static RealSleeper s;
  return s;
}
Rng& RealRng() {
  static PseudoRng r(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
  return r;
}

}  // namespace

Clock& DefaultClock() {
  // The acquire load pairs with the exchange in SetDefaultClock, so a thread that sees the pointer
  // also sees the object as it was when installed.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : RealClock();
}
Sleeper& DefaultSleeper() {
  Sleeper* s = g_sleeper.load(std::memory_order_acquire);
  return s != nullptr ? *s : RealSleeperInstance();
}
Rng& DefaultRng() {
  Rng* r = g_rng.load(std::memory_order_acquire);
  return r != nullptr ? *r : RealRng();
}

Clock* SetDefaultClock(Clock* c) { return g_clock.exchange(c, std::memory_order_acq_rel); }
Sleeper* SetDefaultSleeper(Sleeper* s) { return g_sleeper.exchange(s, std::memory_order_acq_rel); }
Rng* SetDefaultRng(Rng* r) { return g_rng.exchange(r, std::memory_order_acq_rel); }

}  // namespace tolvo::lib::clock
