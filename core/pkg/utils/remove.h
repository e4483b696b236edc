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
//
// RemoveTree also unmounts (RecursiveUnmount) what is mounted at or below the tree before it
// removes anything; RemoveAll unmounts nothing and leaves every mount it meets in place.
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

namespace tolvo::exe {
class Context;
}

namespace tolvo::utils {

// ---- the mount table ----

inline constexpr char kMountInfo[] = "/proc/self/mountinfo";

// One line of /proc/self/mountinfo, its root and mount point decoded (octal escapes such as
// "\040" for a blank, "\011" for a tab and "\012" for a line end undone).
struct MountEntry {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string devno;  // "major:minor" of the file system's device
  std::string root;   // the directory of the file system that is mounted ("/": all of it)
  std::string point;  // the mount point
};

// The mounts of the table file in table order; an unreadable table is an error.
Result<std::vector<MountEntry>> ReadMountInfo(const std::string& file = kMountInfo);
// The field with the table's octal escapes undone; a malformed escape stays as it is.
std::string DecodeMountInfoField(std::string_view field);
// The mount points of the process's table (none when it cannot be read).
std::vector<std::string> MountPoints();

// ---- paths ----

// Directories below the top level that are never removed or unmounted as a whole.
extern const char* const kProtectedDirs[];
// Trees deeper than this many levels are not removed (an error names the place).
inline constexpr int kMaxRemoveDepth = 256;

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

// Opens the path's parent and checks what was opened (see above). `verb` ("remove",
// "unmount") names the action in the refusal: "refusing to remove \"/\": a system directory".
// None when the path is empty or does not exist (a parent is missing or not a directory).
Result<std::optional<CheckedPath>> OpenChecked(const std::string& path, std::string_view verb);

// ---- removal ----

// What RemoveTree does with a tree that is itself a mount point.
enum class TopMount {
  kUnmount,  // unmount it and remove the mount point (its file system keeps its data)
  // Keep it mounted and remove what lies on it. Only a mount of a whole file system (the mount
  // table's root "/") that is not on the root file system's device is emptied; a bind mount of
  // some directory, or a mount of the root file system, is left in place with its data and
  // reported.
  kEmptyAndKeep,
};

// Unmounts what is mounted at or below the path, then removes it: a file or link as itself, a
// directory with everything on its own mount. A missing or empty path is no failure.
Error RemoveTree(const exe::Context& ctx, const std::string& path,
                 TopMount top = TopMount::kUnmount);
// The same without unmounting anything: a directory that is a mount point, the path itself
// too, is left in place and reported.
Error RemoveAll(const std::string& path);

}  // namespace tolvo::utils
