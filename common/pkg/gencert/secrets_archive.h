// The two archives that carry the cluster's secrets between nodes, and the record of the four
// authentication files packed with them.
//
// Both archives are one gzip member (default level, empty header: no name, no comment, mtime 0,
// OS byte 255) holding a POSIX ustar stream that ends with its two zero blocks and is not
// padded to a record. Every entry is a regular file "./<name>", mode 0600, owner root/root (ids
// 0), one modification time per archive (the making time rounded to the nearest second). The
// entry order is not defined. A name longer than the 100 bytes of the ustar name field is split
// into the ustar prefix and name at a "/" where both fit, or else carried in a pax extended
// header before its entry, so that pairs of any name can be packed and repacked.
//
//   node archive    ./ca.crt and the etcdclient, kubelet and kube-proxy pairs (.crt/.key); the
//                   CA's key never goes in
//   master archive  ./node.tgz, ./config, ./basic_auth.csv, ./known_tokens.csv,
//                   ./abac-authz-policy.jsonl and ./<pair>.crt + ./<pair>.key for every pair
//
// Reading treats the archive as outside input (it comes from the secret store): an entry whose
// name is absolute or holds a ".." element is refused, as is any entry that is not a regular
// file (directories, links, devices, fifos), and the unpacked stream is capped as it is inflated
// (kMaxUnpackedBytes, headers included; what is handed out and what an entry declares count
// against the same cap) as is the number of entries (kMaxEntries); sparse files are refused
// at their header. So a small hostile stream costs at most the caps in time and memory.
// Nothing is written to disk here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/gencert/auth_files.h"
#include "common/pkg/gencert/cluster_certificates.h"
#include "lib/errors/errors.h"

namespace tolvo::gencert {

// The most an archive may unpack to (the whole tar stream: every header and content).
inline constexpr size_t kMaxUnpackedBytes = 16u << 20;
// The most entries an archive may hold (a master package holds about 40).
inline constexpr size_t kMaxEntries = 4096;

// One gzip + ustar archive of the entries (name -> content), every entry with the given mode.
Result<std::string> MakeTgzArchive(const std::map<std::string, std::string>& entries,
                                   unsigned mode);

// The seven entries of a worker; the set must hold "ca", "etcdclient", "kubelet", "kube-proxy".
Result<std::string> MakeNodeSecretsTgzArchive(const ClusterCertificates& set);
// The master package: the node archive, the four files as plain text and every pair.
Result<std::string> MakeMasterSecretsTgzArchive(const ClusterCertificates& set,
                                                const AuthFiles& auth);

// One entry as read from an archive.
struct TgzEntry {
  std::string name;  // as stored in the archive
  char typeflag = '0';
  std::string content;  // regular files only
};
// Every entry of a gzip + tar stream, in stream order. Refuses absolute names and names with a
// ".." element ("Unsafe entry name in archive: %q"), a broken or truncated stream, a stream that
// unpacks to more than kMaxUnpackedBytes and one of more than kMaxEntries entries. Entries that are
// not regular files are returned with their type flag and no content; the caller decides.
Result<std::vector<TgzEntry>> ReadTgzEntries(std::string_view bytes);

struct MasterSecrets {
  ClusterCertificates set;
  AuthFiles auth;
};
// Unpacks a master package: entry names reduced to their base names; ".key"/".crt" filed into
// pairs, the four authentication files into the record (raw text), anything else (node.tgz
// among them) ignored; a later entry of the same base name wins. An entry that is not a
// regular file fails with "Unexpected file type in master secrets archive: '%d'" (the type
// flag's byte value).
Result<MasterSecrets> ExtractMasterSecretsTgzArchive(std::string_view bytes);

// What a master package is made from and checked against, as the master pass composes it.
struct MasterSecretParams {
  std::string cluster_name;
  std::string k8s_version;
  // "host:port" URL authorities (a zone as "%25"), for the administrator's kubeconfig.
  std::vector<std::string> master_endpoints;
  std::vector<std::string> api_sans;          // of "kube-apiserver"
  std::vector<std::string> etcd_sans;         // of "etcdserver" and "etcdpeer"
  std::vector<std::string> extra_cas;         // further CAs of the administrator's kubeconfig
};

// A new master package: a new certificate set, new authentication files, packed.
Result<std::string> GetMasterSecretsTgzArchive(const MasterSecretParams& p,
                                               FactorySeams seams = {});

// Re-examines a stored master package: new bytes when a pair or file had to be re-made, none
// when the package fits. The package's cluster CA is never replaced: a package that cannot be
// unpacked, or whose "ca" is absent or fails its check, is an error whose text says what the
// operator can do; what follows (the installed set published again, or a new CA by
// GetMasterSecretsTgzArchive where the CA has expired or nothing is left) is the master pass's
// decision. A missing, damaged or expired front-proxy CA is replaced with
// a new front-proxy CA and client pair.
Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(std::string_view bytes,
                                                                   const MasterSecretParams& p,
                                                                   FactorySeams seams = {});

}  // namespace tolvo::gencert
