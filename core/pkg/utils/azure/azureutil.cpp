/*
 * Reads the metadata and Resource Manager records of the Azure machine the process runs on, and
 * attaches managed disks to it. NewClient builds the token source, the metadata reader and the
 * Resource Manager client from one snapshot of the settings. Methods that need the machine's own
 * record first ask the metadata service for its name, then build a request path from it. Free
 * functions do the JSON and name parsing without any network. An attachment joins both sides: it
 * reads the record, appends an entry, writes the record back and waits for the update.
 */
#include "core/pkg/utils/azure/azureutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::azureutil {

namespace azure = lib::azure;
using lib::gofmt::Sprintf;
using json = nlohmann::json;

namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("azureutil");
  return logger;
}

std::mutex g_mu;
// The reference may be used only while g_mu is held; readers go through Copy instead.
Settings& Current() {
  static Settings* s = new Settings();
  return *s;
}
// Gives callers their own snapshot, so the lock is not held during file or network access.
Settings Copy() {
  std::lock_guard lock(g_mu);
  return Current();
}

// A missing key, a null and a value of another type all give "", so one odd field does not make
// the whole record fail.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a pointer into j, valid only while j lives unchanged. A missing key, or a step through
// something that is not an object, gives null, so one test covers the whole path. The value found
// may be of any type, which is why callers check that themselves.
const json* Path(const json& j, std::initializer_list<const char*> keys) {
  const json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

json DiskEntry(const DataDisk& d) {
  json managed = {{"id", d.managed_disk_id}};
  // An empty type is left out rather than sent as an empty string; the scale-set attachment relies
  // on this.
  if (!d.storage_account_type.empty()) managed["storageAccountType"] = d.storage_account_type;
  return {{"lun", d.lun},
          {"name", d.name},
          {"caching", d.caching},
          {"createOption", d.create_option},
          {"managedDisk", managed}};
}

Error Wrap(const Error& cause, const std::string& message) { return Error::Wrap(cause, message); }

}  // namespace

void SetSettings(Settings settings) {
  std::lock_guard lock(g_mu);
  Current() = std::move(settings);
}

std::string MetadataURL() { return Copy().metadata_url; }

bool IsAzureCloud() {
  struct stat st;
  // Any other error, such as a directory that may not be searched (EACCES), counts as Azure. The
  // settings copy is a temporary that lives to the end of the statement, so the path stays valid
  // during stat.
  return ::stat(Copy().waagent_conf.c_str(), &st) == 0 || errno != ENOENT;
}

Result<VirtualMachine> ParseVirtualMachine(std::string_view text) {
  // The false argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next test makes an error.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Error::New("the virtual machine record is not a JSON object"));
  VirtualMachine vm;
  vm.name = Str(doc, "name");
  vm.location = Str(doc, "location");
  vm.raw = std::string(text);
  // A record without this list, or with another type in its place, is accepted and yields no data
  // disks.
  if (const json* disks = Path(doc, {"properties", "storageProfile", "dataDisks"});
      disks && disks->is_array()) {
    for (const auto& d : *disks) {
      if (!d.is_object()) continue;
      DataDisk dd;
      // The member's default of 0 is a real LUN, so it is replaced before the record is looked at.
      dd.lun = kNoLun;
      // The parser takes 3.0 as a floating-point number, so it leaves kNoLun in place. For
      // 4294967296 the unsigned branch compares the full value with 63 and refuses it; its low 32
      // bits alone would be 0, a valid LUN.
      if (auto lun = d.find("lun"); lun != d.end() && lun->is_number_integer()) {
        // Read wide: a value outside 0-63 is no LUN at all, never one cut to 32 bits.
        const bool in_range =
            lun->is_number_unsigned()
                ? lun->get<uint64_t>() <= static_cast<uint64_t>(kMaxLun)
                : lun->get<int64_t>() >= kMinLun && lun->get<int64_t>() <= kMaxLun;
        if (in_range) dd.lun = static_cast<int32_t>(lun->get<int64_t>());
      }
      dd.name = Str(d, "name");
      dd.caching = Str(d, "caching");
      dd.create_option = Str(d, "createOption");
      if (const json* m = Path(d, {"managedDisk"}); m && m->is_object()) {
        dd.managed_disk_id = Str(*m, "id");
        dd.storage_account_type = Str(*m, "storageAccountType");
      }
      vm.data_disks.push_back(std::move(dd));
    }
  }
  return vm;
}

