// The etcd operations: the container run built from the etcd pod that the kubelet controller
// renders and from malformed manifests (exact docker arguments), masters only, the snapshot's
// private directory and checked move, the snapshot check, and the checked restore file on
// temporary directories. Runs against a live etcd are in tests/e2e/etcd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/pkg/config/config.h"
#include "core/pkg/etcd/etcd.h"
#include "core/pkg/etcd/snapshot.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "lib/digest/sha256.h"
#include "testing/capture/fd_capture.h"
#include "testing/fakes/fake_runner.h"
#include "testing/heap/heap.h"
#include "testing/timing/timing.h"

namespace tolvo::etcd {
namespace {

namespace fs = std::filesystem;
using lib::value::Value;
using nodefiles_test::DataRoot;
using nodefiles_test::LoadNode;
using nodefiles_test::TempDir;

const char kMaster[] =
    "is_master: true\nnode_ordinal: 0\ncluster: {name: prod}\nnode_address_ip: "
    "'10.0.0.11'\nmaster_number: 1\n"
    "etcd_peer_addresses: ['10.0.0.11']\n"
    "etcd_addresses: {priority_group_1: ['10.0.0.11']}\ncurrent_etcd_address_group: "
    "priority_group_1\n"
    "tolvo: {docker_image: {etcd: 'registry.test/etcd:3.4.13'}}\n";

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The snapshot directories of backups that are still there in a snapshot base.
std::vector<std::string> SnapshotDirs(const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(base)) {
    if (e.path().filename().string().rfind("tolvo-etcd-backup-", 0) == 0)
      out.push_back(e.path().string());
  }
  return out;
}

// A master node (or a worker) whose configuration is the process-wide one, with the etcd pod
// rendered by the kubelet controller's renderer into its cluster configuration directory.
struct Node {
  TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<config::Config> previous = config::GlobalConfig();
  fakes::ScopedFakeRunner fake;

  explicit Node(const std::string& extra = kMaster) {
    cfg = std::shared_ptr<config::Config>(LoadNode(dir, extra).release());
    config::SetGlobalConfig(cfg);
    fs::create_directories(SnapshotBase());
  }
  ~Node() { config::SetGlobalConfig(previous); }
  std::string Manifest() const {
    return dir.Path("cluster_config_dir") + "/manifests/etcd.manifest";
  }
  void RenderPod() const {
    Value data = DataRoot(*cfg);
    kubelet::render::FileMap out;
    Error err = kubelet::render::GenerateTemplatedFiles(*cfg, "templates/manifests-master", "^etcd",
                                                        data, out);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(out.count("etcd.manifest"), 1u);
    WritePod(out["etcd.manifest"]);
  }
  void WritePod(const std::string& text) const {
    fs::create_directories(fs::path(Manifest()).parent_path());
    std::ofstream(Manifest()) << text;
  }
  // The backups' temporary directories go into the test's own directory.
  std::string SnapshotBase() const { return dir.Path("tmp"); }
  Controller Make() const { return NewEtcdController(fake.Context(), SnapshotBase()); }
  std::string Restore() const { return dir.Path("master-pd") + "/etcd/restore.db"; }
};

TEST(EtcdTemplate, FromTheRenderedPod) {
  Node node;
  node.RenderPod();
  auto run = node.Make().NewEtcdctlCommandTemplate();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(
      fakes::Record(*run, std::nullopt).Line(),
      "docker run --rm --volume " + node.SnapshotBase() + ":" + node.SnapshotBase() +
          ":Z --volume " + node.dir.Path("safe_config_dir") + ":/srv/kubernetes:Z,ro --volume " +
          node.dir.Path("master-pd") +
          "/etcd:/var/etcd:Z --network host -e ETCDCTL_API=3 -e DATA_DIRECTORY=/var/etcd/data "
          "-e ETCDCTL_CACERT=/srv/kubernetes/current/ca.crt -e "
          "ETCDCTL_CERT=/srv/kubernetes/current/etcdclient.crt "
          "-e ETCDCTL_KEY=/srv/kubernetes/current/etcdclient.key registry.test/etcd:3.4.13");

  // etcd ctl: the arguments after etcdctl, no time limit, both outputs logged.
  node.fake->On(fakes::ArgsStartWith({"docker", "run"}),
                {.Stdout = "8e9e05c52164694d, started", .Stderr = "warn"});
  testcapture::FdCapture err(2);
  Error ran = node.Make().RunEtcdctl({"member", "list", "-w", "table"});
  const std::string log = err.Stop();
  EXPECT_FALSE(ran) << ran.Text();
  const auto cmds = node.fake->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_FALSE(cmds[0].timeout.has_value());
  EXPECT_TRUE(cmds[0].Line().ends_with("registry.test/etcd:3.4.13 etcdctl member list -w table"))
      << cmds[0].Line();
  EXPECT_NE(log.find("INFO: Command stdout:\n\t8e9e05c52164694d, started"), std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: Command stderr:\n\twarn"), std::string::npos) << log;
}

TEST(EtcdTemplate, MalformedManifests) {
  const std::string pod_head = "apiVersion: v1\nkind: Pod\nspec:\n";
  struct Case {
    std::string name;
    std::string manifest;  // empty: no file
    std::string want_log;
    // The run's arguments after "docker run --rm" and the snapshot base's volume; empty: no run.
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"missing file", "", "ERROR: Cannot parse etcd config (open ", ""},
      {"not YAML", "spec: [unclosed", "ERROR: Cannot parse etcd config (", ""},
      {"no etcd container", pod_head + "  containers:\n    - name: other\n",
       "ERROR: Cannot find etcd container in etcd pod config", ""},
      {"containers not a list", pod_head + "  containers: {name: etcd}\n",
       "ERROR: Cannot parse etcd config (", ""},
      {"env entry not a mapping", pod_head + "  containers:\n    - name: etcd\n      env: [x]\n",
       "ERROR: Cannot parse etcd config (", ""},
      {"value not a text",
       pod_head + "  containers:\n    - name: etcd\n      env:\n        - {name: ETCDCTL_CERT, "
                  "value: [a]}\n",
       "ERROR: Cannot parse etcd config (", ""},
      {"volume without hostPath",
       pod_head + "  containers:\n    - name: etcd\n  volumes:\n    - {name: v, emptyDir: {}}\n",
       "ERROR: Cannot parse etcd config (", ""},
      {"duplicate env and the last etcd container",
       pod_head + "  containers:\n"
                  "    - name: etcd\n      env:\n        - {name: ETCDCTL_CERT, value: /first}\n"
                  "    - name: etcd\n      env:\n        - {name: ETCDCTL_CERT, value: /a}\n       "
                  " - {name: OTHER, value: x}\n"
                  "        - {name: ETCDCTL_CERT, value: /b}\n"
                  "      volumeMounts:\n        - {name: data, mountPath: '/var/etcd:Z'}\n        "
                  "- {name: gone, mountPath: /gone}\n"
                  "  volumes:\n    - {name: data, hostPath: {path: /old}}\n    - {name: data, "
                  "hostPath: {path: /mnt/pd/etcd}}\n",
       "ERROR: Etcd manifest seem to be incorrect: the volume for mount point gone is missing",
       "--volume /mnt/pd/etcd:/var/etcd:Z --volume :/gone --network host -e "
       "ETCDCTL_API=3 "
       "-e DATA_DIRECTORY= -e ETCDCTL_CACERT= -e ETCDCTL_CERT=/b -e ETCDCTL_KEY= img etcdctl get "
       "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(std::string(kMaster) + "tolvo: {docker_image: {etcd: img}}\n");
    if (!c.manifest.empty()) node.WritePod(c.manifest);
    testcapture::FdCapture err(2);
    Error ran = node.Make().RunEtcdctl({"get", "k"});
    const std::string log = err.Stop();
    EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
    const auto lines = node.fake->Lines();
    // Only a run that took place succeeds (the fake's docker succeeds).
    EXPECT_EQ(static_cast<bool>(ran), c.want_line.empty()) << ran.Text();
    if (c.want_line.empty()) {
      EXPECT_EQ(ran.Text(), "Cannot prepare environment for etcdctl");
      EXPECT_TRUE(lines.empty());
      EXPECT_NE(log.find("ERROR: Cannot prepare environment for etcdctl"), std::string::npos)
          << log;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "docker run --rm --volume " + node.SnapshotBase() + ":" +
                              node.SnapshotBase() + ":Z " + c.want_line);
    }
  }
}

TEST(EtcdOperations, WorkersRunNothing) {
  Node node(std::string(kMaster) + "is_master: false\n");
  node.RenderPod();
  const std::string dest = node.dir.Path("backup.db");
  const auto before = SnapshotDirs(node.SnapshotBase());
  testcapture::FdCapture err(2);
  const std::vector<Error> got = {node.Make().RunEtcdctl({"member", "list"}),
                                  node.Make().MustBackup(dest),
                                  node.Make().MustRestore(node.dir.Path("snap.db"))};
  const std::string log = err.Stop();
  for (const Error& e : got) EXPECT_EQ(e.Text(), "Node is not a master");
  EXPECT_TRUE(node.fake->Lines().empty());
  EXPECT_EQ(nodefiles_test::Count(log, "ERROR: Node is not a master"), 3u) << log;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(node.Restore()));
  EXPECT_EQ(SnapshotDirs(node.SnapshotBase()), before);
}

