// The etcd data device prepared for real: a loop device over a sparse file, formatted and
// mounted by the installed script, inside the test's private mount namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/pkg/config/config.h"
#include "core/pkg/node/cloud-provider/common.h"
#include "lib/fs/tempdir.h"
#include "testing/hostns/hostns.h"

namespace tolvo::cloudprovider {
namespace {

using lib::value::Value;

struct Probe : commonTolvoCloudProvider {
  using commonTolvoCloudProvider::commonTolvoCloudProvider;
  Error InitConfig(config::Config&) override { return {}; }
  Error InitInstance() override { return {}; }
  Error SeederInitPersistence() override { return {}; }
};

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return "";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class LoopDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVO_REQUIRE_HOSTNS();
    ASSERT_EQ(std::system(("truncate -s 64M '" + dir_ + "/img'").c_str()), 0);
    loop_ = Shell("losetup -f --show '" + dir_ + "/img' 2>/dev/null");
    if (loop_.empty()) GTEST_SKIP() << "loop devices are refused here (losetup -f --show failed)";
    std::system(("mkdir -p '" + dir_ +
                 "/opt/bin' && cp '" TOLVO_SOURCE_DIR
                 "/templates/setup/opt/tolvo/bin/safe-format-and-mount.sh' '" +
                 dir_ + "/opt/bin/' && chmod 0755 '" + dir_ + "/opt/bin/safe-format-and-mount.sh'")
                    .c_str());
    cfg_.SetMerge("tolvo.fixed.log_dir", Value(dir_ + "/log"));
    cfg_.SetMerge("tolvo.fixed.tolvo_dir", Value(dir_ + "/opt"));
    cfg_.SetMerge("etcd_storage.path", Value(dir_ + "/master-pd"));
  }
  void TearDown() override {
    std::system(
        ("umount -R '" + dir_ + "/master-pd' 2>/dev/null; umount '" + dir_ + "/other' 2>/dev/null")
            .c_str());
    if (!loop_.empty()) std::system(("losetup -d '" + loop_ + "'").c_str());
  }
  // The loop device, proven by its kernel name and size.
  EtcdDevice Loop() const {
    return {loop_, "the 64 MiB test disk", [loop = loop_]() -> Result<std::string> {
              auto name = ResolveBlockDevice("", loop);
              if (!name) return Fail(name.error());
              auto bytes = BlockDeviceBytes("", *name);
              if (!bytes) return Fail(bytes.error());
              if (*bytes != int64_t{64} << 20) return Fail(Error::New("another size"));
              return DevicePath(*name);
            }};
  }
  lib::fs::TempDir tmp_{"etcd-volume"};
  const std::string dir_ = tmp_.path();
  std::string loop_;
  config::Config cfg_;
};

