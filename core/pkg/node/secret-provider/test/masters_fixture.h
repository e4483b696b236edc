// For tests of several masters: agent store servers on loopback HTTPS over directory stores
// wrapped by resync filters, the clients other masters reach them with, and the wiring of
// three masters into one cluster.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/resync.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "lib/fs/tempdir.h"
#include "testing/pki/loopback_pki.h"
#include "testing/wait/wait.h"

namespace tolvo::secretprovider::mastertest {

namespace os = objectstore;
using lib::value::Map;
using lib::value::Value;
using namespace std::chrono_literals;

using testpki::Pki;

inline const os::AccessKey kMasterKey{"MASTERKEY", "m-secret", ""};

inline void ServerConfig(config::Config& cfg, const Pki& pki, int port) {
  Value keys(Map{{"m", Value(Map{{"access_key_id", kMasterKey.AccessKeyID},
                                 {"secret_access_key", kMasterKey.SecretAccessKey},
                                 {"role", "master"}})},
                 {"n", Value(Map{{"access_key_id", "NODEKEY"},
                                 {"secret_access_key", "n-secret"},
                                 {"role", "node"}})}});
  cfg.SetMerge("", Value(Map{{"is_master", true},
                             {"secret_provider",
                              Value(Map{{"type", "tolvoagent"},
                                        {"tolvoagent", Value(Map{{"bind_address", "127.0.0.1"},
                                                                 {"port", port},
                                                                 {"tls_certs", pki.cert},
                                                                 {"tls_key", pki.key},
                                                                 {"access_keys", keys}})}})}}));
}

// One agent store server over a store; stops when dropped.
struct Served {
  lib::http::ManagedServerPtr managed;
  int port = 0;
  ~Served() {
    if (!managed) return;
    (void)managed->Close();
    // The port is free again once serving has ended.
    EXPECT_TRUE(testwait::WaitUntil([&] { return managed->HasCompleted(); }));
  }
};

inline std::unique_ptr<Served> Serve(const Pki& pki, int port, os::ObjectStorePtr store) {
  auto s = std::make_unique<Served>();
  config::Config cfg;
  ServerConfig(cfg, pki, port);
  auto srv = InitServerWithConfigAndLocalStore(cfg, store);
  if (!srv) {
    ADD_FAILURE() << "cannot listen on port " << port << ": " << srv.error().Text();
    return nullptr;
  }
  s->managed = lib::http::NewManagedServer(srv->server);
  EXPECT_FALSE(s->managed->Start());
  s->port = srv->server->Port();
  return s;
}

// The client of a server as another master reaches it.
inline os::ObjectStorePtr Client(const Pki& pki, int port, std::chrono::milliseconds limit = 30s) {
  auto pool = lib::http::CertPool::FromPEM(pki.ca);
  EXPECT_TRUE(pool);
  auto http = lib::http::HTTPClientWithRootCAs(*pool);
  EXPECT_TRUE(http);
  return std::make_shared<os::RemoteStoreClient>(
      "https://127.0.0.1:" + std::to_string(port) + "/secret-store", kMasterKey, *http, limit);
}

struct Master {
  lib::fs::TempDir tmp{"sync-master"};
  std::string dir = tmp.path();
  std::shared_ptr<os::FSLocalStore> store = std::make_shared<os::FSLocalStore>(dir);
  std::shared_ptr<os::ResyncFilterObjectStore> filter;
  std::unique_ptr<Served> server;
  ~Master() { Stop(); }
  void Up(const Pki& pki, int port) {
    filter = std::make_shared<os::ResyncFilterObjectStore>(store, -1s);
    server = Serve(pki, port, filter);
  }
  void Stop() {
    if (filter) {
      filter->StopResyncProcess();
      EXPECT_TRUE(filter->WaitResyncProcess(testwait::kPatience));
    }
    server.reset();
  }
};

using testwait::WaitUntil;

// True when no master is in a run or has names waiting for one, read twice with no run in
// between: nothing changes then until something is written again. (A run still going when a
// name is deleted elsewhere may copy the name back.) A worker woken for names noted but not
// yet taken still shows Waiting: Pending tells it apart.
template <size_t N>
inline bool Settled(Master (&m)[N]) {
  auto read = [&] {
    std::vector<std::pair<bool, int64_t>> states;
    for (auto& x : m) {
      auto st = x.filter->ProcessStatus();
      states.emplace_back(st.Waiting && !st.Pending, st.ResyncCounter);
    }
    return states;
  };
  const auto first = read();
  for (const auto& [quiet, runs] : first) {
    if (!quiet) return false;
  }
  return read() == first;
}

// Gives master i of three its controller: its own directory store, and a sticky fail-over entry
// over a client of each other master's server.
inline void Wire(Master (&m)[3], int i, const Pki& pki, const int (&ports)[3],
                 std::vector<os::ObjectStorePtr> discovery) {
  auto& c = m[i].filter->DistributedController;
  c.CurrentMasterOrdinal = i;
  c.PeerStores.clear();
  for (int j = 0; j < 3; ++j) {
    c.PeerStores.push_back(
        j == i ? os::ObjectStorePtr(m[i].store)
               : std::make_shared<os::MultiStore>(std::vector{Client(pki, ports[j])}, true));
  }
  c.DiscoveryStores = std::move(discovery);
}

}  // namespace tolvo::secretprovider::mastertest
