/*
 * Checks the digest code against fixed values computed elsewhere, then checks its different entry
 * points against each other. SHA-256 goes from one-shot strings to a hasher fed in pieces to whole
 * files; the MAC goes from the one-shot call to a prepared key that is reused, moved and shared
 * between threads. Results are compared as hex text, so HexEncode takes part in those comparisons
 * and has a check of its own.
 */
#include "lib/digest/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/fs/tempdir.h"

namespace tolvo::lib::digest {
namespace {

TEST(Sha256, MatchesIndependentDigests) {
  // Expected values from Python's hashlib.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Ties the constant and the raw form to the computed digest; the file test below relies on the
  // constant.
  EXPECT_EQ(kEmptySha256Hex, Sha256Hex(""));
  EXPECT_EQ(HexEncode(EmptySha256Raw()), kEmptySha256Hex);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Incremental hashing in odd pieces gives the same digest, and Final starts over.
  Sha256 h;
  // 777 is 12 blocks of 64 bytes and 9 more, so the pieces end at shifting places inside a block.
  // 1287 pieces cover 999,999 bytes, and substr cuts the last one to the single byte left.
  for (size_t i = 0; i < million.size(); i += 777)
    h.Update(std::string_view(million).substr(i, 777));
  EXPECT_EQ(HexEncode(h.Final()), Sha256Hex(million));
  h.Update("abc");
  EXPECT_EQ(HexEncode(h.Final()), Sha256Hex("abc"));
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end. 0x00 must keep both digits, and 0xff must not be sign-extended where char is signed.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff", 2)), "00ff");
}

TEST(HmacSha256, MatchesIndependentMacs) {
  // RFC 4231 cases 1 to 4, 6 and 7, and keys at the block size's edges and empty messages
  // (Python's hmac): a key longer than the 64-byte block is hashed first, one of 64 bytes is not.
  std::string counting_key;
  for (char b = 1; b <= 25; ++b) counting_key.push_back(b);
  const struct {
    std::string key, message, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting_key, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {std::string(63, 'k'), "block-sized key",
       "aacf9fdc59c39706afedd61cecff1ab3f06a9ee3e9e3d80062b64a7ce1684590"},
      {std::string(64, 'k'), "block-sized key",
       "fa828622183c28b475ecd957cc29b1fe479712fa50bb4333dd58b526dcd751b1"},
      {std::string(65, 'k'), "block-sized key",
       "1fbcad30b5038ba6a971422ce472fc4f0c0e9761bbe1297473521d2b96803d83"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"ns", "", "fb0362dc1962ce35cd1a3685b5f2cb56b6340fbd5b028a6f1b5f0b31af9952bf"},
      {std::string(64, 'k'), "",
       "83026a325aaee70e36cfe607536aa1054104ad1077c36134810d4ccded1ccd3b"},
      {std::string(65, 'k'), "",
       "41f1c4cc3107cd5b8d92460f61032902bfdb06484eef17e861b83a5012d3b7f3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key.size()) + "-byte key, " + std::to_string(c.message.size()) +
                 "-byte message");
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.message)), c.mac);
    // The key prepared once gives the same MAC, and again: its states are left as they were.
    HmacSha256Key prepared(c.key);
    EXPECT_EQ(HexEncode(prepared.Mac(c.message)), c.mac);
    EXPECT_EQ(HexEncode(prepared.Mac(c.message)), c.mac);
    // A moved key is the same key.
    HmacSha256Key moved(std::move(prepared));
    EXPECT_EQ(HexEncode(moved.Mac(c.message)), c.mac);
    // The target already holds another key's states; if any of them survived the move, the MAC
    // would differ.
    HmacSha256Key assigned("other key");
    assigned = std::move(moved);
    EXPECT_EQ(HexEncode(assigned.Mac(c.message)), c.mac);
  }
}

// A prepared key serves several threads at once: each MAC is of its own message alone.
TEST(HmacSha256, PreparedKeyIsSharedByThreads) {
  const HmacSha256Key key("shared");
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // Filled before the threads start and only read by them, so it needs no lock.
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back(HexEncode(HmacSha256("shared", "message " + std::to_string(t))));
  }
  // One slot per thread: distinct ints can be written at the same time without a race, and join
  // makes them visible to the final check.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes its own t while the threads run.
    threads.emplace_back([&, t] {
      const std::string message = "message " + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (HexEncode(key.Mac(message)) != expected[static_cast<size_t>(t)])
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(Sha256, FileDigestAndErrors) {
  lib::fs::TempDir tmp("digest-test");
  // 307,205 bytes, not a multiple of 64, so the last hash block is a partial one.
  const std::string big(300 * 1024 + 5, 'z');  // more than one read piece
  auto d = Sha256RawFile(tmp.Write("big", big));
  // ASSERT, not EXPECT: dereferencing a Result that holds an error is undefined.
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(HexEncode(*d), Sha256Hex(big));
  EXPECT_EQ(HexEncode(Sha256RawFile(tmp.Write("empty")).value()), kEmptySha256Hex);
  auto missing = Sha256RawFile(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(Sha256RawFile("").error().IsNotExist());
  // On Linux a directory opens for reading and fails at the first read, hence the op "read" with
  // EISDIR's reason.
  EXPECT_EQ(Sha256RawFile(tmp.path()).error().Text(), "read " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace tolvo::lib::digest
