/*
 * Checks the compact form by round trips, by comparisons and by damaged input. Sample supplies one
 * tree holding every kind and the awkward values, which the round trip encodes and the damage test
 * cuts short. Results are compared with Identical, because operator== would take 7 for 7.0 and
 * would reject a NaN that had read back correctly.
 */
#include "lib/value/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvo::lib::value {
namespace {

Value Sample() {
  // The text with a zero byte inside is given an explicit length, since a string built from the
  // pointer alone would end there. The key of 200 bytes needs a two-byte length and the text of
  // 70000 a three-byte one.
  return Value(Map{
      {"", Value("empty key")},
      {"bools", Value(List{true, false})},
      {"ints", Value(List{0, -1, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()})},
      {"floats", Value(List{1.0, -0.0, 1.5e300, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()})},
      {"nested",
       Value(Map{{"list", Value(List{Value(), Value(Map{}), Value(List{})})}, {"z", Value("z")}})},
      {"text", Value(std::string("bytes \0 and \xff, \xc2\xb5", 18))},
      {std::string(200, 'k'), Value(std::string(70000, 'v'))},  // multi-byte varints
  });
}

TEST(Compact, EveryKindReadsBackIdentically) {
  for (const Value& v :
       {Value(), Value(true), Value(7), Value(7.0), Value("x"), Value(List{}), Sample()}) {
    auto back = DecodeCompact(EncodeCompact(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(Identical(*back, v));
  }
}

TEST(Compact, IdenticalTellsKindsAndBitsApart) {
  EXPECT_TRUE(Identical(Sample(), Sample()));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Identical(Value(1), Value(1.0)));
  EXPECT_FALSE(Identical(Value(0.0), Value(-0.0)));
  EXPECT_TRUE(Identical(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_FALSE(Identical(Value(Map{{"a", 1}}), Value(Map{{"b", 1}})));
  EXPECT_FALSE(Identical(Value(List{1}), Value(List{1, 1})));
}

TEST(Compact, DamagedFormsAreRefused) {
  // The first 400 lengths are tried one by one, and after that only every 997th, as the long text
  // makes up most of the form.
  const std::string good = EncodeCompact(Sample());
  // Every cut short form, and the whole form with a byte more.
  for (size_t n = 0; n < good.size(); n += (n < 400 ? 1 : 997)) {
    EXPECT_FALSE(DecodeCompact(std::string_view(good).substr(0, n)).has_value()) << n;
  }
  EXPECT_FALSE(DecodeCompact(good + '\0').has_value());
  // The key cases split their literals after \x01 because a and b are hex digits and would
  // otherwise be read as part of the escape. The oversized count is 4294967295 with no input left,
  // so it is refused before any memory is reserved.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unknown tag", "\x08"},
      {"count beyond the input", std::string("\x06\xff\xff\xff\xff\x0f", 6)},
      {"varint longer than 64 bits", std::string("\x05") + std::string(10, '\xff') + "\x01"},
      {"keys out of order", std::string("\x07\x02\x01"
                                        "b\x00\x01"
                                        "a\x00",
                                        9)},
      {"key given twice", std::string("\x07\x02\x01"
                                      "a\x00\x01"
                                      "a\x00",
                                      9)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeCompact(c.bytes).has_value()) << c.what;
  // Nesting: one level inside the limit reads, one beyond it does not.
  std::string ok, deep;
  // Each pair of bytes opens a list of one item, so the closing null sits at depth 1000 in ok and
  // at 1001 in deep.
  for (size_t i = 0; i < kMaxCompactDepth; ++i) ok += std::string("\x06\x01", 2);
  ok += '\0';
  deep = std::string("\x06\x01", 2) + ok;
  EXPECT_TRUE(DecodeCompact(ok).has_value());
  EXPECT_FALSE(DecodeCompact(deep).has_value());
}

}  // namespace
}  // namespace tolvo::lib::value
