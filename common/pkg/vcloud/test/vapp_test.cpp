/*
 * Checks how calls on a VDC and a vApp turn into HTTP requests to a fake vCloud server, and how
 * replies, tasks and failures come back as records or exact error texts. VAppTest logs in,
 * collects the client's log lines and has finders that wipe the request journal, so a test sees
 * just what its own calls sent. VAppOpsTest adds two machines and a ready VDC and vApp. A test
 * scripts a reply or changes the server, calls the object, then compares journal, bodies and log.
 * A record shows the server as it was when fetched, so server changes come before the lookup.
 */
#include <cstdlib>

#include "common/pkg/vcloud/test/fixture.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

// The finders use EXPECT and not ASSERT, because ASSERT does a plain return and can't be used in a
// method that returns a value. After a failure they hand back an object with an empty record, so
// the test goes on and reports instead of reading a missing result.
class VAppTest : public VcdTest {
 protected:
  // The log hook goes in after the login, so lines written during it stay out of `logged`. Each
  // line is copied into a string, since a string_view doesn't own its text.
  void SetUp() override {
    VcdTest::SetUp();
    org = LoginOrg();
    vcd->client.raw_log = [this](std::string_view line) { logged.emplace_back(line); };
  }

  // Clears the journal on the way out, so the requests of the lookup don't count in the sizes that
  // tests check.
  Vdc MustFindVdc() {
    auto vdc = org.FindVDC("vdc1");
    EXPECT_TRUE(vdc) << vdc.error().Text();
    fake->ClearJournal();
    return vdc ? *vdc : Vdc{std::make_shared<types::Vdc>(), &vcd->client};
  }

  // FindVAppByName sends two requests, one for the VDC and one for the vApp; both are gone from
  // the journal when this returns.
  VApp MustFindVApp(Vdc& vdc) {
    auto vapp = vdc.FindVAppByName("d1");
    EXPECT_TRUE(vapp) << vapp.error().Text();
    fake->ClearJournal();
    return vapp ? *vapp : NewVApp(vcd->client);
  }

  // The VDC document with these resource entity groups.
  std::string VdcWithEntities(const std::vector<std::vector<std::string>>& groups) {
    // `{BASE}` stays in the text as a placeholder; the tests leave it to the fake server to fill
    // in.
    std::string xml =
        R"(<Vdc xmlns="http://www.vmware.com/vcloud/v1.5" name="vdc1" href="{BASE}/api/vdc/1">)";
    // Each group becomes a ResourceEntities element of its own, in the order given. Group and
    // position decide which of several equal names is found, so groups must not be merged or
    // sorted.
    for (const auto& group : groups) {
      xml += "<ResourceEntities>";
      for (const auto& e : group) xml += e;
      xml += "</ResourceEntities>";
    }
    return xml + "</Vdc>";
  }

  // Only the middle of the media type varies: `vApp` gives application/vnd.vmware.vcloud.vApp+xml.
  // That type is how a lookup tells a vApp from a disk of the same name.
  static std::string Entity(const std::string& type, const std::string& name,
                            const std::string& path) {
    return "<ResourceEntity type=\"application/vnd.vmware.vcloud." + type + "+xml\" name=\"" +
           name + "\" href=\"{BASE}" + path + "\"/>";
  }

  Org org;
  std::vector<std::string> logged;
};

