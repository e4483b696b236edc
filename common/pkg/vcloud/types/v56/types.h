// The XML records of the vCloud Director API (version 20.0 documents, vCloud 1.5 namespace)
// that the client exchanges with the server: links and references with their lookups, the API
// error, tasks, organisations, catalogs and media, query pages, the virtual hardware section
// with its prefixed form, VDCs, disks, machines, vApps and vApp templates with their requests,
// edge gateways with their services, and organisation VDC networks.
//
// Field names are the API's; each record's XML form (names, order, kinds, what is written when
// empty) is declared once in schemas.h and read and written by lib/xmlrec, whose header gives
// the rules. Child records and list entries are shared pointers: an absent child is distinct
// from an empty one, and copies of a record share their children (a wrapper that replaces its
// record leaves other holders of the old one untouched).
//
// Records are plain values, thread-compatible. Decode/Encode are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/url/url.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::vcloud::types {

// Published XML namespace names.
inline constexpr const char* kXmlnsVCloud = "http://www.vmware.com/vcloud/v1.5";
// XML namespaces are compared character by character and are never fetched, so changing even the
// scheme or a trailing slash here would put every element that uses the name into a different
// vocabulary.
inline constexpr const char* kXmlnsOVF = "http://schemas.dmtf.org/ovf/envelope/1";
inline constexpr const char* kXmlnsXSI = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXmlnsVMW = "http://www.vmware.com/schema/ovf";
inline constexpr const char* kXmlnsRASD =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData";
inline constexpr const char* kXmlnsVSSD =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData";

// Media types.
inline constexpr const char* kMimeQueryRecords = "application/vnd.vmware.vcloud.query.records+xml";
// Media types serve twice in this API: as the content type of a request body and as the Type of
// the link that leads to an operation. The link lookups compare types exactly, so one constant
// must fit both uses.
inline constexpr const char* kMimeEdgeGatewayServiceConfiguration =
    "application/vnd.vmware.admin.edgeGatewayServiceConfiguration+xml";
inline constexpr const char* kMimeOrgVdcNetwork = "application/vnd.vmware.vcloud.orgVdcNetwork+xml";
inline constexpr const char* kMimeComposeVAppParams =
    "application/vnd.vmware.vcloud.composeVAppParams+xml";
inline constexpr const char* kMimeRecomposeVAppParams =
    "application/vnd.vmware.vcloud.recomposeVAppParams+xml";
inline constexpr const char* kMimeInstantiateVAppTemplateParams =
    "application/vnd.vmware.vcloud.instantiateVAppTemplateParams+xml";
inline constexpr const char* kMimeDeployVAppParams =
    "application/vnd.vmware.vcloud.deployVAppParams+xml";
inline constexpr const char* kMimeOrg = "application/vnd.vmware.vcloud.org+xml";
// The administrative view of an object has its own media type. Because types match exactly, a
// lookup with kMimeOrg does not find a link of this type, and the reverse holds too.
inline constexpr const char* kMimeAdminOrg = "application/vnd.vmware.admin.organization+xml";
inline constexpr const char* kMimeQueryList = "application/vnd.vmware.vcloud.query.queryList+xml";
inline constexpr const char* kMimeCatalog = "application/vnd.vmware.vcloud.catalog+xml";
inline constexpr const char* kMimeAdminCatalog = "application/vnd.vmware.admin.catalog+xml";
inline constexpr const char* kMimeMedia = "application/vnd.vmware.vcloud.media+xml";
inline constexpr const char* kMimeTask = "application/vnd.vmware.vcloud.task+xml";
inline constexpr const char* kMimeVdc = "application/vnd.vmware.vcloud.vdc+xml";
inline constexpr const char* kMimeVApp = "application/vnd.vmware.vcloud.vApp+xml";
inline constexpr const char* kMimeDisk = "application/vnd.vmware.vcloud.disk+xml";
inline constexpr const char* kMimeDiskCreateParams =
    "application/vnd.vmware.vcloud.diskCreateParams+xml";
inline constexpr const char* kMimeVms = "application/vnd.vmware.vcloud.vms+xml";
// One type for both directions: a machine's attach and detach links differ in their rel, not in
// their type, so a lookup has to pass the right rel.
inline constexpr const char* kMimeDiskAttachOrDetachParams =
    "application/vnd.vmware.vcloud.diskAttachOrDetachParams+xml";
inline constexpr const char* kMimeVM = "application/vnd.vmware.vcloud.vm+xml";
inline constexpr const char* kMimeUndeployVAppParams =
    "application/vnd.vmware.vcloud.undeployVAppParams+xml";

// Constness stops at the pointer: through a const record, or a copy of it, the child itself can
// still be modified, and every holder of that child sees the change. To edit a child privately,
// clone it first and put the clone in place.
template <class T>
using Ptr = std::shared_ptr<T>;
using lib::xmlrec::Unmodelled;

// A Reference with a Rel added. HREF is what gets followed; Rel and Type together say which
// operation or related object it leads to, which is why the lookups take both.
struct Link {
  std::string HREF, ID, Type, Name, Rel;
  Unmodelled Extra;
};

using LinkPredicate = std::function<bool(const Link*)>;
// Type and rel equal, exactly; an empty rel stands for "down".
LinkPredicate ByTypeAndRel(std::string type, std::string rel);
// The strings are taken by value so that the returned predicate can own them and outlive the
// caller's arguments. All three parameters have the same type, so the compiler does not notice
// swapped arguments; the name comes first.
LinkPredicate ByNameTypeAndRel(std::string name, std::string type, std::string rel);

// Links in document order; lookups return the first match (null: none).
struct LinkList : std::vector<Ptr<Link>> {
  // The result shares ownership with the list: it stays valid after the list is gone, and editing
  // it edits the list's own entry. An empty std::function throws std::bad_function_call as soon as
  // it is invoked.
  Ptr<Link> Find(const LinkPredicate& pred) const;
  // Returns null when nothing matches, so test the result before reading its HREF; URLForType
  // suits callers that need the address and want the miss reported as an error.
  Ptr<Link> ForType(std::string_view type, std::string_view rel) const;
  Ptr<Link> ForName(std::string_view name, std::string_view type, std::string_view rel) const;
  // The parsed href of the link: "cannot find link: type=%s, rel=%s" (rel as passed) or the
  // wrapped "cannot parse url: %s"; both carry the call stack.
  Result<lib::url::Url> URLForType(std::string_view type, std::string_view rel) const;
  // Use this form where several links share a type and rel, as with an organisation that has one
  // "down" link per VDC; URLForType would settle for the first of them.
  Result<lib::url::Url> URLForName(std::string_view name, std::string_view type,
                                   std::string_view rel) const;
};

struct Reference {
  std::string HREF, ID, Type, Name;
  Unmodelled Extra;
};

using ReferencePredicate = std::function<bool(const Reference*)>;

// Public inheritance from std::vector lets callers iterate and append as usual. The base has no
// virtual destructor, so a list must not be deleted through a pointer to std::vector.
struct ReferenceList : std::vector<Ptr<Reference>> {
  Ptr<Reference> Find(const ReferencePredicate& pred) const;
  Ptr<Reference> ForName(std::string_view name) const;
};

// The body of every API error and a child of a task.
struct Error {
  std::string Message;
  // The only numeric code of the three; the minor and vendor codes below are text. A fresh record
  // holds 0, so 0 can also mean that no code was read.
  int64_t MajorErrorCode = 0;
  // Text() leaves out these three. Code that branches on the minor code, or wants the server's
  // stack trace in a log, has to read the fields itself. With MajorErrorCode 404 and Message
  // "gone", Text() gives just "API Error: 404: gone".
  std::string MinorErrorCode, VendorSpecificErrorCode, StackTrace;
  // "API Error: %d: %s" with MajorErrorCode and Message.
  std::string Text() const;
  Unmodelled Extra;
};

// Declared ahead because tasks nest: a Task points to a TasksInProgress, which in turn lists
// Tasks. A shared pointer may name an incomplete type, so this is enough. Never hang a task below
// itself, since such a cycle of shared pointers would never be freed.
struct TasksInProgress;

// Most changes in this API are answered with a task, which the client fetches again by HREF until
// Status, a text, reaches a final value. A finished task need not be a successful one, so look at
// Status and Error before going on.
struct Task {
  std::string HREF, Type, ID, OperationKey, Name, Status, Operation, OperationName,
      ServiceNamespace, StartTime, EndTime, ExpiryTime;
  bool CancelRequested = false;
  // The type is written as types::Link because the member takes over the name Link inside this
  // struct. The same qualification recurs wherever a field is named after its record.
  Ptr<types::Link> Link;  // the task's action link; repeated "Link" elements merge into it
  std::string Description;
  Ptr<TasksInProgress> Tasks;
  Ptr<Reference> Owner;
  // Null when the task reported no error. Within this namespace the bare name Error means this API
  // record, while FromXml returns tolvo::Error, a different type, so spell out which one is meant.
  Ptr<types::Error> Error;
  Ptr<Reference> User;
  Ptr<Reference> Organization;
  int64_t Progress = 0;
  std::string Details;
  Unmodelled Extra;
};

