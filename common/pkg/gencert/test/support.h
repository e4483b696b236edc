// Shared by the gencert tests: one cluster set per test binary (key generation is slow, above
// all under the sanitizers), shell commands with their output, and pairs made by the openssl
// tool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkg/gencert/cluster_certificates.h"
#include "common/pkg/gencert/gencert.h"
#include "lib/fs/tempdir.h"
#include "testing/wait/wait.h"

namespace tolvo::gencert::pkitest {

// The lines of a text (a last line without its newline included).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using lib::fs::ModeOf;
using lib::fs::Slurp;
using lib::fs::TempDir;

inline const std::string kCluster = "prod";
inline const std::vector<std::string> kApiSANs = {
    "10.0.0.5:443", "127.0.0.1", "kubernetes.default", "localhost", "[fd00::1]:6443", "10.0.0.5"};
inline const std::vector<std::string> kEtcdSANs = {"127.0.0.1", "localhost", "etcd-0.prod"};
// The main set and the aggregation-layer set, in the order of cluster_certificates.h.
inline const std::vector<std::string> kMainPairs = {"ca",
                                                    "kube-apiserver",
                                                    "kube-apiserver-kubelet-client",
                                                    "addon-manager",
                                                    "kubelet",
                                                    "kubecfg",
                                                    "kube-controller-manager",
                                                    "kube-proxy",
                                                    "kube-scheduler",
                                                    "etcdclient",
                                                    "etcdserver",
                                                    "etcdpeer"};
inline const std::vector<std::string> kAggLayerPairs = {"front-proxy-ca", "front-proxy-client"};

struct RunResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a bash command line and captures its output.
inline RunResult Shell(const std::string& command) {
  RunResult r;
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  FILE* p = ::popen(("bash -c '" + quoted + "' 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A program started in its own process group with standard output and error going to a log
// file; the whole group is killed and reaped when the object goes (a test that fails half-way
// leaves nothing running).
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  std::string Log() const { return Slurp(log_); }

  // Waits until the log holds the text; false when the process ended first or the bound passed.
  bool WaitForLog(const std::string& text, std::chrono::seconds bound) {
    testwait::WaitUntil([&] { return Log().find(text) != std::string::npos || Exited(); }, bound);
    return Log().find(text) != std::string::npos;
  }

  // Waits for the process to end by itself; false when the bound passed.
  bool WaitForExit(std::chrono::seconds bound) {
    return testwait::WaitUntil([&] { return Exited(); }, bound);
  }

  void Stop() {
    if (pid_ <= 0) return;
    if (!reaped_) {  // once reaped, the id may belong to someone else
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  bool Exited() {
    if (reaped_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  std::string log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The set every test that is not about issuing reads (made once, on first use).
inline const ClusterCertificates& SharedSet() {
  static const ClusterCertificates* set = [] {
    auto s = GetClusterCertificates(kCluster, kApiSANs, kEtcdSANs);
    if (!s) {
      ADD_FAILURE() << "cannot make the shared set: " << s.error().Text();
      return new ClusterCertificates();
    }
    return new ClusterCertificates(std::move(*s));
  }();
  return *set;
}

inline KeyPairRef Shared(const std::string& name) {
  const auto it = SharedSet().pairs.find(name);
  return it == SharedSet().pairs.end() ? nullptr : it->second;
}

// Verification options with the pair's CA as the only root and both usages, as the set's
// re-check uses them.
inline VerifyOptions OptionsWithRoot(const KeyPairRef& ca) {
  VerifyOptions o;
  auto cert = GetX509Certificate(ca);
  if (cert) o.roots = {*cert};
  o.key_usages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  return o;
}

// Seams whose keys come from a small pool made once per binary, so that tests that make whole
// packages do not pay for fourteen key generations each (the pool's keys are real RSA keys;
// pairs of one set then share keys, which no check looks at).
inline FactorySeams PooledKeySeams() {
  static const std::vector<PrivateKey>* pool = [] {
    auto* keys = new std::vector<PrivateKey>();
    for (int i = 0; i < 4; ++i) {
      auto k = GenerateRSAKey();
      if (k) keys->push_back(*k);
    }
    return keys;
  }();
  FactorySeams seams;
  seams.generate_key = [next = std::make_shared<std::atomic<size_t>>(0)]() -> Result<PrivateKey> {
    if (pool->empty()) return Fail(Error::New("no pooled keys"));
    return (*pool)[(*next)++ % pool->size()];
  };
  return seams;
}

inline KeyPairRef MakePair(std::string name, std::string cert, std::string priv) {
  return std::make_shared<KeyPair>(KeyPair{std::move(name), std::move(priv), std::move(cert)});
}

}  // namespace tolvo::gencert::pkitest
