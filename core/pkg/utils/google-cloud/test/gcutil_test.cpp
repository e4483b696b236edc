/*
 * Runs the module against a fake Google server on this machine, with a fake clock and sleeper so
 * that a fifteen-minute wait costs no real time. One test builds a client from metadata and checks
 * the probe, and the other drives AttachDisk through a table of operation outcomes. Both steer the
 * code through the process-wide SetSettings, which the fixture fills before each test and resets
 * afterwards.
 */
#include "core/pkg/utils/google-cloud/gcutil.h"

#include <gtest/gtest.h>

#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "testing/gcpfixture/fake_google.h"

namespace tolvo::gcutil {
namespace {

using namespace std::chrono_literals;

class GcutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = g_.WriteServiceAccountFile(tmp_.path());
    ASSERT_FALSE(key_.empty());
    g_.SetMetadata("project/project-id", "p1");
    g_.SetMetadata("instance/hostname", "db-1.c.p1.internal");
    g_.SetMetadata("instance/zone", "projects/123456/zones/europe-west1-b");
    g_.SetMetadata("instance/network-interfaces/0/ip", "10.1.0.4");
    g_.SetInstance(R"({"name":"db-1","disks":[{"deviceName":"boot","source":"s/boot"}]})");
    g_.SetDisk("db-1-data-disk", R"({"name":"db-1-data-disk","selfLink":"s/db-1-data-disk"})");
    Use(g_.HostPort());
  }
  // The installed settings refer to this fixture's members, so they must be replaced before the
  // fixture is destroyed.
  void TearDown() override { SetSettings({}); }
  // Variables other than these two read as unset, which keeps the machine's real environment out
  // of the test. SetSettings also drops the cached project id, so a NewClient after a host change
  // really contacts the new host.
  void Use(const std::string& md_host) {
    SetSettings({[this, md_host](const char* n) -> std::optional<std::string> {
                   if (std::string(n) == "GCE_METADATA_HOST") return md_host;
                   if (std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS") return key_;
                   return std::nullopt;
                 },
                 g_.Url() + "/compute/v1", &clock_, &sleeper_});
  }

  lib::fs::TempDir tmp_{"gcutil"};
  testing::FakeGoogle g_;
  std::string key_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
};

TEST_F(GcutilTest, ClientFromMetadataAndTheProbe) {
  EXPECT_TRUE(IsGoogleCloud());
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->projectID, "p1");
  EXPECT_EQ((*c)->GetInstanceName(), "db-1");  // the first label of the host name
  EXPECT_EQ((*c)->instanceZone, "europe-west1-b");
  EXPECT_EQ(*(*c)->GetInstanceInternalIP(), "10.1.0.4");
  EXPECT_EQ((*c)->GetInstance()->name, "db-1");

  // Something answers for the metadata host without "Metadata-Flavor: Google" (a proxy, a
  // wildcard name): not Compute Engine, whatever the status.
  g_.SetMetadataFlavorReply(false);
  EXPECT_FALSE(IsGoogleCloud());
  g_.SetMetadataFlavorReply(true);

  // Nothing listens: not Compute Engine, and no client.
  Use("127.0.0.1:1");
  EXPECT_FALSE(IsGoogleCloud());
  auto none = NewClient();
  ASSERT_FALSE(none);
  // Checks the start of the text alone, since the rest describes the connection failure.
  EXPECT_EQ(none.error().Text().rfind("cannot get project-id from metadata: ", 0), 0u)
      << none.error().Text();
}

TEST_F(GcutilTest, AttachPollsTheOperationUntilDone) {
  // The first status is used up by the attach reply, so four statuses mean three polls and two
  // sleeps. The last status repeats, which lets a lone RUNNING last for 90 sleeps of 10 seconds. A
  // nonzero fail_gets is the HTTP status that polls fail with.
  const struct {
    const char* name;
    std::vector<std::string> statuses;
    std::string op_error;
    int fail_gets;
    size_t sleeps;
    std::string error;
  } cases[] = {
      {"pending, running, done", {"PENDING", "RUNNING", "RUNNING", "DONE"}, "", 0, 2, ""},
      {"done with two errors",
       {"RUNNING", "DONE"},
       R"({"errors":[{"message":"first"},{"message":"second"}]})",
       0,
       0,
       "cannot attach disk db-1-data-disk to instance db-1: googleapi: Error 400: first"},
      {"a poll fails",
       {"RUNNING"},
       "",
       500,
       0,
       "cannot attach disk db-1-data-disk to instance db-1: cannot get operation: operation-1: "
       "googleapi: Error 500: "
       "Internal error"},
      {"never done",
       {"RUNNING"},
       "",
       0,
       90,
       "cannot attach disk db-1-data-disk to instance db-1: operation operation-1 is not done "
       "after 15m0s (status RUNNING)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_.SetOperationStatuses(c.statuses, c.op_error);
    g_.FailOperationGets(c.fail_gets);
    // A new sleeper for each case makes Calls() count that case alone. The client is rebuilt too,
    // because it copies the settings when constructed.
    lib::clock::FakeSleeper sleeper(&clock_);
    SetSettings({g_.Environment(key_), g_.Url() + "/compute/v1", &clock_, &sleeper});
    auto client = NewClient();
    ASSERT_TRUE(client);
    auto disk = (*client)->GetDisk("db-1-data-disk");
    ASSERT_TRUE(disk);
    const Error e = (*client)->AttachDisk(*disk);
    EXPECT_EQ(e.Text(), c.error);
    EXPECT_EQ(sleeper.Calls(), static_cast<int>(c.sleeps));
    for (auto d : sleeper.Sleeps()) EXPECT_EQ(d, 10s);
  }
  // An unknown disk must come back as an error, not as an empty disk.
  EXPECT_FALSE((*NewClient())->GetDisk("none").has_value());
}

}  // namespace
}  // namespace tolvo::gcutil