// Records hold this by pointer, so there are two ways to have no tasks: a null pointer, when the
// element was absent, and an empty vector. Check both before concluding that an object is idle.
struct TasksInProgress {
  std::vector<Ptr<types::Task>> Task;
  Unmodelled Extra;
};

struct VCloudExtension {
  bool Required = false;
  Unmodelled Extra;
};

struct Org {
  std::string HREF, Type, ID, OperationKey, Name, Description, FullName;
  bool IsEnabled = false;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  Unmodelled Extra;
};

struct CatalogsList {
  ReferenceList Catalog;  // "CatalogReference" elements
  Unmodelled Extra;
};

struct AdminOrg {
  // Xmlns fields start out empty. Code that builds a request body sets them itself, for instance
  // to kXmlnsVCloud, so that the server can recognise the element.
  std::string Xmlns, HREF, Type, ID, OperationKey, Name, Description, FullName;
  bool IsEnabled = false;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  // Go through Catalogs, which may be null, to its Catalog list; that is a ReferenceList, so
  // ForName finds a catalog by its name. Each entry is only a reference, and the catalog itself
  // has to be fetched by HREF.
  Ptr<CatalogsList> Catalogs;
  Unmodelled Extra;
};

// The versions document and the login answer.
struct VersionInfo {
  std::string Version, LoginUrl;
  Unmodelled Extra;
};
struct SupportedVersions {
  // A server that announces several versions still yields a single record here, so this field
  // cannot be used to list them or choose among them.
  Ptr<types::VersionInfo> VersionInfo;  // repeated "VersionInfo" elements merge
  Unmodelled Extra;
};
struct Session {
  // The starting point for navigation after login: the link to the organisation is looked up by
  // type and rel, for example ForType(kMimeOrg, "down").
  LinkList Link;
  Unmodelled Extra;
};

// Virtual hardware, read unprefixed and sent back prefixed (ConvertToOVF): both forms have the
// same fields; only their XML names (schemas.h) differ.
enum class HardwareForm { kRead, kOVF };

