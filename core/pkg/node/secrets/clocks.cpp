/*
 * Judges whether this node's wall clock can be relied on. AskTimeService runs chronyc and, only if
 * that yields no state, timedatectl, and the two parsers turn their output into a TimeService.
 * JudgeClock weighs the readings of other masters, then a shared store, then that service, and
 * gives a ClusterTime, which SkewError words as a condition error. Apart from this, ClockJump and
 * WitnessClock compare the wall clock with the steady clock since a stored ClockMark. Differences
 * are in signed nanoseconds, so the code saturates or clamps wherever one could overflow.
 */
#include "core/pkg/node/secrets/clocks.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "lib/gofmt/gofmt.h"
#include "lib/registry/registry.h"

namespace tolvo::secrets {

using lib::clock::Duration;
using lib::gofmt::Sprintf;

namespace {

// Applies to each command by itself, so AskTimeService can take twice this when both hang.
constexpr std::chrono::seconds kChronyLimit{10};

// Returns a view into the same text, so the result lives no longer than its source. The '\r' is
// cut only at the end, for lines that end in "\r\n".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Both ends are included. The bound must not be negative, or nothing would be within it.
bool Within(Duration d, Duration bound) { return d <= bound && d >= -bound; }
// a - b without overflow: a difference beyond the clock's range is as far as it goes.
Duration Minus(Duration a, Duration b) {
  // Subtracting a negative b can only overflow upwards and subtracting a positive one only
  // downwards, so the sign of b tells which end to return.
  int64_t out = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &out))
    return b.count() < 0 ? Duration::max() : Duration::min();
  return Duration(out);
}

