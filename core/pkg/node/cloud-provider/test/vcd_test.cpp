#include "core/pkg/node/cloud-provider/vcd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/pkg/config/config.h"
#include "lib/clock/fake.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "lib/gofmt/gofmt.h"
#include "testing/fakes/fake_runner.h"
#include "testing/fakeudev/fake_source.h"
#include "testing/fakevcd/on_test_pki.h"

namespace tolvo::cloudprovider {
namespace {

using namespace std::chrono_literals;
using lib::gofmt::Sprintf;
using lib::value::Value;
using testing::fakevcd::FakeVcd;
using testpki::TestPki;

constexpr int64_t kDiskBytes = int64_t{4} << 30;
constexpr const char* kDevPath =
    "/devices/pci0000:00/0000:00:10.0/host2/target2:0:1/2:0:1:0/block/sdb";

class VcdProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_->Otherwise({});
    StartFake();
    BaseGuest(/*disk_visible=*/true);

    Configure(cfg_);
    VcdSeams s;
    s.client.vcloud.root_ca_pem = TestPki().ca;
    s.client.vcloud.clock = &clock_;
    s.client.vcloud.sleeper = &sleeper_;
    s.client.vcloud.proxy_from_environment = false;
    s.client.host_root = root_.path();
    s.client.attach_event_limit = 30s;
    s.client.new_monitor = [this]() -> Result<udev::MonitorPtr> {
      ++monitors_;
      return udev::MonitorPtr(std::make_shared<testing::fakeudev::AfterActionMonitor>(
          std::vector<std::optional<udev::Event>>{testing::fakeudev::DiskAdd("sdb", kDevPath)}));
    };
    s.client.ovf_env = [this]() -> Result<vmware::OvfEnv> {
      ++ovf_reads_;
      return ovf_;
    };
    SetVcdSeams(s);
  }
  void TearDown() override { SetVcdSeams({}); }

  // The guest's sysfs and /dev as the fake machine's hardware has them, made anew: the
  // machine's SCSI controller (an LSI Logic one at 0000:00:10.0, as the fake lists it) with its
  // driver, and the attached disk's device at unit 1 on it when it is visible.
  void BaseGuest(bool disk_visible) {
    std::error_code ec;
    std::filesystem::remove_all(root_.path() + "/sys", ec);
    std::filesystem::remove_all(root_.path() + "/dev", ec);
    ASSERT_FALSE(lib::fs::MkdirAll(root_.path() + "/dev/disk/by-id", 0755));
    ASSERT_FALSE(lib::fs::MkdirAll(root_.path() + "/sys/class/block", 0755));
    if (disk_visible) AddDevice("sdb", kDevPath);
    HostDriver(2, "mptspi");
    PciFunction("pci0000:00/0000:00:10.0", "0x1000", "0x0030");
  }

  // A fresh fake vCloud Director with the machines "master-0" (this node) and "master-1".
  void StartFake() {
    fake_.reset();
    auto started = testing::fakevcd::StartOnTestPki();
    ASSERT_TRUE(started) << started.error().Text();
    fake_ = std::move(*started);
    vm_href_ = fake_->AddVM("master-0");
    other_vm_href_ = fake_->AddVM("master-1");
    cfg_.SetMerge("tolvo_cloud_provider.vcd.api_url", Value(fake_->API()));
  }

  void Configure(config::Config& cfg) {
    cfg.SetMerge("tolvo.fixed.var_lib_dir", Value(root_.path() + "/lib"));
    cfg.SetMerge("tolvo.fixed.safe_config_dir", Value(root_.path() + "/safe"));
    cfg.SetMerge("tolvo_cloud_provider.type", Value("vcd"));
    cfg.SetMerge("node_group", Value("masters"));
    cfg.SetMerge("tolvo_cloud_provider.vcd.api_url", Value(fake_->API()));
    cfg.SetMerge("tolvo_cloud_provider.vcd.username", Value("user"));
    cfg.SetMerge("tolvo_cloud_provider.vcd.password", Value("pw"));
    cfg.SetMerge("tolvo_cloud_provider.vcd.org", Value("acme"));
    cfg.SetMerge("tolvo_cloud_provider.vcd.vdc", Value("vdc1"));
    cfg.SetMerge("tolvo_cloud_provider.vcd.vapp", Value("d1"));
  }

