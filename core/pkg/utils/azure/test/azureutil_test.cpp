#include "core/pkg/utils/azure/azureutil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "testing/azurefixture/fake_azure.h"

namespace tolvo::azureutil {
namespace {

using Reply = testing::FakeAzure::Reply;
using json = nlohmann::json;

TEST(AzureUtil, TagsAndInstanceIds) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(ParseTags("a:b;c"), (M{{"a", "b"}, {"c", ""}}));
  EXPECT_EQ(ParseTags("a:b:c"), (M{{"a", "b"}}));
  EXPECT_EQ(ParseTags("a:1;a:2"), (M{{"a", "2"}}));
  EXPECT_EQ(ParseTags(""), (M{{"", ""}}));
  EXPECT_EQ(ParseTags(" a : b "), (M{{" a ", " b "}}));
  EXPECT_EQ(*getScaleSetVMInstanceID("pool_7"), "7");
  EXPECT_EQ(*getScaleSetVMInstanceID("x_y_z"), "z");
  EXPECT_EQ(getScaleSetVMInstanceID("node1").error().Text(), "node1 is not a VMSS instance");
}

// A data disk's LUN as the record gives it, 0-63; anything else is no LUN (never one cut to 32
// bits: 2^32+3 must not read as 3).
TEST(AzureUtil, DataDiskLuns) {
  const struct {
    const char* lun;  // the JSON value; null: the key is missing
    int32_t want;
  } rows[] = {{"0", 0},
              {"3", 3},
              {"63", kMaxLun},
              {"64", kNoLun},
              {"-1", kNoLun},
              {"4294967299", kNoLun},
              {"18446744073709551615", kNoLun},
              {"-9223372036854775808", kNoLun},
              {"3.0", kNoLun},
              {"\"3\"", kNoLun},
              {nullptr, kNoLun}};
  for (const auto& r : rows) {
    const std::string entry =
        r.lun ? std::string(R"({"name":"d","lun":)") + r.lun + "}" : std::string(R"({"name":"d"})");
    auto vm =
        ParseVirtualMachine(R"({"properties":{"storageProfile":{"dataDisks":[)" + entry + "]}}}");
    ASSERT_TRUE(vm) << entry;
    ASSERT_EQ(vm->data_disks.size(), 1u) << entry;
    EXPECT_EQ(vm->data_disks[0].lun, r.want) << entry;
  }
}

TEST(AzureUtil, IsAzureCloud) {
  lib::fs::TempDir dir("azureutil");
  SetSettings({.waagent_conf = dir.path() + "/waagent.conf"});
  EXPECT_FALSE(IsAzureCloud());
  ASSERT_EQ(::mkdir((dir.path() + "/waagent.conf").c_str(), 0755), 0);
  EXPECT_TRUE(IsAzureCloud());
  // A failure other than "does not exist" counts as Azure.
  SetSettings({.waagent_conf = dir.path() + "/waagent.conf/x/y"});
  EXPECT_FALSE(IsAzureCloud());
  std::FILE* f = std::fopen((dir.path() + "/file").c_str(), "w");
  std::fclose(f);
  SetSettings({.waagent_conf = dir.path() + "/file/x"});  // ENOTDIR
  EXPECT_TRUE(IsAzureCloud());
  SetSettings({});
}

class AzureClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::azure::ForgetTokens();
    SetSettings({.metadata_url = az_.MetadataUrl(),
                 .active_directory = az_.Url(),
                 .resource_manager = az_.Url(),
                 .clock = &clock_,
                 .sleeper = &sleeper_});
    az_.SetToken("tenant", "tok", "3600");
    az_.SetMetadata("instance/compute",
                    R"({"name":"pool_3","vmScaleSetName":"pool","location":"westeurope"})");
  }
  void TearDown() override { SetSettings({}); }
  Client Make() { return *Client::NewClient("rg", "id", "secret", "tenant", "sub"); }

  testing::FakeAzure az_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
  const std::string base_ = "/subscriptions/sub/resourceGroups/rg/providers/Microsoft.Compute";
  // A record with another data disk and fields we do not model.
  const std::string record_ =
      R"({"name":"X","location":"westeurope","zones":["1"],"plan":{"name":"p"},
    "properties":{"hardwareProfile":{"vmSize":"Standard_D2s_v3"},"storageProfile":{"osDisk":{"name":"os"},
    "dataDisks":[{"lun":0,"name":"logs","createOption":"Attach","managedDisk":{"id":"/d/logs"},"toBeDetached":false}]},
    "futureField":{"deep":[1,2,3]}}})";
};

TEST_F(AzureClientTest, NewClientRefusals) {
  EXPECT_EQ(Client::NewClient("rg", "", "s", "t", "sub").error().Text(),
            "cannot create OAuth token provider: parameter 'clientID' cannot be empty");
  EXPECT_EQ(Client::NewClient("rg", "id", "", "t", "sub").error().Text(),
            "cannot create OAuth token provider: parameter 'secret' cannot be empty");
  EXPECT_TRUE(Client::NewClient("rg", "id", "s", "", "sub"));
  EXPECT_TRUE(az_.Requests().empty());
}

