// The NVIDIA installation of the Debian and Fedora families: the CUDA directory and repository
// directory table, the repository file goldens, the command tables and the runtime choice.
#include "core/pkg/node/setup/distros/nvidia.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/distros/debian.h"
#include "core/pkg/node/setup/distros/fedora.h"
#include "core/pkg/node/setup/distros/test/table.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup::distros {
namespace {

using testing::Node;
using testing::Table;

// Sets only the distro and its revision. The other fields stay those of the Debian fixture even
// for CentOS, so the Fedora tests below get their family from the provider class they construct,
// not from this platform.
system::Platform Platform(const std::string& distro, const std::string& revision) {
  system::Platform p = testing::DebianPlatform();
  p.OsDistro = distro;
  p.OsRevision = revision;
  return p;
}

TEST(NvidiaDirectories, CudaAndRepoDir) {
  struct Case {
    std::string distro, revision, cuda, repo;
  };
  // The two directories treat the revision differently. For Ubuntu 16.04.6 the CUDA name keeps two
  // parts without the dot, ubuntu1604, while the repository name keeps the whole revision. A
  // revision without a minor part, such as 18, gives ubuntu1804, as does Debian. Debian's
  // repository name takes only the major number, so 9.12 gives debian9 and an empty revision gives
  // debian.
  for (const auto& c : std::vector<Case>{{"Ubuntu", "18.04", "ubuntu1804", "ubuntu18.04"},
                                         {"Ubuntu", "16.04.6", "ubuntu1604", "ubuntu16.04.6"},
                                         {"Ubuntu", "18", "ubuntu1804", "ubuntu18"},
                                         {"Debian", "9.12", "ubuntu1804", "debian9"},
                                         {"Debian", "", "ubuntu1804", "debian"}}) {
    SCOPED_TRACE(c.distro + " " + c.revision);
    EXPECT_EQ(CudaDirectory(Platform(c.distro, c.revision)), c.cuda);
    EXPECT_EQ(NvidiaRepoDir(Platform(c.distro, c.revision)), c.repo);
  }
}

TEST(NvidiaFiles, YumRepositoryGoldens) {
  EXPECT_EQ(
      CudaRepo(),
      "[cuda]\n"
      "name=cuda\n"
      "baseurl=https://developer.download.nvidia.com/compute/cuda/repos/rhel7/x86_64\n"
      "enabled=1\n"
      "gpgcheck=1\n"
      "gpgkey=https://developer.download.nvidia.com/compute/cuda/repos/rhel7/x86_64/7fa2af80.pub");
  std::string want;
  // Builds three sections that differ only in the name. The blank line goes before every section
  // but the first, so the expected text has no newline at its end.
  for (const std::string n : {"libnvidia-container", "nvidia-container-runtime", "nvidia-docker"}) {
    if (!want.empty()) want += "\n\n";
    want += "[" + n + "]\nname=" + n + "\nbaseurl=https://nvidia.github.io/" + n +
            "/centos7/x86_64\nrepo_gpgcheck=1\ngpgcheck=0\nenabled=1\ngpgkey=https://"
            "nvidia.github.io/" +
            n + "/gpgkey\nsslverify=1\nsslcacert=/etc/pki/tls/certs/ca-bundle.crt";
  }
  EXPECT_EQ(NvidiaDockerRepo(), want);
  // The lone slash stands where a suite and components would otherwise be: this is apt's form for
  // a flat repository.
  EXPECT_EQ(CudaList("ubuntu1804"),
            "deb https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1804/x86_64 /");
}

// The adjacent literals join into one command line. It ends in a space so that either the package
// names or "-s " and the names can follow.
const std::string kAptInstall =
    "3600 DEBIAN_FRONTEND=noninteractive apt-get install -o Dpkg::Options::=\"--force-overwrite\" "
    "-y "
    "--no-install-recommends ";
// Splits the server version at its dots and keeps the first two parts: 18.09.7 becomes
// docker18.09, the text that the runtime query then searches for.
const std::string kDockerVersion =
    "600 docker version --format '{{.Server.Version}}' | awk -F. '{print \"docker\"$1\".\"$2}'";
// In a madison line the third blank-separated field is the version, after the name and a bar. The
// reverse version sort puts the highest first and grep -m1 stops at the first match, so the result
// is the newest runtime built for that Docker release.
const std::string kMadison =
    "600 apt-cache madison nvidia-container-runtime | awk '{print $3}' |sort -Vr| grep -m1 "
    "'docker18.09'";

TEST(NvidiaDebian, UbuntuTableAndFiles) {
  Node node;
  // The fake answers for the whole pipeline, so these outputs are what awk and grep would leave,
  // not what docker or apt-cache print.
  node.fake->OnScript("docker version", {.Stdout = "docker18.09"});
  node.fake->OnScript("apt-cache madison", {.Stdout = "2.0.0+docker18.09.7-3"});
  node.fake->OnScript("uname -r", {.Stdout = "4.15.0-112-generic"});
  // The last argument limits the failure to one run. The first lookup of this key fails and
  // triggers the download, and the second lookup, after the import, succeeds. The other key is
  // found at once, so no download row follows it.
  node.fake->OnScript("--list-keys 'AE09", {.Err = Error::New("exit status 1")}, 1);
  auto platform = Platform("Ubuntu", "18.04");
  platform.OsPseudoname = "bionic";
  DebianPlatformProvider p(exe::NewContext(), platform);
  ASSERT_FALSE(p.InstallNvidia());
  const std::string runtime = "'nvidia-container-runtime=2.0.0+docker18.09.7-3'";
  // The release printed by "uname -r" becomes part of both kernel package names, and the runtime
  // is pinned with apt's name=version form.
  const std::string names =
      "'cuda-drivers' " + runtime +
      " 'kernel-devel-4.15.0-112-generic' 'kernel-headers-4.15.0-112-generic'";
  // The keys come before the update, and the update before the madison query, which reads the
  // refreshed package lists. The install appears twice: -s only simulates it, then the same names
  // are installed for real.
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{
                "600 apt-key adv --list-keys 'AE09FE4BBD223A84B2CCFCE3F60F4B3D7FA2AF80'",
                "600 key=$(mktemp) && { curl -fsSL "
                "'https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1804/x86_64/"
                "7fa2af80.pub' -o \"$key\" "
                "&& apt-key add \"$key\"; rm -f \"$key\"; } || true",
                "600 apt-key adv --list-keys 'AE09FE4BBD223A84B2CCFCE3F60F4B3D7FA2AF80'",
                "600 apt-key adv --list-keys 'C95B321B61E88C1809C4F759DDCAE044F796ECB0'",
                "3600 DEBIAN_FRONTEND=noninteractive apt-get -y update", kDockerVersion, kMadison,
                "600 uname -r", kAptInstall + "-s " + names, kAptInstall + names}));
  EXPECT_EQ(node.dir.Read("root/etc/apt/sources.list.d/cuda.list"),
            "deb https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1804/x86_64 /");
  // apt itself replaces $(ARCH) with the machine's architecture, so it must reach the file
  // unexpanded. The directory here is ubuntu18.04 with its dot, unlike ubuntu1804 in cuda.list.
  EXPECT_EQ(node.dir.Read("root/etc/apt/sources.list.d/nvidia-docker.list"),
            "deb https://nvidia.github.io/libnvidia-container/ubuntu18.04/$(ARCH) /\n"
            "deb https://nvidia.github.io/nvidia-container-runtime/ubuntu18.04/$(ARCH) /\n"
            "deb https://nvidia.github.io/nvidia-docker/ubuntu18.04/$(ARCH) /");
}

