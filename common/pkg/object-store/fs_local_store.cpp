#include "common/pkg/object-store/fs_local_store.h"
#include "lib/digest/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/fs/fd.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

namespace {

constexpr std::string_view kTmpPrefix = "~tmp";
// The longest file name element (NAME_MAX of Linux file systems).
constexpr size_t kMaxNameElement = 255;

TimePoint ToTimePoint(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

struct timespec ToTimespec(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Reads a regular file; anything else (a FIFO, a device, a socket) reads as not-exist, so that a
// stray special file can neither block a reader nor feed it without end.
Result<std::string> ReadWholeFile(const std::string& path, size_t size_hint) {
  lib::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ErrNotExist());
  std::string out;
  out.reserve(size_hint);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when an element of the name is longer than a file name may be: no such file can exist.
bool HasOverlongElement(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end - start > kMaxNameElement) return true;
    start = end + 1;
  }
  return false;
}

int64_t Nanoseconds(const struct timespec& ts) {
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

FileCache& FileCache::Default() {
  static FileCache cache;
  return cache;
}

bool FileCache::ChangedRecently(const DirListing::Stamp& stamp) const {
  const auto now = (clock_ != nullptr ? *clock_ : lib::clock::DefaultClock()).Now();
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t margin = std::chrono::nanoseconds(kRecentChange).count();
  return std::max(stamp.mtime_ns, stamp.ctime_ns) > now_ns - margin;
}

lib::clock::SteadyTime FileCache::Now() const {
  return (clock_ != nullptr ? *clock_ : lib::clock::DefaultClock()).SteadyNow();
}

size_t FileCache::size() const {
  std::shared_lock lock(mu_);
  return files_.size();
}

void FileCache::Drop(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::unique_lock lock(mu_);
  ++drops_;
  files_.erase(path);
  if (slash != std::string::npos) dirs_.erase(path.substr(0, slash));
}

FileCache::DirListingPtr FileCache::Listing(const std::string& dir) const {
  std::shared_lock lock(mu_);
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? nullptr : it->second;
}

void FileCache::KeepListing(const std::string& dir, DirListingPtr listing) {
  std::unique_lock lock(mu_);
  dirs_[dir] = std::move(listing);
}

Result<FileCache::EntryPtr> FileCache::Get(const std::string& path, bool check_now) {
  EntryPtr entry;
  {
    std::shared_lock lock(mu_);
    auto it = files_.find(path);
    if (it != files_.end()) entry = it->second;
  }
  const auto now = Now();
  if (!entry || entry->cache_deadline < now) return Reload(path, nullptr, now);
  if (!check_now && entry->stat_deadline > now) return entry;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Reload(path, nullptr, now);
  Stat s{!S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size), ToTimePoint(st.st_mtim), st.st_dev,
         st.st_ino};
  if (s.not_file || s.size != static_cast<int64_t>(entry->content->size()) ||
      s.mod_time != entry->mod_time || s.dev != entry->dev || s.ino != entry->ino) {
    return Reload(path, &s, now);
  }
  // Unchanged: the next check is due kStatInterval from now, so that the lookups in between
  // are served from memory again (entries are immutable: a copy with the new time replaces it,
  // unless the entry was replaced or dropped meanwhile).
  auto checked = std::make_shared<Entry>(*entry);
  checked->stat_deadline = std::min(now + kStatInterval, entry->cache_deadline);
  EntryPtr published = std::move(checked);
  std::unique_lock lock(mu_);
  if (auto it = files_.find(path); it != files_.end() && it->second == entry)
    it->second = published;
  return published;
}

bool FileCache::Fresh(const std::string& path) const {
  const auto now = Now();
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  return it != files_.end() && it->second->cache_deadline >= now && it->second->stat_deadline > now;
}

Result<FileCache::EntryPtr> FileCache::Reload(const std::string& given_path, const Stat* given,
                                              lib::clock::SteadyTime now) {
  // Its own copy: the caller's may be a buffer that a read within LoadSeam would reuse.
  const std::string path = given_path;
  EntryPtr previous;
  uint64_t drops = 0;
  {
    // The old entry goes (and its directory's listing), as a drop would, without counting as
    // one: loads of other paths under way still keep theirs.
    const auto slash = path.find_last_of('/');
    std::unique_lock lock(mu_);
    if (auto it = files_.find(path); it != files_.end()) {
      previous = std::move(it->second);
      files_.erase(it);
    }
    if (slash != std::string::npos) dirs_.erase(path.substr(0, slash));
    drops = drops_;
  }
  Stat s;
  if (given != nullptr) {
    s = *given;
  } else {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
    s = Stat{!S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size), ToTimePoint(st.st_mtim),
             st.st_dev, st.st_ino};
  }
  if (s.not_file) return Fail(ErrNotExist());
  auto content = ReadWholeFile(path, static_cast<size_t>(s.size));
  if (!content) return Fail(content.error());
  auto e = std::make_shared<Entry>();
  e->cache_deadline = now + kContentLifetime;
  e->stat_deadline = now + kStatInterval;
  e->mod_time = s.mod_time;
  e->dev = s.dev;
  e->ino = s.ino;
  if (previous && *previous->content == *content) {
    // The same bytes as before: keep the buffer (readers that still hold it share it with the
    // new entry) and its digest.
    e->sha256 = previous->sha256;
    e->content = previous->content;
  } else {
    e->sha256 = lib::digest::Sha256Hex(*content);
    e->content = std::make_shared<const std::string>(std::move(*content));
  }
  if (LoadSeam) LoadSeam(path);
  EntryPtr published = std::move(e);
  std::unique_lock lock(mu_);
  // A drop since the load began may be a write this load did not see: its entry is not kept
  // (the caller still gets what it read, as any read that overlaps a write may).
  if (drops_ == drops) files_[path] = published;
  return published;
}