TEST(EtcdOperations, BackupMovesOnlyASavedSnapshot) {
  struct Case {
    std::string name;
    bool saves;     // etcdctl writes the snapshot
    bool fails;     // etcdctl fails
    bool other_fs;  // the destination on another file system (a copy, not a rename)
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"saved", true, false, false, "INFO: Snapshot saved to "},
      {"saved across file systems", true, false, true, "INFO: Snapshot saved to "},
      {"etcdctl fails after writing", true, true, false,
       "ERROR: Cannot run etcdctl in docker: exit status 1"},
      {"etcdctl leaves nothing", false, false, false,
       "ERROR: etcdctl left no snapshot at <base>/tolvo-etcd-backup-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_fs && !fs::is_directory("/dev/shm")) continue;
    Node node;
    node.RenderPod();
    std::unique_ptr<TempDir> shm;
    std::string dest = node.dir.Path("backups/etcd.db");
    if (c.other_fs) {
      shm = std::make_unique<TempDir>("tolvo-etcd-test", "/dev/shm");
      dest = shm->Path("etcd.db");
    }
    fs::create_directories(fs::path(dest).parent_path());
    // An older backup readable by everyone is replaced by a private one.
    std::ofstream(dest) << "older backup";
    fs::permissions(dest, fs::perms(0644));
    std::string seen_dir;
    mode_t seen_mode = 0;
    node.fake->OnCall(fakes::ArgsStartWith({"docker", "run"}),
                      [&](const fakes::RecordedCommand& cmd) {
                        const std::string& path = cmd.args.back();
                        seen_dir = fs::path(path).parent_path().string();
                        seen_mode = Mode(seen_dir);
                        if (c.saves) std::ofstream(path) << "snapshot bytes";
                        return exe::Output{.Err = c.fails ? Error::New("exit status 1") : Error()};
                      });
    testcapture::FdCapture err(2);
    Error backed_up = node.Make().MustBackup(dest);
    const std::string log = err.Stop();
    std::string want_log = c.want_log;
    if (auto at = want_log.find("<base>"); at != std::string::npos)
      want_log.replace(at, 6, node.SnapshotBase());
    EXPECT_NE(log.find(want_log), std::string::npos) << log;
    // The caller learns the outcome; a failure carries the logged text.
    EXPECT_EQ(static_cast<bool>(backed_up), !(c.saves && !c.fails)) << backed_up.Text();
    if (backed_up) {
      EXPECT_NE(log.find("ERROR: " + backed_up.Text()), std::string::npos) << log;
    }
    ASSERT_EQ(node.fake->Lines().size(), 1u);
    EXPECT_TRUE(node.fake->Lines()[0].ends_with(" etcdctl snapshot save " + seen_dir + "/snap.db"))
        << node.fake->Lines()[0];
    EXPECT_EQ(seen_dir.rfind(node.SnapshotBase() + "/tolvo-etcd-backup-", 0), 0u) << seen_dir;
    EXPECT_EQ(seen_mode, 0700u);
    EXPECT_FALSE(fs::exists(seen_dir)) << "the snapshot directory stays behind";
    const bool delivered = c.saves && !c.fails;
    if (delivered) {
      EXPECT_EQ(Mode(dest), 0600u);
      std::ifstream in(dest);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, "snapshot bytes");
    } else {
      std::ifstream in(dest);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, "older backup") << "a failed backup replaced the older one";
    }
  }
}

// Where the meta fields lie in a meta page (after the 16-byte page header).
constexpr size_t kMeta = 16;
constexpr size_t kPageSizeField = kMeta + 8, kRootField = kMeta + 16, kFreelistField = kMeta + 32,
                 kPagesField = kMeta + 40, kTxidField = kMeta + 48, kSumField = kMeta + 56;

void Put(std::string& bytes, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(i < 8 ? v >> (8 * i) : 0);
}

uint64_t Get(const std::string& bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Sets the FNV-1a checksum of the meta page at the offset.
void Resum(std::string& db, size_t page) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < 56; ++i) {
    h ^= static_cast<unsigned char>(db[page + kMeta + i]);
    h *= 0x100000001b3ull;
  }
  Put(db, page + kSumField, h, 8);
}