TEST_F(LoopDeviceTest, FormatsMountsAndLeavesAMountedDeviceAlone) {
  Probe p(exe::NewContext(), cfg_);
  const std::string pd = dir_ + "/master-pd";
  const Error first = p.mountPrepareEtcdStorage(Loop());
  ASSERT_FALSE(first) << first.Text() << "\n"
                      << Shell("cat '" + dir_ + "/log/tolvo/master-pd-mount.log'");
  EXPECT_EQ(Shell("findmnt --list -o TARGET --noheadings '" + loop_ + "'"), pd);
  EXPECT_EQ(Shell("blkid -o value -s TYPE '" + loop_ + "'"), "ext4");
  struct stat st;
  ASSERT_EQ(::stat((pd + "/data-store-ready").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  std::ofstream(pd + "/member") << "etcd data";

  // Again: already in place, the script does not run and the data stays.
  ASSERT_EQ(::unlink((pd + "/data-store-ready").c_str()), 0);
  ASSERT_FALSE(p.mountPrepareEtcdStorage(Loop()));
  EXPECT_NE(::stat((pd + "/data-store-ready").c_str(), &st), 0);
  EXPECT_EQ(Shell("cat '" + pd + "/member'"), "etcd data");

  // Unmounted and mounted again: the file system is kept, not formatted anew.
  ASSERT_EQ(::umount(pd.c_str()), 0);
  ASSERT_FALSE(p.mountPrepareEtcdStorage(Loop()));
  EXPECT_EQ(Shell("cat '" + pd + "/member'"), "etcd data");

  // Mounted somewhere else: the wrong path is named.
  ASSERT_EQ(::umount(pd.c_str()), 0);
  ::mkdir((dir_ + "/other").c_str(), 0755);
  ASSERT_EQ(std::system(("mount '" + loop_ + "' '" + dir_ + "/other'").c_str()), 0);
  EXPECT_EQ(p.mountPrepareEtcdStorage(Loop()).Text(),
            "!!! etcd data volume is mounted at the wrong path: " + dir_ + "/other");
  ASSERT_EQ(::umount((dir_ + "/other").c_str()), 0);

  // The path is a mount point of something else (a memory file system).
  ASSERT_EQ(::mount("tmpfs", pd.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(p.mountPrepareEtcdStorage(Loop()).Text(),
            "!!! Path " + pd + " is already used as a mount point, cannot mount etcd data device " +
                loop_);
  ASSERT_EQ(::umount(pd.c_str()), 0);
  EXPECT_EQ(p.mountPrepareEtcdStorage({dir_ + "/no-device", "x",
                                       [loop = loop_]() -> Result<std::string> { return loop; }})
                .Text(),
            "!!! etcd data volume block device is not found at " + dir_ + "/no-device");
}

// A blank disk that its proof does not make the etcd disk (an operator's disk at the place
// where the etcd disk was looked for) stays blank and unmounted, and data on one stays byte for
// byte: nothing is formatted.
TEST_F(LoopDeviceTest, AnUnprovenDeviceIsNeverFormatted) {
  Probe p(exe::NewContext(), cfg_);
  const std::string pd = dir_ + "/master-pd";
  const struct {
    const char* what;
    bool with_data;  // an ext4 file system holding a file, else blank
  } rows[] = {{"blank", false}, {"holding data", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(
        std::system(
            ("dd if=/dev/zero of='" + loop_ + "' bs=1M count=1 conv=notrunc status=none").c_str()),
        0);
    if (r.with_data) {
      ASSERT_EQ(std::system(("mkfs.ext4 -q -F '" + loop_ + "' && mkdir -p '" + dir_ +
                             "/other' && mount '" + loop_ + "' '" + dir_ +
                             "/other' && printf 'operator data' > '" + dir_ +
                             "/other/keep' && umount '" + dir_ + "/other'")
                                .c_str()),
                0);
    }
    const std::string before = Shell("sha256sum < '" + loop_ + "'");
    EtcdDevice other = Loop();
    other.disk = "EBS volume vol-0abc123";
    other.prove = []() -> Result<std::string> {
      return Fail(Error::New("the NVMe device nvme1n1 carries another serial"));
    };
    EXPECT_EQ(p.mountPrepareEtcdStorage(other).Text(),
              "!!! etcd data device " + loop_ +
                  " cannot be proven to be EBS volume vol-0abc123: the NVMe device nvme1n1 "
                  "carries another serial");
    EXPECT_EQ(Shell("sha256sum < '" + loop_ + "'"), before);  // not a byte written
    EXPECT_EQ(Shell("findmnt --list -o TARGET --noheadings '" + loop_ + "'"), "");
    EXPECT_EQ(Shell("blkid -o value -s TYPE '" + loop_ + "'"), r.with_data ? "ext4" : "");
    struct stat st;
    EXPECT_NE(::stat((dir_ + "/log/tolvo/master-pd-mount.log").c_str(), &st), 0);
    EXPECT_NE(::stat((pd + "/data-store-ready").c_str(), &st), 0);
  }
}

// The script formats only a disk that is provably blank. A disk whose first superblock is
// damaged (blkid and file see nothing, fsck -a does not go to the backups, the mount fails)
// still holds its data, which e2fsck -b restores from a backup superblock: it is left byte for
// byte as it was, with the refusal and what was found in the log, and mkfs (a stand-in in front
// of the real one on the search path, recording its calls) never runs. A disk of zeros, as a
// new volume reads, is formatted and mounted.
class BlankDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVO_REQUIRE_HOSTNS();
    const std::string mkfs = Shell("command -v mkfs.ext4");
    ASSERT_FALSE(mkfs.empty());
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/opt/bin' '" + dir_ + "/stand-ins' '" + dir_ +
                           "/other' && cp '" TOLVO_SOURCE_DIR
                           "/templates/setup/opt/tolvo/bin/safe-format-and-mount.sh' '" +
                           dir_ + "/opt/bin/' && chmod 0755 '" + dir_ +
                           "/opt/bin/safe-format-and-mount.sh'")
                              .c_str()),
              0);
    std::ofstream(dir_ + "/stand-ins/mkfs.ext4") << "#!/bin/sh\necho \"mkfs.ext4 $*\" >> '" << dir_
                                                 << "/mkfs-calls'\nexec '" << mkfs << "' \"$@\"\n";
    ASSERT_EQ(::chmod((dir_ + "/stand-ins/mkfs.ext4").c_str(), 0755), 0);
    path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (dir_ + "/stand-ins:" + path_).c_str(), 1);
    cfg_.SetMerge("tolvo.fixed.log_dir", Value(dir_ + "/log"));
    cfg_.SetMerge("tolvo.fixed.tolvo_dir", Value(dir_ + "/opt"));
    cfg_.SetMerge("etcd_storage.path", Value(pd_));
  }
  void TearDown() override {
    if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
    Detach();
  }
  // A new disk of zeros: a sparse file of 192 MiB on a loop device (so that 4 KiB blocks have
  // a backup superblock, at 128 MiB).
  void Attach() {
    Detach();
    const std::string img = dir_ + "/img";
    ASSERT_EQ(std::system(("rm -f '" + img + "' && truncate -s 192M '" + img + "'").c_str()), 0);
    loop_ = Shell("losetup -f --show '" + img + "' 2>/dev/null");
    if (loop_.empty()) GTEST_SKIP() << "loop devices are refused here (losetup -f --show failed)";
  }
  void Detach() {
    std::system(
        ("umount '" + pd_ + "' 2>/dev/null; umount '" + dir_ + "/other' 2>/dev/null").c_str());
    if (!loop_.empty()) std::system(("losetup -d '" + loop_ + "'").c_str());
    loop_.clear();
  }
  EtcdDevice Loop() const {
    return {loop_, "the 192 MiB test disk", [loop = loop_]() -> Result<std::string> {
              auto name = ResolveBlockDevice("", loop);
              if (!name) return Fail(name.error());
              return DevicePath(*name);
            }};
  }
  std::string Log() const { return Shell("cat '" + dir_ + "/log/tolvo/master-pd-mount.log'"); }
  std::string MkfsCalls() const { return Shell("cat '" + dir_ + "/mkfs-calls' 2>/dev/null"); }

  lib::fs::TempDir tmp_{"etcd-blank"};
  const std::string dir_ = tmp_.path();
  const std::string pd_ = dir_ + "/master-pd";
  std::string loop_, path_;
  config::Config cfg_;
};

