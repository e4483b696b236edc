// A master's serving certificates in <safe>/instance: "kube-apiserver" (or the configured
// certificate and key), the configured SNI pairs "kubernetes-master-sni-<i>", and etcd's
// "etcdpeer" and "etcdserver", issued by the cluster CA in <safe>/current.
//
// A pair is issued only when no existing one fits: first the package's pair in "current"
// (copied to "instance" when it fits), then the pair in "instance". A pair fits when it chains
// to the cluster CA alone as a server certificate at the current time, its subject alternative
// names equal the expected list (compareSanList), and it has the extended key usages the pair
// needs (etcdserver: client and server authentication).
//
// Private keys, the configured ones included, are written 0600 and every file is replaced
// atomically (the API server and etcd read them).
#pragma once

#include <string>
#include <vector>

#include "common/pkg/gencert/gencert.h"
#include "core/pkg/config/config.h"
#include "lib/errors/errors.h"

namespace tolvo::kubelet {

// The domain of the etcd members' names "etcd<ordinal>.<suffix>" (the etcd manifest uses the
// same one).
inline constexpr std::string_view kEtcdMemberDNSSuffix = "etcd.tolvo.internal";

// The expected SAN lists of the two kinds of pair.
std::vector<std::string> APIServerSANs(const config::Config& cfg);
std::vector<std::string> EtcdSANs(const config::Config& cfg);

// True when the certificate's SANs (DNS names, IP addresses, e-mail addresses) equal the
// expected list, both without empty entries and repeats, compared sorted. Expected entries are
// taken as the factory issues them: a ":port" is dropped and an IP address compares in its
// canonical text ("fd00:0::1" equals the SAN "fd00::1").
bool compareSanList(const gencert::Certificate& cert, const std::vector<std::string>& expected);

struct FitResult {
  bool fits = false;
  Error err;
};
// Whether a fitting pair of that name is in <safe>/instance afterwards (copying the "current"
// one there when it fits). A missing "current" pair is an error; a missing "instance" pair is
// not.
FitResult tryExistingCertificatesOnMaster(const std::string& safe_dir,
                                          const gencert::CertPool& pool, const std::string& name,
                                          const std::vector<std::string>& expected,
                                          const std::vector<gencert::ExtKeyUsage>& usages);

}  // namespace tolvo::kubelet
