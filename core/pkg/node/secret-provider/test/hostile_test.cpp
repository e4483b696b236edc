// The agent store server against clients that stall it, flood it or send malformed requests,
// over real TLS on loopback, serving a directory store as the seeder does. Each case is bounded
// in time (every raw connection has a 20 s send and receive limit) and is followed, with its
// connections still open, by a signed GET of a node that must be answered within 1 s.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/pkg/object-store/fs_local_store.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/secret-provider/test/agent_store_fixture.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "testing/peerproc/peer_process.h"
#include "testing/rawhttp/client_hello.h"
#include "testing/rawhttp/raw_conn.h"
#include "testing/session/session.h"

namespace tolvo::secretprovider {
namespace {

using rawhttp::RawConn;
using Clock = std::chrono::steady_clock;
using ConnPtr = std::unique_ptr<RawConn>;
using Millis = std::chrono::milliseconds;
using namespace std::string_literals;

constexpr long long kMiB = 1 << 20;
// How much slower a sanitizer makes the server: the bound on a legitimate request's answer (a
// second) is stretched by it, and a crowd's pace slowed by it (the crowd program is built with
// the same sanitizer).
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kServedWithin = std::chrono::seconds(1) * kSlowdown;
// The server is timed as it runs on a master, a service in a session of its own (and the crowd
// program leads one too, as clients on other machines): a suite's load in the runner's session
// takes that session's part of the processors, not the server's.
[[maybe_unused]] const bool kOwnSession = testing::LeadOwnSession();
// The server's own figures, which the agent store server keeps.
const lib::http::ServerOptions kDefaults;

// A crowd of hostile clients in a process of its own (secretprovider_crowd, built beside this
// test's binary; see test/crowd.cpp), so that a bound on the server's answers measures the
// server, not the crowd's threads in this process. It ends when this object goes.
class Crowd {
 public:
  // Starts it with the arguments given (after the program's name) and waits until each of its
  // members has made its first connection. False, with the reason, when it could not start.
  bool Start(const std::vector<std::string>& args, std::string& why) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      why = "cannot find this test's binary";
      return false;
    }
    std::string program(self, static_cast<size_t>(n));
    program = program.substr(0, program.rfind('/') + 1) + "secretprovider_crowd";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    if (!proc_.Start(argv, line)) {
      why = line;
      return false;
    }
    why = line;
    return line == "ready";
  }
  // Asks a crowd started with --on-demand for one more connection (a few asked while it makes
  // one count as one).
  bool More() { return proc_.Send("+"); }

 private:
  testing::PeerProcess proc_;
};

// The addresses given, one list for a crowd's --sources.
std::string Joined(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Raises this process's limit of open descriptors to at least `count` (as far as allowed).
void RaiseOpenFiles(rlim_t count) {
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  if (fds.rlim_cur < count) {
    fds.rlim_cur = std::min<rlim_t>(count, fds.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
  }
}

class HostileTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand connections at once, each with two descriptors in this process.
    RaiseOpenFiles(4096);
    ASSERT_FALSE(lib::fs::MkdirAll(dir_.Path("store"), 0700));
    dir_store_ = std::make_shared<os::FSLocalStore>(dir_.Path("store"));
    ServeOn(dir_store_);
    if (HasFatalFailure()) return;
    const auto t = os::TimePoint(std::chrono::seconds(1600000000));
    ASSERT_FALSE(dir_store_->PutObject("data/node/a", "first object", t));
    ASSERT_FALSE(dir_store_->PutObject("data/node/b", "second object", t));
  }

  // A TLS connection from the source address, handshake done.
  ConnPtr TLS(const std::string& source) {
    auto c = RawConn::Dial(source, port_);
    if (!c || !c->Handshake()) return nullptr;
    return c;
  }

  // A raw request head with Host, the given fields and the signature when asked (of the
  // master key unless the node's is asked for).
  std::string Head(const std::string& method, const std::string& target, const std::string& fields,
                   bool sign = false, const std::string& body_digest_of = "", bool node = false) {
    std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields;
    if (sign) {
      for (auto& [n, v] :
           SignedFields(method, target, body_digest_of, std::chrono::system_clock::now(), "",
                        node ? "NODEKEY" : "MASTERKEY", node ? "n-secret" : "m-secret")) {
        h += n + ": " + v + "\r\n";
      }
    }
    return h + "\r\n";
  }

  // One request on a new TLS connection from the source address; its reply.
  rawhttp::RawResponse Ask(const std::string& source, const std::string& bytes) {
    auto c = TLS(source);
    if (!c || !c->Send(bytes)) return {};
    auto r = c->ReadResponses(1);
    return r.empty() ? rawhttp::RawResponse{} : r[0];
  }

  lib::fs::TempDir dir_{"hostile"};
  std::shared_ptr<os::FSLocalStore> dir_store_;

  // The legitimate request that must be answered within 1 s, on a new connection: a node's, or
  // a master's (where the crowd holds the node key, whose requests wait for its share).
  // `took_ms` receives how long it took.
  void ExpectServedWithinASecond(const std::string& after, bool master = false,
                                 long long* took_ms = nullptr) {
    auto node =
        master ? Open("MASTERKEY", "m-secret", pki_->ca) : Open("NODEKEY", "n-secret", pki_->ca);
    ASSERT_TRUE(node);
    const auto start = Clock::now();
    auto got = node->GetObject("data/node/a");
    const auto took = Clock::now() - start;
    if (took_ms != nullptr) *took_ms = std::chrono::duration_cast<Millis>(took).count();
    EXPECT_FALSE(got.err) << after << ": " << got.err.Text();
    EXPECT_EQ(got.content, "first object") << after;
    EXPECT_LT(took, kServedWithin)
        << after << ": took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
  }

  // A master's GET on a new connection (from 127.0.0.1) once a second, `probes` times: how many
  // were answered within kServedWithin; `late` lists the others, `times` (when given) receives
  // every probe's time in milliseconds, and `each` (when given) is called after each probe.
  int ProbeMasters(int probes, std::string& late, std::string* times = nullptr,
                   const std::function<void()>& each = {}) {
    int in_time = 0;
    for (int p = 0; p < probes; ++p) {
      auto master = Open("MASTERKEY", "m-secret", pki_->ca);
      if (!master) return in_time;
      const auto begin = Clock::now();
      auto got = master->GetObject("data/node/a");
      const auto took = Clock::now() - begin;
      const long long ms = std::chrono::duration_cast<Millis>(took).count();
      if (times != nullptr) *times += " " + std::to_string(ms);
      if (!got.err && got.content == "first object" && took < kServedWithin) {
        ++in_time;
      } else {
        late += " probe " + std::to_string(p) + ": " + std::to_string(ms) + " ms " +
                got.err.Text() + " (" + std::to_string(server_.server->OpenConnections()) +
                " open, " + std::to_string(server_.server->HeldConnections()) + " held, " +
                std::to_string(server_.server->ProvisionalConnections()) + " provisional);";
      }
      if (each) each();
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the probes' pace
    }
    return in_time;
  }

  // Writes bytes for a crowd to send; its path.
  std::string CrowdBytes(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path(name);
    EXPECT_FALSE(lib::fs::WriteFile(path, bytes, 0600));
    return path;
  }
};

