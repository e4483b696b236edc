// The certificate factory: constructors and issuing.
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/internal.h"
#include "common/pkg/gencert/ossl.h"

namespace tolvo::gencert {

using namespace detail;

namespace {

// 3650 days from the moment a certificate is made: its end of validity.
constexpr std::chrono::seconds kValidity{3650LL * 24 * 60 * 60};
// The digest buffer in SubjectKeyID is sized by this, so it has to change together with the
// EVP_sha1() passed there.
constexpr int kSKILength = SHA_DIGEST_LENGTH;

Error SSLFailure(const std::string& what) { return Error::New(what + ": " + OpenSSLError()); }

// SHA-1 of the subjectPublicKey BIT STRING contents (RFC 5280 4.2.1.2, method 1).
Result<std::string> SubjectKeyID(EVP_PKEY* key) {
  // X509_PUBKEY_set frees whatever the pointer already holds before storing the new object, so it
  // has to start out null.
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) return Fail(SSLFailure("cannot encode the public key"));
  X509PubkeyPtr owner(pub);
  // These bytes are borrowed from pub and stay valid only while owner lives. For RSA they are the
  // encoded modulus and exponent, without the algorithm identifier around them.
  const unsigned char* bits = nullptr;
  int len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub) != 1)
    return Fail(SSLFailure("cannot encode the public key"));
  unsigned char md[kSKILength];
  unsigned int md_len = 0;
  if (EVP_Digest(bits, static_cast<size_t>(len), md, &md_len, EVP_sha1(), nullptr) != 1) {
    return Fail(SSLFailure("cannot hash the public key"));
  }
  // Raw digest bytes, not hex. The length is passed because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), md_len);
}

// Bits are numbered as in RFC 5280, bit 0 being the highest of the first byte: {5, 6} sets 0x04
// and 0x02, giving the byte 0x06, and {0, 2} gives 0xA0. The allocation is checked inside the
// loop, so the list must name at least one bit.
Error AddKeyUsage(X509* x, std::initializer_list<int> bits) {
  Asn1BitStringPtr ku(ASN1_BIT_STRING_new());
  for (int b : bits) {
    if (!ku || ASN1_BIT_STRING_set_bit(ku.get(), b, 1) != 1)
      return SSLFailure("cannot encode the key usage");
  }
  // The 1 marks the extension critical. ADD_REPLACE keeps a single extension of this type, since a
  // certificate may not carry two. The call encodes the value, so ku remains ours to free.
  if (X509_add1_ext_i2d(x, NID_key_usage, ku.get(), 1, X509V3_ADD_REPLACE) != 1)
    return SSLFailure("cannot encode the key usage");
  return {};
}

Error AddExtKeyUsage(X509* x, std::initializer_list<int> nids) {
  ExtKeyUsagePtr ekus(sk_ASN1_OBJECT_new_null());
  for (int nid : nids) {
    // The push returns the new element count, hence 0 or less on failure. The NIDs used here are
    // built into OpenSSL, so their objects are static and need no copy.
    if (!ekus || sk_ASN1_OBJECT_push(ekus.get(), OBJ_nid2obj(nid)) <= 0)
      return SSLFailure("cannot encode the extended key usage");
  }
  if (X509_add1_ext_i2d(x, NID_ext_key_usage, ekus.get(), 0, X509V3_ADD_REPLACE) != 1) {
    return SSLFailure("cannot encode the extended key usage");
  }
  return {};
}

Error AddCABasicConstraints(X509* x) {
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return SSLFailure("cannot encode the basic constraints");
  // This value becomes the content byte of the encoded BOOLEAN, and DER accepts only 0xFF for
  // true. The path length stays null, which means no limit.
  bc->ca = 0xFF;
  if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_REPLACE) != 1) {
    return SSLFailure("cannot encode the basic constraints");
  }
  return {};
}

Result<Asn1OctetPtr> OctetString(std::string_view bytes) {
  Asn1OctetPtr s(ASN1_OCTET_STRING_new());
  if (!s || ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size())) != 1) {
    return Fail(SSLFailure("cannot encode a key identifier"));
  }
  return s;
}

