// Removal against real mounts, inside the private mount namespace that main entered (the mounts
// vanish with the process and never reach the host): busy bind mounts inside and as the tree, a
// link in a parent, nested mount points whose names sort between one another, the etcd data
// disk under deactivate and uninstall, and an empty install directory. The real findmnt and
// umount run; the results are read back from /proc/self/mountinfo and the files left, and the
// data outside the tree must be there byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/node/deactivate/deactivate.h"
#include "core/pkg/node/setup/remove.h"
#include "core/pkg/node/setup/test/fixture.h"
#include "core/pkg/node/uninstall/uninstall.h"
#include "core/pkg/utils/remove.h"
#include "lib/fs/fd.h"
#include "testing/capture/fd_capture.h"
#include "testing/hostns/hostns.h"
#include "testing/wait/wait.h"

namespace tolvo::setup {
namespace {

namespace fs = std::filesystem;
using lib::fs::TempDir;

using testns::IsMountPoint;
using testns::MountPoints;

// Every file, link and directory below dir with its content ("-> target" for a link, "/" for
// a directory), for comparisons byte for byte.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = lib::fs::Slurp(it->path());
    }
  }
  return out;
}

// The mounts a test made, detached (deepest first) before its directory goes, and the files it
// holds open to keep a mount busy.
class Scene {
 public:
  explicit Scene(const TempDir& dir) : dir_(dir) {}
  ~Scene() {
    fds_.clear();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      while (IsMountPoint(*it) && ::umount2(it->c_str(), MNT_DETACH) == 0) {
      }
    }
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  std::string Write(const std::string& rel, const std::string& content) const {
    return dir_.Write(rel, content);
  }
  void Tmpfs(const std::string& path) {
    fs::create_directories(path);
    Check(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m"), "tmpfs on " + path);
    mounts_.push_back(path);
  }
  void Bind(const std::string& source, const std::string& target) {
    fs::create_directories(target);
    Check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
          "bind " + source + " on " + target);
    mounts_.push_back(target);
  }
  // A mount made otherwise (a loop device), detached with the scene's own.
  void Adopt(const std::string& path) { mounts_.push_back(path); }
  // Keeps the mount holding the file busy until the scene ends.
  void HoldOpen(const std::string& path) {
    fds_.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fds_.back().Get() < 0) ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
  }

 private:
  static void Check(int rc, const std::string& what) {
    if (rc != 0) ADD_FAILURE() << what << ": " << std::strerror(errno);
  }
  const TempDir& dir_;
  std::vector<std::string> mounts_;
  std::vector<lib::fs::UniqueFd> fds_;
};