// Three parts read "a, b and c", two "a and b", one stands alone, and none gives an empty text.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// A count of seconds as chronyc writes one ("0.000006523", "64.2"): digits and one point at
// most, within any clock's range; none otherwise.
std::optional<double> Seconds(std::string_view number) {
  // The character check below comes before strtod because strtod would also take signs, exponents,
  // hexadecimal, "inf" and "nan".
  if (number.empty() || number.size() > 32) return std::nullopt;
  int points = 0;
  for (char c : number) {
    if (c == '.') {
      ++points;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (points > 1 || number == ".") return std::nullopt;
  // strtod needs a terminated string, which a view into the command's output is not.
  const std::string text(number);
  char* end = nullptr;
  const double secs = std::strtod(text.c_str(), &end);
  // The end check also refuses a number that strtod read only in part, as it would under a locale
  // whose decimal sign is a comma. The ceiling of 9e9 seconds is 9e18 ns, just below the int64_t
  // limit of about 9.22e18.
  if (end != text.c_str() + text.size() || !std::isfinite(secs) || secs > 9e9) return std::nullopt;
  return secs;
}

// Takes only what Seconds let through; a larger value would not fit the cast. Fractions of a
// nanosecond are dropped.
Duration FromSeconds(double secs) { return Duration(static_cast<int64_t>(secs * 1e9)); }

// "<seconds> seconds fast|slow of NTP time" as this clock minus the reference; none when the
// text is not that or the number is out of any clock's range.
std::optional<Duration> SystemTimeOffset(std::string_view v) {
  // The words after the first space must match exactly. "0.5 seconds slow of NTP time" gives
  // -500000000 ns.
  const size_t space = v.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto secs = Seconds(v.substr(0, space));
  if (!secs) return std::nullopt;
  const std::string_view rest = v.substr(space + 1);
  if (rest == "seconds fast of NTP time") return FromSeconds(*secs);
  if (rest == "seconds slow of NTP time") return -FromSeconds(*secs);
  return std::nullopt;
}

// "Update interval : <s> seconds".
std::optional<Duration> UpdateInterval(std::string_view v) {
  // The 8 cut off below is the length of " seconds" with its leading space.
  if (!v.ends_with(" seconds")) return std::nullopt;
  const auto secs = Seconds(v.substr(0, v.size() - 8));
  if (!secs) return std::nullopt;
  return FromSeconds(*secs);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the last months of the year before, so that a leap day falls at
  // the end of the counted year. For 2026-12-17, era is 5, yoe 26, doy 291 and doe 9787, and 5 *
  // 146097 + 9787 - 719468 = 20804 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Digits(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Checks neither digits nor overflow: callers pass the text through Digits first, here with four
// digits at most.
int64_t Number(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "Ref time (UTC) : Thu Dec 17 11:09:13 2026" (chronyc's "%a %b %d %H:%M:%S %Y" in UTC), in
// seconds since 1970 (years up to 9999: beyond what a time point in nanoseconds holds).
std::optional<int64_t> RefTime(std::string_view v) {
  std::vector<std::string_view> parts;
  // Empty pieces are skipped, so a day padded with a second space still reads. A sixth piece is
  // enough to refuse the text, so the loop stops there.
  while (!v.empty() && parts.size() <= 5) {
    const size_t space = v.find(' ');
    if (space != 0) parts.push_back(v.substr(0, space));
    v = space == std::string_view::npos ? std::string_view() : v.substr(space + 1);
  }
  if (parts.size() != 5) return std::nullopt;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(std::begin(kDays), std::end(kDays), parts[0]) == std::end(kDays))
    return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), parts[1]);
  if (month == std::end(kMonths)) return std::nullopt;
  const std::string_view hms = parts[3];
  if (!Digits(parts[2], 1, 2) || !Digits(parts[4], 4, 4) || hms.size() != 8 || hms[2] != ':' ||
      hms[5] != ':' || !Digits(hms.substr(0, 2), 2, 2) || !Digits(hms.substr(3, 2), 2, 2) ||
      !Digits(hms.substr(6, 2), 2, 2)) {
    return std::nullopt;
  }
  const int64_t day = Number(parts[2]), year = Number(parts[4]);
  const int64_t h = Number(hms.substr(0, 2)), m = Number(hms.substr(3, 2)),
                sec = Number(hms.substr(6, 2));
  // Second 60 is a leap second; it counts as the first second of the next minute. The limits on
  // hour, minute and second matter because Digits only vouches for two digits each.
  if (day < 1 || day > 31 || year < 1970 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  const int64_t days = DaysFromCivil(year, month - std::begin(kMonths) + 1, day);
  // For 2026-12-17 11:09:13 this is 20804 * 86400 + 40153 = 1797505753.
  return days * 86400 + h * 3600 + m * 60 + sec;
}

}  // namespace

// The checks run from the plainest answer to the finest: a missing status, a daemon that says it
// is unsynchronised or local, a missing time, a stale measurement, and only then the offset. A
// return that sets only the detail leaves the state at kUnknown, which lets AskTimeService try
// timedatectl.
TimeService ParseChronyTracking(std::string_view out, lib::clock::SystemTime now, Duration bound) {
  if (out.size() > kMaxTrackingBytes) out = out.substr(0, kMaxTrackingBytes);
  std::map<std::string, std::string, std::less<>> fields;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // Only the first colon splits the line, because the reference time has colons of its own.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    if (key != "Reference ID" && key != "System time" && key != "Leap status" &&
        key != "Ref time (UTC)" && key != "Update interval")
      continue;
    // emplace keeps the first value if a key comes twice.
    fields.emplace(std::string(key), std::string(Trim(line.substr(colon + 1))));
  }
  TimeService ts;
  auto field = [&](std::string_view key) -> const std::string* {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string* leap = field("Leap status");
  const std::string* ref = field("Reference ID");
  if (leap == nullptr || ref == nullptr) {
    ts.detail = "chronyc tracking gave no leap status or reference ID";
    return ts;
  }
  if (*leap == "Not synchronised" || ref->starts_with("00000000")) {
    ts.state = TimeService::State::kUnsynchronised;
    ts.detail = "chronyd is not synchronised (leap status: " + *leap + ")";
    return ts;
  }
  if (ref->starts_with("7F7F0101")) {
    // "local" in chrony.conf: chronyd serves its own clock, which vouches for nothing.
    ts.state = TimeService::State::kUnsynchronised;
    ts.detail = "chronyd follows only its own clock (reference 7F7F0101, local)";
    return ts;
  }
  const std::string* at_text = field("Ref time (UTC)");
  const auto at = at_text == nullptr ? std::nullopt : RefTime(*at_text);
  const std::string* interval_text = field("Update interval");
  const auto interval = interval_text == nullptr ? std::nullopt : UpdateInterval(*interval_text);
  if (!at || !interval) {
    ts.detail = "chronyc tracking gave no reference time or update interval";
    return ts;
  }
  const std::string* sys = field("System time");
  const auto offset = sys == nullptr ? std::nullopt : SystemTimeOffset(*sys);
  if (!offset) {
    ts.detail = "chronyc tracking gave no system time offset";
    return ts;
  }
  // The offset is chronyd's as of its last measurement: a clock set since (by hand, by another
  // program) is off by what was set, which chronyd does not know yet. Its last measurement,
  // older than a few of its update intervals, or later than this clock, says so.
  const Duration counted = std::min<Duration>(*interval, kMaxUpdateInterval);
  // With a bound of 5m and an interval of 64.2 s the limit is 300 + 4 * 64.2 = 556.8 s. The cap on
  // the interval keeps it at four days plus the bound at most.
  const Duration limit = bound + kStaleUpdates * counted;
  // In whole seconds first (clamped to 200 years either way): a reference time far off would
  // overflow a difference in nanoseconds.
  constexpr int64_t kMaxSeconds = int64_t{200} * 366 * 24 * 3600;
  // floor, unlike a plain cast, rounds down before 1970 as well, so the rest added back below is
  // always from zero to under one second.
  const auto now_secs = std::chrono::floor<std::chrono::seconds>(now);
  const Duration age =
      std::chrono::seconds(std::clamp<int64_t>(now_secs.time_since_epoch().count() - *at,
                                               -kMaxSeconds, kMaxSeconds)) +
      (now - now_secs);
  // The two sides differ: a measurement may be old by several update intervals, but one from the
  // future can only come from a clock set back, so it gets the bound alone.
  if (age > limit || age < -bound) {
    ts.state = TimeService::State::kUnsynchronised;
    ts.detail = Sprintf(
        "chronyd is not synchronised: its last measurement (%v UTC) is %v %v this clock's time, "
        "more than %v allow; the clock was set since chronyd measured it",
        *at_text,
        LengthText(age > Duration::zero() ? static_cast<uint64_t>(age.count())
                                          : 0 - static_cast<uint64_t>(age.count())),
        age > Duration::zero() ? "before" : "after",
        age > Duration::zero()
            ? Sprintf("%v update intervals (%v) and the skew bound (%v)", kStaleUpdates,
                      lib::gofmt::FormatDuration(counted.count()),
                      lib::gofmt::FormatDuration(bound.count()))
            : Sprintf("the skew bound (%v)", lib::gofmt::FormatDuration(bound.count())));
    return ts;
  }
  // Synchronised does not mean within the bound: the offset goes along, and JudgeClock compares
  // it.
  ts.state = TimeService::State::kSynchronised;
  ts.offset = *offset;
  ts.detail = "chronyd, synchronised to " + *ref;
  return ts;
}

TimeService AskChrony(const exe::Context& ctx, const lib::clock::Clock& clock, Duration bound) {
  exe::Cmd cmd;
  cmd.Args = {"chronyc", "-n", "tracking"};
  auto res = ctx.ExecuteWithTimeout(cmd, kChronyLimit);
  if (res.Err) {
    TimeService ts;
    ts.detail = "chronyc tracking failed: " + res.Err.Text();
    return ts;
  }
  // The clock is read after chronyc has answered. Read before, a measurement made while the
  // command ran could seem to lie in the future.
  return ParseChronyTracking(res.Stdout, clock.Now(), bound);
}

namespace {

constexpr uint64_t kSecondNs = 1'000'000'000, kMinuteNs = 60 * kSecondNs,
                   kDayNs = 24 * 60 * kMinuteNs;

}  // namespace

// Below a day the cast cannot overflow and fractions of a second are kept; from a day on they are
// dropped. 90061 seconds give "1d1h1m1s".
std::string LengthText(uint64_t n) {
  if (n < kDayNs) return lib::gofmt::FormatDuration(static_cast<int64_t>(n));
  const uint64_t secs = n % kDayNs / kSecondNs;
  return std::to_string(n / kDayNs) + "d" + std::to_string(secs / 3600) + "h" +
         std::to_string(secs % 3600 / 60) + "m" + std::to_string(secs % 60) + "s";
}

TimeService ParseTimedatectlShow(std::string_view out) {
  if (out.size() > kMaxTrackingBytes) out = out.substr(0, kMaxTrackingBytes);
  TimeService ts;
  std::optional<std::string_view> synced, ntp;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = Trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // The 16 is the length of "NTPSynchronized=". The test for "NTP=" below cannot match this key,
    // since its fourth character is not '='. The first line of each key counts.
    if (line.starts_with("NTPSynchronized=") && !synced) synced = line.substr(16);
    if (line.starts_with("NTP=") && !ntp) ntp = line.substr(4);
  }
  // An optional without a value equals neither text, so a missing line ends in the last branch
  // along with any other value.
  if (synced == "yes") {
    ts.state = TimeService::State::kSynchronised;
    ts.detail = "the kernel's clock, synchronised (timedatectl: NTPSynchronized=yes)";
  } else if (synced == "no") {
    ts.state = TimeService::State::kUnsynchronised;
    ts.detail = std::string(
                    "the kernel's clock is not synchronised (timedatectl: "
                    "NTPSynchronized=no") +
                (ntp ? ", NTP=" + std::string(ntp->substr(0, 16)) : std::string()) + ")";
  } else {
    ts.detail = "timedatectl show gave no NTPSynchronized";
  }
  return ts;
}

