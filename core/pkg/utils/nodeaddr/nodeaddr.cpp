/*
 * Chooses one IPv4 address of this machine and stores it in the configuration as node_address_ip.
 * discoverNodeAddressIP loads the filters, collects the interface addresses that pass them, and
 * then narrows the choice in stages: none stores an empty text, a single one is taken, and several
 * are compared with node_address, then with the routes to the master nodes, and at last ordered by
 * ipSortFunc. Errors return before the value is stored, so a failed run leaves the setting as it
 * was.
 */
#include "core/pkg/utils/nodeaddr/nodeaddr.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "core/pkg/log/log.h"
#include "core/pkg/utils/lists.h"
#include "core/pkg/utils/network.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::system {
namespace {

using routing::Interface;
using routing::IP;
using routing::IPNet;

const log::Logger& Log() {
  static const auto logger = log::New("system");
  return logger;
}

std::string Q(const std::string& s) { return lib::gofmt::Sprintf("%q", s); }

// A list as ["a" "b"].
std::string QList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + Q(v[i]);
  return s + "]";
}

std::string Dotted(const IPNet& n) {
  utils::ParsedIPv4 p = utils::ParseIPv4(n.String());
  return p.ok ? p.String() : "";
}

// Passes on the flat list of IPv4 addresses, in which a host may have several or none, so results
// can't be matched to inputs by position.
ResolvedAddrs DefaultResolver(const std::vector<std::string>& list) {
  utils::ResolveResult r = utils::ValidateResolveToIPv4Slice(list);
  return {r.all, r.err};
}

// The match is unanchored: the pattern "eth" also accepts "veth0", and "^eth" does not. On success
// which receives the first pattern that matched; otherwise it is left alone.
bool MatchesAny(const utils::RegexpList& list, const std::string& text,
                std::string* which = nullptr) {
  for (const auto& re : list.regexps) {
    if (RE2::PartialMatch(text, *re)) {
      if (which) *which = re->pattern();
      return true;
    }
  }
  return false;
}

// The result points into nets and is valid only while that vector is unchanged.
const IPNet* ContainedIn(const std::vector<IPNet>& nets, const IP& ip) {
  for (const auto& n : nets) {
    if (n.Contains(ip)) return &n;
  }
  return nullptr;
}

std::string NetText(const IPNet& n) {
  // CIDR text of the network (masked address).
  IPNet m = n;
  for (size_t i = 0; i < m.ip.size() && i < m.mask.size(); ++i) m.ip[i] &= m.mask[i];
  return m.String();
}

}  // namespace

Result<std::vector<IPNet>> toIPNetSlice(const std::vector<std::string>& texts) {
  std::vector<IPNet> out;
  for (const auto& t : texts) {
    auto slash = t.find('/');
    auto ip = slash == std::string::npos ? std::nullopt : routing::ParseIP(t.substr(0, slash));
    int bits = -1;
    if (ip) {
      std::string p = t.substr(slash + 1);
      int max = static_cast<int>(ip->size()) * 8;
      // Digits alone are allowed, so "+8" is refused here although ParseIPv4 takes it. The limit
      // of three characters keeps stoi from overflowing.
      if (!p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), ::isdigit))
        bits = std::stoi(p);
      if (bits > max) bits = -1;
    }
    if (!ip || bits < 0) return Fail(Error::New("invalid CIDR address: " + t));
    out.push_back(IPNet::FromPrefix(*ip, bits));
  }
  return out;
}

std::string ipSortFunc(const IPNet& addr) {
  utils::ParsedIPv4 p = utils::ParseIPv4(addr.String());
  if (!p.ok) return "z";
  const auto& a = p.addr;
  bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool bcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  bool loopback = a[0] == 127;
  bool multicast = (a[0] & 0xf0) == 224;
  bool linklocal = a[0] == 169 && a[1] == 254;
  char cls;
  if (!unspecified && !bcast && !loopback && !multicast && !linklocal) {
    cls = '1';
  } else if (linklocal) {
    cls = '2';
  } else if (loopback) {
    cls = '3';
  } else {
    return "z";
  }
  int v = std::clamp(128 - p.prefix, 0, 128);
  char buf[8];
  // The zero padding makes text order agree with number order: /32 gives 096, which sorts before
  // the 104 of /24, whereas a bare 96 would sort after it.
  snprintf(buf, sizeof buf, "%c%03d", cls, v);
  return buf;
}

