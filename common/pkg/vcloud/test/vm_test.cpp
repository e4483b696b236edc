/*
 * Checks what a virtual machine object reads from a fake vCloud server and sends to it: disk
 * attach and detach, power actions, hardware counts, edits and reconfiguration. The fixture finds
 * a VDC and adds one machine, and MustGetVM fetches it with a clean request journal. Setters
 * change just the record in memory, and copies of a VM share that record; Reconfigure sends the
 * edits. Readers such as GetCPUCount and GetStatus refresh first, so they report the server's
 * state and drop edits not yet sent. Calls that return a task are waited for before their effect
 * is checked.
 */
#include <gtest/gtest.h>

#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

class VmTest : public VcdTest {
 protected:
  // ASSERT works here because SetUp returns nothing; if it fails, googletest skips the test body,
  // so no test runs with an empty `vdc`. The machine is added before the journal is cleared, so
  // tests start with an empty one.
  void SetUp() override {
    VcdTest::SetUp();
    Org org = LoginOrg();
    auto found = org.FindVDC("vdc1");
    ASSERT_TRUE(found) << found.error().Text();
    vdc = *found;
    vm_href = fake->AddVM("node-0");
    fake->ClearJournal();
  }

  // Clears the journal after the fetch, so tests count just their own requests. On failure it
  // returns a machine with an empty record, since ASSERT can't be used in a method that returns a
  // value.
  VM MustGetVM() {
    auto vm = vdc.GetVMByHREF(vm_href);
    EXPECT_TRUE(vm) << vm.error().Text();
    fake->ClearJournal();
    return vm ? *vm : VM{std::make_shared<types::VM>(), &vcd->client};
  }

  Vdc vdc;
  std::string vm_href;
};

// The fields go in by position: href, id, type, name. Swapping two would still compile, as all of
// them are strings; the full body compared in the attach test would show it.
types::DiskAttachOrDetachParams ParamsFor(const Disk& disk) {
  types::DiskAttachOrDetachParams params;
  params.Disk = std::make_shared<types::Reference>(
      types::Reference{disk.record->HREF, disk.record->Id, disk.record->Type, disk.record->Name});
  return params;
}

