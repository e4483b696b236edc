// The Fedora family provider: the yum and dnf command tables of every operation (from the fake
// runner), release 8 and Amazon Linux, and the fixture outputs of yum and dnf failures.
#include "core/pkg/node/setup/distros/fedora.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/distros/test/table.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup::distros {
namespace {

using testing::ExpectTable;
using testing::Node;
using testing::Table;

// Ends in a space so that the tests can append quoted package names directly. Each \\* in the
// literal is \* in the command: the backslash keeps the shell from expanding the star, and yum
// gets it as a pattern over repositories.
const std::string kYumInstall =
    "3600 yum install -y --setopt=obsoletes=0 --enablerepo=\\* "
    "--setopt=\\*.skip_if_unavailable=true ";

// Overrides four fields of the Debian fixture and leaves the rest as they are, so a test that
// depends on another field must set it itself. OsRevision and OsRHeL8 come from the same flag and
// cannot disagree: false gives 7.9, true gives 8.2.
system::Platform Fedora(const std::string& distro = "CentOS", bool rhel8 = false) {
  system::Platform p = testing::DebianPlatform();
  p.OsDistroBasedOn = "fedora";
  p.OsDistro = distro;
  p.OsRevision = rhel8 ? "8.2" : "7.9";
  p.OsRHeL8 = rhel8;
  return p;
}

// The default platform is CentOS 7.9. The tests declare their Node first, because the provider is
// handed no runner here and its commands still have to reach the Node's fake one.
FedoraPlatformProvider FedoraProvider(const system::Platform& p = Fedora()) {
  return FedoraPlatformProvider(exe::NewContext(), p);
}

// Separates names with one space and has none at either end: {"a", "b"} gives 'a' 'b', and an
// empty list gives an empty string. Names are not escaped, so it suits only names without a single
// quote.
std::string Quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : " '") + n + "'";
  return out;
}

TEST(FedoraCommands, UpdateUpgradeImageUninstall) {
  Node node;
  auto p = FedoraProvider();
  // An Error converts to true when something failed, so ASSERT_FALSE means success.
  ASSERT_FALSE(p.UpdatePackages());
  ASSERT_FALSE(p.UpgradePackages());
  ASSERT_FALSE(p.PrepareImage());
  p.UninstallPackages();
  // One Node serves all four calls, so the table holds their rows in call order, and the
  // comparison is exact: an added, missing or moved command fails the test.
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{
                "3600 yum makecache fast -y || yum makecache -y", "3600 yum upgrade -y",
                "600 yum clean all --enablerepo='*'", "600 rm -rf /var/cache/yum || true",
                "600 rm -rf /var/cache/dnf || true", "3600 yum remove -y  'docker*' || true",
                "600 yum-config-manager --disable docker-ce.repo"}));
  // Writing this file leaves no row in the command table, so its content is checked separately.
  EXPECT_EQ(node.dir.Read("root/etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
}

TEST(FedoraInstallPackages, SkipBrokenExactlyWhenTolerant) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    // A fresh Node per round keeps the rows of the strict run out of the tolerant one.
    Node node("tolvo:\n  setup:\n    packages:\n      remove: [nano]\n      install: [tmux]\n");
    ASSERT_FALSE(FedoraProvider().InstallPackages(strict));
    // The expected list starts from the provider's own standard packages, so a change to that list
    // needs no edit here. The configured tmux must come after them, and the configured removal
    // must run before the install.
    std::vector<std::string> names = FedoraStandardPackages();
    names.push_back("tmux");
    EXPECT_EQ(
        Table(*node.fake),
        (std::vector<std::string>{"3600 yum remove -y  'nano' || true",
                                  kYumInstall + (strict ? "" : "--skip-broken ") + Quoted(names)}));
  }
}

