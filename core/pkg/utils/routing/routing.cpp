/*
 * Works out which interface, gateway and source address a packet to a given destination would use,
 * from a snapshot of the kernel's routes, policy rules, interfaces and addresses. New reads these
 * parts over rtnetlink and getifaddrs and hands them to NewFromParts, which splits routes and
 * rules by address family and sorts them by priority. RouteWithSrc then walks the sorted rules and
 * scans the routes of each table they name, without asking the kernel again. The router keys its
 * interface and address maps by kernel index minus one, so storing and looking up must use the
 * same shift. RouterHelper builds a router on first use and reuses it afterwards.
 */
#include "core/pkg/utils/routing/routing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace tolvo::routing {

std::string IPString(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf) ? buf : "";
  if (ip.size() == 16) {
    IP v4 = To4(ip);
    if (!v4.empty()) return IPString(v4);  // as Go prints IPv4-mapped addresses
    return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "";
  }
  if (ip.empty()) return "<nil>";
  return "?";
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP out(16);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// Empty means "not an IPv4 address", which callers test with empty(). A 16-byte address qualifies
// only with the mapped prefix of ten zero bytes and two 0xff.
IP To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(prefix, prefix + 12, ip.begin())) return IP(ip.begin() + 12, ip.end());
  }
  return {};
}

// The address is stored as given, host bits included, which InterfaceAddrs relies on to report the
// interface's own address along with its network. The length is clamped to the address size, so 40
// on a 4-byte address becomes 32.
IPNet IPNet::FromPrefix(IP ip, int prefix_len) {
  IPNet n;
  n.mask.assign(ip.size(), 0);
  int bits = std::clamp(prefix_len, 0, static_cast<int>(ip.size()) * 8);
  for (size_t i = 0; i < n.mask.size() && bits > 0; ++i, bits -= 8) {
    // For /20 on IPv4 the remaining bits are 20, 12 and 4, giving 0xff, 0xff and 0xff << 4 cut to
    // 0xf0. The count then drops to -4 and the last byte keeps its 0.
    n.mask[i] = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
  }
  n.ip = std::move(ip);
  return n;
}

int IPNet::PrefixLen() const {
  int ones = 0;
  bool zero_seen = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (b & (1 << bit)) {
        if (zero_seen) return -1;
        ++ones;
      } else {
        zero_seen = true;
      }
    }
  }
  return ones;
}

// Both sides are masked, so host bits left in the network's address do not matter. An empty
// address on either side is contained in nothing, which LookupTable depends on for an unset
// source.
bool IPNet::Contains(const IP& addr) const {
  if (addr.empty() || ip.empty()) return false;
  if (addr.size() == ip.size() && mask.size() == ip.size()) {
    for (size_t i = 0; i < ip.size(); ++i) {
      if ((addr[i] & mask[i]) != (ip[i] & mask[i])) return false;
    }
    return true;
  }
  IP a = addr, n = ip;
  if (n.size() == 4 && a.size() == 16) a = To4(a);
  if (n.size() == 16 && a.size() == 4) {
    IP m(10, 0);
    m.push_back(0xff);
    m.push_back(0xff);
    m.insert(m.end(), a.begin(), a.end());
    a = m;
  }
  if (a.size() != n.size() || mask.size() != n.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if ((a[i] & mask[i]) != (n[i] & mask[i])) return false;
  }
  return true;
}

std::string IPNet::String() const {
  int p = PrefixLen();
  std::string addr = IPString(ip);
  if (p < 0) {
    std::string hex;
    char b[3];
    for (uint8_t m : mask) {
      snprintf(b, sizeof b, "%02x", m);
      hex += b;
    }
    return addr + "/" + hex;
  }
  return addr + "/" + std::to_string(p);
}

std::string rtInfo::String() const {
  auto net = [](const std::optional<IPNet>& n) { return n ? n->String() : std::string("<nil>"); };
  return "&{Src:" + net(Src) + " Dst:" + net(Dst) + " Gateway:" + IPString(Gateway) +
         " PrefSrc:" + IPString(PrefSrc) + " InputIface:" + std::to_string(InputIface) +
         " OutputIface:" + std::to_string(OutputIface) + " Priority:" + std::to_string(Priority) +
         " Table:" + std::to_string(Table) + " Type:" + std::to_string(Type) + "}";
}

// ---------------------------------------------------------------------------------------------
// Interfaces

