#include "core/pkg/utils/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/pkg/util/util.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/utils/disk.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::utils {
namespace {

using lib::gofmt::Sprintf;
using MountSet = std::set<std::string>;

MountSet MountPointSet() {
  std::vector<std::string> points = MountPoints();
  return MountSet(points.begin(), points.end());
}

// Where an entry lives: its device and inode, and its mount id and whether it is the root of a
// mount (statx).
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  bool has_mnt_id = false;
  uint64_t mnt_id = 0;
  bool mount_root = false;
};

// The entry name in the directory open at dirfd, not followed when it is a link; an empty name
// is what dirfd itself is open on.
Result<Place> PlaceAt(int dirfd, const std::string& name, const std::string& shown) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  struct statx stx {};
  if (::statx(dirfd, name.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID,
              &stx) == 0) {
    Place p;
    p.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    p.ino = stx.stx_ino;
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
  return Place{.dev = st.st_dev, .ino = st.st_ino, .mode = st.st_mode};
}

// Whether the directory at path, seen in the directory `outer` that holds it (or in the tree it
// belongs to), is the root of another mount.
bool OtherMount(const Place& outer, const Place& dir, const std::string& path,
                const MountSet& mounts) {
  return dir.dev != outer.dev ||
         (outer.has_mnt_id && dir.has_mnt_id && dir.mnt_id != outer.mnt_id) || dir.mount_root ||
         mounts.count(path) != 0;
}

// The path that the descriptor is open on, as /proc/self/fd tells.
Result<std::string> OpenedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", link));
  buf.resize(static_cast<size_t>(n));
  if (buf.empty() || buf.front() != '/')
    return Fail(Error::New(Sprintf("%s names no path of this mount namespace: %q", link, buf)));
  return buf;
}

// Removes everything in the directory open at fd that lies on the tree's own mount.
void RemoveContentsAt(int fd, const Place& tree, const std::string& shown, int depth,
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
      // What was opened, not what was looked at: a mount made on the name in between is
      // another mount too.
      auto opened = PlaceAt(sub.Get(), "", child);
      if (!opened) {
        errs.push_back(opened.error());
        continue;
      }
      if (OtherMount(tree, *opened, child, mounts)) {
        errs.push_back(Error::New(Sprintf("%s is another mount, left in place", child)));
        continue;
      }
      const size_t before = errs.size();
      RemoveContentsAt(sub.Get(), tree, child, depth + 1, mounts, errs);
      if (errs.size() == before && ::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        errs.push_back(Error::FromErrno(errno, "unlinkat", child));
      }
    } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      errs.push_back(Error::FromErrno(errno, "unlinkat", child));
    }
  }
}

// The path split into the directory that holds it and its last name, trailing slashes off.
std::pair<std::string, std::string> SplitLast(std::string path, bool& trailing) {
  trailing = false;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    trailing = true;
  }
  const size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  return {dir.empty() ? "/" : dir, path.substr(slash + 1)};
}

// Whether the mount of the tree (the descriptor's place) is a whole file system other than the
// root file system: a mount the table lists with root "/" on another device than "/". The
// error says why not.
Error WholeOtherFileSystem(const Place& tree, const std::string& shown) {
  auto table = ReadMountInfo();
  if (!table) return table.error();
  struct statx root {};
  if (::statx(AT_FDCWD, "/", AT_NO_AUTOMOUNT, STATX_MNT_ID, &root) != 0 ||
      (root.stx_mask & STATX_MNT_ID) == 0 || !tree.has_mnt_id) {
    return Error::New(
        Sprintf("%s: the kernel tells no mount ids, so its mount is not emptied", shown));
  }
  const MountEntry* own = nullptr;
  const MountEntry* root_fs = nullptr;
  for (const auto& m : *table) {
    if (m.id == tree.mnt_id) own = &m;
    if (m.id == root.stx_mnt_id) root_fs = &m;
  }
  if (own == nullptr || root_fs == nullptr)
    return Error::New(Sprintf("%s: its mount is not in the mount table", shown));
  if (own->root != "/") {
    return Error::New(
        Sprintf("%s is a bind mount of %q, not a whole file system: left in place, its data kept",
                shown, own->root));
  }
  if (own->devno == root_fs->devno) {
    return Error::New(
        Sprintf("%s is a mount of the root file system's device %s: left in place, its data kept",
                shown, own->devno));
  }
  return {};
}

