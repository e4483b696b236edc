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
  if (holds_bytes_.load(std::memory_order_acquire)) return true;
  int n = 0;
  std::lock_guard lk(fd_mu);
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void Activity::WriteBegun(int64_t now_ns) {
  Wrote(now_ns);
  // Stamped first: the registry finds a write's time once it sees the write.
  if (Load().phase == Phase::kServing) Enter(Phase::kWriting, kNoDue);
}

void Activity::WriteEnded() {
  if (Load().phase == Phase::kWriting) Enter(Phase::kServing, kNoDue);
}

bool Facts::Spoken() const {
  switch (phase) {
    // No head begun (its handshake is none, and a newcomer's first chance spares a fresh one):
    // spoken only when its bytes wait unread, the client having sent what it had to and the
    // delay being this server's.
    case Activity::Phase::kHandshaking:
    case Activity::Phase::kAwaitingHead:
    case Activity::Phase::kIdle:
    case Activity::Phase::kClosing: return unread;
    default: return true;  // a head begun, or served
  }
}

bool Facts::InFirstChance(int64_t now) const {
  return State().BeforeFirstRequest() && head_due_ns > now &&
         LastHeard() > now - std::chrono::nanoseconds(Registry::kFirstChance).count();
}

namespace choose {

const Facts* ForNewcomer(const Snapshot& s, const Among& among) {
  // Lower goes first: the address with the most provisional ones, past the head deadline before
  // within it, one that has sent no byte since it was accepted before one that has (kept alive),
  // then the one that has received nothing for longest.
  using Rank = std::tuple<int64_t, bool, bool, int64_t>;
  const Facts* best = nullptr;
  Rank best_rank{};
  for (const Facts& f : s.conns) {
    if (!among.Admits(f) || !f.Provisional() || f.trusted || f.Spoken() || f.InFirstChance(s.now) ||
        f.PendingHandshake(s.now))
      continue;
    const Rank rank{-static_cast<int64_t>(f.address_provisional), f.head_due_ns > s.now, f.Sent(),
                    f.LastHeard()};
    if (best == nullptr || rank < best_rank) {
      best_rank = rank;
      best = &f;
    }
  }
  return best;
}

const Facts* Undelivered(const Snapshot& s, const Among& among, int64_t delivery_bound_ns,
                         bool overdue) {
  const int64_t limit = overdue ? s.now - delivery_bound_ns : std::numeric_limits<int64_t>::max();
  const Facts* best = nullptr;
  int64_t best_since = limit;
  for (const Facts& f : s.conns) {
    if (!among.Admits(f) || !f.State().Delivering()) continue;
    // One whose bytes wait unread in its socket has delivered them: the delay is this server's
    // (its loop behind under load), not the client's.
    if (f.unread || f.InFirstChance(s.now) || f.PendingHandshake(s.now)) continue;
    if (f.head_since_ns < best_since) {
      best_since = f.head_since_ns;
      best = &f;
    }
  }
  return best;
}

const Facts* Stalled(const Snapshot& s, const Among& among, int64_t grace_ns, size_t at_least) {
  const Facts* best = nullptr;
  int64_t best_since = s.now - grace_ns;
  for (const Facts& f : s.conns) {
    if (!among.Admits(f) || f.phase != Activity::Phase::kWriting || f.trusted) continue;
    if (f.wrote_ns > best_since) continue;
    if (f.address_counted < at_least) continue;
    best_since = f.wrote_ns;
    best = &f;
  }
  return best;
}

const Facts* Parked(const Snapshot& s) {
  const Facts* best = nullptr;
  for (const Facts& f : s.conns) {
    if (f.phase != Activity::Phase::kParked || f.trusted) continue;
    if (best == nullptr || f.LastHeard() < best->LastHeard()) best = &f;
  }
  return best;
}

const Facts* ForTrusted(const Snapshot& s, uint64_t trusted, int64_t grace_ns) {
  // Only one within the caps makes room: the place of one let in over a cap is over it too.
  Snapshot within = s;
  std::erase_if(within.conns, [&](const Facts& f) {
    return f.over || f.trusted || f.id == trusted || f.InFirstChance(s.now);
  });
  auto at = [&](const Facts* f) -> const Facts* {
    if (f == nullptr) return nullptr;
    for (const Facts& o : s.conns)
      if (o.id == f->id) return &o;
    return nullptr;
  };
  // Those that have sent nothing first (a pending handshake may go here: a trusted client's
  // request is waiting), then the requests that wait for their key's share, the stalled
  // replies, and only then the connections that sent bytes of a request.
  const Facts* victim = nullptr;
  for (const Facts& f : within.conns) {
    if (!f.Provisional() || f.Spoken()) continue;
    if (victim == nullptr || std::pair(f.head_due_ns > s.now, f.LastHeard()) <
                                 std::pair(victim->head_due_ns > s.now, victim->LastHeard()))
      victim = &f;
  }
  if (victim == nullptr) victim = Parked(within);
  if (victim == nullptr) victim = Stalled(within, {}, grace_ns, 0);
  if (victim == nullptr) {
    for (const Facts& f : within.conns)
      if (f.Provisional() && (victim == nullptr || f.LastHeard() < victim->LastHeard()))
        victim = &f;
  }
  if (victim == nullptr) {
    // The untrusted reply that has made no progress for longest (or begun longest ago).
    auto since = [](const Facts& f) {
      return f.phase == Activity::Phase::kWriting ? f.wrote_ns : f.LastHeard();
    };
    for (const Facts& f : within.conns)
      if (victim == nullptr || since(f) < since(*victim)) victim = &f;
  }
  return at(victim);
}

Placement Place(const Snapshot& s, const Limits& l, const Arrival& a) {
  using P = Placement;
  auto in = [](const Facts* v, bool paced = false) { return P{P::kIn, v->id, paced}; };
  const int64_t bound = l.delivery_bound.count();
  const size_t mine = s.Mine(a.client);
  const size_t room = std::min(l.max_provisional, l.max_total);
  // The room over the caps: those let in over them, and the count past the overall cap (a
  // trusted request that found nobody to close in its place stays past it).
  const bool room_full =
      a.behind_held || s.over >= room || s.counted >= l.max_total + std::min(room, l.max_total);
  const bool may_pace = a.may_pace && !a.behind_held;
  const Among own{.client = a.client};
  const Among over_cap{.over_only = true};
  // Others held first: they take whatever place there is (Registry::Admit).
  if (a.behind_held) return {P::kHold};
  if (mine >= l.max_per_client) {
    if (const Facts* v = ForNewcomer(s, own)) return in(v);
    if (const Facts* v = Stalled(s, own, l.stall_grace.count(), 0)) return in(v);
    // A half-sent head of the address's own, past its bound, before the shared room.
    if (may_pace) {
      if (const Facts* v = Undelivered(s, own, bound, true)) return in(v, true);
    }
    // The same room over the cap as at the overall cap: the verdict on its head decides.
    if (!room_full) return {P::kOver};
  } else if (s.counted - s.over >= l.max_total) {
    // One let in over a cap that has not delivered its head within its bound goes first.
    if (may_pace) {
      if (const Facts* v = Undelivered(s, over_cap, bound, true)) return in(v, true);
    }
    if (const Facts* v = ForNewcomer(s, {})) return in(v);
    if (const Facts* v = Stalled(s, {}, l.stall_grace.count(), mine + 2)) return in(v);
    if (!room_full) return {P::kOver};
  } else {
    // Below the caps: the bounds of handshakes and of provisional connections. Nobody in its
    // first chance or pending goes: the newcomer waits.
    if (s.handshakes >= l.max_handshakes) {
      if (const Facts* v = ForNewcomer(s, {.handshakes_only = true})) return in(v);
      return {P::kHold};
    }
    // Over the bound of provisional connections, one may make room; when none may, the caps
    // bound them.
    if (s.provisional >= l.max_provisional) {
      if (const Facts* v = ForNewcomer(s, {})) return in(v);
    }
    return {P::kIn};
  }
  // The room over the caps is full: the one there whose head has been incomplete longest.
  if (may_pace) {
    if (const Facts* v = Undelivered(s, over_cap, bound, false)) return {P::kOver, v->id, true};
  }
  return {P::kHold};
}

}  // namespace choose

