// The Debian and Ubuntu provider: the apt command tables of every operation (from the fake
// runner), the end-of-life mirror switch, the key retries and the repository file.
#include "core/pkg/node/setup/distros/debian.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/pkg/node/setup/distros/test/table.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup::distros {
namespace {

using testing::ExpectTable;
using testing::Node;
using testing::Table;

// Expected rows start with the time limit in seconds, 3600 for package-manager runs and 600 for
// the others, followed by the script. The trailing space lets a test append either the quoted
// names or "-s " and the names.
const std::string kInstall =
    "3600 DEBIAN_FRONTEND=noninteractive apt-get install -o Dpkg::Options::=\"--force-overwrite\" "
    "-y "
    "--no-install-recommends ";
const std::string kUpdate = "3600 DEBIAN_FRONTEND=noninteractive apt-get -y update";

// Starts from the Debian platform and changes only what makes it Ubuntu. The code name is a
// parameter because the mirror and Docker CE tests depend on it, including its letter case.
system::Platform Ubuntu(const std::string& codename = "bionic") {
  system::Platform p = testing::DebianPlatform();
  p.OsDistro = "Ubuntu";
  p.OsPseudoname = codename;
  p.OsRevision = "18.04";
  return p;
}

DebianPlatformProvider DebianProvider(const system::Platform& p = testing::DebianPlatform()) {
  return DebianPlatformProvider(exe::NewContext(), p);
}

// Builds the expected argument list from the provider's own package list, so a change to that list
// needs no edit here. Each name is quoted and separated by one blank; names in drop are left out
// and the order of the rest is kept.
std::string Standard(const std::vector<std::string>& drop = {}) {
  std::string out;
  for (const auto& n : DebianStandardPackages()) {
    if (std::find(drop.begin(), drop.end(), n) != drop.end()) continue;
    out += (out.empty() ? "'" : " '") + n + "'";
  }
  return out;
}

TEST(DebianCommands, UpdateUpgradeImageUninstall) {
  Node node;
  // Both files exist beforehand, so their absence at the end shows that the uninstall removed
  // them.
  node.dir.Write("root/etc/default/docker", "x");
  node.dir.Write("root/etc/apt/sources.list.d/docker.list", "x");
  auto p = DebianProvider();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(p.UpdatePackages());
  ASSERT_FALSE(p.UpgradePackages());
  ASSERT_FALSE(p.PrepareImage());
  p.UninstallPackages();
  // The table holds the commands of all four calls in the order they ran: one refresh, two
  // upgrades, two cleaning steps and the purge.
  EXPECT_EQ(
      Table(*node.fake),
      (std::vector<std::string>{
          kUpdate, "3600 DEBIAN_FRONTEND=noninteractive apt-get -y upgrade",
          "3600 DEBIAN_FRONTEND=noninteractive apt-get -y dist-upgrade", "600 apt-get clean -y",
          "600 rm -rf /var/cache/debconf/* /var/lib/apt/lists/* || true",
          "3600 DEBIAN_FRONTEND=noninteractive apt-get -y purge lxc-docker docker.io "
          "docker-ce docker-engine || true"}));
  // The test never wrote this file, so its content comes from the image preparation.
  EXPECT_EQ(node.dir.Read("root/etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/default/docker"));
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/apt/sources.list.d/docker.list"));
}

TEST(DebianCommands, FailuresNameTheCommandAndAreJoined) {
  Node node;
  // "-y upgrade" isn't a part of "-y dist-upgrade", so each rule meets just one of the two
  // commands.
  node.fake->OnScript("-y upgrade",
                      {.Stderr = "E: Could not get lock", .Err = Error::New("exit status 100")});
  node.fake->OnScript("dist-upgrade", {.Stdout = "out", .Err = Error::New("exit status 1")});
  // Both commands run although the first fails, and both errors are in the result. The detail
  // after the exit status is standard error when there is some, as in the first, and standard
  // output otherwise, as in the second.
  EXPECT_EQ(DebianProvider().UpgradePackages().Text(),
            "[\"command \\\"DEBIAN_FRONTEND=noninteractive apt-get -y upgrade\\\" failed: exit "
            "status 100: E: Could "
            "not get lock\",\"command \\\"DEBIAN_FRONTEND=noninteractive apt-get -y "
            "dist-upgrade\\\" failed: exit "
            "status 1: out\"]");
}

// A runner failure of the uninstall purge ends the process; apt's own failure is absorbed.
TEST(DebianCommands, UninstallRunnerFailureAborts) {
  // The statement runs in a child process, so the node is built inside it. If the uninstall
  // returned, _Exit(0) would end the child with 0 and the expected status 2 would not be met.
  EXPECT_EXIT(
      {
        Node node;
        node.fake->OnScript("purge", {.Err = Error::New("command timed out: err 'x'")});
        DebianProvider().UninstallPackages();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "apt-get -y purge lxc-docker");
}

TEST(DebianInstallPackages, StrictAndTolerant) {
  // What is left of the standard list under the excludes '^git$' and 't': the second drops every
  // name with a t in it, such as iptables, socat or strongswan. tmux also has a t but stays,
  // because additions are made after the excludes.
  const std::string kKept =
      "'e2fsprogs' 'kmod' 'gawk' 'curl' 'lsscsi' 'nfs-common' 'open-iscsi' 'ceph-common' "
      "'nvme-cli' 'tmux'";
  // One run of InstallPackages: the mode, the configuration, the standard error of a failing
  // simulation (empty for none) and the commands expected in order.
  struct Case {
    const char* name;
    bool strict;
    std::string extra;
    std::string simulate_stderr;
    std::vector<std::string> rows;
  };
  // These two are installed before the refresh, in a run of their own, and appear again in the
  // standard list.
  const std::string prereq = "'apt-transport-https' 'ca-certificates'";
  const std::vector<Case> cases = {
      {"strict: no simulation", true, "", "", {kInstall + prereq, kUpdate, kInstall + Standard()}},
      {"tolerant: simulated first, nothing missing",
       false,
       "",
       "",
       {kInstall + "-s " + prereq, kInstall + prereq, kUpdate, kInstall + "-s " + Standard(),
        kInstall + Standard()}},
      {"tolerant: two missing names dropped, order kept",
       false,
       "",
       "E: Unable to locate package git\nE: Unable to "
       "locate package nvme-cli",
       {kInstall + "-s " + prereq, kInstall + prereq, kUpdate, kInstall + "-s " + Standard(),
        kInstall + Standard({"git", "nvme-cli"})}},
      {"remove list, excludes and additions",
       false,
       "tolvo:\n  setup:\n    packages:\n      remove: [nano, 'vim*']\n      exclude_regexp: "
       "['^git$', t]\n"
       "      install: [tmux]\n",
       "",
       // "t" excludes both prerequisites, so no prerequisite install runs.
       {"3600 DEBIAN_FRONTEND=noninteractive apt-get -y purge 'nano' 'vim*' || true", kUpdate,
        kInstall + "-s " + kKept, kInstall + kKept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(c.extra);
    if (!c.simulate_stderr.empty()) {
      // 'strongswan' is in the standard list but not among the prerequisites, so the rule skips
      // their commands. The count of 1 spends it on the simulation, and the real install, which
      // has the name too, then succeeds.
      node.fake->On(fakes::ScriptContains("'strongswan'"),
                    {.Stderr = c.simulate_stderr, .Err = Error::New("exit status 100")}, 1);
    }
    // Standard error is captured only around the call and released before the checks, so that
    // their own messages aren't swallowed.
    testcapture::FdCapture log(2);
    ASSERT_FALSE(DebianProvider().InstallPackages(c.strict));
    const std::string logged = log.Stop();
    // Comparing the whole table also proves that no extra command ran, such as a simulation in
    // strict mode.
    EXPECT_EQ(Table(*node.fake), c.rows);
    if (!c.simulate_stderr.empty()) {
      EXPECT_NE(logged.find(
                    "The fallowing packages are missing and will not be installed: [git nvme-cli]"),
                std::string::npos)
          << logged;
    }
  }
}

TEST(DebianInstallPackages, FailuresStrictReturnTolerantWarn) {
  {
    Node node;
    // The name occurs only in the standard install, so the prerequisites and the refresh succeed
    // and the error that comes back belongs to the last command.
    node.fake->OnScript("'strongswan'",
                        {.Stderr = "E: broken", .Err = Error::New("exit status 100")});
    Error err = DebianProvider().InstallPackages(true);
    EXPECT_EQ(err.Text(),
              "command \"DEBIAN_FRONTEND=noninteractive apt-get install -o "
              "Dpkg::Options::=\\\"--force-overwrite\\\" -y "
              "--no-install-recommends " +
                  Standard() + "\" failed: exit status 100: E: broken");
  }
  {
    Node node;
    // This meets simulations and installs alike. "E: broken" names no missing package, so nothing
    // is dropped and the full install is still tried; its failure ends up as a warning.
    node.fake->OnScript("apt-get install",
                        {.Stderr = "E: broken", .Err = Error::New("exit status 100")});
    // The refresh fails as well, to show that tolerant mode logs this and carries on to the
    // install.
    node.fake->OnScript("update", {.Err = Error::New("exit status 100")});
    testcapture::FdCapture log(2);
    EXPECT_FALSE(DebianProvider().InstallPackages(false));
    const std::string logged = log.Stop();
    EXPECT_NE(logged.find("Error while installing packages: command"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Error while updating apt caches: command"), std::string::npos) << logged;
  }
}

// Every missing name: no install runs and the result is success; an empty list runs nothing;
// a failed simulation without standard error drops nothing.
TEST(DebianInstallPackage, EdgeCases) {
  Node node;
  auto p = DebianProvider();
  ASSERT_FALSE(p.InstallPackage(false, {}));
  EXPECT_TRUE(node.fake->Commands().empty());
  // With both names missing, the simulation is the only command in the table.
  node.fake->On(fakes::ScriptContains("-s 'a' 'b'"),
                {.Stderr = "E: Unable to locate package a\nE: Unable to locate package b",
                 .Err = Error::New("exit status 100")});
  ASSERT_FALSE(p.InstallPackage(false, {"a", "b"}));
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kInstall + "-s 'a' 'b'"}));
  node.fake->ClearCommands();
  // The message that would drop c stands on standard output here, where it has no effect, so the
  // install is run with c.
  node.fake->On(fakes::ScriptContains("-s 'c'"),
                {.Stdout = "E: Unable to locate package c", .Err = Error::New("exit status 1")});
  ASSERT_FALSE(p.InstallPackage(false, {"c"}));
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kInstall + "-s 'c'", kInstall + "'c'"}));
}