  std::shared_ptr<vcdTolvoCloudProvider> Provider() {
    auto p = GetTolvoCloudProvider(exe::NewContext(), cfg_);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::dynamic_pointer_cast<vcdTolvoCloudProvider>(*p) : nullptr;
  }
  bool Marked() const {
    return ::access((root_.path() + "/safe/box.properties").c_str(), F_OK) == 0;
  }
  std::string LinkOf(const std::string& disk_href) const {
    return "/dev/disk/by-id/vcd-" + disk_href.substr(disk_href.rfind('/') + 1);
  }
  std::string ReadLink(const std::string& path) const {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  // The provider's disk step with the disk's link already naming the device (under /dev).
  Result<EtcdDevice> AttachLinkedTo(const std::string& disk_href, const std::string& device) {
    const std::string link = root_.path() + LinkOf(disk_href);
    (void)::unlink(link.c_str());
    if (::symlink(("../../" + device).c_str(), link.c_str()) != 0)
      return Fail(Error::FromErrno(errno, "symlink", link));
    cfg_.SetMerge("etcd_storage.vcd.disk_name", Value(""));
    auto p = Provider();
    if (!p) return Fail(Error::New("no provider"));
    return p->attachDiskIfNecessary();
  }
  // A whole disk as the kernel shows it: its sysfs device with a size, its /dev node, its
  // entry in /sys/class/block; `path` the device's sysfs path below "/sys".
  void AddDevice(const std::string& name, const std::string& path, int64_t bytes = kDiskBytes) {
    ASSERT_FALSE(lib::fs::MkdirAll(root_.path() + "/sys" + path, 0755));
    ASSERT_FALSE(lib::fs::WriteFile(root_.path() + "/sys" + path + "/size",
                                    std::to_string(bytes / 512) + "\n", 0644));
    ASSERT_FALSE(lib::fs::WriteFile(root_.path() + "/dev/" + name, "", 0644));
    const std::string cls = root_.path() + "/sys/class/block/" + name;
    (void)::unlink(cls.c_str());
    ASSERT_EQ(::symlink(("../.." + path).c_str(), cls.c_str()), 0);
  }
  // A PCI function as sysfs shows it: its directory below "/sys/devices" with its ids, and its
  // entry in "/sys/bus/pci/devices".
  void PciFunction(const std::string& path, const std::string& vendor, const std::string& device) {
    const std::string dir = root_.path() + "/sys/devices/" + path;
    ASSERT_FALSE(lib::fs::MkdirAll(dir, 0755));
    ASSERT_FALSE(lib::fs::WriteFile(dir + "/vendor", vendor + "\n", 0644));
    ASSERT_FALSE(lib::fs::WriteFile(dir + "/device", device + "\n", 0644));
    ASSERT_FALSE(lib::fs::MkdirAll(root_.path() + "/sys/bus/pci/devices", 0755));
    const std::string entry =
        root_.path() + "/sys/bus/pci/devices/" + path.substr(path.rfind('/') + 1);
    (void)::unlink(entry.c_str());
    ASSERT_EQ(::symlink(("../../../devices/" + path).c_str(), entry.c_str()), 0);
  }
  void RemoveDevice(const std::string& name) {
    (void)::unlink((root_.path() + "/sys/class/block/" + name).c_str());
  }
  void HostDriver(int host, const std::string& driver) {
    const std::string dir = root_.path() + "/sys/class/scsi_host/host" + std::to_string(host);
    ASSERT_FALSE(lib::fs::MkdirAll(dir, 0755));
    ASSERT_FALSE(lib::fs::WriteFile(dir + "/proc_name", driver + "\n", 0644));
  }
  // What the proof says: "" and the device it names, or its refusal.
  static std::string Refusal(const EtcdDevice& d, const std::string& proven = "/dev/sdb") {
    auto got = d.prove();
    if (!got) return got.error().Text();
    EXPECT_EQ(*got, proven);
    return "";
  }

  // The disk actions sent to the machine, in order ("attach", "detach").
  std::vector<std::string> DiskActions() const {
    std::vector<std::string> out;
    const std::string prefix = vm_href_.substr(fake_->Base().size()) + "/disk/action/";
    for (const auto& r : fake_->Journal()) {
      if (r.method == "POST" && r.path.rfind(prefix, 0) == 0)
        out.push_back(r.path.substr(prefix.size()));
    }
    return out;
  }

  fakes::ScopedFakeRunner runner_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
  std::unique_ptr<FakeVcd> fake_;
  lib::fs::TempDir root_{"vcd-provider"};
  config::Config cfg_;
  std::string vm_href_, other_vm_href_;
  Result<vmware::OvfEnv> ovf_ =
      vmware::OvfEnv{{}, {{"vCloud_computerName", "master-0"}, {"vCloud_ip_0", "10.0.0.6"}}};
  int ovf_reads_ = 0;
  int monitors_ = 0;
};

TEST_F(VcdProviderTest, InitConfig) {
  struct Case {
    const char* what;
    const char* group;
    const char* address;
    const char* secondary;
    Result<vmware::OvfEnv> ovf;
    std::string error, want_address;
    int ovf_reads;
  } cases[] = {
      {"no group", "", "", "", vmware::OvfEnv{},
       "node_group must be specified, when tolvo_cloud_provider.type is 'vcd'", "", 0},
      {"configured address", "g", "10.1.1.1", "", Fail(Error::New("unused")), "", "10.1.1.1", 0},
      {"secondary address", "g", "", "10.2.2.2", Fail(Error::New("unused")), "", "10.2.2.2", 0},
      {"OVF environment", "g", "", "", vmware::OvfEnv{{}, {{"vCloud_ip_0", "10.0.0.6"}}}, "",
       "10.0.0.6", 1},
      {"OVF environment without an address", "g", "", "", vmware::OvfEnv{}, "", "", 1},
      {"not a VMware guest", "g", "", "",
       Fail(Error::New("cannot connect to hypervisor... are you running on virtualized hardware?")),
       "Error getting primary IP: cannot get VM metadata: cannot connect to hypervisor... are you "
       "running on virtualized hardware?",
       "", 1},
  };
  for (auto& c : cases) {
    config::Config cfg;
    Configure(cfg);
    cfg.SetMerge("tolvo.fixed.var_lib_dir", Value(root_.path() + "/lib-" + c.what));
    cfg.SetMerge("node_group", Value(c.group));
    cfg.SetMerge("node_address", Value(c.address));
    cfg.SetMerge("tolvo_cloud_provider.secondary_ip", Value(c.secondary));
    ovf_ = c.ovf;
    ovf_reads_ = 0;
    auto p = GetTolvoCloudProvider(exe::NewContext(), cfg);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Text();
    EXPECT_EQ((*p)->InitConfig(cfg).Text(), c.error) << c.what;
    EXPECT_EQ(ovf_reads_, c.ovf_reads) << c.what;
    EXPECT_EQ(cfg.GetString("node_address"), c.want_address) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(cfg.GetString("node_identifier").empty()) << c.what;
    } else if (std::string(c.group).empty()) {
      EXPECT_TRUE(cfg.GetString("node_identifier").empty());  // failed before anything else
    }
  }
}