// The subject key identifier is written first and unconditionally. The authority one refers to
// issuer_ski, which stays the caller's and may be null.
Error AddKeyIdentifiers(X509* x, const std::string& ski, const ASN1_OCTET_STRING* issuer_ski) {
  auto s = OctetString(ski);
  if (!s) return s.error();
  if (X509_add1_ext_i2d(x, NID_subject_key_identifier, s->get(), 0, X509V3_ADD_REPLACE) != 1) {
    return SSLFailure("cannot encode the subject key identifier");
  }
  if (issuer_ski == nullptr) return {};  // an issuer without an identifier gives none to refer to
  AuthorityKeyIdPtr aki(AUTHORITY_KEYID_new());
  if (!aki) return SSLFailure("cannot encode the authority key identifier");
  // aki frees its keyid when it goes, while issuer_ski belongs to another object, so it needs a
  // copy of its own.
  aki->keyid = ASN1_OCTET_STRING_dup(issuer_ski);
  if (aki->keyid == nullptr ||
      X509_add1_ext_i2d(x, NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_REPLACE) != 1) {
    return SSLFailure("cannot encode the authority key identifier");
  }
  return {};
}

// The subject. Each value is a UTF8String, of any length: OpenSSL's table of attribute sizes
// would refuse a common name beyond 64 characters (the upper bound RFC 5280 suggests), which a
// CA named "front-proxy-ca.<cluster>@<seconds>" passes for a cluster name of 39 characters or
// more; neither OpenSSL's verification nor Go's parser holds certificates to it. The value is
// checked as UTF-8 first, as the table's own encoding would.
Result<X509NamePtr> SubjectName(const Subject& subject) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return Fail(SSLFailure("cannot encode the subject"));
  // Validates one value and appends it to name. The size test comes first because the length is
  // narrowed to int. The two final zeros of the conversion call mean no minimum and no maximum
  // length.
  const auto add = [&](int nid, const std::string& v) {
    ASN1_STRING* checked = nullptr;
    if (v.size() > static_cast<size_t>(INT_MAX) ||
        ASN1_mbstring_ncopy(&checked, reinterpret_cast<const unsigned char*>(v.data()),
                            static_cast<int>(v.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING, 0,
                            0) < 0) {
      return false;
    }
    Asn1StringPtr owner(checked);
    // A V_ASN1_ type stores the bytes as they are, where an MBSTRING_ type would consult the size
    // table. The -1 and 0 append the attribute as an entry of its own, so the order of calls is
    // the order in the name.
    return X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                      ASN1_STRING_get0_data(checked), ASN1_STRING_length(checked),
                                      -1, 0) == 1;
  };
  // Attribute order as Go's pkix.Name writes it: O before CN.
  for (const std::string& o : subject.organization) {
    if (!add(NID_organizationName, o))
      return Fail(SSLFailure("cannot encode the subject organisation"));
  }
  // An empty common name is left out instead of being written as an empty attribute. With no
  // organisation either, the name has no entries, which CreateKeyPair tests when it adds the SANs.
  if (!subject.common_name.empty() && !add(NID_commonName, subject.common_name)) {
    return Fail(SSLFailure("cannot encode the subject common name"));
  }
  return name;
}

}  // namespace

// The request for one certificate, filled by the Create functions and consumed by CreateKeyPair.
// The time is read once, so serial and validity share one instant. The sans are used for the
// server and client-and-server kinds only.
struct CertFactory::Template {
  lib::clock::SystemTime now;
  Kind kind = Kind::kClient;
  Subject subject;
  std::vector<std::string> sans;
};

CertFactory::CertFactory(FactorySeams seams) : seams_(std::move(seams)) {}

// The clock is borrowed, not owned: one given in the seams must outlive the factory and its
// copies.
const lib::clock::Clock& CertFactory::TimeSource() const {
  return seams_.clock != nullptr ? *seams_.clock : lib::clock::DefaultClock();
}

CertFactory::Template CertFactory::PrepareCertificate() const {
  Template t;
  t.now = TimeSource().Now();
  return t;
}

