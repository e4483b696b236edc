// The agent's pass when nothing changed: every operation the loop drives answers at once
// (fakes), the condition updates and the status report (document and local status file) are
// real. Goals: under 10 ms of CPU per pass, under 20 MiB resident after 100 passes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/cmd/agent_loop.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "lib/clock/fake.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::cmd;

struct Sandbox {
  fs::path root = fs::temp_directory_path() / ("agent-bench-" + std::to_string(::getpid()));
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  Sandbox() {
    log::SetLogLevel(log::kWarn);  // the start-up lines are not part of the measurement
    fs::create_directories(root / "var/lib/tolvo");
    fs::create_directories(root / "safe/current");
    std::ofstream(root / "safe/box.properties");
    std::ofstream(root / "safe/current/ca.crt") << "x";
    std::ofstream(root / "var/lib/tolvo/stage-hash-setup") << "combined\n";
    cfg->SetMerge("tolvo.fixed.var_lib_dir", (root / "var/lib").string());
    cfg->SetMerge("tolvo.fixed.safe_config_dir", (root / "safe").string());
    cfg->SetMerge("node_monitor_period", "30s");
    cfg->SetMerge("node_monitor_min_period", "5s");
    cfg->SetMerge("cluster.name", "bench");
  }
  ~Sandbox() { fs::remove_all(root); }
};

class Provider : public cloudprovider::TolvoCloudProvider {
 public:
  Error InitConfig(config::Config&) override { return {}; }
  Error InitInstance() override { return {}; }
  Error SeederInitInstance() override { return {}; }
  Error SeederInitPersistence() override { return {}; }
};

AgentSeams IdleSeams(Sandbox& box, lib::clock::Rng* rng) {
  Invocation inv;
  AgentSeams s;
  s.rng = rng;
  s.load_config = [&box]() -> Result<std::shared_ptr<config::Config>> { return box.cfg; };
  s.kubelet_node_name = [](const config::Config&) { return std::string("node-1"); };
  s.start_metrics = [](bool, int64_t) {};
  s.set_status_gauge = [](const std::string&, double) {};
  s.agent_hash = [](const config::Config&) { return AgentHash{"combined", "exe", "config", {}}; };
  s.host_platform = [] { return system::Platform{}; };
  s.load_kernel_modules = [] { return Error(); };
  s.restart_guarded_first = [] { return docker::RestartResult{}; };
  s.restart_guarded = [] { return docker::RestartResult{}; };
  s.ensure_tmpfs = [](const std::string&) { return Error(); };
  s.cloud_provider = [](config::Config&) -> Result<cloudprovider::TolvoCloudProviderPtr> {
    return std::make_shared<Provider>();
  };
  s.check_disk = [](const system::Platform&, const std::string&) {};
  s.etcd_disk_path = [] { return std::string("/mnt/master-pd"); };
  s.secret_pass = [](const std::string&, const std::string&, const std::string&, AgentTime) {
    return Error();
  };
  s.is_kubelet_running = [] { return true; };
  s.restart_kubelet = [] { return Error(); };
  s.is_kubelet_alive = [](const config::Config&) { return Error(); };
  s.report = DefaultAgentSeams(inv).report;
  return s;
}

double ResidentMiB() {
  long pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void BM_AgentIdlePass(benchmark::State& state) {
  Sandbox box;
  lib::clock::FakeRng rng;
  AgentLoop loop(IdleSeams(box, &rng));
  if (loop.Start() != 0) {
    state.SkipWithError("start-up failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(loop.Pass());
}
BENCHMARK(BM_AgentIdlePass)->Unit(benchmark::kMicrosecond);

void BM_AgentResidentAfter100Passes(benchmark::State& state) {
  for (auto _ : state) {
    Sandbox box;
    lib::clock::FakeRng rng;
    AgentLoop loop(IdleSeams(box, &rng));
    if (loop.Start() != 0) {
      state.SkipWithError("start-up failed");
      return;
    }
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(loop.Pass());
    state.counters["resident_MiB"] = ResidentMiB();
  }
}
BENCHMARK(BM_AgentResidentAfter100Passes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
