// The vSphere provider ("vsphere"): the node's address from its own network interfaces, and on
// masters the etcd data disk, an existing virtual disk file of a datastore attached to this
// machine's virtual machine and mounted from "/dev/disk/by-id/wwn-0x<disk uuid>".
//
// The factory contacts nothing. Each attachment opens its own vSphere session (the utility
// client of core/pkg/utils/vmware/vsphere) and logs it out on every way out; configuration
// initialisation never contacts vSphere. The provider does not wait for the device link: the
// mount step fails while it is missing and the loops run the step again. Not thread-safe: a
// provider runs on its caller's thread.
#pragma once

#include <functional>
#include <string>

#include "core/pkg/node/cloud-provider/common.h"
#include "core/pkg/utils/vmware/vsphere/client.h"

namespace tolvo::cloudprovider {

// Seams of the provider, process-wide so that the registry's factory picks them up.
struct VsphereSeams {
  vsphere::ClientOptions client;                     // limits, trusted roots, the DMI host root
  std::function<Result<std::string>()> external_ip;  // null: utils::GetExternalIP
};
void SetVsphereSeams(VsphereSeams seams);

class vsphereTolvoCloudProvider final : public commonTolvoCloudProvider {
 public:
  vsphereTolvoCloudProvider(exe::Context ctx, config::Config& cfg, VsphereSeams seams);

  Error InitConfig(config::Config& c) override;
  Error InitInstance() override;
  Error SeederInitPersistence() override;

  Error preparePersistentStore() const;
  // "/dev/disk/by-id/wwn-0x<uuid>" of the attached disk, proven by the SCSI identifier
  // ("naa.<uuid>") of the device it names.
  Result<EtcdDevice> attachDiskIfNecessary() const;

 private:
  VsphereSeams seams;
};

Result<TolvoCloudProviderPtr> vsphereCloudProviderFactory(const exe::Context& ctx,
                                                          config::Config& cfg);

}  // namespace tolvo::cloudprovider
