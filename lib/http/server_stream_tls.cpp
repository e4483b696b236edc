// The TLS stream of a server connection (see internal::Stream): OpenSSL writes to the socket
// itself and reads from a buffer that the event loop fills. The socket is non-blocking. A write
// that cannot finish yet waits for the socket to take more. A large write's records are
// gathered a few at a time and handed to the socket together: one send() (and one wake-up of
// the reader) for several records instead of one each. A read that finds the buffer empty
// has the event loop read the socket; when nothing has arrived, that read waits for the
// socket's next readiness without re-arming the descriptor (a bare wait for readiness costs an
// epoll_ctl() call every time). Bytes of the client that the buffers hold once a handshake or a
// read returns (a request sent with the handshake's last flight, a pipelined one) are told to
// the registry as delivered (Activity::HoldsBytes) until the stream waits for the socket again.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

// What the event loop read from the socket and OpenSSL has not taken yet.
struct Input {
  static constexpr size_t kSize = 16 << 10;  // a whole record's worth in one read
  std::unique_ptr<char[]> bytes;             // made on the first read (uninitialised: an idle
                                             // connection's pages stay untouched)
  size_t begin = 0;
  size_t end = 0;
  bool eof = false;  // the peer closed its side
};

// The records of a large write that the socket has not taken yet (see TLSStream::Write).
// Only while `gathering`: every other write of OpenSSL (the handshake, alerts, a small reply)
// goes to the socket at once.
struct Output {
  // Four full records: a quarter of the sends that a send for each record makes, and a bounded
  // hold per write under way (made for the write, freed after it).
  static constexpr size_t kSize = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);
  std::unique_ptr<char[]> bytes;
  size_t begin = 0;
  size_t end = 0;
  bool gathering = false;
  bool answered = false;  // bytes have gone to the socket (in a handshake: the server's flight)
};

// The connection's buffers, which its BIO points at.
struct Buffers {
  Input in;
  Output out;
};

