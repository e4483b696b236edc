// The XML form of every record of types.h, one table per record, field by field in the API's
// order. "A" marks an attribute, "E" an element, "L" repeated elements, "T" the text. Writing
// is kOmitEmpty unless kAlways is given; a name with a prefix ("ovf:Item") is written only.
// Included by the instantiating source and by tests; users go through types::Decode/Encode.
#pragma once

#include <tuple>

#include "common/pkg/vcloud/types/v56/types.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::lib::xmlrec {

namespace vt = tolvo::vcloud::types;

// TOLVO_RECORD: any root element is read; `element` (or nullptr) is the name it is written
// under by default. TOLVO_STRICT: the root element must be `element`.
#define TOLVO_SCHEMA(T, element, strict, ...)                        \
  template <>                                                        \
  struct Schema<vt::T> {                                             \
    using R = vt::T;                                                 \
    static constexpr const char* kElement = element;                 \
    static constexpr bool kStrict = strict;                          \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);    \
  };
#define TOLVO_RECORD(T, element, ...) TOLVO_SCHEMA(T, element, false, __VA_ARGS__)
#define TOLVO_STRICT(T, element, ...) TOLVO_SCHEMA(T, element, true, __VA_ARGS__)

TOLVO_RECORD(Link, "Link",
             Attr("href", &R::HREF, kAlways), Attr("id", &R::ID), Attr("type", &R::Type), Attr("name", &R::Name),
             Attr("rel", &R::Rel, kAlways))
TOLVO_RECORD(Reference, "Reference",
             Attr("href", &R::HREF, kAlways), Attr("id", &R::ID), Attr("type", &R::Type), Attr("name", &R::Name))
TOLVO_RECORD(Error, "Error",
             Attr("message", &R::Message, kAlways), Attr("majorErrorCode", &R::MajorErrorCode, kAlways),
             Attr("minorErrorCode", &R::MinorErrorCode, kAlways),
             Attr("vendorSpecificErrorCode", &R::VendorSpecificErrorCode), Attr("stackTrace", &R::StackTrace))
TOLVO_STRICT(Task, "Task",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status, kAlways), Attr("operation", &R::Operation),
             Attr("operationName", &R::OperationName), Attr("serviceNamespace", &R::ServiceNamespace),
             Attr("startTime", &R::StartTime), Attr("endTime", &R::EndTime), Attr("expiryTime", &R::ExpiryTime),
             Attr("cancelRequested", &R::CancelRequested), Elem("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks), Elem("Owner", &R::Owner),
             Elem("Error", &R::Error), Elem("User", &R::User), Elem("Organization", &R::Organization),
             Elem("Progress", &R::Progress), Elem("Details", &R::Details))
TOLVO_RECORD(TasksInProgress, "Tasks", List("Task", &R::Task))
TOLVO_RECORD(VCloudExtension, "VCloudExtension", Attr("required", &R::Required))
TOLVO_RECORD(Org, "Org",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Elem("Description", &R::Description),
             Elem("FullName", &R::FullName, kAlways), Elem("IsEnabled", &R::IsEnabled), List("Link", &R::Link),
             Elem("Tasks", &R::Tasks))
TOLVO_RECORD(CatalogsList, "Catalogs", List("CatalogReference", &R::Catalog))
TOLVO_STRICT(AdminOrg, "AdminOrg",
             Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Elem("Description", &R::Description), Elem("FullName", &R::FullName, kAlways),
             Elem("IsEnabled", &R::IsEnabled), List("Link", &R::Link), Elem("Tasks", &R::Tasks),
             Elem("Catalogs", &R::Catalogs))
TOLVO_RECORD(VersionInfo, "VersionInfo", Elem("Version", &R::Version), Elem("LoginUrl", &R::LoginUrl))
TOLVO_RECORD(SupportedVersions, "SupportedVersions", Elem("VersionInfo", &R::VersionInfo))
TOLVO_RECORD(Session, "Session", List("Link", &R::Link))