TEST_F(BlankDiskTest, ADiskThatIsNotProvablyBlankIsNeverFormatted) {
  const struct {
    const char* what;
    int block_size;      // of the file system made first; 0: none
    const char* damage;  // dd arguments over the device
    const char* backup;  // e2fsck -b: the backup superblock and its block size
    const char* found;   // in the log
  } rows[] = {
      {"1 KiB blocks, the first superblock zeroed", 1024, "if=/dev/zero bs=1024 seek=1 count=1",
       "-b 8193 -B 1024", "a copy of an ext2/3/4 superblock at block 8193 of 1024 bytes"},
      {"1 KiB blocks, the first 64 KiB zeroed", 1024, "if=/dev/zero bs=1024 count=64",
       "-b 8193 -B 1024", "a copy of an ext2/3/4 superblock at block 8193 of 1024 bytes"},
      {"4 KiB blocks, the first superblock zeroed", 4096, "if=/dev/zero bs=1024 seek=1 count=1",
       "-b 32768 -B 4096", "a copy of an ext2/3/4 superblock at block 32768 of 4096 bytes"},
      {"4 KiB blocks, the first 64 KiB zeroed", 4096, "if=/dev/zero bs=1024 count=64",
       "-b 32768 -B 4096", "a copy of an ext2/3/4 superblock at block 32768 of 4096 bytes"},
      {"1 MiB of random bytes", 0, "if=/dev/urandom bs=1024 count=1024", nullptr, "data at byte "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Attach();
    if (loop_.empty()) return;
    if (r.block_size != 0) {
      ASSERT_EQ(std::system(("mkfs.ext4 -q -F -b " + std::to_string(r.block_size) + " '" + loop_ +
                             "' && mount '" + loop_ + "' '" + dir_ + "/other' && printf 'member " +
                             "data' > '" + dir_ + "/other/member' && umount '" + dir_ + "/other'")
                                .c_str()),
                0);
    }
    ASSERT_EQ(
        std::system(("dd " + std::string(r.damage) + " of='" + loop_ + "' conv=notrunc status=none")
                        .c_str()),
        0);
    ASSERT_EQ(Shell("blkid -o value -s TYPE '" + loop_ + "'"), "");  // nothing recognised
    std::remove((dir_ + "/mkfs-calls").c_str());
    const std::string before = Shell("sha256sum < '" + loop_ + "'");

    Probe p(exe::NewContext(), cfg_);
    EXPECT_EQ(p.mountPrepareEtcdStorage(Loop()).Text(),
              "master-pd mount failed, review \"" + dir_ + "/log/tolvo/master-pd-mount.log\"");
    const std::string log = Log();
    EXPECT_NE(log.find("Disk " + loop_ + " holds " + r.found), std::string::npos) << log;
    EXPECT_NE(log.find("Disk " + loop_ + " looks formatted but won't mount.  Giving up."),
              std::string::npos)
        << log;
    EXPECT_EQ(MkfsCalls(), "");
    EXPECT_EQ(Shell("sha256sum < '" + loop_ + "'"), before) << "the disk was written";
    EXPECT_FALSE(testns::IsMountPoint(pd_));
    struct stat st;
    EXPECT_NE(::stat((pd_ + "/data-store-ready").c_str(), &st), 0);

    if (r.backup != nullptr) {
      // The data is still there: e2fsck repairs the file system from its backup superblock.
      EXPECT_LE(std::system(("e2fsck -fy " + std::string(r.backup) + " '" + loop_ +
                             "' >/dev/null 2>&1; test $? -le 1")
                                .c_str()),
                0);
      ASSERT_EQ(std::system(("mount '" + loop_ + "' '" + dir_ + "/other'").c_str()), 0);
      EXPECT_EQ(Shell("cat '" + dir_ + "/other/member'"), "member data");
    }
  }
}

TEST_F(BlankDiskTest, AZeroedDiskIsFormattedAndMounted) {
  Attach();
  if (loop_.empty()) return;
  Probe p(exe::NewContext(), cfg_);
  const Error err = p.mountPrepareEtcdStorage(Loop());
  ASSERT_FALSE(err) << err.Text() << "\n" << Log();
  EXPECT_EQ(MkfsCalls(), "mkfs.ext4 -F " + loop_);
  EXPECT_TRUE(testns::IsMountPoint(pd_));
  EXPECT_EQ(Shell("findmnt --list -o TARGET --noheadings '" + loop_ + "'"), pd_);
  EXPECT_EQ(Shell("blkid -o value -s TYPE '" + loop_ + "'"), "ext4");
  struct stat st;
  EXPECT_EQ(::stat((pd_ + "/data-store-ready").c_str(), &st), 0);
}

}  // namespace
}  // namespace tolvo::cloudprovider
