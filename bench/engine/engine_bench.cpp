// The container engine's daemon configuration as every agent pass computes it: target
// properties from the configuration, the merge with the daemon's own JSON and switches, and
// the JSON text; then the steady-state file comparison (nothing differs, nothing is written).
// Goal: well under 1 ms for the computation; the external calls of a pass (docker version, a
// container run, the unit's properties) cost far more.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/pkg/config/config.h"
#include "core/pkg/node/docker/daemon_config.h"

namespace {

using namespace tolvo;

std::shared_ptr<config::Config> NodeConfig() {
  auto cfg = std::make_shared<config::Config>();
  (void)cfg->MergeYaml(R"(
tolvo:
  docker:
    config:
      ip-masq: false
      iptables: false
      selinux-enabled: false
      log-driver: json-file
      log-opts: {max-file: '3', max-size: 10M}
      labels: ['team=ops', 'zone=eu']
      registry-mirrors: ['https://mirror.example.com']
      default-address-pools: [{base: 10.10.0.0/16, size: 24}]
      default-ulimits: {nofile: {name: nofile, soft: 65536, hard: 65536}}
)");
  return cfg;
}

void BM_GenerateMergeJSON(benchmark::State& state) {
  auto cfg = NodeConfig();
  auto found = docker::detail::CollectDockerdSwitches(
      {"/usr/bin/dockerd", "-H", "fd://", "--default-ulimit", "x=1:1"});
  docker::Map existing{{"live-restore", docker::Value(true)},
                       {"data-root", docker::Value("/srv/docker")}};
  for (auto _ : state) {
    auto target = docker::detail::GenerateRequiredDockerdConfigurationChanges(*cfg, "systemd",
                                                                              "overlay2", true);
    auto merged = docker::detail::ConfigureDockerd(found.used, existing, target);
    auto json = docker::detail::DaemonJSON(merged->properties);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_GenerateMergeJSON);

void BM_SteadyUpdateFiles(benchmark::State& state) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tolvo-engine-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  docker::FileSet files = {
      {"/etc/docker/tolvo-daemon.json", std::string(800, 'j')},
      {"/etc/default/tolvo-docker",
       "TOLVO_DOCKER_OPTIONS=--config-file=/etc/docker/tolvo-daemon.json\n"},
      {"/etc/systemd/system/docker.service.d/70-tolvo-override.conf", std::string(200, 'd')}};
  docker::DaemonConfigController c{exe::Context(), docker::Host{.root = root}};
  (void)c.UpdateFiles(files);
  for (auto _ : state) benchmark::DoNotOptimize(c.UpdateFiles(files));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SteadyUpdateFiles);

}  // namespace

BENCHMARK_MAIN();
