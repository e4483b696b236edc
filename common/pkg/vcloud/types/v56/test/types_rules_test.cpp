// The reading and writing rules on small documents, goldens of the encoder, the hardware
// conversion, lookups, status tables, edits that keep what is not modelled, secrets.
#include "common/pkg/vcloud/types/v56/types.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "common/pkg/vcloud/types/v56/schemas.h"
#include "common/pkg/vcloud/types/v56/test/docs.h"
#include "lib/fs/fs.h"
#include "testing/timing/timing.h"

namespace tolvo::vcloud::types {
namespace {

using testdocs::ReadDoc;  // from TOLVO_TEST_DATA_DIR/docs

// Pins how FromXml fills records and how ToXml writes them back, mostly by comparing whole
// strings, so a change in field order, escaping or omission of unset values shows up as a failure.
// Each test builds its own records and shares no state with the others. FromXml returns an error
// object that is true when reading failed, so ASSERT_FALSE and EXPECT_FALSE around it mean that
// the document was accepted. Later tests go from reading to editing and writing, then to masking,
// and end with a timing bound on a large machine record.
TEST(VcloudTypes, DecodeRules) {
  // A realistic document: default namespace, prefixes, unknown elements.
  Task t;
  // The input mixes prefixed and plain names, repeats Link and nests a Description inside Params,
  // so one read exercises name matching, merging and scoping together.
  ASSERT_FALSE(FromXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<vcloud:Task xmlns:vcloud="http://www.vmware.com/vcloud/v1.5" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    vcloud:name="upload" status="running" xsi:schemaLocation="x">
  <vcloud:Link href="https://h/cancel" type="application/vnd.vmware.vcloud.task+xml" rel="task:cancel"/>
  <vcloud:Link href="https://h/other" rel="edit"/>
  <Params><Description>not mine</Description></Params>
  <vcloud:Description>up<![CDATA[load]]></vcloud:Description>
  <Progress> 5 </Progress>
</vcloud:Task>)",
                       t));
  // The attribute was written as vcloud:name, so for this record a prefix does not stop it from
  // matching the plain name.
  EXPECT_EQ(t.Name, "upload");
  // Link is a single field here, not a list, so both Link elements of the document land in the
  // same object.
  ASSERT_TRUE(t.Link);
  EXPECT_EQ(t.Link->HREF, "https://h/other");
  // The second Link has no type attribute, so the value set by the first one survives.
  EXPECT_EQ(t.Link->Type, "application/vnd.vmware.vcloud.task+xml")
      << "a repeated single field merges";
  // The second Link does carry a rel, so it replaces task:cancel.
  EXPECT_EQ(t.Link->Rel, "edit");
  // Text and CDATA are joined, "up" plus "load". The Description inside Params belongs to an
  // element the record does not model and must not leak into this field.
  EXPECT_EQ(t.Description, "upload");
  // Blanks around a number are dropped before it is parsed, so " 5 " reads as 5.
  EXPECT_EQ(t.Progress, 5);

  Task bad;
  // The whole text is compared, in the wording of Go's strconv errors, so a reworded number error
  // fails here.
  EXPECT_EQ(FromXml("<Task><Progress>x</Progress></Task>", bad).Text(),
            R"(strconv.ParseInt: parsing "x": invalid syntax)");
  Task empty;
  // An element that is present but empty counts as zero, while text that is no number, such as the
  // x above, is an error.
  EXPECT_FALSE(FromXml("<Task><Progress></Progress></Task>", empty));
  EXPECT_EQ(empty.Progress, 0);

  AdminOrg admin;
  // AdminOrg checks its root name. The error names both the expected and the found element,
  // without prefixes.
  EXPECT_EQ(FromXml(ReadDoc("org.xml"), admin).Text(),
            "expected element type <AdminOrg> but have <Org>");
  Org org;
  EXPECT_FALSE(FromXml(ReadDoc("adminorg.xml"), org)) << "Org accepts any root";
  // The name is still filled from the foreign root, so accepting any root means reading it, not
  // skipping it.
  EXPECT_EQ(org.Name, "acme");

