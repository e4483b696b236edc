#include "lib/vsphere/vim.h"

#include <gtest/gtest.h>

#include "testing/rawhttp/scripted_server.h"

namespace tolvo::lib::vsphere {
namespace {

Node Parse(const std::string& result) {
  auto got = ParseEnvelope(
      R"(<?xml version="1.0"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><R xmlns="urn:vim25">)" +
      result + "</R></soapenv:Body></soapenv:Envelope>");
  EXPECT_TRUE(got) << got.error().Text();
  return got && !got->children.empty() ? got->children.front() : Node{};
}

TEST(DecodeSearchResult, ShapesAndHostileValues) {
  const std::string file =
      R"(<file xsi:type="FileInfo"><path>a.yaml</path><fileSize>5</fileSize><modification>2026-12-15T16:40:13.5+01:00</modification></file>)";
  auto one = DecodeSearchResult(Parse(
      R"(<result xsi:type="HostDatastoreBrowserSearchResults"><folderPath>[ds] s</folderPath>)" +
      file + R"(<file xsi:type="FolderFileInfo"><path>sub</path></file></result>)"));
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].folder_path, "[ds] s");
  ASSERT_EQ((*one)[0].files.size(), 2u);
  EXPECT_EQ((*one)[0].files[0].size, 5);
  EXPECT_EQ((*one)[0].files[0].modification,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1797349213500)));
  EXPECT_TRUE((*one)[0].files[1].IsFolder());

  auto many = DecodeSearchResult(Parse(
      R"(<result xsi:type="ArrayOfHostDatastoreBrowserSearchResults"><HostDatastoreBrowserSearchResults><folderPath>[ds] s</folderPath></HostDatastoreBrowserSearchResults><HostDatastoreBrowserSearchResults><folderPath>[ds] s/t</folderPath>)" +
      file + "</HostDatastoreBrowserSearchResults></result>"));
  ASSERT_TRUE(many) << many.error().Text();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[1].files.at(0).path, "a.yaml");

  struct Bad {
    std::string result, error;
  } bad[] = {
      {R"(<result xsi:type="FileInfo"/>)", "VMWare API unknown result type: types.FileInfo"},
      {"<result/>", "VMWare API unknown result type: <nil>"},
      {R"(<result xsi:type="HostDatastoreBrowserSearchResults"><file><path>x</path><fileSize>-1</fileSize></file></result>)",
       "bad fileSize \"-1\""},
      {R"(<result xsi:type="HostDatastoreBrowserSearchResults"><file><path>x</path><fileSize>99999999999999999999</fileSize></file></result>)",
       "bad fileSize"},
      {R"(<result xsi:type="HostDatastoreBrowserSearchResults"><file><path>x</path><modification>yesterday</modification></file></result>)",
       "bad modification time"},
  };
  for (const auto& b : bad) {
    auto got = DecodeSearchResult(Parse(b.result));
    ASSERT_FALSE(got) << b.result;
    EXPECT_NE(got.error().Text().find(b.error), std::string::npos) << got.error().Text();
  }
}

TEST(PickSCSISlot, SkipsTheControllersOwnUnitAndFullControllers) {
  auto disk = [](int32_t ctl, int32_t unit) {
    return Device{.type = "VirtualDisk", .controller_key = ctl, .unit_number = unit};
  };
  std::vector<Device> devices{{.type = "VirtualIDEController", .key = 200},
                              disk(200, 0),
                              {.type = "VirtualLsiLogicController", .key = 1000, .scsi_unit = 7}};
  for (int32_t u = 0; u < 16; ++u) {
    if (u != 7) devices.push_back(disk(1000, u));
  }
  EXPECT_FALSE(PickSCSISlot(devices));  // the only SCSI controller is full
  devices.push_back({.type = "ParaVirtualSCSIController", .key = 1001, .scsi_unit = 7});
  for (int32_t u = 0; u < 7; ++u) devices.push_back(disk(1001, u));
  auto slot = PickSCSISlot(devices);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->controller_key, 1001);
  EXPECT_EQ(slot->unit, 8);
}

TEST(FolderURL, EscapesThePathAndTheQuery) {
  auto u =
      FolderURL("https://vc.example.com:8443/sdk", "/store/data/a b#?%.tgz", "Folder/DC 1", "ds&1");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u,
            "https://vc.example.com:8443/folder/store/data/"
            "a%20b%23%3F%25.tgz?dcPath=Folder%2FDC+1&dsName=ds%261");
  EXPECT_FALSE(FolderURL("vc.example.com/sdk", "x", "DC0", "ds"));
}

TEST(AddDiskSpec, AttachesTheExistingFile) {
  auto spec = ParseEnvelope(
      Envelope("<R xmlns=\"urn:vim25\">" +
               AddDiskSpec({1000, 1}, "[ds] etcd/disk.vmdk", {"Datastore", "datastore-1"},
                           "independent_persistent", true) +
               "</R>"));
  ASSERT_TRUE(spec) << spec.error().Text();
  const Node* change = spec->Child("spec")->Child("deviceChange");
  EXPECT_EQ(change->ChildText("operation"), "add");
  EXPECT_EQ(change->Child("fileOperation"), nullptr);
  const Node* dev = change->Child("device");
  EXPECT_EQ(dev->xsi_type, "VirtualDisk");
  EXPECT_EQ(dev->ChildText("controllerKey"), "1000");
  EXPECT_EQ(dev->ChildText("unitNumber"), "1");
  const Node* backing = dev->Child("backing");
  EXPECT_EQ(backing->xsi_type, "VirtualDiskFlatVer2BackingInfo");
  EXPECT_EQ(backing->ChildText("fileName"), "[ds] etcd/disk.vmdk");
  EXPECT_EQ(backing->ChildText("diskMode"), "independent_persistent");
  EXPECT_EQ(backing->ChildText("thinProvisioned"), "true");
}

// A file transfer's error reply carries its status (through a wrap too), a transfer that failed
// carries none, so that a caller can tell a file that the server refused from content that
// could not be read. Against a loopback server that writes the replies byte for byte.
TEST(FileTransfer, ErrorRepliesCarryTheirStatus) {
  struct Case {
    const char* reply;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string reply = c.reply;
    rawhttp::ScriptedServer server([&reply](std::string_view) { return reply; });
    ASSERT_NE(server.Port(), 0);
    SoapClient client({.url = server.Url() + "/sdk", .proxy_from_environment = false});
    auto got = DownloadFile(client, server.Url() + "/folder/a?dcPath=dc&dsName=ds");
    ASSERT_FALSE(got);
    EXPECT_EQ(TransferStatus(got.error()), c.status) << got.error().Text();
    EXPECT_EQ(TransferStatus(Error::Wrap(got.error(), "outer")), c.status);
    EXPECT_EQ(got.error().IsNotExist(), c.status == 404);
  }
  EXPECT_EQ(TransferStatus(Error::New("plain")), 0);
}

}  // namespace
}  // namespace tolvo::lib::vsphere
