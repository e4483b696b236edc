// The HTTP server (see http.h for what it guarantees). Every connection is one coroutine on the
// event loop of one I/O thread; it reads the head itself (so that the raw bytes can be checked
// before Beast's parser sees them), parses with Beast's request parser, answers the request
// through the inline handler or hands it to the handler pool, and writes the reply, one request
// at a time.
//
// Boost.Beast and Boost.Asio stay inside this file: they are heavy to compile.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <unordered_map>

#include "lib/http/http.h"
#include "lib/http/internal.h"

namespace tolvo::lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Error ErrServerClosed() {
  // Never destroyed: a detached serving thread may still copy it while the process exits.
  static const Error* const err = new Error(Error::New("http: Server closed"));
  return *err;
}

bool IsServerClosed(const Error& err) { return err && err.Root().Text() == "http: Server closed"; }

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kWritePiece = 256 << 10;
// A reply body up to this size goes out in one buffer with its head.
constexpr size_t kCopyBodyBelow = 16 << 10;

// One open connection, as the server's registry sees it.
struct Conn {
  virtual ~Conn() = default;
  // Closes the socket; runs on the connection's strand.
  virtual void CloseSocket() = 0;
  virtual asio::any_io_executor Executor() = 0;
  std::string client;  // the address the per-client cap counts
};

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// "%s %s" of a status code and its reason phrase.
std::string StatusLine(int status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line.append(reason.empty() ? std::string_view("Unknown") : reason);
  line += "\r\n";
  return line;
}

// The Date field value for now, cached per thread for the current second.
const std::string& DateValue() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    cached_at = now;
  }
  return text;
}

bool Bodyless(int status, bool head) {
  return head || status == 204 || status == 304 || (status >= 100 && status < 200);
}

