// The checks of raw request bytes find the same fault however the bytes are cut into reads:
// each is run over every split of its input into two reads, and byte by byte.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include <thread>

#include "lib/fs/fd.h"
#include "lib/http/server_admission.h"
#include "lib/http/server_parts.h"

namespace tolvo::lib::http::internal {
namespace {

using namespace std::string_literals;

// The head scanner over the reads, the last one completing the head.
std::string ScanHead(const std::string& head, const std::vector<size_t>& cuts) {
  HeadScanner s;
  for (size_t cut : cuts) {
    if (auto f = s.Scan(std::string_view(head).substr(0, cut), false); !f.empty())
      return std::string(f);
  }
  return std::string(s.Scan(head, true));
}

TEST(HeadScanner, SameFaultWhereverTheReadsEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX: y\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", "bare CR in the request head"},
      {"GET / HTTP/1.1\nHost: h\r\n\r\n", "bare LF in the request head"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, "NUL in the request head"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", "folded line in the request head"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", "folded line in the request head"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\n\r\n", "bare LF in the request head"},
      // The first fault is the one reported.
      {"GET / HTTP/1.1\r\nHost: h\rX: a\0b\r\n\r\n"s, "bare CR in the request head"},
      {"GET / HTTP/1.1\r\nHost: h\r\0\n\r\n"s, "bare CR in the request head"},
      {"GET / HTTP/1.1\r\nX: a\0b\rc\nd\r\n\r\n"s, "NUL in the request head"},
      {"GET / HTTP/1.1\nX: a\0b\r\n\r\n"s, "bare LF in the request head"},
      {"GET / HTTP/1.1\r\n\r\r\n\r\n", "bare CR in the request head"},
      {"\r\n\r\n", ""},
  };
  for (const auto& [head, fault] : cases) {
    EXPECT_EQ(ScanHead(head, {}), fault) << head;
    for (size_t cut = 0; cut <= head.size(); ++cut)
      EXPECT_EQ(ScanHead(head, {cut}), fault) << head << " cut at " << cut;
    std::vector<size_t> each;
    for (size_t i = 1; i < head.size(); ++i) each.push_back(i);
    EXPECT_EQ(ScanHead(head, each), fault) << head << " byte by byte";
  }
}

TEST(DecodePath, PercentEscapesDecodedQueryLeftOut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/secret-store/data/node/object", "/secret-store/data/node/object"},
      {"/a%20b", "/a b"},
      {"/a%2Fb%2f", "/a/b/"},
      {"/a?x=%20", "/a"},
      {"/a%zz%4", "/a%zz%4"},
      {"%41", "A"},
      {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(DecodePath(target), path) << target;
}

TEST(RequestLine, ThreePartsAndSingleSpaces) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET / HTTP/1.1", true},
      {"GET /a%20b HTTP/1.1", true},
      {"GET /a b HTTP/1.1", false},
      {"GET  / HTTP/1.1", false},
      {"GET / HTTP/1.1 ", false},
      {" GET / HTTP/1.1", false},
      {"GET /", false},
      {"GET", false},
      {"", false},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(RequestLineFault(line).empty(), ok) << line;
}

// The framing scanner over growing input that the parser has not taken.
std::string ScanFraming(const std::string& rest, const std::vector<size_t>& cuts) {
  FramingScanner s;
  for (size_t cut : cuts) {
    if (auto f = s.Scan(0, std::string_view(rest).substr(0, cut)); !f.empty())
      return std::string(f);
  }
  return std::string(s.Scan(0, rest));
}

TEST(FramingScanner, SameFaultWhereverTheReadsEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1;ext=a", ""},
      {"0\r\nX: y\r\n", ""},
      {"3\nabc", "bare LF in chunked framing"},
      {"\n0\r\n", "bare LF in chunked framing"},
      {"3\rabc", "bare CR in chunked framing"},
      {"1;e\0x"s, "NUL in chunked framing"},
      {"0\r\nX: y\n", "bare LF in chunked framing"},
  };
  for (const auto& [rest, fault] : cases) {
    for (size_t cut = 0; cut <= rest.size(); ++cut)
      EXPECT_EQ(ScanFraming(rest, {cut}), fault) << rest << " cut at " << cut;
  }
  // What the parser takes from the front is not looked at again; what it leaves still is.
  FramingScanner s;
  EXPECT_EQ(s.Scan(0, "3\r\nab"), "");
  EXPECT_EQ(s.Scan(5, "\r"), "");
  EXPECT_EQ(s.Scan(0, "\r\n0\r\n"), "");
  EXPECT_EQ(s.Scan(0, "\r\n0\r\nX\n"), "bare LF in chunked framing");
}

// Which connection makes room at a cap when none is idle: the reply stalled longest past the
// grace, among the client's own for its cap and, for the overall cap, among the addresses that
// hold at least two more than the new one's. The connections' states are set by hand.
TEST(Registry, StalledRepliesMakeRoomFairly) {
  const int64_t now = SteadyNanos();
  const int64_t second = 1'000'000'000;
  struct Conn {
    std::string client;
    int64_t stalled_for;  // -1: busy, not writing
  };
  struct Case {
    std::string name;
    size_t max_total, max_per_client;
    std::vector<Conn> open;
    std::string newcomer;
    int victim;  // index into open; -1: refused
  };
  const std::vector<Case> cases = {
      {"per client: the client's longest stalled",
       10,
       3,
       {{"a", 5 * second}, {"a", 9 * second}, {"a", 4 * second}, {"b", 60 * second}},
       "a",
       1},
      {"per client: within the grace nobody goes",
       10,
       2,
       {{"a", second / 2}, {"a", second}},
       "a",
       -1},
      {"per client: a busy one that is not writing stays", 10, 1, {{"a", -1}}, "a", -1},
      {"overall: from an address with two more",
       4,
       4,
       {{"a", 5 * second}, {"a", 6 * second}, {"b", 9 * second}, {"c", 4 * second}},
       "d",
       1},
      {"overall: the new one's address holds as many as the rest less one",
       4,
       4,
       {{"a", 5 * second}, {"a", 6 * second}, {"b", 9 * second}, {"b", 7 * second}},
       "a",
       -1},
      {"overall: the address with the most gives",
       5,
       5,
       {{"a", 5 * second},
        {"a", 6 * second},
        {"a", 4 * second},
        {"b", 9 * second},
        {"c", 8 * second}},
       "b",
       1},
  };
  for (const auto& c : cases) {
    // No room over the cap: the table is about who goes.
    Registry r({.max_total = c.max_total,
                .max_per_client = c.max_per_client,
                .max_provisional = 0,
                .stall_grace = std::chrono::seconds(2)});
    std::vector<int> closed;
    for (size_t i = 0; i < c.open.size(); ++i) {
      auto a = r.Admit(c.open[i].client, [&closed, i] { closed.push_back(static_cast<int>(i)); });
      ASSERT_TRUE(a) << c.name << " " << i;
      a->activity->HeadComplete();
      if (c.open[i].stalled_for >= 0) a->activity->WriteBegun(now - c.open[i].stalled_for);
    }
    ASSERT_TRUE(closed.empty()) << c.name;
    const bool admitted = r.Admit(c.newcomer, [] {}).has_value();
    EXPECT_EQ(admitted, c.victim >= 0) << c.name;
    EXPECT_EQ(closed, c.victim >= 0 ? std::vector<int>{c.victim} : std::vector<int>{}) << c.name;
  }
}

// Which provisional connection makes room for a newcomer, and what a head check's verdict does
// for a connection let in over the overall cap. The connections' states are set by hand.
TEST(Registry, ProvisionalConnectionsGiveWayFirst) {
  const int64_t now = SteadyNanos();
  const int64_t second = 1'000'000'000;
  struct Conn {
    std::string client;
    // kSilent: its handshake done, no byte of a head yet; kHalfHandshake: in its handshake, its
    // client owing the next step (a ClientHello answered).
    enum { kBusy, kSilent, kPastDue, kTrustedIdle, kStalled, kHalfHandshake } state;
    int64_t heard_ago = 0;  // for the provisional ones
  };
  struct Case {
    std::string name;
    size_t max_total, max_per_client, max_provisional;
    std::vector<Conn> open;
    std::string newcomer;
    int victim;  // index into open; -1: none goes
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"overall: the one silent longest, not the newest arrival",
       4,
       4,
       8,
       {{"a", Conn::kBusy},
        {"b", Conn::kSilent, 1 * second},
        {"c", Conn::kSilent, 3 * second},
        {"d", Conn::kSilent, 0}},
       "e",
       2,
       true},
      {"overall: past its head deadline before the silent",
       3,
       3,
       8,
       {{"a", Conn::kSilent, 9 * second}, {"b", Conn::kPastDue, 0}, {"c", Conn::kBusy}},
       "e",
       1,
       true},
      {"overall: a trusted client's kept-alive connection last",
       3,
       3,
       8,
       {{"a", Conn::kTrustedIdle, 9 * second},
        {"b", Conn::kSilent, 1 * second},
        {"c", Conn::kBusy}},
       "e",
       1,
       true},
      {"overall: a provisional one before a stalled reply",
       2,
       2,
       8,
       {{"a", Conn::kStalled}, {"b", Conn::kSilent, 2 * second}},
       "e",
       1,
       true},
      {"overall: one heard from within a second waits for the room over the cap",
       2,
       2,
       8,
       {{"a", Conn::kBusy}, {"b", Conn::kSilent, 0}},
       "e",
       -1,
       true},
      {"overall: the room over the cap taken, a newcomer of the last second stays",
       2,
       2,
       0,
       {{"a", Conn::kBusy}, {"b", Conn::kSilent, 0}},
       "e",
       -1,
       false},
      {"overall: a pending handshake stays until its deadline, the room over the cap taken",
       2,
       2,
       0,
       {{"a", Conn::kBusy}, {"b", Conn::kHalfHandshake, 5 * second}},
       "e",
       -1,
       false},
      {"overall: from the address with the most provisional ones",
       4,
       4,
       8,
       {{"a", Conn::kSilent, 9 * second},
        {"b", Conn::kSilent, 2 * second},
        {"b", Conn::kSilent, 3 * second},
        {"c", Conn::kBusy}},
       "e",
       2,
       true},
      {"per client: the client's own, even when another's is older",
       10,
       2,
       8,
       {{"a", Conn::kSilent, 1 * second}, {"a", Conn::kBusy}, {"b", Conn::kSilent, 9 * second}},
       "a",
       0,
       true},
      {"per client: served replies never make room, the newcomer comes in over the cap",
       10,
       2,
       8,
       {{"a", Conn::kBusy}, {"a", Conn::kBusy}},
       "a",
       -1,
       true},
      {"per client: the room over the caps taken",
       10,
       2,
       0,
       {{"a", Conn::kBusy}, {"a", Conn::kBusy}},
       "a",
       -1,
       false},
      {"provisional bound: the one silent longest makes room below the caps",
       10,
       10,
       2,
       {{"c", Conn::kBusy}, {"a", Conn::kSilent, 1 * second}, {"b", Conn::kSilent, 2 * second}},
       "d",
       2,
       true},
      {"overall: every one served, the newcomer comes in over the cap",
       2,
       2,
       1,
       {{"a", Conn::kBusy}, {"b", Conn::kBusy}},
       "c",
       -1,
       true},
  };
  for (const auto& c : cases) {
    Registry r({.max_total = c.max_total,
                .max_per_client = c.max_per_client,
                .max_provisional = c.max_provisional,
                .stall_grace = std::chrono::seconds(2)});
    std::vector<int> closed;
    for (size_t i = 0; i < c.open.size(); ++i) {
      auto a = r.Admit(c.open[i].client, [&closed, i] { closed.push_back(static_cast<int>(i)); });
      ASSERT_TRUE(a) << c.name << " " << i;
      Activity& act = *a->activity;
      switch (c.open[i].state) {
        case Conn::kBusy:
          act.HeadComplete();
          act.WriteBegun(now);
          break;
        case Conn::kStalled:
          act.HeadComplete();
          act.WriteBegun(now - 9 * second);
          break;
        case Conn::kPastDue: act.HandshakeBegun(now - second); break;
        case Conn::kTrustedIdle: act.trusted = true; [[fallthrough]];
        case Conn::kSilent: act.HandshakeDone(now + 60 * second); break;
        case Conn::kHalfHandshake: act.HandshakeBegun(now + 60 * second); break;
      }
      act.Heard(now - c.open[i].heard_ago);
    }
    ASSERT_TRUE(closed.empty()) << c.name;
    EXPECT_EQ(r.Admit(c.newcomer, [] {}).has_value(), c.admitted) << c.name;
    EXPECT_EQ(closed, c.victim >= 0 ? std::vector<int>{c.victim} : std::vector<int>{}) << c.name;
  }
}

