// The cluster's small public-key infrastructure: the certificate factory, which owns one
// certificate authority (CA) and issues RSA key pairs from it, and the key pair record with the
// operations that read, check and save pairs. The cluster's whole set of pairs is in
// cluster_certificates.h.
//
//   auto factory = NewCertFactory("ca", "prod");          // a new self-signed CA "ca.prod@<secs>"
//   auto api = factory->CreateKubeApiserver({"10.0.0.5:443", "kubernetes.default"});
//   VerifyOptions opts{.roots = {*GetX509Certificate(factory->GetCA())},
//                      .key_usages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth}};
//   Error e = ValidateKubeApiserver(*api, opts, {"10.0.0.5", "kubernetes.default"});
//   if (!e) e = (*api)->SaveToDir("/srv/kubernetes/instance");
//
// What every issued certificate is: X.509 v3, serial = the issue time in nanoseconds since
// 1970, valid from kBackdate before the issue time until 3650 days after it (a node whose
// clock is a little behind the issuer's accepts a fresh certificate), signed
// sha256WithRSAEncryption by the
// factory's CA, a new 2048-bit RSA key with e = 65537, subject key identifier = SHA-1 of the
// public key (RFC 5280 4.2.1.2, method 1), authority key identifier = the CA's subject key
// identifier (a CA carries its own). Subjects hold O (when given) and CN only. Extensions by
// kind (basic constraints and key usage are marked critical):
//
//   kind               basic constraints  key usage                          extended key usage
//   CA                 CA, no path limit  keyCertSign, cRLSign               none
//   server             absent             digitalSignature, keyEncipherment  serverAuth
//   client             absent             digitalSignature                   clientAuth
//   client and server  absent             digitalSignature, keyEncipherment  serverAuth, clientAuth
//
// Server and client-and-server certificates carry the SAN list (see SAN rules below); the
// other kinds carry none. Keys are PEM "RSA PRIVATE KEY" (PKCS #1), certificates PEM
// "CERTIFICATE".
//
// SAN rules. A list is normalised by RemovePorts ("h:p" and "[v6]:p" give the host; anything
// that is not host:port, a bare IPv6 address or an empty entry included, stays), then every IP
// address is written in its canonical text (CanonicalSAN: dotted IPv4, RFC 5952 IPv6 in lower
// case, an IPv4-mapped IPv6 address as its IPv4 address, as Go's net.IP prints it), then
// RemoveDuplicates (the first occurrence keeps its place). On issue, empty entries are skipped;
// an IP address becomes an IP SAN (IPv4 as 4 bytes, IPv6 as 16), else an entry with "@" an
// e-mail SAN, else a DNS SAN (e-mail and DNS names must be ASCII). On check, the expected list
// is normalised but keeps its empty entries, the certificate's SANs are read as text (IPs
// canonical as above, a 16-byte IPv4-mapped one included; then e-mails; then DNS names), and
// both lists must be equal after sorting. IP entries thus compare as addresses: "fd00:0:0::1",
// "FD00::1" and "fd00::1" are one address, and "::ffff:10.0.0.1" is 10.0.0.1, so a pair made
// from a list always fits that list. DNS names compare exactly.
//
// Verification (VerifyCertificate and everything built on it) is standard path verification
// against the given roots only (never the system's), at the given time or now, with an optional
// host check; extended key usages are then checked along the chain as Go's x509 does: a
// certificate without the extension, or with anyExtendedKeyUsage, allows every use; otherwise
// at least one acceptable usage must survive every certificate of the chain.
//
// Files: SaveToDir creates missing directories with mode 0700 and replaces each file through a
// temporary file and a rename (the key 0600, the certificate 0644), so a reader never sees a
// half-written key and a key is never readable by others, whatever the process's umask. No
// error text, and nothing this module prints, ever holds key material.
//
// Cost: decoding dominates a check with OpenSSL 3 (about 0.2 ms for a key, as much for a
// certificate), so parsed certificates and keys are kept in a small process-wide cache by the
// SHA-256 of their DER (the 64 most recently used of each): re-checking an unchanged set decodes
// nothing. The cache holds parsed values only, never texts.
//
// Thread-safety: KeyPair, Certificate and PrivateKey are immutable values, safe to share
// between threads; the parse cache is locked inside. A CertFactory is used by one thread at a
// time.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::gencert {

