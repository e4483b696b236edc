// The master pass on one master over a real directory store: its pieces, the first boot, the
// legacy prefix, the discovery record and the runtime configuration.
#include <gtest/gtest.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/node/secrets/passes.h"
#include "core/pkg/node/secrets/test/support.h"
#include "lib/clock/fake.h"
#include "lib/yaml/yaml.h"

namespace tolvo::secrets {
namespace {

using lib::value::Value;
using testing::MakeConfig;
using testing::MasterYaml;
using testing::TempDir;
using namespace std::chrono_literals;

lib::clock::SystemTime At(const char* rfc3339) {
  std::tm tm{};
  ::strptime(rfc3339, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

TEST(MasterPieces, NamesParamsAndRecord) {
  EXPECT_EQ("master-2024-02-09-07-05-03.tgz", MasterSecretPackageName(At("2024-02-09T07:05:03")));
  EXPECT_EQ("master-2024-02-09-07-05-03.tgz",
            FindMasterPackage({{"master-2024-02-09-07-05-03.tgz", ""},
                               {"master-2023-12-31-23-59-59.tgz", ""},
                               {"old/master-2099-01-01-00-00-00.tgz", ""},
                               {"master-x.tar", ""}}));
  EXPECT_EQ("", FindMasterPackage({{"node.tgz", ""}}));

  auto cfg = MakeConfig(MasterYaml(1, "/tmp/none",
                                   "cluster: {name: demo, network: {apiserversecureport: 6443}}\n"
                                   "etcd_addresses_all: ['fd00::5']\n"
                                   "master_addresses_all: ['10.0.0.10', 'fd00::1']\n"));
  const auto p = PrepareMasterSecretParams(*cfg);
  EXPECT_EQ("demo", p.cluster_name);
  EXPECT_EQ("1.17.7", p.k8s_version);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.10:6443", "[fd00::1]:6443"}), p.master_endpoints);
  EXPECT_EQ(
      (std::vector<std::string>{"10.0.0.10", "fd00::1", "kubernetes", "kubernetes.default",
                                "kubernetes.default.svc", "kubernetes.default.svc.cluster.local",
                                "127.0.0.1", "100.64.0.1"}),
      p.api_sans);
  EXPECT_EQ((std::vector<std::string>{"fd00::5", "127.0.0.1"}), p.etcd_sans);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:443"}),
            PrepareMasterSecretParams(*MakeConfig("master_addresses_all: []\n")).master_endpoints);
  // The endpoints are the authority of the kubeconfig's server URL: a zone is written "%25".
  EXPECT_EQ((std::vector<std::string>{"[fe80::1%25eth0]:443", "[fd00::1]:443"}),
            PrepareMasterSecretParams(
                *MakeConfig("master_addresses_all: ['fe80::1%eth0', 'FD00:0::1']\n"))
                .master_endpoints);

  // The record: sorted keys, integers as integers, the same bytes every time.
  const std::string record =
      MarshalMasterAutodiscoveryData(MasterAutodiscoveryDataFromConfig(*cfg));
  EXPECT_EQ(
      "location: \"\"\nmaster_number: 3\nnode_address: 10.0.0.11\nnode_address_ip: "
      "\"\"\nnode_addresses:\n"
      "  tolvo_aws_cloud_provider_private_ip: []\n  tolvo_aws_cloud_provider_public_eip: []\n"
      "  tolvo_aws_cloud_provider_public_ip: []\nnode_group: master\nnode_ordinal: 1\n",
      record);
  EXPECT_EQ(record, MarshalMasterAutodiscoveryData(MasterAutodiscoveryDataFromConfig(*cfg)));
}

std::string Rec(int64_t masters, const std::string& address, const std::string& extra = "") {
  return "master_number: " + std::to_string(masters) + "\nnode_address: '" + address + "'\n" +
         extra;
}

TEST(MasterDiscovery, RuntimeConfigurationFromTheOtherMastersRecords) {
  const FileSet records = {
      {"discovery-master-0.yaml", Rec(3, "10.0.0.10", "node_addresses: {public: [1.1.1.0]}\n")},
      {"discovery-master-1.yaml", Rec(3, "stale-own-record")},
      {"discovery-master-2.yaml", Rec(3, "10.0.0.12", "node_address_ip: 192.168.0.12\n")},
  };
  struct Case {
    const char* what;
    std::string extra;
    FileSet records;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"discovery on", "", records,
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - 10.0.0.10\n  - 10.0.0.11\n  - "
       "192.168.0.12\n"
       "etcd_peer_addresses:\n- 10.0.0.10\n- 10.0.0.11\n- 192.168.0.12\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - 10.0.0.10\n  - 10.0.0.11\n  - "
       "192.168.0.12\n"
       "  tolvo_dynamic_master_discovery_public:\n  - 1.1.1.0\n"},
      {"discovery off: peers only, own and initial entries",
       "tolvo: {features: {master_autodiscovery: 'false'}}\netcd_addresses_initial: ['', '', "
       "10.9.9.12]\n",
       records, "etcd_peer_addresses:\n- \"\"\n- 10.0.0.11\n- 10.9.9.12\n"},
      {"initial addresses override other masters' peers, never the own one",
       "etcd_addresses_initial: [10.9.9.10, 10.9.9.11]\n", records,
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - 10.9.9.10\n  - 10.0.0.11\n  - "
       "192.168.0.12\n"
       "etcd_peer_addresses:\n- 10.9.9.10\n- 10.0.0.11\n- 192.168.0.12\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - 10.0.0.10\n  - 10.0.0.11\n  - "
       "192.168.0.12\n"
       "  tolvo_dynamic_master_discovery_public:\n  - 1.1.1.0\n"},
      {"a record with another master count is ignored; node_address_ip is the own address",
       "node_address_ip: 192.168.0.11\n",
       {{"discovery-master-0.yaml", Rec(5, "10.0.0.10")}, {"discovery-master-2.yaml", "a: [b"}},
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 192.168.0.11\n  - \"\"\n"
       "etcd_peer_addresses:\n- \"\"\n- 192.168.0.11\n- \"\"\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 192.168.0.11\n  - "
       "\"\"\n"},
      {"an ordinal out of range: nothing", "node_ordinal: 3\n", records, ""},
      // A record whose address would add a member to etcd's initial cluster is skipped as a
      // whole: its peer stays empty, which the bring-up refuses.
      {"a record naming another member is ignored",
       "",
       {{"discovery-master-0.yaml",
         Rec(3, "10.0.0.10",
             "node_address_ip: 'etcd-b.example.com:2380,etcd9=https://203.0.113.9'\n")},
        {"discovery-master-2.yaml",
         Rec(3, "10.0.0.12", "node_addresses: {public: [1.1.1.2, 'x y']}\n")}},
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 10.0.0.11\n  - \"\"\n"
       "etcd_peer_addresses:\n- \"\"\n- 10.0.0.11\n- \"\"\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 10.0.0.11\n  - "
       "\"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = MakeConfig(MasterYaml(1, "/tmp/none", c.extra));
    RuntimeConfig runtime;
    MasterCalculateFullMasterAutodiscoveryData(*cfg, c.records, runtime);
    EXPECT_EQ(c.want, runtime.empty() ? "" : lib::yaml::Emit(Value(runtime)));
  }
}

// One master's pass over a directory store, with a fake clock and sleeper.
class OneMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<objectstore::FSLocalStore>(dir_.path());
    seams_.clock = &clock_;
    seams_.sleeper = &sleeper_;
    seams_.rng = &rng_;
    seams_.conditions = &conds_;
    seams_.keys = testing::PooledKeys();
    clock_.Set(At("2024-05-01T10:00:00"));
  }
  Result<RoleResult> Pass(config::Config& cfg) {
    testcapture::FdCapture quiet(1);
    return MasterProcess(cfg, AgentIdentity{"node-a", "sha", clock_.Now()},
                         BindMasterDownloads(*store_), BindMasterUploads(*store_, clock_), state_,
                         seams_);
  }
  std::vector<std::string> Names(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& o : store_->ListObjects(prefix).objects) out.push_back(o.Name);
    return out;
  }
  std::string Content(const std::string& name) { return store_->GetObject(name).content; }

