// Entry point of the tests that need root and a private mount namespace. The namespace is
// entered before any thread starts, with private propagation, so the mounts the tests make (and
// those of the commands they run) never reach the host. When that is not possible (not root, no
// namespaces) the tests skip themselves.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/pkg/dist/system/test/hostns/hostns.h"

namespace tolvo::system::testing {
namespace {
bool g_available = false;
std::string g_reason = "not started";
}  // namespace

bool InMountNamespace() { return g_available; }
const std::string& MountNamespaceReason() { return g_reason; }

}  // namespace tolvo::system::testing

int main(int argc, char** argv) {
  using namespace tolvo::system::testing;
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
  if (!g_available) std::fprintf(stderr, "mount-namespace tests will be skipped: %s\n", g_reason.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