Result<Disk> ParseDisk(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Error::New("the disk record is not a JSON object"));
  Disk d{Str(doc, "id"), Str(doc, "name"), Str(doc, "location"), ""};
  if (const json* sku = Path(doc, {"sku"}); sku && sku->is_object()) d.sku_name = Str(*sku, "name");
  return d;
}

Result<std::string> AppendDataDisk(std::string_view vm_json, const DataDisk& disk) {
  json doc = json::parse(vm_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Error::New("the virtual machine record is not a JSON object"));
  // operator[] inserts null for a missing key, and the type test then replaces it with an empty
  // object; the same is done down to the list. The references point into doc, so the append
  // changes the document itself and fields not named here are written back.
  json& props = doc["properties"];
  if (!props.is_object()) props = json::object();
  json& profile = props["storageProfile"];
  if (!profile.is_object()) profile = json::object();
  json& disks = profile["dataDisks"];
  if (!disks.is_array()) disks = json::array();
  for (const auto& d : disks) {
    if (d.is_object() && Str(d, "name") == disk.name) {
      return Fail(Error::New("data disk " + disk.name + " is already in the record"));
    }
  }
  disks.push_back(DiskEntry(disk));
  props.erase("instanceView");  // read-only, and only there when expanded
  return doc.dump();
}

std::map<std::string, std::string> ParseTags(const std::string& tags) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = tags.find(';', start);
    const std::string piece =
        tags.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = piece.find(':');
    std::string value;
    // Takes the text between the first and second colon: in "a:b:c" they are at 1 and 3, so
    // substr(2, 1) gives "b". In "a:b" the second find returns npos, and substr cuts the huge
    // length at the end of the piece.
    if (colon != std::string::npos)
      value = piece.substr(colon + 1, piece.find(':', colon + 1) - colon - 1);
    // An empty piece is stored too, so an empty input or a trailing semicolon gives an entry with
    // an empty key.
    out[piece.substr(0, colon)] = value;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Result<std::string> getScaleSetVMInstanceID(const std::string& vm_name) {
  // Searches from the end because the set's name may itself contain underscores: "pool_a_12" gives
  // "12".
  const size_t at = vm_name.rfind('_');
  if (at == std::string::npos)
    return Fail(Error::New(Sprintf("%s is not a VMSS instance", vm_name)));
  return vm_name.substr(at + 1);
}

Result<Client> Client::NewClient(const std::string& resource_group, const std::string& client_id,
                                 const std::string& client_secret, const std::string& tenant_id,
                                 const std::string& subscription_id) {
  // The asterisks are part of the format text, so the client id and secret are not passed to the
  // logger at all. Keep it so when adding fields.
  Logger().Debugf(
      "NewClient: resourceGroupName=%s, clientID=*****, clientSecret=*****, tenantID=%s, "
      "subscriptionID=%s",
      resource_group, tenant_id, subscription_id);
  const Settings s = Copy();
  auto token =
      azure::NewServicePrincipalToken({s.active_directory, tenant_id, client_id, client_secret,
                                       azure::kResourceManagerResource, s.clock});
  if (!token) return Fail(Wrap(token.error(), "cannot create OAuth token provider"));
  Client c;
  c.resourceGroupName = resource_group;
  c.tenantID = tenant_id;
  c.subscriptionID = subscription_id;
  c.metadata = std::make_shared<lib::azure::InstanceMetadata>(s.metadata_url);
  // Clock and sleeper are raw pointers from the settings that nothing here owns, so whoever
  // installed them must keep them alive while clients are in use.
  c.arm = std::make_shared<azure::ArmClient>(
      azure::ArmOptions{s.resource_manager, *token, s.clock, s.sleeper, s.poll});
  return c;
}

Result<lib::azure::ComputeMetadata> Client::Compute() const {
  auto m = metadata->GetComputeMetadata();
  if (!m) return Fail(Wrap(m.error(), "cannot get instance metadata"));
  return m;
}

