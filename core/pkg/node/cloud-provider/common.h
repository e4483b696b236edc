// The steps every cloud provider shares: the node identifier kept in a local file, the node
// address from a configured secondary address, the etcd data device's checks, formatting and
// mounting, and the box marker that records a finished instance preparation.
//
// Only the disk that was attached or configured is ever formatted: every provider hands the
// mount step its device together with a proof that the device is that disk (EtcdDevice), and
// the mount step runs the proof before it looks at anything else and then works on the device
// the proof names. What each provider proves: AWS the volume's tags and the NVMe serial number
// (or the attach name), Azure the LUN of the disk as the machine lists it on the data-disk
// controller, Compute Engine the disk behind the device name and a whole disk behind its link,
// vSphere the disk's UUID as the device's SCSI identifier, vCloud Director the disk's size,
// its unit as the SCSI target on the disk's own controller (the one PCI function of the
// controller's model in the guest, the machine's only controller of that kind); a device
// configured by path has to be a block device. The SCSI proofs count every disk the guest
// sees at the disk's address (sysfs, not the platform's list of the machine's disks) and
// refuse when another could be the one.
//
// Shell commands run as `bash -c` through the provider's runner under its time limit; every
// value inserted into them is one single-quoted shell word. Log lines carry the tag
// "cloud-provider". Not thread-safe: a provider runs on its caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "core/pkg/node/cloud-provider/cloudprovider.h"
#include "lib/errors/errors.h"

namespace tolvo::log {
class Logger;
}

namespace tolvo::cloudprovider {

const log::Logger& Logger();
// `err`, logged at ERROR level.
Error Logged(Error err);

// The seams a provider's factory gives each provider it makes: one value per seam type for the
// process, replaced whole by tests and read whole.
template <typename T>
class ProviderSeams {
 public:
  static void Set(T seams) {
    std::lock_guard lock(Mu());
    Value() = std::move(seams);
  }
  static T Get() {
    std::lock_guard lock(Mu());
    return Value();
  }

 private:
  static std::mutex& Mu() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static T& Value() {
    static auto* value = new T();
    return *value;
  }
};

// "^[0-9A-Za-z][0-9A-Za-z-.]{0,252}$": 1 to 253 characters, the first a letter or digit.
bool nodeIdentifierValid(std::string_view id);
// A random version-4 UUID in canonical lower-case form; an error when the system's random
// source cannot supply bytes.
Result<std::string> generateNodeIdentifier();

// When "node_identifier" is empty: the identifier file's value, replaced by a new UUID when it
// does not match the pattern; merged into "node_identifier".
Error initConfigNodeIdentifierFromFile(config::Config& cfg);
// "node_address" from "tolvo_cloud_provider.secondary_ip" when the first is empty.
void initConfigNodeAddressFromSecondaryIP(config::Config& cfg);
// "node_addresses.tolvo_secondary_ip" as a list of the secondary address, when there is one.
void saveAddressesForAutodiscovery(config::Config& cfg);

// The etcd data device that a provider hands to the mount step, and how it proves that the
// device is the disk it attached or was configured with (a volume id, the LUN of that disk on
// its controller, a disk UUID, a size and SCSI place). The proof sees the device as it is now,
// not as it was found, and gives the device it proved ("/dev/sdc", the kernel's name, not a
// link): the mount step and the format script get that name, never a link resolved again.
struct EtcdDevice {
  std::string path;  // what was found ("" when there is nothing to mount); must exist
  std::string disk;  // what the device must be, for messages ("EBS volume vol-0abc")
  std::function<Result<std::string>()> prove;  // null: nothing proves it, and it is refused
};

// The device as the kernel names it ("sdb", "nvme1n1"): the path under root with every link
// followed, which must end in "/dev/<name>" with <name> a block device listed in
// "/sys/class/block" (root "" is the system's own).
Result<std::string> ResolveBlockDevice(const std::string& root, const std::string& path);
// A sysfs text attribute: the file, at most 4 KiB, trimmed of surrounding white space.
Result<std::string> ReadSysfsAttribute(const std::string& file);
// A text attribute of a block device ("size", "device/serial", "device/wwid"): the file under
// root + "/sys/class/block/<name>/", at most 4 KiB, trimmed of surrounding white space.
Result<std::string> BlockDeviceAttribute(const std::string& root, const std::string& name,
                                         const std::string& attribute);
// The size of a block device in bytes ("size" counts 512-byte sectors).
Result<int64_t> BlockDeviceBytes(const std::string& root, const std::string& name);
// "/dev/<name>" of a device as sysfs names it ("cciss!c0d0" is "/dev/cciss/c0d0").
std::string DevicePath(const std::string& name);

// A whole disk on a SCSI host as sysfs shows it: "/sys/class/block/<name>" links to
// ".../<controller>/host<H>/[session<S>/]target<H>:<C>:<T>/<H>:<C>:<T>:<L>/block/<name>".
struct ScsiDisk {
  std::string name;  // "sdb"
  int64_t host = 0, channel = 0, target = 0, lun = 0;
  // The sysfs directory (under the root) of the device that holds the SCSI host: a PCI
  // function ("0000:03:00.0"), a VMBus device, a USB interface, "platform" for iSCSI.
  std::string controller;
  std::string Address() const;  // "H:C:T:L"
};
// The disk's SCSI place; an error when it is no whole disk on a SCSI host.
Result<ScsiDisk> ScsiDiskOf(const std::string& root, const std::string& name);
// Every whole disk of "/sys/class/block" on a SCSI host, whatever its controller; partitions,
// devices on no SCSI host and CD/DVD drives (SCSI type 5) are left out. A directory that
// cannot be read is an error: no disk is missed unnoticed.
Result<std::vector<ScsiDisk>> ScsiDisks(const std::string& root);
// A text attribute of the SCSI host H ("proc_name": the driver): the file under
// root + "/sys/class/scsi_host/host<H>/", trimmed.
Result<std::string> ScsiHostAttribute(const std::string& root, int64_t host,
                                      const std::string& attribute);

// The base of every provider: the runner and the configuration it was built with.
class commonTolvoCloudProvider : public TolvoCloudProvider {
 public:
  commonTolvoCloudProvider(exe::Context ctx, config::Config& cfg)
      : ctx(std::move(ctx)), cfg(&cfg) {}

