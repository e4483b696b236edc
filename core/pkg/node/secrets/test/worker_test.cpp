// The worker pass: reading the masters' discovery records, and the bounded wait for node.tgz.
#include <unistd.h>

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

// An empty configuration becomes "" and skips the emitter, so a case that expects no keys can
// simply want "". Comparing text also pins the quoting of the empty slots.
std::string RuntimeYaml(const RuntimeConfig& r) {
  return r.empty() ? "" : lib::yaml::Emit(Value(r));
}

// Calls the calculation directly, with no package, download or wait, so each case isolates how
// slots, counts and groups are derived from the records.
TEST(WorkerDiscovery, RecordsBecomeAddressGroups) {
  struct Case {
    const char* what;
    // A positive master_number fixes how many record names are looked up. Without one, up to 15
    // are probed until a valid record tells the count.
    std::string config;
    FileSet records;
    std::string want;  // the runtime configuration as YAML
  };
  // In the unknown-count case, record 0 claims 0 masters and is skipped because 0 >= 0. Record 1
  // claims 2, so it is taken, the count becomes 2 and record 2 is not reached; its node_address_ip
  // wins over its node_address. A count of 20 exceeds the 15 slots, so the address list is cleared
  // and etcd_addresses is not set, while the public group survives. One bad address discards its
  // whole record: slot 0 stays empty although its node_address is good.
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
    // Must be fresh for each case: the calculation sets keys but removes none, so an earlier
    // case's etcd_addresses would show up in a later case that expects nothing.
    RuntimeConfig runtime;
    WorkerCalculateFullMasterAutodiscoveryData(*cfg, c.records, runtime);
    EXPECT_EQ(c.want, RuntimeYaml(runtime));
  }
}

// The steps share one area, sleeper and set of conditions, and each starts from what the one
// before left there, so their order matters.
TEST(WorkerPass, InstallsNodeTgzAndWaitsBoundedlyWhenItIsMissing) {
  // Issued at the default clock because the seams below set no clock of their own; the pass has to
  // find these certificates valid for the readiness to become True.
  const std::string node_tgz =
      *gencert::MakeTgzArchive(testing::WorkerEntries(lib::clock::DefaultClock()), 0600);
  // A discovery record alone does not make the area ready: without node.tgz the iteration asks for
  // a retry before it reads any record.
  FileSet area = {{"discovery-master-0.yaml", Record(1, "10.0.0.10")}};
  int downloads = 0;
  // The filter is asked about the full store key, but the result is keyed by the bare name, which
  // is how the pass looks up node.tgz and the records. `area` is captured by reference, so changes
  // made between tries are seen by the next download.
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
  auto cfg = MakeConfig("cluster: {name: demo}\n");

  // Missing on every try: kMaxNodePackageWaits tries, 10 s apart, then an error.
  auto missing = WorkerProcess(*cfg, download, seams);
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string::npos, missing.error().Text().find("Node package not found after 3 tries"));
  EXPECT_EQ(3, downloads);
  // Two waits for three tries: the limit is checked before sleeping, so the third miss returns the
  // error at once instead of waiting another 10 s.
  EXPECT_EQ((std::vector<lib::clock::Duration>{std::chrono::seconds(10), std::chrono::seconds(10)}),
            sleeper.Sleeps());
  // The downloads themselves succeeded, so this is reported as a package error and not as a store
  // error.
  EXPECT_EQ("False", conds.Table().at(conditions::kAgentReady).Status);

  // It appears while the worker waits.
  downloads = 0;
  // The first try misses, the hook adds the package during the first sleep, and the second try
  // finds it. The hook stays set, so any later sleep in this test would put the good package back.
  sleeper.OnSleep([&](int, lib::clock::Duration) { area["node.tgz"] = node_tgz; });
  area.erase("node.tgz");
  auto found = WorkerProcess(*cfg, download, seams);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(2, downloads);
  // Just the three files a worker needs: neither node.tgz itself nor the discovery record ends up
  // in the install set.
  EXPECT_EQ(3u, found->install.size());
  EXPECT_EQ(1u, found->install.count("kubelet.key"));
  // Record 0 says there is 1 master, and 0 < 1, so it is accepted and its address gives the
  // runtime configuration something to hold.
  EXPECT_EQ(1u, found->runtime.count("master_addresses"));
  EXPECT_EQ("True", conds.Table().at(conditions::kAgentReady).Status);

  // Discovery off: no runtime configuration. A broken node.tgz fails the pass.
  auto off = WorkerProcess(*MakeConfig("cluster: {name: demo}\n"
                                        "tolvo: {features: {master_autodiscovery: 'false'}}\n"),
                           download, seams);
  ASSERT_TRUE(off);
  // The record is still in the area; it is the disabled feature that keeps the calculation from
  // being called.
  EXPECT_TRUE(off->runtime.empty());
  // A package that is present but cannot be unpacked is an error and not a miss, so no sleep
  // follows and the hook above cannot replace it.
  area["node.tgz"] = "garbage";
  EXPECT_FALSE(WorkerProcess(*cfg, download, seams));
  // A failing download fails at once.
  auto broken = WorkerProcess(
      *cfg, [](const FileFilter&) -> Result<FileSet> { return Fail(Error::New("down")); }, seams);
  ASSERT_FALSE(broken);
  // The download's error comes back with its text unchanged, without the "not found after" wording
  // of the retry limit.
  EXPECT_EQ("down", broken.error().Text());
}