Snapshot Snapshot::Of(int64_t now, std::vector<Facts> conns, size_t held) {
  Snapshot s;
  s.now = now;
  s.held = held;
  s.counted = conns.size();
  std::unordered_map<std::string_view, size_t> provisional_by_client;
  for (const Facts& f : conns) {
    if (f.over) ++s.over;
    if (f.addressed) ++s.per_client[f.client];
    if (f.phase == Activity::Phase::kHandshaking) ++s.handshakes;
    if (!f.Provisional()) continue;
    ++provisional_by_client[f.client];
    if (f.phase != Activity::Phase::kHandshaking) ++s.provisional;
  }
  for (Facts& f : conns) {
    auto it = provisional_by_client.find(f.client);
    f.address_provisional = it == provisional_by_client.end() ? 0 : it->second;
    f.address_counted = s.Mine(f.client);
  }
  s.conns = std::move(conns);
  return s;
}

Snapshot Registry::Snap(int64_t now) const {
  Snapshot s;
  s.now = now;
  s.held = held_;
  std::vector<Facts>& conns = s.conns;
  conns.swap(spare_facts_);
  conns.clear();
  conns.reserve(counted_);
  activities_.clear();
  activities_.reserve(counted_);
  fact_slots_.clear();
  fact_slots_.reserve(counted_);
  provisional_by_slot_.assign(slots_.size(), 0);
  for (const auto& [id, e] : conns_) {
    if (!e.Placed()) continue;
    const Activity& a = *e.activity;
    const Activity::State st = a.Load();
    Facts& f = conns.emplace_back();
    f.id = id;
    f.client = e.client;
    f.phase = st.phase;
    f.head_due_ns = st.head_due_ns;
    f.accepted_ns = a.accepted_ns;
    f.placed_ns = a.placed_ns.load(std::memory_order_relaxed);
    f.heard_ns = a.heard_ns.load(std::memory_order_relaxed);
    f.head_since_ns = a.head_since_ns.load(std::memory_order_relaxed);
    f.wrote_ns = a.wrote_ns.load(std::memory_order_relaxed);
    f.trusted = a.trusted.load(std::memory_order_relaxed);
    f.over = e.over;
    f.addressed = e.addressed;
    // Whether bytes wait unread is asked of its socket only once a choice picks it (Choose).
    activities_.push_back(&a);
    fact_slots_.push_back(e.slot);
    // The counts, as Snapshot::Of makes them (those that count against an address's cap are
    // the registry's own).
    f.address_counted = slots_[e.slot].counted;
    if (f.over) ++s.over;
    if (f.phase == Activity::Phase::kHandshaking) ++s.handshakes;
    if (!f.Provisional()) continue;
    ++provisional_by_slot_[e.slot];
    if (f.phase != Activity::Phase::kHandshaking) ++s.provisional;
  }
  s.counted = conns.size();
  for (size_t i = 0; i < conns.size(); ++i)
    conns[i].address_provisional = provisional_by_slot_[fact_slots_[i]];
  for (const Slot& slot : slots_)
    if (slot.counted > 0) s.per_client.emplace(slot.client, slot.counted);
  return s;
}