// A file that has the form of an etcd snapshot: a database whose two meta pages bbolt
// accepts (magic, version 2, the page size, FNV-1a checksum), a freelist page (2) and a leaf
// page holding the root (3), four pages in all, and the SHA-256 digest of the database after
// it. A real etcd 3.4 snapshot is below (and snapshots of a live etcd in tests/e2e/etcd).
std::string MetaPage(uint64_t txid, uint64_t page_size = 4096) {
  std::string page(page_size, '\0');
  Put(page, 0, txid % 2, 8);
  Put(page, 8, 0x04, 2);  // meta page flag
  Put(page, kMeta, 0xED0CDAED, 4);
  Put(page, kMeta + 4, 2, 4);
  Put(page, kPageSizeField, page_size, 4);
  Put(page, kRootField, 3, 8);
  Put(page, kFreelistField, 2, 8);
  Put(page, kPagesField, 4, 8);
  Put(page, kTxidField, txid, 8);
  Resum(page, 0);
  return page;
}

std::string Page(uint64_t id, uint16_t flags, uint64_t page_size = 4096) {
  std::string page(page_size, 'p');
  Put(page, 0, id, 8);
  Put(page, 8, flags, 2);
  Put(page, 10, 0, 2);
  Put(page, 12, 0, 4);
  return page;
}

std::string Database(uint64_t page_size = 4096) {
  return MetaPage(2, page_size) + MetaPage(1, page_size) + Page(2, 0x10, page_size) +
         Page(3, 0x02, page_size);
}

std::string WithDigest(const std::string& db) {
  const auto d = lib::digest::Sha256Raw(db);
  return db + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string SnapshotLike() { return WithDigest(Database()); }

// `etcdctl snapshot save` of an etcd 3.4 holding one key (the fuzz seed, behind its first
// byte): five 4 KiB pages, the root in page 3, no freelist page (etcd keeps none).
std::string RealDatabase() {
  std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/fuzz/seeds/etcd_snapshot/etcd-3.4-one-key.db",
                   std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  if (all.size() < 33) return "";
  return all.substr(1, all.size() - 33);
}

std::string Random(size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

Error CheckInPieces(std::string_view bytes, size_t piece) {
  SnapshotCheck check;
  for (size_t at = 0; at < bytes.size(); at += piece) check.Update(bytes.substr(at, piece));
  return check.Finish(ReadFromBytes(bytes));
}

struct Verdict {
  std::string name;
  std::string bytes;
  std::string want;  // empty: accepted; else the start of the reason
};

// The verdict does not depend on how the bytes arrive.
void ExpectVerdicts(const std::vector<Verdict>& cases) {
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{4096}, size_t{4097},
                         c.bytes.size() + 1}) {
      if (piece == 1 && c.bytes.size() > 64 * 1024) continue;
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Error e = CheckInPieces(c.bytes, piece);
      if (c.want.empty()) {
        EXPECT_FALSE(e) << e.Text();
      } else {
        EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << e.Text();
      }
    }
  }
}

TEST(SnapshotCheck, TheFilesARestoreTakes) {
  const std::string good = SnapshotLike();
  std::string damaged_meta0 = good.substr(0, good.size() - 32);
  damaged_meta0[kTxidField] ^= 1;  // the checksum no longer matches
  std::string bad_both = damaged_meta0;
  bad_both[4096 + kMeta] ^= 1;  // the second page's magic
  std::string flipped = good;
  flipped[3 * 4096 + 20] ^= 1;
  ExpectVerdicts({
      {"snapshot", good, ""},
      {"pages of 512 bytes", WithDigest(Database(512)), ""},
      {"pages of 64 KiB", WithDigest(Database(64 * 1024)), ""},
      {"first meta page damaged, second good", WithDigest(damaged_meta0), ""},
      {"empty", "", "the file is empty"},
      {"random bytes", Random(20512, 1), "it does not begin with an etcd database"},
      {"text", "this is not a snapshot\n", "it does not begin with an etcd database"},
      {"both meta pages damaged", WithDigest(bad_both), "it does not begin with an etcd database"},
      {"the first meta page alone", good.substr(0, 100), "it does not end with the SHA-256"},
      {"truncated", good.substr(0, good.size() - 100), "it does not end with the SHA-256 digest"},
      {"truncated by whole pages", good.substr(0, 2 * 4096) + good.substr(good.size() - 32),
       "the SHA-256 digest at its end does not match"},
      {"no digest", good.substr(0, good.size() - 32), "it does not end with the SHA-256 digest"},
      {"a flipped byte", flipped, "the SHA-256 digest at its end does not match"},
  });
}

// Files made from a real snapshot, each with a right digest at its end, that etcd cannot
// restore: its restore fails on them, or (a page far past the end) reads and grows without
// bound. Each names the field that is wrong.
TEST(SnapshotCheck, RefusesDatabasesWhosePagesAreNotThere) {
  const std::string real = RealDatabase();
  ASSERT_EQ(real.size(), 5u * 4096) << "the real snapshot seed";
  ASSERT_EQ(Get(real, kRootField, 8), 3u);
  ASSERT_EQ(Get(real, kFreelistField, 8), UINT64_MAX);
  // The field set in both meta pages, as a writer of both would.
  auto with = [&](size_t field, uint64_t v, size_t n = 8) {
    std::string db = real;
    for (size_t page : {size_t{0}, size_t{4096}}) {
      Put(db, page + field, v, n);
      Resum(db, page);
    }
    return WithDigest(db);
  };
  // Only the meta page bbolt uses (the higher transaction id) counts.
  auto in_second = [&](size_t field, uint64_t v) {
    std::string db = real;
    Put(db, 4096 + field, v, 8);
    Put(db, 4096 + kTxidField, Get(db, kTxidField, 8) + 1, 8);
    Resum(db, 4096);
    return WithDigest(db);
  };
  // The first meta page damaged: bbolt assumes 4 KiB pages and takes the second.
  std::string other_size = real;
  other_size[kMeta] ^= 1;
  Put(other_size, 4096 + kPageSizeField, 8192, 4);
  Resum(other_size, 4096);
  std::string overflowing = real;
  Put(overflowing, 3 * 4096 + 12, 2, 4);  // the root's node runs on past the last page
  const std::string after_meta = real.substr(0, 2 * 4096) + Random(3 * 4096, 7);
  ExpectVerdicts({
      {"the real snapshot", WithDigest(real), ""},
      {"the second meta page the newer", in_second(kRootField, 3), ""},
      {"only two meta pages", WithDigest(real.substr(0, 2 * 4096)),
       "its page count 5 does not match its size of 8192 bytes (pages of 4096 bytes)"},
      {"the first 16 KiB", WithDigest(real.substr(0, 16 * 1024)),
       "its page count 5 does not match its size of 16384 bytes"},
      {"page size 1000", with(kPageSizeField, 1000, 4),
       "its page size 1000 is not a power of two between 512 and 65536 bytes"},
      {"page size 0", with(kPageSizeField, 0, 4), "its page size 0 is not a power of two"},
      {"page size 8192 in a second meta page at 4 KiB", WithDigest(other_size),
       "its page size 8192 is not the 4096 bytes its meta pages lie at"},
      {"random bytes after the meta pages", WithDigest(after_meta),
       "its root page id 3 is not a tree page"},
      {"root page beyond the file", with(kRootField, 9), "its root page id 9 lies outside"},
      {"root page in the second meta page's place", with(kRootField, 1),
       "its root page id 1 is a meta page"},
      {"a page count of 2^40", with(kPagesField, uint64_t{1} << 40),
       "its page count 1099511627776 does not match its size of 20480 bytes"},
      {"a root page id of 2^40", with(kRootField, uint64_t{1} << 40),
       "its root page id 1099511627776 lies outside the file"},
      {"freelist beyond the file", with(kFreelistField, 5), "its freelist page id 5 lies outside"},
      {"freelist in a tree page", with(kFreelistField, 2),
       "its freelist page id 2 is not a freelist page"},
      {"a part of a page after the last", WithDigest(real + std::string(512, '\0')),
       "its page count 5 does not match its size of 20992 bytes (pages of 4096 bytes)"},
      {"root with overflow pages beyond the file", WithDigest(overflowing),
       "its root page id 3 has overflow pages beyond the file"},
      {"in the meta page bbolt uses", in_second(kRootField, 9), "its root page id 9 lies outside"},
  });
}

