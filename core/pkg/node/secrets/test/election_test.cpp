// Three masters elect one package through the secret store as a cluster runs it: each master's
// secret pass talks to its own agent store server (loopback HTTPS) over its own directory
// store, and the servers keep each other in step through their resync filters. The masters'
// passes run on threads; between two election rounds every master waits until all masters that
// still retry have reached their sleep and the stores have settled, so each round sees what the
// previous one wrote everywhere.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/pkg/gencert/gencert.h"
#include "core/cmd/seeder/agent_store_server.h"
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
  std::function<TimeService()> time_service;  // null: unknown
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

  // The store master i's agent opens: its own server's client (null: the default), and the
  // masters' own stores it asks before a first candidate (null: none, a store all share).
  struct Stores {
    std::function<objectstore::ObjectStorePtr()> store;
    std::function<std::vector<objectstore::ObjectStorePtr>()> masters;
  };

  // Master 0's stores as its agent reaches them, its own server (at own_port) first, then the
  // servers of masters 1 and 2; and each master's own store.
  Stores OwnServerFirst(int own_port) {
    const int ports[3] = {own_port, ports_[1], ports_[2]};
    auto over = [this, ports](std::vector<int> which) {
      std::vector<objectstore::ObjectStorePtr> members;
      for (int i : which) members.push_back(mt::Client(*pki_, ports[i]));
      return objectstore::ObjectStorePtr(
          std::make_shared<objectstore::MultiStore>(std::move(members), false));
    };
    return Stores{[over] {
                    return over({0, 1, 2});
                  },
                  [over] {
                    return std::vector{over({0}), over({1}), over({2})};
                  }};
  }

  // The store settings of master i as a master of an agent-run store has them: its own server
  // at 127.0.0.1 and the store's port (here each server's own), and an endpoint of each master
  // by its ordinal.
  void AgentRunStore(config::Config& cfg, int i) {
    mt::ServerConfig(cfg, *pki_, ports_[i]);
    lib::value::Map endpoints;
    for (int k = 0; k < 3; ++k) {
      endpoints["master" + std::to_string(k)] = lib::value::Value(lib::value::Map{
          {"ordinal", k}, {"static_address", "127.0.0.1"}, {"port", ports_[k]}});
    }
    cfg.SetMerge("secret_provider.tolvoagent",
                 lib::value::Value(lib::value::Map{
                     {"access_key_id", mt::kMasterKey.AccessKeyID},
                     {"secret_access_key", mt::kMasterKey.SecretAccessKey},
                     {"endpoints", lib::value::Value(std::move(endpoints))}}));
  }

  // Master i of the cluster, its clock at t. Unless told they share one store, the masters
  // each serve their own ("secret_provider.type: tolvoagent"), and a master's agent reaches
  // the stores as the node's configuration selects them, unless `stores` says otherwise.
  void Make(int i, lib::clock::SystemTime t, const std::string& extra = "", bool ipv6 = false,
            Stores stores = {}, bool agent_run = true) {
    Node& n = nodes_[i];
    n.clock.Set(t);
    n.cfg = MakeConfig(ipv6 ? testing::MasterYamlV6(i, n.safe.path())
                            : MasterYaml(i, n.safe.path(), extra));
    if (agent_run) AgentRunStore(*n.cfg, i);
    ControllerSeams seams;
    seams.pass.clock = &n.clock;
    seams.pass.sleeper = &n.sleeper;
    seams.pass.rng = &n.rng;
    seams.pass.conditions = &n.conds;
    seams.pass.keys = testing::PooledKeys();
    seams.pass.keys.clock = &n.clock;  // certificates are made and judged at the master's time
    seams.pass.time_service = n.time_service;
    seams.config = n.cfg;
    if (!stores.store) {
      stores.store = [cfg = n.cfg] {
        auto opened = secretprovider::GetObjectStore(exe::Context(), *cfg);
        EXPECT_TRUE(opened) << opened.error().Text();
        return opened ? *opened : objectstore::ObjectStorePtr();
      };
    }
    // Each master serves its own store: a first candidate needs a majority of them.
    if (!stores.masters) stores.masters = [cfg = n.cfg] { return AgentRunMasterStores(*cfg); };
    seams.open_store = [this, i, open = stores.store](
                           const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      return objectstore::ObjectStorePtr(
          std::make_shared<WatchedStore>(open(), [this, i] { BeforeWrite(i); }));
    };
    // Each master's store answers on that master's clock (the servers here share the
    // process's): the Date its replies carry is the master's, received at this master's.
    seams.open_master_stores = [this, i, open = stores.masters](const config::Config&) {
      std::vector<objectstore::ObjectStorePtr> out =
          open ? open() : std::vector<objectstore::ObjectStorePtr>{};
      for (size_t k = 0; k < out.size() && k < 3; ++k) {
        if (out[k]) {
          out[k] = std::make_shared<testing::DatedStore>(out[k], nodes_[k].clock, nodes_[i].clock,
                                                         true);
        }
      }
      return out;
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
  // Every store of the active masters holds the same objects with the same digests.
  bool Agree() {
    const auto first = Held(m_[active_.front()]);
    for (int i : active_) {
      if (Held(m_[i]) != first) return false;
    }
    return true;
  }
  // The names whose copies differ between the stores, with each store's digest.
  std::string Disagreement() {
    std::map<int, std::map<std::string, std::string>> held;
    std::set<std::string> names;
    for (int i : active_) {
      held[i] = Held(m_[i]);
      for (auto& [n, d] : held[i]) names.insert(n);
    }
    std::string out;
    for (const auto& n : names) {
      std::string line;
      std::set<std::string> seen;
      for (int i : active_) {
        const std::string d = held[i].count(n) ? held[i][n] : std::string("-");
        line += " " + d;
        seen.insert(d);
      }
      if (seen.size() > 1) out += "\n  " + n + ":" + line;
    }
    return out;
  }
  // No active master is synchronising (none in a run or with names waiting for one, read twice
  // with no run in between) and their stores agree.
  bool Settled() {
    auto read = [&] {
      std::vector<std::pair<bool, int64_t>> states;
      for (int i : active_) {
        auto st = m_[i].filter->ProcessStatus();
        states.emplace_back(st.Waiting && !st.Pending, st.ResyncCounter);
      }
      return states;
    };
    return testwait::WaitUntil([&] {
      const auto first = read();
      for (const auto& [waiting, runs] : first) {
        if (!waiting) return false;
      }
      return read() == first && Agree();
    });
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
  // What the masters published in every store, status documents left out (each master writes
  // its own every pass): name and digest.
  std::map<std::string, std::string> Published() {
    std::map<std::string, std::string> out;
    for (int i : active_) {
      for (const auto& [name, digest] : Held(m_[i])) {
        if (name.find("/status-master-agent-") == std::string::npos)
          out[std::to_string(i) + ":" + name] = digest;
      }
    }
    return out;
  }
  std::vector<std::string> Packages() {
    std::vector<std::string> out;
    for (const auto& o : m_[0].store->ListObjects("data/master/master-").objects)
      out.push_back(o.Name);
    return out;
  }

  std::barrier<>* listed_ = nullptr;     // during PassTogether
  std::vector<int> active_ = {0, 1, 2};  // the masters whose stores serve and synchronise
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

std::map<std::string, std::string> PackagesIn(objectstore::ObjectStore& store) {
  std::map<std::string, std::string> out;
  for (const auto& o : store.ListObjects("data/master").objects) {
    if (objectstore::IsMasterPackageName(o.Name)) out[o.Name] = o.SHA256hash;
  }
  return out;
}

std::string NodePackageCA(objectstore::ObjectStore& store) {
  auto files = ExtractTgz(store.GetObject("data/node/node.tgz").content);
  return files ? EntryOf(*files, "ca.crt") : std::string();
}

objectstore::ObjectStorePtr Over(std::vector<objectstore::ObjectStorePtr> members) {
  return std::make_shared<objectstore::MultiStore>(std::move(members), false);
}

// A master rebooted while its seeder still serves the emergency store: its agent's store lists
// that store first (its own endpoint at 127.0.0.1), then the other masters'. The emergency
// store's silence is never "no package": the cluster CA and every store's packages stay as they
// were. Once its persistent store is there, empty until its first synchronisation, a master
// with nothing installed waits (the other masters' stores hold the package), and installs the
// cluster's set once the synchronisation brought it.
TEST_F(Election, ARebootedMasterBehindTheEmergencyStoreKeepsTheClusterCA) {
  for (int i = 0; i < 3; ++i) Make(i, kT + std::chrono::seconds(i));
  PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(nodes_[i].results.back()) << nodes_[i].results.back().Text();
  const auto packages = PackagesIn(*m_[1].store);
  ASSERT_FALSE(packages.empty());
  const std::string ca = Installed(1).at("ca.crt");

  // Master 0 reboots: its safe directory is empty, and its seeder serves the emergency store,
  // kept in step with the other masters as the seeder does (not authoritative).
  m_[0].Stop();
  active_ = {1, 2};
  ASSERT_EQ(0, testing::Shell("rm -rf '" + nodes_[0].safe.path() + "'/*").status);
  auto emergency = std::make_shared<cmd::EmergencyInMemLocalObjectStore>();
  auto synced = std::make_shared<objectstore::ResyncFilterObjectStore>(emergency, -1s);
  synced->DistributedController.CurrentMasterOrdinal = 0;
  synced->DistributedController.LocalStoreAuthoritative = false;
  synced->DistributedController.PeerStores = {emergency, Over({mt::Client(*pki_, ports_[1])}),
                                              Over({mt::Client(*pki_, ports_[2])})};
  auto served = mt::Serve(*pki_, -1, synced);
  ASSERT_TRUE(served);
  synced->StartResyncProcess();
  // Its first synchronisation brought the other masters' status documents.
  ASSERT_TRUE(testwait::WaitUntil([&] {
    return !emergency->GetObject("data/master/status-master-agent-1.yaml").err &&
           !emergency->GetObject("data/master/status-master-agent-2.yaml").err;
  }));
  const int own_port = served->port;
  const Stores behind_emergency = OwnServerFirst(own_port);
  Make(0, nodes_[0].clock.Now(), "new_cluster_ca_grace_period: 120s\n", false, behind_emergency);
  for (int pass = 0; pass < 3; ++pass) PassTogether({0});
  PassTogether({1, 2});
  for (int i : {1, 2}) EXPECT_EQ(packages, PackagesIn(*m_[i].store)) << i;
  EXPECT_TRUE(PackagesIn(*emergency).empty());
  for (int i : {1, 2}) {
    EXPECT_FALSE(nodes_[i].results.back()) << nodes_[i].results.back().Text();
    EXPECT_EQ(ca, Installed(i).at("ca.crt")) << i;
    EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << i;
  }
  // The rebooted master read the package through the next endpoint: the cluster's own set.
  EXPECT_FALSE(nodes_[0].results.back()) << nodes_[0].results.back().Text();
  EXPECT_TRUE(SameInstalled(0, 1));
  // Its status document went to its own (emergency) store.
  EXPECT_FALSE(emergency->GetObject("data/master/status-master-agent-0.yaml").err);
  synced->StopResyncProcess();
  EXPECT_TRUE(synced->WaitResyncProcess(testwait::kPatience));

  // Persistent storage is there: the seeder serves a directory store that is empty until its
  // first synchronisation, and the master has nothing installed (rebooted again).
  served.reset();
  mt::Master own;
  own.Up(*pki_, -1);
  ASSERT_TRUE(own.server);
  auto& c = own.filter->DistributedController;
  c.CurrentMasterOrdinal = 0;
  c.PeerStores = {own.store, Over({mt::Client(*pki_, ports_[1])}),
                  Over({mt::Client(*pki_, ports_[2])})};
  const int dir_port = own.server->port;
  const Stores own_store = OwnServerFirst(dir_port);
  // With its set still installed it does not publish that set again over the cluster's
  // package (which may be newer than the set) while the other masters' stores hold one.
  Make(0, nodes_[0].clock.Now(), "new_cluster_ca_grace_period: 120s\n", false, own_store);
  for (int pass = 0; pass < 2; ++pass) {
    PassTogether({0});
    ASSERT_TRUE(nodes_[0].results.back());
    EXPECT_EQ(kWaitingForClusterCA, nodes_[0].conds.Table().at(conditions::kAgentReady).Reason);
  }
  EXPECT_TRUE(PackagesIn(*own.store).empty());
  for (int i : {1, 2}) EXPECT_EQ(packages, PackagesIn(*m_[i].store)) << i;

  ASSERT_EQ(0, testing::Shell("rm -rf '" + nodes_[0].safe.path() + "'/*").status);
  nodes_[0].results.clear();
  Make(0, nodes_[0].clock.Now(), "new_cluster_ca_grace_period: 120s\n", false, own_store);
  for (int pass = 0; pass < 6; ++pass) {
    PassTogether({0});
    ASSERT_TRUE(nodes_[0].results.back());
    EXPECT_EQ(kWaitingForClusterCA, nodes_[0].conds.Table().at(conditions::kAgentReady).Reason)
        << nodes_[0].results.back().Text();
  }
  EXPECT_TRUE(PackagesIn(*own.store).empty());
  EXPECT_TRUE(Installed(0).empty());
  for (int i : {1, 2}) EXPECT_EQ(packages, PackagesIn(*m_[i].store)) << i;

  own.filter->StartResyncProcess();
  ASSERT_TRUE(testwait::WaitUntil([&] { return PackagesIn(*own.store) == packages; }));
  PassTogether({0});
  EXPECT_FALSE(nodes_[0].results.back()) << nodes_[0].results.back().Text();
  EXPECT_TRUE(SameInstalled(0, 1));
  EXPECT_EQ(packages, PackagesIn(*m_[1].store));
}

// A new cluster of masters that each serve their own store: a master that hears from no other
// master's store waits however long it lasts (its own empty store is no majority); once the
// others are heard, every master makes its candidate after the grace period and they end with
// one CA.
TEST_F(Election, AgentRunStoresElectOneCAOnceAMajorityAnsweredForTheGracePeriod) {
  const std::string grace = "new_cluster_ca_grace_period: 120s\n";
  // A port nothing listens on: its store never answers.
  int dead = 0;
  {
    auto gone = mt::Serve(*pki_, -1, std::make_shared<objectstore::InMemStore>());
    ASSERT_TRUE(gone);
    dead = gone->port;
  }
  Make(0, kT, grace, false, Stores{nullptr, [this, dead] {
                                     return std::vector{mt::Client(*pki_, ports_[0]),
                                                        mt::Client(*pki_, dead),
                                                        mt::Client(*pki_, dead)};
                                   }});
  for (int pass = 0; pass < 8; ++pass) {
    PassTogether({0});
    ASSERT_TRUE(nodes_[0].results.back());
    EXPECT_EQ(kWaitingForClusterCA, nodes_[0].conds.Table().at(conditions::kAgentReady).Reason);
  }
  EXPECT_TRUE(Packages().empty());

  for (int i = 0; i < 3; ++i) Make(i, kT + 300s + std::chrono::seconds(i), grace);
  int passes = 0;
  while (Packages().empty() && passes < 10) {
    PassTogether({0, 1, 2});
    ++passes;
  }
  EXPECT_EQ(5, passes);  // 30 s a pass, 120 s of grace
  PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
  EXPECT_TRUE(SameInstalled(0, 1));
  EXPECT_TRUE(SameInstalled(0, 2));
  for (auto& x : m_) EXPECT_EQ(Installed(0).at("ca.crt"), NodePackageCA(*x.store));
}

// A TCP listener on 127.0.0.1 that never answers: it accepts connections and holds them open
// without a byte (`accepts`), or never accepts at all, its queue full, so that a connection
// never completes. Stops with the test (its loop polls a flag, at most 120 s).
class SilentListener {
 public:
  explicit SilentListener(bool accepts) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len));
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(0, listen(fd_, accepts ? 16 : 0));
    if (!accepts) {
      // The queue of a listener that never accepts, filled: later connections are not taken.
      for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
      }
      return;
    }
    thread_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + 120s;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
          const int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) fillers_.push_back(c);
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> fillers_;  // the held connections (the thread's, until it has ended)
  std::thread thread_;
};

