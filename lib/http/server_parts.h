// The parts of the HTTP server that need no Boost: reply heads, the checks of raw request
// bytes, and the budgets of bytes and requests held over all connections (the registry that
// admits connections is in server_admission.h). Private to lib/http.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/http/http.h"
#include "lib/http/server_admission.h"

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

// The requests in flight of each key that a head check named (ServerRequest::budget_key): from
// the verdict on a request's head until its reply is written, whatever the reply's size. A key
// that holds `per_key` of them gets no more until one ends: a request beyond them queues, and a
// slot that frees goes to the key's first in the queue. A key is shared by its holders (the
// clients' addresses): a request that waits may end a reply of the same key to another holder
// that has made no progress for a grace (EndStalledOther), and that reply's slot is then its
// own, so that one holder's unread replies never hold another's requests for long.
class KeyedSlots {
 public:
  explicit KeyedSlots(size_t per_key) : per_key_(per_key) {}

  // One request's slot; given back (or its place in the queue left) when it goes.
  class Slot {
   public:
    explicit Slot(KeyedSlots& s) : s_(s) {}
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Takes a slot of the key for `holder` (an empty key, or no bound: always, holding nothing);
    // true when it may go on. When the key holds all of its own: false, and with `wake` the
    // request queues: the slot is handed over when one frees, and `wake` is called then (on the
    // releasing thread, without the lock). `progress` tells whether its reply progresses
    // (the last time a write of it handed bytes on, and whether one is under way), and `end`
    // ends its connection (from any thread), for EndStalledOther: both the connection's own,
    // which outlive its slots (not copied for each request).
    bool Take(const std::string& key, const std::string& holder,
              const std::function<void()>& wake = {}, const Activity* progress = nullptr,
              const std::function<void()>* end = nullptr);
    // The slot was handed over (or taken): the request may go on.
    bool Held() const;
    // For a request that waits: ends the connection of the reply of its key to another holder
    // that has made no progress for longest, past `grace` (a write under way, its last bytes
    // handed on before then), and its slot is handed to this request once that reply goes.
    // False: none.
    bool EndStalledOther(int64_t grace_ns);
    void Release();

   private:
    friend class KeyedSlots;
    KeyedSlots& s_;
    std::string key_;
    std::string holder_;
    // Held or queued since the last Release: its owner's alone (Take and Release are its own),
    // so that giving back a slot that was never taken costs no lock.
    bool engaged_ = false;
    bool held_ = false;      // under s_.mu_
    bool queued_ = false;    // under s_.mu_
    bool ending_ = false;    // under s_.mu_: ended for another's request
    Slot* for_ = nullptr;    // under s_.mu_: the request it was ended for
    std::function<void()> wake_;
    const Activity* progress_ = nullptr;
    const std::function<void()>* end_ = nullptr;
  };

  // The slots held of a key, over its holders, and by one holder.
  size_t Held(const std::string& key) const;
  size_t Held(const std::string& key, const std::string& holder) const;
  // Requests queued for a slot, over all keys.
  size_t Waiting() const;
  // Keys whose entry stays while they hold nothing (the keys of a store's clients are few).
  static constexpr size_t kIdleKeysKept = 64;

 private:
  struct PerKey {
    size_t held = 0;
    std::deque<Slot*> queue;
    std::vector<Slot*> holders;  // the slots held
  };
  const size_t per_key_;  // 0: no bound
  mutable std::mutex mu_;
  std::unordered_map<std::string, PerKey> keys_;
  size_t waiting_ = 0;
};

}  // namespace tolvo::lib::http::internal
