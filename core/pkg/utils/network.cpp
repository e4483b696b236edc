/*
 * Turns address texts, host names and the machine's interfaces into dotted IPv4 text. The list
 * resolvers try each entry as a literal address through ParseIPv4 and call the look-up only when
 * that fails; the answers then pass through the same parser, which drops plain IPv6 results.
 * GetExternalIP works apart from these and reads the system's interface list directly.
 */
#include "core/pkg/utils/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/pkg/util/util.h"

namespace tolvo::utils {

std::string ParsedIPv4::String() const {
  if (!ok) return "";
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

namespace {

bool ParseAddr(const std::string& s, std::array<uint8_t, 4>& out) {
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return true;
  uint8_t v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, mapped, 12) == 0) {
      std::memcpy(out.data(), v6 + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

ParsedIPv4 ParseIPv4(std::string_view text) {
  ParsedIPv4 r;
  auto slash = text.find('/');
  std::array<uint8_t, 4> a{};
  if (!ParseAddr(std::string(text.substr(0, slash)), a)) return r;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    // The cap of ten digits keeps the sum below within a 64-bit long.
    if (p.empty() || p.size() > 10) return r;
    long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return r;
      v = v * 10 + (c - '0');
    }
    if (neg) v = -v;
    // A minus sign survives only on zero: "-0" gives 0 and "-8" is refused. Leading zeros are
    // harmless, so "+08" gives 8.
    if (v < 0 || v > 32) return r;
    prefix = static_cast<int>(v);
  }
  r.ok = true;
  r.addr = a;
  r.prefix = prefix;
  return r;
}

LookupResult LookupHost(const std::string& host) {
  LookupResult r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    r.err = Error::New("lookup " + host + ": " + why);
    return r;
  }
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string s = buf;
    bool seen = false;
    for (const auto& x : r.addrs) seen = seen || x == s;
    if (!seen) r.addrs.push_back(s);
  }
  freeaddrinfo(res);
  return r;
}

ResolveResult ValidateResolveToIPv4SliceWithLookupFunction(const std::vector<std::string>& entries,
                                                           const LookupFunction& lookup) {
  ResolveResult out;
  std::vector<Error> errs;
  for (const auto& entry : entries) {
    ParsedIPv4 p = ParseIPv4(entry);
    if (p.ok) {
      out.perEntry.push_back(p.String());
      out.all.push_back(p.String());
      continue;
    }
    LookupResult lr = lookup ? lookup(entry) : LookupHost(entry);
    // An error does not discard the entry: addresses delivered along with it are still used below.
    if (lr.err) errs.push_back(lr.err);
    std::string first;
    for (const auto& a : lr.addrs) {
      ParsedIPv4 q = ParseIPv4(a);
      if (!q.ok) continue;
      if (first.empty()) first = q.String();
      out.all.push_back(q.String());
    }
    // Added even when empty, so that perEntry[i] still belongs to entries[i]. A host with two IPv4
    // addresses adds one text here and two to all.
    out.perEntry.push_back(first);
  }
  out.err = util::AppendErrors(errs);
  return out;
}

ResolveResult ValidateResolveToIPv4Slice(const std::vector<std::string>& entries) {
  return ValidateResolveToIPv4SliceWithLookupFunction(entries, LookupHost);
}

Result<std::string> GetExternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "route ip+net", "getifaddrs"));
  // Interfaces in index order, each with its addresses in the listed order.
  std::map<unsigned, std::vector<ifaddrs*>> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    unsigned idx = if_nametoindex(a->ifa_name);
    by_index[idx].push_back(a);
  }
  std::string found;
  for (const auto& [idx, addrs] : by_index) {
    // The flags describe the interface, not the address, so its first record is enough.
    unsigned flags = addrs.front()->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    for (ifaddrs* a : addrs) {
      // A record may have no address at all, so the pointer is checked before the family is read.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      found = buf;
      break;
    }
    if (!found.empty()) break;
  }
  // The entries in by_index point into this list; found is a separate copy and remains valid.
  freeifaddrs(list);
  if (found.empty()) return Fail(Error::New("not found an ipv4 address"));
  return found;
}

}  // namespace tolvo::utils
