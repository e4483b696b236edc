#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

class CatalogTest : public VcdTest {
 protected:
  void SetUp() override {
    VcdTest::SetUp();
    org = LoginOrg();
  }

  Catalog MustFindCatalog() {
    auto cat = org.FindCatalog("store");
    EXPECT_TRUE(cat) << cat.error().Text();
    return cat ? *cat : Catalog{};
  }

  // Writing an object as the catalog store does it.
  tolvo::Error Put(Catalog& cat, const std::string& name, const std::string& content) {
    auto upload = cat.UploadMedia(name, content);
    if (!upload) return upload.error();
    if (auto err = upload->WaitTaskCompletion()) return err;
    if (auto err = cat.Refresh()) return err;
    auto item = cat.FindCatalogItem(name);
    if (!item) return item.error();
    auto media = item->GetMedia();
    if (!media) return media.error();
    auto enable = media->EnableDownload();
    if (!enable) return enable.error();
    return enable->WaitTaskCompletion();
  }

  Result<std::string> Get(const Catalog& cat, const std::string& name) {
    auto item = cat.FindCatalogItem(name);
    if (!item) return Fail(item.error());
    auto media = item->GetMedia();
    if (!media) return Fail(media.error());
    return media->Download();
  }

  Org org;
};

TEST_F(CatalogTest, StoreCyclePutGetListDelete) {
  Catalog cat = MustFindCatalog();
  EXPECT_EQ(cat.record->Name, "store");
  ASSERT_FALSE(Put(cat, "data/master/manifest.yaml", "hello: world\n"));
  ASSERT_FALSE(Put(cat, "data/node/node.tgz", std::string("\0\x01\xff binary", 10)));
  ASSERT_FALSE(Put(cat, "data/empty", ""));

  auto got = Get(cat, "data/master/manifest.yaml");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello: world\n");
  got = Get(cat, "data/node/node.tgz");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("\0\x01\xff binary", 10));
  EXPECT_EQ(*Get(cat, "data/empty"), "");

  // Listing walks every group; the items come in two groups here.
  ASSERT_EQ(cat.record->CatalogItems.size(), 2u);
  std::vector<std::string> names;
  for (const auto& group : cat.record->CatalogItems) {
    for (const auto& ref : group->CatalogItem) names.push_back(ref->Name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data/empty", "data/master/manifest.yaml",
                                             "data/node/node.tgz"}));
  auto info = cat.FindCatalogItem("data/node/node.tgz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->record->Size, 10);
  EXPECT_FALSE(info->record->DateCreated.empty());

  // Delete, then refresh: later lookups on the same value no longer see it.
  ASSERT_TRUE(cat.HasCatalogItem("data/node/node.tgz"));
  ASSERT_FALSE(info->Delete());
  ASSERT_FALSE(cat.Refresh());
  EXPECT_FALSE(cat.HasCatalogItem("data/node/node.tgz"));
  EXPECT_EQ(fake->Items().size(), 2u);
}

TEST_F(CatalogTest, UploadRequestsAndImageTypes) {
  const std::pair<std::string, std::string> types_table[] = {{"a/manifest.yaml", "yaml"},
                                                             {"x.tar.gz", "gz"},
                                                             {"noext", "floppy"},
                                                             {"a.", "floppy"},
                                                             {"dir.v1/file", "floppy"}};
  for (const auto& [name, want] : types_table) EXPECT_EQ(MediaImageType(name), want) << name;

  Catalog cat = MustFindCatalog();
  fake->ClearJournal();
  auto task = cat.UploadMedia("/data/data/x.yaml", "twelve bytes");
  ASSERT_TRUE(task) << task.error().Text();
  auto post = fake->Sent("POST", "/api/catalog/1/action/upload");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Media xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"/data/data/x.yaml\" "
            "imageType=\"yaml\" "
            "size=\"12\"></Media>");
  EXPECT_EQ(post[0].headers.Get("Content-Type"), "application/vnd.vmware.vcloud.media+xml");
  const int id = fake->Items().back().id;
  auto put = fake->Sent("PUT", "/transfer/" + std::to_string(id) + "/file");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, "twelve bytes");
  EXPECT_EQ(put[0].headers.Get("Content-Length"), "12");
  EXPECT_EQ(put[0].headers.Get("X-Vcloud-Authorization"), vcd->client.vcd_token);
  EXPECT_EQ(task->record->Name, "vdcUploadMedia");

  // Empty content: no size attribute, and a PUT that declares 0 bytes.
  fake->ClearJournal();
  ASSERT_TRUE(cat.UploadMedia("empty", ""));
  post = fake->Sent("POST", "/api/catalog/1/action/upload");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body.find("size="), std::string::npos);
  EXPECT_NE(post[0].body.find("imageType=\"floppy\""), std::string::npos);
  put = fake->Sent("PUT", "/transfer/" + std::to_string(fake->Items().back().id) + "/file");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].headers.Get("Content-Length"), "0");

  Catalog no_add{std::make_shared<types::Catalog>(), &vcd->client};
  EXPECT_EQ(no_add.UploadMedia("x", "y").error().Text(),
            "object does not have a link: type=application/vnd.vmware.vcloud.media+xml, ret=add");
}

