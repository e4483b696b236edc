// Certificates for TLS tests, made with OpenSSL in memory: keys, roots, intermediates and
// leaves with chosen names, extended key usages and validity periods.
#pragma once

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ossl/ossl.h"

namespace tolvo::testcerts {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string CertPEM() const {
    lib::ossl::BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), cert.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, static_cast<size_t>(n));
  }
  std::string KeyPEM() const {
    lib::ossl::BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, static_cast<size_t>(n));
  }
  std::string CertDER() const {
    unsigned char* p = nullptr;
    int n = i2d_X509(cert.get(), &p);
    lib::ossl::BytesPtr owner(p);
    return std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  }
};

struct CertSpec {
  std::string common_name = "test";
  bool is_ca = false;
  std::vector<std::string> sans;  // "DNS:name" or "IP:addr"
  std::string eku;                // "" (none), "serverAuth", "clientAuth", "serverAuth,clientAuth"
  long not_before_secs = -3600;   // relative to now
  long not_after_secs = 86400;
};

inline std::shared_ptr<EVP_PKEY> NewKey() {
  lib::ossl::PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("EVP_EC_gen failed");
  return k;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  lib::ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext.get(), -1);
}

// Issued by `issuer` (self-signed when null).
inline KeyPair Make(const CertSpec& spec, const KeyPair* issuer = nullptr) {
  static long serial = 1000;
  KeyPair kp;
  kp.key = NewKey();
  X509* x = X509_new();
  kp.cert = lib::ossl::X509Ptr(x);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_secs);
  X509_set_pubkey(x, kp.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (spec.is_ca) {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
  }
  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, issuer_cert, NID_authority_key_identifier, "keyid");
  if (!spec.sans.empty()) {
    std::string s;
    for (const auto& san : spec.sans) s += (s.empty() ? "" : ",") + san;
    AddExt(x, issuer_cert, NID_subject_alt_name, s);
  }
  if (!spec.eku.empty()) AddExt(x, issuer_cert, NID_ext_key_usage, spec.eku);
  EVP_PKEY* signer = issuer ? issuer->key.get() : kp.key.get();
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  return kp;
}

inline KeyPair MakeCA(const std::string& cn, const KeyPair* issuer = nullptr) {
  CertSpec s;
  s.common_name = cn;
  s.is_ca = true;
  s.not_before_secs = -86400;
  s.not_after_secs = 10 * 86400;
  return Make(s, issuer);
}

}  // namespace tolvo::testcerts
