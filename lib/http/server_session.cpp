// One connection of the HTTP server: it reads the head itself (so that the raw bytes can be
// checked before Beast's parser sees them), parses with Beast's request parser, answers the
// request through the inline handler or hands it to the handler pool, and writes the reply,
// one request at a time, over a plain or TLS stream alike (internal::Stream).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace internal {
namespace {

constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kWritePiece = 256 << 10;
// The most room a connection keeps for its next reply's head and small body.
constexpr size_t kKeptReplyRoom = 8 << 10;

// Runs f on the pool once awaited; the awaiting coroutine then resumes on its own executor.
template <class F>
auto OnPool(asio::thread_pool& pool, F& f) {
  return asio::co_spawn(
      pool.get_executor(),
      [&f]() -> asio::awaitable<void> {
        f();
        co_return;
      },
      asio::deferred);
}

}  // namespace
}  // namespace internal

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<internal::Stream> conn,
                                            std::shared_ptr<internal::Activity> activity) {
  using internal::kKeptReplyRoom;
  using internal::kReadChunk;
  using internal::kTuple;
  using internal::kWritePiece;
  using internal::OnPool;
  using internal::Refusal;
  auto self = shared_from_this();
  internal::Stream& lowest = *conn;
  const ServerOptions& o = opts;

  ServerRequest base;
  {
    error_code ec;
    auto peer = lowest.Socket().remote_endpoint(ec);
    if (ec) co_return;
    base.remote_addr = internal::AddressText(peer.address());
    base.remote_port = peer.port();
    base.tls = tls;
  }

  lowest.WatchWrites(activity, o.stalled_write_timeout,
                     [weak = weak_from_this(), id = activity->id] {
                       auto impl = weak.lock();
                       return impl && impl->conns->EndStalled(id);
                     });
  // A deadline of the provisional phase: the stream's, and the registry's to rank by.
  auto head_due = [&](Seconds d, int64_t now_ns) {
    lowest.ExpiresAfter(d);
    return now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  activity->fd.store(lowest.Socket().native_handle(), std::memory_order_relaxed);
  activity->HandshakeBegun(head_due(o.handshake_timeout, internal::SteadyNanos()));
  if (co_await conn->Handshake()) co_return;
  activity->HandshakeDone(head_due(o.head_timeout, internal::SteadyNanos()));

  // Hands a slot's wake-up to the connection's own executor.
  const std::function<void()> wake = [weak = std::weak_ptr<internal::Stream>(conn)] {
    if (auto c = weak.lock()) asio::post(c->Executor(), [c] { c->Wake(); });
  };

  beast::flat_buffer buf;
  size_t served = 0;
  bool authenticated = false;  // told the registry: the address's cap no longer counts it
  std::string head_bytes;      // the reply's head (and small body), its room kept between replies

  // Writes the bytes, each piece within the write deadline. False: the client is gone.
  auto write_all = [&](std::string_view head, std::string_view body) -> asio::awaitable<bool> {
    lowest.ExpiresAfter(o.write_timeout);
    if (co_await conn->Write(asio::buffer(head.data(), head.size()))) co_return false;
    for (size_t off = 0; off < body.size(); off += kWritePiece) {
      lowest.ExpiresAfter(o.write_timeout);
      const size_t len = std::min(kWritePiece, body.size() - off);
      if (co_await conn->Write(asio::buffer(body.data() + off, len))) co_return false;
    }
    co_return true;
  };

  // Ends a connection whose input may hold unread bytes: stop sending, discard a bounded
  // amount for a bounded time, close.
  auto linger_close = [&]() -> asio::awaitable<void> {
    // Nothing more is served: the first to make room for a newcomer.
    activity->Closing(internal::SteadyNanos());
    error_code ec;
    lowest.Socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.ExpiresAfter(o.linger_timeout);
    std::vector<char> scratch(16 << 10);
    size_t discarded = 0;
    while (discarded < o.linger_bytes) {
      auto [rec, n] = co_await lowest.ReadRaw(asio::buffer(scratch));
      if (rec) break;
      discarded += n;
    }
    conn->CloseSocket();
  };

  // Sends an answer of the server's own (Refusal) and ends the connection. The bytes are made
  // by the caller, in a block of their own around the co_await: g++ 12 cannot build a coroutine
  // lambda that takes the status and text.
  auto refuse = [&](const std::string& bytes) -> asio::awaitable<void> {
    if (co_await write_all(bytes, {})) co_await linger_close();
  };
  static const Headers kRetry{{"Retry-After", "1"}};

  for (;;) {
    if (Stopping()) co_return;
    // After a reply, the other connections of the loop get their turn before the next request:
    // a write that the socket took at once and a pipelined request already read would
    // otherwise let one connection hold its thread for as many requests as it sends.
    if (served > 0) co_await asio::post(conn->Executor(), asio::deferred);
    // ---- the head ----
    bool started = false;
    size_t head_len = 0;
    size_t searched = 0;
    internal::HeadScanner scanner;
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
      // A lone CR first may be the first half of an empty line: the byte after it decides.
      const bool lone_cr = searched == 0 && data.size() == 1 && data[0] == '\r';
      if (!data.empty() && !started) {
        started = true;
        // A later request's head is due within head_timeout of its first byte.
        if (served == 0) {
          activity->HeadBegun();
        } else {
          activity->HeadBegun(head_due(o.head_timeout, internal::SteadyNanos()));
        }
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
          const std::string bytes = Refusal(431, "");
          co_await refuse(bytes);
        }
        co_return;
      }
      if (!lone_cr) searched = data.size();
      // A fault in the bytes so far ends the request before its head is whole.
      if (auto fault = scanner.Scan(data, false); !fault.empty()) {
        {
          const std::string bytes = Refusal(400, fault);
          co_await refuse(bytes);
        }
        co_return;
      }
      const size_t room = std::min(kReadChunk, window - data.size());
      auto [ec, n] = co_await conn->ReadSome(buf.prepare(room));
      if (ec) co_return;  // closed, reset or a deadline missed
      buf.commit(n);
    }
    activity->HeadComplete();
    std::string_view head(static_cast<const char*>(buf.data().data()), head_len);
    if (auto fault = scanner.Scan(head, true); !fault.empty()) {
      {
        const std::string bytes = Refusal(400, fault);
        co_await refuse(bytes);
      }
      co_return;
    }
    if (auto fault = internal::RequestLineFault(head.substr(0, head.find("\r\n")));
        !fault.empty()) {
      {
        const std::string bytes = Refusal(400, fault);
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
          const std::string bytes = Refusal(413, "");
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
        {
          const std::string bytes = Refusal(well_formed ? 505 : 400, "");
          co_await refuse(bytes);
        }
        co_return;
      }
      if (ec || !parser.is_header_done()) {
        {
          const std::string bytes = Refusal(400, ec ? ec.message() : "incomplete head");
          co_await refuse(bytes);
        }
        co_return;
      }
    }
    buf.consume(head_len);
    auto& msg = parser.get();
    if (msg.version() != 10 && msg.version() != 11) {
      {
        const std::string bytes = Refusal(505, "");
        co_await refuse(bytes);
      }
      co_return;
    }
    size_t hosts = 0;
    size_t fields = 0;
    bool has_te = false;
    for (const auto& f : msg) {
      ++fields;
      if (f.name() == bhttp::field::host) ++hosts;
      if (f.name() == bhttp::field::transfer_encoding) has_te = true;
    }
    if (msg.version() == 11 && hosts != 1) {
      {
        const std::string bytes = Refusal(400, hosts == 0 ? "missing Host" : "repeated Host");
        co_await refuse(bytes);
      }
      co_return;
    }
    if (has_te && !parser.chunked()) {
      {
        const std::string bytes = Refusal(400, "Transfer-Encoding without chunked last");
        co_await refuse(bytes);
      }
      co_return;
    }
    if (has_te && !beast::iequals(msg[bhttp::field::transfer_encoding], "chunked")) {
      {
        const std::string bytes = Refusal(501, "transfer coding");
        co_await refuse(bytes);
      }
      co_return;
    }

    ServerRequest req = base;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = internal::DecodePath(req.target);
    req.headers.Reserve(fields);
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
        const std::string bytes = Refusal(405, "", Headers{{"Allow", allow}});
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
    internal::Budget::Hold budget(*bodies);
    // One of an untrusted key's slots, from the verdict until the reply is written.
    internal::KeyedSlots::Slot slot(*reply_slots);
    // True when the request may go on now; false: it has queued for a slot of its key.
    auto take_slot = [&] {
      return req.standing == ServerRequest::Standing::kTrusted || slot.Take(req.budget_key, wake);
    };
    // Waits, reading nothing more, until the slot queued for is handed over; false: the
    // connection is to end (closed to make room, or the wait passed the write deadline).
    auto await_slot = [&]() -> asio::awaitable<bool> {
      activity->Parked();
      lowest.ExpiresAfter(o.write_timeout);
      const bool go = co_await conn->Park() && slot.Held();
      activity->Unparked();
      co_return go;
    };
    // What the head check (or inline handler) said of the client: the refusal to send instead
    // of the answer, or "".
    auto admit = [&]() -> std::string {
      const bool trusted = req.standing == ServerRequest::Standing::kTrusted;
      activity->trusted.store(trusted, std::memory_order_relaxed);
      if (req.standing == ServerRequest::Standing::kRejected) keep = false;
      if ((trusted || req.standing == ServerRequest::Standing::kKnown) && !authenticated) {
        authenticated = true;
        conns->Authenticated(activity->id);
      }
      if (activity->over_cap.load(std::memory_order_relaxed)) {
        if (trusted) {
          conns->MakeRoomFor(activity->id);
        } else if (!conns->Fits(activity->id)) {
          return Refusal(503, "too many connections", kRetry);
        }
      }
      return {};
    };

    if (!has_body && inline_handler) {
      answered = Guarded("inline handler", req, res, [&] { return inline_handler(req, res); });
    }
    if (answered) {
      // Answered on the I/O thread.
    } else if (!has_body && activity->over_cap.load(std::memory_order_relaxed) && head_check) {
      // Let in over the cap: the verdict decides before the handler runs.
      co_await OnPool(*pool, run_head_check);
      if (const std::string refusal = admit(); !refusal.empty()) {
        co_await refuse(refusal);
        co_return;
      }
      if (!answered) {
        if (!take_slot() && !co_await await_slot()) co_return;
        co_await OnPool(*pool, run_handler);
      }
    } else if (!has_body) {
      // Nothing more to read: the head check and the handler in one pass on the pool, unless
      // the key holds all of its slots (the handler then runs once one is handed over).
      bool go = true;
      auto both = [&] {
        run_head_check();
        if (!answered && (go = take_slot())) run_handler();
      };
      co_await OnPool(*pool, both);
      if (!go) {
        if (!co_await await_slot()) co_return;
        co_await OnPool(*pool, run_handler);
      }
    } else {
      if (head_check) {
        co_await OnPool(*pool, run_head_check);
      }
      if (const std::string refusal = admit(); !refusal.empty()) {
        co_await refuse(refusal);
        co_return;
      }
      if (answered) {
        keep = false;
      } else {
        if (!take_slot() && !co_await await_slot()) co_return;
        // An announced length is held in full before any of it is read.
        if (parser.content_length() &&
            !budget.GrowTo(static_cast<size_t>(*parser.content_length()), req.budget_key)) {
          {
            const std::string bytes = Refusal(503, "too many request bodies in flight", kRetry);
            co_await refuse(bytes);
          }
          co_return;
        }
        const auto expect = msg[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await write_all(kContinue, {})) co_return;
        }
        // ---- the body ----
        lowest.ExpiresAfter(o.body_progress_timeout);
        size_t progress = 0;
        size_t consumed = 0;  // bytes the parser took since the framing was last checked
        internal::FramingScanner framing;
        while (!parser.is_done()) {
          if (buf.size() > 0) {
            error_code ec;
            const size_t used = parser.put(buf.data(), ec);
            buf.consume(used);
            progress += used;
            consumed += used;
            if (ec == bhttp::error::body_limit) {
              {
                const std::string bytes = Refusal(413, "");
                co_await refuse(bytes);
              }
              co_return;
            }
            if (ec && ec != bhttp::error::need_more) {
              {
                const std::string bytes = Refusal(400, ec.message());
                co_await refuse(bytes);
              }
              co_return;
            }
            // A chunked body is held as it grows (the memory its buffer took).
            if (!budget.GrowTo(parser.get().body().capacity(), req.budget_key)) {
              {
                const std::string bytes = Refusal(503, "too many request bodies in flight", kRetry);
                co_await refuse(bytes);
              }
              co_return;
            }
            if (progress >= o.body_progress_bytes) {
              progress = 0;
              lowest.ExpiresAfter(o.body_progress_timeout);
            }
            if (parser.is_done()) break;
            if (used > 0 && !ec) continue;
          }
          // What the parser left is framing (a chunk line or the trailer section): bounded like
          // a head, and checked like one.
          if (parser.chunked()) {
            const std::string_view rest(static_cast<const char*>(buf.data().data()), buf.size());
            if (auto fault = framing.Scan(consumed, rest); !fault.empty()) {
              {
                const std::string bytes = Refusal(400, fault);
                co_await refuse(bytes);
              }
              co_return;
            }
            consumed = 0;
            if (rest.size() >= o.max_header_bytes) {
              {
                const std::string bytes = Refusal(431, "chunk line or trailer section too long");
                co_await refuse(bytes);
              }
              co_return;
            }
          }
          const size_t room =
              parser.chunked() ? std::min(kReadChunk, o.max_header_bytes - buf.size()) : kReadChunk;
          auto [ec, n] = co_await conn->ReadSome(buf.prepare(room));
          if (ec) co_return;
          buf.commit(n);
        }
        req.body = std::move(parser.get().body());
        co_await OnPool(*pool, run_handler);
        std::string().swap(req.body);
        budget.Release();
      }
    }
    if (!has_body) {
      if (const std::string refusal = admit(); !refusal.empty()) {
        co_await refuse(refusal);
        co_return;
      }
    }

    // An answer made without the handler (inline, or by the head check) holds its slot too
    // while it is written.
    if (!take_slot() && !co_await await_slot()) co_return;
    // A copied reply body is held until written, within the budget of all of them.
    internal::Budget::Hold reply_hold(*replies);
    if (!res.shared_body && res.body.size() >= internal::kCopyBodyBelow && !head_method &&
        !reply_hold.GrowTo(res.body.size())) {
      res = ServerResponse{};
      res.status = 503;
      res.headers.Set("Retry-After", "1");
      res.body = "503 Service Unavailable: too many replies in flight\n";
      keep = false;
    }
    ++served;
    if (served >= o.keep_alive_max_count || Stopping()) keep = false;
    std::string_view body;
    internal::ReplyHead(res, head_method, !keep, &body, head_bytes);
    if (!co_await write_all(head_bytes, body)) co_return;
    slot.Release();
    // The room stays for the next reply, unless a large one took it.
    if (head_bytes.capacity() > kKeptReplyRoom) std::string().swap(head_bytes);
    if (res.body.capacity() >= internal::kCopyBodyBelow) std::string().swap(res.body);
    if (!keep) {
      const bool rejected = req.standing == ServerRequest::Standing::kRejected;
      if ((answered && has_body) || rejected || buf.size() > 0) {
        co_await linger_close();
      } else {
        activity->Closing(internal::SteadyNanos());
        error_code ec;
        lowest.Socket().shutdown(tcp::socket::shutdown_send, ec);
        conn->CloseSocket();
      }
      co_return;
    }
    const int64_t now = internal::SteadyNanos();
    activity->Answered(now, head_due(o.keep_alive_timeout, now));
  }
}

}  // namespace tolvo::lib::http
