// The server's deadlines, caps, stopping and lifetime over real loopback connections. Short
// deadlines (1 s) are set where a deadline is under test; every wait is for a condition: the
// server closing a connection, Serve() returning.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lib/http/http.h"
#include "lib/http/test/running.h"
#include "lib/http/test/testcerts.h"
#include "testing/rawhttp/client_hello.h"
#include "testing/rawhttp/raw_conn.h"
#include "testing/wait/wait.h"

namespace tolvo::lib::http {
namespace {

using rawhttp::RawConn;
using Clock = std::chrono::steady_clock;

// The caps these tests count are the servers' own: a client of another test run at the same
// time that still dials a port its own server has left (a peer that syncs with a master that is
// down) would be counted here once one of these servers takes that port. The binary runs in a
// network namespace of its own, made before any thread (as root; elsewhere it stays where it
// is), with only its loopback.
const bool kOwnNetwork = [] {
  if (::geteuid() != 0) return false;
  const int before = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (before < 0) return false;
  bool own = ::unshare(CLONE_NEWNET) == 0;
  if (own && std::system("ip link set lo up") != 0) {
    (void)::setns(before, CLONE_NEWNET);
    own = false;
  }
  ::close(before);
  return own;
}();

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

ServerOptions Short() {
  ServerOptions o;
  o.bind_address = "127.0.0.1";
  o.handshake_timeout = Seconds(1);
  o.head_timeout = Seconds(1);
  o.body_progress_timeout = Seconds(1);
  o.keep_alive_timeout = Seconds(1);
  o.linger_timeout = Seconds(1);
  return o;
}

// Holds the handlers that pass it until it is opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // Until `count` handlers have passed in all.
  void WaitEntered(int count = 1) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

std::string Get(const std::string& path = "/") {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

TEST(ServerDeadlines, StalledConnectionsAreClosed) {
  ::signal(SIGPIPE, SIG_IGN);
  auto plain =
      Server::Listen(Short(), [](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });
  ASSERT_TRUE(plain) << plain.error().Text();
  const auto root = testcerts::MakeCA("root");
  testcerts::CertSpec leaf;
  leaf.sans = {"IP:127.0.0.1"};
  leaf.eku = "serverAuth";
  const auto cert = testcerts::Make(leaf, &root);
  ServerOptions tls_opts = Short();
  tls_opts.cert_chain_pem = cert.CertPEM();
  tls_opts.key_pem = cert.KeyPEM();
  auto tls =
      Server::Listen(tls_opts, [](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });
  ASSERT_TRUE(tls) << tls.error().Text();
  Running p(*plain), t(*tls);

  struct Case {
    std::string name;
    bool tls;
    std::function<void(RawConn&)> stall;
  };
  const std::vector<Case> cases = {
      {"no TLS handshake", true, [](RawConn&) {}},
      {"no request after the handshake", true, [](RawConn& c) { ASSERT_TRUE(c.Handshake()); }},
      {"half a head", false,
       [](RawConn& c) { ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n")); }},
      {"a body that stops", false,
       [](RawConn& c) {
         ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
       }},
      {"idle after a reply", false,
       [](RawConn& c) {
         ASSERT_TRUE(c.Send(Get()));
         auto r = c.ReadResponses(1);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 200);
       }},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", c.tls ? t.server->Port() : p.server->Port());
    ASSERT_TRUE(conn) << c.name;
    c.stall(*conn);
    const auto start = Clock::now();
    EXPECT_TRUE(conn->ClosedByPeer()) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << c.name;
  }
}

// A handshake whose ClientHello the server has answered is kept until
// answered_handshake_timeout (ending it would only have its client start another, at a signature
// each), while a connection that sends nothing still ends at handshake_timeout.
TEST(ServerDeadlines, AnsweredHandshakeKeptUntilItsOwnDeadline) {
  const auto root = testcerts::MakeCA("root");
  testcerts::CertSpec leaf;
  leaf.sans = {"IP:127.0.0.1"};
  leaf.eku = "serverAuth";
  const auto cert = testcerts::Make(leaf, &root);
  ServerOptions o = Short();  // a handshake within 1 s
  o.cert_chain_pem = cert.CertPEM();
  o.key_pem = cert.KeyPEM();
  o.answered_handshake_timeout = Seconds(60);
  auto srv = Server::Listen(o, [](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });
  ASSERT_TRUE(srv) << srv.error().Text();
  Running r(*srv);
  const std::string hello = rawhttp::ClientHello();
  ASSERT_FALSE(hello.empty());
  auto half = RawConn::Dial("127.0.0.1", r.server->Port());
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->Send(hello));
  // Answered: the server's flight has come.
  ASSERT_TRUE(testwait::WaitUntil([&] { return half->Unread() > 0; }));
  auto silent = RawConn::Dial("127.0.0.1", r.server->Port());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->ClosedByPeer());
  // The silent one is gone (a second at least after the answer): the answered one is still open.
  char buf[16384];
  while (::recv(half->fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(::recv(half->fd(), buf, 1, MSG_DONTWAIT | MSG_PEEK), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

// A deadline bounds the reads and writes that follow it, not the time between them: a handler
// slower than the head's deadline still has its reply written, and a kept-alive connection
// that starts a head and stalls is closed by the head's deadline, not by the far later
// keep-alive one that was waiting when its first bytes came.
TEST(ServerDeadlines, EachDeadlineBoundsTheOperationsAfterIt) {
  ::signal(SIGPIPE, SIG_IGN);
  Gate gate;
  ServerOptions o = Short();
  o.keep_alive_timeout = Seconds(60);
  auto s = Server::Listen(o, [&](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/hold") gate.Pass();
    res.body = "ok";
  });
  ASSERT_TRUE(s) << s.error().Text();
  Running r(*s);
  auto stalled_head_closes = [&] {
    auto witness = RawConn::Dial("127.0.0.1", r.server->Port());
    return witness && witness->Send("GET / HTTP/1.1\r\n") && witness->ClosedByPeer();
  };

  auto slow = RawConn::Dial("127.0.0.1", r.server->Port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send(Get("/hold")));
  gate.WaitEntered();
  // A head started after the held one's is closed by its deadline: the held one's has passed.
  ASSERT_TRUE(stalled_head_closes());
  gate.Open();
  auto replies = slow->ReadResponses(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, "ok");

  // The same connection, kept alive: half a head, then nothing.
  const auto start = Clock::now();
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_TRUE(slow->ClosedByPeer());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// Over a cap, a new connection takes the place of a provisional one (here the client's own,
// or anyone's, idle longest); connections with a request in progress are never closed for it.
// When every one is busy the newcomer comes in over the cap, in the room kept for provisional
// connections (the one silent longest gives way there too): an untrusted request on it is
// refused, a trusted one is served and an untrusted request in progress closes in its place.
TEST(ServerLimits, ConnectionCapsMakeRoomByClosingProvisionalOnes) {
  Gate gate;
  ServerOptions o = Short();
  o.max_connections = 3;
  o.max_connections_per_client = 2;
  o.threads = 3;
  // Idle connections stay until a cap closes them.
  o.keep_alive_timeout = Seconds(60);
  o.head_timeout = Seconds(60);
  auto s = Server::Listen(
      o,
      [&](const ServerRequest&, ServerResponse& res) {
        gate.Pass();
        res.body = "held";
      },
      {},
      // Everything but /hold is answered at once; /trusted by a trusted client.
      [](ServerRequest& req, ServerResponse& res) {
        if (req.path == "/hold") return false;
        if (req.path == "/trusted") req.standing = ServerRequest::Standing::kTrusted;
        res.body = "ok";
        return true;
      });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  auto served = [](RawConn& c, const std::string& path = "/") {
    if (!c.Send(Get(path))) return false;
    auto r = c.ReadResponses(1);
    return r.size() == 1 && r[0].status == 200;
  };
  // Each connection is answered, and the server counts it idle again, before the next is made,
  // so their ages are known.
  auto idle = [&](size_t n) {
    return testwait::WaitUntil([&] { return srv.server->ProvisionalConnections() == n; });
  };
  auto dial = [&](const std::string& source, size_t idle_after) {
    auto c = RawConn::Dial(source, port);
    EXPECT_TRUE(c && served(*c));
    EXPECT_TRUE(idle(idle_after));
    return c;
  };
  auto a1 = dial("127.0.0.1", 1);
  auto a2 = dial("127.0.0.1", 2);
  // Per client: a1 is the client's idlest.
  auto a3 = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(a3);
  EXPECT_TRUE(a1->ClosedByPeer());
  EXPECT_TRUE(served(*a3));
  ASSERT_TRUE(idle(2));
  // Overall: a2 has been idle longest (a3 has just been answered, b1 came later).
  auto b1 = dial("127.0.0.2", 3);
  auto b2 = RawConn::Dial("127.0.0.2", port);
  ASSERT_TRUE(b2);
  EXPECT_TRUE(a2->ClosedByPeer());
  EXPECT_TRUE(served(*b2));
  // Three requests in progress fill the cap.
  for (RawConn* c : {a3.get(), b1.get(), b2.get()}) ASSERT_TRUE(c->Send(Get("/hold")));
  gate.WaitEntered(3);
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->OpenConnections() == 3; }));
  auto silent = RawConn::Dial("127.0.0.4", port);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->OpenConnections() == 4; }));
  // Over the cap too, the provisional connection silent longest gives way to the next, once it
  // has had its first second (a newcomer within it takes the room over the cap instead).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto over = RawConn::Dial("127.0.0.5", port);
  ASSERT_TRUE(over);
  EXPECT_TRUE(silent->ClosedByPeer());
  ASSERT_TRUE(over->Send(Get()));
  auto r = over->ReadResponses(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 503);
  EXPECT_NE(r[0].head.find("Retry-After: 1\r\n"), std::string::npos) << r[0].head;
  EXPECT_TRUE(over->ClosedByPeer());
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->OpenConnections() == 3; }));
  auto trusted = RawConn::Dial("127.0.0.6", port);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(served(*trusted, "/trusted"));
  gate.Open();
  int answered = 0;
  for (RawConn* c : {a3.get(), b1.get(), b2.get()}) {
    auto held = c->ReadResponses(1);
    answered += held.size() == 1 && held[0].status == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, 2) << "one request in progress made room for the trusted client";
}