// A yum failure (its documented "No package ... available." and "Error: Nothing to do" lines):
// strict returns it with the end of the output, tolerant warns and succeeds.
TEST(FedoraInstallPackages, FailureStrictAndTolerant) {
  // Both streams are filled on purpose: the strict error has to end with the status and the Stderr
  // text, with no Stdout text between or after them.
  const exe::Output failed{.Stdout = "Loaded plugins: fastestmirror\nNo package nosuch available.",
                           .Stderr = "Error: Nothing to do",
                           .Err = Error::New("exit status 1")};
  {
    Node node;
    node.fake->OnScript("yum install", failed);
    Error err = FedoraProvider().InstallPackages(true);
    EXPECT_TRUE(err.Text().starts_with("command \"yum install -y")) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("failed: exit status 1: Error: Nothing to do")) << err.Text();
  }
  Node node;
  node.fake->OnScript("yum install", failed);
  // Descriptor 2 is stderr. The capture has to start before the call, since the tolerant path
  // reports the failure only there and returns success.
  testcapture::FdCapture log(2);
  EXPECT_FALSE(FedoraProvider().InstallPackages(false));
  EXPECT_NE(log.Stop().find("Error while installing packages: command"), std::string::npos);
}

TEST(FedoraInstallPackages, EmptyListRunsNothingAndBadNamesAreRefused) {
  {
    // The pattern '.' matches any name with at least one character, so it excludes the whole
    // standard list. Nothing is left to install, which counts as success even in strict mode, and
    // yum is not started.
    Node node("tolvo:\n  setup:\n    packages:\n      exclude_regexp: ['.']\n");
    ASSERT_FALSE(FedoraProvider().InstallPackages(true));
    EXPECT_TRUE(node.fake->Commands().empty());
  }
  // A name with a leading dash would reach yum as an option, here one that turns off signature
  // checks. It is refused even in tolerant mode, before any command runs.
  Node node("tolvo:\n  setup:\n    packages:\n      install: ['--nogpgcheck']\n");
  EXPECT_NE(
      FedoraProvider().InstallPackages(false).Text().find("invalid package name \"--nogpgcheck\""),
      std::string::npos);
  EXPECT_TRUE(node.fake->Commands().empty());
}

// The opening rows of InstallDockerOS that do not depend on the node's directory. The row with the
// daemon.json.rpmnew path is built inside the test, because that path differs per Node.
const std::vector<std::string> kOsRows = {
    "600 daemon-reload",
    "3600 yum remove -y  'docker-engine' 'docker-ce*' || true",
    "600 yum-config-manager --enable extras",
    "600 yum-config-manager --enable \\*server-extras",
    "600 yum-config-manager --enable \\*server-\\*-extras\\*",
    "600 yum-config-manager --enable \\*server-extras-rpms",
};

TEST(FedoraDocker, OsEditionCentOSAmazonAndRelease8) {
  {
    Node node;
    const std::string rm =
        "600 rm -rf '" + node.dir.Path("root") + "/etc/docker/daemon.json.rpmnew'";
    ASSERT_FALSE(FedoraProvider().InstallDockerOS());
    auto head = kOsRows;
    head.push_back(rm);
    head.push_back(kYumInstall + "'docker'");
    ExpectTable(Table(*node.fake), head, true);
  }
  {
    // CentOS: the install error is returned as it is, no fall-back.
    Node node;
    node.fake->OnScript("yum install",
                        {.Stderr = "Error: docker conflicts", .Err = Error::New("exit status 1")});
    Error err = FedoraProvider().InstallDockerOS();
    EXPECT_TRUE(err.Text().ends_with("failed: exit status 1: Error: docker conflicts"))
        << err.Text();
    EXPECT_EQ(node.fake->Count(fakes::ScriptContains("amazon-linux-extras")), 0u);
  }
  {
    Node node;
    node.fake->OnScript("yum install", {.Err = Error::New("exit status 1")});
    // The same failing yum install that CentOS returns as an error is recovered from here: the
    // distro name alone selects the fall-back.
    ASSERT_FALSE(FedoraProvider(Fedora("Amazon Linux")).InstallDockerOS());
    auto rows = Table(*node.fake);
    // Guards the index below. Rows 0 to 5 are kOsRows, row 6 removes daemon.json.rpmnew, row 7 is
    // the failed yum install, so the fall-back is row 8.
    ASSERT_GE(rows.size(), 9u);
    EXPECT_EQ(rows[8], "3600 amazon-linux-extras install -y docker");
    EXPECT_EQ(testing::From(rows, "600 engine update configs"), testing::kEngineTail);
  }
  {
    Node node;
    EXPECT_EQ(FedoraProvider(Fedora("CentOS", true)).InstallDockerOS().Text(),
              "No OS docker in RHeL 8 based distros");
    EXPECT_TRUE(node.fake->Commands().empty());
  }
  {
    Node node;
    cmd::SetupFlags flags;
    flags.skip_non_standard_package_repositories = true;
    // The flags are not passed to the provider, so they must be set before the install call. They
    // drop the four yum-config-manager rows of kOsRows.
    cmd::SetSetupFlags(flags);
    ASSERT_FALSE(FedoraProvider().InstallDockerOS());
    EXPECT_EQ(node.fake->Count(fakes::ScriptContains("yum-config-manager")), 0u);
  }
}