// The form is a template argument, so the two forms are unrelated types: an unprefixed section
// cannot be assigned where a prefixed one is expected, and each form can have its own XML names. A
// field added to one of these templates appears in both forms and needs a name in both.
template <HardwareForm F>
struct HardwareConnection {
  std::string IPAddress;
  bool PrimaryConnection = false;
  std::string IpAddressingMode, NetworkName;
  lib::xmlrec::Unmodelled Extra;
};
template <HardwareForm F>
struct HardwareHostResource {
  int64_t BusType = 0;
  std::string BusSubType;
  int64_t Capacity = 0;
  std::string StorageProfile;
  bool OverrideVmDefault = false;
  std::string Disk;  // the href of the independent disk this item is, if it is one
  lib::xmlrec::Unmodelled Extra;
};
template <HardwareForm F>
struct HardwareItem {
  // ResourceType decides how the rest of the item is to be read: a processor, a memory block, a
  // disk and a network card all share this one struct and use different fields of it.
  int64_t ResourceType = 0;
  std::string ResourceSubType, ElementName, Description;
  // Unique within a section, because disk items point at their controller through this number.
  // When adding an item choose an unused value, and when removing a controller deal with the items
  // whose Parent names it.
  int64_t InstanceID = 0;
  std::optional<int64_t> Parent;  // the InstanceID of the controller a disk item is on
  bool AutomaticAllocation = false;
  std::string Address;
  // Optional because unit 0 is a real position: with a plain integer, a disk in the first slot
  // could not be told from an item that has no position at all.
  std::optional<int64_t> AddressOnParent;  // the unit number on its controller, when given
  // The unit in which the quantity is counted, as a text formula. With "byte * 2^20" and a
  // VirtualQuantity of 2048 the item stands for 2 GiB, so the number alone says nothing.
  std::string AllocationUnits;
  // CoresPerSocket divides a processor item's VirtualQuantity rather than multiplying it: 8
  // virtual processors with 4 cores per socket make 2 sockets. Keep the quantity a multiple of it
  // when changing either.
  int64_t Reservation = 0, VirtualQuantity = 0, Weight = 0, CoresPerSocket = 0;
  std::vector<Ptr<HardwareConnection<F>>> Connection;
  std::vector<Ptr<HardwareHostResource<F>>> HostResource;
  LinkList Link;                  // read form only: the prefixed form has no links
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
template <HardwareForm F>
struct HardwareSection {
  // These strings hold the namespace declarations of the section. A prefix such as "rasd:" means
  // something only if it is declared on the element or on an ancestor, so a prefixed section sent
  // on its own needs them filled in.
  std::string Xmlns, Vcloud, Ovf, Rasd, Vmw, Vssd, Xsi, Info, HREF, Type;
  std::vector<Ptr<HardwareItem<F>>> Item;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
  // A new prefixed section with the same values (item links dropped); this one is unchanged.
  // Defined for the read form only (VirtualHardwareSection).
  Ptr<HardwareSection<HardwareForm::kOVF>> ConvertToOVF() const;
};

using VirtualHardwareConnection = HardwareConnection<HardwareForm::kRead>;
using VirtualHardwareHostResource = HardwareHostResource<HardwareForm::kRead>;
using VirtualHardwareItem = HardwareItem<HardwareForm::kRead>;
using VirtualHardwareSection = HardwareSection<HardwareForm::kRead>;
using OVFVirtualHardwareConnection = HardwareConnection<HardwareForm::kOVF>;
using OVFVirtualHardwareHostResource = HardwareHostResource<HardwareForm::kOVF>;
using OVFVirtualHardwareItem = HardwareItem<HardwareForm::kOVF>;
using OVFVirtualHardwareSection = HardwareSection<HardwareForm::kOVF>;
// The specialisation must be declared before any call would instantiate the member. The prefixed
// form has no such specialisation, so converting a section that is already converted compiles but
// finds no definition here.
template <>
Ptr<OVFVirtualHardwareSection> VirtualHardwareSection::ConvertToOVF() const;

// Names of the numeric "status" of vApps and VMs (-1 to 19) and of VDCs (-1 to 3); "" for
// any other number.
std::string_view VAppStatusText(int64_t status);
// The number ranges of the two functions overlap from -1 to 3, so calling the wrong one gives a
// plausible but false name instead of an empty one. Test for an empty result before showing it to
// a user.
std::string_view VdcStatusText(int64_t status);

// Catalogs, items and media.
struct Owner {
  std::string HREF, Type;
  LinkList Link;
  Ptr<Reference> User;
  Unmodelled Extra;
};
struct CatalogItems {
  ReferenceList CatalogItem;
  Unmodelled Extra;
};
struct Catalog {
  std::string HREF, Type, ID, OperationKey, Name;
  // A list of containers, not of items: each entry holds its own ReferenceList, so finding an item
  // takes an outer loop over the containers and a ForName in each.
  std::vector<Ptr<types::CatalogItems>> CatalogItems;
  std::string DateCreated, Description;
  bool IsPublished = false;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<TasksInProgress> Tasks;
  int64_t VersionNumber = 0;
  Unmodelled Extra;
};
struct Entity {
  std::string HREF, Type, ID, OperationKey, Name, Description;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  Unmodelled Extra;
};
// An item is only the catalog's entry for something else. Entity, null when absent, names the vApp
// template or medium behind it; follow Entity->HREF to get the object, and use Entity->Type to
// tell which kind it is.
struct CatalogItem {
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Size = 0;
  std::string DateCreated, Description;
  Ptr<types::Entity> Entity;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  int64_t VersionNumber = 0;
  Unmodelled Extra;
};
struct File {
  std::string HREF, Type, ID, OperationKey, Name;
  // Together these give the progress of an upload: a Size of 1000 with 250 BytesTransferred is 25
  // percent done. Size may be 0, so guard the division.
  int64_t Size = 0, BytesTransferred = 0;
  std::string Checksum, Description;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  Unmodelled Extra;
};
struct FilesList {
  std::vector<Ptr<types::File>> File;
  Unmodelled Extra;
};
struct Media {
  std::string Xmlns, HREF, Type, ID, OperationKey, Name;
  // Numeric, unlike the text Status of the query records and of a VDC.
  int64_t Status = 0;
  std::string ImageType;
  int64_t Size = 0;
  std::string Description;
  Ptr<FilesList> Files;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<TasksInProgress> Tasks;
  Ptr<Reference> VdcStorageProfile;
  Unmodelled Extra;
};

// Administrative catalogs.
struct PublishExternalCatalogParams {
  bool IsCachedEnabled = false, IsPublishedExternally = false;
  // Masking goes by element name (kSecretElements) and happens only when the record is encoded
  // with options from Loggable. An ordinary ToXml call writes the password as it is, as the server
  // needs it, and so does printing this member directly.
  std::string Password;  // secret
  bool PreserveIdentityInfoFlag = false;
  std::string CatalogPublishedUrl;
  Unmodelled Extra;
};
struct ExternalCatalogSubscription {
  bool ExpectedSslThumbprint = false, LocalCopy = false;
  std::string Password;  // secret
  bool SubscribeToExternalFeeds = false;
  std::string Location;
  Unmodelled Extra;
};
struct CatalogStorageProfiles {
  std::vector<Ptr<Reference>> VdcStorageProfile;
  Unmodelled Extra;
};
struct AdminCatalog {
  std::string Xmlns, HREF, Type, ID, OperationKey, Name;
  // The same two levels as in Catalog: containers first, then the references inside each of them.
  std::vector<Ptr<types::CatalogItems>> CatalogItems;
  std::string DateCreated;
  // Copies of the catalog share this child. Setting a password or a flag through one copy changes
  // it for all of them, so give the copy a new child before editing it.
  Ptr<types::PublishExternalCatalogParams> PublishExternalCatalogParams;
  Ptr<types::CatalogStorageProfiles> CatalogStorageProfiles;
  Ptr<types::ExternalCatalogSubscription> ExternalCatalogSubscription;
  std::string Description;
  bool IsPublished = false;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<TasksInProgress> Tasks;
  int64_t VersionNumber = 0;
  Unmodelled Extra;
};

// Query result pages and their record kinds (attributes only).
struct QueryResultEdgeGatewayRecordType {
  // Unlike the other records, the query kinds and pages have no Extra member, so content that is
  // not modelled has nowhere to be kept. Treat them as read-only results and fetch the object by
  // HREF before changing it.
  std::string HREF, Type, Name, Vdc;
  int64_t NumberOfExtNetworks = 0, NumberOfOrgNetworks = 0;
  bool IsBusy = false;
  std::string GatewayStatus, HaStatus;
};
struct QueryResultVMRecordType {
  std::string HREF, Name;
  bool Deployed = false;
  // Text here, whereas VM::Status holds a number for the same machine; the two cannot be compared
  // directly.
  std::string Status;
  bool Busy = false, Deleted = false, MaintenanceMode = false, Published = false,
       VAppTemplate = false, VdcEnabled = false;
  // The machine's place in the hierarchy, given in the row itself, so the owning vApp can be found
  // without first fetching the machine.
  std::string VdcHREF, VAppParentHREF, VAppParentName;
  int64_t HardwareVersion = 0, HighestSupportedVersion = 0;
  std::string VmToolsVersion, GuestOS;
  int64_t MemoryMB = 0, Cpus = 0;
  std::string StorageProfileName, NetworkName, TaskHREF, TaskStatusName, TaskDetails, TaskStatus;
};
struct QueryResultVAppRecordType {
  std::string HREF, Name, CreationDate;
  bool Busy = false, Deployed = false, Enabled = false, Expired = false, MaintenanceMode = false,
       Public = false;
  std::string OwnerName, Status, VdcHREF, VdcName;
  // The units differ within one row: storage is in KB and memory in MB. A StorageKB of 1048576 is
  // 1024 MB. The two CPU allocation fields are separate attributes, and setting one does not
  // update the other.
  int64_t NumberOfVMs = 0, NumberOfCPUs = 0, CpuAllocationMhz = 0, CpuAllocationInMhz = 0,
          StorageKB = 0, MemoryAllocationMB = 0;
  bool AutoDeleteNotified = false, AutoUndeployNotified = false, VdcEnabled = false,
       HonorBootOrder = false;
  int64_t HighestSupportedVersion = 0, LowestHardwareVersion = 0;
  std::string TaskHREF, TaskStatusName, TaskStatus, TaskDetails;
};
struct QueryResultOrgVdcRecordType {
  std::string HREF, Name, OrgName;
  // The unit is part of each name here, and storage is in MB, not in KB as in the vApp rows;
  // convert before adding up figures from both kinds of row.
  int64_t CpuAllocationMhz = 0, CpuLimitMhz = 0, CpuUsedMhz = 0, CpuOverheadMhz = 0,
          MemoryAllocationMB = 0, MemoryLimitMB = 0, MemoryUsedMB = 0, MemoryOverheadMB = 0,
          NumberOfDatastores = 0, NumberOfDisks = 0, NumberOfMedia = 0, NumberOfStorageProfiles = 0,
          NumberOfVAppTemplates = 0, NumberOfVApps = 0, StorageAllocationMB = 0, StorageLimitMB = 0,
          StorageUsedMB = 0, StorageOverheadMB = 0;
  std::string PvdcHardwareVersion, Task, TaskStatusName, TaskStatus, TaskDetails, AllocationModel,
      NetworkPool, Status;
  bool IsBusy = false, IsEnabled = false, IsSystemVdc = false;
};
struct QueryResultOrgVdcNetworkRecordType {
  std::string HREF, Name, VdcName, Vdc, ConnectedTo, DefaultGateway, Netmask, Dns1, Dns2, DnsSuffix;
  bool IsBusy = false, IsIpScopeInherited = false, IsShared = false;
  int64_t LinkType = 0;
  std::string Task, TaskOperation, TaskStatus, TaskDetails;
};
struct QueryResultCatalogRecordType {
  std::string HREF, Name, OrgName, CreationDate;
  bool IsPublished = false, IsShared = false;
  int64_t NumberOfMedia = 0, NumberOfVAppTemplates = 0;
  std::string Owner, OwnerName;
};
struct QueryResultVAppTemplateRecordType {
  std::string HREF, Name, Org, Vdc, VdcName, CatalogName, CreationDate, Description;
  bool IsBusy = false, IsDeployed = false, IsEnabled = false, IsExpired = false,
       IsGoldMaster = false, IsPublished = false;
  std::string OwnerName, Status, StorageProfileName;
  int64_t NumberOfShadowVMs = 0;
  std::string TaskStatusName;
  bool IsInCatalog = false, IsAutoDeleteNotified = false, IsVdcEnabled = false,
       HonorBootOrder = false;
  int64_t NumberOfVMs = 0, CpuAllocationInMhz = 0, NumberOfCpus = 0, CpuAllocationMhz = 0;
  std::string Task;
  int64_t MemoryAllocationMB = 0, StorageKB = 0;
  std::string TaskStatus;
  bool IsAutoUndeployNotified = false;
  std::string TaskDetails;
};
struct QueryResultOrgVdcStorageProfileRecordType {
  std::string HREF, Name, VdcHREF, VdcName;
  bool IsDefaultStorageProfile = false, IsEnabled = false, IsVdcBusy = false;
  // In this API a storage limit of 0 stands for no limit. Computing the free space as limit minus
  // used therefore needs that case first: with limit 0 and 500 used it would give -500.
  int64_t NumberOfConditions = 0, StorageUsedMB = 0, StorageLimitMB = 0;
};
struct QueryResultRecordsType {
  std::string HREF, Type, Name;
  // Total counts the matches over all pages, while the vectors hold this page only. With a Total
  // of 53 and a PageSize of 25 there are 3 pages, the last with 3 records. PageSize is 0 in a
  // fresh record, so check it before dividing.
  int64_t Page = 0, PageSize = 0;
  double Total = 0;
  LinkList Link;
  // One vector for each record kind. A query asks for one type, so normally one vector is filled
  // and the others stay empty; an empty vector may just mean that the wrong one is being read.
  std::vector<Ptr<QueryResultEdgeGatewayRecordType>> EdgeGatewayRecord;
  std::vector<Ptr<QueryResultVMRecordType>> VMRecord;
  std::vector<Ptr<QueryResultVAppRecordType>> VAppRecord;
  std::vector<Ptr<QueryResultOrgVdcRecordType>> OrgVdcRecord;
  std::vector<Ptr<QueryResultOrgVdcNetworkRecordType>> OrgVdcNetworkRecord;
  std::vector<Ptr<QueryResultCatalogRecordType>> CatalogRecord;
  std::vector<Ptr<QueryResultVAppTemplateRecordType>> VAppTemplateRecord;
  std::vector<Ptr<QueryResultOrgVdcStorageProfileRecordType>> OrgVdcStorageProfileRecord;
};
struct QueryResultEdgeGatewayRecordsType {
  std::string HREF, Type, Name;
  int64_t Page = 0, PageSize = 0;
  double Total = 0;
  LinkList Link;
  // The sole record kind of this page, otherwise built like QueryResultRecordsType; the entries
  // have the same type, so code that handles one record works with both.
  std::vector<Ptr<QueryResultEdgeGatewayRecordType>> EdgeGatewayRecord;
};

// Virtual data centres.
struct CapacityWithUsage {
  int64_t Allocated = 0, Limit = 0, Overhead = 0, Reserved = 0;
  // Needed to read the figures around it, because the same struct serves for CPU, counted in
  // frequency, and for memory, counted in size. Compare two capacities only when their units
  // agree.
  std::string Units;
  int64_t Used = 0;
  Unmodelled Extra;
};
struct ComputeCapacity {
  Ptr<CapacityWithUsage> CPU, Memory;
  Unmodelled Extra;
};
// One object of a VDC; Type is its media type (vApp, disk, ...).
struct ResourceReference {
  std::string HREF, ID, Type, Name, Status;
  Unmodelled Extra;
};
struct ResourceEntities {
  std::vector<Ptr<types::ResourceReference>> ResourceEntity;
  Unmodelled Extra;
};
struct AvailableNetworks {
  ReferenceList Network;
  Unmodelled Extra;
};
struct SupportedHardwareVersions {
  // Version names as text, such as "vmx-09". They are reached through Vdc::Capabilities, a vector
  // whose entries each have a SupportedHardwareVersions pointer that may be null.
  std::vector<std::string> SupportedHardwareVersion;
  Unmodelled Extra;
};
struct Capabilities {
  Ptr<types::SupportedHardwareVersions> SupportedHardwareVersions;
  Unmodelled Extra;
};
struct VdcStorageProfiles {
  // A ReferenceList, so a profile is found with ForName within one container. Vdc holds a vector
  // of these containers, and each has to be tried.
  ReferenceList VdcStorageProfile;
  Unmodelled Extra;
};
struct Vdc {
  std::string HREF, Type, ID, OperationKey, Name;
  std::string Status;  // text here, unlike the numeric status of vApps and VMs
  std::string AllocationModel;
  std::vector<Ptr<types::AvailableNetworks>> AvailableNetworks;
  std::vector<Ptr<types::Capabilities>> Capabilities;
  std::vector<Ptr<types::ComputeCapacity>> ComputeCapacity;
  std::string Description;
  bool IsEnabled = false;
  LinkList Link;
  // Quotas start at 0 in a fresh record, so a quota the server left out reads the same as an
  // explicit 0.
  int64_t NetworkQuota = 0, NicQuota = 0;
  // To find a vApp or disk in the VDC, loop over these containers and, inside each, over
  // ResourceEntity, comparing both Type and Name: objects of different kinds may share a name.
  std::vector<Ptr<types::ResourceEntities>> ResourceEntities;
  Ptr<TasksInProgress> Tasks;
  int64_t UsedNetworkCount = 0;
  std::vector<Ptr<types::VdcStorageProfiles>> VdcStorageProfiles;
  int64_t VMQuota = 0;
  Unmodelled Extra;
};

// Independent disks.
struct Disk {
  // Spelled Id here, whereas the other records spell the field ID; code that treats records
  // uniformly must allow for this.
  std::string Xmlns, HREF, Type, Id, OperationKey, Name;
  // Size is in bytes and needs the 64-bit type: a disk of 4 GiB is 4294967296, one more than 32
  // unsigned bits can hold.
  int64_t Status = 0, Size = 0;
  std::optional<int64_t> Iops;  // written only when present
  std::string BusType, BusSubType, Description;
  Ptr<FilesList> Files;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<Reference> StorageProfile;
  Ptr<TasksInProgress> Tasks;
  Ptr<types::VCloudExtension> VCloudExtension;
  Unmodelled Extra;
};
struct DiskCreateParams {
  std::string Xmlns;
  Ptr<types::Disk> Disk;
  // Asks for the new disk to be placed close to the referenced machine. Null leaves the placement
  // to the server.
  Ptr<Reference> Locality;
  Ptr<types::VCloudExtension> VCloudExtension;
  Unmodelled Extra;
};
struct DiskAttachOrDetachParams {
  std::string Xmlns;
  // Bus 0 and unit 0 are real positions, so both numbers are optional. Leaving them empty lets the
  // server pick the slot, while setting 0 asks for that very slot.
  std::optional<int64_t> BusNumber;
  Ptr<Reference> Disk;
  std::optional<int64_t> UnitNumber;
  Ptr<types::VCloudExtension> VCloudExtension;
  Unmodelled Extra;
};
// The machines a disk is attached to; repeated "VmReference" elements merge into the one.
struct Vms {
  std::string Xmlns, Type, HREF;
  // Null when no machine reference was read, which is how a detached disk shows up; test it before
  // reading HREF.
  Ptr<Reference> VmReference;
  Unmodelled Extra;
};

// Virtual machines and their sections.
struct NetworkConnection {
  std::string Network;  // the network's name; always written
  int64_t NetworkConnectionIndex = 0;
  bool NeedsCustomization = false;
  std::string IPAddress, ExternalIPAddress;
  // False in a fresh record, so a connection added by code describes a disconnected card until
  // this is set.
  bool IsConnected = false;
  // The allocation mode decides whether IPAddress matters: in "MANUAL" mode the caller supplies
  // the address, while with "POOL" or "DHCP" it is assigned elsewhere.
  std::string MACAddress, IPAddressAllocationMode, NetworkAdapterType;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct NetworkConnectionSection {
  std::string Xmlns, Ovf, HREF, Type, Info;
  // Refers to the NetworkConnectionIndex of an entry, not to its position in the vector. With
  // entries numbered 0 and 2, a primary index of 2 means the second entry. Removing the primary
  // connection means choosing a new value here.
  int64_t PrimaryNetworkConnectionIndex = 0;
  std::vector<Ptr<types::NetworkConnection>> NetworkConnection;
  Ptr<types::Link> Link;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct GuestCustomizationSection {
  std::string Ovf, Xsi, Xmlns, HREF, Type, Info;
  // ChangeSid and the domain and password settings below take effect as part of guest
  // customisation, so they matter only while Enabled is true.
  bool Enabled = false, ChangeSid = false;
  std::string VirtualMachineID;
  bool JoinDomainEnabled = false, UseOrgSettings = false;
  std::string DomainName, DomainUserName;
  std::string DomainUserPassword;  // secret
  std::string MachineObjectOU;
  // With AdminPasswordAuto the platform generates the password, so an AdminPassword of one's own
  // goes with Auto set to false. Change these fields together.
  bool AdminPasswordEnabled = false, AdminPasswordAuto = false;
  std::string AdminPassword;  // secret
  bool AdminAutoLogonEnabled = false;
  int64_t AdminAutoLogonCount = 0;
  bool ResetPasswordRequired = false;
  std::string CustomizationScript, ComputerName;
  LinkList Link;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct SnapshotItem {
  std::string Created;
  bool PoweredOn = false;
  int64_t Size = 0;
  Unmodelled Extra;
};
struct SnapshotSection {
  std::string Ovf, Info, HREF, Type;
  std::vector<Ptr<SnapshotItem>> Snapshot;
  Unmodelled Extra;
};
struct Value {
  std::string Val;  // "value"
  Unmodelled Extra;
};
struct Property {
  std::string Key, Label, Description, DefaultValue;
  // Null means that no value was given, which differs from a Value whose Val is empty. In OVF the
  // DefaultValue applies only when no value has been set.
  Ptr<types::Value> Value;
  std::string Type;
  bool UserConfigurable = false;
  Unmodelled Extra;
};
struct ProductSection {
  std::string Info;
  std::vector<Ptr<types::Property>> Property;
  Unmodelled Extra;
};
struct VMCapabilities {
  std::string HREF, Type;
  LinkList Link;
  // Both flags are false in a fresh record. To switch one on, start from the section that was
  // read, or the request may describe the other as off.
  bool MemoryHotAddEnabled = false, CPUHotAddEnabled = false;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct BootOptions {
  int64_t BootDelay = 0;
  bool EnterBIOSSetup = false;
  Ptr<types::Link> Link;  // written as "vcloud:Link", never read
  Unmodelled Extra;
};
struct UndeployVAppParams {
  // The action says what happens to running machines, for example "powerOff" to cut the power or
  // "shutdown" to ask the guest systems to stop. The choice decides whether guests can close their
  // files.
  std::string Xmlns, UndeployPowerAction;
  Unmodelled Extra;
};
struct VM {
  std::string Vcloud, Ovf, Xsi, Xmlns, Rasd, Vmw, Vssd;  // namespace declarations, written only
  std::string HREF, Type, ID, OperationKey, Name;
  // VAppStatusText turns this number into a name. It is the state of the machine, whereas Deployed
  // below says whether it is deployed; a deployed machine need not be running.
  int64_t Status = 0;
  bool Deployed = false, NeedsCustomization = false, NestedHypervisorEnabled = false;
  LinkList Link;
  std::string Description;
  Ptr<TasksInProgress> Tasks;
  Ptr<FilesList> Files;  // "FilesList" here
  Ptr<Reference> VAppParent;
  // The hardware as read. To change it, edit the items, call ConvertToOVF and put the result into
  // the field below for encoding. Copies of the VM share this section, so edits made here show in
  // all of them.
  Ptr<types::VirtualHardwareSection> VirtualHardwareSection;
  Ptr<types::OVFVirtualHardwareSection>
      OVFVirtualHardwareSection;  // only while a reconfiguration is encoded
  Ptr<types::NetworkConnectionSection> NetworkConnectionSection;
  Ptr<types::GuestCustomizationSection> GuestCustomizationSection;
  Ptr<types::SnapshotSection> Snapshots;
  Ptr<types::ProductSection> ProductSection;  // "ovf:ProductSection": written only
  std::string DateCreated, VAppScopedLocalID;
  Ptr<types::VMCapabilities> VMCapabilities;
  Ptr<Reference> StorageProfile;
  Ptr<types::BootOptions> BootOptions;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};

// Edge gateways and their services, and organisation VDC networks. These records are read,
// edited and posted back whole, so each keeps what it does not model (Extra) in place; where a
// gateway may report an element more than once that the API's tables give as a single value
// (the IPsec endpoint, the load balancer's pools, members, service ports and virtual servers,
// static routes, allocated addresses, sub-allocations), the record holds a list, so a
// section posted back as read loses nothing.

struct IPRange {
  // Both ends belong to the range: from .10 to .12 there are three addresses. A single address is
  // written with the two ends equal.
  std::string StartAddress, EndAddress;
  Unmodelled Extra;
};
struct IPRanges {
  std::vector<Ptr<types::IPRange>> IPRange;
  Unmodelled Extra;
};
struct SubnetParticipation {
  // IPAddress is the edge gateway's own address in the subnet that Gateway and Netmask describe,
  // and IPRanges lists further addresses it may use there, for instance for NAT rules.
  std::string Gateway, IPAddress;
  Ptr<types::IPRanges> IPRanges;
  std::string Netmask;
  Unmodelled Extra;
};
struct GatewayInterface {
  std::string Name, DisplayName;
  // NAT rules and virtual servers name the network they act on by a Reference like this one. For
  // rules that face outwards, look for the interface whose InterfaceType is "uplink" and use its
  // Network.
  Ptr<Reference> Network;
  std::string InterfaceType;  // "uplink" for the external side
  Ptr<types::SubnetParticipation> SubnetParticipation;
  bool ApplyRateLimit = false;
  // These limits count only while ApplyRateLimit is true, so a 0 here does not by itself mean
  // blocked traffic.
  double InRateLimit = 0, OutRateLimit = 0;
  bool UseForDefaultRoute = false;
  Unmodelled Extra;
};
struct GatewayInterfaces {
  std::vector<Ptr<types::GatewayInterface>> GatewayInterface;
  Unmodelled Extra;
};

// DHCP.
struct DhcpPoolService {
  bool IsEnabled = false;
  // Ties the pool to one of the networks behind the gateway. LowIPAddress and HighIPAddress must
  // lie in that network's subnet and should not overlap addresses handed out in another way.
  Ptr<Reference> Network;
  int64_t DefaultLeaseTime = 0, MaxLeaseTime = 0;
  std::string LowIPAddress, HighIPAddress;
  Unmodelled Extra;
};
struct GatewayDhcpService {
  // The switch for the whole service. Each pool has its own IsEnabled as well, so a pool serves
  // leases only when both are true.
  bool IsEnabled = false;
  std::vector<Ptr<DhcpPoolService>> Pool;
  Unmodelled Extra;
};

// NAT: a rule carries one of five bodies; gateways use GatewayNatRule.
struct GatewayNatRule {
  std::string Xmlns;
  Ptr<Reference> Interface;
  // Which side is which depends on NatRule::RuleType. For "DNAT" the original address is the one
  // outside and the translated one is inside: with OriginalPort "8080" and TranslatedPort "80", a
  // connection to 8080 reaches port 80 of the inner machine. For "SNAT" the original address is
  // the inner one.
  std::string OriginalIP, OriginalPort, TranslatedIP, TranslatedPort;  // ports: a number or "any"
  std::string Protocol, IcmpSubType;
  Unmodelled Extra;
};
struct NatOneToOneBasicRule {
  std::string Xmlns, MappingMode, ExternalIPAddress, InternalIPAddress;
  Unmodelled Extra;
};
struct NatOneToOneVMRule {
  std::string Xmlns, MappingMode, ExternalIPAddress, VAppScopedVMID;
  int64_t VMNicID = 0;
  Unmodelled Extra;
};
struct NatPortForwardingRule {
  std::string ExternalIPAddress;
  // A number here, whereas GatewayNatRule holds ports as text, so "any" cannot be expressed in
  // this body.
  int64_t ExternalPort = 0;
  std::string InternalIPAddress;
  int64_t InternalPort = 0;
  std::string Protocol;
  Unmodelled Extra;
};
struct NatVMRule {
  std::string ExternalIPAddress;
  int64_t ExternalPort = 0;
  // Names the inner machine by its identifier within the vApp and, below, by the number of its
  // network card; the port-forwarding rule above names it by address instead.
  std::string VAppScopedVMID;
  int64_t VMNicID = 0, InternalPort = 0;
  std::string Protocol;
  Unmodelled Extra;
};
struct NatRule {
  std::string Xmlns, Description, RuleType;  // RuleType: "SNAT" or "DNAT"
  bool IsEnabled = false;
  std::string ID;
  // The struct does not enforce that only one body is present. Set the pointer that fits and leave
  // the other four null; when reading, test each before use.
  Ptr<types::GatewayNatRule> GatewayNatRule;
  Ptr<NatOneToOneBasicRule> OneToOneBasicRule;
  Ptr<NatOneToOneVMRule> OneToOneVMRule;
  Ptr<NatPortForwardingRule> PortForwardingRule;
  Ptr<NatVMRule> VMRule;
  Unmodelled Extra;
};
struct NatService {
  std::string Xmlns;
  bool IsEnabled = false;
  std::string NatType, Policy;
  // The rules are kept as an ordered list. To add or remove one, edit the list that was read and
  // send all of it, because a list with only the new rule would describe a service without the
  // others.
  std::vector<Ptr<types::NatRule>> NatRule;
  std::string ExternalIP;
  Unmodelled Extra;
};

// Firewall.
struct FirewallRuleProtocols {
  // Any covers the other protocols. All four are false in a fresh record, so a new rule has to
  // select at least one to say what it applies to.
  bool ICMP = false, Any = false, TCP = false, UDP = false;
  Unmodelled Extra;
};
struct VMSelection {
  std::string VAppScopedVMID;
  int64_t VMNicID = 0;
  std::string IPType;
  Unmodelled Extra;
};
struct FirewallRule {
  std::string ID;
  bool IsEnabled = false, MatchOnTranslate = false;
  std::string Description, Policy;  // Policy: "allow" or "drop"
  Ptr<FirewallRuleProtocols> Protocols;
  std::string IcmpSubType;
  // The destination port can be given as a number here or as text in DestinationPortRange, such as
  // "80-90". The source side below mirrors this pair, so keep the two fields of a pair consistent
  // when editing.
  int64_t Port = 0;
  std::string DestinationPortRange, DestinationIP;
  Ptr<VMSelection> DestinationVM;
  int64_t SourcePort = 0;
  std::string SourcePortRange, SourceIP;
  Ptr<VMSelection> SourceVM;
  std::string Direction;
  bool EnableLogging = false;
  Unmodelled Extra;
};
struct FirewallService {
  bool IsEnabled = false;
  // Applies to traffic that no rule matches.
  std::string DefaultAction;
  bool LogDefaultAction = false;
  // Order matters: the first matching rule decides. A rule that allows port 80 has no effect when
  // placed after one that drops everything, so choose the position when inserting and preserve the
  // order when copying.
  std::vector<Ptr<types::FirewallRule>> FirewallRule;
  Unmodelled Extra;
};

// IPsec VPN.
struct GatewayIpsecVpnEndpoint {
  Ptr<Reference> Network;
  // The address under which peers see the gateway. It can differ from the address on its own
  // interface when another device translates between them.
  std::string PublicIP;
  Unmodelled Extra;
};
struct IpsecVpnLocalPeer {
  std::string ID, Name;
  Unmodelled Extra;
};
struct IpsecVpnThirdPartyPeer {
  std::string PeerID;
  Unmodelled Extra;
};
struct IpsecVpnSubnet {
  std::string Name, Gateway, Netmask;
  Unmodelled Extra;
};
struct GatewayIpsecVpnTunnel {
  std::string Name, Description;
  // This and the next field are two ways to describe the far end: an outside device, or a network
  // known to the platform. Either pointer may be null, so test both.
  Ptr<types::IpsecVpnThirdPartyPeer> IpsecVpnThirdPartyPeer;
  Ptr<types::IpsecVpnLocalPeer> IpsecVpnLocalPeer;
  std::string PeerIPAddress, PeerID, LocalIPAddress, LocalID;
  // Local and peer are seen from this gateway, so the far end needs the mirror image: its
  // LocalSubnet is this tunnel's PeerSubnet, and the same goes for the addresses and identifiers.
  std::vector<Ptr<IpsecVpnSubnet>> LocalSubnet, PeerSubnet;
  std::string SharedSecret;  // secret: sent to the server, masked in every diagnostic copy
  // Describes the text in SharedSecret, so the two belong together: putting in a new plain secret
  // while this stays true would label it wrongly.
  bool SharedSecretEncrypted = false;
  std::string EncryptionProtocol;
  int64_t Mtu = 0;
  // IsEnabled is what was asked for, while IsOperational is what the gateway reports. An enabled
  // tunnel can be down, and ErrorDetails is then the place to look.
  bool IsEnabled = false, IsOperational = false;
  std::string ErrorDetails;
  Unmodelled Extra;
};
struct GatewayIpsecVpnService {
  bool IsEnabled = false;
  std::vector<Ptr<GatewayIpsecVpnEndpoint>> Endpoint;
  std::vector<Ptr<GatewayIpsecVpnTunnel>> Tunnel;
  Unmodelled Extra;
};

// Load balancer (ports, weights and health-check values are text).
struct LBPoolHealthCheck {
  // Numbers held as text must be converted before they are compared: as strings, "10" sorts before
  // "9".
  std::string Mode, URI, HealthThreshold, UnhealthThreshold, Interval, Timeout;
  Unmodelled Extra;
};
struct LBPoolServicePort {
  bool IsEnabled = false;
  std::string Protocol, Algorithm, Port, HealthCheckPort;
  std::vector<Ptr<LBPoolHealthCheck>> HealthCheck;
  Unmodelled Extra;
};
struct LBPoolMember {
  std::string IPAddress, Weight;
  // Ports set on a member stand beside those of the pool and let one machine listen elsewhere than
  // the rest. The same struct is used at both levels.
  std::vector<Ptr<LBPoolServicePort>> ServicePort;
  Unmodelled Extra;
};
struct LoadBalancerPool {
  std::string ID, Name, Description;
  std::vector<Ptr<LBPoolServicePort>> ServicePort;
  std::vector<Ptr<LBPoolMember>> Member;
  bool Operational = false;
  std::string ErrorDetails;
  Unmodelled Extra;
};
struct LBPersistence {
  // The cookie fields matter only when Method selects cookies; other methods leave them empty.
  std::string Method, CookieName, CookieMode;
  Unmodelled Extra;
};
struct LBVirtualServerServiceProfile {
  bool IsEnabled = false;
  std::string Protocol, Port;
  Ptr<LBPersistence> Persistence;
  Unmodelled Extra;
};
struct VendorTemplate {
  std::string Name, ID;
  Unmodelled Extra;
};
struct LoadBalancerVirtualServer {
  bool IsEnabled = false;
  std::string Name, Description;
  Ptr<Reference> Interface;
  std::string IPAddress;
  std::vector<Ptr<LBVirtualServerServiceProfile>> ServiceProfile;
  bool Logging = false;
  // The tie to LoadBalancerPool is this text alone, so renaming a pool means updating each virtual
  // server that uses it, and removing one leaves those servers naming a pool that is gone.
  std::string Pool;  // the pool's name
  Ptr<VendorTemplate> LoadBalancerTemplates;
  Unmodelled Extra;
};
struct LoadBalancerService {
  bool IsEnabled = false;
  std::vector<Ptr<LoadBalancerPool>> Pool;
  std::vector<Ptr<LoadBalancerVirtualServer>> VirtualServer;
  Unmodelled Extra;
};

// Static routing.
struct StaticRoute {
  std::string Name, Network, NextHopIP, Interface;
  // The interface as a reference, next to the plain text in Interface above. It may be null, so
  // test it before use.
  Ptr<Reference> GatewayInterface;
  Unmodelled Extra;
};
struct StaticRoutingService {
  bool IsEnabled = false;
  std::vector<Ptr<types::StaticRoute>> StaticRoute;
  Unmodelled Extra;
};

// The services of a gateway ("EdgeGatewayServiceConfiguration") or of a network
// ("ServiceConfig"), written back under the name it was read with.
struct GatewayFeatures {
  // Reading fills this in. When a record is rebuilt or replaced, carry the name over, or a
  // network's "ServiceConfig" and a gateway's configuration can no longer be told apart on
  // writing.
  lib::xmlrec::ElementName XMLName;
  std::string Xmlns;
  // A null service was absent from the document, which differs from a service that is present with
  // IsEnabled false. Test each pointer before reading its rules.
  Ptr<types::FirewallService> FirewallService;
  Ptr<types::NatService> NatService;
  Ptr<types::GatewayDhcpService> GatewayDhcpService;
  Ptr<types::GatewayIpsecVpnService> GatewayIpsecVpnService;
  Ptr<types::LoadBalancerService> LoadBalancerService;
  Ptr<types::StaticRoutingService> StaticRoutingService;
  Unmodelled Extra;
};
// The body of a configure-services request: four services, in the order the API wants.
struct EdgeGatewayServiceConfiguration {
  std::string Xmlns;
  // DHCP comes first here, unlike in GatewayFeatures. The service types are the same, so a body
  // can be built by assigning the pointers; the services are then shared with the gateway record,
  // not copied. Load balancing and static routing have no field, so changes to them do not travel
  // in this body.
  Ptr<types::GatewayDhcpService> GatewayDhcpService;
  Ptr<types::FirewallService> FirewallService;
  Ptr<types::NatService> NatService;
  Ptr<types::GatewayIpsecVpnService> GatewayIpsecVpnService;
  Unmodelled Extra;
};
struct GatewayConfiguration {
  std::string Xmlns;
  bool BackwardCompatibilityMode = false;
  std::string GatewayBackingConfig;
  Ptr<types::GatewayInterfaces> GatewayInterfaces;
  // Despite its name this field is a GatewayFeatures, with all six services, not the request
  // struct of the same name above. Inside this struct the bare name means the member, so the
  // request type has to be written with types::.
  Ptr<GatewayFeatures> EdgeGatewayServiceConfiguration;
  bool HaEnabled = false, UseDefaultRouteForDNSRelay = false;
  Unmodelled Extra;
};
struct EdgeGateway {
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Status = 0;  // a number here, unlike a network's status
  LinkList Link;
  std::string Description;
  // A gateway with a task still running may refuse another change, so callers that alter its
  // services look here first.
  Ptr<TasksInProgress> Tasks;
  // The services lie two pointers down, Configuration and then its
  // EdgeGatewayServiceConfiguration, and either can be null.
  Ptr<GatewayConfiguration> Configuration;
  Unmodelled Extra;
};

// Organisation VDC networks; NetworkConfiguration is also the configuration of a vApp network.
struct IPAddresses {
  std::vector<std::string> IPAddress;
  Unmodelled Extra;
};
struct SubAllocation {
  // The gateway that received the addresses in IPRanges out of the scope's pool; one scope can
  // serve several gateways, each with its own entry.
  Ptr<Reference> EdgeGateway;
  Ptr<types::IPRanges> IPRanges;
  Unmodelled Extra;
};
struct SubAllocations {
  std::string HREF, Type;
  LinkList Link;
  std::vector<Ptr<types::SubAllocation>> SubAllocation;
  Unmodelled Extra;
};
struct IPScope {
  bool IsInherited = false;
  std::string Gateway, Netmask, DNS1, DNS2, DNSSuffix;
  bool IsEnabled = false;
  // The pool from which addresses may be handed out. AllocatedIPAddresses below lists those
  // already in use, so the free ones are the pool less that list and the sub-allocations.
  Ptr<types::IPRanges> IPRanges;
  Ptr<IPAddresses> AllocatedIPAddresses;
  Ptr<types::SubAllocations> SubAllocations;
  Unmodelled Extra;
};
struct IPScopes {
  std::vector<Ptr<types::IPScope>> IPScope;
  Unmodelled Extra;
};
struct DhcpService {
  bool IsEnabled = false;
  int64_t DefaultLeaseTime = 0, MaxLeaseTime = 0;
  // A single range, where a gateway's DHCP service has a list of pools, each bound to a network.
  // The two service types are therefore not interchangeable.
  Ptr<types::IPRange> IPRange;
  std::string RouterIP, SubMask, PrimaryNameServer, SecondaryNameServer, DomainName;
  Unmodelled Extra;
};
struct NetworkFeatures {
  // The network form of DHCP, not GatewayDhcpService, and there is no field for IPsec; the
  // remaining services share their types with GatewayFeatures.
  Ptr<types::DhcpService> DhcpService;
  Ptr<types::FirewallService> FirewallService;
  Ptr<types::NatService> NatService;
  Ptr<types::LoadBalancerService> LoadBalancerService;
  Ptr<types::StaticRoutingService> StaticRoutingService;
  Unmodelled Extra;
};
struct RouterInfo {
  std::string ExternalIp;
  Unmodelled Extra;
};
struct SyslogServerSettings {
  std::string SyslogServerIp1, SyslogServerIp2;
  Unmodelled Extra;
};
struct NetworkConfiguration {
  bool BackwardCompatibilityMode = false;
  Ptr<types::IPScopes> IPScopes;
  Ptr<Reference> ParentNetwork;
  // For a vApp network, "bridged" and "natRouted" connect to ParentNetwork, while "isolated" has
  // no parent and leaves that pointer null. Change the mode and the parent together.
  std::string FenceMode;
  bool RetainNetInfoAcrossDeployments = false;
  Ptr<NetworkFeatures> Features;
  Ptr<types::RouterInfo> RouterInfo;
  Ptr<types::SyslogServerSettings> SyslogServerSettings;
  bool AdvancedNetworkingEnabled = false, SubInterface = false, DistributedInterface = false,
       GuestVlanAllowed = false;
  Unmodelled Extra;
};
struct OrgVDCNetwork {
  std::string Xmlns, HREF, Type, ID, OperationKey, Name;
  std::string Status;  // text here, unlike a gateway's
  Ptr<NetworkConfiguration> Configuration;
  std::string Description;
  // Null for a network that is not routed through an edge gateway, so test it before following the
  // reference.
  Ptr<Reference> EdgeGateway;
  bool IsShared = false;
  LinkList Link;
  Ptr<GatewayFeatures> ServiceConfig;
  Ptr<TasksInProgress> Tasks;
  Unmodelled Extra;
};

// vApps, vApp templates and the requests that build and change them.
struct VAppNetworkConfiguration {
  // Machines refer to the network by this name, through NetworkConnection::Network. Renaming it
  // here without changing the connections leaves them naming a network the vApp does not have.
  std::string Type, NetworkName;
  Ptr<NetworkConfiguration> Configuration;
  std::string Description;
  bool IsDeployed = false;
  Ptr<types::Link> Link;
  Unmodelled Extra;
};
struct NetworkConfigSection {
  std::string Xmlns, Ovf, Info, HREF, Type;
  Ptr<types::Link> Link;
  std::vector<Ptr<VAppNetworkConfiguration>> NetworkConfig;
  Unmodelled Extra;
};
struct VAppChildren {
  // The full machine records, sections included, and not references. Changing one here changes it
  // for every copy of the vApp, because the pointers are shared.
  std::vector<Ptr<types::VM>> VM;  // "Vm" elements, in document order
  Unmodelled Extra;
};
struct VApp {
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Status = 0;
  bool Deployed = false, OvfDescriptorUploaded = false;
  LinkList Link;
  std::string Description;
  Ptr<TasksInProgress> Tasks;
  Ptr<FilesList> Files;  // "Files" here
  Ptr<Reference> VAppParent;
  std::string DateCreated;
  Ptr<types::Owner> Owner;
  bool InMaintenanceMode = false;
  // May be null, as in a vApp without machines; check it before looping over VM.
  Ptr<VAppChildren> Children;
  Ptr<types::ProductSection> ProductSection;
  Ptr<types::NetworkConfigSection> NetworkConfigSection;
  Unmodelled Extra;
};
struct CustomizationSection {
  std::string Info;
  bool GoldMaster = false;
  std::string HREF, Type;
  bool CustomizeOnInstantiate = false;
  LinkList Link;
  Unmodelled Extra;
};
struct DefaultStorageProfileSection {
  std::string StorageProfile;
  Unmodelled Extra;
};
struct LeaseSettingsSection {
  std::string HREF, Type, DeploymentLeaseExpiration;
  // Leases are set in seconds, with 604800 for seven days and 0 for a lease that does not run out.
  // The expiration fields are texts with the resulting moment, so change the seconds, not those.
  int64_t DeploymentLeaseInSeconds = 0;
  Ptr<types::Link> Link;
  std::string StorageLeaseExpiration;
  int64_t StorageLeaseInSeconds = 0;
  Unmodelled Extra;
};
struct VAppTemplateChildren {
  std::vector<Ptr<types::VM>> VM;
  Unmodelled Extra;
};
struct VAppTemplate {
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Status = 0;
  // Compare the text itself: a non-empty string can just as well say "false".
  std::string OvfDescriptorUploaded;  // text here, a boolean on a vApp
  bool GoldMaster = false;
  LinkList Link;
  std::string Description;
  Ptr<TasksInProgress> Tasks;
  Ptr<FilesList> Files;
  Ptr<types::Owner> Owner;
  Ptr<VAppTemplateChildren> Children;
  std::string VAppScopedLocalID, DefaultStorageProfile, DateCreated;
  Ptr<types::NetworkConfigSection> NetworkConfigSection;
  Ptr<types::LeaseSettingsSection> LeaseSettingsSection;
  Ptr<types::CustomizationSection> CustomizationSection;
  Ptr<types::NetworkConnectionSection> NetworkConnectionSection;
  Unmodelled Extra;
};
// A null section asks for nothing, so the server keeps what the source defines. Fill in only the
// sections to be changed.
struct InstantiationParams {
  Ptr<types::CustomizationSection> CustomizationSection;
  Ptr<types::DefaultStorageProfileSection> DefaultStorageProfileSection;
  Ptr<types::GuestCustomizationSection> GuestCustomizationSection;
  Ptr<types::LeaseSettingsSection> LeaseSettingsSection;
  Ptr<types::VirtualHardwareSection> VirtualHardwareSection;
  // The form to send when changing hardware: convert the section that was read with ConvertToOVF
  // and put the result here, leaving the unprefixed field above null so that the hardware is not
  // described twice.
  Ptr<types::OVFVirtualHardwareSection> OVFVirtualHardwareSection;
  Ptr<types::NetworkConfigSection> NetworkConfigSection;
  Ptr<types::NetworkConnectionSection> NetworkConnectionSection;
  Ptr<types::ProductSection> ProductSection;
  Ptr<SnapshotSection> Snapshots;
  Unmodelled Extra;
};
struct VMGeneralParams {
  std::string Name, Description;
  bool NeedsCustomization = false;
  Unmodelled Extra;
};
struct NetworkAssignment {
  // Maps a network name used inside the source to one of the target vApp: with InnerNetwork "lan"
  // and ContainerNetwork "prod", cards that were on "lan" end up on "prod". The target name must
  // exist in the vApp's network configuration.
  std::string InnerNetwork, ContainerNetwork;
  Unmodelled Extra;
};
struct LocalityParams {
  Ptr<Reference> ResourceEntity;
  Unmodelled Extra;
};
struct SourcedCompositionItemParam {
  // False copies the source machine. True removes the source afterwards, which turns the copy into
  // a move, so set it only on purpose.
  bool SourceDelete = false;
  Ptr<Reference> Source;
  Ptr<types::VMGeneralParams> VMGeneralParams;
  std::string VAppScopedLocalID;
  Ptr<types::InstantiationParams> InstantiationParams;
  std::vector<Ptr<types::NetworkAssignment>> NetworkAssignment;
  Ptr<Reference> StorageProfile;
  Ptr<types::LocalityParams> LocalityParams;
  Unmodelled Extra;
};
struct DeleteItem {
  // Names the machine to be removed from the vApp by its href; nothing else about it is needed.
  std::string HREF;
  Unmodelled Extra;
};
struct ComposeVAppParams {
  std::string Ovf, Xsi, Xmlns, Name;
  // All three are false in a fresh record, so the new vApp is neither deployed nor powered on
  // unless the caller asks for it.
  bool Deploy = false, PowerOn = false, LinkedClone = false;
  std::string Description;
  Ptr<Reference> VAppParent;
  Ptr<types::InstantiationParams> InstantiationParams;
  std::vector<Ptr<SourcedCompositionItemParam>> SourcedItem;
  // False until set. Composing from sources that carry licence agreements can be refused without
  // it.
  bool AllEULAsAccepted = false;
  Unmodelled Extra;
};
struct ReComposeVAppParams {
  // More prefixes than in ComposeVAppParams, among them Rasd, Vmw and Vssd, which let prefixed
  // hardware sections be nested in this request.
  std::string Vcloud, Ovf, Xsi, Xmlns, Rasd, Vmw, Vssd, Name;
  bool Deploy = false, PowerOn = false, LinkedClone = false;
  std::string Description;
  Ptr<Reference> VAppParent;
  Ptr<types::InstantiationParams> InstantiationParams;
  std::vector<Ptr<SourcedCompositionItemParam>> SourcedItem;
  bool AllEULAsAccepted = false;
  // One request can add machines through SourcedItem and remove others through this list; machines
  // named in neither stay in the vApp.
  std::vector<Ptr<types::DeleteItem>> DeleteItem;
  Unmodelled Extra;
};
struct InstantiateVAppTemplateParams {
  std::string Ovf, Xsi, Xmlns, Name;
  bool Deploy = false, PowerOn = false, LinkedClone = false;
  std::string Description;
  Ptr<Reference> VAppParent;
  Ptr<types::InstantiationParams> InstantiationParams;
  // The template to instantiate. SourcedItem below is a single entry here, not a list as in the
  // compose requests, so it can adjust one machine of the template.
  Ptr<Reference> Source;
  bool IsSourceDelete = false;
  Ptr<SourcedCompositionItemParam> SourcedItem;
  bool AllEULAsAccepted = false;
  Unmodelled Extra;
};
struct DeployVAppParams {
  std::string Xmlns;
  bool PowerOn = false;
  // In seconds, like the lease fields of LeaseSettingsSection.
  int64_t DeploymentLeaseSeconds = 0;
  bool ForceCustomization = false;
  Unmodelled Extra;
};

// Names of the elements whose text is secret wherever they stand (kept content included).
inline constexpr const char* kSecretElements[] = {"AdminPassword", "DomainUserPassword", "Password",
                                                  "SharedSecret"};
// The options with masking on: a copy written with them may be logged.
lib::xmlrec::WriteOptions Loggable(lib::xmlrec::WriteOptions options);

// Every record type with its own XML form, for instantiation and for tests that run over all.
#define TOLVO_VCLOUD_RECORD_TYPES(X)                                                               \
  X(Link)                                                                                          \
  X(Reference)                                                                                     \
  X(Error) X(Task) X(TasksInProgress) X(VCloudExtension) X(Org) X(CatalogsList) X(AdminOrg) X(     \
      VersionInfo) X(SupportedVersions) X(Session) X(VirtualHardwareConnection)                    \
      X(VirtualHardwareHostResource) X(VirtualHardwareItem) X(VirtualHardwareSection) X(           \
          OVFVirtualHardwareConnection) X(OVFVirtualHardwareHostResource)                          \
          X(OVFVirtualHardwareItem) X(OVFVirtualHardwareSection) X(Owner) X(CatalogItems) X(       \
              Catalog) X(Entity) X(CatalogItem) X(File) X(FilesList) X(Media)                      \
              X(PublishExternalCatalogParams) X(ExternalCatalogSubscription) X(                    \
                  CatalogStorageProfiles) X(AdminCatalog) X(QueryResultEdgeGatewayRecordType)      \
                  X(QueryResultVMRecordType) X(QueryResultVAppRecordType) X(                       \
                      QueryResultOrgVdcRecordType) X(QueryResultOrgVdcNetworkRecordType)           \
                      X(QueryResultCatalogRecordType) X(QueryResultVAppTemplateRecordType) X(      \
                          QueryResultOrgVdcStorageProfileRecordType) X(QueryResultRecordsType)     \
                          X(QueryResultEdgeGatewayRecordsType) X(CapacityWithUsage)                \
                              X(ComputeCapacity) X(ResourceReference) X(ResourceEntities) X(       \
                                  AvailableNetworks) X(SupportedHardwareVersions) X(Capabilities)  \
                                  X(VdcStorageProfiles) X(Vdc) X(Disk) X(DiskCreateParams)         \
                                      X(DiskAttachOrDetachParams) X(Vms) X(NetworkConnection)      \
                                          X(NetworkConnectionSection) X(GuestCustomizationSection) \
                                              X(SnapshotItem) X(SnapshotSection) X(Value)          \
                                                  X(Property) X(ProductSection) X(VMCapabilities)  \
                                                      X(BootOptions) X(UndeployVAppParams) X(VM)   \
                                                          TOLVO_VCLOUD_NETWORK_RECORD_TYPES(X)     \
                                                              TOLVO_VCLOUD_VAPP_RECORD_TYPES(X)
// The list above already uses this macro and the next one. That works because macros are expanded
// where they are used, not where they are defined, but both must exist before the first use of
// TOLVO_VCLOUD_RECORD_TYPES. A new record goes into one list once; a second entry would repeat its
// explicit instantiation.
#define TOLVO_VCLOUD_NETWORK_RECORD_TYPES(X)                                                       \
  X(IPRange)                                                                                       \
  X(IPRanges)                                                                                      \
  X(SubnetParticipation) X(GatewayInterface) X(GatewayInterfaces) X(DhcpPoolService)               \
      X(GatewayDhcpService) X(GatewayNatRule) X(NatOneToOneBasicRule) X(NatOneToOneVMRule)         \
          X(NatPortForwardingRule) X(NatVMRule) X(NatRule) X(NatService) X(FirewallRuleProtocols)  \
              X(VMSelection) X(FirewallRule) X(FirewallService) X(GatewayIpsecVpnEndpoint)         \
                  X(IpsecVpnLocalPeer) X(IpsecVpnThirdPartyPeer) X(IpsecVpnSubnet)                 \
                      X(GatewayIpsecVpnTunnel) X(GatewayIpsecVpnService) X(LBPoolHealthCheck)      \
                          X(LBPoolServicePort) X(LBPoolMember) X(LoadBalancerPool)                 \
                              X(LBPersistence) X(LBVirtualServerServiceProfile) X(VendorTemplate)  \
                                  X(LoadBalancerVirtualServer) X(LoadBalancerService)              \
                                      X(StaticRoute) X(StaticRoutingService) X(GatewayFeatures) X( \
                                          EdgeGatewayServiceConfiguration) X(GatewayConfiguration) \
                                          X(EdgeGateway) X(IPAddresses) X(SubAllocation)           \
                                              X(SubAllocations) X(IPScope) X(IPScopes)             \
                                                  X(DhcpService) X(NetworkFeatures) X(RouterInfo)  \
                                                      X(SyslogServerSettings)                      \
                                                          X(NetworkConfiguration) X(OrgVDCNetwork)
#define TOLVO_VCLOUD_VAPP_RECORD_TYPES(X)                                                          \
  X(VAppNetworkConfiguration)                                                                      \
  X(NetworkConfigSection)                                                                          \
  X(VAppChildren) X(VApp) X(CustomizationSection) X(DefaultStorageProfileSection)                  \
      X(LeaseSettingsSection) X(VAppTemplateChildren) X(VAppTemplate) X(InstantiationParams)       \
          X(VMGeneralParams) X(NetworkAssignment) X(LocalityParams) X(SourcedCompositionItemParam) \
              X(DeleteItem) X(ComposeVAppParams) X(ReComposeVAppParams)                            \
                  X(InstantiateVAppTemplateParams) X(DeployVAppParams)

// Reads a document into the record by the rules of lib/xmlrec (limits: xmlrec::Limits).
template <class R>
tolvo::Error FromXml(std::string_view body, R& rec);
// The record as an element under its own name, or `name` when given (no declaration).
template <class R>
std::string ToXml(const R& rec, const lib::xmlrec::WriteOptions& options = {},
                  std::string_view name = {});

// Tells the compiler that FromXml and ToXml for the type are instantiated elsewhere, which keeps
// the XML code out of each including file. The template bodies are not in this header, so a record
// left out of the lists still compiles in calls but fails to link.
#define TOLVO_VCLOUD_DECLARE(T)                                                    \
  extern template tolvo::Error FromXml<T>(std::string_view, T&);                   \
  extern template std::string ToXml<T>(const T&, const lib::xmlrec::WriteOptions&, \
                                       std::string_view);
// Must come after all records and both partial lists, since it expands to one pair of declarations
// for each type named there.
TOLVO_VCLOUD_RECORD_TYPES(TOLVO_VCLOUD_DECLARE)
#undef TOLVO_VCLOUD_DECLARE

}  // namespace tolvo::vcloud::types
