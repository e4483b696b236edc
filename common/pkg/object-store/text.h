// Small text helpers shared by the protocol's client, handler and signing (internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::objectstore::text {

// ASCII white space removed at both ends (Go's strings.TrimSpace for the texts of headers).
std::string_view TrimSpace(std::string_view s);
// Case-insensitive ASCII comparison (header names).
bool EqualFold(std::string_view a, std::string_view b);
// A whole decimal integer.
bool ParseDecimal(std::string_view s, int64_t* out);
// Lower-case hex MD5 of the bytes (the protocol's "Content-MD5").
std::string Md5Hex(std::string_view data);

}  // namespace tolvo::objectstore::text