// RemoveTree and RemoveAll: ctx null unmounts nothing.
Error Remove(const exe::Context* ctx, const std::string& path, TopMount top) {
  auto checked = OpenChecked(path, "remove");
  if (!checked) return checked.error();
  if (!*checked) return {};
  const CheckedPath& at = **checked;
  const int parent = at.parent.Get();
  const std::string& real = at.real;

  auto parent_place = PlaceAt(parent, "", real);
  if (!parent_place) return parent_place.error();
  auto place = PlaceAt(parent, at.base, real);
  if (!place) return place.error().IsNotExist() ? Error() : place.error();
  if (!S_ISDIR(place->mode)) {
    if (at.want_dir) return {};  // "f/" names no directory: nothing there
    if (::unlinkat(parent, at.base.c_str(), 0) != 0 && errno != ENOENT)
      return Error::FromErrno(errno, "unlinkat", real);
    return {};
  }

  std::vector<Error> errs;
  const bool keep_top =
      top == TopMount::kEmptyAndKeep && OtherMount(*parent_place, *place, real, MountPointSet());
  if (keep_top) {
    if (Error e = WholeOtherFileSystem(*place, real)) return e;
  }
  if (ctx != nullptr) {
    if (Error e = keep_top ? UnmountBelow(*ctx, real) : RecursiveUnmount(*ctx, real))
      errs.push_back(e);
  }
  const MountSet mounts = MountPointSet();  // what is still mounted

  lib::fs::UniqueFd dir(
      ::openat(parent, at.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  if (keep_top) {
    // The mount checked above must be the one opened.
    if (tree->dev != place->dev || tree->ino != place->ino ||
        (tree->has_mnt_id && tree->mnt_id != place->mnt_id)) {
      errs.push_back(Error::New(Sprintf("%s changed while it was checked, left in place", real)));
      return util::AppendErrors(errs);
    }
  } else if (OtherMount(*parent_place, *tree, real, mounts)) {
    errs.push_back(Error::New(Sprintf(ctx != nullptr ? "%s is still a mount point, left in place"
                                                     : "%s is a mount point, left in place",
                                      real)));
    return util::AppendErrors(errs);
  }
  RemoveContentsAt(dir.Get(), *tree, real, 1, mounts, errs);
  if (!keep_top && errs.empty() && ::unlinkat(parent, at.base.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT) {
    errs.push_back(Error::FromErrno(errno, "unlinkat", real));
  }
  return util::AppendErrors(errs);
}

}  // namespace

std::string DecodeMountInfoField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos && oct[0] <= '3') {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

Result<std::vector<MountEntry>> ReadMountInfo(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Fail(Error::FromErrno(errno, "open", file));
  std::vector<MountEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry m;
    std::string root, point;
    if (!(fields >> m.id >> m.parent >> m.devno >> root >> point)) continue;
    m.root = DecodeMountInfoField(root);
    m.point = DecodeMountInfoField(point);
    out.push_back(std::move(m));
  }
  if (in.bad()) return Fail(Error::FromErrno(errno, "read", file));
  return out;
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  auto table = ReadMountInfo();
  if (!table) return out;
  for (auto& m : *table) out.push_back(std::move(m.point));
  return out;
}

const char* const kProtectedDirs[] = {
    "/usr/bin",    "/usr/sbin",    "/usr/lib",     "/usr/lib64", "/usr/libexec", "/usr/local",
    "/usr/share",  "/usr/include", "/var/lib",     "/var/log",   "/var/cache",   "/var/spool",
    "/var/tmp",    "/etc/systemd", "/etc/default", "/etc/init",  "/etc/ssl",     "/etc/pki",
    "/etc/init.d", "/lib/modules", nullptr,
};

std::string CleanPath(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

bool IsSystemDir(const std::string& clean) {
  if (clean == "/" || clean.find('/', 1) == std::string::npos) return true;  // "/" or "/etc"
  for (const char* const* p = kProtectedDirs; *p != nullptr; ++p) {
    if (clean == *p) return true;
  }
  return false;
}

Result<std::optional<CheckedPath>> OpenChecked(const std::string& path, std::string_view verb) {
  if (path.empty()) return std::optional<CheckedPath>();
  const std::string v(verb);
  if (path.front() != '/')
    return Fail(Error::New(Sprintf("refusing to %s %q: not an absolute path", v, path)));
  if (IsSystemDir(CleanPath(path)))
    return Fail(Error::New(Sprintf("refusing to %s %q: a system directory", v, path)));
  CheckedPath out;
  auto [dir, base] = SplitLast(path, out.want_dir);
  if (base == "." || base == "..") {
    // The kernel says which directory that is; its parent is the one the kernel gives for "..".
    lib::fs::UniqueFd target(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<CheckedPath>();
      return Fail(Error::FromErrno(errno, "open", path));
    }
    auto real = OpenedPath(target.Get());
    if (!real) return Fail(real.error());
    if (IsSystemDir(*real)) {
      return Fail(
          Error::New(Sprintf("refusing to %s %q: it is %q, a system directory", v, path, *real)));
    }
    out.parent.Reset(::openat(target.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.parent) return Fail(Error::FromErrno(errno, "open", path + "/.."));
    out.base = std::filesystem::path(*real).filename().string();
    auto seen = PlaceAt(out.parent.Get(), out.base, *real);
    auto opened = PlaceAt(target.Get(), "", *real);
    if (!seen || !opened || seen->dev != opened->dev || seen->ino != opened->ino)
      return Fail(Error::New(Sprintf("refusing to %s %q: it moved while it was checked", v, path)));
    out.want_dir = true;
  } else {
    out.parent.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.parent) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<CheckedPath>();
      return Fail(Error::FromErrno(errno, "open", dir));
    }
    out.base = std::move(base);
  }
  struct stat st {};
  if (::fstat(out.parent.Get(), &st) != 0) return Fail(Error::FromErrno(errno, "fstat", dir));
  if (st.st_nlink == 0) return std::optional<CheckedPath>();  // removed meanwhile
  auto parent_real = OpenedPath(out.parent.Get());
  if (!parent_real) return Fail(parent_real.error());
  out.real = (*parent_real == "/" ? "" : *parent_real) + "/" + out.base;
  if (IsSystemDir(out.real)) {
    return Fail(
        Error::New(Sprintf("refusing to %s %q: it is %q, a system directory", v, path, out.real)));
  }
  return std::optional<CheckedPath>(std::move(out));
}

Error RemoveTree(const exe::Context& ctx, const std::string& path, TopMount top) {
  return Remove(&ctx, path, top);
}

Error RemoveAll(const std::string& path) { return Remove(nullptr, path, TopMount::kUnmount); }

}  // namespace tolvo::utils
