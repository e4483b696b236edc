// The plain TCP stream of a server connection (see internal::Stream).
#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

namespace {

class PlainStream final : public AsioStream<beast::tcp_stream> {
 public:
  explicit PlainStream(tcp::socket s) : AsioStream(std::move(s)) {}
  asio::awaitable<error_code> Handshake() override { co_return error_code{}; }
  beast::tcp_stream& Lowest() override { return stream_; }
};

}  // namespace

std::shared_ptr<Stream> NewPlainStream(tcp::socket s) {
  return std::make_shared<PlainStream>(std::move(s));
}

}  // namespace tolvo::lib::http::internal
