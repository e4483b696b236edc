// The etcd backup and restore where the file systems matter, in the test's private mount
// namespace (root only; skipped elsewhere with the reason): a backup onto a small full tmpfs
// keeps the previous backup byte for byte, and every file that the backup's copy and the
// restore open in their destination directory is 0600 at the moment it is opened (seen through
// fanotify permission events, which hold each open until the test has looked at the file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/pkg/config/config.h"
#include "core/pkg/etcd/etcd.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fd.h"
#include "testing/capture/fd_capture.h"
#include "testing/fakes/fake_runner.h"
#include "testing/hostns/hostns.h"

namespace tolvo::etcd {
namespace {

namespace fs = std::filesystem;
using lib::value::Value;
using nodefiles_test::TempDir;

const char kMaster[] =
    "is_master: true\nnode_ordinal: 0\ncluster: {name: prod}\nnode_address_ip: "
    "'10.0.0.11'\nmaster_number: 1\netcd_peer_addresses: ['10.0.0.11']\n"
    "etcd_addresses: {priority_group_1: ['10.0.0.11']}\ncurrent_etcd_address_group: "
    "priority_group_1\ntolvo: {docker_image: {etcd: 'registry.test/etcd:3.4.13'}}\n";

std::string Random(size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

::testing::AssertionResult MountTmpfs(const std::string& dir, const std::string& options) {
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return ::testing::AssertionFailure()
           << "mount tmpfs on " << dir << ": " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

// A master whose configuration is the process-wide one, with the etcd pod rendered into its
// cluster configuration directory.
struct Node {
  TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<config::Config> previous = config::GlobalConfig();
  fakes::ScopedFakeRunner fake;

  Node() {
    cfg = std::shared_ptr<config::Config>(nodefiles_test::LoadNode(dir, kMaster).release());
    config::SetGlobalConfig(cfg);
    Value data = nodefiles_test::DataRoot(*cfg);
    kubelet::render::FileMap out;
    Error err = kubelet::render::GenerateTemplatedFiles(*cfg, "templates/manifests-master", "^etcd",
                                                        data, out);
    EXPECT_FALSE(err) << err.Text();
    dir.Write("cluster_config_dir/manifests/etcd.manifest", out["etcd.manifest"]);
    std::filesystem::create_directories(dir.Path("tmp"));
  }
  ~Node() { config::SetGlobalConfig(previous); }
  // The backups' temporary directories go into the test's own directory.
  Controller Make() const { return NewEtcdController(fake.Context(), dir.Path("tmp")); }
  // etcdctl "writes" these bytes where it is told to save the snapshot.
  std::string snapshot_bytes;
  void AnswerSnapshots() {
    fake->OnCall(fakes::ArgsStartWith({"docker", "run"}),
                 [this](const fakes::RecordedCommand& cmd) {
                   std::ofstream(cmd.args.back(), std::ios::binary) << snapshot_bytes;
                   return exe::Output{};
                 });
  }
};

// Holds every open of a file in one directory until it has recorded the file's name and mode,
// then lets it go on. Only for the time of one operation: the object is dropped afterwards.
class OpenWatch {
 public:
  struct Seen {
    std::string path;
    mode_t mode;
  };
  explicit OpenWatch(const std::string& dir) {
    fan_.Reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE));
    if (!fan_) {
      error_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(fan_.Get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.c_str()) != 0) {
      error_ = std::string("fanotify_mark: ") + std::strerror(errno);
      return;
    }
    stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Run(); });
  }
  ~OpenWatch() { Stop(); }
  const std::string& error() const { return error_; }
  std::vector<Seen> Stop() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(::write(stop_.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    // Closing the group lets every open go on and removes the mark.
    fan_.Reset();
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fan_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) Drain();
      if (fds[1].revents & POLLIN) return;
    }
  }
  void Drain() {
    alignas(fanotify_event_metadata) char buf[4096];
    const ssize_t n = ::read(fan_.Get(), buf, sizeof buf);
    if (n <= 0) return;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
      if (m->fd < 0) continue;
      struct stat st {};
      char link[PATH_MAX];
      const std::string self = "/proc/self/fd/" + std::to_string(m->fd);
      const ssize_t k = ::readlink(self.c_str(), link, sizeof link - 1);
      if (::fstat(m->fd, &st) == 0 && S_ISREG(st.st_mode) && k > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({std::string(link, static_cast<size_t>(k)), st.st_mode & 07777});
      }
      fanotify_response r{m->fd, FAN_ALLOW};
      (void)!::write(fan_.Get(), &r, sizeof r);
      ::close(m->fd);
    }
  }

  lib::fs::UniqueFd fan_, stop_;
  std::thread thread_;
  std::string error_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(EtcdHostNs, BackupOntoAFullFileSystemKeepsThePreviousBackup) {
  TOLVO_REQUIRE_HOSTNS();
  Node node;
  const std::string disk = node.dir.Path("backups");
  ASSERT_TRUE(MountTmpfs(disk, "size=256k"));
  const std::string dest = disk + "/etcd.db";
  const std::string previous = Random(100 * 1024, 1);
  node.dir.Write("backups/etcd.db", previous, 0644);

  // A snapshot larger than the room left: the copy fails on the full disk.
  node.AnswerSnapshots();
  node.snapshot_bytes = Random(1 << 20, 2);
  testcapture::FdCapture err(2);
  Error backed_up = node.Make().MustBackup(dest);
  const std::string log = err.Stop();
  ASSERT_TRUE(backed_up);
  EXPECT_EQ(backed_up.Text().rfind("Error moving snapshot to final destination: ", 0), 0u)
      << backed_up.Text();
  EXPECT_NE(backed_up.Text().find("no space left on device"), std::string::npos)
      << backed_up.Text();
  EXPECT_NE(log.find("ERROR: " + backed_up.Text()), std::string::npos) << log;
  EXPECT_TRUE(Slurp(dest) == previous) << "the previous backup changed";
  EXPECT_EQ(Names(disk), std::vector<std::string>{"etcd.db"}) << "a temporary file is left";
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
  EXPECT_GE(vfs.f_bavail * vfs.f_bsize, 150u * 1024) << "the space of the failed copy is not free";

  // With room, the backup replaces the previous one; the new file is private from the moment it
  // is created and 0600 once in place (a umask that lets everything through shows any other
  // mode).
  const std::string snapshot = Random(60 * 1024, 3);
  node.snapshot_bytes = snapshot;
  const mode_t old_mask = ::umask(0);
  OpenWatch watch(disk);
  backed_up = node.Make().MustBackup(dest);
  const auto seen = watch.Stop();
  ::umask(old_mask);
  EXPECT_FALSE(backed_up) << backed_up.Text();
  EXPECT_TRUE(Slurp(dest) == snapshot);
  EXPECT_EQ(Mode(dest), 0600u);
  EXPECT_EQ(Names(disk), std::vector<std::string>{"etcd.db"});
  ::umount2(disk.c_str(), MNT_DETACH);
  if (!watch.error().empty())
    GTEST_SKIP() << "the modes at opening are not seen: " << watch.error();
  ASSERT_FALSE(seen.empty()) << "the copy opened no file in " << disk;
  // Private from its creation: the writer's temporary has no mode bits at all until it is
  // synced, and at most the owner's after that.
  for (const auto& s : seen) {
    EXPECT_EQ(s.mode & 0177u, 0u) << s.path;
    EXPECT_NE(s.path, dest) << "the previous backup was opened for the copy";
  }
}

