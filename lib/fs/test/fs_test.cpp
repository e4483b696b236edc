#include "lib/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs/fd.h"
#include "lib/fs/tempdir.h"

namespace tolvo::lib::fs {
namespace {

namespace stdfs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool FdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(MkdirAll, CreatesAncestorsAndAcceptsExistingDirectories) {
  TempDir tmp("fs-test");
  EXPECT_FALSE(MkdirAll(tmp / "a/b/c", 0750));
  EXPECT_TRUE(stdfs::is_directory(tmp / "a/b/c"));
  const mode_t old = ::umask(0);
  EXPECT_FALSE(MkdirAll(tmp / "m/n//", 0705));
  ::umask(old);
  EXPECT_EQ(ModeOf(tmp / "m"), 0705u);
  EXPECT_EQ(ModeOf(tmp / "m/n"), 0705u);
  EXPECT_FALSE(MkdirAll(tmp / "a/b", 0700));  // existing: mode left alone
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0750u & ~old);
  EXPECT_FALSE(MkdirAll("/", 0755));
}

TEST(MkdirAll, FileInTheWayNamesTheComponent) {
  TempDir tmp("fs-test");
  const std::string file = tmp.Write("f", "x");
  Error e = MkdirAll(file, 0755);
  EXPECT_EQ(e.Text(), "mkdir " + file + ": not a directory");
  e = MkdirAll(file + "/sub/deeper", 0755);
  EXPECT_EQ(e.Text(), "mkdir " + file + ": not a directory");
}

TEST(ReadFile, ContentAndNotExist) {
  TempDir tmp("fs-test");
  std::string big(200 * 1024, 'q');
  big[1234] = '\0';
  EXPECT_EQ(ReadFile(tmp.Write("big", big)).value(), big);
  EXPECT_EQ(ReadFile(tmp.Write("empty", "")).value(), "");
  auto missing = ReadFile(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Text(), "open " + (tmp / "none") + ": no such file or directory");
}

TEST(WriteFileAtomic, NewAndReplacedFilesGetTheExactMode) {
  TempDir tmp("fs-test");
  const mode_t old = ::umask(077);
  EXPECT_FALSE(WriteFileAtomic(tmp / "d/e/conf", "one", 0644));
  ::umask(old);
  EXPECT_EQ(tmp.Read("d/e/conf"), "one");
  EXPECT_EQ(ModeOf(tmp / "d/e/conf"), 0644u);
  EXPECT_EQ(ModeOf(tmp / "d/e"), 0755u & ~077u);
  EXPECT_FALSE(WriteFileAtomic(tmp / "d/e/conf", "two", 0600));
  EXPECT_EQ(tmp.Read("d/e/conf"), "two");
  EXPECT_EQ(ModeOf(tmp / "d/e/conf"), 0600u);
  EXPECT_EQ(Names(tmp / "d/e"), std::vector<std::string>{"conf"});
}

TEST(WriteFileAtomic, ReplacesALinkWithoutFollowingIt) {
  TempDir tmp("fs-test");
  const std::string outside = tmp.Write("outside", "keep");
  stdfs::create_symlink(outside, tmp / "link");
  EXPECT_FALSE(WriteFileAtomic(tmp / "link", "new", 0644));
  EXPECT_EQ(tmp.Read("outside"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(tmp / "link"));
  EXPECT_EQ(tmp.Read("link"), "new");
}

TEST(WriteFileAtomic, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir tmp("fs-test");
  // The target is a directory that is not empty: the rename fails.
  tmp.Write("busy/inner", "x");
  Error e = WriteFileAtomic(tmp / "busy", "data", 0644);
  ASSERT_TRUE(e);
  // The error names the target, not the temporary: the same fault gives the same text.
  EXPECT_EQ(e.Text().rfind("rename " + tmp.path() + "/busy: ", 0), 0u) << e.Text();
  EXPECT_EQ(WriteFileAtomic(tmp / "busy", "data", 0644).Text(), e.Text());
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(tmp.Read("busy/inner"), "x");

  // The parent is a file: nothing is created.
  tmp.Write("plain", "old");
  e = WriteFileAtomic(tmp / "plain/child", "data", 0644);
  EXPECT_EQ(e.Text(), "mkdir " + (tmp / "plain") + ": not a directory");
  EXPECT_EQ(tmp.Read("plain"), "old");

  // A directory that must exist and does not.
  e = WriteFileAtomic(tmp / "absent/f", "data",
                      AtomicFileOptions{.mode = 0600, .dir_mode = std::nullopt});
  EXPECT_TRUE(e.IsNotExist()) << e.Text();
  EXPECT_FALSE(stdfs::exists(tmp / "absent"));

  if (::geteuid() != 0) {
    // A directory without write access: the temporary cannot be made, the old file stays.
    const std::string ro = tmp.Write("ro/f", "old");
    ::chmod((tmp / "ro").c_str(), 0555);
    e = WriteFileAtomic(ro, "new", 0644);
    EXPECT_TRUE(e.IsPermission()) << e.Text();
    EXPECT_EQ(tmp.Read("ro/f"), "old");
    EXPECT_EQ(Names(tmp / "ro"), std::vector<std::string>{"f"});
  }
}

TEST(AtomicFile, DroppedWithoutCommitRemovesTheTemporary) {
  TempDir tmp("fs-test");
  tmp.Write("obj", "old");
  {
    auto f =
        AtomicFile::Create(tmp / "obj", {.mode = 0600, .dir_mode = 0700, .temp_prefix = "~tmp"});
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->temp_path().rfind(tmp.path() + "/~tmpobj.tmp-", 0), 0u) << f->temp_path();
    EXPECT_FALSE(f->Write("half"));
    AtomicFile moved = std::move(*f);
    EXPECT_TRUE(stdfs::exists(moved.temp_path()));
  }
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"obj"});
  EXPECT_EQ(tmp.Read("obj"), "old");

  auto f = AtomicFile::Create(tmp / "obj", {.mode = 0640});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Write("new"));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::futimens(f->fd(), times), 0);
  EXPECT_FALSE(f->Commit());
  EXPECT_EQ(tmp.Read("obj"), "new");
  EXPECT_EQ(ModeOf(tmp / "obj"), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "obj").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_TRUE(f->Commit());  // only once
}