TOLVO_RECORD(VirtualHardwareConnection, "Connection",
             Attr("ipAddress", &R::IPAddress), Attr("primaryNetworkConnection", &R::PrimaryConnection),
             Attr("ipAddressingMode", &R::IpAddressingMode), Text(&R::NetworkName))
TOLVO_RECORD(VirtualHardwareHostResource, "HostResource",
             Attr("busType", &R::BusType), Attr("busSubType", &R::BusSubType), Attr("capacity", &R::Capacity),
             Attr("storageProfileHref", &R::StorageProfile),
             Attr("storageProfileOverrideVmDefault", &R::OverrideVmDefault))
TOLVO_STRICT(VirtualHardwareItem, "Item",
             Elem("ResourceType", &R::ResourceType), Elem("ResourceSubType", &R::ResourceSubType),
             Elem("ElementName", &R::ElementName), Elem("Description", &R::Description),
             Elem("InstanceID", &R::InstanceID), Elem("AutomaticAllocation", &R::AutomaticAllocation),
             Elem("Address", &R::Address), Elem("AddressOnParent", &R::AddressOnParent),
             Elem("AllocationUnits", &R::AllocationUnits), Elem("Reservation", &R::Reservation),
             Elem("VirtualQuantity", &R::VirtualQuantity), Elem("Weight", &R::Weight),
             Elem("CoresPerSocket", &R::CoresPerSocket), List("Connection", &R::Connection),
             List("HostResource", &R::HostResource), List("Link", &R::Link), Rest(&R::Extra))
TOLVO_STRICT(VirtualHardwareSection, "VirtualHardwareSection",
             Attr("xmlns", &R::Xmlns), Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf),
             Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd),
             Attr("xmlns:xsi", &R::Xsi), Elem("Info", &R::Info, kAlways), Attr("vcloud:href", &R::HREF),
             Attr("vcloud:type", &R::Type), List("Item", &R::Item), Rest(&R::Extra))
TOLVO_RECORD(OVFVirtualHardwareConnection, "rasd:Connection",
             Attr("vcloud:ipAddress", &R::IPAddress), Attr("vcloud:primaryNetworkConnection", &R::PrimaryConnection),
             Attr("vcloud:ipAddressingMode", &R::IpAddressingMode), Text(&R::NetworkName))
TOLVO_RECORD(OVFVirtualHardwareHostResource, "rasd:HostResource",
             Attr("vcloud:busType", &R::BusType), Attr("vcloud:busSubType", &R::BusSubType),
             Attr("vcloud:capacity", &R::Capacity), Attr("vcloud:storageProfileHref", &R::StorageProfile),
             Attr("vcloud:storageProfileOverrideVmDefault", &R::OverrideVmDefault))
// Written in the order the OVF schema wants, which differs from the order it is read in.
TOLVO_STRICT(OVFVirtualHardwareItem, "ovf:Item",
             Elem("rasd:Address", &R::Address), Elem("rasd:AddressOnParent", &R::AddressOnParent),
             Elem("rasd:AutomaticAllocation", &R::AutomaticAllocation), List("rasd:Connection", &R::Connection),
             Elem("rasd:AllocationUnits", &R::AllocationUnits), Elem("rasd:Description", &R::Description),
             Elem("rasd:ElementName", &R::ElementName), List("rasd:HostResource", &R::HostResource),
             Elem("rasd:InstanceID", &R::InstanceID), Elem("rasd:Reservation", &R::Reservation),
             Elem("rasd:ResourceSubType", &R::ResourceSubType), Elem("rasd:ResourceType", &R::ResourceType),
             Elem("rasd:VirtualQuantity", &R::VirtualQuantity), Elem("rasd:Weight", &R::Weight),
             Elem("vmw:CoresPerSocket", &R::CoresPerSocket), Rest(&R::Extra))
