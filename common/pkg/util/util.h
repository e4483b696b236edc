// Small shared helpers: joining the errors of independent steps, listing a directory tree,
// comparing text maps. (SHA-256: lib/digest/sha256.h.)
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::util {

// Joins errors: empty errors are dropped, a list error is replaced by its members (one
// level), the order is kept. None left gives no error, exactly one gives that error itself
// (the same value), two or more a new list error, which prints as ["a","b"].
Error AppendErrors(std::initializer_list<Error> errs);
Error AppendErrors(const std::vector<Error>& errs);

struct ListDirResult {
  std::vector<std::string> paths;
  Error err;
};

// Every entry below the directory that is not a directory, as a path relative to it
// ("sub/file"), depth first, each directory's entries in ascending byte order of their names
// (so "a/x" comes before "a.txt"). Symbolic links are listed, never entered; the given path
// itself is resolved through links. A missing path or one that is not a directory gives an
// empty list and no error; any other failure is returned with an empty list.
ListDirResult ListDir(const std::string& dir);

// One entry of a directory; its kind is the entry's own (a symbolic link is kOther, whatever
// it points to).
struct DirEntry {
  enum class Kind { kDirectory, kRegular, kOther };
  std::string name;
  Kind kind = Kind::kOther;
};

// The entries of the directory open at fd, without "." and "..", in ascending byte order of
// their names. The descriptor stays the caller's. `shown` names the directory in errors.
Result<std::vector<DirEntry>> ReadDirEntries(int fd, const std::string& shown);

// True when both maps hold the same keys with the same values (two empty maps are equal).
bool MapsEqual(const std::map<std::string, std::string>& a,
               const std::map<std::string, std::string>& b);

}  // namespace tolvo::util