// The other masters' stores do not answer (listeners that accept and are silent, listeners
// that never accept), asked as the node asks them (its endpoints, the request limit of the
// election): all of them cost a pass the limit once, not a limit per master one after another
// (before: 10 s each). The wait for the first candidate says which masters were not heard.
TEST_F(Election, SilentMastersCostAPassOneShortLimit) {
  std::vector<std::unique_ptr<SilentListener>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<SilentListener>(i % 2 == 0));
  // The stores of master 0 of `masters`, every other master silent.
  auto stores_of = [this, &silent](int masters) {
    auto cfg = MakeConfig(MasterYaml(0, nodes_[0].safe.path(),
                                     "master_number: " + std::to_string(masters) + "\n"));
    AgentRunStore(*cfg, 0);
    lib::value::Map endpoints;
    for (int k = 1; k < masters; ++k) {
      endpoints["master" + std::to_string(k)] = lib::value::Value(
          lib::value::Map{{"ordinal", k},
                          {"static_address", "127.0.0.1"},
                          {"port", silent[static_cast<size_t>(k - 1)]->port()}});
    }
    cfg->SetMerge("secret_provider.tolvoagent.endpoints", lib::value::Value(std::move(endpoints)));
    return AgentRunMasterStores(*cfg);
  };
  // Five silent masters of six: one after another they would take five limits.
  {
    const auto stores = stores_of(6);
    ASSERT_EQ(6u, stores.size());
    const auto started = std::chrono::steady_clock::now();
    std::vector<ClockReading> clocks;
    const auto answers = AskMasterStores(stores, &clocks);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(StoreAnswer::kNoPackage, answers[0]);
    for (size_t k = 1; k < answers.size(); ++k) EXPECT_EQ(StoreAnswer::kNoAnswer, answers[k]) << k;
    EXPECT_GE(took, kMasterProbeTimeout);
    EXPECT_LT(took, 3 * kMasterProbeTimeout);
    ASSERT_EQ(1u, clocks.size());
    EXPECT_EQ(0, clocks[0].master);
  }
  // A whole pass of a master of three, the two others silent.
  Make(0, kT, "new_cluster_ca_grace_period: 120s\n", false,
       Stores{nullptr, [&stores_of] { return stores_of(3); }});
  for (int pass = 0; pass < 2; ++pass) {
    const auto started = std::chrono::steady_clock::now();
    PassTogether({0});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 2 * kMasterProbeTimeout + 3s) << pass;
    EXPECT_EQ(kWaitingForClusterCA, nodes_[0].conds.Table().at(conditions::kAgentReady).Reason);
    EXPECT_EQ("1, 2", nodes_[0].controller->Election().unanswered);
  }
  EXPECT_TRUE(Packages().empty());
}

