// The checks of raw request bytes find the same fault however the bytes are cut into reads:
// each is run over every split of its input into two reads, and byte by byte.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvo::lib::http::internal