Error discoverNodeAddressIP(config::Config& cfg, Resolver resolver, IfaceLister ifaceLister,
                            routing::AddrLister addrLister, routing::RouterPtr router) {
  // An empty resolver or interface lister is replaced by the real one; the router and address
  // lister go to the helper as they are.
  if (!resolver) resolver = DefaultResolver;
  if (!ifaceLister) ifaceLister = routing::Interfaces;
  routing::RouterHelper helper;
  helper.WithMocks(router, addrLister);
  const std::string pre = "node_address_ip_discovery.filters.";

  // 1. The filters.
  auto if_incl = utils::ToRegexpSlice(cfg.GetStringSlice(pre + "network_interface_regexp_include"));
  // The patterns that compiled are available even now, but a filter lacking some of its rules
  // would select different addresses, so one bad pattern ends the discovery.
  if (if_incl.err) return if_incl.err;
  auto if_excl = utils::ToRegexpSlice(cfg.GetStringSlice(pre + "network_interface_regexp_exclude"));
  if (if_excl.err) return if_excl.err;
  auto ip_incl = utils::ToRegexpSlice(cfg.GetStringSlice(pre + "ip_regexp_include"));
  if (ip_incl.err) return ip_incl.err;
  auto net_incl = toIPNetSlice(cfg.GetStringSlice(pre + "ip_subnet_include"));
  if (!net_incl) return net_incl.error();
  auto ip_excl = utils::ToRegexpSlice(cfg.GetStringSlice(pre + "ip_regexp_exclude"));
  if (ip_excl.err) return ip_excl.err;
  auto net_excl = toIPNetSlice(cfg.GetStringSlice(pre + "ip_subnet_exclude"));
  if (!net_excl) return net_excl.error();
  std::vector<std::string> route_to = cfg.GetStringSlice(pre + "route_to_include");

  // 2. Route sources.
  ResolvedAddrs route_addrs = resolver(route_to);
  if (route_addrs.err) {
    return Error::New(lib::gofmt::Sprintf(
        "node_address_ip disovery: could not resolve some of the addresses to route to: %v",
        route_addrs.err.Text()));
  }
  // Collects the addresses of the interfaces through which the listed destinations are reached.
  // All IPv4 addresses of such an interface count, not just the route's preferred source.
  std::set<std::string> route_sources;
  for (const auto& a : route_addrs.addrs) {
    auto ip = routing::ParseIP(a);
    if (!ip) continue;
    IP v4 = routing::To4(*ip);
    if (v4.empty()) continue;
    auto r = helper.Route(v4);
    if (!r) {
      return Error::New("node_address_ip disovery: error querying route to address " + Q(a) + ": " +
                        Q(r.error().Text()));
    }
    if (!r->iface) continue;
    auto addrs = helper.AddrsUnicastIPv4ByIface(&*r->iface);
    if (!addrs) {
      return Error::New(
          "node_address_ip disovery: error querying addresses on a network interface " +
          Q(r->iface->name) + ": " + Q(addrs.error().Text()));
    }
    for (const auto& n : *addrs) {
      std::string d = Dotted(n);
      if (!d.empty()) route_sources.insert(d);
    }
  }

  // 3, 4. Candidates.
  auto ifaces = ifaceLister();
  if (!ifaces) return Error::New("Error querying network interfaces: " + Q(ifaces.error().Text()));
  std::vector<IPNet> candidates;
  std::set<std::string> cand_addr, cand_ip;
  for (const auto& iface : *ifaces) {
    Log().Debugf("node_address_ip: testing interface %q", iface.name);
    // An empty include list admits every interface, while an empty exclude list bars none.
    if (!if_incl.regexps.empty() && !MatchesAny(if_incl, iface.name)) {
      Log().Debugf(
          "node_address_ip: interface %q is not included due to "
          "node_address_ip_discovery.filters.network_interface_regexp_include rule",
          iface.name);
      continue;
    }
    std::string which;
    if (MatchesAny(if_excl, iface.name, &which)) {
      Log().Debugf(
          "node_address_ip: interface %q is excluded due to "
          "node_address_ip_discovery.filters.network_interface_regexp_exclude rule %q",
          iface.name, which);
      continue;
    }
    auto addrs = helper.AddrsUnicastIPv4ByIface(&iface);
    if (!addrs) {
      return Error::New("Error querying addresses on a network interface " + Q(iface.name) + ": " +
                        Q(addrs.error().Text()));
    }
    for (const auto& n : *addrs) {
      std::string text = n.String();
      Log().Debugf("node_address_ip: testing address %q on interface %q", text, iface.name);
      utils::ParsedIPv4 p = utils::ParseIPv4(text);
      if (!p.ok) {
        Log().Debugf("node_address_ip: address %q on interface %q is skipped as non-IPv4", text,
                     iface.name);
        continue;
      }
      std::string d = p.String();
      IP v4(p.addr.begin(), p.addr.end());
      if ((!ip_incl.regexps.empty() || !net_incl->empty()) && !MatchesAny(ip_incl, d) &&
          !ContainedIn(*net_incl, v4)) {
        Log().Debugf(
            "node_address_ip: address %q on interface %q is not included due to "
            "node_address_ip_discovery.filters.ip_regexp_include and "
            "node_address_ip_discovery.filters.ip_subnet_include rules",
            d, iface.name);
        continue;
      }
      if (MatchesAny(ip_excl, d, &which)) {
        Log().Debugf(
            "node_address_ip: address %q on interface %q is excluded due to "
            "node_address_ip_discovery.filters.ip_regexp_exclude rule %q",
            d, iface.name, which);
        continue;
      }
      if (const IPNet* net = ContainedIn(*net_excl, v4)) {
        Log().Debugf(
            "node_address_ip: address %q on interface %q is excluded due to "
            "node_address_ip_discovery.filters.ip_subnet_exclude rule %q",
            d, iface.name, NetText(*net));
        continue;
      }
      // Asks whether destinations were given, not whether sources were found. If there are
      // destinations but their routes yield no source address, every candidate is dropped.
      if (!route_addrs.addrs.empty() && !route_sources.count(d)) {
        Log().Debugf(
            "node_address_ip: address %q on interface %q is excluded due to "
            "node_address_ip_discovery.filters.route_to_include rule",
            d, iface.name);
        continue;
      }
      candidates.push_back(n);
      cand_addr.insert(text);
      cand_ip.insert(d);
    }
  }
  std::vector<std::string> cand_texts;
  for (const auto& c : candidates) cand_texts.push_back(c.String());
  Log().Debugf("node_address_ip: filtered node IP address list = %s", QList(cand_texts));

  // 6, 7.
  if (candidates.empty()) {
    Log().Warn(
        "node_address_ip: no source IP addresses pass discovery filter, setting node_address_ip to "
        "empty");
    // Finding nothing is not an error: the empty text replaces an earlier value and the caller
    // sees success.
    cfg.SetMerge("node_address_ip", std::string());
    return {};
  }
  if (candidates.size() == 1) {
    Log().Debugf("node_address_ip: setting node_address_ip to %q", candidates[0].String());
    cfg.SetMerge("node_address_ip", Dotted(candidates[0]));
    return {};
  }

  // 8. Two or more.
  std::string node_address = cfg.GetString("node_address");
  // node_address wins only if it is itself a candidate, so it can't bring back an address that the
  // filters removed.
  if (cand_ip.count(node_address)) {
    Log().Debugf("node_address_ip: setting node_address_ip from node_address: %q", node_address);
    cfg.SetMerge("node_address_ip", node_address);
    return {};
  }
  // Only a host name is looked up. A literal address that is not a candidate would resolve to
  // itself, so it goes straight on to the route checks.
  if (!node_address.empty() && !utils::ParseIPv4(node_address).ok) {
    ResolvedAddrs r = resolver({node_address});
    if (r.err) {
      return Error::New("node_address_ip: error resolving node_address " + Q(node_address) + ": " +
                        Q(r.err.Text()));
    }
    for (const auto& a : r.addrs) {
      std::string d = utils::ParseIPv4(a).String();
      if (cand_ip.count(d)) {
        Log().Debugf("node_address_ip: setting node_address_ip from resolved node_address: %q", d);
        cfg.SetMerge("node_address_ip", d);
        return {};
      }
    }
  }

  std::vector<std::string> targets;
  // A master checks its routes to the other masters, and other nodes check theirs to all the
  // master groups. With master_number 3 and node_ordinal 1, the peers at positions 0 and 2 become
  // targets; positions from 3 up are ignored.
  if (cfg.GetBool("is_master")) {
    auto peers = cfg.GetStringSlice("etcd_peer_addresses");
    int64_t n = cfg.GetInt("master_number"), self = cfg.GetInt("node_ordinal");
    for (size_t i = 0; i < peers.size(); ++i) {
      if (static_cast<int64_t>(i) < n && static_cast<int64_t>(i) != self)
        targets.push_back(peers[i]);
    }
  } else {
    for (const auto& group : cfg.CollectOrderedMasterGroupAddresses(false, true)) {
      targets.insert(targets.end(), group.begin(), group.end());
    }
  }
  Log().Debugf("node_address_ip: route targets to check: %s", QList(targets));
  ResolvedAddrs resolved = resolver(targets);
  if (resolved.err) {
    return Error::New("node_address_ip: error resolving master addresses " + QList(targets) + ": " +
                      Q(resolved.err.Text()));
  }
  Log().Debugf("node_address_ip: resolved route targets to check: %s", QList(resolved.addrs));

  std::vector<IPNet> route_candidates;
  for (const auto& t : resolved.addrs) {
    utils::ParsedIPv4 p = utils::ParseIPv4(t);
    IP dst = p.ok ? IP(p.addr.begin(), p.addr.end()) : IP{};
    auto r = helper.Route(dst);
    if (!r) {
      return Error::New(lib::gofmt::Sprintf(
          "node_address_ip: route to target %q error, iface - %q, preferredSrc - %q: %v", t, "", "",
          r.error().Text()));
    }
    std::string iface_name = r->iface ? r->iface->name : "";
    std::string pref = r->preferredSrc.empty() ? "" : routing::IPString(r->preferredSrc);
    Log().Debugf("node_address_ip: route to target %q: iface - %q, preferredSrc - %q", t,
                 iface_name, pref);
    // Starts as an empty list, so a route without an interface adds no candidates and is not an
    // error.
    Result<std::vector<IPNet>> addrs = std::vector<IPNet>{};
    if (r->iface) addrs = helper.AddrsUnicastIPv4ByIface(&*r->iface);
    if (!addrs) {
      return Error::New(
          lib::gofmt::Sprintf("node_address_ip: error getting IP addresses from interface %q: %v",
                              iface_name, addrs.error().Text()));
    }
    std::string pref_dotted = utils::ParseIPv4(pref).String();
    std::vector<IPNet> preferred, other;
    for (const auto& n : *addrs) {
      if (!cand_addr.count(n.String())) continue;
      utils::ParsedIPv4 q = utils::ParseIPv4(n.String());
      if (!q.ok) continue;
      (!pref_dotted.empty() && q.String() == pref_dotted ? preferred : other).push_back(n);
    }
    const auto& add = preferred.empty() ? other : preferred;
    route_candidates.insert(route_candidates.end(), add.begin(), add.end());
  }
  // When no route leads to a candidate, all of them compete. At least two candidates exist at this
  // point, so the list is not empty and list[0] below is valid.
  std::vector<IPNet> list = route_candidates.empty() ? candidates : route_candidates;
  // The stable sort settles equal keys by earlier position: target order for route candidates,
  // otherwise the order in which the interfaces were listed.
  std::stable_sort(list.begin(), list.end(),
                   [](const IPNet& a, const IPNet& b) { return ipSortFunc(a) < ipSortFunc(b); });
  Log().Debugf("node_address_ip: setting node_address_ip to %q", list[0].String());
  cfg.SetMerge("node_address_ip", Dotted(list[0]));
  return {};
}

// The empty arguments select the system's own resolver and interface lister.
Error DiscoverNodeAddressIP(config::Config& cfg) {
  return discoverNodeAddressIP(cfg, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tolvo::system
