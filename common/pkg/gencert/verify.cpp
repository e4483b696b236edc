// Path verification and the checks of CA and leaf pairs.
#include <arpa/inet.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/ossl.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::gencert {

using namespace detail;
using lib::gofmt::FormatRFC3339;
using lib::gofmt::Sprintf;

namespace {

// Decides whether a certificate chains to the given roots for a time, a host and a set of key
// usages, and turns OpenSSL's result codes into Go-style x509 error texts. VerifyCertificate does
// the chain work; Verify, ValidateCA and ValidateLeaf first parse a pair and then hand its
// certificate to it. The named validators at the end fix the common name and the leaf kind and go
// through ValidateLeaf. CheckIssuedBy stands apart: it tests a single issuer link without roots,
// dates or usages. Both OpenSSL checks share one process-wide mutex.
Error TimeError(X509_STORE_CTX* ctx, lib::clock::SystemTime now, bool expired) {
  X509* bad = X509_STORE_CTX_get_current_cert(ctx);
  // The context only lends its current certificate, so an extra reference is taken for the
  // wrapper, which would otherwise drop one that it does not own.
  X509_up_ref(bad);
  const Certificate c(bad);
  return Error::New(
      Sprintf("x509: certificate has expired or is not yet valid: current time %s is %s %s",
              FormatRFC3339(now), expired ? "after" : "before",
              FormatRFC3339(expired ? c.NotAfter() : c.NotBefore())));
}

// Reads the code from the context, so it must run while ctx still holds the failed check. Pass the
// same now that the check used, or the text would name a time that was not compared.
Error VerifyError(X509_STORE_CTX* ctx, lib::clock::SystemTime now, const VerifyOptions& opts) {
  const int code = X509_STORE_CTX_get_error(ctx);
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return TimeError(ctx, now, true);
    case X509_V_ERR_CERT_NOT_YET_VALID: return TimeError(ctx, now, false);
    // Missing issuers, self-signed ends and bad signatures share one text, so callers cannot tell
    // from the message which of them occurred.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return Error::New("x509: certificate signed by unknown authority");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error::New(
          Sprintf("x509: certificate is not valid for %s", opts.dns_name.value_or("")));
    default: return Error::New(std::string("x509: ") + X509_verify_cert_error_string(code));
  }
}

// Parsed certificates are shared (the parse cache), and OpenSSL fills caches inside the
// certificates and names it checks: one check at a time.
std::mutex& CheckMutex() {
  // A function-local static is created on first use, and C++ makes that creation thread-safe.
  // VerifyCertificate and CheckIssuedBy must lock this same mutex, since they may touch the same
  // certificate objects.
  static std::mutex mu;
  return mu;
}

bool Contains(const std::vector<ExtKeyUsage>& list, ExtKeyUsage u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

// Go's chain rule: a certificate without extended key usages, or with anyExtendedKeyUsage,
// allows everything; otherwise each requested usage it lacks is crossed out, and the chain
// fails when none is left.
bool ChainAllowsKeyUsages(STACK_OF(X509) * chain, std::vector<ExtKeyUsage> requested) {
  // An empty request means server auth, not "no check", so a client-only leaf fails under default
  // options.
  if (requested.empty()) requested.push_back(ExtKeyUsage::kServerAuth);
  if (Contains(requested, ExtKeyUsage::kAny)) return true;
  std::vector<bool> alive(requested.size(), true);
  size_t remaining = requested.size();
  for (int i = sk_X509_num(chain) - 1; i >= 0; --i) {
    X509* x = sk_X509_value(chain, i);
    X509_up_ref(x);
    const std::vector<ExtKeyUsage> have = Certificate(x).ExtKeyUsages();
    if (have.empty() || Contains(have, ExtKeyUsage::kAny)) continue;
    for (size_t r = 0; r < requested.size(); ++r) {
      // A usage already crossed out is skipped, otherwise remaining would be counted down twice
      // for it.
      if (!alive[r] || Contains(have, requested[r])) continue;
      alive[r] = false;
      if (--remaining == 0) return false;
    }
  }
  return true;
}

// Tells addresses from names, because OpenSSL matches them against different kinds of subject
// alternative name. The 16-byte buffer fits an IPv6 address; its parsed content is not used.
Error SetHost(X509_VERIFY_PARAM* param, const std::string& host) {
  unsigned char buf[16];
  const bool ip =
      inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return Error::New("x509: cannot set the address to verify");
    return {};
  }
  // Without this flag OpenSSL falls back to the common name when a certificate has no DNS names;
  // with it only the alternative names count.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1)
    return Error::New("x509: cannot set the host to verify");
  return {};
}