// Three masters whose agents share one store.
class SharedStore : public Election {
 protected:
  void SetUp() override {
    Election::SetUp();
    served_ = mt::Serve(*pki_, -1, store_);
    ASSERT_TRUE(served_);
  }
  void TearDown() override { served_.reset(); }
  void MakeShared(int i, lib::clock::SystemTime t, const std::string& extra) {
    Make(i, t, extra, false,
         Stores{[this, port = served_->port] { return mt::Client(*pki_, port); },
                [] { return std::vector<objectstore::ObjectStorePtr>{}; }},
         false);
  }
  std::string InstalledCA(int i) { return EntryOf(Installed(i), "ca.crt"); }

  TempDir dir_;
  std::shared_ptr<objectstore::FSLocalStore> store_ =
      std::make_shared<objectstore::FSLocalStore>(dir_.path());
  std::unique_ptr<mt::Served> served_;
};

// A new cluster elects one CA once the grace period has passed; later the store is emptied and
// one master loses its set too, and its pass runs first: it waits instead of making a CA, the
// others publish theirs again, and the CA stays the same on every master and in node.tgz.
TEST_F(SharedStore, AnEmptiedStoreNeverBringsANewCA) {
  const std::string grace = "new_cluster_ca_grace_period: 120s\n";
  for (int i = 0; i < 3; ++i) MakeShared(i, kT + std::chrono::seconds(i), grace);
  int passes = 0;
  while (PackagesIn(*store_).empty() && passes < 10) {
    PassTogether({0, 1, 2});
    ++passes;
    for (int i = 0; i < 3; ++i) {
      if (!PackagesIn(*store_).empty()) break;
      EXPECT_EQ(kWaitingForClusterCA, nodes_[i].conds.Table().at(conditions::kAgentReady).Reason);
    }
  }
  // 30 s a pass: the candidates come with the pass that sees the grace period passed.
  EXPECT_EQ(5, passes);
  PassTogether({0, 1, 2});
  const std::string ca = InstalledCA(0);
  ASSERT_FALSE(ca.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ(ca, InstalledCA(i)) << i;
  }
  EXPECT_EQ(ca, NodePackageCA(*store_));

  // The store loses everything, master 0 its set (a reboot): master 0's pass runs first.
  ASSERT_EQ(
      0, testing::Shell("rm -rf '" + dir_.path() + "'/* '" + nodes_[0].safe.path() + "'/*").status);
  MakeShared(0, nodes_[0].clock.Now(), grace);
  PassTogether({0});
  ASSERT_TRUE(nodes_[0].results.back());
  EXPECT_EQ(kWaitingForClusterCA, nodes_[0].conds.Table().at(conditions::kAgentReady).Reason);
  EXPECT_TRUE(PackagesIn(*store_).empty());
  PassTogether({1, 2});
  PassTogether({0});
  for (int p = 0; p < 2; ++p) PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ(ca, InstalledCA(i)) << i;
    EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
  }
  EXPECT_EQ(ca, NodePackageCA(*store_));
  for (const auto& [name, digest] : PackagesIn(*store_)) {
    auto files = ExtractTgz(store_->GetObject(name).content);
    ASSERT_TRUE(files) << name;
    EXPECT_EQ(ca, EntryOf(*files, "ca.crt")) << name;
  }
}

