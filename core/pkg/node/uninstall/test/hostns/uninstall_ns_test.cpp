// Uninstall and deactivate against real mounts, inside the private mount namespace that main
// entered (the mounts vanish with the process and never reach the host): a safe memory file
// system held busy by a process, the etcd data directory configured elsewhere with a mount below
// it or a disk at it, and a pod's secret volume seen outside the kubelet directory. What each
// run left is read back from /proc/self/mountinfo and the files left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "core/pkg/node/deactivate/deactivate.h"
#include "core/pkg/node/setup/test/fixture.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/node/uninstall/uninstall.h"
#include "lib/fs/fs.h"
#include "testing/hostns/hostns.h"

namespace tolvo::uninstall {
namespace {

namespace fs = std::filesystem;
using setup::testing::Node;
using testns::IsMountPoint;

// The mounts a test made, detached (deepest first) when it ends.
class Mounts {
 public:
  Mounts() = default;
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
      while (IsMountPoint(*it) && ::umount2(it->c_str(), MNT_DETACH) == 0) {
      }
    }
  }
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;

  void Tmpfs(const std::string& path) {
    fs::create_directories(path);
    Check(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m"), "tmpfs on " + path);
  }
  void Bind(const std::string& source, const std::string& target) {
    if (!fs::exists(target)) {
      if (fs::is_directory(source)) {
        fs::create_directories(target);
      } else {
        std::ofstream{target};
      }
    }
    Check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
          "bind " + source + " on " + target);
  }
  // A mount made otherwise (testns::MountDisk), detached with the others.
  void Adopt(const std::string& path) { points_.push_back(path); }

 private:
  void Check(int rc, const std::string& what) {
    if (rc != 0) {
      ADD_FAILURE() << what << ": " << std::strerror(errno);
      return;
    }
    points_.push_back(what.substr(what.rfind(" on ") + 4));
  }
  std::vector<std::string> points_;
};

// Every file, link and directory below dir ("/" for a directory), with its content.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_directory() ? "/" : lib::fs::Slurp(it->path());
  }
  return out;
}

// What a removal run in a child of this namespace left: its log and its exit status.
struct RemovalRun {
  std::string log;
  int status = -1;
};

// Runs uninstall or deactivate --remove-data in a child of this mount namespace (so that a
// process of the test holding a mount holds the one the removal sees); its standard error goes
// to a file, which also keeps what it wrote when it ends the process itself. `in_child` runs in
// the child first.
RemovalRun RunRemoval(const Node& node, bool deactivate,
                      const std::function<void()>& in_child = {}) {
  const std::string out = node.dir.Path("removal.log");
  std::fflush(nullptr);  // what the test printed is not printed again by the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) std::_Exit(5);
    if (in_child) in_child();
    if (deactivate) {
      cmd::SetupFlags flags;
      flags.remove_data = true;
      cmd::SetSetupFlags(flags);
      deactivate::Controller(exe::NewContext()).MustDeactivate();
    } else {
      Controller(exe::NewContext()).MustUninstall();
    }
    std::fflush(stderr);
    std::_Exit(0);
  }
  RemovalRun run;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.log = lib::fs::Slurp(out);
  fs::remove(out);
  return run;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A process whose working directory is in a directory until it is let go (or the object goes).
class Holder {
 public:
  explicit Holder(const std::string& dir) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      if (::chdir(dir.c_str()) != 0) std::_Exit(3);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) std::_Exit(4);
      (void)::read(go[0], &c, 1);  // until the test lets go
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the holder did not start";
    ::close(ready[0]);
  }
  ~Holder() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// The safe directory's memory file system held busy by a process with its working directory
