// The vCloud Director provider: factory, InitConfig, InitInstance and the etcd data disk.
#include "core/pkg/node/cloud-provider/vcd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::cloudprovider {

using lib::gofmt::Sprintf;
using lib::value::Value;

namespace {

// The SCSI address ("host:channel:target:lun") of a block device: the name of its SCSI device
// in its sysfs path (/sys/class/block/<name> links to ".../2:0:1:0/block/sdb").
Result<std::array<int64_t, 4>> ScsiAddress(const std::string& root, const std::string& name) {
  const std::string link = root + "/sys/class/block/" + name;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", link));
  target.resize(static_cast<size_t>(n));
  const size_t block = target.rfind("/block/");
  const size_t start = block == std::string::npos ? block : target.rfind('/', block - 1);
  if (block == std::string::npos || start == std::string::npos)
    return Fail(Error::New(Sprintf("%s is on no SCSI device", name)));
  const std::string_view at = std::string_view(target).substr(start + 1, block - start - 1);
  std::array<int64_t, 4> out{};
  const char* p = at.data();
  const char* end = at.data() + at.size();
  for (size_t i = 0; i < out.size(); ++i) {
    auto [stop, ec] = std::from_chars(p, end, out[i]);
    const bool last = i + 1 == out.size();
    if (ec != std::errc() || out[i] < 0 || (last ? stop != end : stop == end || *stop != ':'))
      return Fail(Error::New(Sprintf("%s is on no SCSI device: %q", name, std::string(at))));
    p = stop + 1;
  }
  return out;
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
    if (!ip) return Logged(Error::New(Sprintf("Error getting primary IP: %v", ip.error())));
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
  return EtcdDevice{
      link,
      Sprintf("independent disk %s of %d bytes at bus %d unit %d", disk_name, want, address->bus,
              address->unit),
      [root, link, want, at = *address]() -> Error {
        auto dev = ResolveBlockDevice(root, link);
        if (!dev) return dev.error();
        auto bytes = BlockDeviceBytes(root, *dev);
        if (!bytes) return bytes.error();
        if (want <= 0 || *bytes != want)
          return Error::New(Sprintf("%s holds %d bytes", *dev, *bytes));
        if (!at.alike.empty()) {
          std::string others;
          for (const auto& a : at.alike) others += (others.empty() ? "" : ", ") + a;
          return Error::New(Sprintf(
              "the VM also has %s, which the SCSI address of %s does not tell from this one",
              others, *dev));
        }
        auto scsi = ScsiAddress(root, *dev);
        if (!scsi) return scsi.error();
        const auto& [host, channel, target, lun] = *scsi;
        if (target != at.unit || lun != 0) {
          return Error::New(Sprintf("%s is at SCSI address %d:%d:%d:%d, not at target %d lun 0",
                                    *dev, host, channel, target, lun, at.unit));
        }
        return Error();
      }};
}

}  // namespace tolvo::cloudprovider
