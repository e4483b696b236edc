// Deactivate with and without --remove-data.
#include "core/pkg/node/deactivate/deactivate.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/test/fixture.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::deactivate {
namespace {

using setup::testing::Described;
using setup::testing::Node;

const char* const kData[] = {"config/daemon.yaml", "master-pd/member/snap/db",
                             "var-lib/tolvo/stage-hash-setup"};
const char* const kInstalled[] = {"opt/bin/tolvo", "opt/bin/seeder",
                                  "root/etc/systemd/system/tolvo.service",
                                  "var-lib/kubelet/config.yaml"};

TEST(Deactivate, ServicesOnlyWithoutRemoveData) {
  Node node;
  for (const char* rel : kData) node.dir.Write(rel, "x");
  for (const char* rel : kInstalled) node.dir.Write(rel, "x");
  Controller(exe::NewContext()).MustDeactivate();
  EXPECT_EQ(Described(*node.fake),
            (std::vector<std::string>{"stop tolvo", "stop tolvo-kubelet", "disable tolvo",
                                      "disable tolvo-kubelet", "stop docker", "disable docker",
                                      "daemon-reload", "reset-failed"}));
  for (const char* rel : kData) EXPECT_TRUE(setup::testing::Exists(node.dir, rel)) << rel;
  for (const char* rel : kInstalled) EXPECT_TRUE(setup::testing::Exists(node.dir, rel)) << rel;
}

TEST(Deactivate, RemoveDataRemovesContainersWhileTheEngineRunsThenTheData) {
  Node node;
  for (const char* rel : kData) node.dir.Write(rel, "x");
  for (const char* rel : kInstalled) node.dir.Write(rel, "x");
  cmd::SetupFlags flags;
  flags.remove_data = true;
  cmd::SetSetupFlags(flags);
  testcapture::FdCapture err(2);
  Controller(exe::NewContext()).MustDeactivate();
  const std::string log = err.Stop();
  EXPECT_EQ(
      Described(*node.fake),
      (std::vector<std::string>{"stop tolvo", "stop tolvo-kubelet", "disable tolvo",
                                "disable tolvo-kubelet", "bash: docker rm -f $(docker ps -a -q) ",
                                "stop docker", "disable docker", "daemon-reload", "reset-failed"}));
  EXPECT_EQ(node.fake->Commands()[4].timeout, std::chrono::hours(1));
  for (const char* dir : {"config", "master-pd", "var-lib/tolvo"})
    EXPECT_FALSE(setup::testing::Exists(node.dir, dir)) << dir;
  for (const char* rel : kInstalled) EXPECT_TRUE(setup::testing::Exists(node.dir, rel)) << rel;
  for (const char* line : {"<deactivate-controller> INFO: Stopping tolvo services\n",
                           "<deactivate-controller> INFO: Removing all containers\n",
                           "<deactivate-controller> INFO: Stopping docker service\n",
                           "<deactivate-controller> INFO: Removing data\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;

  // A worker without the etcd directory: its removal says nothing.
  testcapture::FdCapture again(2);
  Controller(exe::NewContext()).MustDeactivate();
  EXPECT_EQ(again.Stop().find("WARN"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::deactivate
