// The admission of connections to the HTTP server: the registry of open connections, and what
// it knows of each (Activity). Needs no Boost. Private to lib/http.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvo::lib::http::internal {

// What the registry knows of a connection, written by the connection's own thread (its session
// and its stream) and read by the registry from any thread when it picks one to close.
//
// The connection's phase changes only through the transitions below, and is held with the
// deadline of the head it waits for in one word: each transition is one store, and the registry
// reads phase and deadline together.
//
//   kHandshaking -HandshakeDone-> kAwaitingHead -HeadBegun-> kReadingHead -HeadComplete->
//   kServing -Answered-> kIdle -HeadBegun-> kReadingHead -HeadComplete-> kServing ...
//   kServing -Parked-> kParked -Unparked-> kServing
//   kServing -WriteBegun-> kWriting -WriteEnded-> kServing
//   any -Closing-> kClosing
//
// A connection is provisional (Provisional()) while it does its handshake, waits for a head or
// reads one, and once it closes; it is served from the end of its head until its reply is
// written. Apart from the phase: whether the head check of its latest request trusted the client
// and whether it was admitted over a cap (which the registry settles), and the times of its
// last input and output.
class Activity {
 public:
  enum class Phase : uint8_t {
    kHandshaking,   // accepted; in its TLS handshake (a plain connection passes at once)
    kAwaitingHead,  // ready for its first request, no byte of it read yet
    kReadingHead,   // bytes of a head have been read, not the whole head
    kServing,       // its head is complete: checked, answered, its body read
    kParked,        // its request waits for a slot of its key (KeyedSlots), reading nothing
    kWriting,       // served, and a write to the client is under way
    kIdle,          // a reply written, kept alive: waits for the next head
    kClosing,       // serves nothing more: lingers (discarding input) or closes
  };
  // One reading of the phase and the deadline.
  struct State {
    Phase phase;
    // Steady clock, nanoseconds (to within kDueGrain): when the head it waits for or reads must
    // be complete, while it is provisional (past for a closing one).
    int64_t head_due_ns;
    bool Provisional() const;
    // In its handshake or ready for its first request: nothing of it has been answered yet.
    bool BeforeFirstRequest() const {
      return phase == Phase::kHandshaking || phase == Phase::kAwaitingHead;
    }
    // Its head is still to come whole: in its handshake, waiting for its first head, or with a
    // head begun (a kept-alive connection with nothing sent is not delivering anything).
    bool Delivering() const { return BeforeFirstRequest() || phase == Phase::kReadingHead; }
  };
  // The deadline's precision: the phase takes the word's low bits.
  static constexpr int64_t kDueGrain = 16;

  Activity(uint64_t id, int64_t accepted_ns) : id(id), accepted_ns(accepted_ns) {}
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  State Load() const;
  // Bytes from the client wait unread (its handshake's or a head's), in its socket or in the
  // server's own buffers (HoldsBytes): it has delivered them, and what it waits for is this
  // server. The TLS stream leaves a handshake's bytes in the socket until its loop takes them
  // up, so that they are seen here.
  bool Unread() const;
  // The connection's thread holds bytes of its client that it has read from the socket and not
  // taken up yet (the TLS stream's buffer or OpenSSL's, a next request in the connection's
  // buffer), and goes on with other work first (its loop's other connections); Drained: it
  // waits for the socket again, holding none. Each stores only where the fact changes.
  void HoldsBytes() {
    if (!holds_bytes_.load(std::memory_order_relaxed))
      holds_bytes_.store(true, std::memory_order_release);
  }
  void Drained() {
    if (holds_bytes_.load(std::memory_order_relaxed))
      holds_bytes_.store(false, std::memory_order_release);
  }