// Repositories skipped: no file, key or refresh; the runtime query finds nothing (grep fails)
// and "uname -r" prints nothing: the plain runtime and "cuda-drivers" alone.
TEST(NvidiaDebian, SkippedRepositoriesPlainRuntimeNoKernel) {
  Node node;
  cmd::SetupFlags flags;
  flags.skip_non_standard_package_repositories = true;
  cmd::SetSetupFlags(flags);
  node.fake->OnScript("docker version", {.Stdout = "docker18.09"});
  node.fake->OnScript("apt-cache madison", {.Err = Error::New("exit status 1")});
  testcapture::FdCapture log(2);
  // A failed version query must not fail the installation: it is logged, and the runtime is
  // installed without a version.
  ASSERT_FALSE(
      DebianPlatformProvider(exe::NewContext(), Platform("Debian", "9.12")).InstallNvidia());
  EXPECT_NE(
      log.Stop().find("Could not get nvidia-container-runtime version: command 'apt-cache madison"),
      std::string::npos);
  const std::string names = "'cuda-drivers' 'nvidia-container-runtime'";
  EXPECT_EQ(Table(*node.fake),
            (std::vector<std::string>{kDockerVersion, kMadison, "600 uname -r",
                                      kAptInstall + "-s " + names, kAptInstall + names}));
  // Not even the directory may be created when the repositories are skipped.
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/apt/sources.list.d"));
}