// Replies that their clients never read, their receive windows clamped as across a real
// network path so that the server's writes stop at once: past the grace they make room (the
// address with the most first), and at the cap they end by themselves; a slow reader that keeps
// taking bytes is served to the end. Between steps the test waits for the server to have let go
// of the connections that the step ended, so that each step meets the crowd it expects.
TEST(ServerLimits, StalledRepliesMakeRoomAndEndAtTheCap) {
  const auto big = std::make_shared<const std::string>(4 << 20, 'b');
  auto listen = [&](Seconds stall_timeout) {
    ServerOptions o = Short();
    o.max_connections = 4;
    o.max_connections_per_client = 3;
    o.stalled_write_grace = Seconds(1);
    o.stalled_write_timeout = stall_timeout;
    o.write_timeout = Seconds(120);
    o.keep_alive_timeout = Seconds(120);
    o.head_timeout = Seconds(120);
    return Server::Listen(o, [&](const ServerRequest& req, ServerResponse& res) {
      if (req.path == "/big") {
        res.shared_body = big;
      } else {
        res.body = "ok";
      }
    });
  };
  // Stalled replies make room; none ends by itself while this part runs.
  auto s = listen(Seconds(600));
  ASSERT_TRUE(s);
  Running srv(*s);
  int port = srv.server->Port();
  // A GET of the large reply, of which nothing is read once its first bytes have come.
  auto stall = [&](const std::string& source) {
    auto c = RawConn::Dial(source, port, 60, RawConn::kNarrow);
    EXPECT_TRUE(c && c->Send(Get("/big"))) << source;
    EXPECT_TRUE(c && testwait::WaitUntil([&] { return c->Unread() > 0; })) << source;
    return c;
  };
  // A new connection from the address answered; false when it was refused. It ends with the
  // answer.
  auto served = [&](const std::string& source) {
    auto c = RawConn::Dial(source, port, 60);
    if (!c || !c->Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) return false;
    auto r = c->ReadResponses(1);
    return r.size() == 1 && r[0].status == 200;
  };
  auto open = [&](size_t n) {
    return testwait::WaitUntil([&] { return srv.server->OpenConnections() == n; });
  };

  // The per-client cap: the client's reply stalled longest makes room, once past the grace.
  // The grace counts from the oldest stalled reply's last progress, made within the first
  // stall: the time is taken before it, so that a loaded machine's slow setup of the others
  // never reads as room made early.
  std::vector<std::unique_ptr<RawConn>> a;
  const auto begin = Clock::now();
  for (int i = 0; i < 3; ++i) a.push_back(stall("127.0.0.2"));
  EXPECT_TRUE(testwait::WaitUntil([&] { return served("127.0.0.2"); }));
  EXPECT_GE(Clock::now() - begin, Millis(900)) << "room made before the grace";
  EXPECT_LT(Clock::now() - begin, Seconds(20)) << "room made only by the write deadline";
  ASSERT_TRUE(open(2));

  // The overall cap: the addresses with the most make room for one with fewer.
  a.push_back(stall("127.0.0.2"));  // three again
  auto b1 = stall("127.0.0.3");     // four of four
  EXPECT_TRUE(testwait::WaitUntil([&] { return served("127.0.0.4"); }));
  ASSERT_TRUE(open(3));
  auto b2 = stall("127.0.0.3");  // .2 holds two now, .3 two
  auto d = stall("127.0.0.5");   // past the grace, .2's oldest made room
  ASSERT_TRUE(open(4));
  // .2 holds one, .3 two, .5 one, all stalled: neither .2 nor .3 may push another out, and one
  // let in over the cap is refused once its request has come.
  EXPECT_FALSE(served("127.0.0.2"));
  ASSERT_TRUE(open(4));
  EXPECT_FALSE(served("127.0.0.3"));
  ASSERT_TRUE(open(4));
  a.clear();
  b1.reset();
  b2.reset();
  d.reset();
  ASSERT_TRUE(open(0));

  // At the cap with nobody waiting to come in, a write without progress ends.
  auto ending = listen(Seconds(2));
  ASSERT_TRUE(ending);
  Running end_srv(*ending);
  port = end_srv.server->Port();
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(stall("127.0.0.6"));
  crowd.push_back(stall("127.0.0.8"));
  const auto full = Clock::now();
  EXPECT_TRUE(testwait::WaitUntil([&] { return end_srv.server->OpenConnections() < 4; }));
  EXPECT_LT(Clock::now() - full, Seconds(20)) << "ended only by the write deadline";
  crowd.clear();
  ASSERT_TRUE(testwait::WaitUntil([&] { return end_srv.server->OpenConnections() == 0; }));

  // A slow reader at the cap, its window as narrow, takes longer than the stall time over the
  // whole reply and gets all of it.
  for (int i = 0; i < 3; ++i) crowd.push_back(stall("127.0.0.6"));
  auto slow = RawConn::Dial("127.0.0.7", port, 60, RawConn::kNarrow);
  ASSERT_TRUE(slow && slow->Send(Get("/big")));
  const auto reading = Clock::now();
  const std::string got = slow->Read([&](std::string_view data) {
    std::this_thread::sleep_for(Millis(5));
    const size_t head = data.find("\r\n\r\n");
    return head != std::string_view::npos && data.size() >= head + 4 + big->size();
  });
  auto r = rawhttp::ParseResponses(got);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].body.size(), big->size());
  EXPECT_GT(Clock::now() - reading, Seconds(2)) << "not slow enough to show it";
}