// One certificate with its private key, both as PEM text. Pairs are shared by reference
// (KeyPairRef) and never changed after creation; a null reference is a legal argument to the
// checks, which report it as "keyPair is nil".
struct KeyPair {
  std::string name;  // the base name of its files (name + ".crt" / ".key") and its key in a set
  std::string priv;  // one "RSA PRIVATE KEY" block (PKCS #1)
  std::string cert;  // "CERTIFICATE" blocks; pairs made here hold exactly one

  // Writes priv to <dir>/<name>.key (0600) and then cert to <dir>/<name>.crt (0644); the
  // directory and its missing parents are created (0700). The first error ends it.
  Error SaveToDir(const std::string& dir) const;
  // priv to key_path (0600), then cert to cert_path (0644); creates no directory.
  Error SaveToFiles(const std::string& key_path, const std::string& cert_path) const;
};
using KeyPairRef = std::shared_ptr<const KeyPair>;
// The name under which the cluster set holds a pair; equal to the pair's name.
using KeyPairID = std::string;

// The JSON/YAML form: a map with the keys "name", "priv" and "cert".
lib::value::Value ToValue(const KeyPair& pair);
// The reverse; missing keys give empty texts, a non-map value an error.
Result<KeyPair> KeyPairFromValue(const lib::value::Value& v);

// Extended key usages (RFC 5280 4.2.1.12). kUnknown stands for any other OID: it is kept when
// a certificate is read and matches no requested usage.
enum class ExtKeyUsage {
  kAny,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kTimeStamping,
  kOCSPSigning,
  kUnknown
};

// A parsed X.509 certificate (shared, immutable). Empty when default-constructed.
class Certificate {
 public:
  Certificate() = default;
  // Takes ownership of the handle.
  explicit Certificate(X509* owned);
  X509* get() const { return x_.get(); }
  explicit operator bool() const { return x_ != nullptr; }

  // The last CN attribute of the subject, as UTF-8 ("" when there is none).
  std::string CommonName() const;
  std::vector<std::string> Organization() const;
  // The validity period in whole seconds (years 0000 to 9999, as certificates carry them).
  lib::clock::SystemSeconds NotBefore() const;
  lib::clock::SystemSeconds NotAfter() const;
  // The extended key usages in the order the certificate lists them (empty without the
  // extension).
  std::vector<ExtKeyUsage> ExtKeyUsages() const;
  // The certificate as one PEM "CERTIFICATE" block.
  std::string PEM() const;

 private:
  std::shared_ptr<X509> x_;
};

// A parsed private key (shared, immutable). Empty when default-constructed.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of the handle.
  explicit PrivateKey(EVP_PKEY* owned);
  EVP_PKEY* get() const { return k_.get(); }
  explicit operator bool() const { return k_ != nullptr; }
  bool IsRSA() const;
  // The key as one PEM "RSA PRIVATE KEY" block (PKCS #1); an error for a key that is not RSA.
  Result<std::string> PKCS1PEM() const;

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

// A new 2048-bit RSA key with public exponent 65537 from the system's cryptographic source.
Result<PrivateKey> GenerateRSAKey();

using CertPool = std::vector<Certificate>;

// How long before its issue time every certificate is valid: the allowance for the clocks of
// other nodes that run behind the issuer's, as public CAs and Kubernetes' own self-signed
// certificates back-date theirs.
inline constexpr std::chrono::seconds kBackdate{60 * 60};

// Inputs of path verification.
struct VerifyOptions {
  CertPool roots;          // the only trust anchors; empty trusts nothing
  CertPool intermediates;  // untrusted certificates that may complete the chain
  // Acceptable extended key usages: the chain passes when one of them (or kAny) survives every
  // certificate that carries the extension. Empty means server authentication, as Go's x509.
  std::vector<ExtKeyUsage> key_usages;
  std::optional<lib::clock::SystemTime> current_time;  // unset: DefaultClock().Now()
  std::optional<std::string> dns_name;  // a host name or IP address the leaf must name; unset: none
};

// The subject of an issued certificate: CN and, when not empty, O.
struct Subject {
  std::string common_name;
  std::vector<std::string> organization;
};

// What a factory uses of the world: the clock for validity times, serials and names, and the
// key source. Null members take the real ones (DefaultClock(), GenerateRSAKey).
struct FactorySeams {
  const lib::clock::Clock* clock = nullptr;
  std::function<Result<PrivateKey>()> generate_key;
};

// One CA and the means to issue from it. Copies share the CA. Not thread-safe.
class CertFactory {
 public:
  // The factory name: the CA's CN for a CA the factory made.
  const std::string& FactoryName() const { return cluster_name_; }
  // The CA as a key pair.
  const KeyPairRef& GetCA() const { return ca_; }
  const Certificate& RootCertificate() const { return root_cert_; }

