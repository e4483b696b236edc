// A node configuration for process-level tests whose host paths all lie in the test's own
// directory: the fixed directories ("tolvo.fixed.*"), the etcd storage path and the directory
// store's path. What the test's configuration leaves out is set to the default's place under
// the directory (var_lib_dir: <dir>/var/lib, ...); what it sets must already lie there, or the
// configuration is refused, so that a test can never read or write a host path through it.
//
//   auto text = nodeconfig::Confine(body_yaml, "/tmp/agent-e2e-x");  // YAML text or an error
//
// The tool tolvo-test-config does the same for shell tests: it reads the body on standard input
// and writes the configuration to the named file (see main.cpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::nodeconfig {

// Each host path key of a configuration with its place under the test's directory.
const std::vector<std::pair<std::string, std::string>>& HostPathKeys();

// The body (YAML) with every host path key inside dir (an absolute path). Keys in `keep` are
// left as the body gives them (a test of a bad value). Fails on a key outside dir, on a body
// that is not a YAML mapping, and on a dir that is not absolute.
Result<std::string> Confine(std::string_view body, const std::string& dir,
                            const std::vector<std::string>& keep = {});

}  // namespace tolvo::nodeconfig
