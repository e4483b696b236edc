/*
 * Pins down the rules for object names, paths, errors and metadata by calling free functions
 * directly, with no store opened. The larger tests are tables: a loop feeds each row to the
 * function and prints the input or error text on a mismatch, so a new case is one more row.
 * Expected error texts are compared in full, which makes their wording part of the contract. The
 * tests share no state and can run in any order.
 */
#include "common/pkg/object-store/objectstore.h"
#include "lib/digest/sha256.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvo::objectstore {
namespace {

// The expected error follows from the cleaned path: "a/.." collapses to "." and gets the dot
// error, "a/../../x" becomes "../x" and gets the parent error, while "./a" merely differs from its
// cleaned form "a" and gets the general one. A single trailing slash is tolerated in a path but
// not in an object name.
TEST(IsValidRelPath, Table) {
  const std::string abs = "Path error: absolute paths are not allowed";
  const std::string dot = "Path error: dot segment is not allowed in the path";
  const std::string parent = "Path error: paths leading to the parent dir are not allowed";
  const std::string dbl = "Path error: double slash, parent dirs, etc are not allowed";
  const std::string ctl = "Path error: control characters are not allowed";
  const std::string empty = "Path error: empty object name is not allowed";
  const std::string slash = "Path error: object names ending with a slash are not allowed";
  // `want` is the answer of IsValidRelPath; `object` that of IsValidObjectName where it differs.
  struct Case {
    // A std::string rather than a char pointer, so the row built with an explicit length of 3
    // keeps its embedded NUL.
    std::string name, want;
    // Left unset when both functions agree; an empty string here would instead mean that the
    // object name is accepted.
    std::optional<std::string> object;
  } cases[] = {
      {"", "", empty},
      {"data/master/manifest.yaml", ""},
      {"data/master/", "", slash},
      {"a/", "", slash},
      {"data/master/~tmpx", ""},
      {"...", ""},
      {"a/b..c", ""},
      {"/data", abs},
      {"/", abs},
      {".", dot},
      {"./", dot},
      {"a/..", dot},
      {"a/../", dot},
      {"..", parent},
      {"../x", parent},
      {"a/../../x", parent},
      {"a//b", dbl},
      {"./a", dbl},
      {"a/./b", dbl},
      {"a/../b", dbl},
      {"a/.", dbl},
      {"a//", dbl},
      {std::string("a\0b", 3), ctl},
      {"a\nb", ctl},
      {"a\x7f", ctl},
      {"data/\tx", ctl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidRelPath(c.name).Text(), c.want) << c.name;
    EXPECT_EQ(IsValidObjectName(c.name).Text(), c.object.value_or(c.want)) << c.name;
  }
  // The last segment decides: it must begin with "~tmp", so a directory of that name does not
  // count.
  EXPECT_TRUE(IsTemporaryName("data/master/~tmpmanifest.yaml123"));
  EXPECT_TRUE(IsTemporaryName("~tmp"));
  EXPECT_FALSE(IsTemporaryName("data/~tmp/x"));
  EXPECT_FALSE(IsTemporaryName("data/x~tmp"));
}

// Go's path.Clean: the same answers for every shape of input.
TEST(CleanPath, AgreesWithGoPathClean) {
  // A ".." removes the segment before it. With none left, a rooted path drops it
  // ("/abc/../../../x" gives "/x") and a relative one keeps it ("abc/def/../../.." gives "..").
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/../c", "a/c"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"a/b/c/../../d", "a/d"},
      {"abc/def/../../..", ".."},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"./a", "a"},
      {"/abc/../../../x", "/x"},
      {"ab/cd/..", "ab"},
      {"../../a/b/..", "../../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Helpers, UnquoteETagAndDigest) {
  EXPECT_EQ(UnquoteETag(std::nullopt), "");
  EXPECT_EQ(UnquoteETag(std::string(" \"abc\" ")), "abc");
  // A lone quote is both first and last character, and must not be stripped twice.
  EXPECT_EQ(UnquoteETag(std::string("\"")), "");
  EXPECT_EQ(UnquoteETag(std::string("abc\"")), "abc");
  EXPECT_EQ(lib::digest::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Helpers, ErrorConventions) {
  // Wrapping hides the not-exist condition, so callers must test for it before they wrap.
  // Permission is recognised by the authorization text, even behind a prefix, and not by EACCES.
  struct Case {
    Error err;
    bool not_exist, permission;
  } cases[] = {
      {Error(), false, false},
      {ErrNotExist(), true, false},
      {Error::FromErrno(ENOENT, "stat", "/x"), true, false},
      {Error::Wrap(ErrNotExist(), "wrapped"), false, false},
      {Error::FromErrno(EACCES, "open", "/x"), false, false},
      {Error::New("Authorization error: Access denied"), false, true},
      {Error::New("remote: Authorization error: bad signature"), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNotExist(c.err), c.not_exist) << c.err.Text();
    EXPECT_EQ(IsPermission(c.err), c.permission) << c.err.Text();
  }
  EXPECT_EQ(ErrNotExist().Text(), "file does not exist");
  EXPECT_EQ(ErrNoStores().Text(), "No stores in a MiltiStore");
}

// -1 means the name carries no ordinal, while 0 is a valid one, so results can't be tested for
// truth. The leading zero in "03" is refused.
TEST(Helpers, OwnerOrdinals) {
  EXPECT_EQ(DiscoveryRecordOrdinal("data/master/discovery-master-3.yaml"), 3);
  EXPECT_EQ(DiscoveryRecordOrdinal("discovery-master-0.yaml"), 0);
  EXPECT_EQ(DiscoveryRecordOrdinal("data/master/discovery-master-03.yaml"), -1);
  EXPECT_EQ(DiscoveryRecordOrdinal("data/master/xdiscovery-master-3.yaml"), -1);
  EXPECT_EQ(StatusObjectOrdinal("data/master/status-master-seeder-12.yaml"), 12);
  EXPECT_EQ(StatusObjectOrdinal("data/master/status-master-4.yaml"), 4);
  EXPECT_EQ(StatusObjectOrdinal("data/master/status-cluster-controller.yaml"), -1);
  EXPECT_TRUE(IsNodeArea("data/node/x"));
  // The area ends at a slash; a shared prefix is not enough.
  EXPECT_FALSE(IsNodeArea("data/nodex"));
  EXPECT_TRUE(IsClientArea("data/client/a"));
}

TEST(Json, ObjectInfoFormAndRoundTrip) {
  ObjectInfo info;
  info.Name = "data/a";
  info.Size = 3;
  // 1600000000 seconds is 12:26:40 UTC on 2020-09-13; the 120000000 nanoseconds print as ".12",
  // without trailing zeros.
  info.ModTime = TimePoint(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(120000000));
  info.SHA256hash = "h";
  info.ETag = "h";
  EXPECT_EQ(
      EncodeObjectInfo(info),
      R"({"name":"data/a","size":3,"modtime":"2020-09-13T12:26:40.12Z","sha256hash":"h","eTag":"h"})");
  auto list = EncodeListObjectsResponse({info, info});
  auto back = DecodeListObjectsResponse(list);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1], info);
  EXPECT_EQ(EncodeListObjectsResponse({}), R"({"contents":[]})");
  // 14:26:40.12 at +02:00 is 12:26:40.12 UTC, the same instant as above. The absent size and
  // hashes are accepted.
  auto offset = DecodeObjectInfo(R"({"name":"n","modtime":"2020-09-13T14:26:40.12+02:00"})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->ModTime, info.ModTime);
  // A peer's unset time is Go's zero time; a time far outside what a time point holds fails.
  auto zero = DecodeObjectInfo(R"({"name":"n","modtime":"0001-01-01T00:00:00.000Z"})");
  ASSERT_TRUE(zero) << zero.error().Text();
  EXPECT_EQ(zero->ModTime, TimePoint{});
  auto far =
      DecodeListObjectsResponse(R"({"contents":[{"name":"n","modtime":"9999-12-31T23:59:59Z"}]})");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Text(),
            "parsing time \"9999-12-31T23:59:59Z\": outside the representable range");
  EXPECT_FALSE(DecodeListObjectsResponse("{"));
  // One entry with a wrongly typed field fails the whole list.
  EXPECT_FALSE(DecodeListObjectsResponse(R"({"contents":[{"size":"x"}]})"));
}

}  // namespace
}  // namespace tolvo::objectstore