  // Named pairs (pair name = CN unless stated): server pairs carry the SAN list.
  Result<KeyPairRef> CreateKubeApiserver(const std::vector<std::string>& sans);
  Result<KeyPairRef> CreateKubeApiserverKubeletClient();  // O system:masters
  Result<KeyPairRef> CreateAddonManager();                // O system:masters
  Result<KeyPairRef> CreateKubelet();                     // O system:nodes
  Result<KeyPairRef> CreateKubecfg();                     // O system:masters
  Result<KeyPairRef> CreateKubeControllerManager();  // "kube-controller-manager", CN system:...
  Result<KeyPairRef> CreateKubeProxy();              // "kube-proxy", CN system:kube-proxy
  Result<KeyPairRef> CreateKubeScheduler();          // "kube-scheduler", CN system:...
  Result<KeyPairRef> CreateEtcdClient();
  Result<KeyPairRef> CreateFrontProxyClient();
  // Client-and-server pairs "etcdserver" and "etcdpeer".
  Result<KeyPairRef> CreateEtcdServer(const std::vector<std::string>& sans);
  Result<KeyPairRef> CreateEtcdPeer(const std::vector<std::string>& sans);

  // A server pair named after the CN.
  Result<KeyPairRef> CreateServerAuthCertificate(const std::string& common_name,
                                                 const std::vector<std::string>& sans);
  Result<KeyPairRef> CreateServerAuthCertificate(const Subject& subject,
                                                 const std::vector<std::string>& sans);
  // A client pair with the given pair name.
  Result<KeyPairRef> CreateClientAuthCertificate(const Subject& subject,
                                                 const std::string& pair_name);

 private:
  friend Result<CertFactory> NewCertFactory(const std::string&, const std::string&, FactorySeams);
  friend Result<CertFactory> NewCertFactoryFromCAPath(const std::string&, const std::string&,
                                                      FactorySeams);
  friend Result<CertFactory> LoadCertFactory(const KeyPairRef&, FactorySeams);
  enum class Kind { kCA, kServer, kClient, kClientServer };
  struct Template;

  explicit CertFactory(FactorySeams seams);
  Template PrepareCertificate() const;
  Error CreateCA(const std::string& pair_name);
  Result<KeyPairRef> CreateClientServer(const std::string& name,
                                        const std::vector<std::string>& sans);
  Result<KeyPairRef> CreateKeyPair(Template& t, const std::string& pair_name);
  const lib::clock::Clock& TimeSource() const;

  std::string cluster_name_;
  Certificate root_cert_;
  PrivateKey root_priv_;
  KeyPairRef ca_;
  FactorySeams seams_;
};

// A factory with a new self-signed CA: factory name = name + "." + cluster + "@" + Unix
// seconds, which is the CA's CN; the CA pair is named `name`.
Result<CertFactory> NewCertFactory(const std::string& name, const std::string& cluster_name,
                                   FactorySeams seams = {});
// A factory over <dir>/ca.crt and <dir>/ca.key (LoadKeyPair's errors unchanged); factory name
// = cluster + "@" + Unix seconds.
Result<CertFactory> NewCertFactoryFromCAPath(const std::string& cluster_name,
                                             const std::string& dir, FactorySeams seams = {});
// A factory over a CA pair held in memory (not re-encoded); factory name = the CA's CN.
Result<CertFactory> LoadCertFactory(const KeyPairRef& ca_pair, FactorySeams seams = {});

// A certificate and key read as a TLS key pair: every "CERTIFICATE" block of the certificate
// text in order (chain), the first block of the key text whose type is "PRIVATE KEY" or ends
// in " PRIVATE KEY" (PKCS #1, PKCS #8 or SEC 1 EC), the first certificate parsed, and the key
// matching that certificate. Error texts never quote the input.
struct TLSKeyPair {
  std::vector<std::string> chain_der;
  Certificate leaf;
  PrivateKey key;
};
Result<TLSKeyPair> ReadTLSKeyPair(std::string_view cert_pem, std::string_view key_pem);

// <dir>/<name>.crt and .key (the path cleaned) read as a TLS key pair. Errors name the file
// they concern (read errors in Go's form "open <path>: ..."; parse errors "<path>: ...", a key
// that does not match its certificate names both). A key that is not RSA gives "private key
// type is not RSA". The pair returned holds the first certificate only and the key as PKCS #1.
struct LoadedKeyPair {
  KeyPairRef pair;
  Certificate cert;
  PrivateKey key;
};
Result<LoadedKeyPair> LoadKeyPair(const std::string& dir, const std::string& name);

