// The kubelet directory mount made for real inside the private mount namespace that main
// entered: on a file system mounted noexec, nosuid and nodev, the directory becomes a shared
// bind mount on which binaries may run, set-user-id bits count and device files open, read back
// from /proc/self/mountinfo.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/kubelet/controller/test/node_fixture.h"
#include "testing/hostns/hostns.h"

namespace tolvo::kubelet {
namespace {

struct MountEntry {
  std::string point;
  std::vector<std::string> options;   // the per-mount options (field 6)
  std::vector<std::string> optional;  // the tagged fields ("shared:N", "master:N", ...)
};

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

// The entries of /proc/self/mountinfo whose mount point is the path, in table order.
std::vector<MountEntry> EntriesAt(const std::string& path) {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string id, parent, devno, root, point, options;
    ss >> id >> parent >> devno >> root >> point >> options;
    if (point != path) continue;  // the test paths hold nothing the table escapes
    MountEntry e{point, SplitCommas(options), {}};
    for (std::string tag; ss >> tag && tag != "-";) e.optional.push_back(tag);
    out.push_back(std::move(e));
  }
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& prefix) {
  for (const auto& item : list) {
    if (item.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(KubeletDirNs, RemountMakesTheDirectoryExecutableAndShared) {
  TOLVO_REQUIRE_HOSTNS();
  test::Node n("", false);
  const std::string lib = n.Lib();
  const std::string kdir = n.KubeletDir();
  std::filesystem::create_directories(lib);
  ASSERT_EQ(::mount("tmpfs", lib.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=8m"), 0)
      << std::strerror(errno);
  ASSERT_TRUE(Has(EntriesAt(lib).at(0).options, "noexec"));

  // A fresh directory (bind mount made), then one that is a mount point already (no second
  // bind mount; the remount and make-shared run again).
  const Controller real(exe::Context(exe::ProcessRunner()), n.seams);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Error e = real.prepareKubeletDir(*n.cfg);
    ASSERT_FALSE(e) << e.Text();
    const std::vector<MountEntry> at = EntriesAt(kdir);
    ASSERT_EQ(at.size(), 1u);
    for (const char* off : {"noexec", "nosuid", "nodev"})
      EXPECT_FALSE(Has(at[0].options, off)) << off;
    EXPECT_TRUE(Has(at[0].optional, "shared:"));
  }
  ::umount2(lib.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tolvo::kubelet
