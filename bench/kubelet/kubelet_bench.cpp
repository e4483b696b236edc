// Rendering of every node file of a master at a bring-up (component kubeconfigs, static pods,
// add-ons, node files) from the built-in templates into a temporary root: the whole step as
// the bring-up runs it (goal: under 20 ms), and the template rendering alone, in memory. The
// temporary root is made under $TMPDIR (default /tmp): every file is replaced atomically and
// synced, so the whole step's time depends on the file system (TMPDIR=/dev/shm leaves the
// syncs out).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/pkg/gencert/cluster_certificates.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/kubelet/controller/addresses.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/kubelet/render/render.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;

struct Master {
  Master() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-kubelet-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    std::string file =
        "tolvo:\n  features: {cgroup_driver_override: systemd, nvidia_devices: {enable: 'false'}}\n"
        "  fixed:\n";
    for (const char* d :
         {"tolvo_dir", "cluster_config_dir", "safe_config_dir", "var_lib_dir", "log_dir"}) {
      file += std::string("    ") + d + ": " + root + "/" + d + "\n";
    }
    file += "etcd_storage: {path: " + root +
            "/pd}\ncluster: {name: demo}\nis_master: true\nmaster_number: 3\n"
            "node_ordinal: 1\nnode_address_ip: 10.0.0.11\netcd_peer_addresses: [10.0.0.10, "
            "10.0.0.11, 10.0.0.12]\n"
            "etcd_addresses: {a: [10.0.0.10, 10.0.0.11, 10.0.0.12]}\n";
    fs::create_directories(root + "/etc");
    std::ofstream(root + "/etc/daemon.yaml") << file;
    cfg = std::make_shared<config::Config>();
    cfg->SetSearchDir(root + "/etc");
    if (Error e = cfg->LoadConfig(true, false, "daemon", nullptr, {}))
      std::fprintf(stderr, "%s\n", e.Text().c_str());
    gencert::ClusterCertificates set;
    if (Error e = set.Generate("demo", {"10.0.0.10"}, {"10.0.0.10"}))
      std::fprintf(stderr, "%s\n", e.Text().c_str());
    (void)set.SaveToDir(root + "/safe_config_dir/current");
    ca_base64 = kubelet::render::Base64(set.pairs.at("ca")->cert);
    (void)kubelet::setCurrentMasterAddresses(
        *cfg, [](const std::string&) { return utils::LookupResult{}; });
    maps = cfg->GetFlagMaps();
    (void)kubelet::composeComponentFlags(maps, {}, *cfg, exe::Context(), nullptr);
    lines = kubelet::generateComponentFlags(maps);
    seams.distro_family = [] { return std::string("debian"); };
    seams.paths.root_dir = root + "/root";
  }
  ~Master() { fs::remove_all(root); }

  std::string root;
  std::shared_ptr<config::Config> cfg;
  std::string ca_base64;
  kubelet::FlagMaps maps;
  kubelet::CommandLines lines;
  kubelet::Seams seams;
};

Master& TheMaster() {
  static Master m;
  return m;
}

void BM_MasterNodeFiles(benchmark::State& state) {
  Master& m = TheMaster();
  kubelet::Controller ctl(exe::Context(), m.seams);
  for (auto _ : state) {
    Error e = ctl.updateManifestsAddonsConfigs(*m.cfg, m.lines, false, m.ca_base64);
    if (e) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_MasterNodeFiles)->Unit(benchmark::kMillisecond);

void BM_MasterTemplatesInMemory(benchmark::State& state) {
  Master& m = TheMaster();
  lib::value::Map root;
  root["config"] = m.cfg->AllSettings();
  lib::value::Value data(std::move(root));
  for (auto _ : state) {
    kubelet::render::FileMap out;
    for (const char* dir : {"templates/manifests", "templates/manifests-master", "templates/addons",
                            "templates/addons-fixed", "templates/dns/coredns/addons",
                            "templates/network/cni-canal/addons", "templates/var_lib_dir",
                            "templates/cluster_config_dir", "templates/safe_config_dir"}) {
      (void)kubelet::render::GenerateTemplatedFiles(*m.cfg, dir, "", data, out);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MasterTemplatesInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
