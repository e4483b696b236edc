// The connection of the HTTPS server (see server_session.h).
#include <boost/asio/ssl.hpp>

#include "lib/http/server_session.h"

namespace tolvo::lib::http {

template asio::awaitable<void> Server::Impl::Session<internal::TLSConn>(
    std::shared_ptr<internal::TLSConn>, std::shared_ptr<internal::Activity>);

}  // namespace tolvo::lib::http
