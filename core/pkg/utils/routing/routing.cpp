#include "core/pkg/utils/routing/routing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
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

IP To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(prefix, prefix + 12, ip.begin())) return IP(ip.begin() + 12, ip.end());
  }
  return {};
}

IPNet IPNet::FromPrefix(IP ip, int prefix_len) {
  IPNet n;
  n.mask.assign(ip.size(), 0);
  int bits = std::clamp(prefix_len, 0, static_cast<int>(ip.size()) * 8);
  for (size_t i = 0; i < n.mask.size() && bits > 0; ++i, bits -= 8) {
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
  return "&{Src:" + net(Src) + " Dst:" + net(Dst) + " Gateway:" + IPString(Gateway) + " PrefSrc:" + IPString(PrefSrc) +
         " InputIface:" + std::to_string(InputIface) + " OutputIface:" + std::to_string(OutputIface) +
         " Priority:" + std::to_string(Priority) + " Table:" + std::to_string(Table) +
         " Type:" + std::to_string(Type) + "}";
}

// ---------------------------------------------------------------------------------------------
// Interfaces

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "route ip+net", "getifaddrs"));
  std::map<int, Interface> by_index;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    int index = static_cast<int>(if_nametoindex(a->ifa_name));
    if (index == 0) continue;
    auto [it, inserted] = by_index.try_emplace(index);
    Interface& iface = it->second;
    if (inserted) {
      iface.index = index;
      iface.name = a->ifa_name;
      iface.flags = a->ifa_flags;
      if (sock >= 0) {
        ifreq req{};
        std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
        if (ioctl(sock, SIOCGIFMTU, &req) == 0) iface.mtu = req.ifr_mtu;
      }
    }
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

Result<std::vector<IPNet>> InterfaceAddrs(const Interface& iface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "route ip+net", "getifaddrs"));
  std::vector<IPNet> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || iface.name != a->ifa_name) continue;
    IP ip;
    int bits = -1;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      ip.assign(reinterpret_cast<uint8_t*>(&s->sin_addr), reinterpret_cast<uint8_t*>(&s->sin_addr) + 4);
      bits = MaskBits(a->ifa_netmask);
      if (bits < 0) bits = 32;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      ip.assign(reinterpret_cast<uint8_t*>(&s->sin6_addr), reinterpret_cast<uint8_t*>(&s->sin6_addr) + 16);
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

Result<std::vector<rtInfo>> ParseRouteDump(std::string_view data, bool* done) {
  std::vector<rtInfo> out;
  if (done) *done = false;
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= data.size()) {
    nlmsghdr h;
    std::memcpy(&h, data.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > data.size()) {
      return Fail(Error::New("netlink: malformed message length"));
    }
    std::string_view payload = data.substr(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_DONE) {
      if (done) *done = true;
      break;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (payload.size() < sizeof e.error) return Fail(Error::New("netlink: short error message"));
      std::memcpy(&e.error, payload.data(), sizeof e.error);
      if (e.error != 0) return Fail(Error::FromErrno(-e.error, "netlinkrib"));
      continue;
    }
    if (h.nlmsg_type != RTM_NEWROUTE) continue;
    if (payload.size() < sizeof(rtmsg)) return Fail(Error::New("netlink: short route message"));
    rtmsg rt;
    std::memcpy(&rt, payload.data(), sizeof rt);
    if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) continue;
    rtInfo info;
    info.Table = rt.rtm_table;
    info.Type = rt.rtm_type;
    info.Family = rt.rtm_family;
    size_t aoff = NLMSG_ALIGN(sizeof(rtmsg));
    while (aoff + sizeof(rtattr) <= payload.size()) {
      rtattr a;
      std::memcpy(&a, payload.data() + aoff, sizeof a);
      if (a.rta_len < sizeof(rtattr) || aoff + a.rta_len > payload.size()) {
        return Fail(Error::New("netlink: malformed route attribute"));
      }
      const auto* p = reinterpret_cast<const uint8_t*>(payload.data() + aoff + RTA_LENGTH(0));
      size_t n = a.rta_len - RTA_LENGTH(0);
      aoff += RTA_ALIGN(a.rta_len);
      auto u32 = [&]() -> uint32_t {
        uint32_t v = 0;
        std::memcpy(&v, p, std::min<size_t>(n, 4));
        return v;
      };
      switch (a.rta_type) {
        case RTA_DST:
          info.Dst = IPNet::FromPrefix(IP(p, p + n), rt.rtm_dst_len);
          break;
        case RTA_SRC:
          info.Src = IPNet::FromPrefix(IP(p, p + n), rt.rtm_src_len);
          break;
        case RTA_IIF:
          info.InputIface = u32();
          break;
        case RTA_OIF:
          info.OutputIface = u32();
          break;
        case RTA_GATEWAY:
          info.Gateway.assign(p, p + n);
          break;
        case RTA_PRIORITY:
          info.Priority = u32();
          break;
        case RTA_PREFSRC:
          info.PrefSrc.assign(p, p + n);
          break;
        case RTA_TABLE:
          info.Table = u32();
          break;
        default:
          break;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

Result<std::vector<rtInfo>> DumpRoutes() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(Error::FromErrno(errno, "bind"));
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = AF_UNSPEC;
  if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return Fail(Error::FromErrno(errno, "sendto"));
  }
  std::vector<rtInfo> all;
  std::vector<char> buf(1 << 16);
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "recvfrom"));
    }
    bool done = false;
    auto part = ParseRouteDump(std::string_view(buf.data(), static_cast<size_t>(n)), &done);
    if (!part) return Fail(part.error());
    all.insert(all.end(), part->begin(), part->end());
    if (done) return all;
    if (n == 0) break;
  }
  return Fail(Error::New("netlink: route dump did not end"));
}