TimeService AskTimeService(const exe::Context& ctx, const lib::clock::Clock& clock,
                           Duration bound) {
  TimeService chrony = AskChrony(ctx, clock, bound);
  // An unsynchronised chronyd is an answer too and ends the search: timedatectl cannot overrule
  // it.
  if (chrony.state != TimeService::State::kUnknown) return chrony;
  exe::Cmd cmd;
  cmd.Args = {"timedatectl", "show"};
  auto res = ctx.ExecuteWithTimeout(cmd, kChronyLimit);
  TimeService ts;
  if (res.Err) {
    ts.detail = chrony.detail + "; timedatectl show failed: " + res.Err.Text();
    return ts;
  }
  ts = ParseTimedatectlShow(res.Stdout);
  // Both reasons are kept, so the message shows why neither command could tell.
  if (ts.state == TimeService::State::kUnknown) ts.detail = chrony.detail + "; " + ts.detail;
  return ts;
}

// Takes this clock minus the cluster's, the opposite sign of ClusterTime::offset. Rounding to
// minutes goes to the nearest: 150 s reads "3m0s", 149 s "2m0s", while 59.9 s is cut to "59s". No
// difference at all reads as ahead.
std::string OffsetText(Duration own_minus_cluster) {
  const bool ahead = own_minus_cluster.count() >= 0;
  // In unsigned arithmetic: the most negative difference has no negation in a signed one.
  const uint64_t raw = static_cast<uint64_t>(own_minus_cluster.count());
  const uint64_t n = ahead ? raw : 0 - raw;
  // The readings are good to about a second; a difference of a minute or more is said in
  // whole minutes, so that the text reads the same while the difference stays.
  const uint64_t shown =
      n >= kMinuteNs ? n / kMinuteNs * kMinuteNs + (n % kMinuteNs >= kMinuteNs / 2 ? kMinuteNs : 0)
                     : n / kSecondNs * kSecondNs;
  return LengthText(shown) + (ahead ? " ahead of" : " behind");
}