// The head of a reply, and its body appended when small.
std::string ReplyHead(const ServerResponse& res, bool head_request, bool close,
                      std::string_view* body_out) {
  // One allocation: the status line, the fields, the server's own ones and a small body.
  size_t size =
      256 + res.content_type.size() + (res.body.size() < kCopyBodyBelow ? res.body.size() : 0);
  for (const auto& [k, v] : res.headers.Fields()) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += StatusLine(res.status);
  bool has_type = false;
  std::string explicit_length;
  for (const auto& [k, v] : res.headers.Fields()) {
    if (EqualFold(k, "Content-Length")) {
      explicit_length = v;
      continue;
    }
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection") || EqualFold(k, "Date"))
      continue;
    if (EqualFold(k, "Content-Type")) has_type = true;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  const bool no_body = Bodyless(res.status, head_request);
  if (!has_type && !res.content_type.empty() && res.status != 204 && res.status != 304) {
    out.append("Content-Type: ").append(res.content_type).append("\r\n");
  }
  out.append("Date: ").append(DateValue()).append("\r\n");
  if (!no_body || (head_request && !res.body.empty())) {
    out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  } else if (head_request && !explicit_length.empty()) {
    out.append("Content-Length: ").append(explicit_length).append("\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  *body_out = no_body ? std::string_view() : std::string_view(res.body);
  if (body_out->size() < kCopyBodyBelow) {
    out.append(*body_out);
    *body_out = {};
  }
  return out;
}

// The decoded path of a request target: "%XX" escapes become their bytes (malformed ones stay as
// they are).
std::string DecodePath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int h = hex(path[i + 1]), l = hex(path[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// Checks the raw bytes of a request head (up to and including its blank line): no NUL, every
// CR followed by LF, every LF preceded by CR, no folded field line. Returns the fault or "".
std::string_view HeadFault(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return "NUL in the request head";
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n'))
      return "bare CR in the request head";
    if (c == '\n') {
      if (i == 0 || head[i - 1] != '\r') return "bare LF in the request head";
      if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t'))
        return "folded line in the request head";
    }
  }
  return {};
}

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

// A request body's share of the bytes that all bodies in flight may hold, given back when it
// goes. Used on one connection's strand; the total is shared by all.
class BodyBudget {
 public:
  BodyBudget(std::atomic<size_t>& total, size_t cap) : total_(total), cap_(cap) {}
  ~BodyBudget() { Release(); }
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Holds at least `bytes` in all; false (holding what it held) when the cap does not allow it.
  bool GrowTo(size_t bytes) {
    if (bytes <= held_) return true;
    const size_t more = bytes - held_;
    size_t now = total_.load(std::memory_order_relaxed);
    do {
      if (now > cap_ || more > cap_ - now) return false;
    } while (!total_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    held_ = bytes;
    return true;
  }
  void Release() {
    if (held_ > 0) total_.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
  }

 private:
  std::atomic<size_t>& total_;
  const size_t cap_;
  size_t held_ = 0;
};

// Runs f on the pool; the calling coroutine then resumes on its own executor.
template <class F>
asio::awaitable<void> OnPool(asio::thread_pool& pool, F& f) {
  co_await asio::co_spawn(
      pool.get_executor(),
      [&f]() -> asio::awaitable<void> {
        f();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  ServerOptions opts;
  Handler handler;
  HeadCheck head_check;
  InlineHandler inline_handler;
  bool tls = false;
  std::string addr;
  int port = 0;

  // One event loop per I/O thread, each run by its thread alone (as one process of a
  // multi-process server): a connection stays on the loop it was given when accepted, so its
  // reads, writes and timers never wake or wait for another thread. ioc also runs the listener.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;
  // Keep every loop running until the listener has closed every connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  size_t next_loop = 0;
  std::optional<asio::ssl::context> ssl;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::thread_pool> pool;

  mutable std::mutex mu;
  enum State { kIdle, kServing, kDone } state = kIdle;
  bool stopped = false;
  std::string accept_error;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  std::map<std::string, size_t> per_client;
  // Bytes of request bodies held by every connection (see BodyBudget).
  std::atomic<size_t> body_bytes_in_flight{0};

  void Log(std::string_view what) const {
    if (opts.error_log) opts.error_log(what);
  }

  // Runs one step of answering a request (returning whether it answered); what it throws
  // becomes a 500 that says nothing more, and the details go to the log.
  template <class F>
  bool Guarded(std::string_view step, const ServerRequest& req, ServerResponse& res, F&& f) {
    std::string detail;
    try {
      return f();
    } catch (const std::exception& e) {
      detail = std::string(": ") + e.what();
    } catch (...) {
    }
    res = ServerResponse{};
    res.status = 500;
    res.body = "internal server error\n";
    Log("http: " + std::string(step) + " of " + req.method + " " + req.target + " failed" + detail);
    return true;
  }

  // Registers an accepted connection unless a cap is reached or the server stops.
  std::optional<uint64_t> Admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (stopped || conns.size() >= opts.max_connections) return std::nullopt;
    size_t& n = per_client[c->client];
    if (n >= opts.max_connections_per_client) {
      if (n == 0) per_client.erase(c->client);
      return std::nullopt;
    }
    ++n;
    uint64_t id = next_id++;
    conns.emplace(id, c);
    return id;
  }

  void Release(uint64_t id, const std::string& client) {
    std::lock_guard lk(mu);
    conns.erase(id);
    auto it = per_client.find(client);
    if (it != per_client.end() && --it->second == 0) per_client.erase(it);
  }

  bool Stopping() const {
    std::lock_guard lk(mu);
    return stopped;
  }

  asio::awaitable<void> AcceptLoop();
  template <class C>
  asio::awaitable<void> Session(std::shared_ptr<C> conn, uint64_t id);
};

namespace {

struct PlainConn final : Conn {
  explicit PlainConn(tcp::socket s) : stream(std::move(s)) {}
  void CloseSocket() override {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
  asio::any_io_executor Executor() override { return stream.get_executor(); }
  beast::tcp_stream& Lowest() { return stream; }
  beast::tcp_stream& Stream() { return stream; }
  beast::tcp_stream stream;
};

struct TLSConn final : Conn {
  TLSConn(tcp::socket s, asio::ssl::context& ctx) : stream(std::move(s), ctx) {}
  void CloseSocket() override {
    error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).socket().close(ec);
  }
  asio::any_io_executor Executor() override { return stream.get_executor(); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream); }
  beast::ssl_stream<beast::tcp_stream>& Stream() { return stream; }
  beast::ssl_stream<beast::tcp_stream> stream;
};

}  // namespace

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(accept_strand);
  for (;;) {
    // The next loop in turn takes the connection.
    asio::io_context& loop = next_loop == 0 ? ioc : *more_iocs[next_loop - 1];
    next_loop = (next_loop + 1) % (more_iocs.size() + 1);
    auto [ec, sock] = co_await acceptor.async_accept(loop.get_executor(), kTuple);
    if (ec) {
      if (!acceptor.is_open() || Stopping()) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Out of descriptors or memory for a moment: wait a little instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      {
        std::lock_guard lk(mu);
        accept_error = ec.message();
      }
      Log("http: accept failed on " + addr + ": " + ec.message());
      break;
    }
    error_code ep_ec;
    tcp::endpoint peer = sock.remote_endpoint(ep_ec);
    if (ep_ec) continue;  // already gone
    sock.set_option(tcp::no_delay(true), ep_ec);
    std::shared_ptr<Conn> conn;
    if (tls) {
      conn = std::make_shared<TLSConn>(std::move(sock), *ssl);
    } else {
      conn = std::make_shared<PlainConn>(std::move(sock));
    }
    conn->client = AddressText(peer.address());
    auto id = Admit(conn);
    if (!id) {
      conn->CloseSocket();
      continue;
    }
    auto done = [self, id = *id, client = conn->client](std::exception_ptr) {
      self->Release(id, client);
    };
    if (tls) {
      auto c = std::static_pointer_cast<TLSConn>(conn);
      asio::co_spawn(c->Executor(), Session(c, *id), done);
    } else {
      auto c = std::static_pointer_cast<PlainConn>(conn);
      asio::co_spawn(c->Executor(), Session(c, *id), done);
    }
  }
  error_code ignored;
  acceptor.close(ignored);
  // The listener is gone: close every connection too, so that serving ends.
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(mu);
    stopped = true;
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) asio::post(c->Executor(), [c] { c->CloseSocket(); });
  // Each loop ends once its connections have.
  for (auto& g : keep_running) g.reset();
}

template <class C>
asio::awaitable<void> Server::Impl::Session(std::shared_ptr<C> conn, uint64_t) {
  auto self = shared_from_this();
  auto& stream = conn->Stream();
  beast::tcp_stream& lowest = conn->Lowest();
  const ServerOptions& o = opts;

  ServerRequest base;
  {
    error_code ec;
    auto peer = lowest.socket().remote_endpoint(ec);
    if (ec) co_return;
    base.remote_addr = AddressText(peer.address());
    base.remote_port = peer.port();
    base.tls = tls;
  }

  if constexpr (std::is_same_v<C, TLSConn>) {
    lowest.expires_after(o.handshake_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }

  beast::flat_buffer buf;
  size_t served = 0;

  // Writes the bytes, each piece within the write deadline. False: the client is gone.
  auto write_all = [&](std::string_view head, std::string_view body) -> asio::awaitable<bool> {
    lowest.expires_after(o.write_timeout);
    if (body.empty()) {
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(head.data(), head.size()), kTuple);
      co_return !ec;
    }
    {
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(head.data(), head.size()), kTuple);
      if (ec) co_return false;
    }
    for (size_t off = 0; off < body.size(); off += kWritePiece) {
      lowest.expires_after(o.write_timeout);
      const size_t len = std::min(kWritePiece, body.size() - off);
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(body.data() + off, len), kTuple);
      if (ec) co_return false;
    }
    co_return true;
  };

  // Ends a connection whose input may hold unread bytes: stop sending, discard a bounded
  // amount for a bounded time, close.
  auto linger_close = [&]() -> asio::awaitable<void> {
    error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(o.linger_timeout);
    std::vector<char> scratch(16 << 10);
    size_t discarded = 0;
    while (discarded < o.linger_bytes) {
      auto [rec, n] = co_await lowest.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      discarded += n;
    }
    conn->CloseSocket();
  };

  // An answer of the server's own that closes the connection, and its sending.
  auto refusal = [](int status, std::string_view why, Headers extra = {}) {
    ServerResponse res;
    res.status = status;
    res.headers = std::move(extra);
    res.body = std::to_string(status) + " " +
               std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    if (!why.empty()) res.body += ": " + std::string(why);
    res.body += "\n";
    std::string_view body;
    return ReplyHead(res, false, true, &body);  // the body is short: it is in the head bytes
  };
  auto refuse = [&](const std::string& bytes) -> asio::awaitable<void> {
    if (co_await write_all(bytes, {})) co_await linger_close();
  };

  for (;;) {
    if (Stopping()) co_return;
    // ---- the head ----
    lowest.expires_after(served == 0 ? o.head_timeout : o.keep_alive_timeout);
    bool started = false;
    size_t head_len = 0;
    size_t searched = 0;
    for (;;) {
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      // Empty lines before a request are skipped.
      size_t skip = 0;
      while (searched == 0 && data.size() - skip >= 2 && data[skip] == '\r' &&
             data[skip + 1] == '\n')
        skip += 2;
      if (skip > 0) {
        buf.consume(skip);
        continue;
      }
      if (!data.empty() && !started) {
        started = true;
        if (served > 0) lowest.expires_after(o.head_timeout);
      }
      const size_t from = searched >= 3 ? searched - 3 : 0;
      const size_t end = data.find("\r\n\r\n", from);
      const size_t window = o.max_header_bytes;
      if (end != std::string_view::npos && end + 4 <= window) {
        head_len = end + 4;
        break;
      }
      if (end != std::string_view::npos || data.size() >= window) {
        {
          const std::string bytes = refusal(431, "");
          co_await refuse(bytes);
        }
        co_return;
      }
      searched = data.size();
      // A fault in the lines complete so far ends the request before its head is whole.
      if (const size_t nl = data.rfind('\n'); nl != std::string_view::npos) {
        if (auto fault = HeadFault(data.substr(0, nl + 1)); !fault.empty()) {
          {
            const std::string bytes = refusal(400, std::string(fault));
            co_await refuse(bytes);
          }
          co_return;
        }
      }
      const size_t room = std::min(kReadChunk, window - data.size());
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(room), kTuple);
      if (ec) co_return;  // closed, reset or a deadline missed
      buf.commit(n);
    }
    std::string_view head(static_cast<const char*>(buf.data().data()), head_len);
    if (auto fault = HeadFault(head); !fault.empty()) {
      {
        const std::string bytes = refusal(400, std::string(fault));
        co_await refuse(bytes);
      }
      co_return;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(head_len + 1));
    parser.body_limit(static_cast<std::uint64_t>(o.max_payload_bytes));
    parser.eager(true);
    {
      error_code ec;
      parser.put(asio::buffer(head.data(), head.size()), ec);
      if (ec == bhttp::error::body_limit) {
        {
          const std::string bytes = refusal(413, "");
          co_await refuse(bytes);
        }
        co_return;
      }
      if (ec == bhttp::error::bad_version) {
        // A well-formed version this server does not speak is 505, anything else 400.
        const std::string_view line = head.substr(0, head.find("\r\n"));
        const std::string_view v = line.size() >= 8 ? line.substr(line.size() - 8) : line;
        const bool well_formed = v.size() == 8 && v.substr(0, 5) == "HTTP/" &&
                                 std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
                                 std::isdigit(static_cast<unsigned char>(v[7]));
        const std::string bytes = refusal(well_formed ? 505 : 400, "");
        co_await refuse(bytes);
        co_return;
      }
      if (ec || !parser.is_header_done()) {
        {
          const std::string bytes = refusal(400, ec ? ec.message() : "incomplete head");
          co_await refuse(bytes);
        }
        co_return;
      }
    }
    buf.consume(head_len);
    auto& msg = parser.get();
    if (msg.version() != 10 && msg.version() != 11) {
      {
        const std::string bytes = refusal(505, "");
        co_await refuse(bytes);
      }
      co_return;
    }
    size_t hosts = 0;
    bool has_te = false;
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::host) ++hosts;
      if (f.name() == bhttp::field::transfer_encoding) has_te = true;
    }
    if (msg.version() == 11 && hosts != 1) {
      {
        const std::string bytes = refusal(400, hosts == 0 ? "missing Host" : "repeated Host");
        co_await refuse(bytes);
      }
      co_return;
    }
    if (has_te && !parser.chunked()) {
      {
        const std::string bytes = refusal(400, "Transfer-Encoding without chunked last");
        co_await refuse(bytes);
      }
      co_return;
    }
    if (has_te && !beast::iequals(msg[bhttp::field::transfer_encoding], "chunked")) {
      {
        const std::string bytes = refusal(501, "transfer coding");
        co_await refuse(bytes);
      }
      co_return;
    }

    ServerRequest req = base;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = DecodePath(req.target);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    const bool has_body =
        parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    const bool head_method = req.method == "HEAD";
    bool keep = msg.keep_alive();

    if (!o.methods.empty() &&
        std::find(o.methods.begin(), o.methods.end(), req.method) == o.methods.end()) {
      std::string allow;
      for (const auto& m : o.methods) allow += (allow.empty() ? "" : ", ") + m;
      {
        const std::string bytes = refusal(405, "", Headers{{"Allow", allow}});
        co_await refuse(bytes);
      }
      co_return;
    }

    ServerResponse res;
    bool answered = false;
    auto run_handler = [&] {
      Guarded("handler", req, res, [&] {
        if (handler) handler(req, res);
        return false;
      });
    };
    auto run_head_check = [&] {
      if (head_check)
        answered = Guarded("head check", req, res, [&] { return head_check(req, res); });
    };
    // Held from the body's first byte until its handler has returned.
    BodyBudget budget(body_bytes_in_flight, o.max_bodies_in_flight_bytes);

    if (!has_body && inline_handler) {
      answered = Guarded("inline handler", req, res, [&] { return inline_handler(req, res); });
    }
    if (answered) {
      // Answered on the I/O thread.
    } else if (!has_body) {
      // Nothing more to read: the head check and the handler in one pass on the pool.
      auto both = [&] {
        run_head_check();
        if (!answered) run_handler();
      };
      co_await OnPool(*pool, both);
    } else {
      if (head_check) {
        co_await OnPool(*pool, run_head_check);
      }
      if (answered) {
        keep = false;
      } else {
        // An announced length is held in full before any of it is read.
        if (parser.content_length() &&
            !budget.GrowTo(static_cast<size_t>(*parser.content_length()))) {
          const std::string bytes =
              refusal(503, "too many request bodies in flight", Headers{{"Retry-After", "1"}});
          co_await refuse(bytes);
          co_return;
        }
        const auto expect = msg[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await write_all(kContinue, {})) co_return;
        }
        // ---- the body ----
        lowest.expires_after(o.body_progress_timeout);
        size_t progress = 0;
        while (!parser.is_done()) {
          if (buf.size() > 0) {
            error_code ec;
            const size_t used = parser.put(buf.data(), ec);
            buf.consume(used);
            progress += used;
            if (ec == bhttp::error::body_limit) {
              {
                const std::string bytes = refusal(413, "");
                co_await refuse(bytes);
              }
              co_return;
            }
            if (ec && ec != bhttp::error::need_more) {
              {
                const std::string bytes = refusal(400, ec.message());
                co_await refuse(bytes);
              }
              co_return;
            }
            // A chunked body is held as it grows (the memory its buffer took).
            if (!budget.GrowTo(parser.get().body().capacity())) {
              const std::string bytes =
                  refusal(503, "too many request bodies in flight", Headers{{"Retry-After", "1"}});
              co_await refuse(bytes);
              co_return;
            }
            if (progress >= o.body_progress_bytes) {
              progress = 0;
              lowest.expires_after(o.body_progress_timeout);
            }
            if (parser.is_done()) break;
            if (used > 0 && !ec) continue;
          }
          auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), kTuple);
          if (ec) co_return;
          buf.commit(n);
        }
        req.body = std::move(parser.get().body());
        co_await OnPool(*pool, run_handler);
        std::string().swap(req.body);
        budget.Release();
      }
    }

    ++served;
    if (served >= o.keep_alive_max_count || Stopping()) keep = false;
    std::string_view body;
    std::string head_bytes = ReplyHead(res, head_method, !keep, &body);
    if (!co_await write_all(head_bytes, body)) co_return;
    if (!keep) {
      if (answered && has_body) {
        co_await linger_close();
      } else {
        error_code ec;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
        conn->CloseSocket();
      }
      co_return;
    }
  }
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
  impl->handler = std::move(handler);
  impl->head_check = std::move(head_check);
  impl->inline_handler = std::move(inline_handler);

  const bool want_tls = !options.cert_chain_pem.empty() || !options.key_pem.empty();
  if (want_tls) {
    if (options.cert_chain_pem.empty() || options.key_pem.empty()) {
      return Fail(Error::New("tls: a server needs both its certificate chain and its key"));
    }
    impl->ssl.emplace(asio::ssl::context::tls_server);
    SSL_CTX* ctx = impl->ssl->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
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
    SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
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
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

Error Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    if (impl->stopped || impl->state != Impl::kIdle) {
      return impl->stopped ? ErrServerClosed() : Error::New("http: Server already served");
    }
    impl->state = Impl::kServing;
    impl->pool.emplace(impl->opts.threads);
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

// ---------------------------------------------------------------------------------------------

namespace {

class managedServer final : public ManagedServer {
 public:
  explicit managedServer(ServerPtr server) : state_(std::make_shared<State>()) {
    state_->server = std::move(server);
  }

  Error Close() override {
    if (!state_->server) return Error::New("Invalid server structure");
    state_->server->Stop();
    return {};
  }
  bool HasCompleted() override {
    std::lock_guard<std::mutex> lk(state_->completion->lock);
    return state_->completion->done;
  }
  ServerPtr Listener() override { return state_->server; }
  Error Result() override {
    std::lock_guard<std::mutex> lk(state_->completion->lock);
    return state_->completion->result;
  }
  ServerPtr Server() override { return state_->server; }
  Error Start() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    if (state_->startCalled) return Error::New("Start can be called only once");
    state_->startCalled = true;
    std::thread([st = state_]() mutable {
      Error err = st->server->Serve();
      // The thread is detached, so nothing waits for its end. Everything of OpenSSL it holds
      // ends before it says it is done: its hold on the server (the last one when the managed
      // server is gone already: the TLS context is freed here) and OpenSSL's state of this
      // thread (the random generators of its handshakes). A process that ends as soon as it is
      // told would otherwise cut that short.
      std::shared_ptr<Completion> completion = st->completion;
      st.reset();
      OPENSSL_thread_stop();
      std::lock_guard<std::mutex> inner(completion->lock);
      completion->result = err;
      completion->done = true;
    }).detach();
    return {};
  }
  bool StartCalled() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    return state_->startCalled;
  }

 private:
  struct Completion {
    std::mutex lock;
    bool done = false;
    Error result;
  };
  struct State {
    std::mutex lock;
    bool startCalled = false;
    ServerPtr server;
    std::shared_ptr<Completion> completion = std::make_shared<Completion>();
  };
  std::shared_ptr<State> state_;
};

}  // namespace

ManagedServerPtr NewManagedServer(ServerPtr server) {
  if (!server) return nullptr;
  return std::make_shared<managedServer>(std::move(server));
}

}  // namespace tolvo::lib::http
