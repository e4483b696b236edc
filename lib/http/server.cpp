#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/http/http.h"
#include "lib/http/internal.h"

namespace tolvo::lib::http {

Error ErrServerClosed() {
  // Never destroyed: a serving thread may still hand it out while the process exits.
  static const Error* const err = new Error(Error::New("http: Server closed"));
  return *err;
}

bool IsServerClosed(const Error& err) { return err && err.Root().Text() == "http: Server closed"; }

struct Server::Impl {
  std::unique_ptr<httplib::Server> svr;
  bool tls = false;
  int fd = -1;  // the listening socket
  std::string addr;
  std::string bound_ip;  // the listener's address as text
  int port = 0;

  std::mutex mu;
  enum State { kIdle, kServing, kDone } state = kIdle;
  bool stopped = false;
  bool fd_closed = false;
};

namespace {

// The socket inodes of the connections whose local end is `port`, from the kernel's tables
// (read as files: no descriptor of anyone else is touched).
std::set<std::string> ConnectionInodes(int port) {
  std::set<std::string> inodes;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || local.substr(colon + 1) != want) continue;
      if (state == "0A") continue;  // a listener
      inodes.insert(inode);
    }
  }
  return inodes;
}

// The library closes only its listener on stop; connections it has accepted stay open until
// their keep-alive wait ends. Shut down every socket of this process whose local port is the
// server's and that has a peer: those are the accepted connections. The descriptors are picked
// by their socket inodes, so sockets of others (clients in this process) are never examined.
void ShutdownAcceptedConnections(int port, int listener, const std::string& bound_ip) {
  const std::set<std::string> inodes = ConnectionInodes(port);
  if (inodes.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd <= 2 || fd == listener) continue;
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // "socket:[12345]"
    if (link_ec || !target.starts_with("socket:[") || target.back() != ']') continue;
    if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    int lport = -1;
    if (local.ss_family == AF_INET) lport = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) lport = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (lport != port) continue;
    if (bound_ip != "::" && bound_ip != "0.0.0.0") {
      // A listener on one address: only connections accepted on that address are its own.
      char buf[INET6_ADDRSTRLEN] = {0};
      if (local.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof buf);
      } else {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof buf);
      }
      if (bound_ip != buf) continue;
    }
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

void ToServerRequest(const httplib::Request& in, ServerRequest& out, bool tls) {
  out.method = in.method;
  out.target = in.target;
  out.path = in.path;
  out.headers = Headers{};
  for (const auto& [k, v] : in.headers) {
    // httplib adds these for its own bookkeeping; they were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    out.headers.Add(k, v);
  }
  out.body = in.body;
  out.remote_addr = in.remote_addr;
  out.remote_port = in.remote_port;
  out.tls = tls;
}

