// The agent self-update: installed digests, the update check and the setup run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/pkg/util/util.h"
#include "core/cmd/update/update.h"
#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/remove.h"
#include "core/pkg/utils/shell.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fd.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::cmd {

namespace {

namespace fs = std::filesystem;
using lib::gofmt::Errorf;

const log::Logger& UpdateLog() {
  static const auto logger = log::New("cmd");
  return logger;
}

constexpr std::chrono::hours kSetupTimeLimit{1};
// The outputs of a failed setup command kept in its error (the tail of each).
constexpr size_t kSetupOutputTail = 4096;

std::mutex g_hook_mu;
SwapHook g_hook;

void Step(std::string_view name) {
  SwapHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(name);
}

Error Errno(std::string_view op, const std::string& path) {
  return Error::FromErrno(errno, op, path);
}

// lstat: 0 missing, 1 directory, 2 other; -1 error (errno set).
int Kind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

// Recursive removal that follows no link and enters no other mount; a missing path is no error.
Error RemoveAll(const std::string& path) { return utils::RemoveAll(path); }

Error SyncPath(const std::string& path) {
  const lib::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Errno("open", path);
  if (::fsync(fd.Get()) != 0) return Errno("fsync", path);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::New("rename " + from + " " + to + ": " + std::strerror(errno));
  return {};
}

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string Tail(const std::string& s) {
  if (s.size() <= kSetupOutputTail) return s;
  return "..." + s.substr(s.size() - kSetupOutputTail);
}

bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The one flag the setup command's configuration load reads here: its file.
class ConfigPathFlag : public config::FlagSource {
 public:
  explicit ConfigPathFlag(std::string path) : path_(std::move(path)) {}
  bool Has(std::string_view name) const override { return name == "config"; }
  bool Changed(std::string_view name) const override { return name == "config"; }
  lib::value::Value Get(std::string_view name) const override {
    return name == "config" ? lib::value::Value(path_) : lib::value::Value();
  }
  lib::value::Value Default(std::string_view name) const override {
    return name == "config" ? lib::value::Value(std::string()) : lib::value::Value();
  }

 private:
  std::string path_;
};

// Names of a directory's entries, sorted; a missing directory gives none.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  const lib::fs::UniqueDir d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Errno("open", dir));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

SwapHook SetSwapHook(SwapHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  return std::exchange(g_hook, std::move(hook));
}

AgentPaths InstalledAgentPaths(const config::Config& cfg) {
  AgentPaths p;
  const std::string dir = cfg.GetString("tolvo.fixed.tolvo_dir");
  const std::string cfg_dir = cfg.GetString("tolvo.fixed.tolvo_config_dir");
  const std::string var_lib = cfg.GetString("tolvo.fixed.var_lib_dir");
  p.binary = (fs::path(dir) / "bin" / "tolvo").string();
  p.config = (fs::path(cfg_dir) / "daemon.yaml").string();
  p.extensions = (fs::path(cfg_dir) / "extensions").string();
  p.update_dir = (fs::path(var_lib) / "tolvo" / "updated-agent").string();
  return p;
}

HashList currentSha256Hashes(const std::vector<std::string>& paths) {
  HashList out;
  std::vector<Error> errs;
  for (const auto& p : paths) {
    auto d = utils::Sha256SumFile(p);
    out.digests.push_back(d.digest);
    errs.push_back(d.err);
  }
  out.err = util::AppendErrors(errs);
  return out;
}

DirHashes dirSha256Hashes(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {std::map<std::string, std::string>{}, {}};
    return {std::nullopt, Errno("stat", dir)};
  }
  if (!S_ISDIR(st.st_mode)) return {std::nullopt, Errorf("Not a directory: %q", dir)};
  auto names = ListNames(dir);
  if (!names) return {std::nullopt, names.error()};
  std::map<std::string, std::string> out;
  std::vector<Error> errs;
  for (const auto& n : *names) {
    auto d = utils::Sha256SumFile((fs::path(dir) / n).string());
    out[n] = d.digest;
    errs.push_back(d.err);
  }
  return {std::move(out), util::AppendErrors(errs)};
}

