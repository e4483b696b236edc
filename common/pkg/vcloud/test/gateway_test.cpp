/*
 * Runs edge gateway and VDC network operations against the fake director and checks the results,
 * the requests sent, their bodies and the client's log. A test scripts replies with
 * `fake->Script`, calls the operation, then reads the journal back through `Sent`, `Posted` or
 * `Journal`. Scripted replies are used up one per request, after which the fake answers by itself,
 * so the number scripted decides how often a call has to run again. Journal and log grow until
 * cleared, so the counts and indexes in the checks depend on where the last clear stands. Waiting
 * goes through the fake sleeper, which makes the pauses exact values to compare.
 */
#include <cstdlib>

#include "common/pkg/vcloud/test/fixture.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::vcloud {
namespace {

// A rule taken out of a posted body, written alone: it declares the namespace it was sent in.
const std::string kRuleStart = "<FirewallRule xmlns=\"" + std::string(types::kXmlnsVCloud) + "\">";

using testing::fakevcd::ErrorBody;
using testing::fakevcd::Reply;

// Used both to script replies and to look up posts, so the two cannot drift apart. It is a path
// without the host, which is also how the client's log line shows the address.
constexpr const char* kConfigure = "/api/admin/edgeGateway/1/action/configureServices";

// Starts each test with the gateway "gw1" already read and an empty journal and log. Tests edit
// `gateway.record` directly to reach states that the fake's document does not have.
class GatewayTest : public VdcTest {
 protected:
  void SetUp() override {
    VdcTest::SetUp();
    // A failed ASSERT in the base set-up returns only from that function, so the failure has to be
    // asked for here before `vdc` is used.
    if (HasFatalFailure()) return;
    auto gw = vdc.FindEdgeGateway("gw1");
    ASSERT_TRUE(gw) << gw.error().Text();
    gateway = *gw;
    // Finding the gateway sends requests of its own; the clearing comes after it so that a test
    // counts from zero.
    fake->ClearJournal();
    logged.clear();
  }

  // The bodies posted to the gateway, each decoded; the raw text in `raw`.
  std::vector<types::EdgeGatewayServiceConfiguration> Posted(
      std::vector<std::string>* raw = nullptr) {
    // Covers every post since the last `ClearJournal`, not just the newest one. A test that posts
    // three times without clearing finds them at indexes 0, 1 and 2.
    std::vector<types::EdgeGatewayServiceConfiguration> out;
    for (const auto& r : fake->Sent("POST", kConfigure)) {
      EXPECT_EQ(r.headers.Get("Content-Type"),
                "application/vnd.vmware.admin.edgeGatewayServiceConfiguration+xml");
      // `rfind` with position 0 can match only at the very start, so this is a prefix test: the
      // declaration, a line break, two spaces of indentation, then the root element.
      EXPECT_EQ(
          r.body.rfind(
              std::string(lib::xmlrec::kDeclaration) + "\n  <EdgeGatewayServiceConfiguration", 0),
          0u)
          << r.body;
      types::EdgeGatewayServiceConfiguration c;
      // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
      EXPECT_FALSE(types::FromXml(r.body, c)) << r.body;
      out.push_back(c);
      if (raw) raw->push_back(r.body);
    }
    return out;
  }

  // The section of the gateway as the fake serves it.
  types::GatewayFeatures ReadSection() {
    // Decodes the fake's document afresh, so the expected values share nothing with
    // `gateway.record`, which the tests and the calls under test change. The section is returned
    // as a copy because `gw` ends with the function.
    types::EdgeGateway gw;
    EXPECT_FALSE(types::FromXml(fake->Doc("edgegateway.xml"), gw));
    return *gw.Configuration->EdgeGatewayServiceConfiguration;
  }

  // Status and code are the same for both kinds of busy answer in these tests; only the message
  // differs, and it alone decides whether a call runs again.
  static std::string Busy(const std::string& message) {
    return ErrorBody(400, "BUSY_ENTITY", message);
  }

  // The NAT rules of a body as "TYPE original:port>translated:port/protocol@interface".
  static std::vector<std::string> Rules(const types::NatService& nat, const std::string& base) {
    std::vector<std::string> out;
    for (const auto& r : nat.NatRule) {
      const auto& b = *r->GatewayNatRule;
      std::string where = b.Interface ? b.Interface->HREF : "-";
      if (where.rfind(base, 0) == 0) where = where.substr(base.size());
      out.push_back(r->RuleType + " " + b.OriginalIP + ":" + b.OriginalPort + ">" + b.TranslatedIP +
                    ":" + b.TranslatedPort + "/" + b.Protocol + "@" + where);
    }
    return out;
  }

