// A lone master and a worker on one directory store, whole secret passes, the master's clock
// moved against the right time: what the time service says decides what the master may do.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/node/secrets/test/support.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::secrets {
namespace lone_master_test {
namespace {

using namespace std::chrono_literals;
using testing::MakeConfig;
using testing::TempDir;
using TS = TimeService::State;

const lib::clock::SystemTime kT = std::chrono::system_clock::from_time_t(1714557600);
constexpr auto kTenYears = std::chrono::hours(24 * 3652);

struct Node {
  TempDir safe;
  testing::PassFakes f;
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<Controller> c;
};

size_t CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// A time in seconds since 1970 (failures print it as a number).
template <typename TimePoint>
int64_t Secs(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

class LoneMaster : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // A new cluster: empty store, nothing installed, clocks at kT.
  void Reset() {
    for (const std::string& dir : {store_dir_.path(), master_.safe.path(), worker_.safe.path()})
      ASSERT_EQ(0, testing::Shell("rm -rf '" + dir + "'/*").status);
    truth_.Set(kT);
    service_ = TS::kSynchronised;
    measured_.reset();
    Build(master_, true);
    Build(worker_, false);
  }
  void Build(Node& n, bool master) {
    n.f.clock.Set(kT);
    n.cfg = MakeConfig(master ? testing::MasterYaml(0, n.safe.path(), "master_number: 1\n" + extra_)
                              : "cluster: {name: demo}\ntolvo: {fixed: {safe_config_dir: " +
                                    n.safe.path() + "}}\n");
    ControllerSeams seams;
    n.f.Bind(seams);
    seams.pass.keys.clock = &n.f.clock;  // certificates made and judged at the node's time
    seams.config = n.cfg;
    seams.open_store = [this](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      return objectstore::ObjectStorePtr(store_);
    };
    // chronyd as it reports this master's clock against the right time.
    seams.pass.time_service = [this, &n] {
      if (measured_) {
        return ParseChronyTracking(Tracking(*measured_), n.f.clock.Now(),
                                   std::chrono::duration_cast<lib::clock::Duration>(5min));
      }
      TimeService ts;
      ts.state = service_;
      ts.detail = "chronyd (test)";
      if (service_ == TS::kSynchronised) ts.offset = ClockDifference(n.f.clock.Now(), truth_.Now());
      return ts;
    };
    n.c = std::make_unique<Controller>(exe::Context(), seams);
  }
  Error Pass(Node& n) {
    testcapture::FdCapture quiet(1);
    Error e = n.c->UpdateAndRestartAllOnChange("node", "sha", "unused", n.f.clock.Now());
    n.f.clock.Advance(30s);
    return e;
  }
  // A pass of the master, then one of the worker; the right time moves on with them.
  void PassBoth() {
    (void)Pass(master_);
    (void)Pass(worker_);
    truth_.Advance(30s);
  }
  std::string CA(Node& n) {
    auto files = ReadInstalled(n.safe / "current");
    return files ? EntryOf(*files, "ca.crt") : std::string();
  }
  std::string Ready(Node& n) { return n.f.conds.Table().at(conditions::kAgentReady).Status; }
  std::string Reason(Node& n) { return n.f.conds.Table().at(conditions::kAgentReady).Reason; }
  size_t Packages() { return store_->ListObjects("data/master/master-").objects.size(); }
  std::string NodeCA() {
    auto files = ExtractTgz(store_->GetObject("data/node/node.tgz").content);
    return files ? EntryOf(*files, "ca.crt") : std::string();
  }
  // The cluster comes up on one CA: the master makes it, the worker installs it.
  void Up() {
    for (int p = 0; p < 2; ++p) PassBoth();
    ca_ = CA(master_);
    ASSERT_FALSE(ca_.empty());
    ASSERT_EQ(ca_, CA(worker_));
    ASSERT_EQ("True", Ready(master_));
    ASSERT_EQ("True", Ready(worker_));
    ASSERT_EQ(1u, Packages());
  }

  // What chronyc writes of a chronyd that last measured the clock at `at` and found it right
  // (a 64 s poll), as its 4.3 release writes it.
  static std::string Tracking(lib::clock::SystemTime at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tm);
    return std::string("Reference ID    : C0000201 (192.0.2.1)\n"
                       "Stratum         : 3\n"
                       "Ref time (UTC)  : ") +
           when +
           "\n"
           "System time     : 0.000002096 seconds fast of NTP time\n"
           "Last offset     : +0.000000010 seconds\n"
           "RMS offset      : 0.000000617 seconds\n"
           "Frequency       : 0.042 ppm slow\n"
           "Residual freq   : +0.002 ppm\n"
           "Skew            : 0.503 ppm\n"
           "Root delay      : 0.000006870 seconds\n"
           "Root dispersion : 0.000000857 seconds\n"
           "Update interval : 64.2 seconds\n"
           "Leap status     : Normal\n";
  }