// The installed cluster CA ("ca.crt" with "ca.key") of a set is valid at t.
bool CAValidAt(const std::map<std::string, std::string>& set, lib::clock::SystemTime t) {
  auto pair = std::make_shared<gencert::KeyPair>();
  pair->name = "ca";
  pair->cert = EntryOf(set, "ca.crt");
  pair->priv = EntryOf(set, "ca.key");
  auto cert = gencert::GetX509Certificate(pair);
  return cert && *cert && cert->NotBefore() <= t && !(cert->NotAfter() < t);
}

constexpr auto kTenYears = std::chrono::hours(24 * 3652);

// One of three masters runs ten years ahead for eight minutes (longer than the grace): the CA
// it finds looks expired at its clock, but the other masters' clocks say otherwise. It makes no
// package and replaces nothing, says ClockSkew with the difference and the witnesses, and the
// others never change their CA; once its clock is right, all are True on the same CA.
TEST_F(Election, AMasterTenYearsAheadNeitherReplacesNorFlipsTheCA) {
  for (int i = 0; i < 3; ++i) Make(i, kT);
  PassTogether({0, 1, 2});
  const std::string ca = Installed(0).at("ca.crt");
  const auto before = Packages();
  ASSERT_EQ(1u, before.size());

  const auto published = Published();
  nodes_[2].clock.Set(nodes_[2].clock.Now() + kTenYears);
  ASSERT_FALSE(CAValidAt(Installed(0), nodes_[2].clock.Now()));  // expired at master 2's clock
  for (int pass = 0; pass < 16; ++pass) {
    PassTogether({0, 1, 2});
    // Nobody published anything but status documents: no package, no node package.
    EXPECT_EQ(published, Published()) << pass;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ca, Installed(i).at("ca.crt")) << pass << ": master " << i;
      EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << pass << ": master " << i;
    }
    for (int i : {0, 1}) {
      EXPECT_FALSE(nodes_[i].results.back()) << pass << ": " << nodes_[i].results.back().Text();
      EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << pass;
    }
    const auto& cond = nodes_[2].conds.Table().at(conditions::kAgentReady);
    EXPECT_EQ("False", cond.Status) << pass;
    EXPECT_EQ(kClockSkew, cond.Reason) << pass << ": " << cond.Message;
    EXPECT_NE(std::string::npos, cond.Message.find("3652d0h0m0s ahead of the cluster's time"))
        << cond.Message;
    EXPECT_NE(std::string::npos, cond.Message.find("the store of master 0")) << cond.Message;
    EXPECT_NE(std::string::npos, cond.Message.find("the store of master 1")) << cond.Message;
    // Its own server is no witness.
    EXPECT_EQ(std::string::npos, cond.Message.find("master 2")) << cond.Message;
    // Its status document, dated at the cluster's time, reached every store and says so.
    EXPECT_FALSE(nodes_[2].results.back()) << pass << ": " << nodes_[2].results.back().Text();
    for (auto& x : m_) {
      const auto status = x.store->GetObject("data/master/status-master-agent-2.yaml");
      EXPECT_NE(std::string::npos, status.content.find(kClockSkew)) << pass;
    }
  }
  EXPECT_EQ(before, Packages());

  nodes_[2].clock.Set(nodes_[0].clock.Now() + 2s);
  for (int pass = 0; pass < 3; ++pass) PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
    EXPECT_EQ(ca, Installed(i).at("ca.crt")) << i;
  }
  EXPECT_LE(Packages().size(), before.size() + 1);
}

