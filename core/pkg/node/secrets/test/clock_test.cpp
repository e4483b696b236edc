// The cluster's time as one master judges it, the time service's output as chrony writes it,
// and the clock a remote store's replies show.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/pkg/object-store/remote_client.h"
#include "core/pkg/node/secret-provider/test/masters_fixture.h"
#include "core/pkg/node/secrets/clocks.h"
#include "core/pkg/node/secrets/secrets.h"
#include "lib/clock/fake.h"
#include "testing/capture/fd_capture.h"
#include "testing/wait/wait.h"

namespace tolvo::secrets {
namespace cluster_time_test {
namespace {

using namespace std::chrono_literals;
using V = ClusterTime::Verdict;
using TS = TimeService::State;

constexpr auto kTenYears = std::chrono::hours(24 * 3652);

ClockReading Master(int64_t m, lib::clock::Duration off) {
  return ClockReading{m, "the store of master " + std::to_string(m), off};
}

TEST(ClusterTime, VerdictTable) {
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  const TimeService synced{TS::kSynchronised, 2s, "chronyd, synchronised to 0A000001"};
  const TimeService fast{TS::kSynchronised, kTenYears, "chronyd, synchronised to 0A000001"};
  const TimeService unsynced{TS::kUnsynchronised, {}, "chronyd is not synchronised"};
  struct Row {
    const char* what;
    int64_t masters, own;
    std::vector<ClockReading> readings;
    std::optional<TimeService> ts;  // none: no time service
    V want;
    lib::clock::Duration offset;  // kSkewed
    const char* against;          // a part of what it rests on
  };
  const std::vector<Row> rows = {
      {"three, all within the bound", 3, 0, {Master(1, 4min), Master(2, -4min)}, {}, V::kAgrees,
       {}, "master 1"},
      {"three, one other agrees", 3, 0, {Master(1, 1s), Master(2, -kTenYears)}, {}, V::kAgrees,
       {}, "master 1"},
      // This master is the one off: the other two agree among themselves.
      {"three, this one ten years ahead", 3, 2, {Master(0, -kTenYears), Master(1, -kTenYears + 3s)},
       {}, V::kSkewed, -kTenYears + 3s, "master 0 and the store of master 1"},
      {"three, this one two hours behind", 3, 1, {Master(0, 2h), Master(2, 2h + 1s)}, {},
       V::kSkewed, 2h + 1s, "master 0"},
      // The others disagree among themselves too: nobody knows.
      {"three, everyone apart", 3, 0, {Master(1, 1h), Master(2, -1h)}, {}, V::kUnknown, {},
       "3 of the 3"},
      {"three, one heard and apart", 3, 0, {Master(1, 1h)}, {}, V::kUnknown, {}, "2 of the 3"},
      // Nothing of the others' clocks seen (a shared store that shows none): the time service.
      {"three, none heard, synchronised", 3, 0, {}, synced, V::kAgrees, {}, "chronyd"},
      {"three, none heard, not synchronised", 3, 0, {}, unsynced, V::kUnknown, {},
       "not synchronised"},
      // Two masters apart: neither outvotes the other; a shared store decides.
      {"two, apart", 2, 0, {Master(1, 1h)}, {}, V::kUnknown, {}, "2 of the 2"},
      {"two, apart, the shared store agrees", 2, 0, {Master(1, 1h), {-1, "the secret store", 1s}},
       {}, V::kAgrees, {}, "the secret store"},
      // The own reading and readings of masters beyond the count are no voices.
      {"three, own and stray readings", 3, 0,
       {Master(0, 0s), Master(7, 0s), Master(1, 1h), Master(2, -1h)}, {}, V::kUnknown, {}, ""},
      // A lone master: the shared store, else the synchronised time service.
      {"lone, shared store ahead", 1, 0, {{-1, "the secret store", 3h}}, synced, V::kSkewed, 3h,
       "the secret store"},
      {"lone, synchronised", 1, 0, {}, synced, V::kAgrees, {}, "chronyd"},
      {"lone, synchronised, ten years fast", 1, 0, {}, fast, V::kSkewed, -kTenYears, "chronyd"},
      {"lone, not synchronised", 1, 0, {}, unsynced, V::kUnknown, {}, "not synchronised"},
      {"lone, no time service", 1, 0, {}, std::nullopt, V::kUnknown, {}, "no time service"},
  };
  for (const auto& r : rows) {
    int asked = 0;
    std::function<TimeService()> service;
    if (r.ts) {
      service = [&] {
        ++asked;
        return *r.ts;
      };
    }
    const ClusterTime t = JudgeClock(r.masters, r.own, r.readings, service, bound);
    EXPECT_EQ(r.want, t.verdict) << r.what << ": " << t.against;
    if (r.want == V::kSkewed) EXPECT_EQ(r.offset, t.offset) << r.what;
    EXPECT_NE(std::string::npos, t.against.find(r.against)) << r.what << ": " << t.against;
    // The time service is asked only where no other clock was read.
    if (!r.readings.empty()) EXPECT_EQ(0, asked) << r.what;
    EXPECT_EQ(r.want == V::kSkewed, static_cast<bool>(SkewError(t))) << r.what;
  }
}

TEST(ClusterTime, SkewErrorNamesTheDifferenceAndTheWitness) {
  ClusterTime t;
  t.verdict = V::kSkewed;
  t.offset = -(2h + 400ms);  // the cluster is behind: this clock is ahead
  t.against = "the store of master 0 and the store of master 1";
  const Error e = SkewError(t);
  ASSERT_TRUE(e);
  EXPECT_NE(std::string::npos, e.Text().find("is 2h0m0s ahead of the cluster's time (measured "
                                             "against the store of master 0 and the store of "
                                             "master 1)"))
      << e.Text();
  const auto* reason = e.As<conditions::ConditionReason>();
  ASSERT_NE(nullptr, reason);
  EXPECT_EQ(kClockSkew, reason->reason);
  EXPECT_EQ("3h0m0s behind", OffsetText(-3h));
}

// Offsets of a day or more are written in days; the ends of the clock's range write too.
TEST(ClusterTime, OffsetTextInDaysToTheEnds) {
  const struct {
    lib::clock::Duration d;
    const char* want;
  } rows[] = {
      {0s, "0s ahead of"},
      {-1500ms, "1s behind"},
      {23h + 59min + 29s, "23h59m0s ahead of"},
      {23h + 59min + 31s, "1d0h0m0s ahead of"},
      {-kTenYears, "3652d0h0m0s behind"},
      {kTenYears + 5h + 7min, "3652d5h7m0s ahead of"},
      {lib::clock::Duration::max(), "106751d23h47m0s ahead of"},
      {lib::clock::Duration::min(), "106751d23h47m0s behind"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.want, OffsetText(r.d)) << r.d.count();
  // Readings at the ends of the range: a verdict, no overflow.
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  const ClusterTime t = JudgeClock(
      3, 0, {Master(1, lib::clock::Duration::max()), Master(2, lib::clock::Duration::min())}, {},
      bound);
  EXPECT_EQ(V::kUnknown, t.verdict);
  const ClusterTime far = JudgeClock(
      3, 2, {Master(0, lib::clock::Duration::min()), Master(1, lib::clock::Duration::min())}, {},
      bound);
  EXPECT_EQ(V::kSkewed, far.verdict);
  EXPECT_NE(std::string::npos, SkewError(far).Text().find("106751d23h47m0s ahead of"))
      << SkewError(far).Text();
}

// The masters whose clocks agree, in order: the lowest of them replaces an expired CA.
TEST(ClusterTime, TheAgreeingMasters) {
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  const struct {
    int64_t masters, own;
    std::vector<ClockReading> readings;
    std::vector<int64_t> want;
    ClusterTime::Source source;
  } rows[] = {
      {3, 2, {Master(0, 1s), Master(1, -1s)}, {0, 1, 2}, ClusterTime::Source::kMasters},
      {3, 1, {Master(0, kTenYears), Master(2, 2s)}, {1, 2}, ClusterTime::Source::kMasters},
      {3, 0, {Master(1, 1h), Master(2, -1h)}, {0}, ClusterTime::Source::kNone},
      {3, 0, {{-1, "the secret store", 1s}}, {0}, ClusterTime::Source::kSharedStore},
      {1, 0, {}, {0}, ClusterTime::Source::kNone},
  };
  for (const auto& r : rows) {
    const ClusterTime t = JudgeClock(r.masters, r.own, r.readings, {}, bound);
    EXPECT_EQ(r.want, t.agreeing) << t.against;
    EXPECT_EQ(r.source, t.source) << t.against;
  }
}

// The witness of this clock: whether the wall clock ran since the mark or jumped, and the mark
// as its file holds it.
TEST(ClockWitnessTest, RanOrJumpedSinceTheMark) {
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  constexpr int64_t kS = 1'000'000'000;
  const ClockMark seen{"b1", 1'700'000'000 * kS, 1000 * kS};
  const struct {
    const char* what;
    std::optional<ClockMark> seen;
    ClockMark now;
    ClockWitness want;
  } rows[] = {
      {"no mark", std::nullopt, {"b1", 1'700'000'030 * kS, 1030 * kS}, ClockWitness::kNone},
      {"another boot", seen, {"b2", 1'700'000'030 * kS, 30 * kS}, ClockWitness::kNone},
      {"steady went back", seen, {"b1", 1'700'000'030 * kS, 900 * kS}, ClockWitness::kNone},
      {"ran 30 s", seen, {"b1", 1'700'000'030 * kS, 1030 * kS}, ClockWitness::kRan},
      {"slewed 4 min over a day",
       seen,
       {"b1", (1'700'086'400 + 240) * kS, (1000 + 86400) * kS},
       ClockWitness::kRan},
      {"stepped 6 min back",
       seen,
       {"b1", (1'700'000'030 - 360) * kS, 1030 * kS},
       ClockWitness::kJumped},
      {"ten years ahead in 30 s",
       seen,
       {"b1", 1'700'000'030 * kS + std::chrono::nanoseconds(kTenYears).count(), 1030 * kS},
       ClockWitness::kJumped},
      {"at the ends", ClockMark{"b1", INT64_MIN, 0}, {"b1", INT64_MAX, 1}, ClockWitness::kJumped},
  };
  for (const auto& r : rows) EXPECT_EQ(r.want, WitnessClock(r.seen, r.now, bound)) << r.what;

  EXPECT_EQ(seen.wall_ns, ParseClockMark(FormatClockMark(seen))->wall_ns);
  EXPECT_EQ("b1", ParseClockMark(FormatClockMark(seen))->boot_id);
  EXPECT_EQ("", ParseClockMark(FormatClockMark(ClockMark{"", 5, -7}))->boot_id);
  EXPECT_EQ(-7, ParseClockMark(FormatClockMark(ClockMark{"", 5, -7}))->steady_ns);
  for (const char* bad : {"", "b1 1 2", "b1 1\n", " 1 2\n", "b1 x 2\n", "b1 1 2 3\n",
                          "b1 1 99999999999999999999\n", "b1 -- 2\n", "b1  1 2\n"}) {
    EXPECT_FALSE(ParseClockMark(bad)) << bad;
  }
  EXPECT_FALSE(ParseClockMark(std::string(100000, 'a') + " 1 2\n"));
}

// "timedatectl show" as systemd writes it: the kernel's flag decides; anything else is unknown.
TEST(Timedatectl, ShowAsSystemdWritesIt) {
  const std::string common =
      "Timezone=Etc/UTC\nLocalRTC=no\nCanNTP=yes\nNTP=yes\n"
      "TimeUSec=Thu 2026-12-17 20:40:00 UTC\nRTCTimeUSec=Thu 2026-12-17 20:40:00 UTC\n";
  const struct {
    std::string out;
    TS want;
    const char* detail;
  } rows[] = {
      {common + "NTPSynchronized=yes\n", TS::kSynchronised, "NTPSynchronized=yes"},
      {common + "NTPSynchronized=no\n", TS::kUnsynchronised, "NTP=yes"},
      {common, TS::kUnknown, "no NTPSynchronized"},
      {"NTPSynchronized=maybe\n", TS::kUnknown, "no NTPSynchronized"},
      // The first line of a key counts; a value with more after it is no "yes".
      {"NTPSynchronized=no\nNTPSynchronized=yes\n", TS::kUnsynchronised, "NTPSynchronized=no"},
      {"NTPSynchronized=yes please\n", TS::kUnknown, ""},
      {std::string(kMaxTrackingBytes, 'x') + "\nNTPSynchronized=yes\n", TS::kUnknown, ""},
  };
  for (const auto& r : rows) {
    const TimeService ts = ParseTimedatectlShow(r.out);
    EXPECT_EQ(r.want, ts.state) << r.out.substr(0, 80);
    EXPECT_NE(std::string::npos, ts.detail.find(r.detail)) << ts.detail;
    EXPECT_EQ(lib::clock::Duration::zero(), ts.offset);
  }
}

// chrony where it answers; where it does not (not installed, as on the Debian family with
// systemd-timesyncd), timedatectl.
class ScriptedRunner : public exe::Runner {
 public:
  std::map<std::string, exe::Output> answers;  // by program
  std::vector<std::string> asked;
  exe::Output Run(const exe::ICmd& cmd, std::optional<exe::Duration>) override {
    const auto args = cmd.args();
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    asked.push_back(line);
    const auto it = answers.find(args.empty() ? "" : args.front());
    if (it != answers.end()) return it->second;
    return exe::Output{"", "",
                       Error::New("exec: \"" + args.front() + "\": executable file not found")};
  }
};

TEST(Timedatectl, AskedWhereChronyDoesNotAnswer) {
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  auto runner = std::make_shared<ScriptedRunner>();
  runner->answers["timedatectl"] = exe::Output{"NTP=yes\nNTPSynchronized=yes\n", "", {}};
  TimeService ts = AskTimeService(exe::Context(runner), lib::clock::DefaultClock(), bound);
  EXPECT_EQ(TS::kSynchronised, ts.state) << ts.detail;
  EXPECT_EQ((std::vector<std::string>{"chronyc -n tracking", "timedatectl show"}), runner->asked);

  runner->asked.clear();
  runner->answers["chronyc"] =
      exe::Output{"Reference ID    : 00000000 ()\nLeap status     : Not synchronised\n", "", {}};
  ts = AskTimeService(exe::Context(runner), lib::clock::DefaultClock(), bound);
  EXPECT_EQ(TS::kUnsynchronised, ts.state) << ts.detail;
  EXPECT_EQ(std::vector<std::string>{"chronyc -n tracking"}, runner->asked);

  auto none = std::make_shared<ScriptedRunner>();
  ts = AskTimeService(exe::Context(none), lib::clock::DefaultClock(), bound);
  EXPECT_EQ(TS::kUnknown, ts.state);
  EXPECT_NE(std::string::npos, ts.detail.find("chronyc tracking failed")) << ts.detail;
  EXPECT_NE(std::string::npos, ts.detail.find("timedatectl show failed")) << ts.detail;
}

// The outputs of chronyc 4.3 ("chronyc -n tracking"), as it wrote them here.
const std::string kSynced =  // a client of another chronyd on 127.0.0.1
    "Reference ID    : 7F000001 (127.0.0.1)\n"
    "Stratum         : 9\n"
    "Ref time (UTC)  : Thu Dec 17 11:09:13 2026\n"
    "System time     : 0.000002096 seconds fast of NTP time\n"
    "Last offset     : +0.000000010 seconds\n"
    "RMS offset      : 0.000000617 seconds\n"
    "Frequency       : 0.042 ppm slow\n"
    "Residual freq   : +0.002 ppm\n"
    "Skew            : 0.503 ppm\n"
    "Root delay      : 0.000006870 seconds\n"
    "Root dispersion : 0.000000857 seconds\n"
    "Update interval : 0.2 seconds\n"
    "Leap status     : Normal\n";
const lib::clock::SystemTime kSyncedRef =
    std::chrono::system_clock::from_time_t(1797505753);  // 2026-12-17T11:09:13Z
const std::string kLocal =  // "local stratum 8", no source
    "Reference ID    : 7F7F0101 ()\n"
    "Stratum         : 8\n"
    "Ref time (UTC)  : Thu Dec 17 11:09:11 2026\n"
    "System time     : 0.000000000 seconds fast of NTP time\n"
    "Last offset     : +0.000000000 seconds\n"
    "RMS offset      : 0.000000000 seconds\n"
    "Frequency       : 0.000 ppm slow\n"
    "Residual freq   : +0.000 ppm\n"
    "Skew            : 0.000 ppm\n"
    "Root delay      : 0.000000000 seconds\n"
    "Root dispersion : 0.000000000 seconds\n"
    "Update interval : 0.0 seconds\n"
    "Leap status     : Normal\n";
const std::string kUnsynced =  // its only source never answered
    "Reference ID    : 00000000 ()\n"
    "Stratum         : 0\n"
    "Ref time (UTC)  : Thu Jan 01 00:00:00 1970\n"
    "System time     : 0.000000000 seconds fast of NTP time\n"
    "Last offset     : +0.000000000 seconds\n"
    "RMS offset      : 0.000000000 seconds\n"
    "Frequency       : 0.000 ppm slow\n"
    "Residual freq   : +0.000 ppm\n"
    "Skew            : 0.000 ppm\n"
    "Root delay      : 1.000000000 seconds\n"
    "Root dispersion : 1.000000000 seconds\n"
    "Update interval : 0.0 seconds\n"
    "Leap status     : Not synchronised\n";

// The synchronised output with one line replaced (or, with an empty line, left out).
std::string WithLine(const std::string& key, const std::string& line) {
  std::string out;
  size_t at = 0;
  while (at < kSynced.size()) {
    const size_t nl = kSynced.find('\n', at);
    const std::string l = kSynced.substr(at, nl + 1 - at);
    out += l.starts_with(key) ? (line.empty() ? "" : line + "\n") : l;
    at = nl + 1;
  }
  return out;
}

TEST(ChronyTracking, ParsedAsChronyDocumentsIt) {
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  const auto at = kSyncedRef;
  struct Row {
    const char* what;
    std::string out;
    lib::clock::SystemTime now;  // this clock when it was read
    TS want;
    lib::clock::Duration offset;  // kSynchronised
    const char* detail;           // a part of the detail
  };
  const std::vector<Row> rows = {
      {"synchronised", kSynced, at + 20s, TS::kSynchronised, 2096ns, "synchronised to 7F000001"},
      {"synchronised, slow", WithLine("System time", "System time : 0.5 seconds slow of NTP time"),
       at, TS::kSynchronised, -500ms, "synchronised"},
      // chronyd measured the clock ten years fast (it does not step it): the offset says so.
      {"synchronised, ten years fast",
       WithLine("System time", "System time : 315532800.000000000 seconds fast of NTP time"), at,
       TS::kSynchronised, 315532800s, "synchronised"},
      // The clock was set by hand since the last measurement: chronyd's offset is stale.
      {"stepped ten years ahead", kSynced, at + kTenYears, TS::kUnsynchronised, {},
       "before this clock's time"},
      {"stepped an hour back", kSynced, at - 1h, TS::kUnsynchronised, {}, "after this clock's time"},
      // Four update intervals and the bound: 4 x 0.2 s + 5 min; an interval of a default poll
      // (64.2 s) counts too.
      {"last measured within the limit", kSynced, at + 300s, TS::kSynchronised, 2096ns,
       "synchronised"},
      {"last measured beyond the limit", kSynced, at + 302s, TS::kUnsynchronised, {},
       "4 update intervals (200ms) and the skew bound (5m0s)"},
      {"a default poll's interval, within",
       WithLine("Update interval", "Update interval : 64.2 seconds"), at + 556s,
       TS::kSynchronised, 2096ns, "synchronised"},
      {"a default poll's interval, beyond",
       WithLine("Update interval", "Update interval : 64.2 seconds"), at + 558s,
       TS::kUnsynchronised, {}, "4 update intervals (1m4.2s)"},
      {"a long update interval",
       WithLine("Update interval", "Update interval : 1031.9 seconds"), at + 1h,
       TS::kSynchronised, 2096ns, "synchronised"},
      {"a later reference time within the bound", kSynced, at - 4min, TS::kSynchronised, 2096ns,
       "synchronised"},
      {"not synchronised", kUnsynced, at, TS::kUnsynchronised, {}, "Not synchronised"},
      {"its own clock only (local)", kLocal, at, TS::kUnsynchronised, {}, "local"},
      {"CRLF lines",
       "Reference ID : 0A000001 ()\r\nRef time (UTC) : Thu Dec 17 11:09:13 2026\r\n"
       "System time : 1.5 seconds fast of NTP time\r\nUpdate interval : 2.0 seconds\r\n"
       "Leap status : Normal\r\n",
       at, TS::kSynchronised, 1500ms, "synchronised"},
      // Lines missing.
      {"no leap status", WithLine("Leap status", ""), at, TS::kUnknown, {}, "leap status"},
      {"no reference time", WithLine("Ref time", ""), at, TS::kUnknown, {}, "reference time"},
      {"no update interval", WithLine("Update interval", ""), at, TS::kUnknown, {},
       "update interval"},
      {"no system time", WithLine("System time", ""), at, TS::kUnknown, {}, "system time"},
      // Garbage.
      {"a daemon that cannot be reached", "506 Cannot talk to daemon\n", at, TS::kUnknown, {},
       "leap status"},
      {"empty", "", at, TS::kUnknown, {}, "leap status"},
      {"a reference time of no calendar",
       WithLine("Ref time", "Ref time (UTC)  : Thu Dec 17 25:09:13 2026"), at, TS::kUnknown, {},
       "reference time"},
      {"a reference time in another form",
       WithLine("Ref time", "Ref time (UTC)  : 2026-12-17T11:09:13Z"), at, TS::kUnknown, {},
       "reference time"},
      {"a reference time with a day too many",
       WithLine("Ref time", "Ref time (UTC)  : Thu Dec 17 11:09:13 2026 extra"), at,
       TS::kUnknown, {}, "reference time"},
      {"an update interval that is no number",
       WithLine("Update interval", "Update interval : 1e9999 seconds"), at, TS::kUnknown, {},
       "update interval"},
      {"an offset that is no number",
       WithLine("System time", "System time : 1e9999 seconds fast of NTP time"), at,
       TS::kUnknown, {}, "system time"},
      {"a negative offset", WithLine("System time", "System time : -5 seconds fast of NTP time"),
       at, TS::kUnknown, {}, "system time"},
      {"an unknown direction",
       WithLine("System time", "System time : 5 seconds sideways of NTP time"), at, TS::kUnknown,
       {}, "system time"},
      // Huge numbers.
      {"an offset beyond any clock",
       WithLine("System time", "System time : 99999999999 seconds fast of NTP time"), at,
       TS::kUnknown, {}, "system time"},
      {"an update interval beyond any clock",
       WithLine("Update interval", "Update interval : 99999999999 seconds"), at, TS::kUnknown, {},
       "update interval"},
      // A huge interval counts a day at most: a clock stepped years ahead is still seen.
      {"a huge update interval",
       WithLine("Update interval", "Update interval : 8000000000.0 seconds"), at + kTenYears,
       TS::kUnsynchronised, {}, "update intervals (24h0m0s)"},
      {"a reference time far ahead",
       WithLine("Ref time", "Ref time (UTC)  : Fri Dec 31 23:59:59 9999"), at, TS::kUnsynchronised,
       {}, "after this clock's time"},
      {"a reference year of five digits",
       WithLine("Ref time", "Ref time (UTC)  : Thu Dec 17 11:09:13 20260"), at, TS::kUnknown, {},
       "reference time"},
  };
  for (const auto& r : rows) {
    const TimeService ts = ParseChronyTracking(r.out, r.now, bound);
    EXPECT_EQ(r.want, ts.state) << r.what << ": " << ts.detail;
    if (r.want == TS::kSynchronised) EXPECT_EQ(r.offset, ts.offset) << r.what;
    EXPECT_NE(std::string::npos, ts.detail.find(r.detail)) << r.what << ": " << ts.detail;
  }
  // Hostile output: long lines, many lines, and the fields far beyond the limit are not read.
  std::string big(2 * kMaxTrackingBytes, 'x');
  big += "\n" + kSynced;
  EXPECT_EQ(TS::kUnknown, ParseChronyTracking(big, at, bound).state);
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "Leap status : Normal\n";
  EXPECT_EQ(TS::kUnknown, ParseChronyTracking(lines, at, bound).state);
}

// A runner that answers "chronyc -n tracking" with what the real chronyc says of the test's
// chronyd, and records what it was given.
class ChronycRunner : public exe::Runner {
 public:
  explicit ChronycRunner(std::string socket) : socket_(std::move(socket)) {}
  exe::Output Run(const exe::ICmd& cmd, std::optional<exe::Duration> limit) override {
    {
      std::lock_guard lock(mu_);
      given_.push_back(cmd.args());
      limits_.push_back(limit);
    }
    exe::Cmd real;
    real.Args = {"chronyc", "-h", socket_, "-n", "tracking"};
    return exe::ProcessRunner()->Run(real, limit);
  }
  std::vector<std::vector<std::string>> given_;
  std::vector<std::optional<exe::Duration>> limits_;

 private:
  std::mutex mu_;
  std::string socket_;
};

// A real chronyd ("local", the reference) and a real chronyd that follows it over NTP on
// 127.0.0.1 without touching the system clock ("-x"), in the test's own directory: what the
// second one reports is read as synchronised, and as not synchronised where this clock has
// moved far from its last measurement since (a clock set by hand).
TEST(ChronyTracking, ARealChronydFollowingAnother) {
  if (geteuid() != 0 || std::system("command -v chronyd >/dev/null 2>&1 && command -v chronyc "
                                     ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs chronyd and chronyc, and root (chronyd runs as root here)";
  }
  lib::fs::TempDir dir{"chrony"};
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));  // chronyd's socket directory
  // A free UDP port on 127.0.0.1 for the reference.
  int port = 0;
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    port = ntohs(a.sin_port);
    close(fd);
  }
  auto conf = [&](const std::string& name, const std::string& lines) {
    const std::string d = dir.path() + "/" + name;
    std::ofstream(d + ".conf") << lines << "cmdport 0\nbindcmdaddress " << d
                               << ".sock\npidfile " << d << ".pid\ndriftfile " << d
                               << ".drift\n";
    // In the foreground, at most two minutes, then gone by itself.
    return "timeout 120 chronyd -x -d -u root -f '" + d + ".conf' >'" + d + ".log' 2>&1 &";
  };
  const std::string p = std::to_string(port);
  ASSERT_EQ(0, std::system(conf("ref", "local stratum 8\nallow 127.0.0.1\nbindaddress 127.0.0.1\n"
                                       "port " + p + "\n")
                               .c_str()));
  ASSERT_EQ(0, std::system(conf("follower", "server 127.0.0.1 port " + p +
                                                " iburst minpoll -4 maxpoll -4\nport 0\n")
                               .c_str()));
  auto stop = [&](const std::string& name) {
    std::ifstream in(dir.path() + "/" + name + ".pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) kill(pid, SIGTERM);
  };
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stopped{[&] {
    stop("follower");
    stop("ref");
  }};
  auto runner = std::make_shared<ChronycRunner>(dir.path() + "/follower.sock");
  const exe::Context ctx(runner);
  const auto bound = std::chrono::duration_cast<lib::clock::Duration>(5min);
  TimeService ts;
  ASSERT_TRUE(testwait::WaitUntil([&] {
    ts = AskChrony(ctx, lib::clock::DefaultClock(), bound);
    return ts.state == TS::kSynchronised;
  })) << ts.detail;
  EXPECT_NE(std::string::npos, ts.detail.find("7F000001")) << ts.detail;
  EXPECT_LT(ts.offset, lib::clock::Duration(1s));
  EXPECT_GT(ts.offset, -lib::clock::Duration(1s));
  // The clock set ten years ahead, or an hour back, since chronyd last measured it.
  lib::clock::FakeClock stepped(std::chrono::system_clock::now() + kTenYears);
  ts = AskChrony(ctx, stepped, bound);
  EXPECT_EQ(TS::kUnsynchronised, ts.state) << ts.detail;
  EXPECT_NE(std::string::npos, ts.detail.find("the clock was set since")) << ts.detail;
  stepped.Set(std::chrono::system_clock::now() - 1h);
  EXPECT_EQ(TS::kUnsynchronised, AskChrony(ctx, stepped, bound).state);
  // The reference serves only its own clock.
  const exe::Context ref(std::make_shared<ChronycRunner>(dir.path() + "/ref.sock"));
  ts = AskChrony(ref, lib::clock::DefaultClock(), bound);
  EXPECT_EQ(TS::kUnsynchronised, ts.state) << ts.detail;
  EXPECT_NE(std::string::npos, ts.detail.find("local")) << ts.detail;
  // What the runner was given: chronyc's tracking report, within its limit.
  ASSERT_FALSE(runner->given_.empty());
  EXPECT_EQ((std::vector<std::string>{"chronyc", "-n", "tracking"}), runner->given_.back());
  EXPECT_EQ(std::optional<exe::Duration>(10s), runner->limits_.back());
  // No daemon: unknown, with the failure.
  const exe::Context none(std::make_shared<ChronycRunner>(dir.path() + "/none.sock"));
  ts = AskChrony(none, lib::clock::DefaultClock(), bound);
  EXPECT_EQ(TS::kUnknown, ts.state) << ts.detail;
  EXPECT_NE(std::string::npos, ts.detail.find("chronyc tracking failed")) << ts.detail;
}

TEST(ClockDifference, HoldsTimesFarApart) {
  const auto epoch = objectstore::TimePoint{};
  EXPECT_EQ(lib::clock::Duration(1500ms), ClockDifference(epoch + 2500ms, epoch + 1s));
  EXPECT_EQ(lib::clock::Duration(-kTenYears), ClockDifference(epoch, epoch + kTenYears));
  // The extremes of the clock: clamped, never wrapped around.
  const auto far = ClockDifference(objectstore::TimePoint::max(), objectstore::TimePoint::min());
  EXPECT_GT(far, lib::clock::Duration(kTenYears));
  const auto near = ClockDifference(objectstore::TimePoint::min(), objectstore::TimePoint::max());
  EXPECT_LT(near, -lib::clock::Duration(kTenYears));
}

// A remote store's client keeps the Date of its server's last reply, a refusal's too.
TEST(RemoteStoreClock, TheLastReplyShowsTheServersClock) {
  namespace mt = secretprovider::mastertest;
  mt::Pki pki;
  auto served = mt::Serve(pki, -1, std::make_shared<objectstore::InMemStore>());
  ASSERT_TRUE(served);
  auto client = mt::Client(pki, served->port);
  EXPECT_FALSE(client->LastReplyTime());
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(client->ListObjects("data/master").err);
  auto t = client->LastReplyTime();
  ASSERT_TRUE(t);
  EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), t->server);
  EXPECT_LE(t->server, t->received);
  // A key the server does not know: refused, and the reply still shows the time.
  auto stranger = std::make_shared<objectstore::RemoteStoreClient>(
      static_cast<objectstore::RemoteStoreClient&>(*client).Endpoint,
      objectstore::AccessKey{"nobody", "secret", ""},
      lib::http::HTTPClientWithRootCAs(*lib::http::CertPool::FromPEM(pki.ca)).value());
  EXPECT_TRUE(stranger->ListObjects("data/master").err);
  EXPECT_TRUE(stranger->LastReplyTime());
  // Through a fail-over store: the member that replied last.
  objectstore::MultiStore multi({stranger, client}, false);
  EXPECT_TRUE(multi.LastReplyTime());
  // Stores on this node show no clock of their own.
  EXPECT_FALSE(objectstore::InMemStore().LastReplyTime());
}

// Where no endpoint names a master by its ordinal (endpoints without ordinals, a load balancer's,
// masters found by discovery), the election asks that master's store where the synchronisation
// reaches it: at the address of its discovery record, as the own store holds it, or as the
// runtime configuration lists it.
TEST(ElectionStores, MastersWithoutOrdinalEndpointsAreAskedAtTheirRecordsAddresses) {
  namespace mt = secretprovider::mastertest;
  mt::Pki pki;
  auto own = std::make_shared<objectstore::InMemStore>();
  auto served = mt::Serve(pki, -1, own);
  ASSERT_TRUE(served);
  for (int i : {1, 2}) {
    const std::string record = "master_number: 3\nnode_address: 10.0.0.1" + std::to_string(i) +
                               "\nnode_ordinal: " + std::to_string(i) + "\n";
    ASSERT_FALSE(own->PutObject("data/master/discovery-master-" + std::to_string(i) + ".yaml",
                                record, std::chrono::system_clock::now()));
  }
  auto endpoints_of = [&](const std::string& extra) {
    config::Config cfg;
    mt::ServerConfig(cfg, pki, served->port);
    EXPECT_FALSE(cfg.MergeYaml(
        "master_number: 3\nnode_ordinal: 0\nsecret_provider: {tolvoagent: {access_key_id: " +
        mt::kMasterKey.AccessKeyID + ", secret_access_key: " + mt::kMasterKey.SecretAccessKey +
        ", endpoints: {lb: {static_address: 10.0.0.99}}}}\n" + extra));
    std::vector<std::string> out;
    for (const auto& s : AgentRunMasterStores(cfg)) {
      auto* multi = dynamic_cast<objectstore::MultiStore*>(s.get());
      std::string urls;
      for (const auto& m : multi ? multi->Stores : std::vector<objectstore::ObjectStorePtr>{}) {
        auto* c = dynamic_cast<objectstore::RemoteStoreClient*>(m.get());
        urls += c ? c->Endpoint : "?";
      }
      out.push_back(urls);
    }
    return out;
  };
  const std::string port = std::to_string(served->port);
  const auto from_records = endpoints_of("");
  ASSERT_EQ(3u, from_records.size());
  EXPECT_EQ("https://127.0.0.1:" + port + "/secret-store", from_records[0]);
  EXPECT_EQ("https://10.0.0.11:" + port + "/secret-store", from_records[1]);
  EXPECT_EQ("https://10.0.0.12:" + port + "/secret-store", from_records[2]);
  // The runtime configuration's list comes first; without auto-discovery nothing reaches them.
  const auto listed =
      endpoints_of("master_addresses: {tolvo_dynamic_master_discovery: ['', 10.0.0.21, '']}\n");
  EXPECT_EQ("https://10.0.0.21:" + port + "/secret-store", listed[1]);
  EXPECT_EQ("https://10.0.0.12:" + port + "/secret-store", listed[2]);
  const auto off = endpoints_of("tolvo: {features: {master_autodiscovery: 'false'}}\n");
  EXPECT_EQ("", off[1]);
  EXPECT_EQ("", off[2]);
}

// Masters whose endpoints have no ordinals (one load balancer's address), as validate accepts
// them with master auto-discovery on: each master's store listens at an address of its own on the
// store's one port (loopback addresses here), and master 0's election asks masters 1 and 2
// at the addresses of their discovery records in its own store, and hears them. A record whose
// address has no store counts as no answer; with auto-discovery off nothing reaches them (the
// file validate refuses).
TEST(ElectionStores, EndpointsWithoutOrdinalsElectThroughTheRecordsAddresses) {
  namespace mt = secretprovider::mastertest;
  mt::Pki pki;
  auto serve_at = [&](const std::string& address, int port, objectstore::ObjectStorePtr store) {
    auto s = std::make_unique<mt::Served>();
    config::Config cfg;
    mt::ServerConfig(cfg, pki, port);
    cfg.SetMerge("secret_provider.tolvoagent.bind_address", address);
    auto srv = secretprovider::InitServerWithConfigAndLocalStore(cfg, std::move(store));
    if (!srv) {
      ADD_FAILURE() << "cannot listen at " << address << ": " << srv.error().Text();
      return std::unique_ptr<mt::Served>();
    }
    s->managed = lib::http::NewManagedServer(srv->server);
    EXPECT_FALSE(s->managed->Start());
    s->port = srv->server->Port();
    return s;
  };
  auto own = std::make_shared<objectstore::InMemStore>();
  auto served0 = serve_at("127.0.0.1", -1, own);
  ASSERT_TRUE(served0);
  const int port = served0->port;
  auto served1 = serve_at("127.0.0.12", port, std::make_shared<objectstore::InMemStore>());
  auto served2 = serve_at("127.0.0.13", port, std::make_shared<objectstore::InMemStore>());
  ASSERT_TRUE(served1 && served2);
  auto record = [&](int i, const std::string& address) {
    ASSERT_FALSE(own->PutObject("data/master/discovery-master-" + std::to_string(i) + ".yaml",
                                "master_number: 3\nnode_address: " + address +
                                    "\nnode_ordinal: " + std::to_string(i) + "\n",
                                std::chrono::system_clock::now()));
  };
  record(1, "127.0.0.12");
  record(2, "127.0.0.13");
  auto answers_of = [&](const std::string& extra) {
    config::Config cfg;
    mt::ServerConfig(cfg, pki, port);
    EXPECT_FALSE(cfg.MergeYaml(
        "master_number: 3\nnode_ordinal: 0\nnode_address: 10.0.0.10\n"
        "secret_provider: {tolvoagent: {access_key_id: " +
        mt::kMasterKey.AccessKeyID + ", secret_access_key: " + mt::kMasterKey.SecretAccessKey +
        ", endpoints: {lb: {static_address: 10.0.0.99}}}}\n" + extra));
    EXPECT_FALSE(cfg.ValidateSecretStoreElection()) << extra;
    testcapture::FdCapture o(1), e(2);
    const auto answers = AskMasterStores(AgentRunMasterStores(cfg));
    (void)o.Stop();
    (void)e.Stop();
    return answers;
  };
  EXPECT_EQ(answers_of(""),
            (std::vector<StoreAnswer>{StoreAnswer::kNoPackage, StoreAnswer::kNoPackage,
                                      StoreAnswer::kNoPackage}));
  // Master 2's record names an address where no store listens.
  record(2, "127.0.0.14");
  EXPECT_EQ(answers_of(""),
            (std::vector<StoreAnswer>{StoreAnswer::kNoPackage, StoreAnswer::kNoPackage,
                                      StoreAnswer::kNoAnswer}));
  // Without auto-discovery no store of another master is reached: validate refuses this file.
  const std::string off = "tolvo: {features: {master_autodiscovery: 'false'}}\n";
  config::Config refused;
  ASSERT_FALSE(refused.MergeYaml("is_master: true\nmaster_number: 3\nnode_ordinal: 0\n" + off +
                                 "secret_provider: {type: tolvoagent, tolvoagent: {endpoints: "
                                 "{lb: {static_address: 10.0.0.99}}}}\n"));
  EXPECT_TRUE(refused.ValidateSecretStoreElection());
}

// An endpoint or discovery record of another master that reaches this master's own server (the
// own port, at an address the server listens at) is never asked as that master: it would
// answer for it, its clock and its empty store counted twice. A server that listens on every
// address is reached at the node's address and at loopback addresses; one that listens at one
// address (several servers on one host) only there.
TEST(ElectionStores, AnotherMastersAddressThatIsThisMastersServerIsNotAsked) {
  namespace mt = secretprovider::mastertest;
  mt::Pki pki;
  auto own = std::make_shared<objectstore::InMemStore>();
  auto served = mt::Serve(pki, -1, own);
  ASSERT_TRUE(served);
  const std::string port = std::to_string(served->port);
  // A record left under ordinal 2 by this machine when it had that ordinal.
  ASSERT_FALSE(own->PutObject("data/master/discovery-master-2.yaml",
                              "master_number: 4\nnode_address: 10.0.0.10\nnode_ordinal: 2\n",
                              std::chrono::system_clock::now()));
  struct Out {
    std::vector<std::string> urls;
    std::string log;
  };
  auto stores_of = [&](const std::string& bind, const std::string& endpoints) {
    config::Config cfg;
    mt::ServerConfig(cfg, pki, served->port);
    EXPECT_FALSE(cfg.MergeYaml(
        "master_number: 4\nnode_ordinal: 0\nnode_address: 10.0.0.10\n"
        "secret_provider: {tolvoagent: {bind_address: '" + bind + "', access_key_id: " +
        mt::kMasterKey.AccessKeyID + ", secret_access_key: " + mt::kMasterKey.SecretAccessKey +
        ", endpoints: {" + endpoints + "}}}\n"));
    Out out;
    testcapture::FdCapture o(1), e(2);
    const auto stores = AgentRunMasterStores(cfg);
    out.log = o.Stop() + e.Stop();
    for (const auto& s : stores) {
      auto* multi = dynamic_cast<objectstore::MultiStore*>(s.get());
      std::string of;
      for (const auto& m : multi ? multi->Stores : std::vector<objectstore::ObjectStorePtr>{})
        of += (of.empty() ? "" : " ") + dynamic_cast<objectstore::RemoteStoreClient&>(*m).Endpoint;
      out.urls.push_back(of);
    }
    return out;
  };
  auto url = [](const std::string& hostport) { return "https://" + hostport + "/secret-store"; };

  // Listening on every address.
  const Out all = stores_of("",
                            "a: {ordinal: 0, static_address: 10.0.0.10}, "
                            "b: {ordinal: 1, static_address: 10.0.0.10}, "  // the node's address
                            "c: {ordinal: 1, static_address: '127.0.0.2', port: " + port + "}, "
                            "d: {ordinal: 3, static_address: 'localhost'}, "
                            "e: {ordinal: 3, static_address: '127.0.0.1', port: 9}");  // another
  EXPECT_EQ((std::vector<std::string>{
                url("127.0.0.1:" + port) + " " + url("10.0.0.10:" + port), "", "",
                url("127.0.0.1:9")}),
            all.urls);
  for (const char* named : {"endpoint b (10.0.0.10:", "endpoint c (127.0.0.2:",
                            "endpoint d (localhost:", "the discovery record's address (10.0.0.10:"})
    EXPECT_NE(std::string::npos, all.log.find(named)) << named << " in " << all.log;
  EXPECT_NE(std::string::npos, all.log.find("this master's own secret store server")) << all.log;

  // Listening at one loopback address: the others on the host are other masters' servers.
  const Out one = stores_of("127.0.0.11",
                            "b: {ordinal: 1, static_address: '127.0.0.12', port: " + port + "}, "
                            "c: {ordinal: 2, static_address: '127.0.0.11', port: " + port + "}, "
                            "d: {ordinal: 3, static_address: 10.0.0.10}");
  // (Master 2's record names the node's address, where this server does not listen.)
  EXPECT_EQ((std::vector<std::string>{url("127.0.0.1:" + port), url("127.0.0.12:" + port),
                                      url("10.0.0.10:" + port), url("10.0.0.10:" + port)}),
            one.urls);
  EXPECT_NE(std::string::npos, one.log.find("endpoint c (127.0.0.11:")) << one.log;
  EXPECT_EQ(std::string::npos, one.log.find("endpoint b")) << one.log;
}

}  // namespace
}  // namespace cluster_time_test
}  // namespace tolvo::secrets