  // The transitions, on the connection's own thread. The session's: the handshake begins (with
  // its deadline) and ends (with the first head's), a head begins (a later one with a deadline of
  // its own) and is complete, its request waits for a slot and goes on, its reply is written and
  // the connection kept alive (with the keep-alive deadline), and its end begins.
  void HandshakeBegun(int64_t due_ns) { Enter(Phase::kHandshaking, due_ns); }
  void HandshakeDone(int64_t due_ns) { Enter(Phase::kAwaitingHead, due_ns); }
  void HeadBegun() { Enter(Phase::kReadingHead, Load().head_due_ns); }
  void HeadBegun(int64_t due_ns, int64_t now_ns) {
    head_since_ns.store(now_ns, std::memory_order_relaxed);
    Enter(Phase::kReadingHead, due_ns);
  }
  void HeadComplete() { Enter(Phase::kServing, kNoDue); }
  void Parked() { Enter(Phase::kParked, kNoDue); }
  void Unparked() { Enter(Phase::kServing, kNoDue); }
  void Answered(int64_t now_ns, int64_t keep_alive_due_ns) {
    heard_ns.store(now_ns, std::memory_order_relaxed);
    Enter(Phase::kIdle, keep_alive_due_ns);
  }
  void Closing(int64_t now_ns) {
    heard_ns.store(now_ns, std::memory_order_relaxed);
    Enter(Phase::kClosing, 0);
  }
  // The stream's: bytes came from the client; a write begins (a served connection's write is its
  // kWriting phase), has handed bytes to the socket, and ends.
  void Heard(int64_t now_ns) { heard_ns.store(now_ns, std::memory_order_relaxed); }
  void WriteBegun(int64_t now_ns);
  void Wrote(int64_t now_ns) { wrote_ns.store(now_ns, std::memory_order_relaxed); }
  void WriteEnded();

  // The client has sent bytes since it was accepted (its TLS handshake, a request), and when it
  // last did (or a reply of its was written, or it was accepted).
  bool Sent() const { return heard_ns.load(std::memory_order_relaxed) != 0; }

  const uint64_t id;  // in the registry
  const int64_t accepted_ns;
  // The head check of its latest request trusted the client (ServerRequest::standing).
  std::atomic<bool> trusted{false};
  // Admitted over the overall cap, in the room kept for provisional connections: its first
  // request is served only when its client is trusted.
  std::atomic<bool> over_cap{false};
  // Picked by the registry to make room: no longer counted, its close is on its way to its
  // thread (behind whatever that thread has queued already), and it writes no further reply.
  std::atomic<bool> picked{false};
  // Held by the registry before its handshake, without a place yet: nothing of it is read until
  // the registry gives it one (Registry::Turn).
  std::atomic<bool> held{false};
  // The held connection first in line: it asks for its turn every few milliseconds (a place
  // that frees with time, a paced closing, comes with no event to wake it); the others wait to
  // be woken, asking only now and then.
  std::atomic<bool> first_held{false};
  // Its socket's descriptor (-1: not known, or closed). Set and cleared under fd_mu, which
  // Unread() holds while it asks the descriptor: a number closed meanwhile may be another
  // connection's by then.
  int fd = -1;
  mutable std::mutex fd_mu;
  void SetFd(int d) {
    std::lock_guard lk(fd_mu);
    fd = d;
  }
  // When the end of its hold gave it its place (0: placed when accepted): its first chance
  // begins then (steady clock, nanoseconds).
  std::atomic<int64_t> placed_ns{0};
  // Since when the head it delivers has been due: its acceptance (or the end of its hold) for
  // the first request, the first byte of a later one (steady clock, nanoseconds).
  std::atomic<int64_t> head_since_ns{accepted_ns};
  // When bytes last came from the client or a reply of its ended (0: neither yet), and when its
  // latest write began or last handed bytes to the socket (steady clock, nanoseconds).
  std::atomic<int64_t> heard_ns{0};
  std::atomic<int64_t> wrote_ns{0};

 private:
  static constexpr int64_t kPhaseBits = kDueGrain - 1;
  static constexpr int64_t kNoDue = std::numeric_limits<int64_t>::max() & ~kPhaseBits;
  // Only the connection's thread stores the word: a transition needs no read-modify-write.
  void Enter(Phase p, int64_t due_ns) {
    state_.store((due_ns & ~kPhaseBits) | static_cast<int64_t>(p), std::memory_order_relaxed);
  }
  std::atomic<int64_t> state_{kNoDue | static_cast<int64_t>(Phase::kHandshaking)};
  std::atomic<bool> holds_bytes_{false};
};

// The steady clock, in nanoseconds: the times the registry compares.
int64_t SteadyNanos();

// The registry's bounds (ServerOptions names the same ones).
struct Limits {
  size_t max_total = std::numeric_limits<size_t>::max();
  size_t max_per_client = std::numeric_limits<size_t>::max();
  // Provisional connections past their handshake; also the room over the caps (with
  // max_total, whichever is less) and the queue of held newcomers.
  size_t max_provisional = std::numeric_limits<size_t>::max();
  // Connections in their TLS handshake, over every address (each address's are bounded by its
  // cap): a handshake whose client owes the next step is kept until its deadline, not closed
  // for a newcomer, so this bounds what they hold.
  size_t max_handshakes = std::numeric_limits<size_t>::max();
  std::chrono::nanoseconds stall_grace = std::chrono::seconds(3);
  std::chrono::nanoseconds delivery_bound = std::chrono::seconds(1);
};