// Replies larger than a TLS record go out as several records a send, after a first record
// that holds their head and the body's start: every byte arrives once and in order, over TLS
// and plain alike, to a reader whose window is narrow (the socket takes part of a send and the
// rest waits) and that reads slowly, for a shared body and a copied one, and a small reply
// pipelined between them comes after the large one whole.
TEST(ServerReplies, LargeRepliesArriveWholeAndInOrder) {
  ::signal(SIGPIPE, SIG_IGN);
  // No byte repeats with a period of a record or of a send's room: a piece out of place shows.
  auto pattern = [](size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251 + seed) % 253);
    return out;
  };
  const auto shared = std::make_shared<const std::string>(pattern((3 << 20) + 7, 1));
  const std::string copied = pattern((100 << 10) + 3, 2);
  const std::string just_over = pattern((16 << 10) + 1, 3);  // the first record and one byte
  auto handler = [&](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/shared") {
      res.shared_body = shared;
    } else if (req.path == "/copied") {
      res.body = copied;
    } else if (req.path == "/over") {
      res.body = just_over;
    } else {
      res.body = "ok";
    }
  };
  const auto root = testcerts::MakeCA("root");
  testcerts::CertSpec leaf;
  leaf.sans = {"IP:127.0.0.1"};
  leaf.eku = "serverAuth";
  const auto cert = testcerts::Make(leaf, &root);
  ServerOptions tls_opts;
  tls_opts.bind_address = "127.0.0.1";
  tls_opts.cert_chain_pem = cert.CertPEM();
  tls_opts.key_pem = cert.KeyPEM();
  ServerOptions plain_opts;
  plain_opts.bind_address = "127.0.0.1";
  auto tls = Server::Listen(tls_opts, handler);
  auto plain = Server::Listen(plain_opts, handler);
  ASSERT_TRUE(tls && plain);
  Running t(*tls), p(*plain);
  for (const bool over_tls : {true, false}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    auto c = RawConn::Dial("127.0.0.1", (over_tls ? t : p).server->Port(), 60, RawConn::kNarrow);
    ASSERT_TRUE(c);
    if (over_tls) ASSERT_TRUE(c->Handshake());
    ASSERT_TRUE(
        c->Send(Get("/shared") + Get("/") + Get("/copied") + Get("/over") + Get("/shared")));
    const std::vector<std::string> want = {*shared, "ok", copied, just_over, *shared};
    size_t bodies = 0;
    for (const auto& w : want) bodies += w.size();
    size_t reads = 0;
    const std::string got = c->Read([&](std::string_view data) {
      // Slow at first, so that the server's sends find the socket full.
      if (++reads < 64) std::this_thread::sleep_for(Millis(2));
      return data.size() >= bodies && rawhttp::ParseResponses(data).size() == want.size();
    });
    const auto r = rawhttp::ParseResponses(got);
    ASSERT_EQ(r.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r[i].status, 200) << i;
      EXPECT_EQ(r[i].body.size(), want[i].size()) << i;
      EXPECT_TRUE(r[i].body == want[i]) << "reply " << i << " differs";
    }
  }
}

