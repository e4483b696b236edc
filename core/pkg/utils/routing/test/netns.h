// A network namespace made by a test with `ip netns`, deleted when the object goes. Tests
// skip when the namespace cannot be made (not root, no `ip`, no permission).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tolvo::testing {

inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

class NetNS {
 public:
  explicit NetNS(const std::string& tag) {
    name_ = "tolvo-" + tag + "-" + std::to_string(getpid());
    if (geteuid() != 0) {
      why_ = "needs root";
      return;
    }
    int rc = 0;
    std::string out = RunCommand("ip netns add " + name_, &rc);
    if (rc != 0) {
      why_ = "ip netns add failed: " + out;
      return;
    }
    ok_ = true;
    Ip("link set lo up");
  }
  ~NetNS() {
    if (ok_) RunCommand("ip netns delete " + name_);
  }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

  // Runs `ip -n <ns> <args>`; returns false (with the output in *out) on failure.
  bool Ip(const std::string& args, std::string* out = nullptr) const {
    int rc = 0;
    std::string o = RunCommand("ip -n " + name_ + " " + args, &rc);
    if (out) *out = o;
    return rc == 0;
  }

  // Runs fn on a thread that has entered the namespace.
  bool Run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  std::string why_;
  bool ok_ = false;
};

}  // namespace tolvo::testing