// What the registry knows of one connection that has its place, read once (Registry::Snap):
// every choice of a connection to close is made from these facts, never from the atomics that
// the connection's thread keeps changing.
struct Facts {
  uint64_t id = 0;
  std::string_view client;
  Activity::Phase phase = Activity::Phase::kHandshaking;
  int64_t head_due_ns = 0;  // Activity::State::head_due_ns
  int64_t accepted_ns = 0;
  int64_t placed_ns = 0;  // given its place (0: when accepted)
  int64_t heard_ns = 0;   // bytes from its client, or a reply ended (0: neither yet)
  int64_t head_since_ns = 0;
  int64_t wrote_ns = 0;
  bool trusted = false;            // its latest request was trusted
  bool over = false;               // admitted over a cap, not yet settled
  bool addressed = true;           // counts against its address's cap: not authenticated
  bool unread = false;             // bytes of its client wait unread (Activity::Unread)
  size_t address_provisional = 0;  // provisional connections of its address, itself included
  size_t address_counted = 0;      // its address's that count against its cap (Snapshot::Mine)

  Activity::State State() const { return {phase, head_due_ns}; }
  bool Provisional() const { return State().Provisional(); }
  bool Sent() const { return heard_ns != 0; }
  // When it was last heard from, or given its place if later.
  int64_t LastHeard() const { return std::max(heard_ns != 0 ? heard_ns : accepted_ns, placed_ns); }
  // It has sent bytes of a request since its handshake (a head begun or served), or bytes of
  // its wait unread in its socket or the server's buffers: what it waits for is this server.
  // Never closed for a newcomer, who has sent nothing yet, unless it has not delivered its head
  // in time.
  bool Spoken() const;
  // On its first request (nothing answered yet), within its head deadline, and heard from (or
  // accepted) within Registry::kFirstChance: never closed for a newcomer.
  bool InFirstChance(int64_t now) const;
  // In its TLS handshake within its deadline, its client having sent some of it: the server has
  // answered (a signature made) and the client owes the next step. Kept until its deadline
  // rather than closed for a newcomer, who would cost another handshake.
  bool PendingHandshake(int64_t now) const {
    return phase == Activity::Phase::kHandshaking && Sent() && head_due_ns > now;
  }
};

// The facts of every connection that has its place, at one moment, and what they add up to.
struct Snapshot {
  // Of the facts of every connection that has its place (not closing, not held) and the number
  // held: fills in the counts and each one's address_provisional and address_counted.
  static Snapshot Of(int64_t now, std::vector<Facts> conns, size_t held);
  int64_t now = 0;
  std::vector<Facts> conns;
  size_t counted = 0;      // connections that have their place
  size_t over = 0;         // among them, admitted over a cap and not yet settled
  size_t held = 0;         // waiting for a place
  size_t handshakes = 0;   // in their TLS handshake
  size_t provisional = 0;  // provisional ones past their handshake
  std::unordered_map<std::string_view, size_t> per_client;  // not authenticated, per address
  size_t Mine(std::string_view client) const {
    auto it = per_client.find(client);
    return it == per_client.end() ? 0 : it->second;
  }
};

// Where a newcomer goes: its own place, or over the caps, with a connection to close (its id) or
// none; or held (refused when the queue of held ones is full, Registry::Admit).
struct Placement {
  enum How { kIn, kOver, kHold } how = kIn;
  std::optional<uint64_t> victim;
  bool paced = false;  // the victim had sent bytes of a head: the closing is paced
};

// Among which connections a choice is made.
struct Among {
  // Only this address's own that count against its cap; empty: every address's.
  std::string_view client;
  // Only those let in over a cap.
  bool over_only = false;
  // Only those in their TLS handshake.
  bool handshakes_only = false;
  bool Admits(const Facts& f) const {
    if (!client.empty() && (f.client != client || !f.addressed)) return false;
    if (handshakes_only && f.phase != Activity::Phase::kHandshaking) return false;
    return !over_only || f.over;
  }
};