// there: uninstall empties it before it tries the unmount, so no key stays readable, and a
// warning names the process that keeps it mounted (status 0). Where a key stays all the same (a
// second memory file system below it, held busy too, that the emptying may not enter),
// uninstall ends with a status other than 0 naming what stays and the holder.
TEST(SafeDirectoryNs, ABusyMemoryFileSystemKeepsNoKeyAndNamesItsHolder) {
  TOLVO_REQUIRE_HOSTNS();
  for (const bool key_pinned : {false, true}) {
    SCOPED_TRACE(key_pinned ? "the key on a busy mount below" : "only a working directory there");
    Node node("is_master: true\n");
    const std::string t = node.dir.path(), safe = t + "/safe";
    Mounts mounts;
    mounts.Tmpfs(safe);
    if (key_pinned) mounts.Tmpfs(safe + "/current");
    node.dir.Write("safe/current/..data/ca.key", "the cluster CA's key");
    node.dir.Write("safe/current-checksum", "sum");
    node.dir.Write("root/etc/fstab", "tmpfs " + safe + " tmpfs defaults,mode=0755\n");
    Holder holder(key_pinned ? safe + "/current" : safe);
    const RemovalRun run = RunRemoval(node, false);
    EXPECT_TRUE(IsMountPoint(safe)) << run.log;  // busy: still mounted
    const std::string named = std::to_string(holder.pid()) + " (";
    EXPECT_NE(run.log.find("WARN: " + safe + " stays mounted: "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(named), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(": cwd)"), std::string::npos) << run.log;
    if (key_pinned) {
      EXPECT_EQ(run.status, 2) << run.log;
      EXPECT_EQ(lib::fs::Slurp(safe + "/current/..data/ca.key"), "the cluster CA's key");
      EXPECT_NE(run.log.find(safe +
                             " stays mounted with what the agent wrote there (current), "
                             "held by " +
                             named),
                std::string::npos)
          << run.log;
    } else {
      EXPECT_EQ(run.status, 0) << run.log;
      EXPECT_EQ(Files(safe), (std::map<std::string, std::string>{})) << run.log;
    }
    // The fstab entry went all the same.
    EXPECT_EQ(node.dir.Read("root/etc/fstab").find(safe), std::string::npos);
  }
}

// Root without the capabilities that override file permissions (as under a security module
// that denies the agent a directory): a directory root does not own and may not read is closed
// to it. Only the effective set changes; the process is the removal's child.
void DropPermissionOverride() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) std::_Exit(6);
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  if (::syscall(SYS_capset, &header, data) != 0) std::_Exit(7);
}