// Configured names reach the package manager as single-quoted words. A name that would be an
// option, or that no package manager takes (empty, blanks, control characters), is refused
// before any command; every form apt takes (versions, architectures, target releases, the
// patterns of a remove list, shell characters that quoting keeps inert) reaches apt unchanged.
TEST(DebianInstallPackages, ConfiguredNamesRefusedOrPassedAsOneWord) {
  // Each row is tried both in the remove list and in the install list. A refused row leaves word
  // empty, an accepted one leaves refused empty.
  const struct {
    std::string yaml;     // a YAML flow scalar
    std::string refused;  // the name as the error quotes it; empty: accepted
    std::string word;     // how an accepted name reaches the script
  } rows[] = {
      {"'-o=APT::Get::AllowUnauthenticated=1'", "\"-o=APT::Get::AllowUnauthenticated=1\"", ""},
      {"'--allow-downgrades'", "\"--allow-downgrades\"", ""},
      {"''", "\"\"", ""},
      {"'a b'", "\"a b\"", ""},
      {"\"a\\tb\"", "\"a\\tb\"", ""},
      {"\"a\\nb\"", "\"a\\nb\"", ""},
      {"\"a\\x7f\"", "\"a\\x7f\"", ""},
      {"'nginx/bookworm-backports'", "", "'nginx/bookworm-backports'"},
      {"'^lxc-docker.*'", "", "'^lxc-docker.*'"},
      {"'docker-ce=5:24.0.5*'", "", "'docker-ce=5:24.0.5*'"},
      {"'libc6:i386'", "", "'libc6:i386'"},
      {"'docker-engine|docker.io'", "", "'docker-engine|docker.io'"},
      {"'$(id)'", "", "'$(id)'"},
      {"\"it's\"", "", "'it'\"'\"'s'"},
  };
  for (const auto& row : rows) {
    for (const char* key : {"remove", "install"}) {
      SCOPED_TRACE(row.yaml + " " + key);
      // The scalar is pasted into a flow list, giving for example "remove: ['a b']", so YAML's own
      // quoting decides which characters the provider gets: "a\tb" arrives with a real tab.
      Node node(std::string("tolvo:\n  setup:\n    packages:\n      ") + key + ": [" + row.yaml +
                "]\n");
      // Strict mode runs no simulation, so an accepted name goes straight into the real command.
      Error err = DebianProvider().InstallPackages(true);
      if (!row.refused.empty()) {
        // rfind with position 0 can match only at the start, so the comparison with 0 means
        // "begins with". The message must name the refused value and the key it came from.
        EXPECT_EQ(err.Text().rfind("invalid package name " + row.refused +
                                       " in \"tolvo.setup.packages." + key + "\": ",
                                   0),
                  0u)
            << err.Text();
        // No command at all may have run, so the name is checked before the first package
        // operation, whichever list holds it.
        EXPECT_TRUE(node.fake->Commands().empty());
        continue;
      }
      EXPECT_FALSE(err) << err.Text();
      size_t scripts_with_word = 0;
      for (const auto& line : Table(*node.fake)) {
        // The blank in front makes sure the quoted word starts an argument of its own. For it's
        // the word closes the single quotes, adds the apostrophe in double quotes and opens them
        // again.
        if (line.find(" " + row.word) != std::string::npos) ++scripts_with_word;
      }
      EXPECT_GE(scripts_with_word, 1u);
    }
  }
  // The engine editions' lists are checked the same way.
  Node node(
      "tolvo:\n  setup:\n    docker:\n      os:\n        install: ['-y']\n      ce:\n        "
      "install: [\"x\\ty\"]\n");
  EXPECT_NE(DebianProvider().InstallDockerOS().Text().find("invalid package name \"-y\""),
            std::string::npos);
  EXPECT_NE(DebianProvider().InstallDockerCE().Text().find("invalid package name \"x\\ty\""),
            std::string::npos);
  // One check covers both editions: neither the purge nor a service command may come before the
  // name check.
  EXPECT_TRUE(node.fake->Commands().empty());
}

