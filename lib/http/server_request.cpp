// The steps of one request on a connection of the HTTP server (internal::Connection): its head
// read and checked as raw bytes, parsed by Beast and checked again, the client's standing from
// the head check, and the answer (the inline handler, the handler pool, the body).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cctype>

#include "lib/http/server_connection.h"

namespace tolvo::lib::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 64 << 10;

const Headers kRetryAfter{{"Retry-After", "1"}};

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

// A version this server does not speak but well formed ("HTTP/d.d" at the request line's end).
bool WellFormedVersion(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::string_view v = line.size() >= 8 ? line.substr(line.size() - 8) : line;
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" &&
         std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

}  // namespace

asio::awaitable<bool> Connection::ReadHead() {
  head_ = HeadRead{};
  HeadSoFar so_far;
  while ((so_far = LookAtHead()) == HeadSoFar::kMore) {
    const size_t room = std::min(kReadChunk, o_.max_header_bytes - buf_.size());
    auto [ec, n] = co_await stream_->ReadSome(buf_.prepare(room));
    if (ec) co_return false;  // closed, reset or a deadline missed
    buf_.commit(n);
  }
  co_return so_far == HeadSoFar::kWhole;
}

Connection::HeadSoFar Connection::LookAtHead() {
  if (head_.searched == 0) SkipEmptyLines();
  const std::string_view data = Buffered();
  // A lone CR first may be the first half of an empty line: the byte after it decides.
  const bool lone_cr = head_.searched == 0 && data.size() == 1 && data[0] == '\r';
  if (!data.empty() && !head_.begun) {
    head_.begun = true;
    // A later request's head is due within head_timeout of its first byte.
    if (served_ == 0) {
      activity_->HeadBegun();
    } else {
      const int64_t now = SteadyNanos();
      activity_->HeadBegun(ExpectWithin(o_.head_timeout, now), now);
    }
  }
  const size_t from = head_.searched >= 3 ? head_.searched - 3 : 0;
  const size_t end = data.find("\r\n\r\n", from);
  if (end != std::string_view::npos && end + 4 <= o_.max_header_bytes) {
    head_.length = end + 4;
    activity_->HeadComplete();
    return HeadSoFar::kWhole;
  }
  if (end != std::string_view::npos || data.size() >= o_.max_header_bytes) {
    Refuse(431, "");
    return HeadSoFar::kRefused;
  }
  if (!lone_cr) head_.searched = data.size();
  // A fault in the bytes so far ends the request before its head is whole.
  if (auto fault = head_.scanner.Scan(data, false); !fault.empty()) {
    Refuse(400, fault);
    return HeadSoFar::kRefused;
  }
  return HeadSoFar::kMore;
}

void Connection::SkipEmptyLines() {
  const std::string_view data = Buffered();
  size_t skip = 0;
  while (data.size() - skip >= 2 && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
  buf_.consume(skip);
}

std::string_view Connection::Buffered() const {
  return {static_cast<const char*>(buf_.data().data()), buf_.size()};
}

bool Connection::CheckHead() {
  const std::string_view head = Buffered().substr(0, head_.length);
  if (auto fault = head_.scanner.Scan(head, true); !fault.empty()) return Refuse(400, fault);
  if (auto fault = RequestLineFault(head.substr(0, head.find("\r\n"))); !fault.empty())
    return Refuse(400, fault);
  return true;
}

bool Connection::ParseHead() {
  auto& parser = x_->parser;
  const std::string_view head = Buffered().substr(0, head_.length);
  parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
  parser.body_limit(static_cast<std::uint64_t>(o_.max_payload_bytes));
  parser.eager(true);
  error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec == bhttp::error::body_limit) return Refuse(413, "");
  // A well-formed version this server does not speak is 505, anything else 400.
  if (ec == bhttp::error::bad_version) return Refuse(WellFormedVersion(head) ? 505 : 400, "");
  if (ec || !parser.is_header_done())
    return Refuse(400, ec ? ec.message() : std::string("incomplete head"));
  buf_.consume(head.size());
  return true;
}

