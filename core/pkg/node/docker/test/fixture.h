// Shared pieces of the container engine tests: a temporary host root, a configuration loaded
// from the built-in defaults with additions, a stand-in for the docker unit's properties as
// the service manager would report them, and fresh metric collectors.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/docker/daemon_config.h"
#include "lib/fs/tempdir.h"
#include "lib/metrics/metrics.h"

namespace tolvo::docker::testing {

namespace fs = std::filesystem;

using lib::fs::TempDir;

// Runs a shell command line; its standard output, and its exit status when asked for.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Identifies the file's current version (a rewrite replaces the inode).
inline std::pair<ino_t, int64_t> FileVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The built-in defaults, the kubelet directory under the root, then `extra` (YAML).
inline std::shared_ptr<config::Config> LoadConfig(const TempDir& dir,
                                                  const std::string& extra = "") {
  const std::string etc = dir.path() + "/config";
  fs::create_directories(etc);
  std::ofstream(etc + "/daemon.yaml")
      << "tolvo:\n  fixed:\n    var_lib_dir: " << dir.path() << "/var/lib\n";
  auto cfg = std::make_shared<config::Config>();
  cfg->SetSearchDir(etc);
  Error err = cfg->LoadConfig(true, false, "daemon", nullptr, {});
  EXPECT_FALSE(err) << err.Text();
  if (!extra.empty()) {
    Error e = cfg->MergeYaml(extra);
    EXPECT_FALSE(e) << e.Text();
  }
  return cfg;
}

// The docker unit as the service manager reports it.
struct FakeUnit {
  utils::EnvMap env;
  Error env_error;
  utils::SystemDExecStart exec{"/usr/bin/dockerd", {"/usr/bin/dockerd", "-H", "fd://"}, false};
  Error exec_error;
  // What the module asked for.
  std::vector<std::string> skipped;
  int env_reads = 0;
};

struct Collectors {
  lib::metrics::Registry registry;
  metrics::Metrics m{registry};
  double Ops(std::string_view type) {
    return m.Operations->WithLabelValues({std::string(type)}).Value();
  }
  double Errors(std::string_view type) {
    return m.OperationsErrors->WithLabelValues({std::string(type)}).Value();
  }
  uint64_t Observed(std::string_view type) {
    return m.OperationsLatency->WithLabelValues({std::string(type)}).Count();
  }
};

// A host under dir; run by systemd (its runtime directory exists) unless `systemd` is false.
inline Host TestHost(const TempDir& dir, std::shared_ptr<config::Config> cfg,
                     std::shared_ptr<FakeUnit> unit, metrics::Metrics* m, bool systemd = true) {
  if (systemd) fs::create_directories(dir.path() + std::string(kSystemdRuntimeDir));
  Host h;
  h.root = dir.path();
  h.config = [cfg]() -> std::shared_ptr<const config::Config> { return cfg; };
  h.unit_env = [unit](const exe::Context&, std::string_view name,
                      const std::vector<std::string>& skip) {
    EXPECT_EQ(name, "docker");
    unit->skipped = skip;
    ++unit->env_reads;
    return utils::LoadedEnvVars{unit->env, unit->env_error};
  };
  h.unit_exec_start = [unit](std::string_view name) -> Result<utils::SystemDExecStart> {
    EXPECT_EQ(name, "docker");
    if (unit->exec_error) return Fail(unit->exec_error);
    return unit->exec;
  };
  h.metrics = m;
  return h;
}

}  // namespace tolvo::docker::testing