// The socket BIO, but with send(MSG_NOSIGNAL): a write to a peer that has gone must fail,
// not raise SIGPIPE. While a large write gathers its records, they are kept in Output until
// it is full (the stream then sends them, and OpenSSL tries the record again).
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  Output& out = static_cast<Buffers*>(BIO_get_data(b))->out;
  const auto size = static_cast<size_t>(len);
  if (out.gathering && size <= Output::kSize) {
    if (out.end + size > Output::kSize) {
      BIO_set_retry_write(b);
      return -1;
    }
    std::memcpy(out.bytes.get() + out.end, data, size);
    out.end += size;
    return len;
  }
  const ssize_t n = ::send(BIO_get_fd(b, nullptr), data, size, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  out.answered = true;
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  Input* in = &static_cast<Buffers*>(BIO_get_data(b))->in;
  if (in->begin == in->end) {
    if (in->eof) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    BIO_set_retry_read(b);  // the stream reads the socket, then OpenSSL tries again
    return -1;
  }
  const size_t n = std::min(static_cast<size_t>(len), in->end - in->begin);
  std::memcpy(data, in->bytes.get() + in->begin, n);
  in->begin += n;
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

// Empties the thread's OpenSSL error queue, as an operation whose failure SSL_get_error() is to
// explain requires. It is nearly always empty already (a failed operation's errors are
// cleared at once), and looking costs far less than clearing every slot.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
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
    BIO_set_data(bio, &io_);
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
      ClearErrors();
      const int r = SSL_do_handshake(ssl_.get());
      if (r == 1) {
        // The client's request may have come with its last flight: it waits in the buffers.
        if (Buffered()) HoldsBytes();
        co_return error_code{};
      }
      if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
        ClearErrors();
        // Its flight sent, the server waits for the client's next (only the first does anything).
        if (io_.out.answered) HandshakeAnswered();
        if (error_code ec = co_await FillInTurn(); ec) co_return ec;
        continue;
      }
      if (error_code ec = co_await Retry(r); ec) co_return ec;
    }
  }

  asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    Pending op(*this);
    if (op.Expired()) co_return std::pair{Outcome({}), size_t{0}};
    for (;;) {
      size_t n = 0;
      ClearErrors();
      const int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
      if (r == 1) {
        // A next record (a pipelined request) waits in the buffers until the session asks.
        if (Buffered()) HoldsBytes();
        co_return std::pair{error_code{}, n};
      }
      // The usual wait, for the socket's next bytes, is made here rather than in Retry: every
      // request reads, and each coroutine on the way costs a frame.
      if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
        ClearErrors();
        Drained();
        auto [ec, got] = co_await socket_.async_read_some(InputRoom(), kDirect);
        if (error_code filled = Filled(ec, got); filled) co_return std::pair{filled, size_t{0}};
        continue;
      }
      if (error_code ec = co_await Retry(r); ec) co_return std::pair{ec, size_t{0}};
    }
  }

  bool Buffered() const override {
    return io_.in.begin < io_.in.end || (ssl_ && SSL_has_pending(ssl_.get()) == 1);
  }

  asio::awaitable<error_code> Write(asio::const_buffer b) override {
    Writing w(*this);
    Pending op(*this);
    if (op.Expired()) co_return Outcome({});
    const char* data = static_cast<const char*>(b.data());
    size_t left = b.size();
    // More than a record: its records are gathered (each call below makes one, partial writes
    // being on) and sent several at once.
    Gathering gathering(*this, left > SSL3_RT_MAX_PLAIN_LENGTH);
    while (left > 0) {
      size_t n = 0;
      ClearErrors();
      const int r = SSL_write_ex(ssl_.get(), data, left, &n);
      if (r == 1) {
        data += n;
        left -= n;
        if (left > 0 && !gathering.on) Progress();
        continue;
      }
      // The gathered records fill the room: they go to the socket, then the record OpenSSL
      // holds is tried again.
      if (gathering.on && io_.out.end > io_.out.begin &&
          SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_WRITE) {
        ClearErrors();
        if (error_code ec = co_await Flush(); ec) co_return ec;
        continue;
      }
      if (error_code ec = co_await Retry(r); ec) co_return ec;
    }
    if (gathering.on) {
      if (error_code ec = co_await Flush(); ec) co_return ec;
    }
    co_return error_code{};
  }

 protected:
  // OpenSSL writes to the descriptor itself: once the socket is closed, a handshake or a write
  // resumed with bytes it had read (its completion queued before the close) would send them to
  // whichever connection has been given the same descriptor number since. Its writes fail.
  void Closed() override {
    if (ssl_) BIO_set_fd(SSL_get_wbio(ssl_.get()), -1, BIO_NOCLOSE);
  }

 private:
  // Gathers the records of one large write while it lives (the room is made for it and freed
  // after it: an idle or small-reply connection holds none).
  struct Gathering {
    Gathering(TLSStream& s, bool large) : s_(s), on(large && s.ssl_) {
      if (!on) return;
      s_.io_.out.bytes.reset(new char[Output::kSize]);
      s_.io_.out.begin = s_.io_.out.end = 0;
      s_.io_.out.gathering = true;
    }
    ~Gathering() {
      if (!on) return;
      s_.io_.out = Output{};
    }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

   private:
    TLSStream& s_;

   public:
    const bool on;
  };

  // Sends the gathered records, waiting for the socket to take them; each send that takes
  // bytes is the write's progress. Through the BIO's descriptor: once the socket is closed it
  // is -1 (see Closed), and the send fails.
  asio::awaitable<error_code> Flush() {
    Output& out = io_.out;
    const int fd = static_cast<int>(BIO_get_fd(SSL_get_wbio(ssl_.get()), nullptr));
    while (out.end > out.begin) {
      const ssize_t n = ::send(fd, out.bytes.get() + out.begin, out.end - out.begin, MSG_NOSIGNAL);
      if (n >= 0) {
        out.begin += static_cast<size_t>(n);
        Progress();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Outcome(asio::error::connection_reset);
      if (error_code ec = co_await Wait(tcp::socket::wait_write); ec) co_return ec;
    }
    out.begin = out.end = 0;
    co_return error_code{};
  }

  // After a call that returned r: waits for what OpenSSL needs before the call can be made
  // again, or the error that ends the operation.
  asio::awaitable<error_code> Retry(int r) {
    const int err = SSL_get_error(ssl_.get(), r);
    ClearErrors();
    if (err == SSL_ERROR_WANT_READ) co_return co_await Fill();
    if (err == SSL_ERROR_WANT_WRITE) co_return co_await Wait(tcp::socket::wait_write);
    if (err == SSL_ERROR_ZERO_RETURN) co_return Outcome(asio::error::eof);
    co_return Outcome(asio::error::connection_reset);
  }

  // Reads what the socket holds into the input (which OpenSSL has emptied), waiting for it when it
  // holds nothing yet. The end of the peer's stream is OpenSSL's to see.
  asio::awaitable<error_code> Fill() {
    Drained();
    auto [ec, n] = co_await socket_.async_read_some(InputRoom(), kDirect);
    co_return Filled(ec, n);
  }
  // Fill, but the socket is read only once this connection's turn on its loop has come: until
  // then the client's bytes stay in the socket, where the registry sees that they came
  // (Activity::Unread), rather than in a read done by the event loop and queued behind the
  // other connections' work. For the handshake, whose wait for readiness is one of a few.
  asio::awaitable<error_code> FillInTurn() {
    for (;;) {
      const asio::mutable_buffer room = InputRoom();
      const ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) co_return Filled({}, static_cast<size_t>(n));
      if (n == 0) co_return Filled(asio::error::eof, 0);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return Filled(error_code(errno, asio::error::get_system_category()), 0);
      Drained();
      if (error_code ec = co_await Wait(tcp::socket::wait_read); ec) co_return ec;
    }
  }
  // Where a read of the socket puts its bytes: all of the input.
  asio::mutable_buffer InputRoom() {
    Input& in = io_.in;
    if (!in.bytes) in.bytes.reset(new char[Input::kSize]);
    return asio::buffer(in.bytes.get(), Input::kSize);
  }
  // Takes the outcome of a read into the input.
  error_code Filled(error_code ec, size_t n) {
    Input& in = io_.in;
    if (ec == asio::error::eof) {
      in.eof = true;
      return Outcome({});
    }
    if (ec) return Outcome(ec);
    if (n > 0) Heard();
    in.begin = 0;
    in.end = n;
    return Outcome({});
  }

  Buffers io_;  // before ssl_: the BIO that points at it goes first
  ossl::SslPtr ssl_;
};

}  // namespace

std::shared_ptr<Stream> NewTLSStream(tcp::socket s, SSL_CTX* ctx) {
  return std::make_shared<TLSStream>(std::move(s), ctx);
}

}  // namespace tolvo::lib::http::internal
