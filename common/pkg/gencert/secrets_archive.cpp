/*
 * Builds and reads gzip-compressed tar archives held in memory, and decides whether a stored
 * master package still fits. On the way out, entries become ustar headers and padded contents in
 * one string, which is then compressed as a whole. On the way in, entry names are checked as they
 * are read, and the contents are then filed by base name into key pairs and authentication files.
 * Certificates are settled before the authentication files, both in making and in re-examining a
 * package, because those files are derived from the cluster CA and the kubecfg pair.
 */
#include "common/pkg/gencert/secrets_archive.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "lib/gofmt/gofmt.h"
#include "lib/tgz/tgz.h"

namespace tolvo::gencert {

using lib::gofmt::Errorf;

namespace {

// An octal ustar number field of width w (w-1 digits and a NUL).
void PutOctal(char* field, size_t w, uint64_t v) {
  // Digits are written from the right, so the field is zero-padded; bits that do not fit in w - 1
  // digits are dropped. Mode 0600 in a field of width 8 becomes "0000600" and the NUL.
  for (size_t i = w - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[w - 1] = '\0';
}

// Widths of the ustar name fields.
constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;

// One ustar header block. `name` fits the name field; `prefix` (possibly empty) the prefix
// field, which a reader joins to the name with a "/".
void PutHeaderBlock(std::string& out, std::string_view name, std::string_view prefix, char typeflag,
                    uint64_t size, unsigned mode, int64_t mtime) {
  char h[512];
  std::memset(h, 0, sizeof h);
  // A name of exactly 100 bytes fills the field with no NUL after it, which ustar permits; shorter
  // names are ended by the zeroed block.
  std::memcpy(h, name.data(), std::min(name.size(), kNameField));
  PutOctal(h + 100, 8, mode & 07777);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  PutOctal(h + 124, 12, size);
  PutOctal(h + 136, 12, static_cast<uint64_t>(mtime));
  // The checksum is defined over the header with its own field read as blanks, so the blanks must
  // be in place before the sum below is taken.
  std::memset(h + 148, ' ', 8);
  h[156] = typeflag;
  // The literal is split because "\000" in one piece would be read as a single octal escape and
  // shorten the magic and version to six bytes.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  // An empty prefix may have no storage at all: memcpy must not be given its null pointer.
  if (!prefix.empty()) std::memcpy(h + 345, prefix.data(), std::min(prefix.size(), kPrefixField));
  unsigned sum = 0;
  // Summing as unsigned char keeps bytes above 127 positive. The largest sum, 512 * 255 = 130560,
  // fits the six octal digits written next.
  for (unsigned char c : h) sum += c;
  PutOctal(h + 148, 7, sum);
  // The checksum field ends with a NUL and then a blank, unlike the other numbers: PutOctal fills
  // bytes 148 to 154, and this restores the blank at 155.
  h[155] = ' ';
  out.append(h, sizeof h);
}

// Relies on the stream having started on a block boundary. A length of 700 gets 324 zero bytes and
// becomes 1024; a length already at a multiple of 512 gets none.
void PadToBlock(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

// The header of one regular file. A name longer than the name field is split into the ustar
// prefix and name at a "/" where both parts fit; a name that cannot be split so is carried in a
// pax extended header ("path" record, POSIX.1-2001), the way tar readers take it.
void PutHeader(std::string& out, const std::string& name, uint64_t size, unsigned mode,
               int64_t mtime) {
  if (name.size() <= kNameField) {
    PutHeaderBlock(out, name, {}, '0', size, mode, mtime);
    return;
  }
  // Takes the first "/" that leaves at most 100 bytes after it, which gives the shortest prefix. A
  // name of 102 bytes starting with "./" splits at index 1 into the prefix "." and a name of 100
  // bytes.
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const size_t rest = name.size() - slash - 1;
    // Later slashes only make the prefix longer, so no split can fit from here on.
    if (slash > kPrefixField) break;
    if (rest > 0 && rest <= kNameField) {
      PutHeaderBlock(out, std::string_view(name).substr(slash + 1),
                     std::string_view(name).substr(0, slash), '0', size, mode, mtime);
      return;
    }
  }
  // "<length> path=<name>\n", the length counting the whole record, its own digits included.
  const std::string body = " path=" + name + "\n";
  // Starts from a one-digit length and grows until the number agrees with itself. A name of 105
  // bytes gives a body of 112; the search starts at 113 and stops at 115, which is three digits
  // plus 112.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  const std::string record = std::to_string(len) + body;
  // With no "/" in the name, rfind gives npos and npos + 1 wraps to 0, so the whole name is taken.
  // The 13 subtracted below is the length of "./PaxHeaders/", which keeps this header's own name
  // within 100 bytes.
  const std::string base = name.substr(name.rfind('/') + 1);
  PutHeaderBlock(out, "./PaxHeaders/" + base.substr(0, kNameField - 13), {}, 'x', record.size(),
                 0644, mtime);
  out += record;
  PadToBlock(out);
  // The real entry must come directly after its extended header. The cut name here is what a
  // reader without pax support would see; others take the "path" record instead.
  PutHeaderBlock(out, name.substr(0, kNameField), {}, '0', size, mode, mtime);
}

Result<std::string> Gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::New("gzip: cannot initialise the compressor"));
  }
  // Must be set after the initialisation and before the first deflate call, and must stay alive
  // until the header has been written, since zlib keeps the pointer.
  gz_header head{};
  head.os = 255;
  head.time = 0;
  deflateSetHeader(&z, &head);
  // Sized for the worst case, so that the single Z_FINISH call below can complete; any result but
  // Z_STREAM_END is therefore a failure and not a request for more room.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Read before deflateEnd, after which the stream's state is no longer to be relied on.
  const size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Error::New("gzip: compression failed"));
  out.resize(n);
  return out;
}