// Three vApps and a disk are called `app`. In the first group vapp-7 matches, but the second group
// has a match too and replaces it; there vapp-1 stands before vapp-9, so vapp-1 is fetched.
TEST_F(VAppTest, FindVAppByNameTakesTheLastGroupWithAMatch) {
  Vdc vdc = MustFindVdc();
  fake->Script("GET", "/api/vdc/1",
               Reply{200,
                     {},
                     VdcWithEntities({{Entity("disk", "app", "/api/disk/9"),
                                       Entity("vApp", "app", "/api/vApp/vapp-7")},
                                      {Entity("vApp", "other", "/api/vApp/vapp-8"),
                                       Entity("vApp", "app", "/api/vApp/vapp-1"),
                                       Entity("vApp", "app", "/api/vApp/vapp-9")}})});
  auto vapp = vdc.FindVAppByName("app");
  ASSERT_TRUE(vapp) << vapp.error().Text();
  // The entity was listed as `app`, yet the record says `d1`: the name comes from the fetched
  // document and not from the entry that led to it.
  EXPECT_EQ(vapp->record->Name, "d1");
  auto journal = fake->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].path, "/api/vdc/1");
  EXPECT_EQ(journal[1].path, "/api/vApp/vapp-1")
      << "the later group wins; within it the first match";

  // Exact names; a disk of the name is no vApp.
  auto missing = vdc.FindVAppByName("D1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "can't find vApp: D1");
  fake->Script("GET", "/api/vdc/1",
               Reply{200, {}, VdcWithEntities({{Entity("disk", "x", "/api/disk/9")}})});
  EXPECT_EQ(vdc.FindVAppByName("x").error().Text(), "can't find vApp: x");

  // A failed fetch names the vApp request.
  fake->Script("GET", "/api/vdc/1",
               Reply{200, {}, VdcWithEntities({{Entity("vApp", "gone", "/api/vApp/vapp-404")}})});
  EXPECT_EQ(vdc.FindVAppByName("gone").error().Text(),
            "error retrieving vApp: API Error: 404: No resource at /api/vApp/vapp-404");

  // An empty VDC: nothing is sent.
  fake->ClearJournal();
  Vdc empty{std::make_shared<types::Vdc>(), &vcd->client};
  EXPECT_EQ(empty.FindVAppByName("d1").error().Text(),
            "error refreshing vdc: cannot refresh, Object is empty");
  // The vApp passed in is empty too, but the error names the VDC, because that is refreshed first.
  EXPECT_EQ(empty.FindVMByName(NewVApp(vcd->client), "m").error().Text(),
            "error refreshing vdc: cannot refresh, Object is empty");
  EXPECT_TRUE(fake->Journal().empty());
}