  TempDir dir_;
  std::shared_ptr<objectstore::FSLocalStore> store_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
  lib::clock::FakeRng rng_{{700}};
  conditions::Conditions conds_{&clock_};
  ElectionState state_;
  PassSeams seams_;
};

TEST_F(OneMaster, FirstBootMakesACandidateThenAdoptsIt) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  auto first = Pass(*cfg);
  ASSERT_TRUE(first) << first.error().Text();
  // Two rounds: candidate, then adoption; one sleep of 2 s plus the random part.
  EXPECT_EQ((std::vector<lib::clock::Duration>{2700ms}), sleeper_.Sleeps());
  const std::string pkg = "data/master/master-2024-05-01-10-00-00.tgz";
  EXPECT_EQ((std::vector<std::string>{"data/master/discovery-master-0.yaml", pkg,
                                      "data/master/status-master-agent-0.yaml"}),
            Names("data/master"));
  EXPECT_EQ((std::vector<std::string>{"data/node/discovery-master-0.yaml", "data/node/node.tgz"}),
            Names("data/node"));
  EXPECT_EQ((std::vector<std::string>{"data/client/config", "data/client/discovery-master-0.yaml"}),
            Names("data/client"));
  // The whole package is installed; node.tgz and config are the package's.
  auto files = ExtractTgz(Content(pkg));
  ASSERT_TRUE(files);
  EXPECT_EQ(33u, first->install.size());
  EXPECT_EQ(*files, first->install);
  EXPECT_EQ(first->install.at("node.tgz"), Content("data/node/node.tgz"));
  EXPECT_EQ(first->install.at("config"), Content("data/client/config"));
  EXPECT_EQ(1u, first->runtime.count("etcd_peer_addresses"));
  EXPECT_EQ("True", conds_.Table().at(conditions::kAgentReady).Status);
  EXPECT_NE(std::string::npos,
            Content("data/master/status-master-agent-0.yaml").find("TolvoAgentReady"));

  // The next pass: one round, nothing new but the status document; the record is not rewritten.
  const auto record_time = store_->GetObjectInfo("data/node/discovery-master-0.yaml").info->ModTime;
  clock_.Advance(30s);
  auto second = Pass(*cfg);
  ASSERT_TRUE(second);
  EXPECT_EQ(1u, sleeper_.Sleeps().size());
  EXPECT_EQ(first->install, second->install);
  EXPECT_EQ(3u, Names("data/master").size());
  EXPECT_EQ(record_time, store_->GetObjectInfo("data/node/discovery-master-0.yaml").info->ModTime);

  // A changed node address rewrites the record in all three areas.
  cfg->SetMerge("node_address", Value("10.1.1.1"));
  clock_.Advance(30s);
  ASSERT_TRUE(Pass(*cfg));
  for (const char* area : {"data/master", "data/node", "data/client"}) {
    EXPECT_NE(std::string::npos,
              Content(std::string(area) + "/discovery-master-0.yaml").find("10.1.1.1"))
        << area;
  }
}

