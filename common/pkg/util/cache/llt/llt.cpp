/*
 * Keeps values in a map, each with the steady-clock time up to which Get returns it; Put sets that
 * time and reading does not extend it. Nothing sweeps in the background: an expired entry stays in
 * memory until a Get of its key, a Put over it or Clear. Lookups share the lock, changes take it
 * alone.
 */
#include "common/pkg/util/cache/llt/llt.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/errors/errors.h"

namespace tolvo::util::cache::llt {

namespace {

using lib::clock::SteadyTime;

class LimitedLifetimeCache final : public Cache {
 public:
  LimitedLifetimeCache(std::chrono::nanoseconds d, const lib::clock::Clock* clock)
      : duration_(d), clock_(clock) {}

  void Clear() override {
    std::unique_lock lock(lock_);
    items_.clear();
  }

  int Count() const override {
    std::shared_lock lock(lock_);
    return static_cast<int>(items_.size());
  }

  std::optional<std::any> Get(const std::string& key) override {
    const SteadyTime now = Now();
    {
      std::shared_lock lock(lock_);
      auto it = items_.find(key);
      if (it == items_.end()) return std::nullopt;
      // The limit itself still counts as alive: an entry expiring at 10 s is returned at 10 s and
      // dropped after it.
      if (!(now > it->second.expiring)) return it->second.object;
    }
    std::unique_lock lock(lock_);
    // Looked up again because the first iterator may be invalid once the shared lock is released.
    auto it = items_.find(key);
    // Another thread may have put a fresh entry between the two locks: spare it.
    if (it != items_.end() && now > it->second.expiring) items_.erase(it);
    return std::nullopt;
  }

  void Put(const std::string& key, std::any value) override {
    const SteadyTime now = Now();
    SteadyTime expiring;
    // Compares by subtraction, since now + duration_ could overflow. A huge lifetime then means no
    // expiry; a zero one lasts until the clock moves on.
    if (now > SteadyTime::max() - std::chrono::duration_cast<SteadyTime::duration>(duration_)) {
      expiring = SteadyTime::max();
    } else {
      expiring = now + std::chrono::duration_cast<SteadyTime::duration>(duration_);
    }
    std::unique_lock lock(lock_);
    items_[key] = Item{std::move(value), expiring};
  }

 private:
  struct Item {
    std::any object;
    SteadyTime expiring;
  };

  SteadyTime Now() const {
    return (clock_ != nullptr ? *clock_ : lib::clock::DefaultClock()).SteadyNow();
  }

  mutable std::shared_mutex lock_;
  const std::chrono::nanoseconds duration_;
  // Not owned, so it must outlive the cache; null selects the default clock.
  const lib::clock::Clock* clock_;
  std::map<std::string, Item> items_;
};

}  // namespace

std::unique_ptr<Cache> NewLLTCacheWithDuration(std::chrono::nanoseconds lifetime,
                                               const lib::clock::Clock* clock) {
  // Put's overflow test relies on a lifetime of zero or more, so a negative one ends the process
  // with status 2.
  if (lifetime < std::chrono::nanoseconds::zero()) {
    const std::string text = Error::WithStack("duration cannot be negative").Verbose();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  return std::make_unique<LimitedLifetimeCache>(lifetime, clock);
}

}  // namespace tolvo::util::cache::llt
