// The SUSE provider: the zypper command tables (from the fake runner), the dry-run fixture,
// the time-synchronisation choice by the files present, and the network edit run by real bash
// and GNU sed on fixture interface files.
#include "core/pkg/node/setup/distros/suse.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/pkg/node/setup/distros/test/table.h"
#include "core/pkg/utils/shell.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup::distros {
namespace {

using testing::ExpectTable;
using testing::Node;
using testing::Table;
using testing::TempDir;

// Row puts the time limit in seconds before the command, hence the leading 3600. Tests append the
// quoted package names, with "--dry-run " before them for the simulated install.
const std::string kZypperInstall = "3600 zypper -n install --name --no-recommends ";

// Builds its own context, yet the commands land in node.fake, so a test declares its Node before
// calling this. Only the two distribution fields differ from the Debian platform.
SusePlatformProvider SuseProvider() {
  system::Platform p = testing::DebianPlatform();
  p.OsDistroBasedOn = "suse";
  p.OsDistro = "SLES";
  return SusePlatformProvider(exe::NewContext(), p);
}

TEST(SuseCommands, UpdateUpgradeImageUninstallRefusals) {
  Node node;
  auto p = SuseProvider();
  ASSERT_FALSE(p.UpdatePackages());
  ASSERT_FALSE(p.UpgradePackages());
  ASSERT_FALSE(p.PrepareImage());
  p.UninstallPackages();
  // Vector equality checks the order too: refresh, update, the two cleaning rows, then the
  // removal. Where a row ends in "|| true", a failing command does not fail the step.
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{"3600 zypper -n refresh", "3600 zypper -n update",
                                      "600 zypper -n clean -a",
                                      "600 rm -rf /var/cache/zypp/* /var/lib/apt/zypper/* || true",
                                      "3600 zypper -n remove --name 'docker' || true"}));
  EXPECT_EQ(node.dir.Read("root/etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
  EXPECT_EQ(p.InstallDockerCE().Text(),
            "Docker CE is not supported out of the box yet, use 'custom'");
  EXPECT_EQ(p.InstallDockerEE().Text(),
            "Docker EE is not supported out of the box yet, use 'custom'");
  EXPECT_EQ(p.InstallNvidia().Text(), "NVIDIA Driver is not supported out of the box yet");
  // Still the five rows from above: the three refused installations ran no command.
  EXPECT_EQ(Table(*node.fake).size(), 5u);
}

// zypper's documented dry-run report of an unknown name drops exactly that name.
TEST(SuseInstallPackages, DryRunDropsTheMissingName) {
  // The pattern removes the default packages whose names start with a to s, which leaves
  // util-linux. "nosuch" starts with n and is kept all the same, so names listed under install are
  // not filtered by it.
  Node node(
      "tolvo:\n  setup:\n    packages:\n      exclude_regexp: ['^[a-s]']\n      install: "
      "[nosuch]\n");
  // Only a script with --dry-run in it fails. The second, real install does not match and gets the
  // fake's default result.
  node.fake->On(fakes::ScriptContains("--dry-run"),
                {.Stderr = "Package 'nosuch' not found.", .Err = Error::New("exit status 104")});
  testcapture::FdCapture log(2);
  ASSERT_FALSE(SuseProvider().InstallPackages(false));
  EXPECT_NE(
      log.Stop().find("The fallowing packages are missing and will not be installed: [nosuch]"),
      std::string::npos);
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{kZypperInstall + "--dry-run 'util-linux' 'nosuch'",
                                      kZypperInstall + "'util-linux'"}));
}

