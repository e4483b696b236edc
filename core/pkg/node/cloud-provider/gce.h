// The Google Compute Engine provider ("gce"): node facts from the instance's labels and the
// metadata server, and the master's etcd data disk, a persistent disk of the instance's zone
// attached under its own name as device name and mounted from "/dev/disk/by-id/google-<name>".
//
// Label keys are the label domain with every "." replaced by "-" and a dashed suffix
// ("tolvo-io-node-group"). Every label lookup reads the instance anew (gcutil).
//
// Checked before use, as the Azure provider does: an identifier from a label must match the
// node identifier pattern and a secondary address from a label the dotted IPv4 form; the disk
// name must make a "/dev/" path. The provider does not wait for the device link: the mount step
// fails while it is missing and the loops run the step again, which then finds the disk
// attached. Not thread-safe: a provider runs on its caller's thread.
#pragma once

#include <string>
#include <vector>

#include "core/pkg/node/cloud-provider/common.h"
#include "core/pkg/utils/google-cloud/gcutil.h"

namespace tolvo::cloudprovider {

// The label keys of each fact.
std::string GoogleLabelPrefix();
std::vector<std::string> GoogleNodeGroupLabelKeys();
std::vector<std::string> GoogleNodeOrdinalLabelKeys();
std::vector<std::string> GoogleNodeIdentifierLabelKeys();
std::vector<std::string> GoogleSecondaryIpLabelKeys();

// Seams of the provider, process-wide so that the registry's factory picks them up.
struct GoogleSeams {
  std::string device_root;  // prefix of the device path handed to the mount step (tests)
};
void SetGoogleSeams(GoogleSeams seams);

class googleTolvoCloudProvider final : public diskAttachingTolvoCloudProvider {
 public:
  googleTolvoCloudProvider(exe::Context ctx, config::Config& cfg, gcutil::ClientPtr client,
                           GoogleSeams seams);

  Error InitConfig(config::Config& c) override;

  // "/dev/disk/by-id/google-<disk name>" of the disk, attached first when the instance has no
  // disk of that device name.
  Result<EtcdDevice> attachDiskIfNecessary() const override;
  Result<std::string> getDiskDeviceName(const std::string& disk_name) const;
  // The first present key's value among the instance's labels ("" when none is present).
  Result<std::string> getInstanceTagValue(const std::vector<std::string>& keys) const;

 private:
  gcutil::ClientPtr client;
  GoogleSeams seams;
};

Result<TolvoCloudProviderPtr> googleCloudProviderFactory(const exe::Context& ctx,
                                                         config::Config& cfg);

}  // namespace tolvo::cloudprovider
