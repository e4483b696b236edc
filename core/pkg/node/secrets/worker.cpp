// The worker pass: wait (bounded) for the node package, unpack it, and read the masters'
// discovery records. A package the worker could not run on is refused, so the installed set
// stays and the readiness is False with the fault: one without the cluster CA or the kubelet's
// pair (as regular files), a CA that does not read, a CA of another cluster (its CN is
// "ca.<cluster.name>@<seconds>", as the masters make it) that is not the CA installed here, a
// kubelet certificate the CA did not issue or whose key is not its own. These hold at any
// clock. A set whose CA or kubelet pair does not verify at the node's clock is installed (it is
// the cluster's, and the clock may be what is wrong) and makes the readiness False.
//
// The masters never compare their CA's name with their cluster.name, so a worker may have been
// set up with another name than its masters (a bootstrap's default, a rename) and run on their
// CA: a package whose CA is the one installed here is taken whatever cluster it names, with one
// warning naming both names (again only when either changes).
#include <mutex>
#include <optional>
#include <string_view>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/util/util.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/node/secrets/passes.h"
#include "lib/gofmt/gofmt.h"
#include "lib/registry/registry.h"

namespace tolvo::secrets {

using detail::ListValue;
using detail::Logger;

using lib::gofmt::Errorf;
using lib::value::Value;

namespace {

// Records probed when the master count is not known.
constexpr int64_t kUnknownMasterSlots = 15;

// What a worker cannot run without: the cluster CA and the kubelet's pair.
constexpr const char* kWorkerNeeds[] = {"ca.crt", "kubelet.crt", "kubelet.key"};

Error CheckWorkerNeeds(const FileSet& files) {
  for (const char* name : kWorkerNeeds) {
    if (EntryOf(files, name).empty()) {
      return Errorf(
          "The node package holds no regular file %q, which a worker needs; the installed "
          "secrets are kept",
          name);
    }
  }
  return {};
}

// The cluster a CA's CN names ("ca.<cluster>@<seconds>"), or nothing when the CN is not of
// that form.
std::optional<std::string> ClusterOfCA(const std::string& cn) {
  constexpr std::string_view kPrefix = "ca.";
  const size_t at = cn.rfind('@');
  if (cn.rfind(kPrefix, 0) != 0 || at == std::string::npos || at < kPrefix.size() ||
      at + 1 == cn.size())
    return std::nullopt;
  for (size_t i = at + 1; i < cn.size(); ++i) {
    if (cn[i] < '0' || cn[i] > '9') return std::nullopt;
  }
  return cn.substr(kPrefix.size(), at - kPrefix.size());
}

// Whether the CA is the cluster CA installed on this node. An installed set that cannot be read
// holds none that is known, and says why.
Result<bool> HoldsCA(const config::Config& cfg, const gencert::Certificate& ca) {
  const std::string safe = cfg.GetString("tolvo.fixed.safe_config_dir");
  if (safe.empty()) return false;
  auto installed = ReadInstalled(safe + "/current");
  if (!installed) return Fail(installed.error());
  const std::string& held = EntryOf(*installed, "ca.crt");
  if (held.empty()) return false;
  auto cert = gencert::ParseCertificatePEM(held);
  return cert && cert->PEM() == ca.PEM();
}

// One warning while a CA of another name than cluster.name is taken, said again when either
// name changes.
void WarnNameDiffers(const std::string& cluster, const std::string& want) {
  static std::mutex mu;
  static std::string said;
  std::lock_guard lock(mu);
  const std::string now = cluster.empty() ? "" : cluster + "\n" + want;
  if (now == said) return;
  said = now;
  if (now.empty()) return;
  Logger().Warnf(
      "The cluster CA of the node package names the cluster %q, not this node's cluster.name "
      "%q; it is the CA installed here, so the package is taken (cluster.name should be %q, as "
      "the masters were set up with)",
      cluster, want, cluster);
}

// Whether the package is this cluster's and its files fit together, whatever the clock: the
// CA reads and names this node's cluster (or is the one installed here), the kubelet's key is
// its certificate's, and the CA issued that certificate.
Error CheckBelongsToCluster(const config::Config& cfg, const FileSet& files) {
  constexpr const char* kKept = "; the installed secrets are kept";
  auto ca = gencert::ParseCertificatePEM(EntryOf(files, "ca.crt"));
  if (!ca) {
    return Errorf("The cluster CA \"ca.crt\" of the node package cannot be read: %v%s",
                  ca.error(), kKept);
  }
  const std::string want = cfg.GetString("cluster.name");
  const std::string cn = ca->CommonName();
  const auto cluster = ClusterOfCA(cn);
  if (!cluster) {
    return Errorf("The cluster CA of the node package is not a cluster CA (its CN is %q)%s", cn,
                  kKept);
  }
  if (*cluster != want) {
    auto held = HoldsCA(cfg, *ca);
    if (!held) {
      return Errorf(
          "The cluster CA of the node package belongs to the cluster %q, not to %q, and the "
          "installed CA cannot be read to compare: %v%s",
          *cluster, want, held.error(), kKept);
    }
    if (!*held) {
      return Errorf("The cluster CA of the node package belongs to the cluster %q, not to %q%s",
                    *cluster, want, kKept);
    }
  }
  auto kubelet = gencert::ReadTLSKeyPair(EntryOf(files, "kubelet.crt"), EntryOf(files, "kubelet.key"));
  if (!kubelet) {
    return Errorf("The kubelet's pair of the node package cannot be read as a pair: %v%s",
                  kubelet.error(), kKept);
  }
  if (Error e = gencert::CheckIssuedBy(kubelet->leaf, *ca)) {
    return Errorf("The kubelet's certificate of the node package was not issued by its cluster "
                  "CA: %v%s",
                  e, kKept);
  }
  WarnNameDiffers(*cluster == want ? "" : *cluster, want);
  return {};
}

// Whether the cluster CA and the kubelet's pair of the set verify at the node's clock.
Error CheckValidAt(const FileSet& files, lib::clock::SystemTime now) {
  auto ca = gencert::ParseCertificatePEM(EntryOf(files, "ca.crt"));
  if (!ca) return Errorf("The cluster CA of the node package cannot be read: %v", ca.error());
  gencert::VerifyOptions opts;
  opts.roots = {*ca};
  opts.key_usages = {gencert::ExtKeyUsage::kAny};
  opts.current_time = now;
  if (Error e = gencert::VerifyCertificate(*ca, opts))
    return Errorf("The cluster CA does not verify at this node's clock: %v", e);
  auto kubelet = std::make_shared<gencert::KeyPair>();
  kubelet->name = "kubelet";
  kubelet->cert = EntryOf(files, "kubelet.crt");
  kubelet->priv = EntryOf(files, "kubelet.key");
  opts.key_usages = {gencert::ExtKeyUsage::kServerAuth, gencert::ExtKeyUsage::kClientAuth};
  if (Error e = gencert::ValidateKubelet(kubelet, opts))
    return Errorf("The kubelet's pair does not verify at this node's clock: %v", e);
  return {};
}

}  // namespace

void WorkerCalculateFullMasterAutodiscoveryData(const config::Config& cfg, const FileSet& node_set,
                                                RuntimeConfig& runtime) {
  const int64_t m = cfg.GetInt("master_number");
  int64_t known = m < 0 ? 0 : m;
  const int64_t slots = m > 0 ? m : kUnknownMasterSlots;
  std::vector<std::string> addresses(static_cast<size_t>(slots));
  std::map<std::string, std::vector<std::string>> groups;
  for (int64_t i = 0; i < slots && (known == 0 || i < known); ++i) {
    const std::string name = "discovery-master-" + std::to_string(i) + ".yaml";
    const auto it = node_set.find(name);
    if (it == node_set.end()) continue;
    auto record = ParseMasterAutodiscoveryFile(it->second);
    if (!record) {
      Logger().Warnf("Discovery master data file %v format is invalid, ignoring. Error: %v", name,
                     record.error());
      continue;
    }
    const int64_t count = RecordInt(*record, "master_number");
    if (i >= count) {
      Logger().Warnf("Discovery master data file %v contains invalid data, ignoring. Data: %v",
                     name, Value(*record));
      continue;
    }
    auto given = ReadRecordAddresses(*record);
    if (!given) {
      Logger().Warnf("Discovery master data file %v contains an invalid address, ignoring: %v",
                     name, given.error());
      continue;
    }
    if (!given->address.empty()) addresses[static_cast<size_t>(i)] = given->address;
    for (const auto& [group, list] : given->groups) {
      auto& into = groups["tolvo_dynamic_master_discovery_" + group];
      into.insert(into.end(), list.begin(), list.end());
    }
    if (known == 0) known = count;
  }
  if (known > slots) {
    addresses.clear();
  } else {
    addresses.resize(static_cast<size_t>(known));
  }
  lib::value::Map group_map;
  for (const auto& [g, list] : groups) group_map[g] = ListValue(list);
  if (NonTrivial(addresses)) {
    group_map["tolvo_dynamic_master_discovery"] = ListValue(addresses);
    runtime["etcd_addresses"] =
        Value(lib::value::Map{{"tolvo_dynamic_master_discovery", ListValue(addresses)}});
  }
  if (!group_map.empty()) runtime["master_addresses"] = Value(std::move(group_map));
}

Result<WorkerIteration> WorkerProcessIteration(const config::Config& cfg,
                                               const DownloadFunc& node_area) {
  WorkerIteration it;
  auto node_set = node_area(NodeSecretFileFilter);
  if (!node_set) return Fail(node_set.error());
  const auto pkg = node_set->find("node.tgz");
  if (pkg == node_set->end()) {
    it.retry = true;
    return it;
  }
  auto files = ExtractTgz(pkg->second);
  if (!files) return Fail(files.error());
  if (Error e = CheckWorkerNeeds(*files)) return Fail(e);
  if (Error e = CheckBelongsToCluster(cfg, *files)) return Fail(e);
  Merge(it.install, *files);
  if (cfg.MasterAutodiscoveryEnabled())
    WorkerCalculateFullMasterAutodiscoveryData(cfg, *node_set, it.runtime);
  return it;
}

namespace {
Result<RoleResult> WaitForNodePackage(const config::Config& cfg, const DownloadFunc& node_area,
                                      const PassSeams& seams) {
  for (int attempt = 1;; ++attempt) {
    auto it = WorkerProcessIteration(cfg, node_area);
    if (!it) return Fail(it.error());
    if (!it->retry) return RoleResult{std::move(it->install), std::move(it->runtime)};
    if (attempt >= kMaxNodePackageWaits) {
      return Fail(
          Errorf("Node package not found after %d tries; trying again on the next pass", attempt));
    }
    Logger().Info("Node package not found, sleeping for 10 seconds");
    if (!seams.Sleeper().Sleep(kNodePackageRetry))
      return Fail(Error::New("Node package not found; stopped"));
  }
}
}  // namespace

// The outcome is also the agent's readiness: a failed download is a store error, anything else
// a package error.
Result<RoleResult> WorkerProcess(const config::Config& cfg, const DownloadFunc& node_area,
                                 const PassSeams& seams, const Error& install_err) {
  bool store_failed = false;
  const DownloadFunc watched = [&](const FileFilter& filter) {
    auto r = node_area(filter);
    if (!r) store_failed = true;
    return r;
  };
  auto result = WaitForNodePackage(cfg, watched, seams);
  const Error err = result ? Error() : result.error();
  // A set that does not verify at this clock is installed all the same (it is the cluster's,
  // and the clock may be what is wrong), and the readiness says so.
  if (result) result->not_valid = CheckValidAt(result->install, seams.Clock().Now());
  seams.Conditions().UpdateTolvoAgentReady(
      util::AppendErrors(
          {store_failed ? Error() : err, install_err, result ? result->not_valid : Error()}),
      store_failed ? err : Error());
  return result;
}

}  // namespace tolvo::secrets