// Sources are tried in a fixed order: a majority of masters, the shared store, then the time
// service. The first that can decide returns, so a shared store is heard only when the masters
// gave no majority. The time service is not asked once any other master was heard.
ClusterTime JudgeClock(int64_t masters, int64_t own_ordinal,
                       const std::vector<ClockReading>& readings,
                       const std::function<TimeService()>& time_service, Duration bound) {
  std::map<int64_t, const ClockReading*> peers;  // one reading per other master
  const ClockReading* shared = nullptr;
  for (const auto& r : readings) {
    if (r.master < 0) {
      if (shared == nullptr) shared = &r;
    } else if (r.master != own_ordinal && r.master < masters) {
      // The first reading of each master counts and a repeated one is dropped, so that no master
      // votes twice. Readings of this master itself or of an ordinal outside the cluster have no
      // vote.
      peers.emplace(r.master, &r);
    }
  }
  ClusterTime out;
  out.agreeing = {own_ordinal};
  if (masters > 1) {
    std::vector<int64_t> ordinals;
    std::vector<std::string> agreeing;
    std::vector<Duration> offsets;
    for (const auto& [m, r] : peers) {
      offsets.push_back(r->offset);
      if (Within(r->offset, bound)) {
        ordinals.push_back(m);
        agreeing.push_back(r->source);
      }
    }
    // The majority is of all masters, not of those heard, and the + 1 is this one. Of three
    // masters one agreeing peer is enough (4 > 3); of four it is not (4 > 4 fails) and two are
    // needed.
    if (2 * static_cast<int64_t>(ordinals.size() + 1) > masters) {
      out.verdict = ClusterTime::Verdict::kAgrees;
      out.source = ClusterTime::Source::kMasters;
      out.against = Join(agreeing);
      ordinals.push_back(own_ordinal);
      std::sort(ordinals.begin(), ordinals.end());
      out.agreeing = std::move(ordinals);
      return out;
    }
    if (!offsets.empty()) {
      std::sort(offsets.begin(), offsets.end());
      // With an even number of offsets this is the upper of the two middle ones. It is a measured
      // value and not an average, so one wild clock cannot drag it away.
      const Duration middle = offsets[offsets.size() / 2];
      std::vector<std::string> together;
      for (const auto& [m, r] : peers) {
        // Minus is used because offsets near the ends of the range would overflow a plain
        // difference.
        if (Within(Minus(r->offset, middle), bound)) together.push_back(r->source);
      }
      // This master is not counted here, so the others must form the majority alone; with two
      // masters that cannot happen. With three, a bound of 5m and offsets of 60m and 62m, the
      // middle is 62m, both peers are within it, and the verdict is skewed by 62m.
      if (2 * static_cast<int64_t>(together.size()) > masters && !Within(middle, bound)) {
        out.verdict = ClusterTime::Verdict::kSkewed;
        out.source = ClusterTime::Source::kMasters;
        out.offset = middle;
        out.against = Join(together);
        return out;
      }
    }
  }
  if (shared != nullptr) {
    out.verdict = Within(shared->offset, bound) ? ClusterTime::Verdict::kAgrees
                                                : ClusterTime::Verdict::kSkewed;
    if (out.Skewed()) out.offset = shared->offset;
    out.source = ClusterTime::Source::kSharedStore;
    out.against = shared->source;
    return out;
  }
  // Clocks were heard but settle nothing. Returning here keeps the time service from vouching for
  // a clock that the other masters contradict.
  if (masters > 1 && !peers.empty()) {
    out.disputed = true;
    out.against = Sprintf("the clocks of %v of the %v masters were heard, none agreeing with a "
                          "majority",
                          peers.size() + 1, masters);
    return out;
  }
  // Nothing of the others' clocks can be seen (masters that share a store showing no clock of
  // its own): the synchronised time service vouches for this one, as for a lone master.
  const TimeService ts = time_service ? time_service() : TimeService{};
  switch (ts.state) {
    case TimeService::State::kSynchronised:
      out.verdict = Within(ts.offset, bound) ? ClusterTime::Verdict::kAgrees
                                             : ClusterTime::Verdict::kSkewed;
      // The sign turns: TimeService holds this clock minus the reference, ClusterTime the
      // cluster's time minus this clock. A clock ten minutes fast comes in as +10m and is stored
      // as -10m.
      if (out.Skewed()) out.offset = -ts.offset;
      out.source = ClusterTime::Source::kTimeService;
      out.against = ts.detail;
      return out;
    // The verdict stays unknown; the detail only says why the service could not vouch.
    case TimeService::State::kUnsynchronised: out.against = ts.detail; return out;
    case TimeService::State::kUnknown:
      out.against = ts.detail.empty() ? "no time service was asked" : ts.detail;
      return out;
  }
  return out;
}

