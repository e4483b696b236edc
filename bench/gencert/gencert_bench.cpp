// Cluster certificates: one RSA key generation, issuing a full set of fourteen pairs, and the
// re-check of a full set that finds nothing to do (it runs on every agent pass of a master, so
// it must stay well below 5 ms), with the single checks it is made of.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/pkg/gencert/cluster_certificates.h"
#include "common/pkg/gencert/gencert.h"

namespace {

using namespace tolvo::gencert;

const std::vector<std::string> kApi = {"10.0.0.5:443",
                                       "10.0.0.6:443",
                                       "10.0.0.7:443",
                                       "kubernetes",
                                       "kubernetes.default",
                                       "kubernetes.default.svc",
                                       "kubernetes.default.svc.cluster.local",
                                       "127.0.0.1"};
const std::vector<std::string> kEtcd = {"10.0.0.5", "10.0.0.6", "10.0.0.7", "127.0.0.1",
                                        "localhost"};

const ClusterCertificates& Set() {
  static const ClusterCertificates set = [] {
    auto s = GetClusterCertificates("bench", kApi, kEtcd);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return set;
}

void BM_GenerateRSAKey(benchmark::State& state) {
  for (auto _ : state) {
    auto k = GenerateRSAKey();
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_GenerateRSAKey)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_IssueFullSet(benchmark::State& state) {
  for (auto _ : state) {
    auto s = GetClusterCertificates("bench", kApi, kEtcd);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
}
BENCHMARK(BM_IssueFullSet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReCheckUnchangedSet(benchmark::State& state) {
  const ClusterCertificates& base = Set();
  for (auto _ : state) {
    ClusterCertificates copy;
    copy.pairs = base.pairs;
    auto r = copy.ValidateAndUpdate("bench", kApi, kEtcd);
    if (!r || *r) state.SkipWithError("the re-check changed something");
  }
}
BENCHMARK(BM_ReCheckUnchangedSet)->Unit(benchmark::kMicrosecond);

VerifyOptions Options() {
  VerifyOptions o;
  o.roots = {*GetX509Certificate(Set().pairs.at("ca"))};
  o.key_usages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  return o;
}

void BM_Verify(benchmark::State& state) {
  const VerifyOptions o = Options();
  const KeyPairRef pair = Set().pairs.at("kubelet");
  for (auto _ : state) benchmark::DoNotOptimize(Verify(pair, o));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

void BM_ValidateServerAuthCertificate(benchmark::State& state) {
  const VerifyOptions o = Options();
  const KeyPairRef pair = Set().pairs.at("kube-apiserver");
  for (auto _ : state) benchmark::DoNotOptimize(ValidateKubeApiserver(pair, o, kApi));
}
BENCHMARK(BM_ValidateServerAuthCertificate)->Unit(benchmark::kMicrosecond);

void BM_ReadTLSKeyPair(benchmark::State& state) {
  const KeyPairRef pair = Set().pairs.at("kubelet");
  for (auto _ : state) benchmark::DoNotOptimize(ReadTLSKeyPair(pair->cert, pair->priv));
}
BENCHMARK(BM_ReadTLSKeyPair)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
