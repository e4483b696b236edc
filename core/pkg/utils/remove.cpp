#include "core/pkg/utils/remove.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "common/pkg/util/util.h"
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

bool SameObject(const Place& a, const Place& b) { return a.dev == b.dev && a.ino == b.ino; }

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

// One directory of the removal walk: its name in the directory above, its identity (to check
// the way back up), what is still to be removed in it, and whether something of it stays.
struct Level {
  std::string name;
  std::string shown;
  Place place;
  std::vector<util::DirEntry> entries;
  size_t next = 0;
  bool kept = false;
};

// Removes everything in the directory open at `top` that lies on the tree's own mount. Only the
// current directory is open: the walk goes down by name and back up through "..", which must be
// the directory it came from; a directory moved away meanwhile stops the walk. Whatever stays is
// reported in errs.
void RemoveContents(lib::fs::UniqueFd top, const Place& tree, const std::string& shown,
                    const MountSet& mounts, std::vector<Error>& errs) {
  auto first = util::ReadDirEntries(top.Get(), shown);
  if (!first) {
    errs.push_back(first.error());
    return;
  }
  std::vector<Level> stack;
  stack.push_back(Level{.name = "", .shown = shown, .place = tree, .entries = std::move(*first)});
  lib::fs::UniqueFd cur = std::move(top);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.entries.size()) {
      const util::DirEntry& entry = level.entries[level.next++];
      const std::string child = level.shown + "/" + entry.name;
      auto place = PlaceAt(cur.Get(), entry.name, child);
      if (!place) {
        if (!place.error().IsNotExist()) {
          errs.push_back(place.error());
          level.kept = true;
        }
        continue;
      }
      if (!S_ISDIR(place->mode)) {
        if (::unlinkat(cur.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
          errs.push_back(Error::FromErrno(errno, "unlinkat", child));
          level.kept = true;
        }
        continue;
      }
      if (OtherMount(tree, *place, child, mounts)) {
        errs.push_back(Error::New(Sprintf("%s is another mount, left in place", child)));
        level.kept = true;
        continue;
      }
      lib::fs::UniqueFd sub(
          ::openat(cur.Get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno != ENOENT) {
          errs.push_back(Error::FromErrno(errno, "open", child));
          level.kept = true;
        }
        continue;
      }
      // What was opened, not what was looked at: a mount made on the name in between is
      // another mount too.
      auto opened = PlaceAt(sub.Get(), "", child);
      if (!opened) {
        errs.push_back(opened.error());
        level.kept = true;
        continue;
      }
      if (OtherMount(tree, *opened, child, mounts)) {
        errs.push_back(Error::New(Sprintf("%s is another mount, left in place", child)));
        level.kept = true;
        continue;
      }
      auto entries = util::ReadDirEntries(sub.Get(), child);
      if (!entries) {
        errs.push_back(entries.error());
        level.kept = true;
        continue;
      }
      Level down{
          .name = entry.name, .shown = child, .place = *opened, .entries = std::move(*entries)};
      cur = std::move(sub);
      stack.push_back(std::move(down));
      continue;
    }
    if (stack.size() == 1) break;  // the top is the caller's
    // Back up: ".." must be the directory the walk came down from.
    Level done = std::move(stack.back());
    stack.pop_back();
    Level& parent = stack.back();
    lib::fs::UniqueFd up(::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto up_place = up ? PlaceAt(up.Get(), "", parent.shown)
                       : Result<Place>(Fail(Error::FromErrno(errno, "open", done.shown + "/..")));
    if (!up_place || !SameObject(*up_place, parent.place)) {
      errs.push_back(Error::New(
          Sprintf("%s moved while it was removed: stopped, the rest left in place", done.shown)));
      return;
    }
    cur = std::move(up);
    if (done.kept) {
      parent.kept = true;
    } else if (::unlinkat(cur.Get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      errs.push_back(Error::FromErrno(errno, "unlinkat", done.shown));
      parent.kept = true;
    }
  }
}

// Whether the mount of the tree (the descriptor's place) may be emptied and kept: a whole file
// system (the table's root "/") that no other entry shows and that is not on the root file
// system's device.
std::pair<detail::RemovalFacts::Keep, Error> KeepVerdict(const Place& tree,
                                                         const std::string& shown) {
  using Keep = detail::RemovalFacts::Keep;
  auto table = ReadMountInfo();
  if (!table) return {Keep::kUnknown, table.error()};
  struct statx root {};
  if (::statx(AT_FDCWD, "/", AT_NO_AUTOMOUNT, STATX_MNT_ID, &root) != 0 ||
      (root.stx_mask & STATX_MNT_ID) == 0 || !tree.has_mnt_id) {
    return {Keep::kShared,
            Error::New(Sprintf("%s: the kernel tells no mount ids, so its mount is not emptied: "
                               "unmounted, its data kept",
                               shown))};
  }
  const MountEntry* own = nullptr;
  const MountEntry* root_fs = nullptr;
  for (const auto& m : *table) {
    if (m.id == tree.mnt_id) own = &m;
    if (m.id == root.stx_mnt_id) root_fs = &m;
  }
  if (own == nullptr || root_fs == nullptr)
    return {Keep::kUnknown, Error::New(Sprintf("%s: its mount is not in the mount table", shown))};
  if (own->root != "/") {
    // Where the directory it binds is seen in this namespace: under a mount of its file system
    // whose root holds it.
    std::string also;
    for (const auto& m : *table) {
      if (m.id == own->id || m.devno != own->devno) continue;
      const std::string prefix = m.root == "/" ? "" : m.root;
      if (own->root != m.root && !own->root.starts_with(prefix + "/")) continue;
      const std::string rel = own->root.substr(prefix.size());
      also = m.point == "/" ? rel : m.point + rel;
      break;
    }
    return {Keep::kShared,
            Error::New(Sprintf("%s is a bind mount of %q, not a whole file system: unmounted, its "
                               "data kept%s",
                               shown, own->root,
                               also.empty() ? std::string() : Sprintf(" (it is also at %q)", also)))};
  }
  if (own->devno == root_fs->devno) {
    return {Keep::kShared, Error::New(Sprintf("%s is a mount of the root file system's device "
                                              "%s: unmounted, its data kept",
                                              shown, own->devno))};
  }
  for (const auto& m : *table) {
    if (m.id != own->id && m.devno == own->devno) {
      return {Keep::kShared, Error::New(Sprintf("%s is a file system that is also mounted at %q: "
                                                "unmounted, its data kept",
                                                shown, m.point))};
    }
  }
  return {Keep::kWhole, {}};
}

// Acts on the plan for the checked path; `place` is what the decision saw there.
Error Act(const CheckedPath& at, const detail::RemovalPlan& plan, bool unmount,
          const Place& parent_place, const Place& place) {
  const int parent = at.parent.Get();
  const std::string& real = at.real;
  switch (plan.step) {
    case detail::RemovalStep::kNothing: return {};
    case detail::RemovalStep::kRefuse: return plan.reason;
    case detail::RemovalStep::kUnlink: {
      // A file can be a mount point too (a bind-mounted executable): unmounted first, from the
      // same checked parent, else the unlink fails as busy.
      Error unmounted = unmount ? UnmountChecked(at, false) : Error();
      if (::unlinkat(parent, at.base.c_str(), 0) != 0 && errno != ENOENT)
        return util::AppendErrors({unmounted, Error::FromErrno(errno, "unlinkat", real)});
      return unmounted;
    }
    case detail::RemovalStep::kRemoveTree:
    case detail::RemovalStep::kEmptyTree: break;
  }
  const bool keep_top = plan.step == detail::RemovalStep::kEmptyTree;
  std::vector<Error> errs;
  if (plan.reason) errs.push_back(plan.reason);
  const size_t notes = errs.size();
  if (unmount) {
    if (Error e = UnmountChecked(at, keep_top)) errs.push_back(e);
  }
  const MountSet mounts = MountPointSet();  // what is still mounted

  lib::fs::UniqueFd dir(
      ::openat(parent, at.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOENT) errs.push_back(Error::FromErrno(errno, "open", real));
    return util::AppendErrors(errs);
  }
  auto tree = PlaceAt(dir.Get(), "", real);
  if (!tree) {
    errs.push_back(tree.error());
    return util::AppendErrors(errs);
  }
  if (keep_top) {
    // The mount checked above must be the one opened.
    if (!SameObject(*tree, place) || (tree->has_mnt_id && tree->mnt_id != place.mnt_id)) {
      errs.push_back(Error::New(Sprintf("%s changed while it was checked, left in place", real)));
      return util::AppendErrors(errs);
    }
  } else if (OtherMount(parent_place, *tree, real, mounts)) {
    errs.push_back(Error::New(Sprintf(
        unmount ? "%s is still a mount point, left in place" : "%s is a mount point, left in place",
        real)));
    return util::AppendErrors(errs);
  }
  RemoveContents(std::move(dir), *tree, real, mounts, errs);
  if (!keep_top && errs.size() == notes && ::unlinkat(parent, at.base.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT) {
    errs.push_back(Error::FromErrno(errno, "unlinkat", real));
  }
  return util::AppendErrors(errs);
}

// RemoveTree, RemoveAll and EmptyResolved: the facts gathered through the checked parent, the
// decision, the acts.
Error RemoveChecked(const CheckedPath& at, bool unmount, TopMount top, bool keep_dir) {
  auto parent_place = PlaceAt(at.parent.Get(), "", at.real);
  if (!parent_place) return parent_place.error();

  detail::RemovalFacts facts{
      .trailing_slash = at.want_dir, .unmount = unmount, .top = top, .keep_dir = keep_dir};
  auto place = PlaceAt(at.parent.Get(), at.base, at.real);
  if (!place && !place.error().IsNotExist()) return place.error();
  if (place) {
    facts.exists = true;
    facts.is_dir = S_ISDIR(place->mode);
    facts.is_mount = facts.is_dir && OtherMount(*parent_place, *place, at.real, MountPointSet());
    if (facts.is_mount && unmount && top == TopMount::kEmptyAndKeep)
      std::tie(facts.keep, facts.keep_reason) = KeepVerdict(*place, at.real);
  }
  return Act(at, detail::DecideRemoval(facts, at.real), unmount, *parent_place,
             place ? *place : Place{});
}

Error Remove(bool unmount, const std::string& path, TopMount top) {
  auto checked = OpenChecked(path, "remove");
  if (!checked) return checked.error();
  if (!*checked) return {};
  return RemoveChecked(**checked, unmount, top, false);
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

// A mount point reached from the checked top: the directory that holds it (open, or the
// checked parent itself) and its name there.
struct Reached {
  lib::fs::UniqueFd held;
  int dir = -1;
  std::string name;
};

// Walks from the checked top to the listed mount point one name at a time, no link followed,
// and checks that the name is the root of that very mount (its mount id; a kernel that tells
// no mount ids, before 5.8, leaves only the device number to compare).
Result<Reached> Reach(const CheckedPath& at, const MountEntry& m) {
  std::vector<std::string> names{at.base};
  const std::string rel = m.point.substr(at.real.size());  // "" or "/a/b"
  for (size_t pos = 1; pos <= rel.size();) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    names.push_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  Reached out;
  out.dir = at.parent.Get();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || name == "." || name == "..")
      return Fail(Error::New(Sprintf("the table names it by %q", name)));
    if (i + 1 == names.size()) break;
    lib::fs::UniqueFd next(
        ::openat(out.dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(Error::FromErrno(errno, "open", name));
    out.held = std::move(next);
    out.dir = out.held.Get();
  }
  out.name = names.back();
  auto place = PlaceAt(out.dir, out.name, m.point);
  if (!place) return Fail(place.error());
  const bool same = place->has_mnt_id ? place->mnt_id == m.id && place->mount_root
                                      : (std::to_string(major(place->dev)) + ":" +
                                         std::to_string(minor(place->dev))) == m.devno;
  if (!same) return Fail(Error::New("the mount there is not the one listed"));
  return out;
}

std::set<uint64_t> MountIds(const std::vector<MountEntry>& table) {
  std::set<uint64_t> ids;
  for (const auto& m : table) ids.insert(m.id);
  return ids;
}

}  // namespace

namespace detail {

RemovalPlan DecideRemoval(const RemovalFacts& f, const std::string& shown) {
  using Keep = RemovalFacts::Keep;
  if (!f.exists) return {RemovalStep::kNothing, {}};
  if (!f.is_dir) {
    // "f/" and "link/" name a directory that is not there: the caller meant something else.
    if (f.trailing_slash)
      return {RemovalStep::kRefuse, Error::FromErrno(ENOTDIR, "remove", shown + "/")};
    return {RemovalStep::kUnlink, {}};
  }
  if (!f.is_mount) return {f.keep_dir ? RemovalStep::kEmptyTree : RemovalStep::kRemoveTree, {}};
  if (!f.unmount)
    return {RemovalStep::kRefuse, Error::New(Sprintf("%s is a mount point, left in place", shown))};
  if (f.top == TopMount::kUnmount) return {RemovalStep::kRemoveTree, {}};
  switch (f.keep) {
    case Keep::kWhole: return {RemovalStep::kEmptyTree, {}};
    case Keep::kShared: return {RemovalStep::kRemoveTree, f.keep_reason};
    case Keep::kUnknown: break;
  }
  return {RemovalStep::kRefuse, f.keep_reason};
}

}  // namespace detail

Error UnmountChecked(const CheckedPath& at, bool below_only) {
  auto table = ReadMountInfo();
  if (!table) return table.error();
  const std::string& real = at.real;
  struct Target {
    MountEntry entry;
    size_t order = 0;
  };
  std::vector<Target> pending;
  for (size_t i = 0; i < table->size(); ++i) {
    const MountEntry& m = (*table)[i];
    if ((!below_only && m.point == real) || m.point.starts_with(real + "/"))
      pending.push_back({m, i});
  }
  // Descending byte order puts every mount point before any that contains it; of mounts
  // stacked on one point, the later (the one on top) goes first.
  std::sort(pending.begin(), pending.end(), [](const Target& a, const Target& b) {
    if (a.entry.point != b.entry.point) return a.entry.point > b.entry.point;
    return a.order > b.order;
  });

  std::vector<Error> failures;
  // Why a pending mount was not unmounted in the last pass that tried it: it could not be
  // reached, or its unmount was refused as busy (a mount below it hidden by one stacked over
  // it, gone once that one is).
  std::map<uint64_t, Error> unreached;
  std::map<uint64_t, Error> busy;
  std::set<uint64_t> listed;
  for (const auto& t : pending) listed.insert(t.entry.id);
  std::set<uint64_t> gone;  // unmounted by us, or taken along by an unmount of ours
  // Each pass unmounts what it can reach; a mount covered by another is reached once that one
  // is gone, and a busy one is tried again while other mounts go. Every pass that unmounts
  // nothing ends the walk, so there are at most as many passes as mounts.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<Target> next;
    for (auto& t : pending) {
      if (gone.count(t.entry.id) != 0) continue;
      const std::string& point = t.entry.point;
      auto reached = Reach(at, t.entry);
      if (!reached) {
        unreached[t.entry.id] = reached.error();
        next.push_back(std::move(t));
        continue;
      }
      unreached.erase(t.entry.id);
      // What an unmount takes with it is what the table loses across the call (a mount that
      // vanished before it is still reported).
      auto before = ReadMountInfo();
      if (!before) {
        failures.push_back(before.error());
        return util::AppendErrors(failures);
      }
      const std::string target =
          "/proc/self/fd/" + std::to_string(reached->dir) + "/" + reached->name;
      if (::umount2(target.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW) != 0) {
        const int err = errno;
        Error refused = Error::WrapNoStack(Error::FromErrno(err, "umount", point),
                                           Sprintf("Cannot unmount %q", point));
        if (err == EBUSY) {
          busy[t.entry.id] = refused;
          next.push_back(std::move(t));
        } else {
          failures.push_back(refused);
        }
        continue;
      }
      busy.erase(t.entry.id);
      progress = true;
      auto now = ReadMountInfo();
      if (!now) {
        failures.push_back(now.error());
        return util::AppendErrors(failures);
      }
      const std::set<uint64_t> ids = MountIds(*now);
      const std::set<uint64_t> had = MountIds(*before);
      if (ids.count(t.entry.id) != 0) {
        // The checked mount is still there: the unmount took whatever the last name led to
        // when the kernel looked it up again (see the header), which is named.
        std::string took;
        for (const auto& m : *before) {
          if (ids.count(m.id) == 0)
            took += Sprintf("%s%q (mount %d)", took.empty() ? "" : ", ", m.point, m.id);
        }
        failures.push_back(Error::New(
            took.empty()
                ? Sprintf("Cannot unmount %q: it is still mounted after its unmount", point)
                : Sprintf("Cannot unmount %q: it moved while it was unmounted, the unmount took "
                          "%s in its place",
                          point, took)));
      }
      for (uint64_t id : listed) {
        if (had.count(id) != 0 && ids.count(id) == 0) gone.insert(id);
      }
    }
    pending = std::move(next);
  }
  for (const auto& t : pending) {
    if (gone.count(t.entry.id) != 0) continue;
    if (auto b = busy.find(t.entry.id); b != busy.end() && unreached.count(t.entry.id) == 0) {
      failures.push_back(b->second);
      continue;
    }
    failures.push_back(Error::WrapNoStack(
        unreached[t.entry.id],
        Sprintf("Cannot unmount %q: it moved or vanished while it was unmounted, left alone",
                t.entry.point)));
  }
  return util::AppendErrors(failures);
}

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

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
  // The first five fields, each ended by exactly one blank (the last may end the line).
  std::string_view fields[5];
  size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) {
      if (i < 4) return std::nullopt;
      end = line.size();
    }
    fields[i] = line.substr(pos, end - pos);
    if (fields[i].empty()) return std::nullopt;
    pos = end + 1;
  }
  auto number = [](std::string_view f, uint64_t& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && end == f.data() + f.size();
  };
  MountEntry m;
  if (!number(fields[0], m.id) || !number(fields[1], m.parent)) return std::nullopt;
  if (fields[2].find(':') == std::string_view::npos) return std::nullopt;
  m.devno = std::string(fields[2]);
  m.root = DecodeMountInfoField(fields[3]);
  m.point = DecodeMountInfoField(fields[4]);
  return m;
}