TOLVO_STRICT(OVFVirtualHardwareSection, "ovf:VirtualHardwareSection",
             Attr("xmlns", &R::Xmlns), Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf),
             Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd),
             Attr("xmlns:xsi", &R::Xsi), Elem("ovf:Info", &R::Info, kAlways), Attr("vcloud:href", &R::HREF),
             Attr("vcloud:type", &R::Type), List("ovf:Item", &R::Item), Rest(&R::Extra))

TOLVO_RECORD(Owner, "Owner",
             Attr("href", &R::HREF), Attr("type", &R::Type), List("Link", &R::Link), Elem("User", &R::User))
TOLVO_RECORD(CatalogItems, "CatalogItems", List("CatalogItem", &R::CatalogItem))
TOLVO_RECORD(Catalog, "Catalog",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), List("CatalogItems", &R::CatalogItems),
             Elem("DateCreated", &R::DateCreated), Elem("Description", &R::Description),
             Elem("IsPublished", &R::IsPublished), List("Link", &R::Link), Elem("Owner", &R::Owner),
             Elem("Tasks", &R::Tasks), Elem("VersionNumber", &R::VersionNumber))
TOLVO_RECORD(Entity, "Entity",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Elem("Description", &R::Description), List("Link", &R::Link),
             Elem("Tasks", &R::Tasks))
TOLVO_RECORD(CatalogItem, "CatalogItem",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("size", &R::Size), Elem("DateCreated", &R::DateCreated),
             Elem("Description", &R::Description), Elem("Entity", &R::Entity), List("Link", &R::Link),
             Elem("Tasks", &R::Tasks), Elem("VersionNumber", &R::VersionNumber))
TOLVO_RECORD(File, "File",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("size", &R::Size), Attr("bytesTransferred", &R::BytesTransferred),
             Attr("checksum", &R::Checksum), Elem("Description", &R::Description), List("Link", &R::Link),
             Elem("Tasks", &R::Tasks))
TOLVO_RECORD(FilesList, "Files", List("File", &R::File))
TOLVO_STRICT(Media, "Media",
             Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("imageType", &R::ImageType), Attr("size", &R::Size), Elem("Description", &R::Description),
             Elem("Files", &R::Files), List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VdcStorageProfile", &R::VdcStorageProfile))

TOLVO_RECORD(PublishExternalCatalogParams, "PublishExternalCatalogParams",
             Elem("IsCacheEnabled", &R::IsCachedEnabled), Elem("IsPublishedExternally", &R::IsPublishedExternally),
             Elem("Password", &R::Password, kSecret), Elem("PreserveIdentityInfoFlag", &R::PreserveIdentityInfoFlag),
             Elem("catalogPublishedUrl", &R::CatalogPublishedUrl))
TOLVO_RECORD(ExternalCatalogSubscription, "ExternalCatalogSubscriptionParams",
             Elem("ExpectedSslThumbprint", &R::ExpectedSslThumbprint), Elem("LocalCopy", &R::LocalCopy),
             Elem("Password", &R::Password, kSecret), Elem("SubscribeToExternalFeeds", &R::SubscribeToExternalFeeds),
             Elem("Location", &R::Location))
TOLVO_RECORD(CatalogStorageProfiles, "CatalogStorageProfiles", List("VdcStorageProfile", &R::VdcStorageProfile))
TOLVO_STRICT(AdminCatalog, "AdminCatalog",
             Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             List("CatalogItems", &R::CatalogItems), Elem("DateCreated", &R::DateCreated),
             Elem("PublishExternalCatalogParams", &R::PublishExternalCatalogParams),
             Elem("CatalogStorageProfiles", &R::CatalogStorageProfiles),
             Elem("ExternalCatalogSubscriptionParams", &R::ExternalCatalogSubscription),
             Elem("Description", &R::Description, kAlways), Elem("IsPublished", &R::IsPublished),
             List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber, kAlways))

TOLVO_RECORD(QueryResultEdgeGatewayRecordType, "EdgeGatewayRecord",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("name", &R::Name), Attr("vdc", &R::Vdc),
             Attr("numberOfExtNetworks", &R::NumberOfExtNetworks), Attr("numberOfOrgNetworks", &R::NumberOfOrgNetworks),
             Attr("isBusy", &R::IsBusy), Attr("gatewayStatus", &R::GatewayStatus), Attr("haStatus", &R::HaStatus))
