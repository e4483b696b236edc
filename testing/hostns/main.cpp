// Entry point of the tests that need root and a private mount namespace. It enters a new mount
// namespace with private propagation before any thread starts, so mounts made by the tests (and
// by the commands they run) never reach the host. When that is not possible (not root, no
// namespaces) the tests skip themselves through HostNsAvailable().
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/hostns/hostns.h"

namespace tolvo::testns {
namespace {
bool g_available = false;
std::string g_reason = "not started";
}  // namespace

bool HostNsAvailable() { return g_available; }
const std::string& HostNsReason() { return g_reason; }

std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f[5];
    for (auto& x : f) fields >> x;
    std::string point;
    for (size_t i = 0; i < f[4].size(); ++i) {
      if (f[4][i] == '\\' && i + 3 < f[4].size()) {
        point += static_cast<char>(std::stoi(f[4].substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += f[4][i];
      }
    }
    out.push_back(std::move(point));
  }
  return out;
}

bool IsMountPoint(const std::string& path) {
  for (const auto& p : MountPoints()) {
    if (p == path) return true;
  }
  return false;
}

std::string MountDisk(const std::string& image, const std::string& at) {
  std::filesystem::create_directories(at);
  if (::access("/dev/loop-control", F_OK) == 0 &&
      std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image +
                   "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + at + "'")
                      .c_str()) == 0)
    return "ext4";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") != 0) {
    ADD_FAILURE() << "tmpfs on " << at << ": " << std::strerror(errno);
    return "tmpfs";
  }
  std::filesystem::create_directories(at + "/lost+found");
  return "tmpfs";
}

}  // namespace tolvo::testns

int main(int argc, char** argv) {
  using namespace tolvo::testns;
  if (::geteuid() != 0) {
    g_reason = "not root";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    g_reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_reason = std::string("making / private: ") + std::strerror(errno);
  } else {
    g_available = true;
    g_reason.clear();
  }
  if (!g_available)
    std::fprintf(stderr, "mount-namespace tests will be skipped: %s\n", g_reason.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
