// Seeder setup: the seeder's executable, units and script, its services, and its start.
#include <gtest/gtest.h>

#include "core/pkg/node/setup/linux.h"
#include "core/pkg/node/setup/setup.h"
#include "core/pkg/node/setup/test/fixture.h"

namespace tolvo::setup {
namespace {

using testing::Described;
using testing::InstalledServices;
using testing::Node;

TEST(SeederSetup, FilesServicesAndStart) {
  const std::vector<std::string> services = {
      "daemon-reload",
      "installed? firewalld",
      "installed? SuSEfirewall2",
      "installed? tolvo",
      "status tolvo",
      "stop tolvo",
      "disable tolvo",
      "installed? tolvo-kubelet",
      "status tolvo-kubelet",
      "disable tolvo-kubelet",
      "installed? docker",
      "status docker",
      "stop docker",
      "disable docker",
      "enable tolvo-seeder",
  };
  struct Row {
    const char* name;
    std::string program;  // relative to the temporary directory
    bool start;
    bool copied;
  } rows[] = {
      {"run as bin/seeder: no copy", "opt/bin/seeder", false, false},
      {"run as bin/tolvo: copied, started", "opt/bin/tolvo", true, true},
      {"run from elsewhere", "download/tolvo", false, true},
  };
  for (const auto& row : rows) {
    Node node;
    const std::string program = node.dir.Write(row.program, "#!/bin/true\n", 0755);
    SetProgramArgument(program);
    SetupOptions o;
    o.start_seeder = row.start;
    cmd::SetSetupFlags(o);
    InstalledServices(*node.fake, {"tolvo", "tolvo-kubelet", "docker"}, {"tolvo", "docker"});
    testing::CopyingCp(*node.fake);
    SeederController(exe::NewContext()).MustSetup();

    std::vector<std::string> want = {"stop tolvo-seeder"};
    if (row.copied) want.push_back("cp -rf " + program + " " + node.dir.Path("opt/bin/seeder"));
    want.insert(want.end(), services.begin(), services.end());
    if (row.start) want.push_back("start tolvo-seeder");
    EXPECT_EQ(Described(*node.fake), want) << row.name;
    for (const char* rel : {"opt/bin/safe-format-and-mount.sh"})
      EXPECT_EQ(lib::fs::ModeOf(node.dir.Path(rel)), 0755u) << rel;
    for (const char* rel :
         {"root/etc/systemd/system/tolvo-seeder.service", "root/etc/init/tolvo-seeder.conf"}) {
      EXPECT_EQ(lib::fs::ModeOf(node.dir.Path(rel)), 0644u) << rel;
    }
    EXPECT_EQ(node.dir.Read("opt/bin/seeder"), "#!/bin/true\n") << row.name;
    EXPECT_EQ(lib::fs::ModeOf(node.dir.Path("opt/bin/seeder")), 0755u) << row.name;
    EXPECT_NE(node.dir.Read("root/etc/systemd/system/tolvo-seeder.service")
                  .find("ExecStart=\"" + node.dir.Path("opt") + "/bin/seeder\" --config \"" +
                        node.dir.Path("config") + "/seeder.yaml\""),
              std::string::npos)
        << node.dir.Read("root/etc/systemd/system/tolvo-seeder.service");
    EXPECT_FALSE(testing::Exists(node.dir, "root/etc/systemd/system/tolvo.service"))
        << "the agent's units are not written";
  }
}

TEST(SeederSetupDeathTest, EndsTheProcess) {
  {
    Node node;
    SetProgramArgument(node.dir.Write("download/tolvo", "x", 0755));
    system::Platform p = testing::DebianPlatform();
    p.Os = "windows";
    system::SetHostPlatform(p);
    EXPECT_EXIT(SeederController(exe::NewContext()).MustSetup(), ::testing::ExitedWithCode(2),
                "Tolvo seeder version: .*Unsupported platform: \\{windows ");
    EXPECT_FALSE(testing::Exists(node.dir, "opt")) << "nothing is written";
    EXPECT_FALSE(testing::Exists(node.dir, "root/etc/systemd"));
  }
  {
    Node node;
    SetProgramArgument(node.dir.Write("opt/bin/seeder", "x", 0755));
    InstalledServices(*node.fake, {"docker"}, {});
    node.fake->On(
        [](const fakes::RecordedCommand& c) {
          return c.script == system::Controller::EnableScript("enable", "tolvo-seeder");
        },
        {.Err = Error::New("exit status 1")});
    EXPECT_EXIT(SeederController(exe::NewContext()).MustSetup(), ::testing::ExitedWithCode(2),
                "ERROR: Error updating binary and configuration files: Cannot enable service "
                "tolvo-seeder: 'Error "
                "enabling service \"tolvo-seeder\": exit status 1'");
  }
}

}  // namespace
}  // namespace tolvo::setup
