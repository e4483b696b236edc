// What the system knows of the Azure virtual machine it runs on: a cheap check whether it is
// one, the instance metadata (name, tags, address), and the Resource Manager records of the
// machine, its scale-set instance and a managed disk, with the attachment of a disk.
//
// Attachments keep every data disk the machine has: the machine's record is read, the new
// entry appended to its data-disk list, and the whole record written back, every field we do
// not model as it was read. Every call has the time limits of lib/azure; the wait for an
// update has kUpdateBudget on the injectable clock. Nothing is cached between calls. The
// client secret and the token never reach a log line or an error (logger "azureutil").
// A Client is read-only after construction and may be shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/azure/arm.h"
#include "lib/azure/metadata.h"
#include "lib/azure/token.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::azureutil {

inline constexpr const char* kComputeApiVersion = "2018-06-01";

// The places the module reads; tests point them at loopback fixtures and files of their own.
struct Settings {
  std::string metadata_url = std::string(lib::azure::kMetadataEndpoint) + "/metadata/";
  std::string active_directory = lib::azure::kActiveDirectoryEndpoint;
  std::string resource_manager = lib::azure::kResourceManagerEndpoint;
  std::string waagent_conf = "/etc/waagent.conf";
  const lib::clock::Clock* clock = nullptr;
  lib::clock::Sleeper* sleeper = nullptr;
  lib::azure::PollSettings poll;
};
void SetSettings(Settings settings);
// The instance metadata service's URL in use.
std::string MetadataURL();

// True unless asking for "/etc/waagent.conf" answers that it does not exist (a local stat:
// no network, bounded in time).
bool IsAzureCloud();

// The LUNs a data disk can sit at; kNoLun where a record gives none in that range.
inline constexpr int32_t kMinLun = 0;
inline constexpr int32_t kMaxLun = 63;
inline constexpr int32_t kNoLun = -1;

struct DataDisk {
  int32_t lun = 0;  // kNoLun when the record's "lun" is missing or outside kMinLun-kMaxLun
  std::string name;
  std::string caching;
  std::string create_option;
  std::string managed_disk_id;
  std::string storage_account_type;
};

// A virtual machine or scale-set instance record: the fields used, and the record as read.
struct VirtualMachine {
  std::string name;
  std::string location;
  std::vector<DataDisk> data_disks;
  std::string raw;
};

struct Disk {
  std::string id;
  std::string name;
  std::string location;
  std::string sku_name;  // "" when the record has no SKU
};

Result<VirtualMachine> ParseVirtualMachine(std::string_view json);
Result<Disk> ParseDisk(std::string_view json);
// The record with the entry appended to properties.storageProfile.dataDisks (created when
// missing); every other field unchanged. An entry of the same name already there is an error.
Result<std::string> AppendDataDisk(std::string_view vm_json, const DataDisk& disk);

// "a:b;c" → {a: b, c: ""}; see the tags rules (a later name wins, a third part is dropped).
std::map<std::string, std::string> ParseTags(const std::string& tags);
// The last "_" part of a scale-set instance name, else "%s is not a VMSS instance".
Result<std::string> getScaleSetVMInstanceID(const std::string& vm_name);

class Client {
 public:
  static Result<Client> NewClient(const std::string& resource_group, const std::string& client_id,
                                  const std::string& client_secret, const std::string& tenant_id,
                                  const std::string& subscription_id);

  Result<std::string> GetVirtualMachineName() const;
  Result<std::string> GetVirtualMachineInternalIP() const;
  Result<std::map<std::string, std::string>> GetVirtualMachineTags() const;
  Result<VirtualMachine> GetVirtualMachine() const;
  Result<VirtualMachine> GetScaleSetVirtualMachine() const;
  Result<Disk> GetDisk(const std::string& name) const;
  Result<DataDisk> AttachDiskToVirtualMachine(const Disk& disk, int32_t lun) const;
  Result<DataDisk> AttachDiskToScaleSetVirtualMachine(const Disk& disk, int32_t lun) const;

 private:
  Client() = default;
  Result<lib::azure::ComputeMetadata> Compute() const;
  std::string Group() const;

  std::string resourceGroupName, tenantID, subscriptionID;
  std::shared_ptr<const lib::azure::InstanceMetadata> metadata;
  std::shared_ptr<const lib::azure::ArmClient> arm;
};

}  // namespace tolvo::azureutil