TEST(EtcdHostNs, RestoreFileIsPrivateFromItsCreation) {
  TOLVO_REQUIRE_HOSTNS();
  Node node;
  // A readable snapshot of the right form (real snapshots are in tests/e2e/etcd): two meta
  // pages (no checksum), a freelist page, a leaf page at the root, and their digest. Its form
  // does not matter for the mode; only whether it is scheduled.
  auto page = [](uint64_t id, uint16_t flags) {
    std::string p(4096, '\0');
    std::memcpy(p.data(), &id, sizeof id);
    std::memcpy(p.data() + 8, &flags, sizeof flags);
    return p;
  };
  std::string meta = page(0, 0x04);
  const uint32_t head[] = {0xED0CDAED, 2, 4096, 0};
  const uint64_t fields[] = {3, 0, 2, 4, 1};  // root, sequence, freelist, page count, txid
  std::memcpy(meta.data() + 16, head, sizeof head);
  std::memcpy(meta.data() + 32, fields, sizeof fields);
  const std::string db = meta + meta + page(2, 0x10) + page(3, 0x02);
  const auto digest = lib::digest::Sha256Raw(db);
  const std::string snapshot = node.dir.Write(
      "snap.db", db + std::string(reinterpret_cast<const char*>(digest.data()), digest.size()),
      0644);
  const std::string etcd_dir = node.dir.Path("master-pd/etcd");
  fs::create_directories(etcd_dir);
  const mode_t old_mask = ::umask(0);
  OpenWatch watch(etcd_dir);
  testcapture::FdCapture err(2);
  Error restored = node.Make().MustRestore(snapshot);
  const std::string log = err.Stop();
  const auto seen = watch.Stop();
  ::umask(old_mask);
  ASSERT_FALSE(restored) << restored.Text() << log;
  EXPECT_EQ(Mode(etcd_dir + "/restore.db"), 0600u);
  if (!watch.error().empty())
    GTEST_SKIP() << "the modes at opening are not seen: " << watch.error();
  ASSERT_FALSE(seen.empty()) << "the copy opened no file in " << etcd_dir;
  for (const auto& s : seen) EXPECT_EQ(s.mode & 0177u, 0u) << s.path;
}

}  // namespace
}  // namespace tolvo::etcd
