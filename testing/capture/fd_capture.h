// For tests: redirects one descriptor (1 or 2) into a pipe that a thread drains, so that large
// amounts of output never block, and gives back everything written meanwhile.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "lib/fs/fd.h"

namespace tolvo::testcapture {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    int p[2] = {-1, -1};
    if (fd_ == STDERR_FILENO) std::fflush(stderr);
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    if (::pipe(p) != 0) return;
    read_fd_.Reset(p[0]);
    saved_.Reset(::dup(fd_));
    {
      const lib::fs::UniqueFd write_end(p[1]);
      ::dup2(write_end.Get(), fd_);  // fd_ is the write end from now on
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(read_fd_.Get(), buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~FdCapture() { Stop(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor and returns everything written meanwhile.
  std::string Stop() {
    if (saved_) {
      if (fd_ == STDERR_FILENO) std::fflush(stderr);
      if (fd_ == STDOUT_FILENO) std::fflush(stdout);
      ::dup2(saved_.Get(), fd_);
      saved_.Reset();
      reader_.join();
      read_fd_.Reset();
    }
    return text_;
  }

 private:
  int fd_;
  lib::fs::UniqueFd saved_;
  lib::fs::UniqueFd read_fd_;
  std::thread reader_;
  std::string text_;
};

// Standard error, where the log goes.
class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};

}  // namespace tolvo::testcapture