// A builder of bbolt databases for the tree walk, as bbolt lays them out: 4 KiB pages, each a
// 16-byte header (id, flags, element count, overflow pages) and 16-byte elements that point
// (from their own place) at their key and value.
struct Elem {
  std::string key;
  std::string value;
  uint32_t flags = 0;  // 1: a bucket (the value is its header, and an inline page after it)
};

std::string Le(uint64_t v, size_t n) {
  std::string out(n, '\0');
  Put(out, 0, v, n);
  return out;
}

std::string Be(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

// A page's bytes, padded to whole pages when `id` names a page of the file (0: an inline page).
std::string NodePage(uint64_t id, uint16_t flags, const std::vector<Elem>& elems,
                     const std::vector<uint64_t>& children = {}) {
  std::string page(16 + 16 * elems.size(), '\0');
  for (size_t i = 0; i < elems.size(); ++i) {
    const size_t at = 16 + 16 * i;
    if (flags == 0x01) {
      Put(page, at, page.size() - at, 4);
      Put(page, at + 4, elems[i].key.size(), 4);
      Put(page, at + 8, children[i], 8);
      page += elems[i].key;
    } else {
      Put(page, at, elems[i].flags, 4);
      Put(page, at + 4, page.size() - at, 4);
      Put(page, at + 8, elems[i].key.size(), 4);
      Put(page, at + 12, elems[i].value.size(), 4);
      page += elems[i].key + elems[i].value;
    }
  }
  const size_t pages = id ? (page.size() + 4095) / 4096 : 1;
  Put(page, 0, id, 8);
  Put(page, 8, flags, 2);
  Put(page, 10, elems.size(), 2);
  Put(page, 12, pages - 1, 4);
  if (id) page.resize(pages * 4096, '\0');
  return page;
}

std::string LeafPage(uint64_t id, const std::vector<Elem>& elems) {
  return NodePage(id, 0x02, elems);
}
std::string BranchPage(uint64_t id, const std::vector<std::pair<std::string, uint64_t>>& elems) {
  std::vector<Elem> keys;
  std::vector<uint64_t> children;
  for (const auto& [k, child] : elems) {
    keys.push_back({k, ""});
    children.push_back(child);
  }
  return NodePage(id, 0x01, keys, children);
}
Elem Bucket(const std::string& name, uint64_t root) { return {name, Le(root, 8) + Le(0, 8), 1}; }
Elem InlineBucket(const std::string& name, const std::vector<Elem>& elems) {
  return {name, Le(0, 8) + Le(0, 8) + LeafPage(0, elems), 1};
}

// The meta pages (root bucket's page and freelist given), then the pages from 2 on, and the
// digest; the page count is what the pages make.
std::string Tree(uint64_t root, const std::string& pages, uint64_t freelist = UINT64_MAX) {
  std::string db = MetaPage(2) + MetaPage(1) + pages;
  for (size_t page : {size_t{0}, size_t{4096}}) {
    Put(db, page + kRootField, root, 8);
    Put(db, page + kFreelistField, freelist, 8);
    Put(db, page + kPagesField, db.size() / 4096, 8);
    Resum(db, page);
  }
  return WithDigest(db);
}

// An etcd revision key: main, '_', sub (big-endian), and a 't' for a deletion.
std::string Rev(uint64_t main, uint64_t sub, std::string_view tail = "") {
  return Be(main) + "_" + Be(sub) + std::string(tail);
}

// A varint as protobuf writes one.
std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7F));
  return out + static_cast<char>(v);
}

// etcd's KeyValue (mvccpb) as etcd writes it: key (1), create (2) and mod (3) revisions,
// version (4), value (5).
std::string Kv(const std::string& key, uint64_t create, uint64_t mod,
               const std::string& value = "v") {
  return "\x0a" + Varint(key.size()) + key + "\x10" + Varint(create) + "\x18" + Varint(mod) +
         "\x20\x01\x2a" + Varint(value.size()) + value;
}

std::string FreelistPage(uint64_t id, const std::vector<uint64_t>& ids, bool long_count = false) {
  std::string page(4096, '\0');
  Put(page, 0, id, 8);
  Put(page, 8, 0x10, 2);
  size_t at = 16;
  if (long_count) {
    Put(page, 10, 0xFFFF, 2);
    Put(page, at, ids.size(), 8);
    at += 8;
  } else {
    Put(page, 10, ids.size(), 2);
  }
  for (uint64_t v : ids) {
    Put(page, at, v, 8);
    at += 8;
  }
  return page;
}

// The tree as etcd keeps it: the root bucket's leaf (page 2) with inline buckets and the "key"
// bucket, whose root is a branch (page 3) over two leaves (pages 4 and 5).
std::string EtcdTree(const std::vector<Elem>& first_keys, const std::vector<Elem>& second_keys,
                     const std::string& second_lo) {
  return LeafPage(2, {InlineBucket("alarm", {}), Bucket("key", 3),
                      InlineBucket("meta", {{"consistent_index", Le(5, 8)}})}) +
         BranchPage(3, {{first_keys.empty() ? "" : first_keys[0].key, 4}, {second_lo, 5}}) +
         LeafPage(4, first_keys) + LeafPage(5, second_keys);
}

