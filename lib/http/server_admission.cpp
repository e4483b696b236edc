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

bool Activity::Unread() const {
  int n = 0;
  const int d = fd.load(std::memory_order_relaxed);
  return d >= 0 && ::ioctl(d, FIONREAD, &n) == 0 && n > 0;
}

bool Activity::Spoken(State s) const {
  switch (s.phase) {
    // No head begun (its handshake is none, and a newcomer's first chance spares a fresh one):
    // spoken only when its bytes wait unread, the client having sent what it had to and the
    // delay being this server's.
    case Phase::kHandshaking:
    case Phase::kAwaitingHead:
    case Phase::kIdle:
    case Phase::kClosing: return Unread();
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

Registry::Entry* Registry::Provisional(const std::string* client, size_t* count, bool spare_spoken,
                                       bool spare_fresh) {
  // Lower goes first: untrusted before trusted, past the head deadline before within it, one
  // that has sent no byte since it was accepted before one that has (in its TLS handshake, or
  // kept alive), then the one that has received nothing for longest.
  using Rank = std::tuple<bool, bool, bool, int64_t>;
  const int64_t now = SteadyNanos();
  Entry* best = nullptr;
  Rank best_rank{true, true, true, std::numeric_limits<int64_t>::max()};
  size_t n = 0;
  for (auto& [id, e] : conns_) {
    if (!e.Placed() || (client != nullptr && (e.client != *client || !e.addressed))) continue;
    const Activity& a = *e.activity;
    const Activity::State s = a.Load();
    if (!s.Provisional()) continue;
    ++n;
    const bool trusted = a.trusted.load(std::memory_order_relaxed);
    // A trusted client's kept-alive connection is never closed for a newcomer, whose client is
    // not known yet (its keep-alive wait ends it): its next request would find it gone.
    if (trusted && spare_spoken) continue;
    const Rank rank{trusted, s.head_due_ns > now, a.Sent(), a.LastHeard()};
    // Whether it has spoken is asked only of one that would go first.
    if ((best == nullptr || rank < best_rank) && !(spare_spoken && a.Spoken(s)) &&
        !(spare_fresh && InFirstChance(a))) {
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
    if (!e.Placed() || (client != nullptr && (e.client != *client || !e.addressed))) continue;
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
  if (e.held) {
    // Never counted: nothing else to undo (Unhold has taken it off its queue).
    return e.close;
  }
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
  if (it != conns_.end() && it->second.Placed()) Unaddress(it->second);
}

void Registry::Settle(Entry& e) {
  if (!e.over) return;
  e.over = false;
  e.activity->over_cap.store(false, std::memory_order_relaxed);
  --over_;
}

Registry::Registry(size_t max_total, size_t max_per_client, std::chrono::nanoseconds stall_grace,
                   size_t max_provisional, std::chrono::nanoseconds delivery_bound)
    : max_total_(max_total),
      max_per_client_(max_per_client),
      max_provisional_(max_provisional),
      stall_grace_(stall_grace),
      delivery_bound_ns_(delivery_bound.count()),
      pace_ns_(std::max<int64_t>(
          1, delivery_bound.count() /
                 static_cast<int64_t>(std::max<size_t>(1, std::min(max_provisional, max_total))))) {
}

Registry::Entry* Registry::Undelivered(const std::string* client, int64_t now, bool overdue) {
  const int64_t limit = overdue ? now - delivery_bound_ns_ : std::numeric_limits<int64_t>::max();
  Entry* best = nullptr;
  int64_t best_since = limit;
  for (auto& [id, e] : conns_) {
    if (!e.Placed()) continue;
    if (client != nullptr ? e.client != *client || !e.addressed : !e.over) continue;
    const Activity& a = *e.activity;
    if (!a.Load().Delivering()) continue;
    const int64_t since = a.head_since_ns.load(std::memory_order_relaxed);
    // One whose bytes wait unread in its socket has delivered them: the delay is this server's
    // (its loop behind under load), not the client's. Asked only of one that would go first.
    if (since < best_since && !a.Unread()) {
      best_since = since;
      best = &e;
    }
  }
  return best;
}

void Registry::Paced(int64_t now) {
  next_pace_ns_ = std::max(next_pace_ns_, now - (kDeliveryBurst - 1) * pace_ns_) + pace_ns_;
}

Registry::Placement Registry::Place(const std::string& client, int64_t now, bool newcomer) {
  using P = Placement;
  auto pc = per_client_.find(client);
  const size_t mine = pc == per_client_.end() ? 0 : pc->second;
  // While some are held, the room over the caps and the paced closings are theirs first: a
  // newcomer joins them (unless a connection may go without a pace).
  const bool queue_first = newcomer && held_ > 0;
  const bool room_full = queue_first || over_ >= std::min(max_provisional_, max_total_);
  auto may_pace = [&] { return !queue_first && MayPace(now); };
  if (mine >= max_per_client_) {
    if (Entry* v = Provisional(&client, nullptr, true, true)) return {P::kIn, v, false};
    if (Entry* v = Stalled(&client, 0)) return {P::kIn, v, false};
    // A half-sent head of the address's own, past its bound, before the shared room.
    if (may_pace()) {
      if (Entry* v = Undelivered(&client, now, true)) return {P::kIn, v, true};
    }
    // The same room over the cap as at the overall cap: the verdict on its head decides.
    if (!room_full) return {P::kOver};
  } else if (counted_ - over_ >= max_total_) {
    // One let in over a cap that has not delivered its head within its bound goes first.
    if (may_pace()) {
      if (Entry* v = Undelivered(nullptr, now, true)) return {P::kIn, v, true};
    }
    if (Entry* v = Provisional(nullptr, nullptr, true, true)) return {P::kIn, v, false};
    if (Entry* s = Stalled(nullptr, mine + 2)) return {P::kIn, s, false};
    if (!room_full) return {P::kOver};
  } else {
    // Over the bound of provisional connections: one past its first chance first.
    size_t provisional = 0;
    Entry* worst = Provisional(nullptr, &provisional, true, true);
    if (provisional < max_provisional_) return {P::kIn};
    if (worst == nullptr) worst = Provisional(nullptr, nullptr, true);
    return {P::kIn, worst, false};
  }
  // The room over the caps is full: the one there whose head has been incomplete longest.
  if (may_pace()) {
    if (Entry* v = Undelivered(nullptr, now, false)) return {P::kOver, v, true};
  }
  return {P::kHold};
}

void Registry::Take(Entry& e, const Placement& p, int64_t now,
                    std::vector<std::function<void()>>& out) {
  bool over = p.how == Placement::kOver;
  if (p.victim != nullptr) {
    // The place of one let in over the cap is over the cap too.
    over = over || p.victim->over;
    if (p.paced) Paced(now);
    out.push_back(Evict(*p.victim));
  }
  e.over = over;
  e.activity->over_cap.store(over, std::memory_order_relaxed);
  ++counted_;
  if (over) ++over_;
  ++per_client_[e.client];
}

void Registry::Unhold(Entry& e) {
  if (!e.held) return;
  e.held = false;
  --held_;
  auto it = held_by_client_.find(e.client);
  if (it == held_by_client_.end()) return;
  auto& queue = it->second;
  queue.erase(std::find(queue.begin(), queue.end(), e.activity->id));
  if (queue.empty()) held_by_client_.erase(it);
}

Registry::Entry* Registry::NextHeld() {
  // The address with the fewest held, then with the fewest counted; its first.
  const std::deque<uint64_t>* best = nullptr;
  size_t best_counted = 0;
  for (const auto& [client, queue] : held_by_client_) {
    auto pc = per_client_.find(client);
    const size_t counted = pc == per_client_.end() ? 0 : pc->second;
    if (best == nullptr || queue.size() < best->size() ||
        (queue.size() == best->size() && counted < best_counted)) {
      best = &queue;
      best_counted = counted;
    }
  }
  if (best == nullptr) return nullptr;
  auto it = conns_.find(best->front());
  return it == conns_.end() ? nullptr : &it->second;
}

void Registry::MarkFirstHeld(std::vector<std::function<void()>>& out) {
  Entry* e = held_ > 0 && !stopped_ ? NextHeld() : nullptr;
  const uint64_t id = e == nullptr ? kNoEntry : e->activity->id;
  if (id == first_held_) return;
  if (auto was = conns_.find(first_held_); was != conns_.end())
    was->second.activity->first_held.store(false, std::memory_order_relaxed);
  first_held_ = id;
  if (e == nullptr) return;
  e->activity->first_held.store(true, std::memory_order_release);
  if (e->wake) out.push_back(e->wake);
}

void Registry::Pump(int64_t now, std::vector<std::function<void()>>& out) {
  while (held_ > 0 && !stopped_) {
    Entry* e = NextHeld();
    if (e == nullptr) break;
    const Placement p = Place(e->client, now, false);
    if (p.how == Placement::kHold) break;
    Unhold(*e);
    Take(*e, p, now, out);
    // Its time to deliver its head, and its first chance, begin with its place.
    e->activity->head_since_ns.store(now, std::memory_order_relaxed);
    e->activity->Heard(now);
    e->activity->held.store(false, std::memory_order_release);
    if (e->wake) out.push_back(e->wake);
  }
  MarkFirstHeld(out);
}

std::optional<Registry::Admitted> Registry::Admit(const std::string& client,
                                                  std::function<void()> close,
                                                  std::function<void()> wake) {
  std::vector<std::function<void()>> out;
  Admitted admitted;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return std::nullopt;
    const int64_t now = SteadyNanos();
    Placement p = Place(client, now, true);
    if (p.how == Placement::kHold && held_ >= max_provisional_) {
      // The queue is full: the latest of the address with the most held gives way to one
      // from an address with fewer.
      auto mine = held_by_client_.find(client);
      const size_t own = mine == held_by_client_.end() ? 0 : mine->second.size();
      const std::deque<uint64_t>* most = nullptr;
      for (const auto& [c, queue] : held_by_client_)
        if (most == nullptr || queue.size() > most->size()) most = &queue;
      auto it =
          most != nullptr && most->size() > own + 1 ? conns_.find(most->back()) : conns_.end();
      if (it != conns_.end()) {
        out.push_back(Evict(it->second));
        Unhold(it->second);
      } else {
        // No queue to wait in: a newcomer that has sent nothing within its first chance goes,
        // the last way in before a refusal.
        auto pc = per_client_.find(client);
        const bool at_address_cap = pc != per_client_.end() && pc->second >= max_per_client_;
        Entry* v = Provisional(at_address_cap ? &client : nullptr, nullptr, true);
        if (v == nullptr) return std::nullopt;
        p = Placement{Placement::kIn, v, false};
      }
    }
    admitted.id = next_id_++;
    admitted.activity = std::make_shared<Activity>(admitted.id, now);
    auto [it, fresh] = conns_.emplace(
        admitted.id,
        Entry{client, admitted.activity, std::move(close), std::move(wake), false, true, false});
    Entry& e = it->second;
    if (p.how == Placement::kHold) {
      e.held = true;
      e.activity->held.store(true, std::memory_order_relaxed);
      ++held_;
      held_by_client_[client].push_back(admitted.id);
    } else {
      Take(e, p, now, out);
    }
    if (held_ > 0 || first_held_ != kNoEntry) MarkFirstHeld(out);
  }
  for (auto& f : out) f();
  return admitted;
}

void Registry::Turn(uint64_t id) {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second.held) return;
    if (NextHeld() == &it->second) {
      Pump(SteadyNanos(), out);
    } else {
      // Only the first in line looks for a place; where the line changed (the addresses' counts
      // order it), the mark moves on.
      MarkFirstHeld(out);
    }
  }
  for (auto& f : out) f();
}

void Registry::MakeRoomFor(uint64_t id) {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second.over) return;
    Settle(it->second);
    if (counted_ - over_ > max_total_) MakeRoom(id, out);
    // Its room over the caps may be the first held one's.
    if (held_ > 0) Pump(SteadyNanos(), out);
  }
  for (auto& f : out) f();
}

