/*
 * The tests feed literal documents to the OVF parser, run the guest info lookup over a scripted
 * channel, and point the real backdoor channel at a made-up DMI tree in a temporary directory. The
 * layers build on each other: a channel reply carries a status, the lookup turns it into a value
 * or an error, and the parser reads that value as XML. The scripted channel records its requests,
 * so a test can also prove that nothing was sent. The x86-64 test at the end lets the port fault
 * for real and then checks the process for leftover children.
 */
#include "core/pkg/utils/vmware/vmware.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"

namespace tolvo::vmware {
namespace {

// Compared whole when the check says "not a guest"; when the check itself fails, ": " and the
// cause follow this text.
constexpr const char* kNotAGuest =
    "cannot connect to hypervisor... are you running on virtualized hardware?";

// A document as vCloud Director writes it (an "oe" prefix beside the default namespace).
constexpr const char* kVcdEnv = R"(<?xml version="1.0" encoding="UTF-8"?>
<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1" xmlns:oe="http://schemas.dmtf.org/ovf/environment/1"
    xmlns:ve="http://www.vmware.com/schema/ovfenv" oe:id="" ve:vCenterId="vm-42">
  <PlatformSection>
    <Kind>VMware ESXi</Kind>
    <Version>6.7.0</Version>
    <Vendor>VMware, Inc.</Vendor>
    <Locale>en</Locale>
  </PlatformSection>
  <PropertySection>
    <Property oe:key="vCloud_computerName" oe:value="master-0"/>
    <Property oe:key="vCloud_ip_0" oe:value="10.0.0.5"/>
    <Property oe:key="vCloud_ip_0" oe:value="10.0.0.6"/>
  </PropertySection>
  <ve:EthernetAdapterSection>
    <ve:Adapter ve:mac="00:50:56:01:02:03" ve:network="net" ve:unitNumber="7"/>
  </ve:EthernetAdapterSection>
</Environment>)";

// The table covers the properties and the platform kind; the remaining platform fields and a
// missing key are checked once after the loop on the vCloud Director document.
TEST(OvfEnv, DocumentsOfTheGuestChannel) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // "" for success
    std::map<std::string, std::string> properties;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"vCloud Director's, a later duplicate wins",
       kVcdEnv,
       "",
       {{"vCloud_computerName", "master-0"}, {"vCloud_ip_0", "10.0.0.6"}},
       "VMware ESXi"},
      {"another prefix for the namespace",
       R"(<e:Environment xmlns:e="http://schemas.dmtf.org/ovf/environment/1"><e:PlatformSection><e:Kind>K</e:Kind></e:PlatformSection>)"
       R"(<e:PropertySection><e:Property e:key="a" e:value="1"/></e:PropertySection></e:Environment>)",
       "",
       {{"a", "1"}},
       "K"},
      {"empty property section",
       R"(<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1"><PropertySection/></Environment>)",
       "",
       {},
       ""},
      {"the oe prefix bound to another namespace is not the OVF one",
       R"(<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1" xmlns:oe="urn:other"><PropertySection>)"
       R"(<Property oe:key="x" oe:value="y"/></PropertySection></Environment>)",
       "",
       {{"", ""}},
       ""},
      {"empty document", "", "EOF", {}, ""},
      {"not XML", "guestinfo.ovfEnv", "XML syntax error", {}, ""},
      {"another root",
       R"(<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1"/>)",
       "expected element type <Environment> but have <Envelope>",
       {},
       ""},
      {"Environment of no namespace",
       "<Environment/>",
       "expected element type <Environment> but have <Environment>",
       {},
       ""},
      {"unclosed",
       R"(<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1"><PropertySection>)",
       "XML syntax error",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ParseOvfEnv(c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(env);
      // rfind with position 0 can match only at the start, so this is a prefix test: "XML syntax
      // error" may be followed by any detail.
      EXPECT_EQ(env.error().Text().rfind(c.error, 0), 0u) << env.error().Text();
      continue;
    }
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ(env->Properties, c.properties);
    EXPECT_EQ(env->Platform.Kind, c.kind);
  }
  auto env = ParseOvfEnv(kVcdEnv);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Platform.Version, "6.7.0");
  EXPECT_EQ(env->Platform.Vendor, "VMware, Inc.");
  EXPECT_EQ(env->Platform.Locale, "en");
  // A missing key reads as "", so a caller cannot tell it from a property whose value is empty.
  EXPECT_EQ(env->Get("missing"), "");
}