// How a newcomer is placed, for the choices below.
struct Arrival {
  std::string_view client;
  // Others are held before it: every place is theirs first, and it is held too.
  bool behind_held = false;
  // A paced closing may be made now (Registry's pace).
  bool may_pace = true;
};

// The choices, pure functions of a snapshot (tested as tables of facts).
namespace choose {
// The provisional connection a newcomer may close without a pace: untrusted, not spoken, not in
// its first chance and no pending handshake; from the address with the most provisional ones
// first, then one past its head deadline, then one that has sent nothing since it was accepted,
// then the one heard from least recently. Null when none may go.
const Facts* ForNewcomer(const Snapshot& s, const Among& among);
// The connection whose head has been incomplete longest (among `among`): only past the delivery
// bound with `overdue`; never one with bytes unread (delivered), one in its first chance or a
// pending handshake.
const Facts* Undelivered(const Snapshot& s, const Among& among, int64_t delivery_bound_ns,
                         bool overdue);
// The untrusted reply that has made no progress for longest, past the grace; among `among`, and
// only of addresses holding at least `at_least` connections.
const Facts* Stalled(const Snapshot& s, const Among& among, int64_t grace_ns, size_t at_least);
// The untrusted request that has waited for its key's slot longest.
const Facts* Parked(const Snapshot& s);
// The connection to close in the place of `trusted`, a trusted request let in over the cap:
// never one let in over a cap itself (the count over the cap would not shrink), never a trusted
// one, never one in its first chance; first one that has sent nothing of a request, then a
// request that waits for its key's share, a stalled reply, any provisional one, and the
// untrusted reply that has made no progress for longest. Null: it stays over the cap.
const Facts* ForTrusted(const Snapshot& s, uint64_t trusted, int64_t grace_ns);
// Where a newcomer from `a.client` goes.
Placement Place(const Snapshot& s, const Limits& l, const Arrival& a);
}  // namespace choose

// Connections taken from the listener's queue and not yet registered, by number: the order in
// which they are registered is the server's own, not the kernel's (first come, first served,
// which would leave one client's connection behind every connection a crowd made before it
// while the listener is behind). The address holding the fewest connections goes first (the
// oldest of its own); past the bound, the latest of the address with the most waiting is
// refused, before any byte of it is read.
class Arrivals {
 public:
  explicit Arrivals(size_t most) : most_(std::max<size_t>(1, most)) {}
  // A connection from `client` is taken: its number.
  uint64_t Add(const std::string& client);
  // Past the bound: the number of the one to refuse (taken off), else none.
  std::optional<uint64_t> Shed();
  // The addresses that have connections waiting, in a fixed order until the next change.
  std::vector<std::string_view> Clients() const;
  // The one to register next (taken off), given what each of Clients() holds already (in the
  // same order); none when nothing waits.
  std::optional<uint64_t> Next(const std::vector<size_t>& holding);
  size_t Size() const { return size_; }

 private:
  const size_t most_;
  uint64_t next_ = 0;
  size_t size_ = 0;
  std::map<std::string, std::deque<uint64_t>, std::less<>> by_client_;
};

// The open connections, overall and per client address, and the provisional ones among them
// (Activity::State::Provisional). A new connection is provisional. The cap of an address counts
// its connections whose client has not authenticated (Authenticated): an authenticated one is
// bounded by its key instead. Over a cap, over the bound of provisional connections or of
// handshakes, one connection makes room and is closed (choose::Place):
// - a provisional one first (choose::ForNewcomer): never one that has sent bytes of a request or
//   whose bytes wait unread, one in its first chance (kFirstChance) or a pending handshake;
// - a connection that has not delivered its head within the delivery bound of its acceptance
//   (of its first byte, for a later head), where that bound holds: for the per-client cap one of
//   the address's own, and for any newcomer at the overall cap one that was let in over a cap;
// - else, for the caps, the untrusted connection whose reply has made no progress for longest,
//   past the stall grace: for the per-client cap among the address's own, for the overall cap
//   among the connections of addresses that hold at least two more than the new one's (so that
//   the crowd of a few addresses cannot take turns pushing each other out, while an address
//   with fewer always finds room).
// A connection that has delivered a head and is served (its reply progressing) is never
// picked for a newcomer at admission. When nobody may go at a cap (the overall one or the
// address's), the newcomer comes in over it while fewer than the room over the caps
// (max_provisional, at most max_total) are over them and the count stays within max_total and
// that room: once its head is checked, a trusted client makes an untrusted connection within
// the caps give way (MakeRoomFor), any other is refused unless the caps have room by then
// (Fits). When that room is full, the newcomer takes the place of the connection let in over a
// cap whose head has been incomplete longest (not one in its first chance). At the bound of
// handshakes, nobody in a handshake of its first chance or pending goes: the newcomer waits.
//
// Closing a connection that has sent bytes of a head (in the cases above that may) is paced: at
// most one every delivery_bound / max_provisional or kLeastPace, whichever is longer (a few at
// once), so that a crowd that
// reconnects at once cannot close each newcomer before it could speak. A newcomer that finds
// no place now is held, nothing of it read, in a queue of at most max_provisional, and given the
// first place that frees (Turn) before any newcomer: the address with the fewest held goes
// first, then the one held longest, and its first chance begins with its place. When the queue
// is full, a newcomer from an address with fewer held takes the place of the latest held of the
// address with the most; else it is refused, before any byte is read.
class Registry {
 public:
  explicit Registry(const Limits& limits);

