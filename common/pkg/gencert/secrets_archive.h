// The two archives that carry the cluster's secrets between nodes, and the record of the four
// authentication files packed with them.
//
// Both archives are one gzip member (default level, empty header: no name, no comment, mtime 0,
// OS byte 255) holding a POSIX ustar stream that ends with its two zero blocks and is not
// padded to a record. Every entry is a regular file "./<name>", mode 0600, owner root/root (ids
// 0), one modification time per archive (the making time rounded to the nearest second). The
// entry order is not defined.
//
//   node archive    ./ca.crt and the etcdclient, kubelet and kube-proxy pairs (.crt/.key); the
//                   CA's key never goes in
//   master archive  ./node.tgz, ./config, ./basic_auth.csv, ./known_tokens.csv,
//                   ./abac-authz-policy.jsonl and ./<pair>.crt + ./<pair>.key for every pair
//
// Reading treats the archive as outside input (it comes from the secret store): an entry whose
// name is absolute or holds a ".." element is refused, as is any entry that is not a regular
// file (directories, links, devices, fifos), and the unpacked size is capped (kMaxUnpackedBytes)
// so a hostile stream cannot exhaust memory. Nothing is written to disk here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/gencert/cluster_certificates.h"
#include "lib/errors/errors.h"

namespace tolvo::gencert {

// The four authentication files. A field holds its file either in standard base64 or as the
// raw text; the getters return the raw text in both cases.
struct AuthFiles {
  std::string BasicAuth;          // "basic_auth.csv"
  std::string KnownTokens;        // "known_tokens.csv"
  std::string AbacAuthzPolicy;    // "abac-authz-policy.jsonl"
  std::string AdminClientSecret;  // "config"

  std::string GetBasicAuth() const;
  std::string GetKnownTokens() const;
  std::string GetAbacAuthzPolicy() const;
  std::string GetAdminClientSecret() const;
};

// Strict standard base64 (RFC 4648, closing "=" required; CR and LF are skipped). Empty on a
// malformed input, with ok set to false.
std::string Base64StdDecode(std::string_view in, bool* ok);
std::string Base64StdEncode(std::string_view in);
// The decoded field, or the field unchanged when it is not base64.
std::string SafeBase64Decode(std::string_view in);

// The most an archive may unpack to (all entries together).
inline constexpr size_t kMaxUnpackedBytes = 16u << 20;

// One gzip + ustar archive of the entries (name -> content), every entry with the given mode.
Result<std::string> MakeTgzArchive(const std::map<std::string, std::string>& entries, unsigned mode);

// The seven entries of a worker; the set must hold "ca", "etcdclient", "kubelet", "kube-proxy".
Result<std::string> MakeNodeSecretsTgzArchive(const ClusterCertificates& set);
// The master package: the node archive, the four files as plain text and every pair.
Result<std::string> MakeMasterSecretsTgzArchive(const ClusterCertificates& set, const AuthFiles& auth);

// One entry as read from an archive.
struct TgzEntry {
  std::string name;  // as stored in the archive
  char typeflag = '0';
  std::string content;  // regular files only
};
// Every entry of a gzip + tar stream, in stream order. Refuses absolute names and names with a
// ".." element ("Unsafe entry name in archive: %q"), a broken or truncated stream, and an
// unpacked size above kMaxUnpackedBytes. Entries that are not regular files are returned with
// their type flag and no content; the caller decides.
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

}  // namespace tolvo::gencert
