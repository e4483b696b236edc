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

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "lib/fs/tempdir.h"
#include "testing/peerproc/peer_process.h"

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
    const std::string script = root + "/testing/s3rver/start.js";
    std::string line;
    // s3rver's continuation tokens are DES-encrypted, a cipher of OpenSSL's legacy provider.
    if (!proc_.Start({"node", "--openssl-legacy-provider", script, dir_.path(), bucket}, line)) {
      why_ = line;
      return;
    }
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) why_ = "s3rver did not start (node printed \"" + line + "\")";
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool Running() const { return port_ > 0; }
  const std::string& Why() const { return why_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  lib::fs::TempDir dir_{"s3rver"};
  std::string why_;
  PeerProcess proc_;  // after dir_: the server stops before its data goes
  int port_ = 0;
};

}  // namespace tolvo::testing