Error RecoverAgentSwap(const config::Config& cfg) {
  const auto p = InstalledAgentPaths(cfg);
  std::vector<Error> errs;
  // A configuration copy that was not renamed into place yet.
  if (Kind(p.config + ".new") != 0 && ::unlink((p.config + ".new").c_str()) != 0 &&
      errno != ENOENT) {
    errs.push_back(Errno("remove", p.config + ".new"));
  }
  const std::string staged = p.extensions + ".new", old = p.extensions + ".old";
  if (Kind(p.extensions) == 0) {
    if (Kind(staged) == 1) {
      // The old set was moved aside after the new one was complete: finish the switch.
      UpdateLog().Infof("Completing an interrupted switch of the agent extensions in %q",
                        p.extensions);
      if (Error e = Rename(staged, p.extensions); e) errs.push_back(e);
    } else if (Kind(old) == 1) {
      UpdateLog().Infof("Restoring the agent extensions in %q after an interrupted switch",
                        p.extensions);
      if (Error e = Rename(old, p.extensions); e) errs.push_back(e);
    }
  }
  if (Kind(p.extensions) == 1) {
    // Either the switch finished (".old" left) or the staging did not (".new" left).
    if (Error e = RemoveAll(old); e) errs.push_back(e);
    if (Error e = RemoveAll(staged); e) errs.push_back(e);
  }
  return util::AppendErrors(errs);
}

Error RemoveUpdateDirectory(const config::Config& cfg) {
  return RemoveAll(InstalledAgentPaths(cfg).update_dir);
}

std::string SetupRecordPath(const config::Config& cfg) {
  return (fs::path(cfg.GetString("tolvo.fixed.var_lib_dir")) / "tolvo" / "stage-hash-setup")
      .string();
}

std::string SetupLockPath(const config::Config& cfg) {
  return (fs::path(cfg.GetString("tolvo.fixed.var_lib_dir")) / "tolvo" / "setup.lock").string();
}

std::string InstalledAgentDigest(const AgentPaths& paths) {
  return utils::DoubleSha256SumFileSlice(true, {paths.binary, paths.config}).digest;
}

std::string SetupDigestOf(const std::string& binary_sha, const std::string& config_sha) {
  lib::digest::Sha256 outer;
  for (const std::string* hex : {&binary_sha, &config_sha}) {
    if (hex->size() != 64) return {};
    lib::digest::Sha256Digest raw{};
    for (size_t i = 0; i < raw.size(); ++i) {
      const int hi = HexValue((*hex)[2 * i]), lo = HexValue((*hex)[2 * i + 1]);
      if (hi < 0 || lo < 0) return {};
      raw[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    outer.Update(raw);
  }
  return lib::digest::HexEncode(outer.Final());
}

std::string HandedOverConfig(const std::vector<std::string>& args, const std::string& installed) {
  std::string path = installed;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--config" && i + 1 < args.size()) {
      path = args[++i];
    } else if (args[i].starts_with("--config=")) {
      path = args[i].substr(std::string_view("--config=").size());
    }
  }
  return path;
}

Error CheckConfigLoads(const std::string& path) {
  ConfigPathFlag flags(path);
  config::Config loaded;
  // The loader sets the process's log level from what it loads: the seeder's stays.
  const log::Level level = log::GetLogLevel();
  Error err = loaded.LoadConfig(false, false, "daemon", &flags, {});
  log::SetLogLevel(level);
  return err;
}

