// Shared by the client and server sources; not part of the public interface.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/ossl/ossl.h"

namespace tolvo::lib::http::internal {

using X509Ptr = ossl::X509Ptr;

// Every certificate of a PEM text (an error for a bad block or none at all).
Result<std::vector<X509Ptr>> ParsePEMCertificates(std::string_view pem);

// The last OpenSSL error queue entry as text (and clears the queue).
std::string OpenSSLError();

// Does the chain (leaf first) allow server authentication by its extended key usages? A
// certificate without the extension allows every use.
bool ChainAllowsServerAuth(STACK_OF(X509) * chain);

// A certificate verification callback for SSL_CTX_set_cert_verify_callback: the chain against
// the context's store at the current time for any purpose, then the extended key usages.
int VerifyChainCallback(X509_STORE_CTX* ctx, void* arg);

// Loads a PEM certificate chain (leaf first) and key into a server or client context.
Error UseCertificateChain(SSL_CTX* ctx, std::string_view chain_pem, std::string_view key_pem);

}  // namespace tolvo::lib::http::internal
