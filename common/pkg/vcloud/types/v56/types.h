// The XML records of the vCloud Director API (version 20.0 documents, vCloud 1.5 namespace)
// that the client exchanges with the server: links and references with their lookups, the API
// error, tasks, organisations, catalogs and media, query pages, and the virtual hardware
// section with its prefixed form.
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
inline constexpr const char* kXmlnsOVF = "http://schemas.dmtf.org/ovf/envelope/1";
inline constexpr const char* kXmlnsXSI = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXmlnsVMW = "http://www.vmware.com/schema/ovf";
inline constexpr const char* kXmlnsRASD =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData";
inline constexpr const char* kXmlnsVSSD =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData";

// Media types.
inline constexpr const char* kMimeOrg = "application/vnd.vmware.vcloud.org+xml";
inline constexpr const char* kMimeAdminOrg = "application/vnd.vmware.admin.organization+xml";
inline constexpr const char* kMimeQueryList = "application/vnd.vmware.vcloud.query.queryList+xml";
inline constexpr const char* kMimeCatalog = "application/vnd.vmware.vcloud.catalog+xml";
inline constexpr const char* kMimeAdminCatalog = "application/vnd.vmware.admin.catalog+xml";
inline constexpr const char* kMimeMedia = "application/vnd.vmware.vcloud.media+xml";
inline constexpr const char* kMimeTask = "application/vnd.vmware.vcloud.task+xml";
inline constexpr const char* kMimeVdc = "application/vnd.vmware.vcloud.vdc+xml";
inline constexpr const char* kMimeVApp = "application/vnd.vmware.vcloud.vApp+xml";
inline constexpr const char* kMimeDisk = "application/vnd.vmware.vcloud.disk+xml";
inline constexpr const char* kMimeDiskCreateParams = "application/vnd.vmware.vcloud.diskCreateParams+xml";
inline constexpr const char* kMimeVms = "application/vnd.vmware.vcloud.vms+xml";
inline constexpr const char* kMimeDiskAttachOrDetachParams =
    "application/vnd.vmware.vcloud.diskAttachOrDetachParams+xml";
inline constexpr const char* kMimeVM = "application/vnd.vmware.vcloud.vm+xml";
inline constexpr const char* kMimeUndeployVAppParams = "application/vnd.vmware.vcloud.undeployVAppParams+xml";

template <class T>
using Ptr = std::shared_ptr<T>;

struct Link {
  std::string HREF, ID, Type, Name, Rel;
};

using LinkPredicate = std::function<bool(const Link*)>;
// Type and rel equal, exactly; an empty rel stands for "down".
LinkPredicate ByTypeAndRel(std::string type, std::string rel);
LinkPredicate ByNameTypeAndRel(std::string name, std::string type, std::string rel);

// Links in document order; lookups return the first match (null: none).
struct LinkList : std::vector<Ptr<Link>> {
  Ptr<Link> Find(const LinkPredicate& pred) const;
  Ptr<Link> ForType(std::string_view type, std::string_view rel) const;
  Ptr<Link> ForName(std::string_view name, std::string_view type, std::string_view rel) const;
  // The parsed href of the link: "cannot find link: type=%s, rel=%s" (rel as passed) or the
  // wrapped "cannot parse url: %s"; both carry the call stack.
  Result<lib::url::Url> URLForType(std::string_view type, std::string_view rel) const;
  Result<lib::url::Url> URLForName(std::string_view name, std::string_view type, std::string_view rel) const;
};

struct Reference {
  std::string HREF, ID, Type, Name;
};

using ReferencePredicate = std::function<bool(const Reference*)>;

struct ReferenceList : std::vector<Ptr<Reference>> {
  Ptr<Reference> Find(const ReferencePredicate& pred) const;
  Ptr<Reference> ForName(std::string_view name) const;
};

// The body of every API error and a child of a task.
struct Error {
  std::string Message;
  int64_t MajorErrorCode = 0;
  std::string MinorErrorCode, VendorSpecificErrorCode, StackTrace;
  // "API Error: %d: %s" with MajorErrorCode and Message.
  std::string Text() const;
};

struct TasksInProgress;

