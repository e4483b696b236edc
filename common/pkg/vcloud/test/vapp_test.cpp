#include <cstdlib>

#include "common/pkg/vcloud/test/fixture.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

class VAppTest : public VcdTest {
 protected:
  void SetUp() override {
    VcdTest::SetUp();
    org = LoginOrg();
    vcd->client.raw_log = [this](std::string_view line) { logged.emplace_back(line); };
  }

  Vdc MustFindVdc() {
    auto vdc = org.FindVDC("vdc1");
    EXPECT_TRUE(vdc) << vdc.error().Text();
    fake->ClearJournal();
    return vdc ? *vdc : Vdc{std::make_shared<types::Vdc>(), &vcd->client};
  }

  VApp MustFindVApp(Vdc& vdc) {
    auto vapp = vdc.FindVAppByName("d1");
    EXPECT_TRUE(vapp) << vapp.error().Text();
    fake->ClearJournal();
    return vapp ? *vapp : NewVApp(vcd->client);
  }

  // The VDC document with these resource entity groups.
  std::string VdcWithEntities(const std::vector<std::vector<std::string>>& groups) {
    std::string xml = R"(<Vdc xmlns="http://www.vmware.com/vcloud/v1.5" name="vdc1" href="{BASE}/api/vdc/1">)";
    for (const auto& group : groups) {
      xml += "<ResourceEntities>";
      for (const auto& e : group) xml += e;
      xml += "</ResourceEntities>";
    }
    return xml + "</Vdc>";
  }

  static std::string Entity(const std::string& type, const std::string& name, const std::string& path) {
    return "<ResourceEntity type=\"application/vnd.vmware.vcloud." + type + "+xml\" name=\"" + name +
           "\" href=\"{BASE}" + path + "\"/>";
  }

  Org org;
  std::vector<std::string> logged;
};

TEST_F(VAppTest, FindVAppByNameTakesTheLastGroupWithAMatch) {
  Vdc vdc = MustFindVdc();
  fake->Script("GET", "/api/vdc/1",
               Reply{200, {},
                     VdcWithEntities({{Entity("disk", "app", "/api/disk/9"), Entity("vApp", "app", "/api/vApp/vapp-7")},
                                      {Entity("vApp", "other", "/api/vApp/vapp-8"), Entity("vApp", "app", "/api/vApp/vapp-1"),
                                       Entity("vApp", "app", "/api/vApp/vapp-9")}})});
  auto vapp = vdc.FindVAppByName("app");
  ASSERT_TRUE(vapp) << vapp.error().Text();
  EXPECT_EQ(vapp->record->Name, "d1");
  auto journal = fake->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].path, "/api/vdc/1");
  EXPECT_EQ(journal[1].path, "/api/vApp/vapp-1") << "the later group wins; within it the first match";

  // Exact names; a disk of the name is no vApp.
  auto missing = vdc.FindVAppByName("D1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "can't find vApp: D1");
  fake->Script("GET", "/api/vdc/1", Reply{200, {}, VdcWithEntities({{Entity("disk", "x", "/api/disk/9")}})});
  EXPECT_EQ(vdc.FindVAppByName("x").error().Text(), "can't find vApp: x");

  // A failed fetch names the vApp request.
  fake->Script("GET", "/api/vdc/1", Reply{200, {}, VdcWithEntities({{Entity("vApp", "gone", "/api/vApp/vapp-404")}})});
  EXPECT_EQ(vdc.FindVAppByName("gone").error().Text(),
            "error retrieving vApp: API Error: 404: No resource at /api/vApp/vapp-404");

  // An empty VDC: nothing is sent.
  fake->ClearJournal();
  Vdc empty{std::make_shared<types::Vdc>(), &vcd->client};
  EXPECT_EQ(empty.FindVAppByName("d1").error().Text(), "error refreshing vdc: cannot refresh, Object is empty");
  EXPECT_EQ(empty.FindVMByName(NewVApp(vcd->client), "m").error().Text(),
            "error refreshing vdc: cannot refresh, Object is empty");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(VAppTest, FindVMByNameRefreshesACopyAndFetchesTheMachine) {
  fake->AddVM("node-a");
  const std::string b = fake->AddVM("node-b");
  Vdc vdc = MustFindVdc();
  VApp vapp = MustFindVApp(vdc);
  ASSERT_TRUE(vapp.record->Children);
  ASSERT_EQ(vapp.record->Children->VM.size(), 2u);
  auto held = vapp.record;

  auto vm = vdc.FindVMByName(vapp, "node-b");
  ASSERT_TRUE(vm) << vm.error().Text();
  EXPECT_EQ(vm->record->Name, "node-b");
  EXPECT_EQ(vm->record->HREF, b);
  ASSERT_TRUE(vm->record->VirtualHardwareSection);
  EXPECT_EQ(vapp.record, held) << "the caller's vApp keeps its record";
  // The utility client's road: the VDC, the vApp and the machine, once each.
  auto journal = fake->Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].path, "/api/vdc/1");
  EXPECT_EQ(journal[1].path, "/api/vApp/vapp-1");
  EXPECT_EQ(journal[2].path, PathOf(b));
  EXPECT_EQ(logged, std::vector<std::string>{"[TRACE] Looking for VM: node-b"});

  EXPECT_EQ(vdc.FindVMByName(vapp, "Node-b").error().Text(), "can't find vm: Node-b");

  auto got = vdc.GetVAppByHREF(fake->Base() + "/api/vApp/vapp-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->record->Children->VM.size(), 2u);
  EXPECT_EQ(vdc.GetVAppByHREF(fake->Base() + "/api/vApp/vapp-404").error().Text(),
            "error retrieving VApp: API Error: 404: No resource at /api/vApp/vapp-404");
}

TEST_F(VAppTest, FindVMByNameInAVAppWithoutMachines) {
  Vdc vdc = MustFindVdc();
  VApp vapp = MustFindVApp(vdc);
  EXPECT_FALSE(vapp.record->Children);
  auto vm = vdc.FindVMByName(vapp, "node-a");
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error().Text(), "VApp Has No VMs");
  auto journal = fake->Journal();
  ASSERT_EQ(journal.size(), 2u) << "both refreshes, nothing more";
  EXPECT_EQ(journal[0].path, "/api/vdc/1");
  EXPECT_EQ(journal[1].path, "/api/vApp/vapp-1");
}

}  // namespace
}  // namespace tolvo::vcloud
