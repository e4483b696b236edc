// Owners of libssl's handles (link OpenSSL::SSL), as ossl.h has them for libcrypto's.
#pragma once

#include <openssl/ssl.h>

#include "lib/ossl/ossl.h"

namespace tolvo::lib::ossl {

using SslCtxPtr = Owner<SSL_CTX, SSL_CTX_free>;
// SSL_free also frees the BIOs the connection was given (SSL_set_fd, SSL_set_bio).
using SslPtr = Owner<SSL, SSL_free>;

}  // namespace tolvo::lib::ossl
