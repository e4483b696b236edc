// Whether the test process runs in a private mount namespace of its own (see main.cpp).
#pragma once

#include <string>

namespace tolvo::system::testing {

bool InMountNamespace();
// Why not, when it does not.
const std::string& MountNamespaceReason();

}  // namespace tolvo::system::testing