TEST_F(CatalogTest, LookupsAndTheirErrors) {
  // The first of two links named "store" (not the "Store" one); case matters.
  Catalog cat = MustFindCatalog();
  EXPECT_EQ(cat.record->HREF, fake->API() + "/catalog/1");
  EXPECT_EQ(org.FindCatalog("STORE").error().Text(),
            "cannot find Catalog endpoint: name=STORE, "
            "type=application/vnd.vmware.vcloud.catalog+xml, rel=down");
  fake->Script("GET", "/api/catalog/1",
               Reply{200, {}, "<Catalog><VersionNumber>x</VersionNumber></Catalog>"});
  EXPECT_EQ(org.FindCatalog("store").error().Text(),
            "cannot unmarshal response: strconv.ParseInt: parsing \"x\": invalid syntax");

  // An absent item: exactly the not-found text, unwrapped, and nothing is sent.
  fake->AddItem("a", "1");
  fake->AddItem("b", "2");
  fake->AddItem("c", "3");
  ASSERT_FALSE(cat.Refresh());
  fake->ClearJournal();
  auto missing = cat.FindCatalogItem("data/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cannot find catalog item: data/missing");
  EXPECT_EQ(missing.error().Cause().ok(), true);
  EXPECT_TRUE(fake->Journal().empty());
  EXPECT_TRUE(cat.FindCatalogItem("b")) << "an item of the second group";

  // A fetch failure does not start with the not-found text.
  fake->Script("GET", "/api/catalogItem/" + std::to_string(fake->Items()[0].id),
               Reply{503, {}, ""});
  auto failed = cat.FindCatalogItem("a");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Text().starts_with("cannot find catalog item:"))
      << failed.error().Text();

  // A copy taken before a refresh keeps the old record.
  Catalog copy = cat;
  fake->AddItem("d", "4");
  ASSERT_FALSE(cat.Refresh());
  EXPECT_TRUE(cat.HasCatalogItem("d"));
  EXPECT_FALSE(copy.HasCatalogItem("d"));

  // A vApp template is not a media item.
  fake->Script(
      "GET", "/api/catalogItem/77",
      Reply{
          200,
          {},
          "<CatalogItem name=\"t\"><Entity type=\"application/vnd.vmware.vcloud.vAppTemplate+xml\" "
          "href=\"{BASE}/api/vAppTemplate/1\"/></CatalogItem>"});
  auto item = Fetch<types::CatalogItem>(vcd->client, fake->API() + "/catalogItem/77");
  ASSERT_TRUE(item);
  fake->ClearJournal();
  const CatalogItem template_item{*item, &vcd->client};
  EXPECT_EQ(template_item.GetMedia().error().Text(),
            "wrong entity type: application/vnd.vmware.vcloud.vAppTemplate+xml");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(CatalogTest, MediaWithoutFilesLinksOrTasks) {
  Media bare{std::make_shared<types::Media>(), &vcd->client};
  EXPECT_EQ(bare.Download().error().Text(), "media does not have any files");
  EXPECT_EQ(bare.Upload("x", 1).error().Text(), "media does not have any files");
  EXPECT_EQ(bare.EnableDownload().error().Text(), "object does not have a link: ret=enable");

  auto rec = std::make_shared<types::Media>();
  rec->Name = "m";
  rec->Files = std::make_shared<types::FilesList>();
  rec->Files->File.push_back(std::make_shared<types::File>());
  Media no_links{rec, &vcd->client};
  EXPECT_EQ(no_links.Download().error().Text(),
            "object does not have a link: ret=download:default");
  EXPECT_EQ(no_links.Upload("x", 1).error().Text(),
            "object does not have a link: ret=upload:default");
  rec->Files->File[0]->Link.push_back(std::make_shared<types::Link>(
      types::Link{fake->Base() + "/transfer/1/file", "", "", "", "upload:default"}));
  fake->ClearJournal();
  EXPECT_EQ(no_links.Upload("x", 1).error().Text(), "media m has no upload task");
  EXPECT_TRUE(fake->Journal().empty());

  CatalogItem no_remove{std::make_shared<types::CatalogItem>(), &vcd->client};
  EXPECT_EQ(no_remove.Delete().Text(), "object does not have a link: ret=remove");

  // A download link that answers an API error.
  fake->AddItem("gone", "x");
  Catalog cat = MustFindCatalog();
  auto item = cat.FindCatalogItem("gone");
  ASSERT_TRUE(item);
  auto media = item->GetMedia();
  ASSERT_TRUE(media);
  const std::string path = "/transfer/" + std::to_string(fake->Items().back().id) + "/download";
  fake->Script("GET", path, Reply{404, {}, testing::fakevcd::ErrorBody(404, "NF", "expired")});
  EXPECT_EQ(media->Download().error().Text(),
            "cannot execute request: " + fake->Base() + path + ": API Error: 404: expired");
  ASSERT_FALSE(media->Refresh());
}

}  // namespace
}  // namespace tolvo::vcloud