  // The hardware section reads only Xmlns of its namespace and prefixed fields.
  VirtualHardwareSection hw;
  // This root carries the same kinds of attribute as the Task above, but its record matches
  // prefixes more strictly, as the empty fields below show.
  ASSERT_FALSE(FromXml(
      R"(<ovf:VirtualHardwareSection xmlns="urn:v" xmlns:ovf="urn:o" xmlns:vcloud="urn:vc" vcloud:href="https://h/hw"
      vcloud:type="t"><ovf:Info>i</ovf:Info></ovf:VirtualHardwareSection>)",
      hw));
  EXPECT_EQ(hw.Xmlns, "urn:v");
  // The document does declare xmlns:vcloud, yet the declaration is not copied into the field. Code
  // that needs the prefix on output must set Vcloud itself.
  EXPECT_EQ(hw.Vcloud, "");
  // Unlike vcloud:name on a Task, vcloud:href does not fill the plain HREF field of this record.
  EXPECT_EQ(hw.HREF, "");
  EXPECT_EQ(hw.Info, "i");

  QueryResultRecordsType q;
  // The root is called Foo on purpose, since query results are accepted under any root name.
  ASSERT_FALSE(
      FromXml(R"(<Foo total="3.5" page="2"><VMRecord name="a"/><VAppRecord name="b"/></Foo>)", q));
  // Total is read as a floating-point number, so a fraction is kept and not rejected.
  EXPECT_EQ(q.Total, 3.5);
  EXPECT_EQ(q.Page, 2);
  // Children are sorted into lists by element name: one VMRecord and one VAppRecord give one entry
  // in each list.
  ASSERT_EQ(q.VMRecord.size(), 1u);
  EXPECT_EQ(q.VAppRecord.size(), 1u);
  // A list with no matching element stays empty and causes no error.
  EXPECT_TRUE(q.OrgVdcRecord.empty());
}