// A node area that holds only the package.
DownloadFunc AreaOf(const std::string& node_tgz) {
  // The archive is captured by value because the returned function outlives the argument, often a
  // temporary. The filter is ignored, and with no discovery records the runtime configuration
  // stays empty.
  return [node_tgz](const FileFilter&) -> Result<FileSet> {
    return FileSet{{"node.tgz", node_tgz}};
  };
}

// A package without the cluster CA or a half of the kubelet's pair is refused, also where the
// entry is there as a link (which the reader skips): the pass fails and the readiness says
// which entry is missing.
TEST(WorkerPass, APackageWithoutWhatAWorkerNeedsIsRefused) {
  const auto full = testing::WorkerEntries(lib::clock::DefaultClock(), "");
  lib::clock::FakeSleeper sleeper;
  conditions::Conditions conds;
  PassSeams seams{.sleeper = &sleeper, .conditions = &conds};
  auto cfg = MakeConfig("cluster: {name: demo}\n");
  struct Case {
    const char* what;
    std::string missing;  // the entry that is absent or a link
    std::string link;     // "": left out; "sym" or "hard": packed as that kind of link
  };
  const std::vector<Case> cases = {
      {"no CA", "ca.crt", ""},
      {"no kubelet certificate", "kubelet.crt", ""},
      {"no kubelet key", "kubelet.key", ""},
      {"the CA as a symbolic link", "ca.crt", "sym"},
      {"the kubelet key as a hard link", "kubelet.key", "hard"},
      {"the kubelet certificate as a symbolic link", "kubelet.crt", "sym"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, so that no link or file of an earlier case can supply the entry
    // that should be missing.
    testing::TempDir tree;
    std::string files;
    for (const auto& [name, content] : full) {
      // The needed entry is left out of the regular files here; the link cases add it again below
      // under the same name.
      if (name == c.missing) continue;
      tree.Write("pkg/" + name, content);
      // Each name brings its own leading space, so the list can be appended directly to the tar
      // command and extended at either end.
      files += " ./" + name;
    }
    if (c.link == "sym") {
      // The target holds the right content, so the refusal can come only from the entry being a
      // link. It lies outside pkg and is not packed.
      tree.Write("outside.pem", full.at(c.missing));
      ASSERT_EQ(0,
                ::symlink((tree / "outside.pem").c_str(), (tree / ("pkg/" + c.missing)).c_str()));
      files += " ./" + c.missing;
    } else if (c.link == "hard") {
      // The same file under another name first: tar packs the needed name as a hard link
      // entry.
      tree.Write("pkg/aaa.key", full.at(c.missing));
      ASSERT_EQ(0, ::link((tree / "pkg/aaa.key").c_str(), (tree / ("pkg/" + c.missing)).c_str()));
      // The order decides the case: tar stores the first name of an inode as the file and later
      // names as links. With the needed name first, it would be a regular file and the package
      // would be accepted.
      files = " ./aaa.key" + files + " ./" + c.missing;
    }
    // The archive is written beside pkg, not inside it, and its entries are named "./ca.crt" and
    // so on, so the reader has to cope with that prefix too.
    ASSERT_EQ(0, testing::Shell("cd " + tree.path() + "/pkg && tar czf ../n.tgz" + files).status);
    auto refused = WorkerProcess(*cfg, AreaOf(testing::Slurp(tree / "n.tgz")), seams);
    ASSERT_FALSE(refused);
    // The needs are checked in the order ca.crt, kubelet.crt, kubelet.key, so an error naming the
    // key also shows that the two before it were found.
    EXPECT_NE(std::string::npos, refused.error().Text().find("\"" + c.missing + "\""))
        << refused.error().Text();
    EXPECT_EQ("False", conds.Table().at(conditions::kAgentReady).Status);
    EXPECT_EQ("SecretPackageProcessingError", conds.Table().at(conditions::kAgentReady).Reason);
  }
  // The whole package passes.
  auto whole = WorkerProcess(*cfg, AreaOf(*gencert::MakeTgzArchive(full, 0600)), seams);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ("True", conds.Table().at(conditions::kAgentReady).Status);
}

// A package whose files a worker could not run on, whatever its clock, is refused: the pass
// fails with the fault (the installed set stays), and the readiness says it.
TEST(WorkerPass, APackageThatIsNotThisClustersOrDoesNotHoldTogetherIsRefused) {
  // A fixed instant, because a cluster CA's CN ends in seconds and the cases below depend on how
  // two such names differ.
  const auto made = std::chrono::system_clock::from_time_t(1800000000);
  lib::clock::FakeClock issuer(made);
  const auto ours = testing::WorkerEntries(issuer, "");
  // Another CA of the same cluster (a second later), and another cluster's whole set.
  lib::clock::FakeClock later(made + std::chrono::seconds(1));
  // Names the same cluster as ours, so the name check lets it through and the issuer check is what
  // must catch it.
  const auto sibling = testing::WorkerEntries(later, "");
  gencert::FactorySeams keys = testing::PooledKeys();
  // Issued at the same instant as ours, which leaves the cluster, not the time, as the reason for
  // refusal.
  keys.clock = &issuer;
  auto other = gencert::NewCertFactory("ca", "other", keys);
  ASSERT_TRUE(other) << other.error().Text();
  auto other_kubelet = other->CreateKubelet();
  ASSERT_TRUE(other_kubelet) << other_kubelet.error().Text();
  const std::map<std::string, std::string> other_set = {{"ca.crt", other->GetCA()->cert},
                                                        {"kubelet.crt", (*other_kubelet)->cert},
                                                        {"kubelet.key", (*other_kubelet)->priv}};
  // A CA of another maker: a self-signed certificate whose CN names no cluster.
  testing::TempDir tmp;
  ASSERT_EQ(0, testing::Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=kubernetes "
                              "-days 2 -keyout " +
                              tmp.path() + "/k -out " + tmp.path() + "/c")
                   .status);
  const std::string foreign_ca = testing::Slurp(tmp / "c");
  // A readable private key of its own, reused below to show that a well-formed key is still
  // refused when it does not match the certificate.
  const std::string foreign_key = testing::Slurp(tmp / "k");

  // Takes the base set by value, so each case changes its own copy and `ours` stays whole for the
  // passes at the end.
  const auto with = [&](std::map<std::string, std::string> base, const std::string& name,
                        const std::string& content) {
    base[name] = content;
    return base;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string want;  // a part of the error
  };
  // The pass checks that the CA reads, that its CN has the cluster form, which cluster it names,
  // the kubelet's pair, and then the issuer. The first failure is the one reported, so each set is
  // sound up to the check it aims at. The other cluster's whole set fits together and is refused
  // for its name alone.
  const std::vector<Case> cases = {
      {"a CA that is not a certificate", with(ours, "ca.crt", "garbage\n"),
       "The cluster CA \"ca.crt\" of the node package cannot be read"},
      {"a CA of another cluster, with our kubelet pair", with(ours, "ca.crt", other_set.at("ca.crt")),
       "belongs to the cluster \"other\", not to \"demo\""},
      {"another cluster's whole set", other_set,
       "belongs to the cluster \"other\", not to \"demo\""},
      {"a CA whose CN names no cluster", with(ours, "ca.crt", foreign_ca),
       "is not a cluster CA (its CN is \"kubernetes\")"},
      {"a kubelet pair of another CA of this cluster", with(ours, "ca.crt", sibling.at("ca.crt")),
       "was not issued by its cluster CA"},
      {"a kubelet key that is not its certificate's", with(ours, "kubelet.key", foreign_key),
       "cannot be read as a pair"},
      {"a kubelet certificate that is not one", with(ours, "kubelet.crt", "garbage\n"),
       "cannot be read as a pair"},
  };
  lib::clock::FakeClock clock(made);
  lib::clock::FakeSleeper sleeper(&clock);
  conditions::Conditions conds(&clock);
  PassSeams seams{.clock = &clock, .sleeper = &sleeper, .conditions = &conds};
  // Nothing installed: the test's own directory.
  const std::string safe = "tolvo: {fixed: {safe_config_dir: " + tmp.path() + "}}\n";
  auto cfg = MakeConfig("cluster: {name: demo}\n" + safe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = WorkerProcess(*cfg, AreaOf(*gencert::MakeTgzArchive(c.files, 0600)), seams);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string::npos, r.error().Text().find(c.want)) << r.error().Text();
    EXPECT_NE(std::string::npos, r.error().Text().find("the installed secrets are kept"));
    // Errors from reading the CA or the pair are passed on in the text and reach the readiness
    // message, so key material must not leak into them.
    EXPECT_EQ(std::string::npos, r.error().Text().find("PRIVATE KEY")) << r.error().Text();
    const auto& ready = conds.Table().at(conditions::kAgentReady);
    EXPECT_EQ("False", ready.Status);
    EXPECT_EQ("SecretPackageProcessingError", ready.Reason);
    EXPECT_NE(std::string::npos, ready.Message.find(c.want)) << ready.Message;
  }
  // Ours passes, and so does ours at a clock ten years ahead (installed, not ready).
  ASSERT_TRUE(WorkerProcess(*cfg, AreaOf(*gencert::MakeTgzArchive(ours, 0600)), seams));
  EXPECT_EQ("True", conds.Table().at(conditions::kAgentReady).Status);
  // The checks of name, pair and issuer are given no time, so the pass still succeeds; only the
  // later verification at the node's clock sees the expiry.
  clock.Set(made + std::chrono::hours(24 * 3651));
  ASSERT_TRUE(WorkerProcess(*cfg, AreaOf(*gencert::MakeTgzArchive(ours, 0600)), seams));
  EXPECT_EQ("False", conds.Table().at(conditions::kAgentReady).Status);
  // "dem" below is a beginning of "demo", so comparing only a prefix of the CN would wrongly
  // accept the package.
  clock.Set(made);
  // The cluster's name is compared whole.
  EXPECT_FALSE(WorkerProcess(*MakeConfig("cluster: {name: dem}\n" + safe),
                             AreaOf(*gencert::MakeTgzArchive(ours, 0600)), seams));
}