std::pair<size_t, size_t> Registry::CountPhases() const {
  size_t handshakes = 0, provisional = 0;
  for (const auto& [id, e] : conns_) {
    if (!e.Placed()) continue;
    const Activity::State st = e.activity->Load();
    if (st.phase == Activity::Phase::kHandshaking) {
      ++handshakes;
    } else if (st.Provisional()) {
      ++provisional;
    }
  }
  return {handshakes, provisional};
}

template <typename Choice>
auto Registry::Choose(int64_t now, Choice choice) const {
  Snapshot s = Snap(now);
  // The facts' room is kept for the next call.
  struct GiveBack {
    std::vector<Facts>& from;
    std::vector<Facts>& to;
    ~GiveBack() { to.swap(from); }
  } give_back{s.conns, spare_facts_};
  std::vector<bool>& asked = asked_;
  asked.assign(s.conns.size(), false);
  for (size_t asks = 0;; ++asks) {
    auto made = choice(s);
    const std::optional<uint64_t> victim = Victim(made);
    if (!victim) return made;
    size_t i = 0;
    while (s.conns[i].id != *victim) ++i;
    if (asked[i]) return made;
    if (asks == kAsksOneByOne) {
      // Many picked had their bytes waiting (a loop far behind): every socket is asked at once.
      for (size_t j = 0; j < s.conns.size(); ++j) {
        if (!asked[j]) s.conns[j].unread = activities_[j]->Unread();
        asked[j] = true;
      }
      continue;
    }
    asked[i] = true;
    s.conns[i].unread = activities_[i]->Unread();
    if (!s.conns[i].unread) return made;
  }
}

