/*
 * Exercises the vCD client end to end against a fake vCD server, a fake udev monitor and a
 * temporary directory standing in for the host's root. Each test opens a client with the fixture's
 * options, calls it, and then checks two sides: the requests in the fake's journal, and the links
 * and rule files left under the root. The fixture's hooks read its fields when the client calls
 * them, so a test sets the events, the monitor error or the OVF answer before the call that needs
 * them. Request counts run from the last ClearJournal, which therefore comes after any setup that
 * signs in.
 */
#include "core/pkg/utils/vmware/vcd/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/clock/fake.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "testing/fakeudev/fake_source.h"
#include "testing/fakevcd/on_test_pki.h"

namespace tolvo::vcdutil {
namespace {

using namespace std::chrono_literals;
using testing::fakevcd::FakeVcd;
using testpki::TestPki;

// 2 GiB, or 2147483648 bytes. A sysfs size file counts sectors of 512 bytes, so a matching device
// shows 4194304 there.
constexpr int64_t kDiskBytes = int64_t{2} << 30;

using testing::fakeudev::AfterActionMonitor;
using testing::fakeudev::DiskAdd;
using testing::fakeudev::DiskEvent;

// Clients are locals of the test bodies, so they are destroyed, and log out, while the fake, the
// clock and the root still exist.
class VcdUtilTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use the fake and both hrefs
  // without checking them.
  void SetUp() override {
    auto started = testing::fakevcd::StartOnTestPki();
    ASSERT_TRUE(started) << started.error().Text();
    fake = std::move(*started);
    vm_href = fake->AddVM("master-0");
    other_vm_href = fake->AddVM("master-1");
  }

  // Points the client away from the real machine: fake time, no proxy from the environment, and
  // every host path the tests look at (/sys, /dev, /etc) under the temporary root. The hooks
  // capture this, so the options must not outlive the fixture.
  ClientOptions Options() {
    ClientOptions o;
    o.vcloud.root_ca_pem = TestPki().ca;
    o.vcloud.clock = &clock;
    o.vcloud.sleeper = &sleeper;
    o.vcloud.proxy_from_environment = false;
    o.host_root = root.path();
    o.attach_event_limit = 30s;
    // Runs again for each attach that gets as far as needing a monitor, which lets one client see
    // different events or a failure in each row of a table. An empty monitor_error means no
    // failure.
    o.new_monitor = [this]() -> Result<udev::MonitorPtr> {
      if (monitor_error) return Fail(monitor_error);
      monitor = std::make_shared<AfterActionMonitor>(events);
      monitor->after_test = after_test;
      return udev::MonitorPtr(monitor);
    };
    // Hands out whatever the field holds at the moment of the call, so a test can swap the
    // environment between two calls on the same client.
    o.ovf_env = [this]() -> Result<vmware::OvfEnv> {
      ++ovf_reads;
      return ovf;
    };
    return o;
  }

  Result<Client> Open(const std::string& password = "pw", const std::string& vdc = "vdc1") {
    return NewClient(fake->API(), false, "user", password, "acme", vdc, Options());
  }

  // Uses EXPECT because ASSERT can only return from a void function. A failed lookup is recorded
  // and the caller goes on with an empty VM.
  vcloud::VM VM(Client& c, const std::string& href) {
    auto vm = c.vdc.GetVMByHREF(href);
    EXPECT_TRUE(vm) << vm.error().Text();
    return vm ? *vm : vcloud::VM{};
  }

  // A block device in sysfs under the host root, of that many bytes.
  std::string Device(const std::string& name, int64_t bytes) {
    // The path as the kernel announces it in DEVPATH, without the /sys prefix. The same string
    // goes into the events and is expected in the udev rule; /sys is added only to create the
    // files.
    const std::string devpath =
        "/devices/pci0000:00/0000:00:10.0/host2/target2:0:1/2:0:1:0/block/" + name;
    // An Error converts to true when it holds one, so EXPECT_FALSE here and ASSERT_FALSE on later
    // calls mean success.
    EXPECT_FALSE(lib::fs::MkdirAll(root.path() + "/sys" + devpath, 0755));
    // Bytes become 512-byte sectors: 4 MiB is written as 8192, and 0 stays 0, which is how a
    // device added empty looks.
    EXPECT_FALSE(lib::fs::WriteFile(root.path() + "/sys" + devpath + "/size",
                                    std::to_string(bytes / 512) + "\n", 0644));
    return devpath;
  }