// Compares complete output, first with few fields set, then with nested and secret values, then
// for a record that has attributes only.
TEST(VcloudTypes, EncoderGoldens) {
  AdminCatalog cat;
  cat.Xmlns = kXmlnsVCloud;
  cat.Name = "N";
  // The two options are a line prefix and an indent per level. The root gets the 2 blanks of the
  // prefix, its children 2 + 4 = 6, and no newline follows the last tag. Description and
  // VersionNumber appear although unset, but IsPublished does not.
  EXPECT_EQ(ToXml(cat, {"  ", "    "}),
            "  <AdminCatalog xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"N\">\n"
            "      <Description></Description>\n"
            "      <VersionNumber>0</VersionNumber>\n"
            "  </AdminCatalog>");
  // Once set, IsPublished takes its place between Description and VersionNumber, so position comes
  // from the record's table and not from the order of assignment.
  cat.IsPublished = true;
  cat.PublishExternalCatalogParams = std::make_shared<PublishExternalCatalogParams>();
  cat.PublishExternalCatalogParams->Password = "pw<&>";
  // Without options everything goes on one line. The characters <, & and > in the password are
  // escaped, and the password itself is written in full.
  EXPECT_EQ(
      ToXml(cat),
      R"(<AdminCatalog xmlns="http://www.vmware.com/vcloud/v1.5" name="N"><PublishExternalCatalogParams>)"
      R"(<Password>pw&lt;&amp;&gt;</Password></PublishExternalCatalogParams><Description></Description>)"
      R"(<IsPublished>true</IsPublished><VersionNumber>0</VersionNumber></AdminCatalog>)");
  // Masking is off unless asked for, because requests need the real value. Code that logs a record
  // has to turn it on.
  lib::xmlrec::WriteOptions masked;
  masked.mask_secrets = true;
  // The mask has a fixed width of five characters, so it does not reveal the length of the
  // four-character-plus-one password replaced here.
  EXPECT_NE(ToXml(cat, masked).find("<Password>*****</Password>"), std::string::npos);

  Media m;
  m.Xmlns = kXmlnsVCloud;
  m.Name = "/data/data/x.yaml";
  m.ImageType = "yaml";
  m.Size = 12;
  // An element without children stays on one line even when an indent is given, and it gets an
  // explicit end tag, not the short self-closing form.
  EXPECT_EQ(
      ToXml(m, {"", "  "}),
      R"(<Media xmlns="http://www.vmware.com/vcloud/v1.5" name="/data/data/x.yaml" imageType="yaml" size="12"></Media>)");
  m.Size = 0;
  // A size of zero is left out altogether, so a reader of this output cannot tell a zero size from
  // an unset one.
  EXPECT_EQ(
      ToXml(m, {"", "  "}),
      R"(<Media xmlns="http://www.vmware.com/vcloud/v1.5" name="/data/data/x.yaml" imageType="yaml"></Media>)");
}

// Converts a section made of a recorded item and a sparsely filled disk, so the golden covers both
// the full set of fields and the omission of unset ones.
TEST(VcloudTypes, ConvertToOVF) {
  auto hw = std::make_shared<VirtualHardwareSection>();
  ASSERT_FALSE(FromXml(ReadDoc("hardware.xml"), *hw));
  auto disk = std::make_shared<VirtualHardwareItem>();
  disk->ResourceType = 17;
  disk->ElementName = "Hard disk 1";
  disk->InstanceID = 2000;
  // Only the network name is set. The converted connection therefore has no vcloud attributes, and
  // its element does not need to declare that prefix.
  disk->Connection.push_back(std::make_shared<VirtualHardwareConnection>(
      VirtualHardwareConnection{"", false, "", "net-b"}));
  disk->HostResource.push_back(std::make_shared<VirtualHardwareHostResource>());
  disk->HostResource[0]->Capacity = 1024;
  // The link is there to show what conversion drops: the converted text below has no Link in its
  // second item.
  disk->Link.push_back(std::make_shared<Link>(Link{"https://h/x", "", "", "", "edit"}));
  hw->Item.push_back(disk);
  // Taken before the conversion, so that the comparison at the end can reveal a change made to the
  // source through shared items.
  const std::string before = ToXml(*hw);

  auto ovf = hw->ConvertToOVF();
  ASSERT_TRUE(ovf);
  // Written on its own, the section declares every prefix it writes where it first needs it.
  EXPECT_EQ(
      ToXml(*ovf),
      R"(<ovf:VirtualHardwareSection xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">)"
      R"(<ovf:Info>Virtual hardware requirements</ovf:Info>)"
      R"(<ovf:Item xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData" xmlns:vmw="http://www.vmware.com/schema/ovf">)"
      R"(<rasd:Address>00:50:56:01:02:03</rasd:Address><rasd:AddressOnParent>7</rasd:AddressOnParent>)"
      R"(<rasd:AutomaticAllocation>true</rasd:AutomaticAllocation>)"
      R"(<rasd:Connection vcloud:ipAddress="10.0.0.5" vcloud:primaryNetworkConnection="true" vcloud:ipAddressingMode="POOL" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5">net-a</rasd:Connection>)"
      R"(<rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits><rasd:Description>Vmxnet3 ethernet adapter</rasd:Description>)"
      R"(<rasd:ElementName>Network adapter 0</rasd:ElementName>)"
      R"(<rasd:HostResource vcloud:busType="6" vcloud:busSubType="lsilogic" vcloud:capacity="16384" vcloud:storageProfileHref="https://vcd.example/api/sp/1" vcloud:storageProfileOverrideVmDefault="true" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5"></rasd:HostResource>)"
      R"(<rasd:InstanceID>1</rasd:InstanceID><rasd:Reservation>5</rasd:Reservation><rasd:ResourceSubType>VMXNET3</rasd:ResourceSubType>)"
      R"(<rasd:ResourceType>10</rasd:ResourceType><rasd:VirtualQuantity>2048</rasd:VirtualQuantity><rasd:Weight>3</rasd:Weight>)"
      R"(<vmw:CoresPerSocket>2</vmw:CoresPerSocket></ovf:Item>)"
      R"(<ovf:Item xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData"><rasd:Connection>net-b</rasd:Connection><rasd:ElementName>Hard disk 1</rasd:ElementName>)"
      R"(<rasd:HostResource vcloud:capacity="1024" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5"></rasd:HostResource><rasd:InstanceID>2000</rasd:InstanceID>)"
      R"(<rasd:ResourceType>17</rasd:ResourceType></ovf:Item></ovf:VirtualHardwareSection>)");
  EXPECT_EQ(ToXml(*hw), before) << "the source section is unchanged";
  // The disk still holds its link, so conversion left it out of the copy and did not erase it from
  // the source item.
  EXPECT_EQ(hw->Item[1]->Link.size(), 1u);
}