TEST(RemoveTreeNs, MountsLinksAndBusyTargets) {
  TOLVO_REQUIRE_HOSTNS();
  struct Row {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::string path;  // removed (relative)
    TopMount top = TopMount::kUnmount;
    std::vector<std::string> errors;   // texts the error holds; none: no error
    std::vector<std::string> gone;     // relative paths that must be gone
    std::vector<std::string> kept;     // relative paths that must be there
    std::vector<std::string> mounted;  // relative paths that must still be mount points
  };
  auto outside = [](Scene& s) {
    s.Write("outside/a.txt", "outside data\n");
    s.Write("outside/sub/b.bin", std::string("\0\1\2binary", 9));
  };
  const std::vector<Row> rows = {
      {"busy bind mount of the same file system inside the tree",
       [&](Scene& s) {
         outside(s);
         s.Write("tree/file", "x");
         s.Bind(s.Path("outside"), s.Path("tree/sub/bind"));
         s.HoldOpen(s.Path("tree/sub/bind/a.txt"));
       },
       "tree",
       TopMount::kUnmount,
       {"device or resource busy", "/tree/sub/bind is another mount, left in place"},
       {"tree/file"},
       {"tree/sub/bind/a.txt"},
       {"tree/sub/bind"}},
      {"busy bind mount as the tree",
       [&](Scene& s) {
         outside(s);
         s.Bind(s.Path("outside"), s.Path("tree"));
         s.HoldOpen(s.Path("tree/a.txt"));
       },
       "tree",
       TopMount::kUnmount,
       {"device or resource busy", "/tree is still a mount point, left in place"},
       {},
       {"tree/a.txt"},
       {"tree"}},
      {"idle bind mount inside the tree: unmounted, then the tree goes",
       [&](Scene& s) {
         outside(s);
         s.Write("tree/file", "x");
         s.Bind(s.Path("outside"), s.Path("tree/bind"));
       },
       "tree",
       TopMount::kUnmount,
       {},
       {"tree"},
       {},
       {}},
      {"mount points whose names sort between a parent and its child",
       [&](Scene& s) {
         outside(s);
         for (const char* m : {"tree/b", "tree/b/c", "tree/b-c"}) {
           s.Tmpfs(s.Path(m));
           s.Write(std::string(m) + "/f", m);
         }
       },
       "tree",
       TopMount::kUnmount,
       {},
       {"tree"},
       {},
       {}},
      {"a link in a parent: the mounts below the resolved path are found",
       [&](Scene& s) {
         outside(s);
         s.Write("real/tree/file", "x");
         s.Bind(s.Path("outside"), s.Path("real/tree/bind"));
         fs::create_symlink(s.Path("real"), s.Path("link"));
       },
       "link/tree",
       TopMount::kUnmount,
       {},
       {"real/tree"},
       {"link"},
       {}},
      {"a mounted data disk (a whole file system seen only there) kept and emptied",
       [&](Scene& s) {
         outside(s);
         s.Tmpfs(s.Path("tree"));
         s.Write("tree/member/snap/db", "member data");
         fs::create_symlink(s.Path("outside"), s.Path("tree/member/link-out"));
       },
       "tree",
       TopMount::kEmptyAndKeep,
       {},
       {"tree/member"},
       {"tree"},
       {"tree"}},
      {"a bind of another file system's root: unmounted, that file system kept whole",
       [&](Scene& s) {
         outside(s);
         s.Tmpfs(s.Path("disk"));
         s.Write("disk/member/snap/db", "member data");
         s.Bind(s.Path("disk"), s.Path("tree"));
       },
       "tree",
       TopMount::kEmptyAndKeep,
       {"/tree is a file system that is also mounted at \"", "/disk\": unmounted, its data kept"},
       {"tree"},
       {"disk/member/snap/db"},
       {"disk"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Scene scene(dir);
    row.arrange(scene);
    const auto before = Snapshot(dir.Path("outside"));
    ASSERT_FALSE(before.empty());

    Error e = RemoveTree(dir.Path(row.path), row.top);
    if (row.errors.empty()) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      ASSERT_TRUE(e);
      for (const auto& text : row.errors)
        EXPECT_NE(e.Text().find(text), std::string::npos) << text << "\n" << e.Text();
    }
    EXPECT_EQ(Snapshot(dir.Path("outside")), before);
    for (const auto& rel : row.gone) EXPECT_FALSE(testing::Exists(dir, rel)) << rel;
    for (const auto& rel : row.kept) EXPECT_TRUE(testing::Exists(dir, rel)) << rel;
    for (const auto& rel : row.mounted) EXPECT_TRUE(IsMountPoint(dir.Path(rel))) << rel;
    for (const auto& mp : MountPoints()) {
      if (mp.starts_with(dir.path() + "/")) {
        const std::string rel = mp.substr(dir.path().size() + 1);
        EXPECT_NE(std::find(row.mounted.begin(), row.mounted.end(), rel), row.mounted.end())
            << "still mounted: " << rel;
      }
    }
  }
}

// "/mnt/x/tmp" with "/mnt/x" a link to "/var" is "/var/tmp": refused before anything runs. The
// namespace's own memory file system over /var/tmp holds what a wrong removal would take.
TEST(RemoveTreeNs, LinkInAParentToASystemDirectory) {
  TOLVO_REQUIRE_HOSTNS();
  TempDir dir;
  Scene scene(dir);
  scene.Tmpfs("/var/tmp");
  { std::ofstream("/var/tmp/marker") << "marker\n"; }
  fs::create_symlink("/var", dir.Path("vt"));
  fakes::ScopedFakeRunner fake;
  Error e = RemoveTree(dir.Path("vt/tmp"));
  EXPECT_EQ(e.Text(), "refusing to remove \"" + dir.Path("vt/tmp") +
                          "\": it is \"/var/tmp\", a system directory");
  EXPECT_EQ(lib::fs::Slurp("/var/tmp/marker"), "marker\n");
  EXPECT_TRUE(fake->Commands().empty());
}

// The fixture's node with findmnt and umount run for real; the service commands stay recorded.
void RealMountCommands(fakes::FakeRunner& fake) {
  fake.OnCall(
      [](const fakes::RecordedCommand& c) {
        return c.kind == exe::Kind::kBash &&
               (c.script.starts_with("findmnt ") || c.script.starts_with("umount "));
      },
      [](const fakes::RecordedCommand& c) {
        return exe::Context(exe::ProcessRunner()).Execute(exe::NewBash(c.script));
      });
}

// Runs deactivate --remove-data or uninstall on the node; returns what they logged.
std::string RunRemoval(bool deactivate) {
  testcapture::FdCapture err(2);
  if (deactivate) {
    cmd::SetupFlags flags;
    flags.remove_data = true;
    cmd::SetSetupFlags(flags);
    deactivate::Controller(exe::NewContext()).MustDeactivate();
  } else {
    uninstall::Controller(exe::NewContext()).MustUninstall();
  }
  return err.Stop();
}

// What a removal run in a mount namespace of its own left: its log, whether it ended with
// status 0, and whether the etcd path was still a mount point there afterwards.
struct ChildRun {
  std::string log;
  bool status_zero = false;
  bool etcd_mounted = false;
};

// Runs uninstall or deactivate --remove-data in a child that enters a mount namespace of its own
// and detaches the mounts at `hide` there first, so that the removal sees a disk mounted only
// where the test wants it; the test's own namespace keeps those mounts to read the disk through.
ChildRun RunInOwnNamespace(testing::Node& node, bool deactivate,
                           const std::vector<std::string>& hide) {
  const std::string out = node.dir.Path("child.log"), mounted = node.dir.Path("child.mounted");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      std::_Exit(5);
    for (const auto& h : hide)
      if (::umount2(h.c_str(), MNT_DETACH) != 0) std::_Exit(6);
    const std::string log = RunRemoval(deactivate);
    std::ofstream(out) << log;
    if (IsMountPoint(node.dir.Path("master-pd"))) std::ofstream(mounted) << "yes";
    std::_Exit(0);
  }
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ChildRun run;
  run.status_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.log = lib::fs::Slurp(out);
  run.etcd_mounted = fs::exists(mounted);
  fs::remove(out);
  fs::remove(mounted);
  return run;
}