  TempDir store_dir_;
  std::shared_ptr<objectstore::FSLocalStore> store_ =
      std::make_shared<objectstore::FSLocalStore>(store_dir_.path());
  lib::clock::FakeClock truth_;
  TS service_ = TS::kSynchronised;
  // Set: the time service is chronyd's report, read at the master's clock, of its last
  // measurement at that time.
  std::optional<lib::clock::SystemTime> measured_;
  Node master_, worker_;
  std::string ca_;
  std::string extra_;  // more of the master's configuration
};

// Ten years ahead for four passes (longer than the grace, here none), the time service either
// saying so or not synchronised: the CA looks expired at the master's clock, and nothing is
// replaced; once the clock is right, master and worker are True on the CA of before within three
// passes.
TEST_F(LoneMaster, TenYearsAheadForFourPassesThenRightKeepsTheCA) {
  for (const auto& [during, reason] : {std::pair{TS::kSynchronised, kClockSkew},
                                      std::pair{TS::kUnsynchronised, kClockUnverified}}) {
    SCOPED_TRACE(reason);
    Reset();
    Up();
    service_ = during;
    master_.f.clock.Set(truth_.Now() + kTenYears);
    for (int p = 0; p < 4; ++p) {
      PassBoth();
      EXPECT_EQ(ca_, CA(master_)) << p;
      EXPECT_EQ(ca_, CA(worker_)) << p;
      EXPECT_EQ(ca_, NodeCA()) << p;
      EXPECT_EQ(1u, Packages()) << p;
      EXPECT_EQ(reason, Reason(master_)) << p;
      EXPECT_EQ("True", Ready(worker_)) << p;
    }
    master_.f.clock.Set(truth_.Now());
    service_ = TS::kSynchronised;
    for (int p = 0; p < 3 && (Ready(master_) != "True" || Ready(worker_) != "True"); ++p)
      PassBoth();
    EXPECT_EQ("True", Ready(master_));
    EXPECT_EQ("True", Ready(worker_));
    EXPECT_EQ(ca_, CA(master_));
    EXPECT_EQ(ca_, CA(worker_));
    EXPECT_EQ(ca_, NodeCA());
    EXPECT_EQ(1u, Packages());
  }
}

// A new cluster's lone master makes its first CA at a clock ahead of the right time with
// nothing to compare it with (one master, a directory store that shows no clock, a time service
// not synchronised or not known): the cluster comes up, and since this clock may be the wrong
// one, the CA and every certificate of the package start a week before it, with the default
// bound. So the worker at the right time takes the package at once, and once the master's clock
// is set right its own CA is valid there: True on it, no package more. The CA keeps its ten
// years but for that week and the bound. A clock the time service vouches for dates the
// package as before: the bound and the certificates' own hour before it.
TEST_F(LoneMaster, AFirstCAMadeAtAClockNothingVouchesForIsValidOnceTheClockIsRight) {
  struct Row {
    const char* what;
    TS service;
    lib::clock::Duration ahead;
    const char* extra;
  };
  const Row rows[] = {
      {"not synchronised, 3h ahead", TS::kUnsynchronised, 3h, ""},
      {"not synchronised, 3h ahead, a bound of 3h", TS::kUnsynchronised, 3h,
       "cluster_ca_max_clock_skew: 3h\n"},
      // A real-time clock kept in local time read as UTC, at UTC+14.
      {"unknown, 14h ahead", TS::kUnknown, 14h, ""},
      {"not synchronised, 6 days ahead", TS::kUnsynchronised, 24h * 6, ""},
      {"synchronised and right", TS::kSynchronised, 0h, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    extra_ = r.extra;
    Reset();
    service_ = r.service;
    const lib::clock::SystemTime made_at = truth_.Now() + r.ahead;
    master_.f.clock.Set(made_at);
    for (int p = 0; p < 2; ++p) PassBoth();
    const std::string ca = CA(master_);
    ASSERT_FALSE(ca.empty());
    EXPECT_EQ(1u, Packages());
    EXPECT_EQ("True", Ready(master_));
    EXPECT_EQ("True", Ready(worker_));
    EXPECT_EQ(ca, CA(worker_));
    auto files = ReadInstalled(master_.safe / "current");
    ASSERT_TRUE(files);
    size_t certs = 0;
    for (const auto& [name, content] : *files) {
      if (!name.ends_with(".crt")) continue;
      auto cert = gencert::ParseCertificatePEM(content);
      ASSERT_TRUE(cert) << name;
      ++certs;
      if (r.service == TS::kSynchronised) {
        EXPECT_EQ(Secs(made_at - 1h - 5min), Secs(cert->NotBefore())) << name;
      } else {
        EXPECT_LE(Secs(cert->NotBefore()), Secs(made_at - 24h * 7)) << name;
        EXPECT_GE(Secs(cert->NotBefore()), Secs(made_at - 24h * 7 - 3h - 1h - 1min)) << name;
        // Ten years (3650 days) from its issue but for the week and the bound.
        EXPECT_GE(Secs(cert->NotAfter()), Secs(made_at + 24h * (3650 - 7) - 3h - 1min)) << name;
      }
    }
    EXPECT_LE(3u, certs);
    master_.f.clock.Set(truth_.Now());
    for (int p = 0; p < 2; ++p) PassBoth();
    EXPECT_EQ(ca, CA(master_));
    EXPECT_EQ(ca, CA(worker_));
    EXPECT_EQ(1u, Packages());
    const auto& cond = master_.f.conds.Table().at(conditions::kAgentReady);
    EXPECT_EQ("True", cond.Status) << cond.Message;
    EXPECT_EQ("True", Ready(worker_));
  }
  extra_.clear();
}

// A master renamed (cluster.name no longer the CA's cluster) stays True on the CA and says so in
// its condition's message, naming both names.
TEST_F(LoneMaster, AMasterSaysItsCANamesAnotherCluster) {
  Up();
  master_.cfg->SetMerge("cluster.name", lib::value::Value("renamed"));
  PassBoth();
  const auto& cond = master_.f.conds.Table().at(conditions::kAgentReady);
  EXPECT_EQ("True", cond.Status) << cond.Message;
  EXPECT_NE(std::string::npos,
            cond.Message.find("names the cluster \"demo\", not cluster.name \"renamed\""))
      << cond.Message;
  EXPECT_EQ(ca_, CA(master_));
  master_.cfg->SetMerge("cluster.name", lib::value::Value("demo"));
  PassBoth();
  EXPECT_EQ(std::string::npos,
            master_.f.conds.Table().at(conditions::kAgentReady).Message.find("names the cluster"));
}

// chronyd follows a wrong source ten years ahead and says synchronised, offset microseconds;
// the clock was stepped there (its steady clock ran on). For longer than the grace (here none),
// the CA looks expired at a time the service vouches for; the master saw its clock jump since it
// last saw the CA valid: nothing is replaced, and it says so (ClockSkew, the jump, the mark to
// remove by hand). Once the clock and the source are right, all True on the CA of before.
TEST_F(LoneMaster, ASynchronisedServiceTenYearsAheadNeverReplacesTheCA) {
  Up();
  PassBoth();  // the mark of a CA seen valid
  master_.f.clock.Step(master_.f.clock.Now() + kTenYears);
  const auto right = truth_.Now();
  truth_.Set(master_.f.clock.Now());  // the source chronyd follows
  for (int p = 0; p < 4; ++p) {
    PassBoth();
    truth_.Set(master_.f.clock.Now());
    EXPECT_EQ(ca_, CA(master_)) << p;
    EXPECT_EQ(ca_, CA(worker_)) << p;
    EXPECT_EQ(ca_, NodeCA()) << p;
    EXPECT_EQ(1u, Packages()) << p;
    EXPECT_EQ(kClockSkew, Reason(master_)) << p;
    const std::string& message = master_.f.conds.Table().at(conditions::kAgentReady).Message;
    EXPECT_NE(std::string::npos, message.find("jumped 3652d0h0m0s ahead of")) << message;
    EXPECT_NE(std::string::npos, message.find(std::string(kClockMarkFile))) << message;
    EXPECT_EQ("True", Ready(worker_)) << p;
  }
  master_.f.clock.Step(right + 2min);
  truth_.Set(master_.f.clock.Now());
  for (int p = 0; p < 3 && (Ready(master_) != "True" || Ready(worker_) != "True"); ++p) PassBoth();
  EXPECT_EQ("True", Ready(master_));
  EXPECT_EQ("True", Ready(worker_));
  EXPECT_EQ(ca_, CA(master_));
  EXPECT_EQ(ca_, CA(worker_));
  EXPECT_EQ(1u, Packages());
}

// The clock stepped by hand ten years ahead: chronyd still reports its last measurement from
// before the step, synchronised with an offset of microseconds. Its age at the stepped clock
// says it vouches for nothing: the master replaces nothing for four passes (longer than the
// grace) and says why; once the clock is right and measured again, all True on the same CA.
TEST_F(LoneMaster, AClockSteppedByHandIsNotVouchedForByChronysLastMeasurement) {
  Up();
  measured_ = truth_.Now();
  master_.f.clock.Set(truth_.Now() + kTenYears);
  for (int p = 0; p < 4; ++p) {
    PassBoth();
    EXPECT_EQ(ca_, CA(master_)) << p;
    EXPECT_EQ(ca_, CA(worker_)) << p;
    EXPECT_EQ(ca_, NodeCA()) << p;
    EXPECT_EQ(1u, Packages()) << p;
    EXPECT_EQ(kClockUnverified, Reason(master_)) << p;
    const std::string& message = master_.f.conds.Table().at(conditions::kAgentReady).Message;
    EXPECT_NE(std::string::npos, message.find("the clock was set since chronyd measured it"))
        << message;
  }
  master_.f.clock.Set(truth_.Now());
  for (int p = 0; p < 3 && (Ready(master_) != "True" || Ready(worker_) != "True"); ++p) {
    measured_ = truth_.Now();
    PassBoth();
  }
  EXPECT_EQ("True", Ready(master_));
  EXPECT_EQ("True", Ready(worker_));
  EXPECT_EQ(ca_, CA(master_));
  EXPECT_EQ(ca_, CA(worker_));
  EXPECT_EQ(1u, Packages());
}

// A package made while a clock was ten years ahead (by a release that let it) sorts above the
// CA in force and is in node.tgz: at the cluster's time its CA is not valid yet, so it is set
// aside (one warning naming it), the package in force goes up again above it (so that it never
// comes into force on its day), and master and worker are back on the CA in force.
TEST_F(LoneMaster, APackageFromAClockAheadGivesWay) {
  Up();
  lib::clock::FakeClock ahead(truth_.Now() + kTenYears);
  gencert::FactorySeams keys = testing::PooledKeys();
  keys.clock = &ahead;
  auto future = gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*master_.cfg), keys);
  ASSERT_TRUE(future) << future.error().Text();
  const std::string name = MasterSecretPackageName(ahead.Now());
  ASSERT_FALSE(store_->PutObject("data/master/" + name, *future, truth_.Now()));
  auto files = ExtractTgz(*future);
  ASSERT_TRUE(files);
  ASSERT_FALSE(store_->PutObject("data/node/node.tgz", EntryOf(*files, "node.tgz"), truth_.Now()));

