// Removal against real mounts, inside the private mount namespace that main entered (the mounts
// vanish with the process and never reach the host): busy bind mounts inside and as the tree, a
// link in a parent, nested mount points whose names sort between one another, the etcd data
// disk under deactivate and uninstall, and an empty install directory. The real findmnt and
// umount run; the results are read back from /proc/self/mountinfo and the files left, and the
// data outside the tree must be there byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/node/deactivate/deactivate.h"
#include "core/pkg/node/setup/remove.h"
#include "core/pkg/node/setup/test/fixture.h"
#include "core/pkg/node/uninstall/uninstall.h"
#include "lib/fs/fd.h"
#include "testing/capture/fd_capture.h"
#include "testing/hostns/hostns.h"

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
       {"target is busy", "/tree/sub/bind is another mount, left in place"},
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
       {"target is busy", "/tree is still a mount point, left in place"},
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
      {"a mounted data disk kept and emptied",
       [&](Scene& s) {
         outside(s);
         s.Write("disk/member/snap/db", "member data");
         s.Bind(s.Path("disk"), s.Path("tree"));
         fs::create_symlink(s.Path("outside"), s.Path("tree/member/link-out"));
       },
       "tree",
       TopMount::kEmptyAndKeep,
       {},
       {"tree/member", "disk/member"},
       {"tree", "disk"},
       {"tree"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Scene scene(dir);
    row.arrange(scene);
    const auto before = Snapshot(dir.Path("outside"));
    ASSERT_FALSE(before.empty());

    Error e = RemoveTree(exe::Context(exe::ProcessRunner()), dir.Path(row.path), row.top);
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
  Error e = RemoveTree(exe::NewContext(), dir.Path("vt/tmp"));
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

TEST(EtcdDiskNs, DeactivateRemoveDataEmptiesTheMountedDiskUninstallKeepsIt) {
  TOLVO_REQUIRE_HOSTNS();
  for (const bool deactivate : {true, false}) {
    SCOPED_TRACE(deactivate ? "deactivate --remove-data" : "uninstall");
    testing::Node node;
    Scene scene(node.dir);
    RealMountCommands(*node.fake);
    node.dir.Write("outside/keep.txt", "outside data\n");
    node.dir.Write("disk/member/snap/db", "member data\n");
    node.dir.Write("config/extra.yaml", "x");
    node.dir.Write("var-lib/tolvo/stage-hash-setup", "d");
    const std::string disk = node.dir.Path("disk");
    const std::string etcd = node.dir.Path("master-pd");
    scene.Bind(disk, etcd);
    fs::create_symlink(node.dir.Path("outside"), etcd + "/member/link-out");
    testcapture::FdCapture err(2);
    if (deactivate) {
      cmd::SetupFlags flags;
      flags.remove_data = true;
      cmd::SetSetupFlags(flags);
      deactivate::Controller(exe::NewContext()).MustDeactivate();
    } else {
      uninstall::Controller(exe::NewContext()).MustUninstall();
    }
    const std::string log = err.Stop();
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(node.dir.Read("outside/keep.txt"), "outside data\n");
    EXPECT_FALSE(testing::Exists(node.dir, "config"));
    if (deactivate) {
      // The disk stays mounted with its file system; the member data on it is gone.
      EXPECT_TRUE(IsMountPoint(etcd));
      EXPECT_TRUE(fs::is_empty(disk));
      EXPECT_FALSE(testing::Exists(node.dir, "var-lib/tolvo"));
      EXPECT_EQ(node.fake->Count(fakes::ScriptContains("umount")), 0u);
    } else {
      EXPECT_FALSE(IsMountPoint(etcd));
      EXPECT_FALSE(testing::Exists(node.dir, "master-pd"));
      EXPECT_EQ(node.dir.Read("disk/member/snap/db"), "member data\n");
      EXPECT_EQ(node.fake->Count(fakes::ScriptContains("umount -f '" + etcd + "'")), 1u);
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

}  // namespace
}  // namespace tolvo::setup