bool Connection::CheckFields() {
  const auto& msg = x_->parser.get();
  if (msg.version() != 10 && msg.version() != 11) return Refuse(505, "");
  size_t hosts = 0;
  bool has_te = false;
  for (const auto& f : msg) {
    ++x_->fields;
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() == bhttp::field::transfer_encoding) has_te = true;
  }
  if (msg.version() == 11 && hosts != 1)
    return Refuse(400, hosts == 0 ? "missing Host" : "repeated Host");
  if (has_te && !x_->parser.chunked()) return Refuse(400, "Transfer-Encoding without chunked last");
  if (has_te && !beast::iequals(msg[bhttp::field::transfer_encoding], "chunked"))
    return Refuse(501, "transfer coding");
  return true;
}

bool Connection::TakeRequest() {
  Exchange& x = *x_;
  const auto& msg = x.parser.get();
  ServerRequest& req = x.req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = DecodePath(req.target);
  req.headers.Reserve(x.fields);
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  x.has_body = x.parser.chunked() || (x.parser.content_length() && *x.parser.content_length() > 0);
  x.head_method = req.method == "HEAD";
  x.keep = msg.keep_alive();
  const std::vector<std::string>& methods = o_.methods;
  if (methods.empty() || std::find(methods.begin(), methods.end(), req.method) != methods.end())
    return true;
  std::string allow;
  for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
  return Refuse(405, "", Headers{{"Allow", allow}});
}

bool Connection::AnswerInline() {
  if (!server_.inline_handler) return false;
  Exchange& x = *x_;
  x.answered = server_.Guarded("inline handler", x.req, x.res,
                               [&] { return server_.inline_handler(x.req, x.res); });
  return x.answered;
}

asio::awaitable<bool> Connection::ServeOnPool() {
  Exchange& x = *x_;
  bool queued = false;  // for a slot of its key
  if (activity_->over_cap.load(std::memory_order_relaxed) && server_.head_check) {
    // Let in over the cap: the verdict decides before the handler runs.
    auto check = [this] { RunHeadCheck(); };
    co_await OnPool(*server_.pool, check);
    if (!Admit()) co_return false;
    if (x.answered) co_return true;
    queued = !TakeSlot();
  } else {
    // Nothing more to read: the head check and the handler in one pass on the pool, unless
    // the key holds all of its slots (the handler then runs once one is handed over).
    auto both = [&] {
      RunHeadCheck();
      if (x.answered) return;
      queued = !TakeSlot();
      if (!queued) RunHandler();
    };
    co_await OnPool(*server_.pool, both);
    if (!queued) co_return true;
  }
  if (queued && !co_await AwaitSlot()) co_return false;
  auto handle = [this] { RunHandler(); };
  co_await OnPool(*server_.pool, handle);
  co_return true;
}

