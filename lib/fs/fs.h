// Files and directories at the level of the operating system: creating a directory with its
// ancestors, reading a whole file, and replacing a file atomically. The one place of the tree
// that does these jobs; everything else calls it.
//
// Errors come back in Go's form ("open /p: no such file or directory", "rename /d/f: ...") with
// their kinds (IsNotExist, IsPermission) kept. An atomic replacement's errors name the target,
// never the temporary file: the same fault gives the same text each time, so that a caller
// that logs an error once while it repeats sees it repeat.
//
// Atomic replacement: the data goes to a temporary file in the target's directory (created
// O_EXCL|O_NOFOLLOW|O_CLOEXEC, so neither a planted file nor a link is followed), which gets
// exactly the mode asked for (no umask), is synced, renamed over the target, and the directory
// is synced so that the rename itself survives a crash. Every reader sees the old content or
// the new one in full. A failed step removes the temporary file and leaves the old file (or its
// absence) as it was. A symbolic link at the target is replaced, not followed; the owner of an
// existing file is not carried over (the writer owns the new file).
//
//   if (Error e = lib::fs::WriteFileAtomic("/etc/chrony/chrony.conf", text, 0644)) return e;
//
//   // Or step by step, for a caller that writes in pieces or touches the file before it goes
//   // in place:
//   auto f = lib::fs::AtomicFile::Create(path, {.mode = 0600});
//   if (!f) return f.error();
//   if (Error e = f->Write(part)) return e;
//   if (Error e = f->Commit()) return e;  // dropped without Commit: the temporary is removed
//
// The functions are safe to call from several threads (temporary names never collide); one
// AtomicFile belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fd.h"

namespace tolvo::lib::fs {

// As Go's os.MkdirAll: creates the directory and every missing ancestor with the mode (less
// the umask). An existing directory is no error; an existing path that is not a directory gives
// "mkdir <path>: not a directory"; a failure names the component that could not be made. A
// directory created by someone else in the meantime counts as success.
Error MkdirAll(const std::string& path, mode_t mode);

// The directory part of a path: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string ParentDir(const std::string& path);

// The whole content of the file (following links).
Result<std::string> ReadFile(const std::string& path);

// Everything left to read from fd; a failure gives "read <shown>: reason".
Result<std::string> ReadAll(int fd, std::string_view shown);

// The whole content of a regular file (following links) of at most max_bytes bytes, for files
// that an operator names and that must not make the reader wait or fill its memory. Anything
// but a regular file is refused before a byte is read ("<path>: not a regular file (named
// pipe)"; opening does not wait for the writer of a named pipe). A file that holds more than
// max_bytes, also one that grows while it is read, gives "<path>: larger than the limit of N
// bytes" (kind kTooLarge); no more than max_bytes + 1 bytes are read.
Result<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes);

// Writes all of data to fd, retrying short writes; a failure gives "write <shown>: reason".
Error WriteAll(int fd, std::string_view data, std::string_view shown);

// Writes the data to the path in place: the file is created with the mode (less the umask) or
// truncated (keeping its mode); no directory is created. Not crash-safe: a reader (or a crash)
// can see a partly written file; see WriteFileAtomic. Errors: "open", "write", "close".
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

struct AtomicFileOptions {
  // The exact mode of the new file (the umask does not apply).
  mode_t mode = 0644;
  // Missing ancestors of the target are created with this mode; without it the directory must
  // exist already.
  std::optional<mode_t> dir_mode = 0755;
  // The temporary file is <dir>/<temp_prefix><base name>.tmp-<pid>-l<n>, the base name
  // shortened where the whole would pass kMaxFileName. Readers of the directory can tell
  // temporaries apart by the prefix.
  std::string temp_prefix = ".";
};
// The writer holds an open file description lock (F_OFD_SETLK) on its temporary while it writes
// it: from before its name appears (an unnamed O_TMPFILE file with no mode bits, locked, then
// linked under the name; where the file system has no unnamed files, made by name and locked at
// once) until Sync sets its mode and closes it (a file whose mode is to be 0 keeps the lock
// until the rename); from then until the rename it holds the byte of the temporary's inode
// number on the descriptor of the directory that all its files there share (one descriptor
// per directory whatever the batch); the kernel drops the locks when the writer ends, however
// it ends.
// Create removes the temporaries that earlier writers of the same target left when they died
// (killed mid-write, say): one that nobody locks and that was never synced (no mode bits) goes
// whatever process has the pid in its name now and in whatever PID namespace the writer ran; a
// locked one is never touched; a synced one waiting for its rename whose writer holds its byte
// is never touched either; one whose byte nobody holds (a directory that holds no lock), and a
// temporary of an older writer ("<base>.tmp-<pid>-<n>", no lock), go when no process has their
// pid. A directory of up
// to 256 names is looked through before every write; a larger one once the writes since it was
// last looked through reach an eighth of its names (a writer that fills a directory pays a few
// names per write), so there a dead writer's temporary may wait that many writes. Telling a
// lock needs the temporary opened for reading (the agent runs as root; a writer that may not
// open another's mode-0 temporary leaves it).

struct CommitSeam;