// Lookups return the matching entry or null, while the URL forms return either a parsed URL or an
// error that says what was searched for.
TEST(VcloudTypes, LinkAndReferenceLookups) {
  LinkList links;
  // Link is filled by position: href first, type third, name fourth and rel last. The second
  // member is left empty here.
  auto add = [&](std::string href, std::string type, std::string name, std::string rel) {
    links.push_back(std::make_shared<Link>(
        Link{std::move(href), "", std::move(type), std::move(name), std::move(rel)}));
  };
  // The entries overlap on purpose: the first and fourth share type, name and rel, and the third
  // has neither type nor name.
  add("https://h/1", "t", "a", "down");
  add("https://h/2", "t", "b", "down");
  add("https://h/3", "", "", "remove");
  add("https://h/4", "t", "a", "down");
  add("bad href", "u", "", "add");

  EXPECT_EQ(links.ForType("t", "")->HREF, "https://h/1")
      << "an empty rel is down; the first match wins";
  EXPECT_EQ(links.ForType("", "remove")->HREF, "https://h/3")
      << "an empty type matches an absent type";
  // Type and rel must match in the same entry. Type t exists and rel remove exists, but no link
  // has both, and the link without a type does not act as a wildcard.
  EXPECT_EQ(links.ForType("t", "remove"), nullptr);
  EXPECT_EQ(links.ForName("b", "t", "down")->HREF, "https://h/2");
  EXPECT_EQ(links.ForName("A", "t", "down"), nullptr) << "names compare exactly";
  EXPECT_EQ(links.URLForType("t", "down")->String(), "https://h/1");
  // The message shows rel as the caller passed it, empty, and not the down that the search falls
  // back to.
  EXPECT_EQ(links.URLForType("x", "").error().Text(), "cannot find link: type=x, rel=");
  EXPECT_EQ(links.URLForName("z", "t", "down").error().Text(),
            "cannot find link: name=z, type=t, rel=down");
  // Here the link is found but the blank in its href makes it unparsable, so the error differs
  // from the one for a missing link and quotes the href.
  EXPECT_EQ(links.URLForType("u", "add").error().Text(),
            "cannot parse url: bad href: parse \"bad href\": invalid URI for request");
  EXPECT_NE(links.URLForType("x", "").error().Verbose(), links.URLForType("x", "").error().Text())
      << "lookup errors carry the call stack";

  ReferenceList refs;
  refs.push_back(std::make_shared<Reference>(Reference{"https://h/a", "", "", "n"}));
  refs.push_back(std::make_shared<Reference>(Reference{"https://h/b", "", "", "n"}));
  // Two references share the name n, and the earlier one is returned.
  EXPECT_EQ(refs.ForName("n")->HREF, "https://h/a");
  // A name that differs only in case is no match and gives null, not an error.
  EXPECT_EQ(refs.ForName("N"), nullptr);
}

// Checks both ends of the vApp table and the codes just beyond them, since an unknown code must
// give an empty string.
TEST(VcloudTypes, StatusTablesAndErrorText) {
  // The vApp codes start below zero, so a lookup that used the code directly as an array index
  // would go wrong.
  EXPECT_EQ(VAppStatusText(-1), "FAILED_CREATION");
  EXPECT_EQ(VAppStatusText(8), "POWERED_OFF");
  EXPECT_EQ(VAppStatusText(19), "VAPP_PARTIALLY_DEPLOYED");
  // 19 is the highest code with a text, so 20 already falls outside the table. The same goes for
  // -2 below -1.
  EXPECT_EQ(VAppStatusText(20), "");
  EXPECT_EQ(VAppStatusText(-2), "");
  EXPECT_EQ(VdcStatusText(1), "READY");
  // The VDC table is separate and shorter than the vApp one: 4 has no text here.
  EXPECT_EQ(VdcStatusText(4), "");
  // The text is built from the message and the numeric code. The third member, "x", does not
  // appear in it.
  EXPECT_EQ((Error{"bad", 500, "x", "", ""}.Text()), "API Error: 500: bad");
}

}  // namespace
}  // namespace tolvo::vcloud::types