std::string Client::Group() const {
  // Each name is escaped by itself, so a slash in one cannot add a path segment.
  return "/subscriptions/" + lib::url::PathEscape(subscriptionID) + "/resourceGroups/" +
         lib::url::PathEscape(resourceGroupName) + "/providers/Microsoft.Compute";
}

Result<std::string> Client::GetVirtualMachineName() const {
  auto m = Compute();
  if (!m) return Fail(m.error());
  return m->VirtualMachineName;
}

Result<std::string> Client::GetVirtualMachineInternalIP() const {
  auto ip = metadata->GetPrimaryIPAddress();
  if (!ip) return Fail(Wrap(ip.error(), "cannot get instance metadata"));
  return ip->PrivateIP;
}

Result<std::map<std::string, std::string>> Client::GetVirtualMachineTags() const {
  auto m = Compute();
  if (!m) return Fail(m.error());
  return ParseTags(m->Tags);
}

Result<VirtualMachine> Client::GetVirtualMachine() const {
  auto m = Compute();
  if (!m) return Fail(m.error());
  Logger().Debugf("GetVirtualMachine: resourceGroup=%s, vmName=%s", resourceGroupName,
                  m->VirtualMachineName);
  const std::string what = Sprintf("cannot get VM information: resourceGroup=%s, vmName=%s",
                                   resourceGroupName, m->VirtualMachineName);
  // The expansion is appended to the version argument, so it takes effect only if Do puts that
  // text into the query unchanged.
  auto resp = arm->Do(
      "GET", Group() + "/virtualMachines/" + lib::url::PathEscape(m->VirtualMachineName) + "",
      std::string(kComputeApiVersion) + "&$expand=instanceView");
  if (!resp) return Fail(Wrap(resp.error().err, what));
  auto vm = ParseVirtualMachine(resp->body);
  if (!vm) return Fail(Wrap(vm.error(), what));
  return vm;
}

Result<VirtualMachine> Client::GetScaleSetVirtualMachine() const {
  auto m = Compute();
  if (!m) return Fail(m.error());
  // The metadata gives the full instance name, while the path needs the bare id: "workers_3" is
  // requested as virtualMachines/3 under its scale set.
  auto id = getScaleSetVMInstanceID(m->VirtualMachineName);
  if (!id)
    return Fail(Wrap(id.error(), Sprintf("cannot extract VMSS instanceId from vmName: %s",
                                         m->VirtualMachineName)));
  Logger().Debugf("GetScaleSetVirtualMachine: resourceGroup=%s, scaleSetName=%s, instanceId=%s",
                  resourceGroupName, m->ScaleSetName, *id);
  const std::string what =
      Sprintf("cannot get ScaleSet VM information: resourceGroup=%s, scaleSetName=%s, vmName=%s",
              resourceGroupName, m->ScaleSetName, *id);
  auto resp =
      arm->Do("GET",
              Group() + "/virtualMachineScaleSets/" + lib::url::PathEscape(m->ScaleSetName) +
                  "/virtualMachines/" + lib::url::PathEscape(*id),
              kComputeApiVersion);
  if (!resp) return Fail(Wrap(resp.error().err, what));
  auto vm = ParseVirtualMachine(resp->body);
  if (!vm) return Fail(Wrap(vm.error(), what));
  return vm;
}

Result<Disk> Client::GetDisk(const std::string& name) const {
  Logger().Debugf("GetDisk: resourceGroup=%s, diskName=%s", resourceGroupName, name);
  const std::string what =
      Sprintf("cannot get disk: resourceGroup=%s, diskName=%s", resourceGroupName, name);
  auto resp = arm->Do("GET", Group() + "/disks/" + lib::url::PathEscape(name), kComputeApiVersion);
  if (!resp) return Fail(Wrap(resp.error().err, what));
  auto d = ParseDisk(resp->body);
  if (!d) return Fail(Wrap(d.error(), what));
  return d;
}

