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

}  // namespace tolvo::testns

// Skips the current test unless it runs as root in a private mount namespace.
#define TOLVO_REQUIRE_HOSTNS()                                                                \
  do {                                                                                        \
    if (!::tolvo::testns::HostNsAvailable())                                                  \
      GTEST_SKIP() << "needs a private mount namespace: " << ::tolvo::testns::HostNsReason(); \
  } while (0)
