// Shared by the tests of test/hostns: whether the test process runs in its own private mount
// namespace (entered by main before any test), and why not.
#pragma once

#include <string>

namespace tolvo::testns {

bool HostNsAvailable();
const std::string& HostNsReason();

}  // namespace tolvo::testns

// Skips the current test unless it runs as root in a private mount namespace.
#define TOLVO_REQUIRE_HOSTNS()                                                                \
  do {                                                                                        \
    if (!::tolvo::testns::HostNsAvailable())                                                  \
      GTEST_SKIP() << "needs a private mount namespace: " << ::tolvo::testns::HostNsReason(); \
  } while (0)
