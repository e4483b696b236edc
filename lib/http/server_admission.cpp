#include "lib/http/server_admission.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <tuple>

namespace tolvo::lib::http::internal {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static_assert(static_cast<int64_t>(Activity::Phase::kClosing) < Activity::kDueGrain,
              "the phase fits below the deadline's grain");

bool Activity::State::Provisional() const {
  return phase != Phase::kServing && phase != Phase::kParked && phase != Phase::kWriting;
}

Activity::State Activity::Load() const {
  const int64_t word = state_.load(std::memory_order_relaxed);
  return {static_cast<Phase>(word & kPhaseBits), word & ~kPhaseBits};
}

bool Activity::Spoken(State s) const {
  switch (s.phase) {
    case Phase::kHandshaking: return false;
    case Phase::kAwaitingHead:
    case Phase::kIdle:
    case Phase::kClosing: {
      int n = 0;
      const int d = fd.load(std::memory_order_relaxed);
      return d >= 0 && ::ioctl(d, FIONREAD, &n) == 0 && n > 0;
    }
    default: return true;  // a head begun, or served
  }
}

void Activity::WriteBegun(int64_t now_ns) {
  Wrote(now_ns);
  // Stamped first: the registry finds a write's time once it sees the write.
  if (Load().phase == Phase::kServing) Enter(Phase::kWriting, kNoDue);
}

void Activity::WriteEnded() {
  if (Load().phase == Phase::kWriting) Enter(Phase::kServing, kNoDue);
}

namespace {

// On its first request (nothing answered yet), within its head deadline, and heard from (or
// accepted) within the last Registry::kFirstChance.
bool InFirstChance(const Activity& a) {
  const Activity::State s = a.Load();
  const int64_t now = SteadyNanos();
  return s.BeforeFirstRequest() && s.head_due_ns > now &&
         a.LastHeard() > now - std::chrono::nanoseconds(Registry::kFirstChance).count();
}

}  // namespace

Registry::Entry* Registry::Provisional(const std::string* client, size_t* count,
                                       bool spare_spoken) {
  // Lower goes first: untrusted before trusted, past the head deadline before within it, one
  // that has sent no byte since it was accepted before one that has (in its TLS handshake, or
  // kept alive), then the one that has received nothing for longest.
  using Rank = std::tuple<bool, bool, bool, int64_t>;
  const int64_t now = SteadyNanos();
  Entry* best = nullptr;
  Rank best_rank{true, true, true, std::numeric_limits<int64_t>::max()};
  size_t n = 0;
  for (auto& [id, e] : conns_) {
    if (e.Closing() || (client != nullptr && (e.client != *client || !e.addressed))) continue;
    const Activity& a = *e.activity;
    const Activity::State s = a.Load();
    if (!s.Provisional()) continue;
    ++n;
    const Rank rank{a.trusted.load(std::memory_order_relaxed), s.head_due_ns > now, a.Sent(),
                    a.LastHeard()};
    // Whether it has spoken is asked only of one that would go first.
    if ((best == nullptr || rank < best_rank) && !(spare_spoken && a.Spoken(s))) {
      best_rank = rank;
      best = &e;
    }
  }
  if (count != nullptr) *count = n;
  return best;
}

Registry::Entry* Registry::Stalled(const std::string* client, size_t at_least) {
  Entry* best = nullptr;
  int64_t best_since = SteadyNanos() - stall_grace_.count();
  for (auto& [id, e] : conns_) {
    if (e.Closing() || (client != nullptr && (e.client != *client || !e.addressed))) continue;
    const Activity& a = *e.activity;
    if (a.Load().phase != Activity::Phase::kWriting || a.trusted.load(std::memory_order_relaxed))
      continue;
    const int64_t since = a.wrote_ns.load(std::memory_order_relaxed);
    if (since > best_since) continue;
    if (client == nullptr) {
      auto pc = per_client_.find(e.client);
      if (pc == per_client_.end() || pc->second < at_least) continue;
    }
    best_since = since;
    best = &e;
  }
  return best;
}

std::function<void()> Registry::Evict(Entry& e) {
  e.activity->picked.store(true, std::memory_order_release);
  --counted_;
  Settle(e);
  Unaddress(e);
  return e.close;
}

void Registry::Unaddress(Entry& e) {
  if (!e.addressed) return;
  e.addressed = false;
  if (auto it = per_client_.find(e.client); it != per_client_.end() && --it->second == 0)
    per_client_.erase(it);
}

void Registry::Authenticated(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end() && !it->second.Closing()) Unaddress(it->second);
}

void Registry::Settle(Entry& e) {
  if (!e.over) return;
  e.over = false;
  e.activity->over_cap.store(false, std::memory_order_relaxed);
  --over_;
}