TOLVO_RECORD(QueryResultVMRecordType, "VMRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("isDeployed", &R::Deployed), Attr("status", &R::Status),
             Attr("isBusy", &R::Busy), Attr("isDeleted", &R::Deleted), Attr("isInMaintenanceMode", &R::MaintenanceMode),
             Attr("isPublished", &R::Published), Attr("isVAppTemplate", &R::VAppTemplate),
             Attr("isVdcEnabled", &R::VdcEnabled), Attr("vdc", &R::VdcHREF), Attr("container", &R::VAppParentHREF),
             Attr("containerName", &R::VAppParentName), Attr("hardwareVersion", &R::HardwareVersion),
             Attr("pvdcHighestSupportedHardwareVersion", &R::HighestSupportedVersion),
             Attr("vmToolsVersion", &R::VmToolsVersion), Attr("guestOs", &R::GuestOS), Attr("memoryMB", &R::MemoryMB),
             Attr("numberOfCpus", &R::Cpus), Attr("storageProfileName", &R::StorageProfileName),
             Attr("networkName", &R::NetworkName), Attr("task", &R::TaskHREF), Attr("taskStatusName", &R::TaskStatusName),
             Attr("taskDetails", &R::TaskDetails), Attr("taskStatus", &R::TaskStatus))
TOLVO_RECORD(QueryResultVAppRecordType, "VAppRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("creationDate", &R::CreationDate),
             Attr("isBusy", &R::Busy), Attr("isDeployed", &R::Deployed), Attr("isEnabled", &R::Enabled),
             Attr("isExpired", &R::Expired), Attr("isInMaintenanceMode", &R::MaintenanceMode),
             Attr("isPublic", &R::Public), Attr("ownerName", &R::OwnerName), Attr("status", &R::Status),
             Attr("vdc", &R::VdcHREF), Attr("vdcName", &R::VdcName), Attr("numberOfVMs", &R::NumberOfVMs),
             Attr("numberOfCpus", &R::NumberOfCPUs), Attr("cpuAllocationMhz", &R::CpuAllocationMhz),
             Attr("cpuAllocationInMhz", &R::CpuAllocationInMhz), Attr("storageKB", &R::StorageKB),
             Attr("memoryAllocationMB", &R::MemoryAllocationMB), Attr("isAutoDeleteNotified", &R::AutoDeleteNotified),
             Attr("isAutoUndeployNotified", &R::AutoUndeployNotified), Attr("isVdcEnabled", &R::VdcEnabled),
             Attr("honorBootOrder", &R::HonorBootOrder),
             Attr("pvdcHighestSupportedHardwareVersion", &R::HighestSupportedVersion),
             Attr("lowestHardwareVersionInVApp", &R::LowestHardwareVersion), Attr("task", &R::TaskHREF),
             Attr("taskStatusName", &R::TaskStatusName), Attr("taskStatus", &R::TaskStatus),
             Attr("taskDetails", &R::TaskDetails))