TEST_F(VmTest, AttachAndDetachADiskWithTheirTasks) {
  auto disk = FindDiskByHREF(vcd->client, fake->AddDisk("etcd-0", 1024));
  ASSERT_TRUE(disk) << disk.error().Text();
  VM vm = MustGetVM();
  EXPECT_EQ(vm.record->Name, "node-0");

  // An earlier link of the same relation and type loses to the later one.
  vm.record->Link.insert(
      vm.record->Link.begin(),
      std::make_shared<types::Link>(types::Link{
          vm_href + "/stale/attach", "", types::kMimeDiskAttachOrDetachParams, "", "disk:attach"}));
  // Two links now fit: the stale one put in at the front and the real one behind it. The post must
  // go to the later link.
  auto attach = vm.AttachDisk(ParamsFor(*disk));
  ASSERT_TRUE(attach) << attach.error().Text();
  ASSERT_FALSE(attach->WaitTaskCompletion());
  EXPECT_TRUE(fake->Sent("POST", PathOf(vm_href) + "/stale/attach").empty());
  auto sent = fake->Sent("POST", PathOf(vm_href) + "/disk/action/attach");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"),
            "application/vnd.vmware.vcloud.diskAttachOrDetachParams+xml");
  EXPECT_EQ(sent[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<DiskAttachOrDetachParams xmlns=\"http://www.vmware.com/vcloud/v1.5\"><Disk href=\"" +
                disk->record->HREF + "\" id=\"" + disk->record->Id +
                "\" type=\"application/vnd.vmware.vcloud.disk+xml\" name=\"etcd-0\"></Disk>"
                "</DiskAttachOrDetachParams>");
  // Asks through the disk, a second view of the server, so the attach is checked apart from the
  // task's own answer.
  auto attached = disk->AttachedVM();
  ASSERT_TRUE(attached) << attached.error().Text();
  ASSERT_NE(*attached, nullptr);
  EXPECT_EQ((*attached)->HREF, vm_href);

  // A second attach is refused by the server: the error names its answer.
  auto again = vm.AttachDisk(ParamsFor(*disk));
  // The machine's record still has its attach link, so this request is sent and the refusal comes
  // from the server.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "error attach or detach disk: API Error: 400: The disk is attached already.");

  auto detach = vm.DetachDisk(ParamsFor(*disk));
  ASSERT_TRUE(detach) << detach.error().Text();
  ASSERT_FALSE(detach->WaitTaskCompletion());
  EXPECT_EQ(fake->Sent("POST", PathOf(vm_href) + "/disk/action/detach").size(), 1u);
  attached = disk->AttachedVM();
  ASSERT_TRUE(attached);
  EXPECT_EQ(*attached, nullptr);

  // Without a link of that relation and type nothing is sent.
  VM bare{std::make_shared<types::VM>(*vm.record), &vcd->client};
  // A copy of the record, so `vm` keeps its own links.
  bare.record->Link = {};
  // This link has the right relation but no type. Both have to match, so DetachDisk must not pick
  // it.
  bare.record->Link.push_back(
      std::make_shared<types::Link>(types::Link{vm_href + "/x", "", "", "", "disk:detach"}));
  fake->ClearJournal();
  auto refused = bare.DetachDisk(ParamsFor(*disk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "cannot find link: type=application/vnd.vmware.vcloud.diskAttachOrDetachParams+xml, "
            "rel=disk:detach");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(VmTest, LookupRefreshAndStatus) {
  auto bad = vdc.GetVMByHREF("not a url");
  ASSERT_FALSE(bad);
  // Only the start is compared, since the rest of the text describes why the address couldn't be
  // read.
  EXPECT_EQ(bad.error().Text().rfind("error decoding vm HREF: ", 0), 0u);
  auto gone = vdc.GetVMByHREF(fake->API() + "/vApp/vm-999");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "error retrieving VM: API Error: 404: No such VM.");

  VM vm = MustGetVM();
  ASSERT_TRUE(vm.record->VirtualHardwareSection) << "the prefixed section fills the plain field";
  // Later tests rely on the order of these five items: a network adapter at index 0, the
  // processors at 1 and the memory at 2.
  EXPECT_EQ(vm.record->VirtualHardwareSection->Item.size(), 5u);
  ASSERT_TRUE(vm.record->NetworkConnectionSection);
  EXPECT_EQ(vm.record->NetworkConnectionSection->NetworkConnection.at(0)->Network, "net1");
  EXPECT_EQ(vm.record->GuestCustomizationSection->ComputerName, "node-0");
  EXPECT_EQ(vm.record->ProductSection, nullptr);

  auto status = vm.GetStatus();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, "POWERED_ON");
  for (auto [number, name] :
       std::vector<std::pair<int, std::string>>{{8, "POWERED_OFF"}, {99, ""}}) {
    // The scripted machine repeats its href, because a refresh puts the answer in place of the
    // record and the next pass needs an address to ask.
    fake->Script("GET", PathOf(vm_href),
                 Reply{200,
                       {},
                       "<Vm name=\"n\" href=\"" + vm_href + "\" status=\"" +
                           std::to_string(number) + "\"/>"});
    status = vm.GetStatus();
    ASSERT_TRUE(status) << status.error().Text();
    // An unknown number such as 99 is a success with an empty name and not an error.
    EXPECT_EQ(*status, name) << number;
  }

  // A broken answer fails and leaves the record as it was.
  const auto before = vm.record;
  fake->Script("GET", PathOf(vm_href), Reply{200, {}, "<Vm status=\"x\"/>"});
  // The status must be a number. The error is wrapped once by Refresh, and the check below shows
  // that the old record stays in place.
  EXPECT_EQ(vm.Refresh().Text(),
            R"(error decoding VM response: strconv.ParseInt: parsing "x": invalid syntax)");
  EXPECT_EQ(vm.record, before);

  fake->ClearJournal();
  VM empty{std::make_shared<types::VM>(), &vcd->client};
  EXPECT_EQ(empty.Refresh().Text(), "cannot refresh VM, Object is empty");
  auto no_status = empty.GetStatus();
  ASSERT_FALSE(no_status);
  // GetStatus refreshes first and puts its own words in front of that error, so "refresh" appears
  // twice.
  EXPECT_EQ(no_status.error().Text(), "error refreshing VM: cannot refresh VM, Object is empty");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(VmTest, ActionsPostToTheirPaths) {
  VM vm = MustGetVM();
  // Each call is stored as a function, so it runs inside the loop, after the journal was cleared
  // for that case.
  struct Case {
    std::function<Result<Task>()> run;
    std::string path, content_type, payload;
  } cases[] = {
      {[&] { return vm.PowerOff(); }, "/power/action/powerOff", types::kMimeVM, ""},
      {[&] { return vm.PowerOn(); }, "/power/action/powerOn", types::kMimeVM, ""},
      {[&] { return vm.Shutdown(); }, "/power/action/shutdown", types::kMimeVM, ""},
      {[&] { return vm.SetNestedHypervisorWithRequest(true); }, "/action/enableNestedHypervisor",
       types::kMimeVM, ""},
      {[&] { return vm.SetNestedHypervisorWithRequest(false); }, "/action/disableNestedHypervisor",
       types::kMimeVM, ""},
      {[&] { return vm.Undeploy("powerOff"); }, "/action/undeploy", types::kMimeUndeployVAppParams,
       "  <UndeployVAppParams xmlns=\"http://www.vmware.com/vcloud/v1.5\">\n"
       "      <UndeployPowerAction>powerOff</UndeployPowerAction>\n  </UndeployVAppParams>"},
  };
  for (const auto& c : cases) {
    fake->ClearJournal();
    auto task = c.run();
    ASSERT_TRUE(task) << c.path << ": " << task.error().Text();
    ASSERT_FALSE(task->WaitTaskCompletion()) << c.path;
    auto sent = fake->Sent("POST", PathOf(vm_href) + c.path);
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].headers.Get("Content-Type"), c.content_type) << c.path;
    // Actions without parameters still send the XML declaration and a line break, so their
    // expected body is not empty.
    EXPECT_EQ(sent[0].body, std::string(lib::xmlrec::kDeclaration) + "\n" + c.payload) << c.path;
  }
  // The cases share one machine and run in order. The last ones shut it down and undeploy it with
  // powerOff, which leaves status 8, the number read as POWERED_OFF in the status test.
  EXPECT_EQ(fake->VMs()[0].status, 8);
}