// A write in flight when its directory is moved away: the commit fails (the target's name is
// gone) and the temporary goes with the object, found through the directory it was made in.
TEST(AtomicFile, DirectoryMovedMidWriteKeepsNoTemporary) {
  TempDir tmp("fs-test");
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "dropped");
    stdfs::remove_all(tmp / "store");
    stdfs::remove_all(tmp / "moved");
    ASSERT_FALSE(MkdirAll(tmp / "store", 0700));
    {
      auto f = AtomicFile::Create(tmp / "store/obj", {.mode = 0600, .temp_prefix = "~tmp"});
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_FALSE(f->Write("half"));
      ASSERT_EQ(::rename((tmp / "store").c_str(), (tmp / "moved").c_str()), 0);
      if (commit) {
        EXPECT_TRUE(f->Commit());
      }
    }
    EXPECT_EQ(Names(tmp / "moved"), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(tmp / "store"));
  }
}

// A pid that ran and is gone: a child that ended and was reaped.
pid_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A child that runs `body` (what it holds stays in the child's copy of the caller's variables),
// tells the parent its answer, one character, and waits to be killed. Returns its pid (negative
// when it could not start) and its answer (0 when none came).
template <typename Body>
std::pair<pid_t, char> ForkHolding(Body body) {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    const char c = body();
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  if (child < 0 || ::read(ready[0], &c, 1) != 1) c = 0;
  ::close(ready[0]);
  return {child, c};
}

