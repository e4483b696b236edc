#include "core/pkg/utils/disk.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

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

// findmnt lists the path and the mounts below it; the unmounts go deepest first, every one is
// tried, and the failures are joined naming their targets.
TEST(RecursiveUnmount, DeepestFirstAndFailuresDoNotStopTheWalk) {
  auto runner = std::make_shared<ScriptedRunner>([](const std::vector<std::string>& args) {
    const std::string& script = args.at(2);
    if (script.rfind("findmnt ", 0) == 0)
      return exe::Output{"/x\n/x/a b/c\n/x/q'x\n\n/x/a b\n", "", {}};
    if (script == "umount -f '/x/a b'")
      return exe::Output{"", "umount: /x/a b: target is busy.", Error::New("exit status 32")};
    return exe::Output{};
  });
  exe::Context ctx(runner);
  Error err = RecursiveUnmount(ctx, "/x");
  auto calls = runner->Calls();
  std::vector<std::string> scripts;
  for (auto& c : calls) {
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(c.args[0], "bash");
    scripts.push_back(c.args[2]);
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "findmnt --list -o TARGET --noheadings --submounts '/x'",
                         "umount -f '/x/q'\"'\"'x'",
                         "umount -f '/x/a b/c'",
                         "umount -f '/x/a b'",
                         "umount -f '/x'",
                     }));
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.IsList());
  EXPECT_EQ(
      err.Text(),
      "Cannot unmount \"/x/a b\" (stderr \"umount: /x/a b: target is busy.\"): exit status 32");
}

TEST(RecursiveUnmount, TwoFailuresJoinedListingFailureUnmountsNothing) {
  auto runner = std::make_shared<ScriptedRunner>([](const std::vector<std::string>& args) {
    const std::string& script = args.at(2);
    if (script.rfind("findmnt ", 0) == 0) return exe::Output{"/m\n/m/1\n/m/2", "", {}};
    if (script != "umount -f '/m'") return exe::Output{"", "", Error::New("exit status 1")};
    return exe::Output{};
  });
  exe::Context ctx(runner);
  Error err = RecursiveUnmount(ctx, "/m");
  ASSERT_TRUE(err.IsList());
  ASSERT_EQ(err.Members().size(), 2u);
  EXPECT_NE(err.Members()[0].Text().find("\"/m/2\""), std::string::npos);
  EXPECT_NE(err.Members()[1].Text().find("\"/m/1\""), std::string::npos);
  EXPECT_EQ(runner->Calls().size(), 4u);

  auto none = std::make_shared<ScriptedRunner>([](const std::vector<std::string>&) {
    return exe::Output{"", "", Error::New("exit status 1")};
  });
  exe::Context ctx2(none);
  EXPECT_EQ(RecursiveUnmount(ctx2, "/not-mounted").Text(), "exit status 1");
  EXPECT_EQ(none->Calls().size(), 1u);

  auto ok = std::make_shared<ScriptedRunner>([](const std::vector<std::string>& args) {
    if (args.at(2).rfind("findmnt ", 0) == 0) return exe::Output{"/ok", "", {}};
    return exe::Output{};
  });
  exe::Context ctx3(ok);
  EXPECT_TRUE(RecursiveUnmount(ctx3, "/ok").ok());
}

}  // namespace
}  // namespace tolvo::utils
