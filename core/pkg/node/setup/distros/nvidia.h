// The NVIDIA driver and container runtime of the Debian and Fedora families: the CUDA and NVIDIA
// container repositories (unless setup skips repositories), then "cuda-drivers", the container
// runtime built for the running docker and, when "uname -r" names the kernel,
// "kernel-devel-<release>" and "kernel-headers-<release>".
//
// Commands (bash, the runner's default limit):
//   apt-cache madison nvidia-container-runtime | awk '{print $3}' |sort -Vr| grep -m1 'dockerX.Y'
//   yum search --showduplicates nvidia-container-runtime | awk '{print $1}' | sort -Vr| grep -m1
//   'dockerX.Y' uname -r yum-config-manager --enable epel
//
// Files (0644, atomic, no line end after the last line): "/etc/apt/sources.list.d/cuda.list"
// and ".../nvidia-docker.list" (Debian family), "/etc/yum.repos.d/cuda.repo" and
// ".../nvidia-docker.repo" (Fedora family). The yum repository of the container toolkit checks
// the repository metadata's signature (repo_gpgcheck=1); its packages are not signed one by one
// (gpgcheck=0), as the toolkit's own repository definition says.
//
// A runtime version or kernel release that is not a package-name word is not used (the plain
// runtime name; no kernel packages).
#pragma once

#include <string>

#include "core/pkg/node/system/platform.h"

namespace tolvo::setup::distros {

extern const char* const kCudaRepository;  // https://developer.download.nvidia.com
extern const char* const
    kEpelReleaseUrl;  // https://dl.fedoraproject.org/pub/epel/epel-release-latest-7.noarch.rpm
extern const char* const kCudaKey;
extern const char* const kNvidiaContainerKey;

// "ubuntu<major><minor>" on Ubuntu when the release has a leading "major.minor", else
// "ubuntu1804".
std::string CudaDirectory(const system::Platform& platform);
// The lower-cased distribution and, on Debian, the first character of the release (none when it
// is empty), elsewhere the whole release.
std::string NvidiaRepoDir(const system::Platform& platform);

// The repository file contents.
std::string CudaList(const std::string& cuda_directory);
std::string CudaRepo();
std::string NvidiaDockerRepo();

}  // namespace tolvo::setup::distros
