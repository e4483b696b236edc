#include "lib/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tolvo::lib::fs {

namespace {

constexpr size_t kReadPiece = 64 * 1024;
constexpr int kTempAttempts = 100;
// The longest file name (one path element) of Linux file systems.
constexpr size_t kMaxFileName = 255;
// Above this many remembered directories, those no file uses any more are forgotten.
constexpr size_t kHeldDirectories = 64;

Error Errno(std::string_view op, std::string_view path) {
  return Error::FromErrno(errno, op, path);
}

std::mutex g_observer_mu;
SyncObserver g_observer;

void Observe(std::string_view path, bool directory) {
  SyncObserver observer;
  {
    std::lock_guard<std::mutex> lock(g_observer_mu);
    observer = g_observer;
  }
  if (observer) observer(path, directory);
}

bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  // The parent first: skip trailing slashes, then the last element and the slashes before it.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error e = MkdirAll(path.substr(0, j - 1), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Lost a race with another creator, or the path ended in "/".
    if (IsDir(path, false)) return {};
    return Error::FromErrno(e, "mkdir", path);
  }
  return {};
}

std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ReadAll(int fd, std::string_view shown) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", shown));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Errno("open", path));
  return ReadAll(fd.Get(), path);
}

namespace {

std::string_view FileTypeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFIFO: return "named pipe";
    case S_IFSOCK: return "socket";
    case S_IFLNK: return "symbolic link";
    default: return "unknown file type";
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer. It changes nothing for
  // the regular files that are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Errno("open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Errno("stat", path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        Error::New(path + ": not a regular file (" + std::string(FileTypeName(st.st_mode)) + ")"));
  }
  auto too_large = [&] {
    return Error::New(path + ": larger than the limit of " + std::to_string(max_bytes) + " bytes")
        .WithKind(errors::kTooLarge);
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(too_large());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[kReadPiece];
  for (;;) {
    const uint64_t room = max_bytes - out.size() + 1;
    const ssize_t n =
        ::read(fd.Get(), buf, static_cast<size_t>(std::min<uint64_t>(room, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return Fail(too_large());
  }
  return out;
}

Error WriteAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", shown);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

SyncObserver SetSyncObserver(SyncObserver observer) {
  std::lock_guard<std::mutex> lock(g_observer_mu);
  return std::exchange(g_observer, std::move(observer));
}

Error SyncFd(int fd, std::string_view shown) {
  if (::fsync(fd) != 0) return Errno("sync", shown);
  Observe(shown, false);
  return {};
}

Error SyncDir(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Errno("open", dir);
  if (::fsync(dfd.Get()) != 0) return Errno("sync", dir);
  Observe(dir, true);
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Errno("open", path);
  Error err = WriteAll(fd.Get(), data, path);
  Error closed = fd.Close(path);
  return err ? err : closed;
}

AtomicFile::AtomicFile(std::string path, std::string dir, std::string temp, mode_t mode,
                       UniqueFd fd, std::shared_ptr<const UniqueFd> dir_fd)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      temp_(std::move(temp)),
      mode_(mode),
      fd_(std::move(fd)),
      dir_fd_(std::move(dir_fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      fd_(std::move(other.fd_)),
      lock_(std::move(other.lock_)),
      dir_fd_(std::move(other.dir_fd_)),
      dir_byte_(std::exchange(other.dir_byte_, std::nullopt)),
      synced_(other.synced_),
      done_(std::exchange(other.done_, true)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    dir_ = std::move(other.dir_);
    temp_ = std::move(other.temp_);
    mode_ = other.mode_;
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
    dir_fd_ = std::move(other.dir_fd_);
    dir_byte_ = std::exchange(other.dir_byte_, std::nullopt);
    synced_ = other.synced_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  if (done_) return;
  done_ = true;
  fd_.Reset();
  const auto slash = temp_.find_last_of('/');
  if (dir_fd_) {
    (void)::unlinkat(dir_fd_->Get(), temp_.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                     0);
  }
  lock_.Reset();
  UnlockDirByte();
  dir_fd_.reset();
}

namespace {

// The base name a temporary of the writer `pid` carries for the target's base name: shortened
// where the whole name would pass kMaxFileName (the counter and the process tell temporaries
// apart).
std::string TemporaryBase(std::string base, std::string_view prefix, uint64_t pid,
                          bool locked = true) {
  constexpr size_t kCounterDigits = 20;
  const size_t fixed = prefix.size() + (".tmp-" + std::to_string(pid) + "-").size() +
                       (locked ? 1 : 0) + kCounterDigits;
  if (fixed + base.size() > kMaxFileName) base.resize(fixed < kMaxFileName ? kMaxFileName - fixed : 0);
  return base;
}

// What the end of a temporary's name tells: where ".tmp-" begins, the writer's pid, and whether
// the writer locks it (".tmp-<pid>-l<n>"; a writer of an older version named it
// ".tmp-<pid>-<n>" and held no lock).
struct Shape {
  size_t at = 0;
  uint64_t pid = 0;
  bool locked = false;
};

// The shape of a name that ends in ".tmp-<pid>-<n>" or ".tmp-<pid>-l<n>"; none for other names.
std::optional<Shape> TemporaryShape(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = name.substr(at + 5);
  const size_t dash = tail.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size() || dash > 10)
    return std::nullopt;
  const bool locked = tail[dash + 1] == 'l';
  if (locked && dash + 2 == tail.size()) return std::nullopt;
  uint64_t pid = 0;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (i == dash || (locked && i == dash + 1)) continue;
    if (tail[i] < '0' || tail[i] > '9') return std::nullopt;
    if (i < dash) pid = pid * 10 + uint64_t(tail[i] - '0');
  }
  if (pid == 0 || pid > uint64_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return Shape{at, pid, locked};
}

// The shape of a temporary that AtomicFile made for the target's base name with the prefix
// ("<prefix><base>.tmp-<pid>-l<n>", or an older writer's "<prefix><base>.tmp-<pid>-<n>"); none
// when the name is no such temporary.
std::optional<Shape> TemporaryWriter(std::string_view name, std::string_view prefix,
                                     std::string_view base) {
  if (!name.starts_with(prefix)) return std::nullopt;
  auto shape = TemporaryShape(name);
  if (!shape || shape->at < prefix.size()) return std::nullopt;
  if (name.substr(prefix.size(), shape->at - prefix.size()) !=
      TemporaryBase(std::string(base), prefix, shape->pid, shape->locked))
    return std::nullopt;
  return shape;
}

struct flock WholeFile(short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end, however long
  return lk;
}

// The byte of a directory's lock range that stands for its temporary with the inode number (a
// file offset: a number past the largest one has none).
std::optional<off_t> InodeByte(ino_t ino) {
  if (ino >= ino_t(std::numeric_limits<off_t>::max())) return std::nullopt;
  return off_t(ino);
}

struct flock OneByte(short type, off_t at) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = at;
  lk.l_len = 1;
  return lk;
}

// Whether a writer holds the byte of the temporary's inode on the directory (dir_fd: any
// descriptor of it). Asked through a description of the directory opened here, so that the
// bytes this process's own writers hold on the shared descriptor are seen too.
bool InodeByteLocked(int dir_fd, ino_t ino) {
  const auto at = InodeByte(ino);
  if (!at) return false;
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return false;
  struct flock lk = OneByte(F_WRLCK, *at);
  return ::fcntl(own.Get(), F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
}

// Whether the writer of the temporary (the name in the directory open at dir_fd) is still at
// it. A writer holds an open file description lock on its temporary while it writes it (made
// with no mode bits, locked before its name appears), and the kernel drops the lock when the
// writer ends however it ends: whoever holds a lock writes still, in this PID namespace or
// another, and an unlocked temporary that was never synced (still no mode bits) is a dead
// writer's, whatever process has its pid now. A synced one (its mode set, its descriptor closed,
// waiting for its rename) and an older writer's temporary, which carries no lock, are a dead
// writer's when no process has their pid (a process we may not signal exists), unless its
// writer holds the byte of its inode on the directory (from the sync to the rename, see
// AtomicFile::Sync), which holds across PID namespaces too. A name that cannot be opened to ask
// is left as it is.
bool WriterAlive(int dir_fd, const std::string& name, const Shape& shape) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno != ENOENT;
  struct flock lk = WholeFile(F_RDLCK);
  if (::fcntl(fd.Get(), F_OFD_GETLK, &lk) != 0) return true;
  if (lk.l_type != F_UNLCK) return true;
  struct stat st {};
  if (shape.locked && ::fstat(fd.Get(), &st) == 0) {
    if (InodeByteLocked(dir_fd, st.st_ino)) return true;
    if ((st.st_mode & 07777) == 0) return false;
  }
  return ::kill(pid_t(shape.pid), 0) == 0 || errno != ESRCH;
}

// The names in the directory that have the shape of a temporary (".tmp-<digits>-<digits>" at
// their end), and how many names it holds; an unreadable directory gives none.
std::pair<std::vector<std::string>, size_t> TemporaryShapedNames(int dir_fd) {
  std::vector<std::string> out;
  size_t entries = 0;
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {out, 0};
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return {out, 0};
  (void)fd.Release();
  while (const struct dirent* e = ::readdir(d)) {
    ++entries;
    if (TemporaryShape(e->d_name)) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return {out, entries};
}

// When a write looks for what dead writers left: a directory of up to kAlwaysListed names is
// listed before every write; a larger one again once the writes since its last listing reach
// an eighth of its names, so that a writer filling a directory of thousands of files pays a
// few names per write, not the whole directory each time. A directory replaced at its path
// (another device or inode) is listed anew.
constexpr size_t kAlwaysListed = 256;
constexpr size_t kListedDirectories = 256;

struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  size_t entries = 0;
  size_t writes = 0;  // since the listing
};

// The temporaries to look at before a write in the directory: all of them when it is listed
// now, none otherwise.
std::vector<std::string> TemporariesToCheck(const std::string& dir, int dir_fd) {
  static std::mutex mu;
  static std::map<std::string, Listing> listings;
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return {};
  {
    std::lock_guard lock(mu);
    auto it = listings.find(dir);
    if (it != listings.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.entries > kAlwaysListed && ++it->second.writes * 8 < it->second.entries)
      return {};
  }
  auto [names, entries] = TemporaryShapedNames(dir_fd);
  std::lock_guard lock(mu);
  if (listings.size() >= kListedDirectories) listings.clear();
  listings[dir] = Listing{st.st_dev, st.st_ino, entries, 0};
  return std::move(names);
}

// Takes the writer's lock on the open temporary.
bool LockTemporary(int fd) {
  struct flock lk = WholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

// Makes the temporary `name` in the directory, locked by the time another writer can see its
// name: an unnamed file (O_TMPFILE) is locked, then linked under the name (which must be free).
// A file system without unnamed files, or a process without /proc, makes it by name and locks
// it at once. Invalid with errno set (EEXIST: the name is taken) on failure.
UniqueFd MakeLockedTemporary(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0));
  if (fd) {
    if (!LockTemporary(fd.Get())) return UniqueFd();
    const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return fd;
    if (errno == EEXIST) return UniqueFd();
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return UniqueFd();
  }
  fd.Reset(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!fd) return fd;
  if (!LockTemporary(fd.Get())) {
    const int err = errno;
    (void)::unlinkat(dir_fd, name, 0);
    errno = err;
    return UniqueFd();
  }
  return fd;
}

// A descriptor of the directory, shared by every AtomicFile made in it while any is alive: open
// for reading, so that it holds the writers' bytes (AtomicFile::Sync), or only as a place
// (O_PATH) where the directory may not be read. A directory that was moved or replaced since is
// opened anew: the one held is used only while the path still names it (same device and inode).
// Null with errno on failure.
std::shared_ptr<const UniqueFd> DirectoryHandle(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<const UniqueFd>> held;
  struct stat now {};
  if (::stat(dir.c_str(), &now) != 0) return nullptr;
  std::lock_guard lock(mu);
  if (auto fd = held[dir].lock()) {
    struct stat st {};
    if (::fstat(fd->Get(), &st) == 0 && st.st_dev == now.st_dev && st.st_ino == now.st_ino)
      return fd;
  }
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened && errno == EACCES)
    opened.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return nullptr;
  auto fd = std::make_shared<const UniqueFd>(std::move(opened));
  if (held.size() > kHeldDirectories) {
    std::erase_if(held, [](const auto& e) { return e.second.expired(); });
  }
  held[dir] = fd;
  return fd;
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& path, const AtomicFileOptions& options) {
  std::string dir = ParentDir(path);
  if (options.dir_mode) {
    if (Error e = MkdirAll(dir, *options.dir_mode)) return Fail(e);
  }
  const auto slash = path.find_last_of('/');
  const std::string full_base = slash == std::string::npos ? path : path.substr(slash + 1);
  const uint64_t pid = uint64_t(::getpid());
  const std::string base = TemporaryBase(full_base, options.temp_prefix, pid);
  const std::string suffix = ".tmp-" + std::to_string(pid) + "-l";
  const std::string stem = (dir == "/" ? "" : dir) + "/" + options.temp_prefix + base + suffix;
  auto dir_fd = DirectoryHandle(dir);
  if (!dir_fd) return Fail(Errno("open", path));
  // What a writer that died (killed, say) left of this target goes before the new one is made.
  for (const auto& name : TemporariesToCheck(dir, dir_fd->Get())) {
    auto writer = TemporaryWriter(name, options.temp_prefix, full_base);
    if (writer && !WriterAlive(dir_fd->Get(), name, *writer))
      (void)::unlinkat(dir_fd->Get(), name.c_str(), 0);
  }
  static std::atomic<uint64_t> counter{0};
  std::string temp;
  const size_t base_at = stem.size() - (options.temp_prefix.size() + base.size() + suffix.size());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp = stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // Made in the directory held, so the name Discard removes is the one made here.
    UniqueFd fd = MakeLockedTemporary(dir_fd->Get(), temp.c_str() + base_at);
    if (fd) {
      return AtomicFile(path, std::move(dir), std::move(temp), options.mode & 07777, std::move(fd),
                        std::move(dir_fd));
    }
    if (errno == ENOLCK || errno == EINVAL) return Fail(Errno("lock", path));
    if (errno != EEXIST) return Fail(Errno("open", path));
  }
  return Fail(Error::FromErrno(EEXIST, "open", path));
}

Error RemoveTemporaries(const std::string& path, bool only_stale, std::string_view temp_prefix) {
  const std::string dir = ParentDir(path);
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return {};
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? Error() : Errno("open", dir);
  const int dir_fd = fd.Get();
  Error first;
  for (const auto& name : TemporaryShapedNames(dir_fd).first) {
    auto writer = TemporaryWriter(name, temp_prefix, base);
    if (!writer || (only_stale && WriterAlive(dir_fd, name, *writer))) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && !first)
      first = Errno("remove", dir + "/" + name);
  }
  return first;
}

