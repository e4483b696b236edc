#include "core/pkg/node/system/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <tuple>

#include "core/pkg/config/config.h"
#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/test/shims.h"
#include "core/pkg/exe/exe.h"

namespace tolvo::system {
namespace {

using ::testing::HasSubstr;
using testing::Shims;
using testing::TempDir;
using testing::WriteText;

// A host record with fixture files under a temporary root, a configuration map, a fixed memory
// size and a gauge that remembers what it was set to.
class FakeHost {
 public:
  FakeHost() {
    Host h;
    h.root = root_.path();
    h.config_string = [this](std::string_view k) {
      auto it = config_.find(std::string(k));
      return it == config_.end() ? std::string() : it->second;
    };
    h.condition_gauge = [this](const std::string& c, const std::string& id, double v) {
      gauges_[{c, id}] = v;
    };
    h.total_memory = [this]() -> Result<uint64_t> { return memory_; };
    h.disk_total = [this](const std::string&) -> Result<uint64_t> { return disk_; };
    SetHost(std::move(h));
    ResetHostPlatform();
  }
  ~FakeHost() {
    ResetHost();
    ResetHostPlatform();
  }
  void File(const std::string& path, std::string_view text) {
    WriteText(root_.path() + path, text);
  }
  std::map<std::string, std::string> config_;
  std::map<std::pair<std::string, std::string>, double> gauges_;
  uint64_t memory_ = 8ull << 30;
  uint64_t disk_ = 100ull << 30;
  TempDir root_;
};

// uname of a Linux x86_64 host; the rest is up to the test.
void AddUname(Shims& s, const std::string& kernel = "5.10.0-28-amd64") {
  s.Add("uname", "case \"$1\" in -r) echo " + kernel + ";; -m) echo x86_64;; *) echo Linux;; esac");
}

// ---- detection ----

struct DetectCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::string lsb_release;  // body of a stand-in lsb_release; empty: none on the host
  Platform want;
};

Platform Want(std::string family, std::string distro, std::string pseudo, std::string rev) {
  Platform p;
  p.Os = "linux";
  p.OsKernel = "5.10.0-28-amd64";
  p.OsMachine = "x86_64";
  p.Architecture = "amd64";
  p.OsDistroBasedOn = std::move(family);
  p.OsDistro = std::move(distro);
  p.OsPseudoname = std::move(pseudo);
  p.OsRevision = std::move(rev);
  return p;
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, ReleaseFiles) {
  const DetectCase& c = GetParam();
  FakeHost host;
  Shims shims;
  AddUname(shims);
  shims.Add("systemctl", "exit 1");
  if (!c.lsb_release.empty()) shims.Add("lsb_release", c.lsb_release);
  for (const auto& [path, text] : c.files) host.File(path, text);
  Platform got = DetectHostPlatform(exe::NewContext());
  EXPECT_EQ(got, c.want) << got.String();
}

const char kCentOSOsRelease[] =
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel "
    "fedora\"\nVERSION_ID=\"7\"\n";
const char kDebianOsRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 9 (stretch)\"\nNAME=\"Debian "
    "GNU/Linux\"\nVERSION_ID=\"9\"\nID=debian\n";

INSTANTIATE_TEST_SUITE_P(
    Families, DetectTest,
    ::testing::Values(
        DetectCase{"CentOSSystemRelease",
                   {{"/etc/system-release", "CentOS Linux release 7.6.1810 (Core) \n"},
                    {"/etc/redhat-release", "ignored release 1 (x)\n"},
                    {"/etc/os-release", kCentOSOsRelease}},
                   "",
                   Want("fedora", "CentOS Linux", "Core", "7.6.1810")},
        DetectCase{
            "RedHatRelease",
            {{"/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n"}},
            "",
            Want("fedora", "Red Hat Enterprise Linux Server", "Maipo", "7.9")},
        DetectCase{"DebianWithoutLsbRelease",
                   {{"/etc/debian_version", "9.13\n"}, {"/etc/os-release", kDebianOsRelease}},
                   "",
                   Want("debian", "Debian", "Debian", "9.13")},
        DetectCase{"UbuntuLsbReleaseFile",
                   {{"/etc/debian_version", "buster/sid\n"},
                    {"/etc/lsb-release",
                     "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=18.04\nDISTRIB_CODENAME=bionic\nDISTRIB_"
                     "DESCRIPTION=\"Ubuntu "
                     "18.04.6 LTS\"\n"}},
                   "",
                   Want("debian", "Ubuntu", "bionic", "18.04")},
        DetectCase{
            "UbuntuLsbReleaseProgram",
            {{"/etc/debian_version", "bullseye/sid\n"}},
            "case \"$1\" in -cs) echo focal;; -is) echo Ubuntu;; -rs) echo 20.04;; *) echo 'No LSB "
            "modules are available.' >&2;; esac",
            Want("debian", "Ubuntu", "focal", "20.04")},
        DetectCase{"CentOSLsbReleaseProgramWithoutCodeName",
                   {{"/etc/system-release", "CentOS Linux release 7.6.1810 (Core)\n"}},
                   "case \"$1\" in -cs) exit 1;; -is) echo CentOS;; -rs) echo 7.6.1810;; esac",
                   Want("fedora", "CentOS", "Core", "7.6.1810")},
        DetectCase{"SLES",
                   {{"/etc/SuSE-release",
                     "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 4\n"},
                    {"/etc/os-release",
                     "NAME=\"SLES\"\nVERSION=\"12-SP4\"\nVERSION_ID=\"12.4\"\nID=\"sles\"\n"}},
                   "",
                   Want("suse", "SLES", "", "12.4")},
        DetectCase{"OsReleaseOnly",
                   {{"/etc/os-release", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n"}},
                   "",
                   Want("arch", "Arch Linux", "", "")},
        DetectCase{"OsReleaseIdLikeListStaysOneText",
                   {{"/etc/os-release",
                     "NAME=\"Rocky Linux\"\nID=rocky\nID_LIKE=\"RHEL centos "
                     "fedora\"\nVERSION_ID=\"8.7\"\n"}},
                   "",
                   Want("rhel centos fedora", "Rocky Linux", "", "8.7")},
        DetectCase{"UnitedLinux",
                   {{"/etc/SuSE-release", "SuSE SLES-8 (i386)\nVERSION = 8.1\n"},
                    {"/etc/UnitedLinux-release",
                     "UnitedLinux 1.0 (i586)\nVERSION = 1.0\nPATCHLEVEL = 3\n"},
                    {"/etc/os-release", "NAME=SLES\nVERSION_ID=8.1\n"}},
                   "",
                   Want("suse", "SLES[UnitedLinux 1.0 (i586)]", "", "8.1")},
        DetectCase{"NothingKnown", {}, "", Want("", "", "", "")}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Detect, SystemdAndTheCommandsRun) {
  FakeHost host;
  Shims shims;
  AddUname(shims);
  shims.Add("systemctl");
  shims.Add("lsb_release", "exit 1");
  host.File("/etc/debian_version", "12.4\n");
  Platform p = DetectHostPlatform(exe::NewContext());
  EXPECT_EQ(p.OsInit, "systemd");
  std::vector<std::vector<std::string>> want = {{"uname"},
                                                {"uname", "-r"},
                                                {"uname", "-m"},
                                                {"lsb_release"},
                                                {"systemctl", "status", "--", "-.mount"}};
  EXPECT_EQ(shims.Calls(), want);
}

TEST(Detect, OtherKernels) {
  for (auto [uname, os, arch] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"WindowsNT", "windows", "amd64"},
           {"Darwin", "mac", "amd64"},
           {"SunOS", "solaris", "sparc"},
           {"FreeBSD", "freebsd", "amd64"},
           {"sunos", "sunos", "amd64"}}) {
    FakeHost host;
    Shims shims;
    shims.Add("uname", "case \"$1\" in -p) echo sparc;; -r) echo 1.0;; -m) echo m;; *) echo " +
                           uname + ";; esac");
    host.File("/etc/os-release", "NAME=ignored\n");
    Platform p = DetectHostPlatform(exe::NewContext());
    EXPECT_EQ(p.Os, os) << uname;
    EXPECT_EQ(p.Architecture, arch) << uname;
    EXPECT_EQ(p.OsDistro, "") << uname;
  }
}

TEST(DetectDeathTest, FailingRequiredCommandEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeHost host;
  Shims shims;  // no uname on the path
  EXPECT_EXIT(DetectHostPlatform(exe::NewContext()), ::testing::ExitedWithCode(2), "");
}

TEST(Detect, KeptRecordIsDetectedOnce) {
  FakeHost host;
  Shims shims;
  AddUname(shims);
  exe::Context ctx = exe::NewContext();
  Platform first = GetHostPlatform(ctx);
  shims.Remove("uname");
  Platform again = GetHostPlatform(ctx);
  EXPECT_EQ(first, again);
  EXPECT_EQ(shims.Calls().front(), std::vector<std::string>{"uname"});
}

// The real host, read-only: whatever it is, detection completes and names a Linux kernel.
TEST(Detect, ThisHost) {
  ResetHost();
  ResetHostPlatform();
  Platform p = DetectHostPlatform(exe::NewContext());
  EXPECT_EQ(p.Os, "linux");
  EXPECT_FALSE(p.OsKernel.empty());
  EXPECT_EQ(p.Architecture, "amd64");
  std::cout << p.String() << "\n";
}

TEST(PlatformString, NineLinesNoFinalNewline) {
  Platform p = Want("debian", "Debian", "stretch", "9.13");
  p.OsRHeL8 = true;
  EXPECT_EQ(p.String(),
            "OS: linux\nOsKernel: 5.10.0-28-amd64\nOsMachine: x86_64\nArchitecture: "
            "amd64\nOsDistroBasedOn: debian\n"
            "OsDistro: Debian\nOsPseudoname: stretch\nOsRevision: 9.13\nOsInit: ");
}

// ---- support check ----

struct SupportCase {
  std::string distro, revision, pseudoname;
  bool supported;
  bool rhel8;
};

TEST(Support, Table) {
  const std::vector<SupportCase> cases = {
      {"Ubuntu", "18.04", "bionic", true, false},
      {"Ubuntu", "15.10", "", true, false},
      {"Ubuntu", "19.04", "disco", false, false},
      {"Ubuntu", "15.04", "", false, false},
      {"CentOS", "7.4.1708", "Core", false, false},
      {"CentOS Linux", "7.6.1810", "Core", true, false},
      {"CentOS", "7.10", "", true, false},
      {"CentOS", "7.5", "", true, false},
      {"CentOS", "8.0.1905", "", true, true},
      {"RedHatEnterpriseServer", "7.3", "", false, false},
      {"Red Hat Enterprise Linux", "8.2", "", true, true},
      {"RedHat", "6.10", "", false, false},
      {"SLES", "12.3", "", false, false},
      {"SLES", "12.4", "", true, false},
      {"SLES", "12.30", "", true, false},
      {"SLES", "15", "", true, false},
      {"SLES", "15.1", "", false, false},
      {"Debian", "9.13", "stretch", true, false},
      {"Debian", "10", "buster", false, false},
      {"Amazon Linux", "2", "", true, false},
      {"ubuntu", "18.04", "", false, false},
      {"Fedora", "30", "", false, false},
  };
  for (const auto& c : cases) {
    FakeHost host;
    Platform p = Want("", c.distro, c.pseudoname, c.revision);
    p.OsRHeL8 = !c.rhel8;  // always set afresh
    p.AssertPlatformSupported(true);
    std::string what = c.distro + " " + c.revision;
    EXPECT_EQ((host.gauges_[{"platform_unsupported", ""}]), c.supported ? 0 : 1) << what;
    EXPECT_EQ(p.OsRHeL8, c.rhel8) << what;
    // The requirement checks run only on a supported platform.
    EXPECT_EQ((host.gauges_.count({"memory_pressure", ""})), c.supported ? 1u : 0u) << what;
  }
}

TEST(Support, MemoryDiskAndKernel) {
  FakeHost host;
  host.config_["tolvo.docker.config.data-root"] = "/srv/docker";
  Platform p = Want("debian", "Debian", "stretch", "9");
  host.memory_ = 2048ull << 20;
  host.disk_ = 10240ull << 20;
  p.AssertPlatformSupported(false);  // everything passes: no exit
  EXPECT_EQ((host.gauges_[{"memory_pressure", ""}]), 0);
  EXPECT_EQ((host.gauges_[{"disk_space_pressure", "/srv/docker"}]), 0);

  host.memory_ = (2048ull << 20) - 1;
  host.disk_ = (10240ull << 20) - 1;
  p.AssertPlatformSupported(true);
  EXPECT_EQ((host.gauges_[{"memory_pressure", ""}]), 1);
  EXPECT_EQ((host.gauges_[{"disk_space_pressure", "/srv/docker"}]), 1);
}

TEST(SupportDeathTest, FirstFailureIsFatalWithoutSkip) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    FakeHost host;
    Platform p = Want("", "Ubuntu", "", "19.04");
    EXPECT_EXIT(p.AssertPlatformSupported(false), ::testing::ExitedWithCode(2),
                HasSubstr("platform linux Ubuntu 19.04 is not supported yet"));
  }
  {
    FakeHost host;
    host.memory_ = 1ull << 30;
    Platform p = Want("", "Amazon Linux", "", "2");
    EXPECT_EXIT(
        p.AssertPlatformSupported(false), ::testing::ExitedWithCode(2),
        HasSubstr(
            "for normal system operation, a minimum of 2048 MiB of memory is required. The current "
            "amount of memory is 1024 MiB"));
  }
  {
    FakeHost host;
    Platform p = Want("", "Amazon Linux", "", "2");
    p.OsKernel = "3.9.11";
    EXPECT_EXIT(
        p.AssertPlatformSupported(false), ::testing::ExitedWithCode(2),
        HasSubstr(
            "current Linux kernel version is '3.9.11', but minimum '3.10' version is required"));
  }
  {
    FakeHost host;
    Platform p = Want("", "Amazon Linux", "", "2");
    p.OsKernel = "unknown-kernel";
    EXPECT_EXIT(p.AssertPlatformSupported(false), ::testing::ExitedWithCode(2),
                HasSubstr("could not create current version: 'Malformed version: unknown'"));
  }
  {
    FakeHost host;
    host.disk_ = 1ull << 30;
    Platform p = Want("", "Amazon Linux", "", "2");
    EXPECT_EXIT(
        p.AssertPlatformSupported(false), ::testing::ExitedWithCode(2),
        HasSubstr(
            "for normal system operation, a minimum of 10240 MiB of disk space is required in "
            "/var/lib/docker. The current amount of disk space is 1024 MiB"));
  }
}

