// The connection of the plain HTTP server (see server_session.h).
#include "lib/http/server_session.h"

namespace tolvo::lib::http {

template asio::awaitable<void> Server::Impl::Session<internal::PlainConn>(
    std::shared_ptr<internal::PlainConn>, std::shared_ptr<internal::Activity>);

}  // namespace tolvo::lib::http
