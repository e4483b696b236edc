// Address helpers of utils (kept beside the routing tests, which own the namespace fixture).
#include "core/pkg/utils/network.h"

#include <gtest/gtest.h>

#include "core/pkg/utils/routing/test/netns.h"

namespace tolvo::utils {
namespace {

TEST(ParseIPv4, Table) {
  struct Case {
    const char* in;
    const char* addr;
    int prefix;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 32},
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.0.0.0/0", "10.0.0.0", 0},
      {"10.0.0.0/+8", "10.0.0.0", 8},
      {"::ffff:10.0.0.1", "10.0.0.1", 32},
      {"::ffff:10.0.0.1/24", "10.0.0.1", 24},
      {"10.0.0.0/33", "", 0},
      {"10.0.0.0/x", "", 0},
      {"10.0.0.0/", "", 0},
      {"10.0.0.0/-1", "", 0},
      {"master-1", "", 0},
      {"fe80::1", "", 0},
      {"", "", 0},
      {"10.0.0.256", "", 0},
  };
  for (const auto& c : cases) {
    auto p = ParseIPv4(c.in);
    EXPECT_EQ(p.ok, *c.addr != 0) << c.in;
    EXPECT_EQ(p.String(), c.addr) << c.in;
    EXPECT_EQ(p.prefix, c.prefix) << c.in;
  }
}

// Literals must bypass the lookup, so asked ends with the two names only. perEntry keeps one slot
// per input, taking the first IPv4 answer (fe80::1 is passed over) and leaving "" for a failure,
// while all gathers both addresses of two.example. One failure does not discard the other results.
TEST(ValidateResolveToIPv4Slice, InjectedLookup) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& host) {
    asked.push_back(host);
    LookupResult r;
    if (host == "two.example") r.addrs = {"fe80::1", "10.0.0.2", "10.0.0.3"};
    if (host == "bad.example") r.err = Error::New("lookup bad.example: no such host");
    return r;
  };
  auto r = ValidateResolveToIPv4SliceWithLookupFunction(
      {"10.0.0.1", "two.example", "bad.example", "10.9.0.0/16"}, lookup);
  EXPECT_EQ(r.perEntry, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "", "10.9.0.0"}));
  EXPECT_EQ(r.all, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.9.0.0"}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "lookup bad.example: no such host");
  EXPECT_EQ(asked, (std::vector<std::string>{"two.example", "bad.example"}));

  auto two = ValidateResolveToIPv4SliceWithLookupFunction({"a", "b"}, [](const std::string& h) {
    return LookupResult{{}, Error::New("lookup " + h + ": no such host")};
  });
  // Two failures are joined into a JSON-style list; a single one, as above, keeps its plain text.
  EXPECT_EQ(two.err.Text(), "[\"lookup a: no such host\",\"lookup b: no such host\"]");
}

TEST(LookupHost, Localhost) {
  auto r = LookupHost("localhost");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.addrs.empty());
}

TEST(GetExternalIP, SkipsDownAndLoopbackInterfaces) {
  testing::NetNS ns("extip");
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  // The placeholder error shows whether the lambda assigned a result.
  Result<std::string> none = Fail(Error::New("not run"));
  ASSERT_TRUE(ns.Run([&] { none = GetExternalIP(); }));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not found an ipv4 address");
  std::string out;
  // down0 has an address but is not set up, so it must be passed over; on up1 the address added
  // first is expected.
  for (const char* cmd :
       {"link add down0 type veth peer name down0p", "addr add 10.0.0.9/24 dev down0",
        "link add up1 type veth peer name up1p", "addr add 172.16.0.1/32 dev up1",
        "addr add 10.0.1.7/24 dev up1", "link set up1 up", "link set up1p up"}) {
    ASSERT_TRUE(ns.Ip(cmd, &out)) << cmd << ": " << out;
  }
  Result<std::string> ip = Fail(Error::New("not run"));
  ASSERT_TRUE(ns.Run([&] { ip = GetExternalIP(); }));
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "172.16.0.1");
}

}  // namespace
}  // namespace tolvo::utils
