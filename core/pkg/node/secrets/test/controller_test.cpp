// The whole secret pass over a real directory store: what is saved, when the components are
// restarted and in which order, the checksum files, the metrics, and hostile packages.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/node/secrets/test/support.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "lib/clock/fake.h"

namespace tolvo::secrets {
namespace {

using lib::fs::ModeOf;
using lib::value::Value;
using testing::MakeConfig;
using testing::Slurp;
using testing::TempDir;
using Calls = std::vector<std::string>;

const Calls kWorkerRestart = {"stop kubelet", "restart kubelet"};
const Calls kMasterRestart = {"stop kubelet", "stop docker", "restart docker", "restart kubelet"};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SecretPass : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<objectstore::FSLocalStore>(store_dir_.path());
    seams_.pass.clock = &clock_;
    seams_.pass.sleeper = &sleeper_;
    seams_.pass.rng = &rng_;
    seams_.pass.conditions = &conds_;
    seams_.pass.keys = testing::PooledKeys();
    seams_.open_store = [this](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      if (open_err_) return Fail(open_err_);
      return objectstore::ObjectStorePtr(store_);
    };
    seams_.components = components_.Bind();
    seams_.metrics = &metrics_;
  }
  Controller Make(const std::string& yaml) {
    cfg_ = MakeConfig("cluster: {name: demo}\ntolvo: {fixed: {safe_config_dir: " + safe_.path() +
                      "}}\n" + yaml);
    seams_.config = cfg_;
    return Controller(exe::Context(), seams_);
  }
  Error Run(const Controller& c) {
    testcapture::FdCapture quiet(1);
    return c.UpdateAndRestartAllOnChange("node-a", "sha", "unused", clock_.Now());
  }
  void PutNode(const std::map<std::string, std::string>& files) {
    ASSERT_FALSE(store_->PutObject("data/node/node.tgz", *gencert::MakeTgzArchive(files, 0600),
                                   clock_.Now()));
  }
  double Counted(const std::shared_ptr<lib::metrics::CounterVec>& v) {
    return v->WithLabelValues({std::string(metrics::kCheckSecrets)}).Value();
  }
  std::string Current(const std::string& name) { return safe_ / ("current/" + name); }

  TempDir store_dir_, safe_;
  std::shared_ptr<objectstore::FSLocalStore> store_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
  lib::clock::FakeRng rng_;
  conditions::Conditions conds_{&clock_};
  testing::RecordedComponents components_;
  lib::metrics::Registry registry_;
  metrics::Metrics metrics_{registry_};
  ControllerSeams seams_;
  std::shared_ptr<config::Config> cfg_;
  Error open_err_;
};

TEST_F(SecretPass, WorkerDecisionTable) {
  PutNode({{"./ca.crt", "CA"}, {"./kubelet.key", "KEY"}});
  Controller c = Make("");

  // First pass, no checksum files: saved and restarted.
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, components_.Take());
  EXPECT_EQ("CA", Slurp(Current("ca.crt")));
  EXPECT_EQ(0700u, ModeOf(safe_ / "current"));
  EXPECT_EQ(0600u, ModeOf(Current("kubelet.key")));
  const std::string sum = Slurp(safe_ / "current-checksum");
  EXPECT_EQ(utils::DoubleSha256SumMapStr({{"ca.crt", "CA"}, {"kubelet.key", "KEY"}}), sum);
  EXPECT_EQ(0600u, ModeOf(safe_ / "current-checksum"));
  EXPECT_EQ(64u, Slurp(safe_ / "current-masters-checksum").size());

  // Unchanged: nothing saved, nothing restarted.
  const ino_t inode = InodeOf(Current("ca.crt"));
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, components_.Take());
  EXPECT_EQ(inode, InodeOf(Current("ca.crt")));

  // A file deleted by hand, a stray file added: the whole set saved again, restarted.
  ASSERT_EQ(0, ::unlink(Current("kubelet.key").c_str()));
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, components_.Take());
  EXPECT_EQ("KEY", Slurp(Current("kubelet.key")));
  safe_.Write("current/stray", "x");
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, components_.Take());
  EXPECT_FALSE(utils::FileExists(Current("stray")));

  // Only the runtime configuration changed (a master published its record): restarted, not
  // saved, and merged into the configuration.
  ASSERT_FALSE(store_->PutObject("data/node/discovery-master-0.yaml",
                                 "master_number: 1\nnode_address: 10.0.0.10\n", clock_.Now()));
  const ino_t before = InodeOf(Current("ca.crt"));
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, components_.Take());
  EXPECT_EQ(before, InodeOf(Current("ca.crt")));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.10"}),
            cfg_->GetStringSlice("master_addresses.tolvo_dynamic_master_discovery"));

  // A failed restart keeps the checksums, so the next pass restarts again.
  PutNode({{"./ca.crt", "CA2"}});
  components_.restart_kubelet_err = Error::New("unit failed");
  Error failed = Run(c);
  ASSERT_TRUE(failed);
  EXPECT_EQ("Error while restarting docker and kubelet after secrets update: unit failed",
            failed.Text());
  EXPECT_EQ(sum, Slurp(safe_ / "current-checksum"));
  EXPECT_EQ("CA2", Slurp(Current("ca.crt")));
  components_.Take();
  components_.restart_kubelet_err = Error();
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, components_.Take());
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, components_.Take());

  // Counted once per pass, the failure once more.
  EXPECT_EQ(8, Counted(metrics_.Operations));
  EXPECT_EQ(1, Counted(metrics_.OperationsErrors));
  EXPECT_EQ(8u, metrics_.OperationsLatency->WithLabelValues({"check_secrets"}).Count());
}