std::optional<Registry::Admitted> Registry::Admit(const std::string& client,
                                                  std::function<void()> close) {
  std::function<void()> evict;
  Admitted admitted;
  bool over = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return std::nullopt;
    auto pc = per_client_.find(client);
    const size_t mine = pc == per_client_.end() ? 0 : pc->second;
    Entry* victim = nullptr;
    if (mine >= max_per_client_) {
      victim = Provisional(&client, nullptr, true);
      if (victim == nullptr) victim = Stalled(&client, 0);
      if (victim == nullptr) {
        // The same room over the cap as at the overall cap: the verdict on its head decides.
        if (over_ >= std::min(max_provisional_, max_total_)) return std::nullopt;
        over = true;
      }
    } else if (counted_ - over_ >= max_total_) {
      victim = Provisional(nullptr, nullptr, true);
      // One on its first request, heard from within the last kFirstChance (and within its head
      // deadline), keeps its chance while the room over the cap lasts: newcomers at a high rate
      // would otherwise close each other (and a client in its handshake) before any could speak.
      if (victim != nullptr && over_ < std::min(max_provisional_, max_total_) &&
          InFirstChance(*victim->activity)) {
        victim = nullptr;
        over = true;
      }
      if (victim == nullptr && !over) victim = Stalled(nullptr, mine + 2);
      if (victim == nullptr && !over) {
        if (over_ >= std::min(max_provisional_, max_total_)) return std::nullopt;
        over = true;
      }
    } else {
      size_t provisional = 0;
      Entry* worst = Provisional(nullptr, &provisional, true);
      if (provisional >= max_provisional_) victim = worst;
    }
    if (victim != nullptr) {
      // The place of one let in over the cap is over the cap too.
      over = over || victim->over;
      evict = Evict(*victim);
    }
    admitted.id = next_id_++;
    admitted.activity = std::make_shared<Activity>(admitted.id, SteadyNanos());
    admitted.activity->over_cap.store(over, std::memory_order_relaxed);
    conns_.emplace(admitted.id, Entry{client, admitted.activity, std::move(close), over, true});
    ++counted_;
    if (over) ++over_;
    ++per_client_[client];
  }
  if (evict) evict();
  return admitted;
}

void Registry::MakeRoomFor(uint64_t id) {
  std::function<void()> evict;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second.over) return;
    Settle(it->second);
    if (counted_ - over_ <= max_total_) return;  // room came by itself
    // Those that have sent nothing first, then the requests that wait for their key's share,
    // the stalled replies, and only then the connections that sent bytes of a request.
    auto untrusted = [](Entry* e) {
      return e != nullptr && !e->activity->trusted.load(std::memory_order_relaxed) ? e : nullptr;
    };
    Entry* victim = untrusted(Provisional(nullptr, nullptr, true));
    if (victim == nullptr) victim = Parked();
    if (victim == nullptr) victim = Stalled(nullptr, 0);
    if (victim == nullptr) victim = untrusted(Provisional(nullptr, nullptr, false));
    if (victim == nullptr) {
      // The untrusted reply that has made no progress for longest (or begun longest ago).
      int64_t oldest = std::numeric_limits<int64_t>::max();
      for (auto& [other, e] : conns_) {
        const Activity& a = *e.activity;
        if (e.Closing() || other == id || a.trusted.load(std::memory_order_relaxed)) continue;
        const int64_t since = a.Load().phase == Activity::Phase::kWriting
                                  ? a.wrote_ns.load(std::memory_order_relaxed)
                                  : a.LastHeard();
        if (since < oldest) {
          oldest = since;
          victim = &e;
        }
      }
    }
    if (victim != nullptr) evict = Evict(*victim);
  }
  if (evict) evict();
}

Registry::Entry* Registry::Parked() {
  Entry* best = nullptr;
  int64_t oldest = std::numeric_limits<int64_t>::max();
  for (auto& [id, e] : conns_) {
    const Activity& a = *e.activity;
    if (e.Closing() || a.Load().phase != Activity::Phase::kParked ||
        a.trusted.load(std::memory_order_relaxed))
      continue;
    if (const int64_t heard = a.LastHeard(); heard < oldest) {
      oldest = heard;
      best = &e;
    }
  }
  return best;
}

bool Registry::Fits(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.over) return true;
  Entry& e = it->second;
  Settle(e);
  if (e.addressed) {
    auto pc = per_client_.find(e.client);
    if (pc != per_client_.end() && pc->second > max_per_client_) return false;
  }
  return counted_ - over_ <= max_total_;
}

void Registry::Release(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.Closing()) {
    Settle(it->second);
    --counted_;
    Unaddress(it->second);
  }
  conns_.erase(it);
}

std::vector<std::function<void()>> Registry::StopAll() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  std::vector<std::function<void()>> out;
  out.reserve(conns_.size());
  for (auto& [id, e] : conns_) out.push_back(e.close);
  return out;
}

bool Registry::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool Registry::EndStalled(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.Closing()) return false;
  if (it->second.activity->trusted.load(std::memory_order_relaxed)) return false;
  auto pc = per_client_.find(it->second.client);
  const bool address_full =
      it->second.addressed && pc != per_client_.end() && pc->second >= max_per_client_;
  if (counted_ < max_total_ && !address_full) return false;
  const int64_t now = SteadyNanos();
  if (now - last_stall_end_ns_ < std::chrono::nanoseconds(kStallEndsApart).count()) return false;
  last_stall_end_ns_ = now;
  (void)Evict(it->second);
  return true;
}

size_t Registry::Provisional() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, e] : conns_) n += !e.Closing() && e.activity->Load().Provisional() ? 1 : 0;
  return n;
}

size_t Registry::Open() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace tolvo::lib::http::internal