TEST_F(VmTest, HardwareCountsReadTheServer) {
  VM vm = MustGetVM();
  auto cpus = vm.GetCPUCount();
  ASSERT_TRUE(cpus) << cpus.error().Text();
  EXPECT_EQ(*cpus, 2);

  // The readers refresh first, so a local edit not yet sent is not what they return.
  vm.SetMemoryCount(2048);
  // The setter changes two fields together, the quantity and the text that shows it.
  auto memory_item = vm.record->VirtualHardwareSection->Item[2];
  EXPECT_EQ(memory_item->ElementName, "2048 MB of memory");
  EXPECT_EQ(memory_item->VirtualQuantity, 2048);
  auto memory = vm.GetMemoryCount();
  ASSERT_TRUE(memory) << memory.error().Text();
  // 4096 is the server's value: the refresh has replaced the record and with it the local 2048.
  EXPECT_EQ(*memory, 4096);

  const std::string one_cpu =
      "<Item><ResourceType>3</ResourceType><VirtualQuantity>4</VirtualQuantity></Item>";
  // The count is taken from exactly one processor item. One item with quantity 4 gives 4; none
  // gives an error, and two give the same error instead of a sum of 8.
  struct Case {
    std::string items;
    std::string want;  // count or error
  } cases[] = {
      {"", "error: Did not find any CPU on the given vm (node-0)"},
      {one_cpu, "4"},
      {one_cpu + one_cpu, "error: Did not find any CPU on the given vm (node-0)"},
  };
  for (const auto& c : cases) {
    fake->Script("GET", PathOf(vm_href),
                 Reply{200,
                       {},
                       "<Vm name=\"node-0\" href=\"" + vm_href + "\"><VirtualHardwareSection>" +
                           c.items + "</VirtualHardwareSection></Vm>"});
    auto got = vm.GetCPUCount();
    // Puts count and error into one string for comparison. The "error: " at the start of the
    // expected texts belongs to the message itself.
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Text(), c.want) << c.items;
  }
  fake->Script("GET", PathOf(vm_href),
               Reply{500, {}, testing::fakevcd::ErrorBody(500, "X", "down")});
  // The 500 reaches the caller through two layers, the reader's words first, then those of the
  // refresh.
  EXPECT_EQ(vm.GetMemoryCount().error().Text(),
            "error refreshing VM before running customization: error retrieving VM: API Error: "
            "500: down");
}

