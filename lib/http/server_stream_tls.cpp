// The TLS stream of a server connection (see internal::Stream).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

class TLSStream final : public Stream {
 public:
  TLSStream(tcp::socket s, asio::ssl::context& ctx) : stream_(std::move(s), ctx) {}
  asio::awaitable<error_code> Handshake() override {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    co_return ec;
  }
  asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await stream_.async_read_some(b, kTuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> Write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(stream_, b, kTuple);
    co_return ec;
  }
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(stream_); }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

std::shared_ptr<Stream> NewTLSStream(tcp::socket s, asio::ssl::context& ctx) {
  return std::make_shared<TLSStream>(std::move(s), ctx);
}

}  // namespace tolvo::lib::http::internal