// A writer killed in the middle leaves its temporary; the next writer of the same target removes
// it before it writes. Temporaries of running writers (this process, pid 1), of other targets and
// names of another shape stay.
TEST(AtomicFile, AKilledWritersTemporaryGoesWithTheNextWrite) {
  TempDir tmp("fs-test");
  tmp.Write("kubeconfig", "old");
  const pid_t child = ::fork();
  if (child == 0) {
    auto f = AtomicFile::Create(tmp / "kubeconfig", {.mode = 0600});
    if (!f || f->Write("client-key-data: half")) std::_Exit(3);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto names = Names(tmp.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(".kubeconfig.tmp-" + std::to_string(child) + "-", 0), 0u) << names[0];

  const std::string dead = std::to_string(EndedPid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> kept = {
      ".kubeconfig.tmp-" + self + "-7",    // this process writes it
      ".kubeconfig.tmp-1-0",               // pid 1 runs
      ".other.tmp-" + dead + "-0",         // another target
      ".kubeconfig.tmp-" + dead,           // not the shape of a temporary
      "kubeconfig.tmp-" + dead + "-0",     // another prefix
      ".kubeconfig.tmp-" + dead + "-0x",   // not the shape
  };
  for (const auto& name : kept) tmp.Write(name, "x");
  tmp.Write(".kubeconfig.tmp-" + dead + "-3", "stale");
  ASSERT_FALSE(WriteFileAtomic(tmp / "kubeconfig", "new", 0600));
  std::vector<std::string> want = kept;
  want.push_back("kubeconfig");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(tmp.path()), want);
  EXPECT_EQ(tmp.Read("kubeconfig"), "new");

  // A long name is shortened in its temporary: the shortened one of a dead writer goes too.
  const std::string long_name(250, 'n');
  const std::string shortened = "~tmp" + long_name.substr(0, 255 - 4 - (5 + dead.size() + 1) - 20) +
                                ".tmp-" + dead + "-0";
  tmp.Write("long/" + shortened, "stale");
  ASSERT_FALSE(WriteFileAtomic(tmp / ("long/" + long_name), "x",
                               AtomicFileOptions{.temp_prefix = "~tmp"}));
  EXPECT_EQ(Names(tmp / "long"), std::vector<std::string>{long_name});

  // The remover of a target takes every temporary of it, those of running writers too.
  EXPECT_FALSE(RemoveTemporaries(tmp / "kubeconfig", /*only_stale=*/false));
  EXPECT_EQ(Names(tmp.path()),
            (std::vector<std::string>{".kubeconfig.tmp-" + dead, ".kubeconfig.tmp-" + dead + "-0x",
                                      ".other.tmp-" + dead + "-0", "kubeconfig",
                                      "kubeconfig.tmp-" + dead + "-0", "long"}));
  EXPECT_FALSE(RemoveTemporaries(tmp / "absent/kubeconfig", false));
}

// Whether a temporary's writer still runs is told by the lock it holds on it while it writes,
// not by the pid in its name: a locked temporary stays whatever its pid (a writer of another
// PID namespace, a pid that ended here); an unlocked one that was never synced (no mode bits)
// goes whatever process has its pid now (pid 1, this process). A synced one waiting for its
// rename and an older writer's temporary (no "l" before the counter, no lock) go only when their
// pid is gone. A second writer meanwhile never takes the first one's temporary, before or after
// the first one's sync.
TEST(AtomicFile, AWritersLockTellsItRunsNotItsPid) {
  TempDir tmp("fs-test");
  const std::string dead = std::to_string(EndedPid());
  const std::string self = std::to_string(::getpid());
  const std::string locked_dead = ".kubeconfig.tmp-" + dead + "-l0";
  struct Row {
    std::string name;
    mode_t mode;
    bool stays;
  };
  const std::vector<Row> rows = {
      {locked_dead, 0, true},                            // locked: another namespace's writer
      {".kubeconfig.tmp-1-l3", 0, false},                // pid 1 runs, nobody writes it
      {".kubeconfig.tmp-" + self + "-l4", 0, false},     // this pid, not this process's file
      {".kubeconfig.tmp-" + dead + "-l5", 0, false},     // unlocked, pid gone
      {".kubeconfig.tmp-1-l6", 0600, true},              // synced, its writer's pid runs
      {".kubeconfig.tmp-" + dead + "-l7", 0600, false},  // synced, pid gone
      {".kubeconfig.tmp-" + self + "-8", 0600, true},    // an older writer that runs
      {".kubeconfig.tmp-" + dead + "-9", 0600, false},   // an older writer that ended
      {".kubeconfig.tmp-" + dead + "-l", 0, true},       // not the shape: no counter
  };
  for (const auto& row : rows) tmp.Write(row.name, "x", row.mode);
  auto lock = LockFile(tmp / locked_dead, 0600);
  ASSERT_TRUE(lock) << lock.error().Text();
  auto first = AtomicFile::Create(tmp / "kubeconfig", {.mode = 0600});
  ASSERT_TRUE(first) << first.error().Text();
  const std::string first_temp = first->temp_path().substr(first->temp_path().rfind('/') + 1);
  EXPECT_EQ(first_temp,
            ".kubeconfig.tmp-" + self + "-l" + first_temp.substr(first_temp.rfind("-l") + 2));
  ASSERT_FALSE(first->Write("one"));
  ASSERT_FALSE(WriteFileAtomic(tmp / "kubeconfig", "two", 0600));  // while it writes
  ASSERT_FALSE(first->Sync());
  ASSERT_FALSE(WriteFileAtomic(tmp / "kubeconfig", "three", 0600));  // while it waits to rename
  std::vector<std::string> want = {"kubeconfig", first_temp};
  for (const auto& row : rows)
    if (row.stays) want.push_back(row.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(tmp.path()), want);
  EXPECT_FALSE(first->Commit());
  EXPECT_EQ(tmp.Read("kubeconfig"), "one");
  EXPECT_TRUE(IsTemporaryOf(first_temp, "kubeconfig"));
  EXPECT_TRUE(IsTemporaryOf(".kubeconfig.tmp-" + dead + "-9", "kubeconfig"));
  EXPECT_FALSE(IsTemporaryOf(".kubeconfig.tmp-" + dead + "-l", "kubeconfig"));

  // Once the lock went (its holder closed it, as the kernel does when a holder dies), the
  // temporary goes with the next write.
  lock->Reset();
  ASSERT_FALSE(WriteFileAtomic(tmp / "kubeconfig", "four", 0600));
  EXPECT_FALSE(stdfs::exists(tmp / locked_dead));
}

// Between its sync and its rename a writer's temporary is still told by a lock, not by the pid in
// its name: the writer holds the byte of the temporary's inode on the directory's descriptor.
// A writer (a child here) whose synced temporary carries a pid that is not seen here (as a
// writer of another PID namespace's does; here the pid of a process that ended) keeps it through
// another writer's cleanup, and it goes with the next write once the writer died. Its other
// files of the directory, synced too, hold no descriptor each: the child's count of open
// descriptors is the same after ten syncs as after one.
TEST(AtomicFile, ASyncedTemporaryIsKeptByItsWritersLockUntilTheRename) {
  TempDir tmp("fs-test");
  const std::string dead = std::to_string(EndedPid());
  const std::string moved = ".kubeconfig.tmp-" + dead + "-l9";
  std::vector<AtomicFile> files;  // the child's, open while it waits
  const auto [child, answer] = ForkHolding([&] {
    auto count = [] {
      size_t n = 0;
      for (auto it = stdfs::directory_iterator("/proc/self/fd"); it != stdfs::directory_iterator();
           ++it)
        ++n;
      return n;
    };
    size_t after_one = 0;
    char c = 'y';
    for (int i = 0; i < 10 && c == 'y'; ++i) {
      auto f = AtomicFile::Create(
          tmp / (i == 0 ? std::string("kubeconfig") : "f" + std::to_string(i)), {.mode = 0600});
      if (!f || f->Write("child's") || f->Sync()) c = 'n';
      if (f) files.push_back(std::move(*f));
      if (i == 0) after_one = count();
    }
    if (c == 'y' && count() != after_one) c = 'd';
    // The first one's name as another PID namespace's writer would have it.
    if (c == 'y' && ::rename(files[0].temp_path().c_str(), (tmp / moved).c_str()) != 0) c = 'r';
    return c;
  });
  ASSERT_GE(child, 0);
  ASSERT_NE(answer, 0);
  EXPECT_EQ(answer, 'y') << "n: a write failed, d: the descriptors grew with the files, r: rename";
  ASSERT_FALSE(WriteFileAtomic(tmp / "kubeconfig", "parent's", 0600));
  EXPECT_TRUE(stdfs::exists(tmp / moved));
  EXPECT_EQ(ModeOf(tmp / moved), 0600u);  // synced
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WriteFileAtomic(tmp / "kubeconfig", "parent's again", 0600));
  EXPECT_FALSE(stdfs::exists(tmp / moved));
  EXPECT_EQ(tmp.Read("kubeconfig"), "parent's again");
}

