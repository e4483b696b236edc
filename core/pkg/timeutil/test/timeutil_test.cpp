/*
 * Runs the chrony and timesyncd writers against files in a temporary directory and compares the
 * resulting text. The fixture points an Env at paths in that directory and at its own CloudChecks,
 * so its tests use neither the default paths under /etc nor the process-wide checks. A test
 * typically writes a starting file, picks a platform with Cloud(), runs a setup function and reads
 * the file back. The tests without the fixture cover pool names, registered checks and the INI
 * editor, which need no files.
 */
#include "core/pkg/timeutil/timeutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/fs/tempdir.h"

namespace tolvo::timeutil {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text rather than a failure, so a caller that depends
// on the content has to check for that.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The unnamed stream is destroyed at the end of the statement, so the text is flushed and the file
// closed before the next call reads it.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class TimeutilTest : public ::testing::Test {
 protected:
  // Only paths are set here; neither file exists until a test writes it, which the missing-file
  // test relies on.
  void SetUp() override {
    env_.chronyConfPath = (dir_ / "chrony.conf").string();
    env_.timesyncdConfPath = (dir_ / "timesyncd.conf").string();
    // determineNTPServers copies the struct through this pointer on each call, so Cloud() can swap
    // the functions later without touching env_.
    env_.checks = &checks_;
  }

  // Cloud checks that record the order they were asked in.
  void Cloud(bool aws, bool azure, bool gce) {
    // Clearing the record here makes asked_ cover just the calls made since the latest Cloud().
    asked_.clear();
    checks_.IsAWSCloud = [this, aws] {
      asked_ += "aws ";
      return aws;
    };
    checks_.IsAzureCloud = [this, azure] {
      asked_ += "azure ";
      return azure;
    };
    checks_.IsGoogleCloud = [this, gce] {
      asked_ += "gce ";
      return gce;
    };
  }
  // Counts every directory entry, so a temporary file left beside the target would raise the
  // number.
  size_t FilesInDir() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  // Has to stay ahead of dir_: members are initialised in declaration order, and dir_ takes its
  // path from tmp_.
  lib::fs::TempDir tmp_{"timeutil"};
  const fs::path dir_{tmp_.path()};
  Env env_;
  CloudChecks checks_;
  std::string asked_;
};

// Mixes lines to drop with lines to keep. An indented "server " line goes, while "server" followed
// by a tab stays, because the pattern asks for a space after the word.
const char* kFedoraChrony =
    "# Use public servers from the pool.ntp.org project.\n"
    "pool 2.fedora.pool.ntp.org iburst\n"
    "server 10.0.0.1 iburst\n"
    "  server 10.0.0.2\n"
    "server\t10.0.0.3\n"
    "\n"
    "# Record the rate at which the system clock gains/losses time.\n"
    "driftfile /var/lib/chrony/drift\n"
    "makestep 1.0 3\n";

