/*
 * Works out which operating system and distribution the host runs and judges whether it is fit for
 * use. Detector fills a fresh Platform from script output, and GetHostPlatform keeps one such
 * record behind a mutex for later callers, among them the cgroup and storage driver choices.
 * AssertPlatformSupported looks at distribution and release first, then at memory, disk size and
 * kernel version. A check that has a gauge sets it before reporting a failure, because HandleError
 * may end the process. The kernel check rests on ParseSemVer and CompareSemVer, which compare
 * version numbers as numbers, not as text.
 */
#include "core/pkg/node/system/platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <re2/re2.h>

#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/internal.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::system {

using detail::Log;
using lib::gofmt::Errorf;

namespace {

// The closing word boundary lets "overlay" and "overlay2" match but not "overlayfs", where a
// letter follows directly.
const RE2& OverlayPattern() {
  static const RE2 re(R"(\boverlay2?\b)");
  return re;
}
// Blanks around the equals sign are accepted; the closing boundary keeps a value such as 10 from
// passing as 1.
const RE2& FtypePattern() {
  static const RE2 re(R"(\bftype\s*=\s*1\b)");
  return re;
}
// Matches 7.0 to 7.4 with or without further parts: 7.4.1708 matches and is refused, 7.5 does not.
// The closing boundary also leaves 7.10 unmatched, since its 1 is followed by another digit.
const RE2& OldCentOSPattern() {
  static const RE2 re(R"(^7\.(0|1|2|3|4)\b)");
  return re;
}
const RE2& OldSLESPattern() {
  static const RE2 re(R"(^12\.(0|1|2|3)\b)");
  return re;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so the lambda takes the byte as
  // unsigned char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A release file as a script operand: the plain path for the real files (the scripts then read
// exactly as written), a quoted one under a fixture root.
std::string ScriptPath(std::string_view path) {
  if (GetHost().root.empty()) return std::string(path);
  return detail::Quote(detail::HostPath(path));
}

bool HostFileExists(std::string_view path) { return detail::PathExists(detail::HostPath(path)); }

// Holds the helpers of one detection run. The Must helpers go through MustRunScript, for values
// detection cannot do without; Try leaves a failure to its caller. The runner is kept by reference
// and has to outlive the Detector.
class Detector {
 public:
  explicit Detector(const exe::Context& runner) : runner_(runner) {}

  std::string Must(const std::string& script) { return detail::MustRunScript(runner_, script); }
  // Runs the script and stores its output in the field on success.
  bool Try(const std::string& script, std::string* field) {
    // On failure the field keeps what it held before. A null field turns the call into a plain
    // probe of whether the script succeeds.
    auto r = detail::RunScript(runner_, script);
    if (r.err) return false;
    if (field != nullptr) *field = r.out;
    return true;
  }
  // Fills the field only while it is empty.
  void MustFill(std::string* field, const std::string& script) {
    // The script does not run when the field is already set, so a failing command cannot end the
    // process over a value that is known.
    if (field->empty()) *field = Must(script);
  }
  static void Fill(std::string* field, std::string_view v) {
    if (field->empty()) *field = std::string(v);
  }

  Platform Run();

 private:
  void Linux(Platform& p);
  const exe::Context& runner_;
};

// Sources are asked in order of preference, and a later one fills gaps: lsb_release, then one
// release file, then os-release. The UnitedLinux step differs, as it appends to the distribution
// name. An early return skips the files once family, name, release and code name are all known.
void Detector::Linux(Platform& p) {
  // lsb_release, when present.
  if (Try("lsb_release", nullptr)) {
    Try("lsb_release -cs", &p.OsPseudoname);
    Try("lsb_release -is", &p.OsDistro);
    Try("lsb_release -rs", &p.OsRevision);
    // The family is derived from the name here. Any other name leaves it empty, so the early
    // return below is not taken and the release files are read too.
    if (p.OsDistro == "Debian" || p.OsDistro == "Ubuntu") {
      p.OsDistroBasedOn = "debian";
    } else if (p.OsDistro == "RedHat" || p.OsDistro == "RedHatEnterpriseServer" ||
               p.OsDistro == "CentOS") {
      p.OsDistroBasedOn = "fedora";
    }
  }
  if (!p.OsDistroBasedOn.empty() && !p.OsDistro.empty() && !p.OsRevision.empty() &&
      !p.OsPseudoname.empty())
    return;

  // The release files; the first one present decides.
  auto redhat_like = [&](std::string_view file) {
    const std::string f = ScriptPath(file);
    Fill(&p.OsDistroBasedOn, "fedora");
    // For "CentOS Linux release 7.9.2009 (Core)" the three scripts give "CentOS Linux", "Core" and
    // "7.9.2009". The doubled backslashes reach the shell as single ones, which keep the blanks
    // and parentheses inside the sed argument.
    MustFill(&p.OsDistro, "cat " + f + " |sed s/\\ release.*//");
    MustFill(&p.OsPseudoname, "cat " + f + " | sed s/.*\\(// | sed s/\\)//");
    MustFill(&p.OsRevision, "cat " + f + " | sed s/.*release\\ // | sed s/\\ .*//");
  };
  if (HostFileExists("/etc/system-release")) {
    redhat_like("/etc/system-release");
  } else if (HostFileExists("/etc/redhat-release")) {
    redhat_like("/etc/redhat-release");
  } else if (HostFileExists("/etc/SuSE-release")) {
    // This branch sets the family alone; a missing name and release are left to os-release below.
    Fill(&p.OsDistroBasedOn, "suse");
  } else if (HostFileExists("/etc/mandrake-release")) {
    const std::string f = ScriptPath("/etc/mandrake-release");
    Fill(&p.OsDistroBasedOn, "mandrake");
    MustFill(&p.OsPseudoname, "cat " + f + " | sed s/.*\\(// | sed s/\\)//");
    MustFill(&p.OsRevision, "cat " + f + " | sed s/.*release\\ // | sed s/\\ .*//");
  } else if (HostFileExists("/etc/debian_version")) {
    Fill(&p.OsDistroBasedOn, "debian");
    if (!HostFileExists("/etc/lsb-release")) {
      Fill(&p.OsDistro, "Debian");
      Fill(&p.OsPseudoname, "Debian");
      MustFill(&p.OsRevision, "cat " + ScriptPath("/etc/debian_version"));
    } else {
      const std::string f = ScriptPath("/etc/lsb-release");
      // Splitting at "=" makes the second field the value: "DISTRIB_ID=Ubuntu" gives "Ubuntu".
      MustFill(&p.OsDistro, "cat " + f + " | grep '^DISTRIB_ID' | awk -F=  '{ print $2 }'");
      MustFill(&p.OsPseudoname,
               "cat " + f + " | grep '^DISTRIB_CODENAME' | awk -F=  '{ print $2 }'");
      MustFill(&p.OsRevision, "cat " + f + " | grep '^DISTRIB_RELEASE' | awk -F=  '{ print $2 }'");
    }
  }

  if (HostFileExists("/etc/os-release")) {
    // The variables last only as long as the shell that sourced the file, so each script below
    // starts with this prefix.
    const std::string src = "source " + ScriptPath("/etc/os-release") + "; ";
    if (p.OsDistroBasedOn.empty()) {
      p.OsDistroBasedOn = Must(src + "echo $ID_LIKE");
      if (p.OsDistroBasedOn.empty()) p.OsDistroBasedOn = Must(src + "echo $ID");
    }
    if (p.OsDistro.empty()) {
      p.OsDistro = Must(src + "echo $NAME");
      if (p.OsDistro.empty()) p.OsDistro = Must(src + "echo $ID");
    }
    MustFill(&p.OsRevision, src + "echo $VERSION_ID");
  }
  if (HostFileExists("/etc/UnitedLinux-release")) {
    std::ifstream in(detail::HostPath("/etc/UnitedLinux-release"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Line ends become blanks so the result stays on one line, and the text is cut at the first
    // "VERSION". "UnitedLinux 1.0 (i586)\nVERSION = 1.0" thus appends "[UnitedLinux 1.0 (i586)]".
    std::replace(text.begin(), text.end(), '\n', ' ');
    auto v = text.find("VERSION");
    if (v != std::string::npos) text.resize(v);
    p.OsDistro += "[" + TrimSpace(text) + "]";
  }
}

Platform Detector::Run() {
  Platform p;
  p.Os = Must("uname");
  p.OsKernel = Must("uname -r");
  p.OsMachine = Must("uname -m");
  p.Architecture = "amd64";
  const std::string os_lower = Lower(p.Os);
  if (os_lower == "windowsnt") {
    p.Os = "windows";
  } else if (os_lower == "darwin") {
    p.Os = "mac";
  } else if (p.Os == "SunOS") {
    p.Os = "solaris";
    p.Architecture = Must("uname -p");
  } else if (p.Os == "Linux") {
    Linux(p);
  }
  // Lowering comes last because the branches above compare with the spellings "SunOS" and "Linux".
  // OsDistro keeps its case, since AssertPlatformSupported matches prefixes such as "Ubuntu".
  p.Os = Lower(p.Os);
  p.OsDistroBasedOn = Lower(p.OsDistroBasedOn);
  // The "--" ends the options, so the unit name "-.mount" is not read as one. If the command
  // fails, OsInit stays empty.
  if (Try("systemctl status -- -.mount", nullptr)) p.OsInit = "systemd";
  return p;
}

struct KeptPlatform {
  std::mutex mu;
  std::optional<Platform> platform;
};

// The record is allocated once and not deleted, so code that runs during static destruction can
// still use its mutex.
KeptPlatform& Kept() {
  static KeptPlatform* k = new KeptPlatform();
  return *k;
}

// With skip this returns to the caller, which must itself stop if it cannot go on.
void HandleError(const Error& err, bool skip) {
  if (skip) {
    Log().Warnf("%s", err.Text());
    return;
  }
  detail::Fatal(err);
}

void CheckKernelVersion(const Platform& p, bool skip) {
  static constexpr std::string_view kMin = "3.10";
  auto min = ParseSemVer(kMin);
  if (!min) {
    HandleError(Errorf("could not create minVer: '%+v'", min.error()), skip);
    return;
  }
  std::string_view kernel = p.OsKernel;
  // The part from the first "-" is cut off: "3.10.0-957.el7.x86_64" becomes "3.10.0". Kept, it
  // would count as a pre-release and sort below 3.10, or fail to parse because of the underscore.
  auto current = ParseSemVer(kernel.substr(0, kernel.find('-')));
  if (!current) {
    HandleError(Errorf("could not create current version: '%+v'", current.error()), skip);
    return;
  }
  if (CompareSemVer(*current, *min) < 0) {
    HandleError(Errorf("current Linux kernel version is '%s', but minimum '%s' version is required",
                       p.OsKernel, kMin),
                skip);
  }
}

void VerifyMinimumSystemRequirements(const Platform& p, bool skip) {
  static constexpr uint64_t kMinMemoryMiB = 2048;
  auto mem = GetHost().total_memory();
  if (!mem) detail::Fatal(mem.error());
  // Bytes become whole MiB, rounded down, so one byte short of 2048 MiB counts as 2047 and fails.
  const uint64_t mib = *mem / 1048576;
  if (mib >= kMinMemoryMiB) {
    detail::SetConditionGauge("memory_pressure", "", 0);
  } else {
    detail::SetConditionGauge("memory_pressure", "", 1);
    HandleError(Errorf("for normal system operation, a minimum of %d MiB of memory is required. "
                       "The current amount of "
                       "memory is %d MiB",
                       kMinMemoryMiB, mib),
                skip);
  }
  (void)CheckDiskSpaceAndAddMetric(p, getDockerDiskPath(), 10240, skip);
}

}  // namespace

std::string Platform::String() const {
  return "OS: " + Os + "\nOsKernel: " + OsKernel + "\nOsMachine: " + OsMachine +
         "\nArchitecture: " + Architecture + "\nOsDistroBasedOn: " + OsDistroBasedOn +
         "\nOsDistro: " + OsDistro + "\nOsPseudoname: " + OsPseudoname +
         "\nOsRevision: " + OsRevision + "\nOsInit: " + OsInit;
}

// Works on this object alone: GetHostPlatform hands out copies, so OsRHeL8 set on a copy does not
// reach the kept record.
void Platform::AssertPlatformSupported(bool skip) {
  OsRHeL8 = false;
  bool supported = false;
  const std::string_view d = OsDistro;
  const std::string_view r = OsRevision;
  if (d.starts_with("Ubuntu")) {
    supported = r.starts_with("15.10") || r.starts_with("16.") || r.starts_with("17.") ||
                r.starts_with("18.");
  } else if (d.starts_with("RedHat") || d.starts_with("Red Hat") || d.starts_with("CentOS")) {
    // Both "RedHat" and "Red Hat" occur because lsb_release and the release file spell the name
    // differently.
    if (r.starts_with("7.")) {
      supported = !RE2::PartialMatch(OsRevision, OldCentOSPattern());
    } else if (r.starts_with("8.")) {
      supported = true;
      OsRHeL8 = true;
    }
  } else if (d.starts_with("SLES")) {
    if (r.starts_with("12.")) {
      supported = !RE2::PartialMatch(OsRevision, OldSLESPattern());
    } else {
      supported = r == "15";
    }
  } else if (d.starts_with("Debian")) {
    supported = OsPseudoname == "stretch";
  } else if (d.starts_with("Amazon")) {
    supported = true;
  }

  if (!supported) {
    detail::SetConditionGauge("platform_unsupported", "", 1);
    HandleError(Errorf("platform %s %s %s is not supported yet", Os, OsDistro, OsRevision), skip);
    // Reached only with skip; the memory, disk and kernel checks are then left out.
    return;
  }
  detail::SetConditionGauge("platform_unsupported", "", 0);
  VerifyMinimumSystemRequirements(*this, skip);
  CheckKernelVersion(*this, skip);
}

Platform DetectHostPlatform(const exe::Context& runner) { return Detector(runner).Run(); }

Platform GetHostPlatform(const exe::Context& runner) {
  KeptPlatform& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  // Detection runs under the lock, so concurrent first callers wait for one result. Nothing in
  // detection may call GetHostPlatform, as the mutex is not recursive.
  if (!k.platform) k.platform = DetectHostPlatform(runner);
  return *k.platform;
}

void SetHostPlatform(const Platform& platform) {
  KeptPlatform& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  k.platform = platform;
}

void ResetHostPlatform() {
  KeptPlatform& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  k.platform.reset();
}

Error CheckDiskSpaceAndAddMetric(const Platform& /*platform*/, const std::string& dir,
                                 uint64_t minimum_mib, bool skip) {
  auto total = GetHost().disk_total(dir);
  // An unreadable size goes to Fatal whatever skip says; skip covers only a size that is too
  // small.
  if (!total) detail::Fatal(total.error());
  const uint64_t mib = *total / 1048576;
  if (mib >= minimum_mib) {
    detail::SetConditionGauge("disk_space_pressure", dir, 0);
  } else {
    detail::SetConditionGauge("disk_space_pressure", dir, 1);
    HandleError(Errorf("for normal system operation, a minimum of %d MiB of disk space is required "
                       "in %s. The current "
                       "amount of disk space is %d MiB",
                       minimum_mib, dir, mib),
                skip);
  }
  return {};
}

std::string GetEtcdDiskPath() {
  std::string p = detail::ConfigString("etcd_storage.path");
  return p.empty() ? "/mnt/master-pd" : p;
}

std::string getDockerDiskPath() {
  std::string p = detail::ConfigString("tolvo.docker.config.data-root");
  return p.empty() ? "/var/lib/docker" : p;
}

std::string CalculateCgroupDriver(const exe::Context& runner) {
  std::string v = detail::ConfigString("tolvo.features.cgroup_driver_override");
  // An empty override is kept apart from "auto" and returned as it is, without detecting the host.
  if (v != "" && v != "auto" && v != "cgroupfs" && v != "systemd") v = "auto";
  if (v != "auto") return v;
  return GetHostPlatform(runner).OsInit == "systemd" ? "systemd" : "cgroupfs";
}

Result<std::string> CalculateDockerStorageDriver(const exe::Context& runner) {
  std::string configured = detail::ConfigString("tolvo.fixed.docker_storage");
  if (configured != "auto") return configured;
  if (Lower(GetHostPlatform(runner).Os) != "linux") return std::string();

  const std::string fs_path = detail::HostPath("/proc/filesystems");
  std::ifstream in(fs_path, std::ios::binary);
  // A failed stream open need not set errno, so ENOENT stands in when it is zero.
  if (!in) return Fail(Error::FromErrno(errno == 0 ? ENOENT : errno, "open", fs_path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (!RE2::PartialMatch(ss.str(), OverlayPattern())) return std::string("devicemapper");

  const std::string root = getDockerDiskPath();
  // The directory must exist before stat and df are asked about it.
  if (Error err = lib::fs::MkdirAll(root, 0755)) return Fail(err);

  auto fs_type = detail::RunScript(runner, "stat -f -c %T " + detail::Quote(root));
  if (fs_type.err) return Fail(fs_type.err);
  if (fs_type.out != "xfs") return std::string("overlay2");

  // The mount point holding the data root (the whole target column, blanks included).
  auto mount_point =
      detail::RunScript(runner, "df --output=target " + detail::Quote(root) + " | tail -n 1");
  if (mount_point.err) return Fail(mount_point.err);
  auto info = detail::RunScript(runner, "xfs_info " + detail::Quote(mount_point.out));
  if (info.err) return Fail(info.err);
  // On xfs, overlay2 is chosen only if xfs_info reports ftype=1 for the mount point.
  return std::string(RE2::PartialMatch(info.out, FtypePattern()) ? "overlay2" : "devicemapper");
}

Result<SemVer> ParseSemVer(std::string_view text) {
  static const RE2 re(
      R"(v?([0-9]+(?:\.[0-9]+)*)(?:-([0-9A-Za-z\-~]+(?:\.[0-9A-Za-z\-~]+)*))?(?:\+([0-9A-Za-z\-~]+(?:\.[0-9A-Za-z\-~]+)*))?)");
  std::string nums, pre, build;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &nums, &pre, &build)) {
    return Fail(Error::New("Malformed version: " + std::string(text)));
  }
  SemVer v;
  v.prerelease = pre;
  size_t start = 0;
  // "3.10" gives "3", then "10", and the missing second dot ends the loop: segments {3, 10}. The
  // pattern ensures that no segment is empty.
  while (start <= nums.size()) {
    size_t dot = nums.find('.', start);
    std::string seg =
        nums.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // strtoull does not clear errno on success, so an old ERANGE would look like an overflow here.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(seg.c_str(), &end, 10);
    if (errno == ERANGE) return Fail(Error::New("Malformed version: " + std::string(text)));
    v.segments.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

// Segments compare as numbers, so 3.9 sorts before 3.10, and 3.10 equals 3.10.0 because the
// missing segment counts as 0.
int CompareSemVer(const SemVer& a, const SemVer& b) {
  const size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached when all segments are equal. Two different pre-releases compare as text, so "alpha"
  // sorts before "beta".
  if (a.prerelease == b.prerelease) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  return a.prerelease < b.prerelease ? -1 : 1;
}

}  // namespace tolvo::system
