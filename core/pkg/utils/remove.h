// Removal of trees that respects mounts, and the process's mount table.
//
// Every removal here opens first and checks what it opened, then acts through the descriptor:
//
// - The path's parent directory is opened (links in it followed, ".." resolved by the kernel,
//   never as text) and what was opened is read back from /proc/self/fd; the path as given and
//   the path the kernel resolved may not be "/", a top-level directory or a system directory
//   of kProtectedDirs. Every later step goes through that descriptor (openat, unlinkat), so a
//   parent swapped for a link after the check changes nothing that is removed.
// - A link is removed as itself, never followed.
// - Each sub-directory is checked by name before it is opened and again on the descriptor
//   after: a directory on another mount (mount id, device, mount-root flag, the mount table)
//   is left in place with everything on it and reported, and so are the directories that
//   hold it. A mount made between the two steps is seen on the descriptor.
// - The walk holds one directory open at a time: it goes down by name and back up through
//   "..", which must be the directory it came from (device and inode); a directory moved away
//   meanwhile stops the walk with an error.
//
// RemoveTree also unmounts (UnmountChecked, from the same checked parent) what is mounted at or
// below the tree before it removes anything; RemoveAll unmounts nothing and leaves every mount
// it meets in place.
//
// Thread-safety: free functions without state; the mount table is read afresh on every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fd.h"