TOLVO_RECORD(QueryResultOrgVdcRecordType, "OrgVdcRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("orgName", &R::OrgName),
             Attr("cpuAllocationMhz", &R::CpuAllocationMhz), Attr("cpuLimitMhz", &R::CpuLimitMhz),
             Attr("cpuUsedMhz", &R::CpuUsedMhz), Attr("cpuOverheadMhz", &R::CpuOverheadMhz),
             Attr("memoryAllocationMB", &R::MemoryAllocationMB), Attr("memoryLimitMB", &R::MemoryLimitMB),
             Attr("memoryUsedMB", &R::MemoryUsedMB), Attr("memoryOverheadMB", &R::MemoryOverheadMB),
             Attr("numberOfDatastores", &R::NumberOfDatastores), Attr("numberOfDisks", &R::NumberOfDisks),
             Attr("numberOfMedia", &R::NumberOfMedia), Attr("numberOfStorageProfiles", &R::NumberOfStorageProfiles),
             Attr("numberOfVAppTemplates", &R::NumberOfVAppTemplates), Attr("numberOfVApps", &R::NumberOfVApps),
             Attr("storageAllocationMB", &R::StorageAllocationMB), Attr("storageLimitMB", &R::StorageLimitMB),
             Attr("storageUsedMB", &R::StorageUsedMB), Attr("storageOverheadMB", &R::StorageOverheadMB),
             Attr("pvdcHardwareVersion", &R::PvdcHardwareVersion), Attr("task", &R::Task),
             Attr("taskStatusName", &R::TaskStatusName), Attr("taskStatus", &R::TaskStatus),
             Attr("taskDetails", &R::TaskDetails), Attr("allocationModel", &R::AllocationModel),
             Attr("networkPool", &R::NetworkPool), Attr("status", &R::Status), Attr("isBusy", &R::IsBusy),
             Attr("isEnabled", &R::IsEnabled), Attr("isSystemVdc", &R::IsSystemVdc))
TOLVO_RECORD(QueryResultOrgVdcNetworkRecordType, "OrgVdcNetworkRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("vdcName", &R::VdcName), Attr("vdc", &R::Vdc),
             Attr("connectedTo", &R::ConnectedTo), Attr("defaultGateway", &R::DefaultGateway),
             Attr("netmask", &R::Netmask), Attr("dns1", &R::Dns1), Attr("dns2", &R::Dns2),
             Attr("dnsSuffix", &R::DnsSuffix), Attr("isBusy", &R::IsBusy),
             Attr("isIpScopeInherited", &R::IsIpScopeInherited), Attr("isShared", &R::IsShared),
             Attr("linkType", &R::LinkType), Attr("task", &R::Task), Attr("taskOperation", &R::TaskOperation),
             Attr("taskStatus", &R::TaskStatus), Attr("taskDetails", &R::TaskDetails))
TOLVO_RECORD(QueryResultCatalogRecordType, "CatalogRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("orgName", &R::OrgName),
             Attr("creationDate", &R::CreationDate), Attr("isPublished", &R::IsPublished),
             Attr("isShared", &R::IsShared), Attr("numberOfMedia", &R::NumberOfMedia),
             Attr("numberOfVAppTemplates", &R::NumberOfVAppTemplates), Attr("owner", &R::Owner),
             Attr("ownerName", &R::OwnerName))
TOLVO_RECORD(QueryResultVAppTemplateRecordType, "VAppTemplateRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("org", &R::Org), Attr("vdc", &R::Vdc),
             Attr("vdcName", &R::VdcName), Attr("catalogName", &R::CatalogName), Attr("creationDate", &R::CreationDate),
             Attr("description", &R::Description), Attr("isBusy", &R::IsBusy), Attr("isDeployed", &R::IsDeployed),
             Attr("isEnabled", &R::IsEnabled), Attr("isExpired", &R::IsExpired), Attr("isGoldMaster", &R::IsGoldMaster),
             Attr("isPublished", &R::IsPublished), Attr("ownerName", &R::OwnerName), Attr("status", &R::Status),
             Attr("storageProfileName", &R::StorageProfileName), Attr("numberOfShadowVMs", &R::NumberOfShadowVMs),
             Attr("taskStatusName", &R::TaskStatusName), Attr("isInCatalog", &R::IsInCatalog),
             Attr("isAutoDeleteNotified", &R::IsAutoDeleteNotified), Attr("isVdcEnabled", &R::IsVdcEnabled),
             Attr("honorBootOrder", &R::HonorBootOrder), Attr("numberOfVMs", &R::NumberOfVMs),
             Attr("cpuAllocationInMhz", &R::CpuAllocationInMhz), Attr("numberOfCpus", &R::NumberOfCpus),
             Attr("cpuAllocationMhz", &R::CpuAllocationMhz), Attr("task", &R::Task),
             Attr("memoryAllocationMB", &R::MemoryAllocationMB), Attr("storageKB", &R::StorageKB),
             Attr("taskStatus", &R::TaskStatus), Attr("isAutoUndeployNotified", &R::IsAutoUndeployNotified),
             Attr("taskDetails", &R::TaskDetails))