struct Task {
  std::string HREF, Type, ID, OperationKey, Name, Status, Operation, OperationName, ServiceNamespace, StartTime,
      EndTime, ExpiryTime;
  bool CancelRequested = false;
  Ptr<types::Link> Link;  // the task's action link; repeated "Link" elements merge into it
  std::string Description;
  Ptr<TasksInProgress> Tasks;
  Ptr<Reference> Owner;
  Ptr<types::Error> Error;
  Ptr<Reference> User;
  Ptr<Reference> Organization;
  int64_t Progress = 0;
  std::string Details;
};

struct TasksInProgress {
  std::vector<Ptr<types::Task>> Task;
};

struct VCloudExtension {
  bool Required = false;
};

struct Org {
  std::string HREF, Type, ID, OperationKey, Name, Description, FullName;
  bool IsEnabled = false;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
};

struct CatalogsList {
  ReferenceList Catalog;  // "CatalogReference" elements
};

struct AdminOrg {
  std::string Xmlns, HREF, Type, ID, OperationKey, Name, Description, FullName;
  bool IsEnabled = false;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  Ptr<CatalogsList> Catalogs;
};

// The versions document and the login answer.
struct VersionInfo {
  std::string Version, LoginUrl;
};
struct SupportedVersions {
  Ptr<types::VersionInfo> VersionInfo;  // repeated "VersionInfo" elements merge
};
struct Session {
  LinkList Link;
};

// Virtual hardware, read unprefixed and sent back prefixed (ConvertToOVF): both forms have the
// same fields; only their XML names (schemas.h) differ.
enum class HardwareForm { kRead, kOVF };

