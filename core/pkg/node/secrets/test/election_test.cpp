// Three masters elect one package through the secret store as a cluster runs it: each master's
// secret pass talks to its own agent store server (loopback HTTPS) over its own directory
// store, and the servers keep each other in step through their resync filters. The masters'
// passes run on threads; between two election rounds every master waits until all masters that
// still retry have reached their sleep and the stores have settled, so each round sees what the
// previous one wrote everywhere.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/pkg/gencert/gencert.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/secret-provider/test/masters_fixture.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/node/secrets/test/support.h"
#include "core/pkg/utils/files.h"
#include "lib/clock/fake.h"

namespace tolvo::secrets {
namespace {

namespace mt = secretprovider::mastertest;
using namespace std::chrono_literals;
using testing::MakeConfig;
using testing::MasterYaml;
using testing::TempDir;

struct Node {
  TempDir safe;
  lib::clock::FakeClock clock;
  lib::clock::FakeSleeper sleeper{&clock};
  lib::clock::FakeRng rng;
  conditions::Conditions conds{&clock};
  lib::metrics::Registry registry;
  metrics::Metrics metrics{registry};
  testing::RecordedComponents components;
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<Controller> controller;
  std::vector<Error> results;     // one per pass
  bool wrote_this_round = false;  // by the pass's thread
};

// Calls `before_write` ahead of every write to the store it wraps.
class WatchedStore : public objectstore::FilterObjectStore {
 public:
  WatchedStore(objectstore::ObjectStorePtr s, std::function<void()> before_write)
      : FilterObjectStore(std::move(s)), before_write_(std::move(before_write)) {}
  Error PutObject(std::string_view name, std::string content, objectstore::TimePoint t) override {
    before_write_();
    return FilterObjectStore::PutObject(name, std::move(content), t);
  }
  std::vector<Error> PutObjects(std::vector<objectstore::PutRequest> puts) override {
    before_write_();
    return FilterObjectStore::PutObjects(std::move(puts));
  }

 private:
  std::function<void()> before_write_;
};

class Election : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new mt::Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    for (auto& x : m_) {
      x.Up(*pki_, -1);
      ASSERT_TRUE(x.server);
    }
    for (int i = 0; i < 3; ++i) ports_[i] = m_[i].server->port;
    for (int i = 0; i < 3; ++i) {
      mt::Wire(m_, i, *pki_, ports_, {});
      m_[i].filter->StartResyncProcess();
    }
  }

  // Master i of the cluster, its clock at t.
  void Make(int i, lib::clock::SystemTime t, const std::string& extra = "", bool ipv6 = false) {
    Node& n = nodes_[i];
    n.clock.Set(t);
    n.cfg = MakeConfig(ipv6 ? testing::MasterYamlV6(i, n.safe.path())
                            : MasterYaml(i, n.safe.path(), extra));
    ControllerSeams seams;
    seams.pass.clock = &n.clock;
    seams.pass.sleeper = &n.sleeper;
    seams.pass.rng = &n.rng;
    seams.pass.conditions = &n.conds;
    seams.pass.keys = testing::PooledKeys();
    seams.config = n.cfg;
    seams.open_store =
        [this, i, port = ports_[i]](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      return objectstore::ObjectStorePtr(
          std::make_shared<WatchedStore>(mt::Client(*pki_, port), [this, i] { BeforeWrite(i); }));
    };
    seams.components = n.components.Bind();
    seams.metrics = &n.metrics;
    n.controller = std::make_unique<Controller>(exe::Context(), seams);
  }

  static std::map<std::string, std::string> Held(mt::Master& x) {
    std::map<std::string, std::string> out;
    for (const auto& o : x.store->ListObjects("").objects) out[o.Name] = o.SHA256hash.substr(0, 8);
    return out;
  }
  // Every store holds the same objects with the same digests.
  bool Agree() {
    const auto first = Held(m_[0]);
    return Held(m_[1]) == first && Held(m_[2]) == first;
  }
  // The names whose copies differ between the stores, with each store's digest.
  std::string Disagreement() {
    std::map<std::string, std::string> held[3] = {Held(m_[0]), Held(m_[1]), Held(m_[2])};
    std::set<std::string> names;
    for (auto& h : held) {
      for (auto& [n, d] : h) names.insert(n);
    }
    std::string out;
    for (const auto& n : names) {
      auto at = [&](int i) { return held[i].count(n) ? held[i][n] : std::string("-"); };
      if (at(0) != at(1) || at(0) != at(2))
        out += "\n  " + n + ": " + at(0) + " " + at(1) + " " + at(2);
    }
    return out;
  }
  // No master is synchronising and the stores agree.
  bool Settled() {
    return testwait::WaitUntil([&] { return mt::Settled(m_) && Agree(); });
  }