TEST_F(VmTest, EditsInMemory) {
  VM vm = MustGetVM();
  VM copy = vm;
  // Changes the record in place. `copy` points to the same record, so it sees the new count
  // without a refresh.
  vm.SetCPUCount(8);
  EXPECT_EQ(copy.record->VirtualHardwareSection->Item[1]->ElementName, "8 virtual CPU(s)")
      << "copies share the record";
  EXPECT_EQ(copy.record->VirtualHardwareSection->Item[1]->VirtualQuantity, 8);

  // No item has type 99, so the list must stay as it is.
  vm.RemoveVirtualHardwareItemByResourceType(99);
  EXPECT_EQ(vm.record->VirtualHardwareSection->Item.size(), 5u);
  vm.RemoveVirtualHardwareItemByResourceType(kResourceTypeProcessor);
  // The processor item at index 1 is gone and the rest keep their order, so the memory item, type
  // 4, moves from index 2 to 1.
  ASSERT_EQ(vm.record->VirtualHardwareSection->Item.size(), 4u);
  EXPECT_EQ(vm.record->VirtualHardwareSection->Item[0]->ResourceType, 10);
  EXPECT_EQ(vm.record->VirtualHardwareSection->Item[1]->ResourceType, 4);

  types::Reference profile{"https://p/2", "", "", "silver"};
  vm.SetStorageProfile(profile);
  profile.Name = "changed";
  EXPECT_EQ(vm.record->StorageProfile->Name, "silver") << "the record holds a copy";
  // Passed as a shared pointer and not copied, unlike the storage profile above: a later change by
  // the caller shows up in the record.
  auto section = std::make_shared<types::NetworkConnectionSection>();
  vm.SetNetworkConnectionSection(section);
  section->PrimaryNetworkConnectionIndex = 3;
  EXPECT_EQ(vm.record->NetworkConnectionSection->PrimaryNetworkConnectionIndex, 3)
      << "the record holds the section";

  vm.SetName("n2");
  vm.SetDescription("d2");
  vm.SetNeedsCustomization(true);
  vm.SetNestedHypervisor(true);
  vm.SetInitscript("#!/bin/sh");
  vm.SetAdminPasswordAuto(true);
  vm.SetAdminPassword("pw2");
  vm.SetHostName("host2");
  const auto& rec = *vm.record;
  // Joining the strings checks several setters with one comparison.
  EXPECT_EQ(rec.Name + rec.Description, "n2d2");
  EXPECT_TRUE(rec.NeedsCustomization && rec.NestedHypervisorEnabled);
  const auto& guest = *rec.GuestCustomizationSection;
  EXPECT_EQ(guest.CustomizationScript + guest.AdminPassword + guest.ComputerName,
            "#!/bin/shpw2host2");
  EXPECT_TRUE(guest.AdminPasswordAuto);

  // Records without the sections: the edits do nothing.
  VM bare{std::make_shared<types::VM>(), &vcd->client};
  bare.SetCPUCount(2);
  bare.SetMemoryCount(2);
  bare.RemoveVirtualHardwareItemByResourceType(3);
  bare.SetHostName("h");
  bare.SetAdminPassword("p");
  // The setters skip a missing section and don't create one, so the edits are lost without an
  // error.
  EXPECT_EQ(bare.record->VirtualHardwareSection, nullptr);
  EXPECT_EQ(bare.record->GuestCustomizationSection, nullptr);
  auto refused = bare.Reconfigure();
  ASSERT_FALSE(refused);
  // Reconfigure does report the missing section, since it has no hardware to send.
  EXPECT_EQ(refused.error().Text(), "cannot reconfigure VM : it has no virtual hardware section");
}

}  // namespace
}  // namespace tolvo::vcloud

