/*
 * Keeps a signed-in vCloud Director session and uses it to find machines and disks, to attach and
 * detach a disk, and to work out a disk's SCSI address from the machine's virtual hardware.
 * NewClient signs in, then looks up the organisation and the VDC; methods that talk to the server
 * first go through reconnectIfNeeded, which reuses the stored credentials. AttachDisk ties three
 * sources together: the server's task, the kernel's device events and the size in sysfs, and only
 * then writes the link and the udev rule. DetachDisk undoes this in the order detach, link, rule.
 * Text that becomes a path or rule passes the name checks at the top first.
 */
#include "core/pkg/utils/vmware/vcd/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <set>

#include "core/pkg/log/log.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::vcdutil {

using lib::gofmt::Sprintf;

namespace {

const log::Logger& Logger() {
  // A function-local static is built on first use, so logging does not depend on the
  // initialisation order of other source files.
  static const auto logger = log::New("vcdutil");
  return logger;
}

// Attach and detach both build their file names from these two formats and the same disk id; if
// one side used another form, detach would leave the files behind.
constexpr std::string_view kSymlinkFormat = "/dev/disk/by-id/vcd-%s";
constexpr std::string_view kRulesFormat = "/etc/udev/rules.d/90-idisk-vcd-%s.rules";

// Takes no password, so neither sign-in path can put it into the message; the stars are fixed
// text.
std::string AuthError(const std::string& org, const std::string& user) {
  return Sprintf("cannot authenticate vCD client: org=%s, username=%s, password=*****", org, user);
}

// The session's deleter: the logout when the last holder lets go.
void Disconnect(vcloud::VCDClient* vcd) {
  Logger().Debug("Disconnect");
  // A deleter has no caller to report to, so a failed logout is only logged and the object is
  // freed either way.
  if (Error err = vcd->Disconnect()) Logger().Errorf("cannot disconnect vCD client: %+v", err);
  delete vcd;
}

// Spelled-out ranges do not depend on the locale and are well defined for negative char values,
// which isalnum is not.
bool SafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// One file-name element of letters, digits, "-", "_" and "." that is not "." or "..".
bool SafeName(std::string_view s) {
  return !s.empty() && s.size() <= 255 && s != "." && s != ".." &&
         std::all_of(s.begin(), s.end(), SafeChar);
}

// A device name relative to "/dev": "/"-separated safe names ("sdb", "cciss/c0d0").
bool SafeDevName(std::string_view s) {
  if (s.empty() || s.size() > 4096) return false;
  while (true) {
    const size_t slash = s.find('/');
    // Without a slash, substr takes the whole rest. "cciss/c0d0" checks "cciss", then "c0d0", and
    // ends there; "/sdb" and "sdb/" fail because one of their parts is empty.
    if (!SafeName(s.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

// A kernel device path ("/devices/pci0000:00/.../block/sdb"): absolute, printable ASCII
// without blanks, quotes or backslashes, and no empty, "." or ".." element. It goes into a
// sysfs path and between the double quotes of a udev rule.
bool SafeDevPath(std::string_view s) {
  // The lower bound of 2 refuses a lone "/", which would leave nothing after the leading slash is
  // dropped.
  if (s.size() < 2 || s.size() > 4096 || s.front() != '/') return false;
  for (char c : s) {
    // Bytes above 0x7F are caught whichever way char is signed: as negative values by the first
    // test, as large ones by the second. A quote would end the value in the udev rule early.
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
  }
  s.remove_prefix(1);
  while (true) {
    const size_t slash = s.find('/');
    const std::string_view part = s.substr(0, slash);
    // Refusing ".." keeps "/sys" plus the path below "/sys". Unlike SafeName, this check allows
    // marks such as the colon in "pci0000:00".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

vcloud::types::DiskAttachOrDetachParams ParamsFor(const vcloud::Disk& disk) {
  vcloud::types::DiskAttachOrDetachParams params;
  // The reference is filled by position, so the order href, id, type, name must follow the fields
  // of the type; swapped strings would still compile.
  params.Disk = std::make_shared<vcloud::types::Reference>(vcloud::types::Reference{
      disk.record->HREF, disk.record->Id, disk.record->Type, disk.record->Name});
  return params;
}

Error CheckDiskID(const vcloud::Disk& disk) {
  // Needs a disk with a record, because the message for a refused id reads from it.
  if (SafeName(DiskID(disk))) return {};
  return Error::WithStack(Sprintf("the id %q of disk %s cannot name a device link", disk.record->Id,
                                  disk.record->Name));
}

std::string VMName(const vcloud::VM& vm) { return vm.record ? vm.record->Name : ""; }

// Whole disks added during one attach whose later "change" events are followed.
constexpr size_t kMaxCandidates = 256;

// The size of a block device in sysfs: a decimal count of 512-byte sectors and a line end.
Result<int64_t> DeviceBytes(const std::string& size_file) {
  auto text = lib::fs::ReadFile(size_file);
  if (!text) return Fail(text.error());
  // A view into the text read above, which therefore has to live until the function returns.
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  int64_t sectors = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), sectors);
  // from_chars stops at the first character that does not fit, so the end test refuses "12x", and
  // an empty text comes back as an error code. The last bound keeps the multiplication below from
  // overflowing.
  if (ec != std::errc() || end != s.data() + s.size() || sectors < 0 ||
      sectors > INT64_MAX / kSectorBytes) {
    return Fail(
        Error::New(Sprintf("%s does not hold a sector count: %q", size_file, s.substr(0, 64))));
  }
  // For example, "2097152" sectors times 512 is 1073741824 bytes, or 1 GiB.
  return sectors * kSectorBytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose device has already gone still counts as
  // existing and DetachDisk can remove it.
  return ::lstat(path.c_str(), &st) == 0;
}

// Sends the attach or detach and waits for its task.
Error AttachOrDetach(const vcloud::VM& vm, const vcloud::Disk& disk, std::string_view rel) {
  // There are two ways to fail: the server refuses the request here, or it accepts it and the task
  // fails later. The caller wraps both alike.
  auto task = vm.AttachOrDetachDisk(ParamsFor(disk), rel);
  if (!task) return task.error();
  Logger().Debugf("Waiting for async operation completion: %s",
                  task->record ? task->record->HREF : "");
  return task->WaitTaskCompletion();
}

}  // namespace

// The one source of the id in the link and rule names, so attach and detach agree on them: an id
// "urn:vcloud:disk:abc" gives "abc".
std::string DiskID(const vcloud::Disk& disk) {
  return vcloud::ExtractID(disk.record ? disk.record->Id : "");
}

// udev takes SYMLINK relative to "/dev", so "/dev/disk/by-id/vcd-abc" goes in as
// "disk/by-id/vcd-abc". Values are inserted without escaping, so the caller has to check them;
// AttachDisk does so before it accepts an event.
std::string UdevRule(const udev::Event& event, const std::string& link_path) {
  std::string_view symlink = link_path;
  if (symlink.rfind("/dev/", 0) == 0) symlink.remove_prefix(5);
  // The device type fills both ID_TYPE and DEVTYPE. The rule matches on DEVPATH, so it follows the
  // place where the device appears and knows nothing of the disk's size or id.
  return Sprintf(
      R"(SUBSYSTEM=="%s", ENV{ID_TYPE}=="%s", ENV{DEVTYPE}=="%s", ENV{DEVPATH}=="%s", SYMLINK+="%s")",
      event.SubSystem, event.DevType, event.DevType, event.DevPath, symlink);
}

Result<Client> NewClient(const std::string& api_endpoint, bool insecure,
                         const std::string& username, const std::string& password,
                         const std::string& org_name, const std::string& vdc_name,
                         ClientOptions options) {
  Logger().Debugf(
      "NewClient: apiEndpoint=%s, insecure=%t, username=%s, password=*****, orgName=%s, vdcName=%s",
      api_endpoint, insecure, username, org_name, vdc_name);
  auto url = lib::url::ParseRequestURI(api_endpoint);
  // An address that parses but lacks a scheme or host is turned into a failed result, so both
  // cases leave through the one return below.
  if (url && (url->scheme.empty() || url->host.empty()))
    url = Fail(Error::New("the address is not absolute"));
  if (!url) return Fail(Error::Wrap(url.error(), "cannot parse URL: " + api_endpoint));

  // A copy: the changes below reach the session, while the client keeps the caller's options as
  // they were given.
  vcloud::ClientOptions session_options = options.vcloud;
  session_options.insecure = insecure;
  // The caller can shorten the limit but not extend it: 30 s stays 30 s, 200 s becomes 120 s.
  session_options.connect_timeout = std::min(session_options.connect_timeout, kHandshakeTimeout);
  auto made = vcloud::NewVCDClient(api_endpoint, insecure, session_options);
  if (!made) return Fail(Error::Wrap(made.error(), "cannot parse URL: " + api_endpoint));
  // On failure the session is still owned by "made", so it is freed without the logout that
  // Disconnect would send.
  if (Error err = (*made)->Authenticate(username, password, org_name)) {
    return Fail(Error::Wrap(err, AuthError(org_name, username)));
  }
  // Signed in: from here on the session is logged out when its last holder goes.
  Client c;
  c.vcdClient = std::shared_ptr<vcloud::VCDClient>(made->release(), Disconnect);
  c.username = username;
  // The credentials are kept because reconnectIfNeeded signs in with them again.
  c.password = password;
  c.options = std::move(options);
  auto org = c.vcdClient->GetOrg();
  if (!org) return Fail(Error::Wrap(org.error(), "cannot get Org: orgName=" + org_name));
  c.org = *org;
  auto vdc = c.org.FindVDC(vdc_name);
  if (!vdc) return Fail(Error::Wrap(vdc.error(), "cannot get VDC: vdcName=" + vdc_name));
  c.vdc = *vdc;
  return c;
}

std::string Client::HostPath(const std::string& path) const {
  // With "/" as root, joining would give "//dev/..."; otherwise "/host" and "/dev/sdb" make
  // "/host/dev/sdb", so the path has to start with a slash.
  if (options.host_root.empty() || options.host_root == "/") return path;
  return options.host_root + path;
}

Error Client::reconnectIfNeeded() {
  // The refresh returns an error object that is false on success, so this returns when the session
  // still works. The log line below speaks of expiry, but any failed refresh gets here.
  if (!org.Refresh()) return {};
  Logger().Debug("Session has expired. Reconnecting");
  const std::string org_name = org.record ? org.record->Name : "";
  if (Error err = vcdClient->Authenticate(username, password, org_name)) {
    return Error::Wrap(err, AuthError(org_name, username));
  }
  return {};
}

Result<vcloud::Disk> Client::GetDisk(const std::string& disk_name) {
  Logger().Debugf("GetDisk: diskName=%s", disk_name);
  if (Error err = reconnectIfNeeded()) return Fail(err);
  // The lookup below runs on a VDC refreshed in this same call, not on the state from sign-in.
  if (Error err = vdc.Refresh()) {
    return Fail(Error::Wrap(
        err, "cannot refresh VDC state: vdcName=" + (vdc.record ? vdc.record->Name : "")));
  }
  auto disk = vdc.FindDiskByName(disk_name);
  if (!disk) return Fail(Error::Wrap(disk.error(), "cannot find disk: diskName=" + disk_name));
  // The identifier names the device link that the mount step is given: never a path of its own.
  if (Error err = CheckDiskID(*disk)) return Fail(err);
  return disk;
}

Result<bool> Client::IsDiskAttached(const vcloud::VM& vm, const vcloud::Disk& disk) {
  Logger().Debugf("IsDiskAttached: vmName=%s, diskName=%s", VMName(vm), disk.record->Name);
  if (Error err = reconnectIfNeeded()) return Fail(err);
  auto attached = disk.AttachedVM();
  if (!attached) {
    return Fail(
        Error::Wrap(attached.error(),
                    "cannot get the VM where disk is attached to: diskName=" + disk.record->Name));
  }
  // A null pointer means the disk is attached nowhere and gives false, not an error. The null
  // tests must stay in front of the href comparison, which reads through both pointers.
  return *attached != nullptr && vm.record != nullptr && (*attached)->HREF == vm.record->HREF;
}

Error Client::AttachDisk(const vcloud::VM& vm, const vcloud::Disk& disk) {
  const std::string vm_name = VMName(vm);
  const std::string& disk_name = disk.record->Name;
  Logger().Debugf("AttachDisk: vmName=%s, diskName=%s", vm_name, disk_name);
  if (Error err = reconnectIfNeeded()) return err;

  // Everything the link and the rule are made of is checked before the disk is attached.
  if (Error err = CheckDiskID(disk)) return err;
  const std::string id = DiskID(disk);
  const int64_t want_bytes = disk.record->Size;
  // Size is the only thing that tells the disk's device from others, so a disk without one stops
  // here, before the attach.
  if (want_bytes <= 0) {
    return Error::WithStack(Sprintf(
        "the size of disk %s is unknown, so its device cannot be told from others", disk_name));
  }

  // Obtained before the attach is requested, so a monitor that cannot be opened returns with the
  // disk still detached.
  auto monitor = options.new_monitor ? options.new_monitor() : udev::NewMonitor();
  if (!monitor) return monitor.error();
  // Handed to WaitForEvent instead of being run here, so that the wait controls when the attach
  // starts relative to its listening; an "add" that came before anyone listened would be lost.
  auto action = [&]() -> Error {
    Logger().Debugf("Attaching disk: %s", disk.record->HREF);
    if (Error err = AttachOrDetach(vm, disk, "disk:attach")) {
      return Error::Wrap(
          err, Sprintf("cannot attach disk to vm: vmName=%s, diskName=%s", vm_name, disk_name));
    }
    return {};
  };
  // The disk's device: a whole disk added after the attach whose size is the disk's. A device
  // may announce itself with size 0 and report its size in a later "change": such a candidate
  // is tested again on each of its changes. Any other device added meanwhile is not ours and is
  // never taken for it. Runs on the wait's subscription thread only.
  std::set<std::string> candidates;
  // Returning false means "keep waiting", so an odd or foreign device does not end the attach.
  auto is_the_disk = [&](const udev::Event& e) {
    // Partitions announce themselves as block devices too, but with another device type.
    if (e.SubSystem != "block" || e.DevType != "disk") return false;
    if (e.Action == "add") {
      // Only an "add" needs its path checked: a "change" passes only when its path is already a
      // candidate. The device name is checked on both, as each event brings its own.
      if (!SafeDevName(e.DevName) || !SafeDevPath(e.DevPath)) {
        Logger().Warnf("Skipping disk add event with device name %q and path %q", e.DevName,
                       e.DevPath);
        return false;
      }
      // Stored before the size is read, so a device whose size file cannot be read yet is followed
      // too. Once the set is full, a new device is still tested now, but its later changes are
      // ignored.
      if (candidates.size() < kMaxCandidates) candidates.insert(e.DevPath);
    } else if (e.Action != "change" || candidates.count(e.DevPath) == 0 ||
               !SafeDevName(e.DevName)) {
      return false;
    }
    const std::string size_file = HostPath("/sys" + e.DevPath + "/size");
    auto bytes = DeviceBytes(size_file);
    if (!bytes) {
      Logger().Warnf("Skipping disk %s event of %s: its size is unknown: %v", e.Action, e.DevName,
                     bytes.error());
      return false;
    }
    // For a 1 GiB disk, an "add" that shows 0 bytes fails here and stays a candidate; a later
    // "change" with 2097152 sectors gives 1073741824 bytes and matches.
    if (*bytes != want_bytes) {
      Logger().Warnf(
          "Skipping disk %s event of %s: its size %d bytes is not the size %d bytes of disk %s",
          e.Action, e.DevName, *bytes, want_bytes, disk_name);
      return false;
    }
    return true;
  };
  Logger().Debug("Waiting for disk attach event...");
  auto event = (*monitor)->WaitForEvent(action, is_the_disk, options.attach_event_limit);
  // Returned as it is, since the attach step has already put the machine and disk names into its
  // own errors. Failures after this point return with the disk attached.
  if (!event) return event.error();
  Logger().Debugf("Received disk attach event: %#v", *event);

  const std::string link = GetDiskSymlink(disk);
  // File operations use the path under the host root; log lines, messages and the udev rule use
  // the path as the system sees it.
  const std::string host_link = HostPath(link);
  Logger().Debugf("Creating symlink: %s", link);
  (void)::unlink(host_link.c_str());
  if (Error err = lib::fs::MkdirAll(lib::fs::ParentDir(host_link), 0755)) {
    return Error::Wrap(err, "Cannot create disk symlink: " + link);
  }
  // symlink fails on an existing name, which is why an older link is unlinked first. The target is
  // relative: from "/dev/disk/by-id", "../../sdb" is "/dev/sdb", and it resolves the same way
  // below a host root.
  if (::symlink(("../../" + event->DevName).c_str(), host_link.c_str()) != 0) {
    return Error::Wrap(Error::FromErrno(errno, "symlink", host_link),
                       "Cannot create disk symlink: " + link);
  }
  const std::string rules = Sprintf(kRulesFormat, id);
  const std::string rule = UdevRule(*event, link);
  Logger().Debugf("Creating udev rules file: %s", rules);
  Logger().Debugf("%s", rule);
  // Written atomically so that udev cannot read a half-written rule.
  if (Error err = lib::fs::WriteFileAtomic(HostPath(rules), rule, 0644)) {
    return Error::Wrap(err, "Cannot write file: " + rules);
  }
  Logger().Debugf("Disk attached to %s: ", link);
  return {};
}

Error Client::DetachDisk(const vcloud::VM& vm, const vcloud::Disk& disk) {
  const std::string vm_name = VMName(vm);
  const std::string& disk_name = disk.record->Name;
  Logger().Debugf("DetachDisk: vmName=%s, diskName=%s", vm_name, disk_name);
  if (Error err = reconnectIfNeeded()) return err;
  Logger().Debugf("Detaching disk: %s", disk.record->HREF);
  // The files are touched only after the detach has succeeded; a disk that stays attached keeps
  // its link and rule.
  if (Error err = AttachOrDetach(vm, disk, "disk:detach")) {
    return Error::Wrap(
        err, Sprintf("cannot detach disk from vm: vmName=%s, diskName=%s", vm_name, disk_name));
  }
  Logger().Debugf("Disk detached: diskName=%s", disk_name);
  // Files named after an identifier that could not have made them are left alone.
  const std::string id = DiskID(disk);
  // Still a success, because the detach itself is done.
  if (!SafeName(id)) return {};
  const std::string link = GetDiskSymlink(disk);
  if (Exists(HostPath(link))) {
    Logger().Debugf("Removing symlink: %s", link);
    if (::unlink(HostPath(link).c_str()) != 0) {
      Logger().Warnf("Cannot remove symlink %s: %+v", link,
                     Error::FromErrno(errno, "remove", HostPath(link)));
    }
  }
  // A rule left behind would give this disk's link to whichever whole disk next appears at the
  // same device path.
  const std::string rules = Sprintf(kRulesFormat, id);
  if (Exists(HostPath(rules))) {
    Logger().Debugf("Removing udev rules file: %s", rules);
    if (::unlink(HostPath(rules).c_str()) != 0) {
      Logger().Warnf("Cannot remove udev rules file %s: %+v", rules,
                     Error::FromErrno(errno, "remove", HostPath(rules)));
    }
  }
  return {};
}

// Computed from the id alone, with no session and no look at the file system, so the link need not
// exist yet.
std::string Client::GetDiskSymlink(const vcloud::Disk& disk) const {
  return Sprintf(kSymlinkFormat, DiskID(disk));
}

namespace {

Result<std::string> OvfProperty(const ClientOptions& options, const char* key) {
  // Read afresh on each call and not cached. The data comes over the guest channel, so it
  // describes the machine this code runs on.
  auto env = options.ovf_env ? options.ovf_env() : vmware::GetOvfEnv();
  if (!env) return Fail(Error::Wrap(env.error(), "cannot get VM metadata"));
  return env->Get(key);
}

}  // namespace

Result<std::string> Client::GetVirtualMachineName() const {
  return OvfProperty(options, "vCloud_computerName");
}

Result<std::string> Client::GetVirtualMachinePrimaryIP() const {
  return OvfProperty(options, "vCloud_ip_0");
}

Result<vcloud::VM> Client::GetVirtualMachine(const std::string& vapp_name,
                                             const std::string& vm_name) {
  Logger().Debugf("GetVirtualMachine: vAppName=%s, vmName=%s", vapp_name, vm_name);
  if (Error err = reconnectIfNeeded()) return Fail(err);
  // Two lookups, each with its own message, so the error tells a missing vApp from a missing
  // machine.
  auto vapp = vdc.FindVAppByName(vapp_name);
  if (!vapp) return Fail(Error::Wrap(vapp.error(), "cannot find vApp: vAppName=" + vapp_name));
  auto vm = vdc.FindVMByName(*vapp, vm_name);
  if (!vm)
    return Fail(Error::Wrap(vm.error(),
                            Sprintf("cannot find VM: vAppName=%s, vmName=%s", vapp_name, vm_name)));
  return vm;
}

// Works in three passes over the hardware: find the one item that names the disk, collect the
// buses of controllers of the same kind, then list the other disks that could look alike in the
// guest.
Result<DiskAddress> Client::GetDiskAddress(const vcloud::VM& vm, const vcloud::Disk& disk) {
  const std::string& disk_name = disk.record->Name;
  Logger().Debugf("GetDiskAddress: vmName=%s, diskName=%s", VMName(vm), disk_name);
  if (Error err = reconnectIfNeeded()) return Fail(err);
  constexpr int64_t kIDEController = 5, kSCSIController = 6, kHardDisk = 17,
                    kOtherStorageController = 20;
  vcloud::VM current = vm;  // refreshed in this copy only
  auto disks = current.GetVirtualHardwareItemsByResourceType(kHardDisk);
  if (!disks) return Fail(disks.error());
  std::vector<vcloud::types::Ptr<vcloud::types::VirtualHardwareItem>> controllers;
  // All three types are gathered so that a disk on IDE, SATA or NVMe is recognised as such and not
  // taken for one on an unknown controller.
  for (int64_t type : {kIDEController, kSCSIController, kOtherStorageController}) {
    auto some = current.GetVirtualHardwareItemsByResourceType(type);
    if (!some) return Fail(some.error());
    controllers.insert(controllers.end(), some->begin(), some->end());
  }
  // The controller a disk item is on: its kind and bus (its address); an unknown kind when the
  // item names no controller the hardware lists, or one whose guest address is not known here.
  enum class Kind { kSCSI, kIDE, kSATA, kNVMe, kUnknown };
  struct Bus {
    // The defaults mean "cannot be used": a missing parent or an unlisted controller returns them
    // unchanged.
    Kind kind = Kind::kUnknown;
    int64_t bus = -1;
    std::string subtype;
  };
  auto bus_of = [&](const vcloud::types::VirtualHardwareItem& item) -> Bus {
    if (!item.Parent) return {};
    for (const auto& c : controllers) {
      // An item's Parent holds the InstanceID of its controller.
      if (!c || c->InstanceID != *item.Parent) continue;
      Bus out;
      out.subtype = c->ResourceSubType;
      if (c->ResourceType == kSCSIController) {
        out.kind = Kind::kSCSI;
      } else if (c->ResourceType == kIDEController) {
        out.kind = Kind::kIDE;
      } else if (c->ResourceSubType == "vmware.sata.ahci") {
        out.kind = Kind::kSATA;
      } else if (c->ResourceSubType == "vmware.nvme.controller") {
        out.kind = Kind::kNVMe;  // an NVMe namespace has no SCSI address
      }
      int64_t bus = -1;
      auto [end, ec] =
          std::from_chars(c->Address.data(), c->Address.data() + c->Address.size(), bus);
      // The address is text and must be a whole non-negative number: "1" gives bus 1, while "",
      // "1x" and "-1" leave the bus at -1.
      if (ec == std::errc() && end == c->Address.data() + c->Address.size() && bus >= 0)
        out.bus = bus;
      return out;
    }
    return {};
  };
  auto names_disk = [&](const vcloud::types::VirtualHardwareItem& item) {
    for (const auto& h : item.HostResource) {
      if (h && h->Disk == disk.record->HREF) return true;
    }
    return false;
  };
  std::optional<DiskAddress> found;
  int seen = 0;
  for (const auto& item : *disks) {
    if (!item || !names_disk(*item)) continue;
    // Counted instead of stopping at the first match, so that a disk listed twice is noticed
    // below.
    ++seen;
    const Bus bus = bus_of(*item);
    if (bus.kind != Kind::kSCSI || bus.bus < 0) {
      return Fail(Error::New(
          Sprintf("disk %s is attached to the VM on no SCSI controller, so its device cannot be "
                  "told by its SCSI address",
                  disk_name)));
    }
    if (!item->AddressOnParent) {
      return Fail(Error::New(
          Sprintf("disk %s has no unit number on its controller, so its device cannot be told "
                  "by its SCSI address",
                  disk_name)));
    }
    found = DiskAddress{
        .bus = bus.bus, .unit = *item->AddressOnParent, .controller = bus.subtype, .alike = {}};
  }
  // Zero means the machine does not have the disk. Past this test "found" is set, which the code
  // below relies on.
  if (seen != 1) {
    return Fail(
        Error::New(Sprintf("the VM's hardware lists disk %s %d times, not once", disk_name, seen)));
  }
  for (const auto& c : controllers) {
    if (!c || c->ResourceType != kSCSIController || c->ResourceSubType != found->controller)
      continue;
    int64_t bus = -1;
    auto [end, ec] = std::from_chars(c->Address.data(), c->Address.data() + c->Address.size(), bus);
    // An unreadable address is recorded as -1 and not skipped, so the list still has one entry per
    // controller of this kind: two "lsilogic" controllers at 0 and 1 give {0, 1}.
    if (ec != std::errc() || end != c->Address.data() + c->Address.size() || bus < 0) bus = -1;
    found->kind_buses.push_back(bus);
  }
  for (const auto& item : *disks) {
    if (!item || names_disk(*item)) continue;
    const Bus bus = bus_of(*item);
    const std::string name = item->ElementName;
    if (bus.kind == Kind::kNVMe) continue;
    // Tested before the unit number, since a unit means nothing while the controller or its bus is
    // unknown.
    if (bus.kind == Kind::kUnknown || (bus.kind == Kind::kSCSI && bus.bus < 0)) {
      found->alike.push_back(Sprintf("a disk (%q) on a controller of unknown kind", name));
      continue;
    }
    if (!item->AddressOnParent) {
      found->alike.push_back(Sprintf("a disk (%q) without a unit number", name));
      continue;
    }
    const int64_t unit = *item->AddressOnParent;
    switch (bus.kind) {
      case Kind::kSCSI:
        // The bus is not compared: for a disk at unit 2 of bus 1, another at unit 2 of bus 0 is
        // listed and one at unit 3 is not.
        if (unit == found->unit)
          found->alike.push_back(Sprintf("a disk at unit %d of bus %d", unit, bus.bus));
        break;
      case Kind::kIDE:
        if (unit == found->unit)
          found->alike.push_back(Sprintf("an IDE disk at unit %d of IDE bus %d", unit, bus.bus));
        break;
      case Kind::kSATA:
        // The port does not matter here; what counts is whether this disk's own unit is 0.
        if (found->unit == 0)
          found->alike.push_back(Sprintf("a SATA disk at port %d of SATA bus %d", unit, bus.bus));
        break;
      // Both kinds have left the loop above; they are named so that the switch covers every value
      // of the enum.
      case Kind::kNVMe:
      case Kind::kUnknown: break;
    }
  }
  // Returned even when look-alikes were found; it is up to the caller to act on the list.
  return *found;
}

}  // namespace tolvo::vcdutil