void FromServerResponse(const ServerResponse& in, httplib::Response& out) {
  out.status = in.status;
  std::string content_type = in.content_type;
  for (const auto& [k, v] : in.headers.Fields()) {
    if (EqualFold(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    if (EqualFold(k, "Content-Length")) continue;
    out.headers.emplace(k, v);
  }
  out.set_content(in.body, content_type.c_str());
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->state == Impl::kIdle && !impl_->fd_closed && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd_closed = true;
  }
}

Result<std::shared_ptr<Server>> Server::Listen(const ServerOptions& options, Handler handler, HeadCheck head_check) {
  auto impl = std::make_unique<Impl>();
  bool want_tls = !options.cert_chain_pem.empty() || !options.key_pem.empty();
  if (want_tls) {
    if (options.cert_chain_pem.empty() || options.key_pem.empty()) {
      return Fail(Error::New("tls: a server needs both its certificate chain and its key"));
    }
    // Check the material first for a clear error; the context callback below cannot return one.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!probe) return Fail(Error::New("tls: cannot create a context"));
    if (Error e = internal::UseCertificateChain(probe.get(), options.cert_chain_pem, options.key_pem); e) {
      return Fail(e);
    }
    if (!options.client_ca_pem.empty()) {
      if (auto roots = internal::ParsePEMCertificates(options.client_ca_pem); !roots) {
        return Fail(Error::Wrap(roots.error(), "tls: bad client root certificates"));
      }
    }
    std::string chain = options.cert_chain_pem, key = options.key_pem, client_ca = options.client_ca_pem;
    auto svr = std::make_unique<httplib::SSLServer>([chain, key, client_ca](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      if (!internal::UseCertificateChain(&ctx, chain, key).ok()) return false;
      if (!client_ca.empty()) {
        auto roots = internal::ParsePEMCertificates(client_ca);
        if (!roots) return false;
        X509_STORE* store = X509_STORE_new();
        for (auto& r : *roots) X509_STORE_add_cert(store, r.get());
        SSL_CTX_set_cert_store(&ctx, store);
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      return true;
    });
    if (!svr->is_valid()) return Fail(Error::New("tls: cannot set up the server context"));
    impl->svr = std::move(svr);
    impl->tls = true;
  } else {
    impl->svr = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl->svr;
  size_t threads = options.threads == 0 ? 1 : options.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_payload_max_length(options.max_payload_bytes);
  svr.set_read_timeout(static_cast<time_t>(options.read_timeout.count()), 0);
  svr.set_write_timeout(static_cast<time_t>(options.write_timeout.count()), 0);
  svr.set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_timeout.count()));
  svr.set_keep_alive_max_count(options.keep_alive_max_count);

  bool tls = impl->tls;
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  auto route = [shared_handler, tls](const httplib::Request& in, httplib::Response& out) {
    ServerRequest req;
    ToServerRequest(in, req, tls);
    ServerResponse res;
    try {
      if (*shared_handler) (*shared_handler)(req, res);
    } catch (...) {
      res = ServerResponse{};
      res.status = 500;
      res.body = "internal server error\n";
    }
    FromServerResponse(res, out);
  };
  svr.Get(".*", route);
  svr.Post(".*", route);
  svr.Put(".*", route);
  svr.Patch(".*", route);
  svr.Delete(".*", route);
  svr.Options(".*", route);
  if (head_check) {
    svr.set_pre_routing_handler([head_check, tls](const httplib::Request& in, httplib::Response& out) {
      ServerRequest req;
      ToServerRequest(in, req, tls);
      ServerResponse res;
      bool answered = false;
      try {
        answered = head_check(req, res);
      } catch (...) {
        answered = true;
        res = ServerResponse{};
        res.status = 500;
        res.body = "internal server error\n";
      }
      if (!answered) return httplib::Server::HandlerResponse::Unhandled;
      // The body was not read: the connection cannot carry another request.
      res.headers.Set("Connection", "close");
      FromServerResponse(res, out);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  Impl* raw = impl.get();
  bool binding = true;
  svr.set_socket_options([raw, &binding](int sock) {
    int yes = 1, no = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: replies go out at once, not after a delayed ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6) {
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (binding) raw->fd = sock;
  });

  auto bind = [&](const std::string& host) -> bool {
    raw->fd = -1;
    if (options.port == 0) {
      return svr.bind_to_any_port(host) > 0;
    }
    return svr.bind_to_port(host, options.port);
  };
  std::string host = options.bind_address;
  bool ok = false;
  int err = 0;
  if (host.empty()) {
    ok = bind("::");
    if (!ok) {
      err = errno;
      ok = bind("0.0.0.0");
    }
  } else {
    ok = bind(host);
  }
  if (!ok) {
    if (err == 0) err = errno;
  }
  binding = false;
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: replies go out at once, not after a delayed ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  std::string shown = (host.empty() ? std::string() : host) + ":" + std::to_string(options.port);
  if (host.find(':') != std::string::npos) shown = "[" + host + "]:" + std::to_string(options.port);
  if (!ok || raw->fd < 0) {
    std::string reason = err != 0 ? std::strerror(err) : "cannot bind";
    return Fail(Error::New("listen tcp " + shown + ": bind: " + reason));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(raw->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      raw->port = ntohs(a->sin_port);
      raw->bound_ip = buf;
      raw->addr = std::string(buf) + ":" + std::to_string(raw->port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      raw->port = ntohs(a->sin6_port);
      raw->bound_ip = buf;
      raw->addr = "[" + std::string(buf) + "]:" + std::to_string(raw->port);
    }
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }
bool Server::TLS() const { return impl_->tls; }

Error Server::Serve() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->stopped || impl_->state != Impl::kIdle) {
      return impl_->stopped ? ErrServerClosed() : Error::New("http: Server already served");
    }
    impl_->state = Impl::kServing;
  }
  impl_->svr->listen_after_bind();
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->state = Impl::kDone;
    if (impl_->stopped) return ErrServerClosed();
  }
  return Error::New("http: accept failed on " + impl_->addr);
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopped = true;
    if (impl_->state == Impl::kIdle) {
      // Never served: close the listener ourselves (the library only closes a running one).
      if (!impl_->fd_closed && impl_->fd >= 0) {
        ::shutdown(impl_->fd, SHUT_RDWR);
        ::close(impl_->fd);
        impl_->fd_closed = true;
      }
      return;
    }
    if (impl_->state == Impl::kDone) return;
  }
  // Serving, or just about to: wait until the accept loop runs (then stop it) or serving has
  // ended. The serving thread gets to one of the two at once; no time bound here, since giving
  // up would leave the loop serving from a Server whose owner is about to drop it.
  for (;;) {
    if (impl_->svr->is_running()) {
      impl_->svr->stop();
      ShutdownAcceptedConnections(impl_->port, impl_->fd, impl_->bound_ip);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      if (impl_->state == Impl::kDone) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

class managedServer final : public ManagedServer {
 public:
  explicit managedServer(ServerPtr server) : state_(std::make_shared<State>()) { state_->server = std::move(server); }

  Error Close() override {
    if (!state_->server) return Error::New("Invalid server structure");
    state_->server->Stop();
    return {};
  }
  bool HasCompleted() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    return state_->done;
  }
  ServerPtr Listener() override { return state_->server; }
  Error Result() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    return state_->result;
  }
  ServerPtr Server() override { return state_->server; }
  Error Start() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    if (state_->startCalled) return Error::New("Start can be called only once");
    state_->startCalled = true;
    std::thread([st = state_] {
      Error err = st->server->Serve();
      std::lock_guard<std::mutex> inner(st->lock);
      st->result = err;
      st->done = true;
    }).detach();
    return {};
  }
  bool StartCalled() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    return state_->startCalled;
  }

 private:
  struct State {
    std::mutex lock;
    bool startCalled = false;
    ServerPtr server;
    bool done = false;
    Error result;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

ManagedServerPtr NewManagedServer(ServerPtr server) {
  if (!server) return nullptr;
  return std::make_shared<managedServer>(std::move(server));
}

}  // namespace tolvo::lib::http