  std::string ReadLink(const std::string& path) {
    char buf[4096];
    // readlink does not end the text with a null byte, so the string is built from the returned
    // length. A missing path, or one that is no link, gives an empty string.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as existing. The device links
    // made here do dangle, since no device node is created under the root.
    return ::lstat(path.c_str(), &st) == 0;
  }

  int Logins() const { return static_cast<int>(fake->Sent("POST", "/api/sessions").size()); }
  int Logouts() const { return static_cast<int>(fake->Sent("DELETE", "/api/session").size()); }

  lib::clock::FakeClock clock;
  // Takes the address of the clock, which is declared first so that it is built before the sleeper
  // and destroyed after it.
  lib::clock::FakeSleeper sleeper{&clock};
  std::unique_ptr<FakeVcd> fake;
  lib::fs::TempDir root{"vcdutil"};
  std::string vm_href, other_vm_href;
  // What the next monitor will deliver, in order. An entry may be nullopt and carry no event; the
  // wait has to carry on past it.
  std::vector<std::optional<udev::Event>> events;
  std::shared_ptr<AfterActionMonitor> monitor;
  std::function<void(const udev::Event&, bool)> after_test;
  Error monitor_error;
  Result<vmware::OvfEnv> ovf = vmware::OvfEnv{};
  int ovf_reads = 0;
};

TEST_F(VcdUtilTest, NewClientSignsInAndFindsTheVDC) {
  struct Case {
    const char* what;
    std::string api, password, vdc, error;
  } cases[] = {
      {"signed in", "", "pw", "vdc1", ""},
      {"not absolute", "/api", "pw", "vdc1", "cannot parse URL: /api: the address is not absolute"},
      {"wrong password", "", "secret-pw", "vdc1",
       "cannot authenticate vCD client: org=acme, username=user, password=*****: "},
      {"no such VDC", "", "pw", "vdc9",
       "cannot get VDC: vdcName=vdc9: cannot find VDC endpoint: name=vdc9"},
  };
  for (const auto& c : cases) {
    // A client from the row before went out of scope at the end of its turn, so its logout is
    // wiped here and does not count for this row.
    fake->ClearJournal();
    // An empty api in the table stands for the fake's own address, which is known only at run
    // time.
    auto got = NewClient(c.api.empty() ? fake->API() : c.api, false, "user", c.password, "acme",
                         c.vdc, Options());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(got->vdc.record->Name, "vdc1");
      EXPECT_EQ(got->org.record->Name, "acme");
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    // rfind from position 0 tests for a prefix, which leaves the server's own part of the message
    // open.
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find("secret-pw"), std::string::npos);
    // A session that was opened is closed again when no client comes of it.
    EXPECT_EQ(Logouts(), c.vdc == "vdc9" ? 1 : 0) << c.what;
  }
}

// Copies share the session; the last one to go logs it out, once.
TEST_F(VcdUtilTest, TheLastHolderLogsTheSessionOut) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  fake->ClearJournal();
  {
    Client copy = *c;
    *c = Client{};
    // Resetting the first client leaves the copy as the only holder, and the session must still be
    // open.
    EXPECT_EQ(Logouts(), 0);
    // An answer about the disk, rather than about signing in, shows that the copy can still use
    // the session.
    ASSERT_TRUE(copy.GetDisk("none").error().Text().find("disk 'none' was not found") !=
                std::string::npos);
  }
  // The copy ended with the block above, and that sent the single logout.
  EXPECT_EQ(Logouts(), 1);
}