// Builds, signs and encodes one certificate with a fresh key. A CA names and signs itself and then
// becomes the factory's root; any other kind takes issuer name, issuer key identifier and
// signature from the root, which must therefore be set already. The members change only after
// every step that returns an error, so a failed call leaves the old root in place.
Result<KeyPairRef> CertFactory::CreateKeyPair(Template& t, const std::string& pair_name) {
  auto key = seams_.generate_key ? seams_.generate_key() : GenerateRSAKey();
  if (!key) return Fail(key.error());
  // A key source given in the seams may return another type, which the PKCS #1 encoding at the end
  // could not express.
  if (!key->IsRSA()) return Fail(Error::WithStack("private key type is not RSA"));
  auto ski = SubjectKeyID(key->get());
  if (!ski) return Fail(ski.error());

  X509Ptr x(X509_new());
  if (!x) return Fail(SSLFailure("cannot create a certificate"));
  // For 1,700,000,000 seconds since 1970 the serial is 1,700,000,000,000,000,000, which fits the
  // 64-bit integer set below.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.now.time_since_epoch()).count();
  const time_t secs = std::chrono::system_clock::to_time_t(t.now);
  Asn1IntegerPtr serial(ASN1_INTEGER_new());
  // The serial comes from this count and must be positive, so the instant 1970 began is refused
  // too.
  if (ns <= 0) return Fail(Error::New("cannot issue a certificate: the clock is before 1970"));
  // The conditions run in order, so serial is tested before it is used. With secs = 1,700,000,000
  // the validity runs from 1,699,996,400 (3,600 earlier) to 2,015,360,000 (315,360,000 later).
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 || !serial ||
      ASN1_INTEGER_set_int64(serial.get(), ns) != 1 ||
      X509_set_serialNumber(x.get(), serial.get()) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), secs - kBackdate.count()) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), secs + kValidity.count()) == nullptr ||
      X509_set_pubkey(x.get(), key->get()) != 1) {
    return Fail(SSLFailure("cannot prepare the certificate"));
  }
  auto subject = SubjectName(t.subject);
  if (!subject) return Fail(subject.error());
  const bool self_signed = t.kind == Kind::kCA;
  // Path building matches a leaf's issuer to its CA's subject, so the name is taken from the root
  // certificate itself and not from cluster_name_, which can differ for a loaded CA.
  if (X509_set_subject_name(x.get(), subject->get()) != 1 ||
      X509_set_issuer_name(
          x.get(), self_signed ? subject->get() : X509_get_subject_name(root_cert_.get())) != 1) {
    return Fail(SSLFailure("cannot set the certificate's names"));
  }

  Error err;
  // Each later step runs only while err is empty, so the first failure is the one reported after
  // the key identifiers.
  switch (t.kind) {
    case Kind::kCA:
      err = AddKeyUsage(x.get(), {5, 6});  // keyCertSign, cRLSign
      break;
    case Kind::kServer:
      err = AddKeyUsage(x.get(), {0, 2});  // digitalSignature, keyEncipherment
      if (!err) err = AddExtKeyUsage(x.get(), {NID_server_auth});
      break;
    case Kind::kClient:
      err = AddKeyUsage(x.get(), {0});  // digitalSignature
      if (!err) err = AddExtKeyUsage(x.get(), {NID_client_auth});
      break;
    case Kind::kClientServer:
      err = AddKeyUsage(x.get(), {0, 2});
      if (!err) err = AddExtKeyUsage(x.get(), {NID_server_auth, NID_client_auth});
      break;
  }
  if (!err && self_signed) err = AddCABasicConstraints(x.get());
  // Declared outside the block because AddKeyIdentifiers still reads it below. For a CA both
  // identifiers hold the same bytes.
  Asn1OctetPtr own_ski;
  if (!err && self_signed) {
    auto s = OctetString(*ski);
    if (s)
      own_ski = std::move(*s);
    else
      err = s.error();
  }
  // The root's identifier is borrowed from root_cert_ and is null when a loaded CA has no such
  // extension; the leaf then gets no authority key identifier.
  if (!err)
    err = AddKeyIdentifiers(
        x.get(), *ski, self_signed ? own_ski.get() : X509_get0_subject_key_id(root_cert_.get()));
  if (err) return Fail(err);
  if (t.kind == Kind::kServer || t.kind == Kind::kClientServer) {
    auto san = SubjectAltNameExtension(t.sans);
    if (!san) return Fail(san.error());
    if (*san) {
      // A certificate without a subject must mark its names critical (RFC 5280 4.2.1.6).
      if (X509_NAME_entry_count(subject->get()) == 0) X509_EXTENSION_set_critical(san->get(), 1);
      // The extension is copied into the certificate and appended at the end (-1); san still owns
      // the original.
      if (X509_add_ext(x.get(), san->get(), -1) != 1)
        return Fail(SSLFailure("cannot add the subject alternative names"));
    }
  }

  // A borrowed pointer, used before key or root_priv_ can change.
  EVP_PKEY* signer = self_signed ? key->get() : root_priv_.get();
  if (signer == nullptr)
    return Fail(Error::New("cannot sign the certificate: the factory has no CA key"));
  // Signing has to come last: the signature covers names, dates and extensions, so a later change
  // would invalidate it. The call returns the signature's size, hence 0 or less on failure.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0)
    return Fail(SSLFailure("cannot sign the certificate"));

  auto priv = key->PKCS1PEM();
  if (!priv) return Fail(priv.error());
  // Ownership passes from x to cert, so x must not be used below this line.
  Certificate cert(x.release());
  auto pair = std::make_shared<KeyPair>();
  pair->name = pair_name;
  pair->priv = std::move(*priv);
  pair->cert = cert.PEM();
  // The PEM texts were taken above, since cert and key are emptied by these moves. Later leaves
  // are issued from the two members set here.
  if (self_signed) {
    root_cert_ = std::move(cert);
    root_priv_ = std::move(*key);
  }
  return KeyPairRef(std::move(pair));
}

