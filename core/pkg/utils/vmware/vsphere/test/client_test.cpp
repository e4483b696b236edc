/*
 * Runs the vSphere client against a simulated server, with the DMI serial in a temporary host
 * root. The fixture writes a serial that matches the simulator's machine, so the client can find
 * "its own" machine there. The tests cover one full attachment and its repetition, the error text
 * of each failing step, and the time budget of creation.
 */
#include "core/pkg/utils/vmware/vsphere/client.h"

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "testing/vcsim/vcsim.h"

namespace tolvo::vsphere {
namespace {

namespace vs = lib::vsphere;

class ClientTest : public ::testing::Test {
 protected:
  // Skips the test when the simulator does not run. An Error is true when it holds a failure, so
  // ASSERT_FALSE demands success here.
  void SetUp() override {
    if (!sim.Running()) GTEST_SKIP() << sim.Why();
    ASSERT_FALSE(lib::fs::MkdirAll(root.path() + "/sys/class/dmi/id", 0755));
    SetSerial(testing::Vcsim::DmiSerial(sim.VmUuid()));
  }
  void SetSerial(const std::string& serial) {
    ASSERT_FALSE(lib::fs::WriteFile(root.path() + std::string(kProductSerialPath), serial, 0644));
  }
  // An empty dc stands for the simulator's datacenter, because a default argument cannot read the
  // member sim. The proxy settings of the environment are ignored so that they cannot redirect the
  // requests.
  Result<Client> Open(const std::string& password = "pw", const std::string& dc = "",
                      std::chrono::milliseconds budget = kNewClientLimit) {
    ClientOptions o;
    o.new_client_limit = budget;
    o.call_timeout = std::chrono::seconds(60);
    o.task_limit = std::chrono::seconds(60);
    o.proxy_from_environment = false;
    o.host_root = root.path();
    return NewClient(sim.Base(), dc.empty() ? sim.Datacenter() : dc, "user", password, false, o);
  }
  // Asks the server afresh, so the count shows what the machine has and not what the client
  // believes. It returns a value, which rules out ASSERT; after a failed query it records the
  // failure and counts 0.
  size_t Disks(const Client& c, const vs::Object& vm) {
    auto devices = vs::VirtualMachineDevices(*c.vSphereClient, c.service, vm.ref);
    EXPECT_TRUE(devices) << devices.error().Text();
    size_t n = 0;
    for (const auto& d : devices ? *devices : std::vector<vs::Device>{})
      n += d.type == "VirtualDisk";
    return n;
  }

  testing::Vcsim sim;
  lib::fs::TempDir root{"vsphere-client"};
};

// The machine from its DMI serial, a disk file attached once with its UUID, and the same file
// named with extra slashes found attached.
TEST_F(ClientTest, FindsTheMachineAndAttachesTheDiskOnce) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  auto vm = c->GetVirtualMachine();
  ASSERT_TRUE(vm) << vm.error().Text();
  EXPECT_EQ(vm->ref.type, "VirtualMachine");
  EXPECT_EQ(vm->name, sim.VmName());
  // rfind with position 0 can match only at the start, so the result 0 means "begins with". The
  // tests below check error texts the same way.
  EXPECT_EQ(vm->path.rfind("/DC0/vm/", 0), 0u) << vm->path;

  // A disk as vSphere keeps it: the descriptor and its data file.
  ASSERT_TRUE(sim.PutFile("etcd/etcd-disk.vmdk", "# Disk DescriptorFile"));
  ASSERT_TRUE(sim.PutFile("etcd/etcd-disk-flat.vmdk", "data"));
  const size_t before = Disks(*c, *vm);
  // The outer slashes must vanish: the look-up below uses the path without them and compares
  // exactly.
  auto uuid = c->AttachDisk(*vm, sim.Datastore(), "/etcd/etcd-disk.vmdk/");
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(uuid->size(), 32u);
  EXPECT_EQ(uuid->find_first_not_of("0123456789abcdef"), std::string::npos) << *uuid;
  EXPECT_EQ(Disks(*c, *vm), before + 1);

  const std::string path = "[" + sim.Datastore() + "] etcd/etcd-disk.vmdk";
  auto disk = c->getVirtualDiskByPath(*vm, path);
  ASSERT_TRUE(disk) << disk.error().Text();
  ASSERT_TRUE(disk->has_value());
  // Unit 7 belongs to the SCSI controller itself. The fallback 7 makes a disk without a unit
  // number fail as well.
  EXPECT_NE((*disk)->unit_number.value_or(7), 7);
  // The controller it went to is a SCSI controller of the machine.
  auto devices = vs::VirtualMachineDevices(*c->vSphereClient, c->service, vm->ref);
  ASSERT_TRUE(devices);
  bool on_scsi = false;
  for (const auto& d : *devices)
    on_scsi = on_scsi || (d.key == (*disk)->controller_key && d.IsSCSIController());
  EXPECT_TRUE(on_scsi);

  // The second attachment must find the first: same UUID, and still only one disk more than
  // before.
  auto again = c->AttachDisk(*vm, sim.Datastore(), "etcd/etcd-disk.vmdk");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *uuid);
  EXPECT_EQ(Disks(*c, *vm), before + 1);
  auto direct = c->GetVirtualDiskUUID(path);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *uuid);
  c->Logout();
}

