// Owners of OpenSSL handles for the module's sources (not part of the public interface).
//
// Every handle the module creates is held by one of these from the moment it is made, so no
// path frees anything by hand. The last OpenSSL error queue entry is read with OpenSSLError,
// which also clears the queue so that a later call does not report a stale entry.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

namespace tolvo::gencert::detail {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

inline void FreeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
inline void FreeObjects(STACK_OF(ASN1_OBJECT) * s) { sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free); }
inline void FreeOpenSSLString(char* s) { OPENSSL_free(s); }
inline void FreeOpenSSLBytes(unsigned char* s) { OPENSSL_free(s); }
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Asn1OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using ExtKeyUsagePtr = std::unique_ptr<STACK_OF(ASN1_OBJECT), Deleter<STACK_OF(ASN1_OBJECT), FreeObjects>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeGeneralNames>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>>;
using OpenSSLStringPtr = std::unique_ptr<char, Deleter<char, FreeOpenSSLString>>;
using OpenSSLBytesPtr = std::unique_ptr<unsigned char, Deleter<unsigned char, FreeOpenSSLBytes>>;

// A read-only memory BIO over the bytes (which must outlive it).
BioPtr MemoryReader(std::string_view data);
// The bytes written to a memory BIO so far.
std::string MemoryContents(BIO* bio);

// The reason text of the last OpenSSL error queue entry ("unknown error" when the queue is
// empty); clears the queue.
std::string OpenSSLError();
// Clears the OpenSSL error queue.
void ClearOpenSSLErrors();

}  // namespace tolvo::gencert::detail
