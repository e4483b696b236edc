// The serving state of the HTTP server and its connections, on Boost.Asio (OpenSSL straight over
// the socket for TLS; Boost.Beast parses the requests, in the session).
// Private to lib/http: only the server's own sources include it (Boost is heavy to compile).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/http/http.h"
#include "lib/http/server_admission.h"
#include "lib/http/server_parts.h"
#include "lib/ossl/ssl.h"

namespace tolvo::lib::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace internal {

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The same results, the operation awaited within the awaiting coroutine's own frame: no
// coroutine frame is made for it (what a connection awaits for every request).
inline constexpr auto kDirect = asio::as_tuple(asio::deferred);

std::string AddressText(const asio::ip::address& a);

// The byte stream of one connection, plain or TLS: what a session needs of it. The two kinds
// are made in sources of their own (server_stream_plain.cpp, server_stream_tls.cpp), so that
// the session is compiled once.
//
// A stream keeps one deadline (ExpiresAfter), checked lazily: setting it only stores a time,
// and one timer per connection, re-armed only when it fires early, closes the socket when the
// deadline passes while an operation waits. An operation started after its deadline fails at
// once. A deadline therefore bounds the operations that follow it, not the time between them.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  explicit Stream(tcp::socket s);
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // The TLS handshake (nothing for a plain stream).
  virtual asio::awaitable<error_code> Handshake() = 0;
  virtual asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) = 0;
  // All of the bytes.
  virtual asio::awaitable<error_code> Write(asio::const_buffer b) = 0;
  // Bytes from the client are held in the stream, read from the socket already: the next
  // ReadSome returns without waiting for the event loop (a plain stream holds none).
  virtual bool Buffered() const { return false; }
  // Bytes read from the socket itself, under any TLS (to discard what a client still sends).
  asio::awaitable<std::pair<error_code, size_t>> ReadRaw(asio::mutable_buffer b);
  // The deadline of the operations that follow: `d` from now, or at `t` (a time from the steady
  // clock, read by the caller already).
  void ExpiresAfter(std::chrono::steady_clock::duration d);
  void ExpiresAt(std::chrono::steady_clock::time_point t);
  // Once the server has answered the client's first flight of a TLS handshake, the deadline is
  // `d` from then when that is later (the registry sees it too); zero: the deadline stays.
  void AnsweredWithin(std::chrono::steady_clock::duration d) { answered_within_ = d; }
  // Reads and writes report their progress to `activity` (what the registry reads when it makes
  // room: a write of a served connection is its kWriting phase), and a write that has made no
  // progress for `stall` ends at once when `may_end` says so (the server is at a cap that
  // concerns the connection); it is asked again every second after that.
  void WatchWrites(std::shared_ptr<Activity> activity, std::chrono::steady_clock::duration stall,
                   std::function<bool()> may_end);
  tcp::socket& Socket() { return socket_; }
  // Shuts the socket down and closes it (a Park under way ends); on the stream's executor.
  void CloseSocket();
  // Suspends until Wake(), the socket's close or the deadline; true when woken with the socket
  // still open. A Wake() that came first is not lost.
  asio::awaitable<bool> Park();
  // Ends the Park under way or the next one; on the stream's executor.
  void Wake();
  // The same for at most `most`; true while the socket is open (woken or not).
  asio::awaitable<bool> ParkFor(std::chrono::steady_clock::duration most);
  // Suspends for at most `most`, until Nudge(), the socket's close or the deadline; true while
  // the socket is open. A Nudge that comes when nothing waits is dropped.
  asio::awaitable<bool> Hold(std::chrono::steady_clock::duration most);
  void Nudge();
  asio::any_io_executor Executor() { return socket_.get_executor(); }

 protected:
  // Counts an operation as waiting (so that a passed deadline closes the socket) while it
  // lives; Expired() says whether its deadline had passed before it began.
  class Pending {
   public:
    explicit Pending(Stream& s);
    ~Pending() { --s_.pending_; }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    bool Expired() const { return expired_; }

   private:
    Stream& s_;
    bool expired_ = false;
  };
  // Marks a write as under way while it lives (made before the write's Pending); Progress()
  // says that the write has handed bytes to the socket.
  class Writing {
   public:
    explicit Writing(Stream& s);
    ~Writing();
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    Stream& s_;
  };
  void Progress();
  // Tells the registry that bytes came from the client.
  void Heard();
  // Tells the registry that the stream holds bytes of the client read from the socket and not
  // taken up yet (Activity::HoldsBytes), and that it waits for the socket, holding none.
  void HoldsBytes();
  void Drained();
  // The server has answered the client's first flight of its handshake (see AnsweredWithin).
  void HandshakeAnswered();
  // Waits until the socket is ready for reading or writing; the caller holds a Pending.
  asio::awaitable<error_code> Wait(tcp::socket::wait_type w);
  // The error of an operation that the deadline ended, or `ec`.
  error_code Outcome(error_code ec) const;

  // After the socket's close: whatever writes to its descriptor directly must stop (the number
  // may be another connection's by now).
  virtual void Closed() {}

  tcp::socket socket_;

 private:
  // Makes sure the timer fires no later than the deadline (or the next look at a stalled
  // write).
  void Arm();
  std::chrono::steady_clock::time_point Due() const;

  asio::steady_timer watchdog_;
  asio::steady_timer park_;
  asio::steady_timer hold_;
  bool woken_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration answered_within_{};
  bool watching_ = false;  // a wait is out that fires at the timer's expiry
  uint64_t arms_ = 0;      // the latest wait; the handler of an earlier one does nothing
  bool timed_out_ = false;
  int pending_ = 0;
  // Writes: see WatchWrites.
  std::shared_ptr<Activity> activity_;
  std::chrono::steady_clock::duration stall_{};
  std::function<bool()> may_end_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point stall_check_at_ =
      std::chrono::steady_clock::time_point::max();
};