// Let in over the overall cap while every connection is served: a trusted client's request
// makes an untrusted connection close in its place, an untrusted one is refused unless room
// came by itself, and the room over the cap is bounded.
TEST(Registry, OverTheCapATrustedClientTakesAnUntrustedPlace) {
  Registry r({.max_total = 2,
              .max_per_client = 10,
              .max_provisional = 2,
              .stall_grace = std::chrono::seconds(2)});
  std::vector<std::string> closed;
  auto busy = [&](const std::string& name, bool trusted) {
    auto a = r.Admit(name, [&closed, name] { closed.push_back(name); });
    EXPECT_TRUE(a) << name;
    a->activity->HeadComplete();
    a->activity->trusted = trusted;
    a->activity->WriteBegun(SteadyNanos());
    return a;
  };
  auto node = busy("node", false);
  auto master = busy("master", true);
  // Each one's head is being checked when the next comes.
  auto first = r.Admit("x", [] {});
  ASSERT_TRUE(first);
  first->activity->HeadComplete();
  auto second = r.Admit("y", [] {});
  ASSERT_TRUE(second);
  second->activity->HeadComplete();
  EXPECT_TRUE(first->activity->over_cap && second->activity->over_cap);
  // The room over the cap is taken, and nobody there is still sending its head: the next one
  // waits for a place, and takes the first that frees.
  auto waiting = r.Admit("z", [] {});
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->activity->held);
  // An untrusted one is refused; the one held takes its room over the cap.
  EXPECT_FALSE(r.Fits(first->id));
  r.Release(first->id);
  EXPECT_FALSE(waiting->activity->held);
  EXPECT_TRUE(waiting->activity->over_cap);
  r.Release(waiting->id);
  // A trusted one takes the node's place, never the master's.
  second->activity->trusted = true;
  r.MakeRoomFor(second->id);
  EXPECT_FALSE(second->activity->over_cap);
  EXPECT_EQ(closed, std::vector<std::string>{"node"});
  r.Release(node->id);
  // Room came by itself: the next one over the cap that is checked fits.
  auto third = r.Admit("w", [] {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->activity->over_cap);
  // In the place of one over the cap (it has sent nothing yet), a newcomer is over it too.
  bool third_closed = false;
  auto fourth = r.Admit("v", [] {});
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->activity->over_cap);
  r.Release(third->id);
  third_closed = r.Open() == 3;
  EXPECT_TRUE(third_closed);
  r.Release(master->id);
  EXPECT_TRUE(r.Fits(fourth->id));
  EXPECT_EQ(r.Open(), 2u);
}

