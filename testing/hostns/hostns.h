// Shared by the tests of test/hostns: whether the test process runs in its own private mount
// namespace (entered by main before any test), and why not.
#pragma once

#include <string>
#include <vector>

namespace tolvo::testns {

bool HostNsAvailable();
const std::string& HostNsReason();

// The mount points of the process's mount table (/proc/self/mountinfo, octal escapes such as
// "\040" undone), one entry per mount, in table order.
std::vector<std::string> MountPoints();
// Whether some mount has its mount point at the path.
bool IsMountPoint(const std::string& path);
// A data disk mounted at `at` (the directory made where missing): ext4 on a loop device over
// the image file (16 MiB, made) where loop devices and mkfs.ext4 work here, else a memory file
// system with the empty "lost+found" that mkfs makes. Tells which ("ext4", "tmpfs"); a failure
// of the fallback fails the test. The caller detaches the mount at `at`.
std::string MountDisk(const std::string& image, const std::string& at);

}  // namespace tolvo::testns

// Skips the current test unless it runs as root in a private mount namespace.
#define TOLVO_REQUIRE_HOSTNS()                                                                \
  do {                                                                                        \
    if (!::tolvo::testns::HostNsAvailable())                                                  \
      GTEST_SKIP() << "needs a private mount namespace: " << ::tolvo::testns::HostNsReason(); \
  } while (0)
