#include "core/pkg/node/setup/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "common/pkg/util/util.h"
#include "core/pkg/utils/disk.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup {
namespace {

using lib::gofmt::Sprintf;
using MountSet = std::set<std::string>;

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

MountSet MountPointSet() {
  std::vector<std::string> points = MountPoints();
  return MountSet(points.begin(), points.end());
}

// Where an entry lives: its device and, where the kernel tells (statx, Linux 5.8 on), its mount
// id and whether it is the root of a mount.
struct Place {
  dev_t dev = 0;
  mode_t mode = 0;
  bool has_mnt_id = false;
  uint64_t mnt_id = 0;
  bool mount_root = false;
};

// The entry name in the directory open at dirfd, not followed when it is a link; an empty name
// is the directory itself.
Result<Place> PlaceAt(int dirfd, const std::string& name, const std::string& shown) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  struct statx stx {};
  if (::statx(dirfd, name.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &stx) == 0) {
    Place p;
    p.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    p.mode = stx.stx_mode;
    p.has_mnt_id = (stx.stx_mask & STATX_MNT_ID) != 0;
    p.mnt_id = stx.stx_mnt_id;
    p.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                   (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return p;
  }
  if (errno != ENOSYS) return Fail(Error::FromErrno(errno, "lstat", shown));
  struct stat st {};  // kernels before 4.11: the device and the mount table tell
  if (::fstatat(dirfd, name.c_str(), &st, flags) != 0)
    return Fail(Error::FromErrno(errno, "lstat", shown));
  return Place{.dev = st.st_dev, .mode = st.st_mode};
}

// Whether the directory at path, seen in the directory `outer` that holds it (or in the tree it
// belongs to), is the root of another mount.
bool OtherMount(const Place& outer, const Place& dir, const std::string& path,
                const MountSet& mounts) {
  return dir.dev != outer.dev ||
         (outer.has_mnt_id && dir.has_mnt_id && dir.mnt_id != outer.mnt_id) || dir.mount_root ||
         mounts.count(path) != 0;
}

// Removes everything in the directory open at fd that lies on the tree's own mount.
void RemoveContents(int fd, const Place& tree, const std::string& shown, int depth,
                    const MountSet& mounts, std::vector<Error>& errs) {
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
    auto place = PlaceAt(fd, entry.name, child);
    if (!place) {
      if (!place.error().IsNotExist()) errs.push_back(place.error());
      continue;
    }
    if (S_ISDIR(place->mode)) {
      if (OtherMount(tree, *place, child, mounts)) {
        errs.push_back(Error::New(Sprintf("%s is another mount, left in place", child)));
        continue;
      }
      lib::fs::UniqueFd sub(
          ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Get() < 0) {
        errs.push_back(Error::FromErrno(errno, "open", child));
        continue;
      }
      const size_t before = errs.size();
      RemoveContents(sub.Get(), tree, child, depth + 1, mounts, errs);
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

// The clean absolute path with the links of its parent directories resolved (the last
// component as it is); none when a parent does not exist.
Result<std::optional<std::string>> ResolveParents(const std::string& clean) {
  const std::filesystem::path p(clean);
  const std::string parent = p.parent_path().string();
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
  if (!real) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(Error::FromErrno(errno, "realpath", parent));
  }
  std::string out = real.get();
  if (out != "/") out += "/";
  return std::optional<std::string>(out + p.filename().string());
}

// The mount points strictly below the path, in component order.
std::vector<std::string> MountsBelow(const std::string& path) {
  std::vector<std::string> points;
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (const auto& mp : MountPoints()) {
    if (mp.starts_with(prefix) && mp.size() > prefix.size()) points.push_back(mp);
  }
  std::sort(points.begin(), points.end(), PathComponentsLess);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// Unmounts each outermost of the sorted points with everything below it.
Error UnmountOutermost(const exe::Context& ctx, const std::vector<std::string>& points) {
  std::vector<Error> errs;
  std::string outer;
  for (const auto& mp : points) {
    if (!outer.empty() && mp.starts_with(outer + "/")) continue;  // unmounted with its parent
    outer = mp;
    if (Error e = utils::RecursiveUnmount(ctx, mp)) errs.push_back(e);
  }
  return util::AppendErrors(errs);
}

}  // namespace

std::string CleanPath(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

const char* const kProtectedDirs[] = {
    "/usr/bin",    "/usr/sbin",    "/usr/lib",     "/usr/lib64", "/usr/libexec", "/usr/local",
    "/usr/share",  "/usr/include", "/var/lib",     "/var/log",   "/var/cache",   "/var/spool",
    "/var/tmp",    "/etc/systemd", "/etc/default", "/etc/init",  "/etc/ssl",     "/etc/pki",
    "/etc/init.d", "/lib/modules", nullptr,
};

bool PathComponentsLess(std::string_view a, std::string_view b) {
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

bool HasMountAtOrBelow(const std::string& path) {
  for (const auto& mp : MountPoints()) {
    if (mp == path || mp.starts_with(path + "/")) return true;
  }
  return false;
}

Error UnmountAtOrBelow(const exe::Context& ctx, const std::string& path) {
  const MountSet mounts = MountPointSet();
  if (mounts.count(path) != 0) return utils::RecursiveUnmount(ctx, path);
  return UnmountOutermost(ctx, MountsBelow(path));
}

Error UnmountBelow(const exe::Context& ctx, const std::string& path) {
  return UnmountOutermost(ctx, MountsBelow(path));
}

Result<std::string> BelowConfiguredDir(std::string_view key, const std::string& dir,
                                       std::string_view rel) {
  if (dir.empty() || dir.front() != '/' || CleanPath(dir) == "/") {
    return Fail(
        Error::New(Sprintf("%s is %q, not an absolute directory: %q below it is not removed",
                           std::string(key), dir, std::string(rel))));
  }
  return CleanPath(dir) + "/" + std::string(rel);
}

Error RemoveTree(const exe::Context& ctx, const std::string& path, TopMount top) {
  if (path.empty()) return {};
  if (path.front() != '/')
    return Error::New(Sprintf("refusing to remove %q: not an absolute path", path));
  const std::string clean = CleanPath(path);
  if (Protected(clean))
    return Error::New(Sprintf("refusing to remove %q: a system directory", path));
  auto resolved = ResolveParents(clean);
  if (!resolved) return resolved.error();
  if (!*resolved) return {};  // a parent is missing, so is the path
  const std::string real = **resolved;
  if (Protected(real))
    return Error::New(Sprintf("refusing to remove %q: it is %q, a system directory", path, real));
  const std::string parent = std::filesystem::path(real).parent_path().string();
  const std::string base = std::filesystem::path(real).filename().string();

  lib::fs::UniqueFd parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::FromErrno(errno, "open", parent);
  }
  auto parent_place = PlaceAt(parent_fd.Get(), "", parent);
  if (!parent_place) return parent_place.error();
  auto place = PlaceAt(parent_fd.Get(), base, real);
  if (!place) return place.error().IsNotExist() ? Error() : place.error();
  if (!S_ISDIR(place->mode)) {
    if (::unlinkat(parent_fd.Get(), base.c_str(), 0) != 0 && errno != ENOENT)
      return Error::FromErrno(errno, "unlinkat", real);
    return {};
  }

  std::vector<Error> errs;
  const bool keep_top =
      top == TopMount::kEmptyAndKeep && OtherMount(*parent_place, *place, real, MountPointSet());
  if (Error e = keep_top ? UnmountBelow(ctx, real) : UnmountAtOrBelow(ctx, real)) errs.push_back(e);
  const MountSet mounts = MountPointSet();  // what is still mounted

  lib::fs::UniqueFd dir(
      ::openat(parent_fd.Get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) {
    if (errno == ENOENT) return util::AppendErrors(errs);
    errs.push_back(Error::FromErrno(errno, "open", real));
    return util::AppendErrors(errs);
  }
  auto tree = PlaceAt(dir.Get(), "", real);
  if (!tree) {
    errs.push_back(tree.error());
    return util::AppendErrors(errs);
  }
  if (!keep_top && OtherMount(*parent_place, *tree, real, mounts)) {
    errs.push_back(Error::New(Sprintf("%s is still a mount point, left in place", real)));
    return util::AppendErrors(errs);
  }
  RemoveContents(dir.Get(), *tree, real, 1, mounts, errs);
  if (!keep_top && errs.empty() && ::unlinkat(parent_fd.Get(), base.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT) {
    errs.push_back(Error::FromErrno(errno, "unlinkat", real));
  }
  return util::AppendErrors(errs);
}

void RemoveLogged(const log::Logger& logger, const std::string& path) {
  if (::remove(path.c_str()) != 0) {
    logger.Warnf("remove path: %s\n       %s", path,
                 Error::FromErrno(errno, "remove", path).Text());
  }
}

void RemoveAllLogged(const log::Logger& logger, const exe::Context& ctx, const std::string& path,
                     TopMount top) {
  if (Error e = RemoveTree(ctx, path, top))
    logger.Warnf("remove dir: %s\n       %s", path, e.Text());
}

}  // namespace tolvo::setup
