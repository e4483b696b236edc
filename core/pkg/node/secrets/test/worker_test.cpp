// The worker pass: reading the masters' discovery records, and the bounded wait for node.tgz.
#include <gtest/gtest.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/node/secrets/passes.h"
#include "core/pkg/node/secrets/test/support.h"
#include "lib/clock/fake.h"
#include "lib/yaml/yaml.h"

namespace tolvo::secrets {
namespace {

using lib::value::Value;
using testing::MakeConfig;

std::string Record(int64_t masters, const std::string& address, const std::string& extra = "") {
  return "master_number: " + std::to_string(masters) + "\nnode_address: '" + address + "'\n" +
         extra;
}

std::string RuntimeYaml(const RuntimeConfig& r) {
  return r.empty() ? "" : lib::yaml::Emit(Value(r));
}

TEST(WorkerDiscovery, RecordsBecomeAddressGroups) {
  struct Case {
    const char* what;
    std::string config;
    FileSet records;
    std::string want;  // the runtime configuration as YAML
  };
  const std::vector<Case> cases = {
      {"three masters known: record 3 is not read",
       "master_number: 3\n",
       {{"discovery-master-0.yaml", Record(3, "10.0.0.10")},
        {"discovery-master-2.yaml",
         Record(3, "10.0.0.12", "node_addresses: {public: [1.1.1.2, '']}\n")},
        {"discovery-master-3.yaml", Record(4, "10.0.0.13")}},
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - 10.0.0.10\n  - \"\"\n  - "
       "10.0.0.12\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - 10.0.0.10\n  - \"\"\n  - "
       "10.0.0.12\n"
       "  tolvo_dynamic_master_discovery_public:\n  - 1.1.1.2\n"},
      {"count unknown: learned from the lowest valid record",
       "",
       {{"discovery-master-1.yaml", Record(2, "10.0.0.11", "node_address_ip: 192.168.0.11\n")},
        {"discovery-master-0.yaml", Record(0, "10.0.0.10")},
        {"discovery-master-2.yaml", Record(3, "10.0.0.12")}},
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 192.168.0.11\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 192.168.0.11\n"},
      {"a record saying 20 masters: the list is dropped, the groups stay",
       "",
       {{"discovery-master-0.yaml",
         Record(20, "10.0.0.10", "node_addresses: {public: [1.1.1.1]}\n")}},
       "master_addresses:\n  tolvo_dynamic_master_discovery_public:\n  - 1.1.1.1\n"},
      {"records without addresses",
       "master_number: 2\n",
       {{"discovery-master-0.yaml", Record(2, "")}, {"discovery-master-1.yaml", Record(2, "")}},
       ""},
      {"a record whose addresses would add server lines is skipped as a whole",
       "master_number: 3\n",
       {{"discovery-master-0.yaml",
         Record(3, "10.0.0.10",
                "node_address_ip: \"10.0.0.1 check port 443\\n  server evil 203.0.113.9\"\n")},
        {"discovery-master-1.yaml", Record(3, "10.0.0.11 backup")},
        {"discovery-master-2.yaml",
         Record(3, "10.0.0.12", "node_addresses: {public: [1.1.1.2, 'fd00::12']}\n")}},
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - \"\"\n  - 10.0.0.12\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - \"\"\n  - 10.0.0.12\n"
       "  tolvo_dynamic_master_discovery_public:\n  - 1.1.1.2\n  - fd00::12\n"},
      {"a record that is not YAML is skipped",
       "master_number: 2\n",
       {{"discovery-master-0.yaml", "a: [b"}, {"discovery-master-1.yaml", Record(2, "10.0.0.11")}},
       "etcd_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 10.0.0.11\n"
       "master_addresses:\n  tolvo_dynamic_master_discovery:\n  - \"\"\n  - 10.0.0.11\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = MakeConfig(c.config);
    RuntimeConfig runtime;
    WorkerCalculateFullMasterAutodiscoveryData(*cfg, c.records, runtime);
    EXPECT_EQ(c.want, RuntimeYaml(runtime));
  }
}

TEST(WorkerPass, InstallsNodeTgzAndWaitsBoundedlyWhenItIsMissing) {
  const std::string node_tgz =
      *gencert::MakeTgzArchive({{"./ca.crt", "CA"}, {"./kubelet.key", "K"}}, 0600);
  FileSet area = {{"discovery-master-0.yaml", Record(1, "10.0.0.10")}};
  int downloads = 0;
  DownloadFunc download = [&](const FileFilter& filter) -> Result<FileSet> {
    ++downloads;
    FileSet out;
    for (const auto& [n, c] : area) {
      if (filter("data/node/" + n)) out[n] = c;
    }
    return out;
  };
  lib::clock::FakeSleeper sleeper;
  conditions::Conditions conds;
  PassSeams seams;
  seams.sleeper = &sleeper;
  seams.conditions = &conds;
  auto cfg = MakeConfig("");

  // Missing on every try: kMaxNodePackageWaits tries, 10 s apart, then an error.
  auto missing = WorkerProcess(*cfg, download, seams);
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string::npos, missing.error().Text().find("Node package not found after 3 tries"));
  EXPECT_EQ(3, downloads);
  EXPECT_EQ((std::vector<lib::clock::Duration>{std::chrono::seconds(10), std::chrono::seconds(10)}),
            sleeper.Sleeps());
  EXPECT_EQ("False", conds.Table().at(conditions::kAgentReady).Status);

  // It appears while the worker waits.
  downloads = 0;
  sleeper.OnSleep([&](int, lib::clock::Duration) { area["node.tgz"] = node_tgz; });
  area.erase("node.tgz");
  auto found = WorkerProcess(*cfg, download, seams);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(2, downloads);
  EXPECT_EQ((FileSet{{"ca.crt", "CA"}, {"kubelet.key", "K"}}), found->install);
  EXPECT_EQ(1u, found->runtime.count("master_addresses"));
  EXPECT_EQ("True", conds.Table().at(conditions::kAgentReady).Status);

  // Discovery off: no runtime configuration. A broken node.tgz fails the pass.
  auto off = WorkerProcess(*MakeConfig("tolvo: {features: {master_autodiscovery: 'false'}}\n"),
                           download, seams);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->runtime.empty());
  area["node.tgz"] = "garbage";
  EXPECT_FALSE(WorkerProcess(*cfg, download, seams));
  // A failing download fails at once.
  auto broken = WorkerProcess(
      *cfg, [](const FileFilter&) -> Result<FileSet> { return Fail(Error::New("down")); }, seams);
  ASSERT_FALSE(broken);
  EXPECT_EQ("down", broken.error().Text());
}

}  // namespace
}  // namespace tolvo::secrets
