// The vCloud Director utility client of the 'vcd' cloud provider: a session signed in to one
// organisation and one VDC, the node's own machine and an independent disk found by name, and
// the attachment of that disk with a stable device link that survives reboots.
//
//   auto c = vcdutil::NewClient(api_url, insecure, user, password, "acme", "vdc1");
//   if (!c) return c.error();
//   auto vm = c->GetVirtualMachine("vapp", *c->GetVirtualMachineName());
//   auto disk = c->GetDisk("master-0-data-disk");
//   if (!*c->IsDiskAttached(*vm, *disk)) c->AttachDisk(*vm, *disk);
//   std::string link = c->GetDiskSymlink(*disk);   // "/dev/disk/by-id/vcd-<disk id>"
//
// Session: the session client is shared by every copy of a Client; when the last copy goes it
// is logged out ("Disconnect"). Each operation that talks to vCloud Director first probes the
// session (a refresh of the organisation) and signs in again when the probe fails for any
// reason. Requests and task waits are bounded by the limits of common/pkg/vcloud (ClientOptions
// there); the device wait of AttachDisk by kAttachEventLimit, counted once the attach task has
// completed. The password is never logged nor written to an error.
//
// Which device is the disk: the kernel's whole-disk "add" events after the attach are tested
// one by one, and only a device whose size (sysfs "size", in 512-byte sectors) equals the disk
// record's size is taken. A device added with another size (0 while the disk is being
// connected) is tested again at each of its "change" events. Other devices (a concurrent hot-plug)
// are skipped with a warning; a disk record without a size is refused before anything is attached.
// The disk's identifier (the last ":"-part of its id) and the device's name and path come from
// outside and become file names and rule text, so they are checked first (letters, digits and a few
// marks; no "..").
//
// Files written on the node, under ClientOptions::host_root ("" is "/"): the device link
// "/dev/disk/by-id/vcd-<id>" (target "../../<device name>") and the udev rule file
// "/etc/udev/rules.d/90-idisk-vcd-<id>.rules" (one line, no line end), by which udev makes the
// same link whenever the device is added again. DetachDisk removes both.
//
// Not thread-safe: one caller at a time. Log lines carry the tag "vcdutil".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pkg/vcloud/vcloud.h"
#include "core/pkg/utils/udev/udev.h"
#include "core/pkg/utils/vmware/vmware.h"
#include "lib/errors/errors.h"

namespace tolvo::vcdutil {

inline constexpr std::chrono::seconds kAttachEventLimit{300};
inline constexpr std::chrono::seconds kHandshakeTimeout{120};
inline constexpr int64_t kSectorBytes = 512;

struct ClientOptions {
  // TLS roots, request limits, task-wait limit and clock seams of the session. NewClient sets
  // the insecure flag from its argument and a TLS handshake (connect) limit of at most
  // kHandshakeTimeout.
  vcloud::ClientOptions vcloud;
  // Where "/dev", "/etc/udev/rules.d" and "/sys" are ("" is "/").
  std::string host_root;
  std::chrono::milliseconds attach_event_limit = kAttachEventLimit;
  // Seams (null: the real ones): the kernel's device events, and the guest channel that the
  // OVF environment is read over.
  std::function<Result<udev::MonitorPtr>()> new_monitor;
  std::function<Result<vmware::OvfEnv>()> ovf_env;
};

// Where a machine has a disk: the SCSI bus (the controller's address) and the unit number on it.
// In the guest the unit number is the SCSI target of the disk's device; the bus is not in the
// device's address. `alike` names the machine's other disks whose device could have the same
// target: a disk at the same unit on another SCSI bus (or a second item at this very unit), an
// IDE disk at that unit (the guest shows IDE master and slave as targets 0 and 1), a SATA disk
// when the unit is 0 (libata gives each port its own host at target 0), and a disk whose unit
// or controller the hardware does not tell. The proof refuses while any is listed.
//
// `kind_buses` are the buses of every SCSI controller of the machine of the disk's controller
// kind, the disk's own included (-1 for one whose address the hardware does not give): the
// guest tells its controllers apart by their model only, so the proof ties the device to the
// disk's controller only where that kind is there once.
struct DiskAddress {
  int64_t bus = 0;
  int64_t unit = 0;
  std::string controller;  // the SCSI controller's kind ("lsilogic", "VirtualSCSI", ...)
  std::vector<std::string> alike;
  std::vector<int64_t> kind_buses;
};

class Client {
 public:
  std::shared_ptr<vcloud::VCDClient> vcdClient;  // logged out when the last copy goes
  vcloud::Org org;
  vcloud::Vdc vdc;
  std::string username;
  std::string password;
  ClientOptions options;

  // The VDC refreshed, then its disk of that name.
  Result<vcloud::Disk> GetDisk(const std::string& disk_name);
  // True when the disk is attached to exactly this machine (href compared as text).
  Result<bool> IsDiskAttached(const vcloud::VM& vm, const vcloud::Disk& disk);
  // Attaches the disk, waits for its device, and writes the device link and the udev rule.
  Error AttachDisk(const vcloud::VM& vm, const vcloud::Disk& disk);
  // Detaches the disk and removes its link and rule file (a failed removal only warns).
  Error DetachDisk(const vcloud::VM& vm, const vcloud::Disk& disk);
  // "/dev/disk/by-id/vcd-<id>" as the system sees it (without the host root).
  std::string GetDiskSymlink(const vcloud::Disk& disk) const;
  // From the OVF environment ("vCloud_computerName", "vCloud_ip_0"; "" when missing).
  Result<std::string> GetVirtualMachineName() const;
  Result<std::string> GetVirtualMachinePrimaryIP() const;
  // The machine of that name in the vApp of that name.
  Result<vcloud::VM> GetVirtualMachine(const std::string& vapp_name, const std::string& vm_name);
  // Where the machine (refreshed) has the disk: the bus and unit number of its hard disk item
  // (the item whose host resource names the disk's href), and the machine's other disks that
  // its device's SCSI address cannot be told from. The disk must be there exactly once, on a
  // SCSI controller, with a unit number.
  Result<DiskAddress> GetDiskAddress(const vcloud::VM& vm, const vcloud::Disk& disk);

  // A path of the system under the host root.
  std::string HostPath(const std::string& path) const;
  Error reconnectIfNeeded();
};

// Signs in to the organisation and finds the VDC.
Result<Client> NewClient(const std::string& api_endpoint, bool insecure,
                         const std::string& username, const std::string& password,
                         const std::string& org_name, const std::string& vdc_name,
                         ClientOptions options = {});

// The disk's identifier: the text after the last ":" of its id (the whole id without one).
std::string DiskID(const vcloud::Disk& disk);
// The udev rule line of an attached device and its link path ("/dev/..." form).
std::string UdevRule(const udev::Event& event, const std::string& link_path);

}  // namespace tolvo::vcdutil
