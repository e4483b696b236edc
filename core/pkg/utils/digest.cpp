#include "core/pkg/utils/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/pkg/util/util.h"

namespace tolvo::utils {

namespace {

// Large pieces: far fewer system calls than small ones, and the same digest.
constexpr size_t kPiece = 64 * 1024;

struct RawFileDigest {
  util::Digest raw;
  Error err;
};

RawFileDigest HashFile(const std::string& path) {
  if (path.empty()) return {util::EmptyDigest(), Error::FromErrno(ENOENT, "open", path)};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {util::EmptyDigest(), Error::FromErrno(errno, "open", path)};
  util::Sha256 h;
  static thread_local std::string buf(kPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno(errno, "read", path);
      ::close(fd);
      return {util::EmptyDigest(), e};
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {h.Final(), {}};
}

}  // namespace

std::string Sha256Sum(std::string_view data) { return util::ChecksumSha256(data); }

std::string DoubleSha256SumSlice(const std::vector<std::string>& items) {
  util::Sha256 outer;
  for (const auto& item : items) outer.Update(util::Sha256Raw(item));
  return util::HexEncode(outer.Final());
}

std::string DoubleSha256SumSliceStr(const std::vector<std::string>& items) { return DoubleSha256SumSlice(items); }

std::string DoubleSha256SumMapStr(const std::map<std::string, std::string>& items) {
  util::Sha256 outer;
  for (const auto& [key, value] : items) {
    outer.Update(util::HexEncode(key));
    outer.Update(util::ChecksumSha256(value));
    outer.Update("\0", 1);
  }
  return util::HexEncode(outer.Final());
}

FileDigest Sha256SumFile(const std::string& path) {
  RawFileDigest d = HashFile(path);
  return {util::HexEncode(d.raw), d.err};
}

FileSliceDigest DoubleSha256SumFileSlice(bool ignore_errors, const std::vector<std::string>& paths) {
  FileSliceDigest r;
  util::Sha256 outer;
  r.digests.reserve(paths.size());
  for (const auto& p : paths) {
    RawFileDigest d = HashFile(p);
    if (d.err && !ignore_errors) return {{}, {}, d.err};
    outer.Update(d.raw);
    r.digests.push_back(util::HexEncode(d.raw));
  }
  r.digest = util::HexEncode(outer.Final());
  return r;
}

FileMapDigest DoubleSha256SumFileMap(bool ignore_errors, const std::map<std::string, std::string>& paths) {
  FileMapDigest r;
  util::Sha256 outer;
  for (const auto& [name, path] : paths) {
    RawFileDigest d = HashFile(path);
    if (d.err && !ignore_errors) return {{}, {}, d.err};
    const std::string hex = util::HexEncode(d.raw);
    outer.Update(util::HexEncode(name));
    outer.Update(hex);
    outer.Update("\0", 1);
    r.digests.emplace(name, hex);
  }
  r.digest = util::HexEncode(outer.Final());
  return r;
}

}  // namespace tolvo::utils