namespace tolvo::utils {

// ---- the mount table ----

inline constexpr char kMountInfo[] = "/proc/self/mountinfo";

// One line of /proc/self/mountinfo, its root and mount point decoded. The kernel separates the
// fields by single blanks and writes a blank, tab, line end or backslash inside a field as an
// octal escape ("\040", "\011", "\012", "\134"); every other byte (also "\r", "\v", "\f") is
// written as it is.
struct MountEntry {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string devno;  // "major:minor" of the file system's device
  std::string root;   // the directory of the file system that is mounted ("/": all of it)
  std::string point;  // the mount point
};

// The mounts of the table file in table order; an unreadable table is an error, a line that
// does not have the table's form is skipped.
Result<std::vector<MountEntry>> ReadMountInfo(const std::string& file = kMountInfo);
// The entry of one table line; none when the line does not have the table's form.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);
// The field with the table's octal escapes undone; a malformed escape stays as it is.
std::string DecodeMountInfoField(std::string_view field);
// The mount points of the process's table (none when it cannot be read).
std::vector<std::string> MountPoints();

// ---- paths ----

// Directories below the top level that are never removed or unmounted as a whole.
extern const char* const kProtectedDirs[];

// `path` normalised lexically, without trailing slashes ("/" stays "/").
std::string CleanPath(const std::string& path);
// Whether the clean absolute path is "/", a top-level directory or one of kProtectedDirs.
bool IsSystemDir(const std::string& clean);

// A path opened for removal or unmounting: its parent directory open, the name in it, and the
// path as the kernel resolved it (from /proc/self/fd).
struct CheckedPath {
  lib::fs::UniqueFd parent;  // O_PATH descriptor of the parent directory
  std::string base;          // the name in it
  std::string real;          // the resolved absolute path
  bool want_dir = false;     // the path was given with a trailing slash
};

// Opens the path's parent and checks what was opened (see above); the last name is not
// followed. `verb` ("remove", "unmount") names the action in the refusal: "refusing to remove
// \"/\": a system directory". None when the path is empty or does not exist (a parent is
// missing or not a directory).
Result<std::optional<CheckedPath>> OpenChecked(const std::string& path, std::string_view verb);
// The same with the path itself resolved once, a link at its end followed: what it leads to is
// checked like any other path, and its parent is the directory that holds it now.
Result<std::optional<CheckedPath>> OpenResolved(const std::string& path, std::string_view verb);
// Whether the error is one of the openers' refusals of the place itself (a relative path, "/",
// a top-level or system directory, as written or as resolved): a place the agent never owns, so
// nothing of the agent's is there. Any other failure (a permission, an I/O error, a path that
// moved while it was checked) leaves open what is there.
bool IsRefusedPlace(const Error& err);

// ---- unmounting ----

// Unmounts, by force, each mount the table lists at the checked path (unless below_only) and
// below it, deepest first. Each mount point is reached from the checked parent one name at a
// time without following a link, must be the root of the very mount the table listed (its
// mount id), and is unmounted there (umount2 of /proc/self/fd/<directory>/<name>, the name
// not followed): a name that is swapped for a link, or a mount that moved or vanished, is
// never unmounted by a path resolved again; it is reported and the call fails. A mount that
// another one covers is tried again once what covers it is gone, and a mount refused as busy
// while other listed mounts are pending (one below it hidden by a mount stacked over it) is
// tried again as long as a pass unmounts something. Mounts that an unmount takes with it
// (propagation) are not reported. A failing unmount does not stop the others; all failures
// come back joined.
//
// The window that remains: umount2 looks the last name up once more in the directory reached,
// so a process of another mount namespace that shares the directory's mount (a shared mount
// whose peer it can change) may exchange what is mounted on that name between the mount-id
// check and the call, and the unmount then takes the exchanged mount. It cannot be closed from
// here: unmounting through a descriptor of the mount's own root (umount2 of /proc/self/fd/<root>)
// fails with EBUSY, since that descriptor holds the mount. So every unmount is read back: the
// table must have lost the mount that was checked, and when it still has it, the error names
// the mount that went instead.
Error UnmountChecked(const CheckedPath& at, bool below_only);

// ---- removal ----

// What RemoveTree does with a tree that is itself a mount point.
enum class TopMount {
  kUnmount,  // unmount it and remove the mount point (its file system keeps its data)
  // Keep it mounted and remove what lies on it, but only a mount of a whole file system (the
  // mount table's root "/") that no other entry of the table shows (no second mount of its
  // device, no bind of it elsewhere) and that is not on the root file system's device. Anything
  // else is unmounted and its mount point removed, as kUnmount does, its data kept, and the
  // call reports why.
  kEmptyAndKeep,
};

// Unmounts what is mounted at or below the path, then removes it: a file or link as itself (a
// file that is a mount point, a bind-mounted executable, is unmounted first), a directory with
// everything on its own mount, at any depth with a constant number of open descriptors. A missing
// or empty path is no failure; a trailing slash on something that is not a directory (a file, a
// link) is.
Error RemoveTree(const std::string& path, TopMount top = TopMount::kUnmount);
// The same without unmounting anything: a directory that is a mount point, the path itself
// too, is left in place and reported.
Error RemoveAll(const std::string& path);
// Empties what the path names, for data that must go while its place stays (the etcd data
// directory): a path that is no link is RemoveTree's. A link at the path's end is followed
// once and what it leads to is checked like any other path (OpenResolved); a directory there
// is emptied and kept, the link with it (a mount as `top` says, unmounted below first). A link
// to nothing or to something that is no directory is removed as itself, and the call says so:
// only the link went.
Error EmptyResolved(const std::string& path, TopMount top = TopMount::kEmptyAndKeep);
// RemoveTree (unmount) or RemoveAll of the entry `name` of the directory open at dir_fd, whose
// resolved path is dir_real: the removal acts through that descriptor, whatever the directory's
// path names by then. A name that is empty, ".", ".." or holds a "/" is refused.
Error RemoveAt(int dir_fd, const std::string& dir_real, const std::string& name, bool unmount);

namespace detail {

// What the removal found at the path, and what it may do there.
struct RemovalFacts {
  bool exists = false;          // something is at the path (not followed)
  bool is_dir = false;          // it is a directory
  bool trailing_slash = false;  // the path was given with one
  bool unmount = false;         // the caller unmounts (RemoveTree), not RemoveAll
  TopMount top = TopMount::kUnmount;
  bool keep_dir = false;  // a directory that is no mount is emptied and kept (EmptyResolved)
  bool is_mount = false;  // the directory is the root of another mount than its parent's
  // For a mount kept and emptied: why its file system may not be emptied (none: it may). A
  // kind of kShared falls back to unmounting; kUnknown refuses to act.
  enum class Keep { kWhole, kShared, kUnknown } keep = Keep::kWhole;
  Error keep_reason;
};

enum class RemovalStep {
  kNothing,     // nothing there
  kRefuse,      // the reason is the result; nothing is touched
  kUnlink,      // a file or link, removed as itself
  kRemoveTree,  // unmount (if asked) at and below, then remove the tree and its directory
  kEmptyTree,   // unmount below only, empty the directory and keep it mounted
};

struct RemovalPlan {
  RemovalStep step = RemovalStep::kNothing;
  Error reason;  // kRefuse: why; otherwise a warning reported with the outcome
};

RemovalPlan DecideRemoval(const RemovalFacts& facts, const std::string& shown);

}  // namespace detail

}  // namespace tolvo::utils