uint32_t Registry::SlotFor(const std::string& client) {
  auto [it, fresh] = slot_of_.try_emplace(client, 0);
  if (fresh) {
    if (free_slots_.empty()) {
      it->second = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      it->second = free_slots_.back();
      free_slots_.pop_back();
    }
    slots_[it->second] = Slot{it->first, 0};
  }
  ++slots_[it->second].entries;
  return it->second;
}

size_t Registry::Counted(std::string_view client) const {
  auto it = slot_of_.find(client);
  return it == slot_of_.end() ? 0 : slots_[it->second].counted;
}

void Registry::FreeSlot(uint32_t slot) {
  Slot& s = slots_[slot];
  if (--s.entries > 0) return;
  slot_of_.erase(slot_of_.find(s.client));
  s = Slot{};
  free_slots_.push_back(slot);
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
  --slots_[e.slot].counted;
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

Registry::Registry(const Limits& limits)
    : limits_(limits),
      pace_ns_(std::max<int64_t>(std::chrono::nanoseconds(kLeastPace).count(),
                                 limits.delivery_bound.count() /
                                     static_cast<int64_t>(std::max<size_t>(
                                         1, std::min(limits.max_provisional, limits.max_total))))) {
}

void Registry::Paced(int64_t now) {
  next_pace_ns_ = std::max(next_pace_ns_, now - (kDeliveryBurst - 1) * pace_ns_) + pace_ns_;
}

Placement Registry::Place(std::string_view client, int64_t now, bool newcomer) {
  // Below every cap and bound nobody's facts are needed (nobody is over a cap below them).
  const size_t mine = Counted(client);
  // Others held first: they take whatever place there is, and it is held too (choose::Place),
  // which needs nobody's facts either.
  if (newcomer && held_ > 0) return {Placement::kHold};
  if (mine < limits_.max_per_client && counted_ - over_ < limits_.max_total) {
    if (counted_ < limits_.max_provisional && counted_ < limits_.max_handshakes) return {};
    // Below the caps only the bounds of handshakes and of provisional connections past theirs
    // decide (choose::Place): while both have room, it comes in, whoever else is open, which
    // needs nobody's facts but their phases.
    const auto [handshakes, provisional] = CountPhases();
    if (handshakes < limits_.max_handshakes && provisional < limits_.max_provisional) return {};
  }
  const Arrival arrival{.client = client, .may_pace = MayPace(now)};
  return Choose(now, [&](const Snapshot& s) { return choose::Place(s, limits_, arrival); });
}

void Registry::Take(Entry& e, const Placement& p, int64_t now,
                    std::vector<std::function<void()>>& out) {
  bool over = p.how == Placement::kOver;
  if (p.victim) {
    Entry& victim = conns_.at(*p.victim);
    // The place of one let in over the cap is over the cap too.
    over = over || victim.over;
    if (p.paced) Paced(now);
    out.push_back(Evict(victim));
  }
  e.over = over;
  e.activity->over_cap.store(over, std::memory_order_relaxed);
  ++counted_;
  if (over) ++over_;
  ++slots_[e.slot].counted;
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
    const size_t counted = Counted(client);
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
    e->activity->placed_ns.store(now, std::memory_order_relaxed);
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
    const Placement p = Place(client, now, true);
    if (p.how == Placement::kHold && held_ >= limits_.max_provisional) {
      // The queue is full: the latest of the address with the most held gives way to one
      // from an address with fewer.
      auto mine = held_by_client_.find(client);
      const size_t own = mine == held_by_client_.end() ? 0 : mine->second.size();
      const std::deque<uint64_t>* most = nullptr;
      for (const auto& [c, queue] : held_by_client_)
        if (most == nullptr || queue.size() > most->size()) most = &queue;
      auto it =
          most != nullptr && most->size() > own + 1 ? conns_.find(most->back()) : conns_.end();
      // Else refused: never let in at another's fresh handshake.
      if (it == conns_.end()) return std::nullopt;
      out.push_back(Evict(it->second));
      Unhold(it->second);
    }
    admitted.id = next_id_++;
    admitted.activity = std::make_shared<Activity>(admitted.id, now);
    const uint32_t slot = SlotFor(client);
    auto [it, fresh] =
        conns_.emplace(admitted.id, Entry{slots_[slot].client, slot, admitted.activity,
                                          std::move(close), std::move(wake), false, true, false});
    Entry& e = it->second;
    if (p.how == Placement::kHold) {
      e.held = true;
      e.activity->held.store(true, std::memory_order_relaxed);
      ++held_;
      held_by_client_[client].push_back(admitted.id);
      // Behind others held, the place it would have found is the first one's in line (the
      // address with the fewest held): a crowd's newcomers never pass the queue. The first in
      // line looks for its place by itself (Turn); only where the newcomer is first now does it
      // look at once.
      if (held_ > 1 && NextHeld() == &e) Pump(now, out);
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
    if (counted_ - over_ > limits_.max_total) {
      const std::optional<uint64_t> victim = Choose(SteadyNanos(), [&](const Snapshot& s) {
        const Facts* v = choose::ForTrusted(s, id, limits_.stall_grace.count());
        return v != nullptr ? std::optional<uint64_t>(v->id) : std::nullopt;
      });
      if (victim) out.push_back(Evict(conns_.at(*victim)));
    }
    // Its room over the caps may be the first held one's.
    if (held_ > 0) Pump(SteadyNanos(), out);
  }
  for (auto& f : out) f();
}

bool Registry::Fits(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.over) return true;
  Entry& e = it->second;
  // One refused stays over the cap while it lingers: a newcomer let in at its place is over it
  // too (Take), and is refused in turn unless the caps have room by then.
  if (e.addressed && slots_[e.slot].counted > limits_.max_per_client) return false;
  if (counted_ - over_ + 1 > limits_.max_total) return false;
  Settle(e);
  return true;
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
    FreeSlot(it->second.slot);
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
  const bool address_full =
      it->second.addressed && slots_[it->second.slot].counted >= limits_.max_per_client;
  if (counted_ < limits_.max_total && !address_full) return false;
  const int64_t now = SteadyNanos();
  if (now - last_stall_end_ns_ < std::chrono::nanoseconds(kStallEndsApart).count()) return false;
  last_stall_end_ns_ = now;
  (void)Evict(it->second);
  return true;
}