TEST(NvidiaRuntime, DockerVersionFailureOrOddAnswerGivesThePlainName) {
  Node node;
  // Fails once only, so the second query below gets the answer registered after it from the same
  // provider.
  node.fake->OnScript("docker version", {.Err = Error::New("exit status 1")}, 1);
  DebianPlatformProvider p(exe::NewContext(), Platform("Ubuntu", "18.04"));
  testcapture::FdCapture log(2);
  EXPECT_EQ(p.NvidiaContainerRuntime(), "nvidia-container-runtime");
  EXPECT_NE(log.Stop().find("Could not get docker version: 'getDockerMajorVersion() failed"),
            std::string::npos);
  node.fake->OnScript("docker version", {.Stdout = "docker18.09"});
  // This answer is no version, and joined to the package name it would carry shell syntax into the
  // install command. The plain name has to come back instead.
  node.fake->OnScript("madison", {.Stdout = "1.0; rm -rf /"});
  EXPECT_EQ(p.NvidiaContainerRuntime(), "nvidia-container-runtime");
}

TEST(NvidiaFedora, TableFilesAndEpelChain) {
  const std::string yum =
      "3600 yum install -y --setopt=obsoletes=0 --enablerepo=\\* "
      "--setopt=\\*.skip_if_unavailable=true ";
  // Unlike the madison query, the first field here is a full package name with version and
  // architecture, so the result replaces the runtime name instead of being appended to it.
  const std::string search =
      "600 yum search --showduplicates nvidia-container-runtime | awk '{print $1}' | sort -Vr| "
      "grep -m1 'docker18.09'";
  {
    Node node;
    node.fake->OnScript("docker version", {.Stdout = "docker18.09"});
    node.fake->OnScript("yum search",
                        {.Stdout = "nvidia-container-runtime-2.0.0-1.docker18.09.7.x86_64"});
    node.fake->OnScript("uname -r", {.Stdout = "3.10.0-1160.el7.x86_64"});
    // With this answer EPEL counts as enabled, and no epel-release install appears in the table.
    node.fake->OnScript("--enable epel", {.Stdout = "=== repo: epel ==="});
    ASSERT_FALSE(
        FedoraPlatformProvider(exe::NewContext(), Platform("CentOS", "7.9")).InstallNvidia());
    EXPECT_EQ(Table(*node.fake),
              (std::vector<std::string>{
                  "600 yum-config-manager --enable epel", kDockerVersion, search, "600 uname -r",
                  yum + "'cuda-drivers' 'nvidia-container-runtime-2.0.0-1.docker18.09.7.x86_64' "
                        "'kernel-devel-3.10.0-1160.el7.x86_64' "
                        "'kernel-headers-3.10.0-1160.el7.x86_64'"}));
    EXPECT_EQ(node.dir.Read("root/etc/yum.repos.d/cuda.repo"), CudaRepo());
    EXPECT_EQ(node.dir.Read("root/etc/yum.repos.d/nvidia-docker.repo"), NvidiaDockerRepo());
  }
  {
    // EPEL not enabled: epel-release, and when that fails too, the release package URL.
    Node node;
    // The quotes in the pattern matter: they match the package argument 'epel-release' but not the
    // URL, where other text surrounds that name. Only the first attempt fails, and the URL install
    // in row 2 succeeds.
    node.fake->OnScript("'epel-release'", {.Err = Error::New("exit status 1")});
    ASSERT_FALSE(
        FedoraPlatformProvider(exe::NewContext(), Platform("CentOS", "7.9")).InstallNvidia());
    auto rows = Table(*node.fake);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[1], yum + "'epel-release'");
    EXPECT_EQ(rows[2],
              yum + "'https://dl.fedoraproject.org/pub/epel/epel-release-latest-7.noarch.rpm'");
  }
}

}  // namespace
}  // namespace tolvo::setup::distros