class router final : public Router {
 public:
  std::map<int, Interface> ifaces;  // key: index - 1
  std::map<int, ipAddrs> addrs;
  std::vector<rtInfo> v4, v6;

  Result<RouteInfo> Route(const IP& dst) const override { return RouteWithSrc({}, {}, dst); }

  Result<RouteInfo> RouteWithSrc(const std::vector<uint8_t>& input, const IP& src, const IP& dst) const override {
    const std::vector<rtInfo>* routes = nullptr;
    if (dst.size() == 4) {
      routes = &v4;
    } else if (dst.size() == 16) {
      routes = &v6;
    } else {
      return Fail(Error::New("IP length is not 4 or 16"));
    }
    uint32_t input_index = 0;
    if (!input.empty()) {
      for (const auto& [key, iface] : ifaces) {
        if (iface.hardware_addr == input) {
          input_index = static_cast<uint32_t>(key + 1);
          break;
        }
      }
    }
    const rtInfo* chosen = nullptr;
    // Tables in the order of the kernel's default rules.
    for (uint32_t table : {static_cast<uint32_t>(RT_TABLE_LOCAL), static_cast<uint32_t>(RT_TABLE_MAIN),
                           static_cast<uint32_t>(RT_TABLE_DEFAULT)}) {
      int best_dst = -1, best_src = -1;
      for (const auto& r : *routes) {
        if (r.Table != table) continue;
        if (r.InputIface != 0 && r.InputIface != input_index) continue;
        if (r.Src && !r.Src->Contains(src)) continue;
        if (r.Dst && !r.Dst->Contains(dst)) continue;
        int dl = r.Dst ? std::max(r.Dst->PrefixLen(), 0) : 0;
        int sl = r.Src ? std::max(r.Src->PrefixLen(), 0) : 0;
        // Longest destination prefix, then longest source prefix; the list is in priority
        // order, so the first of equal prefixes has the lowest metric.
        if (dl > best_dst || (dl == best_dst && sl > best_src)) {
          chosen = &r;
          best_dst = dl;
          best_src = sl;
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen == nullptr || chosen->Type == RTN_UNREACHABLE || chosen->Type == RTN_BLACKHOLE ||
        chosen->Type == RTN_PROHIBIT || chosen->Type == RTN_THROW) {
      return Fail(Error::New("no route found for " + IPString(dst)));
    }
    RouteInfo out;
    int key = static_cast<int>(chosen->OutputIface) - 1;
    if (auto it = ifaces.find(key); it != ifaces.end()) out.iface = it->second;
    out.gateway = chosen->Gateway;
    out.preferredSrc = chosen->PrefSrc;
    if (out.preferredSrc.empty()) {
      if (auto it = addrs.find(key); it != addrs.end()) out.preferredSrc = dst.size() == 4 ? it->second.v4 : it->second.v6;
    }
    return out;
  }

  std::string String() const override {
    std::string s = "ROUTER\n--- V4 ---";
    for (const auto& r : v4) s += "\n" + r.String();
    s += "\n--- V6 ---";
    for (const auto& r : v6) s += "\n" + r.String();
    return s;
  }
};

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
                       const std::map<int, std::vector<IPNet>>& addrs_by_index) {
  auto r = std::make_shared<router>();
  for (auto& rt : routes) {
    size_t len = rt.Family == AF_INET ? 4 : rt.Family == AF_INET6 ? 16 : 0;
    if (len == 0) len = rt.Dst ? rt.Dst->ip.size() : rt.Src ? rt.Src->ip.size() : rt.Gateway.size();
    if (len == 0) len = rt.PrefSrc.size();
    if (len == 4) {
      r->v4.push_back(std::move(rt));
    } else if (len == 16) {
      r->v6.push_back(std::move(rt));
    }
  }
  auto by_priority = [](const rtInfo& a, const rtInfo& b) { return a.Priority < b.Priority; };
  std::stable_sort(r->v4.begin(), r->v4.end(), by_priority);
  std::stable_sort(r->v6.begin(), r->v6.end(), by_priority);
  for (auto& i : ifaces) {
    int key = i.index - 1;
    if (auto it = addrs_by_index.find(i.index); it != addrs_by_index.end()) r->addrs[key] = AddrsOf(it->second);
    r->ifaces[key] = std::move(i);
  }
  return r;
}

Result<RouterPtr> New() {
  auto routes = DumpRoutes();
  if (!routes) return Fail(routes.error());
  auto ifaces = Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::map<int, std::vector<IPNet>> addrs;
  for (const auto& i : *ifaces) {
    auto a = InterfaceAddrs(i);
    if (!a) return Fail(a.error());
    addrs[i.index] = std::move(*a);
  }
  return NewFromParts(std::move(*routes), std::move(*ifaces), addrs);
}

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

Result<std::vector<IPNet>> RouterHelper::AddrsUnicastIPv4ByIface(const Interface* iface) {
  if (iface == nullptr || iface->name.empty()) return std::vector<IPNet>{};
  if (!ifaceIPv4SrcCache_) ifaceIPv4SrcCache_.emplace();
  if (auto it = ifaceIPv4SrcCache_->find(iface->name); it != ifaceIPv4SrcCache_->end()) return it->second;
  auto list = unicastAddrLister_ ? unicastAddrLister_(*iface) : InterfaceAddrs(*iface);
  if (!list) return Fail(list.error());
  (*ifaceIPv4SrcCache_)[iface->name] = *list;
  return *list;
}

RouterHelper& RouterHelper::WithMocks(RouterPtr router, AddrLister lister) {
  if (router) router_ = std::move(router);
  if (lister) unicastAddrLister_ = std::move(lister);
  return *this;
}

}  // namespace tolvo::routing