// Any failed probe signs in again before the operation; a failed sign-in fails it before
// anything else is sent.
TEST_F(VcdUtilTest, ReconnectsWhenTheProbeFails) {
  fake->AddDisk("etcd", kDiskBytes);
  struct Case {
    const char* what;
    bool expire;
    // nullopt in either reply leaves the fake to answer normally.
    std::optional<testing::fakevcd::Reply> org_reply;
    std::optional<testing::fakevcd::Reply> login_reply;
    int logins;
    std::string error;
  } cases[] = {
      {"live session", false, std::nullopt, std::nullopt, 0, ""},
      {"expired session", true, std::nullopt, std::nullopt, 1, ""},
      {"probe answered 500", false,
       testing::fakevcd::Reply{
           500, {}, testing::fakevcd::ErrorBody(500, "INTERNAL_SERVER_ERROR", "try later")},
       std::nullopt, 1, ""},
      {"sign-in refused", true, std::nullopt,
       testing::fakevcd::Reply{
           401, {}, testing::fakevcd::ErrorBody(401, "UNAUTHORIZED", "locked out")},
       1, "cannot authenticate vCD client: org=acme, username=user, password=*****: "},
  };
  for (const auto& c : cases) {
    auto client = Open();
    ASSERT_TRUE(client) << client.error().Text();
    // Drops the sign-in made by Open, so the count below holds only the sign-ins made by GetDisk.
    fake->ClearJournal();
    if (c.expire) fake->ExpireTokens();
    // This is the probe's request. The 500 leaves the token valid, so the row shows that a new
    // sign-in does not depend on the session having expired.
    if (c.org_reply) fake->Script("GET", "/api/org/1", *c.org_reply);
    if (c.login_reply) fake->Script("POST", "/api/sessions", *c.login_reply);
    auto disk = client->GetDisk("etcd");
    EXPECT_EQ(Logins(), c.logins) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(disk) << c.what << ": " << disk.error().Text();
      EXPECT_EQ(disk->record->Name, "etcd");
    } else {
      ASSERT_FALSE(disk) << c.what;
      EXPECT_EQ(disk.error().Text().rfind(c.error, 0), 0u) << disk.error().Text();
      // The refused sign-in must stop the operation before it asks for the VDC.
      EXPECT_TRUE(fake->Sent("GET", "/api/vdc/1").empty()) << c.what;
    }
  }
}

TEST_F(VcdUtilTest, GetDiskAndIsDiskAttached) {
  fake->AddDisk("mine", kDiskBytes, vm_href);
  fake->AddDisk("theirs", kDiskBytes, other_vm_href);
  fake->AddDisk("free", kDiskBytes);
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  vcloud::VM vm = VM(*c, vm_href);
  // The first pair is spelled out because the element type is deduced from it; the bare braces
  // after it have no type of their own. Attachment is judged for this VM alone, so a disk held by
  // the other one gives false.
  for (auto [name, want] : {std::pair{"mine", true}, {"theirs", false}, {"free", false}}) {
    auto disk = c->GetDisk(name);
    ASSERT_TRUE(disk) << disk.error().Text();
    auto attached = c->IsDiskAttached(vm, *disk);
    ASSERT_TRUE(attached) << attached.error().Text();
    EXPECT_EQ(*attached, want) << name;
  }
  auto missing = c->GetDisk("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cannot find disk: diskName=gone: disk 'gone' was not found");

  // An id whose last part is a path, not a name, never becomes a device link.
  const std::string href = fake->AddDisk("evil", kDiskBytes);
  // Script takes a path, so the base address is cut off the href. The id's part after its last
  // colon holds slashes, so a link or rule name built from it would not be a single file name.
  fake->Script(
      "GET", href.substr(fake->Base().size()),
      {200,
       {},
       "<Disk xmlns=\"http://www.vmware.com/vcloud/v1.5\" size=\"1\" name=\"evil\" "
       "id=\"urn:vcloud:disk:../../sda\" type=\"application/vnd.vmware.vcloud.disk+xml\" href=\"" +
           href + "\"/>"});
  auto evil = c->GetDisk("evil");
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().Text(),
            "the id \"urn:vcloud:disk:../../sda\" of disk evil cannot name a device link");
}