TEST(Support, KernelVersions) {
  for (auto [kernel, passes] :
       std::vector<std::pair<std::string, bool>>{{"3.10.0-1160.el7.x86_64", true},
                                                 {"3.10", true},
                                                 {"4.4.0", true},
                                                 {"5.15.90.1-microsoft-standard-WSL2", true},
                                                 {"v6.1.0", true},
                                                 {"3.9.11", false},
                                                 {"2.6.32-754.el6", false}}) {
    FakeHost host;
    Platform p = Want("", "Amazon Linux", "", "2");
    p.OsKernel = kernel;
    if (passes) {
      p.AssertPlatformSupported(false);  // would end the process otherwise
    } else {
      EXPECT_EXIT(p.AssertPlatformSupported(false), ::testing::ExitedWithCode(2),
                  HasSubstr("'" + kernel + "'"));
    }
  }
}

TEST(SemVer, ParseAndCompare) {
  auto v = [](std::string_view s) { return ParseSemVer(s).value(); };
  EXPECT_EQ(CompareSemVer(v("3.10.0"), v("3.10")), 0);
  EXPECT_EQ(CompareSemVer(v("4.4.0"), v("3.10")), 1);
  EXPECT_EQ(CompareSemVer(v("3.9.11"), v("3.10")), -1);
  EXPECT_EQ(CompareSemVer(v("3.10.0-rc1"), v("3.10")), -1);
  EXPECT_EQ(CompareSemVer(v("v1.2.3+build.7"), v("1.2.3")), 0);
  for (const char* bad : {"", "abc", "1..2", "1.2.", ".1", "1.2.3-", "1.2.3+"})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
}

