// Go's strconv text forms that several libraries share: double-quoted strings, runes, and the
// trimming of white space (Go's strings.TrimSpace).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::lib::strconv {

// Go's strconv.Quote: a double-quoted Go string literal; printable runes stay, control
// characters use \a \b \f \n \r \t \v or \xNN / \uNNNN / \UNNNNNNNN, invalid UTF-8 bytes \xNN.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: like Quote with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune of a rune.
std::string QuoteRune(char32_t r);
// Go's strconv.QuoteRuneToASCII.
std::string QuoteRuneToASCII(char32_t r);
// Appends Quote(s) (QuoteToASCII(s) when ascii) to out.
void AppendQuote(std::string& out, std::string_view s, bool ascii = false);
// Go's strconv.CanBackquote: s can be written as a raw `...` literal.
bool CanBackquote(std::string_view s);
// Go's strconv.IsPrint.
bool IsPrint(char32_t r);
// Decodes one UTF-8 rune at s[0..]; returns the rune (U+FFFD for an invalid byte) and the
// number of bytes taken (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t* width);
// Appends r in UTF-8; a surrogate or a rune past U+10FFFF appends U+FFFD, as Go does.
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsSpace: ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);
// Go's strings.TrimSpace: the runes IsSpace accepts removed at both ends of the UTF-8 text;
// invalid bytes are not white space and stay. The result points into s.
std::string_view TrimSpace(std::string_view s);

}  // namespace tolvo::lib::strconv
