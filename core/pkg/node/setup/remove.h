// Removal of the files and trees that setup installed, for uninstall, deactivate and setup's own
// stage digest.
//
// RemoveTree never follows a symbolic link (a link is removed as itself), never crosses into
// another mounted file system, and unmounts whatever is mounted at or below the tree first
// (findmnt and "umount -f" through the runner, deepest first). An entry that is still on
// another file system after that is left in place and reported. The path must be absolute and
// must not be "/", a top-level directory or one of the system directories of kProtectedDirs:
// a configuration value such as "/" or "/etc" is refused before anything is removed. An empty
// or missing path is no failure.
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

Error RemoveTree(const exe::Context& ctx, const std::string& path);

// Whether the process's mount table has a mount point at the path or below it.
bool HasMountAtOrBelow(const std::string& path);
// Unmounts everything mounted at or below the path (utils::RecursiveUnmount). When the path
// itself is no mount point, findmnt would list nothing, so each outermost mount point below it
// is unmounted that way instead. Nothing mounted: nothing runs.
Error UnmountAtOrBelow(const exe::Context& ctx, const std::string& path);

// Removes one file, link or empty directory; on failure logs the warning
// "remove path: %s\n       %s" (the second line indented by the logger).
void RemoveLogged(const log::Logger& logger, const std::string& path);
// RemoveTree; on failure logs the warning "remove dir: %s\n       %s".
void RemoveAllLogged(const log::Logger& logger, const exe::Context& ctx, const std::string& path);

}  // namespace tolvo::setup
