/*
 * Checks VDC lookup and refresh, and an independent disk from its creation through update and
 * deletion to the machine it's attached to, against a fake vCloud server. The fixture logs in and
 * hands out a VDC with a clean request journal. Lookups by name work on the entity list in the
 * VDC's held record, so a test that changes the server's disks refreshes the VDC before it
 * searches. Create, update and delete return a task, which the tests wait for before they look at
 * the result. Requests are compared as whole bodies, and refused calls must leave the journal
 * empty.
 */
#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

class VdcDiskTest : public VcdTest {
 protected:
  void SetUp() override {
    VcdTest::SetUp();
    org = LoginOrg();
  }

  // Must return a value, which rules out ASSERT. If the lookup fails, the test gets a VDC with an
  // empty record and goes on to report.
  Vdc MustFindVdc() {
    auto vdc = org.FindVDC("vdc1");
    EXPECT_TRUE(vdc) << vdc.error().Text();
    fake->ClearJournal();
    return vdc ? *vdc : Vdc{std::make_shared<types::Vdc>(), &vcd->client};
  }

  Org org;
};

TEST_F(VdcDiskTest, FindVdcRefreshProfilesAndOwner) {
  auto missing = org.FindVDC("VDC1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text(),
      "cannot find VDC endpoint: name=VDC1, type=application/vnd.vmware.vcloud.vdc+xml, rel=down");
  // The lookup fails on the links that the org already holds, so nothing is sent. The check also
  // relies on the login leaving an empty journal.
  EXPECT_TRUE(fake->Journal().empty());

  Vdc vdc = MustFindVdc();
  EXPECT_EQ(vdc.record->Name, "vdc1");
  EXPECT_EQ(vdc.record->Status, "1");
  ASSERT_EQ(vdc.record->ComputeCapacity.size(), 1u);
  EXPECT_EQ(vdc.record->ComputeCapacity[0]->Memory->Used, 4096);
  EXPECT_EQ(vdc.record->NetworkQuota, 20);

  // A copy keeps the record it had; Refresh replaces it only in the copy it is called on.
  Vdc copy = vdc;
  // Refresh returns an error that tests true on failure, so ASSERT_FALSE means that it worked.
  ASSERT_FALSE(vdc.Refresh());
  EXPECT_NE(copy.record, vdc.record);
  EXPECT_EQ(fake->Sent("GET", "/api/vdc/1").size(), 1u);

  auto gold = vdc.FindStorageProfileReference("gold");
  ASSERT_TRUE(gold);
  EXPECT_EQ(PathOf(gold->HREF), "/api/vdcStorageProfile/1");  // the first of two of that name
  auto none = vdc.FindStorageProfileReference("bronze");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "can't find VDC Storage_profile: bronze");

  auto owner = vdc.GetVDCOrg();
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->record->Name, "acme");

  // An empty record: nothing is sent.
  fake->ClearJournal();
  Vdc empty{std::make_shared<types::Vdc>(), &vcd->client};
  EXPECT_EQ(empty.Refresh().Text(), "cannot refresh, Object is empty");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(VdcDiskTest, HostileVdcRepliesFailAndKeepTheRecord) {
  Vdc vdc = MustFindVdc();
  // Holds the pointer: after each bad reply the VDC must still point to this same record.
  const auto before = vdc.record;
  std::string deep = "<Vdc>";  // nesting far beyond the decoder's depth bound
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // The four bodies fail for different reasons: a document type with an entity, 5000 open
  // elements, a quota that isn't a whole number, and no document at all. All must end in the same
  // decoding error.
  const std::vector<std::string> bodies = {
      "<?xml version=\"1.0\"?><!DOCTYPE Vdc [<!ENTITY x \"boom\">]><Vdc name=\"&x;\"/>",
      deep,
      "<Vdc><NicQuota>12x</NicQuota></Vdc>",
      "",
  };
  for (const auto& body : bodies) {
    fake->Script("GET", "/api/vdc/1", Reply{200, {}, body});
    tolvo::Error err = vdc.Refresh();
    // The deep body has 5 + 5000 * 3 = 15005 characters, so a failure prints just the first 60.
    // For the empty body substr(0, 60) is valid and gives an empty string.
    ASSERT_TRUE(err) << body.substr(0, 60);
    EXPECT_EQ(err.Text().rfind("error decoding vdc response: ", 0), 0u) << err.Text();
    // The session token must not show up in an error text, whatever the reply was.
    EXPECT_EQ(err.Text().find(fake->LastToken()), std::string::npos);
    EXPECT_EQ(vdc.record, before);
  }
  fake->Script(
      "GET", "/api/vdc/1",
      Reply{500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL_SERVER_ERROR", "down for repair")});
  // A refused request says "retrieving" where an unreadable answer says "decoding", so the two can
  // be told apart.
  EXPECT_EQ(vdc.Refresh().Text(), "error retrieving vdc: API Error: 500: down for repair");
}

TEST_F(VdcDiskTest, FindDiskByNameTakesTheFirstDiskOfThatName) {
  const std::string first = fake->AddDisk("d1", 1024);
  fake->AddDisk("d1", 2048);
  Vdc vdc = MustFindVdc();
  // The disks were added before the VDC was found; this refresh makes sure that the record lists
  // both before the journal is cleared.
  ASSERT_FALSE(vdc.Refresh());
  fake->ClearJournal();

  // The vApp entity "d1" listed before them is not a disk.
  auto disk = vdc.FindDiskByName("d1");
  ASSERT_TRUE(disk) << disk.error().Text();
  EXPECT_EQ(disk->record->HREF, first);
  EXPECT_EQ(disk->record->Size, 1024);
  // Iops is optional: a disk without it keeps no value, which differs from 0.
  EXPECT_FALSE(disk->record->Iops.has_value());
  // A single request, for the disk itself: FindDiskByName reads the held record and doesn't
  // refresh the VDC.
  ASSERT_EQ(fake->Journal().size(), 1u);
  EXPECT_EQ(fake->Journal()[0].path, PathOf(first));

  auto missing = vdc.FindDiskByName("D1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "disk 'D1' was not found");

  auto bad = FindDiskByHREF(vcd->client, "not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("error parse URI: ", 0), 0u);
  auto gone = FindDiskByHREF(vcd->client, fake->API() + "/disk/999");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "error find disk: API Error: 404: No such disk.");
}

TEST_F(VdcDiskTest, CreateDiskWaitsForItsTaskAndTheDiskIsListed) {
  Vdc vdc = MustFindVdc();
  types::DiskCreateParams params;
  params.Disk = std::make_shared<types::Disk>();
  params.Disk->Name = "etcd-0";
  // 10 * 1024 * 1024 * 1024, more than 32 bits can hold, so a size cut short on the way would show
  // in the body and in the record read back.
  params.Disk->Size = 10737418240;
  auto task = vdc.CreateDisk(params);
  ASSERT_TRUE(task) << task.error().Text();
  ASSERT_FALSE(task->WaitTaskCompletion());

  auto sent = fake->Sent("POST", "/api/vdc/1/disk");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"),
            "application/vnd.vmware.vcloud.diskCreateParams+xml");
  EXPECT_EQ(sent[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<DiskCreateParams xmlns=\"http://www.vmware.com/vcloud/v1.5\">"
            "<Disk name=\"etcd-0\" size=\"10737418240\"></Disk></DiskCreateParams>");

  // Needed because the held record dates from before the disk was made, and the search by name
  // reads just that record.
  ASSERT_FALSE(vdc.Refresh());
  auto disk = vdc.FindDiskByName("etcd-0");
  ASSERT_TRUE(disk) << disk.error().Text();
  EXPECT_EQ(disk->record->Size, 10737418240);

  // An answer that lists no task is an error, not an empty task.
  fake->Script("POST", "/api/vdc/1/disk", Reply{201, {}, "<Disk name=\"x\" size=\"1\"/>"});
  auto no_task = vdc.CreateDisk(params);
  ASSERT_FALSE(no_task);
  // The name `x` comes from the answer and not from the parameters, which say `etcd-0`.
  EXPECT_EQ(no_task.error().Text(), "error create disk: the answer names no task for disk x");

  Vdc no_link{std::make_shared<types::Vdc>(), &vcd->client};
  fake->ClearJournal();
  auto unlinked = no_link.CreateDisk(params);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().Text(),
            "cannot find link: type=application/vnd.vmware.vcloud.diskCreateParams+xml, rel=add");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(VdcDiskTest, UpdateSendsOnlyTheEditableFields) {
  const std::string href = fake->AddDisk("old", 1024);
  auto disk = FindDiskByHREF(vcd->client, href);
  ASSERT_TRUE(disk) << disk.error().Text();
  fake->ClearJournal();

  types::Disk changes = *disk->record;  // with href, id, links, bus type...
  changes.Name = "new";
  changes.Size = 2048;
  // Set on purpose: the body compared below has no iops, although the caller gave one. The href,
  // id and links copied from the record must be missing there too.
  changes.Iops = 100;
  changes.StorageProfile =
      std::make_shared<types::Reference>(types::Reference{"https://p/1", "", "", "gold"});
  auto task = disk->Update(changes);
  ASSERT_TRUE(task) << task.error().Text();
  ASSERT_FALSE(task->WaitTaskCompletion());
  auto sent = fake->Sent("PUT", PathOf(href));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/vnd.vmware.vcloud.disk+xml");
  EXPECT_EQ(sent[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Disk xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"new\" size=\"2048\">"
            "<Description>independent disk</Description>"
            "<StorageProfile href=\"https://p/1\" name=\"gold\"></StorageProfile></Disk>");
  // Reads the disk back from the server, so the new name shows that the update took effect there.
  ASSERT_FALSE(disk->Refresh());
  EXPECT_EQ(disk->record->Name, "new");
}

TEST_F(VdcDiskTest, DeleteUsesTheUntypedRemoveLink) {
  const std::string href = fake->AddDisk("d", 1);
  auto disk = FindDiskByHREF(vcd->client, href);
  ASSERT_TRUE(disk) << disk.error().Text();

  // A copy of the record, so that changing its links leaves `disk` able to delete below.
  Disk typed{std::make_shared<types::Disk>(*disk->record), &vcd->client};
  typed.record->Link = {};
  // The relation fits but the type is filled in. Delete looks for an empty type, which must match
  // exactly and doesn't stand for "any type".
  typed.record->Link.push_back(
      std::make_shared<types::Link>(types::Link{href, "", types::kMimeDisk, "", "remove"}));
  fake->ClearJournal();
  auto refused = typed.Delete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "cannot find link: type=, rel=remove");
  EXPECT_TRUE(fake->Journal().empty());

  auto task = disk->Delete();
  ASSERT_TRUE(task) << task.error().Text();
  ASSERT_FALSE(task->WaitTaskCompletion());
  EXPECT_EQ(fake->Sent("DELETE", PathOf(href)).size(), 1u);
  EXPECT_TRUE(fake->Disks().empty());
}

TEST_F(VdcDiskTest, AttachedVm) {
  const std::string vm = fake->API() + "/vApp/vm-7";
  auto free_disk = FindDiskByHREF(vcd->client, fake->AddDisk("free", 1));
  // The third argument makes the fake server report the disk as attached to this machine.
  auto used_disk = FindDiskByHREF(vcd->client, fake->AddDisk("used", 1, vm));
  ASSERT_TRUE(free_disk && used_disk);
  fake->ClearJournal();

  auto none = free_disk->AttachedVM();
  ASSERT_TRUE(none) << none.error().Text();
  // A disk without a machine is a success with a null pointer, so callers must check the Result
  // and then the pointer.
  EXPECT_EQ(*none, nullptr);
  auto sent = fake->Journal();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/vnd.vmware.vcloud.vms+xml");

  auto ref = used_disk->AttachedVM();
  ASSERT_TRUE(ref) << ref.error().Text();
  ASSERT_NE(*ref, nullptr);
  EXPECT_EQ((*ref)->HREF, vm);

  Disk unlinked{std::make_shared<types::Disk>(), &vcd->client};
  auto err = unlinked.AttachedVM();
  ASSERT_FALSE(err);
  // A disk without links can't be asked at all. That is an error, unlike the null answer for a
  // free disk.
  EXPECT_EQ(err.error().Text().rfind("exec link not found", 0), 0u);
}

}  // namespace
}  // namespace tolvo::vcloud
