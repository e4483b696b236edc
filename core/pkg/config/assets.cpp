// The template overlay: built-in files, extension archives and inline extensions.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/pkg/config/config.h"
#include "core/pkg/config/internal.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"
#include "lib/lazylib/archive.h"

namespace tolvo::config {

namespace {

using lib::gofmt::Errorf;

constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;
constexpr size_t kChunk = 64 * 1024;

std::string ParentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

Error MkdirAllOverride(MemFs& fs, std::string_view dir, uint32_t mode) {
  std::string clean = NormalizeAbsPath(dir);
  if (clean == "/") return {};
  if (fs.Exists(clean)) {
    if (fs.IsDir(clean)) return {};
    // A file stands where a directory is needed: the directory replaces it.
    if (Error e = fs.RemoveAll(clean)) return e;
  }
  if (Error e = MkdirAllOverride(fs, ParentOf(clean), mode)) return e;
  return fs.Mkdir(clean, mode);
}

Error WriteFileOverride(MemFs& fs, std::string_view name, std::string_view data, uint32_t mode) {
  std::string clean = NormalizeAbsPath(name);
  if (Error e = MkdirAllOverride(fs, ParentOf(clean), kDirMode)) return e;
  return fs.WriteFile(clean, data, mode);
}

// True when a name taken from an archive would leave the archive's tree: it is absolute, or a
// ".." climbs above the top ("a/../../x"). A ".." that stays inside ("templates/y/../x") is
// cleaned away like a "." or a doubled slash.
bool EscapesTree(std::string_view name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t depth = 0;
  size_t i = 0;
  while (i <= name.size()) {
    size_t slash = name.find('/', i);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view elem = name.substr(i, slash - i);
    if (elem == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
    i = slash + 1;
  }
  return false;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Streams a gzip file (every member, as Go's reader does) while every raw byte read goes into a
// SHA-256 digest; libarchive reads the inflated bytes as a tar stream.
class GzipSource {
 public:
  GzipSource(int fd, uint64_t limit) : fd_(fd), limit_(limit) { std::memset(&z_, 0, sizeof z_); }
  ~GzipSource() {
    if (z_init_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Reads and checks the first member's header; the error is Go's text.
  Error Open() {
    while (in_len_ < 10) {
      Result<size_t> n = ReadRaw();
      if (!n) return n.error();
      if (*n == 0) break;
    }
    if (in_len_ == 0) return Error::New("EOF");
    if (in_len_ < 10) return Error::New("unexpected EOF");
    if (static_cast<unsigned char>(in_[in_pos_]) != 0x1f ||
        static_cast<unsigned char>(in_[in_pos_ + 1]) != 0x8b ||
        static_cast<unsigned char>(in_[in_pos_ + 2]) != 8) {
      return Error::New("gzip: invalid header");
    }
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return Error::New("gzip: cannot start the decompressor");
    z_init_ = true;
    return {};
  }

  // Up to kChunk inflated bytes into out; 0 at the end of the last member.
  Result<size_t> Inflate(char* out) {
    if (done_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = kChunk;
    while (z_.avail_out == kChunk) {
      if (in_pos_ == in_len_) {
        Result<size_t> n = ReadRaw();
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(Error::New("unexpected EOF"));
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_ + in_pos_);
      z_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_pos_ = in_len_ - z_.avail_in;
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else ends the stream.
        if (in_pos_ == in_len_) {
          Result<size_t> n = ReadRaw();
          if (!n) return Fail(n.error());
        }
        if (in_len_ - in_pos_ >= 2 && static_cast<unsigned char>(in_[in_pos_]) == 0x1f &&
            static_cast<unsigned char>(in_[in_pos_ + 1]) == 0x8b) {
          inflateReset(&z_);
          continue;
        }
        done_ = true;
        break;
      }
      if (rc == Z_DATA_ERROR)
        return Fail(
            Error::New(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data")));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Error::New("gzip: decompression failed"));
    }
    size_t n = kChunk - z_.avail_out;
    inflated_ += n;
    if (inflated_ > limit_) {
      limit_exceeded_ = true;
      return Fail(Error::New("size limit exceeded"));
    }
    return n;
  }

  // Reads the rest of the file so that the digest covers every byte; returns the hex digest.
  Result<std::string> Finish() {
    while (true) {
      in_pos_ = in_len_ = 0;
      Result<size_t> n = ReadRaw(512);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    return lib::digest::HexEncode(sha_.Final());
  }

  bool limit_exceeded() const { return limit_exceeded_; }
  uint64_t inflated() const { return inflated_; }

 private:
  // Appends up to max raw bytes to the input buffer (compacting it first).
  Result<size_t> ReadRaw(size_t max = sizeof(in_)) {
    if (in_pos_ > 0) {
      std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
      in_len_ -= in_pos_;
      in_pos_ = 0;
    }
    size_t room = std::min(max, sizeof(in_) - in_len_);
    if (room == 0) return size_t{0};
    ssize_t n;
    do {
      n = ::read(fd_, in_ + in_len_, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::FromErrno(errno, "read"));
    sha_.Update(in_ + in_len_, static_cast<size_t>(n));
    in_len_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }

  int fd_;
  uint64_t limit_;
  uint64_t inflated_ = 0;
  bool limit_exceeded_ = false;
  lib::digest::Sha256 sha_;
  z_stream z_;
  bool z_init_ = false;
  bool done_ = false;
  char in_[kChunk];
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
};

struct ReadContext {
  GzipSource* source;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kChunk);
  Error err;
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) {
  auto* ctx = static_cast<ReadContext*>(data);
  Result<size_t> n = ctx->source->Inflate(ctx->buf.get());
  if (!n) {
    ctx->err = n.error();
    archive_set_error(a, -1, "%s", n.error().Text().c_str());
    return -1;
  }
  *out = ctx->buf.get();
  return static_cast<la_ssize_t>(*n);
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
    Error e = content ? WriteFileOverride(fs, name, *content, kFileMode)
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
    std::string content = GetString("extensions." + key + ".content");
    if (Error e = WriteFileOverride(*Overlay(), path, content, kFileMode)) {
      return Errorf("Error loading and saving template %q from configuration: %v", path, e);
    }
  }
  return {};
}

Error Config::LoadExtensionArchive(const std::string& path, std::string* digest, uint64_t* budget) {
  const lib::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open", path);

  auto source = std::make_unique<GzipSource>(fd.Get(), *budget);
  if (Error e = source->Open()) {
    return Errorf("Cannot process file %q as gzip encoded while loading template overrides: %v",
                  path, e);
  }
  auto too_big = [&] {
    return Errorf(
        "Extension archive %q unpacks to more than the %d bytes allowed for all extension archives",
        path, static_cast<long long>(extension_limit_));
  };
  auto tar_error = [&](struct archive* a, const ReadContext& ctx) {
    if (source->limit_exceeded()) return too_big();
    Error cause = ctx.err ? ctx.err
                          : Error::New(archive_error_string(a) != nullptr ? archive_error_string(a)
                                                                          : "unexpected EOF");
    return Errorf("Cannot process file %q as tar.gz encoded while loading template overrides: %v",
                  path, cause);
  };

  ReadContext ctx{source.get()};
  lib::lazylib::ArchiveReaderPtr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &ctx, nullptr, ReadCallback, nullptr) != ARCHIVE_OK)
    return tar_error(a.get(), ctx);

  MemFs& fs = *Overlay();
  auto buf = std::make_unique<char[]>(kChunk);
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return tar_error(a.get(), ctx);
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    if (EscapesTree(name)) {
      return Errorf("Extension archive %q holds the entry %q, whose name leaves the archive's tree",
                    path, name);
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      continue;
    std::string clean = NormalizeAbsPath(name);
    const bool defaults = clean == "/templates/default.yaml";
    if (!defaults) {
      if (Error e = MkdirAllOverride(fs, ParentOf(clean), kDirMode)) return e;
      if (Error e = fs.WriteFile(clean, "", kFileMode)) return e;
    }
    std::string content;
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf.get(), kChunk);
      if (n < 0) return tar_error(a.get(), ctx);
      if (n == 0) break;
      if (defaults) {
        content.append(buf.get(), static_cast<size_t>(n));
      } else if (Error e = fs.Append(clean, std::string_view(buf.get(), static_cast<size_t>(n)))) {
        return e;
      }
    }
    if (defaults) {
      // The archive's default layer is merged, never written over the built-in defaults.
      if (Error e = MergeYaml(content)) return e;
    } else if (Error e = fs.Chmod(clean, kFileMode)) {
      return e;
    }
  }
  auto d = source->Finish();
  if (!d) return d.error();
  *digest = std::move(*d);
  *budget -= std::min<uint64_t>(*budget, source->inflated());
  return {};
}

}  // namespace tolvo::config
