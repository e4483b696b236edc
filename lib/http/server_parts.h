// The parts of the HTTP server that need no Boost: reply heads, the checks of raw request
// bytes, the budgets of bytes held over all connections, and the registry that admits
// connections. Private to lib/http.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/http/http.h"

namespace tolvo::lib::http::internal {

// A reply body up to this size goes out in one buffer with its head.
inline constexpr size_t kCopyBodyBelow = 16 << 10;

// Appends "HTTP/1.1 200 OK\r\n" (for 200).
void AppendStatusLine(std::string& out, int status);

// The Date field value for now, cached per thread for the current second.
const std::string& DateValue();

// The head of a reply (status line, fields, the server's own fields and the blank line), and
// its body appended when small. *body_out is the body still to send after the head bytes.
std::string ReplyHead(const ServerResponse& res, bool head_request, bool close,
                      std::string_view* body_out);
// The same into `out` (emptied first), whose room a connection keeps for its next reply.
void ReplyHead(const ServerResponse& res, bool head_request, bool close, std::string_view* body_out,
               std::string& out);

// A reply of the server's own that closes the connection: "<status> <reason>[: why]\n".
std::string Refusal(int status, std::string_view why, const Headers& extra = {});

// The decoded path of a request target: "%XX" escapes become their bytes (malformed ones stay as
// they are).
std::string DecodePath(std::string_view target);

// Checks the raw bytes of a request head as they arrive: no NUL, every CR followed by LF, every
// LF preceded by CR, no folded field line. Each byte is looked at once however the head is cut
// into reads (a line end is looked at again when the byte after it arrives).
class HeadScanner {
 public:
  // Checks what `data` (the head so far, from its first byte) holds beyond the last call; with
  // `complete`, data is the whole head up to and including its blank line. The fault, or "".
  std::string_view Scan(std::string_view data, bool complete);
  void Reset() { checked_ = 0; }

 private:
  size_t checked_ = 0;
};

// The request line's fault, or "": exactly three parts separated by single spaces (a raw space
// in the target is refused).
std::string_view RequestLineFault(std::string_view line);

// Checks the unparsed framing bytes of a chunked body (a chunk line, the line end after a
// chunk's data, the trailer section): no bare CR or LF, no NUL. Each byte is looked at once
// while the parser consumes bytes from the front.
class FramingScanner {
 public:
  // `consumed`: bytes the parser took from the front since the last call; `rest`: the bytes
  // it left. The fault, or "".
  std::string_view Scan(size_t consumed, std::string_view rest);

 private:
  size_t checked_ = 0;
};

// The bytes that request bodies (or reply bodies) hold at once over all connections, with a
// share per key (the authenticated client that a head check named) that no key may pass.
class Budget {
 public:
  Budget(size_t cap, size_t per_key_cap) : cap_(cap), per_key_cap_(per_key_cap) {}

  // One holder's share; given back when it goes. A holder is used by one connection at a time.
  class Hold {
   public:
    explicit Hold(Budget& b) : b_(b) {}
    ~Hold() { Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Holds at least `bytes` in all, counted against `key` too (empty: no key); false (holding
    // what it held) when a cap does not allow it.
    bool GrowTo(size_t bytes, const std::string& key = {});
    void Release();
    size_t Held() const { return held_; }

   private:
    Budget& b_;
    size_t held_ = 0;
    std::string key_;
  };

  size_t InUse() const;

 private:
  const size_t cap_;
  const size_t per_key_cap_;  // 0: none
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_key_;
};

// Gives the pages of freed memory back to the system once enough has been freed since the last
// time (malloc_trim): the allocator keeps what it freed in the arenas of the threads that
// allocated it, so a server that survived a flood of large bodies and of connections would
// otherwise keep its peak. Freed() is told what a connection let go of (large bodies as they
// go, its buffers when it ends); any thread.
// It trims too when the open connections fall to a quarter of the most they were since the
// last trim (a crowd of at least kCrowd gone).
class Trimmer {
 public:
  explicit Trimmer(size_t after) : after_(after) {}
  void Freed(size_t bytes);
  // The connections open now, after one was opened or ended.
  void Open(size_t open);
  size_t Trims() const { return trims_.load(std::memory_order_relaxed); }
  static constexpr size_t kCrowd = 64;

 private:
  void Trim();

