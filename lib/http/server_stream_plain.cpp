// The stream of a server connection (see internal::Stream): its deadline, and the plain TCP
// kind.
#include <algorithm>
#include <utility>

#include "lib/http/server_impl.h"

namespace tolvo::lib::http::internal {

using Clock = std::chrono::steady_clock;

Stream::Stream(tcp::socket s)
    : socket_(std::move(s)),
      watchdog_(socket_.get_executor()),
      park_(socket_.get_executor()),
      hold_(socket_.get_executor()) {}

void Stream::ExpiresAfter(Clock::duration d) { ExpiresAt(Clock::now() + d); }

void Stream::ExpiresAt(Clock::time_point t) {
  deadline_ = t;
  if (pending_ > 0) Arm();
}

void Stream::WatchWrites(std::shared_ptr<Activity> activity, Clock::duration stall,
                         std::function<bool()> may_end) {
  activity_ = std::move(activity);
  stall_ = stall;
  may_end_ = std::move(may_end);
}

Clock::time_point Stream::Due() const {
  return writing_ ? std::min(deadline_, stall_check_at_) : deadline_;
}

void Stream::Arm() {
  const Clock::time_point due = Due();
  if (watching_ && watchdog_.expiry() <= due) return;  // it wakes first and waits again
  watchdog_.expires_at(due);                           // cancels the wait that is out, if any
  watching_ = true;
  const uint64_t arm = ++arms_;
  watchdog_.async_wait([weak = weak_from_this(), arm](error_code ec) {
    auto self = weak.lock();
    if (!self || arm != self->arms_) return;
    self->watching_ = false;
    if (ec || !self->socket_.is_open()) return;
    // Nothing waits: the next operation checks the deadline when it begins.
    if (self->pending_ == 0) return;
    const Clock::time_point now = Clock::now();
    if (now >= self->deadline_) {
      self->timed_out_ = true;
      self->CloseSocket();
      return;
    }
    if (self->writing_ && now >= self->stall_check_at_) {
      // A write without progress for the stall time: it ends while the server is crowded.
      if (self->may_end_ && self->may_end_()) {
        self->timed_out_ = true;
        self->CloseSocket();
        return;
      }
      self->stall_check_at_ = now + std::chrono::seconds(1);
    }
    self->Arm();  // the deadline moved on since the timer was set
  });
}

namespace {

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Stream::Writing::Writing(Stream& s) : s_(s) {
  s_.writing_ = s_.stall_ > Clock::duration::zero();
  if (!s_.activity_) return;
  const Clock::time_point now = Clock::now();
  if (s_.writing_) s_.stall_check_at_ = now + s_.stall_;
  s_.activity_->WriteBegun(Nanos(now));
}

Stream::Writing::~Writing() {
  s_.writing_ = false;
  if (s_.activity_) s_.activity_->WriteEnded();
}

void Stream::Progress() {
  if (!activity_) return;
  const Clock::time_point now = Clock::now();
  if (writing_) stall_check_at_ = now + stall_;
  activity_->Wrote(Nanos(now));
}

void Stream::Heard() {
  if (activity_) activity_->Heard(SteadyNanos());
}

void Stream::HoldsBytes() {
  if (activity_) activity_->HoldsBytes();
}

void Stream::Drained() {
  if (activity_) activity_->Drained();
}

void Stream::HandshakeAnswered() {
  const Clock::duration d = std::exchange(answered_within_, Clock::duration::zero());
  if (d <= Clock::duration::zero() || Clock::now() + d <= deadline_) return;
  ExpiresAfter(d);
  if (activity_)
    activity_->HandshakeBegun(SteadyNanos() +
                              std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Stream::Pending::Pending(Stream& s) : s_(s) {
  ++s_.pending_;
  if (s_.deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= s_.deadline_) {
    expired_ = true;
    s_.timed_out_ = true;
    s_.CloseSocket();
    return;
  }
  s_.Arm();
}

error_code Stream::Outcome(error_code ec) const {
  return timed_out_ ? error_code(asio::error::timed_out) : ec;
}

void Stream::CloseSocket() {
  // The registry asks the descriptor whether bytes wait: once closed, the number may be
  // another's.
  if (activity_) activity_->SetFd(-1);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  watchdog_.cancel();
  park_.cancel();
  hold_.cancel();
  Closed();
}

asio::awaitable<bool> Stream::Park() {
  Pending op(*this);
  if (op.Expired()) co_return false;
  if (!woken_ && socket_.is_open()) {
    park_.expires_at(Clock::time_point::max());
    (void)co_await park_.async_wait(kDirect);
  }
  const bool woken = woken_;
  woken_ = false;
  co_return woken&& socket_.is_open();
}

asio::awaitable<bool> Stream::ParkFor(Clock::duration most) {
  Pending op(*this);
  if (op.Expired()) co_return false;
  if (!woken_ && socket_.is_open()) {
    park_.expires_after(most);
    (void)co_await park_.async_wait(kDirect);
  }
  woken_ = false;
  co_return socket_.is_open();
}

void Stream::Wake() {
  woken_ = true;
  park_.cancel();
}

asio::awaitable<bool> Stream::Hold(Clock::duration most) {
  Pending op(*this);
  if (op.Expired() || !socket_.is_open()) co_return false;
  hold_.expires_after(most);
  (void)co_await hold_.async_wait(kDirect);
  co_return socket_.is_open();
}

void Stream::Nudge() { hold_.cancel(); }

asio::awaitable<error_code> Stream::Wait(tcp::socket::wait_type w) {
  auto [ec] = co_await socket_.async_wait(w, kDirect);
  co_return Outcome(ec);
}

asio::awaitable<std::pair<error_code, size_t>> Stream::ReadRaw(asio::mutable_buffer b) {
  Pending op(*this);
  if (op.Expired()) co_return std::pair{Outcome({}), size_t{0}};
  Drained();
  auto [ec, n] = co_await socket_.async_read_some(b, kDirect);
  if (n > 0) Heard();
  co_return std::pair{Outcome(ec), n};
}

namespace {

class PlainStream final : public Stream {
 public:
  explicit PlainStream(tcp::socket s) : Stream(std::move(s)) {}
  asio::awaitable<error_code> Handshake() override { co_return error_code{}; }
  asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    return ReadRaw(b);
  }
  asio::awaitable<error_code> Write(asio::const_buffer b) override {
    Writing w(*this);
    Pending op(*this);
    if (op.Expired()) co_return Outcome({});
    while (b.size() > 0) {
      auto [ec, n] = co_await socket_.async_write_some(b, kDirect);
      if (ec) co_return Outcome(ec);
      b += n;
      if (b.size() > 0) Progress();
    }
    co_return Outcome({});
  }
};

}  // namespace

std::shared_ptr<Stream> NewPlainStream(tcp::socket s) {
  return std::make_shared<PlainStream>(std::move(s));
}

}  // namespace tolvo::lib::http::internal