  struct Admitted {
    uint64_t id;
    std::shared_ptr<Activity> activity;  // activity->held: waits for its place
  };
  // Registers a connection from `client` whose socket `close` closes and whose held wait `wake`
  // ends (both from any thread: they must hand the work to the connection's own executor). None
  // when it must be refused (the server stops, or no connection may make room and the queue of
  // held connections is full).
  std::optional<Admitted> Admit(const std::string& client, std::function<void()> close,
                                std::function<void()> wake = {});
  // Asked by a held connection from time to time (the first in line often, Activity::first_held):
  // gives the first held connection its place when one is free (or may be made), and the next,
  // as long as there is one. The connection's Activity::held says whether it has its place now.
  void Turn(uint64_t id);
  void Release(uint64_t id);
  // For a connection admitted over the cap whose client is now trusted: an untrusted connection
  // within the caps (choose::ForTrusted) is closed in its place, and it counts as any other from
  // then on. Nobody may go: it stays over the cap (the room over the caps bounds how many).
  // Its flag is cleared in every case.
  void MakeRoomFor(uint64_t id);
  // For a connection admitted over a cap whose client is not trusted: true when the caps have
  // room for it by now (it then counts as any other); false: it is to be refused, and its place
  // stays over the cap until it has gone.
  bool Fits(uint64_t id);
  // The connection's client authenticated (its head check named it, trusted or known): from now
  // on the connection no longer counts against its address's cap (its key bounds it).
  void Authenticated(uint64_t id);
  // Stops admitting; returns the close functions of every open connection.
  std::vector<std::function<void()>> StopAll();
  bool Stopped() const;
  size_t Open() const;
  // The provisional connections that count (not closing, not held).
  size_t Provisional() const;
  // Connections held for a place.
  size_t Held() const;
  // What each address holds that counts against its cap, held ones included (in the order
  // given).
  std::vector<size_t> Holding(const std::vector<std::string_view>& clients) const;
  // Connections that have their place (neither closing nor held): at most max_total and the
  // room over the caps.
  size_t Counted() const;
  // Asked by a connection whose write has made no progress for a while: true when a cap that
  // concerns it is reached (the overall one or its client's), its client is not trusted, and it
  // is to end now; it then no longer counts. At most one connection ends so every
  // kStallEndsApart, so that a crowd cannot be renewed in one go (all of it younger than the
  // grace, none of it able to make room).
  bool EndStalled(uint64_t id);
  static constexpr std::chrono::milliseconds kStallEndsApart{50};
  // A provisional connection on its first request (nothing answered yet) heard from within this
  // long is never closed for a newcomer.
  static constexpr std::chrono::seconds kFirstChance{1};
  // Closings of connections that sent bytes of a head that may come at once (see above).
  static constexpr int64_t kDeliveryBurst = 4;
  // The least time between two paced closings: each one's place goes to a newcomer that does a
  // handshake (a signature), and a crowd of half-sent heads renewed at once would otherwise
  // have the server make one for each of its members about every delivery bound.
  static constexpr std::chrono::milliseconds kLeastPace{10};

