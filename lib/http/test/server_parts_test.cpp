// The checks of raw request bytes find the same fault however the bytes are cut into reads:
// each is run over every split of its input into two reads, and byte by byte.
#include <gtest/gtest.h>

#include <thread>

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
    Registry r(c.max_total, c.max_per_client, std::chrono::seconds(2));
    std::vector<int> closed;
    for (size_t i = 0; i < c.open.size(); ++i) {
      auto a = r.Admit(c.open[i].client, [&closed, i] { closed.push_back(static_cast<int>(i)); });
      ASSERT_TRUE(a) << c.name << " " << i;
      a->activity->Busy();
      if (c.open[i].stalled_for >= 0) a->activity->Wrote(now - c.open[i].stalled_for);
    }
    ASSERT_TRUE(closed.empty()) << c.name;
    const bool admitted = r.Admit(c.newcomer, [] {}).has_value();
    EXPECT_EQ(admitted, c.victim >= 0) << c.name;
    EXPECT_EQ(closed, c.victim >= 0 ? std::vector<int>{c.victim} : std::vector<int>{}) << c.name;
  }
}

// At a cap, a stalled write may end, one connection every so often; below it, none.
TEST(Registry, StalledWritesEndOnlyAtTheCap) {
  Registry r(2, 2);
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
}

}  // namespace
}  // namespace tolvo::lib::http::internal