TEST(DebianEolMirror, RewriteGolden) {
  // The input mixes lines that must change with lines that must not: a country mirror, the main
  // and the security host on one side, a foreign mirror, a PPA and a comment on the other. It also
  // has one CRLF line end and no line end at the bottom, which both have to survive.
  const std::string in =
      "deb http://de.archive.ubuntu.com/ubuntu/ wily main restricted\n"
      "deb-src http://archive.ubuntu.com/ubuntu/ wily-updates main\n"
      "deb http://security.ubuntu.com/ubuntu wily-security main # security\n"
      "deb http://mirror.example.org/ubuntu wily main\n"
      "deb https://ppa.launchpadcontent.net/x/y/ubuntu wily main\r\n"
      "# deb http://archive.canonical.com/ubuntu wily partner";
  // Only the host is replaced. de.archive.ubuntu.com loses its country prefix with it, while the
  // path, the suite, the components and a trailing comment stay as they were.
  EXPECT_EQ(RewriteToEolMirror(in),
            "deb http://old-releases.ubuntu.com/ubuntu/ wily main restricted\n"
            "deb-src http://old-releases.ubuntu.com/ubuntu/ wily-updates main\n"
            "deb http://old-releases.ubuntu.com/ubuntu wily-security main # security\n"
            "deb http://mirror.example.org/ubuntu wily main\n"
            "deb https://ppa.launchpadcontent.net/x/y/ubuntu wily main\r\n"
            "# deb http://archive.canonical.com/ubuntu wily partner");
}

