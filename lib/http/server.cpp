// The HTTP server (see http.h for what it guarantees): the listener, its accept loop and the
// serving threads. Every connection is one coroutine on the event loop of one I/O thread
// (internal::Connection, server_connection.h); the parts that need no Boost are in
// server_parts.cpp.
//
// Boost.Beast and Boost.Asio stay inside the server's own sources: they are heavy to compile.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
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

// Starts a connection taken from the listener on loop `index`, on that loop's thread.
static void StartOn(const std::shared_ptr<Server::Impl>& self, size_t index,
                    Server::Impl::Taken t) {
  asio::io_context& loop = index == 0 ? self->ioc : *self->more_iocs[index - 1];
  error_code ec;
  tcp::socket sock(loop);
  sock.assign(t.peer.protocol(), t.fd, ec);
  if (ec) {
    ::close(t.fd);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  StartSession(self,
               self->tls ? internal::NewTLSStream(std::move(sock), self->ssl[index].get())
                         : internal::NewPlainStream(std::move(sock)),
               t.client, index);
}

asio::awaitable<void> Server::Impl::AcceptLoop(size_t index) {
  auto self = shared_from_this();
  tcp::acceptor& listener = index == 0 ? acceptor : *more_acceptors[index - 1];
  const asio::any_io_executor here =
      index == 0 ? asio::any_io_executor(accept_strand) : more_iocs[index - 1]->get_executor();
  error_code ec;
  listener.non_blocking(true, ec);
  // Back after one turn of the loop's other work instead of waiting for the listener: some
  // wait to be registered, the kernel's queue may hold more, or another loop was taking them.
  bool again = false;
  for (;;) {
    if (!again) {
      auto [wec] = co_await listener.async_wait(tcp::acceptor::wait_read, internal::kTuple);
      if (!listener.is_open() || Stopping()) break;
      if (wec) {
        {
          std::lock_guard lk(mu);
          accept_error = wec.message();
        }
        Log("http: accept failed on " + addr + ": " + wec.message());
        CloseListeners();
        break;
      }
    } else {
      // Stop's close of the listener comes in between two registrations.
      co_await asio::post(here, asio::use_awaitable);
      if (!listener.is_open() || Stopping()) break;
    }
    // Only tried: a loop that finds another taking them comes back after a turn instead of
    // waiting for that loop's thread (which would wake it from there).
    std::unique_lock lk(accept_mu, std::try_to_lock);
    if (!lk.owns_lock()) {
      again = true;
      continue;
    }
    // Whatever came meanwhile is taken first: a connection that came last may go first.
    const Took took = TakeWaiting(listener);
    if (took == Took::kFailed) {
      lk.unlock();
      CloseListeners();
      break;
    }
    const std::vector<std::string_view> clients = arrivals->Clients();
    const std::optional<uint64_t> next = arrivals->Next(conns->Holding(clients));
    // Still counted here until the registry has it: a reader sees it in one count or both,
    // never in neither.
    unregistered.store(arrivals->Size() + (next ? 1 : 0));
    if (next) {
      auto node = taken.extract(*next);
      const size_t to = PickLoop(index);
      if (to == index) {
        // Registered before another loop chooses the next: it counts for its address then.
        StartOn(self, to, std::move(node.mapped()));
      } else {
        // Made on its own loop's thread: the socket's registration with that loop and the
        // connection's memory (its TLS state, freed there too). Counted as handed over until
        // the registry has it.
        handing.fetch_add(1);
        asio::post(to == 0 ? ioc : *more_iocs[to - 1],
                   [self, to, t = std::move(node.mapped())]() mutable {
                     StartOn(self, to, std::move(t));
                     self->handing.fetch_sub(1);
                   });
      }
      unregistered.store(arrivals->Size());
    }
    again = arrivals->Size() != 0 || took != Took::kDrained;
    lk.unlock();
    if (took == Took::kBackoff) {
      // Out of descriptors or memory for a moment: wait a little instead of spinning.
      asio::steady_timer backoff(here, std::chrono::milliseconds(50));
      co_await backoff.async_wait(internal::kTuple);
    }
  }
  error_code ignored;
  listener.close(ignored);
  bool last = false;
  {
    // The last loop to stop accepting closes what waits, and then every connection.
    std::lock_guard lk(accept_mu);
    last = --accepting == 0;
    if (last) {
      for (auto& [id, t] : taken) ::close(t.fd);
      taken.clear();
      unregistered.store(0);
    }
  }
  if (!last) co_return;
  // The listener is gone: close every connection too, so that serving ends.
  {
    std::lock_guard lk(mu);
    stopped = true;
  }
  for (auto& close : conns->StopAll()) close();
  // Each loop ends once its connections have.
  for (auto& g : keep_running) g.reset();
}

void Server::Impl::CloseListeners() {
  auto self = shared_from_this();
  asio::post(accept_strand, [self] {
    error_code ignored;
    self->acceptor.cancel(ignored);
    self->acceptor.close(ignored);
  });
  for (size_t i = 0; i < more_acceptors.size(); ++i) {
    if (!more_acceptors[i]) continue;
    asio::post(*more_iocs[i], [self, i] {
      error_code ignored;
      self->more_acceptors[i]->cancel(ignored);
      self->more_acceptors[i]->close(ignored);
    });
  }
}

Server::Impl::Took Server::Impl::TakeWaiting(tcp::acceptor& listener) {
  // At most this many at once: a flood that never ends still lets the loop register some.
  constexpr size_t kTakeAtOnce = 64;
  for (size_t i = 0; i < kTakeAtOnce; ++i) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return Took::kDrained;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return Took::kBackoff;
      {
        std::lock_guard lk(mu);
        accept_error = std::strerror(err);
      }
      Log("http: accept failed on " + addr + ": " + std::strerror(err));
      return Took::kFailed;
    }
    Taken t{fd, {}, {}};
    if (len > t.peer.capacity()) {
      ::close(fd);
      continue;
    }
    std::memcpy(t.peer.data(), &from, len);
    t.peer.resize(len);
    t.client = internal::AddressText(t.peer.address());
    const uint64_t id = arrivals->Add(t.client);
    taken.emplace(id, std::move(t));
    // Past the bound, one is refused before anything of it is read.
    while (const std::optional<uint64_t> refused = arrivals->Shed()) {
      auto it = taken.find(*refused);
      ::close(it->second.fd);
      taken.erase(it);
    }
    unregistered.store(arrivals->Size());
  }
  return Took::kMore;
}