Result<std::vector<MountEntry>> ReadMountInfo(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Fail(Error::FromErrno(errno, "open", file));
  std::vector<MountEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (auto m = ParseMountInfoLine(line)) out.push_back(std::move(*m));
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

namespace {

// What marks a refusal of the place itself (IsRefusedPlace).
struct RefusedPlaceDetail : lib::errors::Detail {};

Error RefusePlace(std::string message) {
  return Error::New(std::move(message)).WithDetail(std::make_shared<const RefusedPlaceDetail>());
}

// The refusals both openers share: an empty path is none, a relative path or one that names a
// system directory as written is refused.
Result<bool> CheckWritten(const std::string& path, const std::string& verb) {
  if (path.empty()) return false;
  if (path.front() != '/')
    return Fail(RefusePlace(Sprintf("refusing to %s %q: not an absolute path", verb, path)));
  if (IsSystemDir(CleanPath(path)))
    return Fail(RefusePlace(Sprintf("refusing to %s %q: a system directory", verb, path)));
  return true;
}

// The common end of both openers: the parent still linked, the resolved path no system
// directory.
Result<std::optional<CheckedPath>> Finish(CheckedPath out, const std::string& path,
                                          const std::string& verb) {
  struct stat st {};
  if (::fstat(out.parent.Get(), &st) != 0) return Fail(Error::FromErrno(errno, "fstat", path));
  if (st.st_nlink == 0) return std::optional<CheckedPath>();  // removed meanwhile
  auto parent_real = OpenedPath(out.parent.Get());
  if (!parent_real) return Fail(parent_real.error());
  out.real = (*parent_real == "/" ? "" : *parent_real) + "/" + out.base;
  if (IsSystemDir(out.real)) {
    return Fail(RefusePlace(
        Sprintf("refusing to %s %q: it is %q, a system directory", verb, path, out.real)));
  }
  return std::optional<CheckedPath>(std::move(out));
}

}  // namespace

bool IsRefusedPlace(const Error& err) { return err.As<RefusedPlaceDetail>() != nullptr; }

Result<std::optional<CheckedPath>> OpenResolved(const std::string& path, std::string_view verb) {
  const std::string v(verb);
  auto written = CheckWritten(path, v);
  if (!written) return Fail(written.error());
  if (!*written) return std::optional<CheckedPath>();
  // The kernel says what the path is; its parent is the one the kernel gives for ".." (for a
  // directory) or the directory of the resolved path, and must hold it under its name.
  lib::fs::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<CheckedPath>();
    return Fail(Error::FromErrno(errno, "open", path));
  }
  auto real = OpenedPath(target.Get());
  if (!real) return Fail(real.error());
  if (IsSystemDir(*real)) {
    return Fail(
        RefusePlace(Sprintf("refusing to %s %q: it is %q, a system directory", v, path, *real)));
  }
  auto opened = PlaceAt(target.Get(), "", *real);
  if (!opened) return Fail(opened.error());
  CheckedPath out;
  out.want_dir = S_ISDIR(opened->mode);
  out.parent.Reset(out.want_dir ? ::openat(target.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                : ::open(std::filesystem::path(*real).parent_path().c_str(),
                                         O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.parent) return Fail(Error::FromErrno(errno, "open", *real + "/.."));
  out.base = std::filesystem::path(*real).filename().string();
  auto seen = PlaceAt(out.parent.Get(), out.base, *real);
  if (!seen || !SameObject(*seen, *opened))
    return Fail(Error::New(Sprintf("refusing to %s %q: it moved while it was checked", v, path)));
  return Finish(std::move(out), path, v);
}

Result<std::optional<CheckedPath>> OpenChecked(const std::string& path, std::string_view verb) {
  const std::string v(verb);
  auto written = CheckWritten(path, v);
  if (!written) return Fail(written.error());
  if (!*written) return std::optional<CheckedPath>();
  bool trailing = false;
  auto [dir, base] = SplitLast(path, trailing);
  if (base == "." || base == "..") return OpenResolved(path, verb);
  CheckedPath out;
  out.want_dir = trailing;
  out.parent.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.parent) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<CheckedPath>();
    return Fail(Error::FromErrno(errno, "open", dir));
  }
  out.base = std::move(base);
  return Finish(std::move(out), path, v);
}

