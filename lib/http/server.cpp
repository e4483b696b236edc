// The HTTP server (see http.h for what it guarantees): the listener, its accept loop and the
// serving threads. Every connection is one coroutine on the event loop of one I/O thread
// (internal::Connection, server_connection.h); the parts that need no Boost are in
// server_parts.cpp.
//
// Boost.Beast and Boost.Asio stay inside the server's own sources: they are heavy to compile.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/http/internal.h"
#include "lib/http/server_impl.h"

namespace tolvo::lib::http {

namespace internal {

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

namespace {

// The ALPN choice: "http/1.1" when the client offers it; a client that offers only other
// protocols is refused.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr std::string_view kProto = "http/1.1";
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kProto) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace
}  // namespace internal

// Registers a new connection and starts its session, or closes it when the registry refuses it.
static void StartSession(const std::shared_ptr<Server::Impl>& self,
                         std::shared_ptr<internal::Stream> c, const std::string& client,
                         size_t loop) {
  // The registry closes a connection it picks to make room on the connection's own executor.
  std::weak_ptr<internal::Stream> weak = c;
  auto admitted = self->conns->Admit(
      client,
      [weak] {
        if (auto open = weak.lock()) asio::post(open->Executor(), [open] { open->CloseSocket(); });
      },
      [weak] {
        if (auto open = weak.lock()) asio::post(open->Executor(), [open] { open->Nudge(); });
      });
  if (!admitted) {
    c->CloseSocket();
    return;
  }
  self->loop_open[loop].fetch_add(1, std::memory_order_relaxed);
  auto done = [self, id = admitted->id, loop](std::exception_ptr) {
    self->loop_open[loop].fetch_sub(1, std::memory_order_relaxed);
    self->conns->Release(id);
    if (self->opts.trim_memory_when_idle) self->TrimWhenIdle();
  };
  auto exec = c->Executor();
  asio::co_spawn(exec, self->Session(std::move(c), std::move(admitted->activity)), done);
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto self = shared_from_this();
  // As many wait to be registered as may be open: a burst that the kernel's queue would have
  // kept is kept here too, in an order of the server's own.
  internal::Arrivals arrivals(opts.max_connections);
  std::unordered_map<uint64_t, Taken> taken;
  error_code ec;
  acceptor.non_blocking(true, ec);
  for (;;) {
    if (arrivals.Size() == 0) {
      auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, internal::kTuple);
      if (!acceptor.is_open() || Stopping()) break;
      if (wec) {
        {
          std::lock_guard lk(mu);
          accept_error = wec.message();
        }
        Log("http: accept failed on " + addr + ": " + wec.message());
        break;
      }
    } else {
      // Stop's close of the listener comes in between two registrations.
      co_await asio::post(accept_strand, asio::use_awaitable);
      if (!acceptor.is_open() || Stopping()) break;
    }
    // Whatever came meanwhile is taken first: a connection that came last may go first.
    if (!co_await TakeWaiting(arrivals, taken)) break;
    const std::vector<std::string_view> clients = arrivals.Clients();
    const std::optional<uint64_t> next = arrivals.Next(conns->Holding(clients));
    // Still counted here until the registry has it: a reader sees it in one count or both,
    // never in neither.
    unregistered.store(arrivals.Size() + (next ? 1 : 0), std::memory_order_relaxed);
    if (!next) continue;
    auto node = taken.extract(*next);
    Taken& t = node.mapped();
    const size_t index = PickLoop();
    asio::io_context& loop = index == 0 ? ioc : *more_iocs[index - 1];
    tcp::socket sock(loop);
    sock.assign(t.peer.protocol(), t.fd, ec);
    if (ec) {
      ::close(t.fd);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    StartSession(self,
                 tls ? internal::NewTLSStream(std::move(sock), ssl.get())
                     : internal::NewPlainStream(std::move(sock)),
                 t.client, index);
    unregistered.store(arrivals.Size(), std::memory_order_relaxed);
  }
  for (auto& [id, t] : taken) ::close(t.fd);
  unregistered.store(0, std::memory_order_relaxed);
  error_code ignored;
  acceptor.close(ignored);
  // The listener is gone: close every connection too, so that serving ends.
  {
    std::lock_guard lk(mu);
    stopped = true;
  }
  for (auto& close : conns->StopAll()) close();
  // Each loop ends once its connections have.
  for (auto& g : keep_running) g.reset();
}

asio::awaitable<bool> Server::Impl::TakeWaiting(internal::Arrivals& arrivals,
                                                std::unordered_map<uint64_t, Taken>& taken) {
  // At most this many at once: a flood that never ends still lets the loop register some.
  constexpr size_t kTakeAtOnce = 64;
  for (size_t i = 0; i < kTakeAtOnce; ++i) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) co_return true;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for a moment: wait a little instead of spinning.
        asio::steady_timer backoff(accept_strand, std::chrono::milliseconds(50));
        co_await backoff.async_wait(internal::kTuple);
        co_return true;
      }
      {
        std::lock_guard lk(mu);
        accept_error = std::strerror(err);
      }
      Log("http: accept failed on " + addr + ": " + std::strerror(err));
      co_return false;
    }
    Taken t{fd, {}, {}};
    if (len > t.peer.capacity()) {
      ::close(fd);
      continue;
    }
    std::memcpy(t.peer.data(), &from, len);
    t.peer.resize(len);
    t.client = internal::AddressText(t.peer.address());
    const uint64_t id = arrivals.Add(t.client);
    taken.emplace(id, std::move(t));
    // Past the bound, one is refused before anything of it is read.
    while (const std::optional<uint64_t> refused = arrivals.Shed()) {
      auto it = taken.find(*refused);
      ::close(it->second.fd);
      taken.erase(it);
    }
    unregistered.store(arrivals.Size(), std::memory_order_relaxed);
  }
  co_return true;
}