// The attach end to end: the task completes, the kernel announces another disk added meanwhile
// and then the attached one; the link names the attached one and the rule holds its path.
TEST_F(VcdUtilTest, AttachLinksTheDeviceOfTheDisksSize) {
  const std::string disk_href = fake->AddDisk("etcd", kDiskBytes);
  // The last part of the href is the disk's id, which names both the link and the rule file.
  const std::string id = disk_href.substr(disk_href.rfind('/') + 1);
  const std::string other = Device("sdc", 4 << 20);
  const std::string ours = Device("sdb", kDiskBytes);
  // Only the last event may be taken: sdc holds 4 MiB instead of 2 GiB, sdb1 is a partition
  // although it sits below the right device, and the third entry carries no event.
  events = {DiskAdd("sdc", other),
            udev::MakeEvent({{"ACTION", "add"},
                             {"SUBSYSTEM", "block"},
                             {"DEVTYPE", "partition"},
                             {"DEVNAME", "sdb1"},
                             {"DEVPATH", ours + "/sdb1"}}),
            std::nullopt, DiskAdd("sdb", ours)};
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  auto disk = c->GetDisk("etcd");
  ASSERT_TRUE(disk) << disk.error().Text();
  EXPECT_EQ(DiskID(*disk), id);
  const std::string link = c->GetDiskSymlink(*disk);
  EXPECT_EQ(link, "/dev/disk/by-id/vcd-" + id);
  // Whatever was at the link path is replaced.
  ASSERT_FALSE(lib::fs::MkdirAll(lib::fs::ParentDir(root.path() + link), 0755));
  ASSERT_FALSE(lib::fs::WriteFile(root.path() + link, "stale", 0644));

  ASSERT_FALSE(c->AttachDisk(VM(*c, vm_href), *disk));
  EXPECT_EQ(fake->Disks()[0].attached_vm, vm_href);
  // The target is relative to dev/disk/by-id, so two steps up reach dev/sdb whatever directory the
  // root is.
  EXPECT_EQ(ReadLink(root.path() + link), "../../sdb");
  auto rule = lib::fs::ReadFile(root.path() + "/etc/udev/rules.d/90-idisk-vcd-" + id + ".rules");
  ASSERT_TRUE(rule) << rule.error().Text();
  EXPECT_EQ(
      *rule,
      "SUBSYSTEM==\"block\", ENV{ID_TYPE}==\"disk\", ENV{DEVTYPE}==\"disk\", ENV{DEVPATH}==\"" +
          ours + "\", SYMLINK+=\"disk/by-id/vcd-" + id + "\"");
  struct stat st;
  ASSERT_EQ(::stat((root.path() + "/etc/udev/rules.d/90-idisk-vcd-" + id + ".rules").c_str(), &st),
            0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A device that the kernel adds with size 0 and that reports its size in a later "change" is
// the disk; a "change" of a device that was not added during this wait, or one that still
// reports another size, is not. Each row ends with the add of a device of the disk's size, so
// a row that must not take the change sees that device linked instead.
TEST_F(VcdUtilTest, AttachFollowsTheChangesOfADeviceAddedEmpty) {
  struct Case {
    const char* what;
    bool grows;  // the size of sdb becomes the disk's once its add has been tested
    std::vector<std::optional<udev::Event>> events;
    std::string target;
    size_t taken;  // the index of the event taken for the disk
  } cases[] = {
      {"added empty, grown at its change", true, {}, "../../sdb", 1},
      {"a change of a device not added in this wait", false, {}, "../../sdz", 1},
      {"added empty, still empty at its change", false, {}, "../../sdz", 2},
  };
  const std::string sdb = Device("sdb", 0);
  const std::string sdc = Device("sdc", kDiskBytes);
  const std::string sdz = Device("sdz", kDiskBytes);
  // Filled in here because the device paths exist only once Device has run. In the first row sdb
  // is tested at 0 sectors, grows to 4194304, and is taken at its change, index 1. In the second,
  // sdc has the right size but no add came before its change, so sdz is taken at index 1. In the
  // third, sdb still reads 0 at its change, and sdz is taken at index 2.
  cases[0].events = {DiskAdd("sdb", sdb), DiskEvent("change", "sdb", sdb), DiskAdd("sdz", sdz)};
  cases[1].events = {DiskEvent("change", "sdc", sdc), DiskAdd("sdz", sdz)};
  cases[2].events = cases[0].events;
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The first row leaves sdb at full size. Without this reset the last row would find a matching
    // device at its first event.
    ASSERT_FALSE(lib::fs::WriteFile(root.path() + "/sys" + sdb + "/size", "0\n", 0644));
    std::vector<std::string> tested;  // on the wait's thread, read after the wait
    // Must be set before AttachDisk, because the monitor gets its copy of the callback when it is
    // created.
    after_test = [&, grows = k.grows](const udev::Event& e, bool) {
      tested.push_back(e.Action + " " + e.DevName);
      if (grows && e.Action == "add" && e.DevName == "sdb") {
        ASSERT_FALSE(lib::fs::WriteFile(root.path() + "/sys" + sdb + "/size",
                                        std::to_string(kDiskBytes / 512) + "\n", 0644));
      }
    };
    events = k.events;
    // Each row needs a disk of its own, since those of earlier rows stay attached to the VM.
    const std::string name = std::string("d-") + k.what;
    fake->AddDisk(name, kDiskBytes);
    auto disk = c->GetDisk(name);
    ASSERT_TRUE(disk) << disk.error().Text();
    const Error err = c->AttachDisk(VM(*c, vm_href), *disk);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadLink(root.path() + c->GetDiskSymlink(*disk)), k.target);
    // Every event up to the taken one was tested, in order (later ones may be tested before the
    // wait ends, and are dropped).
    std::vector<std::string> want;
    for (size_t i = 0; i <= k.taken; ++i)
      want.push_back(k.events[i]->Action + " " + k.events[i]->DevName);
    // Guards the range below, which would run past the end if fewer events had been tested.
    ASSERT_GE(tested.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(tested.begin(), tested.begin() + want.size()), want);
  }
  // The callback refers to a vector that ended with its loop turn, so it must not be left for a
  // later monitor.
  after_test = nullptr;
}

