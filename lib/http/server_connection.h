// One connection of the HTTP server, from its TLS handshake to its close: the steps that serve
// its requests, one at a time, over a plain or TLS stream alike (internal::Stream).
// Private to lib/http: only the connection's own sources include it (it holds Beast's parser).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

// Serves one connection: Server::Impl::Session runs it. It reads each head itself (so that the
// raw bytes are checked before Beast's parser sees them), parses it with Beast's request
// parser, answers the request through the inline handler or the handler pool, and writes the
// reply. The phase that the registry sees (Activity) follows the steps.
//
// The steps of a request, each a method below (server_request.cpp; the connection's own, such
// as the handshake, the reply and the end, in server_session.cpp):
//   ReadHead, CheckHead, ParseHead, CheckFields, TakeRequest   the head, bytes then fields
//   AnswerInline, ServeOnPool | ServeWithBody                   the answer, and the client's
//                                                              standing (Admit)
//   PrepareReply, Write, Replied                               the reply, then keep-alive
// A step that returns false ends the requests; End then sends the refusal that a step left
// (Refuse) and lingers, or closes after the last reply, or does nothing more when the client is
// gone.
//
// Not thread-safe: used by its own coroutine on the stream's executor (and by the handlers it
// runs on the pool while that coroutine waits for them).
//
// Every coroutine step costs a frame, and Asio keeps two freed frames a thread for the next:
// the steps that wait are called from Run itself and await the stream (or the pool) directly
// (the reads of a head or a body are a loop within their step, not a step of their own), and the
// stream awaits its socket with kDirect, so that a request's frames come from those kept.
//
// g++ 12 runs a co_await that stands in a nested short-circuit expression ("(a && co_await b)
// || c") before the rest, whatever `a` says: a condition here holds a co_await within one `&&`
// or `||` at most.
class Connection {
 public:
  Connection(Server::Impl& server, std::shared_ptr<Stream> stream,
             std::shared_ptr<Activity> activity);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it ends.
  asio::awaitable<void> Run();

 private:
  // How the connection ends once a step has stopped its requests.
  enum class Ending {
    kGone,     // the client is gone, a deadline passed or the server stops: nothing more is sent
    kRefused,  // an answer of the server's own (refusal_) is sent, then Linger
    kLinger,   // after the last reply, with request bytes that may be unread
    kClose,    // after the last reply
  };

  // The head being read.
  struct HeadRead {
    HeadScanner scanner;
    size_t searched = 0;  // bytes searched for the blank line that ends it
    bool begun = false;   // a byte of it has arrived (empty lines before it aside)
    size_t length = 0;    // once whole: its bytes, the blank line included
  };
  enum class HeadSoFar { kWhole, kMore, kRefused };

  // One request and its answer, from its parsed head until the reply is written.
  struct Exchange {
    Exchange(Server::Impl& server, const ServerRequest& base)
        : req(base),
          body_hold(*server.bodies),
          slot(*server.reply_slots),
          reply_hold(*server.replies) {}
    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    size_t fields = 0;  // of the parsed head
    ServerRequest req;
    ServerResponse res;
    bool has_body = false;
    bool head_method = false;  // a HEAD request: the reply has no body
    bool keep = false;         // the connection is kept alive after the reply
    bool answered = false;     // by the inline handler or the head check
    Budget::Hold body_hold;    // from the body's first byte until its handler has returned
    KeyedSlots::Slot slot;     // an untrusted key's, from the verdict until the reply is written
    Budget::Hold reply_hold;   // a copied reply body, until written
  };

  // The body being read.
  struct BodyRead {
    FramingScanner framing;
    size_t progress = 0;  // bytes since the progress deadline was last renewed
    size_t consumed = 0;  // bytes the parser took since the framing was last checked
  };
  enum class BodySoFar { kWhole, kNeedBytes, kRefused };