// Two masters find the stores empty at once and both make a candidate; the other's reaches the
// stores while this one's keys are made. This one's is not published (though its name sorts
// greater and would win): the masters adopt the first, and no node ever installs a CA that is
// replaced a pass later.
TEST_F(OneMaster, ACandidateOvertakenWhileItWasMadeIsNotPublished) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  auto theirs =
      gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*cfg), testing::PooledKeys());
  ASSERT_TRUE(theirs) << theirs.error().Text();
  const std::string their_name = "data/master/master-2024-05-01-09-59-58.tgz";
  MasterDownloads downloads = BindMasterDownloads(*store_);
  int asked = 0;
  downloads.masters = [&] {
    // The first ask decides on a candidate; by the second the other master's is there.
    if (++asked == 2) EXPECT_FALSE(store_->PutObject(their_name, *theirs, clock_.Now()));
    return std::vector<StoreAnswer>{StoreAnswer::kNoPackage,
                                    asked >= 2 ? StoreAnswer::kPackage : StoreAnswer::kNoPackage,
                                    StoreAnswer::kNoPackage};
  };
  testcapture::FdCapture quiet(1);
  testcapture::FdCapture log_lines(2);
  auto r = MasterProcess(*cfg, AgentIdentity{"node-a", "sha", clock_.Now()}, downloads,
                         BindMasterUploads(*store_, clock_), state_, seams_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(2, asked);
  EXPECT_EQ((std::vector<std::string>{their_name}), Names("data/master/master-"));
  EXPECT_EQ(*ExtractTgz(*theirs), r->install);
  EXPECT_EQ("True", conds_.Table().at(conditions::kAgentReady).Status);
  const std::string log = log_lines.Stop();
  EXPECT_NE(std::string::npos,
            log.find("is not published: another master published a package while it was made"))
      << log;
}

// The stores no longer answer once the keys are made: another master's package could be there,
// so nothing is published on the earlier word, and the pass waits.
TEST_F(OneMaster, ACandidateIsNotPublishedWhenTheStoresNoLongerAnswer) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  MasterDownloads downloads = BindMasterDownloads(*store_);
  int asked = 0;
  downloads.masters = [&] {
    const StoreAnswer later = ++asked >= 2 ? StoreAnswer::kNoAnswer : StoreAnswer::kNoPackage;
    return std::vector<StoreAnswer>{StoreAnswer::kNoPackage, later, later};
  };
  testcapture::FdCapture quiet(1);
  testcapture::FdCapture log_lines(2);
  auto r = MasterProcess(*cfg, AgentIdentity{"node-a", "sha", clock_.Now()}, downloads,
                         BindMasterUploads(*store_, clock_), state_, seams_);
  const std::string log = log_lines.Stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Names("data/master/master-").empty());
  EXPECT_EQ(kWaitingForClusterCA, conds_.Table().at(conditions::kAgentReady).Reason);
  EXPECT_NE(std::string::npos,
            log.find("is not published: the stores of a majority of the masters no longer "
                     "answered \"no package\""))
      << log;
}

TEST(MasterPieces, RepairNamesSortAboveWhatTheyRepair) {
  const std::string base = "master-2024-05-01-10-00-00.tgz";
  const std::string later = "master-2024-05-01-10-00-01.tgz";
  std::string name = base;
  for (const char* want :
       {"master-2024-05-01-10-00-00_r000001.tgz", "master-2024-05-01-10-00-00_r000002.tgz"}) {
    const std::string next = RepairedPackageName(name);
    EXPECT_EQ(want, next);
    EXPECT_GT(next, name);
    EXPECT_LT(next, later);
    EXPECT_EQ(next, FindMasterPackage({{name, ""}, {next, ""}}));
    EXPECT_TRUE(MasterSecretFileFilter("data/master/" + next));
    name = next;
  }
  // The numbers sort as text: past the last six-digit number a further one follows.
  const std::string last = "master-2024-05-01-10-00-00_r999999.tgz";
  EXPECT_EQ("master-2024-05-01-10-00-00_r999999_r000001.tgz", RepairedPackageName(last));
  EXPECT_GT(RepairedPackageName(last), last);
  EXPECT_GT(RepairedPackageName("master-2024-05-01-10-00-00_r000009.tgz"),
            "master-2024-05-01-10-00-00_r000009.tgz");
}

// A repair in the second of the package in force, or with the clock behind it, gets a name of
// its own that wins the election; the package it repairs stays as it was.
TEST_F(OneMaster, ARepairNeverReplacesThePackageItRepairs) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  ASSERT_TRUE(Pass(*cfg));
  const std::string first = "data/master/master-2024-05-01-10-00-00.tgz";
  const std::string original = Content(first);
  struct Step {
    const char* what;
    const char* now;
    const char* address;
    const char* name;
  };
  const Step steps[] = {
      {"the same second", "2024-05-01T10:00:00", "10.0.0.13",
       "data/master/master-2024-05-01-10-00-00_r000001.tgz"},
      {"the clock behind", "2024-05-01T09:00:00", "10.0.0.14",
       "data/master/master-2024-05-01-10-00-00_r000002.tgz"},
  };
  std::string addresses = "master_addresses_all: [10.0.0.10, 10.0.0.11, 10.0.0.12";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    state_ = ElectionState{};  // a master that has not repaired before
    clock_.Set(At(s.now));
    addresses += std::string(", ") + s.address;
    cfg = MakeConfig(MasterYaml(0, "/tmp/none", addresses + "]\n"));
    auto r = Pass(*cfg);
    ASSERT_TRUE(r) << r.error().Text();
    const std::string repaired = Content(s.name);
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(*ExtractTgz(repaired), r->install);
    EXPECT_EQ(original, Content(first));
    EXPECT_NE(r->install.at("kube-apiserver.crt"), ExtractTgz(original)->at("kube-apiserver.crt"));
    EXPECT_EQ(r->install.at("ca.crt"), ExtractTgz(original)->at("ca.crt"));
  }
}

TEST_F(OneMaster, LegacyPackageIsCopiedAndAdopted) {
  auto legacy = gencert::GetMasterSecretsTgzArchive(
      PrepareMasterSecretParams(*MakeConfig(MasterYaml(0, "/x"))), testing::PooledKeys());
  ASSERT_TRUE(legacy);
  ASSERT_FALSE(store_->PutObject("master/master-2019-01-01-00-00-00.tgz", *legacy, clock_.Now()));
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  auto r = Pass(*cfg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*legacy, Content("data/master/master-2019-01-01-00-00-00.tgz"));
  EXPECT_EQ(*ExtractTgz(*legacy), r->install);
  EXPECT_EQ(1u, sleeper_.Sleeps().size());
}