TOLVO_RECORD(QueryResultOrgVdcStorageProfileRecordType, "OrgVdcStorageProfileRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("vdc", &R::VdcHREF), Attr("vdcName", &R::VdcName),
             Attr("isDefaultStorageProfile", &R::IsDefaultStorageProfile), Attr("isEnabled", &R::IsEnabled),
             Attr("isVdcBusy", &R::IsVdcBusy), Attr("numberOfConditions", &R::NumberOfConditions),
             Attr("storageUsedMB", &R::StorageUsedMB), Attr("storageLimitMB", &R::StorageLimitMB))
TOLVO_RECORD(QueryResultRecordsType, "QueryResultRecords",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("name", &R::Name), Attr("page", &R::Page),
             Attr("pageSize", &R::PageSize), Attr("total", &R::Total), List("Link", &R::Link),
             List("EdgeGatewayRecord", &R::EdgeGatewayRecord), List("VMRecord", &R::VMRecord),
             List("VAppRecord", &R::VAppRecord), List("OrgVdcRecord", &R::OrgVdcRecord),
             List("OrgVdcNetworkRecord", &R::OrgVdcNetworkRecord), List("CatalogRecord", &R::CatalogRecord),
             List("VAppTemplateRecord", &R::VAppTemplateRecord),
             List("OrgVdcStorageProfileRecord", &R::OrgVdcStorageProfileRecord))
TOLVO_RECORD(QueryResultEdgeGatewayRecordsType, "QueryResultRecords",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("name", &R::Name), Attr("page", &R::Page),
             Attr("pageSize", &R::PageSize), Attr("total", &R::Total), List("Link", &R::Link),
             List("EdgeGatewayRecord", &R::EdgeGatewayRecord))

TOLVO_RECORD(CapacityWithUsage, "CapacityWithUsage",
             Elem("Allocated", &R::Allocated), Elem("Limit", &R::Limit), Elem("Overhead", &R::Overhead),
             Elem("Reserved", &R::Reserved), Elem("Units", &R::Units), Elem("Used", &R::Used))
TOLVO_RECORD(ComputeCapacity, "ComputeCapacity", Elem("Cpu", &R::CPU), Elem("Memory", &R::Memory))
TOLVO_RECORD(ResourceReference, "ResourceEntity",
             Attr("href", &R::HREF), Attr("id", &R::ID), Attr("type", &R::Type), Attr("name", &R::Name),
             Attr("status", &R::Status))
TOLVO_RECORD(ResourceEntities, "ResourceEntities", List("ResourceEntity", &R::ResourceEntity))
TOLVO_RECORD(AvailableNetworks, "AvailableNetworks", List("Network", &R::Network))
TOLVO_RECORD(SupportedHardwareVersions, "SupportedHardwareVersions",
             List("SupportedHardwareVersion", &R::SupportedHardwareVersion))
TOLVO_RECORD(Capabilities, "Capabilities", Elem("SupportedHardwareVersions", &R::SupportedHardwareVersions))
TOLVO_RECORD(VdcStorageProfiles, "VdcStorageProfiles", List("VdcStorageProfile", &R::VdcStorageProfile))
TOLVO_RECORD(Vdc, "Vdc",
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name), Attr("status", &R::Status), Elem("AllocationModel", &R::AllocationModel),
             List("AvailableNetworks", &R::AvailableNetworks), List("Capabilities", &R::Capabilities),
             List("ComputeCapacity", &R::ComputeCapacity), Elem("Description", &R::Description),
             Elem("IsEnabled", &R::IsEnabled), List("Link", &R::Link), Elem("NetworkQuota", &R::NetworkQuota),
             Elem("NicQuota", &R::NicQuota), List("ResourceEntities", &R::ResourceEntities),
             Elem("Tasks", &R::Tasks), Elem("UsedNetworkCount", &R::UsedNetworkCount),
             List("VdcStorageProfiles", &R::VdcStorageProfiles), Elem("VmQuota", &R::VMQuota))