TEST(OvfEnv, HostileDocumentsStayBounded) {
  // Deep nesting and many properties parse in bounded time; entities are not expanded.
  std::string deep = R"(<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1">)";
  // The elements are left open, so the document must be refused whatever the depth limit is; the
  // point is that the parser returns at all instead of running out of stack.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(ParseOvfEnv(deep));
  std::string many =
      R"(<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1"><PropertySection>)";
  // The keys k0 to k49999 are distinct because equal keys would collapse into one map entry. They
  // carry no prefix, which shows that plain attributes are read as well as "oe:" ones.
  for (int i = 0; i < 50000; ++i)
    many += "<Property key=\"k" + std::to_string(i) + "\" value=\"v\"/>";
  auto env = ParseOvfEnv(many + "</PropertySection></Environment>");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Properties.size(), 50000u);
  auto bomb = ParseOvfEnv(
      R"(<!DOCTYPE e [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
      R"(<Environment xmlns="http://schemas.dmtf.org/ovf/environment/1"><PropertySection>)"
      R"(<Property key="k" value="&b;"/></PropertySection></Environment>)");
  // Both refusing the document and keeping it unexpanded are accepted. A full expansion of &b;
  // would be four times ten letters, 40 in a row, so finding "aaaa" gives it away.
  if (bomb) {
    EXPECT_EQ(bomb->Get("k").find("aaaa"), std::string::npos);
  }
}

// A channel whose answers are set through its public fields. An error field that is set wins over
// the plain answer, so a test can switch to a failure without clearing the reply.
class FakeChannel final : public GuestChannel {
 public:
  Result<bool> IsVMwareGuest() override {
    if (check_error) return Fail(check_error);
    return guest;
  }
  Result<std::string> Call(std::string_view request) override {
    // Recorded before the error is looked at, so a failed call counts as a request too.
    requests.emplace_back(request);
    if (call_error) return Fail(call_error);
    return reply;
  }
  bool guest = true;
  Error check_error;
  Error call_error;
  std::string reply;
  std::vector<std::string> requests;
};

TEST(GuestInfo, PrefixRepliesAndErrors) {
  FakeChannel ch;
  ch.reply = "1 value";
  // A bare key gets the "guestinfo." prefix and one that already has it is not prefixed twice, as
  // the recorded requests show. The leading "1 " of the reply is its status and is cut off the
  // value.
  EXPECT_EQ(GetGuestInfo(ch, "ovfEnv").value(), "value");
  EXPECT_EQ(GetGuestInfo(ch, "guestinfo.other").value(), "value");
  EXPECT_EQ(ch.requests,
            (std::vector<std::string>{"info-get guestinfo.ovfEnv", "info-get guestinfo.other"}));
  // Of the "0 " replies, this one means an unset key and gives an empty value without an error;
  // the refusal below is an error that quotes the whole reply.
  ch.reply = "0 No value found";
  EXPECT_EQ(GetGuestInfo(ch, "unset").value(), "");
  ch.reply = "0 Permission denied";
  EXPECT_EQ(GetGuestInfo(ch, "x").error().Text(),
            "cannot get guestInfo.x: guest RPC refused: 0 Permission denied");
  ch.call_error = Error::New("channel broke");
  EXPECT_EQ(GetGuestInfo(ch, "ovfEnv").error().Text(),
            "cannot get guestInfo.ovfEnv: channel broke");

  // A fresh channel, so that an empty request list proves the guest check stopped the lookup
  // before any call.
  FakeChannel no;
  no.guest = false;
  EXPECT_EQ(GetGuestInfo(no, "ovfEnv").error().Text(), kNotAGuest);
  EXPECT_TRUE(no.requests.empty());
  // A check that fails is reported like a negative one, with its cause appended, and still nothing
  // is sent.
  no.check_error = Error::New("cpuid failed");
  EXPECT_EQ(GetGuestInfo(no, "ovfEnv").error().Text(), std::string(kNotAGuest) + ": cpuid failed");
  EXPECT_TRUE(no.requests.empty());
}