TEST_F(SecretPass, AnEmptyPackageIsNeverSavedAndCausesNoRestartStorm) {
  PutNode({{"./ca.crt", "CA"}});
  Controller c = Make("");
  ASSERT_FALSE(Run(c));
  components_.Take();
  // A package that holds no file (only a directory entry, as a general tool may pack it).
  TempDir tree;
  tree.Write("d/.keep", "");
  ASSERT_EQ(0, testing::Shell("cd " + tree.path() + " && tar czf n.tgz --no-recursion d").status);
  ASSERT_FALSE(store_->PutObject("data/node/node.tgz", Slurp(tree / "n.tgz"), clock_.Now()));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, components_.Take());
  EXPECT_EQ("CA", Slurp(Current("ca.crt")));
}

TEST_F(SecretPass, MissingOrHostilePackagesFailThePassAndInstallNothing) {
  Controller c = Make("");
  // No node package: a bounded wait, then an error; the agent's condition says so.
  Error missing = Run(c);
  ASSERT_TRUE(missing);
  EXPECT_NE(std::string::npos, missing.Text().find("Node package not found"));
  EXPECT_EQ(2, sleeper_.Calls());
  EXPECT_EQ("False", conds_.Table().at(conditions::kAgentReady).Status);
  EXPECT_EQ("SecretPackageProcessingError", conds_.Table().at(conditions::kAgentReady).Reason);

  // Names that would leave the directory.
  TempDir tree;
  tree.Write("ca.crt", "CA");
  for (const std::string transform : {"s|^ca.crt$|../escape.crt|", "s|^ca.crt$|sub/ca.crt|"}) {
    ASSERT_EQ(0, testing::Shell("cd " + tree.path() + " && tar czf n.tgz --transform='" +
                                transform + "' ca.crt")
                     .status);
    ASSERT_FALSE(store_->PutObject("data/node/node.tgz", Slurp(tree / "n.tgz"), clock_.Now()));
    EXPECT_TRUE(Run(c)) << transform;
    EXPECT_FALSE(utils::FileExists(safe_ / "escape.crt"));
    EXPECT_FALSE(utils::FileExists(Current("sub")));
  }
  EXPECT_EQ(Calls{}, components_.Take());
  EXPECT_FALSE(utils::FileExists(safe_ / "current-checksum"));

  // A store that cannot be opened: its own error, nothing counted.
  open_err_ = Error::New("no such store");
  const double counted = Counted(metrics_.Operations);
  EXPECT_EQ("Error initializing ObjectStore when checking secrets: no such store", Run(c).Text());
  EXPECT_EQ(counted, Counted(metrics_.Operations));
}

TEST_F(SecretPass, MasterRestartsTheContainerEngineToo) {
  Controller c = Make(testing::MasterYaml(0, safe_.path()));
  components_.stop_docker_err = Error::New("not running");
  ASSERT_FALSE(Run(c));  // a failed stop is only logged
  EXPECT_EQ(kMasterRestart, components_.Take());
  EXPECT_EQ(33u, utils::ReadDirToMap(safe_ / "current")->size());
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, components_.Take());
  components_.restart_docker_err = Error::New("engine down");
  ASSERT_EQ(0, ::unlink(Current("ca.key").c_str()));
  Error e = Run(c);
  EXPECT_EQ("Error while restarting docker and kubelet after secrets update: engine down",
            e.Text());
  // The kubelet is restarted even when the engine failed.
  EXPECT_EQ(kMasterRestart, components_.Take());
}

}  // namespace
}  // namespace tolvo::secrets
