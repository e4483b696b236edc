/*
 * Checks the command module's two patterns, its shared logger and runner, and the hooks that
 * start-up installs. The pattern tests run tables of inputs through RE2. The hook tests call
 * StartUp, point process-wide settings at a temporary file or a made-up platform, and then observe
 * the result from the consumer's side, through timeutil or the kubelet controller. Because those
 * settings outlive a test, each hook test resets them at its end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/cmd/module.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/setup/generic.h"
#include "core/pkg/timeutil/timeutil.h"
#include "core/pkg/utils/aws/awsutil.h"
#include "core/pkg/utils/azure/azureutil.h"
#include "lib/fs/tempdir.h"

namespace tolvo::cmd {
namespace {

// An empty value passes, but a non-empty one must begin and end with an ASCII letter or digit;
// dots, dashes and underscores may stand only between, as in "a-b.c_d".
TEST(Module, LabelValuePattern) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"", true},     {"a", true},   {"a-b.c_d", true}, {"A9", true}, {"-a", false},  {"a-", false},
      {"a b", false}, {"_a", false}, {"a.", false},     {"é", false}, {"a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re2::RE2::FullMatch(c.in, LabelValueRegexp()), c.ok) << c.in;
  }
}

TEST(Module, EmergencyStorePattern) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"data/master/status-master-seeder-0.yaml", true},
      {"/data/master/status-master-agent-12.yaml", true},
      {"data/master/status-master-agent-01.yaml", false},
      {"data/master/status-master-kubelet-1.yaml", false},
      {"data/master/status-master-agent-1.yml", false},
      {"data/master/status-master-agent-1xyaml", false},
      {"x/data/master/status-master-agent-1.yaml", false},
      {"data/master/status-master-agent-1.yaml.bak", false},
      {"data/node/status-master-agent-1.yaml", false},
  };
  for (const auto& c : cases) {
    // PartialMatch accepts a hit anywhere in the input, so the pattern itself must anchor both
    // ends: "x/data/..." and "....yaml.bak" would match otherwise.
    EXPECT_EQ(re2::RE2::PartialMatch(c.in, EmergencyStoreRegexp()), c.ok) << c.in;
  }
}

TEST(Module, LoggerAndRunner) {
  StartUp();
  StartUp();  // once only
  EXPECT_EQ(Logger().Tag, "cmd");
  EXPECT_EQ(Runner().ExecuteTimeout(), std::chrono::seconds(600));
  // Equal addresses show that callers share one runner rather than each getting a fresh one.
  EXPECT_EQ(&Runner(), &Runner());
}

// Time synchronisation asks the AWS check that start-up registered.
TEST(Module, RegistersTheAWSCloudCheck) {
  StartUp();
  lib::fs::TempDir dir("hypervisor");
  awsutil::SetSettings(
      {.hypervisor_uuid_path = dir.Write("uuid", "ec2e1916-9099-7caf-fd21-012345abcdef\n")});
  EXPECT_TRUE(timeutil::IsAWSCloud());
  // Overwrites the same file without new settings, so the change from true to false shows that the
  // answer is not cached between calls.
  dir.Write("uuid", "4d4a2f8a-0000");
  EXPECT_FALSE(timeutil::IsAWSCloud());
  awsutil::SetSettings({});
}

// The kubelet bring-up's time synchronisation goes to the host's platform provider with the
// configured servers; without a provider for the host the process ends.
TEST(Module, RegistersTheProvidersTimeSync) {
  std::vector<std::vector<std::string>> calls;
  class Recording final : public setup::GenericLinuxProvider {
   public:
    // Keeps only a pointer to the test's vector, so the vector must outlive every provider the
    // factory makes.
    Recording(exe::Context ctx, system::Platform p, std::vector<std::vector<std::string>>* calls)
        : GenericLinuxProvider(std::move(ctx), std::move(p)), calls_(calls) {}
    void SetupTimeSync(const std::vector<std::string>& servers) override {
      calls_->push_back(servers);
    }

   private:
    std::vector<std::vector<std::string>>* calls_;
  };
  system::Platform debian{
      .Os = "linux", .OsDistroBasedOn = "debian", .OsDistro = "Debian", .OsInit = "systemd"};
  system::SetHostPlatform(debian);
  ASSERT_FALSE(
      setup::RegisterPlatformProvider("debian", [&calls](exe::Context ctx, system::Platform p) {
        return std::unique_ptr<setup::PlatformProvider>(
            new Recording(std::move(ctx), std::move(p), &calls));
      }));
  StartUp();
  config::Config cfg;
  ASSERT_FALSE(cfg.MergeYaml("ntp_servers: [ntp1.example, ntp2.example]"));
  kubelet::Controller(exe::NewContext()).setupTimeSync(cfg);
  // One inner list means exactly one call, with both servers in their configured order.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"ntp1.example", "ntp2.example"}}));
  (void)setup::RegisterPlatformProvider("debian", nullptr);

  system::Platform other = debian;
  other.OsDistroBasedOn = "arch";
  // The statement runs in a child process, so neither the exit nor the switch to "arch" reaches
  // this one; the parent still has the debian override to reset.
  EXPECT_EXIT(
      {
        system::SetHostPlatform(other);
        kubelet::Controller(exe::NewContext()).setupTimeSync(cfg);
      },
      ::testing::ExitedWithCode(2), "Unsupported platform: ");
  system::ResetHostPlatform();
}

// And the Azure check: the agent's configuration file of the platform.
TEST(Module, RegistersTheAzureCloudCheck) {
  StartUp();
  lib::fs::TempDir dir("waagent");
  azureutil::SetSettings({.waagent_conf = dir.path() + "/waagent.conf"});
  EXPECT_FALSE(timeutil::IsAzureCloud());
  (void)dir.Write("waagent.conf", "Provisioning.Enabled=y\n");
  EXPECT_TRUE(timeutil::IsAzureCloud());
  azureutil::SetSettings({});
}

}  // namespace
}  // namespace tolvo::cmd
