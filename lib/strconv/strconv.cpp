/*
 * Converts between UTF-8 bytes and runes and builds Go-style quoting, printability and white-space
 * tests on top. The quoting, back-quote and trimming loops all advance by the width DecodeRune
 * reports: a bad byte comes back as U+FFFD with width 1, while a genuine U+FFFD is three bytes
 * wide, and callers rely on that to tell them apart. Escaping decisions meet in AppendEscapedRune,
 * which string and rune literals share. Nothing here keeps state; the Append functions only extend
 * the caller's string.
 */
#include "lib/strconv/strconv.h"

#include <iterator>

namespace tolvo::lib::strconv {

char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  *width = 1;
  // The width is 1 even though there is no byte, so a caller that loops by width must test for the
  // end first.
  if (s.empty()) return 0xFFFD;
  unsigned c = b(0);
  if (c < 0x80) return c;
  // The bounds test comes first, so a sequence cut off at the end of s is never read past.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so lead bytes start at C2. For C3 A9 the
  // result is (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *width = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and surrogates are refused before the width is set, so the caller skips one
    // byte and decodes the next on its own.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *width = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *width = 4;
    return r;
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t r) {
  // As Go's utf8.EncodeRune: surrogates and runes past U+10FFFF become U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // For U+1F600 the four pieces are 0, 0x1F, 0x18 and 0, giving F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// IsPrint searches this table by halves, so the ranges must be in ascending order and must not
// overlap; both ends are inclusive.
constexpr RuneRange kPrintRanges[] = {
#include "lib/strconv/isprint_ranges.inc"
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x7F) return r >= 0x20;
  if (r > 0x10FFFF) return false;
  // The last range starting at or below r decides.
  size_t lo = 0, hi = std::size(kPrintRanges);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kPrintRanges[mid].lo <= r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo - 1 is the last range that starts at or below r; lo is 0 when r lies before the first
  // range.
  return lo > 0 && r <= kPrintRanges[lo - 1].hi;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  // Takes four bits at a time from the top, which keeps leading zeros: 0xE9 with 4 digits gives
  // 00e9.
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

// Appends rune r (valid or U+FFFD) escaped for a literal delimited by quote.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii) {
  // This must come before the printable test, since quotes and backslash are printable. Only the
  // delimiter in use is escaped, so a ' inside "..." stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Control characters with a letter escape have already returned, so \x is left for the others.
  if (r < ' ' || r == 0x7F) {
    AppendHexEscape(out, 'x', r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    AppendHexEscape(out, 'u', 0xFFFD, 4);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', r, 4);
  } else {
    AppendHexEscape(out, 'U', r, 8);
  }
}

std::string QuoteRuneWith(char32_t r, bool ascii) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out;
  out.push_back('\'');
  AppendEscapedRune(out, r, '\'', ascii);
  out.push_back('\'');
  return out;
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s, bool ascii) {
  // Room for the text unescaped plus two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII go in one piece.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedRune(out, c, '"', ascii);
      ++i;
      continue;
    }
    size_t w = 1;
    const char32_t r = DecodeRune(s.substr(i), &w);
    // Bytes below 0x80 were handled above, so width 1 here means a bad byte. The raw byte c is
    // written, not r, which keeps its value visible.
    if (w == 1) {
      // An invalid byte.
      AppendHexEscape(out, 'x', c, 2);
    } else {
      AppendEscapedRune(out, r, '"', ascii);
    }
    i += w;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s, false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    const char32_t r = DecodeRune(s.substr(i), &w);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;  // an invisible byte order mark
      continue;
    }
    // Only a bad byte reaches this test; a genuine U+FFFD is wider and was accepted above.
    if (r == 0xFFFD) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    if (!IsSpace(DecodeRune(s.substr(start), &w))) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune (white space is at most 3 bytes long).
    size_t begin = end - 1;
    while (begin > start && end - begin < 3 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80)
      --begin;
    size_t w;
    const char32_t r = DecodeRune(s.substr(begin, end - begin), &w);
    // The width test catches stray continuation bytes: in "a \x80" the step back lands on the
    // space, which decodes to one byte of the two, so trimming stops and both stay.
    if (begin + w != end || !IsSpace(r)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace tolvo::lib::strconv