// What a head's verdict does: the requests of an untrusted key hold its slots until their
// replies are written, whatever their size; one more waits, reading nothing, until a slot frees
// (the first to wait gets the first), while another key's and a trusted client's are served at
// once; and a rejected client gets its answer and nothing more.
TEST(ServerAdmission, KeysHoldTheirSlotsAndRejectedClientsAreClosed) {
  const auto big = std::make_shared<const std::string>(4 << 20, 'b');
  ServerOptions o = Short();
  o.max_requests_in_flight_per_key = 2;
  o.write_timeout = Seconds(120);
  o.keep_alive_timeout = Seconds(120);
  auto s = Server::Listen(
      o, [](const ServerRequest&, ServerResponse& res) { res.body = "pool"; }, {},
      [&](ServerRequest& req, ServerResponse& res) {
        req.budget_key = req.headers.Get("X-Key");
        const std::string standing = req.headers.Get("X-Standing");
        if (standing == "trusted") req.standing = ServerRequest::Standing::kTrusted;
        if (standing == "known") req.standing = ServerRequest::Standing::kKnown;
        if (standing == "rejected") {
          req.standing = ServerRequest::Standing::kRejected;
          res.status = 401;
          res.body = "no\n";
          return true;
        }
        if (req.path == "/big") {
          res.shared_body = big;
        } else {
          res.body = std::string(1000, 's');
        }
        return true;
      });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  auto get = [](const std::string& path, const std::string& key, const std::string& standing) {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\nX-Key: " + key + "\r\nX-Standing: " + standing +
           "\r\n\r\n";
  };
  auto send = [&](std::unique_ptr<RawConn>& c, const std::string& request) {
    c = RawConn::Dial("127.0.0.1", port, 60, RawConn::kNarrow);
    return c && c->Send(request);
  };
  // The status of a reply's head, the connection kept open (nothing more is read).
  auto status = [](std::unique_ptr<RawConn>& c) {
    const std::string head =
        c->Read([](std::string_view d) { return d.find("\r\n\r\n") != std::string_view::npos; });
    return head.size() < 12 ? 0 : std::atoi(head.substr(9, 3).c_str());
  };
  auto begin = [&](std::unique_ptr<RawConn>& c, const std::string& request) {
    return send(c, request) ? status(c) : 0;
  };
  std::unique_ptr<RawConn> k1, k2, k3, small, other, trusted;
  EXPECT_EQ(begin(k1, get("/big", "k", "known")), 200);
  EXPECT_EQ(begin(k2, get("/big", "k", "known")), 200);
  EXPECT_EQ(srv.server->RequestsInFlight("k"), 2u);
  // The key's third and fourth wait, the small reply too.
  ASSERT_TRUE(send(k3, get("/big", "k", "known")));
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->RequestsWaiting() == 1; }));
  ASSERT_TRUE(send(small, get("/small", "k", "known")));
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->RequestsWaiting() == 2; }));
  EXPECT_EQ(k3->Unread(), 0u);
  // Another key's and a trusted client's are served meanwhile.
  EXPECT_EQ(begin(other, get("/big", "j", "known")), 200);
  EXPECT_EQ(begin(trusted, get("/big", "k", "trusted")), 200);
  EXPECT_EQ(srv.server->RequestsInFlight("k"), 2u);
  // A reply that ends hands its slot to the first that waits, then to the next.
  k1.reset();
  EXPECT_EQ(status(k3), 200);
  EXPECT_EQ(srv.server->RequestsWaiting(), 1u);
  k2.reset();
  EXPECT_EQ(status(small), 200);
  EXPECT_EQ(srv.server->RequestsWaiting(), 0u);
  // A waiting request whose client has gone takes its turn, and its failed write hands the
  // slot on to the next.
  std::unique_ptr<RawConn> k4, gone, next;
  EXPECT_EQ(begin(k4, get("/big", "k", "known")), 200);
  ASSERT_TRUE(send(gone, get("/big", "k", "known")));
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->RequestsWaiting() == 1; }));
  ASSERT_TRUE(send(next, get("/big", "k", "known")));
  ASSERT_TRUE(testwait::WaitUntil([&] { return srv.server->RequestsWaiting() == 2; }));
  gone.reset();
  k3.reset();
  EXPECT_EQ(status(next), 200);

  // Rejected: one answer, though the request asked to keep the connection and another followed.
  auto rejected = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(rejected);
  ASSERT_TRUE(rejected->Send(get("/", "", "rejected") + get("/", "", "")));
  const std::string all = rejected->Read();
  const auto replies = rawhttp::ParseResponses(all);
  ASSERT_EQ(replies.size(), 1u) << all;
  EXPECT_EQ(replies[0].status, 401);
  EXPECT_NE(replies[0].head.find("Connection: close\r\n"), std::string::npos);
}