TEST(SuseInstallPackages, StrictAndSuccessfulDryRun) {
  {
    // With strict set there is no dry run: the one install runs with the full list and its failure
    // becomes the returned error, with standard error at the end of the text.
    Node node(
        "tolvo:\n  setup:\n    packages:\n      remove: [a, b]\n      exclude_regexp: "
        "['^[a-s]']\n");
    // The pattern includes "install" because the removal also uses --name. The removal therefore
    // succeeds, and its row comes before the failing install.
    node.fake->OnScript("install --name", {.Stderr = "Problem: nothing provides",
                                           .Err = Error::New("exit status 4")});
    Error err = SuseProvider().InstallPackages(true);
    EXPECT_EQ(
        err.Text(),
        "command \"zypper -n install --name --no-recommends 'util-linux'\" failed: exit status 4: "
        "Problem: nothing provides");
    EXPECT_EQ(Table(*node.fake),
              (std::vector<std::string>{"3600 zypper -n remove --name 'a' 'b' || true",
                                        kZypperInstall + "'util-linux'"}));
  }
  // A dry run that succeeds drops nothing, so both rows carry the same list.
  Node node("tolvo:\n  setup:\n    packages:\n      exclude_regexp: ['^[a-s]']\n");
  ASSERT_FALSE(SuseProvider().InstallPackages(false));
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kZypperInstall + "--dry-run 'util-linux'",
                                                         kZypperInstall + "'util-linux'"}));
}

TEST(SuseDocker, OsEdition) {
  Node node;
  ASSERT_FALSE(SuseProvider().InstallDockerOS());
  // With the last argument true, ExpectTable compares these first rows and then everything from
  // the engine marker to the end. Rows between the two are not compared.
  ExpectTable(
      Table(*node.fake),
      {"600 daemon-reload", "3600 zypper -n remove --name 'docker' 'docker-engine' 'runc' || true",
       kZypperInstall + "--dry-run 'docker'", kZypperInstall + "'docker'"},
      true);
}