std::string FSLocalStore::PathOf(std::string_view name) const {
  std::string p;
  PathInto(name, p);
  return p;
}

void FSLocalStore::PathInto(std::string_view name, std::string& p) const {
  p.assign(BaseDir);
  if (!name.empty()) {
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
  }
  // Go's filepath.Join drops a trailing slash.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
}

const std::string& FSLocalStore::LookupPath(std::string_view name) const {
  thread_local std::string path;
  PathInto(name, path);
  return path;
}

ObjectInfo FSLocalStore::InfoOf(std::string_view name, const FileCache::Entry& e) const {
  ObjectInfo info;
  info.Name = std::string(name);
  info.Size = static_cast<int64_t>(e.content->size());
  info.ModTime = e.mod_time;
  info.SHA256hash = e.sha256;
  info.ETag = e.sha256;
  return info;
}

Result<lib::fs::AtomicFile> FSLocalStore::WriteTemporary(std::string_view name,
                                                         const std::string& content,
                                                         TimePoint mod_time) {
  auto file = lib::fs::AtomicFile::Create(
      PathOf(name), {.mode = 0600, .dir_mode = 0700, .temp_prefix = std::string(kTmpPrefix)});
  if (!file) return Fail(file.error());
  if (auto e = file->Write(content)) return Fail(e);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = ToTimespec(mod_time);
  if (::futimens(file->fd(), times) != 0)
    return Fail(Error::FromErrno(errno, "chtimes", file->temp_path()));
  return file;
}

Error FSLocalStore::RootError() const {
  struct stat st;
  if (::stat(BaseDir.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      return Error::New(lib::gofmt::Sprintf(
          "The secret store directory %q is missing (an unmounted or moved directory?)", BaseDir));
    }
    return Error::FromErrno(e, "stat", BaseDir);
  }
  if (!S_ISDIR(st.st_mode))
    return Error::New(lib::gofmt::Sprintf("The secret store directory %q is not a directory", BaseDir));
  return {};
}

Error FSLocalStore::WriteFileAtomically(std::string_view name, const std::string& content,
                                        TimePoint mod_time) {
  auto file = WriteTemporary(name, content, mod_time);
  if (!file) return file.error();
  return file->Commit();
}

std::vector<Error> FSLocalStore::PutObjects(std::vector<PutRequest> puts) {
  std::vector<Error> errs(puts.size());
  if (Error root = RootError()) {
    std::fill(errs.begin(), errs.end(), root);
    return errs;
  }
  // Each temporary is written, synced and closed before a worker takes the next one, so a
  // batch holds at most kPutWorkers descriptors open whatever its size; the renames and one
  // sync per directory follow together (CommitAll).
  std::vector<std::optional<lib::fs::AtomicFile>> written(puts.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < puts.size();) {
      if ((errs[i] = Admits(puts[i].name))) continue;
      auto file = WriteTemporary(puts[i].name, puts[i].content, puts[i].mod_time);
      if (!file) {
        errs[i] = file.error();
        continue;
      }
      if ((errs[i] = file->Sync())) continue;
      written[i].emplace(std::move(*file));
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(kPutWorkers, puts.size());
    for (size_t w = 1; w < n; ++w) workers.emplace_back(work);
    work();
  }
  std::vector<lib::fs::AtomicFile> files;
  std::vector<size_t> placed;  // the request of each file
  files.reserve(puts.size());
  for (size_t i = 0; i < puts.size(); ++i) {
    if (!written[i]) continue;
    files.push_back(std::move(*written[i]));
    written[i].reset();
    placed.push_back(i);
  }
  auto committed = lib::fs::CommitAll(files, CommitSeam);
  for (size_t k = 0; k < placed.size(); ++k) {
    errs[placed[k]] = committed[k];
    cache_->Drop(PathOf(puts[placed[k]].name));
  }
  return errs;
}