Result<DataDisk> Client::AttachDiskToVirtualMachine(const Disk& disk, int32_t lun) const {
  auto m = Compute();
  if (!m) return Fail(m.error());
  Logger().Debugf("AttachDiskToVirtualMachine: resourceGroup=%v, vmName=%v, diskName=%v, lun=%v",
                  resourceGroupName, m->VirtualMachineName, disk.name, lun);
  // The entry carries the SKU name as its storage type, so a disk without one is refused before
  // Resource Manager is asked.
  if (disk.sku_name.empty())
    return Fail(Error::New("disk " + disk.name + " has no SKU: its storage type is unknown"));
  const DataDisk entry{lun, disk.name, "ReadWrite", "Attach", disk.id, disk.sku_name};
  const std::string path =
      Group() + "/virtualMachines/" + lib::url::PathEscape(m->VirtualMachineName);
  const std::string refused = Sprintf("cannot update VM: resourceGroupName=%s, vmName=%s",
                                      resourceGroupName, m->VirtualMachineName);
  // The record as it is now (without the instance view), so that every other disk stays.
  auto current = arm->Do("GET", path, kComputeApiVersion);
  if (!current) return Fail(Wrap(current.error().err, refused));
  auto body = AppendDataDisk(current->body, entry);
  if (!body) return Fail(Wrap(body.error(), refused));
  auto out = arm->DoAndWait("PUT", path, kComputeApiVersion, *body);
  // started is tested first because both failures arrive in out.error: without a start the PUT
  // itself was refused, while an error after it comes from waiting for the result. The two
  // messages keep these cases apart.
  if (!out.started) return Fail(Wrap(out.error.err, refused));
  if (out.error.err) {
    return Fail(
        Wrap(out.error.err,
             Sprintf("cannot get VM update future response: resourceGroupName=%s, vmName=%s",
                     resourceGroupName, m->VirtualMachineName)));
  }
  // The entry as it was sent, not as read back from the reply.
  return entry;
}

Result<DataDisk> Client::AttachDiskToScaleSetVirtualMachine(const Disk& disk, int32_t lun) const {
  auto m = Compute();
  if (!m) return Fail(m.error());
  auto id = getScaleSetVMInstanceID(m->VirtualMachineName);
  if (!id)
    return Fail(Wrap(id.error(), Sprintf("cannot extract VMSS instanceId from vmName: %s",
                                         m->VirtualMachineName)));
  Logger().Debugf(
      "AttachDiskToScaleSetVirtualMachine: resourceGroup=%v, scaleSetName=%v instanceId=%v, "
      "diskName=%v, lun=%v",
      resourceGroupName, m->ScaleSetName, *id, disk.name, lun);
  const std::string path = Group() + "/virtualMachineScaleSets/" +
                           lib::url::PathEscape(m->ScaleSetName) + "/virtualMachines/" +
                           lib::url::PathEscape(*id);
  auto current = arm->Do("GET", path, kComputeApiVersion);
  if (!current) {
    return Fail(Wrap(current.error().err,
                     Sprintf("cannot get ScaleSet VM: resourceGroup=%s, scaleSetName=%s, vmName=%s",
                             resourceGroupName, m->ScaleSetName, *id)));
  }
  // No storage type is given, so DiskEntry omits storageAccountType, and a disk without a SKU is
  // accepted here, unlike in AttachDiskToVirtualMachine.
  const DataDisk entry{lun, disk.name, "ReadWrite", "Attach", disk.id, ""};
  const std::string refused =
      Sprintf("cannot update ScaleSet VM: resourceGroupName=%s, scaleSetName=%s, instanceId=%s",
              resourceGroupName, m->ScaleSetName, *id);
  auto body = AppendDataDisk(current->body, entry);
  if (!body) return Fail(Wrap(body.error(), refused));
  auto out = arm->DoAndWait("PUT", path, kComputeApiVersion, *body);
  if (!out.started) return Fail(Wrap(out.error.err, refused));
  if (out.error.err) {
    return Fail(Wrap(
        out.error.err,
        Sprintf(
            "cannot get ScaleSet VM update future response: resourceGroupName=%s, scaleSetName=%s, "
            "instanceId=%s",
            resourceGroupName, m->ScaleSetName, *id)));
  }
  return entry;
}

}  // namespace tolvo::azureutil