TEST(SuseTimeSync, ChoiceByFilesPresent) {
  // Expected in every case, including the one with no service to start: all three services are
  // stopped before any is disabled, and only then is one chosen.
  const std::vector<std::string> stop_disable = {
      "600 stop ntpd",    "600 stop chronyd",    "600 stop systemd-timesyncd",
      "600 disable ntpd", "600 disable chronyd", "600 disable systemd-timesyncd"};
  // `then` holds the rows that follow stop_disable. An empty `logged` means that the log is not
  // checked for that case.
  struct Case {
    const char* name;
    bool chrony, timesyncd;
    std::vector<std::string> then;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"both: chrony", true, true, {"600 enable chronyd", "600 start chronyd"}, ""},
      {"only timesyncd",
       false,
       true,
       {"600 enable systemd-timesyncd", "600 start systemd-timesyncd"},
       ""},
      {"neither",
       false,
       false,
       {},
       "SetupTimeSync failed: neither systemd-timesyncd nor chronyd is presented in the system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    // The choice depends on which file exists under the node's root, so each case writes just the
    // files it names into a fresh Node.
    if (c.chrony) node.dir.Write("root/etc/chrony.conf", "makestep 1 3\n");
    if (c.timesyncd) node.dir.Write("root/etc/systemd/timesyncd.conf", "[Time]\n");
    testcapture::FdCapture log(2);
    SuseProvider().SetupTimeSync({"ntp.example.org"});
    const std::string logged = log.Stop();
    auto rows = stop_disable;
    rows.insert(rows.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(Table(*node.fake), rows);
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // When both files exist, this branch also shows that the losing service's file is left as it
    // was written.
    if (c.chrony) {
      EXPECT_NE(node.dir.Read("root/etc/chrony.conf").find("server ntp.example.org"),
                std::string::npos);
      EXPECT_EQ(node.dir.Read("root/etc/systemd/timesyncd.conf"), "[Time]\n");
    } else if (c.timesyncd) {
      EXPECT_NE(node.dir.Read("root/etc/systemd/timesyncd.conf").find("ntp.example.org"),
                std::string::npos);
    }
  }
}

// std::system passes its text through sh first. Quoting the script keeps it one word there, so its
// globs and quotes are interpreted by bash alone. Returns the exit status, or -1 when the shell
// did not exit normally, for example when a signal ended it.
int RunBash(const std::string& script) {
  int st = std::system(("bash -c " + utils::QuoteArgumentForShell(script)).c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The exact script, run by bash and GNU sed on fixture files in a temporary directory.
TEST(SuseNetwork, CloudNetconfigSedOnFixtures) {
  // eth0 holds a plain match between other lines. In eth1 the first line has blanks around the
  // name, the equals sign and the value, and all of them vanish in the rewrite. The double-quoted,
  // commented and already 'no' lines must stay. ifcfg-lo has a matching line but falls outside the
  // ifcfg-eth* glob.
  TempDir dir;
  dir.Write("net/ifcfg-eth0", "BOOTPROTO='dhcp'\nCLOUD_NETCONFIG_MANAGE='yes'\nSTARTMODE='auto'\n");
  dir.Write("net/ifcfg-eth1",
            "  CLOUD_NETCONFIG_MANAGE = 'yes'  \nCLOUD_NETCONFIG_MANAGE=\"yes\"\n"
            "#CLOUD_NETCONFIG_MANAGE='yes'\nCLOUD_NETCONFIG_MANAGE='no'\n");
  dir.Write("net/ifcfg-lo", "CLOUD_NETCONFIG_MANAGE='yes'\n");
  ASSERT_EQ(RunBash(CloudNetconfigScript(dir.Path("net"))), 0);
  EXPECT_EQ(dir.Read("net/ifcfg-eth0"),
            "BOOTPROTO='dhcp'\nCLOUD_NETCONFIG_MANAGE='no'\nSTARTMODE='auto'\n");
  EXPECT_EQ(dir.Read("net/ifcfg-eth1"),
            "CLOUD_NETCONFIG_MANAGE='no'\nCLOUD_NETCONFIG_MANAGE=\"yes\"\n"
            "#CLOUD_NETCONFIG_MANAGE='yes'\nCLOUD_NETCONFIG_MANAGE='no'\n");
  EXPECT_EQ(dir.Read("net/ifcfg-lo"), "CLOUD_NETCONFIG_MANAGE='yes'\n");
  // No interface file, and a directory with a quote and a blank: "|| true", one word.
  EXPECT_EQ(RunBash(CloudNetconfigScript(dir.Path("empty")) + " 2>/dev/null"), 0);
  dir.Write("it's net/ifcfg-eth0", "CLOUD_NETCONFIG_MANAGE='yes'\n");
  ASSERT_EQ(RunBash(CloudNetconfigScript(dir.Path("it's net"))), 0);
  EXPECT_EQ(dir.Read("it's net/ifcfg-eth0"), "CLOUD_NETCONFIG_MANAGE='no'\n");
}

// The failing restart is the result that comes back, and the table shows that the edit ran before
// it.
TEST(SuseNetwork, EditThenRestartWhoseErrorIsTheResult) {
  Node node;
  node.fake->OnScript("restart", {.Err = Error::New("exit status 1")});
  EXPECT_TRUE(SuseProvider().SetupNetwork());
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{
                "600 " + CloudNetconfigScript(node.dir.Path("root") + "/etc/sysconfig/network"),
                "600 restart network"}));
  // The directory is quoted but the glob after it is not; inside the quotes the shell would look
  // for a file literally named ifcfg-eth*. The sed expression sits in double quotes so that it can
  // contain the single quotes around yes and no.
  EXPECT_EQ(
      CloudNetconfigScript("/etc/sysconfig/network"),
      "sed -i \"s/^\\s*CLOUD_NETCONFIG_MANAGE\\s*=\\s*'yes'\\s*/CLOUD_NETCONFIG_MANAGE='no'/\" "
      "'/etc/sysconfig/network'/ifcfg-eth* || true");
}

}  // namespace
}  // namespace tolvo::setup::distros