  // The calls under test work on the record held here, and several of them do not refresh it
  // first, so an edit made by a test shows up in the next post.
  EdgeGateway gateway;
};

TEST_F(GatewayTest, FindRefreshAndUplink) {
  auto journal = fake->Journal();
  auto again = vdc.FindEdgeGateway("gw1");
  ASSERT_TRUE(again) << again.error().Text();
  journal = fake->Journal();
  // A lookup costs two requests: the list of the VDC's gateways, then the chosen gateway itself.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].path, "/api/admin/vdc/1/edgeGateways");
  EXPECT_EQ(journal[1].path, "/api/admin/edgeGateway/1") << "the later record of the name";
  EXPECT_EQ(gateway.record->Name, "gw1");
  EXPECT_EQ(gateway.UplinkHREF(), fake->Base() + "/api/admin/network/9");

  // Names are compared with case. This error differs from the one below, where the VDC has no link
  // through which to ask for gateways at all.
  EXPECT_EQ(vdc.FindEdgeGateway("GW1").error().Text(), "can't find edge gateway with name: GW1");
  // The record is copied before its links are cleared; sharing it would take the links from `vdc`
  // as well.
  Vdc bare{std::make_shared<types::Vdc>(*vdc.record), vdc.client};
  bare.record->Link.clear();
  EXPECT_EQ(bare.FindEdgeGateway("gw1").error().Text(), "can't find Edge Gateway");

  fake->ClearJournal();
  // A new gateway has a client but no address to read from, so the refresh has to fail before any
  // request, which the empty journal shows.
  EdgeGateway empty = NewEdgeGateway(vcd->client);
  EXPECT_EQ(empty.Refresh().Text(), "cannot refresh, Object is empty");
  EXPECT_TRUE(fake->Journal().empty());

  // A failed refresh keeps the record; so does an answer that does not decode.
  auto held = gateway.record;
  fake->Script("GET", "/api/admin/edgeGateway/1",
               Reply{500, {}, ErrorBody(500, "INTERNAL", "down")});
  EXPECT_EQ(gateway.Refresh().Text(), "error retreiving Edge Gateway: API Error: 500: down");
  // The answer has status 200, but the status attribute is read as an integer and "x" is none, so
  // the failure comes from decoding and not from HTTP.
  fake->Script("GET", "/api/admin/edgeGateway/1", Reply{200, {}, "<EdgeGateway status=\"x\"/>"});
  EXPECT_EQ(
      gateway.Refresh().Text(),
      "error decoding Edge Gateway response: strconv.ParseInt: parsing \"x\": invalid syntax");
  // Compares the pointers: after both failures the gateway still holds the very same record, not
  // an equal or half-decoded one.
  EXPECT_EQ(gateway.record, held);

  // No uplink: an empty address.
  for (auto& i : gateway.record->Configuration->GatewayInterfaces->GatewayInterface)
    i->InterfaceType = "internal";
  // The uplink is found by interface type, so with every interface set to "internal" nothing
  // matches.
  EXPECT_EQ(gateway.UplinkHREF(), "");
}

TEST_F(GatewayTest, AddDhcpPoolKeepsTheOtherNetworksPools) {
  types::OrgVDCNetwork net1;
  net1.HREF = fake->Base() + "/api/admin/network/1";
  net1.Name = "net1";
  net1.Type = "application/vnd.vmware.admin.network+xml";
  // The first pool leaves out both lease times to bring out the defaults; the second sets them to
  // values that must survive.
  std::vector<DhcpPool> pools = {{{"start_address", std::string("192.168.1.150")},
                                  {"end_address", std::string("192.168.1.160")}},
                                 {{"start_address", std::string("192.168.1.170")},
                                  {"end_address", std::string("192.168.1.180")},
                                  {"default_lease_time", int64_t{60}},
                                  {"max_lease_time", int64_t{120}}}};
  auto task = gateway.AddDhcpPool(net1, pools);
  ASSERT_TRUE(task) << task.error().Text();
  // The wait returns an error object that is false on success, hence EXPECT_FALSE for a task that
  // went well.
  EXPECT_FALSE(task->WaitTaskCompletion());
  // The defaults are written back into the caller's own maps, so `pools` is changed by the call.
  // The later calls with the same vector therefore already carry 3600 and 7200.
  EXPECT_EQ(std::get<int64_t>(pools[0].at("default_lease_time")), 3600);
  EXPECT_EQ(std::get<int64_t>(pools[0].at("max_lease_time")), 7200);

  std::vector<std::string> raw;
  auto posted = Posted(&raw);
  ASSERT_EQ(posted.size(), 1u);
  const auto& sent = posted[0];
  EXPECT_EQ(sent.Xmlns, types::kXmlnsVCloud);
  EXPECT_FALSE(sent.FirewallService || sent.NatService || sent.GatewayIpsecVpnService)
      << "DHCP only";
  ASSERT_TRUE(sent.GatewayDhcpService);
  EXPECT_TRUE(sent.GatewayDhcpService->IsEnabled);
  // The other network's pool first, as read; then the new pools in order.
  const types::GatewayFeatures section_read = ReadSection();
  const auto& read = section_read.GatewayDhcpService->Pool;
  // One pool kept plus two new ones. The pool read at index 0 does not come back, since the pools
  // given for a network replace the ones it had; `read[1]` belongs to another network and is kept.
  ASSERT_EQ(sent.GatewayDhcpService->Pool.size(), 3u);
  EXPECT_EQ(types::ToXml(*sent.GatewayDhcpService->Pool[0]), types::ToXml(*read[1]));
  EXPECT_EQ(types::ToXml(*sent.GatewayDhcpService->Pool[1]),
            "<Pool xmlns=\"" + std::string(types::kXmlnsVCloud) +
                "\"><IsEnabled>true</IsEnabled><Network href=\"" + net1.HREF +
                "\" "
                "name=\"net1\"></Network><DefaultLeaseTime>3600</"
                "DefaultLeaseTime><MaxLeaseTime>7200</MaxLeaseTime>"
                "<LowIpAddress>192.168.1.150</LowIpAddress><HighIpAddress>192.168.1.160</"
                "HighIpAddress></Pool>");
  EXPECT_EQ(sent.GatewayDhcpService->Pool[2]->DefaultLeaseTime, 60);
  EXPECT_EQ(sent.GatewayDhcpService->Pool[2]->MaxLeaseTime, 120);
  // The indexes count from the clearing in `SetUp`, so a log line added earlier in the call would
  // move these two.
  ASSERT_GE(logged.size(), 4u);
  EXPECT_EQ(logged[2], "[DEBUG] POSTING TO URL: " + std::string(kConfigure));
  EXPECT_EQ(logged[3].rfind("[DEBUG] XML TO SEND:\n<?xml", 0), 0u);

  // A disabled service stays disabled; a gateway without one gets an enabled one.
  auto& section = *gateway.record->Configuration->EdgeGatewayServiceConfiguration;
  // `section` refers into the held record. The edit reaches the post because this call builds on
  // the record as it stands and does not read the gateway again.
  section.GatewayDhcpService->IsEnabled = false;
  ASSERT_TRUE(gateway.AddDhcpPool(net1, pools));
  section.GatewayDhcpService = nullptr;
  ASSERT_TRUE(gateway.AddDhcpPool(net1, pools));
  posted = Posted();
  // The journal was not cleared after the first call, so index 0 is still that post and the two
  // edited cases are at 1 and 2.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_FALSE(posted[1].GatewayDhcpService->IsEnabled);
  EXPECT_TRUE(posted[2].GatewayDhcpService->IsEnabled);
  // With no service to start from there is no other network's pool to keep, so only the two new
  // ones are sent.
  EXPECT_EQ(posted[2].GatewayDhcpService->Pool.size(), 2u);

  // A description without an address is refused before anything is sent.
  std::vector<DhcpPool> bad = {{{"start_address", int64_t{1}}}};
  // The index in the message counts from 0. The address must be held as a string, so an integer is
  // refused.
  EXPECT_EQ(gateway.AddDhcpPool(net1, bad).error().Text(),
            "error reconfiguring Edge Gateway: DHCP pool 0: \"start_address\" must be an address");
  EXPECT_EQ(Posted().size(), 3u);
}

TEST_F(GatewayTest, CreateFirewallRulesRunsAgainWhileTheGatewayIsBusy) {
  // Three busy answers are queued; the fourth post gets the fake's normal answer and ends the
  // loop.
  for (int i = 0; i < 3; ++i) {
    fake->Script("POST", kConfigure,
                 Reply{400, {}, Busy("The entity gw1 is busy completing an operation.")});
  }
  auto rule = std::make_shared<types::FirewallRule>();
  rule->Description = "web";
  rule->Policy = "allow";
  rule->DestinationIP = "203.0.113.10";
  auto task = gateway.CreateFirewallRules("drop", {rule});
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(fake->Sent("POST", kConfigure).size(), 4u);
  EXPECT_EQ(fake->Sent("GET", "/api/admin/edgeGateway/1").size(), 4u) << "each run refreshes";
  // One pause of 3 seconds follows each of the three busy answers and none follows the success:
  // four posts, three sleeps.
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<lib::clock::Duration>(3, std::chrono::seconds(3))));
  auto posted = Posted();
  // Every run must send the same body, the busy ones included, so a repeated run may not add the
  // rule twice.
  for (const auto& sent : posted) {
    ASSERT_TRUE(sent.FirewallService);
    EXPECT_FALSE(sent.GatewayDhcpService || sent.NatService);
    EXPECT_TRUE(sent.FirewallService->IsEnabled);
    EXPECT_TRUE(sent.FirewallService->LogDefaultAction);
    EXPECT_EQ(sent.FirewallService->DefaultAction, "drop");
    // The given list replaces the gateway's rules. Those read from the gateway are not merged in,
    // or the count would be above 1.
    ASSERT_EQ(sent.FirewallService->FirewallRule.size(), 1u);
    EXPECT_EQ(
        types::ToXml(*sent.FirewallService->FirewallRule[0]),
        kRuleStart +
            "<IsEnabled>false</IsEnabled><MatchOnTranslate>false</MatchOnTranslate>"
            "<Description>web</Description><Policy>allow</Policy><DestinationIp>203.0.113.10</"
            "DestinationIp>"
            "<EnableLogging>false</EnableLogging></FirewallRule>");
  }

  // The other family's busy text is an ordinary failure here.
  fake->ClearJournal();
  fake->Script("POST", kConfigure,
               Reply{400, {}, Busy("The entity gw1 is busy, cannot proceed with the operation.")});
  EXPECT_EQ(gateway.CreateFirewallRules("drop", {}).error().Text(),
            "error reconfiguring Edge Gateway: API Error: 400: The entity gw1 is busy, cannot "
            "proceed with the operation.");
  EXPECT_EQ(fake->Sent("POST", kConfigure).size(), 1u);

  // The runs end after the wait limit.
  fake->ClearJournal();
  // With pauses of 3 seconds the posts fall at 0, 3, 6, 9 and 12 seconds. At 9 the limit of 10 is
  // not reached, so one more run follows; at 12 it is passed, which gives five posts. Ten replies
  // are queued so that the limit ends the loop and not a success from the fake.
  vcd->client.task_wait_limit = std::chrono::seconds(10);
  for (int i = 0; i < 10; ++i) {
    fake->Script("POST", kConfigure,
                 Reply{400, {}, Busy("The entity gw1 is busy completing an operation.")});
  }
  EXPECT_EQ(gateway.CreateFirewallRules("drop", {}).error().Text(),
            "error reconfiguring Edge Gateway: API Error: 400: The entity gw1 is busy completing "
            "an operation.: "
            "still busy after 10s");
  EXPECT_EQ(fake->Sent("POST", kConfigure).size(), 5u);
}