// ---- drivers ----

TEST(Drivers, CgroupDriver) {
  for (auto [override_value, init, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "systemd", ""},
           {"cgroupfs", "systemd", "cgroupfs"},
           {"systemd", "", "systemd"},
           {"auto", "systemd", "systemd"},
           {"auto", "", "cgroupfs"},
           {"bogus", "systemd", "systemd"},
           {"bogus", "", "cgroupfs"}}) {
    FakeHost host;
    host.config_["tolvo.features.cgroup_driver_override"] = override_value;
    Platform p = Want("", "", "", "");
    p.OsInit = init;
    SetHostPlatform(p);
    EXPECT_EQ(CalculateCgroupDriver(exe::NewContext()), want) << override_value << "/" << init;
  }
}

class StorageDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.config_["tolvo.fixed.docker_storage"] = "auto";
    host_.config_["tolvo.docker.config.data-root"] = data_.path() + "/docker root";
    SetHostPlatform(Want("debian", "Debian", "stretch", "9"));
    host_.File("/proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\nnodev\toverlay\n\txfs\n");
  }
  FakeHost host_;
  TempDir data_;
  Shims shims_;
};

TEST_F(StorageDriverTest, Choices) {
  struct Case {
    std::string fs_type, xfs_info, want;
  };
  for (const Case& c : std::vector<Case>{
           {"ext2/ext3", "", "overlay2"},
           {"xfs", "naming   =version 2              bsize=4096   ascii-ci=0, ftype=0",
            "devicemapper"},
           {"xfs", "naming   =version 2              bsize=4096   ascii-ci=0, ftype=1", "overlay2"},
           {"xfs", "naming   =version 2 ftype = 1", "overlay2"},
           {"xfs", "naming ftype=10", "devicemapper"}}) {
    shims_.ClearCalls();
    shims_.Add("stat", "echo '" + c.fs_type + "'");
    shims_.Add("df", "printf 'Mounted on\\n/srv/my data\\n'");
    shims_.Add("xfs_info", "echo '" + c.xfs_info + "'");
    auto got = CalculateDockerStorageDriver(exe::NewContext());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.fs_type << " " << c.xfs_info;
    const std::string root = data_.path() + "/docker root";
    EXPECT_TRUE(std::filesystem::is_directory(root));
    auto calls = shims_.Calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"stat", "-f", "-c", "%T", root}));
    if (c.fs_type == "xfs") {
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[1], (std::vector<std::string>{"df", "--output=target", root}));
      EXPECT_EQ(calls[2], (std::vector<std::string>{"xfs_info", "/srv/my data"}));
    }
  }
}

