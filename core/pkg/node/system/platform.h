// Host platform detection and support checks.
//
// Detection runs small shell scripts (uname, lsb_release, the distribution release files,
// os-release, systemctl) through the command runner and keeps the first result for the life of the
// process. The support check decides from the distribution and release whether the host is
// supported, checks memory, disk size and kernel version, records its findings in the condition
// gauge and, as the caller chooses, warns or ends the process (status 2) on the first failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::system {

struct Platform {
  std::string Os;            // "linux", "windows", "mac", "solaris" or the kernel name, lower case
  std::string OsKernel;      // kernel release
  std::string OsMachine;     // machine hardware name
  std::string Architecture;  // "amd64" (Solaris: the processor type)
  std::string OsDistroBasedOn;  // "debian", "fedora", "suse", "mandrake", os-release's ID_LIKE/ID
  std::string OsDistro;         // distribution name, case kept
  std::string OsPseudoname;     // release code name
  std::string OsRevision;       // release number
  std::string OsInit;           // "systemd" or empty
  bool OsRHeL8 = false;         // set by AssertPlatformSupported for Red Hat / CentOS 8

  // Nine "Label: value" lines ("OS: ...", ..., "OsInit: ..."), no final line end.
  std::string String() const;

  // The support check. With skip every failure is logged as a warning; without it the first
  // failure ends the process with status 2. Sets OsRHeL8.
  void AssertPlatformSupported(bool skip);

  friend bool operator==(const Platform&, const Platform&) = default;
};

// Detects the platform afresh. A failing command that detection needs ends the process.
Platform DetectHostPlatform(const exe::Context& runner);
// The process-wide platform: detected with the given runner on the first call, then a copy of
// the kept record.
Platform GetHostPlatform(const exe::Context& runner);
// Replaces the kept record (tests, and callers that detected it by other means).
void SetHostPlatform(const Platform& platform);
// Forgets the kept record, so the next GetHostPlatform detects again.
void ResetHostPlatform();

// The disk-size check of one directory: the total size of the file system holding it (the
// nearest existing ancestor when it does not exist) must be at least minimum_mib. Sets the gauge
// {"disk_space_pressure", dir}; failures are reported as `skip` says. Returns no error.
Error CheckDiskSpaceAndAddMetric(const Platform& platform, const std::string& dir,
                                 uint64_t minimum_mib, bool skip);

// "etcd_storage.path", or "/mnt/master-pd" when it is empty.
std::string GetEtcdDiskPath();
// "tolvo.docker.config.data-root", or "/var/lib/docker" when it is empty.
std::string getDockerDiskPath();

// The cgroup driver for the container engine and the kubelet: the override
// "tolvo.features.cgroup_driver_override" ("" / "cgroupfs" / "systemd"), or for "auto" (and
// any unknown word) "systemd" on a systemd host and "cgroupfs" elsewhere.
std::string CalculateCgroupDriver(const exe::Context& runner);
// The container engine's storage driver: "tolvo.fixed.docker_storage" unless it is "auto";
// otherwise "overlay2" or "devicemapper" from the kernel's file systems and the data root's
// file system (xfs needs the file-type feature for overlay2).
Result<std::string> CalculateDockerStorageDriver(const exe::Context& runner);

// A semantic version: numeric segments (any number, at least one), an optional pre-release.
struct SemVer {
  std::vector<uint64_t> segments;
  std::string prerelease;
};
// Parses "v1.2.3-pre+build"; a text that is not a version gives "Malformed version: <text>".
Result<SemVer> ParseSemVer(std::string_view text);
// -1, 0 or 1; missing segments count as 0, a pre-release sorts before its release.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace tolvo::system