TEST_F(TimeutilTest, ChronyFirstWriteAndRewriteAreIdenticalAndParse) {
  Write(env_.chronyConfPath, kFedoraChrony);
  chmod(env_.chronyConfPath.c_str(), 0644);
  Cloud(true, false, false);
  ASSERT_FALSE(SetupChrony("Fedora 38", {}, env_));
  const std::string want =
      "# The following time servers was added by tolvo automatically.\n"
      "server 169.254.169.123 iburst prefer\n"
      "server 0.fedora.pool.ntp.org iburst\n"
      "server 1.fedora.pool.ntp.org iburst\n"
      "server 2.fedora.pool.ntp.org iburst\n"
      "server 3.fedora.pool.ntp.org iburst\n"
      "# End of time servers list. Added by Tolvo\n"
      "\n"
      "# Use public servers from the pool.ntp.org project.\n"
      "pool 2.fedora.pool.ntp.org iburst\n"
      "server\t10.0.0.3\n"
      "\n"
      "# Record the rate at which the system clock gains/losses time.\n"
      "driftfile /var/lib/chrony/drift\n"
      "makestep 1.0 3\n";
  EXPECT_EQ(Read(env_.chronyConfPath), want);
  // The AWS check answers true, so the other two are not reached.
  EXPECT_EQ(asked_, "aws ");
  struct stat st {};
  ASSERT_EQ(stat(env_.chronyConfPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the file keeps its mode";
  // This run reads its own output. The markers, the server lines and the one empty line after the
  // end marker are removed and then written again, so the text must not grow.
  ASSERT_FALSE(SetupChrony("Fedora 38", {}, env_));
  EXPECT_EQ(Read(env_.chronyConfPath), want) << "a rewrite leaves exactly one block";
  EXPECT_EQ(FilesInDir(), 1u) << "no temporary file is left";

  // Configured servers: preferred, the optimal list normal.
  ASSERT_FALSE(SetupChrony("Fedora 38", {"ntp1.corp", "", "ntp2.corp"}, env_));
  std::string got = Read(env_.chronyConfPath);
  // With configured servers the fallback pool is not used at all, so the four fedora names are
  // gone, and the empty name in the list gives no line.
  EXPECT_EQ(got.substr(0, got.find("# End")),
            "# The following time servers was added by tolvo automatically.\n"
            "server ntp1.corp iburst prefer\n"
            "server ntp2.corp iburst prefer\n"
            "server 169.254.169.123 iburst\n");

  // Where chronyd is not installed this check is skipped and the test can still pass.
  if (system("command -v chronyd >/dev/null 2>&1") == 0) {
    std::string cmd = "chronyd -p -f '" + env_.chronyConfPath + "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << "chronyd refuses the written file";
  }
}

// Each case runs both writers with the same platform and configured list, because they combine the
// lists differently. In the gce case the metadata server is a normal chrony server but appears in
// neither timesyncd key.
TEST_F(TimeutilTest, PlatformMatrix) {
  struct Case {
    const char* name;
    bool aws, azure, gce;
    std::vector<std::string> configured;
    std::string asked;
    std::string chrony_prefer, chrony_normal;  // server names joined by blanks
    std::string ntp, fallback;
  } cases[] = {
      {"ec2",
       true,
       false,
       false,
       {},
       "aws ",
       "169.254.169.123",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org",
       "169.254.169.123",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org"},
      {"gce with configured servers",
       false,
       false,
       true,
       {"a.corp", "b.corp"},
       "aws azure gce ",
       "a.corp b.corp",
       "metadata.google.internal",
       "a.corp b.corp",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org"},
      {"azure asks no metadata server",
       false,
       true,
       true,
       {},
       "aws azure ",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org",
       "",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org"},
      {"off cloud",
       false,
       false,
       false,
       {},
       "aws azure gce ",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org",
       "",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org",
       "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org 3.debian.pool.ntp.org"},
  };
  for (const auto& c : cases) {
    // The starting line is a pool line, which the loop below skips, so only server lines written
    // by the call are collected.
    Write(env_.chronyConfPath, "pool x iburst\n");
    Write(env_.timesyncdConfPath, "[Time]\n");
    Cloud(c.aws, c.azure, c.gce);
    ASSERT_FALSE(SetupChrony("Debian GNU/Linux 12", c.configured, env_)) << c.name;
    // Has to be compared before SetupTimesyncd runs, since that call asks the checks again and
    // appends to asked_.
    EXPECT_EQ(asked_, c.asked) << c.name;
    std::string prefer, normal;
    std::istringstream in(Read(env_.chronyConfPath));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("server ", 0) != 0) continue;
      // 7 is the length of "server ". In "server a.corp iburst" the next blank is at 13, so 6
      // characters are taken: "a.corp".
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      std::string& into = line.ends_with(" prefer") ? prefer : normal;
      into += (into.empty() ? "" : " ") + name;
    }
    EXPECT_EQ(prefer, c.chrony_prefer) << c.name;
    EXPECT_EQ(normal, c.chrony_normal) << c.name;
    ASSERT_FALSE(SetupTimesyncd("Debian GNU/Linux 12", c.configured, env_)) << c.name;
    EXPECT_EQ(Read(env_.timesyncdConfPath),
              "[Time]\nNTP         = " + c.ntp + "\nFallbackNTP = " + c.fallback + "\n")
        << c.name;
  }
}

// Prefixes are matched with case, so "debian" gets the names without a zone, just as the unlisted
// "Amazon Linux" does.
TEST(Pools, DistributionZones) {
  struct Case {
    const char* distro;
    const char* first;
  } cases[] = {{"Debian GNU/Linux", "0.debian.pool.ntp.org"},
               {"Ubuntu 22.04", "0.ubuntu.pool.ntp.org"},
               {"RedHat", "0.rhel.pool.ntp.org"},
               {"Red Hat Enterprise Linux", "0.rhel.pool.ntp.org"},
               {"CentOS Linux", "0.centos.pool.ntp.org"},
               {"Fedora", "0.fedora.pool.ntp.org"},
               {"SLES 15", "0.opensuse.pool.ntp.org"},
               {"openSUSE Leap 15.5", "0.opensuse.pool.ntp.org"},
               {"Amazon Linux", "0.pool.ntp.org"},
               {"debian", "0.pool.ntp.org"}};
  for (const auto& c : cases) {
    auto pool = distroPoolServers(c.distro);
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool[0], c.first) << c.distro;
    EXPECT_EQ(std::set<std::string>(pool.begin(), pool.end()).size(), 4u);
  }
  // Nothing registered: every check answers false.
  EXPECT_FALSE(IsAWSCloud());
  EXPECT_FALSE(IsAzureCloud());
  EXPECT_FALSE(IsGoogleCloud());
  // The two functions left out stay empty and therefore still answer false.
  SetCloudChecks({.IsAWSCloud = [] { return true; }});
  EXPECT_TRUE(IsAWSCloud());
  // The default Env carries no checks, so this goes through the ones registered just above.
  EXPECT_EQ(determineNTPServers("Fedora").optimal, std::vector<std::string>{kAWSTimeServer});
  // The registered checks outlive this test, so they are emptied again to keep later tests
  // independent of it.
  SetCloudChecks({});
}

TEST_F(TimeutilTest, TimesyncdOnTheStockDebianFile) {
  std::string stock = Read(fs::path(TOLVO_TEST_DATA_DIR) / "timesyncd.conf.debian");
  // Stops here if the data file was not found, since Read would have returned an empty text.
  ASSERT_FALSE(stock.empty());
  Write(env_.timesyncdConfPath, stock);
  Cloud(false, false, false);
  ASSERT_FALSE(SetupTimesyncd("Debian GNU/Linux 12", {"ntp.corp"}, env_));
  std::string got = Read(env_.timesyncdConfPath);
  // The new keys land directly after the stock text, which requires that text to end within its
  // [Time] section, on a line that is not blank.
  EXPECT_EQ(got,
            stock +
                "NTP         = ntp.corp\nFallbackNTP = 0.debian.pool.ntp.org 1.debian.pool.ntp.org "
                "2.debian.pool.ntp.org 3.debian.pool.ntp.org\n");
  // The keys now exist, so the second run changes them in place and adds nothing.
  ASSERT_FALSE(SetupTimesyncd("Debian GNU/Linux 12", {"ntp.corp"}, env_));
  EXPECT_EQ(Read(env_.timesyncdConfPath), got);
}

// In the first text the section's longest name is the added FallbackNTP with 11 characters, so
// LongerName gets one extra blank. The [Other] section is padded by its own longest name.
TEST(INI, EditsInPlaceAndCreatesWhatIsMissing) {
  EXPECT_EQ(
      SetINIKeys("; top\n[Other]\nA=1\n[Time]\nNTP=old\n# note\nLongerName=x\n", "Time",
                 {{"NTP", "n"}, {"FallbackNTP", "f"}}),
      "; top\n[Other]\nA = 1\n[Time]\nNTP         = n\n# note\nLongerName  = x\nFallbackNTP = f\n");
  EXPECT_EQ(SetINIKeys("[Other]\nKey = v\n", "Time", {{"NTP", "n"}}),
            "[Other]\nKey = v\n\n[Time]\nNTP = n\n");
}

TEST_F(TimeutilTest, FailuresLeaveFilesAlone) {
  Cloud(false, false, false);
  // Missing files: an error, and nothing is created.
  Error chrony = SetupChrony("Debian", {}, env_);
  ASSERT_TRUE(chrony);
  EXPECT_NE(chrony.Text().find("no such file or directory"), std::string::npos) << chrony.Text();
  Error timesyncd = SetupTimesyncd("Debian", {}, env_);
  ASSERT_TRUE(timesyncd);
  EXPECT_EQ(timesyncd.Text(), "Cannot load '" + env_.timesyncdConfPath + "': open " +
                                  env_.timesyncdConfPath + ": no such file or directory ");
  // Both calls fail on opening the current file, before any temporary file is created.
  EXPECT_EQ(FilesInDir(), 0u);

  // A line longer than the reader takes: the file is not replaced by a partial copy.
  std::string big = "server a\n# " + std::string(70000, 'x') + "\nmakestep 1 3\n";
  // The comment line has 70002 characters, above the limit of 65536. The lines around it are
  // short, so a partial copy would show up as a difference.
  Write(env_.chronyConfPath, big);
  EXPECT_TRUE(SetupChrony("Debian", {}, env_));
  EXPECT_EQ(Read(env_.chronyConfPath), big);
  EXPECT_EQ(FilesInDir(), 1u);

  // Names that would inject directives are refused before anything is written.
  Write(env_.chronyConfPath, "pool x\n");
  Write(env_.timesyncdConfPath, "[Time]\n");
  // A newline, a blank and a "#" are each outside the accepted character set.
  for (const char* bad : {"ntp.corp\nallow all", "a b", "x#y"}) {
    EXPECT_TRUE(SetupChrony("Debian", {bad}, env_)) << bad;
    EXPECT_TRUE(SetupTimesyncd("Debian", {bad}, env_)) << bad;
  }
  EXPECT_EQ(Read(env_.chronyConfPath), "pool x\n");
  EXPECT_EQ(Read(env_.timesyncdConfPath), "[Time]\n");
}

}  // namespace
}  // namespace tolvo::timeutil