  const size_t after_;
  std::atomic<size_t> freed_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> trims_{0};
};
// Allocations from this size on are mapped apart and given back when freed (glibc's threshold
// otherwise grows with the largest block freed, up to 32 MiB, and the request bodies of a flood
// then stay in the arenas): set once, for the process, by the first server.
inline constexpr int kMapFromBytes = 1 << 20;
void MapLargeAllocations();
// Freed memory after which the server trims: a few large bodies, or a few hundred connections.
inline constexpr size_t kTrimAfterBytes = 32 << 20;
// What a connection's buffers and state take at least, counted as freed when it ends.
inline constexpr size_t kConnectionBytes = 64 << 10;

// What the registry knows of a connection's state; written by the connection, read by the
// registry when it picks one to close.
struct Activity {
  // A request is in progress: its head is complete and its reply not yet written.
  std::atomic<bool> busy{false};
  // When the connection was accepted or last finished a reply (steady clock, nanoseconds).
  std::atomic<int64_t> since_ns{0};
  uint64_t id = 0;  // in the registry
  // A write is under way, and when it began or last handed bytes to the socket.
  std::atomic<bool> writing{false};
  std::atomic<int64_t> wrote_ns{0};
  void Busy() { busy.store(true, std::memory_order_relaxed); }
  void Idle();
  void Wrote(int64_t now_ns) {
    wrote_ns.store(now_ns, std::memory_order_relaxed);
    writing.store(true, std::memory_order_relaxed);
  }
};

int64_t SteadyNanos();

// The open connections, overall and per client address. A new connection over a cap takes the
// place of the connection that has been idle longest (within the client's own connections for
// the per-client cap): that one is closed, so that a crowd of idle connections cannot shut new
// clients out. When none is idle, the connection whose reply has made no progress for longest,
// past `stall_grace`, makes room: for the per-client cap among the client's own, for the
// overall cap among the connections of addresses that hold at least two more than the new
// one's (so that the crowd of a few addresses cannot take turns pushing each other out, while
// an address with fewer always finds room). Only when no connection concerned may go is the
// new one refused.
class Registry {
 public:
  Registry(size_t max_total, size_t max_per_client,
           std::chrono::nanoseconds stall_grace = std::chrono::seconds(3))
      : max_total_(max_total), max_per_client_(max_per_client), stall_grace_(stall_grace) {}

  struct Admitted {
    uint64_t id;
    std::shared_ptr<Activity> activity;
  };
  // Registers a connection from `client` whose socket `close` closes (from any thread: it must
  // hand the work to the connection's own executor). None when it must be refused (the server
  // stops, or every connection that could make room is busy).
  std::optional<Admitted> Admit(const std::string& client, std::function<void()> close);
  void Release(uint64_t id);
  // Stops admitting; returns the close functions of every open connection.
  std::vector<std::function<void()>> StopAll();
  bool Stopped() const;
  size_t Open() const;
  // Asked by a connection whose write has made no progress for a while: true when a cap that
  // concerns it is reached (the overall one or its client's), and it is to end now; it then no
  // longer counts. At most one connection ends so every kStallEndsApart, so that a crowd cannot
  // be renewed in one go (all of it younger than the grace, none of it able to make room).
  bool EndStalled(uint64_t id);
  static constexpr std::chrono::milliseconds kStallEndsApart{50};

 private:
  struct Entry {
    std::string client;
    std::shared_ptr<Activity> activity;
    std::function<void()> close;
    bool closing = false;  // picked to make room: no longer counted
  };
  // The idle entry that has been idle longest, among all or one client's; null when none.
  Entry* Idlest(const std::string* client);
  // The entry whose write has made no progress for longest, past the grace; among the client's
  // own, or (null) among those of addresses holding at least `at_least` connections.
  Entry* Stalled(const std::string* client, size_t at_least);

  const size_t max_total_;
  const size_t max_per_client_;
  const std::chrono::nanoseconds stall_grace_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  uint64_t next_id_ = 0;
  size_t counted_ = 0;  // entries not closing
  int64_t last_stall_end_ns_ = std::numeric_limits<int64_t>::min() / 2;
  std::unordered_map<uint64_t, Entry> conns_;
  std::map<std::string, size_t> per_client_;  // counted entries per client
};

}  // namespace tolvo::lib::http::internal