template <HardwareForm F>
struct HardwareConnection {
  std::string IPAddress;
  bool PrimaryConnection = false;
  std::string IpAddressingMode, NetworkName;
};
template <HardwareForm F>
struct HardwareHostResource {
  int64_t BusType = 0;
  std::string BusSubType;
  int64_t Capacity = 0;
  std::string StorageProfile;
  bool OverrideVmDefault = false;
};
template <HardwareForm F>
struct HardwareItem {
  int64_t ResourceType = 0;
  std::string ResourceSubType, ElementName, Description;
  int64_t InstanceID = 0;
  bool AutomaticAllocation = false;
  std::string Address;
  int64_t AddressOnParent = 0;
  std::string AllocationUnits;
  int64_t Reservation = 0, VirtualQuantity = 0, Weight = 0, CoresPerSocket = 0;
  std::vector<Ptr<HardwareConnection<F>>> Connection;
  std::vector<Ptr<HardwareHostResource<F>>> HostResource;
  LinkList Link;  // read form only: the prefixed form has no links
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
template <HardwareForm F>
struct HardwareSection {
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
template <>
Ptr<OVFVirtualHardwareSection> VirtualHardwareSection::ConvertToOVF() const;

// Names of the numeric "status" of vApps and VMs (-1 to 19) and of VDCs (-1 to 3); "" for
// any other number.
std::string_view VAppStatusText(int64_t status);
std::string_view VdcStatusText(int64_t status);

// Catalogs, items and media.
struct Owner {
  std::string HREF, Type;
  LinkList Link;
  Ptr<Reference> User;
};
struct CatalogItems {
  ReferenceList CatalogItem;
};
struct Catalog {
  std::string HREF, Type, ID, OperationKey, Name;
  std::vector<Ptr<types::CatalogItems>> CatalogItems;
  std::string DateCreated, Description;
  bool IsPublished = false;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<TasksInProgress> Tasks;
  int64_t VersionNumber = 0;
};
struct Entity {
  std::string HREF, Type, ID, OperationKey, Name, Description;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
};
struct CatalogItem {
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Size = 0;
  std::string DateCreated, Description;
  Ptr<types::Entity> Entity;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
  int64_t VersionNumber = 0;
};
struct File {
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Size = 0, BytesTransferred = 0;
  std::string Checksum, Description;
  LinkList Link;
  Ptr<TasksInProgress> Tasks;
};
struct FilesList {
  std::vector<Ptr<types::File>> File;
};
struct Media {
  std::string Xmlns, HREF, Type, ID, OperationKey, Name;
  int64_t Status = 0;
  std::string ImageType;
  int64_t Size = 0;
  std::string Description;
  Ptr<FilesList> Files;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<TasksInProgress> Tasks;
  Ptr<Reference> VdcStorageProfile;
};

// Administrative catalogs.
struct PublishExternalCatalogParams {
  bool IsCachedEnabled = false, IsPublishedExternally = false;
  std::string Password;  // secret
  bool PreserveIdentityInfoFlag = false;
  std::string CatalogPublishedUrl;
};
struct ExternalCatalogSubscription {
  bool ExpectedSslThumbprint = false, LocalCopy = false;
  std::string Password;  // secret
  bool SubscribeToExternalFeeds = false;
  std::string Location;
};
struct CatalogStorageProfiles {
  std::vector<Ptr<Reference>> VdcStorageProfile;
};
struct AdminCatalog {
  std::string Xmlns, HREF, Type, ID, OperationKey, Name;
  std::vector<Ptr<types::CatalogItems>> CatalogItems;
  std::string DateCreated;
  Ptr<types::PublishExternalCatalogParams> PublishExternalCatalogParams;
  Ptr<types::CatalogStorageProfiles> CatalogStorageProfiles;
  Ptr<types::ExternalCatalogSubscription> ExternalCatalogSubscription;
  std::string Description;
  bool IsPublished = false;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<TasksInProgress> Tasks;
  int64_t VersionNumber = 0;
};

// Query result pages and their record kinds (attributes only).
struct QueryResultEdgeGatewayRecordType {
  std::string HREF, Type, Name, Vdc;
  int64_t NumberOfExtNetworks = 0, NumberOfOrgNetworks = 0;
  bool IsBusy = false;
  std::string GatewayStatus, HaStatus;
};
struct QueryResultVMRecordType {
  std::string HREF, Name;
  bool Deployed = false;
  std::string Status;
  bool Busy = false, Deleted = false, MaintenanceMode = false, Published = false, VAppTemplate = false,
       VdcEnabled = false;
  std::string VdcHREF, VAppParentHREF, VAppParentName;
  int64_t HardwareVersion = 0, HighestSupportedVersion = 0;
  std::string VmToolsVersion, GuestOS;
  int64_t MemoryMB = 0, Cpus = 0;
  std::string StorageProfileName, NetworkName, TaskHREF, TaskStatusName, TaskDetails, TaskStatus;
};
struct QueryResultVAppRecordType {
  std::string HREF, Name, CreationDate;
  bool Busy = false, Deployed = false, Enabled = false, Expired = false, MaintenanceMode = false, Public = false;
  std::string OwnerName, Status, VdcHREF, VdcName;
  int64_t NumberOfVMs = 0, NumberOfCPUs = 0, CpuAllocationMhz = 0, CpuAllocationInMhz = 0, StorageKB = 0,
          MemoryAllocationMB = 0;
  bool AutoDeleteNotified = false, AutoUndeployNotified = false, VdcEnabled = false, HonorBootOrder = false;
  int64_t HighestSupportedVersion = 0, LowestHardwareVersion = 0;
  std::string TaskHREF, TaskStatusName, TaskStatus, TaskDetails;
};
struct QueryResultOrgVdcRecordType {
  std::string HREF, Name, OrgName;
  int64_t CpuAllocationMhz = 0, CpuLimitMhz = 0, CpuUsedMhz = 0, CpuOverheadMhz = 0, MemoryAllocationMB = 0,
          MemoryLimitMB = 0, MemoryUsedMB = 0, MemoryOverheadMB = 0, NumberOfDatastores = 0, NumberOfDisks = 0,
          NumberOfMedia = 0, NumberOfStorageProfiles = 0, NumberOfVAppTemplates = 0, NumberOfVApps = 0,
          StorageAllocationMB = 0, StorageLimitMB = 0, StorageUsedMB = 0, StorageOverheadMB = 0;
  std::string PvdcHardwareVersion, Task, TaskStatusName, TaskStatus, TaskDetails, AllocationModel, NetworkPool,
      Status;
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
  bool IsBusy = false, IsDeployed = false, IsEnabled = false, IsExpired = false, IsGoldMaster = false,
       IsPublished = false;
  std::string OwnerName, Status, StorageProfileName;
  int64_t NumberOfShadowVMs = 0;
  std::string TaskStatusName;
  bool IsInCatalog = false, IsAutoDeleteNotified = false, IsVdcEnabled = false, HonorBootOrder = false;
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
  int64_t NumberOfConditions = 0, StorageUsedMB = 0, StorageLimitMB = 0;
};
struct QueryResultRecordsType {
  std::string HREF, Type, Name;
  int64_t Page = 0, PageSize = 0;
  double Total = 0;
  LinkList Link;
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
  std::vector<Ptr<QueryResultEdgeGatewayRecordType>> EdgeGatewayRecord;
};

// Virtual data centres.
struct CapacityWithUsage {
  int64_t Allocated = 0, Limit = 0, Overhead = 0, Reserved = 0;
  std::string Units;
  int64_t Used = 0;
};
struct ComputeCapacity {
  Ptr<CapacityWithUsage> CPU, Memory;
};
// One object of a VDC; Type is its media type (vApp, disk, ...).
struct ResourceReference {
  std::string HREF, ID, Type, Name, Status;
};
struct ResourceEntities {
  std::vector<Ptr<types::ResourceReference>> ResourceEntity;
};
struct AvailableNetworks {
  ReferenceList Network;
};
struct SupportedHardwareVersions {
  std::vector<std::string> SupportedHardwareVersion;
};
struct Capabilities {
  Ptr<types::SupportedHardwareVersions> SupportedHardwareVersions;
};
struct VdcStorageProfiles {
  ReferenceList VdcStorageProfile;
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
  int64_t NetworkQuota = 0, NicQuota = 0;
  std::vector<Ptr<types::ResourceEntities>> ResourceEntities;
  Ptr<TasksInProgress> Tasks;
  int64_t UsedNetworkCount = 0;
  std::vector<Ptr<types::VdcStorageProfiles>> VdcStorageProfiles;
  int64_t VMQuota = 0;
};

// Independent disks.
struct Disk {
  std::string Xmlns, HREF, Type, Id, OperationKey, Name;
  int64_t Status = 0, Size = 0;
  std::optional<int64_t> Iops;  // written only when present
  std::string BusType, BusSubType, Description;
  Ptr<FilesList> Files;
  LinkList Link;
  Ptr<types::Owner> Owner;
  Ptr<Reference> StorageProfile;
  Ptr<TasksInProgress> Tasks;
  Ptr<types::VCloudExtension> VCloudExtension;
};
struct DiskCreateParams {
  std::string Xmlns;
  Ptr<types::Disk> Disk;
  Ptr<Reference> Locality;
  Ptr<types::VCloudExtension> VCloudExtension;
};
struct DiskAttachOrDetachParams {
  std::string Xmlns;
  std::optional<int64_t> BusNumber;
  Ptr<Reference> Disk;
  std::optional<int64_t> UnitNumber;
  Ptr<types::VCloudExtension> VCloudExtension;
};
// The machines a disk is attached to; repeated "VmReference" elements merge into the one.
struct Vms {
  std::string Xmlns, Type, HREF;
  Ptr<Reference> VmReference;
};

// Virtual machines and their sections.
struct NetworkConnection {
  std::string Network;  // the network's name; always written
  int64_t NetworkConnectionIndex = 0;
  bool NeedsCustomization = false;
  std::string IPAddress, ExternalIPAddress;
  bool IsConnected = false;
  std::string MACAddress, IPAddressAllocationMode, NetworkAdapterType;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct NetworkConnectionSection {
  std::string Xmlns, Ovf, HREF, Type, Info;
  int64_t PrimaryNetworkConnectionIndex = 0;
  std::vector<Ptr<types::NetworkConnection>> NetworkConnection;
  Ptr<types::Link> Link;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct GuestCustomizationSection {
  std::string Ovf, Xsi, Xmlns, HREF, Type, Info;
  bool Enabled = false, ChangeSid = false;
  std::string VirtualMachineID;
  bool JoinDomainEnabled = false, UseOrgSettings = false;
  std::string DomainName, DomainUserName;
  std::string DomainUserPassword;  // secret
  std::string MachineObjectOU;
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
};
struct SnapshotSection {
  std::string Ovf, Info, HREF, Type;
  std::vector<Ptr<SnapshotItem>> Snapshot;
};
struct Value {
  std::string Val;  // "value"
};
struct Property {
  std::string Key, Label, Description, DefaultValue;
  Ptr<types::Value> Value;
  std::string Type;
  bool UserConfigurable = false;
};
struct ProductSection {
  std::string Info;
  std::vector<Ptr<types::Property>> Property;
};
struct VMCapabilities {
  std::string HREF, Type;
  LinkList Link;
  bool MemoryHotAddEnabled = false, CPUHotAddEnabled = false;
  lib::xmlrec::Unmodelled Extra;  // what is read but not modelled, sent back as read
};
struct BootOptions {
  int64_t BootDelay = 0;
  bool EnterBIOSSetup = false;
  Ptr<types::Link> Link;  // written as "vcloud:Link", never read
};
struct UndeployVAppParams {
  std::string Xmlns, UndeployPowerAction;
};
struct VM {
  std::string Vcloud, Ovf, Xsi, Xmlns, Rasd, Vmw, Vssd;  // namespace declarations, written only
  std::string HREF, Type, ID, OperationKey, Name;
  int64_t Status = 0;
  bool Deployed = false, NeedsCustomization = false, NestedHypervisorEnabled = false;
  LinkList Link;
  std::string Description;
  Ptr<TasksInProgress> Tasks;
  Ptr<FilesList> Files;  // "FilesList" here
  Ptr<Reference> VAppParent;
  Ptr<types::VirtualHardwareSection> VirtualHardwareSection;
  Ptr<types::OVFVirtualHardwareSection> OVFVirtualHardwareSection;  // only while a reconfiguration is encoded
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

// For a record about to be sent with its prefixed hardware section: the kept elements that
// followed the plain section follow the prefixed one.
void KeepAfterOVFHardware(VM& vm);

// Every record type with its own XML form, for instantiation and for tests that run over all.
#define TOLVO_VCLOUD_RECORD_TYPES(X)                                                              \
  X(Link) X(Reference) X(Error) X(Task) X(TasksInProgress) X(VCloudExtension) X(Org) X(CatalogsList)  \
  X(AdminOrg) X(VersionInfo) X(SupportedVersions) X(Session) X(VirtualHardwareConnection)           \
  X(VirtualHardwareHostResource) X(VirtualHardwareItem) X(VirtualHardwareSection)                  \
  X(OVFVirtualHardwareConnection) X(OVFVirtualHardwareHostResource) X(OVFVirtualHardwareItem)        \
  X(OVFVirtualHardwareSection) X(Owner) X(CatalogItems) X(Catalog) X(Entity) X(CatalogItem) X(File)  \
  X(FilesList) X(Media) X(PublishExternalCatalogParams) X(ExternalCatalogSubscription)               \
  X(CatalogStorageProfiles) X(AdminCatalog) X(QueryResultEdgeGatewayRecordType)                      \
  X(QueryResultVMRecordType) X(QueryResultVAppRecordType) X(QueryResultOrgVdcRecordType)            \
  X(QueryResultOrgVdcNetworkRecordType) X(QueryResultCatalogRecordType)                              \
  X(QueryResultVAppTemplateRecordType) X(QueryResultOrgVdcStorageProfileRecordType)                  \
  X(QueryResultRecordsType) X(QueryResultEdgeGatewayRecordsType) X(CapacityWithUsage)                \
  X(ComputeCapacity) X(ResourceReference) X(ResourceEntities) X(AvailableNetworks)                   \
  X(SupportedHardwareVersions) X(Capabilities) X(VdcStorageProfiles) X(Vdc) X(Disk)                   \
  X(DiskCreateParams) X(DiskAttachOrDetachParams) X(Vms) X(NetworkConnection) X(NetworkConnectionSection)      \
  X(GuestCustomizationSection) X(SnapshotItem) X(SnapshotSection) X(Value) X(Property) X(ProductSection)     \
  X(VMCapabilities) X(BootOptions) X(UndeployVAppParams) X(VM)

// Reads a document into the record by the rules of lib/xmlrec (limits: xmlrec::Limits).
template <class R>
tolvo::Error FromXml(std::string_view body, R& rec);
// The record as an element under its own name, or `name` when given (no declaration).
template <class R>
std::string ToXml(const R& rec, const lib::xmlrec::WriteOptions& options = {}, std::string_view name = {});

#define TOLVO_VCLOUD_DECLARE(T)                                                         \
  extern template tolvo::Error FromXml<T>(std::string_view, T&);                         \
  extern template std::string ToXml<T>(const T&, const lib::xmlrec::WriteOptions&, std::string_view);
TOLVO_VCLOUD_RECORD_TYPES(TOLVO_VCLOUD_DECLARE)
#undef TOLVO_VCLOUD_DECLARE

}  // namespace tolvo::vcloud::types
