// The TLS stream of a server connection (see internal::Stream).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

class TLSStream final : public AsioStream<beast::ssl_stream<beast::tcp_stream>> {
 public:
  TLSStream(tcp::socket s, asio::ssl::context& ctx) : AsioStream(std::move(s), ctx) {}
  asio::awaitable<error_code> Handshake() override {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    co_return ec;
  }
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(stream_); }
};

}  // namespace

std::shared_ptr<Stream> NewTLSStream(tcp::socket s, asio::ssl::context& ctx) {
  return std::make_shared<TLSStream>(std::move(s), ctx);
}

}  // namespace tolvo::lib::http::internal