// Three masters whose clocks all disagree (no two within the bound): nobody knows the cluster's
// time. With a CA in force, the master whose clock says it expired does not replace it, the one
// whose clock says it is not valid yet does not publish over it, and nothing moves; once the
// clocks agree again, all are True on the same CA within three passes.
TEST_F(Election, MastersWhoseClocksAllDisagreeNeitherReplaceNorMoveTheCA) {
  for (int i = 0; i < 3; ++i) Make(i, kT);
  PassTogether({0, 1, 2});
  const std::string ca = Installed(0).at("ca.crt");
  const auto packages = Packages();
  const auto published = Published();
  ASSERT_EQ(1u, packages.size());

  nodes_[0].clock.Set(nodes_[0].clock.Now() + kTenYears);         // expired at its clock
  nodes_[1].clock.Set(nodes_[1].clock.Now() - std::chrono::hours(48));  // not valid yet there
  nodes_[2].clock.Set(nodes_[2].clock.Now() + std::chrono::hours(5));
  ASSERT_FALSE(CAValidAt(Installed(0), nodes_[0].clock.Now()));
  ASSERT_FALSE(CAValidAt(Installed(0), nodes_[1].clock.Now()));
  for (int pass = 0; pass < 6; ++pass) {  // no grace: a replacement would come at once
    PassTogether({0, 1, 2});
    EXPECT_EQ(published, Published()) << pass;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ca, Installed(i).at("ca.crt")) << pass << ": " << i;
    for (int i : {0, 1}) {
      const auto& cond = nodes_[i].conds.Table().at(conditions::kAgentReady);
      EXPECT_EQ("False", cond.Status) << pass << ": " << i;
      EXPECT_EQ(kClockUnverified, cond.Reason) << pass << ": " << i << ": " << cond.Message;
      EXPECT_NE(std::string::npos, cond.Message.find("3 of the 3 masters")) << cond.Message;
    }
  }
  EXPECT_EQ(packages, Packages());

  for (int i = 0; i < 3; ++i) nodes_[i].clock.Set(kT + std::chrono::hours(1) + std::chrono::seconds(i));
  for (int pass = 0; pass < 3; ++pass) PassTogether({0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
    EXPECT_EQ(ca, Installed(i).at("ca.crt")) << i;
    EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << i;
  }
  EXPECT_EQ(packages, Packages());
}

// A new cluster whose three clocks all disagree: no master makes a first candidate (whatever
// it made could be unusable at the others' clocks), however long it lasts; once the clocks
// agree, the masters elect one CA and are True within three passes.
TEST_F(Election, ANewClusterWhoseClocksAllDisagreeMakesNoCandidate) {
  Make(0, kT);
  Make(1, kT + std::chrono::hours(2));
  Make(2, kT - std::chrono::hours(2));
  for (int pass = 0; pass < 6; ++pass) {  // no grace: a candidate would come at once
    PassTogether({0, 1, 2});
    EXPECT_TRUE(Packages().empty()) << pass;
    for (int i = 0; i < 3; ++i) {
      const auto& cond = nodes_[i].conds.Table().at(conditions::kAgentReady);
      EXPECT_EQ("False", cond.Status) << pass << ": " << i;
      EXPECT_EQ(kClockUnverified, cond.Reason) << pass << ": " << i << ": " << cond.Message;
      EXPECT_TRUE(Installed(i).empty()) << i;
    }
  }
  for (int i = 0; i < 3; ++i) nodes_[i].clock.Set(nodes_[0].clock.Now() + std::chrono::seconds(i));
  for (int pass = 0; pass < 3; ++pass) PassTogether({0, 1, 2});
  const std::string ca = EntryOf(Installed(0), "ca.crt");
  ASSERT_FALSE(ca.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
    EXPECT_EQ(ca, Installed(i).at("ca.crt")) << i;
    EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << i;
  }
  EXPECT_TRUE(CAValidAt(Installed(0), nodes_[0].clock.Now()));
}