asio::awaitable<bool> Connection::ServeWithBody() {
  Exchange& x = *x_;
  if (server_.head_check) {
    auto check = [this] { RunHeadCheck(); };
    co_await OnPool(*server_.pool, check);
  }
  if (!Admit()) co_return false;
  if (x.answered) {
    x.keep = false;
    co_return true;
  }
  if (!TakeSlot() && !co_await AwaitSlot()) co_return false;
  if (!HoldAnnouncedBody()) co_return false;
  if (beast::iequals(x.parser.get()[bhttp::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await Write(kContinue, {})) co_return false;
  }
  // The body is read here rather than in a coroutine of its own: one frame less a request.
  stream_->ExpiresAfter(o_.body_progress_timeout);
  BodyRead body;
  BodySoFar so_far;
  while ((so_far = TakeBuffered(body)) == BodySoFar::kNeedBytes) {
    auto [ec, n] = co_await stream_->ReadSome(buf_.prepare(BodyRoom()));
    if (ec) co_return false;
    buf_.commit(n);
  }
  if (so_far == BodySoFar::kRefused) co_return false;
  x.req.body = std::move(x.parser.get().body());
  auto handle = [this] { RunHandler(); };
  co_await OnPool(*server_.pool, handle);
  std::string().swap(x.req.body);
  x.body_hold.Release();
  co_return true;
}

bool Connection::HoldAnnouncedBody() {
  const auto length = x_->parser.content_length();
  if (!length || x_->body_hold.GrowTo(static_cast<size_t>(*length), x_->req.budget_key))
    return true;
  return Refuse(503, "too many request bodies in flight", kRetryAfter);
}

Connection::BodySoFar Connection::TakeBuffered(BodyRead& body) {
  auto& parser = x_->parser;
  while (!parser.is_done()) {
    if (buf_.size() > 0) {
      error_code ec;
      const size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      body.progress += used;
      body.consumed += used;
      if (ec == bhttp::error::body_limit) return RefuseBody(413, "");
      if (ec && ec != bhttp::error::need_more) return RefuseBody(400, ec.message());
      // A chunked body is held as it grows (the memory its buffer took).
      if (!x_->body_hold.GrowTo(parser.get().body().capacity(), x_->req.budget_key))
        return RefuseBody(503, "too many request bodies in flight", kRetryAfter);
      if (body.progress >= o_.body_progress_bytes) {
        body.progress = 0;
        stream_->ExpiresAfter(o_.body_progress_timeout);
      }
      if (parser.is_done()) break;
      if (used > 0 && !ec) continue;
    }
    // What the parser left is framing (a chunk line or the trailer section): bounded like a
    // head, and checked like one.
    if (parser.chunked()) {
      const std::string_view rest = Buffered();
      if (auto fault = body.framing.Scan(body.consumed, rest); !fault.empty())
        return RefuseBody(400, fault);
      body.consumed = 0;
      if (rest.size() >= o_.max_header_bytes)
        return RefuseBody(431, "chunk line or trailer section too long");
    }
    return BodySoFar::kNeedBytes;
  }
  return BodySoFar::kWhole;
}

Connection::BodySoFar Connection::RefuseBody(int status, std::string_view why,
                                             const Headers& extra) {
  Refuse(status, why, extra);
  return BodySoFar::kRefused;
}

size_t Connection::BodyRoom() const {
  return x_->parser.chunked() ? std::min(kReadChunk, o_.max_header_bytes - buf_.size())
                              : kReadChunk;
}

bool Connection::Admit() {
  const ServerRequest& req = x_->req;
  const bool trusted = req.standing == ServerRequest::Standing::kTrusted;
  activity_->trusted.store(trusted, std::memory_order_relaxed);
  if (req.standing == ServerRequest::Standing::kRejected) x_->keep = false;
  if ((trusted || req.standing == ServerRequest::Standing::kKnown) && !authenticated_) {
    authenticated_ = true;
    server_.conns->Authenticated(activity_->id);
  }
  if (activity_->over_cap.load(std::memory_order_relaxed)) {
    if (trusted) {
      server_.conns->MakeRoomFor(activity_->id);
    } else if (!server_.conns->Fits(activity_->id)) {
      return Refuse(503, "too many connections", kRetryAfter);
    }
  }
  return true;
}

void Connection::RunHeadCheck() {
  if (!server_.head_check) return;
  Exchange& x = *x_;
  x.answered =
      server_.Guarded("head check", x.req, x.res, [&] { return server_.head_check(x.req, x.res); });
}

void Connection::RunHandler() {
  Exchange& x = *x_;
  server_.Guarded("handler", x.req, x.res, [&] {
    if (server_.handler) server_.handler(x.req, x.res);
    return false;
  });
}

}  // namespace tolvo::lib::http::internal