UpdateCheck checkIfNeedToRunSetupAndPrepare(
    const config::Config& cfg, const communication::ManifestPtr& manifest,
    const std::string& binSha, const std::string& cfgSha,
    const std::optional<std::map<std::string, std::string>>& extSha,
    objectstore::ObjectStore* store) {
  auto fail = [](Error e) {
    UpdateCheck out;
    out.err = std::move(e);
    return out;
  };
  if (store == nullptr) return fail(Error::New("Secret store is not initialized"));
  // A setup that runs may be using the update directory and the swapped files: leave them.
  auto running = lib::fs::FileLocked(SetupLockPath(cfg));
  if (!running) return fail(Errorf("Cannot tell whether a setup is running: %v", running.error()));
  if (*running) {
    UpdateCheck out;
    out.setupRunning = true;
    return out;
  }
  if (Error e = RecoverAgentSwap(cfg); e)
    UpdateLog().Warnf("Recovering the agent configuration swap: %v", e);
  auto agent = communication::TolvoManifest::FindAgent(manifest.get(), cfg.GetString("node_group"),
                                                       cfg.GetInt("node_ordinal"),
                                                       cfg.GetString("node_identifier"));
  if (!agent) return fail(Error::New("Cannot find agent information in the provided manifest"));
  agent->EnsureOmitted();

  const auto paths = InstalledAgentPaths(cfg);
  const std::string& dir = paths.update_dir;
  if (Error e = RemoveAll(dir); e)
    return fail(Errorf("Cannot prepare directory for agent update %q: %v", dir, e));
  UpdateCheck out;
  out.agent = agent;
  auto make_dir = [&]() -> Error {
    if (Error e = lib::fs::MkdirAll(dir, 0700); e)
      return Errorf("Cannot create directory for agent update %q: %v", dir, e);
    return {};
  };

  if (agent->Config && agent->Config->Sha256 && *agent->Config->Sha256 != cfgSha) {
    const std::string& want = *agent->Config->Sha256;
    UpdateLog().Infof("Agent config needs to be updated. current checksum: '%s' new checksum: '%s'",
                      cfgSha, want);
    if (Error e = make_dir(); e) return fail(e);
    std::string target = (fs::path(dir) / "daemon.yaml").string();
    if (Error e = dehydrateToFileAndVerify(agent->Config->Source, store, kConfigDownloadLimit, want,
                                           target, 0600);
        e) {
      return fail(Errorf("Error downloading new config, or sha256 hash is invalid: %v", e));
    }
    out.cfgPath = target;
  }
  if (agent->Binary && agent->Binary->Sha256 && *agent->Binary->Sha256 != binSha) {
    const std::string& want = *agent->Binary->Sha256;
    UpdateLog().Infof("Agent binary needs to be updated. current checksum: '%s' new checksum: '%s'",
                      binSha, want);
    if (Error e = make_dir(); e) return fail(e);
    std::string target = (fs::path(dir) / "tolvo").string();
    if (Error e = dehydrateToFileAndVerify(agent->Binary->Source, store, 0, want, target, 0700);
        e) {
      return fail(Errorf("Error downloading new binary, or sha256 hash is invalid: %v", e));
    }
    out.binPath = target;
  }

  std::map<std::string, std::string> wanted;
  if (agent->Extensions) {
    for (const auto& [name, ext] : *agent->Extensions) {
      if (!ext || !ext->Sha256) {
        return fail(Errorf(
            "Invalid manifest configuration for extension %q, the entry or sha256 hash is missing",
            name));
      }
      if (!PlainFileName(name)) {
        return fail(Errorf(
            "Invalid manifest configuration for extension %q, the name is not a plain file name",
            name));
      }
      wanted[name] = *ext->Sha256;
    }
  }
  const std::map<std::string, std::string> installed =
      extSha.value_or(std::map<std::string, std::string>{});
  if (installed != wanted) {
    UpdateLog().Debugf("Agent extensions need to be updated; config dir - %v, manifest - %v",
                       installed, wanted);
    std::string ext_dir = (fs::path(dir) / "extensions").string();
    if (Error e = RemoveAll(ext_dir); e)
      return fail(Errorf("Cannot prepare directory for agent update %q: %v", ext_dir, e));
    if (Error e = lib::fs::MkdirAll(ext_dir, 0700); e) {
      return fail(Errorf("Cannot create directory for agent update %q: %v", ext_dir, e));
    }
    if (agent->Extensions) {
      for (const auto& [name, ext] : *agent->Extensions) {
        UpdateLog().Debugf("Getting extension %q", name);
        std::string target = (fs::path(ext_dir) / name).string();
        if (Error e = dehydrateToFileAndVerify(ext->Source, store, kExtensionDownloadLimit,
                                               *ext->Sha256, target, 0600);
            e) {
          return fail(Errorf("Error downloading an updated extension: %v", e));
        }
      }
    }
    out.extDir = ext_dir;
  }
  const bool skip_setup = agent->Setup && agent->Setup->SkipAgentSetup.value_or(false);
  // Decided on the digests the caller holds, of the same age as those compared with the
  // manifest above: a file changed since they were taken is not "a setup that did not
  // complete" but a difference from the manifest, found when they are taken again.
  const std::string held_digest = SetupDigestOf(binSha, cfgSha);
  const bool nothing_new = out.binPath.empty() && out.cfgPath.empty() && out.extDir.empty();
  if (nothing_new && !skip_setup && !held_digest.empty()) {
    auto recorded = lib::fs::ReadFile(SetupRecordPath(cfg));
    if (recorded) {
      const std::string record(lib::strconv::TrimSpace(*recorded));
      if (record != held_digest) {
        out.setupPendingNotice = lib::gofmt::Sprintf(
            "The agent setup did not complete for the installed agent (setup recorded %q, "
            "installed %q)",
            record, held_digest);
        out.setupPending = held_digest;
      }
    } else if (recorded.error().IsNotExist() && utils::FileExists(paths.binary)) {
      // Setup removes its record before its first step: a setup killed or failed after that
      // leaves none beside the installed agent.
      out.setupPendingNotice = lib::gofmt::Sprintf(
          "The agent setup did not complete for the installed agent (no setup recorded, "
          "installed %q)",
          held_digest);
      out.setupPending = held_digest;
    }
  }
  // Only the configuration differs from the manifest's, and the setup record names the
  // installed executable with the manifest's configuration: setup completed for exactly the
  // files the manifest names (the installed file was edited or damaged since). Putting the
  // manifest's file back is all there is to do.
  if (!out.cfgPath.empty() && out.binPath.empty() && out.extDir.empty()) {
    auto recorded = lib::fs::ReadFile(SetupRecordPath(cfg));
    const std::string manifests = SetupDigestOf(binSha, *agent->Config->Sha256);
    out.putBackOnly = recorded && !manifests.empty() &&
                      std::string(lib::strconv::TrimSpace(*recorded)) == manifests;
  }
  return out;
}