TEST_F(GatewayTest, AddIpsecVpnMasksTheSharedSecretInEveryOutput) {
  types::EdgeGatewayServiceConfiguration config;
  // Only the VPN service is set, so this configuration is the whole content of the post; the call
  // takes it from the caller and not from the held record.
  config.Xmlns = types::kXmlnsVCloud;
  config.GatewayIpsecVpnService = ReadSection().GatewayIpsecVpnService;
  fake->Script("GET", "/api/admin/edgeGateway/1",
               Reply{500, {}, ErrorBody(500, "INTERNAL", "down")});
  ::setenv("VCLOUD_DEBUG", "TRUE", 1);
  ::testing::internal::CaptureStdout();
  auto task = gateway.AddIpsecVPN(config);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(task) << task.error().Text();
  // The output is compared whole: with the variable set to "TRUE" no XML is printed, so that
  // spelling does not switch the debug output on. The lower-case "true" further down does.
  EXPECT_EQ(out, "error: error retreiving Edge Gateway: API Error: 500: down\n")
      << "the refresh failure is printed and the post goes on";
  std::vector<std::string> raw;
  ASSERT_EQ(Posted(&raw).size(), 1u);
  // The body has to carry the real secret, or the gateway could not use it. Masking applies to
  // what is logged and printed only.
  EXPECT_NE(raw[0].find("<SharedSecret>psk-0ffice-s3cret</SharedSecret>"), std::string::npos);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[DEBUG] ipsecVPN configuration: <?xml", 0), 0u);
  EXPECT_NE(logged[0].find("<SharedSecret>*****</SharedSecret>"), std::string::npos);
  EXPECT_EQ(logged[0].find("s3cret"), std::string::npos);

  ::setenv("VCLOUD_DEBUG", "true", 1);
  ::testing::internal::CaptureStdout();
  // The scripted failure is used up, so this refresh succeeds and the printed text starts directly
  // with the XML.
  ASSERT_TRUE(gateway.AddIpsecVPN(config));
  out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("VCLOUD_DEBUG");
  EXPECT_EQ(out.rfind("\n\nXML DEBUG:   <EdgeGatewayServiceConfiguration", 0), 0u) << out;
  EXPECT_NE(out.find("<SharedSecret>*****</SharedSecret>"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(GatewayTest, NatPortMappingsMatchExactly) {
  const std::string base = fake->Base();
  // Looks at the newest post only, since the steps share one journal. The fake's base address is
  // cut off because it is not known when the test is written.
  auto last_rules = [&] {
    auto posted = Posted();
    EXPECT_FALSE(posted.empty());
    EXPECT_FALSE(posted.back().FirewallService || posted.back().GatewayDhcpService) << "NAT only";
    return posted.empty() || !posted.back().NatService ? std::vector<std::string>{}
                                                       : Rules(*posted.back().NatService, base);
  };
  // The rules the gateway holds at the start, in their order; kept rules must stay in that order.
  const std::vector<std::string> read = {
      "DNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9",
      "SNAT 192.168.1.0/24:>203.0.113.2:/any@/api/admin/network/9"};
  // The call is stored and runs later in the loop, so building the table sends nothing.
  struct Step {
    const char* what;
    std::function<Result<Task>()> run;
    std::vector<std::string> rules;
  };
  // The steps build on one another through `gateway.record` and cannot be reordered. Starting from
  // 2 rules, the counts after the steps are 3, 3, 4, 3 and 3.
  const std::vector<Step> steps = {
      {"a new mapping goes to the end",
       [&] { return gateway.AddNATMapping("DNAT", "203.0.113.11", "192.168.1.11", "443"); },
       {read[0], read[1], "DNAT 203.0.113.11:443>192.168.1.11:443/tcp@/api/admin/network/9"}},
      {"the same mapping again is posted once, moved to the end",
       [&] {
         // An addition first removes the matching rule and then appends the new one. That keeps a
         // repeated call from making a duplicate, at the price of moving the rule to the end.
         return gateway.AddNATPortMapping("DNAT", "203.0.113.10", "80", "192.168.1.10", "8080");
       },
       {read[1], "DNAT 203.0.113.11:443>192.168.1.11:443/tcp@/api/admin/network/9",
        "DNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9"}},
      {"the other type keeps both",
       [&] {
         // The type is part of the match, so the DNAT rule with the same outside address and port
         // is left alone.
         return gateway.AddNATPortMapping("SNAT", "203.0.113.10", "80", "192.168.1.10", "8080");
       },
       {read[1], "DNAT 203.0.113.11:443>192.168.1.11:443/tcp@/api/admin/network/9",
        "DNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9",
        "SNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9"}},
      {"a removal drops every rule of the type, address and port whatever its inside",
       [&] { return gateway.RemoveNATPortMapping("DNAT", "203.0.113.10", "80", "10.0.0.1", "1"); },
       {read[1], "DNAT 203.0.113.11:443>192.168.1.11:443/tcp@/api/admin/network/9",
        "SNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9"}},
      {"a removal without a match posts every rule",
       [&] { return gateway.RemoveNATMapping("DNAT", "203.0.113.99", "192.168.1.11", "443"); },
       {read[1], "DNAT 203.0.113.11:443>192.168.1.11:443/tcp@/api/admin/network/9",
        "SNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9"}},
  };
  for (const auto& step : steps) {
    auto task = step.run();
    ASSERT_TRUE(task) << step.what << ": " << task.error().Text();
    EXPECT_EQ(last_rules(), step.rules) << step.what;
  }
  // Rules that survive a removal are logged as indented XML. `NatRule.back()` is the SNAT rule
  // added in the third step, which the last two steps both kept.
  EXPECT_NE(
      std::find(logged.begin(), logged.end(),
                "[DEBUG] KEEPING SNAT Rule: " +
                    types::ToXml(*gateway.record->Configuration->EdgeGatewayServiceConfiguration
                                      ->NatService->NatRule.back()
                                      ->GatewayNatRule,
                                 {"  ", "    ", true})),
      logged.end());

  // The same rule on another interface stays; without an uplink the new rule's interface is
  // empty, and only rules with an empty interface are removed.
  auto& ifaces = gateway.record->Configuration->GatewayInterfaces->GatewayInterface;
  // The uplink address is now empty, so the rules on network 9 no longer match by interface. The
  // removal below names an existing rule in every other respect and still keeps all three.
  ifaces[0]->InterfaceType = "internal";
  ASSERT_TRUE(gateway.RemoveNATMapping("DNAT", "203.0.113.11", "192.168.1.11", "443"));
  EXPECT_EQ(last_rules(), steps.back().rules);
  ASSERT_TRUE(gateway.AddNATMapping("DNAT", "203.0.113.12", "192.168.1.12", "22"));
  // Nothing stands after the "@", so the interface element is there with an empty address; a rule
  // without the element would end in "@-".
  EXPECT_EQ(last_rules().back(), "DNAT 203.0.113.12:22>192.168.1.12:22/tcp@");
  std::vector<std::string> raw;
  Posted(&raw);
  EXPECT_NE(raw.back().find("<Interface href=\"\"></Interface>"), std::string::npos);
  // The inside address "x" matches nothing and need not: type, outside address, port and interface
  // decide, and the interface is empty on both sides.
  ASSERT_TRUE(gateway.RemoveNATMapping("DNAT", "203.0.113.12", "x", "22"));
  EXPECT_EQ(last_rules(), steps.back().rules);

  // A gateway without a NAT service gets an enabled one with the rule.
  gateway.record->Configuration->EdgeGatewayServiceConfiguration->NatService = nullptr;
  ASSERT_TRUE(gateway.AddNATMapping("DNAT", "203.0.113.13", "192.168.1.13", "80"));
  auto posted = Posted();
  EXPECT_TRUE(posted.back().NatService->IsEnabled);
  EXPECT_EQ(posted.back().NatService->NatRule.size(), 1u);

  // A failed post is logged in detail and keeps the change in the record.
  fake->Script("POST", kConfigure,
               Reply{400, {}, Busy("The entity gw1 is busy completing an operation.")});
  // One busy answer is enough to fail. Unlike `CreateFirewallRules`, the NAT calls do not run
  // again on this text.
  EXPECT_EQ(gateway.AddNATMapping("DNAT", "203.0.113.14", "192.168.1.14", "80").error().Text(),
            "error reconfiguring Edge Gateway: API Error: 400: The entity gw1 is busy completing "
            "an operation.");
  EXPECT_EQ(logged.back().rfind("[DEBUG] Error is: &errors.errorString{", 0), 0u) << logged.back();
  EXPECT_EQ(
      gateway.record->Configuration->EdgeGatewayServiceConfiguration->NatService->NatRule.size(),
      2u);
}

TEST_F(GatewayTest, OneToOneMappingsPostTheWholeSectionAsRead) {
  auto task = gateway.Create1to1Mapping("192.168.1.30", "203.0.113.30", "node-c");
  ASSERT_TRUE(task) << task.error().Text();
  auto sent = fake->Sent("POST", kConfigure);
  ASSERT_EQ(sent.size(), 1u);
  // Decoded into the type of the gateway's own section, so that services which are not part of a
  // NAT change can be compared too.
  types::GatewayFeatures got;
  ASSERT_FALSE(types::FromXml(sent[0].body, got));
  EXPECT_EQ(got.XMLName.name, "EdgeGatewayServiceConfiguration");
  EXPECT_EQ(got.Xmlns, types::kXmlnsVCloud);
  // The second search starts one character after the first hit; a declaration repeated on a nested
  // element would be found there.
  EXPECT_EQ(sent[0].body.find("xmlns=", sent[0].body.find("xmlns=") + 1), std::string::npos)
      << "one xmlns";
  types::GatewayFeatures read = ReadSection();
  // Everything but the NAT and firewall rule lists goes back as read, the unknown service too.
  EXPECT_EQ(types::ToXml(*got.GatewayDhcpService), types::ToXml(*read.GatewayDhcpService));
  EXPECT_EQ(types::ToXml(*got.GatewayIpsecVpnService), types::ToXml(*read.GatewayIpsecVpnService));
  EXPECT_EQ(types::ToXml(*got.LoadBalancerService), types::ToXml(*read.LoadBalancerService));
  EXPECT_EQ(types::ToXml(*got.StaticRoutingService), types::ToXml(*read.StaticRoutingService));
  EXPECT_NE(sent[0].body.find("<SslVpnService>"), std::string::npos);
  EXPECT_NE(sent[0].body.find("<SharedSecret>psk-0ffice-s3cret</SharedSecret>"), std::string::npos);
  // A mapping adds two rules after those read: SNAT turns the inside address into the outside one
  // for outgoing traffic, DNAT does the reverse for incoming traffic.
  EXPECT_EQ(Rules(*got.NatService, fake->Base()),
            (std::vector<std::string>{
                "DNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9",
                "SNAT 192.168.1.0/24:>203.0.113.2:/any@/api/admin/network/9",
                "SNAT 192.168.1.30:>203.0.113.30:/any@/api/admin/network/9",
                "DNAT 203.0.113.30:any>192.168.1.30:any/any@/api/admin/network/9"}));
  // Two rules as read and two new ones: index 2 allows traffic to the outside address, index 3
  // allows traffic from the inside one.
  ASSERT_EQ(got.FirewallService->FirewallRule.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(types::ToXml(*got.FirewallService->FirewallRule[i]),
              types::ToXml(*read.FirewallService->FirewallRule[i]));
  }
  EXPECT_EQ(
      types::ToXml(*got.FirewallService->FirewallRule[2]),
      kRuleStart +
          "<IsEnabled>true</IsEnabled><MatchOnTranslate>false</MatchOnTranslate>"
          "<Description>node-c</Description><Policy>allow</Policy><Protocols><Any>true</Any></"
          "Protocols>"
          "<DestinationPortRange>Any</DestinationPortRange><DestinationIp>203.0.113.30</"
          "DestinationIp>"
          "<SourcePortRange>Any</SourcePortRange><SourceIp>Any</SourceIp><EnableLogging>false</"
          "EnableLogging>"
          "</FirewallRule>");
  EXPECT_EQ(got.FirewallService->FirewallRule[3]->SourceIP, "192.168.1.30");
  EXPECT_EQ(got.FirewallService->FirewallRule[3]->DestinationIP, "Any");

  // The removal: the gateway now holds the mapping, a tcp DNAT rule of the same addresses and
  // an allow rule whose protocols are not "any"; its NAT service is disabled.
  std::string doc = fake->Doc("edgegateway.xml");
  types::EdgeGateway served;
  ASSERT_FALSE(types::FromXml(doc, served));
  auto& section = *served.Configuration->EdgeGatewayServiceConfiguration;
  // The service is shared with `got`, not copied, so rules appended below appear in both; `got` is
  // not checked after this point.
  section.NatService = got.NatService;
  section.NatService->IsEnabled = false;
  auto tcp = std::make_shared<types::NatRule>(*got.NatService->NatRule[3]);
  // Copying a `NatRule` copies only the pointer to its inner rule. The inner rule is cloned first,
  // or setting "tcp" would also change the "any" rule that the removal is meant to find.
  tcp->GatewayNatRule = std::make_shared<types::GatewayNatRule>(*tcp->GatewayNatRule);
  tcp->GatewayNatRule->Protocol = "tcp";
  section.NatService->NatRule.push_back(tcp);
  section.FirewallService = got.FirewallService;
  auto not_any = std::make_shared<types::FirewallRule>(*got.FirewallService->FirewallRule[2]);
  // A new protocols object is assigned for the same reason: the copied rule still points at the
  // one of the original.
  not_any->Protocols = std::make_shared<types::FirewallRuleProtocols>();
  not_any->Protocols->TCP = true;
  section.FirewallService->FirewallRule.push_back(not_any);
  // The removal reads the gateway before it changes anything, so the prepared state has to come
  // from the fake and not from the held record.
  fake->Script("GET", "/api/admin/edgeGateway/1", Reply{200, {}, types::ToXml(served)});
  fake->ClearJournal();
  ASSERT_TRUE(gateway.Remove1to1Mapping("192.168.1.30", "203.0.113.30"));
  sent = fake->Sent("POST", kConfigure);
  ASSERT_EQ(sent.size(), 1u);
  types::GatewayFeatures removed;
  ASSERT_FALSE(types::FromXml(sent[0].body, removed));
  // The served service was disabled; the removal sends it enabled.
  EXPECT_TRUE(removed.NatService->IsEnabled);
  // Five NAT rules were served and three remain. The two "any" rules of the mapping go, while the
  // tcp rule stays although its addresses and ports are the same.
  EXPECT_EQ(Rules(*removed.NatService, fake->Base()),
            (std::vector<std::string>{
                "DNAT 203.0.113.10:80>192.168.1.10:8080/tcp@/api/admin/network/9",
                "SNAT 192.168.1.0/24:>203.0.113.2:/any@/api/admin/network/9",
                "DNAT 203.0.113.30:any>192.168.1.30:any/tcp@/api/admin/network/9"}));
  // Five firewall rules were served too: the two of the mapping are dropped, the two read at first
  // and the tcp rule remain.
  ASSERT_EQ(removed.FirewallService->FirewallRule.size(), 3u);
  EXPECT_TRUE(removed.FirewallService->FirewallRule[2]->Protocols->TCP);
  EXPECT_EQ(types::ToXml(*removed.LoadBalancerService), types::ToXml(*read.LoadBalancerService));

  // A failed refresh posts nothing: the section held may be older than the gateway's.
  fake->ClearJournal();
  fake->Script("GET", "/api/admin/edgeGateway/1",
               Reply{500, {}, ErrorBody(500, "INTERNAL", "down")});
  ::testing::internal::CaptureStdout();
  // `AddIpsecVPN` prints the same failure and posts anyway, since its content comes from the
  // caller. Here the whole section would be written back from the record, so the call stops.
  auto refused = gateway.Create1to1Mapping("192.168.1.31", "203.0.113.31", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error: error retreiving Edge Gateway: API Error: 500: down\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fake->Sent("POST", kConfigure).empty());
}

// Adds nothing; it gives the network tests a suite name of their own while keeping the set-up and
// `Busy`.
class NetworkTest : public GatewayTest {};

TEST_F(NetworkTest, FindRefreshAndDelete) {
  auto net = vdc.FindVDCNetwork("net1");
  ASSERT_TRUE(net) << net.error().Text();
  EXPECT_EQ(net->record->Configuration->FenceMode, "natRouted");
  EXPECT_EQ(vdc.FindVDCNetwork("Net1").error().Text(), "can't find VDC Network: Net1");
  EXPECT_EQ(NewOrgVDCNetwork(vcd->client).Refresh().Text(), "cannot refresh, Object is empty");

  // The network's own address, whatever its path, is deleted through the administrative one.
  const std::string own = "/cloud/networks/net-1";
  std::string doc = fake->Doc("network.xml");
  // "/api/admin/network/1" has 20 characters, so base and path are replaced together. The document
  // must name the new address too, because a refresh takes the record, its address included, from
  // the answer.
  doc.replace(doc.find(fake->Base() + "/api/admin/network/1"), fake->Base().size() + 20,
              fake->Base() + own);
  net->record->HREF = fake->Base() + own;
  fake->Script("GET", own, Reply{200, {}, doc});
  // Only the last part of the network's address, "net-1", is carried over into the administrative
  // path.
  fake->Script("DELETE", "/api/admin/network/net-1",
               Reply{400, {}, Busy("The entity net1 is busy, cannot proceed with the operation.")});
  fake->Script("GET", own, Reply{200, {}, doc});
  fake->ClearJournal();
  auto task = net->Delete();
  ASSERT_TRUE(task) << task.error().Text();
  auto journal = fake->Journal();
  // Two runs of refresh and delete: the first delete is answered busy, the second by the fake
  // itself.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].method + " " + journal[0].target, "GET " + own);
  EXPECT_EQ(journal[1].method + " " + journal[1].target, "DELETE /api/admin/network/net-1");
  EXPECT_EQ(journal[2].method + " " + journal[2].target, "GET " + own)
      << "a busy answer: refresh, delete again";
  EXPECT_EQ(journal[3].method + " " + journal[3].target, "DELETE /api/admin/network/net-1");
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<lib::clock::Duration>{std::chrono::seconds(3)}));

  // The gateways' busy text is an ordinary failure for networks.
  fake->ClearJournal();
  // A fresh lookup gives the network its original address again, so this delete goes to network 1.
  fake->Script("DELETE", "/api/admin/network/1",
               Reply{400, {}, Busy("The entity net1 is busy completing an operation.")});
  auto again = vdc.FindVDCNetwork("net1");
  ASSERT_TRUE(again);
  EXPECT_EQ(
      again->Delete().error().Text(),
      "error deleting Network: API Error: 400: The entity net1 is busy completing an operation.");
}

TEST_F(NetworkTest, CreateWaitsForTheTasksInOrder) {
  auto net = vdc.FindVDCNetwork("net1");
  ASSERT_TRUE(net);
  // A copy by value, so clearing the address and changing the name leave the record of `net`
  // alone.
  types::OrgVDCNetwork made = *net->record;
  made.HREF.clear();
  made.Name = "net3";
  ASSERT_FALSE(vdc.CreateOrgVDCNetwork(made));
  auto sent = fake->Sent("POST", "/api/admin/vdc/1/networks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/vnd.vmware.vcloud.orgVdcNetwork+xml");
  // Compared as whole text: declaration, line break, then the record with the same indentation the
  // client uses.
  EXPECT_EQ(sent[0].body,
            std::string(lib::xmlrec::kDeclaration) + "\n" + types::ToXml(made, {"  ", "    "}))
      << "the caller's record, unknown elements included";
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("[DEBUG] VCD Client configuration: <?xml", 0), 0u);

  // Two tasks, the first failing: the second is not waited for.
  const std::string failing = fake->NewTask({"error"}, "networkCreate", "no room");
  const std::string second = fake->NewTask({"success"});
  // Builds an answer whose tasks stand in the order given, which is the order the client waits in.
  auto answer = [&](const std::vector<std::string>& tasks) {
    std::string xml =
        "<OrgVdcNetwork xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"net3\"><Tasks>";
    for (const auto& t : tasks) xml += "<Task name=\"t\" status=\"running\" href=\"" + t + "\"/>";
    return xml + "</Tasks></OrgVdcNetwork>";
  };
  fake->Script("POST", "/api/admin/vdc/1/networks", Reply{201, {}, answer({failing, second})});
  auto err = vdc.CreateOrgVDCNetwork(made);
  EXPECT_EQ(err.Text().rfind("error performing task: &errors.errorString{", 0), 0u) << err.Text();
  // No poll at all for the second task shows that the wait stopped at the first failure.
  EXPECT_EQ(fake->TaskPolls(second), 0);
  // No tasks: done at once.
  fake->Script("POST", "/api/admin/vdc/1/networks", Reply{201, {}, answer({})});
  EXPECT_FALSE(vdc.CreateOrgVDCNetwork(made));

  // Without the add link nothing is sent.
  fake->ClearJournal();
  // The links are cleared on a copy of the record, so `vdc` keeps its own.
  Vdc bare{std::make_shared<types::Vdc>(*vdc.record), vdc.client};
  bare.record->Link.clear();
  EXPECT_EQ(bare.CreateOrgVDCNetwork(made).Text(),
            "cannot find link for add orgVdcNetwork operation");
  EXPECT_TRUE(fake->Journal().empty());
}

}  // namespace
}  // namespace tolvo::vcloud
