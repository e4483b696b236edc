// Removal of the files and trees that setup installed, for uninstall, deactivate and setup's own
// stage digest.
//
// RemoveTree never follows a symbolic link (a link is removed as itself), never enters another
// mount, and unmounts whatever is mounted at or below the tree first (findmnt and "umount -f"
// through the runner, deepest first). A mount is told by its mount id and mount-root flag
// (statx) and by the process's mount table, not by the device number alone: a bind mount of the
// same file system shares the device of the tree around it. A directory that is still a mount
// point after the unmount (busy) is left in place with everything on it and reported, and so
// are the directories that hold it.
//
// The path must be absolute. Links in its parent directories are resolved before anything is
// checked or removed, and neither the path as given nor the resolved one may be "/", a
// top-level directory or one of the system directories of kProtectedDirs: a configuration value
// such as "/" or "/etc", or "/mnt/x/tmp" with "/mnt/x" a link to "/var", is refused before
// anything is removed. An empty or missing path is no failure.
//
// Thread-safety: free functions without state; the mount table is read afresh on every call.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "lib/errors/errors.h"

namespace tolvo::setup {

// Directories below the top level that are never removed as a whole.
extern const char* const kProtectedDirs[];
// Trees deeper than this many levels are not removed (an error names the place).
inline constexpr int kMaxRemoveDepth = 256;

// What RemoveTree does with a tree that is itself a mount point.
enum class TopMount {
  kUnmount,       // unmount it and remove the mount point (its file system keeps its data)
  kEmptyAndKeep,  // keep it mounted and remove what lies on it (its file system stays)
};

// `path` normalised lexically, without trailing slashes ("/" stays "/").
std::string CleanPath(const std::string& path);

Error RemoveTree(const exe::Context& ctx, const std::string& path,
                 TopMount top = TopMount::kUnmount);

// The path rel below a directory that the configuration names under key, for removal. An
// empty or relative directory, or "/", gives an error naming the key and the value: a missing
// setting never turns "bin/tolvo" into "/bin/tolvo".
Result<std::string> BelowConfiguredDir(std::string_view key, const std::string& dir,
                                       std::string_view rel);

// Whether the process's mount table has a mount point at the path or below it.
bool HasMountAtOrBelow(const std::string& path);
// Unmounts everything mounted at or below the path (utils::RecursiveUnmount). When the path
// itself is no mount point, findmnt would list nothing, so each outermost mount point below it
// is unmounted that way instead. Nothing mounted: nothing runs.
Error UnmountAtOrBelow(const exe::Context& ctx, const std::string& path);
// The same for the mount points strictly below the path; one at the path itself stays.
Error UnmountBelow(const exe::Context& ctx, const std::string& path);

// Orders paths component by component ("/a/b" and "/a/b/c" before "/a/b-c"), so a directory
// comes right before everything below it.
bool PathComponentsLess(std::string_view a, std::string_view b);

// Removes one file, link or empty directory; on failure logs the warning
// "remove path: %s\n       %s" (the second line indented by the logger).
void RemoveLogged(const log::Logger& logger, const std::string& path);
// RemoveTree; on failure logs the warning "remove dir: %s\n       %s".
void RemoveAllLogged(const log::Logger& logger, const exe::Context& ctx, const std::string& path,
                     TopMount top = TopMount::kUnmount);

}  // namespace tolvo::setup
