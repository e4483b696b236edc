/*
 * Joins errors, lists directory trees and compares text maps. ListDir resolves and opens the top
 * directory, then Walk descends by file descriptor, taking each level's sorted entries from
 * ReadDirEntries and appending to one shared vector. The first failure ends the whole walk, and
 * ListDir then drops what was gathered.
 */
#include "common/pkg/util/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lib/fs/fd.h"

namespace tolvo::util {

namespace {

template <class It>
Error Join(It begin, It end) {
  std::vector<Error> out;
  for (It it = begin; it != end; ++it) {
    const Error& e = *it;
    // An Error tests true when it holds an error, so this drops the empty ones.
    if (!e) continue;
    if (e.IsList()) {
      for (const Error& m : e.Members()) out.push_back(m);
    } else {
      out.push_back(e);
    }
  }
  if (out.empty()) return {};
  if (out.size() == 1) return out.front();
  return Error::List(std::move(out));
}

// Lists the directory open at fd into out, prefixing names with prefix. `shown` is the
// directory's path for error texts.
Error Walk(const lib::fs::UniqueFd& fd, const std::string& shown, const std::string& prefix,
           std::vector<std::string>& out) {
  // The entries are complete and the stream is closed before any descent, so the recursion holds
  // one open descriptor per level.
  auto entries = ReadDirEntries(fd.Get(), shown);
  if (!entries) return entries.error();
  Error err;
  for (auto& en : *entries) {
    if (en.kind != DirEntry::Kind::kDirectory) {
      out.push_back(prefix + en.name);
      continue;
    }
    // Opened relative to the parent's descriptor and without following links: if the entry was
    // swapped for a symbolic link since it was read, the open fails instead of leading out of the
    // tree.
    const lib::fs::UniqueFd sub(
        ::openat(fd.Get(), en.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      err = Error::FromErrno(errno, "open", shown + "/" + en.name);
      break;
    }
    err = Walk(sub, shown + "/" + en.name, prefix + en.name + "/", out);
    if (err) break;
  }
  return err;
}

}  // namespace

Error AppendErrors(std::initializer_list<Error> errs) { return Join(errs.begin(), errs.end()); }
Error AppendErrors(const std::vector<Error>& errs) { return Join(errs.begin(), errs.end()); }

Result<std::vector<DirEntry>> ReadDirEntries(int fd, const std::string& shown) {
  // Closing a directory stream closes its descriptor too, so the stream gets a duplicate and the
  // caller's fd stays open.
  lib::fs::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  lib::fs::UniqueDir d(own ? ::fdopendir(own.Get()) : nullptr);
  if (!d) return Fail(Error::FromErrno(errno, "open", shown));
  (void)own.Release();   // the stream owns it now
  ::rewinddir(d.get());  // the duplicate shares the caller's offset
  struct Raw {
    std::string name;
    unsigned char type;
  };
  std::vector<Raw> raw;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* de = ::readdir(d.get());
    if (de == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno(errno, "readdirent", shown));
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    raw.push_back({de->d_name, de->d_type});
  }
  d.reset();
  std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.name < b.name; });
  std::vector<DirEntry> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    unsigned char type = r.type;
    // Some file systems do not report the type in the entry, so it is asked for here without
    // following links. DT_LNK stands for everything that is neither directory nor regular file,
    // and becomes kOther below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(Error::FromErrno(errno, "lstat", shown + "/" + r.name));
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISREG(st.st_mode) ? DT_REG : DT_LNK);
    }
    const auto kind = type == DT_DIR   ? DirEntry::Kind::kDirectory
                      : type == DT_REG ? DirEntry::Kind::kRegular
                                       : DirEntry::Kind::kOther;
    out.push_back({std::move(r.name), kind});
  }
  return out;
}

ListDirResult ListDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {};
    return {{}, Error::FromErrno(e, "stat", dir)};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  const lib::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    // The directory may vanish or be replaced between stat and open; that counts as missing, just
    // as above.
    if (e == ENOENT || e == ENOTDIR) return {};
    return {{}, Error::FromErrno(e, "open", dir)};
  }
  ListDirResult r;
  // Trailing slashes are cut for error texts only: "/a//" is shown as "/a", while "/" stays.
  std::string shown = dir;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  r.err = Walk(fd, shown, "", r.paths);
  if (r.err) r.paths.clear();
  return r;
}

bool MapsEqual(const std::map<std::string, std::string>& a,
               const std::map<std::string, std::string>& b) {
  return a == b;
}

}  // namespace tolvo::util
