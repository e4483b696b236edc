/*
 * Checks route choice at three levels: hand-built routes and rules given to NewFromParts, netlink
 * dumps assembled byte by byte for the parsers, and answers compared with `ip route get` inside
 * network namespaces. V, N and R build the inputs, Fixture supplies the interfaces and addresses
 * that the tables rely on, and Msg with RuleMsg writes the dumps. In the kernel tests the links,
 * addresses, routes and rules must be in place before New() takes its snapshot, because later
 * lookups are answered from that snapshot and not from the kernel.
 */
#include "core/pkg/utils/routing/routing.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "core/pkg/utils/routing/test/netns.h"
#include "testing/wait/wait.h"

namespace tolvo::routing {
namespace {

// Dereferences the parse result unchecked, so it takes only literals that are valid addresses.
IP V(const char* s) { return *ParseIP(s); }
IPNet N(const char* ip, int len) { return IPNet::FromPrefix(V(ip), len); }

// A route without dst is a default route, and a null gw or src leaves that field empty. Table and
// Type keep the defaults of rtInfo, so cases about another table or type set them afterwards.
rtInfo R(std::optional<IPNet> dst, uint32_t oif, uint32_t prio, const char* gw = nullptr,
         const char* src = nullptr) {
  rtInfo r;
  r.Dst = std::move(dst);
  r.OutputIface = oif;
  r.Priority = prio;
  if (gw) r.Gateway = V(gw);
  if (src) r.PrefSrc = V(src);
  r.Family = 2;
  return r;
}

RouterPtr Fixture(std::vector<rtInfo> routes) {
  std::vector<Interface> ifaces = {{1, "lo", {}, IFF_UP | IFF_LOOPBACK, 65536},
                                   {2, "eth0", {2, 0, 0, 0, 0, 5}, IFF_UP, 1500},
                                   {3, "eth1", {2, 0, 0, 0, 0, 6}, IFF_UP, 1500}};
  std::map<int, std::vector<IPNet>> addrs = {
      {1, {N("127.0.0.1", 8), N("::1", 128)}},
      {2, {N("fe80::5", 64), N("10.0.0.5", 24), N("10.0.0.6", 24)}},
      {3, {N("192.168.1.5", 24)}},
  };
  return NewFromParts(std::move(routes), ifaces, addrs);
}

// Each case routes one destination through a fresh fixture. A null iface expects an error, while
// an empty iface expects success without a known interface, as in the last case, where index 9 is
// not in the list and the gateway is still reported.
TEST(Route, ChoiceTable) {
  struct Case {
    const char* name;
    std::vector<rtInfo> routes;
    const char* dst;
    const char* iface;  // nullptr: error expected
    const char* gw;
    const char* src;
  };
  // The metrics are 100 against 0 here; the second case turns this round (default 0, /24 50) to
  // show that prefix length decides before the metric.
  auto dflt = R(std::nullopt, 3, 100, "192.168.1.1");
  auto conn = R(N("10.0.0.0", 24), 2, 0, nullptr, "10.0.0.6");
  Case cases[] = {
      {"inside the /24", {dflt, conn}, "10.0.0.77", "eth0", "", "10.0.0.6"},
      {"inside the /24, default first",
       {R(std::nullopt, 3, 0, "192.168.1.1"), R(N("10.0.0.0", 24), 2, 50, nullptr, "10.0.0.6")},
       "10.0.0.77",
       "eth0",
       "",
       "10.0.0.6"},
      {"outside: default route", {dflt, conn}, "8.8.8.8", "eth1", "192.168.1.1", "192.168.1.5"},
      {"longest prefix beats lower metric",
       {R(N("10.1.2.0", 24), 2, 10, "10.0.0.1", "10.0.0.6"),
        R(N("10.1.0.0", 16), 3, 20, "192.168.1.1")},
       "10.1.2.3",
       "eth0",
       "10.0.0.1",
       "10.0.0.6"},
      {"shorter prefix when the longer does not match",
       {R(N("10.1.2.0", 24), 2, 10, "10.0.0.1", "10.0.0.6"),
        R(N("10.1.0.0", 16), 3, 20, "192.168.1.1")},
       "10.1.9.9",
       "eth1",
       "192.168.1.1",
       "192.168.1.5"},
      {"two defaults: lower metric",
       {R(std::nullopt, 3, 200, "192.168.1.1"), R(std::nullopt, 2, 100, "10.0.0.1")},
       "1.2.3.4",
       "eth0",
       "10.0.0.1",
       "10.0.0.5"},
      {"equal prefix: lower metric",
       {R(N("10.9.0.0", 16), 3, 30), R(N("10.9.0.0", 16), 2, 10)},
       "10.9.1.1",
       "eth0",
       "",
       "10.0.0.5"},
      {"no route", {conn}, "8.8.8.8", nullptr, "", ""},
      {"unreachable route answers no route",
       {dflt,
        [] {
          // The /16 is longer than the default route and wins, so its type ends the search with an
          // error; falling back to dflt would give eth1.
          auto r = R(N("10.7.0.0", 16), 0, 0);
          r.Type = RTN_UNREACHABLE;
          return r;
        }()},
       "10.7.1.1",
       nullptr,
       "",
       ""},
      {"local table first",
       {R(N("10.0.0.0", 8), 3, 0),
        [] {
          auto r = R(N("10.0.0.5", 32), 2, 0, nullptr, "10.0.0.5");
          r.Table = RT_TABLE_LOCAL;
          r.Type = RTN_LOCAL;
          return r;
        }()},
       "10.0.0.5",
       "eth0",
       "",
       "10.0.0.5"},
      {"policy tables are not consulted",
       {dflt,
        [] {
          // The fixture passes no rules of its own, so nothing leads to table 100 and the address
          // falls to the default route although this /16 covers it.
          auto r = R(N("10.5.0.0", 16), 2, 0);
          r.Table = 100;
          return r;
        }()},
       "10.5.0.1",
       "eth1",
       "192.168.1.1",
       "192.168.1.5"},
      {"source-limited route never matches without a source",
       {dflt,
        [] {
          // Route() has no source address to test against Src, so this /16 is left out and the
          // default route answers.
          auto r = R(N("10.6.0.0", 16), 2, 0);
          r.Src = N("10.0.0.0", 24);
          return r;
        }()},
       "10.6.0.1",
       "eth1",
       "192.168.1.1",
       "192.168.1.5"},
      {"unknown output interface",
       {R(std::nullopt, 9, 0, "10.0.0.1")},
       "1.1.1.1",
       "",
       "10.0.0.1",
       ""},
  };
  for (const auto& c : cases) {
    auto r = Fixture(c.routes)->Route(V(c.dst));
    if (c.iface == nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), std::string("no route found for ") + c.dst) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->iface ? r->iface->name : "", c.iface) << c.name;
    EXPECT_EQ(r->gateway.empty() ? "" : IPString(r->gateway), c.gw) << c.name;
    EXPECT_EQ(r->preferredSrc.empty() ? "" : IPString(r->preferredSrc), c.src) << c.name;
  }
}

