// File-system usage and recursive unmounting.
#pragma once

#include <cstdint>
#include <string>

#include "lib/errors/errors.h"

namespace tolvo::exe {
class Context;
}

namespace tolvo::utils {

// The usage of the file system that holds a path.
struct DiskUsage {
  std::string Path;    // the path measured (the nearest existing ancestor of the one asked)
  std::string Fstype;  // "ext2/ext3", "xfs", "tmpfs", ... (hexadecimal magic when unknown)
  uint64_t Total = 0;  // bytes
  uint64_t Free = 0;   // bytes available to unprivileged users
  uint64_t Used = 0;   // bytes in use
  double UsedPercent = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
};

// Measures the file system holding the path. A path that does not exist is measured on its
// nearest existing ancestor, so a directory yet to be created reports where it will live.
Result<DiskUsage> GetDiskUsage(const std::string& path);

// Unmounts (by force) everything mounted at or below the path, deepest first, through the
// runner with its default limit ("umount -f '<mount point>'"). The mount points come from the
// mount table (/proc/self/mountinfo, decoded, so a name with a blank, tab or line end is
// unmounted by its own name), one unmount per mount. The path is checked as for removal
// (utils::OpenChecked): a relative path, "/", a top-level or a system directory, also one that
// a link or ".." leads to, is refused before anything is unmounted. A path that does not
// exist or has nothing mounted unmounts nothing and is no failure. A failing unmount does not
// stop the others; all failures come back joined.
Error RecursiveUnmount(const exe::Context& runner, const std::string& path,
                       const std::string& mountinfo = "/proc/self/mountinfo");
// The same for the mount points strictly below the path; one at the path itself stays.
Error UnmountBelow(const exe::Context& runner, const std::string& path,
                   const std::string& mountinfo = "/proc/self/mountinfo");

}  // namespace tolvo::utils