TEST_F(OneMaster, NegativeOrdinalStoresNoStatusAndRewritesItsRecord) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none", "node_ordinal: -1\n"));
  auto r = Pass(*cfg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->runtime.empty());
  const auto names = Names("data/master");
  EXPECT_EQ(std::find(names.begin(), names.end(), "data/master/status-master-agent--1.yaml"),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "data/master/discovery-master--1.yaml"),
            names.end());
}

TEST_F(OneMaster, AStoreThatFailsEndsThePassWithItsError) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  MasterDownloads down = BindMasterDownloads(*store_);
  down.node = [](const FileFilter&) -> Result<FileSet> {
    return Fail(Error::New("node area down"));
  };
  auto r = MasterProcess(*cfg, AgentIdentity{}, down, BindMasterUploads(*store_, clock_), state_,
                         seams_);
  ASSERT_FALSE(r);
  EXPECT_EQ("node area down", r.error().Text());
  EXPECT_EQ("False", conds_.Table().at(conditions::kAgentReady).Status);
  // The status document is stored all the same.
  EXPECT_FALSE(store_->GetObject("data/master/status-master-agent-0.yaml").err);
}

// A store that refuses every write with one error: the node area's, the client area's and the
// master area's uploads (this pass's and the last one's) meet the same cause, said once in the
// condition and once in the pass's error.
TEST_F(OneMaster, OneStoreErrorIsSaidOnce) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none", "master_number: 1\n"));
  MasterDownloads down = BindMasterDownloads(*store_);
  MasterUploads up = BindMasterUploads(*store_, clock_);
  up.node = up.client =
      up.master = [](const FileSet&) { return Error::New("the store refuses writes"); };
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("the store refuses writes", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  for (int pass = 0; pass < 2; ++pass) {
    testcapture::FdCapture quiet(1);
    auto r =
        MasterProcess(*cfg, AgentIdentity{"node-a", "sha", clock_.Now()}, down, up, state_, seams_);
    ASSERT_FALSE(r) << pass;
    EXPECT_EQ(1u, count(r.error().Text())) << pass << ": " << r.error().Text();
    const auto& cond = conds_.Table().at(conditions::kAgentReady);
    EXPECT_EQ("False", cond.Status) << pass;
    EXPECT_EQ(1u, count(cond.Message)) << pass << ": " << cond.Message;
  }
}

// "No package" counts from answers in a row: passes whose listing failed in between (the store
// was down, so a master that holds the CA could not publish it again either) start the grace
// period again once the store answers.
TEST_F(OneMaster, AListingThatFailedStartsTheGracePeriodAgain) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none", "new_cluster_ca_grace_period: 120s\n"));
  bool down = false;
  MasterDownloads downloads = BindMasterDownloads(*store_);
  const DownloadFunc listing = downloads.master;
  downloads.master = [&](const FileFilter& filter) -> Result<FileSet> {
    if (down) return Fail(Error::New("store down"));
    return listing(filter);
  };
  auto pass = [&] {
    testcapture::FdCapture quiet(1);
    auto r = MasterProcess(*cfg, AgentIdentity{"node-a", "sha", clock_.Now()}, downloads,
                           BindMasterUploads(*store_, clock_), state_, seams_);
    clock_.Advance(30s);
    return r;
  };
  ASSERT_FALSE(pass());
  EXPECT_EQ(kWaitingForClusterCA, conds_.Table().at(conditions::kAgentReady).Reason);
  down = true;
  for (int p = 0; p < 6; ++p) ASSERT_FALSE(pass());  // 180 s without an answer
  down = false;
  for (int p = 0; p < 4; ++p) {  // answered for 0 .. 90 s
    auto r = pass();
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(kWaitingForClusterCA, conds_.Table().at(conditions::kAgentReady).Reason)
        << p << ": " << r.error().Text();
    EXPECT_TRUE(Names("data/master/master-").empty()) << p;
  }
  auto r = pass();  // 120 s
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(1u, Names("data/master/master-").size());
}

// An installed CA that has expired, and a store that lists no package while the other masters'
// own stores hold one (this master's store is not in step: the cluster may have a newer CA):
// nothing is made however long it lasts. Once the masters' stores answer "no package" for the
// grace period, the new CA comes.
TEST_F(OneMaster, AnExpiredInstalledCAWaitsForTheOtherMastersStores) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none", "new_cluster_ca_grace_period: 120s\n"));
  lib::clock::FakeClock long_ago(clock_.Now() - std::chrono::hours(24 * 365 * 11));
  gencert::FactorySeams old_keys = testing::PooledKeys();
  old_keys.clock = &long_ago;
  auto expired = gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*cfg), old_keys);
  ASSERT_TRUE(expired) << expired.error().Text();
  const InstalledSecrets installed = InstalledSecrets::Of(*ExtractTgz(*expired));
  std::vector<StoreAnswer> answers = {StoreAnswer::kNoPackage, StoreAnswer::kPackage,
                                      StoreAnswer::kPackage};
  MasterDownloads downloads = BindMasterDownloads(*store_);
  downloads.masters = [&] { return answers; };
  // The other masters' clocks agree with this one's: the CA has expired at the cluster's time.
  downloads.clocks = [] {
    return std::vector<ClockReading>{{1, "the store of master 1", 2s}, {2, "the store of master 2", -1s}};
  };
  auto pass = [&] {
    testcapture::FdCapture quiet(1);
    auto r = MasterProcess(*cfg, AgentIdentity{"node-a", "sha", clock_.Now()}, downloads,
                           BindMasterUploads(*store_, clock_), state_, seams_, installed);
    clock_.Advance(30s);
    return r;
  };
  for (int p = 0; p < 8; ++p) {
    auto r = pass();
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(kWaitingForClusterCA, conds_.Table().at(conditions::kAgentReady).Reason)
        << p << ": " << r.error().Text();
    EXPECT_TRUE(Names("data/master/master-").empty()) << p;
  }
  answers = {StoreAnswer::kNoPackage, StoreAnswer::kNoPackage, StoreAnswer::kNoAnswer};
  for (int p = 0; p < 4; ++p) ASSERT_FALSE(pass()) << p;  // 0 .. 90 s
  EXPECT_TRUE(Names("data/master/master-").empty());
  auto notice = pass();
  ASSERT_FALSE(notice);
  EXPECT_NE(std::string::npos, notice.error().Text().find("NEW CLUSTER CA"))
      << notice.error().Text();
  EXPECT_EQ(1u, Names("data/master/master-").size());
}

