/*
 * Installs the NVIDIA driver packages and the container runtime on Debian and Fedora hosts. Unless
 * repositories are skipped, the install method first writes the repository files; then the runtime
 * query asks the package manager for a build that matches the running docker, and its answer joins
 * the driver and kernel packages in one install. The order matters, because the query can list
 * only what the configured repositories offer. When the query or the kernel check fails, the
 * install goes on with fewer or less specific names.
 */
#include "core/pkg/node/setup/distros/nvidia.h"

#include "core/pkg/node/setup/distros/common.h"
#include "core/pkg/node/setup/distros/debian.h"
#include "core/pkg/node/setup/distros/fedora.h"
#include "core/pkg/utils/shell.h"

namespace tolvo::setup::distros {

const char* const kCudaRepository = "https://developer.download.nvidia.com";
const char* const kEpelReleaseUrl =
    "https://dl.fedoraproject.org/pub/epel/epel-release-latest-7.noarch.rpm";
const char* const kCudaKey = "AE09FE4BBD223A84B2CCFCE3F60F4B3D7FA2AF80";
const char* const kNvidiaContainerKey = "C95B321B61E88C1809C4F759DDCAE044F796ECB0";

namespace {

const char kRuntime[] = "nvidia-container-runtime";
const char* const kContainerRepositories[] = {"libnvidia-container", "nvidia-container-runtime",
                                              "nvidia-docker"};

// Runs the version query built from the docker version; the answer is the trimmed output, or
// empty after the failure was logged.
std::string AskRuntimeVersion(const exe::Context& ctx, Result<std::string> docker_version,
                              const std::string& pipeline_before_version) {
  // An empty version has to stop here as well as an error: an empty grep pattern matches every
  // line, so the query would return the highest version for any docker.
  if (!docker_version || docker_version->empty()) {
    Error err =
        docker_version ? Error::New("the engine reported no version") : docker_version.error();
    Logger().Errorf("Could not get docker version: '%+v'", err);
    return "";
  }
  // The pipeline text ends in "grep -m1 " with its trailing space, so the quoted version becomes
  // the grep pattern.
  const std::string script =
      pipeline_before_version + utils::QuoteArgumentForShell(*docker_version);
  exe::Output out = ctx.Execute(exe::NewBash(script));
  if (out.Err) {
    Logger().Errorf(
        "Could not get nvidia-container-runtime version: command '%s' failed with error "
        "'%s'\nstdout: "
        "'%s'\nstderr: '%s'",
        script, out.Err, out.Stdout, out.Stderr);
    return "";
  }
  // The output becomes part of a package argument, so text that fails the check is dropped and the
  // callers fall back to the plain runtime name.
  if (Error e = CheckPackageNames({out.Stdout}, "the runtime version query")) {
    Logger().Error(e);
    return "";
  }
  return out.Stdout;
}

// "cuda-drivers", the runtime and the kernel packages of the running kernel when it is known.
std::vector<std::string> NvidiaPackages(const exe::Context& ctx, const std::string& runtime) {
  std::vector<std::string> packages = {"cuda-drivers", runtime};
  const std::string release = ctx.Execute(exe::NewBash("uname -r")).Stdout;
  // The command's error isn't looked at: no output simply means no kernel packages.
  if (release.empty()) return packages;
  if (Error e = CheckPackageNames({release}, "the kernel release")) {
    Logger().Warnf("No kernel packages: %v", e);
    return packages;
  }
  packages.push_back("kernel-devel-" + release);
  packages.push_back("kernel-headers-" + release);
  return packages;
}

}  // namespace

std::string CudaDirectory(const system::Platform& platform) {
  if (Lower(platform.OsDistro) != "ubuntu") return "ubuntu1804";
  std::string version = LeadingMajorMinor(platform.OsRevision);
  if (version.empty()) return "ubuntu1804";
  // 18.04 becomes 1804, which gives ubuntu1804.
  std::erase(version, '.');
  Logger().Debugf("Ubuntu revision string: %v", version);
  return "ubuntu" + version;
}

std::string NvidiaRepoDir(const system::Platform& platform) {
  const std::string distro = Lower(platform.OsDistro);
  if (distro == "debian")
    return distro + platform.OsRevision.substr(0, platform.OsRevision.empty() ? 0 : 1);
  // Unlike CudaDirectory, this keeps the dot: Ubuntu with 18.04 gives ubuntu18.04.
  return distro + platform.OsRevision;
}

// The lone slash after the URL is apt's form for a flat repository: the URL names the directory
// itself and no component follows.
std::string CudaList(const std::string& cuda_directory) {
  return std::string("deb ") + kCudaRepository + "/compute/cuda/repos/" + cuda_directory +
         "/x86_64 /";
}

std::string CudaRepo() {
  const std::string base = std::string(kCudaRepository) + "/compute/cuda/repos/rhel7/x86_64";
  return "[cuda]\nname=cuda\nbaseurl=" + base + "\nenabled=1\ngpgcheck=1\ngpgkey=" + base +
         "/7fa2af80.pub";
}

std::string NvidiaDockerRepo() {
  std::string out;
  for (const char* name : kContainerRepositories) {
    const std::string n = name;
    const std::string base = std::string(kNvidiaRepositoryBase) + "/" + n;
    if (!out.empty()) out += "\n\n";
    out += "[" + n + "]\nname=" + n + "\nbaseurl=" + base +
           "/centos7/x86_64\nrepo_gpgcheck=1\ngpgcheck=0\nenabled=1\ngpgkey=" + base +
           "/gpgkey\nsslverify=1\nsslcacert=/etc/pki/tls/certs/ca-bundle.crt";
  }
  return out;
}

// madison prints "name | version | source", so with blanks as separators the third field is the
// version. sort -Vr puts the highest first and grep keeps the first line that matches docker's
// version; name=version then pins it for apt.
std::string DebianPlatformProvider::NvidiaContainerRuntime() {
  const std::string version = AskRuntimeVersion(
      ctx_, GetDockerMajorVersion(),
      "apt-cache madison nvidia-container-runtime | awk '{print $3}' |sort -Vr| grep -m1 ");
  return version.empty() ? kRuntime : std::string(kRuntime) + "=" + version;
}

// The first column of the search is already a full package name, so it is used as it is, without
// the name=version step.
std::string FedoraPlatformProvider::NvidiaContainerRuntime() {
  const std::string name = AskRuntimeVersion(ctx_, GetDockerMajorVersion(),
                                             "yum search --showduplicates nvidia-container-runtime "
                                             "| awk '{print $1}' | sort -Vr| grep -m1 ");
  return name.empty() ? kRuntime : name;
}

Error DebianPlatformProvider::InstallNvidia() {
  if (!SkipRepositories()) {
    const std::string cuda = CudaDirectory(platform_);
    (void)AddGpgKeyFromURL(
        std::string(kCudaRepository) + "/compute/cuda/repos/" + cuda + "/x86_64/7fa2af80.pub",
        kCudaKey);
    if (Error e = WriteHostFile("/etc/apt/sources.list.d/cuda.list", CudaList(cuda))) return e;
    (void)AddGpgKeyFromURL(std::string(kNvidiaRepositoryBase) + "/nvidia-docker/gpgkey",
                           kNvidiaContainerKey);
    auto list = RenderNvidiaDockerList(NvidiaRepoDir(platform_));
    if (!list) return list.error();
    if (Error e = WriteHostFile("/etc/apt/sources.list.d/nvidia-docker.list", *list)) return e;
    // A failed refresh is only logged; the query and the install then work with the package lists
    // apt already has.
    if (Error e = UpdateListOfPackages()) Logger().Warnf("Error while updating apt caches: %v", e);
  }
  const std::string runtime = NvidiaContainerRuntime();
  return InstallPackage(false, NvidiaPackages(ctx_, runtime));
}

Error FedoraPlatformProvider::InstallNvidia() {
  if (!SkipRepositories()) {
    if (Error e = WriteHostFile("/etc/yum.repos.d/cuda.repo", CudaRepo())) return e;
    if (Error e = WriteHostFile("/etc/yum.repos.d/nvidia-docker.repo", NvidiaDockerRepo()))
      return e;
    exe::Output epel = ctx_.Execute(exe::NewBash("yum-config-manager --enable epel"));
    // Success alone isn't enough, the output must also mention epel. Otherwise the package is
    // installed by name, and from its URL only if that fails.
    if (epel.Err || epel.Stdout.find("epel") == std::string::npos) {
      if (InstallPackage(false, {"epel-release"})) (void)InstallPackage(false, {kEpelReleaseUrl});
    }
  }
  const std::string runtime = NvidiaContainerRuntime();
  return InstallPackage(false, NvidiaPackages(ctx_, runtime));
}

}  // namespace tolvo::setup::distros