// What a case leaves open while the legitimate request is served.
struct Held {
  std::vector<ConnPtr> conns;
};

struct Case {
  std::string name;
  std::function<void(Held&)> attack;
  bool master_probe = false;  // the crowd holds the node key
};

TEST_F(HostileTest, EveryAttackLeavesTheServerAnsweringWithinASecond) {
  const std::string obj = "/secret-store/data/node/a";
  const std::vector<Case> cases = {
      {"4 unsigned 48 MiB chunked PUTs",
       [&](Held&) {
         // Resident memory sampled while the uploads run (a measurement, not a wait).
         const long long start = rawhttp::ResidentBytes();
         std::atomic<bool> sampling{true};
         std::atomic<long long> peak{start};
         std::thread sampler([&] {
           while (sampling.load()) {
             peak = std::max(peak.load(), rawhttp::ResidentBytes());
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
           }
         });
         std::atomic<int> refused{0};
         std::atomic<long long> most_sent{0};
         std::vector<std::thread> senders;
         for (int i = 0; i < 4; ++i) {
           senders.emplace_back([&, i] {
             auto c = TLS("127.0.0.2");
             if (!c) return;
             std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
             if (!c->Send(Head("PUT", "/secret-store/data/node/big" + std::to_string(i),
                               "Transfer-Encoding: chunked\r\n"))) {
               return;
             }
             long long sent = 0;
             while (sent < 48 * kMiB && c->Send(chunk)) sent += 0x10000;
             for (long long m = most_sent.load();
                  sent > m && !most_sent.compare_exchange_weak(m, sent);) {
             }
             auto replies = c->ReadResponses(1);
             if (sent < 48 * kMiB || (!replies.empty() && replies[0].status == 401)) ++refused;
           });
         }
         for (auto& s : senders) s.join();
         sampling = false;
         sampler.join();
         EXPECT_EQ(refused.load(), 4) << "every upload ended early or was refused";
         EXPECT_LT(most_sent.load(), 48 * kMiB) << "a 48 MiB unsigned body was read whole";
         EXPECT_LT(peak.load() - start, 64 * kMiB) << "from " << start << " to " << peak.load();
       }},
      {"200 idle TCP connections from one address",
       [&](Held& held) {
         for (int i = 0; i < 200; ++i) {
           auto c = RawConn::Dial("127.0.0.3", port_);
           ASSERT_TRUE(c);
           held.conns.push_back(std::move(c));
         }
         // Over the per-client cap (128) each new one takes the place of the oldest.
         int closed = 0;
         for (size_t i = 0; i < 72; ++i) closed += held.conns[i]->ClosedByPeer() ? 1 : 0;
         EXPECT_EQ(closed, 72);
       }},
      {"200 idle TLS connections",
       [&](Held& held) {
         for (int i = 0; i < 200; ++i) {
           auto c = TLS(i % 2 == 0 ? "127.0.0.4" : "127.0.0.5");
           ASSERT_TRUE(c) << i;
           held.conns.push_back(std::move(c));
         }
       }},
      {"8 drip-fed bodies",
       [&](Held& held) {
         // Unsigned ones are refused from the head; signed ones wait for their body without
         // holding a thread.
         for (int i = 0; i < 8; ++i) {
           auto c = TLS("127.0.0.6");
           ASSERT_TRUE(c);
           const bool sign = i % 2 == 1;
           const std::string body(1000, 'd');
           ASSERT_TRUE(c->Send(
               Head("PUT", "/secret-store/data/node/drip", "Content-Length: 1000\r\n", sign, body) +
               "d"));
           if (!sign) {
             auto r = c->ReadResponses(1);
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].status, 401);
           }
           held.conns.push_back(std::move(c));
         }
       }},
      {"signed bodies in flight over the cap",
       [&](Held& held) {
         // Uploads announcing the payload limit, their bodies not sent yet, fill the cap ("100
         // Continue" says the server holds one); one more body is refused at once.
         const size_t holders = kMaxRequestBodiesPerKeyBytes / kMaxRequestBodyBytes;
         const std::string announced = "Content-Length: " + std::to_string(kMaxRequestBodyBytes) +
                                       "\r\nExpect: 100-continue\r\n";
         for (size_t i = 0; i < holders; ++i) {
           auto c = TLS("127.0.0.14");
           ASSERT_TRUE(c) << i;
           ASSERT_TRUE(c->Send(Head("PUT", "/secret-store/data/node/big" + std::to_string(i),
                                    announced, true, "x")));
           const std::string cont = c->Read(
               [](std::string_view d) { return d.find("\r\n\r\n") != std::string_view::npos; });
           ASSERT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << i << ": " << cont;
           held.conns.push_back(std::move(c));
         }
         auto over = TLS("127.0.0.14");
         ASSERT_TRUE(over);
         const auto start = Clock::now();
         ASSERT_TRUE(over->Send(
             Head("PUT", "/secret-store/data/node/one-more", "Content-Length: 1\r\n", true, "y")));
         auto r = over->ReadResponses(1);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 503) << r[0].head;
         EXPECT_NE(r[0].head.find("Retry-After: 1\r\n"), std::string::npos) << r[0].head;
         EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
       }},
      {"64 MiB header block",
       [&](Held&) {
         auto c = TLS("127.0.0.7");
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->Send("GET /secret-store HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: "));
         const std::string piece(0x10000, 'h');
         long long sent = 0;
         while (sent < 64 * kMiB && c->Send(piece)) sent += 0x10000;
         EXPECT_LT(sent, 64 * kMiB) << "the server read a 64 MiB head";
         // A head just over the limit, sent whole, is answered 431.
         auto d = TLS("127.0.0.7");
         ASSERT_TRUE(d);
         ASSERT_TRUE(d->Send(
             Head("GET", "/secret-store", "X-Big: " + std::string(40 << 10, 'h') + "\r\n")));
         auto r = d->ReadResponses(1);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 431);
       }},
      {"bodies announced over the limit",
       [&](Held& held) {
         auto c = TLS("127.0.0.8");
         ASSERT_TRUE(c);
         const auto start = Clock::now();
         ASSERT_TRUE(
             c->Send(Head("PUT", "/secret-store/data/node/x", "Content-Length: 17000000\r\n")));
         auto r = c->ReadResponses(1);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 413);
         EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
         held.conns.push_back(std::move(c));
         // A signed chunked body whose first chunk passes the limit: 413 before it is read.
         auto d = TLS("127.0.0.8");
         ASSERT_TRUE(d);
         ASSERT_TRUE(d->Send(
             Head("PUT", "/secret-store/data/node/x", "Transfer-Encoding: chunked\r\n", true, "x") +
             "1000001\r\nxxxx"));
         auto s = d->ReadResponses(1);
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].status, 413);
         held.conns.push_back(std::move(d));
       }},
      {"pipelined requests",
       [&](Held&) {
         auto c = TLS("127.0.0.9");
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->Send(Head("GET", "/secret-store/data/node/a", "", true) +
                             Head("GET", "/secret-store/data/node/b", "", true) +
                             Head("GET", "/secret-store/data/node/missing", "", true)));
         auto r = c->ReadResponses(3);
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(r[0].status, 200);
         EXPECT_EQ(r[0].body, "first object");
         EXPECT_EQ(r[1].status, 200);
         EXPECT_EQ(r[1].body, "second object");
         EXPECT_EQ(r[2].status, 404);
       }},
      {"framing",
       [&](Held&) {
         const std::vector<std::pair<std::string, std::string>> bad = {
             {"two Content-Length values",
              "PUT " + obj +
                  " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
             {"Content-Length with chunked",
              "PUT " + obj +
                  " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
             {"chunked then Content-Length",
              "PUT " + obj +
                  " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                  "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
             {"chunked not last",
              "PUT " + obj + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
             {"bare CR", "GET " + obj + " HTTP/1.1\r\nHost: h\rX: y\r\n\r\n"},
             {"bare LF", "GET " + obj + " HTTP/1.1\nHost: h\r\n\r\n"},
             {"NUL", "GET " + obj + " HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s},
             {"folded field", "GET " + obj + " HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n"},
             {"no Host", "GET " + obj + " HTTP/1.1\r\n\r\n"},
             {"two Hosts", "GET " + obj + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
             {"space before colon", "GET " + obj + " HTTP/1.1\r\nHost : h\r\n\r\n"},
             {"bad chunk size",
              Head("PUT", obj, "Transfer-Encoding: chunked\r\n", true, "x") + "zz\r\n"},
         };
         for (const auto& [name, bytes] : bad) {
           auto c = TLS("127.0.0.10");
           ASSERT_TRUE(c) << name;
           ASSERT_TRUE(c->Send(bytes)) << name;
           auto r = c->ReadResponses(1);
           ASSERT_EQ(r.size(), 1u) << name;
           EXPECT_EQ(r[0].status, 400) << name << ": " << r[0].head;
           EXPECT_NE(r[0].head.find("Connection: close"), std::string::npos) << name;
           EXPECT_TRUE(c->ClosedByPeer()) << name;
         }
       }},
      {"methods the store does not serve",
       [&](Held&) {
         // Authentication first, then the handler's answer for the object.
         for (std::string method : {"TRACE", "OPTIONS", "POST", "PATCH", "PROPFIND", "FOO"}) {
           auto r = Ask("127.0.0.11", Head(method, obj, "", true));
           EXPECT_EQ(r.status, 405) << method;
           EXPECT_EQ(r.body, "Only GET, PUT, or DELETE methods are allowed for objects\n")
               << method;
           EXPECT_NE(r.head.find("Allow: GET, HEAD, PUT, DELETE"), std::string::npos) << r.head;
           EXPECT_EQ(Ask("127.0.0.11", Head(method, obj, "")).status, 401) << method;
         }
         EXPECT_EQ(Ask("127.0.0.11", Head("CONNECT", "127.0.0.1:443", "")).status, 401);
       }},
      {"answers of the store's own",
       [&](Held&) {
         const std::string chunked = "Transfer-Encoding: chunked\r\n";
         const std::string longest(255, 'l');
         const std::string too_long(256, 'l');
         const std::string element(9000, 'e');
         struct Row {
           std::string name, bytes;
           int status;
           std::string body;  // when not empty
         };
         const std::vector<Row> rows = {
             {"bare LF line ends in chunked framing",
              Head("PUT", "/secret-store/data/master/c", chunked, true, "abc") + "3\nabc\n0\n\n",
              400, ""},
             {"raw space in the target", Head("GET", "/secret-store/data/node/a b", "", true), 400,
              ""},
             {"unsigned unknown method", Head("FOO", obj, ""), 401, ""},
             {"unsigned POST with a body", Head("POST", obj, "Content-Length: 3\r\n") + "abc", 401,
              ""},
             {"signed POST to a missing object",
              Head("POST", "/secret-store/data/node/missing", "", true), 404, ""},
             {"signed PATCH of the listing", Head("PATCH", "/secret-store", "", true), 405,
              "Only GET method is allowed for ListObjects\n"},
             {"a name element of 9000 bytes",
              Head("PUT", "/secret-store/data/" + element + "/x", "Content-Length: 1\r\n", true,
                   "x") +
                  "x",
              400, ""},
             {"reading a name element of 9000 bytes",
              Head("GET", "/secret-store/data/node/" + element, "", true), 404, ""},
             {"a last element of 256 bytes",
              Head("PUT", "/secret-store/data/master/" + too_long, "Content-Length: 1\r\n", true,
                   "x") +
                  "x",
              400, ""},
             {"a last element of 255 bytes",
              Head("PUT", "/secret-store/data/master/" + longest, "Content-Length: 1\r\n", true,
                   "x") +
                  "x",
              200, ""},
             {"reading it back", Head("GET", "/secret-store/data/master/" + longest, "", true), 200,
              "x"},
         };
         for (const auto& row : rows) {
           auto r = Ask("127.0.0.15", row.bytes);
           EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.head << r.body;
           if (!row.body.empty()) {
             EXPECT_EQ(r.body, row.body) << row.name;
           }
         }
       }},
      {"endless chunk lines and trailers",
       [&](Held&) {
         const long long start = rawhttp::ResidentBytes();
         struct Row {
           std::string name;
           bool node;
           std::string framing;  // sent first, then filler without end
           int status;
         };
         // A node may not write: refused from the head, its body unread. The master's body is
         // read, and its framing is bounded like a head.
         const std::vector<Row> rows = {
             {"node key, chunk line", true, "1;", 401},
             {"node key, trailer", true, "1\r\nx\r\n0\r\nX-T: ", 401},
             {"master key, chunk line", false, "1;", 431},
             {"master key, trailer", false, "1\r\nx\r\n0\r\nX-T: ", 431},
         };
         const std::string filler(0x10000, 'e');
         for (const auto& row : rows) {
           auto c = TLS("127.0.0.16");
           ASSERT_TRUE(c) << row.name;
           ASSERT_TRUE(c->Send(Head("PUT", "/secret-store/data/node/endless",
                                    "Transfer-Encoding: chunked\r\n", true, "x", row.node) +
                               row.framing))
               << row.name;
           long long sent = 0;
           while (sent < 256 * kMiB && c->Send(filler)) sent += 0x10000;
           EXPECT_LT(sent, 256 * kMiB) << row.name << ": the server read it all";
           auto r = c->ReadResponses(1);
           if (!r.empty()) {
             EXPECT_EQ(r[0].status, row.status) << row.name;
           }
           EXPECT_LT(rawhttp::ResidentBytes() - start, 64 * kMiB) << row.name;
         }
       }},
      {"8 addresses with 128 idle connections each",
       [&](Held& held) {
         for (int a = 0; a < 8; ++a) {
           const std::string source = "127.0.1." + std::to_string(a + 1);
           for (int i = 0; i < 128; ++i) {
             auto c = RawConn::Dial(source, port_);
             ASSERT_TRUE(c) << source << " " << i;
             held.conns.push_back(std::move(c));
           }
         }
         // Silent connections are provisional: the server keeps its bound of them, each new one
         // in the place of the one silent longest. Once none waits for a place, the count is at
         // most the bound, and short of it only by a few whose close or deadline is under way.
         const size_t bound = kDefaults.max_provisional_connections;
         ASSERT_TRUE(testwait::WaitUntil([&] {
           const size_t open = server_.server->OpenConnections();
           return server_.server->HeldConnections() == 0 && open <= bound && open + 8 >= bound;
         })) << server_.server->OpenConnections() << " open";
         // A client from one of the attackers' addresses is served too (the legitimate GET of
         // every case comes from a ninth address).
         auto c = TLS("127.0.1.1");
         ASSERT_TRUE(c);
         const auto begin = Clock::now();
         ASSERT_TRUE(c->Send(Head("GET", obj, "", true, "", true)));
         auto r = c->ReadResponses(1);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 200);
         EXPECT_EQ(r[0].body, "first object");
         EXPECT_LT(Clock::now() - begin, kServedWithin);
       }},
      {"17 slow uploads announcing 16 MiB from a node key",
       [&](Held& held) {
         for (int i = 0; i < 17; ++i) {
           auto c = TLS("127.0.0.17");
           ASSERT_TRUE(c) << i;
           ASSERT_TRUE(
               c->Send(Head("PUT", "/secret-store/data/node/slow" + std::to_string(i),
                            "Content-Length: " + std::to_string(kMaxRequestBodyBytes) + "\r\n",
                            true, "x", true) +
                       std::string(20 << 10, 's')));
           auto r = c->ReadResponses(1);
           ASSERT_EQ(r.size(), 1u) << i;
           EXPECT_EQ(r[0].status, 401) << i;
           EXPECT_EQ(r[0].body, "Authorization error: Access denied\n");
           held.conns.push_back(std::move(c));
         }
         auto master = Open("MASTERKEY", "m-secret", pki_->ca);
         ASSERT_TRUE(master);
         const auto begin = Clock::now();
         EXPECT_FALSE(master->PutObject("data/master/after", std::string(1 << 20, 'm'),
                                        std::chrono::system_clock::now()));
         EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
         EXPECT_EQ(dir_store_->GetObject("data/master/after").content.size(), 1u << 20);
       }},
      {"64 slow readers of a 16 MiB object",
       [&](Held& held) {
         ASSERT_FALSE(dir_store_->PutObject("data/node/big", std::string(16 * kMiB, 'b'),
                                            std::chrono::system_clock::now()));
         // Asked for once first: from then on the store holds its one copy, and what is bounded
         // is what the readers add (not that copy, which a sanitizer's shadow memory doubles).
         ASSERT_EQ(
             Ask("127.0.0.18", Head("HEAD", "/secret-store/data/node/big", "", true, "", true))
                 .status,
             200);
         const long long start = rawhttp::ResidentBytes();
         for (int i = 0; i < 64; ++i) {
           auto c = TLS("127.0.0.18");
           ASSERT_TRUE(c) << i;
           ASSERT_TRUE(c->Send(Head("GET", "/secret-store/data/node/big", "", true, "", true)));
           // The reply has begun; nothing more is read. The key's slots taken, the rest wait
           // for one, in the order they came.
           const size_t slots = kDefaults.max_requests_in_flight_per_key;
           if (static_cast<size_t>(i) < slots) {
             const std::string begun = c->Read(
                 [](std::string_view d) { return d.find("\r\n\r\n") != std::string_view::npos; });
             ASSERT_EQ(begun.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
           } else {
             ASSERT_TRUE(testwait::WaitUntil([&] {
               return server_.server->RequestsWaiting() == static_cast<size_t>(i) + 1 - slots;
             })) << i;
           }
           held.conns.push_back(std::move(c));
         }
         EXPECT_EQ(server_.server->RequestsInFlight("NODEKEY"),
                   kDefaults.max_requests_in_flight_per_key);
         EXPECT_LT(rawhttp::ResidentBytes() - start, 64 * kMiB);
       },
       true},
      {"ALPN and TLS versions",
       [&](Held&) {
         auto h1 = RawConn::Dial("127.0.0.12", port_);
         ASSERT_TRUE(h1 && h1->Handshake({"h2", "http/1.1"}));
         EXPECT_EQ(h1->ALPN(), "http/1.1");
         auto none = RawConn::Dial("127.0.0.12", port_);
         ASSERT_TRUE(none && none->Handshake({}));
         EXPECT_EQ(none->ALPN(), "");
         auto h2 = RawConn::Dial("127.0.0.12", port_);
         ASSERT_TRUE(h2);
         EXPECT_FALSE(h2->Handshake({"h2"}));
         auto old = RawConn::Dial("127.0.0.12", port_);
         ASSERT_TRUE(old);
         EXPECT_FALSE(old->Handshake({"http/1.1"}, TLS1_1_VERSION));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held held;
    const auto start = Clock::now();
    c.attack(held);
    ExpectServedWithinASecond(c.name, c.master_probe);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(120)) << c.name;
  }
}

// Crowds of connections whose replies are never read, each client's receive window and segment
// size clamped as across a real network path (so that the server's writes stop at once), from
// 8 addresses up to the overall cap and from one address up to its own cap: unsigned requests
// get their 401 and their connections end, and a node's GET from another address is served
// within 1 s at every probe; of the node key's GETs of a large object, as many as the key's
// slots are served (and stall), the others wait for one, and a master's GET is served within
// 1 s at every probe. The crowd runs in a process of its own and is refilled as the server closes
// its connections.
TEST_F(HostileTest, UnreadRepliesLeaveTheMastersServed) {
  RaiseOpenFiles(16384);
  ASSERT_FALSE(dir_store_->PutObject("data/node/big", std::string(16 * kMiB, 'b'),
                                     std::chrono::system_clock::now()));
  const std::string obj = "/secret-store/data/node/a";
  // Six unsigned GETs in one write, each with a 30,000-byte Date.
  const std::string huge_date = "Date: " + std::string(30000, 'd') + "\r\n";
  std::string unsigned_six;
  for (int i = 0; i < 6; ++i) unsigned_six += Head("GET", obj, "Authorization: x\r\n" + huge_date);

  // A 401 to a 30 KB Date quotes a short excerpt of it.
  {
    auto r = Ask("127.0.0.19", Head("GET", obj, "Authorization: x\r\n" + huge_date));
    EXPECT_EQ(r.status, 401);
    EXPECT_LT(r.head.size() + r.body.size(), 600u) << r.head << r.body;
    EXPECT_EQ(r.body.rfind("Authorization error: Error parsing Date header in the request: ", 0),
              0u)
        << r.body;
    EXPECT_NE(r.body.find(std::string(64, 'd') + "...\""), std::string::npos) << r.body;
  }

  struct Row {
    std::string name;
    int addresses;  // 127.0.0.2 and on
    size_t per_address;
    std::string request;  // sent in one write once the handshake is done; nothing is read
    bool refill;          // keep the crowd at the overall cap as the server closes its members
    // The replies stay unread in the server (the 401s are small enough to fit the client's
    // window: those connections go idle, and the keep-alive wait ends them).
    bool stalls;
  };
  const std::string node_get = Head("GET", "/secret-store/data/node/big", "", true, "", true);
  const std::vector<Row> rows = {
      {"pipelined unsigned GETs from 8 addresses", 8, 128, unsigned_six, true, false},
      {"node-key GETs of 16 MiB from 8 addresses", 8, 128, node_get, true, true},
      {"pipelined unsigned GETs from one address", 1, 128, unsigned_six, false, false},
      {"node-key GETs of 16 MiB from one address", 1, 128, node_get, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto row_start = Clock::now();
    std::vector<std::string> sources;
    for (int a = 0; a < row.addresses; ++a) sources.push_back("127.0.0." + std::to_string(a + 2));
    // The crowd, in a process of its own: each member connects, sends the request and reads
    // nothing, as many members connecting at a time as there are addresses.
    const size_t cap = kDefaults.max_connections;
    std::string why;
    auto crowd = std::make_unique<Crowd>();
    ASSERT_TRUE(
        crowd->Start({"--port", std::to_string(port_), "--sources", Joined(sources), "--members",
                      std::to_string(sources.size() * row.per_address), "--tls", "--narrow",
                      "--send", CrowdBytes("unread", row.request), "--rounds", "1", "--dialers",
                      std::to_string(row.addresses), "--on-demand", std::to_string(4 * cap)},
                     why))
        << why;
    if (row.stalls) {
      // The key's slots hold stalled replies; every other GET of the key waits for one.
      EXPECT_TRUE(testwait::WaitUntil([&] {
        const size_t slots = kDefaults.max_requests_in_flight_per_key;
        return server_.server->RequestsInFlight("NODEKEY") == slots &&
               server_.server->RequestsWaiting() + slots == server_.server->OpenConnections();
      }));
    }
    // The refill: the crowd makes a new member (the addresses in turn) whenever the server holds
    // fewer than the cap. Bounded: at most four times the cap more, over the row's probes.
    std::atomic<bool> stop{false};
    std::thread refiller([&] {
      while (row.refill && !stop.load()) {
        if (server_.server->OpenConnections() < cap && !crowd->More()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    if (!row.refill) {
      // The address's own cap: one more from it (a master's, when the node key's share is
      // held) finds room well before the write deadline.
      const auto begin = Clock::now();
      EXPECT_TRUE(testwait::WaitUntil([&] {
        auto c = TLS("127.0.0.2");
        if (!c || !c->Send(Head("GET", obj, "", true, "", !row.stalls))) return false;
        auto r = c->ReadResponses(1);
        return r.size() == 1 && r[0].status == 200;
      }));
      EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
    }
    // Probes a second apart: while the crowd is refilled, over longer than the grace and the
    // stall time at the cap together.
    const int probes = row.refill ? 12 : 4;
    size_t fewest_open = std::numeric_limits<size_t>::max();
    std::string times;
    for (int p = 0; p < probes; ++p) {
      fewest_open = std::min(fewest_open, server_.server->OpenConnections());
      long long ms = -1;
      ExpectServedWithinASecond(row.name + ", probe " + std::to_string(p), row.stalls, &ms);
      times += " " + std::to_string(ms);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    stop = true;
    refiller.join();
    crowd.reset();
    EXPECT_TRUE(testwait::WaitUntil([&] { return server_.server->OpenConnections() == 0; }));
    std::printf(
        "%s: probes (ms):%s; at least %zu connections open at the probes, %lld s\n",
        row.name.c_str(), times.c_str(), fewest_open,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - row_start).count()));
  }
}

// Holders of the node key crowd the server with pipelined GETs of a 60,000-byte object, in a
// process of their own: 128 connections from the master's own address, or 128 from each of 8
// addresses (the overall cap) while plain TCP connects that never send a byte come from 32
// others at about 300 a second, or while 300 TLS connections from 3 others send one byte of a
// head and stall, reconnecting as they end. Each connection sends 100 GETs at once and reads its
// replies steadily (about 64 KB/s through a 4 KiB window); one that ends is replaced by a new
// one. The key has no more requests in flight than its share, whatever the size of its replies
// (the others wait), and a master's GET once a second from an address of its own is answered
// within 1 s at least 9 times in 10; its own 16 MiB download and 8 MiB upload complete.
TEST_F(HostileTest, NodeKeyPipelinersLeaveTheMastersServed) {
  RaiseOpenFiles(16384);
  const auto now = std::chrono::system_clock::now();
  const std::string big(16 * kMiB, 'b');
  ASSERT_FALSE(dir_store_->PutObject("data/node/big", big, now));
  ASSERT_FALSE(dir_store_->PutObject("data/node/obj", std::string(60000, 'o'), now));
  const size_t slots = kDefaults.max_requests_in_flight_per_key;
  const std::string port = std::to_string(port_);

  struct Row {
    std::string name;
    std::vector<std::string> sources;  // of the node key's connections, 128 each
    int plain_sources;                 // 127.0.5.x sending plain connects at 300/s; 0: none
    int half_heads;                    // TLS connections from 127.0.0.2-4 sending one byte
  };
  std::vector<std::string> eight;
  for (int a = 1; a <= 8; ++a) eight.push_back("127.0.4." + std::to_string(a));
  std::vector<std::string> plain_sources;
  for (int a = 1; a <= 32; ++a) plain_sources.push_back("127.0.5." + std::to_string(a));
  const std::vector<Row> rows = {
      {"128 node-key pipeliners from the master's own address", {"127.0.0.1"}, 0, 0},
      {"8 addresses x 128 node-key pipeliners and plain connects at 300/s", eight, 32, 0},
      {"8 addresses x 128 node-key pipeliners and 300 half heads from 3 others", eight, 0, 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (kSlowdown > 1 && row.sources.size() > 1) {
      // The crowd's thousand TLS readers, built with the sanitizer too, take the processors the
      // server needs: what the row measures is no longer the server.
      std::printf("%s: left out under a sanitizer\n", row.name.c_str());
      continue;
    }
    const size_t members = 128 * row.sources.size();
    // Signed once: the Date stays within the accepted range for the row's length.
    std::string pipeline;
    for (int i = 0; i < 100; ++i)
      pipeline += Head("GET", "/secret-store/data/node/obj", "", true, "", true);
    // Each member reads 4 KiB at the reader's pace until the server ends its connection after
    // its last reply, then connects again; at most 50 connections each, 20 ms apart when one
    // fails.
    std::string why;
    auto pipeliners = std::make_unique<Crowd>();
    ASSERT_TRUE(pipeliners->Start(
        {"--port", port, "--sources", Joined(row.sources), "--members", std::to_string(members),
         "--tls", "--narrow", "--send", CrowdBytes("pipeline", pipeline), "--read-pace",
         std::to_string(62 * kSlowdown), "--rounds", "50", "--retry", "20"},
        why))
        << why;
    // The crowd is in place: the key's share is taken and more of its requests wait, as many
    // as the crowd has connections (less those between two of their requests).
    EXPECT_TRUE(testwait::WaitUntil([&] {
      return server_.server->RequestsInFlight("NODEKEY") == slots &&
             server_.server->RequestsWaiting() + slots + 8 >= members;
    }));
    auto plain = std::make_unique<Crowd>();
    if (row.plain_sources > 0) {
      // About 300 a second, held, bounded in count.
      ASSERT_TRUE(
          plain->Start({"--port", port, "--sources", Joined(plain_sources), "--rate", "300"}, why))
          << why;
    }
    auto half = std::make_unique<Crowd>();
    if (row.half_heads > 0) {
      ASSERT_TRUE(half->Start(
          {"--port", port, "--sources", "127.0.0.2,127.0.0.3,127.0.0.4", "--members",
           std::to_string(row.half_heads), "--tls", "--send", CrowdBytes("one-byte", "G")},
          why))
          << why;
    }
    if (row.half_heads > 0) {
      // Beside the key's crowd at the overall cap: the room over the caps is taken.
      EXPECT_TRUE(testwait::WaitUntil([&] {
        return server_.server->OpenConnections() >= members + kDefaults.max_provisional_connections;
      }));
    }
    if (row.plain_sources > 0) {
      // The room over the caps is taken by connects that never speak, each newcomer taking the
      // place of one (the key's members between two connections, a few, leave the total short).
      EXPECT_TRUE(testwait::WaitUntil([&] {
        return server_.server->ProvisionalConnections() + 8 >=
               kDefaults.max_provisional_connections;
      }));
    }

    // The master's own transfers, beside its probes.
    std::atomic<bool> transfers_done{false};
    std::thread transfers([&] {
      auto master = Open("MASTERKEY", "m-secret", pki_->ca);
      if (master) {
        auto got = master->GetObject("data/node/big");
        EXPECT_FALSE(got.err) << got.err.Text();
        EXPECT_EQ(got.content.size(), big.size());
        EXPECT_FALSE(master->PutObject("data/master/upload", std::string(8 * kMiB, 'u'),
                                       std::chrono::system_clock::now()));
      }
      transfers_done = true;
    });
    std::string late, times;
    size_t most_in_flight = 0;
    // The key's connections that have a request in flight or waiting, the fewest seen at the
    // probes: with the half heads, the overall cap is held by the key's crowd throughout.
    size_t fewest_keyed = std::numeric_limits<size_t>::max();
    const int in_time = ProbeMasters(10, late, &times, [&] {
      const size_t keyed = server_.server->RequestsInFlight("NODEKEY");
      most_in_flight = std::max(most_in_flight, keyed);
      fewest_keyed = std::min(fewest_keyed, keyed + server_.server->RequestsWaiting());
    });
    EXPECT_GE(in_time, 9) << late;
    EXPECT_LE(most_in_flight, slots);
    if (row.half_heads > 0) {
      // The cap held by the key's crowd at every probe: at most one place in sixteen between
      // two of its requests or being taken again.
      EXPECT_GE(fewest_keyed + kDefaults.max_connections / 16, kDefaults.max_connections);
    }
    transfers.join();
    EXPECT_TRUE(transfers_done.load());
    EXPECT_EQ(dir_store_->GetObject("data/master/upload").content.size(), 8u * kMiB);
    pipeliners.reset();
    plain.reset();
    half.reset();
    EXPECT_TRUE(testwait::WaitUntil([&] { return server_.server->OpenConnections() == 0; }));
    std::printf(
        "%s: master probes (ms):%s; at least %zu of the key's connections waiting or "
        "in flight at the probes\n",
        row.name.c_str(), times.c_str(), fewest_keyed);
  }
}

// A crowd without a key that sends a head's first byte and stalls, reconnecting as the server
// ends its connections, in a process of its own: 400 TLS connections from the master's own
// address. Room over a cap goes to connections that deliver their heads, so a master's GET once
// a second is answered within 1 s at least 9 times in 10.
TEST_F(HostileTest, HalfSentHeadsLeaveTheMastersServed) {
  RaiseOpenFiles(16384);
  const std::string one_byte = CrowdBytes("one-byte", "G");
  const std::string port = std::to_string(port_);
  const size_t room = kDefaults.max_provisional_connections;
  std::string why;
  {
    SCOPED_TRACE("400 half heads from the master's address");
    Crowd half;
    ASSERT_TRUE(half.Start(
        {"--port", port, "--sources", "127.0.0.1", "--members", "400", "--tls", "--send", one_byte},
        why))
        << why;
    // The address's cap and the room over the caps are taken, the rest waits for a place.
    EXPECT_TRUE(testwait::WaitUntil([&] {
      return server_.server->OpenConnections() >= kDefaults.max_connections_per_client + room;
    }));
    std::string late;
    const int in_time = ProbeMasters(10, late);
    EXPECT_GE(in_time, 9) << late;
    std::printf("400 half heads from the master's address: %d of 10 master probes in time\n",
                in_time);
  }
  EXPECT_TRUE(testwait::WaitUntil([&] { return server_.server->OpenConnections() == 0; }));
}

using rawhttp::ClientHello;

// Crowds without a key that leave the server a half-done exchange, each in a process of its own,
// renewed as the server ends their connections: 600 ClientHellos from six addresses (100 each:
// under the address cap, and over the bound of provisional connections), kept by the server
// until their handshake's deadline rather than closed for the next (each renewal would cost a
// handshake's signature); and one-byte heads at the overall cap (128 from each of eight
// addresses and 150 from each of two). A master's GET once a second from an address of its own
// is answered within 1 s at least 9 times in 10. The server's processor time under the crowd
// is printed.
TEST_F(HostileTest, HalfHandshakesAndHalfHeadsLeaveTheMastersServed) {
  RaiseOpenFiles(16384);
  const std::string hello = ClientHello();
  ASSERT_FALSE(hello.empty());
  const std::string port = std::to_string(port_);
  auto addresses = [](const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int a = 1; a <= n; ++a) out.push_back(prefix + std::to_string(a));
    return out;
  };
  struct Group {
    std::vector<std::string> sources;
    int members;
    bool tls;  // its handshake done before it sends
    std::string bytes_file;
  };
  struct Row {
    std::string name;
    std::vector<Group> groups;
  };
  const std::string hello_file = CrowdBytes("client-hello", hello);
  const std::string one_byte = CrowdBytes("one-byte", "G");
  const std::vector<Row> rows = {
      {"600 ClientHellos from six addresses", {{addresses("127.0.6.", 6), 600, false, hello_file}}},
      {"one-byte heads at the overall cap, 128 from eight addresses and 150 from two",
       {{addresses("127.0.7.", 8), 8 * 128, true, one_byte},
        {addresses("127.0.8.", 2), 2 * 150, true, one_byte}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<Crowd>> crowds;
    std::string why;
    size_t members = 0;
    for (const auto& g : row.groups) {
      members += static_cast<size_t>(g.members);
      std::vector<std::string> args{"--port",          port,        "--sources",
                                    Joined(g.sources), "--members", std::to_string(g.members),
                                    "--send",          g.bytes_file};
      if (g.tls) args.push_back("--tls");
      crowds.push_back(std::make_unique<Crowd>());
      ASSERT_TRUE(crowds.back()->Start(args, why)) << why;
    }
    // In place: every member's connection open (placed or held), but for a few between two.
    EXPECT_TRUE(
        testwait::WaitUntil([&] { return server_.server->OpenConnections() + 16 >= members; }));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto begin = Clock::now();
    std::string late, times;
    const int in_time = ProbeMasters(10, late, &times);
    ::getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) -
                       seconds(before.ru_utime) - seconds(before.ru_stime);
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_GE(in_time, 9) << late;
    std::printf("%s: master probes (ms):%s; server %.2f s of processor time in %.1f s\n",
                row.name.c_str(), times.c_str(), cpu, wall);
    crowds.clear();
    EXPECT_TRUE(testwait::WaitUntil([&] { return server_.server->OpenConnections() == 0; }));
  }
}

// The node key is every worker's: one holder's 8 unread GETs of a 16 MiB object (in a process of
// their own) take the key's slots, and its ninth request waits for one; another worker's GET of
// a small object ends one of those stalled replies and is answered within 2 s, the next
// worker's too, and the key never has more than its share in flight.
TEST_F(HostileTest, OneHoldersUnreadRepliesLeaveTheOtherWorkersServed) {
  ASSERT_FALSE(dir_store_->PutObject("data/node/big", std::string(16 * kMiB, 'b'),
                                     std::chrono::system_clock::now()));
  const size_t slots = kDefaults.max_requests_in_flight_per_key;
  std::string why;
  Crowd holder;
  ASSERT_TRUE(holder.Start(
      {"--port", std::to_string(port_), "--sources", "127.0.0.2", "--members",
       std::to_string(slots + 1), "--tls", "--narrow", "--send",
       CrowdBytes("node-get", Head("GET", "/secret-store/data/node/big", "", true, "", true))},
      why))
      << why;
  EXPECT_TRUE(testwait::WaitUntil([&] {
    return server_.server->RequestsInFlight("NODEKEY", "127.0.0.2") == slots &&
           server_.server->RequestsWaiting() == 1;
  }));
  for (const std::string worker : {"127.0.0.3", "127.0.0.4"}) {
    auto c = TLS(worker);
    ASSERT_TRUE(c) << worker;
    const auto begin = Clock::now();
    ASSERT_TRUE(c->Send(Head("GET", "/secret-store/data/node/a", "", true, "", true))) << worker;
    auto r = c->ReadResponses(1);
    const auto took = Clock::now() - begin;
    ASSERT_EQ(r.size(), 1u) << worker;
    EXPECT_EQ(r[0].status, 200) << worker;
    EXPECT_EQ(r[0].body, "first object") << worker;
    EXPECT_LT(took, std::chrono::seconds(2) * kSlowdown)
        << worker << ": " << std::chrono::duration_cast<Millis>(took).count() << " ms";
    std::printf("another worker's GET beside the holder's unread replies: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<Millis>(took).count()));
  }
  EXPECT_LE(server_.server->RequestsInFlight("NODEKEY"), slots);
}

// The caps come from the settings: over the per-client cap the client's oldest idle connection
// makes room, over the overall cap the oldest of all (once it has had its first chance).
TEST_F(HostileTest, ConnectionCapsFromTheSettings) {
  ServeOn(dir_store_, Map{{"max_connections", 4}, {"max_connections_per_client", 2}});
  if (HasFatalFailure()) return;
  std::vector<ConnPtr> conns;
  // Each connection has done its handshake (and so is registered) before the next is made, and
  // those before it have had their first chance to send a request.
  auto dial = [&](const std::string& source) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto c = TLS(source);
    ASSERT_TRUE(c);
    conns.push_back(std::move(c));
  };
  dial("127.0.2.1");
  dial("127.0.2.1");
  dial("127.0.2.1");  // the client's third
  EXPECT_TRUE(conns[0]->ClosedByPeer());
  dial("127.0.2.2");
  dial("127.0.2.3");  // the fifth of all
  EXPECT_TRUE(conns[1]->ClosedByPeer());
  ExpectServedWithinASecond("caps from the settings");
}

// A request whose target the store cannot hold (a 20 KB name) is logged in one line of at
// most 1 KB, its target and the store's text cut with a mark; the same failure again adds no
// line, another one does.
TEST_F(HostileTest, FailuresAreLoggedBoundedAndOncePerChange) {
  // A store whose failure names the object, as a directory store's "file name too long" does.
  struct Failing : os::InMemStore {
    static Error Failure(std::string_view name) {
      return Error::New("open /var/lib/secret-store/" + std::string(name) + ": file name too long");
    }
    os::GetResult GetObjectIfModified(std::string_view name, std::string_view) override {
      return {std::nullopt, {}, Failure(name)};
    }
    os::SharedGetResult GetObjectShared(std::string_view name) override {
      return {nullptr, nullptr, Failure(name)};
    }
  };
  ServeOn(std::make_shared<Failing>());
  if (HasFatalFailure()) return;
  const std::string log_path = dir_.Path("agent.log");
  ASSERT_FALSE(log::AddOutput(log_path));
  struct Reset {
    ~Reset() { log::ResetOutput(); }
  } reset;
  const std::string long_target = "/secret-store/data/node/" + std::string(20000, 'p');
  auto ask = [&](const std::string& target) {
    auto c = TLS("127.0.0.13");
    if (!c || !c->Send(Head("GET", target, "", true, "", true))) return 0;
    auto r = c->ReadResponses(1);
    return r.size() == 1 ? r[0].status : 0;
  };
  // The server's lines (the log's own note of the file is left out).
  auto lines = [&] {
    std::vector<std::string> out;
    auto text = lib::fs::ReadFile(log_path);
    std::istringstream in(text ? *text : "");
    for (std::string l; std::getline(in, l);) {
      if (l.find("agent store: ") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  EXPECT_EQ(ask(long_target), 500);
  ASSERT_TRUE(testwait::WaitUntil([&] { return lines().size() == 1; }));
  EXPECT_EQ(ask(long_target), 500);
  const std::string other = "/secret-store/data/node/" + std::string(19000, 'q');
  EXPECT_EQ(ask(other), 500);
  // The first, then how often it came when another follows, then the other.
  ASSERT_TRUE(testwait::WaitUntil([&] { return lines().size() >= 3; }));
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_NE(got[0].find("ERROR"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("file name too long"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(std::string(64, 'p') + "...[20024 bytes]..."), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("Repeated 2 times in all: "), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(std::string(64, 'q') + "...[19024 bytes]..."), std::string::npos) << got[2];
  for (const auto& l : got) EXPECT_LE(l.size(), 1024u) << l;
}

TEST_F(HostileTest, ServerErrorsDoNotShowTheStoresText) {
  // A store that fails with its paths in the text.
  struct Failing : os::InMemStore {
    static Error Failure() {
      return Error::New("open /var/lib/secret-store/data/node/a: input/output error");
    }
    os::GetResult GetObjectIfModified(std::string_view, std::string_view) override {
      return {std::nullopt, {}, Failure()};
    }
    os::SharedGetResult GetObjectShared(std::string_view) override {
      return {nullptr, nullptr, Failure()};
    }
  };
  ServeOn(std::make_shared<Failing>());
  if (HasFatalFailure()) return;
  auto c = TLS("127.0.0.13");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Head("GET", "/secret-store/data/node/a", "", true)));
  auto r = c->ReadResponses(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 500);
  EXPECT_EQ(r[0].body.find("/var/lib"), std::string::npos) << r[0].body;
  EXPECT_FALSE(r[0].body.empty());
}

}  // namespace
}  // namespace tolvo::secretprovider
