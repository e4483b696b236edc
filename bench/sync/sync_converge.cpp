// sync_converge CERT KEY CA OBJECTS
// Three masters, each an agent store server on loopback over its own directory store. Master 0
// holds OBJECTS objects; the others hold nothing. Each master runs one full synchronisation in
// turn until all three list every object; prints the time taken.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/resync.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "lib/fs/fd.h"

namespace {

using namespace tolvo;
namespace os = objectstore;
using lib::value::Map;
using lib::value::Value;

// Copies the stream buffer in one go, so the text comes back byte for byte. A file that cannot be
// opened yields an empty string and no message here.
std::string Slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The median time of one write and fsync of a small file in dir: the disk's own sync latency.
double FsyncMillis(const std::string& dir) {
  const std::string path = dir + "/fsync-probe";
  // Opened with O_TRUNC, so a probe left by an earlier run does not change the file size this one
  // starts from.
  lib::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A negative result means that no latency could be measured; main prints it as it stands.
  if (!fd) return -1;
  std::vector<double> ms;
  for (int i = 0; i < 31; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Each sample writes one byte at the next offset, so the file grows every time and each fsync
    // has new data and a new size to flush.
    if (::pwrite(fd.Get(), "x", 1, i) != 1 || ::fsync(fd.Get()) != 0) return -1;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ::unlink(path.c_str());
  std::sort(ms.begin(), ms.end());
  // With 31 samples the index is 31 / 2 = 15, leaving 15 values on either side. One slow flush
  // therefore hardly moves the result, as it would move a mean.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Four arguments and the program name make five.
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync_converge CERT KEY CA OBJECTS\n");
    return 2;
  }
  // The configuration below takes the certificate and key as text, so the files are read here and
  // their paths are not passed on.
  const std::string cert = Slurp(argv[1]), key = Slurp(argv[2]), ca = Slurp(argv[3]);
  const int objects = std::atoi(argv[4]);
  // Has to match the entry "m" of access_keys below in both id and secret, because the masters log
  // in to each other's servers with it.
  const os::AccessKey master_key{"M", "ms", ""};
  // The store is shared between the server, the master's own controller and the counting at the
  // end, so all of them see the same objects.
  struct Master {
    std::string dir;
    std::shared_ptr<os::FSLocalStore> store;
    lib::http::ManagedServerPtr server;
    int port = 0;
  };
  // Sized once and never grown, so the references taken in the loops below stay valid.
  std::vector<Master> masters(3);
  for (auto& m : masters) {
    // mkdtemp overwrites the XXXXXX in place, so every master needs a fresh template; a reused one
    // would have no pattern left to fill.
    char tmpl[] = "/tmp/sync-bench-XXXXXX";
    m.dir = ::mkdtemp(tmpl);
    m.store = std::make_shared<os::FSLocalStore>(m.dir);
    config::Config cfg;
    cfg.SetMerge(
        "",
        Value(Map{{"is_master", true},
                  {"secret_provider",
                   Value(Map{{"type", "tolvoagent"},
                             {"tolvoagent",
                              Value(Map{{"bind_address", "127.0.0.1"},
                                        {"port", -1},
                                        {"tls_certs", cert},
                                        {"tls_key", key},
                                        {"access_keys",
                                         Value(Map{{"m", Value(Map{{"access_key_id", "M"},
                                                                   {"secret_access_key", "ms"},
                                                                   {"role", "master"}})},
                                                   {"n", Value(Map{{"access_key_id", "N"},
                                                                   {"secret_access_key", "ns"},
                                                                   {"role", "node"}})}})}})}})}}));
    auto srv = secretprovider::InitServerWithConfigAndLocalStore(cfg, m.store);
    if (!srv) {
      std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
      return 1;
    }
    m.server = lib::http::NewManagedServer(srv->server);
    (void)m.server->Start();
    // Read from the running server, after Start, because the peers' URLs are built from this
    // number and not from the configured one.
    m.port = srv->server->Port();
  }
  const std::string content(512, 'x');
  // Spreads the objects over 50 name prefixes: object 123 becomes data/node/set23/object-123. Only
  // master 0 is filled, directly through its store and before the clock starts.
  for (int i = 0; i < objects; ++i) {
    (void)masters[0].store->PutObject(
        "data/node/set" + std::to_string(i % 50) + "/object-" + std::to_string(i), content,
        std::chrono::system_clock::now());
  }
  auto pool = lib::http::CertPool::FromPEM(ca);
  auto http = lib::http::HTTPClientWithRootCAs(*pool);
  auto count = [&](const Master& m) { return m.store->ListObjects("").objects.size(); };
  // Starts once servers, objects and the HTTP client are ready, so the time covers the
  // synchronisation runs and the listings that check them.
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  // Five rounds at most, so masters that never agree still end the program. The printed counts
  // tell whether the time stands for a finished synchronisation.
  for (int round = 0; round < 5; ++round) {
    for (size_t self = 0; self < masters.size(); ++self) {
      // A new controller and new remote clients for every run, so nothing held in them carries
      // over from one master's turn to the next.
      os::DistributedController c;
      c.CurrentMasterOrdinal = static_cast<int64_t>(self);
      for (size_t j = 0; j < masters.size(); ++j) {
        // Stores are added in master order, so the position in PeerStores equals the ordinal set
        // above. The master's own store is used directly, the other two over HTTPS.
        if (j == self) {
          c.PeerStores.push_back(masters[j].store);
        } else {
          c.PeerStores.push_back(std::make_shared<os::RemoteStoreClient>(
              "https://127.0.0.1:" + std::to_string(masters[j].port) + "/secret-store", master_key,
              *http, os::kPeerRequestTimeout));
        }
      }
      // An error is printed but does not stop the loop: a later round gives the same master
      // another try.
      auto status = c.Resync();
      ++runs;
      if (auto e = status.Joined())
        std::fprintf(stderr, "run of master %zu: %s\n", self, e.Text().c_str());
    }
    // Looked at only after a whole round, so the run count is a multiple of three. Master 0 needs
    // no check, as it held every object from the start.
    if (count(masters[1]) == static_cast<size_t>(objects) &&
        count(masters[2]) == static_cast<size_t>(objects))
      break;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("masters: %zu %zu %zu objects after %d runs\n", count(masters[0]), count(masters[1]),
              count(masters[2]), runs);
  // Measured after the clock has been read, so the probe's own 31 syncs do not count towards the
  // result.
  std::printf("fsync_ms %.2f (median of 31 write+fsync of one file beside the stores)\n",
              FsyncMillis(masters[0].dir));
  std::printf("goal: converge_seconds under 10 s\n");
  std::printf("converge_seconds %.2f (%d objects, %.0f objects/s)\n", secs, objects,
              objects / secs);
  // Each server is closed before its directory goes, so it does not serve from a store that is
  // being deleted.
  for (auto& m : masters) {
    (void)m.server->Close();
    std::system(("rm -rf '" + m.dir + "'").c_str());
  }
  return 0;
}
