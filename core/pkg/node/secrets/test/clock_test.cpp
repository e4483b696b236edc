// The cluster's time as one master judges it, the time service's output as chrony writes it,
// and the clock a remote store's replies show.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/pkg/object-store/remote_client.h"
#include "core/pkg/node/secret-provider/test/masters_fixture.h"
#include "core/pkg/node/secrets/clocks.h"
#include "core/pkg/node/secrets/secrets.h"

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

TEST(ChronyTracking, ParsedAsChronyDocumentsIt) {
  const std::string synced =
      "Reference ID    : CB00710F (203.0.113.15)\n"
      "Stratum         : 3\n"
      "Ref time (UTC)  : Fri Jan 27 09:49:17 2017\n"
      "System time     : 0.000006523 seconds slow of NTP time\n"
      "Last offset     : -0.000006747 seconds\n"
      "Leap status     : Normal\n";
  const std::string fast =
      "Reference ID    : CB00710F (203.0.113.15)\n"
      "System time     : 315532800.000000000 seconds fast of NTP time\n"
      "Leap status     : Normal\n";
  const std::string unsynced =
      "Reference ID    : 00000000 ()\n"
      "Stratum         : 0\n"
      "System time     : 0.000000000 seconds fast of NTP time\n"
      "Leap status     : Not synchronised\n";
  struct Row {
    const char* what;
    std::string out;
    TS want;
    lib::clock::Duration offset;
  };
  const std::vector<Row> rows = {
      {"synchronised", synced, TS::kSynchronised, -6523ns},
      {"synchronised, ten years fast", fast, TS::kSynchronised, 315532800s},
      {"not synchronised", unsynced, TS::kUnsynchronised, {}},
      {"CRLF lines", "Reference ID : 0A000001 ()\r\nSystem time : 1.5 seconds fast of NTP time\r\n"
                     "Leap status : Normal\r\n",
       TS::kSynchronised, 1500ms},
      {"its own clock only (local)", "Reference ID : 7F7F0101 ()\nSystem time : 0.0 seconds "
                                      "fast of NTP time\nLeap status : Normal\n",
       TS::kUnsynchronised, {}},
      {"no leap status", "Reference ID : 0A000001 ()\nSystem time : 1 seconds fast of NTP time\n",
       TS::kUnknown, {}},
      {"a daemon that cannot be reached", "506 Cannot talk to daemon\n", TS::kUnknown, {}},
      {"an offset that is no number", "Reference ID : 0A000001 ()\nSystem time : 1e9999 seconds "
                                      "fast of NTP time\nLeap status : Normal\n",
       TS::kUnknown, {}},
      {"a negative offset", "Reference ID : 0A000001 ()\nSystem time : -5 seconds fast of NTP "
                            "time\nLeap status : Normal\n",
       TS::kUnknown, {}},
      {"an offset beyond any clock", "Reference ID : 0A000001 ()\nSystem time : 99999999999 "
                                     "seconds fast of NTP time\nLeap status : Normal\n",
       TS::kUnknown, {}},
      {"an unknown direction", "Reference ID : 0A000001 ()\nSystem time : 5 seconds sideways of "
                               "NTP time\nLeap status : Normal\n",
       TS::kUnknown, {}},
      {"empty", "", TS::kUnknown, {}},
  };
  for (const auto& r : rows) {
    const TimeService ts = ParseChronyTracking(r.out);
    EXPECT_EQ(r.want, ts.state) << r.what << ": " << ts.detail;
    if (r.want == TS::kSynchronised) EXPECT_EQ(r.offset, ts.offset) << r.what;
    EXPECT_FALSE(ts.detail.empty()) << r.what;
  }
  // Hostile output: long lines, many lines, and the fields far beyond the limit are not read.
  std::string big(2 * kMaxTrackingBytes, 'x');
  big += "\nReference ID : 0A000001 ()\nSystem time : 1 seconds fast of NTP time\nLeap status : "
         "Normal\n";
  EXPECT_EQ(TS::kUnknown, ParseChronyTracking(big).state);
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "Leap status : Normal\n";
  EXPECT_EQ(TS::kUnknown, ParseChronyTracking(lines).state);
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

}  // namespace
}  // namespace cluster_time_test
}  // namespace tolvo::secrets