// No device of the disk's size: the wait ends at its limit and nothing is linked; a disk
// record without a size is refused before it is attached; a refused attach is the action's
// error; the monitor's failure is returned as it is.
TEST_F(VcdUtilTest, AttachFailures) {
  const std::string wrong = Device("sdc", kDiskBytes / 2);
  // Device is not called for this path, so there is no size file to read.
  const std::string no_size = "/devices/virtual/block/sdd";
  struct Case {
    const char* what;
    int64_t size;
    // Used only as a flag: when it is not empty, the disk starts out attached to the second VM.
    std::string attached_to;
    std::vector<std::optional<udev::Event>> events;
    Error monitor_error;
    std::string error;
    // Tells failures before the attach request from those after it. An unknown disk size or a
    // missing monitor must stop the client while the disk is still untouched; a timeout comes when
    // the request has already gone out.
    bool attach_sent;
  } cases[] = {
      {"another size",
       kDiskBytes,
       "",
       {DiskAdd("sdc", wrong)},
       {},
       "Timed out while waiting for udev event",
       true},
      {"device size unknown",
       kDiskBytes,
       "",
       {DiskAdd("sdd", no_size)},
       {},
       "Timed out while waiting for udev event",
       true},
      {"unsafe device name",
       kDiskBytes,
       "",
       {DiskAdd("../sdc", wrong)},
       {},
       "Timed out while waiting for udev event",
       true},
      {"disk size unknown",
       0,
       "",
       {},
       {},
       "the size of disk d-disk size unknown is unknown",
       false},
      {"attached elsewhere",
       kDiskBytes,
       "other",
       {},
       {},
       "cannot attach disk to vm: vmName=master-0, diskName=d-attached elsewhere: ",
       true},
      {"no monitor",
       kDiskBytes,
       "",
       {},
       Error::New("cannot create udev monitor: no netlink"),
       "cannot create udev monitor: no netlink",
       false},
  };
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  // Several rows can end only by running into the limit, so it is cut from 30 seconds. The client
  // reads its options at each attach, so the change applies to a client already open.
  c->options.attach_event_limit = 300ms;
  for (auto& k : cases) {
    const std::string name = std::string("d-") + k.what;
    fake->AddDisk(name, k.size, k.attached_to.empty() ? "" : other_vm_href);
    events = k.events;
    monitor_error = k.monitor_error;
    auto disk = c->GetDisk(name);
    ASSERT_TRUE(disk) << disk.error().Text();
    fake->ClearJournal();
    const Error err = c->AttachDisk(VM(*c, vm_href), *disk);
    // An attach that wrongly succeeds fails here too, since an empty text does not start with the
    // expected error.
    EXPECT_EQ(err.Text().rfind(k.error, 0), 0u) << k.what << ": " << err.Text();
    EXPECT_EQ(
        !fake->Sent("POST", vm_href.substr(fake->Base().size()) + "/disk/action/attach").empty(),
        k.attach_sent)
        << k.what;
    EXPECT_FALSE(Exists(root.path() + c->GetDiskSymlink(*disk))) << k.what;
  }
}

