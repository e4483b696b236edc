// A store client and a store server whose clocks disagree by more than the server's window: the
// client signs at the server's time after one refusal, never moves an upload's modification
// time, and learns nothing from a refusal whose Date is no clock's. A worker's fail-over store
// whose first member is that server still answers.
//
// The servers with a clock of their own are the store's handler behind a small plain-HTTP loop
// on 127.0.0.1 (the HTTPS server dates its replies with the system's clock); the client whose
// clock is off talks to the agent store server itself over HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/remote_handler.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/node/secret-provider/test/masters_fixture.h"
#include "lib/clock/clock.h"
#include "lib/fs/fd.h"

namespace tolvo::secretprovider {
namespace {

namespace os = objectstore;
using namespace std::chrono_literals;
using lib::clock::Duration;

constexpr auto kYear = std::chrono::duration_cast<Duration>(24h * 365);
// How near a learnt offset comes to the true one: a Date counts whole seconds, and a loaded
// machine takes its time between the server's reading of its clock and the client's.
constexpr auto kNear = 5s;

// The system's clock moved by an offset that may change while requests run.
class OffsetClock final : public lib::clock::Clock {
 public:
  explicit OffsetClock(Duration offset = {}) : offset_(offset.count()) {}
  lib::clock::SystemTime Now() const override {
    return std::chrono::system_clock::now() + Duration(offset_.load());
  }
  lib::clock::SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  void Set(Duration offset) { offset_.store(offset.count()); }

 private:
  std::atomic<Duration::rep> offset_;
};

const os::AccessKey kMaster{"MASTERKEY", "m-secret", "master"};
const os::AccessKey kNode{"NODEKEY", "n-secret", "node"};

// The store's handler over an in-memory store, served on 127.0.0.1 over plain HTTP by one thread,
// one request per connection, with its own clock: the window it checks requests' Dates against
// and the Date of its replies. `date` (when set) writes the Date of each refusal instead
// (nullopt: none). Counts requests and refusals of a request's Date. Ends on destruction, after
// 500 connections or after two minutes.
class ClockServer {
 public:
  using DateHook = std::function<std::optional<std::string>(int refusal)>;

