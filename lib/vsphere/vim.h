// The vSphere operations beyond the session that the datastore store and the utility client
// share: inventory look-ups, the datastore browser, the file manager, the datastore's HTTP file
// transfer (/folder), virtual machine devices and reconfiguration, and the virtual disk UUID.
//
//   auto dc = vsphere::FindByName(c, sc, sc.root_folder, "Datacenter", "DC0");
//   auto ds = vsphere::FindByName(c, sc, dc->ref, "Datastore", "LocalDS_0");
//   auto task = vsphere::DeleteDatastoreFile(c, sc, "[LocalDS_0] dir/file", dc->ref);
//   auto done = vsphere::WaitForTask(c, sc.property_collector, *task, kTaskLimit);
//
// - Every call is one or a few SOAP calls, each under the client's call_timeout; the loops that
//   page through results or walk up the inventory stop after a fixed number of steps.
// - A file transfer answered 401 is the NotAuthenticated fault (the server has ended the
//   session), so callers renew a session the same way for SOAP and for /folder.
// - Replies are outside input: values are read by name and checked, never trusted to be there.
//
// Thread-safety: as the SoapClient passed in; results are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/vsphere/soap.h"

namespace tolvo::lib::vsphere {

// An inventory object: its reference, its name and its inventory path ("/DC0/datastore/ds1";
// "" when unknown).
struct Object {
  MoRef ref;
  std::string name;
  std::string path;
  // "Datastore:datastore-61 @ /DC0/datastore/LocalDS_0" (without " @ ..." when the path is
  // unknown).
  std::string String() const;
};

// Every object of the type below the container (recursively), with the values of some
// properties, by a container view that is destroyed afterwards.
struct ObjectContent {
  MoRef obj;
  std::vector<std::pair<std::string, Node>> props;
  const Node* Prop(std::string_view name) const;
};
Result<std::vector<ObjectContent>> RetrieveFromContainer(const SoapClient& c,
                                                         const ServiceContent& sc,
                                                         const MoRef& container,
                                                         std::string_view type,
                                                         const std::vector<std::string>& paths);

// The object of the type and name below the container, with its inventory path. None of that
// name: "<type> '<name>' not found"; several: "path '<name>' resolves to multiple <type>s".
Result<Object> FindByName(const SoapClient& c, const ServiceContent& sc, const MoRef& container,
                          std::string_view type, std::string_view name);

// "/" + the names from below the root folder down to the object (at most 64 levels).
Result<std::string> InventoryPath(const SoapClient& c, const ServiceContent& sc, const MoRef& obj);

// One value of one object ("" / empty node when the object has no such property).
Result<Node> RetrieveProperty(const SoapClient& c, const ServiceContent& sc, const MoRef& obj,
                              const std::string& path);

// -------------------------------------------------------------------------------------------
// Datastore files

// "[ds] path" as vSphere writes a datastore path ("[ds] " with an empty path).
std::string DatastorePath(std::string_view datastore, std::string_view path);

struct FileEntry {
  std::string path;  // the name within its folder
  std::string type;  // the xsi type ("FileInfo", "FolderFileInfo", "VmDiskFileInfo" ...)
  int64_t size = 0;
  std::chrono::system_clock::time_point modification{};
  bool IsFolder() const { return type == "FolderFileInfo"; }
};
struct FolderResult {
  std::string folder_path;  // "[ds] dir" as the server wrote it
  std::vector<FileEntry> files;
};

// Starts SearchDatastore_Task (sub_folders false) or SearchDatastoreSubFolders_Task on the
// browser with the match patterns and the details file type, size, modification and owner.
Result<MoRef> StartDatastoreSearch(const SoapClient& c, const MoRef& browser,
                                   std::string_view datastore_path,
                                   const std::vector<std::string>& patterns, bool sub_folders);
// The task result of a search: a list of per-folder results or a single one. Anything else is
// "VMWare API unknown result type: types.<xsi type>" ("<nil>" for no result).
Result<std::vector<FolderResult>> DecodeSearchResult(const Node& result);

// The entry of the file at the path below the datastore's root, by a search of its folder
// with the base name as the pattern (only the entry of exactly that name counts; a folder is no
// file): none when the folder or the file does not exist. The wait is bounded by task_limit.
Result<std::optional<FileEntry>> StatDatastoreFile(const SoapClient& c, const ServiceContent& sc,
                                                   const MoRef& browser, std::string_view datastore,
                                                   std::string_view path,
                                                   std::chrono::seconds task_limit);

// FileManager tasks; the datacenter of both names is the one given.
Result<MoRef> DeleteDatastoreFile(const SoapClient& c, const ServiceContent& sc,
                                  std::string_view name, const MoRef& datacenter);
Result<MoRef> MoveDatastoreFile(const SoapClient& c, const ServiceContent& sc,
                                std::string_view source, std::string_view destination,
                                const MoRef& datacenter, bool force);

// The datastore's HTTP file transfer: "<scheme>://<host>/folder/<escaped
// path>?dcPath=..&dsName=..". The base is the SOAP URL (its path is dropped).
Result<std::string> FolderURL(std::string_view soap_url, std::string_view path,
                              std::string_view dc_path, std::string_view datastore);
// GET and PUT with the session cookie. 401 is the NotAuthenticated fault; any status but 2xx an
// error "<METHOD> <url>: <status>" (404 carries kNotExist).
Result<std::string> DownloadFile(const SoapClient& c, const std::string& url);
Error UploadFile(const SoapClient& c, const std::string& url, std::string content);
// The HTTP status of a transfer's error reply (DownloadFile, UploadFile); 0 for any other
// error, such as a transfer that failed before or during the reply.
int TransferStatus(const Error& err);

// -------------------------------------------------------------------------------------------
// Virtual machines and disks

// SearchIndex.FindByUuid with vmSearch and instanceUuid as given; none when nothing matches.
Result<std::optional<MoRef>> FindByUuid(const SoapClient& c, const ServiceContent& sc,
                                        const MoRef& datacenter, std::string_view uuid,
                                        bool vm_search, bool instance_uuid);

// One device of config.hardware.device.
struct Device {
  std::string type;  // xsi type ("VirtualDisk", "VirtualLsiLogicController" ...)
  int32_t key = 0;
  int32_t controller_key = -1;
  std::optional<int32_t> unit_number;
  std::optional<int32_t> scsi_unit;  // a SCSI controller's own unit (scsiCtlrUnitNumber)
  std::string backing_type;          // xsi type of the backing
  std::string file_name;             // the backing's fileName
  bool IsSCSIController() const;
};
Result<std::vector<Device>> VirtualMachineDevices(const SoapClient& c, const ServiceContent& sc,
                                                  const MoRef& vm);

// The SCSI controller that takes the next device (the first with a free unit) and that unit:
// units 0 to 15 but the controller's own (7). None when every controller is full.
struct Slot {
  int32_t controller_key = 0;
  int32_t unit = 0;
};
std::optional<Slot> PickSCSISlot(const std::vector<Device>& devices);

// The ReconfigVM_Task body that adds an existing disk file (no file operation), flat version 2
// backing in the disk mode, thin provisioned as asked.
std::string AddDiskSpec(const Slot& slot, std::string_view file_name, const MoRef& datastore,
                        std::string_view disk_mode, bool thin);
Result<MoRef> ReconfigVM(const SoapClient& c, const MoRef& vm, std::string_view spec);

// VirtualDiskManager.QueryVirtualDiskUuid of the datastore path in the datacenter.
Result<std::string> QueryVirtualDiskUuid(const SoapClient& c, const ServiceContent& sc,
                                         std::string_view name, const MoRef& datacenter);

}  // namespace tolvo::lib::vsphere
