// Loopback HTTPS requests per second with a shared client (connection reuse) against a new
// client per request (a TLS handshake each time), and route look-ups over large tables.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/pkg/utils/routing/routing.h"
#include "lib/http/http.h"
#include "lib/http/test/testcerts.h"

namespace {

using namespace tolvo::lib::http;

struct Fixture {
  tolvo::testcerts::KeyPair root = tolvo::testcerts::MakeCA("bench-root");
  tolvo::testcerts::KeyPair leaf;
  ServerPtr server;
  std::thread thread;
  ClientOptions options;
  std::string url;

  Fixture() {
    tolvo::testcerts::CertSpec spec;
    spec.sans = {"IP:127.0.0.1"};
    spec.eku = "serverAuth";
    leaf = tolvo::testcerts::Make(spec, &root);
    ServerOptions so;
    so.bind_address = "127.0.0.1";
    so.cert_chain_pem = leaf.CertPEM();
    so.key_pem = leaf.KeyPEM();
    server =
        *Server::Listen(so, [](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });
    thread = std::thread([this] { (void)server->Serve(); });
    options.tls.root_ca_pem = root.CertPEM();
    options.proxy_from_environment = false;
    url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";
  }
  ~Fixture() {
    server->Stop();
    thread.join();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_HTTPSReused(benchmark::State& state) {
  Client client(F().options);
  for (auto _ : state) {
    auto r = client.Get(F().url);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HTTPSReused);

void BM_HTTPSNewClientEachRequest(benchmark::State& state) {
  for (auto _ : state) {
    Client client(F().options);
    auto r = client.Get(F().url);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HTTPSNewClientEachRequest);

void BM_RouteLookup(benchmark::State& state) {
  using namespace tolvo::routing;
  std::vector<rtInfo> routes;
  for (int64_t i = 0; i < state.range(0); ++i) {
    rtInfo r;
    r.Dst = IPNet::FromPrefix(IP{10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                 static_cast<uint8_t>(i)},
                              32);
    r.OutputIface = 2;
    r.Family = 2;
    routes.push_back(r);
  }
  auto router = NewFromParts(routes, {{2, "eth0", {}, 0, 1500}}, {});
  IP dst{10, 0, 1, 2};
  for (auto _ : state) benchmark::DoNotOptimize(router->Route(dst));
}
BENCHMARK(BM_RouteLookup)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