// The cap of an address counts its connections whose client has not authenticated; one let in
// over it because every one of them is served fits once its client authenticates, and is
// refused when it does not.
TEST(Registry, AnAddressCapCountsTheConnectionsNotYetAuthenticated) {
  Registry r({.max_total = 10,
              .max_per_client = 2,
              .max_provisional = 4,
              .stall_grace = std::chrono::seconds(2)});
  std::vector<std::string> closed;
  auto busy = [&](const std::string& name) {
    auto a = r.Admit("a", [&closed, name] { closed.push_back(name); });
    EXPECT_TRUE(a) << name;
    if (a) a->activity->HeadComplete();
    return a;
  };
  for (const char* name : {"n1", "n2", "n3"}) {
    auto n = busy(name);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->activity->over_cap) << name;
    r.Authenticated(n->id);
  }
  auto p1 = busy("p1");
  auto p2 = busy("p2");
  ASSERT_TRUE(p1 && p2);
  EXPECT_FALSE(p1->activity->over_cap || p2->activity->over_cap);
  auto p3 = busy("p3");
  auto p4 = busy("p4");
  ASSERT_TRUE(p3 && p4);
  EXPECT_TRUE(p3->activity->over_cap && p4->activity->over_cap);
  r.Authenticated(p3->id);
  EXPECT_TRUE(r.Fits(p3->id));
  EXPECT_FALSE(r.Fits(p4->id));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(r.Open(), 7u);
  // Refused, p4 lingers: the newcomer let in at its place is over the cap too, and refused in
  // turn (the address would hold three against its cap of two).
  p4->activity->Closing(SteadyNanos());
  auto p5 = r.Admit("a", [&closed] { closed.push_back("p5"); });
  ASSERT_TRUE(p5);
  EXPECT_EQ(closed, std::vector<std::string>{"p4"});
  EXPECT_TRUE(p5->activity->over_cap);
  EXPECT_FALSE(r.Fits(p5->id));
}