Error FSLocalStore::Admits(std::string_view name) const {
  if (auto e = IsValidObjectName(name)) return e;
  if (IsTemporaryName(name)) return ErrTemporaryName();
  if (HasOverlongElement(name)) return ErrOverlongElement();
  return {};
}

const Error& FSLocalStore::ErrOverlongElement() {
  static const Error* const err = new Error(Error::New(
      "Path error: a name element is longer than " + std::to_string(kMaxNameElement) + " bytes"));
  return *err;
}

Error FSLocalStore::PutObject(std::string_view name, std::string content, TimePoint mod_time) {
  if (auto e = Admits(name)) return e;
  if (auto e = RootError()) return e;
  if (auto e = WriteFileAtomically(name, content, mod_time)) return e;
  cache_->Drop(PathOf(name));
  return {};
}

Error FSLocalStore::DeleteObject(std::string_view name) {
  if (auto e = IsValidObjectName(name)) return e;
  const std::string path = PathOf(name);
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    if (::rmdir(path.c_str()) != 0) {
      if (errno != ENOTDIR) e = errno;
      if (Error root = RootError()) return root;
      return Error::FromErrno(e, "remove", path);
    }
  }
  cache_->Drop(path);
  return {};
}

GetResult FSLocalStore::GetObjectIfModified(std::string_view name, std::string_view etag) {
  if (auto e = IsValidRelPath(name)) return {std::nullopt, {}, e};
  if (IsTemporaryName(name) || HasOverlongElement(name))
    return {std::nullopt, {}, Missing(ErrNotExist())};
  auto entry = cache_->Get(PathOf(name));
  if (!entry) return {std::nullopt, {}, Missing(entry.error())};
  if (!etag.empty() && etag == (*entry)->sha256) return {};
  return {InfoOf(name, **entry), *(*entry)->content, {}};
}

SharedGetResult FSLocalStore::GetObjectShared(std::string_view name) {
  if (auto e = IsValidRelPath(name)) return {nullptr, nullptr, e};
  if (IsTemporaryName(name) || HasOverlongElement(name))
    return {nullptr, nullptr, Missing(ErrNotExist())};
  auto entry = cache_->Get(LookupPath(name));
  if (!entry) return {nullptr, nullptr, Missing(entry.error())};
  // The info of the last entry this thread served, under the same name, is the same: reads of
  // one object get it again rather than a copy of its texts each. The entry is known by its
  // control block, which a weak reference keeps from being reused (nor does it keep the
  // entry's content).
  struct LastInfo {
    std::weak_ptr<const FileCache::Entry> entry;
    std::shared_ptr<const ObjectInfo> info;
  };
  thread_local LastInfo last;
  const FileCache::EntryPtr& e = *entry;
  if (!last.info || last.entry.owner_before(e) || e.owner_before(last.entry) ||
      last.info->Name != name) {
    last.info = std::make_shared<const ObjectInfo>(InfoOf(name, *e));
    last.entry = e;
  }
  return {last.info, e->content, {}};
}

bool FSLocalStore::ReadsFromMemory(std::string_view name) const {
  return !IsValidRelPath(name) && !IsTemporaryName(name) && cache_->Fresh(LookupPath(name));
}

InfoResult FSLocalStore::GetObjectInfo(std::string_view name) {
  if (auto e = IsValidRelPath(name)) return {std::nullopt, e};
  if (IsTemporaryName(name) || HasOverlongElement(name))
    return {std::nullopt, Missing(ErrNotExist())};
  auto entry = cache_->Get(PathOf(name));
  if (!entry) return {std::nullopt, Missing(entry.error())};
  return {InfoOf(name, **entry), {}};
}

Error FSLocalStore::Missing(Error err) const {
  if (!err) return err;
  if (Error root = RootError()) return root;
  return err;
}