size_t Server::Impl::PickLoop() {
  const size_t loops = more_iocs.size() + 1;
  size_t best = next_loop % loops;
  size_t fewest = loop_open[best].load(std::memory_order_relaxed);
  for (size_t i = 1; i < loops; ++i) {
    const size_t at = (next_loop + i) % loops;
    const size_t open = loop_open[at].load(std::memory_order_relaxed);
    if (open < fewest) {
      best = at;
      fewest = open;
    }
  }
  next_loop = best + 1;
  return best;
}

void Server::Impl::TrimWhenIdle() {
  if (conns->Open() != 0) return;
  const int64_t now = internal::SteadyNanos();
  int64_t last = last_trim_ns.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  if (!last_trim_ns.compare_exchange_strong(last, now)) return;
  ::malloc_trim(0);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::shared_ptr<Server>> Server::Listen(const ServerOptions& options, Handler handler,
                                               HeadCheck head_check, InlineHandler inline_handler) {
  auto impl = std::make_shared<Impl>();
  impl->opts = options;
  if (impl->opts.threads == 0) impl->opts.threads = 1;
  if (impl->opts.io_threads == 0) impl->opts.io_threads = 1;
  if (impl->opts.keep_alive_max_count == 0) impl->opts.keep_alive_max_count = 1;
  impl->conns.emplace(internal::Limits{
      .max_total = impl->opts.max_connections,
      .max_per_client = impl->opts.max_connections_per_client,
      .max_provisional = impl->opts.max_provisional_connections,
      .max_handshakes = impl->opts.max_handshakes,
      .stall_grace = impl->opts.stalled_write_grace,
      .delivery_bound = impl->opts.delivery_bound,
  });
  impl->reply_slots.emplace(impl->opts.max_requests_in_flight_per_key);
  impl->bodies.emplace(impl->opts.max_bodies_in_flight_bytes,
                       impl->opts.max_bodies_in_flight_bytes_per_key);
  impl->replies.emplace(impl->opts.max_replies_in_flight_bytes, 0);
  impl->handler = std::move(handler);
  impl->head_check = std::move(head_check);
  impl->inline_handler = std::move(inline_handler);

  const bool want_tls = !options.cert_chain_pem.empty() || !options.key_pem.empty();
  if (want_tls) {
    if (options.cert_chain_pem.empty() || options.key_pem.empty()) {
      return Fail(Error::New("tls: a server needs both its certificate chain and its key"));
    }
    impl->ssl.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl->ssl) return Fail(Error::New("tls: cannot make a TLS context"));
    SSL_CTX* ctx = impl->ssl.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No session cache in the server: every handshake would leave its session in it (a flood
    // of a thousand connections, about a megabyte kept for minutes). Clients resume through
    // tickets, which the server does not keep.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (Error e = internal::UseCertificateChain(ctx, options.cert_chain_pem, options.key_pem); e)
      return Fail(e);
    if (!options.client_ca_pem.empty()) {
      auto roots = internal::ParsePEMCertificates(options.client_ca_pem);
      if (!roots) return Fail(Error::Wrap(roots.error(), "tls: bad client root certificates"));
      X509_STORE* store = X509_STORE_new();
      for (auto& r : *roots) X509_STORE_add_cert(store, r.get());
      SSL_CTX_set_cert_store(ctx, store);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL_CTX_set_alpn_select_cb(ctx, internal::SelectALPN, nullptr);
    impl->tls = true;
  }

  const std::string host = options.bind_address;
  std::string shown = host + ":" + std::to_string(options.port);
  if (host.find(':') != std::string::npos) shown = "[" + host + "]:" + std::to_string(options.port);
  auto open = [&](const asio::ip::address& a, error_code& ec) {
    tcp::endpoint ep(a, static_cast<unsigned short>(options.port));
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return;
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (a.is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      impl->acceptor.close(ignored);
    }
  };
  error_code ec;
  if (host.empty()) {
    open(asio::ip::address_v6::any(), ec);
    if (ec) {
      error_code v4;
      open(asio::ip::address_v4::any(), v4);
      if (!v4) ec = {};
    }
  } else {
    error_code parse_ec;
    auto a = asio::ip::make_address(host, parse_ec);
    if (parse_ec) {
      // A host name: the first address it resolves to.
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(host, "", parse_ec);
      if (parse_ec || results.empty()) {
        return Fail(Error::New("listen tcp " + shown + ": lookup " + host + ": " +
                               (parse_ec ? parse_ec.message() : std::string("no such host"))));
      }
      a = results.begin()->endpoint().address();
    }
    open(a, ec);
  }
  if (ec) return Fail(Error::New("listen tcp " + shown + ": bind: " + std::strerror(ec.value())));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(Error::New("listen tcp " + shown + ": " + ec.message()));
  impl->port = local.port();
  const auto la = local.address();
  impl->addr = la.is_v6() ? "[" + la.to_string() + "]:" + std::to_string(impl->port)
                          : la.to_string() + ":" + std::to_string(impl->port);
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }
bool Server::TLS() const { return impl_->tls; }

size_t Server::OpenConnections() const {
  return impl_->unregistered.load(std::memory_order_relaxed) + impl_->conns->Open();
}
size_t Server::ProvisionalConnections() const { return impl_->conns->Provisional(); }
size_t Server::RequestsInFlight(const std::string& key) const {
  return impl_->reply_slots->Held(key);
}
size_t Server::RequestsInFlight(const std::string& key, const std::string& address) const {
  return impl_->reply_slots->Held(key, address);
}
size_t Server::HeldConnections() const {
  return impl_->unregistered.load(std::memory_order_relaxed) + impl_->conns->Held();
}
size_t Server::RequestsWaiting() const { return impl_->reply_slots->Waiting(); }

Error Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    if (impl->stopped || impl->state != Impl::kIdle) {
      return impl->stopped ? ErrServerClosed() : Error::New("http: Server already served");
    }
    impl->state = Impl::kServing;
    impl->pool.emplace(impl->opts.threads);
    impl->loop_open = std::make_unique<std::atomic<size_t>[]>(impl->opts.io_threads);
    for (size_t i = 1; i < impl->opts.io_threads; ++i) {
      impl->more_iocs.push_back(std::make_unique<asio::io_context>(1));
      impl->keep_running.push_back(asio::make_work_guard(*impl->more_iocs.back()));
    }
  }
  asio::co_spawn(impl->accept_strand, impl->AcceptLoop(), asio::detached);
  std::vector<std::thread> io;
  for (auto& loop : impl->more_iocs) io.emplace_back([impl, l = loop.get()] { l->run(); });
  impl->ioc.run();
  for (auto& t : io) t.join();
  impl->pool->join();
  std::lock_guard lk(impl->mu);
  impl->state = Impl::kDone;
  if (impl->accept_error.empty()) return ErrServerClosed();
  return Error::New("http: accept failed on " + impl->addr + ": " + impl->accept_error);
}

void Server::Stop() {
  std::shared_ptr<Impl> impl = impl_;
  std::lock_guard lk(impl->mu);
  const bool was_stopped = impl->stopped;
  impl->stopped = true;
  if (impl->state == Impl::kIdle) {
    // Never served: nothing runs on the listener, close it here.
    error_code ignored;
    impl->acceptor.close(ignored);
    return;
  }
  if (impl->state == Impl::kDone || was_stopped) return;
  // Closing the listener ends the accept loop, which then closes every connection.
  asio::post(impl->accept_strand, [impl] {
    error_code ignored;
    impl->acceptor.cancel(ignored);
    impl->acceptor.close(ignored);
  });
}

}  // namespace tolvo::lib::http