namespace tolvo::vcloud::types {
namespace {

// Reads a machine that mixes modelled fields with foreign attributes and elements, edits it twice,
// and checks where the foreign parts end up.
TEST(VcloudTypes, EditsKeepWhatIsNotModelledInOrder) {
  const std::string doc =
      R"(<Vm xmlns="urn:v" xmlns:x="urn:x" name="a" x:flag="1"><x:First>1</x:First><Link href="h1" rel="r"></Link>)"
      R"(<x:Between a="b">t<x:In></x:In></x:Between><Link href="h2" rel="r"></Link><Description>d</Description>)"
      R"(<GuestCustomizationSection><ovf:Info xmlns:ovf="urn:o">kept</ovf:Info><x:G></x:G><Enabled>true</Enabled>)"
      R"(</GuestCustomizationSection><x:Last></x:Last></Vm>)";
  VM vm;
  ASSERT_FALSE(FromXml(doc, vm));
  vm.Name = "b";
  // False is the empty value of this field, yet the element has to stay in the output: dropping it
  // would hide from the server that the setting was switched off.
  vm.GuestCustomizationSection->Enabled = false;
  // Modelled attributes come first and kept ones follow, so name moves ahead of xmlns:x. Child
  // elements keep the order in which they were read, inside the nested section too.
  EXPECT_EQ(
      ToXml(vm),
      R"(<Vm xmlns="urn:v" name="b" xmlns:x="urn:x" x:flag="1"><x:First>1</x:First><Link href="h1" rel="r"></Link>)"
      R"(<x:Between a="b">t<x:In></x:In></x:Between><Link href="h2" rel="r"></Link><Description>d</Description>)"
      R"(<GuestCustomizationSection><ovf:Info xmlns:ovf="urn:o">kept</ovf:Info><x:G></x:G>)"
      R"(<Enabled>false</Enabled></GuestCustomizationSection><x:Last></x:Last></Vm>)")
      << "an element read is written back, also when an edit made it empty";
  // A declaration the record now writes itself is not written twice.
  vm.Ovf = kXmlnsOVF;
  // Removing h1 takes away the entry that stood before x:Between, which tests how a kept element
  // finds its place when its neighbours change.
  vm.Link.erase(vm.Link.begin());
  const std::string edited = ToXml(vm);
  // Finding the text at position 0 pins the start tag. The new xmlns:ovf comes before xmlns
  // because the machine's table lists it first.
  EXPECT_EQ(
      edited.find(
          R"(<Vm xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns="urn:v" name="b" xmlns:x="urn:x")"),
      0u)
      << edited;
  // x:Between was read after one link and before the other. With one link left it follows that
  // link, so h2 now stands ahead of it.
  EXPECT_NE(edited.find(R"(<x:First>1</x:First><Link href="h2" rel="r"></Link><x:Between a="b">)"),
            std::string::npos)
      << "an element kept after a removed entry follows the entries left\n"
      << edited;
}

}  // namespace
}  // namespace tolvo::vcloud::types