// Where every master serves its own store and none of the others' clocks is heard, a
// synchronised time service does not stand in for them: an expired CA is not replaced until a
// majority of the masters' clocks agree that it has expired.
TEST_F(OneMaster, AnExpiredCAWaitsUntilTheOtherMastersClocksAreHeard) {
  auto cfg = MakeConfig(MasterYaml(0, "/tmp/none"));
  lib::clock::FakeClock long_ago(lib::clock::DefaultClock().Now() -
                                 std::chrono::hours(24 * 365 * 11));
  gencert::FactorySeams old_keys = testing::PooledKeys();
  old_keys.clock = &long_ago;
  auto expired = gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*cfg), old_keys);
  ASSERT_TRUE(expired) << expired.error().Text();
  ASSERT_FALSE(store_->PutObject("data/master/master-2013-05-01-10-00-00.tgz", *expired,
                                 clock_.Now()));
  MasterDownloads downloads = BindMasterDownloads(*store_);
  downloads.masters = [] {
    return std::vector<StoreAnswer>(3, StoreAnswer::kPackage);
  };
  std::vector<ClockReading> heard;
  downloads.clocks = [&] { return heard; };
  int asked = 0;
  seams_.time_service = [&] {
    ++asked;
    return TimeService{TimeService::State::kSynchronised, {}, "chronyd"};
  };
  auto pass = [&] {
    testcapture::FdCapture quiet(1);
    auto r = MasterProcess(*cfg, AgentIdentity{"node-a", "sha", clock_.Now()}, downloads,
                           BindMasterUploads(*store_, clock_), state_, seams_);
    clock_.Advance(30s);
    return r;
  };
  for (int p = 0; p < 3; ++p) {
    ASSERT_FALSE(pass());
    EXPECT_EQ(kClockUnverified, conds_.Table().at(conditions::kAgentReady).Reason) << p;
    EXPECT_EQ(1u, Names("data/master/master-").size()) << p;
  }
  EXPECT_EQ(0, asked);
  heard = {{1, "the store of master 1", 1s}, {2, "the store of master 2", -2s}};
  auto notice = pass();
  ASSERT_FALSE(notice);
  EXPECT_NE(std::string::npos, notice.error().Text().find("NEW CLUSTER CA"))
      << notice.error().Text();
  EXPECT_EQ(2u, Names("data/master/master-").size());
}

