// The vCloud Director provider: factory, InitConfig, InitInstance and the etcd data disk.
#include "core/pkg/node/cloud-provider/vcd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::cloudprovider {

using lib::gofmt::Sprintf;
using lib::value::Value;

namespace {

// What the guest sees of each SCSI controller kind vCloud Director gives a machine: the PCI
// function of the emulated model (vendor and device id as sysfs shows them) and the Linux
// driver of its SCSI host ("proc_name").
struct ControllerModel {
  const char* kind;
  const char* driver;
  const char* vendor;
  const char* device;
};
constexpr ControllerModel kControllerModels[] = {
    {"lsilogic", "mptspi", "0x1000", "0x0030"},       // LSI Logic 53C1030
    {"lsilogicsas", "mptsas", "0x1000", "0x0054"},    // LSI Logic SAS1068
    {"VirtualSCSI", "vmw_pvscsi", "0x15ad", "0x07c0"},  // VMware paravirtual SCSI
    {"buslogic", "BusLogic", "0x104b", "0x1040"},     // BusLogic MultiMaster
};
const ControllerModel* ModelOf(const std::string& kind) {
  for (const auto& m : kControllerModels) {
    if (kind == m.kind) return &m;
  }
  return nullptr;
}

// Whether the sysfs directory is a PCI function ("0000:03:00.0"), as a virtual machine's SCSI
// controller is; an iSCSI session, a USB disk or a virtio device is not.
bool IsPciFunction(const std::string& dir) {
  const std::string name = std::filesystem::path(dir).filename().string();
  if (name.size() != 12) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool sep = i == 4 || i == 7 || i == 10;
    if (sep ? c != (i == 10 ? '.' : ':') : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The PCI id of a function's sysfs directory ("0x1000:0x0030", lower case).
Result<std::string> PciID(const std::string& dir) {
  auto vendor = ReadSysfsAttribute(dir + "/vendor");
  if (!vendor) return Fail(vendor.error());
  auto device = ReadSysfsAttribute(dir + "/device");
  if (!device) return Fail(device.error());
  return Lower(*vendor + ":" + *device);
}
std::string PciID(const ControllerModel& m) {
  return Lower(std::string(m.vendor) + ":" + std::string(m.device));
}

// The sysfs directories (under the root, normalised as ScsiDiskOf gives a controller) of every
// PCI function of the model that the guest has, bound to a driver or not. An entry that cannot
// be read is an error: a controller is never missed unnoticed. One function listed twice
// counts once.
Result<std::set<std::string>> GuestFunctionsOf(const std::string& root, const ControllerModel& m) {
  namespace fs = std::filesystem;
  const fs::path dir = root + "/sys/bus/pci/devices";
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return Fail(Error::FromErrno(ec.value(), "read directory", dir.string()));
  std::set<std::string> out;
  for (const auto& e : entries) {
    fs::path function = e;
    const fs::path target = fs::read_symlink(e, ec);
    if (!ec) function = target.is_absolute() ? fs::path(root) / target.relative_path()
                                             : dir / target;
    ec.clear();
    auto id = PciID(function.string());
    if (!id) {
      return Fail(Error::New(Sprintf("the PCI id of %s cannot be read: %v",
                                     e.filename().string().substr(0, 100), id.error())));
    }
    if (*id == PciID(m)) out.insert(function.lexically_normal().string());
  }
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The device the link names is the disk: its size; its SCSI target the disk's unit (lun 0);
// its SCSI host on the disk's own controller, which is the one PCI function of the
// controller's model that the guest has while the machine's hardware has that kind once (the
// controller's bus is not in the guest's address, and nothing the guest reads tells two
// controllers of one model apart); no other disk of the machine's hardware that its address
// cannot be told from; and no other disk the guest sees at that target and lun on any SCSI
// host (a guest iSCSI LUN, a USB disk, a disk of another controller). What cannot be tied so is
// refused, not guessed.
Result<std::string> ProveLinkedDisk(const std::string& root, const std::string& link, int64_t want,
                                    const vcdutil::DiskAddress& at) {
  auto dev = ResolveBlockDevice(root, link);
  if (!dev) return Fail(dev.error());
  auto bytes = BlockDeviceBytes(root, *dev);
  if (!bytes) return Fail(bytes.error());
  if (want <= 0 || *bytes != want)
    return Fail(Error::New(Sprintf("%s holds %d bytes", *dev, *bytes)));
  if (!at.alike.empty()) {
    return Fail(Error::New(
        Sprintf("the VM also has %s, which the SCSI address of %s does not tell from this one",
                Joined(at.alike), *dev)));
  }
  auto scsi = ScsiDiskOf(root, *dev);
  if (!scsi) return Fail(scsi.error());
  if (scsi->target != at.unit || scsi->lun != 0) {
    return Fail(Error::New(Sprintf("%s is at SCSI address %s, not at target %d lun 0", *dev,
                                   scsi->Address(), at.unit)));
  }
  const ControllerModel* model = ModelOf(at.controller);
  if (model == nullptr) {
    return Fail(Error::New(
        Sprintf("the disk's SCSI controller is of the kind %q, whose SCSI host is not known here",
                at.controller.substr(0, 100))));
  }
  const std::string function = std::filesystem::path(scsi->controller).filename().string();
  auto got = ScsiHostAttribute(root, scsi->host, "proc_name");
  if (!got) return Fail(got.error());
  if (!IsPciFunction(scsi->controller) || *got != model->driver) {
    return Fail(Error::New(Sprintf(
        "%s is on SCSI host %d (driver %q, below %s), not on a %s controller (%s)", *dev,
        scsi->host, got->substr(0, 100), function, at.controller, model->driver)));
  }
  auto id = PciID(scsi->controller);
  if (!id) {
    return Fail(Error::New(
        Sprintf("the PCI id of %s, which holds %s, cannot be read: %v", function, *dev, id.error())));
  }
  if (*id != PciID(*model)) {
    return Fail(Error::New(Sprintf("%s is below the PCI function %s (id %s), not a %s controller (%s)",
                                   *dev, function, id->substr(0, 100), at.controller,
                                   PciID(*model))));
  }
  // The disk's controller in the hardware, and in the guest.
  if (at.kind_buses.size() != 1 || at.kind_buses[0] != at.bus) {
    std::vector<std::string> buses;
    for (int64_t b : at.kind_buses) buses.push_back(b < 0 ? "unknown" : std::to_string(b));
    return Fail(Error::New(
        Sprintf("the VM has %d %s controllers (buses %s), which the guest cannot tell apart, so "
                "%s cannot be tied to bus %d",
                at.kind_buses.size(), at.controller, Joined(buses), *dev, at.bus)));
  }
  auto functions = GuestFunctionsOf(root, *model);
  if (!functions) return Fail(functions.error());
  const std::string own = std::filesystem::path(scsi->controller).lexically_normal().string();
  if (functions->size() != 1 || *functions->begin() != own) {
    std::vector<std::string> names;
    for (const auto& f : *functions) names.push_back(std::filesystem::path(f).filename().string());
    return Fail(Error::New(Sprintf(
        "the guest has %d %s controllers (%s) where the VM has one, so %s (below %s) cannot be "
        "tied to the disk's controller",
        functions->size(), at.controller, names.empty() ? "none listed" : Joined(names), *dev,
        function)));
  }
  auto disks = ScsiDisks(root);
  if (!disks) return Fail(disks.error());
  std::vector<std::string> others;
  for (const auto& d : *disks) {
    if (d.name == *dev || d.target != at.unit || d.lun != 0) continue;
    others.push_back(d.name + " at " + d.Address());
  }
  if (!others.empty()) {
    return Fail(Error::New(
        Sprintf("the guest also sees %s, which the SCSI address of %s does not tell from this one",
                Joined(others), *dev)));
  }
  return DevicePath(*dev);
}

}  // namespace

void SetVcdSeams(VcdSeams seams) { ProviderSeams<VcdSeams>::Set(std::move(seams)); }

vcdTolvoCloudProvider::vcdTolvoCloudProvider(exe::Context c, config::Config& conf,
                                             vcdutil::Client cl)
    : commonTolvoCloudProvider(std::move(c), conf), client(std::move(cl)) {}

Result<TolvoCloudProviderPtr> vcdTolvoCloudProviderFactory(const exe::Context& ctx,
                                                           config::Config& cfg) {
  VcdSeams seams = ProviderSeams<VcdSeams>::Get();
  auto client =
      vcdutil::NewClient(cfg.GetString("tolvo_cloud_provider.vcd.api_url"),
                         cfg.GetBool("tolvo_cloud_provider.vcd.insecure"),
                         cfg.GetString("tolvo_cloud_provider.vcd.username"),
                         cfg.GetString("tolvo_cloud_provider.vcd.password"),
                         cfg.GetString("tolvo_cloud_provider.vcd.org"),
                         cfg.GetString("tolvo_cloud_provider.vcd.vdc"), std::move(seams.client));
  if (!client) return Fail(Error::Wrap(client.error(), "cannot create vCD API wrapper"));
  return TolvoCloudProviderPtr(
      std::make_shared<vcdTolvoCloudProvider>(ctx, cfg, std::move(*client)));
}

Error vcdTolvoCloudProvider::InitConfig(config::Config& c) {
  Logger().Debug("InitConfig");
  if (c.GetString("node_group").empty()) {
    return Logged(
        Error::New("node_group must be specified, when tolvo_cloud_provider.type is 'vcd'"));
  }
  if (Error e = initConfigNodeIdentifierFromFile(c)) {
    return Error::New(Sprintf("Cannot initialize node_identifier based on a local file: %v", e));
  }
  initConfigNodeAddressFromSecondaryIP(c);
  if (c.GetString("node_address").empty()) {
    auto ip = client.GetVirtualMachinePrimaryIP();
    if (!ip) {
      // The address comes over the guest channel, which only the platform's machines have.
      return PlatformNotReached(
          Logged(Error::New(Sprintf("Error getting primary IP: %v", ip.error()))));
    }
    if (!ip->empty()) {
      Logger().Debugf("node_address=%s", *ip);
      c.SetMerge("node_address", Value(*ip));
    }
  }
  saveAddressesForAutodiscovery(c);
  return {};
}

Error vcdTolvoCloudProvider::InitInstance() {
  Logger().Debug("InitInstance");
  if (cfg->IsMaster()) {
    Logger().Info("Initializing master...");
    if (Error e = preparePersistentStore())
      return Error::Wrap(e, "cannot attach disk to virtual machine");
  }
  return markConfigurationComplete();
}

Error vcdTolvoCloudProvider::SeederInitPersistence() {
  return MasterWithAgentStore() ? preparePersistentStore() : Error();
}

Error vcdTolvoCloudProvider::preparePersistentStore() {
  auto device = attachDiskIfNecessary();
  if (!device) return device.error();
  if (device->path.empty()) return {};
  return mountPrepareEtcdStorage(*device);
}

Result<EtcdDevice> vcdTolvoCloudProvider::attachDiskIfNecessary() {
  auto vm_name = client.GetVirtualMachineName();
  if (!vm_name) return Fail(vm_name.error());
  std::string disk_name = cfg->GetString("etcd_storage.vcd.disk_name");
  if (disk_name.empty()) disk_name = *vm_name + "-data-disk";
  Logger().Debugf("etcd storage disk: %s", disk_name);

  auto vm = client.GetVirtualMachine(cfg->GetString("tolvo_cloud_provider.vcd.vapp"), *vm_name);
  if (!vm) return Fail(vm.error());
  auto disk = client.GetDisk(disk_name);
  if (!disk) return Fail(disk.error());
  auto attached = client.IsDiskAttached(*vm, *disk);
  if (!attached) return Fail(attached.error());

  const std::string link = client.GetDiskSymlink(*disk);
  // The link is followed: one whose device is gone does not make the disk ready.
  struct stat st;
  const bool linked = ::stat(client.HostPath(link).c_str(), &st) == 0;
  if (!*attached || !linked) {
    if (*attached) {
      Logger().Warnf(
          "etcd storage disk '%v' is already attached to VM, but corresponding symlink '%v' is "
          "missing. We will try to "
          "detach & re-attach it again. Detaching....",
          disk_name, link);
      if (Error e = client.DetachDisk(*vm, *disk)) return Fail(e);
    }
    Logger().Infof("etcd storage disk '%s' is not attached to the VM; attaching...", disk_name);
    if (Error e = client.AttachDisk(*vm, *disk)) return Fail(e);
  }
  Logger().Infof("etcd storage disk '%s' is attached to: %s", disk_name, link);
  // The link names whatever device the attach event announced: its size must be the disk's, and
  // its SCSI target the disk's unit number, while no other disk of the machine (on any kind of
  // controller) could show the same target.
  auto address = client.GetDiskAddress(*vm, *disk);
  if (!address) return Fail(address.error());
  const std::string root = client.options.host_root == "/" ? "" : client.options.host_root;
  const int64_t want = disk->record ? disk->record->Size : 0;
  return EtcdDevice{client.HostPath(link),
                    Sprintf("independent disk %s of %d bytes at bus %d unit %d", disk_name, want,
                            address->bus, address->unit),
                    [root, link, want, at = *address]() -> Result<std::string> {
                      return ProveLinkedDisk(root, link, want, at);
                    }};
}

}  // namespace tolvo::cloudprovider
