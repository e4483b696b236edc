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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/fs/fd.h"
#include "lib/fs/tempdir.h"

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
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    lib::fs::UniqueFd in_read(in[0]), out_read(out[0]), out_write(out[1]);
    stdin_.Reset(in[1]);
    const std::string script = root + "/testing/azurite/start.js";
    const std::string data = dir_.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_read.Get(), 0);
      ::dup2(out_write.Get(), 1);
      ::execlp("node", "node", script.c_str(), data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    in_read.Reset();
    out_write.Reset();
    std::string line;
    char c;
    while (::read(out_read.Get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) why_ = "azurite did not start (node printed \"" + line + "\")";
  }
  ~Azurite() {
    stdin_.Reset();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  bool Running() const { return port_ > 0; }
  const std::string& Why() const { return why_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  lib::fs::TempDir dir_{"azurite"};
  std::string why_;
  pid_t pid_ = -1;
  lib::fs::UniqueFd stdin_;
  int port_ = 0;
};

}  // namespace tolvo::testing
