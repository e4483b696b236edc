/*
 * Chooses the platform provider for the host and holds the process-wide state that setup shares:
 * the factory registry, the program argument, the host path prefix and the engine hooks.
 * GetPlatformProvider detects the platform, refuses unsupported ones, and builds a new provider
 * from the registered factory or else the generic one. The rest are helpers for providers: package
 * list filtering, command error texts, version parsing and the NVIDIA source list. Factories, the
 * host root and the hooks have to be set before the calls that depend on them.
 */
#include "core/pkg/node/setup/provider.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/pkg/node/docker/docker.h"
#include "core/pkg/node/setup/generic.h"
#include "core/pkg/utils/lists.h"
#include "lib/errors/fatal.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/gotemplate.h"
#include "lib/strconv/strconv.h"

namespace tolvo::setup {
namespace {

using lib::gofmt::Sprintf;

struct Registry {
  std::mutex mu;
  std::map<std::string, ProviderFactory> factories;
};

// A function-local static is built on first use, so a registration made from another source file's
// static initialiser finds a constructed map.
Registry& Providers() {
  static Registry r;
  return r;
}

struct Process {
  std::mutex mu;
  std::string argv0;
  std::string root;
};

Process& ProcessState() {
  static Process p;
  return p;
}

Engine& EngineHooks() {
  static Engine e;
  return e;
}

// The template engine acts only on double braces, so "$(ARCH)" reaches the output as it stands.
const char kNvidiaDockerListText[] =
    "deb {{ .Base }}/libnvidia-container/{{ .RepoDir }}/$(ARCH) /\n"
    "deb {{ .Base }}/nvidia-container-runtime/{{ .RepoDir }}/$(ARCH) /\n"
    "deb {{ .Base }}/nvidia-docker/{{ .RepoDir }}/$(ARCH) /";

// Parsed once at start-up; a template that does not parse ends the process.
const lib::gotemplate::Template& NvidiaDockerList() {
  static const lib::gotemplate::Template t = [] {
    lib::gotemplate::Template tpl("nvidiaDockerList");
    tpl.SetEscapeHTML(true);
    if (Error e = tpl.Parse(kNvidiaDockerListText)) Abort(e);
    return tpl;
  }();
  return t;
}
// Calling the accessor from an initialiser makes a bad template end the process at start-up
// instead of at the first rendering.
[[maybe_unused]] const bool kNvidiaParsedAtStart = (NvidiaDockerList(), true);

}  // namespace

const char* const kNvidiaRepositoryBase = "https://nvidia.github.io";

const log::Logger& Logger() {
  static const log::Logger logger = log::New("setup-controller");
  return logger;
}

std::string LeadingMajorMinor(std::string_view version) {
  static const re2::RE2 re{std::string(kVersionPattern)};
  std::string major_minor;
  // Only group 1 has an output argument; the character that ends the number is matched and
  // dropped. "19.03.8" gives "19.03", and "19" gives "" for want of a dot.
  if (!RE2::PartialMatch(version, re, &major_minor)) return "";
  return major_minor;
}

Result<std::string> RenderNvidiaDockerList(std::string_view repo_dir) {
  lib::value::Map data;
  // The base is ours and holds nothing to escape; only the directory is a value from outside.
  data["Base"] = lib::value::Value(std::string(kNvidiaRepositoryBase));
  data["RepoDir"] = lib::value::Value(std::string(repo_dir));
  std::string out;
  if (Error e = NvidiaDockerList().Execute(out, lib::value::Value(std::move(data)))) return Fail(e);
  return out;
}

std::vector<std::string> AugmentPackages(const std::vector<std::string>& packages,
                                         const std::vector<std::string>& exclude_patterns,
                                         const std::vector<std::string>& additional) {
  utils::RegexpList excludes = utils::ToRegexpSlice(exclude_patterns);
  if (excludes.err) Logger().Warnf("Package exclude regexp parsing error(s): %v", excludes.err);
  std::vector<std::string> out;
  for (const auto& name : packages) {
    bool excluded = false;
    for (const auto& re : excludes.regexps) {
      if (RE2::PartialMatch(name, *re)) {
        excluded = true;
        break;
      }
    }
    if (!excluded) out.push_back(name);
  }
  // Additions come after the filter, so a name that a pattern excluded can be put back: excluding
  // "docker" and adding "docker.io" keeps "docker.io".
  out.insert(out.end(), additional.begin(), additional.end());
  return out;
}

system::Controller NewServiceController() {
  return system::Controller(exe::Context(exe::NewRunner(), kServiceTimeout));
}

Error CommandError(const exe::ICmd& cmd, const exe::Output& out) {
  std::string line;
  // A command carries either a shell script, shown whole, or an argument list, joined here with
  // single blanks.
  if (cmd.bash() != nullptr) {
    line = cmd.bash()->Script;
  } else {
    for (const auto& a : cmd.args()) line += (line.empty() ? "" : " ") + a;
  }
  std::string text = Sprintf("command %q failed: %v", cmd.Mask(line), out.Err);
  // White space is trimmed before the length is measured, so trailing blank lines do not use up
  // the limit. Standard output stands in only when standard error holds no bytes at all.
  std::string_view tail = lib::strconv::TrimSpace(out.Stderr.empty() ? out.Stdout : out.Stderr);
  // The end is kept, since the failure itself is usually reported last: of 5000 bytes the final
  // 2048 remain.
  if (tail.size() > kOutputTail) tail = tail.substr(tail.size() - kOutputTail);
  if (!tail.empty()) text += ": " + cmd.Mask(tail);
  return Error::New(std::move(text));
}

// Both hooks are replaced together, and each one left empty falls back to the docker module on its
// own.
void SetEngine(Engine engine) { EngineHooks() = std::move(engine); }

Error EngineHealthCheck(const exe::Context& ctx) {
  if (EngineHooks().health_check) return EngineHooks().health_check(ctx);
  return docker::Controller(ctx).HealthCheck();
}

Error EngineUpdateConfigs(const exe::Context& ctx, const std::string& cgroup_driver,
                          const std::string& storage_driver, bool nvidia) {
  if (EngineHooks().update_configs)
    return EngineHooks().update_configs(ctx, cgroup_driver, storage_driver, nvidia);
  return docker::DaemonConfigController{.ctx = ctx}
      .UpdateConfigs(cgroup_driver, storage_driver, nvidia)
      .err;
}

const std::vector<std::string>& SupportedFamilies() {
  static const std::vector<std::string> families = {"debian", "fedora", "suse"};
  return families;
}

Error RegisterPlatformProvider(const std::string& family, ProviderFactory factory) {
  const auto& families = SupportedFamilies();
  if (std::find(families.begin(), families.end(), family) == families.end()) {
    return Error::New(Sprintf("no platform provider can be registered for the family %q", family));
  }
  Registry& r = Providers();
  std::lock_guard<std::mutex> lock(r.mu);
  if (factory) {
    r.factories[family] = std::move(factory);
  } else {
    // With the entry gone, GetPlatformProvider finds no factory for the family and builds the
    // generic provider.
    r.factories.erase(family);
  }
  return {};
}

std::string PlatformFields(const system::Platform& p) {
  return Sprintf("{%s %s %s %s %s %s %s %s %s %t}", p.Os, p.OsKernel, p.OsMachine, p.Architecture,
                 p.OsDistroBasedOn, p.OsDistro, p.OsPseudoname, p.OsRevision, p.OsInit, p.OsRHeL8);
}

Result<std::unique_ptr<PlatformProvider>> GetPlatformProvider(const exe::Context& ctx) {
  system::Platform platform = system::GetHostPlatform(ctx);
  const auto& families = SupportedFamilies();
  const bool accepted =
      platform.Os == "linux" &&
      std::find(families.begin(), families.end(), platform.OsDistroBasedOn) != families.end();
  if (!accepted) return Fail(Error::WithStack("Unsupported platform: " + PlatformFields(platform)));
  ProviderFactory factory;
  {
    Registry& r = Providers();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.factories.find(platform.OsDistroBasedOn);
    // The factory is copied under the lock and called after its release, so a factory that itself
    // registers a provider does not block on this mutex.
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory)
    return std::unique_ptr<PlatformProvider>(new GenericLinuxProvider(ctx, std::move(platform)));
  return factory(ctx, std::move(platform));
}

namespace {

[[noreturn]] void EndWith(const std::string& text) {
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so both streams
  // are flushed by hand, standard output first to keep earlier output ahead of the error text.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

void Abort(const Error& err) { EndWith(lib::errors::FatalText(err)); }

void AbortLogged(const Error& err) { EndWith(lib::errors::FatalText(err, false)); }

std::string RunningExecutable(const std::string& argv0, const std::string& proc_exe) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(proc_exe, ec);
  // An unreadable link, as on a host without /proc, falls back to the argument.
  if (ec || !target.is_absolute()) return argv0;
  struct stat running {
  }, named{};
  if (::stat(proc_exe.c_str(), &running) != 0 || ::stat(target.c_str(), &named) != 0)
    return argv0;  // replaced since it started: the link reads "... (deleted)"
  // A path can exist and still name another file; only an equal device and inode pair shows that
  // it is the running one.
  if (running.st_dev != named.st_dev || running.st_ino != named.st_ino) return argv0;
  return target.string();
}

void SetProgramArgument(std::string argv0) {
  Process& p = ProcessState();
  std::lock_guard<std::mutex> lock(p.mu);
  p.argv0 = std::move(argv0);
}

Result<std::string> ProgramPath() {
  std::string argv0;
  {
    Process& p = ProcessState();
    std::lock_guard<std::mutex> lock(p.mu);
    // Copied so that the lock is not held during the file system call below.
    argv0 = p.argv0;
  }
  if (argv0.empty()) return Fail(Error::New("the running executable is not known"));
  std::error_code ec;
  // A relative argument is joined to the working directory at the time of this call, so a
  // directory change after start-up alters the result. In "/opt", "./bin/../tolvo" becomes
  // "/opt/tolvo"; symbolic links are not resolved.
  std::filesystem::path abs = std::filesystem::absolute(argv0, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "getwd"));
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Trailing slashes are dropped because HostPath only concatenates: "/tmp/x/" is stored as
// "/tmp/x", and "/" becomes the empty prefix.
void SetHostRoot(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  Process& p = ProcessState();
  std::lock_guard<std::mutex> lock(p.mu);
  p.root = std::move(root);
}

const std::string& HostRoot() { return ProcessState().root; }

// The path must begin with "/", as no separator is added: "/tmp/x" and "/etc/fstab" give
// "/tmp/x/etc/fstab".
std::string HostPath(std::string_view path) { return HostRoot() + std::string(path); }

void SetupHostTimeSync(const exe::Context& ctx, const std::vector<std::string>& ntp_servers) {
  auto provider = GetPlatformProvider(ctx);
  // Abort does not return, so the dereference below is reached only with a provider.
  if (!provider) Abort(provider.error());
  (*provider)->SetupTimeSync(ntp_servers);
}

}  // namespace tolvo::setup
