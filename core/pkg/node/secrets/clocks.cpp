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

constexpr std::chrono::seconds kChronyLimit{10};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool Within(Duration d, Duration bound) { return d <= bound && d >= -bound; }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// "<seconds> seconds fast|slow of NTP time" as this clock minus the reference; none when the
// text is not that or the number is out of any clock's range.
std::optional<Duration> SystemTimeOffset(std::string_view v) {
  const size_t space = v.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 32) return std::nullopt;
  const std::string number(v.substr(0, space));
  for (char c : number) {
    if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  }
  char* end = nullptr;
  const double secs = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !std::isfinite(secs) || secs > 9e9)
    return std::nullopt;
  const std::string_view rest = v.substr(space + 1);
  const auto nanos = Duration(static_cast<int64_t>(secs * 1e9));
  if (rest == "seconds fast of NTP time") return nanos;
  if (rest == "seconds slow of NTP time") return -nanos;
  return std::nullopt;
}

}  // namespace

TimeService ParseChronyTracking(std::string_view out) {
  if (out.size() > kMaxTrackingBytes) out = out.substr(0, kMaxTrackingBytes);
  std::map<std::string, std::string, std::less<>> fields;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    if (key != "Reference ID" && key != "System time" && key != "Leap status") continue;
    fields.emplace(std::string(key), std::string(Trim(line.substr(colon + 1))));
  }
  TimeService ts;
  const auto leap = fields.find("Leap status");
  const auto ref = fields.find("Reference ID");
  const auto sys = fields.find("System time");
  if (leap == fields.end() || ref == fields.end()) {
    ts.detail = "chronyc tracking gave no leap status or reference ID";
    return ts;
  }
  if (leap->second == "Not synchronised" || ref->second.starts_with("00000000")) {
    ts.state = TimeService::State::kUnsynchronised;
    ts.detail = "chronyd is not synchronised (leap status: " + leap->second + ")";
    return ts;
  }
  if (ref->second.starts_with("7F7F0101")) {
    // "local" in chrony.conf: chronyd serves its own clock, which vouches for nothing.
    ts.state = TimeService::State::kUnsynchronised;
    ts.detail = "chronyd follows only its own clock (reference 7F7F0101, local)";
    return ts;
  }
  const auto offset = sys == fields.end() ? std::nullopt : SystemTimeOffset(sys->second);
  if (!offset) {
    ts.detail = "chronyc tracking gave no system time offset";
    return ts;
  }
  ts.state = TimeService::State::kSynchronised;
  ts.offset = *offset;
  ts.detail = "chronyd, synchronised to " + ref->second;
  return ts;
}

TimeService AskChrony(const exe::Context& ctx) {
  exe::Cmd cmd;
  cmd.Args = {"chronyc", "-n", "tracking"};
  auto res = ctx.ExecuteWithTimeout(cmd, kChronyLimit);
  if (res.Err) {
    TimeService ts;
    ts.detail = "chronyc tracking failed: " + res.Err.Text();
    return ts;
  }
  return ParseChronyTracking(res.Stdout);
}

std::string OffsetText(Duration own_minus_cluster) {
  const bool ahead = own_minus_cluster.count() >= 0;
  const int64_t n = ahead ? own_minus_cluster.count() : -own_minus_cluster.count();
  // The readings are good to about a second; a difference of a minute or more is said in
  // whole minutes, so that the text reads the same while the difference stays.
  constexpr int64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond;
  const int64_t shown = n >= kMinute ? (n + kMinute / 2) / kMinute * kMinute : n / kSecond * kSecond;
  return lib::gofmt::FormatDuration(shown) + (ahead ? " ahead of" : " behind");
}

ClusterTime JudgeClock(int64_t masters, int64_t own_ordinal,
                       const std::vector<ClockReading>& readings,
                       const std::function<TimeService()>& time_service, Duration bound) {
  std::map<int64_t, const ClockReading*> peers;  // one reading per other master
  const ClockReading* shared = nullptr;
  for (const auto& r : readings) {
    if (r.master < 0) {
      if (shared == nullptr) shared = &r;
    } else if (r.master != own_ordinal && r.master < masters) {
      peers.emplace(r.master, &r);
    }
  }
  ClusterTime out;
  if (masters > 1) {
    int64_t agree = 1;
    std::vector<std::string> agreeing;
    std::vector<Duration> offsets;
    for (const auto& [m, r] : peers) {
      offsets.push_back(r->offset);
      if (Within(r->offset, bound)) {
        ++agree;
        agreeing.push_back(r->source);
      }
    }
    if (2 * agree > masters) {
      out.verdict = ClusterTime::Verdict::kAgrees;
      out.against = Join(agreeing);
      return out;
    }
    if (!offsets.empty()) {
      std::sort(offsets.begin(), offsets.end());
      const Duration middle = offsets[offsets.size() / 2];
      std::vector<std::string> together;
      for (const auto& [m, r] : peers) {
        if (Within(r->offset - middle, bound)) together.push_back(r->source);
      }
      if (2 * static_cast<int64_t>(together.size()) > masters && !Within(middle, bound)) {
        out.verdict = ClusterTime::Verdict::kSkewed;
        out.by_masters = true;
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
    out.against = shared->source;
    return out;
  }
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
      if (out.Skewed()) out.offset = -ts.offset;
      out.against = ts.detail;
      return out;
    case TimeService::State::kUnsynchronised: out.against = ts.detail; return out;
    case TimeService::State::kUnknown:
      out.against = ts.detail.empty() ? "no time service was asked" : ts.detail;
      return out;
  }
  return out;
}

Error SkewError(const ClusterTime& t) {
  if (!t.Skewed()) return {};
  return conditions::WithReason(
      Error::New(Sprintf("This master's clock is %v the cluster's time (measured against %v); "
                         "it publishes no master package and replaces nothing until its clock "
                         "is right",
                         OffsetText(-t.offset), t.against)),
      kClockSkew);
}

Duration MaxClockSkew(const config::Config& cfg) {
  if (!cfg.IsSet(kMaxClockSkewKey)) return kDefaultMaxClockSkew;
  auto set = lib::registry::DecodeDuration(cfg.Get(kMaxClockSkewKey), kMaxClockSkewKey);
  if (!set) return kDefaultMaxClockSkew;
  return std::max<Duration>(Duration(*set), std::chrono::seconds(1));
}

}  // namespace tolvo::secrets