size_t Server::Impl::PickLoop(size_t here) {
  const size_t loops = more_iocs.size() + 1;
  size_t best = here;
  size_t fewest = loop_open[here].load(std::memory_order_relaxed);
  for (size_t at = 0; at < loops; ++at) {
    const size_t open = loop_open[at].load(std::memory_order_relaxed);
    if (open < fewest) {
      best = at;
      fewest = open;
    }
  }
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
  impl->arrivals.emplace(impl->opts.max_connections);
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
    // A context for each loop, so that the handshakes of two loops never share a key: a
    // private key's operations take locks of the key's own (its blinding, its Montgomery form),
    // and a loop that waited on one would be woken by the other loop's thread (the loops never
    // wake each other: Impl::ioc).
    auto make = [&](ossl::SslCtxPtr& out) -> Error {
      out.reset(SSL_CTX_new(TLS_server_method()));
      if (!out) return Error::New("tls: cannot make a TLS context");
      SSL_CTX* ctx = out.get();
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(
          ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
      // No session cache in the server: every handshake would leave its session in it (a flood
      // of a thousand connections, about a megabyte kept for minutes). Clients resume through
      // tickets, which the server does not keep.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      if (Error e = internal::UseCertificateChain(ctx, options.cert_chain_pem, options.key_pem); e)
        return e;
      if (!options.client_ca_pem.empty()) {
        auto roots = internal::ParsePEMCertificates(options.client_ca_pem);
        if (!roots) return Error::Wrap(roots.error(), "tls: bad client root certificates");
        X509_STORE* store = X509_STORE_new();
        for (auto& r : *roots) X509_STORE_add_cert(store, r.get());
        SSL_CTX_set_cert_store(ctx, store);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      SSL_CTX_set_alpn_select_cb(ctx, internal::SelectALPN, nullptr);
      return {};
    };
    impl->ssl.resize(impl->opts.io_threads);
    for (auto& ctx : impl->ssl)
      if (Error e = make(ctx); e) return Fail(e);
    // One set of ticket keys: a client resumes on whichever loop its next connection goes to.
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(impl->ssl[0].get(), keys, sizeof keys) != 1)
      return Fail(Error::New("tls: cannot read the session ticket keys"));
    for (size_t i = 1; i < impl->ssl.size(); ++i) {
      if (SSL_CTX_set_tlsext_ticket_keys(impl->ssl[i].get(), keys, sizeof keys) != 1)
        return Fail(Error::New("tls: cannot set the session ticket keys"));
    }
    OPENSSL_cleanse(keys, sizeof keys);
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
  // In the order a connection passes them (each counted in the next before it leaves the one
  // before): one is seen in one count or two, never in none.
  const size_t waiting = impl_->unregistered.load();
  const size_t handing = impl_->handing.load();
  return waiting + handing + impl_->conns->Open();
}
size_t Server::ProvisionalConnections() const { return impl_->conns->Provisional(); }
size_t Server::RequestsInFlight(const std::string& key) const {
  return impl_->reply_slots->Held(key);
}
size_t Server::RequestsInFlight(const std::string& key, const std::string& address) const {
  return impl_->reply_slots->Held(key, address);
}
size_t Server::HeldConnections() const {
  const size_t waiting = impl_->unregistered.load();
  const size_t handing = impl_->handing.load();
  return waiting + handing + impl_->conns->Held();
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
    // Every loop takes connections from the listener (through a descriptor of its own, which the
    // kernel wakes), and a connection it takes stays on it unless another loop has fewer: the
    // I/O threads do not wake each other for a newcomer.
    error_code ec;
    const auto protocol = impl->acceptor.local_endpoint(ec).protocol();
    for (size_t i = 0; i < impl->more_iocs.size() && !ec; ++i) {
      const int fd = ::fcntl(impl->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      auto listener = std::make_unique<tcp::acceptor>(*impl->more_iocs[i]);
      error_code aec;
      listener->assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        break;
      }
      impl->more_acceptors.push_back(std::move(listener));
    }
    impl->accepting = 1 + impl->more_acceptors.size();
  }
  asio::co_spawn(impl->accept_strand, impl->AcceptLoop(0), asio::detached);
  for (size_t i = 0; i < impl->more_acceptors.size(); ++i)
    asio::co_spawn(*impl->more_iocs[i], impl->AcceptLoop(i + 1), asio::detached);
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
  // Closing the listeners ends the accept loops, the last of which then closes every
  // connection.
  impl->CloseListeners();
}

}  // namespace tolvo::lib::http