// The machines are added before the vApp is found, or the held record would have no children to
// check.
TEST_F(VAppTest, FindVMByNameRefreshesACopyAndFetchesTheMachine) {
  fake->AddVM("node-a");
  const std::string b = fake->AddVM("node-b");
  Vdc vdc = MustFindVdc();
  VApp vapp = MustFindVApp(vdc);
  ASSERT_TRUE(vapp.record->Children);
  ASSERT_EQ(vapp.record->Children->VM.size(), 2u);
  // Holds the pointer, so the check below can tell a swapped record from an untouched one even if
  // their contents are equal.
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
  // `logged` isn't cleared in this test, so comparing the whole vector also shows that the two
  // finders logged nothing.
  EXPECT_EQ(logged, std::vector<std::string>{"[TRACE] Looking for VM: node-b"});

  EXPECT_EQ(vdc.FindVMByName(vapp, "Node-b").error().Text(), "can't find vm: Node-b");

  auto got = vdc.GetVAppByHREF(fake->Base() + "/api/vApp/vapp-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->record->Children->VM.size(), 2u);
  // The text here has `VApp` where FindVAppByName has `vApp`. Both are compared in full, so the
  // spelling counts.
  EXPECT_EQ(vdc.GetVAppByHREF(fake->Base() + "/api/vApp/vapp-404").error().Text(),
            "error retrieving VApp: API Error: 404: No resource at /api/vApp/vapp-404");
}

// Without an AddVM call, Children is a null pointer and not an empty list. The lookup refreshes
// both objects, then reports this case with a text of its own instead of the usual "can't find
// vm".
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

namespace tolvo::vcloud {
namespace {

// Adds the machines before it fetches the vApp, so Children holds node-a at index 0 and node-b at
// index 1. `logged` is cleared last, so tests count just the lines of their own calls. Some calls
// refresh `vapp`, so its record pointer can change during a test.
class VAppOpsTest : public VAppTest {
 protected:
  void SetUp() override {
    VAppTest::SetUp();
    a = fake->AddVM("node-a");
    b = fake->AddVM("node-b");
    vdc = MustFindVdc();
    vapp = MustFindVApp(vdc);
    logged.clear();
  }
  std::string a, b;
  Vdc vdc;
  VApp vapp;
};

// Removing machines, setting a description and adding machines all post to this path, so the
// counts in one test add up: 1, 2, then 3 requests.
constexpr const char* kRecompose = "/api/vApp/vapp-1/action/recomposeVApp";

TEST_F(VAppOpsTest, RecompositionsSendWhatTheyName) {
  // The machines are passed in reverse, node-b first, and the body must list them in that order.
  auto task = vapp.RemoveVMs({vapp.record->Children->VM[1], vapp.record->Children->VM[0]});
  ASSERT_TRUE(task) << task.error().Text();
  auto sent = fake->Sent("POST", kRecompose);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"),
            "application/vnd.vmware.vcloud.recomposeVAppParams+xml");
  // The whole body is compared, blanks included: the root is indented by two and the items by six,
  // a prefix of two plus one step of four. Both flags are written out as false, and no name is
  // sent.
  EXPECT_EQ(sent[0].body,
            std::string(lib::xmlrec::kDeclaration) +
                "\n  <RecomposeVAppParams xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" "
                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xmlns=\"http://www.vmware.com/vcloud/v1.5\" deploy=\"false\" powerOn=\"false\">\n"
                "      <DeleteItem href=\"" +
                b +
                "\"></DeleteItem>\n"
                "      <DeleteItem href=\"" +
                a +
                "\"></DeleteItem>\n"
                "  </RecomposeVAppParams>");

  // A stale record: the name it holds is sent with the new description.
  vapp.record->Name = "stale";
  ASSERT_TRUE(vapp.SetDescription("new words"));
  sent = fake->Sent("POST", kRecompose);
  ASSERT_EQ(sent.size(), 2u);
  types::ReComposeVAppParams p;
  // FromXml returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(types::FromXml(sent[1].body, p));
  EXPECT_EQ(p.Name, "stale");
  EXPECT_EQ(p.Description, "new words");
  // A new description must leave the machines alone, so the request names none to delete or add.
  EXPECT_TRUE(p.DeleteItem.empty() && p.SourcedItem.empty() && !p.InstantiationParams);

  auto item = std::make_shared<types::SourcedCompositionItemParam>();
  // Reference is filled by position: href, id, type, name. Id and type stay empty here.
  item->Source = std::make_shared<types::Reference>(
      types::Reference{fake->Base() + "/api/vAppTemplate/vm-1", "", "", "t"});
  // Unlike SetDescription, AddVMs refreshes the vApp before it builds the body, which replaces
  // `stale` in the record with `d1`.
  ASSERT_TRUE(vapp.AddVMs({item}));
  sent = fake->Sent("POST", kRecompose);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].body.find("xmlns:vcloud=\"http://www.vmware.com/vcloud/v1.5\""),
            std::string::npos);
  EXPECT_NE(sent[2].body.find("xmlns:rasd="), std::string::npos);
  EXPECT_NE(sent[2].body.find("name=\"d1\""), std::string::npos) << "the refreshed name";
  EXPECT_NE(sent[2].body.find("<SourcedItem>"), std::string::npos);

  ASSERT_TRUE(vapp.Deploy());
  ASSERT_TRUE(vapp.Undeploy());
  ASSERT_TRUE(vapp.Delete());
  EXPECT_EQ(fake->Sent("POST", "/api/vApp/vapp-1/action/deploy")[0].body,
            std::string(lib::xmlrec::kDeclaration) +
                "\n  <DeployVAppParams xmlns=\"http://www.vmware.com/vcloud/v1.5\" "
                "powerOn=\"false\"></DeployVAppParams>");
  EXPECT_NE(fake->Sent("POST", "/api/vApp/vapp-1/action/undeploy")[0].body.find(
                "<UndeployPowerAction>powerOff</UndeployPowerAction>"),
            std::string::npos);
  auto deleted = fake->Sent("DELETE", "/api/vApp/vapp-1");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(deleted[0].body.empty());
}

TEST_F(VAppOpsTest, AddVMsWaitsForTheTasksTheVAppLists) {
  const std::string failing = fake->NewTask({"running", "error"}, "vappUpdate", "disk full");
  std::string doc = fake->Doc("vapp.xml");
  // Ten is the length of `{CHILDREN}`, so the task list takes exactly the placeholder's place.
  doc.replace(
      doc.find("{CHILDREN}"), 10,
      "<Tasks><Task name=\"vappUpdate\" status=\"running\" href=\"" + failing + "\"/></Tasks>");
  fake->Script("GET", "/api/vApp/vapp-1", Reply{200, {}, doc});
  // An empty list of machines is enough here: the wait for the listed tasks comes before the post,
  // so the failing task ends the call first.
  auto task = vapp.AddVMs({});
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().Text().rfind("error performing task: &errors.errorString{", 0), 0u)
      << task.error().Text();
  EXPECT_TRUE(fake->Sent("POST", kRecompose).empty());
}