// Empty lines before a request are skipped wherever the reads end, between a CR and its LF too.
TEST(ServerRequests, LeadingEmptyLinesCutAnywhere) {
  auto s = Server::Listen(
      Short(), [](const ServerRequest& req, ServerResponse& res) { res.body = req.path; });
  ASSERT_TRUE(s);
  Running srv(*s);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent apart, so that the server reads them apart
    int status;
  };
  const std::string get = Get("/x");
  const std::vector<Case> cases = {
      {"CR, then LF and the request", {"\r", "\n" + get}, 200},
      {"an empty line and a CR, then LF", {"\r\n\r", "\n" + get}, 200},
      {"CR, LF and CR, LF", {"\r", "\n\r", "\n" + get}, 200},
      {"CR, then the request", {"\r", get}, 400},
      {"CR, then LF twice", {"\r", "\n\n" + get}, 400},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", srv.server->Port());
    ASSERT_TRUE(conn) << c.name;
    // On a kept-alive connection as on a new one.
    for (bool again : {false, true}) {
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(Millis(50));
        ASSERT_TRUE(conn->Send(c.pieces[i])) << c.name;
      }
      auto r = conn->ReadResponses(1);
      ASSERT_EQ(r.size(), 1u) << c.name;
      EXPECT_EQ(r[0].status, c.status) << c.name << " " << again << "\n" << r[0].head;
      if (c.status != 200) break;
      EXPECT_EQ(r[0].body, "/x") << c.name;
    }
  }
}