  testcapture::StderrCapture log;
  for (int p = 0; p < 3; ++p) PassBoth();
  const std::string text = log.Stop();
  EXPECT_EQ(1u, CountLines(text, "WARN: Master package " + name + " is set aside")) << text;
  EXPECT_EQ(ca_, CA(master_));
  EXPECT_EQ(ca_, NodeCA());
  EXPECT_EQ(ca_, CA(worker_));
  EXPECT_EQ("True", Ready(master_));
  EXPECT_EQ("True", Ready(worker_));
  // Nothing is deleted, no CA is made: the package in force again, above the one set aside.
  const auto listed = store_->ListObjects("data/master/master-").objects;
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("data/master/" + RepairedPackageName(name), listed.back().Name);
  EXPECT_EQ(ca_, EntryOf(*ExtractTgz(store_->GetObject(listed.back().Name).content), "ca.crt"));
  EXPECT_EQ(1u, CountLines(text, "is published again above it")) << text;
}

// The cluster moved on to a newer CA; then the time service alone says this master's clock is
// 300 days fast (a wrong reference): at that time the newer CA is not valid yet, and the older
// package is. One clock is a reason to stop, never to move the master back to the older CA.
TEST_F(LoneMaster, OneClockAloneNeverMovesTheMasterToAnotherCA) {
  Up();
  const auto later = truth_.Now() + std::chrono::hours(24 * 400);
  lib::clock::FakeClock at_later(later);
  gencert::FactorySeams keys = testing::PooledKeys();
  keys.clock = &at_later;
  auto newer = gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*master_.cfg), keys);
  ASSERT_TRUE(newer) << newer.error().Text();
  ASSERT_FALSE(store_->PutObject("data/master/" + MasterSecretPackageName(later), *newer, later));
  for (Node* n : {&master_, &worker_}) n->f.clock.Set(later);
  truth_.Set(later);
  for (int p = 0; p < 2; ++p) PassBoth();
  const std::string ca2 = CA(master_);
  ASSERT_NE(ca_, ca2);
  ASSERT_EQ(ca2, NodeCA());

  truth_.Set(master_.f.clock.Now() - std::chrono::hours(24 * 300));
  for (int p = 0; p < 3; ++p) {
    PassBoth();
    EXPECT_EQ(ca2, CA(master_)) << p;
    EXPECT_EQ(ca2, NodeCA()) << p;
    EXPECT_EQ(ca2, CA(worker_)) << p;
    EXPECT_EQ(kClockSkew, Reason(master_)) << p;
  }
  truth_.Set(master_.f.clock.Now());
  for (int p = 0; p < 3 && Ready(master_) != "True"; ++p) PassBoth();
  EXPECT_EQ("True", Ready(master_));
  EXPECT_EQ(ca2, CA(master_));
  EXPECT_EQ(2u, Packages());
}