bool IsTemporaryOf(std::string_view name, std::string_view target_base,
                   std::string_view temp_prefix) {
  return !target_base.empty() && TemporaryWriter(name, temp_prefix, target_base).has_value();
}

Error AtomicFile::Write(std::string_view data) {
  if (!fd_) return Error::FromErrno(EBADF, "write", path_);
  return WriteAll(fd_.Get(), data, path_);
}

Error AtomicFile::Sync() {
  if (synced_) return {};
  if (!fd_) return Error::FromErrno(EBADF, "sync", path_);
  if (::fchmod(fd_.Get(), mode_) != 0) return Errno("chmod", path_);
  // The error names the target, so that a fault that lasts reads the same every time; the
  // observer sees the temporary name the content is synced under.
  if (::fsync(fd_.Get()) != 0) return Errno("sync", path_);
  Observe(temp_, false);
  // The file is complete: from here on its mode (no longer 0) tells so, and the lock on it goes
  // with its descriptor, so that a batch of synced files holds no descriptor each. Until the
  // rename the writer holds instead the byte of the temporary's inode on the directory's shared
  // descriptor (one for all the files of a directory); where the directory cannot hold it (no
  // lock there, opened only as a place) the pid in the name tells. A file that is to have no
  // mode bits at all keeps its lock, on a second descriptor of the same open file, until the
  // rename.
  if (mode_ == 0) {
    lock_.Reset(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_) return Errno("sync", path_);
  } else {
    LockDirByte();
  }
  if (Error e = fd_.Close(path_)) return e;
  synced_ = true;
  return {};
}