  // The first write of master i in a round waits until every master of the round has read.
  void BeforeWrite(int i) {
    if (listed_ == nullptr || nodes_[i].wrote_this_round) return;
    nodes_[i].wrote_this_round = true;
    listed_->arrive_and_wait();
  }

  // One pass of each listed master, all at once, rounds in lockstep: in each round every master
  // still in its pass has read the store before any of them writes (each round ends with a
  // write of the status document at least), so masters that start together see the same store
  // however the threads are scheduled.
  void PassTogether(const std::vector<int>& who) {
    auto settle = [this]() noexcept { (void)Settled(); };
    std::barrier rounds(static_cast<std::ptrdiff_t>(who.size()), settle);
    std::barrier listed(static_cast<std::ptrdiff_t>(who.size()));
    listed_ = &listed;
    std::vector<std::thread> threads;
    for (int i : who) {
      nodes_[i].wrote_this_round = false;
      nodes_[i].sleeper.OnSleep([this, i, &rounds](int, lib::clock::Duration) {
        nodes_[i].wrote_this_round = false;
        rounds.arrive_and_wait();
      });
      threads.emplace_back([&, i] {
        Node& n = nodes_[i];
        n.results.push_back(n.controller->UpdateAndRestartAllOnChange(
            "master-" + std::to_string(i), "sha", "unused", n.clock.Now()));
        listed.arrive_and_drop();
        rounds.arrive_and_drop();
      });
    }
    for (auto& t : threads) t.join();
    listed_ = nullptr;
    ASSERT_TRUE(Settled()) << "the stores differ in" << Disagreement();
    for (int i : who) nodes_[i].clock.Advance(30s);
  }

  std::map<std::string, std::string> Installed(int i) {
    auto files = ReadInstalled(nodes_[i].safe / "current");
    return files ? *files : std::map<std::string, std::string>{};
  }
  // Equal installed sets, named by file only (the contents are keys).
  ::testing::AssertionResult SameInstalled(int a, int b) {
    const auto x = Installed(a), y = Installed(b);
    if (x == y) return ::testing::AssertionSuccess();
    std::string differ;
    for (const auto& [name, content] : x) {
      if (!y.count(name) || y.at(name) != content) differ += " " + name;
    }
    for (const auto& [name, content] : y) {
      if (!x.count(name)) differ += " " + name;
    }
    return ::testing::AssertionFailure()
           << "masters " << a << " and " << b << " differ in" << differ;
  }
  std::vector<std::string> Packages() {
    std::vector<std::string> out;
    for (const auto& o : m_[0].store->ListObjects("data/master/master-").objects)
      out.push_back(o.Name);
    return out;
  }

  std::barrier<>* listed_ = nullptr;  // during PassTogether
  static inline mt::Pki* pki_ = nullptr;
  mt::Master m_[3];
  int ports_[3] = {};
  Node nodes_[3];
};

const lib::clock::SystemTime kT =
    std::chrono::system_clock::from_time_t(1714557600);  // 2024-05-01T10:00:00Z

TEST_F(Election, SameSecondCandidatesSettleOnOnePackage) {
  for (int i = 0; i < 3; ++i) Make(i, kT);
  PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ(1u, nodes_[i].sleeper.Sleeps().size()) << i;  // candidate, then adoption
  }
  // Three candidates under one name: the stores kept one of them, everywhere.
  EXPECT_EQ((std::vector<std::string>{"data/master/master-2024-05-01-10-00-00.tgz"}), Packages());
  const auto installed = Installed(0);
  EXPECT_EQ(33u, installed.size());
  EXPECT_TRUE(SameInstalled(0, 1));
  EXPECT_TRUE(SameInstalled(0, 2));
  for (auto& x : m_)
    EXPECT_TRUE(installed.at("node.tgz") == x.store->GetObject("data/node/node.tgz").content);

  // The next pass changes nothing and restarts nothing.
  for (auto& n : nodes_) n.components.Take();
  PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << nodes_[i].results.back().Text();
    EXPECT_EQ(std::vector<std::string>{}, nodes_[i].components.Take()) << i;
  }
  EXPECT_EQ(1u, Packages().size());
}