namespace {

// Replaces the installed configuration by a copy of the new one through a renamed sibling.
Error SwapConfig(const std::string& from, const std::string& installed) {
  const std::string tmp = installed + ".new";
  Step("config-copy");
  auto res = utils::CopyFile(from, tmp, 0600);
  Error e = res.err;
  if (!e && ::chmod(tmp.c_str(), 0600) != 0) e = Errno("chmod", tmp);
  if (!e) e = SyncPath(tmp);
  if (!e) {
    Step("config-rename");
    e = Rename(tmp, installed);
  }
  if (!e) e = SyncPath(Parent(installed));
  if (e) {
    ::unlink(tmp.c_str());
    return Errorf("Error replacing agent config, copying the new one from %q to %q: %v", from,
                  installed, e);
  }
  return {};
}

// Stages the new extensions beside the installed directory and switches them with renames.
Error SwapExtensions(const std::string& from, const std::string& installed) {
  const std::string staged = installed + ".new", old = installed + ".old";
  if (Error e = RemoveAll(staged); e) {
    return Errorf("Error replacing agent extensions, removing the old ones at %q: %v", staged, e);
  }
  // The installed directory exists before staging starts, so that a missing installed
  // directory always means "switch in progress" to the recovery.
  if (Error e = lib::fs::MkdirAll(installed, 0700); e) {
    return Errorf("Error replacing agent extensions, creating directory %q: %v", installed, e);
  }
  if (::mkdir(staged.c_str(), 0700) != 0) {
    return Errorf("Error replacing agent extensions, creating directory %q: %v", staged,
                  Errno("mkdir", staged));
  }
  auto names = ListNames(from);
  if (!names)
    return Errorf("Error replacing agent extensions, listing directory %q: %v", from,
                  names.error());
  std::vector<Error> errs;
  for (const auto& n : *names) {
    Step("extensions-stage");
    std::string target = (fs::path(staged) / n).string();
    // Durable on return: the file synced before its rename, the directory after.
    if (Error e = utils::RenameFile((fs::path(from) / n).string(), target); e) errs.push_back(e);
  }
  if (!errs.empty()) {
    if (Error r = RemoveAll(staged); r) errs.push_back(r);
    return Errorf("Error replacing agent extensions in %q: %v", installed,
                  util::AppendErrors(errs));
  }
  Error e = SyncPath(staged);
  if (!e) e = RemoveAll(old);
  if (!e) {
    Step("extensions-aside");
    e = Rename(installed, old);
  }
  if (!e) {
    Step("extensions-switch");
    e = Rename(staged, installed);
    // Without the previous directory back in place nothing is installed: both errors count.
    if (e) {
      if (Error r = Rename(old, installed); r) e = util::AppendErrors({e, r});
    }
  }
  if (!e) e = SyncPath(Parent(installed));
  if (e) return Errorf("Error replacing agent extensions in %q: %v", installed, e);
  Step("extensions-cleanup");
  if (Error r = RemoveAll(old); r)
    UpdateLog().Warnf("Removing the previous agent extensions: %v", r);
  return {};
}

}  // namespace

Error putBackAgentConfig(const config::Config& cfg, const std::string& cfgPath) {
  if (Error e = RecoverAgentSwap(cfg); e)
    UpdateLog().Warnf("Recovering the agent configuration swap: %v", e);
  return SwapConfig(cfgPath, InstalledAgentPaths(cfg).config);
}

