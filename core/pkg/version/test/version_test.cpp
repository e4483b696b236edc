#include "core/pkg/version/version.h"

#include <gtest/gtest.h>

namespace tolvo::version {
namespace {

std::string Or(const char* v, const char* fallback) { return *v != '\0' ? v : fallback; }

TEST(Version, RecordOfThisBuild) {
  const Info info = Get();
  EXPECT_EQ(info.Version, Or(WANT_VERSION, "0.0.0"));
  EXPECT_EQ(info.BuildNumber, Or(WANT_BUILD_NUMBER, "manual"));
  EXPECT_EQ(info.BuildDate, Or(WANT_BUILD_DATE, "1970-01-01T00:00:00Z"));
  EXPECT_EQ(info.GitCommit, WANT_GIT_COMMIT);
  EXPECT_EQ(info.GitBranch, WANT_GIT_BRANCH);
  EXPECT_EQ(info.GitTreeState, WANT_GIT_TREE_STATE);
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(info.GoVersion, std::string("g++ ") + WANT_CXX_VERSION);
  EXPECT_EQ(info.Compiler, "gcc");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(info.Platform, "linux/amd64");
#endif
}

TEST(Version, StringIsNineLinesWithoutFinalNewline) {
  const Info info{"1.2.3", "42", "2026-01-02T03:04:05Z", "abc123", "main", "clean", "g++ 12.2.0", "gcc", "linux/amd64"};
  EXPECT_EQ(info.String(),
            "version: 1.2.3\nbuildNumber: 42\nbuildDate: 2026-01-02T03:04:05Z\ngitCommit: abc123\n"
            "gitBranch: main\ngitTreeState: clean\ngoVersion: g++ 12.2.0\ncompiler: gcc\nplatform: linux/amd64");
  EXPECT_EQ(Info{}.String(),
            "version: \nbuildNumber: \nbuildDate: \ngitCommit: \ngitBranch: \ngitTreeState: \ngoVersion: \n"
            "compiler: \nplatform: ");
  EXPECT_EQ(String(), Get().String());
}

}  // namespace
}  // namespace tolvo::version