// Both attachments read the record, append one entry and write the whole record back.
TEST_F(AzureClientTest, AttachKeepsOtherDisksAndUnknownFields) {
  struct Row {
    bool vmss;
    std::string path;
    json managed;
  } rows[] = {
      {false,
       base_ + "/virtualMachines/pool_3",
       {{"id", "/d/etcd"}, {"storageAccountType", "Premium_LRS"}}},
      {true, base_ + "/virtualMachineScaleSets/pool/virtualMachines/3", {{"id", "/d/etcd"}}},
  };
  for (const auto& r : rows) {
    az_.ClearRequests();
    std::string put;
    az_.On("GET", r.path, [&](const lib::http::ServerRequest&) { return Reply{200, {}, record_}; });
    az_.On("PUT", r.path, [&](const lib::http::ServerRequest& req) {
      put = req.body;
      return Reply{200, {{"Azure-AsyncOperation", az_.Url() + "/subscriptions/sub/op"}}, put};
    });
    az_.On("GET", "/subscriptions/sub/op", [](const lib::http::ServerRequest&) {
      return Reply{200, {}, R"({"status":"Succeeded"})"};
    });
    const Disk disk{"/d/etcd", "etcd", "westeurope", "Premium_LRS"};
    Client c = Make();
    auto entry = r.vmss ? c.AttachDiskToScaleSetVirtualMachine(disk, 1)
                        : c.AttachDiskToVirtualMachine(disk, 1);
    ASSERT_TRUE(entry) << entry.error().Text();
    json sent = json::parse(put);
    json want = json::parse(record_);
    want["properties"]["storageProfile"]["dataDisks"].push_back({{"lun", 1},
                                                                 {"name", "etcd"},
                                                                 {"caching", "ReadWrite"},
                                                                 {"createOption", "Attach"},
                                                                 {"managedDisk", r.managed}});
    EXPECT_EQ(sent, want) << r.vmss;
    for (const auto& req : az_.Requests()) {
      if (req.path.find("/op") == std::string::npos && req.path.rfind("/subscriptions/", 0) == 0) {
        EXPECT_NE(req.target.find("api-version=2018-06-01"), std::string::npos) << req.target;
      }
    }
  }
}

TEST_F(AzureClientTest, LookupsAndFailures) {
  std::vector<std::string> targets;
  az_.On("GET", base_ + "/virtualMachines/pool_3", [&](const lib::http::ServerRequest& req) {
    targets.push_back(req.target);
    return Reply{200, {}, record_};
  });
  auto vm = Make().GetVirtualMachine();
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                base_ + "/virtualMachines/pool_3?api-version=2018-06-01&$expand=instanceView"}));
  ASSERT_TRUE(vm) << vm.error().Text();
  ASSERT_EQ(vm->data_disks.size(), 1u);
  EXPECT_EQ(vm->data_disks[0].name, "logs");
  EXPECT_EQ(Make().GetDisk("etcd").error().Text(),
            "cannot get disk: resourceGroup=rg, diskName=etcd: GET " + az_.Url() + base_ +
                "/disks/etcd: status 404 Not Found: ResourceNotFound: The resource was not found.");
  EXPECT_EQ(Make().AttachDiskToVirtualMachine({"/d/e", "e", "", ""}, 1).error().Text(),
            "disk e has no SKU: its storage type is unknown");

  // The update accepted, then its wait runs past the budget.
  az_.On("PUT", base_ + "/virtualMachines/pool_3", [&](const lib::http::ServerRequest&) {
    return Reply{202, {{"Location", az_.Url() + "/subscriptions/sub/op2"}}, ""};
  });
  az_.On("GET", "/subscriptions/sub/op2", [](const lib::http::ServerRequest&) {
    return Reply{202, {}, ""};
  });
  EXPECT_EQ(Make().AttachDiskToVirtualMachine({"/d/e", "e", "", "Standard_LRS"}, 1).error().Text(),
            "cannot get VM update future response: resourceGroupName=rg, vmName=pool_3: "
            "the long-running operation did not complete within 15m0s");

  az_.SetMetadata("instance/compute", R"({"name":"node1"})");
  EXPECT_EQ(Make().GetScaleSetVirtualMachine().error().Text(),
            "cannot extract VMSS instanceId from vmName: node1: node1 is not a VMSS instance");
  az_.SetMetadata("instance/compute", "{}", 500);
  EXPECT_EQ(Make().GetVirtualMachineName().error().Text(),
            "cannot get instance metadata: instance metadata instance/compute: status 500 Internal "
            "Server Error");
  for (const auto& req : az_.Requests()) {
    EXPECT_EQ(req.body.find("secret") == std::string::npos, req.path != "/tenant/oauth2/token");
    EXPECT_EQ(req.headers.Get("Authorization").find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvo::azureutil