TEST_F(StorageDriverTest, NoOverlayConfiguredAndFailures) {
  host_.File("/proc/filesystems", "nodev\tsysfs\n\text4\nnodev\toverlayfs-not\n");
  EXPECT_EQ(CalculateDockerStorageDriver(exe::NewContext()).value(), "devicemapper");

  host_.config_["tolvo.fixed.docker_storage"] = "";
  EXPECT_EQ(CalculateDockerStorageDriver(exe::NewContext()).value(), "");
  host_.config_["tolvo.fixed.docker_storage"] = "btrfs";
  EXPECT_EQ(CalculateDockerStorageDriver(exe::NewContext()).value(), "btrfs");

  host_.config_["tolvo.fixed.docker_storage"] = "auto";
  host_.File("/proc/filesystems", "nodev\toverlay\n");
  shims_.Add("stat", "echo 'stat: cannot read file system information' >&2; exit 1");
  EXPECT_FALSE(CalculateDockerStorageDriver(exe::NewContext()));

  std::filesystem::remove(host_.root_.path() + "/proc/filesystems");
  EXPECT_FALSE(CalculateDockerStorageDriver(exe::NewContext()));

  Platform mac = Want("", "", "", "");
  mac.Os = "mac";
  SetHostPlatform(mac);
  EXPECT_EQ(CalculateDockerStorageDriver(exe::NewContext()).value(), "");
}

