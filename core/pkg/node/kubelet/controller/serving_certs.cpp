#include "core/pkg/node/kubelet/controller/serving_certs.h"

#include <algorithm>
#include <set>

#include "core/pkg/config/handed_on.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "lib/fs/fs.h"

namespace tolvo::kubelet {

namespace {

using gencert::ExtKeyUsage;

// Drops empties and repeats, then sorts.
std::vector<std::string> SortedUnique(const std::vector<std::string>& in) {
  std::set<std::string> seen;
  for (const auto& s : in) {
    if (!s.empty()) seen.insert(s);
  }
  return {seen.begin(), seen.end()};
}

bool Fits(const gencert::Certificate& cert, const gencert::CertPool& pool,
          const std::vector<std::string>& expected, const std::vector<ExtKeyUsage>& usages) {
  if (!cert) return false;
  if (gencert::VerifyCertificate(cert, gencert::VerifyOptions{.roots = pool})) return false;
  return compareSanList(cert, expected) && gencert::CompareCertKeyUsage(cert, usages);
}

// The node's own addresses: every address of every entry of "node_addresses".
std::vector<std::string> OwnAddresses(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [name, list] : cfg.GetStringMapStringSlice("node_addresses")) {
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

Error Issue(const std::string& instance, Result<gencert::KeyPairRef> pair) {
  if (!pair) return pair.error();
  return (*pair)->SaveToDir(instance);
}

}  // namespace

std::vector<std::string> APIServerSANs(const config::Config& cfg) {
  std::vector<std::string> sans = cfg.GetStringSlice("master_addresses_all");
  std::string domain = cfg.GetString("cluster.network.dnsdomain");
  for (std::string s : {std::string("kubernetes"), std::string("kubernetes.default"),
                        std::string("kubernetes.default.svc"), "kubernetes.default.svc." + domain,
                        std::string("127.0.0.1"), cfg.GetString("cluster.network.masterip"),
                        cfg.GetString("tolvo_cloud_provider.secondary_ip"),
                        cfg.GetString("node_address"), cfg.GetString("node_address_ip")}) {
    sans.push_back(std::move(s));
  }
  auto own = OwnAddresses(cfg);
  sans.insert(sans.end(), own.begin(), own.end());
  return sans;
}

std::vector<std::string> EtcdSANs(const config::Config& cfg) {
  std::vector<std::string> sans = cfg.GetStringSlice("etcd_addresses_all");
  for (std::string s :
       {std::string("127.0.0.1"), cfg.GetString("tolvo_cloud_provider.secondary_ip"),
        cfg.GetString("node_address"), cfg.GetString("node_address_ip"),
        "etcd" + cfg.GetString("node_ordinal") + "." + std::string(kEtcdMemberDNSSuffix)}) {
    sans.push_back(std::move(s));
  }
  auto own = OwnAddresses(cfg);
  sans.insert(sans.end(), own.begin(), own.end());
  return sans;
}

bool compareSanList(const gencert::Certificate& cert, const std::vector<std::string>& expected) {
  if (!cert) return false;
  std::vector<std::string> want;
  for (const auto& e : gencert::RemovePorts(expected)) want.push_back(gencert::CanonicalSAN(e));
  return SortedUnique(gencert::SubjectAltNamesFromCert(cert)) == SortedUnique(want);
}

FitResult tryExistingCertificatesOnMaster(const std::string& safe_dir,
                                          const gencert::CertPool& pool, const std::string& name,
                                          const std::vector<std::string>& expected,
                                          const std::vector<ExtKeyUsage>& usages) {
  const std::string instance = safe_dir + "/instance";
  auto current = gencert::LoadKeyPair(safe_dir + "/current", name);
  if (!current) return {false, current.error()};
  if (Fits(current->cert, pool, expected, usages))
    return {true, current->pair->SaveToDir(instance)};
  auto held = gencert::LoadKeyPair(instance, name);
  if (!held) {
    if (held.error().Is(lib::errors::kNotExist)) return {false, {}};
    return {false, held.error()};
  }
  if (held->pair && !held->pair->cert.empty() && !held->pair->priv.empty() &&
      Fits(held->cert, pool, expected, usages)) {
    return {true, {}};
  }
  return {false, {}};
}

Error Controller::prepareServerCertificatesOnMaster(const config::Config& cfg) const {
  const std::string safe = SafeConfigDir(cfg);
  const std::string current = safe + "/current";
  const std::string instance = safe + "/instance";
  auto factory = gencert::NewCertFactoryFromCAPath(cfg.GetString("cluster.name"), current);
  if (!factory) return factory.error();
  auto ca = gencert::LoadKeyPair(current, "ca");
  if (!ca) return ca.error();
  const gencert::CertPool pool = {ca->cert};
  const config::ServingCerts extras = cfg.CollectExtrasKubernetesAPIServerServingCerts();
  if (Error e = config::CheckServingCertificatePair(cfg)) return e;

  if (extras.Cert.empty()) {
    auto sans = APIServerSANs(cfg);
    auto fit = tryExistingCertificatesOnMaster(safe, pool, "kube-apiserver", sans, {});
    if (fit.err) return fit.err;
    if (!fit.fits) {
      if (Error e = Issue(instance, factory->CreateKubeApiserver(sans))) return e;
    }
  }
  if (!extras.Cert.empty()) {
    if (Error e = lib::fs::WriteFileAtomic(instance + "/kube-apiserver.crt", extras.Cert, 0644))
      return e;
  }
  if (!extras.Key.empty()) {
    if (Error e = lib::fs::WriteFileAtomic(instance + "/kube-apiserver.key", extras.Key, 0600))
      return e;
  }
  for (size_t i = 0; i < extras.Pairs.size(); ++i) {
    const std::string base = instance + "/kubernetes-master-sni-" + std::to_string(i);
    if (Error e = lib::fs::WriteFileAtomic(base + ".crt", extras.Pairs[i].Cert, 0644)) return e;
    if (Error e = lib::fs::WriteFileAtomic(base + ".key", extras.Pairs[i].Key, 0600)) return e;
  }

  const auto etcd_sans = EtcdSANs(cfg);
  auto peer = tryExistingCertificatesOnMaster(safe, pool, "etcdpeer", etcd_sans, {});
  if (peer.err) return peer.err;
  if (!peer.fits) {
    if (Error e = Issue(instance, factory->CreateEtcdPeer(etcd_sans))) return e;
  }
  auto server = tryExistingCertificatesOnMaster(
      safe, pool, "etcdserver", etcd_sans, {ExtKeyUsage::kClientAuth, ExtKeyUsage::kServerAuth});
  if (server.err) return server.err;
  if (!server.fits) {
    if (Error e = Issue(instance, factory->CreateEtcdServer(etcd_sans))) return e;
  }
  return {};
}

}  // namespace tolvo::kubelet
