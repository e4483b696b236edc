// For tests: redirects one descriptor (1 or 2) into a pipe that a thread drains, so that large
// amounts of output never block, and gives back everything written meanwhile.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace tolvo::testcapture {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    int p[2] = {-1, -1};
    if (fd_ == STDERR_FILENO) std::fflush(stderr);
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    if (::pipe(p) != 0) return;
    saved_ = ::dup(fd_);
    ::dup2(p[1], fd_);
    ::close(p[1]);
    read_fd_ = p[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~FdCapture() { Stop(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor and returns everything written meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      if (fd_ == STDERR_FILENO) std::fflush(stderr);
      if (fd_ == STDOUT_FILENO) std::fflush(stdout);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_fd_);
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

// Standard error, where the log goes.
class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};

}  // namespace tolvo::testcapture