TEST(GuestInfo, OvfEnvOverTheChannel) {
  FakeChannel ch;
  ch.reply = std::string("1 ") + kVcdEnv;
  auto env = GetOvfEnv(ch);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->Get("vCloud_computerName"), "master-0");
  // The unset key becomes an empty value, the parser meets the end of input at once, and its "EOF"
  // comes back wrapped.
  ch.reply = "0 No value found";  // unset: an empty document
  EXPECT_EQ(GetOvfEnv(ch).error().Text(), "cannot unmarshal ovfEnv data: EOF");
}

// The DMI fixtures: only a machine whose DMI and processor both say VMware is asked on the
// hypervisor's port; every other fixture answers "not a guest" without touching it.
TEST(GuestInfo, DmiDecidesBeforeAnyPortIsTouched) {
  lib::fs::TempDir tmp("vmware_test");
  const std::string root = tmp.path();
  for (const char* vendor : {"", "QEMU\n", "VMware", "VMware, Inc.\n"}) {
    SCOPED_TRACE(vendor);
    // Each round starts without a DMI tree, so no vendor file is carried over from the round
    // before.
    std::filesystem::remove_all(root + "/sys");
    // The empty entry stands for a machine with no vendor file at all, not for an empty file.
    if (*vendor != '\0') {
      ASSERT_FALSE(lib::fs::MkdirAll(root + "/sys/class/dmi/id", 0755));
      ASSERT_FALSE(lib::fs::WriteFile(root + "/sys/class/dmi/id/sys_vendor", vendor, 0644));
    }
    auto ch = NewBackdoorChannel({.host_root = root});
    auto guest = ch->IsVMwareGuest();
    // The result has two layers: it converts to true when the check could be made, and the value
    // inside is the answer.
    ASSERT_TRUE(guest) << guest.error().Text();
    EXPECT_FALSE(*guest);
    EXPECT_EQ(GetOvfEnv(*ch).error().Text(), kNotAGuest);
  }
}

#if defined(__x86_64__)
// A machine that passes the checks but whose port faults (here: any machine that is not a
// VMware guest, with the processor check skipped; on a real guest: a restricted backdoor).
// The fault ends a child, never this process: the version query reads "not a guest", an RPC
// fails with the fault, while another thread keeps allocating (the child must not need the
// allocator's locks), and no child is left behind.
TEST(GuestInfo, AFaultingPortEndsAChildNotTheAgent) {
  lib::fs::TempDir tmp("vmware_fault");
  ASSERT_FALSE(lib::fs::MkdirAll(tmp.path() + "/sys/class/dmi/id", 0755));
  ASSERT_FALSE(
      lib::fs::WriteFile(tmp.path() + "/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n", 0644));
  // This probe keeps the processor check, so it reaches the port only on a machine that passes as
  // a real guest.
  if (auto real = NewBackdoorChannel({.host_root = tmp.path()})->IsVMwareGuest(); real && *real)
    GTEST_SKIP() << "this machine's port answers: nothing faults";
  // With the processor check skipped, the vendor file alone lets the query through to the port.
  auto ch = NewBackdoorChannel({.host_root = tmp.path(), .skip_processor_check = true});

  std::atomic<bool> stop{false};
  // A child forked while this thread holds a heap lock inherits it locked, with no thread left to
  // release it; a child that allocated could then hang.
  std::thread allocating([&stop] {
    while (!stop.load()) {
      auto block = std::make_unique<std::vector<char>>(4096, 'x');
      (void)block;
    }
  });
  // Several rounds give the fork more chances to fall inside an allocation of the other thread.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto guest = ch->IsVMwareGuest();
    ASSERT_TRUE(guest) << guest.error().Text();
    EXPECT_FALSE(*guest);
    EXPECT_EQ(GetOvfEnv(*ch).error().Text(), kNotAGuest);
    // Calling the channel directly goes around the guest check that stops GetOvfEnv above, so the
    // RPC itself meets the fault.
    auto reply = ch->Call("info-get guestinfo.ovfEnv");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text().rfind("the hypervisor port faulted (", 0), 0u)
        << reply.error().Text();
  }
  // Set before the join, since the loop ends only on this flag.
  stop = true;
  allocating.join();
  // With WNOHANG the call gives 0 for a child still running and a pid for one that ended unreaped;
  // only -1 with ECHILD means there is no child.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
#endif

}  // namespace
}  // namespace tolvo::vmware
