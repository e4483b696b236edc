/*
 * Compares quoting, printability, back-quote and trimming results with literal texts written as
 * raw bytes or escapes. The category table drives three functions from one rune, so encoding,
 * decoding and the printable ranges are checked against each other. The other tests feed byte
 * strings directly, which lets them include invalid UTF-8.
 */
#include "lib/strconv/strconv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::lib::strconv {
namespace {

// Expected texts are Go's strconv.Quote results.
TEST(Quote, GoForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, AsciiAndRunes) {
  // U+00E9 is printable, so only the ASCII form escapes it; h stays in both.
  EXPECT_EQ(QuoteToASCII("h\xc3\xa9"), R"("h\u00e9")");
  EXPECT_EQ(QuoteRune('a'), "'a'");
  // In a rune literal the single quote is the delimiter and needs the backslash.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
}

// Runes where printability needs Unicode's categories (unassigned, format, private use, spaces);
// expected values from Go 1.19's strconv.
TEST(Quote, UnicodeCategories) {
  // quoted is what Quote gives, where a printable rune stays as it is. rune_ascii is escaped in
  // every row, even for printable runes such as U+FFFD, because none of them is ASCII.
  struct Case {
    char32_t r;
    bool print;
    std::string quoted, rune_ascii;
  } cases[] = {
      {0xA0, false, "\"\\u00a0\"", "'\\u00a0'"},
      {0xAD, false, "\"\\u00ad\"", "'\\u00ad'"},
      {0x378, false, "\"\\u0378\"", "'\\u0378'"},
      {0x600, false, "\"\\u0600\"", "'\\u0600'"},
      {0x61C, false, "\"\\u061c\"", "'\\u061c'"},
      {0xB00, false, "\"\\u0b00\"", "'\\u0b00'"},
      {0x200B, false, "\"\\u200b\"", "'\\u200b'"},
      {0x2029, false, "\"\\u2029\"", "'\\u2029'"},
      {0x2060, false, "\"\\u2060\"", "'\\u2060'"},
      {0x3000, false, "\"\\u3000\"", "'\\u3000'"},
      {0xE000, false, "\"\\ue000\"", "'\\ue000'"},
      {0xFFF9, false, "\"\\ufff9\"", "'\\ufff9'"},
      {0xFFFD, true, "\"�\"", "'\\ufffd'"},
      {0x1D173, false, "\"\\U0001d173\"", "'\\U0001d173'"},
      {0x1F600, true, "\"😀\"", "'\\U0001f600'"},
      {0xE0001, false, "\"\\U000e0001\"", "'\\U000e0001'"},
      {0x10FFFF, false, "\"\\U0010ffff\"", "'\\U0010ffff'"},
      {0x1F9FF, true, "\"🧿\"", "'\\U0001f9ff'"},
      {0x32FF, true, "\"㋿\"", "'\\u32ff'"},
      {0x9FFC, true, "\"鿼\"", "'\\u9ffc'"},
      {0x2FFFD, false, "\"\\U0002fffd\"", "'\\U0002fffd'"},
  };
  for (const auto& c : cases) {
    std::string s;
    // Encoding here and decoding inside Quote must agree, or the quoted text would show escaped
    // bytes instead of the rune.
    AppendRune(s, c.r);
    // The cast to an integer makes a failure print the code point in hex.
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(Quote(s), c.quoted) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(QuoteRuneToASCII(c.r), c.rune_ascii) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Quote, Backquote) {
  // A tab and a two-byte rune are both allowed in a raw literal; the refusals below cover the
  // delimiter, a newline, a bad byte, the byte order mark and DEL.
  EXPECT_TRUE(CanBackquote("a b\tc\xc3\xa9"));
  EXPECT_TRUE(CanBackquote(""));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\xef\xbb\xbf"));
  EXPECT_FALSE(CanBackquote("\x7f"));
}

TEST(TrimSpace, GoUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Multi-byte spaces appear at both ends because trimming the tail has to step backwards to find
  // where a rune begins. In the row ending in C2, that lone lead byte is no white space, so the
  // blank before it stays too.
  const std::vector<Case> cases = {
      {"", ""},
      {"  w\n", "w"},
      {"\t\r\n\v\f a b \n", "a b"},
      {"\xC2\xA0x\xE2\x80\xA8", "x"},      // U+00A0, U+2028
      {"\xE3\x80\x80x\xE2\x80\x8A", "x"},  // U+3000, U+200A
      {"\xC2\x85y\xC2\x85", "y"},          // U+0085
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},  // U+200B is not white space
      {"\xFFq \xC2", "\xFFq \xC2"},        // invalid bytes stay
      {"é ", "é"},
  };
  // TrimSpace returns a view into c.in, which outlives the comparison.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvo::lib::strconv