std::vector<size_t> Registry::Holding(const std::vector<std::string_view>& clients) const {
  std::vector<size_t> out;
  out.reserve(clients.size());
  std::lock_guard lk(mu_);
  for (std::string_view c : clients) {
    auto held = held_by_client_.find(c);
    out.push_back(Counted(c) + (held == held_by_client_.end() ? 0 : held->second.size()));
  }
  return out;
}

size_t Registry::Provisional() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, e] : conns_) n += e.Placed() && e.activity->Load().Provisional() ? 1 : 0;
  return n;
}

size_t Registry::Counted() const {
  std::lock_guard lk(mu_);
  return counted_;
}

size_t Registry::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t Registry::Open() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

uint64_t Arrivals::Add(const std::string& client) {
  by_client_[client].push_back(next_);
  ++size_;
  return next_++;
}

std::optional<uint64_t> Arrivals::Shed() {
  if (size_ <= most_) return std::nullopt;
  auto most = by_client_.begin();
  for (auto it = by_client_.begin(); it != by_client_.end(); ++it)
    if (it->second.size() > most->second.size()) most = it;
  const uint64_t id = most->second.back();
  most->second.pop_back();
  if (most->second.empty()) by_client_.erase(most);
  --size_;
  return id;
}

std::vector<std::string_view> Arrivals::Clients() const {
  std::vector<std::string_view> out;
  out.reserve(by_client_.size());
  for (const auto& [client, queue] : by_client_) out.push_back(client);
  return out;
}

std::optional<uint64_t> Arrivals::Next(const std::vector<size_t>& holding) {
  auto best = by_client_.end();
  size_t best_holding = 0;
  size_t i = 0;
  for (auto it = by_client_.begin(); it != by_client_.end(); ++it, ++i) {
    const size_t h = i < holding.size() ? holding[i] : 0;
    if (best == by_client_.end() || h < best_holding ||
        (h == best_holding && it->second.front() < best->second.front())) {
      best = it;
      best_holding = h;
    }
  }
  if (best == by_client_.end()) return std::nullopt;
  const uint64_t id = best->second.front();
  best->second.pop_front();
  if (best->second.empty()) by_client_.erase(best);
  --size_;
  return id;
}

}  // namespace tolvo::lib::http::internal
