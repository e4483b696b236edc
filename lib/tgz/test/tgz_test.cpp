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
using testing::hostiletgz::MembersSplitAt;
using testing::hostiletgz::Sink;
using testing::hostiletgz::Tgz;

struct Read {
  std::vector<std::pair<std::string, std::string>> entries;  // every entry with its content
  std::string listing;  // "name type size" of each entry, one a line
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
    r.listing += (*e)->name + " " + std::string(1, (*e)->typeflag) + " " +
                 std::to_string(content.size()) + "\n";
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
      // Refused at its header, before any of its content is read.
      {"one huge entry",
       HugeEntry("./big.crt", '0', kHuge, '\0'),
       {.max_inflated = kCap},
       "the archive unpacks to more than 262144 bytes: the entry \"./big.crt\" declares 25165824 "
       "bytes"},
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

std::string Fixture(const std::string& name) {
  return testing::hostiletgz::Fixture(TOLVO_SOURCE_DIR, name);
}

// Archives made by GNU tar (testing/hostiletgz/make-archives.sh): every entry with the type
// flag of its header, or the error. Sparse files, whose holes would be handed out as zeros up to
// their declared terabyte, are refused at their header in each of their forms.
TEST(TgzReader, ArchivesOfGnuTar) {
  const std::string dirs(120, 'd');
  struct Case {
    std::string file;
    std::string want;  // the listing, or the error's text
  };
  const std::string sparse =
      "the archive's entry \"./big.crt\" is a sparse file; sparse files are not read";
  const Case cases[] = {
      {"ustar.tgz", "./ca.crt 0 5\n./kubelet.key 0 4\n"},
      {"gnu-directories.tgz",
       "./ca.crt 0 5\ntemplates/ 5 0\ntemplates/default.yaml 0 20\ntemplates/manifests/ 5 0\n"
       "templates/manifests/extra.manifest 0 10\n"},
      {"gnu-long-name.tgz", "./" + dirs + "/ca.crt 0 5\n"},
      {"pax-long-name.tgz", "./" + dirs + "/ca.crt 0 5\n"},
      {"links.tgz", "./ca.crt 0 5\n./hard.crt 1 0\n./link.crt 2 0\n"},
      {"fifo.tgz", "./fifo 6 0\n./ca.crt 0 5\n"},
      {"sparse-gnu.tgz", sparse},
      {"sparse-oldgnu.tgz",
       "the archive's entry \"./regions.crt\" is a sparse file; sparse files are not read"},
      {"sparse-pax-0.0.tgz", sparse},
      {"sparse-pax-0.1.tgz", sparse},
      {"sparse-pax-1.0.tgz", sparse},
      {"two-members.tgz", "./ca.crt 0 5\n./kubelet.key 0 4\n"},
      {"trailing-garbage.tgz", "./ca.crt 0 5\n./kubelet.key 0 4\n"},
      {"cut.tgz", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    const std::string bytes = Fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    Read r = ReadAll(bytes, {.max_inflated = 16u << 20, .max_entries = 64});
    EXPECT_EQ(c.want, r.err ? r.err.Text() : r.listing) << c.file;
    EXPECT_LT(r.inflated, 64u << 10) << c.file;
  }
}

// A member that ends just before, at or just after the end of the first 64 KiB piece of input:
// the next member is found wherever the boundary falls, so no entry after it goes missing.
TEST(TgzReader, MembersEndingAtPieceBoundaries) {
  for (size_t end : {65534u, 65535u, 65536u}) {
    const std::string bytes = MembersSplitAt(end);
    ASSERT_EQ(0x8b, static_cast<unsigned char>(bytes[end + 1]));  // the second member's start
    Read r = ReadAll(bytes, {});
    EXPECT_FALSE(r.err) << end << ": " << r.err.Text();
    EXPECT_EQ("./ca.crt 0 5\n./kubelet.key 0 4\n", r.listing) << end;
    // Bytes that begin no member where the archive goes on (a damaged second member) fail it
    // instead of ending it early, wherever they fall; after the end of the archive they are
    // only digested.
    std::string damaged = bytes;
    damaged[end + 1] = 'x';
    Read cut = ReadAll(damaged, {});
    EXPECT_EQ("gzip: invalid header", cut.err.Text()) << end;
    EXPECT_EQ("./ca.crt 0 5\n", cut.listing) << end;
    const std::string after = bytes + "garbage";
    Read tail = ReadAll(after, {});
    EXPECT_FALSE(tail.err) << end << ": " << tail.err.Text();
    Reader reader(MemoryReader(after), {});
    ASSERT_FALSE(reader.Open());
    while (true) {
      auto e = reader.Next();
      ASSERT_TRUE(e) << e.error().Text();
      if (!*e) break;
    }
    EXPECT_FALSE(reader.CheckGzipEnd());
    EXPECT_EQ(digest::Sha256Hex(after), *reader.Finish());
  }
}

// Headers that libarchive takes for regular files but that are none: each keeps its own type
// flag, so that a reader taking only '0' passes them by. Old writers' '\0' is '0' (or '5' for a
// name ending in "/").
TEST(TgzReader, TypeFlagsAsStored) {
  const std::string bytes = Gzip([](const Sink& out) {
    out(Header("./unknown", 5, 'Z'));
    out(std::string("CERT\n").append(507, '\0'));
    out(Header("./contiguous", 5, '7'));
    out(std::string("CERT\n").append(507, '\0'));
    out(Header("./hard", 0, '1'));  // a hard link to no name
    out(Header("./old", 5, '\0'));
    out(std::string("CERT\n").append(507, '\0'));
    out(Header("./olddir/", 0, '\0'));
    out(Header("./newline", 0, '\n'));
    out(std::string(1024, '\0'));
  });
  Read r = ReadAll(bytes, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(
      "./unknown Z 5\n./contiguous 7 5\n./hard 1 0\n./old 0 5\n./olddir/ 5 0\n./newline ? 0\n",
      r.listing);
}

// A header that declares far more than the bound leaves: refused before any of it is read, in a
// stream that holds none of it.
TEST(TgzReader, DeclaredSizeBeyondTheBound) {
  const std::string bytes = Gzip([](const Sink& out) {
    out(Header("./small", 5, '0'));
    out(std::string("CERT\n").append(507, '\0'));
    out(Header("./ca.crt", uint64_t{1} << 40, '0'));
    out(std::string(4096, '\0'));
  });
  Read r = ReadAll(bytes, {.max_inflated = 256u << 10});
  EXPECT_EQ(
      "the archive unpacks to more than 262144 bytes: the entry \"./ca.crt\" declares "
      "1099511627776 bytes",
      r.err.Text());
  EXPECT_TRUE(r.err.IsHere(errors::kTooLarge));
  EXPECT_EQ(1u, r.entries.size());
  // Exactly what is left fits: the content ends at the bound.
  const uint64_t cap = 512 + 5 + 507 + 512 + 1000 + 24 + 1024;
  const std::string fits = Gzip([](const Sink& out) {
    out(Header("./small", 5, '0'));
    out(std::string("CERT\n").append(507, '\0'));
    out(Header("./ca.crt", 1000, '0'));
    out(std::string(1024, 'c'));
    out(std::string(1024, '\0'));
  });
  Read ok = ReadAll(fits, {.max_inflated = cap});
  EXPECT_FALSE(ok.err) << ok.err.Text();
  Read over = ReadAll(fits, {.max_inflated = 512 + 5 + 507 + 512 + 999});
  EXPECT_TRUE(over.err.IsHere(errors::kTooLarge)) << over.err.Text();
}

}  // namespace
}  // namespace tolvo::lib::tgz
