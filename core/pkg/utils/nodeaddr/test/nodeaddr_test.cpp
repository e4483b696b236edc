/*
 * Checks which IPv4 address the discovery writes to node_address_ip. Most of it is a table of
 * cases, each starting from the same simulated host, bending it and the configuration, then
 * running the discovery with its resolver, interface list, address list and router all fed from
 * that host. Two more tests build real interfaces, routes and rules in a network namespace and
 * call the entry point with its default parts, so the kernel's answers are covered too. The sort
 * key is also checked alone, since it decides whenever neither node_address nor a route does.
 */
#include "core/pkg/utils/nodeaddr/nodeaddr.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <map>

#include "core/pkg/utils/routing/test/netns.h"

namespace tolvo::system {
namespace {

using routing::Interface;
using routing::IPNet;

// The text must be a valid address, because the parse result is dereferenced without a check.
IPNet N(const char* ip, int len) { return IPNet::FromPrefix(*routing::ParseIP(ip), len); }

// A simulated host. A case's setup edits these fields first, and Run then derives the router and
// the callbacks from them. Interfaces are tied to addresses by name but to routes by index, so a
// route with oif 4 leaves through eth1.
struct World {
  std::vector<Interface> ifaces = {{1, "lo", {}, IFF_UP | IFF_LOOPBACK, 65536},
                                   {2, "eth0", {2, 0, 0, 0, 0, 5}, IFF_UP, 1500},
                                   {3, "docker0", {2, 0, 0, 0, 0, 7}, IFF_UP, 1500},
                                   {4, "eth1", {2, 0, 0, 0, 0, 8}, IFF_UP, 1500}};
  std::map<std::string, std::vector<IPNet>> addrs = {
      {"lo", {N("127.0.0.1", 8), N("::1", 128)}},
      {"eth0", {N("10.0.0.5", 24), N("fe80::5", 64)}},
      {"docker0", {N("172.17.0.1", 16)}},
      {"eth1", {}}};
  std::vector<routing::rtInfo> routes;
  std::map<std::string, std::vector<std::string>> dns;
  std::vector<std::string> resolved_queries;

  // A null dst leaves Dst untouched, which the cases use as the default route. Without src there
  // is no preferred source, so the discovery has to choose among the output interface's own
  // addresses.
  routing::rtInfo Route(const char* dst, int len, uint32_t oif, const char* src = nullptr) {
    routing::rtInfo r;
    if (dst) r.Dst = N(dst, len);
    r.OutputIface = oif;
    r.Family = 2;
    if (src) r.PrefSrc = *routing::ParseIP(src);
    return r;
  }

