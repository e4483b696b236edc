/*
 * Runs VMWareVCDStore against a fake vCD server held by the fixture. SetUp starts the server
 * before a test body runs, and Open signs a store in to it. The tests then act on both ends: they
 * seed raw catalog items or script failing replies on the fake, call the store, and compare what
 * the store reports with the item names the fake really holds. That second view matters because
 * the store's own listings skip the temporary items a put uses.
 */
#include "common/pkg/object-store/vcd_store.h"

#include <gtest/gtest.h>

#include "lib/clock/fake.h"
#include "testing/fakevcd/on_test_pki.h"
#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

using testing::fakevcd::FakeVcd;
using testing::fakevcd::Reply;

class VcdStoreTest : public ::testing::Test {
 protected:
  // With duplicate names refused, a put cannot simply upload over an existing object. It has to
  // move the old item aside before the new one can take the name.
  void SetUp() override {
    auto started = testing::fakevcd::StartOnTestPki();
    ASSERT_TRUE(started) << started.error().Text();
    fake = std::move(*started);
    fake->RefuseDuplicateNames(true);
  }

  // With the default empty path the store folder is "/data/", so object "data/x" is the item
  // "/data/data/x". The options point at the fixture's clock and sleeper, which therefore have to
  // outlive the returned store.
  Result<ObjectStorePtr> Open(const std::string& path = "", const std::string& password = "pw") {
    vcloud::ClientOptions options;
    options.root_ca_pem = testpki::TestPki().ca;
    options.clock = &clock;
    options.sleeper = &sleeper;
    options.proxy_from_environment = false;
    return NewVMWareVCDStore(fake->API(), false, "user", password, "acme", "store", path, options);
  }

  std::vector<std::string> ItemNames() const {
    std::vector<std::string> out;
    for (const auto& i : fake->Items()) out.push_back(i.name);
    return out;
  }

  lib::clock::FakeClock clock;
  // Built on the address of clock, so clock is declared above it and destroyed after it.
  lib::clock::FakeSleeper sleeper{&clock};
  std::unique_ptr<FakeVcd> fake;
};

TEST_F(VcdStoreTest, Contract) {
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  // The put ignores the time it is given and the info carries the item's creation date, with hash
  // and ETag left empty, hence the three false flags.
  testing::RunStoreContract(**store, {.keeps_mod_time = false, .sha256 = false, .etags = false});
  // Every object is an item under the store folder; no temporary item is left.
  for (const auto& name : ItemNames())
    EXPECT_EQ(name.rfind("/data/data/", 0) == 0 || name == "/data/top", true) << name;
  // Counted on the fake's raw list, where a forgotten "-partial" or "-replaced" item would show
  // up.
  EXPECT_EQ(ItemNames().size(), 7u);
}

TEST_F(VcdStoreTest, ItemNamesAndListingsOfTheFolder) {
  auto store = Open("secrets");
  ASSERT_TRUE(store) << store.error().Text();
  auto* vcd = dynamic_cast<VMWareVCDStore*>(store->get());
  // The parts join to "secrets//data/data/node/node.tgz", and cleaning the path folds the double
  // slash.
  EXPECT_EQ(vcd->formAbsoluteName("data/node/node.tgz"), "secrets/data/data/node/node.tgz");
  EXPECT_EQ(vcd->storeFolder(), "secrets/data/");
  vcd->catalogPath = "";
  // An empty path is left out of the join, so the name begins with the slash of "/data".
  EXPECT_EQ(vcd->formAbsoluteName("data/client/config"), "/data/data/client/config");
  EXPECT_EQ(vcd->storeFolder(), "/data/");
  vcd->catalogPath = "/abs/";
  EXPECT_EQ(vcd->formAbsoluteName("x"), "/abs/data/x");

  vcd->catalogPath = "";
  fake->AddItem("/data/data/client/config", "cfg");
  fake->AddItem("ubuntu.iso", "iso");                                 // outside the folder
  fake->AddItem("/data/data/node/x.tgz.abcdefg-partial", "partial");  // a put in progress
  // Three items are present and one is listed: "ubuntu.iso" does not match the prefix, and the
  // seven letters before "-partial" mark the other as temporary.
  auto listed = vcd->ListObjects("data/");
  ASSERT_FALSE(listed.err) << listed.err.Text();
  ASSERT_EQ(testing::Names(listed), std::vector<std::string>{"data/client/config"});
  EXPECT_EQ(listed.objects[0].Size, 3);
  EXPECT_EQ(listed.objects[0].ETag, "");
  // An item outside the folder whose name is no object name, under a prefix it matches.
  fake->AddItem("/etc/iso", "x");
  // The empty prefix matches "/etc/iso", which keeps its leading slash because the folder "/data/"
  // is not stripped from it, and that one bad name fails the whole listing. "ubuntu.iso" matches
  // too, but is looked up as "/data/ubuntu.iso", not found and skipped.
  EXPECT_EQ(vcd->ListObjects("").err.Text(),
            "Error getting ObjectInfo for objectName: /etc/iso\n: Path error: absolute paths are "
            "not allowed");
}

