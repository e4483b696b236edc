// Azurite's blob service (from package.json) started on 127.0.0.1 for one test, with its data
// in a temporary directory. It checks Shared Key signatures with its well-known development
// account, so a request we sign wrongly is refused.
//
//   testing::Azurite azurite;
//   if (!azurite.Running()) GTEST_SKIP() << azurite.Why();
//   ... lib::azure::BlobOptions{.endpoint = azurite.Url(), .account = kAzuriteAccount, ...} ...
//
// The server reads its standard input from a pipe held by this object and stops when it is
// closed: by the destructor, or by the kernel when the test process dies.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "lib/fs/tempdir.h"
#include "testing/peerproc/peer_process.h"

namespace tolvo::testing {

// The emulator's published development account.
inline constexpr const char* kAzuriteAccount = "devstoreaccount1";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class Azurite {
 public:
  Azurite() {
    const std::string root = TOLVO_SOURCE_DIR;
    struct stat st;
    if (::stat((root + "/node_modules/azurite/package.json").c_str(), &st) != 0) {
      why_ = "azurite is not installed (scripts/install-deps runs npm ci)";
      return;
    }
    const std::string script = root + "/testing/azurite/start.js";
    std::string line;
    if (!proc_.Start({"node", script, dir_.path()}, line)) {
      why_ = line;
      return;
    }
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) why_ = "azurite did not start (node printed \"" + line + "\")";
  }
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  bool Running() const { return port_ > 0; }
  const std::string& Why() const { return why_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  lib::fs::TempDir dir_{"azurite"};
  std::string why_;
  PeerProcess proc_;  // after dir_: the server stops before its data goes
  int port_ = 0;
};

}  // namespace tolvo::testing