 private:
  struct Entry {
    std::string_view client;  // its address, kept by its slot
    uint32_t slot;            // its address's in slots_ (SlotFor)
    std::shared_ptr<Activity> activity;
    std::function<void()> close;
    std::function<void()> wake;
    bool over = false;      // admitted over a cap, not yet settled
    bool addressed = true;  // counts against its address's cap: not authenticated
    bool held = false;      // waits for a place: counted nowhere yet
    // Picked to make room (Activity::picked, set only here under the lock): no longer counted.
    bool Closing() const { return activity->picked.load(std::memory_order_relaxed); }
    // Neither closing nor held: it has its place.
    bool Placed() const { return !held && !Closing(); }
  };
  // The facts of every placed entry and the counts, now (what Snapshot::Of would make of
  // them), and each one's Activity in activities_ (in the same order). Unread is not asked yet.
  // Counted per address by the entries' slots, in vectors kept from one call to the next.
  Snapshot Snap(int64_t now) const;
  // The placed entries in their TLS handshake, and the provisional ones past it, now.
  std::pair<size_t, size_t> CountPhases() const;
  // The choice made over a snapshot of now (`choice`: a pure function of it, returning a
  // Placement or the id of the one to close). Whether the bytes of the one it picks wait unread
  // is asked of its socket only then, one by one (a few times, then of all at once): where they
  // do, the choice is made again with that fact.
  template <typename Choice>
  auto Choose(int64_t now, Choice choice) const;
  static std::optional<uint64_t> Victim(const Placement& p) { return p.victim; }
  static std::optional<uint64_t> Victim(std::optional<uint64_t> id) { return id; }
  static constexpr size_t kAsksOneByOne = 8;
  // A `newcomer` (not one held already) comes after those held.
  Placement Place(std::string_view client, int64_t now, bool newcomer);
  // Gives `e` the place found (counted from now on); adds the victim's close to `out`.
  void Take(Entry& e, const Placement& p, int64_t now, std::vector<std::function<void()>>& out);
  // Places the held connections in their order as long as places are found; adds the closes of
  // the victims and the wakes of those placed to `out`.
  void Pump(int64_t now, std::vector<std::function<void()>>& out);
  // The held connection to place first; null when none.
  Entry* NextHeld();
  // Marks the held connection first in line (Activity::first_held) where that changed, and
  // adds its wake to `out` so that it begins to ask for its turn.
  void MarkFirstHeld(std::vector<std::function<void()>>& out);
  // Marks the entry as closing; returns its close function.
  std::function<void()> Evict(Entry& e);
  // It no longer counts against its address's cap.
  void Unaddress(Entry& e);
  void Settle(Entry& e);
  void Unhold(Entry& e);
  // A paced closing may be made now.
  bool MayPace(int64_t now) const { return now >= next_pace_ns_; }
  void Paced(int64_t now);

  const Limits limits_;
  const int64_t pace_ns_;  // between paced closings
  mutable std::mutex mu_;
  bool stopped_ = false;
  uint64_t next_id_ = 0;
  size_t counted_ = 0;  // entries not closing
  size_t over_ = 0;     // counted entries admitted over the overall cap, not yet settled
  size_t held_ = 0;     // held entries
  static constexpr uint64_t kNoEntry = std::numeric_limits<uint64_t>::max();
  uint64_t first_held_ = kNoEntry;  // the entry marked first in line
  int64_t last_stall_end_ns_ = std::numeric_limits<int64_t>::min() / 2;
  int64_t next_pace_ns_ = std::numeric_limits<int64_t>::min() / 2;
  std::unordered_map<uint64_t, Entry> conns_;
  // A slot for each address that has entries (held, placed or closing): what counts against its
  // cap, found from an entry without looking its address up (Snap counts by slot); freed with
  // its last entry.
  struct Slot {
    std::string_view client;  // the key in slot_of_
    size_t entries = 0;
    size_t counted = 0;  // its entries that have their place and count against its cap
  };
  uint32_t SlotFor(const std::string& client);
  void FreeSlot(uint32_t slot);
  // What counts against the cap of `client`.
  size_t Counted(std::string_view client) const;
  std::map<std::string, uint32_t, std::less<>> slot_of_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  // Snap's room, kept between calls (under mu_): the facts' vector given back by Choose, each
  // fact's Activity and slot, and the provisional entries per slot.
  mutable std::vector<Facts> spare_facts_;
  mutable std::vector<const Activity*> activities_;
  mutable std::vector<uint32_t> fact_slots_;
  mutable std::vector<size_t> provisional_by_slot_;
  mutable std::vector<bool> asked_;
  // Held entries per client, in the order they came.
  std::map<std::string, std::deque<uint64_t>, std::less<>> held_by_client_;
};

}  // namespace tolvo::lib::http::internal
