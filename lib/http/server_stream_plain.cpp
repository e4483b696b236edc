// The plain TCP stream of a server connection (see internal::Stream).
#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

class PlainStream final : public Stream {
 public:
  explicit PlainStream(tcp::socket s) : stream_(std::move(s)) {}
  asio::awaitable<error_code> Handshake() override { co_return error_code{}; }
  asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await stream_.async_read_some(b, kTuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> Write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(stream_, b, kTuple);
    co_return ec;
  }
  beast::tcp_stream& Lowest() override { return stream_; }

 private:
  beast::tcp_stream stream_;
};

}  // namespace

std::shared_ptr<Stream> NewPlainStream(tcp::socket s) {
  return std::make_shared<PlainStream>(std::move(s));
}

}  // namespace tolvo::lib::http::internal