TEST(SnapshotCheck, WalksTheTreeAsTheRestoreReadsIt) {
  const std::vector<Elem> first = {
      {Rev(2, 0), Kv("a", 2, 2)}, {Rev(3, 0), Kv("b", 3, 3)}, {Rev(3, 1, "t"), Kv("a", 0, 3)}};
  const std::vector<Elem> second = {{Rev(5, 0), Kv("c", 5, 5)},
                                    {Rev(6, 0), Kv("c", 5, 6, std::string(300, 'v'))}};
  const std::string good = EtcdTree(first, second, Rev(5, 0));
  // Every key of the "key" bucket inside the range the restore reads (from revision 1).
  auto with_key_leaf = [&](const std::vector<Elem>& keys) {
    return Tree(2, LeafPage(2, {Bucket("key", 3)}) + LeafPage(3, keys));
  };
  std::string big_leaf;  // 10000 deletions of main revision 1: a leaf with overflow pages
  std::vector<Elem> repeating, moving_on;
  for (uint64_t i = 0; i < 10000; ++i) {
    moving_on.push_back({Rev(1, i, "t"), ""});
    repeating.push_back({Be(1) + "`" + Be(i) + "t", ""});
  }
  // A leaf at page 3 with one element whose key lies past its page.
  std::string past = LeafPage(2, {Bucket("key", 3)}) + LeafPage(3, {{Rev(2, 0), Kv("a", 2, 2)}});
  Put(past, 4096 + 16 + 4, 4096, 4);
  std::string many = LeafPage(2, {Bucket("key", 3)}) + LeafPage(3, {});
  Put(many, 4096 + 10, 300, 2);  // 300 elements do not fit in one page
  std::string over_2_31 = good;
  Put(over_2_31, 2 * 4096 + 12, uint64_t{1} << 31, 4);  // the child at page 4
  std::string wrong_id = good;
  Put(wrong_id, 3 * 4096, 9, 8);  // page 5 says it is page 9
  std::string unknown_flags = LeafPage(2, {{"alarm", Le(0, 16) + LeafPage(0, {}), 2}});
  std::string short_inline = LeafPage(2, {{"alarm", Le(0, 16) + "x", 1}});
  std::string inline_branch = LeafPage(2, {{"alarm", Le(0, 16) + BranchPage(0, {}), 1}});
  // An element of page 3 (of the pages from 2 on) pointed elsewhere, in place; leaves of two
  // elements hold their keys and values from byte 48 on.
  auto repointed = [](std::string pages, uint64_t element, uint64_t pos) {
    Put(pages, 4096 + 16 + 16 * element + 4, pos, 4);
    return Tree(2, pages);
  };
  auto repointed_branch = [](std::string pages, uint64_t pos) {
    Put(pages, 4096 + 16 + 16, pos, 4);
    return Tree(2, pages);
  };
  const std::string two_values =
      LeafPage(2, {Bucket("a", 3)}) + LeafPage(3, {{"a", "1"}, {"b", "c"}});
  const std::string two_children = LeafPage(2, {Bucket("a", 3)}) +
                                   BranchPage(3, {{"a", 4}, {"b", 5}}) + LeafPage(4, {{"a", ""}}) +
                                   LeafPage(5, {{"b", ""}});
  ExpectVerdicts({
      {"an etcd tree: inline buckets and a branch over two leaves", Tree(2, good), ""},
      {"a leaf of 10000 revisions on 84 pages", with_key_leaf(moving_on), ""},
      {"keys the restore does not read (before revision 1, after the last)",
       with_key_leaf({{std::string(1, '\0'), ""}, {Be(0) + "_", ""}, {"\x80", ""}}), ""},
      {"a freelist naming unused pages", Tree(2, good + LeafPage(6, {}) + FreelistPage(7, {6, 8}) +
                                                 LeafPage(8, {}), 7),
       ""},
      {"a freelist whose count takes the first place",
       Tree(2, good + LeafPage(6, {}) + FreelistPage(7, {6}, true), 7), ""},
      {"the root bucket's page outside the file", Tree(9, good),
       "its root page id 9 lies outside the file (the file holds 6 pages)"},
      {"a bucket root outside the file",
       Tree(2, LeafPage(2, {Bucket("key", 99)})),
       "its bucket root page id 99 lies outside the file (the file holds 3 pages)"},
      {"a bucket root in a meta page", Tree(2, LeafPage(2, {Bucket("key", 1)})),
       "its bucket root page id 1 is a meta page"},
      {"a cycle", Tree(2, LeafPage(2, {Bucket("key", 3)}) + BranchPage(3, {{"a", 3}})),
       "its child page id 3 is reached twice, in a cycle or from two places"},
      {"a page under two branch elements",
       Tree(2, LeafPage(2, {Bucket("a", 3)}) + BranchPage(3, {{"a", 4}, {"b", 4}}) +
                   LeafPage(4, {{"a", ""}})),
       "its child page id 4 is reached twice"},
      {"a page two buckets share",
       Tree(2, LeafPage(2, {Bucket("a", 3), Bucket("b", 3)}) + LeafPage(3, {})),
       "its bucket root page id 3 is reached twice"},
      {"a root page in the overflow of another",
       Tree(2, LeafPage(2, {Bucket("a", 4), Bucket("b", 3)}) +
                   LeafPage(3, {{std::string(5000, 'k'), ""}}) + LeafPage(5, {})),
       "its bucket root page id 4 is reached twice"},
      {"a page whose overflow runs over a root walked before",
       [] {
         std::string pages = LeafPage(2, {Bucket("a", 3), Bucket("b", 4)}) +
                             LeafPage(3, {{std::string(5000, 'k'), ""}}) + LeafPage(5, {});
         const std::string page4 = LeafPage(4, {});
         pages.replace(2 * 4096, 16, page4.substr(0, 16));  // page 4 within page 3's overflow
         return Tree(2, pages);
       }(),
       "its bucket root page id 3 runs over a page reached from elsewhere"},
      {"an element past its page", Tree(2, past),
       "its page 3: element 0 has a key or value that lies past the end of the page"},
      {"a leaf's keys and values in their places", Tree(2, two_values), ""},
      {"a leaf key inside the elements", repointed(two_values, 0, 16),
       "its page 3: element 0 has a key that overlaps the elements or the key or value before it"},
      {"a leaf key on the key before it", repointed(two_values, 1, 16),
       "its page 3: element 1 has a key that overlaps the elements or the key or value before it"},
      {"a leaf key on the value before it", repointed(two_values, 1, 17),
       "its page 3: element 1 has a key that overlaps the elements or the key or value before it"},
      {"a leaf key after a gap", repointed(two_values, 1, 19), ""},
      {"a branch key on the key before it", repointed_branch(two_children, 16),
       "its page 3: element 1 has a key that overlaps the elements or the key before it"},
      {"an inline bucket's key on the key before it",
       [] {
         std::string inline_page = LeafPage(0, {{"a", "1"}, {"b", "2"}});
         Put(inline_page, 16 + 16 + 4, 16, 4);
         return Tree(2, LeafPage(2, {{"a", Le(0, 16) + inline_page, 1}}));
       }(),
       "its page 2: element 1 has a key that overlaps the elements or the key or value before it"},
      {"more elements than the page holds", Tree(2, many),
       "its page 3: its 300 elements lie past the end of the page"},
      {"2^31 overflow pages", Tree(2, over_2_31),
       "its child page id 4 has overflow pages beyond the file"},
      {"a page with another page's id", Tree(2, wrong_id),
       "its child page id 5 is not a tree page"},
      {"a freelist page in the tree",
       Tree(2, LeafPage(2, {Bucket("key", 3)}) + FreelistPage(3, {})),
       "its bucket root page id 3 is not a tree page"},
      {"a branch without elements", Tree(2, LeafPage(2, {Bucket("key", 3)}) + BranchPage(3, {})),
       "its bucket root page id 3 is a branch page without elements"},
      {"leaf keys out of order", with_key_leaf({{Rev(3, 0), ""}, {Rev(2, 0), ""}}),
       "its page 3: element 1 has a key that is not after the key before it"},
      {"a leaf key repeated", with_key_leaf({{Rev(3, 0), ""}, {Rev(3, 0), ""}}),
       "its page 3: element 1 has a key that is not after the key before it"},
      {"branch keys out of order",
       Tree(2, LeafPage(2, {Bucket("key", 3)}) + BranchPage(3, {{"b", 4}, {"a", 5}}) +
                   LeafPage(4, {}) + LeafPage(5, {})),
       "its page 3: element 1 has a key that is not after the key before it"},
      {"a leaf key before its branch key", Tree(2, EtcdTree(first, second, Rev(5, 1))),
       "its page 5: element 0 has a key outside the range its parent page gives it"},
      {"a leaf key at the next branch key", Tree(2, EtcdTree(first, second, Rev(3, 1))),
       "its page 4: element 2 has a key outside the range its parent page gives it"},
      {"a value in the root bucket", Tree(2, LeafPage(2, {{"key", "value"}})),
       "its page 2: element 0 is a value in the root bucket, which holds buckets"},
      {"a bucket inside an inline bucket",
       Tree(2, LeafPage(2, {InlineBucket("a", {Bucket("b", 3)})}) + LeafPage(3, {})),
       "its page 2: element 0 is a bucket inside an inline bucket"},
      {"an element neither value nor bucket", Tree(2, unknown_flags),
       "its page 2: element 0 has flags that are neither a value's nor a bucket's"},
      {"a bucket without its header", Tree(2, LeafPage(2, {{"a", "short", 1}})),
       "its page 2: element 0 is a bucket shorter than a bucket header"},
      {"an inline bucket cut short", Tree(2, short_inline),
       "its page 2: element 0 is an inline bucket whose page is not a leaf page"},
      {"an inline bucket of a branch page", Tree(2, inline_branch),
       "its page 2: element 0 is an inline bucket whose page is not a leaf page"},
      {"an inline bucket's element past its value",
       Tree(2, LeafPage(2, {{"a", Le(0, 16) + LeafPage(0, {{"k", "v"}}).substr(0, 33), 1}})),
       "its page 2: element 0 has a key or value that lies past the end of the page"},
      {"a revision cut short", with_key_leaf({{Be(2) + "_", ""}}),
       "its page 3: element 0 is a key of etcd's \"key\" bucket shorter than a revision"},
      {"a revision with another byte for its '_'", with_key_leaf({{Be(2) + "`" + Be(0), ""}}),
       "its page 3: element 0 is a key of etcd's \"key\" bucket after which its restore would "
       "read the same keys again"},
      {"a revision whose sub revision is the last", with_key_leaf({{Rev(2, UINT64_MAX), ""}}),
       "its page 3: element 0 is a key of etcd's \"key\" bucket after which"},
      {"a bucket in the key bucket named as no revision",
       with_key_leaf({{Rev(2, 0), ""}, InlineBucket(Be(3) + "`" + Be(0), {})}),
       "its page 3: element 1 is a key of etcd's \"key\" bucket after which"},
      {"10000 revisions the restore reads without end", with_key_leaf(repeating),
       "its page 3: element 0 is a key of etcd's \"key\" bucket after which"},
      {"an inline key bucket checked too",
       Tree(2, LeafPage(2, {InlineBucket("key", {{Be(2) + "`" + Be(0), ""}})})),
       "its page 2: element 0 is a key of etcd's \"key\" bucket after which"},
      {"KeyValues with a field etcd does not know, and an empty one",
       with_key_leaf({{Rev(2, 0), Kv("a", 2, 2) + "\x38\x05" + "\x41" + std::string(8, 'f')},
                      {Rev(3, 0), ""}}),
       ""},
      {"a KeyValue cut short", with_key_leaf({{Rev(2, 0), Kv("a", 2, 2).substr(0, 4)}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (unexpected EOF)"},
      {"a KeyValue with a length past its end", with_key_leaf({{Rev(2, 0), "\x0a\x05" "ab"}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (unexpected EOF)"},
      {"a KeyValue with tag 0", with_key_leaf({{Rev(2, 0), std::string("\x00\x01", 2)}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (illegal tag)"},
      {"a KeyValue's key as a fixed32", with_key_leaf({{Rev(2, 0), "\x0d" + std::string(4, 'k')}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (wrong wire type)"},
      {"a KeyValue whose tag names field 1 in its low 32 bits",
       with_key_leaf({{Rev(2, 0), Varint((uint64_t{1} << 35) | (1 << 3)) + "\x01"}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (wrong wire type)"},
      {"a KeyValue with a group", with_key_leaf({{Rev(2, 0), "\x3b\x3c"}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (a group)"},
      {"a KeyValue with wire type 6", with_key_leaf({{Rev(2, 0), "\x76"}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (illegal wire type)"},
      {"a KeyValue with a varint of 11 bytes",
       with_key_leaf({{Rev(2, 0), "\x10" + std::string(10, '\xff') + "\x01"}}),
       "its page 3: element 0 holds a value of etcd's \"key\" bucket that its restore cannot "
       "decode (integer overflow)"},
      {"a Lease cut short, and a lease key the restore does not read",
       Tree(2, LeafPage(2, {InlineBucket("lease", {{Be(7), "\x08"}})})),
       "its page 2: element 0 holds a value of etcd's \"lease\" bucket that its restore cannot "
       "decode (unexpected EOF)"},
      {"leases", Tree(2, LeafPage(2, {InlineBucket("lease", {{Be(7), "\x08\x07\x10\x3c"},
                                                             {Be(UINT64_MAX), "\xff"}})})),
       ""},
      {"a consistent index cut short",
       Tree(2, LeafPage(2, {InlineBucket("meta", {{"consistent_index", "abc"}})})),
       "its page 2: element 0 holds a value of etcd's \"meta\" bucket that its restore cannot "
       "decode (shorter than 8 bytes)"},
      {"a compacted revision cut short",
       Tree(2, LeafPage(2, {InlineBucket("meta", {{"finishedCompactRev", Be(3)}})})),
       "its page 2: element 0 holds a value of etcd's \"meta\" bucket that its restore cannot "
       "decode (shorter than a revision)"},
      {"a freelist naming a tree page", Tree(2, good + FreelistPage(6, {4}), 6),
       "its freelist names page 4 as free, a page in use or named twice (the file holds 7 "
       "pages)"},
      {"a freelist naming itself", Tree(2, good + FreelistPage(6, {6}), 6),
       "its freelist names page 6 as free, a page in use or named twice"},
      {"a freelist naming a page twice",
       Tree(2, good + FreelistPage(6, {7, 7}) + LeafPage(7, {}), 6),
       "its freelist names page 7 as free, a page in use or named twice"},
      {"a freelist naming a meta page", Tree(2, good + FreelistPage(6, {1}), 6),
       "its freelist names page 1 as free, a meta page"},
      {"a freelist naming a page outside the file", Tree(2, good + FreelistPage(6, {70}), 6),
       "its freelist names page 70 as free, outside the file"},
      {"a freelist page naming more than it holds",
       [&] {
         std::string page = FreelistPage(6, {}, true);
         Put(page, 16, 600, 8);
         return Tree(2, good + page, 6);
       }(),
       "its freelist page id 6 names more pages than it holds"},
  });
}

// `etcdctl snapshot save` of an etcd 3.4 after 600 keys, the deletion of 111, compaction and
// defragmentation (a fuzz seed, behind its first byte): the "key" bucket is a branch over
// leaves. As it is, with its branch naming itself as its first child, with the branch's second
// key pointed at the first (taking the first key's bytes and its own: still in order, within
// its range), and with a leaf's third key pointed at the value before it.
TEST(SnapshotCheck, RealSnapshotOfABranchedTree) {
  auto seed = [](const std::string& name) {
    std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/fuzz/seeds/etcd_snapshot/" + name,
                     std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.empty() ? all : all.substr(1);
  };
  const std::string real = seed("etcd-3.4-compacted-600-keys.db");
  ASSERT_EQ(real.size(), 15u * 4096 + 32) << "the seed";
  ExpectVerdicts({
      {"the real snapshot", real, ""},
      {"its branch a child of itself", seed("etcd-3.4-compacted-cycle.db"),
       "its child page id 13 is reached twice, in a cycle or from two places"},
      {"its branch's second key over the first", seed("etcd-3.4-compacted-overlapping-branch.db"),
       "its page 13: element 1 has a key that overlaps the elements or the key before it"},
      {"a leaf's key over the value before it", seed("etcd-3.4-compacted-overlapping-leaf.db"),
       "its page 4: element 2 has a key that overlaps the elements or the key or value before "
       "it"},
  });
}

// Hostile shapes cost in proportion to the file: a chain of branch pages as deep as the file
// is long is walked without the stack growing with it, and a leaf the file's size is read once.
TEST(SnapshotCheck, DeepAndWideTreesInBoundedStack) {
  constexpr uint64_t kDepth = 20000;
  std::string chain = LeafPage(2, {Bucket("a", 3)});
  for (uint64_t id = 3; id < 3 + kDepth; ++id) chain += BranchPage(id, {{"k", id + 1}});
  chain += LeafPage(3 + kDepth, {{"k", "v"}});
  std::vector<Elem> wide;
  for (int i = 0; i < 60000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", i);
    wide.push_back({key, "v"});
  }
  for (const auto& [name, db] :
       {std::pair<std::string, std::string>{"a chain of 20000 branch pages", Tree(2, chain)},
        {"a leaf of 60000 keys", Tree(2, LeafPage(2, {Bucket("a", 3)}) + LeafPage(3, wide))}}) {
    Error e = CheckInPieces(db, 64 * 1024);
    EXPECT_FALSE(e) << name << ": " << e.Text();
  }
}

// A branch page of `pages` pages (page 3 on, under the bucket "a") whose elements' keys all
// begin at one place, each a byte longer than the one before (so in strictly ascending order),
// the longest running to the end of the page; each names page 2 as its child. Taken as they
// point, its keys hold the page's bytes once per element, and so would the ranges its children
// are given: a cost of the square of the page.
std::string OverlappingBranch(uint64_t pages) {
  const size_t size = pages * 4096;
  const size_t count = std::min<size_t>((size / 2) / 16, 0xFFFF);
  const size_t keys_at = 16 + 16 * count;
  const size_t longest = size - keys_at;
  std::string page(size, 'k');
  Put(page, 0, 3, 8);
  Put(page, 8, 0x01, 2);
  Put(page, 10, count, 2);
  Put(page, 12, pages - 1, 4);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 16 + 16 * i;
    Put(page, at, keys_at - at, 4);
    Put(page, at + 4, longest - (count - 1 - i), 4);
    Put(page, at + 8, 2, 8);
  }
  return Tree(2, LeafPage(2, {Bucket("a", 3)}) + page);
}

// A chain of `depth` branch pages (4 KiB each) as the first child of a branch whose second key
// is `key_bytes` long: every page of the chain has that key as the end of its range. Held once
// per page walked, it costs the chain's length times the key's.
std::string ChainUnderALongKey(uint64_t depth, size_t key_bytes) {
  const std::string key(key_bytes, 'k');
  const uint64_t chain = 3 + (16 + 2 * 16 + key_bytes + 4095) / 4096;  // after the branch
  const uint64_t last = chain + depth, far = last + 1;
  std::string pages = LeafPage(2, {Bucket("a", 3)}) + BranchPage(3, {{"", chain}, {key, far}});
  for (uint64_t id = chain; id < last; ++id) pages += BranchPage(id, {{"", id + 1}});
  return Tree(2, pages + LeafPage(last, {{"", ""}}) + LeafPage(far, {{key, ""}}));
}

// Hostile shapes cost no more than the file: branch pages of 16 KB to 274 KB whose keys overlap
// (the walk that took every key's range as it pointed held 2 GB and took over half a minute at
// 274 KB) are refused, and a chain of 500 pages under a key of 1 MB is walked, each within
// 100 ms of processor time, with less heap than twice the file at any time and less than four times
// allocated in all (the chain copied its key once a page: 500 MB).
TEST(SnapshotCheck, HostileShapesCostNoMoreThanTheFile) {
  const std::string overlap =
      "its page 3: element 1 has a key that overlaps the elements or the key before it";
  const struct {
    std::string name, db, want;
  } cases[] = {
      {"an overlapping branch of 1 page", OverlappingBranch(1), overlap},
      {"an overlapping branch of 8 pages", OverlappingBranch(8), overlap},
      {"an overlapping branch of 16 pages", OverlappingBranch(16), overlap},
      {"an overlapping branch of 32 pages", OverlappingBranch(32), overlap},
      {"an overlapping branch of 64 pages", OverlappingBranch(64), overlap},
      {"a chain of 500 pages under a key of 1 MB", ChainUnderALongKey(500, 1 << 20), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<int64_t>(c.db.size());
    const testheap::Peak heap;
    const auto start = testtiming::ThreadCpu();
    Error e = CheckInPieces(c.db, 64 * 1024);
    const std::chrono::duration<double> took = testtiming::ThreadCpu() - start;
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_LT(took, testtiming::kSlowdown * std::chrono::milliseconds(100));
    EXPECT_LT(heap.Bytes(), 2 * size);
    EXPECT_LT(heap.Allocated(), 4 * size);
    std::printf("%s (%lld bytes): %.2f ms, %lld bytes of heap, %lld allocated\n", c.name.c_str(),
                static_cast<long long>(size), took.count() * 1e3,
                static_cast<long long>(heap.Bytes()), static_cast<long long>(heap.Allocated()));
  }
}

// The walk costs in proportion to the file: a tree of sixteen times the leaves (each full of
// keys, under a branch page) takes about sixteen times the time (up to twice that as the larger
// tree outgrows the caches beside other work), far from the 256 of a cost that grows with the
// square. Each is the CPU time of ten checks of each size, taking turns, that a tenth of them
// took less than (CpuRounds), within four times the bytes' ratio.
TEST(SnapshotCheck, TimeInProportionToTheFile) {
  auto tree = [](uint64_t leaves) {
    std::vector<std::pair<std::string, uint64_t>> children;
    std::string pages;
    uint64_t n = 0;
    // The branch (page 3 on) holds an element and a 17-byte key per leaf; the leaves follow.
    const uint64_t first = 3 + (16 + leaves * (16 + 17) + 4095) / 4096;
    for (uint64_t leaf = 0; leaf < leaves; ++leaf) {
      std::vector<Elem> keys;
      for (int i = 0; i < 75; ++i) {  // one page each
        keys.push_back({Rev(2 + n, 0), Kv("k", 2 + n, 2 + n)});
        ++n;
      }
      children.emplace_back(keys[0].key, first + leaf);
      pages += LeafPage(first + leaf, keys);
    }
    return Tree(2, LeafPage(2, {Bucket("key", 3)}) + BranchPage(3, children) + pages);
  };
  const std::string small = tree(250), large = tree(4000);  // 1 and 16 MiB
  auto check = [](const std::string& db) {
    return [&db] {
      Error e = CheckInPieces(db, 64 * 1024);
      EXPECT_FALSE(e) << e.Text();
    };
  };
  const testtiming::CpuRounds cpu(10, {check(small), check(large)});
  const double bytes = static_cast<double>(large.size()) / static_cast<double>(small.size());
  std::printf("1 MiB: %.2f ms, 16 MiB: %.2f ms\n", static_cast<double>(cpu.Low(0).count()) * 1e-6,
              static_cast<double>(cpu.Low(1).count()) * 1e-6);
  EXPECT_LT(cpu.Ratio(1, 0), 4 * bytes) << "for " << bytes << " times the bytes";
}

TEST(EtcdOperations, RestoreSchedulesOnlyWholeSnapshots) {
  Node node;
  const std::string good = SnapshotLike();
  // Readable by everyone, and a name that a shell would take apart: the copy is 0600 and the
  // name is only ever a name.
  const std::string snapshot = node.dir.Write("snaps/a b;$(id).db", good, 0644);
  Controller ctl = node.Make();
  struct Case {
    std::string name;
    std::string file;  // the path given
    std::string want_log;
  };
  const std::vector<Case> refused = {
      {"random bytes", node.dir.Write("random.db", Random(20512, 2)),
       "not an etcd snapshot: it does not begin with an etcd database"},
      {"empty", node.dir.Write("empty.db", ""), "not an etcd snapshot: the file is empty"},
      {"truncated", node.dir.Write("truncated.db", good.substr(0, good.size() / 2 + 7)),
       "not an etcd snapshot: it does not end with the SHA-256 digest of its content"},
      {"missing", node.dir.Path("missing.db"),
       "Cannot copy restore snapshot to destination: (open " + node.dir.Path("missing.db") +
           ": no such file or directory)"},
      {"directory", node.dir.Path("snaps"),
       "Cannot copy restore snapshot to destination: (Cannot copy \"" + node.dir.Path("snaps") +
           "\", the file is not a regular file)"},
      // Read in the middle of the copy fails: nothing is scheduled.
      {"unreadable", "/proc/self/mem", "Cannot copy restore snapshot to destination: (read "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    testcapture::FdCapture err(2);
    Error restored = ctl.MustRestore(c.file);
    const std::string log = err.Stop();
    ASSERT_TRUE(restored);
    EXPECT_NE(restored.Text().find(c.want_log), std::string::npos) << restored.Text();
    EXPECT_NE(log.find("ERROR: " + restored.Text()), std::string::npos) << log;
    EXPECT_EQ(log.find("Scheduled database restore"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(node.Restore()));
    if (fs::exists(node.dir.Path("master-pd/etcd"))) {
      EXPECT_TRUE(fs::is_empty(node.dir.Path("master-pd/etcd"))) << "a temporary file is left";
    }
  }
  // A fresh etcd disk: the data directory is made (root only) and the file placed there.
  {
    testcapture::FdCapture err(2);
    Error restored = ctl.MustRestore(snapshot);
    const std::string log = err.Stop();
    EXPECT_FALSE(restored) << restored.Text();
    EXPECT_NE(log.find("INFO: Scheduled database restore from " + snapshot), std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO: Restart the tolvo/kubernetes services"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: Cluster will be inoperational unless you restore all other nodes "
                       "from the same file"),
              std::string::npos)
        << log;
    EXPECT_EQ(node.dir.Read("master-pd/etcd/restore.db"), good);
    EXPECT_EQ(Mode(node.Restore()), 0600u);
    EXPECT_EQ(Mode(node.dir.Path("master-pd/etcd")), 0700u);
    EXPECT_TRUE(node.fake->Lines().empty()) << "the copy runs no command";
  }
  // A scheduled restore is never replaced, and the operator is told so.
  {
    const std::string other = node.dir.Write("other.db", WithDigest(MetaPage(7) + MetaPage(8)));
    testcapture::FdCapture err(2);
    Error restored = ctl.MustRestore(other);
    const std::string log = err.Stop();
    EXPECT_TRUE(restored);
    EXPECT_NE(log.find("ERROR: Cannot schedule the restore from " + other + ": " + node.Restore() +
                       " exists, a restore is scheduled already; remove it first"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Scheduled database restore"), std::string::npos) << log;
    EXPECT_EQ(node.dir.Read("master-pd/etcd/restore.db"), good);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(node.dir.Path("master-pd/etcd")))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"restore.db"});
  }
}

}  // namespace
}  // namespace tolvo::etcd