TEST(Paths, ReadFromTheProcessWideConfiguration) {
  ResetHost();
  auto previous = config::GlobalConfig();
  auto cfg = std::make_shared<config::Config>();
  cfg->SetMerge("etcd_storage.path", lib::value::Value("/from/config"));
  cfg->SetMerge("tolvo.setup.kernel_modules", lib::value::Value(lib::value::List{"a", "b"}));
  config::SetGlobalConfig(cfg);
  EXPECT_EQ(GetEtcdDiskPath(), "/from/config");
  EXPECT_EQ(detail::ConfigStrings("tolvo.setup.kernel_modules"),
            (std::vector<std::string>{"a", "b"}));
  config::SetGlobalConfig(previous);
}

TEST(Paths, Defaults) {
  FakeHost host;
  EXPECT_EQ(GetEtcdDiskPath(), "/mnt/master-pd");
  EXPECT_EQ(getDockerDiskPath(), "/var/lib/docker");
  host.config_["etcd_storage.path"] = "/data/etcd";
  host.config_["tolvo.docker.config.data-root"] = "/data/docker";
  EXPECT_EQ(GetEtcdDiskPath(), "/data/etcd");
  EXPECT_EQ(getDockerDiskPath(), "/data/docker");
}

}  // namespace
}  // namespace tolvo::system
