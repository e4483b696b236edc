// protocol_load serve CERT KEY
//   serves a 4 KiB object from an agent store server on loopback (the server of the seeder, with
//   its default limits and threads), prints "port N", and serves until standard input closes.
// protocol_load load-ours PORT CA SECONDS CLIENTS
//   reads that object with signed GETs from CLIENTS threads, each on a keep-alive connection of
//   its own, for SECONDS seconds.
// protocol_load load-url URL CA SECONDS CLIENTS
//   the same load of plain GETs against URL.
// Both loads run the same client code (lib::http's client, one per thread); the loads print
// "requests N", "requests_per_second N" and "client_us_per_request N" (this process's CPU time,
// user and system, per request).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkg/object-store/signing.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "lib/digest/sha256.h"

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

// Runs `one` (made per thread by `make`) from `clients` threads for `seconds`; the requests done.
template <class Make>
long Load(int seconds, int clients, Make&& make) {
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t) {
    pool.emplace_back([&] {
      auto one = make();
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
  return done.load();
}

void Print(long requests, int seconds) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu_us =
      (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  std::printf("requests %ld\nrequests_per_second %.0f\nclient_us_per_request %.1f\n", requests,
              static_cast<double>(requests) / seconds,
              cpu_us / static_cast<double>(std::max(requests, 1L)));
}

int Serve(const char* cert, const char* key) {
  config::Config cfg;
  cfg.SetMerge(
      "",
      Value(Map{{"is_master", true},
                {"secret_provider",
                 Value(Map{{"type", "tolvoagent"},
                           {"tolvoagent",
                            Value(Map{{"bind_address", "127.0.0.1"},
                                      {"port", -1},
                                      {"tls_certs", Slurp(cert)},
                                      {"tls_key", Slurp(key)},
                                      {"access_keys",
                                       Value(Map{{"m", Value(Map{{"access_key_id", "M"},
                                                                 {"secret_access_key", "ms"},
                                                                 {"role", "master"}})},
                                                 {"n", Value(Map{{"access_key_id", "N"},
                                                                 {"secret_access_key", "ns"},
                                                                 {"role", "node"}})}})}})}})}}));
  auto store = std::make_shared<objectstore::InMemStore>();
  (void)store->PutObject("data/node/object", std::string(4096, 'x'),
                         std::chrono::system_clock::now());
  auto server = secretprovider::InitServerWithConfigAndLocalStore(cfg, store);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  auto managed = lib::http::NewManagedServer(server->server);
  (void)managed->Start();
  std::printf("port %d\n", server->server->Port());
  std::fflush(stdout);
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  (void)managed->Close();
  return 0;
}

// GETs of the URL with the given fields from `clients` threads, each with a client of its own
// (one keep-alive connection), checked for a 200 and the 4 KiB body.
int LoadGets(const std::string& url, const char* ca, int seconds, int clients,
             const lib::http::Headers& fields) {
  lib::http::ClientOptions opts;
  opts.tls.root_ca_pem = Slurp(ca);
  opts.proxy_from_environment = false;
  Print(Load(seconds, clients,
             [&] {
               auto client = std::make_shared<lib::http::Client>(opts);
               return [client, url, fields] {
                 auto r = client->Get(url, fields);
                 return r && r->status == 200 && r->body.size() == 4096;
               };
             }),
        seconds);
  return 0;
}

// The same load as against nginx, each request signed as a node signs it. One signature serves
// the whole run: it binds the method, the target, the Date and the payload digest, and the server
// accepts it while the Date is within its clock-skew window, so the client does the same work
// per request on both sides while the server checks every signature in full.
int LoadOurs(int port, const char* ca, int seconds, int clients) {
  const std::string target = "/secret-store/data/node/object";
  objectstore::SignableRequest sreq;
  sreq.method = "GET";
  sreq.url = target;
  sreq.AddHeader("x-tolvo-content-sha256", std::string(lib::digest::kEmptySha256Hex));
  sreq.AddHeader("Date", objectstore::FormatHTTPDateUTC(std::chrono::system_clock::now()));
  auto auth = objectstore::SignRequest(sreq, "N", "ns", lib::digest::kEmptySha256Hex);
  if (!auth) {
    std::fprintf(stderr, "%s\n", auth.error().Text().c_str());
    return 1;
  }
  lib::http::Headers fields;
  for (const auto& [name, value] : sreq.headers) fields.Add(name, value);
  fields.Add("Authorization", *auth);
  return LoadGets("https://127.0.0.1:" + std::to_string(port) + target, ca, seconds, clients,
                  fields);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(argv[2], argv[3]);
  if (mode == "load-ours" && argc == 6)
    return LoadOurs(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "load-url" && argc == 6)
    return LoadGets(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), {});
  std::fprintf(stderr,
               "usage: protocol_load serve CERT KEY | load-ours PORT CA SECONDS CLIENTS | load-url "
               "URL CA SECONDS CLIENTS\n");
  return 2;
}