Error SkewError(const ClusterTime& t) {
  // An unknown verdict gives no error here either, only a skewed one.
  if (!t.Skewed()) return {};
  // Minus turns the offset back to this clock minus the cluster's, as OffsetText expects, and
  // gives the maximum where the lowest offset has no negation.
  return conditions::WithReason(
      Error::New(Sprintf("This master's clock is %v the cluster's time (measured against %v); "
                         "it publishes no master package and replaces nothing until its clock "
                         "is right",
                         OffsetText(Minus(Duration::zero(), t.offset)), t.against)),
      kClockSkew);
}

Duration ClockJump(const std::optional<ClockMark>& seen, const ClockMark& now) {
  // Zero here can also mean that there is nothing to compare, so a caller who must tell the two
  // apart checks the boot itself, as WitnessClock does.
  if (!seen || seen->boot_id != now.boot_id) return Duration::zero();
  // (wall - steady) now minus the same then, each difference taken apart so that none
  // overflows on its own: the wall clock's run minus the steady clock's.
  int64_t wall = 0, steady = 0, out = 0;
  // With the wall clock 3h10m on and the steady clock 10m on, the jump is 3h. The result is used
  // only if all three subtractions fit.
  if (__builtin_sub_overflow(now.wall_ns, seen->wall_ns, &wall) ||
      __builtin_sub_overflow(now.steady_ns, seen->steady_ns, &steady) ||
      __builtin_sub_overflow(wall, steady, &out)) {
    // On overflow only the direction is kept, taken from the two wall times.
    return now.wall_ns >= seen->wall_ns ? Duration::max() : -Duration::max();
  }
  // Never the most negative count, which has no negation.
  return Duration(std::max(out, -Duration::max().count()));
}