TEST(DebianEolMirror, SwitchOnceOnUbuntuNeverOnDebian) {
  const Error refresh_failed = Error::New("exit status 100");
  {
    // On Debian a failed refresh is returned at once: one command, no copied list and no apt
    // setting.
    Node node;
    node.dir.Write("root/etc/apt/sources.list", "deb http://archive.ubuntu.com/ubuntu x main\n");
    node.fake->OnScript("update", {.Stderr = "E: 404", .Err = refresh_failed});
    EXPECT_EQ(DebianProvider().UpdatePackages().Text(),
              "command \"DEBIAN_FRONTEND=noninteractive apt-get -y update\" failed: exit status "
              "100: E: 404");
    EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kUpdate}));
    EXPECT_FALSE(testing::Exists(node.dir, "root/etc/apt/sources.list.eol"));
    EXPECT_FALSE(testing::Exists(node.dir, "root/etc/apt/apt.conf.d/70-tolvo-eol"));
  }
  Node node;
  const std::string list = "deb http://us.archive.ubuntu.com/ubuntu wily main\n";
  // The unusual mode 0600 shows below that the copy gets 0644 and doesn't inherit the mode of its
  // source.
  node.dir.Write("root/etc/apt/sources.list", list, 0600);
  // Only the first refresh fails. The second, made after the switch, succeeds, so the call as a
  // whole succeeds with two refreshes in the table.
  node.fake->OnScript("update", {.Err = refresh_failed}, 1);
  auto p = DebianProvider(Ubuntu("wily"));
  ASSERT_FALSE(p.UpdatePackages());
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kUpdate, kUpdate}));
  // The original list stays as it was; the rewritten lines go to a separate file.
  EXPECT_EQ(node.dir.Read("root/etc/apt/sources.list"), list);
  EXPECT_EQ(node.dir.Read("root/etc/apt/sources.list.eol"),
            "deb http://old-releases.ubuntu.com/ubuntu wily main\n");
  const std::string conf = node.dir.Read("root/etc/apt/apt.conf.d/70-tolvo-eol");
  // The setting makes apt read the copy in place of sources.list. It holds the path as apt sees
  // it, without the test's root directory.
  EXPECT_EQ(conf, "Dir::Etc { SourceList \"/etc/apt/sources.list.eol\";};");
  // 52 characters is the text with nothing after the last semicolon, not even a line end.
  EXPECT_EQ(conf.size(), 52u);
  struct stat st {};
  ASSERT_EQ(::stat(node.dir.Path("root/etc/apt/sources.list.eol").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Later failures find the switch made and change nothing.
  node.dir.Write("root/etc/apt/sources.list", "changed\n");
  node.fake->ClearCommands();
  // This time every refresh fails. A single command and an unchanged copy, although sources.list
  // now differs, show that the switch is neither repeated nor followed by a second try.
  node.fake->OnScript("update", {.Err = refresh_failed});
  EXPECT_NE(p.UpdatePackages().Text().find("exit status 100"), std::string::npos);
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kUpdate}));
  EXPECT_EQ(node.dir.Read("root/etc/apt/sources.list.eol"),
            "deb http://old-releases.ubuntu.com/ubuntu wily main\n");
}