// Fills the sans parameter for client leaves, where ValidateLeaf does not compare it.
const std::vector<std::string> kNoSANs;

enum class LeafKind { kServer, kClient, kClientServer };

// Checks run from the common name through the SANs to the chain, and the first failure is
// returned, so a wrong name is reported even when the chain is bad too.
Error ValidateLeaf(LeafKind kind, const KeyPairRef& pair, const VerifyOptions& opts,
                   const std::string& cn, const std::vector<std::string>& sans) {
  auto cert = GetX509Certificate(pair);
  if (!cert)
    return Error::New(Sprintf("failed to get certificate '%s': '%+v'", cn, cert.error().Text()));
  const std::string actual = cert->CommonName();
  if (actual != cn) return Error::New(Sprintf("certificate '%s' has wrong CN '%s'", cn, actual));
  if (kind != LeafKind::kClient && !ValidateSubjectAltNames(*cert, sans)) {
    return Error::New(Sprintf("certificate '%s' contains wrong SANs", cn));
  }
  if (Error e = VerifyCertificate(*cert, opts)) {
    return Error::New(Sprintf("failed to verify certificate '%s': '%+v'", cn, e.Text()));
  }
  // The chain rule is content when one requested usage survives: with both requested, a leaf that
  // has only client auth still passes VerifyCertificate. This stricter test demands both on the
  // leaf itself.
  if (kind == LeafKind::kClientServer &&
      !CompareCertKeyUsage(*cert, {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth})) {
    return Error::New(Sprintf("certificate %s must be valid for both client and server auth", cn));
  }
  return {};
}

}  // namespace

// Null entries among roots and intermediates are skipped. Intermediates only help to build the
// path and give no trust; with no usable root the check fails.
Error VerifyCertificate(const Certificate& cert, const VerifyOptions& opts) {
  if (!cert) return Error::New("x509: no certificate to verify");
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx)
    return Error::New("x509: cannot set up verification: " + OpenSSLError());
  for (const Certificate& root : opts.roots) {
    if (root && X509_STORE_add_cert(store.get(), root.get()) != 1)
      ClearOpenSSLErrors();  // a repeated root
  }
  for (const Certificate& c : opts.intermediates) {
    if (c)
      sk_X509_push(untrusted.get(), c.get());  // borrowed: the stack is freed without its members
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), untrusted.get()) != 1) {
    return Error::New("x509: cannot set up verification: " + OpenSSLError());
  }
  // Read once, so that the check and a possible expiry message agree on the time.
  const lib::clock::SystemTime now = opts.current_time.value_or(lib::clock::DefaultClock().Now());
  // The time and host go in after X509_STORE_CTX_init, which sets up the context's parameters
  // afresh and would discard earlier settings.
  X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(now));
  if (opts.dns_name) {
    if (Error e = SetHost(X509_STORE_CTX_get0_param(ctx.get()), *opts.dns_name)) return e;
  }
  int ok;
  {
    std::lock_guard<std::mutex> lock(CheckMutex());
    ok = X509_verify_cert(ctx.get());
  }
  // The result code lives in the context, so emptying the thread's error queue loses nothing and
  // keeps stale entries out of later OpenSSLError texts.
  ClearOpenSSLErrors();
  if (ok != 1) return VerifyError(ctx.get(), now, opts);
  // No purpose is set on the context, so extended key usages are judged here, on the chain that
  // OpenSSL built.
  if (!ChainAllowsKeyUsages(X509_STORE_CTX_get0_chain(ctx.get()), opts.key_usages)) {
    return Error::New("x509: certificate specifies an incompatible key usage");
  }
  return {};
}

// X509_check_issued compares names and key identifiers but does not verify the signature, so
// X509_verify follows with the issuer's key. A CA remade under the same name can pass the first
// step and fail the second.
Error CheckIssuedBy(const Certificate& cert, const Certificate& issuer) {
  if (!cert || !issuer) return Error::New("x509: no certificate to check");
  int issued = 0;
  int signature = 0;
  {
    std::lock_guard<std::mutex> lock(CheckMutex());
    issued = X509_check_issued(issuer.get(), cert.get());
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    if (issued == X509_V_OK && key != nullptr) signature = X509_verify(cert.get(), key);
  }
  ClearOpenSSLErrors();
  if (issued != X509_V_OK) {
    return Error::New(std::string("x509: certificate is not issued by this CA: ") +
                      X509_verify_cert_error_string(issued));
  }
  // Also reached when the issuer's key cannot be read, as signature then stays 0; X509_verify may
  // return a negative value too, hence the comparison with 1.
  if (signature != 1) return Error::New("x509: certificate signed by unknown authority");
  return {};
}

