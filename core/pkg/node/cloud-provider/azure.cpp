// The Azure provider: factory, InitConfig, InitInstance and the etcd data disk.
#include "core/pkg/node/cloud-provider/azure.h"

#include "common/pkg/api/types/v1/tolvonode.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::cloudprovider {

using lib::gofmt::Sprintf;

std::string AzureTagPrefix() {
  std::string out;
  bool start = true;
  for (char c : api::v1::LabelDomain()) {
    if (c == '.') {
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}
std::vector<std::string> AzureNodeGroupTagKeys() { return {AzureTagPrefix() + "NodeGroup"}; }
std::vector<std::string> AzureNodeOrdinalTagKeys() { return {AzureTagPrefix() + "NodeOrdinal"}; }
std::vector<std::string> AzureNodeIdentifierTagKeys() {
  return {AzureTagPrefix() + "NodeIdentifier"};
}
std::vector<std::string> AzureSecondaryIpTagKeys() { return {AzureTagPrefix() + "SecondaryIp"}; }

azureTolvoCloudProvider::azureTolvoCloudProvider(exe::Context c, config::Config& conf,
                                                 azureutil::Client cl)
    : diskAttachingTolvoCloudProvider(std::move(c), conf, "azureTolvoCloudProvider.InitInstance",
                                      "cannot attach or mount data disk to virtual machine"),
      client(std::move(cl)) {}

Result<TolvoCloudProviderPtr> azureCloudProviderFactory(const exe::Context& ctx,
                                                        config::Config& cfg) {
  auto client =
      azureutil::Client::NewClient(cfg.GetString("tolvo_cloud_provider.azure.resource_group"),
                                   cfg.GetString("tolvo_cloud_provider.azure.client_id"),
                                   cfg.GetString("tolvo_cloud_provider.azure.client_secret"),
                                   cfg.GetString("tolvo_cloud_provider.azure.tenant_id"),
                                   cfg.GetString("tolvo_cloud_provider.azure.subscription_id"));
  if (!client) return Fail(Error::Wrap(client.error(), "cannot create Azure API wrapper"));
  return TolvoCloudProviderPtr(
      std::make_shared<azureTolvoCloudProvider>(ctx, cfg, std::move(*client)));
}

Result<std::string> azureTolvoCloudProvider::getVirtualMachineTagValue(
    const std::vector<std::string>& keys) const {
  auto tags = client.GetVirtualMachineTags();
  if (!tags) return Fail(tags.error());
  for (const auto& k : keys) {
    if (auto it = tags->find(k); it != tags->end()) return it->second;
  }
  return std::string();
}

Error azureTolvoCloudProvider::InitConfig(config::Config& c) {
  return initConfigFromInstanceTags(
      c,
      {.init_config_line = "azureTolvoCloudProvider.InitConfig",
       .identifier_error = "Cannot initialize node_identifier from Azure Instance tags",
       .node_group_keys = AzureNodeGroupTagKeys(),
       .node_ordinal_keys = AzureNodeOrdinalTagKeys(),
       .node_identifier_keys = AzureNodeIdentifierTagKeys(),
       .secondary_ip_keys = AzureSecondaryIpTagKeys(),
       .tag_value =
           [this](const std::vector<std::string>& keys) { return getVirtualMachineTagValue(keys); },
       .internal_ip = [this] { return client.GetVirtualMachineInternalIP(); }});
}

bool azureTolvoCloudProvider::checkDiskAttached(const std::string& name,
                                                const std::vector<azureutil::DataDisk>& disks) {
  for (const auto& d : disks) {
    if (d.name == name) return true;
  }
  return false;
}

Result<std::string> azureTolvoCloudProvider::attachDiskIfNecessary() const {
  std::string name = cfg->GetString("etcd_storage.azure.disk_name");
  if (name.empty()) {
    auto vm = client.GetVirtualMachineName();
    if (!vm) return Fail(vm.error());
    if (vm->empty()) return Fail(Error::New("the instance metadata names no virtual machine"));
    name = *vm + "-dataDisk";
  }
  const auto lun = static_cast<int32_t>(cfg->GetInt("etcd_storage.azure.lun"));
  Logger().Debugf("etcd storage disk: name=%s, lun=%d", name, lun);
  auto disk = client.GetDisk(name);
  if (!disk) return Fail(disk.error());
  const std::string vm_type = cfg->GetString("tolvo_cloud_provider.azure.vm_type");
  Logger().Debugf("Using vmType: %s", vm_type);
  if (vm_type == "standard") {
    auto vm = client.GetVirtualMachine();
    if (!vm) return Fail(vm.error());
    if (checkDiskAttached(name, vm->data_disks)) {
      Logger().Infof("etcd storage disk '%s' is already attached to VM; nothing to do", name);
    } else {
      Logger().Infof("etcd storage disk '%s' is not attached to the VM; attaching...", name);
      if (auto a = client.AttachDiskToVirtualMachine(*disk, lun); !a) return Fail(a.error());
    }
  } else if (vm_type == "vmss") {
    auto vm = client.GetScaleSetVirtualMachine();
    if (!vm) return Fail(vm.error());
    if (checkDiskAttached(name, vm->data_disks)) {
      Logger().Infof("etcd storage disk '%s' is already attached to VM; nothing to do", name);
    } else if (auto a = client.AttachDiskToScaleSetVirtualMachine(*disk, lun); !a) {
      return Fail(a.error());
    }
  } else {
    return Fail(Error::New(Sprintf("Unsupported vmType: %s", vm_type)));
  }
  return getDiskDeviceName(lun);
}

Result<std::string> azureTolvoCloudProvider::getDiskDeviceName(int32_t lun) const {
  const std::string script = Sprintf("lsscsi '*:*:*:%d' | awk '{print $NF}'", lun);
  const auto out = ctx.Execute(exe::NewBash(script));
  if (out.Err) return Fail(Error::Wrap(out.Err, Sprintf("cannot execute command: %s", script)));
  std::vector<std::string> lines;
  std::string_view rest = out.Stdout;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 1) {
    return Fail(Error::New(Sprintf(
        "cannot find device name: expected 1 disk with lun=%d, but get %d", lun, lines.size())));
  }
  if (!IsDevicePath(lines[0]))
    return Fail(Error::New("lsscsi names an invalid device " +
                           lib::strconv::Quote(lines[0].substr(0, 300))));
  return lines[0];
}

}  // namespace tolvo::cloudprovider
