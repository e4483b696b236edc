// Small text helpers shared by the protocol's client, handler and signing (internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::objectstore::text {

// ASCII white space removed at both ends (Go's strings.TrimSpace for the texts of headers).
std::string_view TrimSpace(std::string_view s);
namespace detail {
bool EqualFoldSameLength(std::string_view a, std::string_view b);
}  // namespace detail

// Case-insensitive ASCII comparison (header names). The lengths are compared inline, then the
// bytes as they are: a search through a request's headers meets mostly names of other lengths,
// and finds names mostly as it spells them.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || detail::EqualFoldSameLength(a, b));
}
// A whole decimal integer.
bool ParseDecimal(std::string_view s, int64_t* out);
// Lower-case hex MD5 of the bytes (the protocol's "Content-MD5").
std::string Md5Hex(std::string_view data);

}  // namespace tolvo::objectstore::text