TEST(Route, AddressForms) {
  auto router = Fixture({R(std::nullopt, 2, 0, "10.0.0.1")});
  auto bad = router->Route(IP{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "IP length is not 4 or 16");
  // An IPv4 address in 16-byte form is looked up among the IPv6 routes (none here).
  IP mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9};
  EXPECT_FALSE(router->Route(mapped));
  // RouteWithSrc: a source-limited route applies to its sources; input interface by MAC.
  rtInfo limited = R(N("10.6.0.0", 16), 3, 0);
  limited.Src = N("10.0.0.0", 24);
  rtInfo from_eth0 = R(N("10.8.0.0", 16), 3, 0);
  // Index 2 is eth0, whose MAC ends in 5. With that MAC the route applies and leads to eth1;
  // without one the default route through eth0 answers.
  from_eth0.InputIface = 2;
  auto r2 = Fixture({R(std::nullopt, 2, 0, "10.0.0.1"), limited, from_eth0});
  auto via = r2->RouteWithSrc({}, V("10.0.0.9"), V("10.6.0.1"));
  ASSERT_TRUE(via);
  EXPECT_EQ(via->iface->name, "eth1");
  EXPECT_EQ(r2->RouteWithSrc({2, 0, 0, 0, 0, 5}, {}, V("10.8.0.1"))->iface->name, "eth1");
  EXPECT_EQ(r2->RouteWithSrc({}, {}, V("10.8.0.1"))->iface->name, "eth0");
  EXPECT_NE(r2->String().find("ROUTER\n--- V4 ---\n&{Src:<nil> Dst:<nil> Gateway:10.0.0.1"),
            std::string::npos)
      << r2->String();
}

