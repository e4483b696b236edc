// UniqueFd: the owner of one file descriptor. It closes the descriptor when it goes out of
// scope, so no path through a function has to close by hand.
//
//   UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) return Error::FromErrno(errno, "open", path);
//   ... ::read(fd.Get(), ...) ...
//   return fd.Close(path);  // where the result of close(2) matters (files written)
//
// Move-only; not thread-safe (one owner at a time). A negative value means "no descriptor".
// UniqueDir and UniqueFile do the same for DIR* and FILE*.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"

namespace tolvo::lib::fs {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives the descriptor up without closing it; the caller owns it.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its close error is dropped) and takes fd.
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor now; a failed close(2) gives "close <path>: reason". Nothing held
  // gives no error.
  Error Close(std::string_view path = {});

 private:
  int fd_ = -1;
};

namespace detail {
struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
struct CloseFile {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
}  // namespace detail

// An open directory stream (opendir, fdopendir), closed when it goes.
using UniqueDir = std::unique_ptr<DIR, detail::CloseDir>;
// A C stdio stream (fopen, popen is not one), closed when it goes; a caller that needs the
// result of fclose releases it and closes by hand.
using UniqueFile = std::unique_ptr<std::FILE, detail::CloseFile>;

}  // namespace tolvo::lib::fs