namespace tolvo::vcloud::types {
namespace {

// The writing rules of the gateway records, case by case.
TEST(VcloudTypes, GatewayRecordGoldens) {
  // The records below are left almost empty on purpose, since the goldens show which fields are
  // written even when unset and which are omitted.
  NatService nat;
  GatewayNatRule empty_rule;
  FirewallRule no_protocols;
  no_protocols.Description = "d";
  FirewallRule any_only;
  // An allocated but otherwise empty object is written as an element, while the null Protocols of
  // the rule before it leaves no trace.
  any_only.Protocols = std::make_shared<FirewallRuleProtocols>();
  any_only.Protocols->Any = true;
  DhcpPoolService pool;
  pool.MaxLeaseTime = 7200;
  EdgeGatewayServiceConfiguration dhcp_only;
  dhcp_only.Xmlns = kXmlnsVCloud;
  // The service has no field set, so its element comes out empty, without an IsEnabled, unlike the
  // NatService case.
  dhcp_only.GatewayDhcpService = std::make_shared<GatewayDhcpService>();
  OrgVDCNetwork net;
  net.Name = "n";
  // The element is named after the field, ServiceConfig, and not after the type GatewayFeatures.
  net.ServiceConfig = std::make_shared<GatewayFeatures>();
  GatewayInterface rates;
  rates.InterfaceType = "uplink";
  // The two rates cover both number forms: 0.2 stays a plain decimal, and 1e6 is written with an
  // exponent as 1e+06.
  rates.InRateLimit = 0.2;
  rates.OutRateLimit = 1e6;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ToXml(nat), "<NatService><IsEnabled>false</IsEnabled></NatService>"},
      {ToXml(empty_rule),
       "<GatewayNatRule><OriginalIp></OriginalIp><TranslatedIp></TranslatedIp></GatewayNatRule>"},
      {ToXml(no_protocols),
       "<FirewallRule><IsEnabled>false</IsEnabled><MatchOnTranslate>false</"
       "MatchOnTranslate><Description>d</Description>"
       "<EnableLogging>false</EnableLogging></FirewallRule>"},
      {ToXml(any_only),
       "<FirewallRule><IsEnabled>false</IsEnabled><MatchOnTranslate>false</MatchOnTranslate>"
       "<Protocols><Any>true</Any></Protocols><EnableLogging>false</EnableLogging></FirewallRule>"},
      {ToXml(pool),
       "<Pool><MaxLeaseTime>7200</MaxLeaseTime><LowIpAddress></LowIpAddress><HighIpAddress></"
       "HighIpAddress></Pool>"},
      {ToXml(dhcp_only),
       "<EdgeGatewayServiceConfiguration "
       "xmlns=\"http://www.vmware.com/vcloud/v1.5\"><GatewayDhcpService>"
       "</GatewayDhcpService></EdgeGatewayServiceConfiguration>"},
      {ToXml(net),
       "<OrgVdcNetwork "
       "name=\"n\"><IsShared>false</IsShared><ServiceConfig></ServiceConfig></OrgVdcNetwork>"},
      {ToXml(rates),
       "<GatewayInterface><InterfaceType>uplink</InterfaceType><InRateLimit>0.2</InRateLimit>"
       "<OutRateLimit>1e+06</OutRateLimit></GatewayInterface>"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all cases that differ.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A section keeps the name it was read with, and the namespace that name was in.
  GatewayConfiguration config;
  // Future and SslVpnService are not modelled, so this document also checks that unknown content
  // survives at two depths.
  ASSERT_FALSE(
      FromXml(R"(<Configuration xmlns="urn:v"><EdgeGatewayServiceConfiguration><NatService>)"
              R"(<IsEnabled>true</IsEnabled><Future>1</Future></NatService><SslVpnService/>)"
              R"(</EdgeGatewayServiceConfiguration></Configuration>)",
              config));
  const auto& section = *config.EdgeGatewayServiceConfiguration;
  EXPECT_EQ(section.XMLName.name, "EdgeGatewayServiceConfiguration");
  // The section has no xmlns of its own. The recorded namespace is the one inherited from the
  // Configuration element around it.
  EXPECT_EQ(section.XMLName.space, "urn:v");
  // "Other" is the name offered by the caller, and the name remembered from reading takes
  // precedence. Written alone, the section has lost its parent's declaration, so it must declare
  // urn:v itself to keep its meaning.
  EXPECT_EQ(ToXml(section, {}, "Other"),
            "<EdgeGatewayServiceConfiguration xmlns=\"urn:v\"><NatService><IsEnabled>true</"
            "IsEnabled><Future>1</Future></NatService>"
            "<SslVpnService></SslVpnService></EdgeGatewayServiceConfiguration>")
      << "unknown services and fields go back as read, in the namespace they were read in";

  // The shared secret is sent as given and masked in diagnostic copies.
  GatewayIpsecVpnTunnel tunnel;
  // The ampersand makes escaping visible in the unmasked output.
  tunnel.SharedSecret = "psk&1";
  EXPECT_NE(ToXml(tunnel).find("<SharedSecret>psk&amp;1</SharedSecret>"), std::string::npos);
  // The third option is the masking switch, after prefix and indent.
  const std::string masked = ToXml(tunnel, {"", "", true});
  EXPECT_NE(masked.find("<SharedSecret>*****</SharedSecret>"), std::string::npos);
  // Searching for the start of the secret also catches a mask that replaces just part of it.
  EXPECT_EQ(masked.find("psk"), std::string::npos);

  // Elements a gateway reports more than once that the API gives as single values are all kept.
  StaticRoutingService routes;
  ASSERT_FALSE(
      FromXml("<StaticRoutingService><StaticRoute><Name>a</Name></StaticRoute>"
              "<StaticRoute><Name>b</Name></StaticRoute></StaticRoutingService>",
              routes));
  // StaticRoute is a list field, so repeated elements add entries in document order, where the
  // single Link of a Task would merge them.
  ASSERT_EQ(routes.StaticRoute.size(), 2u);
  EXPECT_EQ(routes.StaticRoute[1]->Name, "b");

  // Hostile documents end in an error, within the reader's bounds.
  std::string deep = "<EdgeGateway>";
  // Opens 200 nested elements and closes none. The check asks for an error without pinning which
  // one.
  for (int i = 0; i < 200; ++i) deep += "<Configuration>";
  EdgeGateway gw;
  EXPECT_TRUE(FromXml(deep, gw));
  // The document declares an entity and uses it in an attribute. Reading must fail and not expand
  // it.
  EXPECT_TRUE(FromXml(R"(<!DOCTYPE x [<!ENTITY a "aaaa">]><EdgeGateway name="&a;"/>)", gw));

  EdgeGatewayServiceConfiguration strict;
  // The root is checked by its element name, so a document named after a related type is refused
  // as well.
  EXPECT_EQ(FromXml("<GatewayFeatures/>", strict).Text(),
            "expected element type <EdgeGatewayServiceConfiguration> but have <GatewayFeatures>");
  OrgVDCNetwork strict_net;
  EXPECT_EQ(FromXml("<Network/>", strict_net).Text(),
            "expected element type <OrgVdcNetwork> but have <Network>");
}

}  // namespace
}  // namespace tolvo::vcloud::types