  Error SeederInitInstance() override { return {}; }

  // An empty "box.properties" (0644) in "tolvo.fixed.safe_config_dir".
  Error markConfigurationComplete() const;
  // Mounts the etcd data device at "etcd_storage.path", formatting it first when it does not
  // look formatted; a device already mounted there is left alone. The device's proof runs
  // before anything else is done with it: a device that is not proven to be the disk is an
  // error naming both, and nothing is mounted or formatted.
  Error mountPrepareEtcdStorage(const EtcdDevice& device) const;

 protected:
  bool MasterWithAgentStore() const;

  exe::Context ctx;
  config::Config* cfg;
};

// A provider whose persistent store is a data disk that it attaches: SeederInitPersistence and
// InitInstance in the shared shape over the provider's attachment step.
//
// - SeederInitPersistence: preparePersistentStore on a master hosting the agent-run store.
// - InitInstance: logs its line at DEBUG; on a master "Initializing master..." at INFO and
//   preparePersistentStore, whose error is wrapped with the provider's message (the box marker
//   is then not written); last the box marker.
// - preparePersistentStore: the attachment step's device, mounted with mountPrepareEtcdStorage
//   (an empty device: nothing to mount).
class diskAttachingTolvoCloudProvider : public commonTolvoCloudProvider {
 public:
  Error InitInstance() override;
  Error SeederInitPersistence() override;

  Error preparePersistentStore() const;
  // The device of the attached etcd data disk with its proof ("" when there is nothing to
  // mount).
  virtual Result<EtcdDevice> attachDiskIfNecessary() const = 0;

 protected:
  diskAttachingTolvoCloudProvider(exe::Context ctx, config::Config& cfg,
                                  std::string init_instance_line, std::string store_error)
      : commonTolvoCloudProvider(std::move(ctx), cfg),
        init_instance_line_(std::move(init_instance_line)),
        store_error_(std::move(store_error)) {}

 private:
  std::string init_instance_line_;
  std::string store_error_;
};

// Where InitConfig of a provider reads node facts from its instance's tags (Azure) or labels
// (Compute Engine): each fact's keys, a lookup of the first present key's value ("" when none
// is present) and the instance's internal address.
struct InstanceTagSource {
  std::string init_config_line;  // logged at DEBUG first
  std::string identifier_error;  // "Cannot initialize node_identifier from <where>"
  std::vector<std::string> node_group_keys, node_ordinal_keys, node_identifier_keys,
      secondary_ip_keys;
  std::function<Result<std::string>(const std::vector<std::string>&)> tag_value;
  std::function<Result<std::string>()> internal_ip;
};

// InitConfig's nine steps over the tags: "node_group" (merged also when empty), "node_ordinal"
// (when below 0; a decimal integer), "node_identifier" (merged also when empty), the identifier
// file, "tolvo_cloud_provider.secondary_ip", the node address from it, else the internal
// address, and the addresses for autodiscovery. Each fact only when the configuration leaves it
// empty. A tag's identifier must match the node identifier pattern and its secondary address
// the dotted IPv4 form, else the load fails naming the value.
Error initConfigFromInstanceTags(config::Config& cfg, const InstanceTagSource& tags);

// "/dev/" and then letters, digits, "_", "-" and "/", no "..": a device path from outside
// (a cloud API, a tool's output) is checked with this before it is used.
bool IsDevicePath(std::string_view p);

// The empty "data-store-ready" in the directory (0666 less the file-creation mask).
Error TouchDataStoreReady(const std::string& dir);

// The bare-metal provider's factory (never fails).
Result<TolvoCloudProviderPtr> bareTolvoCloudProviderFactory(const exe::Context& ctx,
                                                            config::Config& cfg);

}  // namespace tolvo::cloudprovider