TEST_F(Election, TheNewestCandidateWinsAndALateMasterAdoptsIt) {
  Make(0, kT);
  Make(1, kT + 5s);
  PassTogether({0, 1});
  EXPECT_EQ(2u, Packages().size());
  for (int i : {0, 1}) EXPECT_FALSE(nodes_[i].results.back()) << nodes_[i].results.back().Text();
  EXPECT_TRUE(SameInstalled(0, 1));
  // Master 1's candidate is newer: both installed it.
  auto newest = m_[0].store->GetObject("data/master/master-2024-05-01-10-00-05.tgz");
  ASSERT_FALSE(newest.err);
  EXPECT_TRUE(*ExtractTgz(newest.content) == Installed(0));

  Make(2, kT + 60s);
  PassTogether({2});
  EXPECT_FALSE(nodes_[2].results.back()) << nodes_[2].results.back().Text();
  EXPECT_EQ(0u, nodes_[2].sleeper.Sleeps().size());  // one round
  EXPECT_TRUE(SameInstalled(0, 2));
  EXPECT_EQ(2u, Packages().size());
  // Every master's record reached every area of every store.
  for (auto& x : m_) {
    for (const char* area : {"data/master", "data/node", "data/client"}) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(
            x.store
                ->GetObject(std::string(area) + "/discovery-master-" + std::to_string(i) + ".yaml")
                .err);
      }
    }
  }
  // Master 2's next pass knows the other two as peers.
  PassTogether({2});
  EXPECT_EQ((std::vector<std::string>{"10.0.0.10", "10.0.0.11", "10.0.0.12"}),
            nodes_[2].cfg->GetStringSlice("etcd_peer_addresses"));
}

// IPv6 masters, each spelling the addresses in its own way: the addresses are the same, so the
// masters agree on one package at once, and later passes repair nothing.
TEST_F(Election, IPv6MastersSpellingAddressesDifferentlyAgreeOnOnePackage) {
  for (int i = 0; i < 3; ++i) Make(i, kT + std::chrono::seconds(i), "", true);
  PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
  const auto installed = Installed(0);
  EXPECT_EQ(33u, installed.size());
  EXPECT_TRUE(SameInstalled(0, 1));
  EXPECT_TRUE(SameInstalled(0, 2));
  // The administrator's kubeconfig points at the first master, bracketed.
  EXPECT_NE(installed.at("config").find("server: https://[fd00::10]:443"), std::string::npos)
      << installed.at("config");
  const auto packages = Packages();
  for (int p = 0; p < 3; ++p) PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    for (const Error& e : nodes_[i].results) EXPECT_FALSE(e) << i << ": " << e.Text();
  }
  EXPECT_EQ(packages, Packages());  // no master made a repair
  EXPECT_EQ(3u, packages.size());   // the three candidates
  EXPECT_TRUE(SameInstalled(0, 1));
  EXPECT_TRUE(SameInstalled(0, 2));
  // The API server and etcd pairs name the addresses as addresses.
  auto cert = gencert::GetX509Certificate(std::make_shared<gencert::KeyPair>(gencert::KeyPair{
      "kube-apiserver", installed.at("kube-apiserver.key"), installed.at("kube-apiserver.crt")}));
  ASSERT_TRUE(cert);
  const auto sans = gencert::SubjectAltNamesFromCert(*cert);
  for (const char* a : {"fd00::10", "fd00::11", "fd00::12"})
    EXPECT_NE(std::find(sans.begin(), sans.end(), a), sans.end()) << a;
  // Every master knows the others as etcd peers, by address.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nodes_[i].cfg->GetStringSlice("etcd_peer_addresses").size(), 3u);
  }
}

TEST_F(Election, MastersWhoseConfigurationsDifferBackOffAndSayWhy) {
  Make(0, kT);
  Make(1, kT + 1s);  // their repairs get names of their own
  // Master 2 knows a fourth master address: the API server certificate it wants differs.
  Make(2, kT, "master_addresses_all: [10.0.0.10, 10.0.0.11, 10.0.0.12, 10.0.0.13]\n");
  constexpr int kPasses = 8;
  for (int p = 0; p < kPasses; ++p) PassTogether({0, 1, 2});
  // Each pass ended within its round limit, and the store did not fill with packages.
  for (auto& n : nodes_) EXPECT_LE(n.sleeper.Calls(), kPasses * kMaxElectionRounds);
  // Two candidate names, one repair by master 2 and one by each of the others, and one more
  // repair once the back-off ended (without it: a package or more every pass).
  EXPECT_LE(Packages().size(), 6u) << ::testing::PrintToString(Packages());
  int reported = 0;
  for (auto& n : nodes_) {
    for (const Error& e : n.results) {
      if (e && e.Text().find("the masters' configurations differ") != std::string::npos) ++reported;
    }
  }
  EXPECT_GE(reported, 3);
  // Which side backs off depends on which candidate the stores kept; one side does, and longer
  // each time.
  int longest = 0;
  for (auto& n : nodes_) longest = std::max(longest, n.controller->Election().backoff_passes);
  EXPECT_GE(longest, 2);
  // Masters 0 and 1 agree with each other and install the same files.
  EXPECT_TRUE(SameInstalled(0, 1));
}

}  // namespace
}  // namespace tolvo::secrets
