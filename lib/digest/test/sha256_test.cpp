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

TEST(HmacSha256, MatchesIndependentMacs) {
  // RFC 4231 cases 1, 2 and 6, and keys at the block size's edges (Python's hmac): a key longer
  // than the 64-byte block is hashed first, one of 64 bytes is not.
  const struct {
    std::string key, message, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(64, 'k'), "block-sized key",
       "fa828622183c28b475ecd957cc29b1fe479712fa50bb4333dd58b526dcd751b1"},
      {std::string(65, 'k'), "block-sized key",
       "1fbcad30b5038ba6a971422ce472fc4f0c0e9761bbe1297473521d2b96803d83"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.message)), c.mac) << c.key.size() << "-byte key";
    // The hasher it reuses starts clean: the same MAC again.
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.message)), c.mac) << c.key.size() << "-byte key";
  }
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