// cluster_name_ must be set before this call, as it becomes the CA's common name. CreateKeyPair
// installs the root certificate and key; only the pair for GetCA is stored here.
Error CertFactory::CreateCA(const std::string& pair_name) {
  Template t = PrepareCertificate();
  t.kind = Kind::kCA;
  t.subject.common_name = cluster_name_;
  auto pair = CreateKeyPair(t, pair_name);
  if (!pair) return pair.error();
  ca_ = std::move(*pair);
  return {};
}

Result<KeyPairRef> CertFactory::CreateServerAuthCertificate(const Subject& subject,
                                                            const std::vector<std::string>& sans) {
  Template t = PrepareCertificate();
  t.kind = Kind::kServer;
  t.subject = subject;
  t.sans = sans;
  return CreateKeyPair(t, subject.common_name);
}

Result<KeyPairRef> CertFactory::CreateServerAuthCertificate(const std::string& common_name,
                                                            const std::vector<std::string>& sans) {
  // Passing a Subject selects the other overload, so this does not call itself.
  return CreateServerAuthCertificate(Subject{common_name, {}}, sans);
}

// The pair name is separate from the common name, so a pair can be filed as "kube-proxy" while its
// certificate says "system:kube-proxy".
Result<KeyPairRef> CertFactory::CreateClientAuthCertificate(const Subject& subject,
                                                            const std::string& pair_name) {
  Template t = PrepareCertificate();
  t.kind = Kind::kClient;
  t.subject = subject;
  return CreateKeyPair(t, pair_name);
}

Result<KeyPairRef> CertFactory::CreateClientServer(const std::string& name,
                                                   const std::vector<std::string>& sans) {
  Template t = PrepareCertificate();
  t.kind = Kind::kClientServer;
  t.subject.common_name = name;
  t.sans = sans;
  return CreateKeyPair(t, name);
}

