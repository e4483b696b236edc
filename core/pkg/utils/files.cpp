#include "core/pkg/utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/pkg/util/util.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::utils {

namespace {

using lib::gofmt::Sprintf;

constexpr size_t kCopyBuffer = 64 * 1024;

Error Errno(std::string_view op, const std::string& path) { return Error::FromErrno(errno, op, path); }

// Writes all of data to fd.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Go's os.MkdirAll.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", dir);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(trimmed.substr(0, slash), mode)) return e;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int e = errno;
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(e, "mkdir", trimmed);
  }
  return {};
}

bool ValidMapName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find('/', start);
    const std::string_view part =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileExistsAndNotEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[kCopyBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (Error e = MkdirAll(ParentDir(path), 0755)) return e;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", path);
  Error err = WriteAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = Errno("close", path);
  return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = ParentDir(path);
  if (Error e = MkdirAll(dir, 0755)) return e;
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    static std::atomic<uint64_t> counter{0};
    tmp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Errno("open", tmp);
  }
  if (fd < 0) return Error::FromErrno(EEXIST, "open", tmp);
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fchmod(fd, mode & 07777) != 0) err = Errno("chmod", tmp);
  if (!err && ::fsync(fd) != 0) err = Errno("sync", tmp);
  if (::close(fd) != 0 && !err) err = Errno("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno(errno, "rename", tmp + " " + path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read"));
  }
}

Result<size_t> StreamReader::Read(char* buf, size_t n) {
  if (in_.eof()) return size_t{0};
  in_.read(buf, static_cast<std::streamsize>(n));
  if (in_.bad()) return Fail(Error::New("read error"));
  return static_cast<size_t>(in_.gcount());
}

CopyResult CopyReaderToFile(Reader& reader, const std::string& path, mode_t mode) {
  CopyResult r;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    r.err = Error::WrapNoStack(Errno("open", path), Sprintf("Cannot open file %q for writing", path));
    return r;
  }
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    Error werr;
    if (!n) {
      werr = n.error();
    } else if (*n == 0) {
      break;
    } else {
      size_t done = 0;
      while (done < *n) {
        const ssize_t w = ::write(fd, buf.data() + done, *n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          werr = Errno("write", path);
          break;
        }
        done += static_cast<size_t>(w);
        r.written += w;
      }
    }
    if (werr) {
      ::close(fd);
      r.err = Error::WrapNoStack(werr, Sprintf("Cannot write to file %q", path));
      return r;
    }
  }
  if (::close(fd) != 0) {
    r.err = Error::WrapNoStack(Errno("close", path), Sprintf("Cannot close file %q after writing", path));
  }
  return r;
}

CopyResult CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  CopyResult r;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    r.err = Errno("stat", source);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.err = lib::gofmt::Errorf("Cannot copy %q, the file is not a regular file", source);
    return r;
  }
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = Errno("open", source);
    return r;
  }
  FdReader reader(fd);
  r = CopyReaderToFile(reader, target, mode);
  ::close(fd);
  return r;
}

Error RenameFile(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Errno("stat", source);
  if (S_ISDIR(st.st_mode)) return lib::gofmt::Errorf("cannot rename directory '%s': use another function", source);
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  auto wrap = [&](const Error& cause) {
    return Error::WrapNoStack(cause, Sprintf("Error renaming/moving file from %q to %q", source, target));
  };
  CopyResult c = CopyFile(source, target, st.st_mode & 07777);
  if (c.err) {
    ::unlink(target.c_str());
    return wrap(c.err);
  }
  if (::unlink(source.c_str()) != 0) return wrap(Errno("remove", source));
  return {};
}

Error CleanupDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Errno("stat", dir);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Errno("open", dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        Error e = Errno("readdirent", dir);
        ::closedir(d);
        return e;
      }
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (const auto& name : names) {
    const std::string p = prefix + name;
    struct stat est {};
    if (::lstat(p.c_str(), &est) != 0) {
      if (errno == ENOENT) continue;
      return Errno("lstat", p);
    }
    if (S_ISDIR(est.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      if (ec) return Error::FromErrno(ec.value(), "unlinkat", p);
    } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Errno("remove", p);
    }
  }
  return {};
}

Result<std::map<std::string, std::string>> ReadDirToMap(const std::string& dir) {
  auto listed = util::ListDir(dir);
  if (listed.err) return Fail(listed.err);
  std::map<std::string, std::string> out;
  const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  for (const auto& rel : listed.paths) {
    auto content = ReadFile(prefix + rel);
    if (!content) return Fail(content.error());
    out.emplace(rel, std::move(*content));
  }
  return out;
}

Error SaveMapToDir(const std::string& dir, const std::map<std::string, std::string>& files, mode_t mode) {
  for (const auto& [name, content] : files) {
    if (!ValidMapName(name)) return lib::gofmt::Errorf("invalid file name %q: it must stay inside %q", name, dir);
  }
  const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  for (const auto& [name, content] : files) {
    const std::string p = prefix + name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Errno("open", p);
    Error err = WriteAll(fd, content, p);
    if (::close(fd) != 0 && !err) err = Errno("close", p);
    if (err) return err;
  }
  return {};
}

}  // namespace tolvo::utils