TEST_F(VAppOpsTest, StatusAndChildLookups) {
  auto status = vapp.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "POWERED_ON");
  for (const auto& [number, name] :
       std::vector<std::pair<std::string, std::string>>{{"8", "POWERED_OFF"}, {"20", ""}}) {
    std::string doc = fake->Doc("vapp.xml");
    // `status="4"` is ten characters long. The new text may differ in length: 8 keeps it, 20 makes
    // the document one character longer.
    doc.replace(doc.find("status=\"4\""), 10, "status=\"" + number + "\"");
    fake->Script("GET", "/api/vApp/vapp-1", Reply{200, {}, doc});
    status = vapp.GetStatus();
    ASSERT_TRUE(status) << status.error().Text();
    // A number without a name, such as 20, gives a success with an empty string and not an error.
    EXPECT_EQ(*status, name) << number;
  }

  auto vm = vapp.GetVmByName("node-b");
  // Two levels are checked: the Result says whether the refresh worked, the value in it whether a
  // machine matched. No match is a success with an empty value, as `NODE-B` shows below.
  ASSERT_TRUE(vm && *vm);
  // GetVmByName refreshes `vapp`, so the children are read from its record after the call; a child
  // pointer kept from before could belong to the old record.
  EXPECT_EQ((*vm)->record, vapp.record->Children->VM[1]) << "the child record itself";
  auto none = vapp.GetVmByName("NODE-B");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto by_href = vapp.GetVmByHREF(a);
  ASSERT_TRUE(by_href && *by_href);
  EXPECT_EQ((*by_href)->record->Name, "node-a");

  auto names = vapp.GetNetworkNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"net1"});
  auto net = vapp.GetNetworkByName("net1");
  ASSERT_TRUE(net && *net);
  EXPECT_EQ((*net)->Configuration->FenceMode, "bridged");
  EXPECT_EQ(*vapp.GetNetworkByName("net2"), nullptr);

  VApp empty = NewVApp(vcd->client);
  EXPECT_EQ(empty.GetStatus().error().Text(),
            "error refreshing vapp: cannot refresh, Object is empty");
  fake->Script("GET", "/api/vApp/vapp-1",
               Reply{500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL", "down")});
  // Each layer puts its words in front: the refresh, the retrieval, then the server's status and
  // message.
  EXPECT_EQ(vapp.GetVmByName("node-a").error().Text(),
            "error refreshing vapp: error retrieving vApp: API Error: 500: down");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("[DEBUG] Error from HTTP Request: &errors.errorString{", 0), 0u)
      << logged.back();
}