TEST(IPNet, PrefixAndContains) {
  EXPECT_EQ(N("10.0.0.0", 8).PrefixLen(), 8);
  IPNet odd{V("10.0.0.0"), {255, 0, 255, 0}};
  EXPECT_EQ(odd.PrefixLen(), -1);
  EXPECT_TRUE(N("10.0.0.0", 8).Contains(V("10.200.0.1")));
  EXPECT_FALSE(N("10.0.0.0", 8).Contains(V("11.0.0.1")));
  EXPECT_FALSE(N("10.0.0.0", 8).Contains({}));
  EXPECT_EQ(N("10.0.0.5", 24).String(), "10.0.0.5/24");
}

// Builds netlink messages for the parser tests.
struct Msg {
  // Messages are appended back to back, so several calls make up one dump in the order of the
  // calls.
  std::string data;
  // Appends each (type, payload) as an aligned route attribute.
  static void AppendAttrs(std::string& body,
                          const std::vector<std::pair<uint16_t, std::string>>& attrs) {
    for (auto& [t, v] : attrs) {
      // rta_len counts the 4-byte header and the payload but not the padding: the one-byte value
      // "x" gets length 5 and takes up 8 bytes. The reader must round up to find the next
      // attribute.
      rtattr a{static_cast<unsigned short>(RTA_LENGTH(v.size())), t};
      std::string raw(RTA_SPACE(v.size()), '\0');
      std::memcpy(raw.data(), &a, sizeof a);
      std::memcpy(raw.data() + RTA_LENGTH(0), v.data(), v.size());
      body += raw;
    }
  }
  void Route(uint8_t family, uint8_t dst_len, std::vector<std::pair<uint16_t, std::string>> attrs,
             uint16_t type = RTM_NEWROUTE) {
    std::string body(NLMSG_ALIGN(sizeof(rtmsg)), '\0');
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_dst_len = dst_len;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_type = RTN_UNICAST;
    std::memcpy(body.data(), &rt, sizeof rt);
    AppendAttrs(body, attrs);
    Header(type, body);
  }
  void Header(uint16_t type, const std::string& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    std::string raw(NLMSG_SPACE(body.size()), '\0');
    std::memcpy(raw.data(), &h, sizeof h);
    std::memcpy(raw.data() + NLMSG_HDRLEN, body.data(), body.size());
    data += raw;
  }
};

// Netlink integers travel in host byte order, so the bytes are copied as they lie in memory.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
std::string B(const IP& ip) { return std::string(ip.begin(), ip.end()); }

TEST(Parse, SyntheticDump) {
  // Of the five messages built with Route two must come out: the first, whose unknown attribute 99
  // is ignored, and the IPv6 default route.
  Msg m;
  m.Route(AF_INET, 24,
          {{RTA_DST, B(V("10.1.2.0"))},
           {RTA_OIF, U32(2)},
           {RTA_PRIORITY, U32(10)},
           {RTA_PREFSRC, B(V("10.0.0.6"))},
           {RTA_GATEWAY, B(V("10.0.0.1"))},
           {99, "junk"}});
  m.Route(AF_INET6, 0, {{RTA_OIF, U32(3)}, {RTA_GATEWAY, B(V("fe80::1"))}});
  m.Route(7, 0, {{RTA_OIF, U32(3)}});    // another family: dropped
  m.Route(AF_INET, 0, {}, RTM_NEWLINK);  // another message type: skipped
  m.Header(NLMSG_DONE, U32(0));
  m.Route(AF_INET, 0, {{RTA_OIF, U32(4)}});  // after the end: not read
  bool done = false;
  auto routes = ParseRouteDump(m.data, &done);
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_TRUE(done);
  ASSERT_EQ(routes->size(), 2u);
  const auto& a = (*routes)[0];
  EXPECT_EQ(a.Dst->String(), "10.1.2.0/24");
  EXPECT_EQ(a.OutputIface, 2u);
  EXPECT_EQ(a.Priority, 10u);
  EXPECT_EQ(IPString(a.PrefSrc), "10.0.0.6");
  EXPECT_EQ(IPString(a.Gateway), "10.0.0.1");
  // Prefix length 0 without RTA_DST gives no Dst at all instead of ::/0, the same form as the
  // default routes built by R.
  EXPECT_FALSE((*routes)[1].Dst);
  EXPECT_EQ((*routes)[1].Family, AF_INET6);

  Msg err;
  nlmsgerr e{};
  // The kernel reports a failure as a negative errno inside NLMSG_ERROR; the parser must return it
  // as an error, not as an empty list.
  e.error = -EPERM;
  err.Header(NLMSG_ERROR, std::string(reinterpret_cast<char*>(&e), sizeof e));
  EXPECT_FALSE(ParseRouteDump(err.data));
  // The first message declares 76 bytes (16 of header, 12 of rtmsg, six attributes of 8). Only its
  // first 30 are kept and the buffer ends at 60, so the declared length runs past the data.
  std::string truncated = m.data.substr(0, 30);
  EXPECT_FALSE(ParseRouteDump(truncated + std::string(30, '\xff')));
}

