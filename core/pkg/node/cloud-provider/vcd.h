// The vCloud Director provider ("vcd"): the node's address from the OVF environment that vCloud
// Director gives the machine ("vCloud_ip_0"), and on masters the etcd data disk, an independent
// disk of the VDC attached to this machine and mounted from its link
// "/dev/disk/by-id/vcd-<disk id>".
//
// The factory signs in (the utility client of core/pkg/utils/vmware/vcd) on every provider
// request, as the registry asks for a provider at every use; the session is logged out when the
// provider goes. A disk attached to this machine whose link is missing (an attach that was cut
// short) is detached and attached again. Not thread-safe: a provider runs on its caller's thread.
#pragma once

#include <string>

#include "core/pkg/node/cloud-provider/common.h"
#include "core/pkg/utils/vmware/vcd/client.h"

namespace tolvo::cloudprovider {

// Seams of the provider, process-wide so that the registry's factory picks them up: the
// session's TLS roots and limits, the host root, the device events and the OVF environment.
struct VcdSeams {
  vcdutil::ClientOptions client;
};
void SetVcdSeams(VcdSeams seams);

class vcdTolvoCloudProvider final : public commonTolvoCloudProvider {
 public:
  vcdTolvoCloudProvider(exe::Context ctx, config::Config& cfg, vcdutil::Client client);

  Error InitConfig(config::Config& c) override;
  Error InitInstance() override;
  Error SeederInitPersistence() override;

  Error preparePersistentStore();
  // The device link of the attached disk with its proof: the linked device has the disk's
  // size and sits at the disk's unit on the disk's own controller (vcd.cpp).
  Result<EtcdDevice> attachDiskIfNecessary();

  vcdutil::Client client;
};

Result<TolvoCloudProviderPtr> vcdTolvoCloudProviderFactory(const exe::Context& ctx,
                                                           config::Config& cfg);

}  // namespace tolvo::cloudprovider