// A new cluster in which one master's clock is two hours off (ahead, or behind: a hardware
// clock kept in local time): it makes no candidate, the others elect one that is valid at the
// cluster's time, and every master installs that one CA within the grace and three passes; the
// master that is off says ClockSkew until its clock is right.
class NewCluster : public Election {
 protected:
  void ElectWithAMasterOff(lib::clock::Duration off) {
    const std::string grace = "new_cluster_ca_grace_period: 120s\n";
    const auto start = kT + std::chrono::hours(24);
    for (int i = 0; i < 2; ++i) Make(i, start + std::chrono::seconds(i), grace);
    Make(2, start + off, grace);
    auto everyone = [&] {
      for (int i = 0; i < 3; ++i) {
        if (EntryOf(Installed(i), "ca.crt").empty()) return false;
      }
      return true;
    };
    int passes = 0;
    while (!everyone() && passes < 12) {
      PassTogether({0, 1, 2});
      ++passes;
      EXPECT_EQ(kClockSkew, nodes_[2].conds.Table().at(conditions::kAgentReady).Reason) << passes;
    }
    EXPECT_LE(passes, 4 + 3) << "120 s of grace at 30 s a pass, then three passes";
    // The candidates of the two masters whose clocks are the cluster's (named after its hour),
    // none of the third's.
    const auto packages = Packages();
    ASSERT_GE(2u, packages.size());
    for (const auto& p : packages)
      EXPECT_EQ(MasterSecretPackageName(start).substr(0, 21), p.substr(12, 21)) << p;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(SameInstalled(0, i));
      EXPECT_EQ(Installed(0).at("ca.crt"), NodePackageCA(*m_[i].store)) << i;
    }
    EXPECT_TRUE(CAValidAt(Installed(0), nodes_[0].clock.Now()));
    for (int i : {0, 1}) {
      EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
    }
    const auto& off_cond = nodes_[2].conds.Table().at(conditions::kAgentReady);
    EXPECT_EQ(kClockSkew, off_cond.Reason);
    EXPECT_NE(std::string::npos,
              off_cond.Message.find(off > lib::clock::Duration::zero() ? "2h0m0s ahead of"
                                                                       : "2h0m0s behind"))
        << off_cond.Message;
    nodes_[2].clock.Set(nodes_[0].clock.Now());
    PassTogether({0, 1, 2});
    EXPECT_EQ("True", nodes_[2].conds.Table().at(conditions::kAgentReady).Status);
    EXPECT_TRUE(SameInstalled(0, 2));
    EXPECT_EQ(packages, Packages());
  }
};

TEST_F(NewCluster, AMasterTwoHoursAheadMakesNoCandidate) { ElectWithAMasterOff(2h); }
TEST_F(NewCluster, AMasterTwoHoursBehindMakesNoCandidate) { ElectWithAMasterOff(-2h); }

// A worker of the cluster: its secret pass on master 2's store (what the store server there
// serves it), its clock moved with the masters'.
struct Worker {
  TempDir safe;
  testing::PassFakes f;
  std::unique_ptr<Controller> c;
  std::vector<std::string> cas;  // the installed CA after each pass that changed it

  Worker(objectstore::ObjectStorePtr store, lib::clock::SystemTime t) {
    f.clock.Set(t);
    ControllerSeams seams;
    f.Bind(seams);
    seams.pass.keys.clock = &f.clock;
    seams.config = MakeConfig(
        "cluster: {name: demo}\ntolvo: {fixed: {safe_config_dir: " + safe.path() + "}}\n");
    seams.open_store = [store](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      return store;
    };
    c = std::make_unique<Controller>(exe::Context(), seams);
  }
  void Pass() {
    testcapture::FdCapture quiet(1);
    (void)c->UpdateAndRestartAllOnChange("worker", "sha", "unused", f.clock.Now());
    f.clock.Advance(30s);
    auto files = ReadInstalled(safe / "current");
    const std::string ca = files ? EntryOf(*files, "ca.crt") : std::string();
    if (!ca.empty() && (cas.empty() || cas.back() != ca)) cas.push_back(ca);
  }
};

// The CA the newest package of a store carries.
std::string NewestPackageCA(objectstore::ObjectStore& store) {
  const auto listed = store.ListObjects("data/master/master-").objects;
  if (listed.empty()) return "";
  auto files = ExtractTgz(store.GetObject(listed.back().Name).content);
  return files ? EntryOf(*files, "ca.crt") : std::string();
}