TEST(ServerLimits, HeadAndBody) {
  ServerOptions o = Short();
  o.max_header_bytes = 1024;
  o.max_payload_bytes = 100;
  auto s = Server::Listen(o, [&](const ServerRequest& req, ServerResponse& res) {
    res.body = std::to_string(req.body.size());
  });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();

  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"head at the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1024 - 32, 'x') + "\r\n\r\n", 200},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1024 - 31, 'x') + "\r\n\r\n", 431},
      {"body at the limit",
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200},
      {"announced body over the limit", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n",
       413},
      {"chunked body over the limit",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" +
           std::string(50, 'c') + "\r\n33\r\n",
       413},
      {"chunked body at the limit",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" +
           std::string(100, 'c') + "\r\n0\r\n\r\n",
       200},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"no version", "GET /\r\nHost: h\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"unknown transfer coding",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"chunk line without an end",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(3000, 'e'),
       431},
      {"trailer section without an end",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX: " +
           std::string(3000, 't'),
       431},
      {"trailer within the limit",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX: " +
           std::string(500, 't') + "\r\n\r\n",
       200},
      {"bare LF line ends in chunked framing",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", 400},
      {"bare LF after chunk data",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", 400},
      {"bare CR in a chunk line",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\rabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", port);
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE(conn->Send(c.bytes)) << c.name;
    auto r = conn->ReadResponses(1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].status, c.status) << c.name << "\n" << r[0].head;
  }
}

TEST(ServerLimits, BodiesInFlightOverAllConnections) {
  ServerOptions o = Short();
  o.max_bodies_in_flight_bytes = 1000;
  auto s = Server::Listen(o, [&](const ServerRequest& req, ServerResponse& res) {
    res.body = std::to_string(req.body.size());
  });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  auto put = [](size_t length) {
    return "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // "100 Continue" says that the server holds the announced length.
  auto continued = [](RawConn& c) {
    return c.Read([](std::string_view d) {
              return d.find("\r\n\r\n") != std::string_view::npos;
            }).rfind("HTTP/1.1 100 Continue\r\n", 0) == 0;
  };
  auto held = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(held && held->Send(put(600)));
  ASSERT_TRUE(continued(*held));

  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"announced body over what is left", put(401), 503},
      {"chunked body growing over what is left",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
           std::string(512, 'c') + "\r\n",
       503},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", port);
    ASSERT_TRUE(conn && conn->Send(c.bytes)) << c.name;
    auto r = conn->ReadResponses(1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].status, c.status) << c.name << "\n" << r[0].head;
    EXPECT_NE(r[0].head.find("Retry-After: 1\r\n"), std::string::npos) << r[0].head;
    EXPECT_TRUE(conn->ClosedByPeer()) << c.name;
  }
  // What is left is served; a body gives its share back once answered.
  auto fits = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(fits && fits->Send(put(400)));
  ASSERT_TRUE(continued(*fits));
  ASSERT_TRUE(fits->Send(std::string(400, 'f')));
  EXPECT_EQ(fits->ReadResponses(1).at(0).body, "400");
  ASSERT_TRUE(held->Send(std::string(600, 'h')));
  EXPECT_EQ(held->ReadResponses(1).at(0).body, "600");
  ASSERT_TRUE(held->Send(put(1000)));
  ASSERT_TRUE(continued(*held));
  ASSERT_TRUE(held->Send(std::string(1000, 'h')));
  EXPECT_EQ(held->ReadResponses(1).at(0).body, "1000");
}