std::shared_ptr<Stream> NewPlainStream(tcp::socket s);
std::shared_ptr<Stream> NewTLSStream(tcp::socket s, SSL_CTX* ctx);

}  // namespace internal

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
  // The connections open on each loop (ioc first): a new connection goes to the loop with the
  // fewest, so that a loop slowed by its share of the work is not handed as many newcomers as
  // the others (turns taken in order would give every loop the same rate of new connections,
  // and so the same rate of requests, however busy it is). Ties go round in turn.
  std::unique_ptr<std::atomic<size_t>[]> loop_open;
  size_t next_loop = 0;
  size_t PickLoop();
  ossl::SslCtxPtr ssl;
  // The listener takes the connections from the kernel's queue as they come and registers them
  // in an order of its own (internal::Arrivals), one between two turns of the loop's other work:
  // a crowd's connections come in no faster than the loops can serve what they bring.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::thread_pool> pool;

  mutable std::mutex mu;
  enum State { kIdle, kServing, kDone } state = kIdle;
  // Also read without the lock, once per request (Stopping).
  std::atomic<bool> stopped{false};
  std::string accept_error;
  std::optional<internal::Registry> conns;
  std::optional<internal::Budget> bodies;           // request bodies held
  std::optional<internal::Budget> replies;          // reply bodies held (copies only)
  std::optional<internal::KeyedSlots> reply_slots;  // replies in flight per key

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
    // The request's own text is cut (it is the client's): a log line stays bounded.
    constexpr size_t kQuoted = 256;
    auto cut = [](const std::string& t) {
      return t.size() <= kQuoted ? t : t.substr(0, kQuoted) + "...";
    };
    Log("http: " + std::string(step) + " of " + cut(req.method) + " " + cut(req.target) +
        " failed" + cut(detail));
    return true;
  }

  bool Stopping() const { return stopped.load(std::memory_order_relaxed); }

  // Returns the allocator's free memory once no connection is open (trim_memory_when_idle).
  void TrimWhenIdle();
  std::atomic<int64_t> last_trim_ns{std::numeric_limits<int64_t>::min() / 2};

  asio::awaitable<void> AcceptLoop();
  // Takes the connections that wait in the kernel's queue, a batch at most, into `arrivals`
  // (`taken` holds their descriptors and peers); false when the listener has failed.
  struct Taken {
    int fd;
    tcp::endpoint peer;
    std::string client;
  };
  asio::awaitable<bool> TakeWaiting(internal::Arrivals& arrivals,
                                    std::unordered_map<uint64_t, Taken>& taken);
  // Taken from the kernel's queue and not yet registered: open, and waiting for a place as the
  // held ones do (OpenConnections, HeldConnections).
  std::atomic<size_t> unregistered{0};
  // Serves one connection until it ends (server_session.cpp).
  asio::awaitable<void> Session(std::shared_ptr<internal::Stream> conn,
                                std::shared_ptr<internal::Activity> activity);
};

}  // namespace tolvo::lib::http
