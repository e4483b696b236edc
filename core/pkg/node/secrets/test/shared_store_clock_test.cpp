// A lone master and a worker on a shared cloud store (the real peers: s3rver, Azurite, the Cloud
// Storage stand-in), whole secret passes, the master's clock ten years ahead of the right time
// and no time service to vouch for it: the Date of the store's replies is what shows the master
// its clock is wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pkg/object-store/gcs_store.h"
#include "common/pkg/object-store/s3_store.h"
#include "common/pkg/object-store/sa_store.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/node/secrets/test/support.h"
#include "testing/azurite/azurite.h"
#include "testing/capture/fd_capture.h"
#include "testing/gcpfixture/fake_google.h"
#include "testing/s3rver/s3rver.h"

namespace tolvo::secrets {
namespace shared_store_clock_test {
namespace {

using namespace std::chrono_literals;
using testing::MakeConfig;
using testing::TempDir;
using SysClock = std::chrono::system_clock;

constexpr auto kTenYears = std::chrono::hours(24 * 3652);
constexpr const char* kBucket = "tolvo-secrets";

// One of the shared stores: its peer, and a store of it whose client runs on a node's clock
// (signing time and the time a reply came, as the node's own clock would be).
struct SharedStore {
  virtual ~SharedStore() = default;
  virtual std::string Why() const { return {}; }  // empty: running
  virtual std::string Type() const = 0;           // secret_provider.type
  virtual objectstore::ObjectStorePtr Open(const lib::clock::Clock& own) = 0;
};

struct S3Store : SharedStore {
  ::tolvo::testing::S3rver s3{kBucket};
  std::string Why() const override { return s3.Running() ? "" : s3.Why(); }
  std::string Type() const override { return "s3"; }
  objectstore::ObjectStorePtr Open(const lib::clock::Clock& own) override {
    auto c = lib::aws::S3Client::New(
        {s3.Url(), "us-east-1",
         lib::aws::StaticCredentials(
             {::tolvo::testing::kS3rverAccessKey, ::tolvo::testing::kS3rverSecretKey, ""}),
         &own});
    EXPECT_TRUE(c) << c.error().Text();
    return std::make_shared<objectstore::AWSS3Store>(*c, kBucket);
  }
};

struct BlobStore : SharedStore {
  ::tolvo::testing::Azurite azurite;
  bool made = false;
  std::string Why() const override { return azurite.Running() ? "" : azurite.Why(); }
  std::string Type() const override { return "sa"; }
  objectstore::ObjectStorePtr Open(const lib::clock::Clock& own) override {
    auto c = lib::azure::BlobClient::New(
        {azurite.Url(), ::tolvo::testing::kAzuriteAccount, ::tolvo::testing::kAzuriteKey, &own});
    EXPECT_TRUE(c) << c.error().Text();
    if (!made) made = static_cast<bool>((*c)->CreateContainer(kBucket));
    return std::make_shared<objectstore::AzureSAObjectStore>(*c, kBucket);
  }
};

struct StorageStore : SharedStore {
  ::tolvo::testing::FakeGoogle g;
  TempDir tmp;
  std::string key = g.WriteServiceAccountFile(tmp.path());
  std::string Why() const override { return key.empty() ? "openssl genpkey failed" : ""; }
  std::string Type() const override { return "gcs"; }
  objectstore::ObjectStorePtr Open(const lib::clock::Clock& own) override {
    objectstore::GCSOptions o;
    o.endpoint = g.Url();
    o.credentials.clock = &own;
    o.credentials.getenv = [this](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS") return key;
      return std::nullopt;
    };
    auto s = objectstore::NewGoogleGCSObjectStore(kBucket, o);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
};

struct Node {
  TempDir safe;
  testing::PassFakes f;
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<Controller> c;
  lib::clock::Duration ahead{};  // of the right time (this machine's, which the peers keep)
};

class LoneMasterOnASharedStore : public ::testing::Test {
 protected:
  void Build(SharedStore& store, Node& n, bool master) {
    n.f.clock.Set(SysClock::now());
    const std::string provider = "secret_provider: {type: " + store.Type() + "}\n";
    n.cfg =
        MakeConfig(master ? testing::MasterYaml(0, n.safe.path(), "master_number: 1\n" + provider)
                          : "cluster: {name: demo}\n" + provider +
                                "tolvo: {fixed: {safe_config_dir: " + n.safe.path() + "}}\n");
    ControllerSeams seams;
    n.f.Bind(seams);
    seams.pass.keys.clock = &n.f.clock;  // certificates made and judged at the node's time
    seams.config = n.cfg;
    // Opened afresh every pass, as the factories do: the clock read is that of this pass's
    // replies.
    seams.open_store = [&store, &n](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      return store.Open(n.f.clock);
    };
    // No time service to vouch for the clock (chronyc not installed, or not synchronised yet):
    // the store's clock is all this master can compare its own with.
    seams.pass.time_service = [] {
      TimeService ts;
      ts.detail = "chronyc (test): not installed";
      return ts;
    };
    n.c = std::make_unique<Controller>(exe::Context(), seams);
  }
  // A pass at the node's clock: the right time (the peers') moved by what it is ahead.
  Error Pass(Node& n) {
    n.f.clock.Set(SysClock::now() + n.ahead);
    testcapture::FdCapture quiet(1);
    return n.c->UpdateAndRestartAllOnChange("node", "sha", "unused", n.f.clock.Now());
  }
  void PassBoth() {
    (void)Pass(master_);
    (void)Pass(worker_);
  }
  std::string CA(Node& n) {
    auto files = ReadInstalled(n.safe / "current");
    return files ? EntryOf(*files, "ca.crt") : std::string();
  }
  const conditions::TolvoCondition& Ready(Node& n) {
    return n.f.conds.Table().at(conditions::kAgentReady);
  }
  size_t Packages() { return view_->ListObjects("data/master/master-").objects.size(); }
  std::string NodeCA() {
    auto files = ExtractTgz(view_->GetObject("data/node/node.tgz").content);
    return files ? EntryOf(*files, "ca.crt") : std::string();
  }