ListResult FSLocalStore::ListObjects(std::string_view prefix) {
  if (auto e = IsValidRelPath(prefix)) return {{}, e};
  if (auto e = RootError()) return {{}, e};
  // Walk only the directory the prefix lies in, when every element of it is a real directory:
  // the names and their order are those of a walk of the whole base directory.
  std::string sub;
  if (auto slash = prefix.rfind('/'); slash != std::string_view::npos) {
    sub = std::string(prefix.substr(0, slash));
    std::string path = BaseDir;
    size_t start = 0;
    while (start <= sub.size()) {
      size_t end = sub.find('/', start);
      if (end == std::string::npos) end = sub.size();
      path += "/" + sub.substr(start, end - start);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        sub.clear();
        break;
      }
      if (!S_ISDIR(st.st_mode)) {
        sub.clear();
        break;
      }
      start = end + 1;
    }
  }
  // The root is resolved through links; a directory under it that is missing, or not a
  // directory, lists as empty.
  const std::string root = sub.empty() ? BaseDir : PathOf(sub);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {};
    return {{}, Error::FromErrno(e, "stat", root)};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  lib::fs::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {};
    return {{}, Error::FromErrno(e, "open", root)};
  }
  std::string shown = root;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  ListResult r;
  if (auto e =
          ListDirectory(std::move(fd), shown, sub.empty() ? std::string() : sub + "/", prefix, r))
    return {{}, e};
  return r;
}

// Lists the directory open at fd (which it takes over) depth first, each directory's entries in
// name order, a subdirectory's objects at its place. `rel` is the directory's name in the store
// ("" or ending in "/").
Error FSLocalStore::ListDirectory(lib::fs::UniqueFd fd, const std::string& path,
                                  const std::string& rel, std::string_view prefix,
                                  ListResult& out) {
  using Kind = util::DirEntry::Kind;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  const FileCache::DirListing::Stamp stamp{st.st_dev, st.st_ino, Nanoseconds(st.st_mtim),
                                           Nanoseconds(st.st_ctim)};
  const bool recent = cache_->ChangedRecently(stamp);
  const auto now = cache_->Now();
  // Served from the kept listing while the directory's times are unchanged and every kept
  // entry is within its content lifetime.
  FileCache::DirListingPtr kept = recent ? nullptr : cache_->Listing(path);
  if (kept && kept->stamp == stamp) {
    for (const auto& item : kept->items) {
      if (item.entry && item.entry->cache_deadline < now) {
        kept = nullptr;
        break;
      }
    }
  } else {
    kept = nullptr;
  }
  std::shared_ptr<FileCache::DirListing> fresh;
  if (!kept) {
    auto entries = util::ReadDirEntries(fd.Get(), path);
    if (!entries) return entries.error();
    fresh = std::make_shared<FileCache::DirListing>();
    fresh->stamp = stamp;
    fresh->items.reserve(entries->size());
    for (auto& en : *entries) fresh->items.push_back({std::move(en.name), en.kind, nullptr});
  }
  const auto& items = kept ? kept->items : fresh->items;
  const bool keep = fresh && !recent;
  Error err;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    std::string name = rel + item.name;
    if (item.kind == Kind::kDirectory) {
      lib::fs::UniqueFd sub(
          ::openat(fd.Get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        err = Error::FromErrno(errno, "open", path + "/" + item.name);
        break;
      }
      err = ListDirectory(std::move(sub), path + "/" + item.name, name + "/", prefix, out);
      if (err) break;
      continue;
    }
    if (!name.starts_with(prefix) || IsTemporaryName(name)) continue;
    if (kept && item.entry) {
      out.objects.push_back(InfoOf(name, *item.entry));
      continue;
    }
    // A file that cannot be served as an object is left out (and reported), so that it does not
    // fail every listing of the store; one that went away since the walk is simply gone. While a
    // directory is checked, each regular file's size and time are compared even within the
    // first stat interval after its load, so that the kept listing holds no entry older than
    // the directory's times.
    const std::string file = PathOf(name);
    Error skip = IsValidRelPath(name);
    if (!skip) {
      auto entry = cache_->Get(file, /*check_now=*/keep && item.kind == Kind::kRegular);
      if (entry) {
        if (keep && item.kind == Kind::kRegular) fresh->items[i].entry = *entry;
        out.objects.push_back(InfoOf(name, **entry));
        continue;
      }
      if (IsNotExist(entry.error())) continue;
      skip = entry.error();
    }
    ReportSkippedObject(
        file, lib::gofmt::Sprintf("Object store listing skips the file %q: %v", file, skip.Text()));
  }
  fd.Reset();
  if (!err && keep) cache_->KeepListing(path, std::move(fresh));
  return err;
}

}  // namespace tolvo::objectstore