Error AtomicFile::Rename() {
  if (done_) return Error::FromErrno(EBADF, "rename", path_);
  Error err = Sync();
  if (!err && ::rename(temp_.c_str(), path_.c_str()) != 0)
    err = Error::FromErrno(errno, "rename", path_);
  if (err) {
    Discard();
    return err;
  }
  done_ = true;
  lock_.Reset();
  UnlockDirByte();
  return {};
}

void AtomicFile::LockDirByte() {
  struct stat st {};
  if (!dir_fd_ || ::fstat(fd_.Get(), &st) != 0) return;
  const auto at = InodeByte(st.st_ino);
  if (!at) return;
  struct flock lk = OneByte(F_RDLCK, *at);
  if (::fcntl(dir_fd_->Get(), F_OFD_SETLK, &lk) == 0) dir_byte_ = *at;
}

void AtomicFile::UnlockDirByte() {
  if (!dir_byte_ || !dir_fd_) return;
  struct flock lk = OneByte(F_UNLCK, *dir_byte_);
  (void)::fcntl(dir_fd_->Get(), F_OFD_SETLK, &lk);
  dir_byte_.reset();
}

namespace {

// Makes the renames in a directory durable. The new files are in place already: a directory
// that cannot be synced is not reported as a failed replacement.
void SyncDirectory(const std::string& dir) { (void)SyncDir(dir); }

}  // namespace