// Every provider request signs in; a refused sign-in is the factory's error, password masked.
TEST_F(VcdProviderTest, TheFactorySignsIn) {
  fake_->ClearJournal();
  ASSERT_TRUE(Provider());
  EXPECT_EQ(fake_->Sent("POST", "/api/sessions").size(), 1u);
  cfg_.SetMerge("tolvo_cloud_provider.vcd.password", Value("wrong-pw"));
  auto p = GetTolvoCloudProvider(exe::NewContext(), cfg_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text().rfind(
                "cannot create vCD API wrapper: cannot authenticate vCD client: org=acme, "
                "username=user, password=*****: ",
                0),
            0u)
      << p.error().Text();
  EXPECT_EQ(p.error().Text().find("wrong-pw"), std::string::npos);
}

// The disk's state decides what is done: attached with its link, nothing; attached without it,
// detach and attach; not attached, attach; attached to another machine, the refusal of the
// attach passed up.
TEST_F(VcdProviderTest, AttachDiskIfNecessary) {
  struct Case {
    const char* what;
    std::string disk_name;  // "etcd_storage.vcd.disk_name"; "" for the default
    bool attached_here, attached_elsewhere;
    std::string link_target;  // "": no link
    std::vector<std::string> actions;
    std::string error;
  } cases[] = {
      {"attached with its link", "", true, false, "../../sdb", {}, ""},
      {"attached without its link", "", true, false, "", {"detach", "attach"}, ""},
      {"attached, its link's device gone", "", true, false, "../../sdz", {"detach", "attach"}, ""},
      {"not attached", "etcd-disk", false, false, "", {"attach"}, ""},
      {"attached elsewhere",
       "",
       false,
       true,
       "",
       {"attach"},
       "cannot attach disk to vm: vmName=master-0, diskName=master-0-data-disk: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartFake();
    const std::string name = c.disk_name.empty() ? "master-0-data-disk" : c.disk_name;
    const std::string href = fake_->AddDisk(name, kDiskBytes,
                                            c.attached_here        ? vm_href_
                                            : c.attached_elsewhere ? other_vm_href_
                                                                   : "");
    const std::string id = href.substr(href.rfind('/') + 1);
    const std::string link = LinkOf(href);
    const std::string rules = root_.path() + "/etc/udev/rules.d/90-idisk-vcd-" + id + ".rules";
    (void)::unlink((root_.path() + link).c_str());
    (void)::unlink(rules.c_str());
    if (!c.link_target.empty()) {
      ASSERT_EQ(::symlink(c.link_target.c_str(), (root_.path() + link).c_str()), 0);
    }
    cfg_.SetMerge("etcd_storage.vcd.disk_name", Value(c.disk_name));
    auto p = Provider();
    ASSERT_TRUE(p);
    fake_->ClearJournal();
    monitors_ = 0;

    auto got = p->attachDiskIfNecessary();
    EXPECT_EQ(DiskActions(), c.actions);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
      EXPECT_NE(got.error().Text().find("The disk is attached already."), std::string::npos)
          << got.error().Text();
      EXPECT_EQ(ReadLink(root_.path() + link), "");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->path, root_.path() + link);
    EXPECT_EQ(got->disk, "independent disk " + name + " of " + std::to_string(kDiskBytes) +
                             " bytes at bus 0 unit 1");
    // The linked device is the disk by its size; a device of another size is not.
    EXPECT_EQ(Refusal(*got), "");
    ASSERT_FALSE(lib::fs::WriteFile(root_.path() + "/sys" + kDevPath + "/size", "8\n", 0644));
    EXPECT_EQ(Refusal(*got), "sdb holds 4096 bytes");
    ASSERT_FALSE(lib::fs::WriteFile(root_.path() + "/sys" + kDevPath + "/size",
                                    std::to_string(kDiskBytes / 512) + "\n", 0644));
    EXPECT_EQ(ReadLink(root_.path() + link), "../../sdb");
    EXPECT_EQ(fake_->Disks()[0].attached_vm, vm_href_);
    EXPECT_EQ(monitors_, c.actions.empty() ? 0 : 1);
    auto rule = lib::fs::ReadFile(rules);
    if (c.actions.empty()) {
      EXPECT_FALSE(rule);  // nothing was written
    } else {
      ASSERT_TRUE(rule) << rule.error().Text();
      EXPECT_EQ(*rule, std::string("SUBSYSTEM==\"block\", ENV{ID_TYPE}==\"disk\", "
                                   "ENV{DEVTYPE}==\"disk\", ENV{DEVPATH}==\"") +
                           kDevPath + "\", SYMLINK+=\"disk/by-id/vcd-" + id + "\"");
    }
  }
}