// Two of three masters follow one wrong time source: their clocks are stepped ten years ahead
// at once (the steady clocks run on), for 60 s and more. They agree with each other, and the CA
// looks expired at their time; but each saw its clock jump since it last saw the CA valid: no
// new CA, nothing published but status documents, the worker stays on the CA. Once the clocks
// are right, every node is True on the one CA within three passes.
TEST_F(Election, TwoMastersWhoseClocksJumpedTenYearsAheadMakeNoCA) {
  for (int i = 0; i < 3; ++i) Make(i, kT);
  Worker worker(m_[2].store, kT);
  for (int p = 0; p < 2; ++p) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  const std::string ca = Installed(0).at("ca.crt");
  const auto before = Packages();
  const auto published = Published();
  ASSERT_EQ(std::vector<std::string>{ca}, worker.cas);

  for (int i : {1, 2}) nodes_[i].clock.Step(nodes_[i].clock.Now() + kTenYears);
  for (int pass = 0; pass < 4; ++pass) {  // no grace: a replacement would come at once
    PassTogether({0, 1, 2});
    worker.Pass();
    EXPECT_EQ(published, Published()) << pass;
    EXPECT_EQ(before, Packages()) << pass;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ca, Installed(i).at("ca.crt")) << pass << ": master " << i;
      EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << pass << ": master " << i;
    }
    for (int i : {1, 2}) {
      const auto& cond = nodes_[i].conds.Table().at(conditions::kAgentReady);
      EXPECT_EQ(kClockSkew, cond.Reason) << pass << ": " << i << ": " << cond.Message;
      EXPECT_NE(std::string::npos, cond.Message.find("jumped 3652d0h0m0s ahead of"))
          << cond.Message;
    }
  }
  EXPECT_EQ(std::vector<std::string>{ca}, worker.cas);

  for (int i : {1, 2}) nodes_[i].clock.Step(nodes_[0].clock.Now() + std::chrono::seconds(i));
  for (int pass = 0; pass < 3; ++pass) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
    EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
    EXPECT_EQ(ca, Installed(i).at("ca.crt")) << i;
    EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << i;
  }
  EXPECT_EQ(before, Packages());
  EXPECT_EQ(std::vector<std::string>{ca}, worker.cas);
  EXPECT_EQ("True", worker.f.conds.Table().at(conditions::kAgentReady).Status);
}

// The CA's real end, every clock past it at once (the clocks ran there): one master, the lowest
// ordinal, makes the one new CA; the others wait for its package and adopt it; the worker
// switches once.
TEST_F(Election, AnExpiryEveryClockSawMakesOneNewCA) {
  const std::string grace = "new_cluster_ca_grace_period: 60s\n";
  // The store servers refuse objects dated far in their (the process's) future: the cluster
  // starts ten years ago, so that its CA's end is about now.
  const auto start = std::chrono::floor<std::chrono::seconds>(lib::clock::DefaultClock().Now()) -
                     std::chrono::hours(24 * 3652);
  for (int i = 0; i < 3; ++i) Make(i, start + std::chrono::seconds(i), grace);
  Worker worker(m_[2].store, start);
  for (int p = 0; p < 8 && worker.cas.empty(); ++p) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  ASSERT_EQ(1u, worker.cas.size());
  const std::string old_ca = worker.cas.front();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(old_ca, Installed(i).at("ca.crt")) << i;
  const auto before = Packages();

  const auto past_end = std::chrono::hours(24 * 3651);
  for (auto& n : nodes_) n.clock.Advance(past_end);
  worker.f.clock.Advance(past_end);
  ASSERT_FALSE(CAValidAt(Installed(0), nodes_[0].clock.Now()));
  auto everyone_moved = [&] {
    for (int i = 0; i < 3; ++i) {
      if (Installed(i).at("ca.crt") == old_ca) return false;
    }
    return worker.cas.size() > 1;
  };
  int passes = 0;
  for (; passes < 12 && !everyone_moved(); ++passes) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  EXPECT_TRUE(everyone_moved()) << passes;
  // One new package, with a new CA every master installed; the worker switched once.
  const auto after = Packages();
  EXPECT_EQ(before.size() + 1, after.size());
  std::set<std::string> cas;
  for (const auto& name : after) {
    if (std::find(before.begin(), before.end(), name) != before.end()) continue;
    auto files = ExtractTgz(m_[0].store->GetObject(name).content);
    ASSERT_TRUE(files) << name;
    cas.insert(EntryOf(*files, "ca.crt"));
  }
  ASSERT_EQ(1u, cas.size());
  const std::string new_ca = *cas.begin();
  EXPECT_NE(old_ca, new_ca);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(new_ca, Installed(i).at("ca.crt")) << i;
    EXPECT_EQ(new_ca, NodePackageCA(*m_[i].store)) << i;
  }
  EXPECT_EQ((std::vector<std::string>{old_ca, new_ca}), worker.cas);
  // Master 0 made it (its notice); the others waited for it.
  bool notice = false;
  for (const Error& e : nodes_[0].results)
    notice |= e.Text().find("NEW CLUSTER CA") != std::string::npos;
  EXPECT_TRUE(notice);
  for (int i : {1, 2}) {
    for (const Error& e : nodes_[i].results)
      EXPECT_EQ(std::string::npos, e.Text().find("NEW CLUSTER CA")) << i << ": " << e.Text();
  }
}

