// The installed set's layout read and written directly: hostile or damaged layouts.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/test/support.h"
#include "core/pkg/utils/files.h"

namespace tolvo::secrets {
namespace {

using testing::Slurp;
using testing::TempDir;

// Hostile or damaged layouts are reported, never followed out of the directory.
TEST(InstalledSet, ALinkOutOfTheDirectoryOrABadNameIsRefused) {
  TempDir dir;
  const std::string current = dir / "current";
  ASSERT_FALSE(InstallSet(current, {{"ca.crt", "CA"}}));
  dir.Write("outside/ca.crt", "EVIL");
  ASSERT_EQ(0, ::unlink((current + "/..data").c_str()));
  ASSERT_EQ(0, ::symlink("../outside", (current + "/..data").c_str()));
  auto read = ReadInstalled(current);
  ASSERT_FALSE(read);
  EXPECT_NE(std::string::npos, read.error().Text().find("not a version of the installed set"));
  EXPECT_TRUE(InstallSet(current, {{"ca.crt", "NEW"}}));
  EXPECT_EQ("EVIL", Slurp(dir / "outside/ca.crt"));
  for (const std::string bad : {"..data", "..x", "a/b", "", "."}) {
    EXPECT_TRUE(InstallSet(dir / "other", {{bad, "x"}})) << bad;
  }
  EXPECT_FALSE(utils::FileExists(dir / "other"));
}

}  // namespace
}  // namespace tolvo::secrets