// The lock of a file: one holder at a time, seen by the question without it taking the lock,
// dropped by the kernel when the holding process dies (here: killed).
TEST(LockFile, OneHolderAndGoneWithItsProcess) {
  TempDir tmp("fs-test");
  const std::string path = tmp / "setup.lock";
  auto none = FileLocked(path);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);  // no file: no lock
  {
    auto held = LockFile(path, 0600);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(ModeOf(path), 0600u);
    auto again = LockFile(path, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "lock " + path + ": held by another process");
    for (int i = 0; i < 2; ++i) {  // asking twice takes nothing
      auto locked = FileLocked(path);
      ASSERT_TRUE(locked);
      EXPECT_TRUE(*locked);
    }
  }
  auto released = FileLocked(path);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);

  std::optional<decltype(LockFile(path, 0600))> lock;  // the child's, held while it waits
  const auto [child, c] = ForkHolding([&] {
    lock.emplace(LockFile(path, 0600));
    return *lock ? 'y' : 'n';
  });
  ASSERT_GE(child, 0);
  ASSERT_EQ(c, 'y');
  auto by_child = FileLocked(path);
  ASSERT_TRUE(by_child);
  EXPECT_TRUE(*by_child);
  EXPECT_FALSE(LockFile(path, 0600));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = FileLocked(path);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(LockFile(path, 0600));
  EXPECT_TRUE(stdfs::exists(path));  // the file stays
}