  Error Run(config::Config& cfg) {
    std::map<int, std::vector<IPNet>> by_index;
    for (const auto& i : ifaces) by_index[i.index] = addrs[i.name];
    auto router = routing::NewFromParts(routes, ifaces, by_index);
    // Stands in for DNS. Text made only of digits, dots and slashes counts as an address and loses
    // its prefix length; other names must be in dns. The first unknown name sets the error, yet
    // the addresses found are still returned beside it, so a caller that ignored err would go on
    // with a partial list.
    auto resolver = [this](const std::vector<std::string>& list) {
      ResolvedAddrs r;
      std::vector<Error> errs;
      for (const auto& e : list) {
        resolved_queries.push_back(e);
        if (e.find_first_not_of("0123456789./") == std::string::npos) {
          r.addrs.push_back(e.substr(0, e.find('/')));
        } else if (dns.count(e)) {
          r.addrs.insert(r.addrs.end(), dns[e].begin(), dns[e].end());
        } else if (!r.err) {
          r.err = Error::New("lookup " + e + ": no such host");
        }
      }
      return r;
    };
    return discoverNodeAddressIP(
        cfg, resolver, [this] { return Result<std::vector<Interface>>(ifaces); },
        [this](const Interface& i) { return Result<std::vector<IPNet>>(addrs[i.name]); }, router);
  }
};

void Defaults(config::Config& cfg) {
  cfg.SetMerge("node_address_ip_discovery.filters.network_interface_regexp_exclude",
               lib::value::List{std::string("^docker.*$"), std::string("^flannel.*$"),
                                std::string("^cali.*$")});
}

lib::value::List L(std::vector<std::string> v) {
  lib::value::List l;
  for (auto& s : v) l.push_back(s);
  return l;
}

TEST(Discovery, Table) {
  struct Case {
    const char* name;
    std::function<void(World&, config::Config&)> setup;
    const char* want;  // value of node_address_ip, or the error text when error is set
    bool error = false;
  };
  // Describes a master: self is its own position in peers, and n is how many of the peers count.
  // The entry "self" is not in dns, so looking it up would give an error.
  auto master = [](config::Config& cfg, std::vector<std::string> peers, int n, int self) {
    cfg.SetMerge("is_master", true);
    cfg.SetMerge("etcd_peer_addresses", L(peers));
    cfg.SetMerge("master_number", n);
    cfg.SetMerge("node_ordinal", self);
  };
  Case cases[] = {
      {"route to the other master picks its preferred source",
       [&](World& w, config::Config& c) {
         // Both addresses are /24 and share the key 1104, so the sort key cannot tell them apart;
         // the route's preferred source settles it.
         w.addrs["eth0"] = {N("10.0.0.5", 24), N("10.0.0.6", 24)};
         w.routes = {w.Route("10.0.0.0", 24, 2, "10.0.0.6")};
         master(c, {"10.0.0.10", "self"}, 2, 1);
       },
       "10.0.0.6"},
      {"preferred source filtered out: the interface's candidates are sorted",
       [&](World& w, config::Config& c) {
         w.addrs["eth0"] = {N("10.0.0.5", 24), N("10.0.0.6", 32), N("10.0.0.7", 24)};
         w.routes = {w.Route("10.0.0.0", 24, 2, "10.0.0.7")};
         c.SetMerge("node_address_ip_discovery.filters.ip_regexp_exclude", L({"^10\\.0\\.0\\.7$"}));
         master(c, {"10.0.0.10", "self"}, 2, 1);
       },
       "10.0.0.6"},
      {"single master: the sort decides, global before loopback",
       [&](World&, config::Config& c) { master(c, {"self"}, 1, 0); }, "10.0.0.5"},
      {"link-local loses against private",
       [&](World& w, config::Config& c) {
         // The link-local /16 has key 2112 and the private /24 has 1104. Even if docker0 became a
         // candidate through the changed exclude list, its /16 would have 1112 and still lose.
         w.addrs["eth0"] = {N("169.254.10.1", 16)};
         w.addrs["eth1"] = {N("192.168.1.5", 24)};
         c.SetMerge("node_address_ip_discovery.filters.network_interface_regexp_exclude",
                    L({"^lo$"}));
         master(c, {"self"}, 1, 0);
       },
       "192.168.1.5"},
      {"node_address names a candidate: no routing question",
       [&](World& w, config::Config& c) {
         w.addrs["eth1"] = {N("192.168.1.5", 24)};
         c.SetMerge("node_address", std::string("192.168.1.5"));
         master(c, {"unresolvable.example", "self"}, 2, 1);
       },
       "192.168.1.5"},
      {"node_address is no candidate: route targets decide",
       [&](World& w, config::Config& c) {
         w.addrs["eth1"] = {N("192.168.1.5", 24)};
         w.routes = {w.Route(nullptr, 0, 4)};
         c.SetMerge("node_address", std::string("192.168.1.99"));
         master(c, {"10.9.9.9", "self"}, 2, 1);
       },
       "192.168.1.5"},
      {"node_address as a host name",
       [&](World& w, config::Config& c) {
         w.addrs["eth1"] = {N("192.168.1.5", 24)};
         w.dns["me.example"] = {"192.168.1.5"};
         c.SetMerge("node_address", std::string("me.example"));
         master(c, {"self"}, 1, 0);
       },
       "192.168.1.5"},
      {"unresolvable node_address with two candidates fails",
       [&](World&, config::Config& c) {
         c.SetMerge("node_address", std::string("nowhere.example"));
         master(c, {"self"}, 1, 0);
       },
       "node_address_ip: error resolving node_address \"nowhere.example\": \"lookup "
       "nowhere.example: no such host\"",
       true},
      {"one candidate: node_address is never looked at",
       [&](World&, config::Config& c) {
         c.SetMerge("node_address", std::string("nowhere.example"));
         c.SetMerge("node_address_ip_discovery.filters.network_interface_regexp_include",
                    L({"^eth"}));
       },
       "10.0.0.5"},
      {"master at position 1 of three: targets 0 and 2",
       [&](World& w, config::Config& c) {
         w.addrs["eth1"] = {N("192.168.1.5", 24)};
         w.routes = {w.Route("10.0.0.0", 24, 2), w.Route("192.168.1.0", 24, 4)};
         master(c, {"192.168.1.20", "self", "192.168.1.30", "10.0.0.40"}, 3, 1);
       },
       "192.168.1.5"},
      {"unresolvable route_to_include fails the run",
       [&](World& w, config::Config& c) {
         w.routes = {w.Route(nullptr, 0, 2)};
         c.SetMerge("node_address_ip_discovery.filters.route_to_include",
                    L({"10.0.0.1", "bad.example"}));
       },
       "node_address_ip disovery: could not resolve some of the addresses to route to: lookup "
       "bad.example: no such host",
       true},
      {"route_to_include keeps the addresses of the routed interface",
       [&](World& w, config::Config& c) {
         w.addrs["eth1"] = {N("192.168.1.5", 24)};
         w.routes = {w.Route("192.168.0.0", 16, 4), w.Route(nullptr, 0, 2)};
         c.SetMerge("node_address_ip_discovery.filters.route_to_include", L({"192.168.7.7"}));
       },
       "192.168.1.5"},
      {"include subnet",
       [&](World& w, config::Config& c) {
         w.addrs["eth0"] = {N("192.168.1.5", 24), N("10.1.2.3", 24)};
         c.SetMerge("node_address_ip_discovery.filters.ip_subnet_include", L({"10.0.0.0/8"}));
       },
       "10.1.2.3"},
      {"no candidate: empty",
       [&](World&, config::Config& c) {
         // Excluding every IPv4 address is not an error: the run succeeds and replaces the earlier
         // value with an empty one.
         c.SetMerge("node_address_ip_discovery.filters.ip_subnet_exclude", L({"0.0.0.0/0"}));
       },
       ""},
      {"bad subnet",
       [&](World&, config::Config& c) {
         c.SetMerge("node_address_ip_discovery.filters.ip_subnet_exclude", L({"10.0.0.0/40"}));
       },
       "invalid CIDR address: 10.0.0.0/40", true},
  };
  for (auto& c : cases) {
    World w;
    config::Config cfg;
    Defaults(cfg);
    // The old value shows whether the run wrote: a failed run must leave "stale" in place, a
    // successful one must replace it.
    cfg.SetMerge("node_address_ip", std::string("stale"));
    c.setup(w, cfg);
    Error err = w.Run(cfg);
    if (c.error) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
      EXPECT_EQ(cfg.GetString("node_address_ip"), "stale") << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(cfg.GetString("node_address_ip"), c.want) << c.name;
    }
  }
}

// Keys are compared as text, so the number is padded to three digits: unpadded, "196" for a /32
// would sort after "1104" for a /24. "z" sorts after every digit, and IPv6 gets it even for
// link-local.
TEST(Discovery, SortKeys) {
  EXPECT_EQ(ipSortFunc(N("10.0.0.5", 32)), "1096");
  EXPECT_EQ(ipSortFunc(N("10.0.0.5", 24)), "1104");
  EXPECT_EQ(ipSortFunc(N("169.254.1.1", 16)), "2112");
  EXPECT_EQ(ipSortFunc(N("127.0.0.1", 8)), "3120");
  EXPECT_EQ(ipSortFunc(N("224.0.0.1", 4)), "z");
  EXPECT_EQ(ipSortFunc(N("fe80::1", 64)), "z");
}

TEST(Discovery, EndToEndInANamespace) {
  testing::NetNS ns("nodeaddr");
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  std::string out;
  // Order matters: the kernel takes a route with a src only once that address is on the host and
  // the device is up. Both veth ends are brought up because one end has no carrier while the other
  // is down.
  for (const char* cmd : {"link add eth0 type veth peer name peer0",
                          "addr add 10.0.0.5/24 dev eth0", "link set eth0 up", "link set peer0 up",
                          "link add docker0 type bridge", "addr add 172.17.0.1/16 dev docker0",
                          "link set docker0 up", "route add 10.0.0.10/32 dev eth0 src 10.0.0.5"}) {
    ASSERT_TRUE(ns.Ip(cmd, &out)) << cmd << ": " << out;
  }
  config::Config cfg;
  Defaults(cfg);
  cfg.SetMerge("is_master", true);
  cfg.SetMerge("etcd_peer_addresses", L({"10.0.0.10", "10.0.0.5"}));
  cfg.SetMerge("master_number", 2);
  cfg.SetMerge("node_ordinal", 1);
  // Starts as an error so that a callback that never ran cannot pass for success.
  Error err = Error::New("not run");
  ASSERT_TRUE(ns.Run([&] { err = DiscoverNodeAddressIP(cfg); }));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.GetString("node_address_ip"), "10.0.0.5");
}