  // The whole episode on one store: up on one CA, ten years ahead for four passes (longer than
  // the grace, here none), then right.
  void Episode(SharedStore& store) {
    SCOPED_TRACE(store.Type());
    Build(store, master_, true);
    Build(store, worker_, false);
    view_ = store.Open(lib::clock::DefaultClock());
    for (int p = 0; p < 2; ++p) PassBoth();
    const std::string ca = CA(master_);
    ASSERT_FALSE(ca.empty()) << Ready(master_).Message;
    ASSERT_EQ(ca, CA(worker_)) << Ready(worker_).Message;
    ASSERT_EQ("True", Ready(master_).Status) << Ready(master_).Message;
    ASSERT_EQ("True", Ready(worker_).Status) << Ready(worker_).Message;
    ASSERT_EQ(1u, Packages());

    master_.ahead = kTenYears;
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(p);
      PassBoth();
      EXPECT_EQ(ca, CA(master_));
      EXPECT_EQ(ca, CA(worker_));
      EXPECT_EQ(ca, NodeCA());
      EXPECT_EQ(1u, Packages());
      EXPECT_EQ("False", Ready(master_).Status);
      EXPECT_EQ(kClockSkew, Ready(master_).Reason) << Ready(master_).Message;
      EXPECT_NE(std::string::npos,
                Ready(master_).Message.find("ahead of the cluster's time (measured against the "
                                            "secret store's clock)"))
          << Ready(master_).Message;
      EXPECT_EQ("True", Ready(worker_).Status) << Ready(worker_).Message;
    }

    master_.ahead = {};
    for (int p = 0; p < 3 && (Ready(master_).Status != "True" || Ready(worker_).Status != "True");
         ++p) {
      PassBoth();
    }
    EXPECT_EQ("True", Ready(master_).Status) << Ready(master_).Message;
    EXPECT_EQ("True", Ready(worker_).Status) << Ready(worker_).Message;
    EXPECT_EQ(ca, CA(master_));
    EXPECT_EQ(ca, CA(worker_));
    EXPECT_EQ(ca, NodeCA());
    EXPECT_EQ(1u, Packages());
  }

  Node master_, worker_;
  objectstore::ObjectStorePtr view_;  // the test's own look at the store, at the right time
};

// The Cloud Storage stand-in answers a master whatever its clock (its tokens are signed at the
// master's time and checked only for their lifetime): the Date of its replies holds the master.
TEST_F(LoneMasterOnASharedStore, CloudStorage) {
  StorageStore store;
  if (!store.Why().empty()) GTEST_SKIP() << store.Why();
  Episode(store);
}

// S3 refuses a request signed ten years away from its clock (RequestTimeTooSkewed): the
// refusal's Date holds the master all the same.
TEST_F(LoneMasterOnASharedStore, S3) {
  S3Store store;
  if (!store.Why().empty()) GTEST_SKIP() << store.Why();
  Episode(store);
}

TEST_F(LoneMasterOnASharedStore, AzureBlob) {
  BlobStore store;
  if (!store.Why().empty()) GTEST_SKIP() << store.Why();
  Episode(store);
}

}  // namespace
}  // namespace shared_store_clock_test
}  // namespace tolvo::secrets