// The first "CERTIFICATE" block of a text, parsed (a certificate without its key).
Result<Certificate> ParseCertificatePEM(std::string_view pem);
// The first certificate of a pair: "keyPair is nil" for a null pair, "unable to read
// Certificate <name>: <cause>" when the texts do not read as a TLS key pair.
Result<Certificate> GetX509Certificate(const KeyPairRef& pair);
// Path verification of the certificate (see the header comment); Go-like causes of our own:
// "x509: certificate signed by unknown authority", "x509: certificate has expired or is not
// yet valid: ...", "x509: certificate specifies an incompatible key usage", "x509: certificate
// is not valid for <host>".
Error VerifyCertificate(const Certificate& cert, const VerifyOptions& opts);
// Whether issuer issued cert, at any time: cert names issuer as its issuer (name and key
// identifiers), issuer may sign certificates, and the signature verifies with issuer's key.
// "x509: certificate is not issued by this CA: <reason>", "x509: certificate signed by unknown
// authority". No trust, dates or key usages of the chain are checked: VerifyCertificate does.
Error CheckIssuedBy(const Certificate& cert, const Certificate& issuer);
// The pair's first certificate verified: "keyPair is nil", the read failure wrapped with
// "unable to read Certificate <name>", then VerifyCertificate's error unchanged.
Error Verify(const KeyPairRef& pair, const VerifyOptions& opts);
// Whether the current time (DefaultClock) is after the first certificate's end of validity.
Result<bool> IsExpired(const KeyPairRef& pair);

// The CA check: "failed to get certificate CA: '<cause>'", "failed to verify certificate CA:
// '<cause>'".
Error ValidateCA(const KeyPairRef& ca_pair, const VerifyOptions& opts);
// Leaf checks, each stopping at the first failure: read ("failed to get certificate '<cn>':
// '<cause>'"), CN ("certificate '<cn>' has wrong CN '<actual>'"), SANs for server and
// client-and-server ("certificate '<cn>' contains wrong SANs"), verification ("failed to verify
// certificate '<cn>': '<cause>'"), and for client-and-server both extended key usages
// ("certificate <cn> must be valid for both client and server auth").
Error ValidateServerAuthCertificate(const KeyPairRef& pair, const VerifyOptions& opts,
                                    const std::string& common_name,
                                    const std::vector<std::string>& sans);
Error ValidateClientAuthCertificate(const KeyPairRef& pair, const VerifyOptions& opts,
                                    const std::string& common_name);
Error ValidateClientServerAuthCertificate(const KeyPairRef& pair, const VerifyOptions& opts,
                                          const std::string& common_name,
                                          const std::vector<std::string>& sans);

Error ValidateKubeApiserver(const KeyPairRef& pair, const VerifyOptions& opts,
                            const std::vector<std::string>& sans);
Error ValidateEtcdServer(const KeyPairRef& pair, const VerifyOptions& opts,
                         const std::vector<std::string>& sans);
// The server check (CN, SANs, chain), not the client-and-server one.
Error ValidateEtcdPeer(const KeyPairRef& pair, const VerifyOptions& opts,
                       const std::vector<std::string>& sans);
Error ValidateKubeApiserverKubeletClient(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateAddonManager(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateKubelet(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateKubecfg(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateKubeControllerManager(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateKubeProxy(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateKubeScheduler(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateEtcdClient(const KeyPairRef& pair, const VerifyOptions& opts);
Error ValidateFrontProxyClient(const KeyPairRef& pair, const VerifyOptions& opts);

// True when every usage of the list is among the certificate's extended key usages (an empty
// list gives true; order and repetitions do not matter).
bool CompareCertKeyUsage(const Certificate& cert, const std::vector<ExtKeyUsage>& usages);

// SAN helpers (see the SAN rules above).
std::vector<std::string> RemovePorts(const std::vector<std::string>& entries);
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& entries);
// An IP address in its canonical text (see the SAN rules); any other entry unchanged.
std::string CanonicalSAN(const std::string& entry);
// The certificate's SANs as text: IP addresses (canonical), e-mail addresses, DNS names.
std::vector<std::string> SubjectAltNamesFromCert(const Certificate& cert);
// True when the certificate's SANs equal the normalised expected list (empty entries kept).
bool ValidateSubjectAltNames(const Certificate& cert, const std::vector<std::string>& expected);

}  // namespace tolvo::gencert