TEST(DebianEolMirror, MissingSourcesListIsTheReadError) {
  Node node;
  node.fake->OnScript("update", {.Err = Error::New("exit status 100")});
  Error err = DebianProvider(Ubuntu()).UpdatePackages();
  // The rewrite needs sources.list, which this node doesn't have. The caller gets that read error
  // instead of the refresh failure, and no second refresh is made.
  EXPECT_TRUE(err.IsNotExist()) << err.Text();
  EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kUpdate}));
}

const std::string kListDocker =
    "600 apt-key adv --list-keys '9DC858229FC7DD38854AE2D88D81803C0EBFCD88'";
// apt-key runs only after a complete download, and the temporary file is removed either way. "||
// true" hides a failed import, so only the next listing can tell whether the key arrived.
const std::string kImportDocker =
    "600 key=$(mktemp) && { curl -fsSL 'https://download.docker.com/linux/ubuntu/gpg' -o \"$key\" "
    "&& apt-key add "
    "\"$key\"; rm -f \"$key\"; } || true";

TEST(DebianKeys, ListedKeyIsNotImportedUnlistedIsRetried) {
  {
    Node node;
    ASSERT_FALSE(DebianProvider().AddGpgKeyFromURL("https://download.docker.com/linux/ubuntu/gpg",
                                                   kDockerKey));
    // A key that is already listed costs one listing and no import.
    EXPECT_EQ(Table(*node.fake), (std::vector<std::string>{kListDocker}));
  }
  {
    Node node;
    node.fake->OnScript("--list-keys", {.Err = Error::New("exit status 1")});
    Error err = DebianProvider().AddGpgKeyFromURL("https://download.docker.com/linux/ubuntu/gpg",
                                                  kDockerKey);
    EXPECT_EQ(err.Text(),
              "Fatal: docker repository key import from "
              "https://download.docker.com/linux/ubuntu/gpg failed after 3 "
              "iterations");
    // Three rounds of listing and import, then a last listing that sees whether the third import
    // worked: seven commands in all.
    EXPECT_EQ(Table(*node.fake),
              (std::vector<std::string>{kListDocker, kImportDocker, kListDocker, kImportDocker,
                                        kListDocker, kImportDocker, kListDocker}));
  }
  {
    // The third import brings the key: success, seen by the final check.
    Node node;
    // The first three listings fail and the fourth succeeds. This also covers the key server,
    // which goes through the same rounds with a different import command.
    node.fake->OnScript("--list-keys", {.Err = Error::New("exit status 1")}, 3);
    ASSERT_FALSE(DebianProvider().AddGpgKeyFromKeyServer(kKeyServer, kLegacyDockerKey));
    const std::string list =
        "600 apt-key adv --list-keys '58118E89F3A912897C070ADBF76221572C52609D'";
    const std::string import =
        "600 apt-key adv --keyserver 'hkp://keyserver.ubuntu.com:80' --recv-keys "
        "'58118E89F3A912897C070ADBF76221572C52609D' || true";
    EXPECT_EQ(Table(*node.fake),
              (std::vector<std::string>{list, import, list, import, list, import, list}));
  }
}