// A package whose CA starts 400 days ahead (made by a clock that was ahead) reaches every store
// through their sync: the masters set it aside and put the package in force above it in every
// store; 401 days later, the clocks having run there, no node's CA changed.
TEST_F(Election, APackageThatWaitsForItsDayNeverComesIntoForce) {
  for (int i = 0; i < 3; ++i) Make(i, kT + std::chrono::seconds(i));
  Worker worker(m_[2].store, kT);
  for (int p = 0; p < 2; ++p) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  const std::string ca = Installed(0).at("ca.crt");
  lib::clock::FakeClock ahead(nodes_[0].clock.Now() + std::chrono::hours(24 * 400));
  gencert::FactorySeams keys = testing::PooledKeys();
  keys.clock = &ahead;
  auto future =
      gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*nodes_[0].cfg), keys);
  ASSERT_TRUE(future) << future.error().Text();
  const std::string name = "data/master/" + MasterSecretPackageName(ahead.Now());
  // Written through master 1's server, as a master would: the sync takes it everywhere.
  ASSERT_FALSE(m_[1].filter->PutObject(name, *future, nodes_[1].clock.Now()));
  ASSERT_TRUE(Settled()) << Disagreement();
  for (int p = 0; p < 3; ++p) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  for (auto& x : m_) {
    EXPECT_EQ(ca, NewestPackageCA(*x.store));
    EXPECT_EQ(ca, NodePackageCA(*x.store));
  }
  const auto day = std::chrono::hours(24 * 401);
  for (auto& n : nodes_) n.clock.Advance(day);
  worker.f.clock.Advance(day);
  for (int p = 0; p < 3; ++p) {
    PassTogether({0, 1, 2});
    worker.Pass();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ca, Installed(i).at("ca.crt")) << i;
    EXPECT_EQ(ca, NodePackageCA(*m_[i].store)) << i;
    EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status)
        << i << ": " << nodes_[i].conds.Table().at(conditions::kAgentReady).Message;
  }
  EXPECT_EQ(std::vector<std::string>{ca}, worker.cas);
  EXPECT_EQ("True", worker.f.conds.Table().at(conditions::kAgentReady).Status);
}

}  // namespace
}  // namespace tolvo::secrets

namespace tolvo::secrets {
namespace {

// Three masters whose agents share a directory store: it shows no clock, and the masters' own
// clocks are heard only through the status documents each writes at its clock.
class DirStore : public Election {
 protected:
  void MakeOnDir(int i, lib::clock::SystemTime t, const std::string& extra) {
    Make(i, t, extra, false,
         Stores{[this] { return objectstore::ObjectStorePtr(store_); },
                [] { return std::vector<objectstore::ObjectStorePtr>{}; }},
         false);
  }

  TempDir dir_;
  std::shared_ptr<objectstore::FSLocalStore> store_ =
      std::make_shared<objectstore::FSLocalStore>(dir_.path());
};

// A new cluster whose first-booted master is two hours ahead, the others a pass later, their
// time service synchronised or not: the first master hears the others' clocks two hours behind
// its own with nothing to vouch for it and makes no candidate (ClockUnverified, saying what it
// measured); the others make one dated before their clocks, every master is True on that one
// CA, and a worker at the right time verifies and installs it.
TEST_F(DirStore, AFirstBootedMasterTwoHoursAheadMakesNoCAThatTheOthersCannotUse) {
  for (const bool synchronised : {false, true}) {
    SCOPED_TRACE(synchronised ? "the others' time service synchronised" : "no time service");
    ASSERT_EQ(0, testing::Shell("rm -rf '" + dir_.path() + "'/*").status);
    const std::string grace = "new_cluster_ca_grace_period: 120s\n";
    const auto start = kT + std::chrono::hours(24);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(0, testing::Shell("rm -rf '" + nodes_[i].safe.path() + "'/*").status);
      nodes_[i].time_service = nullptr;
    }
    for (int i : {0, 1}) {
      if (!synchronised) continue;
      nodes_[i].time_service = [] {
        TimeService ts;
        ts.state = TimeService::State::kSynchronised;
        ts.detail = "chronyd (test)";
        return ts;
      };
    }
    MakeOnDir(2, start + std::chrono::hours(2), grace);
    PassTogether({2});
    for (int i : {0, 1}) MakeOnDir(i, start + std::chrono::seconds(30 + i), grace);
    auto everyone = [&] {
      for (int i = 0; i < 3; ++i) {
        if (EntryOf(Installed(i), "ca.crt").empty()) return false;
      }
      return true;
    };
    int passes = 0;
    bool said = false;
    while (!everyone() && passes < 12) {
      PassTogether({0, 1, 2});
      ++passes;
      if (!PackagesIn(*store_).empty()) continue;
      const auto& cond = nodes_[2].conds.Table().at(conditions::kAgentReady);
      if (cond.Reason == kClockUnverified) {
        said = true;
        // Heard at most a pass late: two hours and up to a minute.
        EXPECT_NE(std::string::npos,
                  cond.Message.find("the status document of master 0 (this clock 2h"))
            << cond.Message;
        EXPECT_NE(std::string::npos, cond.Message.find("ahead of it)")) << cond.Message;
      }
    }
    EXPECT_TRUE(said) << "the first master waited for the clocks";
    EXPECT_LE(passes, 5 + 3) << "120 s of grace at 30 s a pass, then three passes";
    PassTogether({0, 1, 2});
    const std::string ca = EntryOf(Installed(0), "ca.crt");
    ASSERT_FALSE(ca.empty());
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(nodes_[i].results.back()) << i << ": " << nodes_[i].results.back().Text();
      EXPECT_EQ("True", nodes_[i].conds.Table().at(conditions::kAgentReady).Status) << i;
      EXPECT_TRUE(SameInstalled(0, i));
      EXPECT_TRUE(CAValidAt(Installed(i), nodes_[i].clock.Now())) << i;
    }
    EXPECT_EQ(ca, NodePackageCA(*store_));
    // Every package's CA: one of masters 0 and 1, valid at the right time.
    for (const auto& [name, digest] : PackagesIn(*store_)) {
      auto files = ExtractTgz(store_->GetObject(name).content);
      ASSERT_TRUE(files) << name;
      EXPECT_TRUE(CAValidAt(*files, nodes_[0].clock.Now())) << name;
      EXPECT_EQ(MasterSecretPackageName(start).substr(0, 21), name.substr(12, 21)) << name;
    }
    Worker w(store_, nodes_[0].clock.Now());
    for (int p = 0; p < 2; ++p) w.Pass();
    EXPECT_EQ(std::vector<std::string>{ca}, w.cas);
    EXPECT_EQ("True", w.f.conds.Table().at(conditions::kAgentReady).Status)
        << w.f.conds.Table().at(conditions::kAgentReady).Message;
  }
}

}  // namespace
}  // namespace tolvo::secrets