// A master runs the attachment and hands the device to the mount step, which formats and
// mounts it by the name its proof gave (the kernel's "/dev/sdb", never the link, which each tool
// would resolve again); a worker, and a master without the agent store in the seeder, only mark.
TEST_F(VcdProviderTest, InitInstanceAndPersistence) {
  const std::string href = fake_->AddDisk("master-0-data-disk", kDiskBytes);
  cfg_.SetMerge("is_master", Value(false));
  fake_->ClearJournal();
  EXPECT_FALSE(Provider()->InitInstance());
  EXPECT_TRUE(Marked());
  EXPECT_TRUE(DiskActions().empty());
  EXPECT_EQ(ovf_reads_, 0);

  cfg_.SetMerge("is_master", Value(true));
  cfg_.SetMerge("secret_provider.type", Value("dir"));
  EXPECT_FALSE(Provider()->SeederInitPersistence());
  EXPECT_TRUE(DiskActions().empty());

  const std::string etcd = root_.path() + "/master-pd";
  cfg_.SetMerge("etcd_storage.path", Value(etcd));
  cfg_.SetMerge("tolvo.fixed.log_dir", Value(root_.path() + "/log"));
  cfg_.SetMerge("tolvo.fixed.tolvo_dir", Value("/opt/tolvo"));
  runner_->OnScript("--noheadings '" + etcd + "'", {.Err = Error::New("exit status 1")});
  ASSERT_EQ(::unlink((root_.path() + "/safe/box.properties").c_str()), 0);
  EXPECT_FALSE(Provider()->InitInstance());
  EXPECT_TRUE(Marked());
  EXPECT_EQ(DiskActions(), std::vector<std::string>{"attach"});
  const std::string script =
      "'/opt/tolvo/bin/safe-format-and-mount.sh' -m 'mkfs.ext4 -F' "
      "'/dev/sdb' '" +
      etcd + "' &> '" + root_.path() + "/log/tolvo/master-pd-mount.log'";
  EXPECT_EQ(runner_->Count(fakes::ScriptContains(script)), 1u);
  cfg_.SetMerge("secret_provider.type", Value("tolvoagent"));
  EXPECT_FALSE(Provider()->SeederInitPersistence());
  EXPECT_EQ(DiskActions(), std::vector<std::string>{"attach"});  // linked now: not attached again
  EXPECT_EQ(runner_->Count(fakes::ScriptContains(script)), 2u);
  EXPECT_EQ(runner_->Count(fakes::ScriptContains("by-id")), 0u);  // no command got the link

  // The linked device node gone: the mount step finds nothing, and nothing is run.
  ASSERT_EQ(::unlink((root_.path() + "/dev/sdb").c_str()), 0);
  runner_->ClearCommands();
  EXPECT_EQ(Provider()->SeederInitPersistence().Text(),
            "!!! etcd data volume block device is not found at " + root_.path() + LinkOf(href));
  EXPECT_TRUE(runner_->Commands().empty());
}