// What a master does when the store holds no usable package, as a decision: an installed set
// that could not be read decides nothing; the installed cluster CA, when usable, is never
// replaced; a CA not valid yet at this clock is never replaced; a new one is made only from
// settled knowledge: where the CA has looked expired for the grace period, or where there is
// neither a package nor anything installed and the stores said so for long enough.
TEST(MasterRecovery, DecisionTable) {
  using detail::CAState;
  using detail::Installed;
  using detail::Listing;
  using detail::Recovery;
  constexpr auto kSet = Installed::kSet, kNothing = Installed::kNone, kUnread = Installed::kUnknown;
  constexpr auto kNew = Listing::kUnsettled, kNow = Listing::kNow, kKnown = Listing::kSettled;
  struct Row {
    const char* what;
    bool has_package;
    CAState stored;
    Installed installed;
    CAState installed_ca;
    Listing listing;
    Recovery want;
  };
  const Row rows[] = {
      // The installed set cannot be read: nothing, whatever the store says.
      {"unread set, no package, settled", false, CAState::kNone, kUnread, CAState::kNone, kKnown,
       Recovery::kFailInstalled},
      {"unread set, broken package", true, CAState::kBroken, kUnread, CAState::kNone, kKnown,
       Recovery::kFailInstalled},
      {"unread set, expired package", true, CAState::kExpired, kUnread, CAState::kNone, kKnown,
       Recovery::kFailInstalled},
      // A usable installed CA is published again: at once over a package that cannot be used,
      // where there is none once the stores say so now (a majority of the masters' own stores:
      // a store not yet in step lacks the cluster's package, which may be newer than the set).
      {"no package, usable set, settled", false, CAState::kNone, kSet, CAState::kGood, kKnown,
       Recovery::kRepublishInstalled},
      {"no package, usable set, said now", false, CAState::kNone, kSet, CAState::kGood, kNow,
       Recovery::kRepublishInstalled},
      {"no package, usable set, one store's word", false, CAState::kNone, kSet, CAState::kGood,
       kNew, Recovery::kWaitNoPackage},
      {"broken package, usable set", true, CAState::kBroken, kSet, CAState::kGood, kNew,
       Recovery::kRepublishInstalled},
      {"expired package, usable set", true, CAState::kExpired, kSet, CAState::kGood, kKnown,
       Recovery::kRepublishInstalled},
      {"package CA not valid yet, usable set", true, CAState::kNotYetValid, kSet, CAState::kGood,
       kNew, Recovery::kRepublishInstalled},
      // The clock is behind a CA: nothing is made.
      {"package CA not valid yet, nothing installed", true, CAState::kNotYetValid, kNothing,
       CAState::kNone, kKnown, Recovery::kClockBehind},
      {"installed CA not valid yet, no package", false, CAState::kNone, kSet, CAState::kNotYetValid,
       kKnown, Recovery::kClockBehind},
      {"installed CA not valid yet, expired package", true, CAState::kExpired, kSet,
       CAState::kNotYetValid, kKnown, Recovery::kClockBehind},
      // An expired CA is replaced once it has looked so for the grace period.
      {"installed CA expired, settled", true, CAState::kBroken, kSet, CAState::kExpired, kKnown,
       Recovery::kNewClusterCA},
      {"installed CA expired, not yet settled", true, CAState::kBroken, kSet, CAState::kExpired,
       kNew, Recovery::kWaitExpired},
      {"package CA expired, nothing installed, settled", true, CAState::kExpired, kNothing,
       CAState::kNone, kKnown, Recovery::kNewClusterCA},
      {"package CA expired, nothing installed, not yet settled", true, CAState::kExpired, kNothing,
       CAState::kNone, kNew, Recovery::kWaitExpired},
      // A package that cannot be used, nothing usable installed.
      {"broken package, nothing installed", true, CAState::kBroken, kNothing, CAState::kNone,
       kKnown, Recovery::kFailPackage},
      {"broken package, installed CA broken", true, CAState::kBroken, kSet, CAState::kBroken,
       kKnown, Recovery::kFailPackage},
      // No package.
      {"no package, installed files without a CA", false, CAState::kNone, kSet, CAState::kNone,
       kKnown, Recovery::kRefuseNewCA},
      {"no package, installed CA broken", false, CAState::kNone, kSet, CAState::kBroken, kKnown,
       Recovery::kRefuseNewCA},
      {"no package, nothing installed, settled", false, CAState::kNone, kNothing, CAState::kNone,
       kKnown, Recovery::kFirstCandidate},
      {"no package, nothing installed, said now", false, CAState::kNone, kNothing, CAState::kNone,
       kNow, Recovery::kWaitNoPackage},
      {"no package, nothing installed, one store's word", false, CAState::kNone, kNothing,
       CAState::kNone, kNew, Recovery::kWaitNoPackage},
  };
  // The facts of a row of the table (the clock agreeing, no witness, this master the replacer).
  const auto facts_of = [](const Row& r) {
    detail::RecoveryFacts f;
    f.has_package = r.has_package;
    f.stored = r.stored;
    f.installed = r.installed;
    f.installed_ca = r.installed_ca;
    f.listing = r.listing;
    return f;
  };
  for (const auto& r : rows) {
    detail::RecoveryFacts f = facts_of(r);
    EXPECT_EQ(r.want, detail::DecideRecovery(f)) << r.what;
  }
  // Where the cluster's time is unknown, nothing that rests on this clock is done: no new CA for
  // expiry, nothing published over a package whose CA is outside its validity at this clock. A
  // broken package or a store without one is no question of time.
  using V = ClusterTime::Verdict;
  struct ClockRow {
    const char* what;
    size_t row;  // of the table above
    V clock;
    Recovery want;
  };
  const ClockRow clock_rows[] = {
      {"expired package, usable set, time unknown", 7, V::kUnknown, Recovery::kClockUnverified},
      {"not valid yet, usable set, time unknown", 8, V::kUnknown, Recovery::kClockUnverified},
      {"broken package, usable set, time unknown", 6, V::kUnknown, Recovery::kRepublishInstalled},
      {"no package, usable set, time unknown", 3, V::kUnknown, Recovery::kRepublishInstalled},
      {"installed CA expired, settled, time unknown", 12, V::kUnknown, Recovery::kClockUnverified},
      {"package CA expired, settled, time unknown", 14, V::kUnknown, Recovery::kClockUnverified},
      {"package CA expired, settled, time skewed", 14, V::kSkewed, Recovery::kClockUnverified},
      // The wait for the grace is no promise a clock that cannot vouch for the expiry keeps.
      {"package CA expired, not settled, time unknown", 15, V::kUnknown,
       Recovery::kClockUnverified},
      {"installed CA expired, not settled, time skewed", 13, V::kSkewed,
       Recovery::kClockUnverified},
      // Made, dated far back: this clock may be the wrong one.
      {"first candidate, time unknown", 20, V::kUnknown, Recovery::kFirstCandidateUnvouched},
  };
  for (const auto& c : clock_rows) {
    const Row& r = rows[c.row];
    detail::RecoveryFacts f = facts_of(r);
    f.clock = c.clock;
    EXPECT_EQ(c.want, detail::DecideRecovery(f)) << c.what << " (" << r.what << ")";
  }
  // The other masters' clocks heard, none agreeing with this one's: a first candidate made at
  // this clock could win with dates the others cannot use.
  detail::RecoveryFacts disputed;
  disputed.listing = Listing::kSettled;
  disputed.clock = V::kUnknown;
  disputed.clock_disputed = true;
  EXPECT_EQ(Recovery::kClockUnverified, detail::DecideRecovery(disputed));

  // A master's clock heard through its records (a shared store that shows no clock) off this
  // one's, no majority heard within the bound of this one: where nothing vouches for this
  // clock, it alone would date the first candidate; where something does, or nothing is heard
  // off it, the candidate is made (dated for the earliest clock heard).
  struct HeardRow {
    const char* what;
    size_t row;
    V clock;
    bool heard_off;
    Recovery want;
  };
  const HeardRow heard_rows[] = {
      {"heard off, time unknown", 20, V::kUnknown, true, Recovery::kClockHeardOff},
      {"heard off, time agrees", 20, V::kAgrees, true, Recovery::kFirstCandidate},
      {"nothing heard off, time unknown (a lone master)", 20, V::kUnknown, false,
       Recovery::kFirstCandidateUnvouched},
      {"heard off, not settled", 21, V::kUnknown, true, Recovery::kWaitNoPackage},
      // What rests on a set or a package is no question of the first candidate's dates.
      {"heard off, usable set, no package", 3, V::kUnknown, true, Recovery::kRepublishInstalled},
      {"heard off, installed files without a CA", 18, V::kUnknown, true, Recovery::kRefuseNewCA},
      {"heard off, broken package", 16, V::kUnknown, true, Recovery::kFailPackage},
  };
  for (const auto& c : heard_rows) {
    const Row& r = rows[c.row];
    detail::RecoveryFacts f = facts_of(r);
    f.clock = c.clock;
    f.heard_off = c.heard_off;
    EXPECT_EQ(c.want, detail::DecideRecovery(f)) << c.what << " (" << r.what << ")";
  }

  // An expired CA settled at a clock that agrees (row 12 or 14): the witness of this clock and
  // who replaces it decide.
  using W = ClockWitness;
  struct ExpiryRow {
    const char* what;
    size_t row;
    W witness;
    bool independent, replacer, waited;
    V clock;
    Recovery want;
  };
  const ExpiryRow expiry_rows[] = {
      {"ran, the replacer", 12, W::kRan, false, true, false, V::kAgrees, Recovery::kNewClusterCA},
      {"no mark (rebooted), the replacer", 14, W::kNone, false, true, false, V::kAgrees,
       Recovery::kNewClusterCA},
      // The other masters agree, but they may follow the same wrong source.
      {"jumped, the masters agree", 12, W::kJumped, false, true, false, V::kAgrees,
       Recovery::kClockJumped},
      {"jumped, package CA expired, waited", 14, W::kJumped, false, false, true, V::kAgrees,
       Recovery::kClockJumped},
      {"jumped, time unknown", 12, W::kJumped, false, true, false, V::kUnknown,
       Recovery::kClockJumped},
      {"jumped, a shared store's clock agrees", 12, W::kJumped, true, true, false, V::kAgrees,
       Recovery::kNewClusterCA},
      {"ran, not the replacer", 12, W::kRan, false, false, false, V::kAgrees,
       Recovery::kWaitReplacer},
      {"ran, not the replacer, its package did not come", 14, W::kRan, false, false, true,
       V::kAgrees, Recovery::kNewClusterCA},
      {"not settled, the replacer", 13, W::kRan, false, true, false, V::kAgrees,
       Recovery::kWaitExpired},
      {"ran, time unknown", 14, W::kRan, false, true, true, V::kUnknown,
       Recovery::kClockUnverified},
  };
  for (const auto& c : expiry_rows) {
    const Row& r = rows[c.row];
    detail::RecoveryFacts f = facts_of(r);
    f.clock = c.clock;
    f.witness = c.witness;
    f.independent_clock = c.independent;
    f.replacer = c.replacer;
    f.replacer_waited = c.waited;
    EXPECT_EQ(c.want, detail::DecideRecovery(f)) << c.what << " (" << r.what << ")";
  }
  // The witness says nothing of a CA that is valid or not valid yet.
  for (size_t row : {size_t{3}, size_t{6}, size_t{8}, size_t{9}, size_t{20}}) {
    const Row& r = rows[row];
    detail::RecoveryFacts f = facts_of(r);
    f.witness = W::kJumped;
    f.replacer = false;
    EXPECT_EQ(r.want, detail::DecideRecovery(f)) << r.what;
  }

  // A package in force that passed its check at the cluster's time is used, but for two
  // guards: one clock alone (a store's Date, the time service) that says this clock is off never
  // moves this master to another CA than the one installed; and packages set aside above it
  // (their CA not valid yet at the cluster's time) would come into force on their CA's day, so
  // that where the clock agrees and ran, the package in force goes up again above them, unless
  // the one set aside holds the installed CA (taken while it was valid: a clock moved since).
  struct InForceRow {
    const char* what;
    Installed installed;
    V clock;
    bool one_witness, other_ca, aside_above, aside_installed;
    W witness;
    Recovery want;
  };
  const InForceRow in_force_rows[] = {
      {"skewed by one clock, another CA", kSet, V::kSkewed, true, true, false, false, W::kRan,
       Recovery::kKeepInstalled},
      {"skewed by one clock, the installed CA", kSet, V::kSkewed, true, false, false, false,
       W::kRan, Recovery::kUseInForce},
      {"skewed by the masters, another CA", kSet, V::kSkewed, false, true, false, false, W::kRan,
       Recovery::kUseInForce},
      {"skewed by one clock, nothing installed", kNothing, V::kSkewed, true, false, false, false,
       W::kNone, Recovery::kUseInForce},
      {"skewed, a package set aside above", kSet, V::kSkewed, false, false, true, false, W::kRan,
       Recovery::kUseInForce},
      {"agrees, a package set aside above", kSet, V::kAgrees, false, false, true, false, W::kRan,
       Recovery::kRepublishAboveAside},
      {"agrees, a package set aside above, nothing installed", kNothing, V::kAgrees, false, false,
       true, false, W::kNone, Recovery::kRepublishAboveAside},
      {"agrees, a package set aside above, the clock jumped", kSet, V::kAgrees, false, false, true,
       false, W::kJumped, Recovery::kUseInForce},
      {"agrees, the package set aside holds the installed CA", kSet, V::kAgrees, false, true, true,
       true, W::kRan, Recovery::kUseInForce},
      {"unknown, a package set aside above", kSet, V::kUnknown, true, false, true, false, W::kRan,
       Recovery::kUseInForce},
      {"agrees by one clock, another CA", kSet, V::kAgrees, true, true, false, false, W::kRan,
       Recovery::kUseInForce},
      {"the installed set cannot be read", kUnread, V::kSkewed, true, true, true, false, W::kNone,
       Recovery::kFailInstalled},
  };
  for (const auto& c : in_force_rows) {
    detail::RecoveryFacts f;
    f.has_package = true;
    f.in_force_usable = true;
    f.stored = CAState::kGood;
    f.installed = c.installed;
    f.installed_ca = c.installed == kSet ? CAState::kGood : CAState::kNone;
    f.listing = kKnown;
    f.clock = c.clock;
    f.one_witness = c.one_witness;
    f.other_ca = c.other_ca;
    f.aside_above = c.aside_above;
    f.aside_installed = c.aside_installed;
    f.witness = c.witness;
    EXPECT_EQ(c.want, detail::DecideRecovery(f)) << c.what;
  }
}