// Room over the caps goes to connections that deliver their heads: a half-sent head past the
// delivery bound makes room (the address's own at its cap, one let in over a cap at the overall
// cap), the one incomplete longest when the room over the caps is full; such closings are paced,
// and a newcomer that finds no place waits in a bounded queue (the address with the fewest held
// first) until one frees. The connections' states are set by hand.
TEST(Registry, RoomOverTheCapsGoesToThoseThatDeliver) {
  const int64_t second = 1'000'000'000;
  // Two places, room for two over the caps, three held at most; heads due within 10 s, so that
  // paced closings come 5 s apart (kDeliveryBurst at once): no time passes for them here.
  Registry r({.max_total = 2,
              .max_per_client = 2,
              .max_provisional = 3,
              .stall_grace = std::chrono::seconds(2),
              .delivery_bound = std::chrono::seconds(10)});
  std::vector<std::string> closed, woken;
  std::map<std::string, Registry::Admitted> conns;
  // Admitted (or held) with its head begun `ago` ago; false: refused. `woken` lists those woken
  // to their place (a held one is also woken when it comes first in line, to ask for its turn).
  auto open = [&](const std::string& name, const std::string& client, int64_t ago = 0) {
    auto a = r.Admit(
        client, [&closed, name] { closed.push_back(name); },
        [&woken, &conns, name] {
          auto it = conns.find(name);
          if (it != conns.end() && !it->second.activity->held) woken.push_back(name);
        });
    if (!a) return false;
    Activity& act = *a->activity;
    act.HandshakeDone(SteadyNanos() + 60 * second);
    act.HeadBegun();
    act.head_since_ns = SteadyNanos() - ago;
    conns.emplace(name, *a);
    return true;
  };
  auto held = [&](const std::string& name) { return conns.at(name).activity->held.load(); };
  auto over = [&](const std::string& name) { return conns.at(name).activity->over_cap.load(); };
  using Names = std::vector<std::string>;

  ASSERT_TRUE(open("a1", "a", 20 * second) && open("a2", "a", 19 * second));
  // The address at its cap: its own half-sent head past the bound, the oldest.
  ASSERT_TRUE(open("a3", "a"));
  EXPECT_EQ(closed, Names{"a1"});
  EXPECT_FALSE(over("a3") || held("a3"));
  // Within their bound, the others' heads stay: over the overall cap, into the room there.
  ASSERT_TRUE(open("b1", "b", second) && open("b2", "b"));
  EXPECT_TRUE(over("b1") && over("b2"));
  EXPECT_EQ(closed, Names{"a1"});
  // The room full: the one there incomplete longest, within its bound or not.
  ASSERT_TRUE(open("c1", "c"));
  EXPECT_EQ(closed, (Names{"a1", "b1"}));
  EXPECT_TRUE(over("c1"));
  // One let in over a cap and past its bound goes first (a2 is a's alone to replace).
  conns.at("b2").activity->head_since_ns = SteadyNanos() - 20 * second;
  ASSERT_TRUE(open("d1", "d"));
  EXPECT_EQ(closed, (Names{"a1", "b1", "b2"}));
  ASSERT_TRUE(open("e1", "e"));
  EXPECT_EQ(closed, (Names{"a1", "b1", "b2", "c1"}));
  // Four closings at once, then the pace: the next ones wait, nothing of them read.
  ASSERT_TRUE(open("e2", "e") && open("f1", "f") && open("e3", "e"));
  EXPECT_TRUE(held("e2") && held("f1") && held("e3"));
  EXPECT_EQ(r.Held(), 3u);
  EXPECT_EQ(closed.size(), 4u);
  // The queue full: one from an address with fewer held takes the place of the latest of the
  // address with the most; from an address with as many, it is refused.
  ASSERT_TRUE(open("g1", "g"));
  EXPECT_EQ(closed.back(), "e3");
  EXPECT_FALSE(open("e4", "e"));
  EXPECT_FALSE(open("h1", "h"));
  // A place that frees goes to the address with the fewest held (and counted): f before e, and
  // nothing else frees meanwhile, so g waits on.
  r.Release(conns.at("d1").id);
  EXPECT_EQ(woken, Names{"f1"});
  EXPECT_FALSE(held("f1"));
  EXPECT_TRUE(over("f1"));
  EXPECT_TRUE(held("e2") && held("g1"));
  // Only the first in line asks for its turn often: g, whose address holds no place.
  EXPECT_TRUE(conns.at("g1").activity->first_held);
  EXPECT_FALSE(conns.at("e2").activity->first_held || conns.at("f1").activity->first_held);
  EXPECT_EQ(r.Held(), 2u);
  // A held one that ends leaves its place in the queue, and the mark goes to the next.
  r.Release(conns.at("g1").id);
  EXPECT_EQ(r.Held(), 1u);
  EXPECT_TRUE(conns.at("e2").activity->first_held);
}

