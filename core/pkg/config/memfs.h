// An in-memory file tree: the overlay of built-in template files and their overrides.
//
// Paths are absolute and cleaned lexically (NormalizeAbsPath), so nothing can name a place
// outside the tree. Directories keep their entries sorted by name. Every operation takes an
// internal lock, so readers on other threads are safe beside a writer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/gen/templates/templates.h"
#include "lib/errors/errors.h"

namespace tolvo::config {

using FileInfo = templates::FileInfo;
using templates::kModeDir;

// Go's path.Clean of the path with a "/" put in front when it has none: repeated slashes
// collapse, "." elements go, ".." removes the element before it and never climbs above "/", a
// trailing slash goes.
std::string NormalizeAbsPath(std::string_view path);
// Go's path.Clean ("" gives ".").
std::string CleanPath(std::string_view path);

class MemFs {
 public:
  MemFs();
  ~MemFs();
  MemFs(const MemFs&) = delete;
  MemFs& operator=(const MemFs&) = delete;

  bool Exists(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Makes one directory; the parent must be a directory and the path must not exist.
  Error Mkdir(std::string_view path, uint32_t mode);
  // Makes the directory and every missing one above it, with the mode, in one walk down the
  // path; where anything but a directory stands in the way (a file), a directory replaces it.
  // "/" needs nothing.
  Error MkdirAllReplacing(std::string_view path, uint32_t mode);
  // Removes the path and everything below it; a missing path is no error. "/" empties the tree.
  Error RemoveAll(std::string_view path);
  // Creates or truncates a file (the parent must be a directory) and writes the data.
  Error WriteFile(std::string_view path, std::string_view data, uint32_t mode);
  // Appends to an existing file.
  Error Append(std::string_view path, std::string_view data);
  Error Chmod(std::string_view path, uint32_t mode);
  Result<std::string> ReadFile(std::string_view path) const;
  // Entries of a directory sorted by name (FileInfo names are base names).
  Result<std::vector<FileInfo>> ReadDir(std::string_view path) const;
  Result<FileInfo> Stat(std::string_view path) const;
  // Visits the path and everything below it depth-first, the entries of each directory in name
  // order; the callback gets the absolute path and its information. A callback error stops the
  // walk and is returned.
  Error Walk(std::string_view root,
             const std::function<Error(const std::string&, const FileInfo&)>& fn) const;

  struct Node;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> root_;
};

}  // namespace tolvo::config
