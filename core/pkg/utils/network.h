// Address helpers: IPv4 parsing with an optional prefix length, resolving lists of addresses
// and host names to IPv4 addresses, and the machine's first external IPv4 address.
//
// The HTTPS client that trusts exactly a given root set and the managed background server
// live in lib/http (HTTPClientWithRootCAs, NewManagedServer), which owns the HTTP stack.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::utils {

struct ParsedIPv4 {
  bool ok = false;
  std::array<uint8_t, 4> addr{};
  int prefix = 0;  // 32 without a slash; 0 when !ok

  std::string String() const;  // dotted text, "" when !ok
};

// "10.0.0.1" -> 10.0.0.1 and 32; "10.0.0.0/8" -> 10.0.0.0 and 8; the IPv4-mapped IPv6 form is
// taken as its IPv4 address; the prefix is decimal 0..32 with an optional sign. Anything else:
// not ok and 0.
ParsedIPv4 ParseIPv4(std::string_view text);

struct LookupResult {
  std::vector<std::string> addrs;
  Error err;
};
using LookupFunction = std::function<LookupResult(const std::string& host)>;

// The system's host-name look-up (every address, IPv4 and IPv6, in the resolver's order).
LookupResult LookupHost(const std::string& host);

struct ResolveResult {
  std::vector<std::string> perEntry;  // one per entry: its IPv4 address, "" for none
  std::vector<std::string> all;       // every IPv4 address found, in order
  Error err;                          // the failed look-ups, joined
};

ResolveResult ValidateResolveToIPv4SliceWithLookupFunction(const std::vector<std::string>& entries,
                                                           const LookupFunction& lookup);
ResolveResult ValidateResolveToIPv4Slice(const std::vector<std::string>& entries);

// The first IPv4 address, not a loopback one, of the first interface that is up and not a
// loopback interface (interfaces in index order); "not found an ipv4 address" when none.
Result<std::string> GetExternalIP();

}  // namespace tolvo::utils
