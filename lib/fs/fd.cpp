#include "lib/fs/fd.h"

#include <unistd.h>

#include <cerrno>

namespace tolvo::lib::fs {

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close(2) releases the descriptor even when it reports EINTR: never retry.
  if (old >= 0) ::close(old);
}

Error UniqueFd::Close(std::string_view path) {
  const int old = Release();
  if (old < 0 || ::close(old) == 0) return {};
  return Error::FromErrno(errno, "close", path);
}

}  // namespace tolvo::lib::fs