namespace {

// The interface an address entry belongs to: an IPv4 address with a label ("eth0:1") is listed
// under its label, and interface names never hold a ":".
std::string_view InterfaceOfLabel(std::string_view name) { return name.substr(0, name.find(':')); }

}  // namespace

// getifaddrs lists an interface once per address, so entries are merged by kernel index. The map
// also fixes the result's order: ascending by index.
Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "route ip+net", "getifaddrs"));
  std::map<int, Interface> by_index;
  // Needed only for the MTU query. Without a socket the list is still built and the MTU keeps its
  // default.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    int index = static_cast<int>(if_nametoindex(a->ifa_name));
    // if_nametoindex returns 0 on failure, for instance when the interface went away after the
    // list was taken; real indexes start at 1.
    if (index == 0) continue;
    auto [it, inserted] = by_index.try_emplace(index);
    Interface& iface = it->second;
    if (inserted) {
      iface.index = index;
      iface.name = std::string(InterfaceOfLabel(a->ifa_name));
      iface.flags = a->ifa_flags;
      if (sock >= 0) {
        ifreq req{};
        // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
        // terminated even at full length.
        std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
        if (ioctl(sock, SIOCGIFMTU, &req) == 0) iface.mtu = req.ifr_mtu;
      }
    }
    // The link-level entry is the one that carries the hardware address. Its flags replace those
    // of whichever entry came first for this index.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      iface.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      iface.flags = a->ifa_flags;
    }
  }
  if (sock >= 0) close(sock);
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [_, i] : by_index) out.push_back(std::move(i));
  return out;
}

namespace {

// Gives -1 for a missing mask, a family other than IPv4 and IPv6, or a mask with holes; the caller
// then assumes a full-length prefix.
int MaskBits(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  IPNet net;
  net.mask.assign(p, p + n);
  return net.PrefixLen();
}

}  // namespace

// Entries are matched by name with the label cut off, so an address labelled "eth0:1" is listed
// under eth0. The order of getifaddrs is kept, and AddrsOf later takes the first address of each
// family from it.
Result<std::vector<IPNet>> InterfaceAddrs(const Interface& iface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "route ip+net", "getifaddrs"));
  std::vector<IPNet> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr ||
        iface.name != InterfaceOfLabel(a->ifa_name))
      continue;
    IP ip;
    int bits = -1;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      ip.assign(reinterpret_cast<uint8_t*>(&s->sin_addr),
                reinterpret_cast<uint8_t*>(&s->sin_addr) + 4);
      bits = MaskBits(a->ifa_netmask);
      // Without a usable mask the address stands for a single host.
      if (bits < 0) bits = 32;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      ip.assign(reinterpret_cast<uint8_t*>(&s->sin6_addr),
                reinterpret_cast<uint8_t*>(&s->sin6_addr) + 16);
      bits = MaskBits(a->ifa_netmask);
      if (bits < 0) bits = 128;
    } else {
      continue;
    }
    out.push_back(IPNet::FromPrefix(std::move(ip), bits));
  }
  freeifaddrs(list);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Netlink

namespace {

// Walks the messages of a dump: calls on_message with the payload of each message of the wanted
// type; stops at NLMSG_DONE.
Error WalkDump(std::string_view data, uint16_t wanted, bool* done,
               const std::function<Error(std::string_view payload)>& on_message) {
  // done stays false when the chunk runs out before NLMSG_DONE, which tells Dump to receive
  // another one. A null done is accepted.
  if (done) *done = false;
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= data.size()) {
    nlmsghdr h;
    // Copied out rather than cast, since a string_view promises no alignment for the header.
    std::memcpy(&h, data.data() + off, sizeof h);
    // Must come before the payload is cut: a length below the header size would make the
    // subtraction wrap around, and a length of 0 would keep the loop on the same message for ever.
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > data.size()) {
      return Error::New("netlink: malformed message length");
    }
    std::string_view payload = data.substr(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Messages start on 4-byte boundaries, so a length of 45 moves the offset by 48. The step is
    // taken before the type is looked at, so the continues below cannot repeat a message. If the
    // last message lacks its padding, the offset passes the end and the loop stops.
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_DONE) {
      if (done) *done = true;
      break;
    }
    // The kernel reports failure as a negative errno, turned positive here so that DumpRules can
    // compare it. Code 0 is an acknowledgement and is passed over.
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (payload.size() < sizeof e.error) return Error::New("netlink: short error message");
      std::memcpy(&e.error, payload.data(), sizeof e.error);
      if (e.error != 0) return Error::FromErrno(-e.error, "netlinkrib");
      continue;
    }
    if (h.nlmsg_type != wanted) continue;
    if (Error err = on_message(payload)) return err;
  }
  return {};
}

