// OpenSSL helpers for the module's sources (not part of the public interface).
//
// Every handle the module creates is held by an owner of lib/ossl from the moment it is made, so
// no path frees anything by hand. The last OpenSSL error queue entry is read with OpenSSLError,
// which also clears the queue so that a later call does not report a stale entry.
#pragma once

#include <string>
#include <string_view>

#include "lib/ossl/ossl.h"

namespace tolvo::gencert::detail {

// The owners of every handle the module makes (lib/ossl), by their plain names here.
using namespace ::tolvo::lib::ossl;
using X509PubkeyPtr = Owner<X509_PUBKEY, X509_PUBKEY_free>;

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