namespace tolvo::vcloud {
namespace {

TEST_F(VmTest, ReconfigureSendsTheWholeMachineInItsPrefixedForm) {
  std::vector<std::string> logged;
  vcd->client.raw_log = [&](std::string_view line) { logged.emplace_back(line); };
  VM vm = MustGetVM();
  // Both edits stay in memory until Reconfigure posts them, so the body below must carry 4
  // processors and 8192 MB.
  vm.SetCPUCount(4);
  vm.SetMemoryCount(8192);
  auto task = vm.Reconfigure();
  ASSERT_TRUE(task) << task.error().Text();
  ASSERT_FALSE(task->WaitTaskCompletion());
  auto sent = fake->Sent("POST", PathOf(vm_href) + "/action/reconfigureVm");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/vnd.vmware.vcloud.vm+xml");
  const std::string& body = sent[0].body;
  // Position 0 means that the body starts with this text: the declaration, a line break, two
  // blanks and the root with its namespaces.
  EXPECT_EQ(body.find(std::string(lib::xmlrec::kDeclaration) +
                      "\n  <Vm xmlns:vcloud=\"http://www.vmware.com/vcloud/v1.5\" "
                      "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\""),
            0u)
      << body;
  // The hardware section may go out just under its ovf prefix, although the record holds it in the
  // plain field.
  EXPECT_EQ(body.find("<VirtualHardwareSection"), std::string::npos);
  // Element by element, in order: what the record models and what it only kept.
  const std::vector<std::string> in_order = {
      "rel=\"power:powerOff\"",
      "<Description>node node-0</Description>",
      "<ovf:VirtualHardwareSection",
      "<ovf:Info>Virtual hardware requirements</ovf:Info>",
      "<ovf:System>",
      "<vssd:VirtualSystemType>vmx-11",
      "<rasd:ElementName>Network adapter 0</rasd:ElementName>",
      "<rasd:ElementName>4 virtual CPU(s)</rasd:ElementName>",
      "<rasd:VirtualQuantity>4</rasd:VirtualQuantity>",
      "<rasd:ElementName>8192 MB of memory</rasd:ElementName>",
      "<rasd:VirtualQuantity>8192</rasd:VirtualQuantity>",
      "</ovf:VirtualHardwareSection>",
      "<ovf:OperatingSystemSection",
      "<ovf:Description>Ubuntu Linux (64-bit)</ovf:Description>",
      "<NetworkConnectionSection",
      "<ovf:Info>Specifies the available VM network connections</ovf:Info>",
      "<NetworkConnection network=\"net1\"",
      "<GuestCustomizationSection",
      "<AdminPassword>s3cr3t-admin</AdminPassword>",
      "<RuntimeInfoSection",
      "<VMWareTools version=\"10346\">",
      "<DateCreated>",
      "<VmCapabilities",
      "<StorageProfile"};
  // `at` moves past each piece once it's found, so the next search can't match earlier text. A
  // piece that is there but too early counts as missing, which is how the loop checks the order.
  size_t at = 0;
  for (const auto& piece : in_order) {
    const size_t found = body.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order\n" << body;
    at = found + piece.size();
  }
  // The record is as before apart from the namespaces; the log line masks the password.
  EXPECT_TRUE(vm.record->VirtualHardwareSection);
  // The prefixed field is filled for sending at most: after the call it's null and the plain one
  // is set, so setters and readers go on working.
  EXPECT_FALSE(vm.record->OVFVirtualHardwareSection);
  EXPECT_EQ(vm.record->Rasd, types::kXmlnsRASD);
  // Exactly one line: fetching the machine, the edits and the wait for the task logged nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[DEBUG] Reconfigured VM: \n  <Vm ", 0), 0u);
  // The posted body holds the password as it is, because the server needs it, while the log line
  // must show just the mask.
  EXPECT_EQ(logged[0].find("s3cr3t-admin"), std::string::npos);
  EXPECT_NE(logged[0].find("<AdminPassword>*****</AdminPassword>"), std::string::npos);

  // The readers refresh first, so these values show that the edits reached the server and aren't
  // left over from the local record.
  auto memory = vm.GetMemoryCount();
  ASSERT_TRUE(memory) << memory.error().Text();
  EXPECT_EQ(*memory, 8192);
  EXPECT_EQ(*vm.GetCPUCount(), 4);
}

}  // namespace
}  // namespace tolvo::vcloud
