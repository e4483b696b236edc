#include "core/pkg/version/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "version_stamp.h"

namespace tolvo::version {
namespace {

std::string Or(const char* v, const char* fallback) { return *v != '\0' ? v : fallback; }

TEST(Version, RecordOfThisBuild) {
  const Info info = Get();
  EXPECT_EQ(info.Version, Or(TOLVO_STAMP_VERSION, "0.0.0"));
  EXPECT_EQ(info.BuildNumber, Or(TOLVO_STAMP_BUILD_NUMBER, "manual"));
  EXPECT_EQ(info.BuildDate, Or(TOLVO_STAMP_BUILD_DATE, "1970-01-01T00:00:00Z"));
  EXPECT_EQ(info.GitCommit, TOLVO_STAMP_GIT_COMMIT);
  EXPECT_EQ(info.GitBranch, TOLVO_STAMP_GIT_BRANCH);
  EXPECT_EQ(info.GitTreeState, TOLVO_STAMP_GIT_TREE_STATE);
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(info.GoVersion, std::string("g++ ") + WANT_CXX_VERSION);
  EXPECT_EQ(info.Compiler, "gcc");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(info.Platform, "linux/amd64");
#endif
}

// Built from a git checkout (as the tests are), the record names the checkout.
TEST(Version, StampedFromTheCheckout) {
  const std::string source = TOLVO_SOURCE_DIR;
  const std::string probe = "git -C '" + source + "' rev-parse --verify -q HEAD 2>/dev/null";
  FILE* p = ::popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  const bool have = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  if (!have) GTEST_SKIP() << "not built from a git checkout";
  const Info info = Get();
  EXPECT_TRUE(std::regex_match(info.GitCommit, std::regex("[0-9a-f]{40}"))) << info.GitCommit;
  EXPECT_TRUE(info.GitTreeState == "clean" || info.GitTreeState == "dirty") << info.GitTreeState;
  EXPECT_TRUE(std::regex_match(info.BuildDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << info.BuildDate;
  EXPECT_NE(info.BuildDate, "1970-01-01T00:00:00Z");
  EXPECT_NE(info.Version, "0.0.0");
  EXPECT_FALSE(info.Version.empty());
}

TEST(Version, StringIsNineLinesWithoutFinalNewline) {
  const Info info{"1.2.3",      "42",  "2026-01-02T03:04:05Z", "abc123", "main", "clean",
                  "g++ 12.2.0", "gcc", "linux/amd64"};
  EXPECT_EQ(info.String(),
            "version: 1.2.3\nbuildNumber: 42\nbuildDate: 2026-01-02T03:04:05Z\ngitCommit: abc123\n"
            "gitBranch: main\ngitTreeState: clean\ngoVersion: g++ 12.2.0\ncompiler: gcc\nplatform: "
            "linux/amd64");
  EXPECT_EQ(Info{}.String(),
            "version: \nbuildNumber: \nbuildDate: \ngitCommit: \ngitBranch: \ngitTreeState: "
            "\ngoVersion: \n"
            "compiler: \nplatform: ");
  EXPECT_EQ(String(), Get().String());
}

}  // namespace
}  // namespace tolvo::version
