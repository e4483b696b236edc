// The cluster's time, as one master can know it: no master's wall clock decides alone whether a
// certificate has expired or is valid yet.
//
// Before a decision that rests on a certificate's validity at "now" (an expired cluster CA, a CA
// not valid yet, the dates of a new package), a master compares its clock with what the others
// show of theirs:
//   several masters   each other master's clock, as the "Date" of its own store's replies shows
//                     it (agent-run stores; every reply carries one, a refusal too); a shared
//                     remote store's "Date" where the masters share one
//   a lone master     the secret store's "Date" where it is remote, else the time service's own
//                     state ("chronyc -n tracking": synchronised, and how far off; else
//                     "timedatectl show": the kernel's clock synchronised or not); so too
//                     masters that share a store that shows no clock (never masters that each
//                     serve their own store: there the others are heard, or nothing is known)
// Masters that share a store that shows no clock hear each other's clocks only through what
// each writes there at its own clock: its status document's heartbeat, read when a new version
// is first seen (master.cpp). That is no verdict (the reading lags by up to a pass); it dates a
// first candidate before the earliest clock heard, and where the verdict is unknown and a clock
// heard is off this one with no majority within the bound, no first candidate is made here.
// A master's own server is never a witness of its clock: its own store's reading is not a
// voice, the store an agent-run master reaches first (its own server) is not read as a shared
// store, and another master's endpoint that names this node is not asked (secrets.h).
// Verdicts, with the bound "cluster_ca_max_clock_skew" (default 5m):
//   agrees    a majority of the masters (this one counted) are within the bound of this clock,
//             or the shared store's Date is, or (a lone master) the synchronised time service
//             says this clock is within the bound: this clock is the cluster's time
//   skewed    a majority of the masters agree among themselves (within the bound of the middle
//             one) on a time more than the bound away from this clock, or the shared store or
//             the synchronised time service says so: the cluster's time is this clock plus the
//             measured offset. The master makes no package, publishes nothing over another's,
//             and reports TolvoAgentReady False, reason ClockSkew, with the difference and what
//             it was measured against.
//   unknown   neither: nothing irreversible rests on this clock (no CA is replaced for expiry,
//             no package is set aside for not being valid yet); a first candidate made here
//             starts a week before this clock, so that it is valid once the clock is set right.
//
// Beside the verdict, this clock's own witness: the last wall and steady (since boot) times at
// which the master saw its installed cluster CA valid, kept on the safe tmpfs. Where wall minus
// steady moved by more than the bound since, the wall clock jumped: an expiry it shows is the
// clock's fault whatever the other masters and the time service say (they may follow the same
// wrong source), until a shared store's clock (no master's) agrees or the mark is removed by
// hand; such a master dates its uploads at the time its steady clock vouches for. After a
// reboot there is no mark: no witness, and the verdict alone decides.
//
// Readings are taken within the pass (the masters' stores are asked in the election anyway);
// a reading is good to within the time its request took and the second a Date is written in,
// far below the bound.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::secrets {

inline constexpr std::string_view kMaxClockSkewKey = "cluster_ca_max_clock_skew";
inline constexpr std::chrono::minutes kDefaultMaxClockSkew{5};
// Condition reason of TolvoAgentReady.
inline constexpr const char* kClockSkew = "ClockSkew";

// Another clock compared with this master's.
struct ClockReading {
  int64_t master = -1;            // the master whose clock it shows; -1 for a shared store's
  std::string source;             // what was asked ("the store of master 1")
  lib::clock::Duration offset{};  // its time minus this master's
};

// What the time service says of this node's clock.
struct TimeService {
  enum class State { kUnknown, kSynchronised, kUnsynchronised };
  State state = State::kUnknown;
  lib::clock::Duration offset{};  // this clock minus the service's reference (kSynchronised)
  std::string detail;             // what was read, or why nothing could be
};
// The output of "chronyc -n tracking" as chrony documents it, read at this clock's `now`:
//   "Leap status : Not synchronised", a reference ID of 00000000, or 7F7F0101 (chronyd's own
//   clock, "local")                                   unsynchronised
//   "Ref time (UTC) : Thu Dec 17 11:09:13 2026", the time its last measurement was processed,
//   older than kStaleUpdates "Update interval : <s> seconds" (at most kMaxUpdateInterval
//   counted) plus `bound`, or later than now by more than `bound` (the clock was set since, by
//   hand or by another program: chronyd has not measured it since)   unsynchronised
//   otherwise "System time : <s> seconds fast|slow of NTP time"      synchronised, the offset
// Anything else (a field missing or not what chrony writes) is unknown. At most
// kMaxTrackingBytes are read.
inline constexpr size_t kMaxTrackingBytes = 64 * 1024;
inline constexpr int kStaleUpdates = 4;
inline constexpr std::chrono::hours kMaxUpdateInterval{24};
TimeService ParseChronyTracking(std::string_view out, lib::clock::SystemTime now,
                                lib::clock::Duration bound);
