// Shared pieces of the setup, uninstall and deactivate tests: a node whose fixed directories and
// host root live in a temporary directory, the process-wide configuration loaded from the
// built-in defaults with additions, a detected Debian platform, the recording fake runner, a
// recording container engine, and readable names for the service controller's scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmd/flags/setup_flags.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/provider.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/platform.h"
#include "lib/fs/tempdir.h"
#include "testing/fakes/fake_runner.h"

namespace tolvo::setup::testing {

namespace fs = std::filesystem;

using lib::fs::TempDir;

// Whether rel exists in the directory (a dangling link counts).
inline bool Exists(const TempDir& dir, const std::string& rel) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / rel, ec));
}

inline system::Platform DebianPlatform() {
  return system::Platform{.Os = "linux",
                          .OsKernel = "6.1.0",
                          .OsMachine = "x86_64",
                          .Architecture = "amd64",
                          .OsDistroBasedOn = "debian",
                          .OsDistro = "Debian",
                          .OsPseudoname = "bookworm",
                          .OsRevision = "12",
                          .OsInit = "systemd"};
}

// What the fake container engine was asked.
struct EngineCalls {
  std::vector<std::string> calls;
  Error health_error;
  Error update_error;
};

// The node of one test: directories under a temporary directory ("opt" the install directory,
// "config" the configuration directory (where the loaded file is), "root" the host root, "var-lib",
// "safe", "cluster", "master-pd"), the configuration installed process-wide, the fake runner
// installed for every runner of the process, the Debian platform detected, the engine recorded.
// Everything is put back at the end.
//
// With `config_rel` the configuration file is "<config_rel>/daemon.yaml" instead; unless
// `own_config_dir`, the agent's own configuration directory (where it looks when no file is
// named) is "root/etc/tolvo", so the loaded file lies elsewhere, as with --config.
class Node {
 public:
  explicit Node(const std::string& extra = "", const std::string& config_rel = "config",
                bool own_config_dir = true) {
    std::string file = "tolvo:\n  fixed:\n";
    file += "    tolvo_dir: " + dir.Path("opt") + "\n";
    file += "    var_lib_dir: " + dir.Path("var-lib") + "\n";
    file += "    safe_config_dir: " + dir.Path("safe") + "\n";
    file += "    cluster_config_dir: " + dir.Path("cluster") + "\n";
    file += "    log_dir: " + dir.Path("log") + "\n";
    file += "    docker_storage: overlay2\n";
    file += "etcd_storage:\n  path: " + dir.Path("master-pd") + "\n";
    // The directory store where the default places it, in the agent's own configuration
    // directory.
    file += "secret_provider:\n  dir:\n    path: " +
            (own_config_dir ? dir.Path(config_rel) : dir.Path("root/etc/tolvo")) + "/secret\n";
    dir.Write(config_rel + "/daemon.yaml", file);
    cfg = std::make_shared<config::Config>();
    cfg->SetSearchDir(dir.Path(config_rel));
    Error err = cfg->LoadConfig(false, false, "daemon", nullptr, {});
    EXPECT_FALSE(err) << err.Text();
    if (!own_config_dir) cfg->SetSearchDir(dir.Path("root/etc/tolvo"));
    if (!extra.empty()) {
      Error e = cfg->MergeYaml(extra);
      EXPECT_FALSE(e) << e.Text();
    }
    previous_cfg_ = config::GlobalConfig();
    config::SetGlobalConfig(cfg);
    fs::create_directories(dir.Path("root/etc"));
    SetHostRoot(dir.Path("root"));
    system::Host host;
    host.root = dir.Path("root");
    host.fstab = dir.Path("root/etc/fstab");
    host.total_memory = []() -> Result<uint64_t> { return uint64_t(8) << 30; };
    host.disk_total = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
    system::SetHost(std::move(host));
    system::SetHostPlatform(DebianPlatform());
    cmd::SetSetupFlags({});
    SetEngine(Engine{.health_check =
                         [this](const exe::Context& ctx) {
                           engine.calls.push_back("health check");
                           (void)ctx.Execute(exe::NewBash("# engine health check"));
                           return engine.health_error;
                         },
                     .update_configs =
                         [this](const exe::Context& ctx, const std::string& cgroup,
                                const std::string& storage, bool nvidia) {
                           (void)ctx.Execute(exe::NewBash("# engine update configs"));
                           engine.calls.push_back("update configs " + cgroup + " " + storage +
                                                  (nvidia ? " nvidia" : ""));
                           return engine.update_error;
                         }});
  }
  ~Node() {
    SetEngine({});
    cmd::SetSetupFlags({});
    system::ResetHostPlatform();
    system::ResetHost();
    SetHostRoot("");
    SetProgramArgument("");
    config::SetGlobalConfig(previous_cfg_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  TempDir dir;
  std::shared_ptr<config::Config> cfg;
  fakes::ScopedFakeRunner fake;
  EngineCalls engine;

 private:
  std::shared_ptr<config::Config> previous_cfg_;
};

// The recorded command in a readable form: the service controller's scripts as
// "<action> <service>" ("stop docker", "installed? firewalld", "status NetworkManager",
// "daemon-reload", "reset-failed"), other scripts as "bash: <script>", plain commands as their
// argument vector joined by blanks, the markers that fakes run ("# what") as "what".
inline std::string Describe(const fakes::RecordedCommand& c) {
  static const std::map<std::string, std::string> scripts = [] {
    std::map<std::string, std::string> m;
    for (const char* name : {"tolvo", "tolvo-kubelet", "docker", "tolvo-seeder", "NetworkManager",
                             "firewalld", "SuSEfirewall2", "systemd-timesyncd"}) {
      for (const char* action : {"start", "stop", "restart"}) {
        m[system::Controller::ActionScript(action, name)] = std::string(action) + " " + name;
      }
      for (const char* action : {"enable", "disable"}) {
        m[system::Controller::EnableScript(action, name)] = std::string(action) + " " + name;
      }
      m[system::Controller::StatusScript(name)] = std::string("status ") + name;
      m[system::Controller::InstalledScript(name)] = std::string("installed? ") + name;
    }
    m[system::Controller::DaemonReloadScript()] = "daemon-reload";
    m[system::Controller::ResetFailedStatesScript()] = "reset-failed";
    return m;
  }();
  if (c.kind == exe::Kind::kBash) {
    if (c.script.starts_with("# ")) return c.script.substr(2);  // a marker of a fake
    auto it = scripts.find(c.script);
    return it != scripts.end() ? it->second : "bash: " + c.script;
  }
  return c.Line();
}

inline std::vector<std::string> Described(const fakes::FakeRunner& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.Commands()) out.push_back(Describe(c));
  return out;
}

// Answers for the service controller: the named services are installed (the others not), and
// those in `running` answer their status query.
inline void InstalledServices(fakes::FakeRunner& fake, const std::vector<std::string>& installed,
                              const std::vector<std::string>& running) {
  for (const char* name : {"tolvo", "tolvo-kubelet", "docker", "tolvo-seeder", "NetworkManager",
                           "firewalld", "SuSEfirewall2"}) {
    const bool is_installed =
        std::find(installed.begin(), installed.end(), name) != installed.end();
    const bool is_running = std::find(running.begin(), running.end(), name) != running.end();
    fake.On([s = system::Controller::InstalledScript(name)](
                const fakes::RecordedCommand& c) { return c.script == s; },
            {.Stdout = is_installed ? "1" : "0"});
    if (!is_running) {
      fake.On([s = system::Controller::StatusScript(name)](
                  const fakes::RecordedCommand& c) { return c.script == s; },
              {.Err = Error::New("exit status 3")});
    }
  }
}

// "cp -rf SOURCE TARGET" answered by copying the file, as cp would.
inline void CopyingCp(fakes::FakeRunner& fake) {
  fake.OnCall(fakes::ArgsStartWith({"cp", "-rf"}), [](const fakes::RecordedCommand& c) {
    std::error_code ec;
    fs::copy_file(c.args.at(2), c.args.at(3), fs::copy_options::overwrite_existing, ec);
    return exe::Output{.Err = ec ? Error::New("exit status 1") : Error()};
  });
}

}  // namespace tolvo::setup::testing