TEST(FedoraDocker, CeEditionRelease7And8) {
  {
    Node node;
    const std::string root = node.dir.Path("root");
    ASSERT_FALSE(FedoraProvider().InstallDockerCE());
    // The order carries meaning: the docker-ce repository is added and the version lock deleted
    // before the install that needs them. An old daemon.json.rpmnew is removed first, so one found
    // after the install was left by that install and can be moved over daemon.json.
    ExpectTable(
        Table(*node.fake),
        {"600 daemon-reload",
         "3600 yum remove -y docker docker-common docker-selinux docker-engine",
         "600 yum-config-manager --enable extras",
         "600 yum-config-manager --enable \\*server-extras",
         "600 yum-config-manager --enable \\*server-extras-rpms",
         "600 yum-config-manager --add-repo "
         "'https://download.docker.com/linux/centos/docker-ce.repo'",
         "600 yum versionlock delete docker-ce || true",
         "600 rm -rf '" + root + "/etc/docker/daemon.json.rpmnew'", kYumInstall + "'docker-ce'",
         "600 [ -f '" + root + "/etc/docker/daemon.json.rpmnew' ] && mv -f '" + root +
             "/etc/docker/daemon.json.rpmnew' '" + root + "/etc/docker/daemon.json'"},
        true);
  }
  {
    Node node;
    ASSERT_FALSE(FedoraProvider(Fedora("RedHat", true)).InstallDockerCE());
    auto rows = Table(*node.fake);
    ASSERT_GE(rows.size(), 10u);
    // Index 8 is where the release 7 table has its yum install. Release 8 refreshes the cache
    // there and installs with dnf at index 9; --nobest lets dnf settle for an older docker-ce when
    // the newest cannot be installed.
    EXPECT_EQ(rows[8], "3600 yum makecache fast -y || yum makecache -y");
    EXPECT_EQ(rows[9], "3600 dnf install docker-ce --nobest -y");
    EXPECT_EQ(node.fake->Count(fakes::ScriptContains("yum install")), 0u);
  }
  {
    // dnf's documented failure output on a conflict.
    Node node;
    node.fake->OnScript(
        "dnf install",
        {.Stderr = "Error:\n Problem: package docker-ce-3:19.03.13-3.el7.x86_64 requires "
                   "containerd.io >= 1.2.2-3, but none of the providers can be installed",
         .Err = Error::New("exit status 1")});
    EXPECT_EQ(FedoraProvider(Fedora("CentOS", true)).InstallDockerCE().Text(),
              "Error installing docker-ce:\nError:\n Problem: package "
              "docker-ce-3:19.03.13-3.el7.x86_64 requires "
              "containerd.io >= 1.2.2-3, but none of the providers can be installed\n");
    // A failed package install must stop the operation before it touches the engine.
    EXPECT_EQ(node.engine.calls.size(), 0u);
  }
  Node node;
  EXPECT_EQ(FedoraProvider().InstallDockerEE().Text(),
            "Docker EE is not supported out of the box yet, use 'custom'");
}

TEST(FedoraTimeSync, ChronyRestartEnable) {
  Node node;
  // The existing line is there to show that the file is edited, not replaced: the server is added
  // and driftfile survives.
  node.dir.Write("root/etc/chrony.conf", "driftfile /var/lib/chrony/drift\n");
  FedoraProvider().SetupTimeSync({"ntp.example.org"});
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{"600 stop chronyd", "600 start chronyd",
                                                         "600 enable chronyd"}));
  const std::string conf = node.dir.Read("root/etc/chrony.conf");
  EXPECT_NE(conf.find("server ntp.example.org"), std::string::npos) << conf;
  EXPECT_NE(conf.find("driftfile /var/lib/chrony/drift"), std::string::npos) << conf;
}

}  // namespace
}  // namespace tolvo::setup::distros
