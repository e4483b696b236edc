// Shared by the secret pass tests: configurations over the built-in defaults, a directory store
// in a temporary directory, recorded component restarts, and package keys from a small pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pkg/gencert/test/support.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/stores.h"
#include "core/gen/templates/templates.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/secrets/secrets.h"
#include "lib/clock/fake.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::secrets::testing {

using gencert::pkitest::Shell;
using gencert::pkitest::Slurp;
using gencert::pkitest::TempDir;

// The built-in defaults with the document laid over them.
inline std::shared_ptr<config::Config> MakeConfig(const std::string& yaml) {
  auto cfg = std::make_shared<config::Config>();
  EXPECT_FALSE(cfg->MergeYaml(templates::MustAsset("templates/default.yaml")));
  EXPECT_FALSE(cfg->MergeYaml(yaml));
  return cfg;
}

// Tests that are not about the wait before a first candidate (or before an expired CA is
// replaced) run without it; those that are set the key themselves.
inline std::string NoGraceUnlessSet(const std::string& extra) {
  return extra.find("new_cluster_ca_grace_period") == std::string::npos
             ? "new_cluster_ca_grace_period: 0s\n"
             : "";
}

// A master of a three-master cluster "demo" with its addresses.
inline std::string MasterYaml(int ordinal, const std::string& safe_dir,
                              const std::string& extra = "") {
  const std::string ip = "10.0.0." + std::to_string(10 + ordinal);
  return NoGraceUnlessSet(extra) +
         "cluster: {name: demo}\n"
         "is_master: true\nnode_group: master\nmaster_number: 3\n"
         "node_ordinal: " +
         std::to_string(ordinal) +
         "\n"
         "node_address: " +
         ip +
         "\n"
         "master_addresses_all: [10.0.0.10, 10.0.0.11, 10.0.0.12]\n"
         "etcd_addresses_all: [10.0.0.10, 10.0.0.11, 10.0.0.12]\n"
         "tolvo: {fixed: {safe_config_dir: " +
         safe_dir + "}}\n" + extra;
}

// The same master with IPv6 addresses fd00::10 to fd00::12, which each master spells in its
// own way (canonical, zero groups written out, upper case), as operators write them.
inline std::string MasterYamlV6(int ordinal, const std::string& safe_dir) {
  static const char* const kSpellings[3][3] = {
      {"fd00::10", "fd00::11", "fd00::12"},
      {"fd00:0:0::10", "fd00:0000:0:0:0:0:0:11", "fd00:0:0::12"},
      {"FD00::10", "FD00::11", "FD00::12"},
  };
  const auto& own = kSpellings[ordinal];
  const std::string list = std::string("['") + own[0] + "', '" + own[1] + "', '" + own[2] + "']";
  return NoGraceUnlessSet("") +
         "cluster: {name: demo}\n"
         "is_master: true\nnode_group: master\nmaster_number: 3\n"
         "node_ordinal: " +
         std::to_string(ordinal) + "\nnode_address: '" + own[ordinal] +
         "'\n"
         "master_addresses_all: " +
         list + "\netcd_addresses_all: " + list + "\ntolvo: {fixed: {safe_config_dir: " + safe_dir +
         "}}\n";
}

// Component operations that record their calls in order and answer scripted errors.
struct RecordedComponents {
  std::mutex mu;
  std::vector<std::string> calls;
  Error stop_docker_err, restart_docker_err, restart_kubelet_err;

  Components Bind() {
    auto rec = [this](const char* what, Error* answer) {
      return [this, what, answer] {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(what);
        return answer ? *answer : Error();
      };
    };
    return Components{rec("stop kubelet", nullptr), rec("restart kubelet", &restart_kubelet_err),
                      rec("stop docker", &stop_docker_err),
                      rec("restart docker", &restart_docker_err)};
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(calls, {});
  }
};

inline gencert::FactorySeams PooledKeys() { return gencert::pkitest::PooledKeySeams(); }

// The entries of a node package that a worker needs, with real certificates: a new cluster CA
// and the kubelet's pair made at the clock's time (pooled keys), named as the archive names
// them (prefix "./") or as they are installed (prefix "").
inline std::map<std::string, std::string> WorkerEntries(const lib::clock::Clock& clock,
                                                        const std::string& prefix = "./") {
  gencert::FactorySeams seams = PooledKeys();
  seams.clock = &clock;
  auto factory = gencert::NewCertFactory("ca", "demo", seams);
  EXPECT_TRUE(factory) << factory.error().Text();
  if (!factory) return {};
  auto kubelet = factory->CreateKubelet();
  EXPECT_TRUE(kubelet) << kubelet.error().Text();
  if (!kubelet) return {};
  return {{prefix + "ca.crt", factory->GetCA()->cert},
          {prefix + "kubelet.crt", (*kubelet)->cert},
          {prefix + "kubelet.key", (*kubelet)->priv}};
}

// A whole worker set as it is installed (names without "./"): WorkerEntries made at a second
// of its own, so that sets of different seconds differ.
inline FileSet WorkerSet(int second) {
  lib::clock::FakeClock at(std::chrono::system_clock::from_time_t(1800000000 + second));
  return WorkerEntries(at, "");
}
// The entries of a set as a package names them ("./<name>").
inline std::map<std::string, std::string> Packed(const FileSet& set) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : set) out["./" + name] = content;
  return out;
}

// A store whose replies carry the Date of `server`'s clock, received at `own`'s, as a remote
// store's replies do: with `replied_only`, only once the store it wraps has replied (a remote
// client that reached its server).
class DatedStore : public objectstore::FilterObjectStore {
 public:
  DatedStore(objectstore::ObjectStorePtr store, const lib::clock::Clock& server,
             const lib::clock::Clock& own, bool replied_only = false)
      : FilterObjectStore(std::move(store)),
        server_(server),
        own_(own),
        replied_only_(replied_only) {}
  std::optional<objectstore::ReplyTime> LastReplyTime() const override {
    if (replied_only_ && !Store->LastReplyTime()) return std::nullopt;
    return objectstore::ReplyTime{server_.Now(), own_.Now()};
  }

 private:
  const lib::clock::Clock& server_;
  const lib::clock::Clock& own_;
  bool replied_only_;
};

// The fakes a whole secret pass runs with: clock, sleeper, random source, condition table,
// recorded components and metrics of its own. Bind fills a controller's seams with them (and
// pooled keys); the store and the configuration are the test's.
struct PassFakes {
  lib::clock::FakeClock clock;
  lib::clock::FakeSleeper sleeper{&clock};
  lib::clock::FakeRng rng;
  conditions::Conditions conds{&clock};
  RecordedComponents components;
  lib::metrics::Registry registry;
  metrics::Metrics metrics{registry};

  void Bind(ControllerSeams& seams) {
    seams.pass.clock = &clock;
    seams.pass.sleeper = &sleeper;
    seams.pass.rng = &rng;
    seams.pass.conditions = &conds;
    seams.pass.keys = PooledKeys();
    seams.components = components.Bind();
    seams.metrics = &metrics;
  }
};

}  // namespace tolvo::secrets::testing