TOLVO_STRICT(Disk, "Disk",
             Attr("xmlns", &R::Xmlns), Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::Id),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("size", &R::Size, kAlways), Attr("iops", &R::Iops), Attr("busType", &R::BusType),
             Attr("busSubType", &R::BusSubType), Elem("Description", &R::Description), Elem("Files", &R::Files),
             List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("StorageProfile", &R::StorageProfile),
             Elem("Tasks", &R::Tasks), Elem("VCloudExtension", &R::VCloudExtension))
TOLVO_STRICT(DiskCreateParams, "DiskCreateParams",
             Attr("xmlns", &R::Xmlns), Elem("Disk", &R::Disk), Elem("Locality", &R::Locality),
             Elem("VCloudExtension", &R::VCloudExtension))
TOLVO_STRICT(DiskAttachOrDetachParams, "DiskAttachOrDetachParams",
             Attr("xmlns", &R::Xmlns), Elem("BusNumber", &R::BusNumber), Elem("Disk", &R::Disk),
             Elem("UnitNumber", &R::UnitNumber), Elem("VCloudExtension", &R::VCloudExtension))
TOLVO_STRICT(Vms, "Vms",
             Attr("xmlns", &R::Xmlns), Attr("type", &R::Type, kAlways), Attr("href", &R::HREF, kAlways),
             Elem("VmReference", &R::VmReference))


TOLVO_RECORD(NetworkConnection, "NetworkConnection",
             Attr("network", &R::Network, kAlways), Elem("NetworkConnectionIndex", &R::NetworkConnectionIndex, kAlways),
             Attr("needsCustomization", &R::NeedsCustomization), Elem("IpAddress", &R::IPAddress),
             Elem("ExternalIpAddress", &R::ExternalIPAddress), Elem("IsConnected", &R::IsConnected, kAlways),
             Elem("MACAddress", &R::MACAddress), Elem("IpAddressAllocationMode", &R::IPAddressAllocationMode, kAlways),
             Elem("NetworkAdapterType", &R::NetworkAdapterType, kAlways), Rest(&R::Extra))
TOLVO_RECORD(NetworkConnectionSection, "NetworkConnectionSection",
             Attr("xmlns", &R::Xmlns), Attr("xmlns:ovf", &R::Ovf), Attr("href", &R::HREF), Attr("type", &R::Type),
             Elem("ovf:Info", &R::Info, kAlways),
             Elem("PrimaryNetworkConnectionIndex", &R::PrimaryNetworkConnectionIndex, kAlways),
             List("NetworkConnection", &R::NetworkConnection), Elem("Link", &R::Link), Rest(&R::Extra))
TOLVO_RECORD(GuestCustomizationSection, "GuestCustomizationSection",
             Attr("xmlns:ovf", &R::Ovf), Attr("xmlns:xsi", &R::Xsi), Attr("xmlns", &R::Xmlns), Attr("href", &R::HREF),
             Attr("type", &R::Type), Elem("ovf:Info", &R::Info, kAlways), Elem("Enabled", &R::Enabled),
             Elem("ChangeSid", &R::ChangeSid), Elem("VirtualMachineId", &R::VirtualMachineID),
             Elem("JoinDomainEnabled", &R::JoinDomainEnabled), Elem("UseOrgSettings", &R::UseOrgSettings),
             Elem("DomainName", &R::DomainName), Elem("DomainUserName", &R::DomainUserName),
             Elem("DomainUserPassword", &R::DomainUserPassword, kSecret), Elem("MachineObjectOU", &R::MachineObjectOU),
             Elem("AdminPasswordEnabled", &R::AdminPasswordEnabled), Elem("AdminPasswordAuto", &R::AdminPasswordAuto),
             Elem("AdminPassword", &R::AdminPassword, kSecret), Elem("AdminAutoLogonEnabled", &R::AdminAutoLogonEnabled),
             Elem("AdminAutoLogonCount", &R::AdminAutoLogonCount), Elem("ResetPasswordRequired", &R::ResetPasswordRequired),
             Elem("CustomizationScript", &R::CustomizationScript), Elem("ComputerName", &R::ComputerName),
             List("Link", &R::Link), Rest(&R::Extra))
