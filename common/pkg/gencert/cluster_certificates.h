// The cluster's complete set of key pairs: two CAs and the twelve leaf pairs they issue.
//
//   pair name                       issuer          kind               re-check
//   ca                              itself          CA                 CA check
//   kube-apiserver                  ca              server             server check, API server
//   SANs kube-apiserver-kubelet-client   ca              client             client check
//   addon-manager                   ca              client             client check
//   kubelet                         ca              client             client check
//   kubecfg                         ca              client             client check
//   kube-controller-manager         ca              client             client check
//   kube-proxy                      ca              client             client check
//   kube-scheduler                  ca              client             client check
//   etcdclient                      ca              client             client check
//   etcdserver                      ca              client and server  client-and-server check,
//   etcd SANs etcdpeer                        ca              client and server  chain only
//   front-proxy-ca                  itself          CA                 CA check
//   front-proxy-client              front-proxy-ca  client             client check
//
// The first twelve are the main set, the last two the aggregation-layer set. Re-checking keeps
// every pair that still checks out and re-issues only what fails, from the existing CA, so a
// change of master addresses or one bad leaf never replaces a CA. Each re-issued pair prints
// "<name> certificate has been updated. reason: <why>" on standard output.
//
// Where a CA is replaced: only when the CA itself fails (absent, unreadable, not RSA, not
// matching its key, expired or not yet valid). A failure to issue a leaf during a repair (key
// generation or signing) is returned as an error and replaces nothing further: rotating the
// cluster CA on such a failure would make every node's certificates stale. A stored package
// never gets a new cluster CA (CheckCAs refuses it first); its front-proxy pair, used on the
// masters only, is replaced as a pair.
//
// Not thread-safe: a set belongs to the one thread that made or unpacked it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/pkg/gencert/gencert.h"

namespace tolvo::gencert {

class ClusterCertificates {
 public:
  ClusterCertificates() = default;
  explicit ClusterCertificates(FactorySeams seams) : seams_(std::move(seams)) {}

  // The pairs by name. Pairs under other names than the fourteen are kept untouched.
  std::map<KeyPairID, KeyPairRef> pairs;

  // A new main CA under "ca" and the eleven main leaves, stored as each is issued (pairs made
  // before a failure stay; pairs of the same names are replaced).
  Error Generate(const std::string& cluster_name, const std::vector<std::string>& api_sans,
                 const std::vector<std::string>& etcd_sans);
  // A new "front-proxy-ca" and "front-proxy-client".
  Error GenerateAggLayerCertificates(const std::string& cluster_name);

  // Re-checks both sets and repairs what fails; true when anything was re-issued. A main CA
  // that fails its check makes a whole new main set (likewise the front-proxy CA its set).
  Result<bool> ValidateAndUpdate(const std::string& cluster_name,
                                 const std::vector<std::string>& api_sans,
                                 const std::vector<std::string>& etcd_sans);
  // The main set: "CA certificate isn't defined", "CA certificate is invalid: '<cause>'", or
  // whether a leaf was re-issued (a failed re-issue returns its error).
  Result<bool> ValidateAndUpdateCerts(const std::string& cluster_name,
                                      const std::vector<std::string>& api_sans,
                                      const std::vector<std::string>& etcd_sans);
  // The aggregation-layer set: "There is no Front Proxy CA certificate", "CA certificate is
  // invalid: '<cause>'" (after printing "Front proxy CA certificate is invalid: '<cause>'"),
  // or whether the client was re-issued.
  Result<bool> ValidateAndUpdateAggLayerCerts(const std::string& cluster_name);

  // No error when the cluster CA can be kept: "ca" present, readable and passing the CA check.
  // Repairing a set that fails here would replace the cluster CA, which every node trusts. The
  // front-proxy CA is not examined: it is used on masters only, and a missing, damaged or
  // expired one is replaced with its client as a pair by ValidateAndUpdate.
  Error CheckCAs() const;

  // A lighter re-check of validity and issuer only; a missing front-proxy CA is made anew.
  struct RotateResult {
    bool updated = false;
    Error err;
  };
  RotateResult CheckAndRotate(const std::string& cluster_name,
                              const std::vector<std::string>& api_sans,
                              const std::vector<std::string>& etcd_sans);

  // Every pair as KeyPair::SaveToDir writes it; the first error ends it.
  Error SaveToDir(const std::string& dir) const;

 private:
  struct CheckResult {
    bool updated = false;
    Error err;
    bool ca_failed = false;  // the CA itself failed (absent or invalid), not a leaf repair
  };
  CheckResult CheckMainSet(const std::string& cluster_name,
                           const std::vector<std::string>& api_sans,
                           const std::vector<std::string>& etcd_sans);
  CheckResult CheckAggLayerSet();
  void Store(const KeyPairRef& pair);
  KeyPairRef Find(const std::string& name) const;

  FactorySeams seams_;
};

// A new set of all fourteen pairs (Generate, then GenerateAggLayerCertificates).
Result<ClusterCertificates> GetClusterCertificates(const std::string& cluster_name,
                                                   const std::vector<std::string>& api_sans,
                                                   const std::vector<std::string>& etcd_sans,
                                                   FactorySeams seams = {});

}  // namespace tolvo::gencert
