// The bounded tar.gz reader over streams built here: plain tar blocks compressed with zlib, so
// that a test can make any header a hostile archive could hold.
#include "lib/tgz/tgz.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/digest/sha256.h"
#include "testing/hostiletgz/hostile_tgz.h"

namespace tolvo::lib::tgz {
namespace {

using testing::hostiletgz::Gzip;
using testing::hostiletgz::Header;
using testing::hostiletgz::HugeEntry;
using testing::hostiletgz::ManyEmptyEntries;
using testing::hostiletgz::Sink;
using testing::hostiletgz::Tgz;

struct Read {
  std::vector<std::pair<std::string, std::string>> entries;  // regular files with content
  Error err;
  uint64_t inflated = 0;
};

Read ReadAll(std::string_view bytes, Limits limits) {
  Read r;
  Reader reader(MemoryReader(bytes), limits);
  if ((r.err = reader.Open())) return r;
  char buf[8192];
  while (true) {
    auto e = reader.Next();
    if (!e) {
      r.err = e.error();
      break;
    }
    if (!*e) break;
    std::string content;
    while (true) {
      auto n = reader.Read(buf, sizeof buf);
      if (!n) {
        r.err = n.error();
        break;
      }
      if (*n == 0) break;
      content.append(buf, *n);
    }
    if (r.err) break;
    r.entries.emplace_back((*e)->name, std::move(content));
  }
  r.inflated = reader.inflated();
  return r;
}

TEST(TgzReader, ReadsEveryMemberAndDigestsEveryByte) {
  // Two gzip members one after the other (as `cat a.gz b.gz` makes), then bytes that are no
  // gzip at all: the entries of both, and a digest of the whole input.
  const std::string first = Gzip([](const Sink& out) {
    out(Header("./a.crt", 3, '0'));
    out("AAA");
    out(std::string(509, '\0'));
  });
  const std::string second = Tgz({{"./b.key", std::string(70000, 'b')}});
  const std::string bytes = first + second + "trailing";
  Reader reader(MemoryReader(bytes), {});
  ASSERT_FALSE(reader.Open());
  std::vector<std::string> names;
  char buf[4096];
  size_t content = 0;
  while (true) {
    auto e = reader.Next();
    ASSERT_TRUE(e) << e.error().Text();
    if (!*e) break;
    names.push_back((*e)->name);
    EXPECT_EQ('0', (*e)->typeflag);
    for (;;) {
      auto n = reader.Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      content += *n;
    }
  }
  EXPECT_EQ((std::vector<std::string>{"./a.crt", "./b.key"}), names);
  EXPECT_EQ(70003u, content);
  auto digest = reader.Finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest::Sha256Hex(bytes), *digest);
}

// Small streams that would make a reader without bounds inflate, hold or walk through far more
// than they weigh. Each stops at its bound: the bytes inflated never pass the bound by more than
// one piece (64 KiB), whatever the stream goes on to claim.
TEST(TgzReader, HostileStreamsStopAtTheirBounds) {
  constexpr uint64_t kCap = 256u << 10;  // the bound on inflated bytes in these cases
  constexpr uint64_t kHuge = 24u << 20;
  // libarchive refuses special headers above 1 MiB itself; below that it would hold them.
  constexpr uint64_t kSpecial = 1000u << 10;
  struct Case {
    std::string name;
    std::string bytes;
    Limits limits;
    std::string want;  // the error's text
  };
  const Case cases[] = {
      {"one huge entry",
       HugeEntry("./big.crt", '0', kHuge, '\0'),
       {.max_inflated = kCap},
       "the archive unpacks to more than 262144 bytes"},
      // libarchive would read a long name or a pax record whole into memory.
      {"GNU long name",
       HugeEntry("././@LongLink", 'L', kSpecial, 'n'),
       {.max_inflated = kCap},
       "the archive unpacks to more than 262144 bytes"},
      {"pax record",
       HugeEntry("./PaxHeaders/x", 'x', kSpecial, '9'),
       {.max_inflated = kCap},
       "the archive unpacks to more than 262144 bytes"},
      {"many empty entries",
       ManyEmptyEntries(60000),
       {.max_inflated = 64u << 20, .max_entries = 4096},
       "the archive holds more than 4096 entries"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), 512u << 10) << c.name;  // small streams, large claims
    Read r = ReadAll(c.bytes, c.limits);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(c.want, r.err.Text()) << c.name;
    EXPECT_TRUE(r.err.IsHere(errors::kTooLarge)) << c.name;
    EXPECT_LE(r.inflated, std::min<uint64_t>(c.limits.max_inflated, 64u << 20) + (64u << 10))
        << c.name;
  }
  // The entry bound counts headers: exactly at the bound is fine.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 4096; ++i) files.emplace_back("./f" + std::to_string(i), "");
  Read at = ReadAll(Tgz(files), {.max_entries = 4096});
  EXPECT_FALSE(at.err) << at.err.Text();
  EXPECT_EQ(4096u, at.entries.size());
}

TEST(TgzReader, BrokenStreams) {
  const std::string good = Tgz({{"./a", std::string(100000, 'a')}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"short header", good.substr(0, 5), "unexpected EOF"},
      {"not gzip", "plain text, not gzip", "gzip: invalid header"},
      {"truncated", good.substr(0, good.size() / 2), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Read r = ReadAll(c.bytes, {});
    EXPECT_EQ(c.want, r.err.Text()) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::lib::tgz
