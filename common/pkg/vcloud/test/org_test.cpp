#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::ErrorBody;
using testing::fakevcd::Reply;

class OrgTest : public VcdTest {
 protected:
  void SetUp() override {
    VcdTest::SetUp();
    Login();
    auto got = vcd->GetAdminOrg();
    ASSERT_TRUE(got) << got.error().Text();
    admin = *got;
    fake->ClearJournal();
  }
  AdminOrg admin;
};

TEST_F(OrgTest, CreateCatalogSendsTheIndentedBodyAndReturnsTheTask) {
  auto task = admin.CreateCatalog("N", "");
  ASSERT_TRUE(task) << task.error().Text();
  auto sent = fake->Sent("POST", "/api/admin/org/1/catalogs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "  <AdminCatalog xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"N\">\n"
            "      <Description></Description>\n"
            "      <VersionNumber>0</VersionNumber>\n"
            "  </AdminCatalog>");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/vnd.vmware.admin.catalog+xml");
  EXPECT_EQ(task->record->Type, "application/vnd.vmware.vcloud.task+xml")
      << "the first task of the task type";
  EXPECT_FALSE(task->WaitTaskCompletion());

  fake->Script("POST", "/api/admin/org/1/catalogs", Reply{201, {}, "<AdminCatalog name=\"N\"/>"});
  EXPECT_EQ(
      admin.CreateCatalog("N", "d").error().Text(),
      "error creating catalog: no task found with type : application/vnd.vmware.vcloud.task+xml");
  fake->Script("POST", "/api/admin/org/1/catalogs",
               Reply{409, {}, ErrorBody(409, "DUPLICATE_NAME", "exists")});
  EXPECT_EQ(admin.CreateCatalog("N", "d").error().Text(),
            "error creating catalog: API Error: 409: exists : /api/admin/org/1/catalogs");
  fake->Script("POST", "/api/admin/org/1/catalogs", Reply{201, {}, "<Catalog name=\"N\"/>"});
  EXPECT_EQ(
      admin.CreateCatalog("N", "d").error().Text(),
      "error decoding task response: expected element type <AdminCatalog> but have <Catalog>");
  AdminOrg no_links{std::make_shared<types::AdminOrg>(), &vcd->client};
  EXPECT_EQ(no_links.CreateCatalog("N", "d").error().Text(),
            "cannot find link: type=application/vnd.vmware.admin.catalog+xml, rel=add");
}

TEST_F(OrgTest, AdminCatalogFindUpdateDelete) {
  auto cat = admin.FindAdminCatalog("store");
  ASSERT_TRUE(cat) << cat.error().Text();
  EXPECT_EQ(cat->record->Name, "store");
  EXPECT_EQ(admin.FindAdminCatalog("Store").error().Text(), "cannot find catalog: Store");

  cat->record->Description = "new <description>";
  ASSERT_FALSE(cat->Update());
  auto put = fake->Sent("PUT", "/api/admin/catalog/1");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].headers.Get("Content-Type"), "application/vnd.vmware.admin.catalog+xml");
  EXPECT_EQ(put[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "  <AdminCatalog xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"store\">\n"
            "      <Description>new &lt;description&gt;</Description>\n"
            "      <VersionNumber>0</VersionNumber>\n"
            "  </AdminCatalog>");
  cat->record->IsPublished = true;
  ASSERT_FALSE(cat->Update());
  EXPECT_NE(fake->Sent("PUT", "/api/admin/catalog/1")
                .back()
                .body.find("      <IsPublished>true</IsPublished>\n"),
            std::string::npos);
  EXPECT_FALSE(cat->record->IsPublished) << "the answer replaces the record";

  ASSERT_FALSE(cat->Delete(true, false));
  auto del = fake->Sent("DELETE", "/api/admin/catalog/1");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].query, "force=true&recursive=false");
  fake->Script("DELETE", "/api/admin/catalog/1", Reply{403, {}, ErrorBody(403, "F", "no")});
  EXPECT_EQ(cat->Delete(false, true).Text(),
            "error deleting Catalog urn:vcloud:catalog:1: API Error: 403: no");
  cat->record->HREF = "::";
  EXPECT_EQ(cat->Update().Text(),
            "error parsing admin catalog's href: parse \"::\": missing protocol scheme");
}

TEST_F(OrgTest, RefreshOfOrganisations) {
  AdminOrg empty{nullptr, &vcd->client};
  EXPECT_EQ(empty.Refresh().Text(), "cannot refresh, Object is empty");
  EXPECT_TRUE(fake->Journal().empty());

  ASSERT_FALSE(admin.Refresh());
  fake->Script("GET", "/api/admin/org/1", Reply{500, {}, ErrorBody(500, "X", "boom")});
  auto kept = admin.record;
  EXPECT_EQ(admin.Refresh().Text(), "error performing request: API Error: 500: boom");
  EXPECT_EQ(admin.record, kept);
  fake->Script("GET", "/api/admin/org/1", Reply{200, {}, "<Org/>"});
  EXPECT_EQ(admin.Refresh().Text(),
            "error decoding org response: expected element type <AdminOrg> but have <Org>");

  auto org = vcd->GetOrg();
  ASSERT_TRUE(org);
  Org copy = *org;
  ASSERT_FALSE(org->Refresh());
  EXPECT_NE(org->record, copy.record) << "a refresh replaces the record of its own copy only";
  org->record->HREF = "";
  EXPECT_EQ(org->Refresh().Text(), "cannot parse url: : parse \"\": empty url");
}

}  // namespace
}  // namespace tolvo::vcloud
