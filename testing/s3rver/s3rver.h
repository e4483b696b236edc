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
    char tmpl[] = "/tmp/s3rver-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why_ = "cannot make a data directory";
      return;
    }
    dir_ = tmpl;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    const std::string script = root + "/testing/s3rver/start.js";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // s3rver's continuation tokens are DES-encrypted, a cipher of OpenSSL's legacy provider.
      ::execlp("node", "node", "--openssl-legacy-provider", script.c_str(), dir_.c_str(), bucket.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) why_ = "s3rver did not start (node printed \"" + line + "\")";
  }
  ~S3rver() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool Running() const { return port_ > 0; }
  const std::string& Why() const { return why_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_, why_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tolvo::testing