// A node whose only address carries a label, and masters reached through a policy-routed
// table (the main table has no route to them, as on hosts whose overlay uses a table of its own).
TEST(Discovery, LabelledAddressAndPolicyRoutedMasters) {
  testing::NetNS ns("nodeaddr-rules");
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  std::string out;
  for (const char* cmd :
       {"link add eth0 type veth peer name peer0", "addr add 10.0.0.5/24 dev eth0 label eth0:1",
        "link set eth0 up", "link set peer0 up"}) {
    ASSERT_TRUE(ns.Ip(cmd, &out)) << cmd << ": " << out;
  }
  // No master settings, so this run asks only whether an address labelled eth0:1 still counts as
  // one of interface eth0.
  config::Config single;
  Defaults(single);
  Error err = Error::New("not run");
  ASSERT_TRUE(ns.Run([&] { err = DiscoverNodeAddressIP(single); }));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(single.GetString("node_address_ip"), "10.0.0.5");

  // A second interface with a narrower network, which the sort alone would pick; the other
  // master sits behind eth0 in table 100 only.
  for (const char* cmd :
       {"link add eth1 type veth peer name peer1", "addr add 192.168.1.5/25 dev eth1",
        "link set eth1 up", "link set peer1 up",
        "route add 10.200.0.0/16 via 10.0.0.1 dev eth0 table 100",
        "rule add pref 100 to 10.200.0.0/16 lookup 100"}) {
    ASSERT_TRUE(ns.Ip(cmd, &out)) << cmd << ": " << out;
  }
  config::Config cfg;
  Defaults(cfg);
  cfg.SetMerge("is_master", true);
  cfg.SetMerge("etcd_peer_addresses", L({"10.200.0.10", "self"}));
  cfg.SetMerge("master_number", 2);
  cfg.SetMerge("node_ordinal", 1);
  // Set again because the first run left it empty, which would hide a second run that never
  // happened.
  err = Error::New("not run");
  ASSERT_TRUE(ns.Run([&] { err = DiscoverNodeAddressIP(cfg); }));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.GetString("node_address_ip"), "10.0.0.5");
}

}  // namespace
}  // namespace tolvo::system
