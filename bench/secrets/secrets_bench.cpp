// The secret pass of a master that finds nothing to do, as it runs on every agent pass (goal:
// well under 5 ms), over an in-memory store, with the pieces it is made of: the re-examination
// of the package in force and the certificate set's own re-check (the baseline).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/object-store/stores.h"
#include "core/gen/templates/templates.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/log/log.h"
#include "core/pkg/metrics/metrics.h"
#include "lib/fs/tempdir.h"

namespace {

using namespace tolvo;

// The throwaway CA and component keys land here; the directory goes with everything in it when
// the program ends.
const std::string& SafeDir() {
  static const lib::fs::TempDir dir("secrets-bench");
  return dir.path();
}

std::shared_ptr<config::Config> MasterConfig() {
  auto cfg = std::make_shared<config::Config>();
  if (cfg->MergeYaml(templates::MustAsset("templates/default.yaml")) ||
      cfg->MergeYaml(
          "cluster: {name: bench}\nis_master: true\nnode_group: master\nmaster_number: 3\n"
          "node_ordinal: 0\nnode_address: 10.0.0.10\n"
          "master_addresses_all: [10.0.0.10, 10.0.0.11, 10.0.0.12]\n"
          "etcd_addresses_all: [10.0.0.10, 10.0.0.11, 10.0.0.12]\n"
          "tolvo: {fixed: {safe_config_dir: " +
          SafeDir() + "}}\n")) {
    std::abort();
  }
  return cfg;
}

struct Master {
  std::shared_ptr<objectstore::InMemStore> store = std::make_shared<objectstore::InMemStore>();
  std::shared_ptr<config::Config> cfg = MasterConfig();
  conditions::Conditions conds;
  lib::metrics::Registry registry;
  metrics::Metrics metrics{registry};
  std::unique_ptr<secrets::Controller> controller;

  Master() {
    secrets::ControllerSeams seams;
    seams.pass.conditions = &conds;
    seams.config = cfg;
    seams.open_store = [this](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      return store;
    };
    auto none = [] { return Error(); };
    seams.components = secrets::Components{none, none, none, none};
    seams.metrics = &metrics;
    controller = std::make_unique<secrets::Controller>(exe::Context(), seams);
  }
  Error Pass() {
    return controller->UpdateAndRestartAllOnChange("bench", "sha", "",
                                                   std::chrono::system_clock::now());
  }
};

Master& Settled() {
  static Master* m = [] {
    auto* x = new Master();
    // The first pass elects (with real sleeps of 2-4 s) and installs; the second settles.
    if (x->Pass() || x->Pass()) std::abort();
    return x;
  }();
  return *m;
}

void BM_MasterPassNoChange(benchmark::State& state) {
  Master& m = Settled();
  for (auto _ : state) {
    if (Error e = m.Pass()) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_MasterPassNoChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ValidateUnchangedPackage(benchmark::State& state) {
  Master& m = Settled();
  const auto listed = m.store->ListObjects("data/master/master-").objects;
  const std::string pkg = m.store->GetObject(listed.back().Name).content;
  const auto params = secrets::PrepareMasterSecretParams(*m.cfg);
  for (auto _ : state) {
    auto r = gencert::ValidateMasterSecretsTgzArchive(pkg, params);
    if (!r || r->has_value()) state.SkipWithError("the package needed a change");
  }
}
BENCHMARK(BM_ValidateUnchangedPackage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: the certificate set's re-check alone.
void BM_ReCheckCertificateSet(benchmark::State& state) {
  Master& m = Settled();
  const auto listed = m.store->ListObjects("data/master/master-").objects;
  auto unpacked =
      gencert::ExtractMasterSecretsTgzArchive(m.store->GetObject(listed.back().Name).content);
  if (!unpacked) std::abort();
  const auto params = secrets::PrepareMasterSecretParams(*m.cfg);
  for (auto _ : state) {
    auto r =
        unpacked->set.ValidateAndUpdate(params.cluster_name, params.api_sans, params.etcd_sans);
    if (!r || *r) state.SkipWithError("the set needed a change");
  }
}
BENCHMARK(BM_ReCheckCertificateSet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