// A file being written under a temporary name, put in place of the target by Commit (or, with
// others, CommitAll).
class AtomicFile {
 public:
  // Creates the temporary file (and the missing directories, see the options).
  static Result<AtomicFile> Create(const std::string& path, const AtomicFileOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a successful Commit, removes the temporary file.
  ~AtomicFile();

  // The open temporary file, for a caller that sets more than the content (times, say).
  int fd() const { return fd_.Get(); }
  const std::string& temp_path() const { return temp_; }
  const std::string& path() const { return path_; }

  Error Write(std::string_view data);
  // Sets the mode, syncs and closes the temporary file ("chmod", "sync", "close" errors).
  // Commit calls it when the caller did not.
  Error Sync();
  // Renames the temporary file over the target and syncs the directory. After a failure the
  // temporary file is gone (at the latest when the object goes) and the target untouched.
  Error Commit();
  // As Commit, but only when nothing is at the target yet: a file (or link) there, also one
  // that appeared after Create, is kept and the error is "rename <temp> <path>: file exists"
  // (kind kExist); the temporary file is then removed. For files that must never be replaced,
  // such as a scheduled job that another process consumes.
  Error CommitNoReplace();

 private:
  friend std::vector<Error> CommitAll(std::vector<AtomicFile>& files, const CommitSeam& seam);
  AtomicFile(std::string path, std::string dir, std::string temp, mode_t mode, UniqueFd fd,
             std::shared_ptr<const UniqueFd> dir_fd);
  void Discard();
  // Commit without the directory sync.
  Error Rename();
  // The byte of the temporary's inode on the directory's descriptor, taken after the sync and
  // given back after the rename or the removal (none where the directory cannot hold it).
  void LockDirByte();
  void UnlockDirByte();

  std::string path_;
  std::string dir_;
  std::string temp_;
  mode_t mode_ = 0644;
  UniqueFd fd_;
  // The writer's lock on the temporary once fd_ is closed, until the rename or the removal.
  UniqueFd lock_;
  // The directory the temporary was made in: it is removed through it, so a directory moved or
  // renamed meanwhile still loses its temporary. One descriptor serves every file being
  // written in that directory (a batch of thousands holds one per directory).
  std::shared_ptr<const UniqueFd> dir_fd_;
  std::optional<off_t> dir_byte_;  // the byte held on dir_fd_ from the sync to the rename
  bool synced_ = false;
  bool done_ = false;  // committed, or discarded
};

// Where CommitAll stands, for tests that stop a process at a chosen point: called after every
// file is synced (index: the number of files), after each rename (index: the file's place) and
// after the directories are synced (index: the number of files).
struct CommitSeam {
  enum class Step { kSynced, kRenamed, kDirectoriesSynced };
  std::function<void(Step, size_t index)> at;
};

// Commits several atomic files together, for a writer that replaces many files at once: every
// temporary file is synced first (kSyncWorkers at a time), then each is renamed over its target,
// then each directory that got a rename is synced once. A crash at any moment leaves each
// target with its old content or its new one in full. One error per file, in order (none where
// the file is in place); a file that failed is discarded and its target untouched. The files
// are committed or discarded afterwards.
inline constexpr size_t kSyncWorkers = 8;
std::vector<Error> CommitAll(std::vector<AtomicFile>& files, const CommitSeam& seam = {});

// Syncs an open file's content to the disk ("sync <shown>: reason").
Error SyncFd(int fd, std::string_view shown);
// Syncs a directory, so that the names made, replaced or removed in it survive a crash
// ("open <dir>: ...", "sync <dir>: ...").
Error SyncDir(const std::string& dir);
// For tests: called after every sync that succeeded (SyncFd, SyncDir and those of AtomicFile),
// with what was synced and whether it was a directory. Returns the previous observer.
using SyncObserver = std::function<void(std::string_view path, bool directory)>;
SyncObserver SetSyncObserver(SyncObserver observer);

// Replaces the file at path with the data (see the header comment); the directory and missing
// ancestors are created with 0755.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicFileOptions& options);

// Removes the temporaries that AtomicFile made for the target (in its directory, with the
// prefix): with only_stale those whose writer no longer runs (as Create decides it), otherwise all
// of them, for a caller that removes the target itself and whose writers are stopped. A missing
// directory is no failure; the first removal that fails is the error, the others are still tried.
Error RemoveTemporaries(const std::string& path, bool only_stale,
                        std::string_view temp_prefix = ".");
// Whether the name (in the target's directory) is one AtomicFile gives a temporary of the
// target with the prefix ("<prefix><base>.tmp-<pid>-l<n>", or an older writer's
// "<prefix><base>.tmp-<pid>-<n>", the base shortened as Create does),
// whoever wrote it. Other names that merely begin so are not.
bool IsTemporaryOf(std::string_view name, std::string_view target_base,
                   std::string_view temp_prefix = ".");

// An exclusive lock on a whole file, held while the descriptor stays open: an open file
// description lock (fcntl F_OFD_SETLK), so the kernel drops it when the process ends, however
// it ends, and a child that inherits nothing of it does not keep it. The file is created with
// the mode where missing (the directory must exist) and is never removed: a lock on a name
// that is replaced would lock nothing. A lock held by anyone else gives "lock <path>: held by
// another process".
Result<UniqueFd> LockFile(const std::string& path, mode_t mode);
// Whether someone holds a lock on the file, found without taking one (F_OFD_GETLK), so the
// question never stands in the way of a LockFile at the same moment. A missing file holds none.
Result<bool> FileLocked(const std::string& path);

}  // namespace tolvo::lib::fs