// A failure that names the current time reads the same every pass once the time is out.
TEST(MasterPieces, StableTimeErrorDropsTheCurrentTime) {
  const std::string tail = "is before 2026-12-16T22:00:00Z";
  const Error a = StableTimeError(Error::New(
      "Master secrets package cannot be repaired: the CA \"ca\" is invalid: x509: certificate "
      "has expired or is not yet valid: current time 2026-12-14T22:00:00Z " +
      tail));
  const Error b = StableTimeError(Error::New(
      "Master secrets package cannot be repaired: the CA \"ca\" is invalid: x509: certificate "
      "has expired or is not yet valid: current time 2026-12-14T22:00:30.5Z " +
      tail));
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_EQ(std::string::npos, a.Text().find("2026-12-14")) << a.Text();
  EXPECT_NE(std::string::npos, a.Text().find("the current time " + tail)) << a.Text();
  const Error plain = Error::New("unrelated");
  EXPECT_TRUE(StableTimeError(plain).SameAs(plain));
}

// The wait before a new cluster CA as configured; a value that does not read as a duration
// keeps the default, never turning the wait off.
TEST(MasterPieces, TheGracePeriodSetting) {
  const struct {
    const char* yaml;
    lib::clock::Duration want;
  } cases[] = {
      {"new_cluster_ca_grace_period: 5m\n", 300s},
      {"new_cluster_ca_grace_period: 0s\n", 0s},
      {"new_cluster_ca_grace_period: -5s\n", 0s},
      {"new_cluster_ca_grace_period: two minutes\n", kDefaultNewCAGrace},
      {"new_cluster_ca_grace_period: 2 m\n", kDefaultNewCAGrace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, NewCAGrace(*MakeConfig(MasterYaml(0, "/tmp/none", c.yaml)))) << c.yaml;
  }
  EXPECT_EQ(kDefaultNewCAGrace, NewCAGrace(*MakeConfig("is_master: true\n")));
}