// Walks the attributes that follow a fixed header of header_size bytes.
Error WalkAttributes(
    std::string_view payload, size_t header_size, const char* what,
    const std::function<void(uint16_t type, const uint8_t* p, size_t n)>& on_attr) {
  // Same scheme as WalkDump: the length is checked before use and the step is rounded up to 4
  // bytes. The pointer given to on_attr points into the payload and holds only as long as that
  // buffer, so callbacks copy what they keep. The value may be empty (n is 0).
  size_t aoff = NLMSG_ALIGN(header_size);
  while (aoff + sizeof(rtattr) <= payload.size()) {
    rtattr a;
    std::memcpy(&a, payload.data() + aoff, sizeof a);
    if (a.rta_len < sizeof(rtattr) || aoff + a.rta_len > payload.size()) {
      return Error::New(std::string("netlink: malformed ") + what + " attribute");
    }
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data() + aoff + RTA_LENGTH(0));
    on_attr(a.rta_type, p, a.rta_len - RTA_LENGTH(0));
    aoff += RTA_ALIGN(a.rta_len);
  }
  return {};
}

// Reads in host byte order, as rtnetlink writes integers. A value shorter than 4 bytes leaves the
// other bytes zero and a longer one is cut to its first 4, so no attribute length reads out of
// bounds.
uint32_t U32(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  std::memcpy(&v, p, std::min<size_t>(n, 4));
  return v;
}

// Selectors of rules newer than the kernel headers of the build.
constexpr uint16_t kFraDscp = 25;
constexpr uint16_t kFraFlowLabel = 26;
constexpr uint16_t kFraFlowLabelMask = 27;
constexpr uint16_t kFraSportMask = 28;
constexpr uint16_t kFraDportMask = 29;
constexpr uint16_t kFraDscpMask = 30;

}  // namespace