  explicit ClockServer(Duration offset, DateHook date = nullptr)
      : clock_(offset),
        store_(std::make_shared<os::InMemStore>()),
        handler_({kMaster, kNode}, store_, &clock_),
        date_(std::move(date)) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.Get(), 16) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ClockServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/secret-store";
  }
  os::InMemStore& Store() { return *store_; }
  OffsetClock& ServerClock() { return clock_; }
  int Requests() const { return requests_; }
  int DateRefusals() const { return refusals_; }
  // The "Date" of every request received, by method, with the (unshifted) time it came.
  struct Seen {
    std::string method;
    os::TimePoint date, at;
  };
  std::vector<Seen> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Loop() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    for (int n = 0; n < 500 && !stop_ && std::chrono::steady_clock::now() < end;) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      lib::fs::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ++n;
      timeval tv{10, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Answer(conn.Get());
    }
  }

  void Answer(int fd) {
    std::string data;
    char buf[8192];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < (64u << 10)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    if (end == std::string::npos) return;
    os::SignableRequest req;
    size_t length = 0;
    {
      const std::string head = data.substr(0, end);
      size_t at = head.find("\r\n");
      const std::string line = head.substr(0, at);
      const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.url = line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (at != std::string::npos && at < head.size()) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string field =
            head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
        const size_t colon = field.find(':');
        if (colon != std::string::npos) {
          std::string value = field.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          if (::strcasecmp(field.substr(0, colon).c_str(), "Content-Length") == 0)
            length = std::strtoull(value.c_str(), nullptr, 10);
          req.AddHeader(field.substr(0, colon), value);
        }
        at = next;
      }
    }
    std::string body = data.substr(end + 4);
    while (body.size() < length && length <= (16u << 20)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    {
      const auto values = req.HeaderValues("Date");
      auto date = os::ParseHTTPDate(values.empty() ? std::string() : values.front());
      std::lock_guard lock(mu_);
      received_.push_back(
          {req.method, date ? *date : os::TimePoint{}, std::chrono::system_clock::now()});
    }
    os::HandlerResponse res;
    handler_.Handle(req, body, res);
    ++requests_;
    std::optional<std::string> date = os::FormatHTTPDateUTC(clock_.Now());
    if (res.status == 401 && res.body.find("request date is out of range") != std::string::npos) {
      const int k = refusals_++;
      if (date_) date = date_(k);
    }
    const std::string_view out = req.method == "HEAD" ? std::string_view() : res.Body();
    std::string reply = "HTTP/1.1 " + std::to_string(res.status) + " X\r\n";
    if (date) reply += "Date: " + *date + "\r\n";
    for (const auto& [n, v] : res.headers) reply += n + ": " + v + "\r\n";
    reply += "Content-Length: " + std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n";
    reply.append(out);
    for (size_t at = 0; at < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The client closes once it has read the reply.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  OffsetClock clock_;
  std::shared_ptr<os::InMemStore> store_;
  os::RemoteStoreHandler handler_;
  DateHook date_;
  lib::fs::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, refusals_{0};
  mutable std::mutex mu_;
  std::vector<Seen> received_;
  std::thread thread_;
};

std::shared_ptr<os::RemoteStoreClient> ClientOf(const ClockServer& s, const os::AccessKey& key,
                                                const lib::clock::Clock* clock = nullptr) {
  return std::make_shared<os::RemoteStoreClient>(
      s.Endpoint(), os::AccessKey{key.AccessKeyID, key.SecretAccessKey, ""}, nullptr, 20s, clock);
}

Duration Abs(Duration d) { return d < Duration::zero() ? -d : d; }

struct Offset {
  const char* what;
  Duration offset;
};
const Offset kOffsets[] = {
    {"-10y", -10 * kYear}, {"-2h", -2h},      {"-16min", -16min}, {"-14min", -14min},
    {"+14min", 14min},     {"+16min", 16min}, {"+2h", 2h},        {"+10y", 10 * kYear},
};

constexpr auto kWindow = os::RemoteStoreHandler::kMaxClockSkew;

// What a client reaches of a server whose clock is `apart` from its own (server minus client).
struct Reach {
  bool outside;  // beyond the server's window: a request at the client's clock is refused
  bool follows;  // within the bound of a learnt offset: the client signs at the server's time
  bool writes;   // a write, signed no further ahead than the window, is within the server's
};
Reach ReachOf(Duration apart) {
  const bool outside = Abs(apart) > kWindow;
  const bool follows = !outside || Abs(apart) <= os::RemoteStoreClient::kDefaultMaxClockOffset;
  return {outside, follows, follows && apart <= 2 * kWindow};
}

// Every write the server received was dated no further ahead of the time it came than the
// window.
void WritesDatedWithinTheWindow(const ClockServer& server) {
  for (const auto& r : server.Received()) {
    if (r.method == "GET" || r.method == "HEAD") continue;
    EXPECT_LE(r.date, r.at + kWindow) << r.method;
  }
}

// The server's clock off, the client's right (the others reaching the master whose clock is
// off). Within the bound of a learnt offset every read is answered after at most one refusal,
// all but the first without any; a write is answered where it is signed at the server's time
// no further ahead than the window, and is refused otherwise without being sent again; an
// upload keeps the modification time it was given. Beyond the bound nothing is learnt and every
// request is refused once. Once the server's clock is right again one refusal more brings the
// client back to its own clock.
TEST(ClockOffset, ServerOffClientSignsAtItsTimeAfterOneRefusal) {
  for (const auto& c : kOffsets) {
    SCOPED_TRACE(c.what);
    ClockServer server(c.offset);
    const Reach reach = ReachOf(c.offset);
    const auto cluster_time = std::chrono::system_clock::now();  // the client's clock is right
    // A server behind the cluster takes no upload dated at the cluster's time (one from its
    // future): the object is dated earlier.
    const bool behind = c.offset < -kWindow;
    const auto mod_time = behind ? cluster_time - 11 * kYear : cluster_time;
    ASSERT_FALSE(server.Store().PutObject("data/node/node.tgz", "set", mod_time));
    auto client = ClientOf(server, kMaster);
    int requests = server.Requests(), refusals = 0;
    auto one = [&](const char* op, bool ok, int most = 2) {
      EXPECT_TRUE(ok) << op;
      const int sent = server.Requests() - requests;
      EXPECT_GE(sent, 1) << op;
      EXPECT_LE(sent, most) << op;
      requests = server.Requests();
    };
    auto got = client->GetObject("data/node/node.tgz");
    if (reach.outside) ++refusals;
    EXPECT_EQ(refusals, server.DateRefusals());
    // The raw Date of the server stays what masters compare their clocks with.
    const auto reply = client->LastReplyTime();
    ASSERT_TRUE(reply);
    EXPECT_LE(Abs(reply->server - reply->received - c.offset), kNear);
    if (!reach.follows) {
      // Beyond the bound: refused once, not sent again, nothing learnt; so every request.
      one("get", os::IsRequestDateRefusal(got.err), 1);
      one("head", os::IsRequestDateRefusal(client->GetObjectInfo("data/node/node.tgz").err), 1);
      one("put", os::IsRequestDateRefusal(client->PutObject("data/x", "y", mod_time)), 1);
      EXPECT_EQ(3, server.DateRefusals());
      EXPECT_EQ(Duration::zero(), client->ClockOffset());
      for (const auto& r : server.Received()) EXPECT_LE(Abs(r.date - r.at), kNear) << r.method;
      server.ServerClock().Set({});
      one("list once the clock is right", client->ListObjects("").objects.size() == 1, 1);
      continue;
    }
    one("get", !got.err && got.content == "set");
    ASSERT_TRUE(got.info);
    EXPECT_EQ(mod_time, got.info->ModTime);
    if (reach.outside) {
      EXPECT_LE(Abs(client->ClockOffset() - c.offset), kNear) << client->ClockOffset().count();
    } else {
      EXPECT_EQ(Duration::zero(), client->ClockOffset());
    }
    one("head", !client->GetObjectInfo("data/node/node.tgz").err, 1);
    one("list", client->ListObjects("data/").objects.size() == 1, 1);

    // Writes: refused without a second try where the server's time is further ahead than the
    // window; refused (400) at a server behind the cluster for a time from its future.
    const Error put = client->PutObject("data/node/node.tgz", "set", cluster_time);
    if (!reach.writes) {
      one("put", os::IsRequestDateRefusal(put), 1);
      one("delete", os::IsRequestDateRefusal(client->DeleteObject("data/node/node.tgz")), 1);
      refusals += 2;
    } else {
      one("put", behind ? os::IsRefused(put) && !os::IsRequestDateRefusal(put) : !put, 1);
      if (behind)
        one("put dated earlier", !client->PutObject("data/node/node.tgz", "set", mod_time), 1);
      one("delete", !client->DeleteObject("data/node/node.tgz"), 1);
      ASSERT_FALSE(server.Store().PutObject("data/node/node.tgz", "set", mod_time));
    }
    EXPECT_EQ(refusals, server.DateRefusals());
    WritesDatedWithinTheWindow(server);
    // Stored with the time the caller gave, never moved by the offset.
    auto stored = server.Store().GetObjectInfo("data/node/node.tgz");
    ASSERT_TRUE(stored.info);
    EXPECT_EQ(mod_time, stored.info->ModTime);

    // Its clock steps within the window: the kept offset follows the replies without a refusal.
    if (reach.outside) {
      server.ServerClock().Set(c.offset + 10min);
      one("list after a step", !client->ListObjects("").err, 1);
      one("list after it", !client->ListObjects("").err, 1);
      EXPECT_EQ(refusals, server.DateRefusals());
      EXPECT_LE(Abs(client->ClockOffset() - (c.offset + 10min)), kNear);
    }
    // Its clock right again: one refusal more (for an offset kept), then the client's own.
    server.ServerClock().Set({});
    const bool refused_back = reach.outside && Abs(c.offset + 10min) > kWindow;
    one("list after the clock came right", client->ListObjects("").objects.size() == 1);
    one("put after it", !client->PutObject("data/x", "y", mod_time), 1);
    EXPECT_EQ(Duration::zero(), client->ClockOffset());
    if (refused_back) ++refusals;
    EXPECT_EQ(refusals, server.DateRefusals());

    // A HEAD first: its refusal has no body to say why, its Date shows it.
    server.ServerClock().Set(c.offset);
    auto fresh = ClientOf(server, kMaster);
    requests = server.Requests();
    one("a first head", !fresh->GetObjectInfo("data/x").err);
    EXPECT_EQ(refusals + (reach.outside ? 1 : 0), server.DateRefusals());
    WritesDatedWithinTheWindow(server);
  }
}

// The client's clock off (the master whose clock is off reaching the others' agent store
// servers): within the bound of a learnt offset every read is answered; an upload dated at the
// cluster's time is stored with that time where it is signed no further ahead of the client's
// clock than the window (a client behind by more cannot write: the others pull what it holds);
// one dated at its own clock ahead beyond the window is refused, not sent again at another
// time: nothing it writes looks newer than the cluster's copies. Beyond the bound every request
// is refused.
TEST(ClockOffset, ClientOffAgainstTheAgentStoreServer) {
  auto& pki = testpki::TestPki();
  auto store = std::make_shared<os::InMemStore>();
  auto served = mastertest::Serve(pki, -1, store);
  ASSERT_TRUE(served);
  auto pool = lib::http::CertPool::FromPEM(pki.ca);
  ASSERT_TRUE(pool);
  for (const auto& c : kOffsets) {
    SCOPED_TRACE(c.what);
    OffsetClock clock(c.offset);
    auto http = lib::http::HTTPClientWithRootCAs(*pool);
    ASSERT_TRUE(http);
    os::RemoteStoreClient client(
        "https://127.0.0.1:" + std::to_string(served->port) + "/secret-store",
        mastertest::kMasterKey, *http, 20s, &clock);
    const Reach reach = ReachOf(-c.offset);
    const auto cluster_time = std::chrono::system_clock::now();
    auto listed = client.ListObjects("data/master/");
    EXPECT_EQ(!reach.follows, os::IsRequestDateRefusal(listed.err)) << listed.err.Text();
    if (reach.outside && reach.follows) {
      EXPECT_LE(Abs(client.ClockOffset() + c.offset), kNear) << client.ClockOffset().count();
    } else {
      EXPECT_EQ(Duration::zero(), client.ClockOffset());
    }
    const Error put = client.PutObject("data/master/status-master-agent-2.yaml", "s", cluster_time);
    auto info = store->GetObjectInfo("data/master/status-master-agent-2.yaml");
    if (reach.writes) {
      EXPECT_FALSE(put) << put.Text();
      ASSERT_TRUE(info.info);
      EXPECT_EQ(cluster_time, info.info->ModTime);
    } else {
      EXPECT_TRUE(os::IsRequestDateRefusal(put)) << put.Text();
      EXPECT_FALSE(info.info);
    }
    // Dated at its own clock: refused ahead of the window, whatever the offset learnt.
    const Error own = client.PutObject("data/master/own.yaml", "o", clock.Now());
    EXPECT_EQ(!reach.writes || c.offset > kWindow, static_cast<bool>(own)) << own.Text();
    auto list = client.ListObjects("data/master/");
    ASSERT_EQ(!reach.follows, static_cast<bool>(list.err)) << list.err.Text();
    for (const auto& o : list.objects) {
      EXPECT_LE(o.ModTime, std::chrono::system_clock::now() + kWindow) << o.Name;
    }
    (void)store->DeleteObject("data/master/status-master-agent-2.yaml");
    (void)store->DeleteObject("data/master/own.yaml");
  }
}

// Whoever answers on a store's address chooses the Date of its refusals: a refusal dated a year
// ahead teaches nothing, and the requests after it, answered, are dated at the client's clock;
// one dated 18 minutes ahead is followed for reads, while a write is signed no further ahead
// of the client's clock than the window, so that a write captured on its way is accepted by a
// server whose clock is right no longer than one signed at the client's clock would be. A
// bound set lower than the default holds as well.
TEST(ClockOffset, WhatARefusalTeachesIsBounded) {
  {
    SCOPED_TRACE("a year ahead, then accepted");
    ClockServer server(kYear);
    auto client = ClientOf(server, kMaster);
    EXPECT_TRUE(os::IsRequestDateRefusal(client->ListObjects("").err));
    EXPECT_EQ(1, server.Requests());
    server.ServerClock().Set({});
    EXPECT_FALSE(client->PutObject("data/x", "y", std::chrono::system_clock::now()));
    EXPECT_FALSE(client->GetObject("data/x").err);
    EXPECT_FALSE(client->DeleteObject("data/x"));
    EXPECT_EQ(4, server.Requests());
    EXPECT_EQ(Duration::zero(), client->ClockOffset());
    for (const auto& r : server.Received()) EXPECT_LE(Abs(r.date - r.at), kNear) << r.method;
  }
  {
    SCOPED_TRACE("18 minutes ahead, then accepted there");
    ClockServer server(18min);
    auto client = ClientOf(server, kMaster);
    EXPECT_FALSE(client->ListObjects("").err);
    EXPECT_LE(Abs(client->ClockOffset() - 18min), kNear);
    EXPECT_FALSE(client->PutObject("data/x", "y", std::chrono::system_clock::now()));
    EXPECT_FALSE(client->DeleteObject("data/x"));
    EXPECT_EQ(4, server.Requests());  // one refusal
    const auto received = server.Received();
    ASSERT_EQ(4u, received.size());
    for (const auto& r : received) {
      if (r.method == "GET") continue;
      EXPECT_LE(r.date, r.at + kWindow) << r.method;
      EXPECT_GE(r.date, r.at + kWindow - kNear) << r.method;
    }
  }
  {
    SCOPED_TRACE("a bound of one hour, a server two hours ahead");
    ClockServer server(2h);
    auto client = std::make_shared<os::RemoteStoreClient>(
        server.Endpoint(), os::AccessKey{kMaster.AccessKeyID, kMaster.SecretAccessKey, ""}, nullptr,
        20s, nullptr, 1h);
    EXPECT_TRUE(os::IsRequestDateRefusal(client->ListObjects("").err));
    EXPECT_EQ(1, server.Requests());
    EXPECT_EQ(Duration::zero(), client->ClockOffset());
  }
}

// Refusals whose Date is no clock's: nothing is learnt, each request costs two round trips at
// most, and an offset kept stays.
TEST(ClockOffset, HostileDatesInRefusals) {
  struct Case {
    const char* what;
    ClockServer::DateHook date;
    int requests;  // for the first list
  } cases[] = {
      {"no Date", [](int) { return std::nullopt; }, 1},
      {"garbage", [](int) { return std::string("yesterday, at noon"); }, 1},
      {"absurdly late", [](int) { return std::string("Fri, 31 Dec 9999 23:59:59 GMT"); }, 1},
      {"before the epoch", [](int) { return std::string("Mon, 01 Jan 1900 00:00:00 GMT"); }, 1},
      {"31 years ahead",
       [](int) { return os::FormatHTTPDateUTC(std::chrono::system_clock::now() + 31 * kYear); }, 1},
      {"a year ahead",
       [](int) { return os::FormatHTTPDateUTC(std::chrono::system_clock::now() + kYear); }, 1},
      {"a day and an hour behind",
       [](int) { return os::FormatHTTPDateUTC(std::chrono::system_clock::now() - 25h); }, 1},
      // A plausible time each refusal, another every time: sent once more, refused again.
      {"a new time every refusal",
       [](int k) {
         return os::FormatHTTPDateUTC(std::chrono::system_clock::now() + (k % 2 ? 5h : -7h));
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClockServer server(3h, c.date);
    auto client = ClientOf(server, kMaster);
    const auto list = client->ListObjects("");
    EXPECT_TRUE(os::IsRequestDateRefusal(list.err)) << list.err.Text();
    EXPECT_EQ(c.requests, server.Requests());
    EXPECT_EQ(Duration::zero(), client->ClockOffset());
    for (int i = 0; i < 3; ++i) (void)client->ListObjects("");
    EXPECT_LE(server.Requests(), 4 * c.requests);
    EXPECT_EQ(Duration::zero(), client->ClockOffset());
  }
  // An offset learnt from an honest refusal stays through later hostile ones.
  std::atomic<bool> hostile{false};
  ClockServer server(2h, [&](int) -> std::optional<std::string> {
    if (hostile) return std::string("Fri, 31 Dec 9999 23:59:59 GMT");
    return os::FormatHTTPDateUTC(std::chrono::system_clock::now() + 2h);
  });
  auto client = ClientOf(server, kMaster);
  ASSERT_FALSE(client->ListObjects("").err);
  EXPECT_LE(Abs(client->ClockOffset() - 2h), kNear);
  hostile = true;
  server.ServerClock().Set(5h);  // refuses the kept offset, with a Date of no clock
  EXPECT_TRUE(os::IsRequestDateRefusal(client->ListObjects("").err));
  EXPECT_LE(Abs(client->ClockOffset() - 2h), kNear);
}

// A worker's fail-over store, its members in the order a worker may draw them, the master whose
// clock is off first: its answer comes after one refusal; where a refusal of the Date cannot be
// followed the next member answers; a wrong key is answered by the first member alone.
TEST(ClockOffset, WorkerFailOverWithTheMasterOffFirst) {
  ClockServer off(2h);
  ClockServer unfollowable(2h, [](int) { return std::string("Fri, 31 Dec 9999 23:59:59 GMT"); });
  ClockServer right1({}), right2({});
  for (auto* s : {&off, &unfollowable, &right1, &right2}) {
    ASSERT_FALSE(
        s->Store().PutObject("data/node/node.tgz", "set", std::chrono::system_clock::now()));
  }
  {
    // As TolvoagentObjectStoreFactory makes it: not sticky.
    os::MultiStore worker({ClientOf(off, kNode), ClientOf(right1, kNode), ClientOf(right2, kNode)},
                          false, -1);
    for (int pass = 0; pass < 3; ++pass) {
      auto got = worker.GetObject("data/node/node.tgz");
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ("set", got.content);
    }
    EXPECT_EQ(1, off.DateRefusals());
    EXPECT_EQ(4, off.Requests());
    EXPECT_EQ(0, right1.Requests());
  }
  {
    os::MultiStore worker({ClientOf(unfollowable, kNode), ClientOf(right1, kNode)}, false, -1);
    auto got = worker.GetObject("data/node/node.tgz");
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(1, right1.Requests());
    EXPECT_EQ(1, unfollowable.Requests());
  }
  {
    const int before = right1.Requests();
    os::MultiStore worker({ClientOf(right2, {"NODEKEY", "wrong", ""}), ClientOf(right1, kNode)},
                          false, -1);
    auto got = worker.GetObject("data/node/node.tgz");
    EXPECT_TRUE(os::IsPermission(got.err)) << got.err.Text();
    EXPECT_EQ(before, right1.Requests());
  }
}

}  // namespace
}  // namespace tolvo::secretprovider