// Reads the certificate together with its private key, so a pair whose key cannot be read fails
// before the chain is looked at.
Error Verify(const KeyPairRef& pair, const VerifyOptions& opts) {
  if (!pair) return Error::WithStack("keyPair is nil");
  auto tls = ReadTLSKeyPair(pair->cert, pair->priv);
  if (!tls) return Error::Wrap(tls.error(), "unable to read Certificate " + pair->name);
  return VerifyCertificate(tls->leaf, opts);
}

Error ValidateCA(const KeyPairRef& ca_pair, const VerifyOptions& opts) {
  auto cert = GetX509Certificate(ca_pair);
  if (!cert) return Error::New(Sprintf("failed to get certificate CA: '%+v'", cert.error().Text()));
  if (Error e = VerifyCertificate(*cert, opts))
    return Error::New(Sprintf("failed to verify certificate CA: '%+v'", e.Text()));
  return {};
}

// Looks for each usage literally: a certificate without extended usages, or with only the any
// usage, fails a non-empty request, although ChainAllowsKeyUsages would accept it.
bool CompareCertKeyUsage(const Certificate& cert, const std::vector<ExtKeyUsage>& usages) {
  if (usages.empty()) return true;
  const std::vector<ExtKeyUsage> have = cert.ExtKeyUsages();
  return std::all_of(usages.begin(), usages.end(),
                     [&](ExtKeyUsage u) { return Contains(have, u); });
}

Error ValidateServerAuthCertificate(const KeyPairRef& pair, const VerifyOptions& opts,
                                    const std::string& common_name,
                                    const std::vector<std::string>& sans) {
  return ValidateLeaf(LeafKind::kServer, pair, opts, common_name, sans);
}
Error ValidateClientAuthCertificate(const KeyPairRef& pair, const VerifyOptions& opts,
                                    const std::string& common_name) {
  return ValidateLeaf(LeafKind::kClient, pair, opts, common_name, kNoSANs);
}
Error ValidateClientServerAuthCertificate(const KeyPairRef& pair, const VerifyOptions& opts,
                                          const std::string& common_name,
                                          const std::vector<std::string>& sans) {
  return ValidateLeaf(LeafKind::kClientServer, pair, opts, common_name, sans);
}

Error ValidateKubeApiserver(const KeyPairRef& pair, const VerifyOptions& opts,
                            const std::vector<std::string>& sans) {
  return ValidateServerAuthCertificate(pair, opts, "kube-apiserver", sans);
}
// Uses the client-server kind, so the leaf must list both usages whatever opts.key_usages asks
// for.
Error ValidateEtcdServer(const KeyPairRef& pair, const VerifyOptions& opts,
                         const std::vector<std::string>& sans) {
  return ValidateClientServerAuthCertificate(pair, opts, "etcdserver", sans);
}
Error ValidateEtcdPeer(const KeyPairRef& pair, const VerifyOptions& opts,
                       const std::vector<std::string>& sans) {
  return ValidateServerAuthCertificate(pair, opts, "etcdpeer", sans);
}
Error ValidateKubeApiserverKubeletClient(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "kube-apiserver-kubelet-client");
}
Error ValidateAddonManager(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "addon-manager");
}
Error ValidateKubelet(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "kubelet");
}
Error ValidateKubecfg(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "kubecfg");
}
// The expected common name carries the "system:" prefix, because Kubernetes takes a client
// certificate's common name as the user name and its built-in role bindings use this form. The
// proxy and scheduler checks follow the same rule.
Error ValidateKubeControllerManager(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "system:kube-controller-manager");
}
Error ValidateKubeProxy(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "system:kube-proxy");
}
Error ValidateKubeScheduler(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "system:kube-scheduler");
}
Error ValidateEtcdClient(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "etcdclient");
}
Error ValidateFrontProxyClient(const KeyPairRef& pair, const VerifyOptions& opts) {
  return ValidateClientAuthCertificate(pair, opts, "front-proxy-client");
}

}  // namespace tolvo::gencert