Error AtomicFile::Commit() {
  if (Error e = Rename()) return e;
  SyncDirectory(dir_);
  return {};
}

Error AtomicFile::CommitNoReplace() {
  if (done_) return Error::FromErrno(EBADF, "rename", path_);
  auto fail = [this](int err) {
    Discard();
    return Error::FromErrno(err, "rename", path_);
  };
  if (Error e = Sync()) {
    Discard();
    return e;
  }
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
    done_ = true;
    lock_.Reset();
    UnlockDirByte();
  } else if (errno != EINVAL && errno != ENOSYS) {
    return fail(errno);
  } else {
    // A file system without the no-replace rename: a hard link is made only where no name is,
    // and the temporary name goes.
    if (::link(temp_.c_str(), path_.c_str()) != 0) return fail(errno);
    Discard();
  }
  SyncDirectory(dir_);
  return {};
}

std::vector<Error> CommitAll(std::vector<AtomicFile>& files, const CommitSeam& seam) {
  std::vector<Error> errs(files.size());
  std::atomic<size_t> next{0};
  auto sync = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (files[i].done_) {
        errs[i] = Error::FromErrno(EBADF, "sync", files[i].path_);
      } else {
        errs[i] = files[i].Sync();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(kSyncWorkers, files.size());
    for (size_t w = 1; w < n; ++w) workers.emplace_back(sync);
    sync();
  }
  if (seam.at) seam.at(CommitSeam::Step::kSynced, files.size());
  std::set<std::string> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (errs[i]) {
      files[i].Discard();
      continue;
    }
    errs[i] = files[i].Rename();
    if (!errs[i]) dirs.insert(files[i].dir_);
    if (seam.at) seam.at(CommitSeam::Step::kRenamed, i);
  }
  for (const auto& dir : dirs) SyncDirectory(dir);
  if (seam.at) seam.at(CommitSeam::Step::kDirectoriesSynced, files.size());
  return errs;
}

Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicFileOptions& options) {
  auto f = AtomicFile::Create(path, options);
  if (!f) return f.error();
  if (Error e = f->Write(data)) return e;
  return f->Commit();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, AtomicFileOptions{.mode = mode});
}

Result<UniqueFd> LockFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Fail(Errno("open", path));
  struct flock lk = WholeFile(F_WRLCK);
  if (::fcntl(fd.Get(), F_OFD_SETLK, &lk) != 0) {
    if (errno == EAGAIN || errno == EACCES)
      return Fail(Error::New("lock " + path + ": held by another process"));
    return Fail(Errno("lock", path));
  }
  return fd;
}

Result<bool> FileLocked(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return false;
    return Fail(Errno("open", path));
  }
  // A read lock conflicts with any write lock: the answer names one if there is one.
  struct flock lk = WholeFile(F_RDLCK);
  if (::fcntl(fd.Get(), F_OFD_GETLK, &lk) != 0) return Fail(Errno("lock", path));
  return lk.l_type != F_UNLCK;
}

}  // namespace tolvo::lib::fs