// A clock two days behind the CA for ten passes: the time service cannot say (unknown) or says
// it is behind. No line advises deleting or replacing the package, nothing is published, and at
// most two ERROR lines are written.
TEST_F(LoneMaster, AClockTwoDaysBehindForTenPassesStaysQuietAndTruthful) {
  for (const TS during : {TS::kUnknown, TS::kSynchronised}) {
    SCOPED_TRACE(during == TS::kUnknown ? "unknown" : "synchronised");
    Reset();
    Up();
    service_ = during;
    master_.f.clock.Set(truth_.Now() - std::chrono::hours(48));
    testcapture::StderrCapture log;
    for (int p = 0; p < 10; ++p) PassBoth();
    const std::string text = log.Stop();
    EXPECT_GE(2u, CountLines(text, "ERROR:")) << text;
    // A good CA whose time has not come at this clock: no word of repair.
    for (const char* advice : {"delete", "Put a good copy", "make a new one", "NEW CLUSTER CA",
                               "behind the cluster CA", "repair"}) {
      EXPECT_EQ(0u, CountLines(text, advice)) << advice << "\n" << text;
    }
    EXPECT_EQ(1u, Packages());
    EXPECT_EQ(ca_, CA(master_));
    EXPECT_EQ(ca_, CA(worker_));
    if (during == TS::kSynchronised) EXPECT_EQ(kClockSkew, Reason(master_));
    EXPECT_EQ("False", Ready(master_))
        << master_.f.conds.Table().at(conditions::kAgentReady).Message;
  }
}

}  // namespace
}  // namespace lone_master_test
}  // namespace tolvo::secrets