TEST(RouterHelper, CachesAddressListsAndSkipsEmptyNames) {
  int calls = 0;
  RouterHelper h;
  h.WithMocks(Fixture({R(std::nullopt, 2, 0, "10.0.0.1")}),
              [&](const Interface&) -> Result<std::vector<IPNet>> {
                ++calls;
                // The first call fails on purpose: an error must not be cached, so the second
                // lookup asks again and succeeds, and the third is served from the cache. Hence
                // calls ends at 2.
                if (calls == 1) return Fail(Error::New("try again"));
                return std::vector<IPNet>{N("10.0.0.5", 24)};
              });
  Interface nameless{7, "", {}, 0, 0};
  EXPECT_TRUE(h.AddrsUnicastIPv4ByIface(&nameless)->empty());
  EXPECT_TRUE(h.AddrsUnicastIPv4ByIface(nullptr)->empty());
  EXPECT_EQ(calls, 0);
  Interface eth0{2, "eth0", {}, 0, 0};
  EXPECT_FALSE(h.AddrsUnicastIPv4ByIface(&eth0));
  EXPECT_EQ(h.AddrsUnicastIPv4ByIface(&eth0)->size(), 1u);
  EXPECT_EQ(h.AddrsUnicastIPv4ByIface(&eth0)->size(), 1u);
  EXPECT_EQ(calls, 2);
  auto r = h.Route(V("1.2.3.4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iface->name, "eth0");
}

// The kernel's own answers in a namespace with overlapping routes.
TEST(Kernel, AgreesWithTheKernelOnOverlappingRoutes) {
  testing::NetNS ns("route");
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  std::string out;
  ASSERT_TRUE(ns.Ip("link add eth0 type veth peer name peer0", &out)) << out;
  ASSERT_TRUE(ns.Ip("link add eth1 type veth peer name peer1", &out)) << out;
  // The setup makes routes compete: a /24 inside a /16, two default routes with metrics 100 and
  // 200, an unreachable /16 and a route in table 100 that no rule names. Links and addresses come
  // before the routes, since the kernel refuses a gateway it cannot reach.
  for (const char* cmd :
       {"addr add 10.0.0.5/24 dev eth0", "addr add 10.0.0.6/24 dev eth0",
        "addr add 192.168.1.5/24 dev eth1", "link set eth0 up", "link set peer0 up",
        "link set eth1 up", "link set peer1 up",
        "route add 10.1.2.0/24 via 10.0.0.1 dev eth0 metric 10 src 10.0.0.6",
        "route add 10.1.0.0/16 via 192.168.1.1 dev eth1 metric 20",
        "route add default via 192.168.1.1 dev eth1 metric 100",
        "route add default via 10.0.0.1 dev eth0 metric 200", "route add unreachable 10.9.0.0/16",
        "route add 10.5.0.0/16 via 10.0.0.1 table 100"}) {
    ASSERT_TRUE(ns.Ip(cmd, &out)) << cmd << ": " << out;
  }
  // The kernel keeps adding IPv6 routes of its own for a while after links come up (multicast
  // and link-local routes once it sees the carrier, local routes once duplicate address
  // detection ends). Compare with a snapshot taken while the kernel's tables held still: the
  // same listing before and after it.
  auto kernel_routes = [&] {
    std::string v4, v6;
    EXPECT_TRUE(ns.Ip("-4 -j route show table all", &v4)) << v4;
    EXPECT_TRUE(ns.Ip("-6 -j route show table all", &v6)) << v6;
    return std::pair{nlohmann::json::parse(v4), nlohmann::json::parse(v6)};
  };
  Result<RouterPtr> router = Fail(Error::New("not run"));
  std::pair<nlohmann::json, nlohmann::json> listed;
  // The two listings enclose New(), so equality means that the snapshot was taken between
  // identical states. Otherwise the whole sequence runs again; listed keeps the last listing for
  // the counts below.
  ASSERT_TRUE(testwait::WaitUntil([&] {
    auto before = kernel_routes();
    if (!ns.Run([&] { router = New(); })) return false;
    listed = kernel_routes();
    return before == listed;
  })) << "the kernel's routes did not hold still";
  ASSERT_TRUE(router) << router.error().Text();

  for (const char* dst :
       {"10.1.2.3", "10.1.9.9", "10.0.0.77", "8.8.8.8", "10.5.0.1", "192.168.1.77"}) {
    ASSERT_TRUE(ns.Ip(std::string("-j route get ") + dst, &out)) << out;
    auto kernel = nlohmann::json::parse(out)[0];
    auto ours = (*router)->Route(V(dst));
    ASSERT_TRUE(ours) << dst << ": " << ours.error().Text();
    // ip leaves out a key that does not apply, such as the gateway of a connected route; value()
    // then gives the empty string used on our side.
    EXPECT_EQ(ours->iface ? ours->iface->name : "", kernel.value("dev", "")) << dst;
    EXPECT_EQ(ours->gateway.empty() ? "" : IPString(ours->gateway), kernel.value("gateway", ""))
        << dst;
    EXPECT_EQ(IPString(ours->preferredSrc), kernel.value("prefsrc", "")) << dst;
  }
  // For an unreachable route ip fails, so the exit code is the kernel's answer and the router must
  // refuse as well, without trying the default routes.
  int rc = 0;
  testing::RunCommand("ip -n " + ns.name() + " route get 10.9.1.1", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_FALSE((*router)->Route(V("10.9.1.1")));

  // The snapshot holds every route the kernel listed, of every table.
  const size_t v4 = listed.first.size();
  const size_t v6 = listed.second.size();
  std::string dump = (*router)->String();
  auto v6_at = dump.find("--- V6 ---");
  // Each route of the dump starts a line with "&{", so counting the newline plus those two bytes
  // between two offsets counts routes. The V6 heading divides the dump, and the two sections are
  // compared with the two listings.
  auto count = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t p = dump.find("\n&{", from); p != std::string::npos && p < to;
         p = dump.find("\n&{", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(0, v6_at), v4);
  EXPECT_EQ(count(v6_at, dump.size()), v6);
}

// Builds a rule message for the parser tests.
void RuleMsg(Msg& m, uint8_t family, uint8_t action, uint32_t flags,
             std::vector<std::pair<uint16_t, std::string>> attrs, uint8_t dst_len = 0) {
  std::string body(NLMSG_ALIGN(sizeof(fib_rule_hdr)), '\0');
  fib_rule_hdr h{};
  h.family = family;
  h.action = action;
  h.flags = flags;
  h.dst_len = dst_len;
  // The table field of the header is one byte wide, so a table such as 51820 has to come from
  // FRA_TABLE, which takes precedence: the first rule below says main here and must print as
  // lookup 255.
  h.table = RT_TABLE_MAIN;
  std::memcpy(body.data(), &h, sizeof h);
  Msg::AppendAttrs(body, attrs);
  m.Header(RTM_NEWRULE, body);
}

TEST(Parse, RuleDump) {
  Msg m;
  RuleMsg(m, AF_INET, FR_ACT_TO_TBL, 0, {{FRA_TABLE, U32(255)}});  // priority 0: no attribute
  // FRA_FWMARK without FRA_FWMASK must mean a full mask, printed as 4294967295. The destination
  // needs both the attribute and dst_len, here 16.
  RuleMsg(m, AF_INET, FR_ACT_TO_TBL, FIB_RULE_INVERT,
          {{FRA_PRIORITY, U32(100)},
           {FRA_FWMARK, U32(51820)},
           {FRA_TABLE, U32(51820)},
           {FRA_DST, B(V("10.8.0.0"))}},
          16);
  // The interface name travels with its terminating NUL, which must not end up in the text. A
  // suppress_prefixlength of 0 is a real setting and is printed, unlike one that is absent.
  RuleMsg(m, AF_INET, FR_ACT_TO_TBL, 0,
          {{FRA_PRIORITY, U32(200)},
           {FRA_TABLE, U32(254)},
           {FRA_SUPPRESS_PREFIXLEN, U32(0)},
           {FRA_IIFNAME, std::string("lo\0", 3)}});
  RuleMsg(m, AF_INET6, FR_ACT_GOTO, 0,
          {{FRA_PRIORITY, U32(300)},
           {FRA_GOTO, U32(400)},
           {FRA_FWMARK, U32(1)},
           {FRA_FWMASK, U32(0xff)}});
  // The rule is kept but flagged through other_selector, since dropping the selector silently
  // would turn it into a rule for every packet.
  RuleMsg(m, AF_INET, FR_ACT_TO_TBL, 0,
          {{FRA_PRIORITY, U32(500)}, {99, "x"}});  // a selector we do not know
  RuleMsg(m, 7, FR_ACT_TO_TBL, 0, {});             // another family: dropped
  m.Header(NLMSG_DONE, U32(0));
  bool done = false;
  auto rules = ParseRuleDump(m.data, &done);
  ASSERT_TRUE(rules) << rules.error().Text();
  EXPECT_TRUE(done);
  ASSERT_EQ(rules->size(), 5u);
  EXPECT_EQ((*rules)[0].String(), "0: from all lookup 255");
  EXPECT_EQ((*rules)[1].String(),
            "100: not from all to 10.8.0.0/16 fwmark 51820/4294967295 lookup 51820");
  EXPECT_EQ((*rules)[2].String(), "200: from all iif lo lookup 254 suppress_prefixlength 0");
  EXPECT_EQ((*rules)[3].String(), "300: from all fwmark 1/255 goto 400");
  EXPECT_EQ((*rules)[3].family, AF_INET6);
  EXPECT_TRUE((*rules)[4].other_selector);

  // Hostile dumps: truncated headers and attributes are errors, never reads past the end.
  Msg short_hdr;
  short_hdr.Header(RTM_NEWRULE, std::string(4, '\0'));
  EXPECT_FALSE(ParseRuleDump(short_hdr.data));
  Msg bad_attr;
  std::string body(NLMSG_ALIGN(sizeof(fib_rule_hdr)), '\0');
  body[0] = AF_INET;
  // Claims 200 bytes where 8 are left in the message.
  rtattr a{200, FRA_TABLE};
  body.append(reinterpret_cast<char*>(&a), sizeof a);
  body += U32(7);
  bad_attr.Header(RTM_NEWRULE, body);
  EXPECT_FALSE(ParseRuleDump(bad_attr.data));
  // The first message declares 36 bytes and the buffer holds 40, so its length passes; the
  // attribute length, now 0xffff, does not fit the 8 bytes that remain.
  EXPECT_FALSE(ParseRuleDump(m.data.substr(0, 20) + std::string(20, '\xff')));
}

TEST(Route, PolicyRuleTable) {
  auto in_table = [](rtInfo r, uint32_t table, uint8_t type = RTN_UNICAST) {
    r.Table = table;
    r.Type = type;
    return r;
  };
  auto rule = [](uint32_t prio, uint8_t action, uint32_t table) {
    Rule r;
    r.family = AF_INET;
    r.priority = prio;
    r.action = action;
    r.table = table;
    return r;
  };
  std::vector<rtInfo> routes = {
      R(std::nullopt, 3, 0, "192.168.1.1"),                   // main: default via eth1
      R(N("192.168.1.0", 24), 3, 0, nullptr, "192.168.1.5"),  // main: connected
      in_table(R(std::nullopt, 2, 0, "10.0.0.1"), 100),       // 100: default via eth0
      in_table(R(N("10.50.0.0", 16), 0, 0), 100, RTN_THROW),
  };
  // The additions below are appended after the defaults and out of order, so the expected results
  // hold only if the router goes by priority and not by position.
  std::vector<Rule> rules = Rule::Defaults(AF_INET);
  // A VPN's pair of rules: main without its default route, then every unmarked packet to the
  // tunnel's table ("not" inverts the whole selection).
  Rule marked = rule(90, FR_ACT_TO_TBL, 100);
  // Inverted, mark 1 under a full mask matches packets whose mark is not 1. The packets here carry
  // none, so the rule sends them to table 100.
  marked.invert = true;
  marked.mark = 1;
  marked.mark_mask = 0xffffffff;
  rules.push_back(marked);
  Rule suppressed = rule(80, FR_ACT_TO_TBL, 254);  // main without its default route
  // 0 discards a result of prefix length 0, the default route, and the walk goes on to priority
  // 90; the connected /24 is longer and stands.
  suppressed.suppress_prefixlen = 0;
  rules.push_back(suppressed);
  Rule jump = rule(70, FR_ACT_GOTO, 0);
  jump.dst = N("10.60.0.0", 16);
  // Jumps from 70 over 80 and 90, so main is read without suppression and its default through eth1
  // may answer.
  jump.goto_priority = 32766;  // straight to main
  rules.push_back(jump);
  Rule stray_goto = rule(71, FR_ACT_GOTO, 0);  // names no rule: passed over
  stray_goto.goto_priority = 12345;
  rules.push_back(stray_goto);
  Rule other_user = rule(60, FR_ACT_PROHIBIT, 0);
  // The range starts one above the current user, so the rule must not match. If it did, its
  // prohibit at priority 60 would refuse the cases that expect a route.
  other_user.uid_range.emplace(getuid() + 1, getuid() + 100);
  rules.push_back(other_user);
  Rule from_iface = rule(61, FR_ACT_PROHIBIT, 0);  // packets forwarded from eth0 only
  from_iface.input_iface = "eth0";
  rules.push_back(from_iface);
  Rule sourced = rule(62, FR_ACT_PROHIBIT, 0);  // the packet has no source yet
  sourced.src = N("10.0.0.0", 24);
  rules.push_back(sourced);
  Rule blocked = rule(50, FR_ACT_UNREACHABLE, 0);
  blocked.dst = N("10.99.0.0", 16);
  rules.push_back(blocked);

  struct Case {
    const char* dst;
    const char* iface;  // nullptr: no route
    const char* gw;
  } cases[] = {
      {"10.1.2.3", "eth0", "10.0.0.1"},      // main's default suppressed at 80; not fwmark -> 100
      {"8.8.8.8", "eth0", "10.0.0.1"},       // the same
      {"10.50.1.1", "eth1", "192.168.1.1"},  // throw in 100: on to main, its default
      {"10.60.1.1", "eth1", "192.168.1.1"},  // goto skips the tunnel's rules
      {"192.168.1.9", "eth1", ""},           // main's connected route is not suppressed
      {"10.99.0.1", nullptr, ""},            // unreachable rule
  };
  auto router = NewFromParts(routes,
                             {{1, "lo", {}, IFF_UP | IFF_LOOPBACK, 65536},
                              {2, "eth0", {2, 0, 0, 0, 0, 5}, IFF_UP, 1500},
                              {3, "eth1", {2, 0, 0, 0, 0, 6}, IFF_UP, 1500}},
                             {}, rules);
  for (const auto& c : cases) {
    auto r = router->Route(V(c.dst));
    if (c.iface == nullptr) {
      ASSERT_FALSE(r) << c.dst;
      EXPECT_EQ(r.error().Text(), std::string("no route found for ") + c.dst);
      continue;
    }
    ASSERT_TRUE(r) << c.dst << ": " << r.error().Text();
    EXPECT_EQ(r->iface ? r->iface->name : "", c.iface) << c.dst;
    EXPECT_EQ(r->gateway.empty() ? "" : IPString(r->gateway), c.gw) << c.dst;
  }
  // A packet that came in on eth0 meets the rule for eth0.
  EXPECT_FALSE(router->RouteWithSrc({2, 0, 0, 0, 0, 5}, {}, V("8.8.8.8")));
  // No rules at all: nothing is routed, as the kernel does after `ip rule flush`.
  EXPECT_FALSE(NewFromParts(routes, {}, {}, std::vector<Rule>{})->Route(V("8.8.8.8")));
}

// The kernel's own answers (`ip route get`) in a namespace whose routes sit in several tables
// chosen by policy rules, as overlay networks and VPNs set them up.
TEST(Kernel, FollowsPolicyRulesAsTheKernelDoes) {
  testing::NetNS ns("rules");
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  std::string out;
  // Rules 180 to 186 select by tos, protocol or port, which the plain queries below do not give.
  // Rule 120 needs a mark and 130 a source, so those queries reach table 102 through rule 170
  // alone.
  for (const char* cmd : {
           "link add eth0 type veth peer name peer0",
           "link add eth1 type veth peer name peer1",
           "link add eth2 type veth peer name peer2",
           "addr add 10.0.0.5/24 dev eth0",
           "addr add 10.0.0.9/24 dev eth0 label eth0:1",
           "addr add 192.168.1.5/24 dev eth1",
           "addr add 172.16.0.5/24 dev eth2",
           "link set eth0 up",
           "link set peer0 up",
           "link set eth1 up",
           "link set peer1 up",
           "link set eth2 up",
           "link set peer2 up",
           "route add default via 192.168.1.1 dev eth1",
           "route add 10.200.0.0/16 via 10.0.0.1 dev eth0 table 100",
           "route add default via 172.16.0.1 dev eth2 table 101",
           "route add throw 10.50.0.0/16 table 101",
           "route add 10.77.0.0/16 via 172.16.0.1 dev eth2 table 102",
           "route add 10.90.0.0/16 via 172.16.0.1 dev eth2 table 102",
           "route add unreachable 10.88.0.0/16 table 103",
           "route add default via 10.0.0.1 dev eth0 table 104",
           "route add 10.66.0.0/16 via 10.0.0.1 dev eth0 table 104",
           "rule add pref 100 to 10.200.0.0/16 lookup 100",
           "rule add pref 120 fwmark 0x2 lookup 102",
           "rule add pref 130 from 10.0.0.0/24 lookup 102",
           "rule add pref 140 iif lo to 10.78.0.0/16 lookup 104",
           "rule add pref 145 iif eth1 lookup 101",
           "rule add pref 150 to 10.88.0.0/16 lookup 103",
           "rule add pref 160 to 10.90.0.0/16 goto 170",
           "rule add pref 165 to 10.90.0.0/15 prohibit",
           "rule add pref 170 to 10.90.0.0/16 lookup 102",
           "rule add pref 175 uidrange 1000-2000 to 10.79.0.0/16 lookup 101",
           "rule add pref 176 uidrange 0-0 to 10.79.0.0/16 lookup 104",
           "rule add pref 180 tos 0x10 lookup 101",
           "rule add pref 185 ipproto tcp lookup 101",
           "rule add pref 186 dport 443 lookup 101",
           "rule add pref 190 lookup 104 suppress_prefixlength 0",
           "rule add pref 200 to 10.95.0.0/16 nop",
           // A VPN's pair: main without its default route, then every unmarked packet to 101.
           "rule add pref 300 lookup main suppress_prefixlength 0",
           "rule add pref 310 not fwmark 0x1 lookup 101",
       }) {
    ASSERT_TRUE(ns.Ip(cmd, &out)) << cmd << ": " << out;
  }
  Result<RouterPtr> router = Fail(Error::New("not run"));
  // New() reads the tables of the namespace it runs in, hence the call inside Run; the lookups
  // afterwards use the snapshot and need no namespace.
  ASSERT_TRUE(ns.Run([&] { router = New(); }));
  ASSERT_TRUE(router) << router.error().Text();

  int routed = 0, refused = 0;
  for (const char* dst : {"10.200.1.1", "10.50.1.1", "10.51.1.1", "10.77.1.1", "10.78.1.1",
                          "10.79.1.1", "10.88.1.1", "10.90.1.1", "10.91.1.1", "10.66.1.1",
                          "10.95.1.1", "8.8.8.8", "10.0.0.77", "172.16.0.9", "192.168.1.77"}) {
    int rc = 0;
    out = testing::RunCommand("ip -n " + ns.name() + " -j route get " + dst, &rc);
    auto ours = (*router)->Route(V(dst));
    if (rc != 0) {
      ++refused;
      EXPECT_FALSE(ours) << dst << ": the kernel has no route, we chose "
                         << (ours->iface ? ours->iface->name : "");
      continue;
    }
    ++routed;
    auto kernel = nlohmann::json::parse(out)[0];
    ASSERT_TRUE(ours) << dst << ": " << ours.error().Text() << "\n" << (*router)->String();
    EXPECT_EQ(ours->iface ? ours->iface->name : "", kernel.value("dev", "")) << dst;
    EXPECT_EQ(ours->gateway.empty() ? "" : IPString(ours->gateway), kernel.value("gateway", ""))
        << dst;
    EXPECT_EQ(IPString(ours->preferredSrc), kernel.value("prefsrc", "")) << dst;
  }
  // Fixed totals for the 15 destinations guard against a setup in which the kernel refuses more
  // than intended and both sides merely agree on that.
  EXPECT_EQ(refused, 2);  // the unreachable route and the prohibit rule
  EXPECT_EQ(routed, 13);

  // The labelled address is listed for its interface, after the primary one.
  Result<std::vector<IPNet>> addrs = Fail(Error::New("not run"));
  // An ASSERT in this lambda returns from the lambda alone; the test then goes on with addrs still
  // holding "not run", which the assertion after the call catches.
  ASSERT_TRUE(ns.Run([&] {
    auto ifaces = Interfaces();
    ASSERT_TRUE(ifaces);
    for (const auto& i : *ifaces) {
      EXPECT_EQ(i.name.find(':'), std::string::npos) << i.name;
      if (i.name == "eth0") addrs = InterfaceAddrs(i);
    }
  }));
  ASSERT_TRUE(addrs) << addrs.error().Text();
  std::vector<std::string> v4;
  for (const auto& a : *addrs) {
    if (a.ip.size() == 4) v4.push_back(a.String());
  }
  EXPECT_EQ(v4, (std::vector<std::string>{"10.0.0.5/24", "10.0.0.9/24"}));
}

}  // namespace
}  // namespace tolvo::routing