// The etcd path's data under uninstall and deactivate --remove-data, the mounts real, each run
// in a mount namespace of its own: a disk mounted only at the etcd path is emptied (the member
// data and the store's packages; read back through a second mount of it that the run does not
// see), then unmounted by uninstall and kept mounted by deactivate; a bind of an outside
// directory, or a disk also mounted elsewhere, keeps its files and a warning names the other
// place. The same for the store's local storage path where it lies elsewhere.
TEST(EtcdDiskNs, TheEtcdDataGoesWithTheRemovalOnADiskToo) {
  TOLVO_REQUIRE_HOSTNS();
  enum class Shape { kDiskOnlyThere, kBindOfOutside, kDiskAlsoElsewhere, kStoreDiskOnlyThere };
  struct Row {
    const char* name;
    Shape shape;
  };
  const Row rows[] = {
      {"a disk mounted only at the etcd path", Shape::kDiskOnlyThere},
      {"a bind of an outside directory at the etcd path", Shape::kBindOfOutside},
      {"a disk also mounted elsewhere", Shape::kDiskAlsoElsewhere},
      {"a disk mounted only at the store's local storage path", Shape::kStoreDiskOnlyThere},
  };
  for (const Row& row : rows) {
    for (const bool deactivate : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (deactivate ? ", deactivate --remove-data" : ", uninstall"));
      auto node = std::make_unique<testing::Node>("is_master: true\n");
      const std::string t = node->dir.path();
      const std::string etcd = t + "/master-pd";
      const std::string store = row.shape == Shape::kStoreDiskOnlyThere ? t + "/store" : etcd + "/secret-store";
      Error merged = node->cfg->MergeYaml(
          "secret_provider: {type: tolvoagent, tolvoagent: {local_storage_path: " + store + "}}\n");
      ASSERT_FALSE(merged) << merged.Text();
      Scene scene(node->dir);
      node->dir.Write("outside/keep.txt", "outside data\n");
      // The disk is read through "view", a mount of it the removal does not see.
      const std::string view = t + "/view";
      std::vector<std::string> hide;
      std::string kind = "directory";
      std::string other;  // the other place a warning must name
      switch (row.shape) {
        case Shape::kDiskOnlyThere:
        case Shape::kStoreDiskOnlyThere: {
          kind = testns::MountDisk(t + "/disk.img", view);
          scene.Adopt(view);
          scene.Bind(view, row.shape == Shape::kDiskOnlyThere ? etcd : store);
          hide = {view};
          break;
        }
        case Shape::kBindOfOutside:
          scene.Bind(t + "/outside", etcd);
          fs::create_directories(view);
          scene.Bind(t + "/outside", view);
          hide = {view};
          other = t + "/outside";
          break;
        case Shape::kDiskAlsoElsewhere:
          kind = testns::MountDisk(t + "/disk.img", view);
          scene.Adopt(view);
          scene.Bind(view, etcd);
          other = view;
          break;
      }
      std::printf("%s: the disk is %s\n", row.name, kind.c_str());
      node->dir.Write("master-pd/member/snap/db", "member data\n");
      // The master package as the store writes it, and a temporary of a write cut short.
      const std::string store_rel = row.shape == Shape::kStoreDiskOnlyThere
                                        ? std::string("store")
                                        : std::string("master-pd/secret-store");
      node->dir.Write(store_rel + "/data/master/master-2026-01-02-03-04-05.tgz",
                      "the cluster CA's key\n");
      node->dir.Write(store_rel + "/data/master/~tmpmanifest.yaml.tmp-1-l0", "half\n");
      node->dir.Write(store_rel + "/data/node/node.tgz", "node package\n");
      // The store's names go wherever its directory is, also on a mount seen elsewhere; its
      // directory with them where nothing else is in it and the removal does not keep it.
      auto without_store = [&](std::map<std::string, std::string> files) {
        std::erase_if(files, [&](const auto& f) {
          return f.first.starts_with("secret-store/data") ||
                 (!deactivate && f.first == "secret-store");
        });
        return files;
      };
      const auto outside_before = without_store(Snapshot(t + "/outside"));
      const auto view_before = without_store(Snapshot(view));

      const ChildRun run = RunInOwnNamespace(*node, deactivate, hide);
      EXPECT_TRUE(run.status_zero) << run.log;
      if (row.shape == Shape::kDiskOnlyThere || row.shape == Shape::kStoreDiskOnlyThere) {
        EXPECT_EQ(run.log.find("WARN"), std::string::npos) << run.log;
        // Read through the mount made before: the member data and the store's package are gone.
        for (const char* rel : {"member", "secret-store", "data", "lost+found"})
          EXPECT_FALSE(fs::exists(view + "/" + rel)) << rel << "\n" << run.log;
        EXPECT_TRUE(IsMountPoint(view));
      } else {
        // Kept, and the warning names where it is seen.
        EXPECT_EQ(Snapshot(view), view_before);
        EXPECT_NE(run.log.find("WARN: remove dir: " + etcd), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("\"" + other + "\""), std::string::npos) << other << "\n" << run.log;
      }
      EXPECT_EQ(Snapshot(t + "/outside"), outside_before);
      if (row.shape != Shape::kStoreDiskOnlyThere) {
        // deactivate keeps the emptied disk mounted; uninstall unmounts and removes the path.
        const bool whole = row.shape == Shape::kDiskOnlyThere;
        EXPECT_EQ(run.etcd_mounted, deactivate && whole);
      }
      if (!deactivate) EXPECT_FALSE(testing::Exists(node->dir, "master-pd"));
    }
  }
}

