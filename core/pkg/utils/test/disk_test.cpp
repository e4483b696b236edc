#include "core/pkg/utils/disk.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "core/pkg/utils/test/utils_fixtures.h"

namespace tolvo::utils {
namespace {

using testing::ScriptedRunner;
using testing::TempDir;

TEST(DiskUsage, MeasuresNearestExistingAncestor) {
  TempDir t;
  auto here = GetDiskUsage(t.path());
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_EQ(here->Path, t.path());
  EXPECT_GT(here->Total, 0u);
  EXPECT_LE(here->Free, here->Total);
  EXPECT_GE(here->UsedPercent, 0.0);
  EXPECT_LE(here->UsedPercent, 100.0);
  struct statfs st {};
  ASSERT_EQ(::statfs(t.path().c_str(), &st), 0);
  EXPECT_EQ(here->Total, static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize));

  auto below = GetDiskUsage(t / "not/yet");
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(below->Path, t.path());
  EXPECT_EQ(below->Total, here->Total);
  EXPECT_EQ(below->Fstype, here->Fstype);

  // Other failures are not walked past.
  const std::string file = t.Write("f", "x");
  auto bad = GetDiskUsage(file + "/below");
  EXPECT_FALSE(bad);
}

// A mount table in the form of /proc/self/mountinfo with the given mount points (octal escapes
// for blanks, tabs, line ends and backslashes, as the kernel writes them).
std::string MountTable(const TempDir& t, const std::vector<std::string>& points) {
  std::string text = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  int id = 20;
  for (const auto& p : points) {
    std::string escaped;
    for (char c : p) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
        escaped += buf;
      } else {
        escaped += c;
      }
    }
    text += std::to_string(id++) + " 1 0:5" + std::to_string(id) + " / " + escaped +
            " rw,relatime - tmpfs tmpfs rw\n";
  }
  return t.Write("mountinfo", text);
}

// The table lists the path and the mounts below it; the unmounts go deepest first, every one is
// tried, and the failures are joined naming their targets.
TEST(RecursiveUnmount, DeepestFirstAndFailuresDoNotStopTheWalk) {
  TempDir t;
  const std::string x = t / "x";
  const std::string table =
      MountTable(t, {x, x + "/a b/c", x + "/q'x", t / "x-other", x + "/a b", t / "y"});
  auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& args) {
    if (args.at(2) == "umount -f '" + x + "/a b'")
      return exe::Output{"", "umount: /x/a b: target is busy.", Error::New("exit status 32")};
    return exe::Output{};
  });
  exe::Context ctx(runner);
  Error err = RecursiveUnmount(ctx, x, table);
  std::vector<std::string> scripts;
  for (auto& c : runner->Calls()) {
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(c.args[0], "bash");
    scripts.push_back(c.args[2]);
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "umount -f '" + x + "/q'\"'\"'x'",
                         "umount -f '" + x + "/a b/c'",
                         "umount -f '" + x + "/a b'",
                         "umount -f '" + x + "'",
                     }));
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.IsList());
  EXPECT_EQ(err.Text(), "Cannot unmount \"" + x +
                            "/a b\" (stderr \"umount: /x/a b: target is busy.\"): exit status 32");

  // Strictly below: the mount at the path itself stays.
  auto below = std::make_shared<ScriptedRunner>(
      [](const std::vector<std::string>&) { return exe::Output{}; });
  exe::Context below_ctx(below);
  EXPECT_FALSE(UnmountBelow(below_ctx, x, table));
  EXPECT_EQ(below->Calls().size(), 3u);
}

// Names with a blank, a tab and a line end are decoded from the table and unmounted by their own
// names; two mounts stacked on one point are two unmounts.
TEST(RecursiveUnmount, EscapedNamesAndStackedMounts) {
  TempDir t;
  const std::string m = t / "m";
  const std::string table = MountTable(t, {m, m + "/tab\there", m + "/line\nend", m + "/blank here",
                                           m + "/back\\slash", m + "/blank here"});
  auto runner = std::make_shared<ScriptedRunner>(
      [](const std::vector<std::string>&) { return exe::Output{}; });
  exe::Context ctx(runner);
  EXPECT_FALSE(RecursiveUnmount(ctx, m, table));
  std::vector<std::string> scripts;
  for (auto& c : runner->Calls()) scripts.push_back(c.args.at(2));
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "umount -f '" + m + "/tab\there'",
                         "umount -f '" + m + "/line\nend'",
                         "umount -f '" + m + "/blank here'",
                         "umount -f '" + m + "/blank here'",
                         "umount -f '" + m + "/back\\slash'",
                         "umount -f '" + m + "'",
                     }));
}

TEST(RecursiveUnmount, TwoFailuresJoinedAndRefusedPaths) {
  TempDir t;
  const std::string m = t / "m";
  const std::string table = MountTable(t, {m, m + "/1", m + "/2"});
  auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& args) {
    if (args.at(2) != "umount -f '" + m + "'")
      return exe::Output{"", "", Error::New("exit status 1")};
    return exe::Output{};
  });
  exe::Context ctx(runner);
  Error err = RecursiveUnmount(ctx, m, table);
  ASSERT_TRUE(err.IsList());
  ASSERT_EQ(err.Members().size(), 2u);
  EXPECT_NE(err.Members()[0].Text().find("\"" + m + "/2\""), std::string::npos);
  EXPECT_NE(err.Members()[1].Text().find("\"" + m + "/1\""), std::string::npos);
  EXPECT_EQ(runner->Calls().size(), 3u);

  // Nothing mounted at or below, or a path that does not exist: nothing runs, no failure.
  auto none = std::make_shared<ScriptedRunner>(
      [](const std::vector<std::string>&) { return exe::Output{}; });
  exe::Context ctx2(none);
  EXPECT_FALSE(RecursiveUnmount(ctx2, t / "not-mounted", table));
  EXPECT_FALSE(RecursiveUnmount(ctx2, t / "missing/deeper", table));
  // "/", a top-level or a system directory, also through "..", and a relative path: refused.
  const std::string all = MountTable(t, {"/proc", "/sys", "/var/lib", "/var/lib/docker"});
  for (const char* path : {"/", "//", "/var/..", "/var/lib", "/var/lib/", "/usr/../var/lib"}) {
    EXPECT_EQ(RecursiveUnmount(ctx2, path, all).Text(),
              std::string("refusing to unmount \"") + path + "\": a system directory")
        << path;
  }
  EXPECT_EQ(RecursiveUnmount(ctx2, "var/lib", all).Text(),
            "refusing to unmount \"var/lib\": not an absolute path");
  EXPECT_TRUE(none->Calls().empty());
}

}  // namespace
}  // namespace tolvo::utils
