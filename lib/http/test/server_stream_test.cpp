// The TLS stream of a server connection over a real loopback connection, with a client of the
// test's own that chooses how its records are cut into writes, and the registry that reads what
// the stream tells it. Every wait is for a state: a stream operation's end, the flag the
// stream clears once it waits for the socket.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server_admission.h"
#include "lib/http/server_impl.h"
#include "lib/http/test/testcerts.h"
#include "testing/wait/wait.h"

namespace tolvo::lib::http::internal {
namespace {

// A TLS client over a blocking socket whose records go out only when Send() says, as many as
// it has made in one write.
class Client {
 public:
  explicit Client(uint16_t port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval patience{static_cast<time_t>(testwait::kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Its first flight; then, once the server's answer has come, its last one (kept until Send).
  bool Hello() {
    SSL_do_handshake(ssl_.get());
    return Send();
  }
  bool FinishHandshake() {
    char buf[16 << 10];
    while (SSL_do_handshake(ssl_.get()) != 1) {
      if (SSL_get_error(ssl_.get(), -1) != SSL_ERROR_WANT_READ) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(in_, buf, static_cast<int>(n));
    }
    return true;
  }
  // A record of its own, kept until Send.
  bool Record(const std::string& plain) {
    size_t n = 0;
    return SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &n) == 1 && n == plain.size();
  }
  // Everything made so far, in one write.
  bool Send() {
    char* p = nullptr;
    const long n = BIO_get_mem_data(out_, &p);
    const bool sent = n > 0 && ::send(fd_, p, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    (void)BIO_reset(out_);
    return sent;
  }

 private:
  ossl::SslCtxPtr ctx_;
  ossl::SslPtr ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// Runs a stream operation on the loop's thread; its outcome once it has ended.
template <typename T>
std::future<T> Spawn(asio::io_context& io, std::function<asio::awaitable<T>()> op) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> f = done->get_future();
  asio::co_spawn(
      io, [op, done]() -> asio::awaitable<void> { done->set_value(co_await op()); },
      asio::detached);
  return f;
}

bool Ends(std::future<error_code>& f) {
  return f.wait_for(testwait::kPatience) == std::future_status::ready;
}

// A client's request that comes with the last flight of its handshake, and a pipelined request
// behind one that has been answered, wait in the stream's buffers (OpenSSL's or its own), not
// in the socket: they count as delivered (Activity::Unread) while the loop has not taken them
// up, so that a newcomer at the cap does not take the place of a kept-alive connection whose
// next request is there, and once the stream waits for the socket again they count no more
// (the newcomer then does).
TEST(TLSStream, RequestsHeldInItsBuffersCountAsDelivered) {
  const testcerts::KeyPair cert = testcerts::MakeCA("server");
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()), 1);

  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Client client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.Connected());
  tcp::socket sock(io);
  acceptor.accept(sock);
  const int fd = sock.native_handle();
  auto unread_in_socket = [fd] {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  };

  // One place overall and no room over it: a newcomer takes the place of a provisional
  // connection that may go, or is refused.
  Registry registry({.max_total = 1, .max_per_client = 8, .max_provisional = 0});
  std::vector<std::string> closed;
  auto admitted = registry.Admit("10.0.0.1", [&] { closed.push_back("kept alive"); });
  ASSERT_TRUE(admitted);
  Activity& activity = *admitted->activity;
  std::shared_ptr<Stream> stream = NewTLSStream(std::move(sock), ctx.get());
  stream->WatchWrites(admitted->activity, std::chrono::seconds(0), {});
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  auto handshake = Spawn<error_code>(io, [stream] { return stream->Handshake(); });
  ASSERT_TRUE(client.Hello());
  ASSERT_TRUE(client.FinishHandshake());
  const std::string first = "GET /first HTTP/1.1\r\n\r\n", second = "GET /second HTTP/1.1\r\n\r\n";
  // The last flight and two requests, each a record of its own, in one write.
  ASSERT_TRUE(client.Record(first) && client.Record(second) && client.Send());
  ASSERT_TRUE(Ends(handshake));
  EXPECT_FALSE(handshake.get());
  EXPECT_EQ(unread_in_socket(), 0) << "the stream has taken the client's bytes up";
  EXPECT_TRUE(activity.Unread()) << "the requests sent with the handshake wait in the stream";

  // The first request read and answered (as the session does), the connection kept alive.
  const int64_t far = SteadyNanos() + 3600'000'000'000LL;
  activity.HandshakeDone(far);
  std::vector<char> room(16 << 10);
  auto read = [&] {
    return Spawn<std::pair<error_code, size_t>>(
        io, [stream, b = asio::buffer(room)] { return stream->ReadSome(b); });
  };
  auto got = read();
  ASSERT_EQ(got.wait_for(testwait::kPatience), std::future_status::ready);
  auto [ec, n] = got.get();
  ASSERT_FALSE(ec);
  EXPECT_EQ(std::string(room.data(), n), first);
  activity.HeadBegun();
  activity.HeadComplete();
  activity.Answered(SteadyNanos(), far);
  EXPECT_TRUE(activity.Unread()) << "the pipelined request waits in the stream";
  EXPECT_FALSE(registry.Admit("10.0.0.2", [&] { closed.push_back("newcomer"); }))
      << "nobody may make room";
  EXPECT_TRUE(closed.empty());

  // The second request taken up, and the stream waiting for the socket again: the kept-alive
  // connection holds nothing of its client's, and a newcomer takes its place.
  got = read();
  ASSERT_EQ(got.wait_for(testwait::kPatience), std::future_status::ready);
  std::tie(ec, n) = got.get();
  ASSERT_FALSE(ec);
  EXPECT_EQ(std::string(room.data(), n), second);
  activity.HeadBegun(far, SteadyNanos());
  activity.HeadComplete();
  activity.Answered(SteadyNanos(), far);
  auto waiting = read();
  EXPECT_TRUE(testwait::WaitUntil([&] { return !activity.Unread(); }));
  EXPECT_TRUE(registry.Admit("10.0.0.3", [] {}));
  EXPECT_EQ(closed, std::vector<std::string>{"kept alive"});

  // The client goes: the read waiting ends.
  client.Close();
  EXPECT_EQ(waiting.wait_for(testwait::kPatience), std::future_status::ready);
  guard.reset();
  loop.join();
}

}  // namespace
}  // namespace tolvo::lib::http::internal
