// The template overlay: built-in files, extension archives and inline extensions.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/pkg/config/config.h"
#include "core/pkg/config/internal.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"
#include "lib/tgz/tgz.h"

namespace tolvo::config {

namespace {

using lib::gofmt::Errorf;

constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;
constexpr size_t kChunk = 64 * 1024;
// What the file systems the overlay's files are rendered to take: a path of at most
// kPathMax - 1 bytes (PATH_MAX counts the terminating NUL), names of at most kNameMax bytes.
constexpr size_t kPathMax = 4096;
constexpr size_t kNameMax = 255;

std::string ParentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// A name as an error shows it: whole when short, else its head and its tail.
std::string Shown(std::string_view name) {
  if (name.size() <= 160) return std::string(name);
  return std::string(name.substr(0, 96)) + "..." + std::string(name.substr(name.size() - 48));
}

// The normalised form of an extension entry's name, or why a file system could not hold it:
// the name as given is checked against PATH_MAX before any work is done for it (cleaning never
// makes a name longer, but for the "/" put in front), each of its names against NAME_MAX.
Result<std::string> BoundedName(std::string_view name) {
  if (name.size() >= kPathMax) {
    return Fail(
        Errorf("its name is %d bytes long: a path is at most %d bytes (PATH_MAX %d with "
               "its terminating NUL)",
               static_cast<long long>(name.size()), static_cast<long long>(kPathMax - 1),
               static_cast<long long>(kPathMax)));
  }
  std::string clean = NormalizeAbsPath(name);
  for (size_t start = 1; start < clean.size();) {
    const size_t end = std::min(clean.find('/', start), clean.size());
    if (end - start > kNameMax) {
      const std::string_view part = std::string_view(clean).substr(start, end - start);
      return Fail(Errorf(
          "its name %q is %d bytes long: a file name is at most %d bytes "
          "(NAME_MAX)",
          Shown(part), static_cast<long long>(part.size()), static_cast<long long>(kNameMax)));
    }
    start = end + 1;
  }
  return clean;
}

// Writes the file, making its directories in one walk down its name (a file where one of them
// is needed is replaced by it).
Error WriteFileOverride(MemFs& fs, const std::string& clean, std::string_view data, uint32_t mode) {
  if (Error e = fs.MkdirAllReplacing(ParentOf(clean), kDirMode)) return e;
  return fs.WriteFile(clean, data, mode);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---- reading the overlay ----

MemFs* Config::Overlay() const {
  std::lock_guard lock(overlay_mu_);
  if (overlay_pending_ && templates_fs_) {
    overlay_pending_ = false;
    // Into the empty overlay, which cannot fail.
    (void)const_cast<Config*>(this)->LoadBuiltinAssets();
  }
  return templates_fs_.get();
}

std::optional<std::string_view> Config::PendingBuiltin(const std::string& clean) const {
  {
    std::lock_guard lock(overlay_mu_);
    if (!overlay_pending_) return std::nullopt;
  }
  // The store reads a backslash as a slash and the overlay does not: such names take the
  // overlay's way.
  if (clean.find('\\') != std::string::npos) return std::nullopt;
  return templates::AssetView(std::string_view(clean).substr(1));
}

Result<std::string> Config::Asset(std::string_view name) const {
  if (!templates_fs_) return templates::Asset(name);
  std::string clean = NormalizeAbsPath(name);
  if (auto builtin = PendingBuiltin(clean)) return std::string(*builtin);
  return Overlay()->ReadFile(clean);
}

std::string Config::MustAsset(std::string_view name) const {
  auto r = Asset(name);
  if (!r)
    templates::Panic(
        Error::WithStack("asset: Asset(" + std::string(name) + "): " + r.error().Text()));
  return std::move(*r);
}

Result<std::vector<std::string>> Config::AssetDir(std::string_view name) const {
  if (!templates_fs_) return templates::AssetDir(name);
  auto entries = Overlay()->ReadDir(NormalizeAbsPath(name));
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (auto& e : *entries) out.push_back(std::move(e.name));
  return out;
}

Result<FileInfo> Config::AssetInfo(std::string_view name) const {
  if (!templates_fs_) return templates::AssetInfo(name);
  return Overlay()->Stat(NormalizeAbsPath(name));
}

std::vector<std::string> Config::AssetNames() const {
  if (!templates_fs_) return templates::AssetNames();
  std::vector<std::string> out;
  Error err = Overlay()->Walk("/", [&](const std::string& path, const FileInfo& info) -> Error {
    if (!info.is_dir) out.push_back(path.substr(1));
    return {};
  });
  if (err) templates::Panic(err);
  return out;
}

// ---- loading the overlay ----

Error Config::LoadBuiltinAssets() {
  MemFs& fs = *templates_fs_;
  for (const auto& name : templates::AssetNames()) {
    auto content = templates::AssetView(name);
    Error e = content ? WriteFileOverride(fs, NormalizeAbsPath(name), *content, kFileMode)
                      : Error::New("Asset " + name + " not found");
    if (e) return Errorf("Error loading built-in templates: %v", e);
  }
  return {};
}

Error Config::LoadAssets(const std::string& extension_dir) {
  // 1. The built-in files, over whatever replaced them (nothing to do while they are still to
  // be written).
  bool pending;
  {
    std::lock_guard lock(overlay_mu_);
    pending = overlay_pending_;
  }
  if (!pending) {
    if (Error e = LoadBuiltinAssets()) return e;
  }
  // 2. Extension archives, in name order.
  if (!extension_dir.empty()) {
    uint64_t budget;
    {
      std::unique_lock lock(mu_);
      extensions_sha256_.emplace();
      budget = extension_limit_;
    }
    auto fail = [&](const Error& e) {
      return Errorf("Error loading templates from extension tarballs in %q: %v", extension_dir, e);
    };
    auto exists = internal::HostExists(extension_dir);
    if (!exists) return fail(exists.error());
    if (*exists) {
      lib::fs::UniqueDir d(::opendir(extension_dir.c_str()));
      if (!d) return fail(Error::FromErrno(errno, "open", extension_dir));
      std::vector<std::string> names;
      while (struct dirent* ent = ::readdir(d.get())) {
        std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      d.reset();
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        std::string path = extension_dir + "/" + n;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (!HasSuffix(n, ".tar.gz") && !HasSuffix(n, ".tgz")) continue;
        std::string digest;
        if (Error e = LoadExtensionArchive(path, &digest, &budget)) return fail(e);
        std::unique_lock lock(mu_);
        (*extensions_sha256_)[n] = digest;
      }
    }
  }
  // 3. Inline extensions, in key order, with the values as they stand now (not expanded).
  for (const auto& key : GetSortedKeys("extensions")) {
    std::string path = CleanPath(GetString("extensions." + key + ".path"));
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (path.empty() || path == "." || path == "templates/default.yaml") continue;
    auto clean = BoundedName(path);
    if (!clean) {
      return Errorf(
          "Error loading and saving template %q from configuration: extensions.%s.path: %v",
          Shown(path), key, clean.error());
    }
    std::string content = GetString("extensions." + key + ".content");
    if (Error e = WriteFileOverride(*Overlay(), *clean, content, kFileMode)) {
      return Errorf("Error loading and saving template %q from configuration: %v", path, e);
    }
  }
  return {};
}

Error Config::LoadExtensionArchive(const std::string& path, std::string* digest, uint64_t* budget) {
  // Opening does not wait for the writer of a named pipe; anything but a regular file of at
  // most kMaxConfigFileBytes is refused before it is read.
  const lib::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Error::FromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Errorf("%s: not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    return Errorf("%s: larger than the limit of %d bytes", path,
                  static_cast<long long>(kMaxConfigFileBytes));
  }

  lib::tgz::Reader reader(lib::tgz::FdReader(fd.Get()),
                          {.max_inflated = *budget, .max_entries = kMaxExtensionEntries});
  if (Error e = reader.Open()) {
    return Errorf("Cannot process file %q as gzip encoded while loading template overrides: %v",
                  path, e);
  }
  auto tar_error = [&](const Error& cause) {
    if (reader.byte_bound_reached()) {
      return Errorf(
          "Extension archive %q unpacks to more than the %d bytes allowed for all extension "
          "archives",
          path, static_cast<long long>(extension_limit_));
    }
    return Errorf("Cannot process file %q as tar.gz encoded while loading template overrides: %v",
                  path, cause);
  };

  MemFs& fs = *Overlay();
  auto buf = std::make_unique<char[]>(kChunk);
  // The archive's default layer, as extracting the archive would leave it: an archive updated
  // with tar -r or -u holds a member once per update, and the last one is the file.
  std::optional<std::string> defaults_name;
  std::string defaults_content;
  while (true) {
    auto entry = reader.Next();
    if (!entry) return tar_error(entry.error());
    if (!*entry) break;
    if ((*entry)->typeflag != '0') continue;
    // Names are taken as the overlay takes every name: made absolute and cleaned, a ".." never
    // climbing above the top ("/templates/x" and "a/../../templates/x" are "/templates/x").
    const std::string& name = (*entry)->name;
    auto bounded = BoundedName(name);
    if (!bounded) {
      return Errorf("Extension archive %q holds the regular file %q: %v", path, Shown(name),
                    bounded.error());
    }
    const std::string& clean = *bounded;
    if (clean == "/") {
      return Errorf("Extension archive %q holds the regular file %q, whose name names no file",
                    path, name);
    }
    const bool defaults = clean == "/templates/default.yaml";
    if (defaults) {
      defaults_name = name;
      defaults_content.clear();
    } else if (Error e = WriteFileOverride(fs, clean, "", kFileMode)) {
      return e;
    }
    while (true) {
      auto n = reader.Read(buf.get(), kChunk);
      if (!n) return tar_error(n.error());
      if (*n == 0) break;
      if (defaults) {
        defaults_content.append(buf.get(), *n);
      } else if (Error e = fs.Append(clean, std::string_view(buf.get(), *n))) {
        return e;
      }
    }
    if (!defaults) {
      if (Error e = fs.Chmod(clean, kFileMode)) return e;
    }
  }
  // The archive's default layer is merged, never written over the built-in defaults.
  if (defaults_name) {
    if (Error e = MergeYaml(defaults_content)) return Errorf("%s: %s: %v", path, *defaults_name, e);
  }
  auto d = reader.Finish();
  if (!d) return d.error();
  *digest = std::move(*d);
  *budget -= std::min<uint64_t>(*budget, reader.inflated());
  return {};
}

}  // namespace tolvo::config