// The CA and the kubelet's pair are checked (by OpenSSL's path verification) at the node's
// clock: outside their validity the set is still handed on to be installed, and the readiness
// is False with the cause.
TEST(WorkerPass, ACertificateNotValidAtTheNodesClockMakesItNotReady) {
  using namespace std::chrono_literals;
  const auto made = std::chrono::system_clock::from_time_t(1800000000);
  lib::clock::FakeClock issuer(made);
  const auto full = testing::WorkerEntries(issuer, "");
  // Separate from the issuer's clock: the certificates keep their dates while the node's time is
  // moved around them.
  lib::clock::FakeClock clock(made);
  lib::clock::FakeSleeper sleeper(&clock);
  conditions::Conditions conds(&clock);
  PassSeams seams{.clock = &clock, .sleeper = &sleeper, .conditions = &conds};
  // The CA names this very cluster, so the installed CA is not consulted and no safe directory has
  // to be set.
  auto cfg = MakeConfig("cluster: {name: demo}\n");
  struct Case {
    const char* what;
    lib::clock::SystemTime at;
    // Points into `full`, which outlives the table, so the cases share one set of files.
    const std::map<std::string, std::string>* files;
    std::string want;  // "" is ready; else a part of the message
  };
  // The two back-dating cases sit one second on either side of the start of validity. Ten years
  // ahead, the message names the CA because it is verified before the kubelet's pair. The last
  // case returns to the issue time to show that the readiness recovers.
  const std::vector<Case> cases = {
      {"at the issue time", made, &full, ""},
      {"behind the issuer by less than the back-dating", made - gencert::kBackdate + 1s, &full, ""},
      {"ten years ahead", made + 3651 * 24h, &full, "The cluster CA does not verify"},
      {"behind the issuer by more than the back-dating", made - gencert::kBackdate - 1s, &full,
       "not yet valid"},
      {"back at the issue time", made, &full, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.Set(c.at);
    auto r = WorkerProcess(*cfg, AreaOf(*gencert::MakeTgzArchive(*c.files, 0600)), seams);
    ASSERT_TRUE(r) << r.error().Text();
    // The complete set is handed on even when it does not verify; the failure travels in
    // `not_valid` and does not fail the pass.
    EXPECT_EQ(*c.files, r->install);
    const auto& ready = conds.Table().at(conditions::kAgentReady);
    if (c.want.empty()) {
      EXPECT_FALSE(r->not_valid) << r->not_valid.Text();
      EXPECT_EQ("True", ready.Status) << ready.Message;
    } else {
      EXPECT_EQ("False", ready.Status);
      EXPECT_NE(std::string::npos, ready.Message.find(c.want)) << ready.Message;
      // The same cause has to reach both the caller, through the result, and the readiness
      // message.
      EXPECT_NE(std::string::npos, r->not_valid.Text().find(c.want)) << r->not_valid.Text();
    }
  }
}

}  // namespace
}  // namespace tolvo::secrets