// Runs "chronyc -n tracking" through the runner (10 s limit) and reads it at the clock's time.
TimeService AskChrony(const exe::Context& ctx, const lib::clock::Clock& clock,
                      lib::clock::Duration bound);
// The output of "timedatectl show" (systemd's "Key=value" lines; systemd-timesyncd and any
// other service that disciplines the kernel's clock): "NTPSynchronized=yes" is synchronised
// (the kernel's own flag, cleared when the clock is set by hand; its error is within the
// kernel's bound, far below the skew bound, so the offset counts as none), "no" unsynchronised,
// anything else unknown. At most kMaxTrackingBytes are read.
TimeService ParseTimedatectlShow(std::string_view out);
// The time service of this node: chrony where it answers, else "timedatectl show" (the
// Debian family's systemd-timesyncd); unknown with what each said where neither knows.
TimeService AskTimeService(const exe::Context& ctx, const lib::clock::Clock& clock,
                           lib::clock::Duration bound);

struct ClusterTime {
  enum class Verdict { kAgrees, kSkewed, kUnknown };
  // What the verdict rests on: a majority of the masters' clocks, a shared store's Date (a
  // clock independent of every master), the time service of this node, or nothing.
  enum class Source { kNone, kMasters, kSharedStore, kTimeService };
  Verdict verdict = Verdict::kUnknown;
  Source source = Source::kNone;
  lib::clock::Duration offset{};  // the cluster's time minus this clock (kSkewed)
  std::string against;            // what the verdict rests on (or, unknown, what was missing)
  // Unknown because the other masters' clocks were heard and no majority agrees on a time:
  // whatever this clock would make could be unusable at the others'.
  bool disputed = false;
  // The masters whose clocks were heard within the bound of this one, this one included, in
  // order (kAgrees by the masters); this master alone otherwise.
  std::vector<int64_t> agreeing;
  bool Known() const { return verdict != Verdict::kUnknown; }
  bool Skewed() const { return verdict == Verdict::kSkewed; }
};
// The verdict (see above). `time_service` is asked only where no other clock was read; null
// counts as unknown.
ClusterTime JudgeClock(int64_t masters, int64_t own_ordinal,
                       const std::vector<ClockReading>& readings,
                       const std::function<TimeService()>& time_service,
                       lib::clock::Duration bound);
// The TolvoAgentReady error of a skewed clock (reason ClockSkew), none otherwise.
Error SkewError(const ClusterTime& t);
// The bound of the configuration (kMaxClockSkewKey; the default when unset or not a duration,
// at least one second).
lib::clock::Duration MaxClockSkew(const config::Config& cfg);
// "3h0m0s ahead of" / "2h0m0s behind" the cluster's time; a day or more with its days first
// ("3652d0h0m0s ahead of").
std::string OffsetText(lib::clock::Duration own_minus_cluster);
// A length of time in nanoseconds as Go writes a duration ("2h0m0s"), a day or more with its
// days first ("3652d0h0m0s").
std::string LengthText(uint64_t nanoseconds);

// When this master last saw its installed cluster CA valid at its wall clock: the wall time, the
// time of a clock that only runs (CLOCK_BOOTTIME; a test's steady clock) and the boot they
// belong to. Kept beside the installed set on the safe tmpfs (kClockMarkFile), so that a reboot
// loses it with the steady clock it refers to.
struct ClockMark {
  std::string boot_id;
  int64_t wall_ns = 0;
  int64_t steady_ns = 0;
};
inline constexpr std::string_view kClockMarkFile = "current-ca-seen";
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
// Whether the wall clock reached "now" by running since the mark, or jumped (wall minus steady
// moved by more than `bound` either way); none without a mark of this boot.
enum class ClockWitness { kNone, kRan, kJumped };
ClockWitness WitnessClock(const std::optional<ClockMark>& seen, const ClockMark& now,
                          lib::clock::Duration bound);
// How far wall minus steady moved since the mark (0 without one of this boot), within
// [-Duration::max(), Duration::max()].
lib::clock::Duration ClockJump(const std::optional<ClockMark>& seen, const ClockMark& now);
// "<boot id> <wall ns> <steady ns>\n"; a file that does not read so is no mark.
std::string FormatClockMark(const ClockMark& m);
std::optional<ClockMark> ParseClockMark(std::string_view text);

// A clock that shows another's time moved by an offset: the cluster's time for a master whose
// own clock is off. Thread-safe as the clock it wraps.
class ShiftedClock final : public lib::clock::Clock {
 public:
  ShiftedClock(const lib::clock::Clock& base, lib::clock::Duration offset)
      : base_(base), offset_(offset) {}
  lib::clock::SystemTime Now() const override { return base_.Now() + offset_; }
  lib::clock::SteadyTime SteadyNow() const override { return base_.SteadyNow(); }

 private:
  const lib::clock::Clock& base_;
  lib::clock::Duration offset_;
};

}  // namespace tolvo::secrets