// An entry name is safe when it is relative and no element of it is "..".
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The "<=" lets an empty last element, as in "a/", be looked at once; start then passes the size
  // and the loop ends. Whole elements are compared, so "a/../b" is refused while "a..b" passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string BaseName(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> MakeTgzArchive(const std::map<std::string, std::string>& entries,
                                   unsigned mode) {
  using namespace std::chrono;
  const int64_t now_ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Adding half a second before the division rounds to the nearest: 1499 ms gives 1 and 1500 ms
  // gives 2.
  const int64_t mtime = (now_ms + 500) / 1000;
  std::string tar;
  for (const auto& [name, content] : entries) {
    PutHeader(tar, name, content.size(), mode, mtime);
    tar += content;
    PadToBlock(tar);
  }
  tar.append(1024, '\0');
  return Gzip(tar);
}

Result<std::string> MakeNodeSecretsTgzArchive(const ClusterCertificates& set) {
  auto pair = [&](const char* name) -> KeyPairRef {
    auto it = set.pairs.find(name);
    return it == set.pairs.end() ? nullptr : it->second;
  };
  const auto ca = pair("ca"), etcd = pair("etcdclient"), kubelet = pair("kubelet"),
             proxy = pair("kube-proxy");
  // Catches a pair that is absent as well as one stored as a null pointer, so the dereferences
  // below hold.
  if (!ca || !etcd || !kubelet || !proxy) {
    return Fail(
        Error::New("the node secrets need the pairs ca, etcdclient, kubelet and kube-proxy"));
  }
  return MakeTgzArchive({{"./ca.crt", ca->cert},
                         {"./etcdclient.crt", etcd->cert},
                         {"./etcdclient.key", etcd->priv},
                         {"./kubelet.crt", kubelet->cert},
                         {"./kubelet.key", kubelet->priv},
                         {"./kube-proxy.crt", proxy->cert},
                         {"./kube-proxy.key", proxy->priv}},
                        0600);
}

