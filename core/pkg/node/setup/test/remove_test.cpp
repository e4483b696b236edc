// Tree removal: refused paths, links that point out of the tree, missing paths, and the logged
// forms of uninstall and deactivate.
#include "core/pkg/node/setup/remove.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/test/fixture.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(RemoveTree, RefusesSystemAndRelativePaths) {
  fakes::ScopedFakeRunner fake;
  for (const char* path :
       {"/", "//", "/etc", "/etc/", "/var/lib", "/usr/../var/lib", "/usr/bin", "/opt"}) {
    EXPECT_EQ(RemoveTree(exe::NewContext(), path).Text(),
              std::string("refusing to remove \"") + path + "\": a system directory")
        << path;
  }
  EXPECT_EQ(RemoveTree(exe::NewContext(), "etc/tolvo").Text(),
            "refusing to remove \"etc/tolvo\": not an absolute path");
  EXPECT_FALSE(RemoveTree(exe::NewContext(), ""));
  EXPECT_FALSE(RemoveTree(exe::NewContext(), "/nonexistent-tolvo-test/a/b"));
  EXPECT_TRUE(fake->Commands().empty());
}

TEST(RemoveTree, RemovesLinksNotWhatTheyPointAt) {
  fakes::ScopedFakeRunner fake;
  TempDir dir;
  dir.Write("outside/keep.txt", "keep");
  dir.Write("tree/a/b/file", "x");
  dir.Write("tree/top", "x", 0400);
  fs::create_symlink(dir.Path("outside"), dir.Path("tree/a/dirlink"));
  fs::create_symlink(dir.Path("outside/keep.txt"), dir.Path("tree/filelink"));
  fs::create_symlink("/nonexistent", dir.Path("tree/dangling"));
  ::chmod(dir.Path("tree/a/b").c_str(), 0500);  // root removes it anyway; others get an error
  if (::getuid() != 0) ::chmod(dir.Path("tree/a/b").c_str(), 0700);

  ASSERT_FALSE(RemoveTree(exe::NewContext(), dir.Path("tree/../tree/")));
  EXPECT_FALSE(testing::Exists(dir, "tree"));
  EXPECT_EQ(dir.Read("outside/keep.txt"), "keep");

  // A link given as the path itself is removed as a link.
  fs::create_symlink(dir.Path("outside"), dir.Path("link"));
  ASSERT_FALSE(RemoveTree(exe::NewContext(), dir.Path("link")));
  EXPECT_FALSE(testing::Exists(dir, "link"));
  EXPECT_EQ(dir.Read("outside/keep.txt"), "keep");
  // A plain file.
  ASSERT_FALSE(RemoveTree(exe::NewContext(), dir.Write("file", "x")));
  EXPECT_FALSE(testing::Exists(dir, "file"));
  EXPECT_TRUE(fake->Commands().empty()) << "nothing is mounted there";
}

TEST(RemoveTree, LoggedForms) {
  TempDir dir;
  fakes::ScopedFakeRunner fake;
  const log::Logger logger = log::New("uninstall-controller");
  testcapture::FdCapture err(2);
  RemoveLogged(logger, dir.Path("missing"));
  RemoveAllLogged(logger, exe::NewContext(), dir.Path("missing"));  // nothing to say
  RemoveAllLogged(logger, exe::NewContext(), "/etc");
  const std::string log = err.Stop();
  EXPECT_NE(log.find("<uninstall-controller> WARN: remove path: " + dir.Path("missing") +
                     "\n\t       remove " + dir.Path("missing") + ": no such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "WARN: remove dir: /etc\n\t       refusing to remove \"/etc\": a system directory\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("remove dir: " + dir.Path("missing")), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvo::setup
