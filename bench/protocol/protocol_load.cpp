// protocol_load ours CERT KEY CA SECONDS THREADS
//   serves a 4 KiB object from an agent store server on loopback and reads it with signed
//   GETs over keep-alive connections from THREADS threads for SECONDS seconds.
// protocol_load url URL CA SECONDS THREADS
//   the same load of plain GETs against URL.
// Both print "requests_per_second N".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/dist/secret-provider/secretprovider.h"

namespace {

using namespace tolvo;
using lib::value::Map;
using lib::value::Value;

std::string Slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class Fn>
double Load(int seconds, int threads, Fn&& one) {
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        if (one()) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed > 0) std::fprintf(stderr, "failed requests: %ld\n", failed.load());
  return static_cast<double>(done.load()) / seconds;
}

int Ours(const char* cert, const char* key, const char* ca, int seconds, int threads) {
  config::Config cfg;
  cfg.SetMerge("", Value(Map{{"is_master", true},
                             {"secret_provider",
                              Value(Map{{"type", "tolvoagent"},
                                        {"tolvoagent",
                                         Value(Map{{"bind_address", "127.0.0.1"},
                                                   {"port", -1},
                                                   {"tls_certs", Slurp(cert)},
                                                   {"tls_key", Slurp(key)},
                                                   {"access_keys",
                                                    Value(Map{{"m", Value(Map{{"access_key_id", "M"}, {"secret_access_key", "ms"}, {"role", "master"}})},
                                                              {"n", Value(Map{{"access_key_id", "N"}, {"secret_access_key", "ns"}, {"role", "node"}})}})}})}})}}));
  auto store = std::make_shared<objectstore::InMemStore>();
  (void)store->PutObject("data/node/object", std::string(4096, 'x'), std::chrono::system_clock::now());
  auto server = secretprovider::InitServerWithConfigAndLocalStore(cfg, store);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  auto managed = lib::http::NewManagedServer(server->server);
  (void)managed->Start();
  auto pool = lib::http::CertPool::FromPEM(Slurp(ca));
  auto client = lib::http::HTTPClientWithRootCAs(*pool);
  objectstore::RemoteStoreClient remote("https://127.0.0.1:" + std::to_string(server->server->Port()) + "/secret-store",
                                        {"N", "ns", ""}, *client);
  const double rps = Load(seconds, threads, [&] { return remote.GetObject("data/node/object").content.size() == 4096; });
  (void)managed->Close();
  std::printf("requests_per_second %.0f\n", rps);
  return 0;
}

int Url(const char* url, const char* ca, int seconds, int threads) {
  lib::http::ClientOptions opts;
  opts.tls.root_ca_pem = Slurp(ca);
  opts.proxy_from_environment = false;
  lib::http::Client client(opts);
  const double rps = Load(seconds, threads, [&] {
    auto r = client.Get(url);
    return r && r->status == 200 && r->body.size() == 4096;
  });
  std::printf("requests_per_second %.0f\n", rps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ours" && argc == 7) return Ours(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  if (mode == "url" && argc == 6) return Url(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "usage: protocol_load ours CERT KEY CA SECONDS THREADS | url URL CA SECONDS THREADS\n");
  return 2;
}