// Two attached disks of one size (templated disks): the size passes for both, the SCSI target
// tells them apart by the disk's unit number; a disk at the same unit on another bus, which the
// guest's address does not name, makes the proof refuse.
TEST_F(VcdProviderTest, ProofTellsTwoDisksOfOneSizeApart) {
  constexpr const char* kOtherDevPath =
      "/devices/pci0000:00/0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc";
  ASSERT_FALSE(lib::fs::MkdirAll(root_.path() + "/sys" + kOtherDevPath, 0755));
  ASSERT_FALSE(lib::fs::WriteFile(root_.path() + "/sys" + kOtherDevPath + "/size",
                                  std::to_string(kDiskBytes / 512) + "\n", 0644));
  ASSERT_FALSE(lib::fs::WriteFile(root_.path() + "/dev/sdc", "", 0644));
  ASSERT_EQ(::symlink(("../.." + std::string(kOtherDevPath)).c_str(),
                      (root_.path() + "/sys/class/block/sdc").c_str()),
            0);
  struct Case {
    const char* what;
    int unit;                   // of this node's disk (bus 0)
    int other_bus, other_unit;  // of the other disk of the same size
    const char* device;         // what the link names
    std::string error;          // of the proof; "": proven
  } cases[] = {
      {"the disk's own device", 1, 0, 2, "sdb", ""},
      {"the other disk's device", 1, 0, 2, "sdc",
       "sdc is at SCSI address 2:0:2:0, not at target 1 lun 0"},
      {"the disk at unit 2, its device at target 2", 2, 0, 1, "sdc", ""},
      {"the disk at unit 2, the device at target 1", 2, 0, 1, "sdb",
       "sdb is at SCSI address 2:0:1:0, not at target 2 lun 0"},
      {"the other disk at the same unit on another bus", 1, 1, 1, "sdb",
       "the VM also has a disk at unit 1 of bus 1, which the SCSI address of sdb does not tell "
       "from this one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartFake();
    const std::string href = fake_->AddDisk("master-0-data-disk", kDiskBytes, vm_href_, 0, c.unit);
    (void)fake_->AddDisk("templated-disk", kDiskBytes, vm_href_, c.other_bus, c.other_unit);
    auto got = AttachLinkedTo(href, c.device);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(DiskActions().empty());
    EXPECT_EQ(got->disk, "independent disk master-0-data-disk of " + std::to_string(kDiskBytes) +
                             " bytes at bus 0 unit " + std::to_string(c.unit));
    EXPECT_EQ(Refusal(*got, "/dev/" + std::string(c.device)), c.error);
  }
}

// Disks on other kinds of controller, as Linux shows them: libata gives each SATA port its own
// SCSI host at target 0, and IDE master and slave are targets 0 and 1. Where the udev link names
// such a disk of the same size, or the hardware cannot tell which disk is where, the proof
// refuses; the ordinary shapes are still proven.
TEST_F(VcdProviderTest, ProofCountsTheDisksOfEveryController) {
  // The guest's other disks of the disk's size, as each case's hardware has them.
  const std::map<std::string, std::string> paths = {
      {"ide-at-1", "/devices/pci0000:00/0000:00:07.1/ata1/host0/target0:0:1/0:0:1:0/block/sdd"},
      {"ide-at-0", "/devices/pci0000:00/0000:00:07.1/ata1/host0/target0:0:0/0:0:0:0/block/sdd"},
      {"sata", "/devices/pci0000:00/0000:00:11.0/ata4/host5/target5:0:0/5:0:0:0/block/sde"},
      {"scsi-at-0", "/devices/pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0/block/sdf"},
  };
  // Controllers as vCloud Director lists them, and disk items on them.
  auto controller = [](int type, const char* subtype, int address, int id) {
    return Sprintf(
        "        <ovf:Item>\n"
        "            <rasd:Address>%d</rasd:Address>\n"
        "            <rasd:ElementName>controller %d</rasd:ElementName>\n"
        "            <rasd:InstanceID>%d</rasd:InstanceID>\n"
        "            <rasd:ResourceSubType>%s</rasd:ResourceSubType>\n"
        "            <rasd:ResourceType>%d</rasd:ResourceType>\n"
        "        </ovf:Item>\n",
        address, id, id, subtype, type);
  };
  auto disk = [](const char* name, int parent, int unit, int id) {
    return Sprintf(
        "        <ovf:Item>\n"
        "%s"
        "            <rasd:ElementName>%s</rasd:ElementName>\n"
        "            <rasd:HostResource vcloud:capacity=\"4096\"></rasd:HostResource>\n"
        "            <rasd:InstanceID>%d</rasd:InstanceID>\n"
        "            <rasd:Parent>%d</rasd:Parent>\n"
        "            <rasd:ResourceType>17</rasd:ResourceType>\n"
        "        </ovf:Item>\n",
        unit < 0 ? std::string()
                 : Sprintf("            <rasd:AddressOnParent>%d</rasd:AddressOnParent>\n", unit),
        name, id, parent);
  };
  const std::string ide = controller(5, "", 0, 200);
  const std::string sata = controller(20, "vmware.sata.ahci", 0, 201);
  const std::string nvme = controller(20, "vmware.nvme.controller", 0, 202);
  struct Case {
    const char* what;
    int bus, unit;                    // of this node's disk
    std::string items;                // more hardware of the machine
    std::vector<std::string> others;  // their devices (keys of `paths`)
    const char* device;               // what the link names
    std::string error;    // of the proof, or of the lookup when `lookup` is set; "": proven
    bool lookup = false;  // the address cannot even be taken
  } cases[] = {
      {"an IDE disk at the disk's unit, the link naming it",
       0,
       1,
       ide + disk("ide-disk", 200, 1, 3100),
       {"ide-at-1"},
       "sdd",
       "the VM also has an IDE disk at unit 1 of IDE bus 0, which the SCSI address of sdd does "
       "not tell from this one"},
      {"a SATA disk, the disk at unit 0 of bus 1, the link naming the SATA disk",
       1,
       0,
       sata + disk("sata-disk", 201, 3, 3101),
       {"sata", "scsi-at-0"},
       "sde",
       "the VM also has a disk at unit 0 of bus 0, a SATA disk at port 3 of SATA bus 0, which the "
       "SCSI address of sde does not tell from this one"},
      {"another disk without a unit number",
       0,
       1,
       disk("no-unit", 2, -1, 3102),
       {},
       "sdb",
       "the VM also has a disk (\"no-unit\") without a unit number, which the SCSI address of sdb "
       "does not tell from this one"},
      {"two items at one unit of one bus",
       0,
       1,
       disk("twin", 2, 1, 3103),
       {},
       "sdb",
       "the VM also has a disk at unit 1 of bus 0, which the SCSI address of sdb does not tell "
       "from this one"},
      {"a disk on a controller the hardware does not list",
       0,
       1,
       disk("lost", 999, 1, 3104),
       {},
       "sdb",
       "the VM also has a disk (\"lost\") on a controller of unknown kind, which the SCSI address "
       "of sdb does not tell from this one"},
      {"the disk itself without a unit number",
       0,
       FakeVcd::kNoUnit,
       "",
       {},
       "sdb",
       "disk master-0-data-disk has no unit number on its controller, so its device cannot be "
       "told by its SCSI address",
       true},
      // Ordinary shapes: the other disks' devices cannot have the disk's target.
      {"an IDE disk at the other unit",
       0,
       1,
       ide + disk("ide-disk", 200, 0, 3100),
       {"ide-at-0"},
       "sdb",
       ""},
      {"a SATA disk while the disk is at unit 1",
       0,
       1,
       sata + disk("sata-disk", 201, 0, 3101),
       {"sata"},
       "sdb",
       ""},
      {"an NVMe disk", 0, 1, nvme + disk("nvme-disk", 202, 1, 3105), {}, "sdb", ""},
      {"the boot disk at unit 0 of the same bus", 0, 1, "", {"scsi-at-0"}, "sdb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"sdd", "sde", "sdf"}) RemoveDevice(name);
    for (const auto& o : c.others) {
      const std::string& path = paths.at(o);
      AddDevice(path.substr(path.rfind('/') + 1), path);
    }
    StartFake();
    const std::string href =
        fake_->AddDisk("master-0-data-disk", kDiskBytes, vm_href_, c.bus, c.unit);
    if (!c.items.empty()) fake_->AddHardwareItems(vm_href_, c.items);
    auto got = AttachLinkedTo(href, c.device);
    if (c.lookup) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(DiskActions().empty());
    EXPECT_EQ(Refusal(*got), c.error);
  }
}

// A disk of the same size that the guest sees at the disk's SCSI target (lun 0) on another SCSI
// host, which the machine's hardware does not list (a guest iSCSI LUN, a USB disk, a disk of a
// virtio controller): beside the disk it makes the proof refuse, since the address does not
// tell the two apart; named by the link in the disk's place, it is refused for its controller.
// A PCI controller of another driver than the disk's controller kind is refused too.
TEST_F(VcdProviderTest, ProofTiesTheDeviceToTheDisksController) {
  const struct {
    const char* what;
    std::string name, path;
    int host;
    std::string driver;
  } others[] = {
      {"an iSCSI LUN", "sdg", "/devices/platform/host6/session1/target6:0:1/6:0:1:0/block/sdg", 6,
       "iscsi_tcp"},
      {"a USB disk", "sdh",
       "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host7/target7:0:1/7:0:1:0/block/sdh", 7,
       "usb-storage"},
      {"a virtio SCSI disk", "sdi",
       "/devices/pci0000:00/0000:00:04.0/virtio1/host8/target8:0:1/8:0:1:0/block/sdi", 8,
       "virtio_scsi"},
      {"a disk of a PCI controller of another kind", "sdj",
       "/devices/pci0000:00/0000:00:15.0/0000:03:00.0/host9/target9:0:1/9:0:1:0/block/sdj", 9,
       "vmw_pvscsi"},
  };
  const std::string href = fake_->AddDisk("master-0-data-disk", kDiskBytes, vm_href_, 0, 1);
  {
    SCOPED_TRACE("the disk alone: proven");
    auto got = AttachLinkedTo(href, "sdb");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Refusal(*got), "");
  }
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    AddDevice(o.name, o.path);
    HostDriver(o.host, o.driver);
    const std::string at = std::to_string(o.host) + ":0:1:0";
    auto beside = AttachLinkedTo(href, "sdb");
    ASSERT_TRUE(beside) << beside.error().Text();
    EXPECT_EQ(Refusal(*beside), "the guest also sees " + o.name + " at " + at +
                                    ", which the SCSI address of sdb does not tell from this one");
    auto instead = AttachLinkedTo(href, o.name);
    ASSERT_TRUE(instead) << instead.error().Text();
    const std::string below = o.path.substr(0, o.path.find("/host"));
    EXPECT_EQ(Refusal(*instead), o.name + " is on SCSI host " + std::to_string(o.host) +
                                     " (driver \"" + o.driver + "\", below " +
                                     below.substr(below.rfind('/') + 1) +
                                     "), not on a lsilogic controller (mptspi)");
    RemoveDevice(o.name);
  }
}