// Connections admitted by name, the names of those the registry closed, and a socket whose
// bytes written at `client_end` wait unread at `server_end`.
struct Admissions {
  explicit Admissions(Registry& registry) : r(registry) {
    int pair[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    server_end = lib::fs::UniqueFd(pair[0]);
    client_end = lib::fs::UniqueFd(pair[1]);
  }
  // The new connection's activity; null when it was refused.
  Activity* Open(const std::string& name) {
    auto a = r.Admit(name, [this, name] { closed.push_back(name); });
    if (!a) return nullptr;
    conns.emplace(name, *a);
    return a->activity.get();
  }

  Registry& r;
  std::vector<std::string> closed;
  std::map<std::string, Registry::Admitted> conns;
  lib::fs::UniqueFd server_end, client_end;
};

// A head whose bytes wait unread in its socket has been delivered: what is behind is the server
// (its loop, under load), so however long it has been due it is not the one to go for a
// newcomer; one whose client has stopped sending is. Once its bytes are read, the bound holds
// for it too.
TEST(Registry, BytesWaitingUnreadCountAsDelivered) {
  const int64_t second = 1'000'000'000;
  Registry r({.max_total = 2,
              .max_per_client = 10,
              .max_provisional = 4,
              .stall_grace = std::chrono::seconds(2),
              .delivery_bound = std::chrono::seconds(1)});
  Admissions adm(r);
  const lib::fs::UniqueFd &server_end = adm.server_end, &client_end = adm.client_end;
  const std::vector<std::string>& closed = adm.closed;
  const auto& conns = adm.conns;
  // Admitted with its head begun `ago` ago, its socket `fd` (-1: none known).
  auto open = [&](const std::string& name, int64_t ago, int fd = -1) {
    Activity* act = adm.Open(name);
    ASSERT_NE(act, nullptr) << name;
    act->HandshakeDone(SteadyNanos() + 60 * second);
    act->HeadBegun();
    act->head_since_ns = SteadyNanos() - ago;
    act->SetFd(fd);
  };
  using Names = std::vector<std::string>;
  // Both places are served; two come in over the cap, both long past their bound, the older
  // one's head waiting unread.
  for (const std::string name : {"served", "served too"}) {
    open(name, 0);
    conns.at(name).activity->HeadComplete();
  }
  open("behind", 20 * second, server_end.Get());
  const std::string head = "GET /secret-store HTTP/1.1\r\n";
  ASSERT_EQ(::write(client_end.Get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
  open("stalled", 10 * second);
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(conns.at("behind").activity->over_cap && conns.at("stalled").activity->over_cap);
  open("next", 0);
  EXPECT_EQ(closed, Names{"stalled"});
  // Read: it is the one incomplete longest again.
  char buf[64];
  ASSERT_EQ(::read(server_end.Get(), buf, sizeof buf), static_cast<ssize_t>(head.size()));
  open("last", 0);
  EXPECT_EQ(closed, (Names{"stalled", "behind"}));
}

// A trusted request let in over the overall cap makes an untrusted connection go, but not a
// newcomer of the last second (perhaps another master's, its head still to come) nor one whose
// handshake waits unread in its socket (it has sent what it had to: the delay is the server's),
// while a request waits for its key's share.
TEST(Registry, ATrustedRequestSparesNewcomersThatAreStillOnTime) {
  const int64_t second = 1'000'000'000;
  Registry r({.max_total = 3,
              .max_per_client = 10,
              .max_provisional = 4,
              .stall_grace = std::chrono::seconds(2),
              .delivery_bound = std::chrono::seconds(1)});
  Admissions adm(r);
  auto open = [&](const std::string& name) -> Activity& {
    Activity* act = adm.Open(name);
    if (act == nullptr) throw std::runtime_error(name + " was refused");
    return *act;
  };
  // The cap is held: a node's request waiting for its key's share, two served.
  open("parked").HeadComplete();
  adm.conns.at("parked").activity->Parked();
  open("served").HeadComplete();
  open("served too").HeadComplete();
  // Over the cap: a handshake whose bytes the server has not read yet (heard from long ago), and
  // a newcomer heard from just now.
  Activity& behind = open("behind");
  behind.HandshakeBegun(SteadyNanos() + 60 * second);
  behind.SetFd(adm.server_end.Get());
  ASSERT_EQ(::write(adm.client_end.Get(), "\x16\x03\x01", 3), 3);
  behind.Heard(SteadyNanos() - 5 * second);
  Activity& fresh = open("fresh");
  fresh.HandshakeBegun(SteadyNanos() + 60 * second);
  fresh.Heard(SteadyNanos());
  // The master's request, checked and trusted.
  Activity& master = open("master");
  EXPECT_TRUE(behind.over_cap && fresh.over_cap && master.over_cap);
  EXPECT_TRUE(adm.closed.empty());
  master.HeadComplete();
  master.trusted = true;
  r.MakeRoomFor(master.id);
  EXPECT_FALSE(master.over_cap);
  EXPECT_EQ(adm.closed, std::vector<std::string>{"parked"});
}

// At a cap, a stalled write may end, one connection every so often; below it, none.
TEST(Registry, StalledWritesEndOnlyAtTheCap) {
  Registry r({.max_total = 2, .max_per_client = 2});
  auto a = r.Admit("a", [] {});
  ASSERT_TRUE(a);
  EXPECT_FALSE(r.EndStalled(a->activity->id)) << "below the cap";
  auto b = r.Admit("b", [] {});
  ASSERT_TRUE(b);
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.EndStalled(a->activity->id));
  EXPECT_FALSE(r.EndStalled(a->activity->id)) << "already ending";
  auto c = r.Admit("c", [] {});  // its place
  ASSERT_TRUE(c);
  // The next one ends only once kStallEndsApart has passed since the last.
  const bool soon = r.EndStalled(b->activity->id);
  if (std::chrono::steady_clock::now() - first < Registry::kStallEndsApart) EXPECT_FALSE(soon);
  if (!soon) {
    std::this_thread::sleep_for(Registry::kStallEndsApart);
    EXPECT_TRUE(r.EndStalled(b->activity->id));
  }
  // A trusted client's reply never ends for being stalled.
  auto d = r.Admit("d", [] {});
  ASSERT_TRUE(d);
  d->activity->trusted = true;
  std::this_thread::sleep_for(Registry::kStallEndsApart);
  EXPECT_FALSE(r.EndStalled(d->activity->id));
}

// Where a newcomer goes, from a snapshot of the connections' facts: a handshake is never closed
// in its first chance to finish (its first second, or its bytes waiting unread), nor while its
// client owes the next step before its deadline; one to close comes from the address holding
// the most provisional connections; when nobody may go the newcomer waits (or comes in over a
// cap while there is room there), never in the place of a fresh handshake.
TEST(Choose, WhereANewcomerGoes) {
  const int64_t now = 1'000'000'000'000;
  const int64_t second = 1'000'000'000;
  using Phase = Activity::Phase;
  // A connection's facts: its phase, accepted and last heard from `ago` and `heard_ago` before
  // now (-1: nothing heard), its deadline `due_in` from now.
  struct Conn {
    std::string client;
    Phase phase;
    int64_t ago;
    int64_t heard_ago = -1;
    int64_t due_in = 60 * second;
    bool unread = false;
    bool over = false;
  };
  struct Case {
    std::string name;
    Limits limits;
    std::vector<Conn> open;
    std::string newcomer;
    Placement::How how;
    int victim;  // index into open; -1: none
  };
  const Limits caps{.max_total = 4, .max_per_client = 4, .max_provisional = 8};
  const Limits full_room{.max_total = 4, .max_per_client = 4, .max_provisional = 0};
  const Conn busy{"z", Phase::kWriting, 0, 0};
  const std::vector<Case> cases = {
      {"at the cap a silent connection past its first second goes",
       caps,
       {busy, busy, {"a", Phase::kHandshaking, 3 * second}, {"b", Phase::kHandshaking, 0}},
       "n",
       Placement::kIn,
       2},
      {"a handshake of its first second stays: over the cap",
       caps,
       {busy, busy, busy, {"a", Phase::kHandshaking, second / 2, 0}},
       "n",
       Placement::kOver,
       -1},
      {"a pending handshake stays until its deadline: over the cap",
       caps,
       {busy, busy, busy, {"a", Phase::kHandshaking, 5 * second, 4 * second}},
       "n",
       Placement::kOver,
       -1},
      {"past its deadline it goes",
       caps,
       {busy, busy, busy, {"a", Phase::kHandshaking, 15 * second, 14 * second, -second}},
       "n",
       Placement::kIn,
       3},
      {"a handshake whose bytes wait unread stays",
       caps,
       {busy, busy, busy, {"a", Phase::kHandshaking, 5 * second, -1, 60 * second, true}},
       "n",
       Placement::kOver,
       -1},
      {"the room over the caps full: a fresh handshake there stays, the newcomer waits",
       full_room,
       {busy, busy, busy, busy, {"a", Phase::kHandshaking, 0, -1, 60 * second, false, true}},
       "n",
       Placement::kHold,
       -1},
      {"one over the cap past its delivery bound goes first, paced",
       full_room,
       {busy,
        busy,
        busy,
        busy,
        {"a", Phase::kReadingHead, 3 * second, 2 * second, 60 * second, false, true}},
       "n",
       Placement::kIn,
       4},
      {"the room over the caps full: a head there begun goes, paced",
       full_room,
       {busy,
        busy,
        busy,
        busy,
        {"a", Phase::kReadingHead, second / 2, 0, 60 * second, false, true}},
       "n",
       Placement::kOver,
       4},
      {"from the address with the most provisional connections",
       caps,
       {{"a", Phase::kAwaitingHead, 9 * second, 9 * second},
        {"b", Phase::kAwaitingHead, 3 * second, 3 * second},
        {"b", Phase::kAwaitingHead, 2 * second, 2 * second},
        busy},
       "n",
       Placement::kIn,
       1},
      {"the bound of handshakes: pending ones stay, the newcomer waits",
       {.max_handshakes = 2},
       {{"a", Phase::kHandshaking, 5 * second, 4 * second},
        {"b", Phase::kHandshaking, 0},
        {"c", Phase::kAwaitingHead, 9 * second, 9 * second}},
       "n",
       Placement::kHold,
       -1},
      {"the bound of handshakes: a silent one past its first second makes room",
       {.max_handshakes = 2},
       {{"a", Phase::kHandshaking, 5 * second, 4 * second},
        {"b", Phase::kHandshaking, 3 * second},
        {"c", Phase::kAwaitingHead, 9 * second, 9 * second}},
       "n",
       Placement::kIn,
       1},
      {"the count past the cap at the room's size: the newcomer waits",
       {.max_total = 2, .max_per_client = 4, .max_provisional = 2},
       {busy, busy, busy, busy},
       "n",
       Placement::kHold,
       -1},
  };
  for (const auto& c : cases) {
    std::vector<Facts> facts;
    for (size_t i = 0; i < c.open.size(); ++i) {
      const Conn& o = c.open[i];
      Facts f;
      f.id = i;
      f.client = o.client;
      f.phase = o.phase;
      f.accepted_ns = f.head_since_ns = now - o.ago;
      f.heard_ns = o.heard_ago < 0 ? 0 : now - o.heard_ago;
      f.head_due_ns = now + o.due_in;
      f.wrote_ns = now;
      f.unread = o.unread;
      f.over = o.over;
      facts.push_back(f);
    }
    const Snapshot snap = Snapshot::Of(now, facts, 0);
    const Placement p = choose::Place(snap, c.limits, {.client = c.newcomer});
    EXPECT_EQ(static_cast<int>(p.how), static_cast<int>(c.how)) << c.name;
    EXPECT_EQ(p.victim, c.victim >= 0 ? std::optional<uint64_t>(c.victim) : std::nullopt) << c.name;
  }
}

// A trusted request let in over the cap makes room only of a connection within the caps: never
// of one let in over a cap itself (the count past the cap would stay), nor of a trusted one or
// one in its first chance. Through the registry, with trusted requests beside a crowd that
// keeps coming in over the cap: the count never passes the cap and the room over it.
TEST(Registry, TheCapHoldsUnderTrustedRequests) {
  const Limits limits{.max_total = 4, .max_per_client = 100, .max_provisional = 2};
  Registry r(limits);
  Admissions adm(r);
  auto release_closed = [&] {
    for (const std::string& name : adm.closed) {
      auto it = adm.conns.find(name);
      if (it == adm.conns.end()) continue;
      r.Release(it->second.id);
      adm.conns.erase(it);
    }
  };
  // The cap held by untrusted requests being served.
  for (int i = 0; i < 4; ++i) {
    Activity* a = adm.Open("served" + std::to_string(i));
    ASSERT_NE(a, nullptr);
    a->HeadComplete();
    a->WriteBegun(SteadyNanos());
  }
  size_t most = 0;
  for (int round = 0; round < 20; ++round) {
    // One of the crowd over the cap, past its first chance, then a master's request.
    const std::string crowd = "crowd" + std::to_string(round);
    if (Activity* a = adm.Open(crowd)) {
      a->HandshakeDone(SteadyNanos() + 60 * 1'000'000'000LL);
      a->Heard(SteadyNanos() - 5 * 1'000'000'000LL);
    }
    const std::string master = "master" + std::to_string(round);
    Activity* m = adm.Open(master);
    release_closed();
    most = std::max(most, r.Counted());
    if (m == nullptr || adm.conns.find(master) == adm.conns.end()) continue;
    if (m->held) continue;
    m->HeadComplete();
    m->trusted = true;
    const size_t before = adm.closed.size();
    r.MakeRoomFor(m->id);
    // Whoever made room for the master was within the caps.
    for (size_t i = before; i < adm.closed.size(); ++i)
      EXPECT_FALSE(adm.closed[i].starts_with("crowd")) << round << ": " << adm.closed[i];
    release_closed();
    most = std::max(most, r.Counted());
  }
  EXPECT_LE(most, limits.max_total + limits.max_provisional);
  // The served untrusted requests made room, the oldest first.
  EXPECT_GE(std::count_if(adm.closed.begin(), adm.closed.end(),
                          [](const std::string& n) { return n.starts_with("served"); }),
            1);
}

// Connections taken from the listener wait in an order of the server's own: the address holding
// the fewest goes first, whenever it came (a crowd's connects taken before it wait behind it);
// past the bound, the latest of the address with the most waiting is refused.
TEST(Arrivals, TheAddressHoldingFewestGoesFirstAndTheCrowdIsRefused) {
  Arrivals a(4);
  std::map<uint64_t, std::string> from;
  auto add = [&](const std::string& client) {
    const uint64_t id = a.Add(client);
    from[id] = client;
    return a.Shed();
  };
  std::map<std::string, size_t> holds{{"crowd", 50}, {"other", 3}, {"master", 0}};
  auto next = [&]() -> std::string {
    std::vector<size_t> holding;
    for (std::string_view c : a.Clients()) holding.push_back(holds[std::string(c)]);
    const std::optional<uint64_t> id = a.Next(holding);
    return id ? from[*id] : "";
  };
  EXPECT_FALSE(add("crowd"));
  EXPECT_FALSE(add("crowd"));
  EXPECT_FALSE(add("other"));
  EXPECT_FALSE(add("crowd"));
  // Past the bound: the latest of the crowd, who has the most waiting.
  const std::optional<uint64_t> refused = add("master");
  ASSERT_TRUE(refused);
  EXPECT_EQ(from[*refused], "crowd");
  EXPECT_EQ(*refused, 3u);
  EXPECT_EQ(a.Size(), 4u);
  // The master came last and goes first; then the address holding fewer; the crowd in its order.
  EXPECT_EQ(next(), "master");
  EXPECT_EQ(next(), "other");
  EXPECT_EQ(a.Clients().size(), 1u);
  EXPECT_FALSE(add("crowd"));
  std::vector<uint64_t> order;
  for (size_t n = a.Size(); n > 0; --n) order.push_back(*a.Next({holds["crowd"]}));
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 5}));
  EXPECT_EQ(next(), "");
  EXPECT_EQ(a.Size(), 0u);
}

}  // namespace
}  // namespace tolvo::lib::http::internal
