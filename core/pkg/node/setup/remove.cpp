#include "core/pkg/node/setup/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/pkg/util/util.h"
#include "core/pkg/utils/disk.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup {
namespace {

using lib::gofmt::Sprintf;

// The mount points of the process's mount table (octal escapes of the table undone).
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string oct = point.substr(i + 1, 3);
        if (oct.find_first_not_of("01234567") == std::string::npos) {
          decoded += static_cast<char>(std::stoi(oct, nullptr, 8));
          i += 3;
          continue;
        }
      }
      decoded += point[i];
    }
    out.push_back(std::move(decoded));
  }
  return out;
}

// Removes everything in the directory open at fd that lies on the device dev.
void RemoveContents(int fd, dev_t dev, const std::string& shown, int depth,
                    std::vector<Error>& errs) {
  if (depth > kMaxRemoveDepth) {
    errs.push_back(
        Error::New(Sprintf("%s: more than %d levels deep, left in place", shown, kMaxRemoveDepth)));
    return;
  }
  auto entries = util::ReadDirEntries(fd, shown);
  if (!entries) {
    errs.push_back(entries.error());
    return;
  }
  for (const auto& entry : *entries) {
    const std::string child = shown + "/" + entry.name;
    struct stat st {};
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) errs.push_back(Error::FromErrno(errno, "lstat", child));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) {
        errs.push_back(Error::New(Sprintf("%s is on another file system, left in place", child)));
        continue;
      }
      lib::fs::UniqueFd sub(
          ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Get() < 0) {
        errs.push_back(Error::FromErrno(errno, "open", child));
        continue;
      }
      const size_t before = errs.size();
      RemoveContents(sub.Get(), dev, child, depth + 1, errs);
      if (errs.size() == before && ::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        errs.push_back(Error::FromErrno(errno, "unlinkat", child));
      }
    } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      errs.push_back(Error::FromErrno(errno, "unlinkat", child));
    }
  }
}

bool Protected(const std::string& clean) {
  if (clean == "/" || clean.find('/', 1) == std::string::npos) return true;  // "/" or "/etc"
  for (const char* const* p = kProtectedDirs; *p != nullptr; ++p) {
    if (clean == *p) return true;
  }
  return false;
}

}  // namespace

const char* const kProtectedDirs[] = {
    "/usr/bin",    "/usr/sbin",    "/usr/lib",     "/usr/lib64", "/usr/libexec", "/usr/local",
    "/usr/share",  "/usr/include", "/var/lib",     "/var/log",   "/var/cache",   "/var/spool",
    "/var/tmp",    "/etc/systemd", "/etc/default", "/etc/init",  "/etc/ssl",     "/etc/pki",
    "/etc/init.d", "/lib/modules", nullptr,
};

bool HasMountAtOrBelow(const std::string& path) {
  for (const auto& mp : MountPoints()) {
    if (mp == path || mp.starts_with(path + "/")) return true;
  }
  return false;
}

Error UnmountAtOrBelow(const exe::Context& ctx, const std::string& path) {
  std::vector<std::string> points;
  for (const auto& mp : MountPoints()) {
    if (mp == path) return utils::RecursiveUnmount(ctx, path);
    if (mp.starts_with(path + "/")) points.push_back(mp);
  }
  std::sort(points.begin(), points.end());
  std::vector<Error> errs;
  std::string outer;
  for (const auto& mp : points) {
    if (!outer.empty() && (mp == outer || mp.starts_with(outer + "/")))
      continue;  // unmounted with its parent
    outer = mp;
    if (Error e = utils::RecursiveUnmount(ctx, mp)) errs.push_back(e);
  }
  return util::AppendErrors(errs);
}

Error RemoveTree(const exe::Context& ctx, const std::string& path) {
  if (path.empty()) return {};
  if (path.front() != '/')
    return Error::New(Sprintf("refusing to remove %q: not an absolute path", path));
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (Protected(clean))
    return Error::New(Sprintf("refusing to remove %q: a system directory", path));
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::FromErrno(errno, "lstat", clean);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(clean.c_str()) != 0 && errno != ENOENT)
      return Error::FromErrno(errno, "unlinkat", clean);
    return {};
  }
  std::vector<Error> errs;
  if (Error e = UnmountAtOrBelow(ctx, clean)) errs.push_back(e);
  const std::string parent = std::filesystem::path(clean).parent_path().string();
  struct stat parent_st {};
  if (::stat(parent.c_str(), &parent_st) != 0) return Error::FromErrno(errno, "stat", parent);
  if (::lstat(clean.c_str(), &st) != 0)
    return errno == ENOENT ? util::AppendErrors(errs) : Error::FromErrno(errno, "lstat", clean);
  if (st.st_dev != parent_st.st_dev) {
    errs.push_back(Error::New(Sprintf("%s is still a mount point, left in place", clean)));
    return util::AppendErrors(errs);
  }
  {
    lib::fs::UniqueFd dir(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) return Error::FromErrno(errno, "open", clean);
    RemoveContents(dir.Get(), st.st_dev, clean, 1, errs);
  }
  if (errs.empty() && ::rmdir(clean.c_str()) != 0 && errno != ENOENT)
    errs.push_back(Error::FromErrno(errno, "unlinkat", clean));
  return util::AppendErrors(errs);
}

void RemoveLogged(const log::Logger& logger, const std::string& path) {
  if (::remove(path.c_str()) != 0) {
    logger.Warnf("remove path: %s\n       %s", path,
                 Error::FromErrno(errno, "remove", path).Text());
  }
}

void RemoveAllLogged(const log::Logger& logger, const exe::Context& ctx, const std::string& path) {
  if (Error e = RemoveTree(ctx, path)) logger.Warnf("remove dir: %s\n       %s", path, e.Text());
}

}  // namespace tolvo::setup