Result<std::string> MakeMasterSecretsTgzArchive(const ClusterCertificates& set,
                                                const AuthFiles& auth) {
  auto node = MakeNodeSecretsTgzArchive(set);
  if (!node) return Fail(node.error());
  std::map<std::string, std::string> entries = {
      {"./node.tgz", *node},
      {"./config", auth.GetAdminClientSecret()},
      {"./basic_auth.csv", auth.GetBasicAuth()},
      {"./known_tokens.csv", auth.GetKnownTokens()},
      {"./abac-authz-policy.jsonl", auth.GetAbacAuthzPolicy()}};
  for (const auto& [id, p] : set.pairs) {
    if (!p) continue;
    // File names come from the pair's own name, not from its key in the map; unpacking later uses
    // that name as the key.
    entries["./" + p->name + ".crt"] = p->cert;
    entries["./" + p->name + ".key"] = p->priv;
  }
  return MakeTgzArchive(entries, 0600);
}

Result<std::vector<TgzEntry>> ReadTgzEntries(std::string_view bytes) {
  // The bounds count the inflated stream as it arrives, headers and long names included, so a
  // small hostile stream costs no more than the bounds allow.
  lib::tgz::Reader reader(lib::tgz::MemoryReader(bytes),
                          {.max_inflated = kMaxUnpackedBytes, .max_entries = kMaxEntries});
  if (Error e = reader.Open()) return Fail(e);
  std::vector<TgzEntry> out;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      if (next.error().IsHere(lib::errors::kTooLarge))
        return Fail(Errorf("Failed to extract master secret archive: '%+v'", next.error()));
      return Fail(
          Errorf("Failed to extract header from master secrets archive: '%+v'", next.error()));
    }
    if (!*next) {
      if (Error e = reader.CheckGzipEnd())
        return Fail(Errorf("Failed to extract master secret archive: '%+v'", e));
      break;
    }
    TgzEntry entry;
    entry.name = std::move((*next)->name);
    // Checked before the content is read, and one bad name fails the whole archive, so the entries
    // read before it are dropped too.
    if (!SafeName(entry.name)) return Fail(Errorf("Unsafe entry name in archive: %q", entry.name));
    entry.typeflag = (*next)->typeflag;
    if (entry.typeflag == '0') {
      char buf[16384];
      for (;;) {
        auto n = reader.Read(buf, sizeof buf);
        if (!n) return Fail(Errorf("Failed to extract master secret archive: '%+v'", n.error()));
        if (*n == 0) break;
        entry.content.append(buf, *n);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<MasterSecrets> ExtractMasterSecretsTgzArchive(std::string_view bytes) {
  auto entries = ReadTgzEntries(bytes);
  if (!entries) return Fail(entries.error());
  std::map<std::string, KeyPair> pairs;
  MasterSecrets out;
  for (auto& e : *entries) {
    if (e.typeflag != '0') {
      // The flag is printed as a number: a directory, flag '5', shows as 53.
      return Fail(Errorf("Unexpected file type in master secrets archive: '%d'",
                         static_cast<int>(e.typeflag)));
    }
    const std::string base = BaseName(e.name);
    if (EndsWith(base, ".key") || EndsWith(base, ".crt")) {
      const std::string pair_name = base.substr(0, base.size() - 4);
      // The two halves may arrive in either order, as the first creates the pair and the second
      // finds it. A half that never arrives stays an empty string.
      KeyPair& p = pairs[pair_name];
      p.name = pair_name;
      (EndsWith(base, ".key") ? p.priv : p.cert) = std::move(e.content);
    } else if (base == "config") {
      out.auth.AdminClientSecret = std::move(e.content);
    } else if (base == "basic_auth.csv") {
      out.auth.BasicAuth = std::move(e.content);
    } else if (base == "known_tokens.csv") {
      out.auth.KnownTokens = std::move(e.content);
    } else if (base == "abac-authz-policy.jsonl") {
      out.auth.AbacAuthzPolicy = std::move(e.content);
    }
  }
  // Done after the loop because the shared pairs are const: both halves must be in before they are
  // frozen.
  for (auto& [name, p] : pairs) out.set.pairs[name] = std::make_shared<const KeyPair>(std::move(p));
  return out;
}

namespace {
// Absent pairs become empty strings rather than an error. The kubecfg certificate and key are
// taken together or both left empty.
AuthParams AuthParamsOf(const ClusterCertificates& set, const MasterSecretParams& p) {
  const auto cert = [&](const char* name) {
    const auto it = set.pairs.find(name);
    return it == set.pairs.end() || !it->second ? std::string() : it->second->cert;
  };
  const auto kubecfg = set.pairs.find("kubecfg");
  const bool has_kubecfg = kubecfg != set.pairs.end() && kubecfg->second;
  return AuthParams{p.cluster_name,
                    p.k8s_version,
                    cert("ca"),
                    has_kubecfg ? kubecfg->second->cert : std::string(),
                    has_kubecfg ? kubecfg->second->priv : std::string(),
                    p.master_endpoints,
                    p.extra_cas};
}
}  // namespace

Result<std::string> GetMasterSecretsTgzArchive(const MasterSecretParams& p, FactorySeams seams) {
  auto set = GetClusterCertificates(p.cluster_name, p.api_sans, p.etcd_sans, std::move(seams));
  if (!set) return Fail(set.error());
  auto auth = CreateAuthFiles(AuthParamsOf(*set, p));
  if (!auth) return Fail(auth.error());
  return MakeMasterSecretsTgzArchive(*set, *auth);
}

Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(std::string_view bytes,
                                                                   const MasterSecretParams& p,
                                                                   FactorySeams seams) {
  // What the operator must do: a new cluster CA would invalidate every node's certificates, so
  // it is never made here.
  constexpr const char* kKept =
      "; its CA is kept and no new package is made. Put a good copy of this package back into "
      "the secret store (data/master), or delete it there: the masters then adopt the previous "
      "package, or make a new one with a new cluster CA when none is left (every node then "
      "needs the new package)";
  auto unpacked = ExtractMasterSecretsTgzArchive(bytes);
  if (!unpacked)
    return Fail(Errorf("Master secrets package cannot be read: %v%s", unpacked.error(), kKept));
  // Picked out before seams is moved from below; the reference is to the clock itself, not to the
  // seams that point at it.
  const lib::clock::Clock& clock = seams.clock ? *seams.clock : lib::clock::DefaultClock();
  ClusterCertificates set(std::move(seams));
  // Only the pairs are taken over, so that the checks run with the caller's seams and not with
  // those of the unpacked set.
  set.pairs = std::move(unpacked->set.pairs);
  if (Error e = set.CheckCAs()) {
    // A CA outside its validity at this clock is no damage: what to do about it depends on
    // whether the clock or the CA is wrong, which only the cluster's time can tell.
    const auto ca = set.pairs.find("ca");
    // An absent CA yields an empty certificate, which falls through to the message with the
    // advice, as does one that cannot be parsed.
    auto cert = ca != set.pairs.end() && ca->second ? GetX509Certificate(ca->second)
                                                    : Result<Certificate>(Certificate());
    const auto now = clock.Now();
    if (cert && *cert &&
        (cert->NotAfter() < now ||
         std::chrono::floor<std::chrono::seconds>(now) < cert->NotBefore())) {
      return Fail(Errorf("Master secrets package cannot be repaired: %v", e));
    }
    return Fail(Errorf("Master secrets package cannot be repaired: %v%s", e, kKept));
  }
  // Must precede the authentication files: AuthParamsOf reads the set afterwards, so a re-issued
  // kubecfg pair reaches the kubeconfig in the same pass.
  auto certs_updated = set.ValidateAndUpdate(p.cluster_name, p.api_sans, p.etcd_sans);
  if (!certs_updated) return Fail(certs_updated.error());
  AuthFiles auth = std::move(unpacked->auth);
  auto auth_updated = auth.ValidateAndUpdate(AuthParamsOf(set, p));
  if (!auth_updated) return Fail(auth_updated.error());
  if (!*certs_updated && !*auth_updated) return std::optional<std::string>();
  // The whole set is packed again, including pairs that needed no change, and the embedded node
  // archive is rebuilt from it.
  auto repacked = MakeMasterSecretsTgzArchive(set, auth);
  if (!repacked) return Fail(repacked.error());
  return std::optional<std::string>(std::move(*repacked));
}

}  // namespace tolvo::gencert