TEST_F(VAppOpsTest, ComposeAndInstantiate) {
  auto net = std::make_shared<types::VAppNetworkConfiguration>();
  net->NetworkName = "net1";
  auto task = vdc.ComposeVApp("web", "two machines", {net});
  ASSERT_TRUE(task) << task.error().Text();
  // WaitTaskCompletion returns an error, so false means that the task ended well.
  EXPECT_FALSE(task->WaitTaskCompletion());
  auto sent = fake->Sent("POST", "/api/vdc/1/action/composeVApp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"),
            "application/vnd.vmware.vcloud.composeVAppParams+xml");
  types::ComposeVAppParams p;
  ASSERT_FALSE(types::FromXml(sent[0].body, p));
  EXPECT_EQ(p.Name, "web");
  EXPECT_EQ(p.InstantiationParams->NetworkConfigSection->NetworkConfig[0]->NetworkName, "net1");
  ASSERT_EQ(logged.size(), 1u);
  // Three blanks follow the colon: one belongs to the log text, two to the indented XML.
  EXPECT_EQ(logged[0].rfind("[TRACE] XML vApp:   <ComposeVAppParams", 0), 0u);

  // Without the link: nothing sent, after the trace line.
  Vdc bare{std::make_shared<types::Vdc>(*vdc.record), vdc.client};
  // `bare` has its own copy of the record, so dropping the links leaves vdc.record usable for the
  // calls below.
  bare.record->Link.clear();
  fake->ClearJournal();
  logged.clear();
  EXPECT_EQ(
      bare.ComposeVApp("web", "", {}).error().Text(),
      "cannot find endpoint: type=application/vnd.vmware.vcloud.composeVAppParams+xml, rel=add");
  // The trace line is written before the link is looked up, so it's there although the call fails.
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_TRUE(fake->Journal().empty());

  // The raw composition waits for its task; the debug print needs VCLOUD_DEBUG exactly "true".
  const std::string raw_task = fake->NewTask({"running", "success"});
  // The variable is set anew in each pass, so it has to be read at each call: a value kept from
  // the first pass, `TRUE`, would leave the third without output.
  for (const char* value : {"TRUE", "1", "true"}) {
    fake->Script("POST", "/api/vdc/1/action/composeVApp",
                 Reply{201,
                       {},
                       "<Task xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"t\" "
                       "status=\"running\" href=\"" +
                           raw_task + "\"/>"});
    ::setenv("VCLOUD_DEBUG", value, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(vdc.ComposeRawVApp("raw"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(!out.empty(), std::string(value) == "true") << value << ": " << out;
  }
  ::unsetenv("VCLOUD_DEBUG");

  // Instantiation waits for every task in order and stops at the first failure.
  const std::string failing = fake->NewTask({"error"}, "vdcInstantiate", "no template");
  const std::string second = fake->NewTask({"success"});
  fake->Script(
      "POST", "/api/vdc/1/action/instantiateVAppTemplate",
      Reply{201,
            {},
            "<VAppTemplate xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"x\"><Tasks><Task "
            "name=\"a\" href=\"" +
                failing + "\"/><Task name=\"b\" href=\"" + second + "\"/></Tasks></VAppTemplate>"});
  types::InstantiateVAppTemplateParams params;
  params.Ovf = types::kXmlnsOVF;
  params.Xmlns = types::kXmlnsVCloud;
  params.Name = "from-template";
  auto err = vdc.InstantiateVAppTemplate(params);
  // This text starts with a capital E, the one from AddVMs with a small e, and both checks depend
  // on it.
  EXPECT_EQ(err.Text().rfind("Error performing task: &errors.errorString{", 0), 0u) << err.Text();
  // Zero polls show that the second task, which would have succeeded, wasn't asked about once the
  // first had failed.
  EXPECT_EQ(fake->TaskPolls(second), 0);
  auto posted = fake->Sent("POST", "/api/vdc/1/action/instantiateVAppTemplate");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body.rfind(
                std::string(lib::xmlrec::kDeclaration) + "\n<InstantiateVAppTemplateParams", 0),
            0u)
      << "no leading blanks for this request";
}

TEST_F(VAppOpsTest, CatalogItemTemplate) {
  std::string doc =
      "<VAppTemplate xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"ubuntu\" status=\"8\" "
      "ovfDescriptorUploaded=\"true\"><Children><Vm name=\"ubuntu\" "
      "href=\"{BASE}/api/vAppTemplate/vm-1\"/>"
      "</Children></VAppTemplate>";
  fake->Script("GET", "/api/vAppTemplate/vappTemplate-1", Reply{200, {}, doc});
  auto item = std::make_shared<types::CatalogItem>();
  item->Entity = std::make_shared<types::Entity>();
  item->Entity->HREF = fake->Base() + "/api/vAppTemplate/vappTemplate-1";
  item->Entity->Type = "application/vnd.vmware.vcloud.media+xml";  // not checked
  auto got = CatalogItem{item, &vcd->client}.GetVAppTemplate();
  ASSERT_TRUE(got) << got.error().Text();
  // The attribute is kept as text, so it's compared with a string and not a bool.
  EXPECT_EQ(got->record->OvfDescriptorUploaded, "true");
  ASSERT_TRUE(got->record->Children);
  EXPECT_EQ(got->record->Children->VM[0]->Name, "ubuntu");
  // The CatalogItem objects share `item` by pointer, so a new HREF here sends the next lookup to a
  // path with no resource.
  item->Entity->HREF = fake->Base() + "/api/vAppTemplate/none";
  auto missing = CatalogItem{item, &vcd->client}.GetVAppTemplate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind(
                "cannot execute request: " + item->Entity->HREF + ": API Error: 404", 0),
            0u)
      << missing.error().Text();
}

}  // namespace
}  // namespace tolvo::vcloud