// Parses one received chunk; routes keep the order of the dump. A malformed message fails the
// whole chunk rather than yielding a partial list, while messages of other address families are
// skipped.
Result<std::vector<rtInfo>> ParseRouteDump(std::string_view data, bool* done) {
  std::vector<rtInfo> out;
  Error err = WalkDump(data, RTM_NEWROUTE, done, [&](std::string_view payload) -> Error {
    if (payload.size() < sizeof(rtmsg)) return Error::New("netlink: short route message");
    rtmsg rt;
    std::memcpy(&rt, payload.data(), sizeof rt);
    if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return {};
    rtInfo info;
    // The header field is one byte wide, so a table such as 1000 does not fit in it. RTA_TABLE
    // carries the full number and overwrites this value when present.
    info.Table = rt.rtm_table;
    info.Type = rt.rtm_type;
    info.Family = rt.rtm_family;
    Error attr_err = WalkAttributes(
        payload, sizeof(rtmsg), "route", [&](uint16_t type, const uint8_t* p, size_t n) {
          switch (type) {
            // The prefix length comes from the header, the address from the attribute. A default
            // route normally has no RTA_DST, so Dst stays unset, which the lookup treats as
            // matching any destination with length 0.
            case RTA_DST: info.Dst = IPNet::FromPrefix(IP(p, p + n), rt.rtm_dst_len); break;
            case RTA_SRC: info.Src = IPNet::FromPrefix(IP(p, p + n), rt.rtm_src_len); break;
            case RTA_IIF: info.InputIface = U32(p, n); break;
            case RTA_OIF: info.OutputIface = U32(p, n); break;
            case RTA_GATEWAY: info.Gateway.assign(p, p + n); break;
            case RTA_PRIORITY: info.Priority = U32(p, n); break;
            case RTA_PREFSRC: info.PrefSrc.assign(p, p + n); break;
            case RTA_TABLE: info.Table = U32(p, n); break;
            default: break;
          }
        });
    if (attr_err) return attr_err;
    out.push_back(std::move(info));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Selectors that the lookup has no value for are not stored in detail: they are folded into
// port_range and other_selector, and Matches then treats the rule as not selecting the packet.
Result<std::vector<Rule>> ParseRuleDump(std::string_view data, bool* done) {
  std::vector<Rule> out;
  Error err = WalkDump(data, RTM_NEWRULE, done, [&](std::string_view payload) -> Error {
    if (payload.size() < sizeof(fib_rule_hdr)) return Error::New("netlink: short rule message");
    fib_rule_hdr h;
    std::memcpy(&h, payload.data(), sizeof h);
    if (h.family != AF_INET && h.family != AF_INET6) return {};
    Rule r;
    r.family = h.family;
    r.action = h.action;
    r.table = h.table;
    r.tos = h.tos;
    r.invert = (h.flags & FIB_RULE_INVERT) != 0;
    // A mark without a mask compares all 32 bits. The flag makes the result independent of
    // attribute order: a mask of 0xff read before the mark is kept, and one read after it replaces
    // the default of 0xffffffff.
    bool mask_seen = false;
    auto name = [](const uint8_t* p, size_t n) {
      std::string s(reinterpret_cast<const char*>(p), n);
      // The kernel sends names with their terminating null, which must go or the comparison with
      // an interface's name would fail.
      return s.substr(0, s.find('\0'));
    };
    Error attr_err =
        WalkAttributes(payload, sizeof h, "rule", [&](uint16_t type, const uint8_t* p, size_t n) {
          switch (type) {
            case FRA_DST: r.dst = IPNet::FromPrefix(IP(p, p + n), h.dst_len); break;
            case FRA_SRC: r.src = IPNet::FromPrefix(IP(p, p + n), h.src_len); break;
            case FRA_IIFNAME: r.input_iface = name(p, n); break;
            case FRA_OIFNAME: r.output_iface = name(p, n); break;
            case FRA_GOTO: r.goto_priority = U32(p, n); break;
            case FRA_PRIORITY: r.priority = U32(p, n); break;
            case FRA_FWMARK:
              r.mark = U32(p, n);
              if (!mask_seen) r.mark_mask = r.mark != 0 ? 0xffffffffu : 0;
              break;
            case FRA_FWMASK:
              r.mark_mask = U32(p, n);
              mask_seen = true;
              break;
            case FRA_TABLE: r.table = U32(p, n); break;
            case FRA_SUPPRESS_PREFIXLEN:
              // The cast turns 0xffffffff into -1; only values from 0 up count as a suppression.
              r.suppress_prefixlen = static_cast<int32_t>(U32(p, n));
              break;
            case FRA_UID_RANGE:
              if (n >= sizeof(fib_rule_uid_range)) {
                fib_rule_uid_range u;
                std::memcpy(&u, p, sizeof u);
                r.uid_range.emplace(u.start, u.end);
              }
              break;
            case FRA_IP_PROTO: r.ip_proto = n > 0 ? p[0] : 0; break;
            case FRA_SPORT_RANGE:
            // The port numbers are dropped, because the packet looked up has none to compare.
            case FRA_DPORT_RANGE: r.port_range = true; break;
            case FRA_TUN_ID:
            case FRA_L3MDEV:
              // Any byte that is not zero means the rule asks for something the packet does not
              // carry; an all-zero value is taken as no restriction.
              if (std::any_of(p, p + n, [](uint8_t b) { return b != 0; })) r.other_selector = true;
              break;
            case kFraDscp:
            case kFraFlowLabel:
              if (std::any_of(p, p + n, [](uint8_t b) { return b != 0; })) r.other_selector = true;
              break;
            // Neither selects: where the rule came from, the realm, the suppressed interface group,
            // the masks of selectors read above, padding.
            case FRA_PROTOCOL:
            case FRA_FLOW:
            case FRA_SUPPRESS_IFGROUP:
            case FRA_PAD:
            case kFraFlowLabelMask:
            case kFraSportMask:
            case kFraDportMask:
            case kFraDscpMask: break;
            default:
              r.other_selector = true;  // an unknown selector: this rule is not for our packets
              break;
          }
        });
    if (attr_err) return attr_err;
    out.push_back(std::move(r));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// The rules a kernel starts with: local at 0, main at 32766 and, for IPv4 alone, default at 32767.
// NewFromParts uses them when there is no rule list at all.
std::vector<Rule> Rule::Defaults(uint8_t family) {
  std::vector<Rule> out;
  auto lookup = [&](uint32_t priority, uint32_t table) {
    Rule r;
    r.family = family;
    r.priority = priority;
    r.action = FR_ACT_TO_TBL;
    r.table = table;
    out.push_back(r);
  };
  lookup(0, RT_TABLE_LOCAL);
  lookup(32766, RT_TABLE_MAIN);
  if (family == AF_INET) lookup(32767, RT_TABLE_DEFAULT);
  return out;
}

// Ports and unmodelled selectors appear only as bracketed notes, since their values were not kept
// by the parser. The mark and its mask are printed in decimal.
std::string Rule::String() const {
  std::string s = std::to_string(priority) + ":";
  if (invert) s += " not";
  s += " from " + (src ? src->String() : std::string("all"));
  if (dst) s += " to " + dst->String();
  if (tos != 0) s += " tos " + std::to_string(tos);
  if (mark_mask != 0) s += " fwmark " + std::to_string(mark) + "/" + std::to_string(mark_mask);
  if (!input_iface.empty()) s += " iif " + input_iface;
  if (!output_iface.empty()) s += " oif " + output_iface;
  if (uid_range)
    s += " uidrange " + std::to_string(uid_range->first) + "-" + std::to_string(uid_range->second);
  if (ip_proto != 0) s += " ipproto " + std::to_string(ip_proto);
  if (port_range) s += " (ports)";
  if (other_selector) s += " (other selector)";
  switch (action) {
    case FR_ACT_TO_TBL: s += " lookup " + std::to_string(table); break;
    case FR_ACT_GOTO: s += " goto " + std::to_string(goto_priority); break;
    case FR_ACT_NOP: s += " nop"; break;
    case FR_ACT_BLACKHOLE: s += " blackhole"; break;
    case FR_ACT_UNREACHABLE: s += " unreachable"; break;
    case FR_ACT_PROHIBIT: s += " prohibit"; break;
    default: s += " action " + std::to_string(action); break;
  }
  if (suppress_prefixlen >= 0) s += " suppress_prefixlength " + std::to_string(suppress_prefixlen);
  return s;
}

namespace {

// Sends one dump request and hands every reply to parse until the dump ends.
Error Dump(uint16_t type, const std::function<Error(std::string_view chunk, bool* done)>& parse) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  // Closes the socket on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Port id 0 serves twice: in bind it lets the kernel choose this socket's id, and in sendto it
  // addresses the kernel itself.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Error::FromErrno(errno, "bind");
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  // Asks for all families in one dump; the parsers keep IPv4 and IPv6 and skip the rest.
  req.g.rtgen_family = AF_UNSPEC;
  if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return Error::FromErrno(errno, "sendto");
  }
  std::vector<char> buf(1 << 16);
  // The bound turns a dump that never reports its end into an error. Interrupted receives count as
  // rounds too.
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "recvfrom");
    }
    bool done = false;
    // A chunk that fails to parse ends the dump at once. An empty read leaves done false and falls
    // out to the error below.
    if (Error err = parse(std::string_view(buf.data(), static_cast<size_t>(n)), &done)) return err;
    if (done) return {};
    if (n == 0) break;
  }
  return Error::New("netlink: dump did not end");
}

// Chunks are appended in the order received. If any of them fails, the routes gathered so far are
// discarded, so callers see a complete dump or an error.
Result<std::vector<rtInfo>> DumpRoutes() {
  std::vector<rtInfo> all;
  Error err = Dump(RTM_GETROUTE, [&](std::string_view chunk, bool* done) -> Error {
    auto part = ParseRouteDump(chunk, done);
    if (!part) return part.error();
    all.insert(all.end(), part->begin(), part->end());
    return {};
  });
  if (err) return Fail(err);
  return all;
}

// The policy rules; none (the defaults apply) when the kernel has no policy routing.
Result<std::optional<std::vector<Rule>>> DumpRules() {
  std::vector<Rule> all;
  Error err = Dump(RTM_GETRULE, [&](std::string_view chunk, bool* done) -> Error {
    auto part = ParseRuleDump(chunk, done);
    if (!part) return part.error();
    all.insert(all.end(), part->begin(), part->end());
    return {};
  });
  if (err) {
    // The empty optional differs from an empty vector: NewFromParts replaces the former with the
    // default rules, while the latter leaves no rule and so no route for any destination.
    if (err.Errno() == EOPNOTSUPP || err.Errno() == EAFNOSUPPORT)
      return std::optional<std::vector<Rule>>();
    return Fail(err);
  }
  return std::optional<std::vector<Rule>>(std::move(all));
}

// Route types that end the search with "no route". RTN_THROW is not among them, because it only
// leaves the current table and lets the next rule be tried.
bool IsTerminal(uint8_t type) {
  return type == RTN_UNREACHABLE || type == RTN_BLACKHOLE || type == RTN_PROHIBIT;
}

// The snapshot and the lookup on it. NewFromParts fills the public fields; rules and routes must
// be sorted by ascending priority before the first lookup, since both walks settle ties by
// position. The lookups are const and hold pointers into the route vectors while they run.
class router final : public Router {
 public:
  std::map<int, Interface> ifaces;  // key: index - 1
  std::map<int, ipAddrs> addrs;
  std::vector<rtInfo> v4, v6;
  std::vector<Rule> rules4, rules6;

  Result<RouteInfo> Route(const IP& dst) const override { return RouteWithSrc({}, {}, dst); }

  // The length of dst alone picks the family, so a 16-byte IPv4-mapped address is looked up among
  // the IPv6 routes. A non-empty input is a hardware address naming the interface the packet comes
  // in on.
  Result<RouteInfo> RouteWithSrc(const std::vector<uint8_t>& input, const IP& src,
                                 const IP& dst) const override {
    const std::vector<rtInfo>* routes = nullptr;
    const std::vector<Rule>* rules = nullptr;
    if (dst.size() == 4) {
      routes = &v4;
      rules = &rules4;
    } else if (dst.size() == 16) {
      routes = &v6;
      rules = &rules6;
    } else {
      return Fail(Error::New("IP length is not 4 or 16"));
    }
    // Index 0 stands for "no input interface" and rules out routes bound to one. It stays 0, with
    // the loopback's name, when input is empty or matches no interface.
    uint32_t input_index = 0;
    std::string input_name = LoopbackName();
    if (!input.empty()) {
      for (const auto& [key, iface] : ifaces) {
        if (iface.hardware_addr == input) {
          input_index = static_cast<uint32_t>(key + 1);
          input_name = iface.name;
          break;
        }
      }
    }
    // An unset source becomes the all-zero address of the destination's length, so rules with a
    // source prefix have something to compare.
    const Packet packet{input_name, src.empty() ? IP(dst.size(), 0) : src, dst,
                        static_cast<uint32_t>(::getuid())};
    const rtInfo* chosen = nullptr;
    for (size_t i = 0; i < rules->size() && chosen == nullptr; ++i) {
      const Rule& rule = (*rules)[i];
      if (!Matches(rule, packet)) continue;
      if (rule.action == FR_ACT_NOP) continue;
      if (rule.action == FR_ACT_GOTO) {
        // The walk goes on at the first later rule of that priority; without one the rule is
        // passed over.
        for (size_t j = i + 1; j < rules->size(); ++j) {
          if ((*rules)[j].priority == rule.goto_priority) {
            // The loop's own ++i follows: for a target at j = 5, i is set to 4 and the next round
            // handles 5. Only later rules are searched, so jumps cannot form a cycle.
            i = j - 1;
            break;
          }
        }
        continue;
      }
      // The rule matched and its action is not a table lookup, so it settles the matter:
      // blackhole, unreachable and prohibit rules all end here.
      if (rule.action != FR_ACT_TO_TBL) return NoRoute(dst);
      // src is passed as given, not zero-filled. When it is empty, Contains is false and routes
      // with a source prefix drop out.
      const rtInfo* found = LookupTable(*routes, rule.table, input_index, src, dst);
      if (found == nullptr || found->Type == RTN_THROW) continue;
      if (IsTerminal(found->Type)) return NoRoute(dst);
      // Discards answers that are too general. With a value of 0, a default route (0 <= 0) is
      // dropped and the next rule is tried, while a /24 (24 <= 0 is false) is accepted.
      if (rule.suppress_prefixlen >= 0 && DstPrefixLen(*found) <= rule.suppress_prefixlen) continue;
      chosen = found;
    }
    if (chosen == nullptr) return NoRoute(dst);
    RouteInfo out;
    int key = static_cast<int>(chosen->OutputIface) - 1;
    if (auto it = ifaces.find(key); it != ifaces.end()) out.iface = it->second;
    out.gateway = chosen->Gateway;
    out.preferredSrc = chosen->PrefSrc;
    // The route's own preferred source wins; otherwise the first address of that family on the
    // output interface is used. It stays empty when there is neither.
    if (out.preferredSrc.empty()) {
      if (auto it = addrs.find(key); it != addrs.end())
        out.preferredSrc = dst.size() == 4 ? it->second.v4 : it->second.v6;
    }
    return out;
  }

  std::string String() const override {
    std::string s = "ROUTER\n--- V4 ---";
    for (const auto& r : v4) s += "\n" + r.String();
    s += "\n--- V6 ---";
    for (const auto& r : v6) s += "\n" + r.String();
    s += "\n--- RULES V4 ---";
    for (const auto& r : rules4) s += "\n" + r.String();
    s += "\n--- RULES V6 ---";
    for (const auto& r : rules6) s += "\n" + r.String();
    return s;
  }

 private:
  // A packet this machine sends: from the loopback interface (or the given input interface),
  // with no mark, type of service, protocol or ports.
  struct Packet {
    std::string input_iface;
    IP src;  // the unspecified address when none is given
    IP dst;
    uint32_t uid;
  };

  static Result<RouteInfo> NoRoute(const IP& dst) {
    return Fail(Error::New("no route found for " + IPString(dst)));
  }

  // A missing destination counts as length 0, and so does a mask with holes, whose -1 would
  // otherwise tie with LookupTable's starting value.
  static int DstPrefixLen(const rtInfo& r) { return r.Dst ? std::max(r.Dst->PrefixLen(), 0) : 0; }

  std::string LoopbackName() const {
    for (const auto& [key, iface] : ifaces) {
      if ((iface.flags & IFF_LOOPBACK) != 0) return iface.name;
    }
    return "lo";
  }

  static bool Matches(const Rule& r, const Packet& p) {
    const bool selected = [&] {
      if (!r.input_iface.empty() && r.input_iface != p.input_iface) return false;
      // The packet is not bound to an output interface, so a rule that names one cannot select it.
      if (!r.output_iface.empty() || r.other_selector) return false;
      if ((r.mark & r.mark_mask) != 0) return false;  // the packet carries mark 0
      if (r.uid_range && (p.uid < r.uid_range->first || p.uid > r.uid_range->second)) return false;
      if (r.src && r.src->PrefixLen() != 0 && !r.src->Contains(p.src)) return false;
      if (r.dst && r.dst->PrefixLen() != 0 && !r.dst->Contains(p.dst)) return false;
      return r.tos == 0 && r.ip_proto == 0 && !r.port_range;
    }();
    return r.invert ? !selected : selected;
  }

  // The table's answer: the longest matching destination prefix, then the longest source
  // prefix; the list is in priority order, so the first of equal prefixes has the lowest metric.
  static const rtInfo* LookupTable(const std::vector<rtInfo>& routes, uint32_t table,
                                   uint32_t input_index, const IP& src, const IP& dst) {
    const rtInfo* chosen = nullptr;
    // Starting at -1 lets a default route with length 0 win when nothing else matches.
    int best_dst = -1, best_src = -1;
    for (const auto& r : routes) {
      if (r.Table != table) continue;
      if (r.InputIface != 0 && r.InputIface != input_index) continue;
      if (r.Src && !r.Src->Contains(src)) continue;
      if (r.Dst && !r.Dst->Contains(dst)) continue;
      int dl = DstPrefixLen(r);
      int sl = r.Src ? std::max(r.Src->PrefixLen(), 0) : 0;
      if (dl > best_dst || (dl == best_dst && sl > best_src)) {
        chosen = &r;
        best_dst = dl;
        best_src = sl;
      }
    }
    return chosen;
  }
};

// Takes the first address of each family in list order. An IPv4-mapped address counts as IPv4 and
// is stored in its 4-byte form.
ipAddrs AddrsOf(const std::vector<IPNet>& list) {
  ipAddrs a;
  for (const auto& n : list) {
    IP v4 = To4(n.ip);
    if (!v4.empty()) {
      if (a.v4.empty()) a.v4 = v4;
    } else if (a.v6.empty() && n.ip.size() == 16) {
      a.v6 = n.ip;
    }
  }
  return a;
}

}  // namespace

RouterPtr NewFromParts(std::vector<rtInfo> routes, std::vector<Interface> ifaces,
                       const std::map<int, std::vector<IPNet>>& addrs_by_index,
                       std::optional<std::vector<Rule>> rules) {
  auto r = std::make_shared<router>();
  for (auto& rt : routes) {
    // Routes without a family are sorted by the length of the first address at hand: destination,
    // source, gateway, then preferred source. A route with no address at all fits neither list and
    // is left out.
    size_t len = rt.Family == AF_INET ? 4 : rt.Family == AF_INET6 ? 16 : 0;
    if (len == 0) len = rt.Dst ? rt.Dst->ip.size() : rt.Src ? rt.Src->ip.size() : rt.Gateway.size();
    if (len == 0) len = rt.PrefSrc.size();
    if (len == 4) {
      r->v4.push_back(std::move(rt));
    } else if (len == 16) {
      r->v6.push_back(std::move(rt));
    }
  }
  auto by_priority = [](const auto& a, const auto& b) { return a.Priority < b.Priority; };
  // Stable, so routes of equal priority keep the dump's order, and LookupTable picks the earlier
  // of two otherwise equal ones.
  std::stable_sort(r->v4.begin(), r->v4.end(), by_priority);
  std::stable_sort(r->v6.begin(), r->v6.end(), by_priority);
  if (rules) {
    for (auto& rule : *rules) {
      if (rule.family == AF_INET) r->rules4.push_back(std::move(rule));
      if (rule.family == AF_INET6) r->rules6.push_back(std::move(rule));
    }
    auto rule_order = [](const Rule& a, const Rule& b) { return a.priority < b.priority; };
    std::stable_sort(r->rules4.begin(), r->rules4.end(), rule_order);
    std::stable_sort(r->rules6.begin(), r->rules6.end(), rule_order);
  } else {
    r->rules4 = Rule::Defaults(AF_INET);
    r->rules6 = Rule::Defaults(AF_INET6);
  }
  for (auto& i : ifaces) {
    // addrs_by_index uses the kernel's index, the router's maps the index minus one; RouteWithSrc
    // applies the same shift to OutputIface.
    int key = i.index - 1;
    if (auto it = addrs_by_index.find(i.index); it != addrs_by_index.end())
      r->addrs[key] = AddrsOf(it->second);
    r->ifaces[key] = std::move(i);
  }
  return r;
}

// The parts are read one after another, and a failure in any of them fails the whole call, so a
// router is never built from partial data. InterfaceAddrs reads the system's address list again
// for each interface.
Result<RouterPtr> New() {
  auto routes = DumpRoutes();
  if (!routes) return Fail(routes.error());
  auto rules = DumpRules();
  if (!rules) return Fail(rules.error());
  auto ifaces = Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::map<int, std::vector<IPNet>> addrs;
  for (const auto& i : *ifaces) {
    auto a = InterfaceAddrs(i);
    if (!a) return Fail(a.error());
    addrs[i.index] = std::move(*a);
  }
  return NewFromParts(std::move(*routes), std::move(*ifaces), addrs, std::move(*rules));
}

// Only a successful build is kept; after a failure the next call tries again. Once set, the router
// is not refreshed here.
Result<RouterPtr> RouterHelper::GetRouter() {
  if (router_) return router_;
  auto r = New();
  if (!r) return Fail(r.error());
  router_ = *r;
  return router_;
}

Result<RouteInfo> RouterHelper::Route(const IP& dst) {
  auto r = GetRouter();
  if (!r) return Fail(r.error());
  return (*r)->Route(dst);
}

// Results are cached by interface name, an empty list included, while errors are not cached and
// the next call asks again. A null or unnamed interface yields an empty list and no cache entry.
Result<std::vector<IPNet>> RouterHelper::AddrsUnicastIPv4ByIface(const Interface* iface) {
  if (iface == nullptr || iface->name.empty()) return std::vector<IPNet>{};
  if (!ifaceIPv4SrcCache_) ifaceIPv4SrcCache_.emplace();
  if (auto it = ifaceIPv4SrcCache_->find(iface->name); it != ifaceIPv4SrcCache_->end())
    return it->second;
  auto list = unicastAddrLister_ ? unicastAddrLister_(*iface) : InterfaceAddrs(*iface);
  if (!list) return Fail(list.error());
  (*ifaceIPv4SrcCache_)[iface->name] = *list;
  return *list;
}

// A null router or an empty lister leaves the present one in place. Set the lister before
// addresses are first asked for, because lists already cached by name are returned without calling
// it.
RouterHelper& RouterHelper::WithMocks(RouterPtr router, AddrLister lister) {
  if (router) router_ = std::move(router);
  if (lister) unicastAddrLister_ = std::move(lister);
  return *this;
}

}  // namespace tolvo::routing
