// The built-in template store: the template files under "templates/" embedded into the
// executable at build time (the list is templates/files.cmake). Read-only, usable from process
// start and from any thread.
//
// The files are stored as they are (not compressed), so reading one never fails; names are the
// paths beginning with "templates/", a backslash in a name reads as "/".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::templates {

// Go's os.ModeDir bit of a file mode.
inline constexpr uint32_t kModeDir = 1u << 31;

// File information as the usual file-information questions need it.
struct FileInfo {
  std::string name;   // the store: the full path; the configuration's overlay: the base name
  int64_t size = 0;   // the store: always 0
  uint32_t mode = 0;  // permission bits plus kModeDir for a directory; the store: always 0
  std::chrono::system_clock::time_point mod_time{};  // the store: the Unix epoch
  bool is_dir = false;
};

// The content of a file, or "Asset NAME not found".
Result<std::string> Asset(std::string_view name);
// The content without a copy; nullopt when the name is not in the store.
std::optional<std::string_view> AssetView(std::string_view name);
// The content, or ends the process (status 2) after printing
// "panic: asset: Asset(NAME): Asset NAME not found" and the stack on standard error.
std::string MustAsset(std::string_view name);
// The file information, or "AssetInfo NAME not found".
Result<FileInfo> AssetInfo(std::string_view name);
// Every path of the store (sorted here; callers must not rely on an order).
std::vector<std::string> AssetNames();
// The names of the children of a directory of the store ("" is the root, whose only child is
// "templates"), sorted here; "Asset NAME not found" for a file or a missing directory.
Result<std::vector<std::string>> AssetDir(std::string_view name);

// Prints "panic: " and the error's text with its stack on standard error and ends the process
// with status 2, as every failing operation whose name begins with Must does.
[[noreturn]] void Panic(const Error& err);

}  // namespace tolvo::templates
