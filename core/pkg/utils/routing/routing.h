// Which interface, gateway and preferred source address this machine uses to reach a
// destination, from a snapshot of the kernel's routing tables read once over netlink.
//
// The dump is read over a raw NETLINK_ROUTE socket rather than libnl-route: libnl folds the
// output interface and gateway into next-hop objects and expands multipath routes, while the
// snapshot here keeps each route's own attributes as the kernel sends them.
//
// Route choice follows the kernel's policy routing (`ip rule`) for a packet this machine sends:
// the rules are walked in priority order, and each rule that matches the packet (no mark, no
// type of service, no ports or protocol, coming from the loopback interface, from the unspecified
// source unless one is given, sent by this process's user) acts as the kernel does: "lookup"
// asks its table and takes the answer unless the table has no matching route, the answer is a
// "throw" route or the rule's suppress_prefixlength suppresses it; "goto" continues at the rule
// it names; "nop" goes on; "blackhole", "unreachable" and "prohibit" end with "no route".
// Within a table the longest matching destination prefix wins, then the lowest metric, then the
// dump order; routes of the types unreachable, blackhole and prohibit answer "no route". Rules
// that select by tunnel id, VRF (l3mdev), output interface, DSCP or flow label never match such a
// packet; suppress_ifgroup is not applied. Without a rule list (a kernel without policy routing,
// or a router built from parts without one) the kernel's default rules apply: local, main, then
// (IPv4 only) default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::routing {

// An IP address in 4-byte (IPv4) or 16-byte form; empty for none.
using IP = std::vector<uint8_t>;

std::string IPString(const IP& ip);  // "10.0.0.1", "fe80::1", "" for none
// Parses dotted IPv4 (4 bytes) or IPv6 text (16 bytes; IPv4-mapped stays 16 bytes).
std::optional<IP> ParseIP(std::string_view text);
// The 4-byte form of an IPv4 or IPv4-mapped address; empty otherwise.
IP To4(const IP& ip);

// An address with a mask (the address part is not masked: an interface address keeps its own).
struct IPNet {
  IP ip;
  IP mask;  // same length as ip

  static IPNet FromPrefix(IP ip, int prefix_len);
  // Prefix length of a contiguous mask; -1 for a non-contiguous one.
  int PrefixLen() const;
  bool Contains(const IP& addr) const;
  std::string String() const;  // "10.0.0.5/24"
  bool operator==(const IPNet&) const = default;
};

struct Interface {
  int index = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  unsigned flags = 0;  // IFF_* flags
  int mtu = 0;
  bool operator==(const Interface&) const = default;
};

// The machine's interfaces in kernel index order, and the addresses of one of them in the
// order the kernel lists them (IPv4 and IPv6, with their prefix lengths; an IPv4 address with
// a label such as "eth0:1" belongs to its interface).
Result<std::vector<Interface>> Interfaces();
Result<std::vector<IPNet>> InterfaceAddrs(const Interface& iface);

struct rtInfo {
  std::optional<IPNet> Src;
  std::optional<IPNet> Dst;
  IP Gateway;
  IP PrefSrc;
  uint32_t InputIface = 0;
  uint32_t OutputIface = 0;
  uint32_t Priority = 0;
  // Kept for the choice rules above.
  uint32_t Table = 254;  // RT_TABLE_MAIN
  uint8_t Type = 1;      // RTN_UNICAST
  uint8_t Family = 0;    // AF_INET or AF_INET6; 0: taken from the addresses

  std::string String() const;
};

// One policy routing rule, as the kernel lists it (`ip rule`).
struct Rule {
  uint8_t family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint8_t action = 1;          // FR_ACT_TO_TBL, FR_ACT_GOTO, FR_ACT_NOP, FR_ACT_BLACKHOLE, ...
  uint32_t table = 0;          // for FR_ACT_TO_TBL
  uint32_t goto_priority = 0;  // for FR_ACT_GOTO: where the walk goes on
  std::optional<IPNet> src;
  std::optional<IPNet> dst;
  std::string input_iface;   // name; empty: any
  std::string output_iface;  // name; empty: any
  bool invert = false;       // "not": the rule applies where its selectors do not match
  uint32_t mark = 0;
  uint32_t mark_mask = 0;
  uint8_t tos = 0;
  uint8_t ip_proto = 0;
  bool port_range = false;  // a source or destination port range is set
  std::optional<std::pair<uint32_t, uint32_t>> uid_range;
  bool other_selector = false;  // tunnel id, l3mdev, DSCP, flow label or an unknown selector
  int suppress_prefixlen = -1;  // -1: none

  // The kernel's rules when no list is read: local, main and (IPv4) default.
  static std::vector<Rule> Defaults(uint8_t family);
  std::string String() const;  // "32766: from all lookup 254"
};

struct ipAddrs {
  IP v4;
  IP v6;
};

// The result of a routing question.
struct RouteInfo {
  std::optional<Interface> iface;
  IP gateway;
  IP preferredSrc;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Result<RouteInfo> Route(const IP& dst) const = 0;
  virtual Result<RouteInfo> RouteWithSrc(const std::vector<uint8_t>& input_hw, const IP& src,
                                         const IP& dst) const = 0;
  virtual std::string String() const = 0;
};

using RouterPtr = std::shared_ptr<const Router>;

// Reads the snapshot: every route of every table, the policy rules, the interfaces and their
// addresses.
Result<RouterPtr> New();

// A router over given parts (tests, and callers that took the parts elsewhere). Routes and
// rules of other families than IPv4 and IPv6 are dropped; each list is sorted by priority
// (rules of equal priority keep their order). No rule list: the kernel's default rules.
RouterPtr NewFromParts(std::vector<rtInfo> routes, std::vector<Interface> ifaces,
                       const std::map<int, std::vector<IPNet>>& addrs_by_index,
                       std::optional<std::vector<Rule>> rules = std::nullopt);

// Parse netlink dumps (one or more concatenated messages) into routes and rules. They stop at
// NLMSG_DONE; NLMSG_ERROR with a non-zero code is an error; malformed lengths are errors.
Result<std::vector<rtInfo>> ParseRouteDump(std::string_view data, bool* done = nullptr);
Result<std::vector<Rule>> ParseRuleDump(std::string_view data, bool* done = nullptr);

using AddrLister = std::function<Result<std::vector<IPNet>>(const Interface&)>;

class RouterHelper {
 public:
  Result<RouterPtr> GetRouter();
  Result<RouteInfo> Route(const IP& dst);
  Result<std::vector<IPNet>> AddrsUnicastIPv4ByIface(const Interface* iface);
  RouterHelper& WithMocks(RouterPtr router, AddrLister lister);

 private:
  RouterPtr router_;
  AddrLister unicastAddrLister_;
  std::optional<std::map<std::string, std::vector<IPNet>>> ifaceIPv4SrcCache_;
};

}  // namespace tolvo::routing