ClockWitness WitnessClock(const std::optional<ClockMark>& seen, const ClockMark& now,
                          Duration bound) {
  // A steady clock below the mark's cannot belong to the same run. Without this test ClockJump
  // would read its step back as a jump of the wall clock.
  if (!seen || seen->boot_id != now.boot_id || now.steady_ns < seen->steady_ns)
    return ClockWitness::kNone;
  return Within(ClockJump(seen, now), bound) ? ClockWitness::kRan : ClockWitness::kJumped;
}

std::string FormatClockMark(const ClockMark& m) {
  // The "-" keeps the first field from being empty, which ParseClockMark would refuse; it turns it
  // back into an empty boot id.
  return (m.boot_id.empty() ? "-" : m.boot_id) + " " + std::to_string(m.wall_ns) + " " +
         std::to_string(m.steady_ns) + "\n";
}

std::optional<ClockMark> ParseClockMark(std::string_view text) {
  // The closing newline is required, so a mark cut off while being written reads as none.
  if (text.size() > 256 || !text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const size_t a = text.find(' ');
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos || a == 0) return std::nullopt;
  auto number = [](std::string_view v) -> std::optional<int64_t> {
    const bool minus = !v.empty() && v.front() == '-';
    if (minus) v.remove_prefix(1);
    // This also refuses a second space in the text, since the last field would then hold more than
    // digits.
    if (!Digits(v, 1, 19)) return std::nullopt;
    int64_t n = 0;
    for (char c : v) {
      // Nineteen digits can still exceed int64_t, hence the checked steps. The number is built
      // without its sign, so the negation below cannot overflow, and the lowest int64_t is
      // refused.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
        return std::nullopt;
    }
    return minus ? -n : n;
  };
  const auto wall = number(text.substr(a + 1, b - a - 1));
  const auto steady = number(text.substr(b + 1));
  if (!wall || !steady) return std::nullopt;
  const std::string_view boot = text.substr(0, a);
  return ClockMark{boot == "-" ? std::string() : std::string(boot), *wall, *steady};
}

Duration MaxClockSkew(const config::Config& cfg) {
  if (!cfg.IsSet(kMaxClockSkewKey)) return kDefaultMaxClockSkew;
  auto set = lib::registry::DecodeDuration(cfg.Get(kMaxClockSkewKey), kMaxClockSkewKey);
  if (!set) return kDefaultMaxClockSkew;
  // The floor also catches zero and negative settings, for which Within would accept next to
  // nothing or nothing at all.
  return std::max<Duration>(Duration(*set), std::chrono::seconds(1));
}

}  // namespace tolvo::secrets