TEST_F(VcdUtilTest, DetachRemovesTheLinkAndTheRule) {
  const std::string disk_href = fake->AddDisk("etcd", kDiskBytes, vm_href);
  const std::string id = disk_href.substr(disk_href.rfind('/') + 1);
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  auto disk = c->GetDisk("etcd");
  ASSERT_TRUE(disk);
  const std::string link = root.path() + c->GetDiskSymlink(*disk);
  const std::string rules = root.path() + "/etc/udev/rules.d/90-idisk-vcd-" + id + ".rules";
  // The root starts out empty, so the directories are made before the files that a former attach
  // would have left.
  ASSERT_FALSE(lib::fs::MkdirAll(lib::fs::ParentDir(link), 0755));
  ASSERT_EQ(::symlink("../../sdb", link.c_str()), 0);  // dangling: removed all the same
  ASSERT_FALSE(lib::fs::MkdirAll(lib::fs::ParentDir(rules), 0755));
  ASSERT_FALSE(lib::fs::WriteFile(rules, "rule", 0644));

  ASSERT_FALSE(c->DetachDisk(VM(*c, vm_href), *disk));
  EXPECT_EQ(fake->Disks()[0].attached_vm, "");
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(rules));

  // Attached again by someone else's hand, without any file of ours: the detach succeeds.
  fake->ClearJournal();
  // The link and the rule are already gone, so the detach must accept that there is nothing to
  // remove.
  ASSERT_FALSE(c->DetachDisk(VM(*c, vm_href), *disk));
  // The request is sent even without local files: their absence is not taken to mean that the disk
  // is detached.
  EXPECT_EQ(fake->Sent("POST", vm_href.substr(fake->Base().size()) + "/disk/action/detach").size(),
            1u);
}

TEST_F(VcdUtilTest, GetVirtualMachineByVAppAndName) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  auto vm = c->GetVirtualMachine("d1", "master-1");
  ASSERT_TRUE(vm) << vm.error().Text();
  // Compares the href, which tells the two VMs apart by identity and not just by the name asked
  // for.
  EXPECT_EQ(vm->record->HREF, other_vm_href);
  EXPECT_EQ(c->GetVirtualMachine("d2", "master-1").error().Text(),
            "cannot find vApp: vAppName=d2: can't find vApp: d2");
  EXPECT_EQ(c->GetVirtualMachine("d1", "master-9").error().Text(),
            "cannot find VM: vAppName=d1, vmName=master-9: can't find vm: master-9");
}

TEST_F(VcdUtilTest, NameAndAddressFromTheOvfEnvironment) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  // Removes the sign-in made by Open, so that the check for an empty journal at the end covers
  // only the calls below.
  fake->ClearJournal();
  ovf = vmware::OvfEnv{{}, {{"vCloud_computerName", "master-0"}, {"vCloud_ip_0", "10.0.0.6"}}};
  EXPECT_EQ(*c->GetVirtualMachineName(), "master-0");
  EXPECT_EQ(*c->GetVirtualMachinePrimaryIP(), "10.0.0.6");
  // Without an address property the result is an empty string and not an error, so callers have to
  // check for it.
  ovf = vmware::OvfEnv{{}, {{"vCloud_computerName", "master-0"}}};
  auto ip = c->GetVirtualMachinePrimaryIP();
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "");
  // From here on the hook itself fails, and the client must pass that text on behind its own
  // prefix.
  ovf =
      Fail(Error::New("cannot connect to hypervisor... are you running on virtualized hardware?"));
  auto name = c->GetVirtualMachineName();
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(),
            "cannot get VM metadata: cannot connect to hypervisor... are you running on "
            "virtualized hardware?");
  EXPECT_TRUE(fake->Journal().empty());  // no session use
}

}  // namespace
}  // namespace tolvo::vcdutil