// The safe directory's memory file system also bound at "mnt/safe-view": uninstall empties it
// before it unmounts it, so no key is left to read there. A safe directory that is a bind of
// another directory keeps the agent's files there, and one warning names that place.
// deactivate --remove-data empties the memory file system and keeps it mounted.
TEST(SafeDirectoryNs, NoKeyStaysReadableWithoutAWord) {
  TOLVO_REQUIRE_HOSTNS();
  struct Row {
    const char* name;
    bool deactivate;
    bool bind_of_other;
  };
  for (const Row& row : {Row{"uninstall, its tmpfs also bound elsewhere", false, false},
                         Row{"uninstall, a bind of another directory", false, true},
                         Row{"deactivate --remove-data, its tmpfs also bound elsewhere", true,
                             false}}) {
    SCOPED_TRACE(row.name);
    auto node = std::make_unique<testing::Node>("is_master: true\n");
    const std::string t = node->dir.path();
    Scene scene(node->dir);
    const std::string safe = t + "/safe", view = t + "/mnt/safe-view";
    if (row.bind_of_other) {
      node->dir.Write("keys/ca.key", "key");
      scene.Bind(t + "/keys", safe);
    } else {
      scene.Tmpfs(safe);
      node->dir.Write("safe/ca.key", "key");
      node->dir.Write("safe/current/..data/ca.key", "key");
      scene.Bind(safe, view);
    }
    node->dir.Write("root/etc/fstab", "tmpfs " + safe + " tmpfs defaults,mode=0755\n");
    for (const char* c : {"kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
                          "addon-manager"})
      node->dir.Write(std::string("var-lib/") + c + "/kubeconfig", "client-key-data: k");
    const std::string log = RunRemoval(row.deactivate);
    for (const char* c : {"kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
                          "addon-manager"})
      EXPECT_FALSE(testing::Exists(node->dir, std::string("var-lib/") + c + "/kubeconfig")) << c;
    if (row.bind_of_other) {
      EXPECT_EQ(node->dir.Read("keys/ca.key"), "key");
      size_t warnings = 0;
      for (size_t at = 0; (at = log.find("WARN", at)) != std::string::npos; ++at) ++warnings;
      EXPECT_EQ(warnings, 1u) << log;
      EXPECT_NE(log.find("WARN: " + safe + " is not the memory file system setup mounts, and what "
                         "is mounted there is also seen at \"" + t + "/keys\""),
                std::string::npos)
          << log;
    } else {
      EXPECT_TRUE(fs::is_empty(view)) << log;
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
      EXPECT_EQ(IsMountPoint(safe), row.deactivate);
    }
  }
}