namespace tolvo::vcloud::types {
namespace {

// A machine's root is checked like the other records'; a vApp's product section is read,
// password properties included, and a loggable copy masks their values wherever they stand.
TEST(VcloudTypes, MachineRootAndProductSections) {
  VM vm;
  // The namespace is the right one, so the element name alone causes the refusal.
  EXPECT_EQ(FromXml(R"(<VApp xmlns="http://www.vmware.com/vcloud/v1.5" name="d1"/>)", vm).Text(),
            "expected element type <Vm> but have <VApp>");
  // The token stands in two places, the value attribute and a nested ovf:Value, and both have to
  // be masked. The role property has no password mark and serves as the counterexample.
  const std::string doc =
      R"(<VApp xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" name="d1">)"
      R"(<ovf:ProductSection><ovf:Info>i</ovf:Info>)"
      R"(<ovf:Property ovf:key="role" ovf:type="string" ovf:userConfigurable="true" ovf:value="worker"/>)"
      R"(<ovf:Property ovf:key="token" ovf:password="true" ovf:value="tok-1"><ovf:Label>T</ovf:Label>)"
      R"(<ovf:Value ovf:value="tok-1"/></ovf:Property></ovf:ProductSection></VApp>)";
  VApp vapp;
  ASSERT_FALSE(FromXml(doc, vapp));
  ASSERT_TRUE(vapp.ProductSection);
  ASSERT_EQ(vapp.ProductSection->Property.size(), 2u);
  EXPECT_EQ(vapp.ProductSection->Property[0]->Key, "role");
  // The ovf:value attribute fills DefaultValue, while the child element ovf:Value fills the
  // separate Value object checked below.
  EXPECT_EQ(vapp.ProductSection->Property[0]->DefaultValue, "worker");
  EXPECT_TRUE(vapp.ProductSection->Property[0]->UserConfigurable);
  EXPECT_EQ(vapp.ProductSection->Property[1]->Label, "T");
  ASSERT_TRUE(vapp.ProductSection->Property[1]->Value);
  EXPECT_EQ(vapp.ProductSection->Property[1]->Value->Val, "tok-1");
  const std::string sent = ToXml(vapp);
  // The property table has no entry for ovf:password, so the mark returns through the kept
  // attributes. Without it, neither the server nor the masking could tell that the property is a
  // password.
  EXPECT_NE(sent.find("ovf:password=\"true\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("tok-1"), std::string::npos) << sent;
  // Loggable takes write options and returns them with masking turned on, leaving the record
  // itself unchanged.
  const std::string logged = ToXml(vapp, Loggable({}));
  EXPECT_EQ(logged.find("tok-1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("worker"), std::string::npos) << "only password properties are masked";

  // Kept as read inside a machine (the machine's record does not model the section).
  ASSERT_FALSE(FromXml(
      R"(<Vm xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" name="m">)"
      R"(<ovf:ProductSection><ovf:Property ovf:key="k" ovf:password="true" ovf:value="tok-2"/>)"
      R"(</ovf:ProductSection><GuestCustomizationSection><ovf:Info/><AdminPassword>pw-3</AdminPassword>)"
      R"(<x:Kept xmlns:x="urn:x"><DomainUserPassword>pw-4</DomainUserPassword></x:Kept>)"
      R"(</GuestCustomizationSection></Vm>)",
      vm));
  // The three secrets sit in different places: in a password property, in a field marked as
  // secret, and in a password element inside an unmodelled one. The last shows that masking must
  // also reach content that no field holds.
  const std::string vm_logged = ToXml(vm, Loggable({"  ", "    "}));
  for (const char* secret : {"tok-2", "pw-3", "pw-4"}) {
    EXPECT_EQ(vm_logged.find(secret), std::string::npos) << secret << "\n" << vm_logged;
    // The plain output must still contain each secret, which proves that the value was read and
    // kept, and that its absence from the loggable copy comes from masking and not from loss.
    EXPECT_NE(ToXml(vm).find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tolvo::vcloud::types

namespace tolvo::vcloud::types {
namespace {

using testtiming::kSlowdown;

// A machine record of 2 MiB whose one element holds its bytes as attributes the record does
// not model (on the machine's own element, on a scalar element, on a section): read, it is
// written back byte for byte, in under a second of CPU time (the least of three runs).
TEST(VcloudTypes, AMachineOfManyAttributesIsWrittenBackInOnePass) {
  // Each row puts the attributes on a different kind of element, and the text it is labelled with
  // appears in the trace of a failure.
  const struct {
    const char* where;
    const char* marker;  // replaced by the attributes
  } rows[] = {{"the machine's element", "@VM@"},
              {"its description", "@DESCRIPTION@"},
              {"its network connection section", "@SECTION@"}};
  // The text already has the form the writer produces: modelled attributes in table order, then
  // kept ones, children in read order and explicit end tags. Byte equality depends on this, so a
  // change to the shape must respect it.
  const std::string shape =
      R"(<Vm xmlns="http://www.vmware.com/vcloud/v1.5" href="https://vcd.example/api/vApp/vm-1" )"
      R"(type="application/vnd.vmware.vcloud.vm+xml" id="urn:vcloud:vm:1" name="node-a" status="4" )"
      R"(deployed="true" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" )"
      R"(xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5"@VM@>)"
      R"(<Link href="https://vcd.example/api/vApp/vm-1/power/action/powerOff" rel="power:powerOff"></Link>)"
      R"(<Description@DESCRIPTION@>node node-a</Description>)"
      R"(<NetworkConnectionSection href="https://vcd.example/api/vApp/vm-1/networkConnectionSection/" )"
      R"(type="application/vnd.vmware.vcloud.networkConnectionSection+xml" ovf:required="false"@SECTION@>)"
      R"(<ovf:Info>Specifies the available VM network connections</ovf:Info>)"
      R"(<PrimaryNetworkConnectionIndex>0</PrimaryNetworkConnectionIndex><NetworkConnection network="net1">)"
      R"(<NetworkConnectionIndex>0</NetworkConnectionIndex><IpAddress>192.168.1.10</IpAddress>)"
      R"(<IsConnected>true</IsConnected><MACAddress>00:50:56:01:00:01</MACAddress>)"
      R"(<IpAddressAllocationMode>POOL</IpAddressAllocationMode><NetworkAdapterType>VMXNET3</NetworkAdapterType>)"
      R"(</NetworkConnection></NetworkConnectionSection><RuntimeInfoSection><VMWareTools version="10346">)"
      R"(</VMWareTools></RuntimeInfoSection><VAppScopedLocalId>node-a</VAppScopedLocalId></Vm>)";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    std::string attributes;
    // Grows the text to at least 2 MiB plus 64 bytes. The three markers take 4 + 13 + 9 = 26
    // bytes, so removing them still leaves the document above 2 MiB.
    for (size_t i = 0; shape.size() + attributes.size() < (2u << 20) + 64; ++i) {
      // Gives vmext:a0="v0", b1="v1", vmext:a2="v2" and so on. The counter keeps the names
      // distinct, since XML forbids repeating an attribute on one element.
      attributes +=
          (i % 2 == 0 ? " vmext:a" : " b") + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
    }
    std::string doc = shape;
    // All markers have to go, or the document would not parse. The current row's marker becomes
    // the attributes, the others become nothing.
    for (const auto& r : rows) {
      const size_t at = doc.find(r.marker);
      doc.replace(at, std::strlen(r.marker), r.marker == row.marker ? attributes : "");
    }
    VM vm;
    ASSERT_FALSE(FromXml(doc, vm));
    // Starts far above any plausible time, so the first run replaces it.
    std::chrono::nanoseconds fastest = std::chrono::hours(1);
    for (int run = 0; run < 3; ++run) {
      const auto started = testtiming::ThreadCpu();
      const std::string back = ToXml(vm);
      // The clock is read before the comparison below, so the measured span covers the writing and
      // not the check.
      fastest = std::min<std::chrono::nanoseconds>(fastest, testtiming::ThreadCpu() - started);
      // Compared as a bool because EXPECT_EQ would print both strings of 2 MiB on a mismatch. The
      // first 400 bytes are shown instead.
      EXPECT_TRUE(back == doc) << "written back differently: " << back.substr(0, 400);
    }
    std::printf("%s: %zu bytes written back in %lld us\n", row.where, doc.size(),
                static_cast<long long>(fastest.count() / 1000));
    // The limit is scaled by kSlowdown and applied to the fastest run, so one disturbed run does
    // not fail the test.
    EXPECT_LT(fastest, kSlowdown * std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace tolvo::vcloud::types