void Registry::MakeRoom(uint64_t id, std::vector<std::function<void()>>& out) {
  {
    // Those that have sent nothing first (a newcomer in its first chance, which may be another
    // trusted client's, is spared), then the requests that wait for their key's share, the
    // stalled replies, and only then the connections that sent bytes of a request.
    auto untrusted = [](Entry* e) {
      return e != nullptr && !e->activity->trusted.load(std::memory_order_relaxed) ? e : nullptr;
    };
    Entry* victim = untrusted(Provisional(nullptr, nullptr, true, true));
    if (victim == nullptr) victim = Parked();
    if (victim == nullptr) victim = Stalled(nullptr, 0);
    if (victim == nullptr) victim = untrusted(Provisional(nullptr, nullptr, false));
    if (victim == nullptr) {
      // The untrusted reply that has made no progress for longest (or begun longest ago).
      int64_t oldest = std::numeric_limits<int64_t>::max();
      for (auto& [other, e] : conns_) {
        const Activity& a = *e.activity;
        if (!e.Placed() || other == id || a.trusted.load(std::memory_order_relaxed)) continue;
        const int64_t since = a.Load().phase == Activity::Phase::kWriting
                                  ? a.wrote_ns.load(std::memory_order_relaxed)
                                  : a.LastHeard();
        if (since < oldest) {
          oldest = since;
          victim = &e;
        }
      }
    }
    if (victim != nullptr) out.push_back(Evict(*victim));
  }
}

Registry::Entry* Registry::Parked() {
  Entry* best = nullptr;
  int64_t oldest = std::numeric_limits<int64_t>::max();
  for (auto& [id, e] : conns_) {
    const Activity& a = *e.activity;
    if (!e.Placed() || a.Load().phase != Activity::Phase::kParked ||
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
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    if (it->second.held) {
      Unhold(it->second);
    } else if (!it->second.Closing()) {
      Settle(it->second);
      --counted_;
      Unaddress(it->second);
    }
    conns_.erase(it);
    // Its place may be the first held one's.
    if (held_ > 0) Pump(SteadyNanos(), out);
    MarkFirstHeld(out);
  }
  for (auto& f : out) f();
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
  if (it == conns_.end() || !it->second.Placed()) return false;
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
  for (const auto& [id, e] : conns_) n += e.Placed() && e.activity->Load().Provisional() ? 1 : 0;
  return n;
}

size_t Registry::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t Registry::Open() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace tolvo::lib::http::internal
