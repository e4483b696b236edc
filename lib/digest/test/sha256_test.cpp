#include "lib/digest/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/fs/tempdir.h"

namespace tolvo::lib::digest {
namespace {

TEST(Sha256, MatchesIndependentDigests) {
  // Expected values from Python's hashlib.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kEmptySha256Hex, Sha256Hex(""));
  EXPECT_EQ(HexEncode(EmptySha256Raw()), kEmptySha256Hex);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Incremental hashing in odd pieces gives the same digest, and Final starts over.
  Sha256 h;
  for (size_t i = 0; i < million.size(); i += 777)
    h.Update(std::string_view(million).substr(i, 777));
  EXPECT_EQ(HexEncode(h.Final()), Sha256Hex(million));
  h.Update("abc");
  EXPECT_EQ(HexEncode(h.Final()), Sha256Hex("abc"));
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff", 2)), "00ff");
}

TEST(Sha256, FileDigestAndErrors) {
  lib::fs::TempDir tmp("digest-test");
  const std::string big(300 * 1024 + 5, 'z');  // more than one read piece
  auto d = Sha256RawFile(tmp.Write("big", big));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(HexEncode(*d), Sha256Hex(big));
  EXPECT_EQ(HexEncode(Sha256RawFile(tmp.Write("empty")).value()), kEmptySha256Hex);
  auto missing = Sha256RawFile(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(Sha256RawFile("").error().IsNotExist());
  EXPECT_EQ(Sha256RawFile(tmp.path()).error().Text(), "read " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace tolvo::lib::digest