TEST_F(VcdStoreTest, SignInFailuresAndClose) {
  auto bad = Open("", "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind(
                "cannot authenticate vCD client: org=acme, username=user, password=*****: ", 0),
            0u)
      << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find("wrong"), std::string::npos);
  auto store = Open();
  ASSERT_TRUE(store);
  fake->ExpireTokens();
  EXPECT_EQ((*store)->GetObject("data/x").err.Text().rfind("cannot find catalog: store: ", 0), 0u);
  EXPECT_FALSE((*store)->Close());  // the session has ended already
}

TEST_F(VcdStoreTest, DatesAndMissingItems) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(IsNotExist((*store)->GetObject("data/none").err));
  fake->AddItem("/data/data/dated", "x");
  const int id = fake->Items().back().id;
  // The entity still points at the seeded media, because GetObject downloads the content before it
  // parses the date.
  const std::string item =
      std::string(
          "<?xml version=\"1.0\"?><CatalogItem xmlns=\"http://www.vmware.com/vcloud/v1.5\" ") +
      "name=\"/data/data/dated\" size=\"1\" href=\"{BASE}/api/catalogItem/" + std::to_string(id) +
      "\"><Entity type=\"application/vnd.vmware.vcloud.media+xml\" href=\"{BASE}/api/media/" +
      std::to_string(id) + "\"/><DateCreated>yesterday</DateCreated></CatalogItem>";
  // Scripted twice, once for GetObject and once for GetObjectInfo below.
  fake->Script("GET", "/api/catalogItem/" + std::to_string(id), Reply{200, {}, item});
  fake->Script("GET", "/api/catalogItem/" + std::to_string(id), Reply{200, {}, item});
  auto got = (*store)->GetObject("data/dated");
  EXPECT_EQ(got.err.Text().rfind("Cannot parse timestamp: catalogName=store, "
                                 "mediaName=/data/data/dated, DateCreated=yesterday: ",
                                 0),
            0u)
      << got.err.Text();
  // GetObjectInfo hands back the parser's error as it is, without the text that GetObject puts
  // around it.
  auto info = (*store)->GetObjectInfo("data/dated");
  ASSERT_TRUE(info.err);
  EXPECT_EQ(info.err.Text().find("Cannot parse timestamp"), std::string::npos) << info.err.Text();
}

// A write that fails at any step leaves the object as it was, readable under its name, and
// no temporary item behind.
TEST_F(VcdStoreTest, FailedWritesKeepTheOldObject) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->PutObject("data/master/pkg.tgz", "old", {}));
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* error;
  };
  // The cases follow the order of the steps in PutObject. They share one store and one object, so
  // each starts from what the one before left behind.
  const Case cases[] = {
      {"the upload is refused",
       [&] {
         fake->Script("POST", "/api/catalog/1/action/upload",
                      Reply{500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL", "disk full")});
       },
       "cannot upload media: catalogName=store, mediaName=/data/data/master/pkg.tgz."},
      {"the content transfer fails",
       [&] {
         fake->ScriptNth("PUT", "/transfer/", 0, Reply{500, {}, ""});
       },
       "cannot upload media"},
      {"download cannot be enabled",
       [&] {
         fake->ScriptNth("POST", "/api/media/", 0,
                         Reply{500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL", "no")});
       },
       "cannot enable media download"},
      {"the old item cannot be renamed",
       [&] {
         // Index 0 is the first rename of the put, which moves the old item aside.
         fake->ScriptNth("PUT", "/api/catalogItem/", 0,
                         Reply{500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL", "busy")});
       },
       "cannot rename catalog item /data/data/master/pkg.tgz to "},
      {"the new item cannot take the name (the old one goes back)",
       [&] {
         // Index 1 is the second rename, from the partial name to the final one. The rename back
         // is the third and goes through. The expected text ends in "." because the source is now
         // the name with its random suffix.
         fake->ScriptNth("PUT", "/api/catalogItem/", 1,
                         Reply{500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL", "busy")});
       },
       "cannot rename catalog item /data/data/master/pkg.tgz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    Error err = (*store)->PutObject("data/master/pkg.tgz", "new", {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    auto got = (*store)->GetObject("data/master/pkg.tgz");
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.content, "old");
    // A single name shows both that the partial item was discarded and that the old item is back
    // under its own name.
    EXPECT_EQ(ItemNames(), std::vector<std::string>{"/data/data/master/pkg.tgz"});
  }
  // The same put without an injected failure goes through, so the failed ones left nothing that
  // blocks the name.
  ASSERT_FALSE((*store)->PutObject("data/master/pkg.tgz", "new", {}));
  EXPECT_EQ((*store)->GetObject("data/master/pkg.tgz").content, "new");
  EXPECT_EQ(ItemNames(), std::vector<std::string>{"/data/data/master/pkg.tgz"});
}

}  // namespace
}  // namespace tolvo::objectstore
