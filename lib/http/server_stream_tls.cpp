// The TLS stream of a server connection (see internal::Stream): OpenSSL over the socket itself,
// without a buffer pair between them. The socket is non-blocking; an operation that OpenSSL
// cannot finish yet waits for the socket to become ready and tries again.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

// The socket BIO, but with send(MSG_NOSIGNAL): a write to a peer that has gone must fail,
// not raise SIGPIPE.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  if (n == 0 && len > 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int BioPuts(BIO* b, const char* s) { return BioWrite(b, s, static_cast<int>(std::strlen(s))); }

// BIO_s_socket's methods but for reading and writing (its control calls hold the descriptor).
const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "tolvo socket");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

class TLSStream final : public Stream {
 public:
  TLSStream(tcp::socket s, SSL_CTX* ctx) : Stream(std::move(s)), ssl_(SSL_new(ctx)) {
    error_code ec;
    socket_.native_non_blocking(true, ec);
    if (!ssl_ || ec) return;
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr) {
      ssl_.reset();
      return;
    }
    BIO_set_fd(bio, socket_.native_handle(), BIO_NOCLOSE);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whatever the socket holds in one read, not a record's header and then its rest.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_accept_state(ssl_.get());
  }

  asio::awaitable<error_code> Handshake() override {
    if (!ssl_) co_return error_code(asio::error::no_memory);
    Pending op(*this);
    if (op.Expired()) co_return Outcome({});
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_.get());
      if (r == 1) co_return error_code{};
      if (error_code ec = co_await Retry(r); ec) co_return ec;
    }
  }

  asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    Pending op(*this);
    if (op.Expired()) co_return std::pair{Outcome({}), size_t{0}};
    for (;;) {
      size_t n = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
      if (r == 1) co_return std::pair{error_code{}, n};
      if (error_code ec = co_await Retry(r); ec) co_return std::pair{ec, size_t{0}};
    }
  }

  asio::awaitable<error_code> Write(asio::const_buffer b) override {
    Pending op(*this);
    if (op.Expired()) co_return Outcome({});
    const char* data = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      size_t n = 0;
      ERR_clear_error();
      const int r = SSL_write_ex(ssl_.get(), data, left, &n);
      if (r == 1) {
        data += n;
        left -= n;
        continue;
      }
      if (error_code ec = co_await Retry(r); ec) co_return ec;
    }
    co_return error_code{};
  }

 private:
  // After a call that returned r: waits for what OpenSSL needs before the call can be made
  // again, or the error that ends the operation.
  asio::awaitable<error_code> Retry(int r) {
    const int err = SSL_get_error(ssl_.get(), r);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) co_return co_await Wait(tcp::socket::wait_read);
    if (err == SSL_ERROR_WANT_WRITE) co_return co_await Wait(tcp::socket::wait_write);
    if (err == SSL_ERROR_ZERO_RETURN) co_return Outcome(asio::error::eof);
    co_return Outcome(asio::error::connection_reset);
  }

  ossl::SslPtr ssl_;
};

}  // namespace

std::shared_ptr<Stream> NewTLSStream(tcp::socket s, SSL_CTX* ctx) {
  return std::make_shared<TLSStream>(std::move(s), ctx);
}

}  // namespace tolvo::lib::http::internal