Error RemoveTree(const std::string& path, TopMount top) { return Remove(true, path, top); }

Error RemoveAll(const std::string& path) { return Remove(false, path, TopMount::kUnmount); }

Error RemoveAt(int dir_fd, const std::string& dir_real, const std::string& name, bool unmount) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Error::New(Sprintf("refusing to remove %q in %s: not a name of it", name, dir_real));
  CheckedPath at;
  at.parent.Reset(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.parent) return Error::FromErrno(errno, "open", dir_real);
  at.base = name;
  at.real = (dir_real == "/" ? "" : dir_real) + "/" + name;
  if (IsSystemDir(at.real))
    return Error::New(Sprintf("refusing to remove %q: a system directory", at.real));
  return RemoveChecked(at, unmount, TopMount::kUnmount, false);
}

Error EmptyResolved(const std::string& path, TopMount top) {
  auto checked = OpenChecked(path, "remove");
  if (!checked) return checked.error();
  if (!*checked) return {};
  const CheckedPath& link = **checked;
  auto place = PlaceAt(link.parent.Get(), link.base, link.real);
  if (!place) return place.error().IsNotExist() ? Error() : place.error();
  if (!S_ISLNK(place->mode)) return RemoveChecked(link, true, top, false);
  // Resolved once: what the link names is checked like any path and emptied in its place.
  auto resolved = OpenResolved(path, "remove");
  if (!resolved) return resolved.error();
  if (*resolved && (*resolved)->want_dir) return RemoveChecked(**resolved, true, top, true);
  Error only_link = RemoveChecked(link, true, top, false);
  return util::AppendErrors(
      {only_link,
       Error::New(Sprintf("%s is a link to %s: only the link was removed, nothing it names", path,
                          *resolved ? "no directory" : "nothing"))});
}

}  // namespace tolvo::utils