// The key a head check names holds no more than its share of the bodies in flight; other keys
// still get theirs.
TEST(ServerLimits, OneKeyHoldsNoMoreThanItsShareOfTheBodies) {
  ServerOptions o = Short();
  o.max_bodies_in_flight_bytes = 1000;
  o.max_bodies_in_flight_bytes_per_key = 600;
  auto s = Server::Listen(
      o,
      [&](const ServerRequest& req, ServerResponse& res) {
        res.body = std::to_string(req.body.size());
      },
      [](ServerRequest& req, ServerResponse&) {
        req.budget_key = req.headers.Get("X-Key");
        return false;
      });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  auto put = [](const std::string& key, size_t length) {
    return "PUT / HTTP/1.1\r\nHost: h\r\nX-Key: " + key +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The first reply: "100 Continue" (the body is held) or a final status.
  auto first = [](RawConn& c) {
    const std::string head =
        c.Read([](std::string_view d) { return d.find("\r\n\r\n") != std::string_view::npos; });
    return head.size() < 12 ? 0 : std::atoi(head.substr(9, 3).c_str());
  };
  struct Step {
    std::string key;
    size_t length;
    int status;
  };
  const std::vector<Step> steps = {
      {"a", 500, 100},  // a: 500 of its 600
      {"a", 200, 503},  // a would hold 700
      {"b", 450, 100},  // all: 950
      {"a", 100, 503},  // a's share is left, the whole is not
      {"a", 50, 100},   // a: 550, all: 1000
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (const auto& st : steps) {
    auto c = RawConn::Dial("127.0.0.1", port);
    ASSERT_TRUE(c && c->Send(put(st.key, st.length)));
    EXPECT_EQ(first(*c), st.status) << st.key << " " << st.length;
    if (st.status == 100) held.push_back(std::move(c));
  }
  // Given back once answered.
  ASSERT_TRUE(held[0]->Send(std::string(500, 'x')));
  EXPECT_EQ(held[0]->ReadResponses(1).at(0).body, "500");
  auto again = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(again && again->Send(put("a", 560)));
  EXPECT_EQ(first(*again), 503);  // a still holds 50
  auto fits = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(fits && fits->Send(put("a", 500)));
  EXPECT_EQ(first(*fits), 100);  // a: 550, all: 1000 with b's 450
}

// Reply bodies copied for their replies are held until written, within a cap over all
// connections; a body shared with its source is no copy and is not counted.
TEST(ServerLimits, CopiedRepliesInFlightAreCapped) {
  constexpr size_t kBody = 16 << 20;  // far more than the socket buffers of a reader that stalls
  static const auto shared = std::make_shared<const std::string>(kBody, 's');
  ServerOptions o = Short();
  o.max_replies_in_flight_bytes = kBody + (4 << 20);
  o.write_timeout = Seconds(60);
  auto s = Server::Listen(o, [&](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/shared") {
      res.shared_body = shared;
    } else {
      res.body = std::string(kBody, 'c');
    }
  });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  auto stalled = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(stalled && stalled->Send(Get("/copy")));
  // Its reply is being written (the head arrives) but not taken.
  const std::string start = stalled->Read(
      [](std::string_view d) { return d.find("\r\n\r\n") != std::string_view::npos; });
  ASSERT_EQ(start.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << start.substr(0, 200);
  auto over = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(over && over->Send(Get("/copy")));
  auto r = over->ReadResponses(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 503);
  EXPECT_NE(r[0].head.find("Retry-After: 1\r\n"), std::string::npos) << r[0].head;
  auto sharing = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(sharing && sharing->Send(Get("/shared")));
  auto sr = sharing->ReadResponses(1);
  ASSERT_EQ(sr.size(), 1u);
  EXPECT_EQ(sr[0].status, 200);
  EXPECT_EQ(sr[0].body.size(), kBody);
  // The stalled reader takes its reply; its share is given back.
  const size_t total = start.find("\r\n\r\n") + 4 + kBody;
  auto rest = stalled->Read([&](std::string_view d) { return start.size() + d.size() >= total; });
  EXPECT_EQ(start.size() + rest.size(), total);
  ASSERT_TRUE(stalled->Send(Get("/copy")));
  auto after = stalled->ReadResponses(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, 200);
}

TEST(ServerRequests, InlineAnswersDoNotWaitForABusyPool) {
  Gate gate;
  ServerOptions o = Short();
  o.io_threads = 1;
  o.threads = 1;
  std::atomic<int> inline_calls{0};
  auto s = Server::Listen(
      o,
      [&](const ServerRequest& req, ServerResponse& res) {
        if (req.path == "/slow") gate.Pass();
        res.body = "pool " + req.path + " " + req.head_note;
      },
      {},
      [&](ServerRequest& req, ServerResponse& res) {
        ++inline_calls;
        if (req.path == "/throw") throw std::runtime_error("boom");
        if (req.path.starts_with("/fast")) {
          res.body = "inline " + req.path;
          return true;
        }
        req.head_note = "passed";
        return false;
      });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  // The only pool thread is held by a slow handler.
  auto slow = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(slow && slow->Send(Get("/slow")));
  gate.WaitEntered();
  auto fast = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(fast && fast->Send(Get("/fast/one") + Get("/fast/two") + Get("/throw")));
  auto r = fast->ReadResponses(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].body, "inline /fast/one");
  EXPECT_EQ(r[1].body, "inline /fast/two");
  EXPECT_EQ(r[2].status, 500);
  EXPECT_EQ(r[2].body, "internal server error\n");
  gate.Open();
  EXPECT_EQ(slow->ReadResponses(1).at(0).body, "pool /slow passed");
  // Passed on: the pool answers, with the note the inline handler left.
  ASSERT_TRUE(fast->Send(Get("/other")));
  EXPECT_EQ(fast->ReadResponses(1).at(0).body, "pool /other passed");
  // A request with a body goes to the pool without the inline handler.
  ASSERT_TRUE(fast->Send("PUT /fast HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde"));
  EXPECT_EQ(fast->ReadResponses(1).at(0).body, "pool /fast ");
  EXPECT_EQ(inline_calls.load(), 5);
}

TEST(ServerRequests, PipeliningHeadCheckNotesAndContinue) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto s = Server::Listen(
      Short(),
      [&](const ServerRequest& req, ServerResponse& res) {
        std::lock_guard lk(mu);
        seen.push_back(req.method + " " + req.path + " " + req.head_note + " " + req.body);
        res.body = req.path;
      },
      [](ServerRequest& req, ServerResponse& res) {
        if (req.headers.Get("X-Key") != "k") {
          res.status = 401;
          return true;
        }
        req.head_note = "checked";
        return false;
      });
  ASSERT_TRUE(s);
  Running srv(*s);
  auto c = RawConn::Dial("127.0.0.1", srv.server->Port());
  ASSERT_TRUE(c);
  // Three requests in one write, the middle one with a chunked body: answered in order.
  ASSERT_TRUE(
      c->Send("\r\nGET /one HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n"
              "PUT /t%77o HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n0\r\n\r\n"
              "GET /three HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n"));
  auto r = c->ReadResponses(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].body, "/one");
  EXPECT_EQ(r[1].body, "/two");
  EXPECT_EQ(r[2].body, "/three");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /one checked ", "PUT /two checked abc",
                                              "GET /three checked "}));
  }
  // "Expect: 100-continue" is answered only once the head check let the request pass.
  ASSERT_TRUE(
      c->Send("PUT /four HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nExpect: "
              "100-continue\r\nContent-Length: 2\r\n\r\n"));
  const std::string cont =
      c->Read([](std::string_view d) { return d.find("\r\n\r\n") != std::string_view::npos; });
  EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << cont;
  ASSERT_TRUE(c->Send("ok"));
  auto four = c->ReadResponses(1);
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0].body, "/four");
  // Refused from the head: no 100, the body is not read, the connection ends.
  auto d = RawConn::Dial("127.0.0.1", srv.server->Port());
  ASSERT_TRUE(d->Send(
      "PUT /five HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto refused = d->ReadResponses(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 401);
  EXPECT_NE(refused[0].head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(d->ClosedByPeer());
}

TEST(ServerRequests, HandlerFailuresAnswer500AndGoToTheLog) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions o = Short();
  o.error_log = [&](std::string_view what) {
    std::lock_guard lk(mu);
    logged.emplace_back(what);
  };
  auto s = Server::Listen(o, [](const ServerRequest& req, ServerResponse&) {
    if (req.path == "/std") throw std::runtime_error("open /srv/secret/path: boom");
    throw 42;
  });
  ASSERT_TRUE(s);
  Running srv(*s);
  for (std::string path : {"/std", "/other"}) {
    auto c = RawConn::Dial("127.0.0.1", srv.server->Port());
    ASSERT_TRUE(c->Send(Get(path)));
    auto r = c->ReadResponses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 500);
    EXPECT_EQ(r[0].body, "internal server error\n");
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("open /srv/secret/path: boom"), std::string::npos) << logged[0];
}

TEST(ServerLifetime, StopIsPromptAndLeavesNoThread) {
  const size_t before = ThreadCount();
  Gate gate;
  ServerOptions o = Short();
  o.io_threads = 2;
  o.threads = 3;
  auto s = Server::Listen(o, [&](const ServerRequest&, ServerResponse& res) {
    gate.Pass();
    res.body = "late";
  });
  ASSERT_TRUE(s);
  ServerPtr server = *s;
  Error result;
  std::thread serving([&] { result = server->Serve(); });
  auto idle = RawConn::Dial("127.0.0.1", server->Port());
  auto busy = RawConn::Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(busy->Send(Get()));
  gate.WaitEntered();
  // Stop, then drop the last reference while serving goes on: serving state outlives it.
  server->Stop();
  server.reset();
  EXPECT_TRUE(idle->ClosedByPeer());
  gate.Open();
  serving.join();
  EXPECT_TRUE(IsServerClosed(result)) << result.Text();
  EXPECT_TRUE(busy->ClosedByPeer());
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace tolvo::lib::http