Error runAgentSetup(const config::Config& cfg, const communication::AgentPtr& agent,
                    const std::string& binPath, const std::string& cfgPath,
                    const std::string& extDir) {
  if (!agent) return Error::New("Tolvo agent cannot be setup as manifest is not provided");
  const auto paths = InstalledAgentPaths(cfg);
  {
    std::vector<Error> errs;
    for (const auto& d :
         {cfg.GetString("tolvo.fixed.tolvo_config_dir"), cfg.GetString("tolvo.fixed.tolvo_dir"),
          (fs::path(cfg.GetString("tolvo.fixed.var_lib_dir")) / "tolvo").string()}) {
      errs.push_back(lib::fs::MkdirAll(d, 0700));
    }
    if (Error e = util::AppendErrors(errs); e) return Errorf("Prepare directories, error: %v", e);
  }
  if (Error e = RecoverAgentSwap(cfg); e)
    UpdateLog().Warnf("Recovering the agent configuration swap: %v", e);

  const bool skip_engine = agent->Setup && agent->Setup->SkipContainerEngineRestart.value_or(false);
  const bool skip_setup = agent->Setup && agent->Setup->SkipAgentSetup.value_or(false);

  // The executable the setup command runs: the new one, or a copy of the installed one made
  // below; none when the manifest skips the setup and names no new executable.
  const bool copy_installed = binPath.empty() && !skip_setup;
  const std::string exe_path =
      copy_installed ? (fs::path(paths.update_dir) / "tolvo").string() : binPath;
  std::vector<std::string> args;
  if (!exe_path.empty()) {
    if (agent->Setup && agent->Setup->AgentSetupCommand) {
      args = *agent->Setup->AgentSetupCommand;
      if (args.empty() || args[0].empty())
        return Error::New("The agent setup command of the manifest is empty");
    } else {
      args = {exe_path,
              "setup",
              "--config",
              paths.config,
              "--skip-package-upgrade",
              "--skip-kubernetes-images-pull"};
    }
  }

  // The files are swapped while the services still run: each swap is a rename, so a reader
  // sees the old set or the new one.
  if (!cfgPath.empty()) {
    if (Error e = SwapConfig(cfgPath, paths.config); e) return e;
  }
  if (!extDir.empty()) {
    if (Error e = SwapExtensions(extDir, paths.extensions); e) return e;
  }
  // A setup that cannot load its configuration goes on with the built-in defaults (packages,
  // time servers, the container engine): it never runs over such a file, and nothing is
  // stopped for it.
  if (!args.empty()) {
    const std::string handed = HandedOverConfig(args, paths.config);
    if (Error e = CheckConfigLoads(handed); e) {
      return Errorf("The agent configuration %q does not load, no agent setup is run over it: %v",
                    handed, e);
    }
  }

  {
    auto services = system::NewServiceController(exe::NewContext());
    std::vector<Error> errs{services.ServiceStop("tolvo"), services.ServiceStop("tolvo-kubelet")};
    if (!skip_engine) errs.push_back(services.ServiceStop("docker"));
    if (Error e = util::AppendErrors(errs); e)
      UpdateLog().Debugf("Stopping services, error (ignored): %v", e);
  }

  const exe::Context runner = exe::NewContext();
  if (copy_installed) {
    UpdateLog().Debugf("No need to update agent binary, using the installed one: '%v'",
                       paths.binary);
    if (Error e = lib::fs::MkdirAll(paths.update_dir, 0700); e) {
      return Errorf("Error copying installed agent '%v' to '%v': %v", paths.binary,
                    paths.update_dir, e);
    }
    auto out = runner.Execute(exe::NewBash("cp -f " + utils::QuoteArgumentForShell(paths.binary) +
                                           " " + utils::QuoteArgumentForShell(exe_path)));
    if (out.Err)
      return Errorf("Error copying installed agent '%v' to '%v': %v", paths.binary, exe_path,
                    out.Err);
  }

  if (!exe_path.empty()) {
    if (::chmod(exe_path.c_str(), 0700) != 0)
      return Errorf("Error 'chmod 700 %v': %v", exe_path, Errno("chmod", exe_path));
    exe::Cmd cmd;
    cmd.Args = args;
    auto out = runner.ExecuteWithTimeout(cmd, kSetupTimeLimit);
    if (out.Err) {
      return Errorf("Error running tolvo setup command '%v': %v; StdOut: %q; StdErr: %q", args,
                    out.Err, Tail(out.Stdout), Tail(out.Stderr));
    }
    auto services = system::NewServiceController(exe::NewContext());
    if (Error e = services.ServiceDisable("tolvo"); e) {
      UpdateLog().Debugf("Error disabling tolvo service after tolvo setup (ignored): %v", e);
    }
  }
  return {};
}

}  // namespace tolvo::cmd