  // ---- the connection (server_session.cpp) ----
  // A connection the registry holds waits for its place, reading nothing, within the
  // handshake's deadline; false: closed, or the deadline passed.
  asio::awaitable<bool> AwaitPlace();
  // The peer's address, the stream's watch of writes and the handshake; false: the client is
  // gone.
  asio::awaitable<bool> Handshake();
  // Sets the stream's deadline `d` from now_ns; returns it for the registry.
  int64_t ExpectWithin(Seconds d, int64_t now_ns);
  // The reply's bytes into reply_ (its head, and a small body): a copied body is held within
  // the budget of all replies, or a 503 goes instead; whether the connection is kept alive is
  // decided. Returns the body still to send after reply_.
  std::string_view PrepareReply();
  // Writes the bytes, each piece within the write deadline. False: the client is gone.
  asio::awaitable<bool> Write(std::string_view head, std::string_view body);
  // After a reply: true when the connection waits for the next request.
  bool Replied();
  // Waits, reading nothing more, until the slot of its key that the request queued for is handed
  // over, ending another holder's reply of the key that makes no progress for
  // stalled_slot_grace; false: the connection is to end (closed to make room, or the wait
  // passed the write deadline).
  asio::awaitable<bool> AwaitSlot();
  // True when the request may go on now (a trusted client, a key with a slot free, or none);
  // false: it has queued for a slot of its key.
  bool TakeSlot();
  // Leaves the answer of the server's own that ends the connection; returns false.
  bool Refuse(int status, std::string_view why, const Headers& extra = {});
  // Ends the connection as ending_ says.
  asio::awaitable<void> End();
  // Ends a connection whose input may hold unread bytes: stop sending, discard a bounded amount
  // for a bounded time, close.
  asio::awaitable<void> Linger();

  // ---- one request (server_request.cpp) ----
  // Reads until the buffer holds a whole head (head_.length); the phase follows. False: refused
  // or gone.
  asio::awaitable<bool> ReadHead();
  HeadSoFar LookAtHead();
  // Empty lines before a request are skipped (however they are cut into reads).
  void SkipEmptyLines();
  std::string_view Buffered() const;
  // The checks of the whole head's raw bytes, then Beast's parse of it (the head then leaves the
  // buffer), then the checks of what it says, then the request made of it.
  bool CheckHead();
  bool ParseHead();
  bool CheckFields();
  bool TakeRequest();
  // The answer of the inline handler to a request without a body; false: passed on.
  bool AnswerInline();
  // The head check and the handler on the pool, for a request without a body.
  asio::awaitable<bool> ServeOnPool();
  // The head check's verdict, then the body read and handed to the handler (or the connection
  // closed after the head check's answer, the body unread).
  asio::awaitable<bool> ServeWithBody();
  // An announced length is held in full before any of it is read.
  bool HoldAnnouncedBody();
  // Hands the parser what the buffer holds of the body: kWhole once the body is whole,
  // kNeedBytes when it needs more bytes (the framing left over is checked), kRefused with a
  // refusal left.
  BodySoFar TakeBuffered(BodyRead& body);
  BodySoFar RefuseBody(int status, std::string_view why, const Headers& extra = {});
  // What the next read of the body may take: a chunked body's framing is bounded like a head.
  size_t BodyRoom() const;
  // What the head check (or the inline handler) said of the client: its standing for the
  // registry, and the settling of a connection admitted over a cap. False: refused.
  bool Admit();
  void RunHeadCheck();  // on the pool
  void RunHandler();    // on the pool

  Server::Impl& server_;
  const ServerOptions& o_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Activity> activity_;
  // Hands a slot's wake-up to the connection's own executor, and a close of its socket (for a
  // request of another holder of its key, KeyedSlots::Slot::EndStalledOther).
  std::function<void()> wake_;
  std::function<void()> end_;
  ServerRequest base_;  // what every request of the connection starts from
  boost::beast::flat_buffer buf_;
  HeadRead head_;
  std::optional<Exchange> x_;
  std::string reply_;  // the reply's head (and small body), its room kept between replies
  std::string refusal_;
  Ending ending_ = Ending::kGone;
  size_t served_ = 0;
  bool authenticated_ = false;  // told the registry: the address's cap no longer counts it
};

}  // namespace tolvo::lib::http::internal