// A SCSI controller item as vCloud Director lists it.
std::string ControllerItem(const char* subtype, int bus, int id) {
  return Sprintf(
      "        <ovf:Item>\n"
      "            <rasd:Address>%d</rasd:Address>\n"
      "            <rasd:ElementName>SCSI Controller %d</rasd:ElementName>\n"
      "            <rasd:InstanceID>%d</rasd:InstanceID>\n"
      "            <rasd:ResourceSubType>%s</rasd:ResourceSubType>\n"
      "            <rasd:ResourceType>6</rasd:ResourceType>\n"
      "        </ovf:Item>\n",
      bus, bus, id, subtype);
}

// Shapes of the machine's hardware and of what the guest sees in which a device the link names
// could pass for the disk: the proof ties the device to the disk's own controller (the one PCI
// function of its model, the machine's only controller of that kind) or refuses. No wrong disk
// is ever proven; the ordinary shapes still are.
TEST_F(VcdProviderTest, HostileShapesProveNoWrongDisk) {
  // Devices of the disk's size as each shape adds them, below "/devices/pci0000:00".
  const std::string pci = "/devices/pci0000:00/";
  const std::string second = "pci0000:00/0000:00:11.0";
  struct Row {
    const char* what;
    std::function<void()> guest;  // more of the guest, over the base one
    bool visible = true;          // the disk's own device sdb is there
    std::string items;            // more of the machine's hardware
    int bus = 0;                  // of the disk (unit 1)
    std::string linked = "sdb";   // what the link names
    std::string right = "sdb";    // the disk's own device ("": not visible)
    std::string refusal;          // a part of the proof's refusal; "": proven
  };
  const std::vector<Row> rows = {
      {"the disk not yet visible, a same-size disk at its target on a second host of its driver",
       [&] {
         PciFunction(second, "0x1000", "0x0030");
         AddDevice("sdc", pci + "0000:00:11.0/host3/target3:0:1/3:0:1:0/block/sdc");
         HostDriver(3, "mptspi");
       },
       false, "", 0, "sdc", "",
       "the guest has 2 lsilogic controllers (0000:00:10.0, 0000:00:11.0) where the VM has one, "
       "so sdc (below 0000:00:11.0) cannot be tied to the disk's controller"},
      {"the same, the second controller listed by the VM",
       [&] {
         PciFunction(second, "0x1000", "0x0030");
         AddDevice("sdc", pci + "0000:00:11.0/host3/target3:0:1/3:0:1:0/block/sdc");
         HostDriver(3, "mptspi");
       },
       false, ControllerItem("lsilogic", 1, 11), 0, "sdc", "",
       "the VM has 2 lsilogic controllers (buses 0, 1), which the guest cannot tell apart, so sdc "
       "cannot be tied to bus 0"},
      {"two controllers of one kind, the disk on the second, its own device linked",
       [&] {
         PciFunction(second, "0x1000", "0x0030");
         AddDevice("sdc", pci + "0000:00:11.0/host3/target3:0:1/3:0:1:0/block/sdc");
         HostDriver(3, "mptspi");
       },
       false, "", 1, "sdc", "sdc", "the VM has 2 lsilogic controllers (buses 0, 1)"},
      {"a second function of the disk's model bound to no driver",
       [&] { PciFunction(second, "0x1000", "0x0030"); }, true, "", 0, "sdb", "sdb",
       "the guest has 2 lsilogic controllers (0000:00:10.0, 0000:00:11.0)"},
      {"no list of PCI devices in sysfs",
       [&] { std::filesystem::remove_all(root_.path() + "/sys/bus"); }, true, "", 0, "sdb", "sdb",
       "read directory"},
      {"a PCI device entry whose function is gone",
       [&] {
         ASSERT_EQ(::symlink("../../../devices/pci0000:00/0000:00:12.0",
                             (root_.path() + "/sys/bus/pci/devices/0000:00:12.0").c_str()),
                   0);
       },
       true, "", 0, "sdb", "sdb", "the PCI id of 0000:00:12.0 cannot be read"},
      {"the disk not visible, a same-size disk at its target on a platform host named mptspi",
       [&] {
         AddDevice("sdc", "/devices/platform/host3/target3:0:1/3:0:1:0/block/sdc");
         HostDriver(3, "mptspi");
       },
       false, "", 0, "sdc", "",
       "sdc is on SCSI host 3 (driver \"mptspi\", below platform), not on a lsilogic controller "
       "(mptspi)"},
      {"the disk not visible, a same-size disk below a function of another model whose host "
       "says mptspi",
       [&] {
         PciFunction(second, "0x1000", "0x0054");
         AddDevice("sdc", pci + "0000:00:11.0/host3/target3:0:1/3:0:1:0/block/sdc");
         HostDriver(3, "mptspi");
       },
       false, "", 0, "sdc", "",
       "sdc is below the PCI function 0000:00:11.0 (id 0x1000:0x0054), not a lsilogic controller "
       "(0x1000:0x0030)"},
      {"the linked device's SCSI host without its driver's name",
       [&] { (void)::unlink((root_.path() + "/sys/class/scsi_host/host2/proc_name").c_str()); },
       true, "", 0, "sdb", "sdb", "proc_name"},
      {"the linked device missing from /sys/class/block", [&] { RemoveDevice("sdb"); }, true, "",
       0, "sdb", "", "is not a block device"},
      {"the disk not visible, a partition of its size linked",
       [&] {
         AddDevice("sdc", pci + "0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc");
         AddDevice("sdc1", pci + "0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc/sdc1");
       },
       false, "", 0, "sdc1", "", "sdc1 is no whole disk on a SCSI device"},
      {"the disk not visible, a same-size disk at its target as lun 1 of its host",
       [&] { AddDevice("sdc", pci + "0000:00:10.0/host2/target2:0:1/2:0:1:1/block/sdc"); }, false,
       "", 0, "sdc", "", "sdc is at SCSI address 2:0:1:1, not at target 1 lun 0"},
      {"a same-size disk at the disk's target on channel 1 of its host, linked in its place",
       [&] { AddDevice("sdc", pci + "0000:00:10.0/host2/target2:1:1/2:1:1:0/block/sdc"); }, true,
       "", 0, "sdc", "sdb",
       "the guest also sees sdb at 2:0:1:0, which the SCSI address of sdc does not tell from this "
       "one"},
      {"a second controller of the disk's kind without disks, the disk's own device linked",
       nullptr, true, ControllerItem("lsilogic", 1, 11), 0, "sdb", "sdb",
       "the VM has 2 lsilogic controllers (buses 0, 1)"},
      // Ordinary shapes.
      {"the disk alone on its controller", nullptr, true, "", 0, "sdb", "sdb", ""},
      {"a paravirtual controller beside it with a disk at another target",
       [&] {
         PciFunction("pci0000:00/0000:00:15.0/0000:03:00.0", "0x15ad", "0x07c0");
         AddDevice("sdd", pci + "0000:00:15.0/0000:03:00.0/host4/target4:0:0/4:0:0:0/block/sdd");
         HostDriver(4, "vmw_pvscsi");
       },
       true, ControllerItem("VirtualSCSI", 1, 11), 0, "sdb", "sdb", ""},
  };
  int hostile = 0, wrong = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StartFake();
    BaseGuest(row.visible);
    if (row.guest) row.guest();
    const std::string href = fake_->AddDisk("master-0-data-disk", kDiskBytes, vm_href_, row.bus, 1);
    if (!row.items.empty()) fake_->AddHardwareItems(vm_href_, row.items);
    auto got = AttachLinkedTo(href, row.linked);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(DiskActions().empty());
    auto proven = got->prove();
    if (!row.refusal.empty()) ++hostile;
    if (proven && (row.right.empty() || *proven != "/dev/" + row.right)) ++wrong;
    if (row.refusal.empty()) {
      ASSERT_TRUE(proven) << proven.error().Text();
      EXPECT_EQ(*proven, "/dev/" + row.right);
    } else if (proven) {
      ADD_FAILURE() << "proven: " << *proven;
    } else {
      EXPECT_NE(proven.error().Text().find(row.refusal), std::string::npos)
          << proven.error().Text();
    }
  }
  EXPECT_EQ(hostile, 14);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tolvo::cloudprovider