Result<KeyPairRef> CertFactory::CreateKubeApiserver(const std::vector<std::string>& sans) {
  // Subject is spelled out because a bare brace list could also initialise the std::string of the
  // other overload, leaving the call ambiguous.
  return CreateServerAuthCertificate(Subject{"kube-apiserver", {}}, sans);
}
Result<KeyPairRef> CertFactory::CreateKubeApiserverKubeletClient() {
  // Kubernetes reads the common name of a client certificate as the user and each organisation as
  // a group; system:masters is its group with full access.
  return CreateClientAuthCertificate({"kube-apiserver-kubelet-client", {"system:masters"}},
                                     "kube-apiserver-kubelet-client");
}
Result<KeyPairRef> CertFactory::CreateAddonManager() {
  return CreateClientAuthCertificate({"addon-manager", {"system:masters"}}, "addon-manager");
}
Result<KeyPairRef> CertFactory::CreateKubelet() {
  return CreateClientAuthCertificate({"kubelet", {"system:nodes"}}, "kubelet");
}
Result<KeyPairRef> CertFactory::CreateKubecfg() {
  return CreateClientAuthCertificate({"kubecfg", {"system:masters"}}, "kubecfg");
}
Result<KeyPairRef> CertFactory::CreateKubeControllerManager() {
  return CreateClientAuthCertificate({"system:kube-controller-manager", {}},
                                     "kube-controller-manager");
}
Result<KeyPairRef> CertFactory::CreateKubeProxy() {
  return CreateClientAuthCertificate({"system:kube-proxy", {}}, "kube-proxy");
}
Result<KeyPairRef> CertFactory::CreateKubeScheduler() {
  return CreateClientAuthCertificate({"system:kube-scheduler", {}}, "kube-scheduler");
}
Result<KeyPairRef> CertFactory::CreateEtcdClient() {
  return CreateClientAuthCertificate({"etcdclient", {}}, "etcdclient");
}
Result<KeyPairRef> CertFactory::CreateFrontProxyClient() {
  return CreateClientAuthCertificate({"front-proxy-client", {}}, "front-proxy-client");
}
Result<KeyPairRef> CertFactory::CreateEtcdServer(const std::vector<std::string>& sans) {
  return CreateClientServer("etcdserver", sans);
}
Result<KeyPairRef> CertFactory::CreateEtcdPeer(const std::vector<std::string>& sans) {
  // Etcd members both accept connections from their peers and open them, so one certificate has to
  // serve in both roles.
  return CreateClientServer("etcdpeer", sans);
}

Result<CertFactory> NewCertFactory(const std::string& name, const std::string& cluster_name,
                                   FactorySeams seams) {
  CertFactory f(std::move(seams));
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(f.TimeSource().Now().time_since_epoch())
          .count();
  // Set before CreateCA, which reads it: "ca" and "prod" at second 1700000000 give
  // "ca.prod@1700000000". CreateCA reads the clock again, so the certificate's own time can be
  // slightly later.
  f.cluster_name_ = name + "." + cluster_name + "@" + std::to_string(secs);
  if (Error e = f.CreateCA(name)) return Fail(e);
  return f;
}

Result<CertFactory> NewCertFactoryFromCAPath(const std::string& cluster_name,
                                             const std::string& dir, FactorySeams seams) {
  CertFactory f(std::move(seams));
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(f.TimeSource().Now().time_since_epoch())
          .count();
  // This name labels the factory only. Issued certificates carry the loaded CA's own subject as
  // their issuer.
  f.cluster_name_ = cluster_name + "@" + std::to_string(secs);
  auto loaded = LoadKeyPair(dir, "ca");
  if (!loaded) return Fail(loaded.error());
  f.root_cert_ = std::move(loaded->cert);
  f.root_priv_ = std::move(loaded->key);
  f.ca_ = std::move(loaded->pair);
  return f;
}

Result<CertFactory> LoadCertFactory(const KeyPairRef& ca_pair, FactorySeams seams) {
  if (!ca_pair) return Fail(Error::WithStack("keyPair is nil"));
  auto tls = ReadTLSKeyPair(ca_pair->cert, ca_pair->priv);
  if (!tls) return Fail(tls.error());
  // ReadTLSKeyPair also accepts elliptic curve keys, so the type is checked here.
  if (!tls->key.IsRSA()) return Fail(Error::WithStack("private key type is not RSA"));
  CertFactory f(std::move(seams));
  // The name must be read before the next line moves the leaf away.
  f.cluster_name_ = tls->leaf.CommonName();
  f.root_cert_ = std::move(tls->leaf);
  f.root_priv_ = std::move(tls->key);
  // Shares the caller's pair, so GetCA returns the same object with its name and texts unchanged.
  f.ca_ = ca_pair;
  return f;
}

}  // namespace tolvo::gencert