// An empty install or configuration directory names nothing to remove: the programs of the
// root's own bin directory (the namespace's memory file system over it) stay.
TEST(EmptyDirectoryNs, UninstallRemovesNothingOutsideWhatItOwns) {
  TOLVO_REQUIRE_HOSTNS();
  testing::Node node("tolvo: {fixed: {tolvo_dir: '', tolvo_config_dir: ''}}\n");
  Scene scene(node.dir);
  const std::string bin = fs::canonical("/bin").string();
  scene.Tmpfs(bin);
  const std::vector<std::string> programs = {"hyperkube", "kubectl", "kubelet",
                                             "tolvo",     "seeder",  "safe-format-and-mount.sh"};
  for (const auto& p : programs) std::ofstream(bin + "/" + p) << "system's " << p << "\n";
  testcapture::FdCapture err(2);
  uninstall::Controller(exe::NewContext()).MustUninstall();
  uninstall::SeederController(exe::NewContext()).MustUninstall();
  const std::string log = err.Stop();
  for (const auto& p : programs)
    EXPECT_EQ(lib::fs::Slurp(bin + "/" + p), "system's " + p + "\n") << p;
  for (const char* line :
       {"WARN: tolvo.fixed.tolvo_dir is \"\", not an absolute directory: \"bin\" below it is not "
        "removed\n",
        "WARN: tolvo.fixed.tolvo_config_dir is \"\", not an absolute directory: \"seeder.yaml\" "
        "below it is not removed\n",
        "WARN: tolvo.fixed.tolvo_dir is \"\", not an absolute directory: \"bin/seeder\" below it "
        "is not removed\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

// A cluster directory configured elsewhere with something mounted over it that holds only
// what the agent renders: the listing sees the top of the mount, the operator's file lies below
// it. What the agent rendered goes, the mount goes as a mount point does (unmounted, its file
// system's data kept), and the directory below keeps the operator's file, one INFO line naming
// it; a plain directory of the agent's files alone goes.
TEST(ConfiguredDirectoryNs, AMountOverADirectoryOfTheAgentsFilesKeepsWhatLiesBelow) {
  TOLVO_REQUIRE_HOSTNS();
  enum class Over { kTmpfs, kBind, kNothing };
  struct Row {
    const char* name;
    Over over;
  };
  for (const Row& row : {Row{"a memory file system over it", Over::kTmpfs},
                         Row{"a bind of another directory over it", Over::kBind},
                         Row{"nothing over it, nothing below", Over::kNothing}}) {
    SCOPED_TRACE(row.name);
    auto node = std::make_unique<testing::Node>();
    const std::string t = node->dir.path(), cluster = t + "/cluster";
    Scene scene(node->dir);
    std::string top = "cluster";  // where the agent's files are written, seen through the mount
    if (row.over != Over::kNothing) node->dir.Write("cluster/operator.conf", "operator's");
    if (row.over == Over::kTmpfs) scene.Tmpfs(cluster);
    if (row.over == Over::kBind) {
      fs::create_directories(t + "/rendered");
      scene.Bind(t + "/rendered", cluster);
      top = "rendered";
    }
    node->dir.Write("cluster/manifests/etcd.manifest", "agent");
    node->dir.Write("cluster/addons/dns.yaml", "agent");
    const std::string log = RunRemoval(false);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    for (const char* rel : {"/manifests", "/addons"})
      EXPECT_FALSE(testing::Exists(node->dir, top + rel)) << top << rel << "\n" << log;
    EXPECT_FALSE(IsMountPoint(cluster));
    if (row.over == Over::kNothing) {
      EXPECT_FALSE(fs::exists(cluster)) << log;
      continue;
    }
    EXPECT_EQ(node->dir.Read("cluster/operator.conf"), "operator's") << log;
    EXPECT_NE(log.find("INFO: " + cluster +
                       " (tolvo.fixed.cluster_config_dir) holds files that are not the agent's: "
                       "only the agent's files were removed, the directory and what else it "
                       "holds stay: operator.conf\n"),
              std::string::npos)
        << log;
    if (row.over == Over::kBind) EXPECT_TRUE(fs::is_directory(t + "/rendered"));
  }
}

// ---- a second thread changes the tree while it is removed ----

// Runs one race kRaceRuns times, or as often as kRaceTime allows on a loaded machine; `once`
// sets up a run, races and tells whether everything outside the tree is as it was (false ends
// the loop). Returns the runs made.
constexpr int kRaceRuns = 300;
constexpr auto kRaceTime = std::chrono::seconds(90);

int RunRaces(const std::function<bool(int)>& once) {
  const auto deadline = std::chrono::steady_clock::now() + kRaceTime;
  int runs = 0;
  while (runs < kRaceRuns && std::chrono::steady_clock::now() < deadline) {
    if (!once(runs++)) break;
  }
  return runs;
}

// A thread that runs step until it is stopped; the constructor returns once it has run a few
// steps, so the race is under way when the removal starts.
class Racer {
 public:
  explicit Racer(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_.load(std::memory_order_relaxed)) {
            step();
            steps_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {
    EXPECT_TRUE(testwait::WaitUntil([this] { return steps_.load() >= 3; }));
  }
  ~Racer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> steps_{0};
  std::thread thread_;
};

// "<dir>/p/tmp" is removed while another thread keeps exchanging the parent "p" with a link to
// /var (renameat2 RENAME_EXCHANGE). The namespace's own memory file system over /var holds a
// plain /var/tmp, a system directory: whatever "p" was when it was opened, /var/tmp and what it
// holds must stay.
TEST(RemoveTreeRaceNs, ParentExchangedForALinkToASystemDirectory) {
  TOLVO_REQUIRE_HOSTNS();
  TempDir dir;
  Scene scene(dir);
  scene.Tmpfs("/var");
  fs::create_directories("/var/tmp/keep");
  for (int i = 0; i < 10; ++i) std::ofstream("/var/tmp/keep/f" + std::to_string(i)) << i;
  const auto before = Snapshot("/var");
  const std::string p = dir.Path("p"), l = dir.Path("l");
  fs::create_directories(p);
  fs::create_symlink("/var", l);
  fakes::ScopedFakeRunner fake;  // nothing is mounted below the tree: nothing may run
  int refused = 0, removed = 0;
  const int runs = RunRaces([&](int) {
    if (fs::is_symlink(p))
      EXPECT_EQ(::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE), 0);
    fs::create_directories(p + "/tmp/sub");
    std::ofstream(p + "/tmp/sub/f") << "tree";
    Error e;
    {
      Racer racer(
          [&] { (void)::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE); });
      e = RemoveTree(p + "/tmp");
    }
    if (e) {
      ++refused;
      EXPECT_NE(e.Text().find("a system directory"), std::string::npos) << e.Text();
    } else {
      ++removed;
    }
    const bool intact = Snapshot("/var") == before;
    EXPECT_TRUE(intact) << "run " << removed + refused << ": " << e.Text();
    return intact;
  });
  EXPECT_GT(runs, 0);
  EXPECT_TRUE(fake->Commands().empty());
  std::printf("parent exchanged for a link: %d runs, %d refused, %d removed\n", runs, refused,
              removed);
}

// "<dir>/tree" with many sub-directories is removed while another thread keeps bind-mounting a
// directory of 200 files onto one sub-directory after the other and detaching it again. A
// sub-directory seen as plain and mounted before it is opened must be left in place; the 200
// files must all stay.
TEST(RemoveTreeRaceNs, MountMadeBetweenTheCheckAndTheOpen) {
  TOLVO_REQUIRE_HOSTNS();
  TempDir dir;
  Scene scene(dir);
  for (int i = 0; i < 200; ++i) dir.Write("outside/f" + std::to_string(i), std::to_string(i));
  const auto before = Snapshot(dir.Path("outside"));
  const std::string outside = dir.Path("outside");
  constexpr int kSubs = 24;
  fakes::ScopedFakeRunner fake;
  int left = 0;
  const int runs = RunRaces([&](int) {
    for (int i = 0; i < kSubs; ++i) dir.Write("tree/s" + std::to_string(i) + "/f", "tree");
    Error e;
    {
      int next = 0;
      Racer racer([&] {
        const std::string target = dir.Path("tree/s" + std::to_string(next++ % kSubs));
        if (::mount(outside.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0)
          ::umount2(target.c_str(), MNT_DETACH);
      });
      e = RemoveTree(dir.Path("tree"));
    }
    if (e) ++left;
    for (const auto& mp : MountPoints()) {
      if (mp.starts_with(dir.Path("tree/"))) ::umount2(mp.c_str(), MNT_DETACH);
    }
    const bool intact = Snapshot(outside) == before;
    EXPECT_TRUE(intact) << e.Text();
    std::error_code ec;
    fs::remove_all(dir.Path("tree"), ec);  // nothing is mounted there any more
    return intact;
  });
  EXPECT_GT(runs, 0);
  std::printf("mount between check and open: %d runs, %d with a mount left in place\n", runs, left);
}

// ---- configured directories ----

// A mount table snapshot: every mount point with its mount id, to compare before and after.
std::multiset<std::string> MountTableSnapshot() {
  auto table = utils::ReadMountInfo();
  EXPECT_TRUE(table) << table.error().Text();
  std::multiset<std::string> out;
  if (!table) return out;
  for (const auto& m : *table) out.insert(std::to_string(m.id) + " " + m.root + " " + m.point);
  return out;
}

// uninstall and deactivate --remove-data with odd configured directories, the mounts real: what
// each unmounts and removes is read back from /proc/self/mountinfo and the files left.
TEST(ConfiguredDirectoryNs, NoConfiguredDirectoryUnmountsOrEmptiesTheSystem) {
  TOLVO_REQUIRE_HOSTNS();
  struct Row {
    const char* name;
    bool deactivate;
    // The YAML added to the node's configuration ($T the test's directory), and what the
    // scene holds before the run.
    std::string config;
    std::function<void(Scene&, const std::string& t)> arrange;
    std::vector<std::string> warnings;  // texts of the log; none: no warning
    std::vector<std::string> gone;      // relative paths gone afterwards
    std::vector<std::string> kept;      // relative paths (with content "keep") still there
    std::vector<std::string> mounted;   // relative paths still mount points
    std::vector<std::string> unmounts;  // the mount points (relative) unmounted
  };
  auto base = [](Scene& s, const std::string&) {
    s.Write("outside/keep.txt", "keep");
    s.Write("precious/keep.txt", "keep");
  };
  std::vector<Row> rows = {
      {"safe_config_dir \"/\"",
       false,
       "tolvo: {fixed: {safe_config_dir: /}}",
       base,
       {"refusing to remove \"/\": a system directory"},
       {},
       {"outside/keep.txt"},
       {},
       {}},
      {"safe_config_dir \"//\"",
       false,
       "tolvo: {fixed: {safe_config_dir: //}}",
       base,
       {"refusing to remove \"//\": a system directory"},
       {},
       {"outside/keep.txt"},
       {},
       {}},
      {"safe_config_dir \"/var/..\"",
       false,
       "tolvo: {fixed: {safe_config_dir: /var/..}}",
       base,
       {"refusing to remove \"/var/..\": a system directory"},
       {},
       {"outside/keep.txt"},
       {},
       {}},
      {"safe_config_dir \"/var/lib\"",
       false,
       "tolvo: {fixed: {safe_config_dir: /var/lib}}",
       base,
       {"refusing to remove \"/var/lib\": a system directory"},
       {},
       {"outside/keep.txt"},
       {},
       {}},
      {"safe_config_dir a link to /var/lib",
       false,
       "tolvo: {fixed: {safe_config_dir: $T/vl/lib}}",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         fs::create_symlink("/var", t + "/vl");
       },
       {"refusing to remove \"$T/vl/lib\": it is \"/var/lib\", a system directory"},
       {},
       {"outside/keep.txt"},
       {},
       {}},
      {"the safe directory's own memory file system is unmounted",
       false,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Tmpfs(s.Path("safe"));
         s.Write("safe/ca.key", "k");
       },
       {},
       {"safe"},
       {"outside/keep.txt"},
       {},
       {"safe"}},
      {"etcd_storage.path a bind mount of an unrelated directory",
       true,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Bind(s.Path("outside"), s.Path("master-pd"));
       },
       {"master-pd is a bind mount of \"",
        "/outside\", not a whole file system: unmounted, its data kept"},
       {"master-pd"},
       {"outside/keep.txt"},
       {},
       {"master-pd"}},
      {"etcd_storage.path a bind of another file system's root: that file system kept whole",
       true,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Tmpfs(s.Path("srv"));
         s.Write("srv/keep.txt", "keep");
         s.Write("srv/member/snap/db", "keep");
         s.Bind(s.Path("srv"), s.Path("master-pd"));
       },
       {"master-pd is a file system that is also mounted at \"$T/srv\": unmounted, its data kept"},
       {"master-pd"},
       {"outside/keep.txt", "srv/keep.txt", "srv/member/snap/db"},
       {"srv"},
       {"master-pd"}},
      {"a safe directory that is a link: the memory file system at its target is unmounted",
       false,
       "tolvo: {fixed: {safe_config_dir: $T/safe-link}}",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Tmpfs(s.Path("safe-real"));
         s.Write("safe-real/ca.key", "k");
         fs::create_symlink(t + "/safe-real", t + "/safe-link");
       },
       {},
       {"safe-link"},
       {"outside/keep.txt"},
       {},
       {"safe-real"}},
      {"a kubelet directory that is a link: the pod volumes below its target are unmounted",
       false,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Tmpfs(s.Path("kubelet-real/pods/p1/volumes/secret"));
         s.Write("kubelet-real/pods/p1/volumes/secret/token", "t");
         fs::create_directories(t + "/var-lib");
         fs::create_symlink(t + "/kubelet-real", t + "/var-lib/kubelet");
       },
       {},
       {},
       {"outside/keep.txt"},
       {},
       {"kubelet-real/pods/p1/volumes/secret"}},
      {"etcd_storage.path a bind mount of a directory of a disk",
       true,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Tmpfs(s.Path("disk"));
         s.Write("disk/data/keep.txt", "keep");
         s.Bind(s.Path("disk/data"), s.Path("master-pd"));
       },
       {"is a bind mount of \"/data\", not a whole file system: unmounted, its data kept"},
       {"master-pd"},
       {"outside/keep.txt", "disk/data/keep.txt"},
       {"disk"},
       {"master-pd"}},
      {"etcd_storage.path the root file system's device (read-only, so a wrong removal fails)",
       true,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Bind("/", s.Path("master-pd"));
         if (::mount(nullptr, s.Path("master-pd").c_str(), nullptr,
                     MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
           ADD_FAILURE() << "read-only: " << std::strerror(errno);
       },
       {"is a mount of the root file system's device", "unmounted, its data kept"},
       {"master-pd"},
       {"outside/keep.txt"},
       {},
       {"master-pd"}},
      {"etcd_storage.path \"..\" through a directory is the directory the kernel names, "
       "which holds other files too: only the agent's go",
       false,
       "etcd_storage: {path: $T/precious/d/..}",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         s.Write("precious/d/f", "x");
         s.Write("precious/member/snap/db", "x");
       },
       {},
       {"precious/member"},
       {"outside/keep.txt", "precious/keep.txt"},
       {},
       {}},
      {"mount points whose names hold a blank, a tab and a line end are unmounted",
       false,
       "",
       [&](Scene& s, const std::string& t) {
         base(s, t);
         for (const char* name : {"a b", "tab\there", "line\nend"})
           s.Tmpfs(s.Path(std::string("var-lib/kubelet/pods/p1/volumes/") + name));
       },
       {},
       {},
       {"outside/keep.txt"},
       {},
       {"var-lib/kubelet/pods/p1/volumes/tab\there", "var-lib/kubelet/pods/p1/volumes/line\nend",
        "var-lib/kubelet/pods/p1/volumes/a b"}},
  };
  // "/var/lib/precious/f/.." with f a regular file names no directory: the kernel says so, and
  // neither uninstall nor deactivate removes "/var/lib/precious" as the text would have it.
  for (const bool deactivate : {true, false}) {
    rows.push_back({deactivate ? "etcd_storage.path \"..\" through a regular file (deactivate)"
                               : "etcd_storage.path \"..\" through a regular file (uninstall)",
                    deactivate,
                    "etcd_storage: {path: $T/precious/f/..}",
                    [&](Scene& s, const std::string& t) {
                      base(s, t);
                      s.Write("precious/f", "keep");
                    },
                    {},
                    {},
                    {"outside/keep.txt", "precious/keep.txt", "precious/f"},
                    {},
                    {}});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto subst = [](std::string text, const std::string& t) {
      for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, t);
      return text;
    };
    // The scene goes before the node: its mounts are detached before the node's directory.
    auto node = std::make_unique<testing::Node>();
    const std::string t = node->dir.path();
    if (!row.config.empty()) {
      Error e = node->cfg->MergeYaml(subst(row.config, t));
      ASSERT_FALSE(e) << e.Text();
    }
    Scene scene(node->dir);
    RealMountCommands(*node->fake);
    row.arrange(scene, t);
    const auto table_before = MountTableSnapshot();
    const auto outside_before = Snapshot(t + "/outside");
    const std::string log = RunRemoval(row.deactivate);
    if (row.warnings.empty()) {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
    for (const auto& w : row.warnings)
      EXPECT_NE(log.find(subst(w, t)), std::string::npos) << subst(w, t) << "\n" << log;
    EXPECT_EQ(Snapshot(t + "/outside"), outside_before);
    for (const auto& rel : row.gone) EXPECT_FALSE(testing::Exists(node->dir, rel)) << rel;
    for (const auto& rel : row.kept) EXPECT_EQ(lib::fs::Slurp(t + "/" + rel), "keep") << rel;
    for (const auto& rel : row.mounted) EXPECT_TRUE(IsMountPoint(t + "/" + rel)) << rel;
    // The mount table changed by exactly the unmounts of the row.
    auto expected = table_before;
    for (const auto& rel : row.unmounts) {
      const std::string point = t + "/" + rel;
      for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (it->ends_with(" " + point)) {
          expected.erase(it);
          break;
        }
      }
    }
    EXPECT_EQ(MountTableSnapshot(), expected);
  }
}

}  // namespace
}  // namespace tolvo::setup
