// The TLS stream of a server connection (see internal::Stream).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

class TLSStream final : public AsioStream<beast::ssl_stream<beast::tcp_stream>> {
 public:
  TLSStream(tcp::socket s, asio::ssl::context& ctx) : AsioStream(std::move(s), ctx) {
    // Asio has OpenSSL give back a connection's record buffers whenever they are empty, that
    // is after every record: two allocations and frees of 16 KiB and more per request.
    SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }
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