TEST(DebianKeys, RunnerFailureOfAnImportAborts) {
  EXPECT_EXIT(
      {
        Node node;
        node.fake->OnScript("--list-keys", {.Err = Error::New("exit status 1")});
        node.fake->OnScript("curl", {.Err = Error::New("command timed out: err 'deadline'")});
        (void)DebianProvider().AddGpgKeyFromURL("https://x.example/gpg", kDockerKey);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "curl -fsSL 'https://x.example/gpg'");
}

TEST(DebianDocker, OsEdition) {
  // The pattern "io" removes the default package, so the configured docker-compose is the only
  // name left to install.
  Node node(
      "tolvo:\n  setup:\n    docker:\n      os:\n        exclude_regexp: [io]\n        install: "
      "[docker-compose]\n");
  // A leftover service file that the cleanup has to remove before the new configuration is made.
  node.dir.Write("root/etc/default/tolvo-docker", "x");
  ASSERT_FALSE(DebianProvider().InstallDockerOS());
  ExpectTable(Table(*node.fake),
              {"600 daemon-reload",
               "3600 DEBIAN_FRONTEND=noninteractive apt-get -y purge '^docker-engine.*' "
               "'^docker-ce.*' '^lxc-docker.*' || true",
               kInstall + "-s 'docker-compose'", kInstall + "'docker-compose'"},
              true);
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/default/tolvo-docker"));
  // The engine fake records its calls apart from the command table, so the configuration update is
  // checked here.
  EXPECT_EQ(node.engine.calls, (std::vector<std::string>{"update configs systemd overlay2"}));
}

TEST(DebianDocker, CeCurrentLegacyAndSkippedRepositories) {
  struct Case {
    const char* name;
    system::Platform platform;
    bool skip;
    std::vector<std::string> rows;
    std::string list;  // docker.list, "" when none is written
  };
  // Each variant purges the other engine packages but not the one it installs: this list leaves
  // out docker-ce, and the legacy list below leaves out docker-engine. The doubled backslash is
  // C++ escaping; apt gets a literal dot.
  const std::string purge_ce =
      "3600 DEBIAN_FRONTEND=noninteractive apt-get -y purge '^docker-engine.*' '^docker\\.io.*' "
      "'^lxc-docker.*' || true";
  // The code names are capitalised on purpose: the expected repository lines have them in lower
  // case, and Wily has to be recognised as legacy in spite of its capital.
  const std::vector<Case> cases = {
      {"current (trusty is not legacy)",
       Ubuntu("Trusty"),
       false,
       {"600 daemon-reload", purge_ce, kListDocker, kUpdate, kInstall + "-s 'docker-ce'",
        kInstall + "'docker-ce'"},
       "deb [arch=amd64] https://download.docker.com/linux/ubuntu trusty stable"},
      {"legacy after lower-casing",
       Ubuntu("Wily"),
       false,
       {"600 daemon-reload",
        "3600 DEBIAN_FRONTEND=noninteractive apt-get -y purge '^docker-ce.*' '^docker\\.io.*' "
        "'^lxc-docker.*' || true",
        "600 apt-key adv --list-keys '58118E89F3A912897C070ADBF76221572C52609D'", kUpdate,
        kInstall + "-s 'bridge-utils' 'docker-engine'",
        kInstall + "'bridge-utils' 'docker-engine'"},
       "deb https://apt.dockerproject.org/repo ubuntu-wily main"},
      {"repositories skipped",
       Ubuntu("Trusty"),
       true,
       {"600 daemon-reload", purge_ce, kInstall + "-s 'docker-ce'", kInstall + "'docker-ce'"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    // The flag is set for each case, also when it is false, so that a case doesn't depend on the
    // one before it.
    cmd::SetupFlags flags;
    flags.skip_non_standard_package_repositories = c.skip;
    cmd::SetSetupFlags(flags);
    ASSERT_FALSE(DebianProvider(c.platform).InstallDockerCE());
    auto rows = Table(*node.fake);
    ExpectTable(rows, c.rows, true);
    // With repositories skipped, the key check and the refresh are missing from the table too, not
    // just the file.
    if (c.list.empty()) {
      EXPECT_FALSE(testing::Exists(node.dir, "root/etc/apt/sources.list.d/docker.list"));
    } else {
      EXPECT_EQ(node.dir.Read("root/etc/apt/sources.list.d/docker.list"), c.list);
      struct stat st {};
      ASSERT_EQ(::stat(node.dir.Path("root/etc/apt/sources.list.d/docker.list").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
}

TEST(DebianDocker, CeKeyFailureStopsBeforeTheFile) {
  Node node;
  node.fake->OnScript("--list-keys", {.Err = Error::New("exit status 1")});
  // The key is settled first, so a key that can't be imported leaves neither a repository file nor
  // an install attempt.
  EXPECT_NE(DebianProvider(Ubuntu()).InstallDockerCE().Text().find("failed after 3 iterations"),
            std::string::npos);
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/apt/sources.list.d/docker.list"));
  EXPECT_EQ(node.fake->Count(fakes::ScriptContains("apt-get install")), 0u);
  EXPECT_EQ(DebianProvider().InstallDockerEE().Text(),
            "Docker EE is not supported out of the box yet, use 'custom'");
}

TEST(DebianTimeSync, TimesyncdRestartEnable) {
  Node node;
  node.dir.Write("root/etc/systemd/timesyncd.conf", "[Time]\n#NTP=\n");
  DebianProvider().SetupTimeSync({"ntp1.example.org", "ntp2.example.org"});
  // The service is stopped before its file is changed, then started with the new servers and
  // enabled last.
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{"600 stop systemd-timesyncd", "600 start systemd-timesyncd",
                                      "600 enable systemd-timesyncd"}));
  // The commented NTP line of the input gives way to a list with both servers, separated by a
  // blank.
  EXPECT_NE(
      node.dir.Read("root/etc/systemd/timesyncd.conf").find("ntp1.example.org ntp2.example.org"),
      std::string::npos);
  // A missing file is logged and the service steps still run.
  Node bare;
  testcapture::FdCapture log(2);
  DebianProvider().SetupTimeSync({});
  EXPECT_NE(log.Stop().find("Failed to configure systemd-timesyncd service: Cannot load"),
            std::string::npos);
  // Stop, start and enable are all still there, so the configuration error didn't cut the sequence
  // short.
  EXPECT_EQ(Table(*bare.fake).size(), 3u);
}

}  // namespace
}  // namespace tolvo::setup::distros
