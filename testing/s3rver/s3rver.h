// s3rver (from package.json) started on 127.0.0.1 for one test, with one bucket. It knows one
// access key ("S3RVER") and refuses others, but does not check Signature Version 4 signatures:
// the signer is proven against AWS's examples and the aws4 package (lib/aws/test).
//
//   testing::S3rver s3("tolvo-secrets");
//   if (!s3.Running()) GTEST_SKIP() << s3.Why();
//   ... lib::aws::S3Options{.endpoint = s3.Url(), ...} ...
//
// The server reads its standard input from a pipe held by this object and stops when it is
// closed: by the destructor, or by the kernel when the test process dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/fs/fd.h"
#include "lib/fs/tempdir.h"

namespace tolvo::testing {

inline constexpr const char* kS3rverAccessKey = "S3RVER";
inline constexpr const char* kS3rverSecretKey = "S3RVER";

class S3rver {
 public:
  explicit S3rver(const std::string& bucket) {
    const std::string root = TOLVO_SOURCE_DIR;
    struct stat st;
    if (::stat((root + "/node_modules/s3rver/package.json").c_str(), &st) != 0) {
      why_ = "s3rver is not installed (scripts/install-deps runs npm ci)";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    lib::fs::UniqueFd in_read(in[0]);
    stdin_.Reset(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    lib::fs::UniqueFd out_read(out[0]), out_write(out[1]);
    const std::string script = root + "/testing/s3rver/start.js";
    const std::string data = dir_.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_read.Get(), 0);
      ::dup2(out_write.Get(), 1);
      // s3rver's continuation tokens are DES-encrypted, a cipher of OpenSSL's legacy provider.
      ::execlp("node", "node", "--openssl-legacy-provider", script.c_str(), data.c_str(), bucket.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    in_read.Reset();
    out_write.Reset();
    std::string line;
    char c;
    while (::read(out_read.Get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) why_ = "s3rver did not start (node printed \"" + line + "\")";
  }
  ~S3rver() {
    stdin_.Reset();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool Running() const { return port_ > 0; }
  const std::string& Why() const { return why_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  lib::fs::TempDir dir_{"s3rver"};
  std::string why_;
  pid_t pid_ = -1;
  lib::fs::UniqueFd stdin_;
  int port_ = 0;
};

}  // namespace tolvo::testing
