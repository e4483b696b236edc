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
#include <cstring>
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