// The safe directory's memory file system held busy, a key left on it, and the last check of
// uninstall unable to look: the directory is closed to the check, or its configured path was
// swapped for a link loop after the unmount failed. Not known to be gone is not gone: status 2
// and a message naming the path and what to do; the key is still there and the mount too, read
// back by the test. A place the agent never owns (a system directory, with a memory file system
// of the namespace's own over it) or no configured safe directory is nothing left: status 0,
// and what is there stays.
TEST(SafeDirectoryNs, ACheckThatCannotLookIsNoSuccess) {
  TOLVO_REQUIRE_HOSTNS();
  enum class Shape { kClosedToTheCheck, kLinkSwappedForALoop, kSystemDirectory, kNoneConfigured };
  struct Row {
    const char* name;
    Shape shape;
  };
  for (const Row& row : {Row{"the directory closed to the check", Shape::kClosedToTheCheck},
                         Row{"the path swapped for a link loop", Shape::kLinkSwappedForALoop},
                         Row{"a system directory", Shape::kSystemDirectory},
                         Row{"no safe directory configured", Shape::kNoneConfigured}}) {
    SCOPED_TRACE(row.name);
    Node node("is_master: true\n");
    const std::string t = node.dir.path();
    Mounts mounts;
    std::string safe = t + "/safe";  // as configured
    std::string mount = safe;        // where the memory file system is
    std::string key;                 // the key that stays, or the namespace's file that stays
    std::unique_ptr<Holder> holder;
    std::function<void()> in_child;
    switch (row.shape) {
      case Shape::kClosedToTheCheck:
        mounts.Tmpfs(mount);
        key = mount + "/current/..data/ca.key";
        node.dir.Write("safe/current/..data/ca.key", "the cluster CA's key");
        holder = std::make_unique<Holder>(mount);
        // Another owner's, which others may pass through but not list: the check finds the
        // mount, then cannot read what is on it (root without the override).
        ASSERT_EQ(::chown(mount.c_str(), 65534, 65534), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(mount.c_str(), 0711), 0) << std::strerror(errno);
        in_child = DropPermissionOverride;
        break;
      case Shape::kLinkSwappedForALoop: {
        // The key on a busy mount below, which the emptying does not enter.
        mount = t + "/safe-real";
        safe = t + "/safe-link";
        mounts.Tmpfs(mount);
        mounts.Tmpfs(mount + "/current");
        key = mount + "/current/..data/ca.key";
        node.dir.Write("safe-real/current/..data/ca.key", "the cluster CA's key");
        fs::create_directory_symlink(mount, safe);
        holder = std::make_unique<Holder>(mount + "/current");
        // Swapped after the unmount failed, before the last check (the service manager's reload
        // comes between them).
        node.fake->OnCall(
            [](const fakes::RecordedCommand& c) {
              return c.script == system::Controller::DaemonReloadScript();
            },
            [safe](const fakes::RecordedCommand&) {
              fs::remove(safe);
              fs::create_symlink(safe, safe);
              return exe::Output{};
            });
        break;
      }
      case Shape::kSystemDirectory:
        safe = mount = "/var/tmp";
        mounts.Tmpfs(mount);
        key = mount + "/marker";
        std::ofstream(key) << "the namespace's";
        break;
      case Shape::kNoneConfigured:
        safe = "";
        mounts.Tmpfs(mount);
        key = mount + "/marker";
        node.dir.Write("safe/marker", "the namespace's");
        break;
    }
    Error merged = node.cfg->MergeYaml("tolvo: {fixed: {safe_config_dir: '" + safe + "'}}\n");
    ASSERT_FALSE(merged) << merged.Text();
    node.dir.Write("root/etc/fstab", "tmpfs " + safe + " tmpfs defaults,mode=0755\n");
    const std::string content = lib::fs::Slurp(key);
    const RemovalRun run = RunRemoval(node, false, in_child);
    EXPECT_TRUE(IsMountPoint(mount)) << run.log;
    EXPECT_EQ(lib::fs::Slurp(key), content) << run.log;
    if (row.shape == Shape::kSystemDirectory || row.shape == Shape::kNoneConfigured) {
      EXPECT_EQ(run.status, 0) << run.log;
      EXPECT_EQ(run.log.find("Cannot check"), std::string::npos) << run.log;
      continue;
    }
    EXPECT_EQ(run.status, 2) << run.log;
    EXPECT_NE(run.log.find("Cannot check whether " + safe +
                           " still holds what the agent wrote there (the cluster's keys "
                           "among it): "),
              std::string::npos)
        << run.log;
    EXPECT_NE(
        run.log.find(row.shape == Shape::kClosedToTheCheck ? "permission denied"
                                                           : "too many levels of symbolic links"),
        std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("(findmnt " + safe + ")"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("then run uninstall again"), std::string::npos) << run.log;
  }
}

// The etcd data directory configured elsewhere than its default, with the mounts real: a mount
// below it that is not the agent's stays with what lies below it, and a warning names it; at the
// root of a disk (or through a link to one) the agent's files and the disk's empty lost+found
// go, an operator's file stays, and the disk stays mounted; a disk that held nothing else is
// unmounted and its directory removed by uninstall, kept mounted by deactivate.
TEST(EtcdDirectoryNs, AMountBelowStaysAndADisksRootLosesOnlyTheAgentsFiles) {
  TOLVO_REQUIRE_HOSTNS();
  enum class Shape { kMountBelow, kDiskRoot, kDiskRootAlone, kLinkToDiskRoot };
  struct Row {
    const char* name;
    Shape shape;
  };
  for (const Row& row : {Row{"an unrelated mount below it", Shape::kMountBelow},
                         Row{"the root of a disk with an operator's file", Shape::kDiskRoot},
                         Row{"the root of a disk with nothing else", Shape::kDiskRootAlone},
                         Row{"a link to the root of a disk", Shape::kLinkToDiskRoot}}) {
    for (const bool deactivate : {false, true}) {
      SCOPED_TRACE(std::string(row.name) +
                   (deactivate ? ", deactivate --remove-data" : ", uninstall"));
      Node node("is_master: true\n");
      const std::string t = node.dir.path();
      const std::string etcd = t + "/etcd-data";
      // Where the data lies: the directory, or the disk a link there leads to.
      const std::string data = row.shape == Shape::kLinkToDiskRoot ? t + "/disk" : etcd;
      const std::string data_rel = data.substr(t.size() + 1);
      Error merged = node.cfg->MergeYaml("etcd_storage: {path: " + etcd + "}\n");
      ASSERT_FALSE(merged) << merged.Text();
      Mounts mounts;
      if (row.shape == Shape::kMountBelow) {
        mounts.Tmpfs(etcd + "/backups");
        node.dir.Write("etcd-data/backups/operator.db", "operator's backup");
      } else {
        std::printf("%s: the disk is %s\n", row.name,
                    testns::MountDisk(t + "/disk.img", data).c_str());
        mounts.Adopt(data);
        if (row.shape == Shape::kLinkToDiskRoot) fs::create_directory_symlink(data, etcd);
      }
      node.dir.Write(data_rel + "/etcd/member/snap/db", "member data");
      node.dir.Write(data_rel + "/data-store-ready", "");
      const bool operators = row.shape != Shape::kDiskRootAlone;
      if (operators && row.shape != Shape::kMountBelow)
        node.dir.Write(data_rel + "/notes.txt", "operator's");
      const RemovalRun run = RunRemoval(node, deactivate);
      EXPECT_EQ(run.status, 0) << run.log;
      if (row.shape == Shape::kMountBelow) {
        EXPECT_TRUE(IsMountPoint(etcd + "/backups")) << run.log;
        EXPECT_EQ(node.dir.Read("etcd-data/backups/operator.db"), "operator's backup");
        EXPECT_EQ(Count(run.log, "WARN"), 1u) << run.log;
        EXPECT_NE(run.log.find("WARN: " + etcd + " (etcd_storage.path) has " + etcd +
                               "/backups mounted below it: that mount and what lies below it "
                               "stay\n"),
                  std::string::npos)
            << run.log;
        EXPECT_EQ(Files(etcd),
                  (std::map<std::string, std::string>{
                      {"backups", "/"}, {"backups/operator.db", "operator's backup"}}));
        continue;
      }
      EXPECT_EQ(run.log.find("WARN"), std::string::npos) << run.log;
      if (!operators) {
        EXPECT_EQ(IsMountPoint(etcd), deactivate) << run.log;
        EXPECT_EQ(fs::exists(etcd), deactivate) << run.log;
        if (deactivate) EXPECT_EQ(Files(etcd), (std::map<std::string, std::string>{}));
        continue;
      }
      // Only the operator's file is left on the disk, and the disk stays where it was.
      EXPECT_TRUE(IsMountPoint(data)) << run.log;
      EXPECT_EQ(Files(data), (std::map<std::string, std::string>{{"notes.txt", "operator's"}}))
          << run.log;
      EXPECT_NE(run.log.find(row.shape == Shape::kLinkToDiskRoot
                                 ? "only the agent's files were removed where it leads "
                                   "(data-store-ready, etcd)"
                                 : "only the agent's files were removed (data-store-ready, etcd)"),
                std::string::npos)
          << run.log;
      if (row.shape == Shape::kLinkToDiskRoot)
        EXPECT_EQ(fs::is_symlink(etcd), deactivate) << run.log;
    }
  }
}

// A pod's secret volume below the kubelet directory that is also bound outside it (private
// propagation: the unmount here does not reach there): uninstall unmounts it below the kubelet
// directory and says once where it stays readable.
TEST(KubeletDirectoryNs, ASecretVolumeSeenElsewhereIsNamedOnce) {
  TOLVO_REQUIRE_HOSTNS();
  Node node;
  const std::string t = node.dir.path();
  const std::string volume = t + "/var-lib/kubelet/pods/p1/volumes/kubernetes.io~secret/token";
  Mounts mounts;
  mounts.Tmpfs(volume);
  node.dir.Write("var-lib/kubelet/pods/p1/volumes/kubernetes.io~secret/token/token", "secret");
  mounts.Bind(volume, t + "/elsewhere/token");
  const RemovalRun run = RunRemoval(node, false);
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(IsMountPoint(volume)) << run.log;
  EXPECT_EQ(Count(run.log, "WARN"), 1u) << run.log;
  EXPECT_NE(run.log.find("WARN: " + volume + " is also mounted at \"" + t +
                         "/elsewhere/token\": unmounted here, what it holds stays readable "
                         "there\n"),
            std::string::npos)
      << run.log;
}

}  // namespace
}  // namespace tolvo::uninstall
