// One connection of the HTTP server (internal::Connection): its handshake, the turn of its
// requests, its replies and keep-alive, and its end. The steps of one request, from its head to
// its answer, are in server_request.cpp.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

#include "lib/http/server_connection.h"

namespace tolvo::lib::http {

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<internal::Stream> conn,
                                            std::shared_ptr<internal::Activity> activity) {
  auto self = shared_from_this();
  internal::Connection connection(*this, std::move(conn), std::move(activity));
  co_await connection.Run();
}

namespace internal {
namespace {

constexpr size_t kWritePiece = 256 << 10;
// A large reply's first piece: its head and as much of its body as fills the TLS record (the
// largest plaintext a record holds), so that the head does not go in a packet of its own.
constexpr size_t kFirstPiece = 16 << 10;
// The most room a connection keeps for its next reply's head and small body.
constexpr size_t kKeptReplyRoom = 8 << 10;
// What a lingering connection reads at once of the input it discards.
constexpr size_t kDiscardChunk = 16 << 10;
// How often the held connection first in line asks the registry for its place (it is also told
// when a place frees: this is for the room that time makes).
constexpr auto kHeldAsks = std::chrono::milliseconds(10);
// How often the other held connections ask: a fallback only, as each is woken when its place
// comes or it becomes the first in line.
constexpr auto kHeldWaits = std::chrono::milliseconds(500);
// How often a request that waits for its key's slot looks for another holder's stalled reply.
constexpr auto kSlotLooks = std::chrono::milliseconds(250);

int64_t Nanos(Seconds d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

Connection::Connection(Server::Impl& server, std::shared_ptr<Stream> stream,
                       std::shared_ptr<Activity> activity)
    : server_(server),
      o_(server.opts),
      stream_(std::move(stream)),
      activity_(std::move(activity)),
      wake_([weak = std::weak_ptr<Stream>(stream_)] {
        if (auto c = weak.lock()) asio::post(c->Executor(), [c] { c->Wake(); });
      }),
      end_([weak = std::weak_ptr<Stream>(stream_)] {
        if (auto c = weak.lock()) asio::post(c->Executor(), [c] { c->CloseSocket(); });
      }) {}

asio::awaitable<void> Connection::Run() {
  if (activity_->held.load(std::memory_order_acquire)) {
    const bool placed = co_await AwaitPlace();
    if (!placed) co_return;
  }
  if (!co_await Handshake()) co_return;
  for (;;) {
    if (server_.Stopping()) co_return;
    // After a reply, the other connections of the loop get their turn before the next request:
    // a write that the socket took at once and a pipelined request already read would
    // otherwise let one connection hold its thread for as many requests as it sends. With
    // nothing of the next request at hand the turn is taken too: read at once, the socket
    // would nearly always be found empty (its client has not had the reply yet), a read that
    // fails and a wait for the loop besides; after the others' turn it mostly holds the request.
    // Meanwhile the registry counts the bytes held as delivered.
    if (served_ > 0) {
      if (buf_.size() > 0 || stream_->Buffered()) activity_->HoldsBytes();
      co_await asio::post(stream_->Executor(), asio::deferred);
    }
    if (!co_await ReadHead() || !CheckHead()) break;
    x_.emplace(server_, base_);
    if (!ParseHead() || !CheckFields() || !TakeRequest()) break;
    if (x_->has_body) {
      if (!co_await ServeWithBody()) break;
    } else {
      if (!AnswerInline() && !co_await ServeOnPool()) break;
      if (!Admit()) break;
    }
    // Picked to make room while it was served: its place is another's already, and its close
    // may still wait behind the reply on this thread, so none is written.
    if (activity_->picked.load(std::memory_order_acquire)) {
      ending_ = Ending::kClose;
      break;
    }
    // An answer made without the handler (inline, or by the head check) holds its slot too
    // while it is written.
    if (!TakeSlot() && !co_await AwaitSlot()) break;
    const std::string_view body = PrepareReply();
    if (!co_await Write(reply_, body) || !Replied()) break;
  }
  co_await End();
}

asio::awaitable<bool> Connection::AwaitPlace() {
  stream_->ExpiresAfter(o_.handshake_timeout);
  while (activity_->held.load(std::memory_order_acquire)) {
    if (server_.Stopping()) co_return false;
    const bool open = co_await stream_->Hold(
        activity_->first_held.load(std::memory_order_acquire) ? kHeldAsks : kHeldWaits);
    if (!open) co_return false;
    if (activity_->held.load(std::memory_order_acquire)) server_.conns->Turn(activity_->id);
  }
  co_return true;
}

asio::awaitable<bool> Connection::Handshake() {
  {
    error_code ec;
    auto peer = stream_->Socket().remote_endpoint(ec);
    if (ec) co_return false;
    base_.remote_addr = AddressText(peer.address());
    base_.remote_port = peer.port();
    base_.tls = server_.tls;
  }
  stream_->WatchWrites(activity_, o_.stalled_write_timeout,
                       [weak = server_.weak_from_this(), id = activity_->id] {
                         auto impl = weak.lock();
                         return impl && impl->conns->EndStalled(id);
                       });
  // Whether its client's bytes wait unread is asked of the socket (Activity::Unread), until the
  // stream closes it. Until then it is in its first chance, where nobody asks.
  activity_->SetFd(stream_->Socket().native_handle());
  activity_->HandshakeBegun(ExpectWithin(o_.handshake_timeout, SteadyNanos()));
  stream_->AnsweredWithin(o_.answered_handshake_timeout);
  if (co_await stream_->Handshake()) co_return false;
  activity_->HandshakeDone(ExpectWithin(o_.head_timeout, SteadyNanos()));
  co_return true;
}

int64_t Connection::ExpectWithin(Seconds d, int64_t now_ns) {
  // From the time the caller read: one reading of the clock for both.
  const auto now = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(now_ns)));
  stream_->ExpiresAt(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  return now_ns + Nanos(d);
}

std::string_view Connection::PrepareReply() {
  Exchange& x = *x_;
  // A copied reply body is held until written, within the budget of all of them.
  if (!x.res.shared_body && x.res.body.size() >= kCopyBodyBelow && !x.head_method &&
      !x.reply_hold.GrowTo(x.res.body.size())) {
    x.res = ServerResponse{};
    x.res.status = 503;
    x.res.headers.Set("Retry-After", "1");
    x.res.body = "503 Service Unavailable: too many replies in flight\n";
    x.keep = false;
  }
  ++served_;
  if (served_ >= o_.keep_alive_max_count || server_.Stopping()) x.keep = false;
  std::string_view body;
  ReplyHead(x.res, x.head_method, !x.keep, &body, reply_);
  if (!body.empty() && reply_.size() < kFirstPiece) {
    const size_t fill = std::min(body.size(), kFirstPiece - reply_.size());
    reply_.reserve(reply_.size() + fill);
    reply_.append(body.substr(0, fill));
    body.remove_prefix(fill);
  }
  return body;
}

asio::awaitable<bool> Connection::Write(std::string_view head, std::string_view body) {
  stream_->ExpiresAfter(o_.write_timeout);
  if (co_await stream_->Write(asio::buffer(head.data(), head.size()))) co_return false;
  for (size_t off = 0; off < body.size(); off += kWritePiece) {
    stream_->ExpiresAfter(o_.write_timeout);
    const size_t len = std::min(kWritePiece, body.size() - off);
    if (co_await stream_->Write(asio::buffer(body.data() + off, len))) co_return false;
  }
  co_return true;
}

bool Connection::Replied() {
  Exchange& x = *x_;
  x.slot.Release();
  // The room stays for the next reply, unless a large one took it.
  if (reply_.capacity() > kKeptReplyRoom) std::string().swap(reply_);
  if (!x.keep) {
    if (x.res.body.capacity() >= kCopyBodyBelow) std::string().swap(x.res.body);
    const bool rejected = x.req.standing == ServerRequest::Standing::kRejected;
    ending_ = (x.answered && x.has_body) || rejected || buf_.size() > 0 ? Ending::kLinger
                                                                        : Ending::kClose;
    return false;
  }
  x_.reset();
  const int64_t now = SteadyNanos();
  activity_->Answered(now, ExpectWithin(o_.keep_alive_timeout, now));
  return true;
}

asio::awaitable<bool> Connection::AwaitSlot() {
  activity_->Parked();
  stream_->ExpiresAfter(o_.write_timeout);
  const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::milliseconds(o_.stalled_slot_grace))
                            .count();
  bool open = true;
  while (open && !x_->slot.Held()) {
    // Another holder's reply of the key that takes none of its bytes gives its slot up.
    x_->slot.EndStalledOther(grace);
    open = co_await stream_->ParkFor(kSlotLooks);
  }
  activity_->Unparked();
  co_return open;
}

bool Connection::TakeSlot() {
  return x_->req.standing == ServerRequest::Standing::kTrusted ||
         x_->slot.Take(x_->req.budget_key, base_.remote_addr, wake_, activity_.get(), &end_);
}

bool Connection::Refuse(int status, std::string_view why, const Headers& extra) {
  refusal_ = Refusal(status, why, extra);
  ending_ = Ending::kRefused;
  return false;
}

asio::awaitable<void> Connection::End() {
  switch (ending_) {
    case Ending::kGone: break;
    case Ending::kRefused:
      if (co_await Write(refusal_, {})) co_await Linger();
      break;
    case Ending::kLinger: co_await Linger(); break;
    case Ending::kClose: {
      activity_->Closing(SteadyNanos());
      error_code ec;
      stream_->Socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_->CloseSocket();
      break;
    }
  }
}

asio::awaitable<void> Connection::Linger() {
  // Nothing more is served: the first to make room for a newcomer.
  activity_->Closing(SteadyNanos());
  error_code ec;
  stream_->Socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_->ExpiresAfter(o_.linger_timeout);
  std::vector<char> scratch(kDiscardChunk);
  size_t discarded = 0;
  while (discarded < o_.linger_bytes) {
    auto [rec, n] = co_await stream_->ReadRaw(asio::buffer(scratch));
    if (rec) break;
    discarded += n;
  }
  stream_->CloseSocket();
}

}  // namespace internal
}  // namespace tolvo::lib::http
