// For tests: a client's first flight of a TLS handshake (its ClientHello), made with OpenSSL
// and never followed by the rest: what a crowd that leaves its handshakes half done sends.
// Link OpenSSL::SSL.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace tolvo::rawhttp {

// The bytes of the ClientHello; empty when OpenSSL could not make one.
inline std::string ClientHello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return "";
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return "";
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());  // wants the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

}  // namespace tolvo::rawhttp
