/*
 * Checks Encode and Decode against fixed tables, round trips and one long text. Where a result is
 * read through value_or("?"), a failed Decode shows up as a plain mismatch in the report. The
 * table of options pairs each input with either the decoded text or a null pointer for an error,
 * and checks the wording of the error as well. The tests share only one constant set of options,
 * so their order does not matter.
 */
#include "lib/base64/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tolvo::lib::base64 {
namespace {

constexpr EncodeOptions kRawURL{.alphabet = Alphabet::kURL, .pad = false};

// Each row makes four checks: both forms, both ways. The bytes fb ff of the last row split into
// the six-bit values 62, 63 and 60, and 62 and 63 are where the two alphabets differ.
TEST(Base64, EncodesTheVectorsOfTheRFC) {
  const struct {
    std::string in, std, raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.std) << c.in;
    EXPECT_EQ(Encode(c.in, kRawURL), c.raw_url) << c.in;
    EXPECT_EQ(Decode(c.std).value_or("?"), c.in) << c.std;
    EXPECT_EQ(
        Decode(c.raw_url, {.alphabet = Alphabet::kURL, .padding = Padding::kNone}).value_or("?"),
        c.in);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74, 111 and so on end by turns in a whole
  // group, one spare byte and two.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string in = all.substr(0, len);
    EXPECT_EQ(*Decode(Encode(in)), in);
    EXPECT_EQ(
        *Decode(Encode(in, kRawURL), {.alphabet = Alphabet::kURL, .padding = Padding::kOptional}),
        in);
  }
  // The length 4 must be given: a string built from the bare literal would stop at its leading
  // zero byte.
  EXPECT_EQ(*Decode(Encode(std::string("\0\1\2\xff", 4))), std::string("\0\1\2\xff", 4));
}

TEST(Base64, DecodesAsTheOptionsSay) {
  const DecodeOptions kStd;
  const DecodeOptions kLines{.skip = Skip::kLineBreaks};
  // "Zh==" holds the bits 011001 100001: eight of them are "f" and the last four, 0001, are
  // unused. Strict decoding wants those to be zero, as the two spare bits of "Zm8=" are.
  const DecodeOptions kStrictLines{.skip = Skip::kLineBreaks, .strict = true};
  const DecodeOptions kLoose{.padding = Padding::kOptional, .skip = Skip::kWhitespace};
  const DecodeOptions kURL{.alphabet = Alphabet::kURL, .padding = Padding::kOptional};
  const struct {
    const char* name;
    std::string in;
    DecodeOptions options;
    const char* want;  // null: an error
  } cases[] = {
      {"padded", "aGVsbG8=", kStd, "hello"},
      {"empty", "", kStd, ""},
      {"no padding where required", "aGVsbG8", kStd, nullptr},
      {"no padding where optional", "aGVsbG8", kLoose, "hello"},
      {"padding where optional", "aGVsbG8=", kLoose, "hello"},
      {"padding where none is taken", "Zg==", {.padding = Padding::kNone}, nullptr},
      {"too much padding", "Zg===", kStd, nullptr},
      {"too little padding", "Zg=", kStd, nullptr},
      {"padding inside", "ab=c", kStd, nullptr},
      {"padding in an earlier group", "Zg==Zg==", kStd, nullptr},
      {"padding after one character", "Z===", kStd, nullptr},
      {"only padding", "====", kStd, nullptr},
      {"a lone last character", "Zm9vY", kLoose, nullptr},
      {"outside the alphabet", "!!!!", kStd, nullptr},
      {"URL characters in the standard alphabet", "-_8=", kStd, nullptr},
      {"standard characters in the URL alphabet", "+/8=", kURL, nullptr},
      {"URL alphabet", "-_8", kURL, "\xfb\xff"},
      {"line breaks kept", "Zm9v\nYmFy", kStd, nullptr},
      {"line breaks skipped", "Zm9v\r\nYmFy\n", kLines, "foobar"},
      {"line break after the padding", "Zg==\n", kLines, "f"},
      {"space is not a line break", "Zm9v YmFy", kLines, nullptr},
      {"whitespace skipped", " Zm9v\tYm Fy\n", kLoose, "foobar"},
      {"text after the padding", "Zg==\nZg==", kLines, nullptr},
      {"unused bits set, not strict", "Zh==", kLines, "f"},
      {"unused bits set, strict", "Zh==", kStrictLines, nullptr},
      {"unused bits of two bytes, strict", "Zm9=", kStrictLines, nullptr},
      {"unused bits clear, strict", "Zm8=", kStrictLines, "fo"},
  };
  // An ASSERT ends the whole test at the first bad row, so the message carries the row's name.
  for (const auto& c : cases) {
    auto got = Decode(c.in, c.options);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Text().find("illegal base64 data at input byte "), std::string::npos);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // "Zm9v" fills offsets 0 to 3, which puts the "!" at 4.
  EXPECT_EQ(Decode("Zm9v!mFy").error().Text(), "illegal base64 data at input byte 4");
}

// Hostile input: a long text is read once, in time and memory in proportion to it.
TEST(Base64, LongTextIsReadOnce) {
  // 8388608 characters are 2097152 whole groups, so no padding is needed and 6291456 bytes come
  // out.
  const std::string big(8 << 20, 'A');
  const auto start = std::chrono::steady_clock::now();
  auto out = Decode(big);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), big.size() / 4 * 3);
  // Here the bad character follows 8 MiB of valid text; in the next line it is the first one.
  EXPECT_FALSE(Decode(big + "!"));
  EXPECT_FALSE(Decode(std::string(8 << 20, '=')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tolvo::lib::base64
