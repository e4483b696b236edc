// Owners of OpenSSL handles: each handle is held by one of these from the moment it is made,
// so that no path frees anything by hand.
//
//   ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
//   ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
//   if (!key) return ...;  // both freed on every path out
//
// Each owner is a lib/handle owner (a std::unique_ptr; a null handle is never freed). The
// owners of libssl's handles are in ssl.h, so that a target using only libcrypto does not need
// libssl. Like the handles, an owner is not thread-safe; OpenSSL says which handles may be
// shared once made.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/handle/handle.h"

namespace tolvo::lib::ossl {

using handle::Owner;

namespace detail {
inline void FreeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
inline void FreeObjects(STACK_OF(ASN1_OBJECT) * s) { sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free); }
inline void FreeString(char* s) { OPENSSL_free(s); }
inline void FreeBytes(unsigned char* s) { OPENSSL_free(s); }
// The stack only, not the certificates on it (they have owners of their own).
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }
}  // namespace detail

// BIO_free_all: a chain of BIOs goes with its head.
using BioPtr = Owner<BIO, BIO_free_all>;
using X509Ptr = Owner<X509, X509_free>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using X509ExtPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using X509StorePtr = Owner<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Owner<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509StackPtr = Owner<STACK_OF(X509), detail::FreeX509Stack>;
using PkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using DecoderCtxPtr = Owner<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtxPtr = Owner<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using Asn1IntegerPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;
using Asn1OctetPtr = Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1BitStringPtr = Owner<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraintsPtr = Owner<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using AuthorityKeyIdPtr = Owner<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using ExtKeyUsagePtr = Owner<STACK_OF(ASN1_OBJECT), detail::FreeObjects>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, detail::FreeGeneralNames>;
using GeneralNamePtr = Owner<GENERAL_NAME, GENERAL_NAME_free>;
// Text and bytes OpenSSL allocated for the caller (PEM_read_bio, i2d_* with a null buffer).
using StringPtr = Owner<char, detail::FreeString>;
using BytesPtr = Owner<unsigned char, detail::FreeBytes>;

}  // namespace tolvo::lib::ossl