// A store that throws where it should answer (memory, a client's fault): that master gave no
// answer; the others' answers and clocks stand.
TEST(MasterStores, AQuestionThatThrowsIsNoAnswer) {
  class Throwing : public objectstore::FilterObjectStore {
   public:
    using FilterObjectStore::FilterObjectStore;
    objectstore::ListResult ListObjects(std::string_view) override {
      throw std::runtime_error("out of luck");
    }
  };
  TempDir a, b;
  auto empty = std::make_shared<objectstore::FSLocalStore>(a.path());
  auto held = std::make_shared<objectstore::FSLocalStore>(b.path());
  ASSERT_FALSE(held->PutObject("data/master/master-2024-05-01-10-00-00.tgz", "x",
                               std::chrono::system_clock::from_time_t(1714557600)));
  const std::vector<objectstore::ObjectStorePtr> stores = {empty, std::make_shared<Throwing>(held),
                                                           nullptr, held};
  testcapture::StderrCapture log;
  std::vector<ClockReading> clocks;
  EXPECT_EQ((std::vector<StoreAnswer>{StoreAnswer::kNoPackage, StoreAnswer::kNoAnswer,
                                      StoreAnswer::kNoAnswer, StoreAnswer::kPackage}),
            AskMasterStores(stores, &clocks));
  EXPECT_NE(std::string::npos, log.Stop().find("master 1 could not be asked: out of luck"));
  EXPECT_TRUE(clocks.empty());  // directory stores show no clock
}

// Where every master serves its own store, each master's store is reached through the endpoints
// of its ordinal (the own server at 127.0.0.1); endpoints of no master are not a master's store.
TEST(MasterStores, OnePerMasterOverItsOwnEndpoints) {
  const std::string endpoints =
      "secret_provider:\n"
      "  type: tolvoagent\n"
      "  tolvoagent:\n"
      "    endpoints:\n"
      "      e1: {ordinal: 1, static_address: 10.0.0.1}\n"
      "      e2: {ordinal: 2, static_address: 10.0.0.2, port: 9}\n"
      "      e3: {ordinal: 2, static_address: 10.0.0.3, priority: z}\n"
      "      e4: {static_address: 10.0.0.4}\n";
  auto stores = AgentRunMasterStores(*MakeConfig(MasterYaml(0, "/tmp/none", endpoints)));
  ASSERT_EQ(3u, stores.size());
  std::vector<std::vector<std::string>> urls;
  for (const auto& s : stores) {
    auto* multi = dynamic_cast<objectstore::MultiStore*>(s.get());
    ASSERT_NE(nullptr, multi);
    EXPECT_FALSE(multi->StickWithLastSuccessful);
    std::vector<std::string> of;
    for (const auto& m : multi->Stores)
      of.push_back(dynamic_cast<objectstore::RemoteStoreClient&>(*m).Endpoint);
    urls.push_back(of);
  }
  EXPECT_EQ((std::vector<std::vector<std::string>>{
                {"https://127.0.0.1:11251/secret-store"},
                {"https://10.0.0.1:11251/secret-store"},
                {"https://10.0.0.2:9/secret-store", "https://10.0.0.3:11251/secret-store"}}),
            urls);
  // A store the masters share, or a single master: none.
  EXPECT_TRUE(AgentRunMasterStores(*MakeConfig(MasterYaml(0, "/tmp/none"))).empty());
  EXPECT_TRUE(AgentRunMasterStores(
                  *MakeConfig(MasterYaml(0, "/tmp/none", endpoints + "master_number: 1\n")))
                  .empty());
}

}  // namespace
}  // namespace tolvo::secrets