TEST(AtomicFile, CommitNoReplaceNeverReplacesATarget) {
  TempDir tmp("fs-test");
  // Nothing there: the file goes in place with its mode.
  {
    auto f = AtomicFile::Create(tmp / "job", {.mode = 0600});
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(ModeOf(f->temp_path()), 0u);  // no mode bits while it is written
    EXPECT_FALSE(f->Write("first"));
    EXPECT_FALSE(f->CommitNoReplace());
    EXPECT_EQ(tmp.Read("job"), "first");
    EXPECT_EQ(ModeOf(tmp / "job"), 0600u);
    EXPECT_TRUE(f->CommitNoReplace());  // only once
  }
  // A target that appears between Create and the commit (a file, or a link to nowhere) is
  // kept, and the temporary goes.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    stdfs::remove(tmp / "late");
    auto f = AtomicFile::Create(tmp / "late", {.mode = 0600});
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Write("second"));
    if (link) {
      stdfs::create_symlink(tmp / "nowhere", tmp / "late");
    } else {
      tmp.Write("late", "there first");
    }
    Error e = f->CommitNoReplace();
    EXPECT_TRUE(e.IsExist()) << e.Text();
    EXPECT_EQ(e.Text().rfind("rename " + (tmp / "late") + ": file exists", 0), 0u) << e.Text();
    if (link) {
      EXPECT_TRUE(stdfs::is_symlink(tmp / "late"));
    } else {
      EXPECT_EQ(tmp.Read("late"), "there first");
    }
    EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"job", "late"}));
  }
}

// The content is synced under the temporary name before the rename, the directory after it;
// the syncs themselves report what fails.
TEST(AtomicFile, CommitSyncsTheFileThenItsDirectory) {
  TempDir t;
  const std::string target = t.Path("f");
  std::vector<std::string> seen;
  auto previous = SetSyncObserver([&](std::string_view path, bool directory) {
    seen.push_back(std::string(directory ? "directory " : "file ") + std::string(path) +
                   (stdfs::exists(target) ? " (after)" : " (before)"));
  });
  Error err = WriteFileAtomic(target, "x", 0600);
  SetSyncObserver(std::move(previous));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("file " + t.Path(".f.tmp-"), 0), 0u) << seen[0];
  EXPECT_EQ(seen[0].substr(seen[0].size() - 9), " (before)") << seen[0];
  EXPECT_EQ(seen[1], "directory " + t.path() + " (after)");

  EXPECT_EQ(SyncDir(t.Path("missing")).Text(),
            "open " + t.Path("missing") + ": no such file or directory");
  EXPECT_TRUE(SyncDir(t.Path("missing")).IsNotExist());
  EXPECT_FALSE(SyncDir(t.path()));
  EXPECT_EQ(SyncFd(-1, "nothing").Text(), "sync nothing: bad file descriptor");
}

TEST(WriteFileAtomic, ConcurrentWritersNeverShowAPartialFile) {
  TempDir tmp("fs-test");
  const std::string path = tmp / "shared";
  const std::string a(100000, 'a'), b(200000, 'b');
  ASSERT_FALSE(WriteFileAtomic(path, a, 0644));
  std::atomic<bool> bad{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (WriteFileAtomic(path, (w + i) % 2 ? a : b, 0644)) bad = true;
        auto got = ReadFile(path);
        if (!got || (*got != a && *got != b)) bad = true;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"shared"});
}

TEST(UniqueFd, OwnsOneDescriptor) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.Get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(FdOpen(raw));
  }
  EXPECT_FALSE(FdOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd kept(raw);
  EXPECT_EQ(kept.Release(), raw);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(FdOpen(raw));
  UniqueFd closing(raw);
  EXPECT_FALSE(closing.Close("/dev/null"));
  EXPECT_FALSE(FdOpen(raw));
  EXPECT_FALSE(closing.Close());  // nothing held
  EXPECT_EQ(UniqueFd(1000000).Close("x").Text(), "close x: bad file descriptor");
}

TEST(TempDir, MadeUnderTmpdirAndRemovedWithEverything) {
  TempDir outer("fs-test");
  std::string inner_path;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  {
    TempDir inner("inner");
    inner_path = inner.path();
    EXPECT_EQ(inner_path.rfind(outer.path() + "/inner-", 0), 0u) << inner_path;
    EXPECT_EQ(inner.Read(inner.Write("a/b/c", "text", 0600).substr(inner_path.size() + 1)), "text");
    EXPECT_EQ(ModeOf(inner / "a/b/c"), 0600u);
    EXPECT_EQ(inner.Read("missing"), "");
    ::chmod((inner / "a").c_str(), 0);  // removal copes with a closed directory
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(stdfs::exists(inner_path));
}

}  // namespace
}  // namespace tolvo::lib::fs