// Each check covers the beginning of the message, which this client writes; the cause from the
// layer below follows it.
TEST_F(ClientTest, Failures) {
  // The simulator refuses an empty password. The expected text also pins the mask that stands in
  // for the password.
  auto refused = Open("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind(
                "cannot login vSphere: url=" + sim.Base() + ", username=user, password=*****: ", 0),
            0u)
      << refused.error().Text();
  // Login succeeds here and only the look-up fails, so this takes the path that ends the session
  // before returning.
  auto no_dc = Open("pw", "DC9");
  ASSERT_FALSE(no_dc);
  EXPECT_EQ(no_dc.error().Text().rfind("cannot find Datacenter DC9: ", 0), 0u)
      << no_dc.error().Text();
  ClientOptions o;
  o.proxy_from_environment = false;
  // Without a scheme the address fails before a connection object is made, so no server is needed.
  auto bad = NewClient("vc.example.com", "DC0", "user", "pw", false, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("cannot parse vSphere api url vc.example.com/sdk: ", 0), 0u)
      << bad.error().Text();

  auto c = Open();
  ASSERT_TRUE(c) << c.error().Text();
  auto vm = c->GetVirtualMachine();
  ASSERT_TRUE(vm) << vm.error().Text();
  auto missing = c->AttachDisk(*vm, sim.Datastore(), "etcd/none.vmdk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind(
                "unable find the disk: etcd/none.vmdk in the datastore: " + sim.Datastore(), 0),
            0u)
      << missing.error().Text();
  // A descriptor without its data file: the reconfiguration task fails.
  ASSERT_TRUE(sim.PutFile("etcd/half.vmdk", "# Disk DescriptorFile"));
  auto task_failed = c->AttachDisk(*vm, sim.Datastore(), "etcd/half.vmdk");
  ASSERT_FALSE(task_failed);
  EXPECT_EQ(task_failed.error().Text().rfind(
                "failed to attach the disk: [" + sim.Datastore() + "] etcd/half.vmdk: ", 0),
            0u)
      << task_failed.error().Text();
  // The file is missing too, but the datastore is looked up first, so its error is the one
  // reported.
  auto no_ds = c->AttachDisk(*vm, "nods", "etcd/none.vmdk");
  ASSERT_FALSE(no_ds);
  EXPECT_EQ(no_ds.error().Text().rfind("cannot find datastore nods  DataCenter: Datacenter:", 0),
            0u)
      << no_ds.error().Text();
  EXPECT_NE(no_ds.error().Text().find(" @ /DC0: "), std::string::npos) << no_ds.error().Text();
  auto no_uuid = c->GetVirtualDiskUUID("[" + sim.Datastore() + "] etcd/none.vmdk");
  ASSERT_FALSE(no_uuid);
  EXPECT_EQ(no_uuid.error().Text().rfind("QueryVirtualDiskUuid failed for diskPath: [", 0), 0u)
      << no_uuid.error().Text();

  auto unknown = c->GetVirtualMachineByUUID("00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(unknown);
  // Compared whole, because a search that finds nothing has no underlying cause to append.
  EXPECT_EQ(unknown.error().Text(), "cannot find vm by uuid 00000000-0000-0000-0000-000000000000");
  // The open client sees the new serial because GetVirtualMachine reads the file on each call.
  SetSerial("Dell-1234");
  auto not_vmware = c->GetVirtualMachine();
  ASSERT_FALSE(not_vmware);
  EXPECT_EQ(not_vmware.error().Text().rfind("prefix does not match expected", 0), 0u)
      << not_vmware.error().Text();
  c->Logout();
}

// Login and the datacenter look-up share one budget: a call held by the server ends when the
// budget does, not after the call limit (60 s here), and two calls that each fit the budget
// but not together fail. After creation, a call has the call limit again.
TEST_F(ClientTest, CreationKeepsOneBudgetAcrossItsCalls) {
  using std::chrono::milliseconds;
  constexpr milliseconds kBudget{4000};
  // Far below the call limit that each call would otherwise have.
  constexpr auto kWithinBudget = std::chrono::seconds(30);
  struct Stall {
    const char* method;
    milliseconds hold;  // 0: until the client gives up
  };
  struct Case {
    const char* name;
    std::vector<Stall> stalls;
    std::string error;  // the beginning of the error
  };
  // The call limit during creation is cut to the 4 s budget, so the first two cases would end in
  // time even with a separate limit for each call. The third needs the shared budget: Login takes
  // 2.5 s and leaves about 1.5 s for a look-up that is held for 2.5 s.
  const std::vector<Case> cases = {
      {"login held",
       {{"Login", milliseconds(0)}},
       "cannot login vSphere: url=" + sim.Base() + ", username=user, password=*****: "},
      {"datacenter look-up held",
       {{"CreateContainerView", milliseconds(0)}},
       "cannot find Datacenter DC0: "},
      {"login and look-up each within the budget, together over it",
       {{"Login", milliseconds(2500)}, {"CreateContainerView", milliseconds(2500)}},
       "cannot find Datacenter DC0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stalls are set before the client exists, because NewClient makes the affected calls
    // itself.
    for (const auto& st : c.stalls) ASSERT_TRUE(sim.StallNext(st.method, st.hold));
    const auto start = std::chrono::steady_clock::now();
    auto client = Open("pw", "", kBudget);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text().rfind(c.error, 0), 0u) << client.error().Text();
    // The prefix alone would also match a refused login or an unknown datacenter; the timeout
    // shows that the budget ended the call.
    EXPECT_TRUE(client.error().IsTimeout()) << client.error().Text();
    EXPECT_LT(took, kWithinBudget);
  }

  auto client = Open("pw", "", kBudget);
  ASSERT_TRUE(client) << client.error().Text();
  // A hold of 4.5 s exceeds both the budget and the 4 s call limit of creation, so the look-up
  // succeeds only if the deadline was lifted and the 60 s limit set.
  ASSERT_TRUE(sim.StallNext("CreateContainerView", kBudget + milliseconds(500)));
  auto ds = client->findDatastore(sim.Datastore());
  EXPECT_TRUE(ds) << ds.error().Text();
  client->Logout();
}

}  // namespace
}  // namespace tolvo::vsphere