TOLVO_RECORD(SnapshotItem, "Snapshot",
             Attr("created", &R::Created), Attr("poweredOn", &R::PoweredOn), Attr("size", &R::Size))
TOLVO_RECORD(SnapshotSection, "SnapshotSection",
             Attr("xmlns:ovf", &R::Ovf), Elem("ovf:Info", &R::Info, kAlways), Attr("href", &R::HREF),
             Attr("type", &R::Type), List("Snapshot", &R::Snapshot))
TOLVO_RECORD(Value, "ovf:Value", Attr("ovf:value", &R::Val))
TOLVO_RECORD(Property, "ovf:Property",
             Attr("ovf:key", &R::Key), Elem("ovf:Label", &R::Label), Elem("ovf:Description", &R::Description),
             Attr("ovf:value", &R::DefaultValue, kAlways), Elem("ovf:Value", &R::Value), Attr("ovf:type", &R::Type),
             Attr("ovf:userConfigurable", &R::UserConfigurable, kAlways))
TOLVO_RECORD(ProductSection, "ovf:ProductSection", Elem("Info", &R::Info), List("ovf:Property", &R::Property))
TOLVO_RECORD(VMCapabilities, "VmCapabilities",
             Attr("href", &R::HREF), Attr("type", &R::Type), List("Link", &R::Link),
             Elem("MemoryHotAddEnabled", &R::MemoryHotAddEnabled), Elem("CpuHotAddEnabled", &R::CPUHotAddEnabled), Rest(&R::Extra))
TOLVO_RECORD(BootOptions, "BootOptions",
             Elem("BootDelay", &R::BootDelay), Elem("EnterBIOSSetup", &R::EnterBIOSSetup), Elem("vcloud:Link", &R::Link))
TOLVO_RECORD(UndeployVAppParams, "UndeployVAppParams",
             Attr("xmlns", &R::Xmlns, kAlways), Elem("UndeployPowerAction", &R::UndeployPowerAction))
TOLVO_RECORD(VM, "Vm",
             Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf), Attr("xmlns:xsi", &R::Xsi),
             Attr("xmlns", &R::Xmlns), Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw),
             Attr("xmlns:vssd", &R::Vssd), Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("deployed", &R::Deployed), Attr("needsCustomization", &R::NeedsCustomization),
             Attr("nestedHypervisorEnabled", &R::NestedHypervisorEnabled), List("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks), Elem("FilesList", &R::Files),
             Elem("VAppParent", &R::VAppParent), Elem("VirtualHardwareSection", &R::VirtualHardwareSection),
             Elem("ovf:VirtualHardwareSection", &R::OVFVirtualHardwareSection),
             Elem("NetworkConnectionSection", &R::NetworkConnectionSection),
             Elem("GuestCustomizationSection", &R::GuestCustomizationSection), Elem("SnapshotSection", &R::Snapshots),
             Elem("ovf:ProductSection", &R::ProductSection), Elem("DateCreated", &R::DateCreated),
             Elem("VAppScopedLocalId", &R::VAppScopedLocalID), Elem("VmCapabilities", &R::VMCapabilities),
             Elem("StorageProfile", &R::StorageProfile), Elem("BootOptions", &R::BootOptions), Rest(&R::Extra))

#undef TOLVO_RECORD
#undef TOLVO_STRICT
#undef TOLVO_SCHEMA

}  // namespace tolvo::lib::xmlrec
