// The server's deadlines, caps, stopping and lifetime over real loopback connections. Short
// deadlines (1 s) are set where a deadline is under test; every wait is for a condition: the
// server closing a connection, Serve() returning.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lib/http/http.h"
#include "lib/http/test/running.h"
#include "lib/http/test/testcerts.h"
#include "testing/rawhttp/raw_conn.h"

namespace tolvo::lib::http {
namespace {

using rawhttp::RawConn;
using Clock = std::chrono::steady_clock;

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
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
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

TEST(ServerLimits, ConnectionCaps) {
  ServerOptions o = Short();
  o.max_connections = 3;
  o.max_connections_per_client = 2;
  auto s = Server::Listen(o, [&](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });
  ASSERT_TRUE(s);
  Running srv(*s);
  const int port = srv.server->Port();
  // Per client, then overall: the connection over a cap is closed before anything is read.
  auto a1 = RawConn::Dial("127.0.0.1", port), a2 = RawConn::Dial("127.0.0.1", port);
  auto a3 = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_TRUE(a3->ClosedByPeer());
  auto b1 = RawConn::Dial("127.0.0.2", port), b2 = RawConn::Dial("127.0.0.2", port);
  ASSERT_TRUE(b1 && b2);
  EXPECT_TRUE(b2->ClosedByPeer());
  ASSERT_TRUE(a1->Send(Get()));
  EXPECT_EQ(a1->ReadResponses(1).at(0).status, 200);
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
