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
#define TOLVO_SCHEMA(T, element, strict, ...)                     \
  template <>                                                     \
  struct Schema<vt::T> {                                          \
    using R = vt::T;                                              \
    static constexpr const char* kElement = element;              \
    static constexpr bool kStrict = strict;                       \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };
#define TOLVO_RECORD(T, element, ...) TOLVO_SCHEMA(T, element, false, __VA_ARGS__)
#define TOLVO_STRICT(T, element, ...) TOLVO_SCHEMA(T, element, true, __VA_ARGS__)

TOLVO_RECORD(Link, "Link", Attr("href", &R::HREF, kAlways), Attr("id", &R::ID),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("rel", &R::Rel, kAlways))
TOLVO_RECORD(Reference, "Reference", Attr("href", &R::HREF, kAlways), Attr("id", &R::ID),
             Attr("type", &R::Type), Attr("name", &R::Name))
TOLVO_RECORD(Error, "Error", Attr("message", &R::Message, kAlways),
             Attr("majorErrorCode", &R::MajorErrorCode, kAlways),
             Attr("minorErrorCode", &R::MinorErrorCode, kAlways),
             Attr("vendorSpecificErrorCode", &R::VendorSpecificErrorCode),
             Attr("stackTrace", &R::StackTrace))
TOLVO_STRICT(Task, "Task", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Attr("status", &R::Status, kAlways), Attr("operation", &R::Operation),
             Attr("operationName", &R::OperationName),
             Attr("serviceNamespace", &R::ServiceNamespace), Attr("startTime", &R::StartTime),
             Attr("endTime", &R::EndTime), Attr("expiryTime", &R::ExpiryTime),
             Attr("cancelRequested", &R::CancelRequested), Elem("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks),
             Elem("Owner", &R::Owner), Elem("Error", &R::Error), Elem("User", &R::User),
             Elem("Organization", &R::Organization), Elem("Progress", &R::Progress),
             Elem("Details", &R::Details))
TOLVO_RECORD(TasksInProgress, "Tasks", List("Task", &R::Task))
TOLVO_RECORD(VCloudExtension, "VCloudExtension", Attr("required", &R::Required))
TOLVO_RECORD(Org, "Org", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Elem("Description", &R::Description), Elem("FullName", &R::FullName, kAlways),
             Elem("IsEnabled", &R::IsEnabled), List("Link", &R::Link), Elem("Tasks", &R::Tasks))
TOLVO_RECORD(CatalogsList, "Catalogs", List("CatalogReference", &R::Catalog))
TOLVO_STRICT(AdminOrg, "AdminOrg", Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Elem("Description", &R::Description),
             Elem("FullName", &R::FullName, kAlways), Elem("IsEnabled", &R::IsEnabled),
             List("Link", &R::Link), Elem("Tasks", &R::Tasks), Elem("Catalogs", &R::Catalogs))
TOLVO_RECORD(VersionInfo, "VersionInfo", Elem("Version", &R::Version),
             Elem("LoginUrl", &R::LoginUrl))
TOLVO_RECORD(SupportedVersions, "SupportedVersions", Elem("VersionInfo", &R::VersionInfo))
TOLVO_RECORD(Session, "Session", List("Link", &R::Link))

TOLVO_RECORD(VirtualHardwareConnection, "Connection", Attr("ipAddress", &R::IPAddress),
             Attr("primaryNetworkConnection", &R::PrimaryConnection),
             Attr("ipAddressingMode", &R::IpAddressingMode), Text(&R::NetworkName))
TOLVO_RECORD(VirtualHardwareHostResource, "HostResource", Attr("busType", &R::BusType),
             Attr("busSubType", &R::BusSubType), Attr("capacity", &R::Capacity),
             Attr("storageProfileHref", &R::StorageProfile),
             Attr("storageProfileOverrideVmDefault", &R::OverrideVmDefault))
TOLVO_STRICT(VirtualHardwareItem, "Item", Elem("ResourceType", &R::ResourceType),
             Elem("ResourceSubType", &R::ResourceSubType), Elem("ElementName", &R::ElementName),
             Elem("Description", &R::Description), Elem("InstanceID", &R::InstanceID),
             Elem("AutomaticAllocation", &R::AutomaticAllocation), Elem("Address", &R::Address),
             Elem("AddressOnParent", &R::AddressOnParent),
             Elem("AllocationUnits", &R::AllocationUnits), Elem("Reservation", &R::Reservation),
             Elem("VirtualQuantity", &R::VirtualQuantity), Elem("Weight", &R::Weight),
             Elem("CoresPerSocket", &R::CoresPerSocket), List("Connection", &R::Connection),
             List("HostResource", &R::HostResource), List("Link", &R::Link), Rest(&R::Extra))
TOLVO_STRICT(VirtualHardwareSection, "VirtualHardwareSection", Attr("xmlns", &R::Xmlns),
             Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf),
             Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd),
             Attr("xmlns:xsi", &R::Xsi), Elem("Info", &R::Info, kAlways),
             Attr("vcloud:href", &R::HREF), Attr("vcloud:type", &R::Type), List("Item", &R::Item),
             Rest(&R::Extra))
TOLVO_RECORD(OVFVirtualHardwareConnection, "rasd:Connection",
             Attr("vcloud:ipAddress", &R::IPAddress),
             Attr("vcloud:primaryNetworkConnection", &R::PrimaryConnection),
             Attr("vcloud:ipAddressingMode", &R::IpAddressingMode), Text(&R::NetworkName))
TOLVO_RECORD(OVFVirtualHardwareHostResource, "rasd:HostResource",
             Attr("vcloud:busType", &R::BusType), Attr("vcloud:busSubType", &R::BusSubType),
             Attr("vcloud:capacity", &R::Capacity),
             Attr("vcloud:storageProfileHref", &R::StorageProfile),
             Attr("vcloud:storageProfileOverrideVmDefault", &R::OverrideVmDefault))
// Written in the order the OVF schema wants, which differs from the order it is read in.
TOLVO_STRICT(OVFVirtualHardwareItem, "ovf:Item", Elem("rasd:Address", &R::Address),
             Elem("rasd:AddressOnParent", &R::AddressOnParent),
             Elem("rasd:AutomaticAllocation", &R::AutomaticAllocation),
             List("rasd:Connection", &R::Connection),
             Elem("rasd:AllocationUnits", &R::AllocationUnits),
             Elem("rasd:Description", &R::Description), Elem("rasd:ElementName", &R::ElementName),
             List("rasd:HostResource", &R::HostResource), Elem("rasd:InstanceID", &R::InstanceID),
             Elem("rasd:Reservation", &R::Reservation),
             Elem("rasd:ResourceSubType", &R::ResourceSubType),
             Elem("rasd:ResourceType", &R::ResourceType),
             Elem("rasd:VirtualQuantity", &R::VirtualQuantity), Elem("rasd:Weight", &R::Weight),
             Elem("vmw:CoresPerSocket", &R::CoresPerSocket), Rest(&R::Extra))
TOLVO_STRICT(OVFVirtualHardwareSection, "ovf:VirtualHardwareSection", Attr("xmlns", &R::Xmlns),
             Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf),
             Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd),
             Attr("xmlns:xsi", &R::Xsi), Elem("ovf:Info", &R::Info, kAlways),
             Attr("vcloud:href", &R::HREF), Attr("vcloud:type", &R::Type),
             List("ovf:Item", &R::Item), Rest(&R::Extra))

TOLVO_RECORD(Owner, "Owner", Attr("href", &R::HREF), Attr("type", &R::Type), List("Link", &R::Link),
             Elem("User", &R::User))
TOLVO_RECORD(CatalogItems, "CatalogItems", List("CatalogItem", &R::CatalogItem))
TOLVO_RECORD(Catalog, "Catalog", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             List("CatalogItems", &R::CatalogItems), Elem("DateCreated", &R::DateCreated),
             Elem("Description", &R::Description), Elem("IsPublished", &R::IsPublished),
             List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber))
TOLVO_RECORD(Entity, "Entity", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Elem("Description", &R::Description), List("Link", &R::Link), Elem("Tasks", &R::Tasks))
TOLVO_RECORD(CatalogItem, "CatalogItem", Attr("href", &R::HREF), Attr("type", &R::Type),
             Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("size", &R::Size),
             Elem("DateCreated", &R::DateCreated), Elem("Description", &R::Description),
             Elem("Entity", &R::Entity), List("Link", &R::Link), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber))
TOLVO_RECORD(File, "File", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Attr("size", &R::Size), Attr("bytesTransferred", &R::BytesTransferred),
             Attr("checksum", &R::Checksum), Elem("Description", &R::Description),
             List("Link", &R::Link), Elem("Tasks", &R::Tasks))
TOLVO_RECORD(FilesList, "Files", List("File", &R::File))
TOLVO_STRICT(Media, "Media", Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("imageType", &R::ImageType), Attr("size", &R::Size),
             Elem("Description", &R::Description), Elem("Files", &R::Files), List("Link", &R::Link),
             Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VdcStorageProfile", &R::VdcStorageProfile))

TOLVO_RECORD(PublishExternalCatalogParams, "PublishExternalCatalogParams",
             Elem("IsCacheEnabled", &R::IsCachedEnabled),
             Elem("IsPublishedExternally", &R::IsPublishedExternally),
             Elem("Password", &R::Password, kSecret),
             Elem("PreserveIdentityInfoFlag", &R::PreserveIdentityInfoFlag),
             Elem("catalogPublishedUrl", &R::CatalogPublishedUrl))
TOLVO_RECORD(ExternalCatalogSubscription, "ExternalCatalogSubscriptionParams",
             Elem("ExpectedSslThumbprint", &R::ExpectedSslThumbprint),
             Elem("LocalCopy", &R::LocalCopy), Elem("Password", &R::Password, kSecret),
             Elem("SubscribeToExternalFeeds", &R::SubscribeToExternalFeeds),
             Elem("Location", &R::Location))
TOLVO_RECORD(CatalogStorageProfiles, "CatalogStorageProfiles",
             List("VdcStorageProfile", &R::VdcStorageProfile))
TOLVO_STRICT(AdminCatalog, "AdminCatalog", Attr("xmlns", &R::Xmlns, kAlways),
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             List("CatalogItems", &R::CatalogItems), Elem("DateCreated", &R::DateCreated),
             Elem("PublishExternalCatalogParams", &R::PublishExternalCatalogParams),
             Elem("CatalogStorageProfiles", &R::CatalogStorageProfiles),
             Elem("ExternalCatalogSubscriptionParams", &R::ExternalCatalogSubscription),
             Elem("Description", &R::Description, kAlways), Elem("IsPublished", &R::IsPublished),
             List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber, kAlways))

TOLVO_RECORD(QueryResultEdgeGatewayRecordType, "EdgeGatewayRecord", Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("vdc", &R::Vdc),
             Attr("numberOfExtNetworks", &R::NumberOfExtNetworks),
             Attr("numberOfOrgNetworks", &R::NumberOfOrgNetworks), Attr("isBusy", &R::IsBusy),
             Attr("gatewayStatus", &R::GatewayStatus), Attr("haStatus", &R::HaStatus))
TOLVO_RECORD(QueryResultVMRecordType, "VMRecord", Attr("href", &R::HREF), Attr("name", &R::Name),
             Attr("isDeployed", &R::Deployed), Attr("status", &R::Status), Attr("isBusy", &R::Busy),
             Attr("isDeleted", &R::Deleted), Attr("isInMaintenanceMode", &R::MaintenanceMode),
             Attr("isPublished", &R::Published), Attr("isVAppTemplate", &R::VAppTemplate),
             Attr("isVdcEnabled", &R::VdcEnabled), Attr("vdc", &R::VdcHREF),
             Attr("container", &R::VAppParentHREF), Attr("containerName", &R::VAppParentName),
             Attr("hardwareVersion", &R::HardwareVersion),
             Attr("pvdcHighestSupportedHardwareVersion", &R::HighestSupportedVersion),
             Attr("vmToolsVersion", &R::VmToolsVersion), Attr("guestOs", &R::GuestOS),
             Attr("memoryMB", &R::MemoryMB), Attr("numberOfCpus", &R::Cpus),
             Attr("storageProfileName", &R::StorageProfileName),
             Attr("networkName", &R::NetworkName), Attr("task", &R::TaskHREF),
             Attr("taskStatusName", &R::TaskStatusName), Attr("taskDetails", &R::TaskDetails),
             Attr("taskStatus", &R::TaskStatus))
TOLVO_RECORD(QueryResultVAppRecordType, "VAppRecord", Attr("href", &R::HREF),
             Attr("name", &R::Name), Attr("creationDate", &R::CreationDate),
             Attr("isBusy", &R::Busy), Attr("isDeployed", &R::Deployed),
             Attr("isEnabled", &R::Enabled), Attr("isExpired", &R::Expired),
             Attr("isInMaintenanceMode", &R::MaintenanceMode), Attr("isPublic", &R::Public),
             Attr("ownerName", &R::OwnerName), Attr("status", &R::Status), Attr("vdc", &R::VdcHREF),
             Attr("vdcName", &R::VdcName), Attr("numberOfVMs", &R::NumberOfVMs),
             Attr("numberOfCpus", &R::NumberOfCPUs), Attr("cpuAllocationMhz", &R::CpuAllocationMhz),
             Attr("cpuAllocationInMhz", &R::CpuAllocationInMhz), Attr("storageKB", &R::StorageKB),
             Attr("memoryAllocationMB", &R::MemoryAllocationMB),
             Attr("isAutoDeleteNotified", &R::AutoDeleteNotified),
             Attr("isAutoUndeployNotified", &R::AutoUndeployNotified),
             Attr("isVdcEnabled", &R::VdcEnabled), Attr("honorBootOrder", &R::HonorBootOrder),
             Attr("pvdcHighestSupportedHardwareVersion", &R::HighestSupportedVersion),
             Attr("lowestHardwareVersionInVApp", &R::LowestHardwareVersion),
             Attr("task", &R::TaskHREF), Attr("taskStatusName", &R::TaskStatusName),
             Attr("taskStatus", &R::TaskStatus), Attr("taskDetails", &R::TaskDetails))
TOLVO_RECORD(QueryResultOrgVdcRecordType, "OrgVdcRecord", Attr("href", &R::HREF),
             Attr("name", &R::Name), Attr("orgName", &R::OrgName),
             Attr("cpuAllocationMhz", &R::CpuAllocationMhz), Attr("cpuLimitMhz", &R::CpuLimitMhz),
             Attr("cpuUsedMhz", &R::CpuUsedMhz), Attr("cpuOverheadMhz", &R::CpuOverheadMhz),
             Attr("memoryAllocationMB", &R::MemoryAllocationMB),
             Attr("memoryLimitMB", &R::MemoryLimitMB), Attr("memoryUsedMB", &R::MemoryUsedMB),
             Attr("memoryOverheadMB", &R::MemoryOverheadMB),
             Attr("numberOfDatastores", &R::NumberOfDatastores),
             Attr("numberOfDisks", &R::NumberOfDisks), Attr("numberOfMedia", &R::NumberOfMedia),
             Attr("numberOfStorageProfiles", &R::NumberOfStorageProfiles),
             Attr("numberOfVAppTemplates", &R::NumberOfVAppTemplates),
             Attr("numberOfVApps", &R::NumberOfVApps),
             Attr("storageAllocationMB", &R::StorageAllocationMB),
             Attr("storageLimitMB", &R::StorageLimitMB), Attr("storageUsedMB", &R::StorageUsedMB),
             Attr("storageOverheadMB", &R::StorageOverheadMB),
             Attr("pvdcHardwareVersion", &R::PvdcHardwareVersion), Attr("task", &R::Task),
             Attr("taskStatusName", &R::TaskStatusName), Attr("taskStatus", &R::TaskStatus),
             Attr("taskDetails", &R::TaskDetails), Attr("allocationModel", &R::AllocationModel),
             Attr("networkPool", &R::NetworkPool), Attr("status", &R::Status),
             Attr("isBusy", &R::IsBusy), Attr("isEnabled", &R::IsEnabled),
             Attr("isSystemVdc", &R::IsSystemVdc))
TOLVO_RECORD(QueryResultOrgVdcNetworkRecordType, "OrgVdcNetworkRecord", Attr("href", &R::HREF),
             Attr("name", &R::Name), Attr("vdcName", &R::VdcName), Attr("vdc", &R::Vdc),
             Attr("connectedTo", &R::ConnectedTo), Attr("defaultGateway", &R::DefaultGateway),
             Attr("netmask", &R::Netmask), Attr("dns1", &R::Dns1), Attr("dns2", &R::Dns2),
             Attr("dnsSuffix", &R::DnsSuffix), Attr("isBusy", &R::IsBusy),
             Attr("isIpScopeInherited", &R::IsIpScopeInherited), Attr("isShared", &R::IsShared),
             Attr("linkType", &R::LinkType), Attr("task", &R::Task),
             Attr("taskOperation", &R::TaskOperation), Attr("taskStatus", &R::TaskStatus),
             Attr("taskDetails", &R::TaskDetails))
TOLVO_RECORD(QueryResultCatalogRecordType, "CatalogRecord", Attr("href", &R::HREF),
             Attr("name", &R::Name), Attr("orgName", &R::OrgName),
             Attr("creationDate", &R::CreationDate), Attr("isPublished", &R::IsPublished),
             Attr("isShared", &R::IsShared), Attr("numberOfMedia", &R::NumberOfMedia),
             Attr("numberOfVAppTemplates", &R::NumberOfVAppTemplates), Attr("owner", &R::Owner),
             Attr("ownerName", &R::OwnerName))
TOLVO_RECORD(QueryResultVAppTemplateRecordType, "VAppTemplateRecord", Attr("href", &R::HREF),
             Attr("name", &R::Name), Attr("org", &R::Org), Attr("vdc", &R::Vdc),
             Attr("vdcName", &R::VdcName), Attr("catalogName", &R::CatalogName),
             Attr("creationDate", &R::CreationDate), Attr("description", &R::Description),
             Attr("isBusy", &R::IsBusy), Attr("isDeployed", &R::IsDeployed),
             Attr("isEnabled", &R::IsEnabled), Attr("isExpired", &R::IsExpired),
             Attr("isGoldMaster", &R::IsGoldMaster), Attr("isPublished", &R::IsPublished),
             Attr("ownerName", &R::OwnerName), Attr("status", &R::Status),
             Attr("storageProfileName", &R::StorageProfileName),
             Attr("numberOfShadowVMs", &R::NumberOfShadowVMs),
             Attr("taskStatusName", &R::TaskStatusName), Attr("isInCatalog", &R::IsInCatalog),
             Attr("isAutoDeleteNotified", &R::IsAutoDeleteNotified),
             Attr("isVdcEnabled", &R::IsVdcEnabled), Attr("honorBootOrder", &R::HonorBootOrder),
             Attr("numberOfVMs", &R::NumberOfVMs),
             Attr("cpuAllocationInMhz", &R::CpuAllocationInMhz),
             Attr("numberOfCpus", &R::NumberOfCpus), Attr("cpuAllocationMhz", &R::CpuAllocationMhz),
             Attr("task", &R::Task), Attr("memoryAllocationMB", &R::MemoryAllocationMB),
             Attr("storageKB", &R::StorageKB), Attr("taskStatus", &R::TaskStatus),
             Attr("isAutoUndeployNotified", &R::IsAutoUndeployNotified),
             Attr("taskDetails", &R::TaskDetails))
TOLVO_RECORD(QueryResultOrgVdcStorageProfileRecordType, "OrgVdcStorageProfileRecord",
             Attr("href", &R::HREF), Attr("name", &R::Name), Attr("vdc", &R::VdcHREF),
             Attr("vdcName", &R::VdcName),
             Attr("isDefaultStorageProfile", &R::IsDefaultStorageProfile),
             Attr("isEnabled", &R::IsEnabled), Attr("isVdcBusy", &R::IsVdcBusy),
             Attr("numberOfConditions", &R::NumberOfConditions),
             Attr("storageUsedMB", &R::StorageUsedMB), Attr("storageLimitMB", &R::StorageLimitMB))
TOLVO_RECORD(QueryResultRecordsType, "QueryResultRecords", Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("page", &R::Page),
             Attr("pageSize", &R::PageSize), Attr("total", &R::Total), List("Link", &R::Link),
             List("EdgeGatewayRecord", &R::EdgeGatewayRecord), List("VMRecord", &R::VMRecord),
             List("VAppRecord", &R::VAppRecord), List("OrgVdcRecord", &R::OrgVdcRecord),
             List("OrgVdcNetworkRecord", &R::OrgVdcNetworkRecord),
             List("CatalogRecord", &R::CatalogRecord),
             List("VAppTemplateRecord", &R::VAppTemplateRecord),
             List("OrgVdcStorageProfileRecord", &R::OrgVdcStorageProfileRecord))
TOLVO_RECORD(QueryResultEdgeGatewayRecordsType, "QueryResultRecords", Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("page", &R::Page),
             Attr("pageSize", &R::PageSize), Attr("total", &R::Total), List("Link", &R::Link),
             List("EdgeGatewayRecord", &R::EdgeGatewayRecord))

TOLVO_RECORD(CapacityWithUsage, "CapacityWithUsage", Elem("Allocated", &R::Allocated),
             Elem("Limit", &R::Limit), Elem("Overhead", &R::Overhead),
             Elem("Reserved", &R::Reserved), Elem("Units", &R::Units), Elem("Used", &R::Used))
TOLVO_RECORD(ComputeCapacity, "ComputeCapacity", Elem("Cpu", &R::CPU), Elem("Memory", &R::Memory))
TOLVO_RECORD(ResourceReference, "ResourceEntity", Attr("href", &R::HREF), Attr("id", &R::ID),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("status", &R::Status))
TOLVO_RECORD(ResourceEntities, "ResourceEntities", List("ResourceEntity", &R::ResourceEntity))
TOLVO_RECORD(AvailableNetworks, "AvailableNetworks", List("Network", &R::Network))
TOLVO_RECORD(SupportedHardwareVersions, "SupportedHardwareVersions",
             List("SupportedHardwareVersion", &R::SupportedHardwareVersion))
TOLVO_RECORD(Capabilities, "Capabilities",
             Elem("SupportedHardwareVersions", &R::SupportedHardwareVersions))
TOLVO_RECORD(VdcStorageProfiles, "VdcStorageProfiles",
             List("VdcStorageProfile", &R::VdcStorageProfile))
TOLVO_RECORD(Vdc, "Vdc", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name),
             Attr("status", &R::Status), Elem("AllocationModel", &R::AllocationModel),
             List("AvailableNetworks", &R::AvailableNetworks),
             List("Capabilities", &R::Capabilities), List("ComputeCapacity", &R::ComputeCapacity),
             Elem("Description", &R::Description), Elem("IsEnabled", &R::IsEnabled),
             List("Link", &R::Link), Elem("NetworkQuota", &R::NetworkQuota),
             Elem("NicQuota", &R::NicQuota), List("ResourceEntities", &R::ResourceEntities),
             Elem("Tasks", &R::Tasks), Elem("UsedNetworkCount", &R::UsedNetworkCount),
             List("VdcStorageProfiles", &R::VdcStorageProfiles), Elem("VmQuota", &R::VMQuota))

TOLVO_STRICT(Disk, "Disk", Attr("xmlns", &R::Xmlns), Attr("href", &R::HREF), Attr("type", &R::Type),
             Attr("id", &R::Id), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("size", &R::Size, kAlways), Attr("iops", &R::Iops), Attr("busType", &R::BusType),
             Attr("busSubType", &R::BusSubType), Elem("Description", &R::Description),
             Elem("Files", &R::Files), List("Link", &R::Link), Elem("Owner", &R::Owner),
             Elem("StorageProfile", &R::StorageProfile), Elem("Tasks", &R::Tasks),
             Elem("VCloudExtension", &R::VCloudExtension))
TOLVO_STRICT(DiskCreateParams, "DiskCreateParams", Attr("xmlns", &R::Xmlns), Elem("Disk", &R::Disk),
             Elem("Locality", &R::Locality), Elem("VCloudExtension", &R::VCloudExtension))
TOLVO_STRICT(DiskAttachOrDetachParams, "DiskAttachOrDetachParams", Attr("xmlns", &R::Xmlns),
             Elem("BusNumber", &R::BusNumber), Elem("Disk", &R::Disk),
             Elem("UnitNumber", &R::UnitNumber), Elem("VCloudExtension", &R::VCloudExtension))
TOLVO_STRICT(Vms, "Vms", Attr("xmlns", &R::Xmlns), Attr("type", &R::Type, kAlways),
             Attr("href", &R::HREF, kAlways), Elem("VmReference", &R::VmReference))

TOLVO_RECORD(NetworkConnection, "NetworkConnection", Attr("network", &R::Network, kAlways),
             Elem("NetworkConnectionIndex", &R::NetworkConnectionIndex, kAlways),
             Attr("needsCustomization", &R::NeedsCustomization), Elem("IpAddress", &R::IPAddress),
             Elem("ExternalIpAddress", &R::ExternalIPAddress),
             Elem("IsConnected", &R::IsConnected, kAlways), Elem("MACAddress", &R::MACAddress),
             Elem("IpAddressAllocationMode", &R::IPAddressAllocationMode, kAlways),
             Elem("NetworkAdapterType", &R::NetworkAdapterType, kAlways), Rest(&R::Extra))
TOLVO_RECORD(NetworkConnectionSection, "NetworkConnectionSection", Attr("xmlns", &R::Xmlns),
             Attr("xmlns:ovf", &R::Ovf), Attr("href", &R::HREF), Attr("type", &R::Type),
             Elem("ovf:Info", &R::Info, kAlways),
             Elem("PrimaryNetworkConnectionIndex", &R::PrimaryNetworkConnectionIndex, kAlways),
             List("NetworkConnection", &R::NetworkConnection), Elem("Link", &R::Link),
             Rest(&R::Extra))
TOLVO_RECORD(GuestCustomizationSection, "GuestCustomizationSection", Attr("xmlns:ovf", &R::Ovf),
             Attr("xmlns:xsi", &R::Xsi), Attr("xmlns", &R::Xmlns), Attr("href", &R::HREF),
             Attr("type", &R::Type), Elem("ovf:Info", &R::Info, kAlways),
             Elem("Enabled", &R::Enabled), Elem("ChangeSid", &R::ChangeSid),
             Elem("VirtualMachineId", &R::VirtualMachineID),
             Elem("JoinDomainEnabled", &R::JoinDomainEnabled),
             Elem("UseOrgSettings", &R::UseOrgSettings), Elem("DomainName", &R::DomainName),
             Elem("DomainUserName", &R::DomainUserName),
             Elem("DomainUserPassword", &R::DomainUserPassword, kSecret),
             Elem("MachineObjectOU", &R::MachineObjectOU),
             Elem("AdminPasswordEnabled", &R::AdminPasswordEnabled),
             Elem("AdminPasswordAuto", &R::AdminPasswordAuto),
             Elem("AdminPassword", &R::AdminPassword, kSecret),
             Elem("AdminAutoLogonEnabled", &R::AdminAutoLogonEnabled),
             Elem("AdminAutoLogonCount", &R::AdminAutoLogonCount),
             Elem("ResetPasswordRequired", &R::ResetPasswordRequired),
             Elem("CustomizationScript", &R::CustomizationScript),
             Elem("ComputerName", &R::ComputerName), List("Link", &R::Link), Rest(&R::Extra))
TOLVO_RECORD(SnapshotItem, "Snapshot", Attr("created", &R::Created),
             Attr("poweredOn", &R::PoweredOn), Attr("size", &R::Size))
TOLVO_RECORD(SnapshotSection, "SnapshotSection", Attr("xmlns:ovf", &R::Ovf),
             Elem("ovf:Info", &R::Info, kAlways), Attr("href", &R::HREF), Attr("type", &R::Type),
             List("Snapshot", &R::Snapshot))
TOLVO_RECORD(Value, "ovf:Value", Attr("ovf:value", &R::Val))
TOLVO_RECORD(Property, "ovf:Property", Attr("ovf:key", &R::Key), Elem("ovf:Label", &R::Label),
             Elem("ovf:Description", &R::Description), Attr("ovf:value", &R::DefaultValue, kAlways),
             Elem("ovf:Value", &R::Value), Attr("ovf:type", &R::Type),
             Attr("ovf:userConfigurable", &R::UserConfigurable, kAlways))
TOLVO_RECORD(ProductSection, "ovf:ProductSection", Elem("Info", &R::Info),
             List("ovf:Property", &R::Property))
TOLVO_RECORD(VMCapabilities, "VmCapabilities", Attr("href", &R::HREF), Attr("type", &R::Type),
             List("Link", &R::Link), Elem("MemoryHotAddEnabled", &R::MemoryHotAddEnabled),
             Elem("CpuHotAddEnabled", &R::CPUHotAddEnabled), Rest(&R::Extra))
TOLVO_RECORD(BootOptions, "BootOptions", Elem("BootDelay", &R::BootDelay),
             Elem("EnterBIOSSetup", &R::EnterBIOSSetup), Elem("vcloud:Link", &R::Link))
TOLVO_RECORD(UndeployVAppParams, "UndeployVAppParams", Attr("xmlns", &R::Xmlns, kAlways),
             Elem("UndeployPowerAction", &R::UndeployPowerAction))
TOLVO_RECORD(VM, "Vm", Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf),
             Attr("xmlns:xsi", &R::Xsi), Attr("xmlns", &R::Xmlns), Attr("xmlns:rasd", &R::Rasd),
             Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd), Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("deployed", &R::Deployed), Attr("needsCustomization", &R::NeedsCustomization),
             Attr("nestedHypervisorEnabled", &R::NestedHypervisorEnabled), List("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks),
             Elem("FilesList", &R::Files), Elem("VAppParent", &R::VAppParent),
             Elem("VirtualHardwareSection", &R::VirtualHardwareSection),
             Elem("ovf:VirtualHardwareSection", &R::OVFVirtualHardwareSection),
             Elem("NetworkConnectionSection", &R::NetworkConnectionSection),
             Elem("GuestCustomizationSection", &R::GuestCustomizationSection),
             Elem("SnapshotSection", &R::Snapshots), Elem("ovf:ProductSection", &R::ProductSection),
             Elem("DateCreated", &R::DateCreated), Elem("VAppScopedLocalId", &R::VAppScopedLocalID),
             Elem("VmCapabilities", &R::VMCapabilities), Elem("StorageProfile", &R::StorageProfile),
             Elem("BootOptions", &R::BootOptions), Rest(&R::Extra))

// Edge gateways (every record keeps what it does not model: Rest).
TOLVO_RECORD(IPRange, "IpRange", Elem("StartAddress", &R::StartAddress, kAlways),
             Elem("EndAddress", &R::EndAddress, kAlways), Rest(&R::Extra))
TOLVO_RECORD(IPRanges, "IpRanges", List("IpRange", &R::IPRange), Rest(&R::Extra))
TOLVO_RECORD(SubnetParticipation, "SubnetParticipation", Elem("Gateway", &R::Gateway, kAlways),
             Elem("IpAddress", &R::IPAddress), Elem("IpRanges", &R::IPRanges),
             Elem("Netmask", &R::Netmask, kAlways), Rest(&R::Extra))
TOLVO_RECORD(GatewayInterface, "GatewayInterface", Elem("Name", &R::Name),
             Elem("DisplayName", &R::DisplayName), Elem("Network", &R::Network),
             Elem("InterfaceType", &R::InterfaceType, kAlways),
             Elem("SubnetParticipation", &R::SubnetParticipation),
             Elem("ApplyRateLimit", &R::ApplyRateLimit), Elem("InRateLimit", &R::InRateLimit),
             Elem("OutRateLimit", &R::OutRateLimit),
             Elem("UseForDefaultRoute", &R::UseForDefaultRoute), Rest(&R::Extra))
TOLVO_RECORD(GatewayInterfaces, "GatewayInterfaces", List("GatewayInterface", &R::GatewayInterface),
             Rest(&R::Extra))
TOLVO_RECORD(DhcpPoolService, "Pool", Elem("IsEnabled", &R::IsEnabled),
             Elem("Network", &R::Network), Elem("DefaultLeaseTime", &R::DefaultLeaseTime),
             Elem("MaxLeaseTime", &R::MaxLeaseTime, kAlways),
             Elem("LowIpAddress", &R::LowIPAddress, kAlways),
             Elem("HighIpAddress", &R::HighIPAddress, kAlways), Rest(&R::Extra))
TOLVO_RECORD(GatewayDhcpService, "GatewayDhcpService", Elem("IsEnabled", &R::IsEnabled),
             List("Pool", &R::Pool), Rest(&R::Extra))
TOLVO_RECORD(GatewayNatRule, "GatewayNatRule", Attr("xmlns", &R::Xmlns),
             Elem("Interface", &R::Interface), Elem("OriginalIp", &R::OriginalIP, kAlways),
             Elem("OriginalPort", &R::OriginalPort),
             Elem("TranslatedIp", &R::TranslatedIP, kAlways),
             Elem("TranslatedPort", &R::TranslatedPort), Elem("Protocol", &R::Protocol),
             Elem("IcmpSubType", &R::IcmpSubType), Rest(&R::Extra))
TOLVO_RECORD(NatOneToOneBasicRule, "OneToOneBasicRule", Attr("xmlns", &R::Xmlns),
             Elem("MappingMode", &R::MappingMode, kAlways),
             Elem("ExternalIpAddress", &R::ExternalIPAddress, kAlways),
             Elem("InternalIpAddress", &R::InternalIPAddress, kAlways), Rest(&R::Extra))
TOLVO_RECORD(NatOneToOneVMRule, "OneToOneVmRule", Attr("xmlns", &R::Xmlns),
             Elem("MappingMode", &R::MappingMode, kAlways),
             Elem("ExternalIpAddress", &R::ExternalIPAddress, kAlways),
             Elem("VAppScopedVmId", &R::VAppScopedVMID, kAlways),
             Elem("VmNicId", &R::VMNicID, kAlways), Rest(&R::Extra))
TOLVO_RECORD(NatPortForwardingRule, "PortForwardingRule",
             Elem("ExternalIpAddress", &R::ExternalIPAddress, kAlways),
             Elem("ExternalPort", &R::ExternalPort, kAlways),
             Elem("InternalIpAddress", &R::InternalIPAddress, kAlways),
             Elem("InternalPort", &R::InternalPort, kAlways), Elem("Protocol", &R::Protocol),
             Rest(&R::Extra))
TOLVO_RECORD(NatVMRule, "VmRule", Elem("ExternalIpAddress", &R::ExternalIPAddress),
             Elem("ExternalPort", &R::ExternalPort, kAlways),
             Elem("VAppScopedVmId", &R::VAppScopedVMID, kAlways),
             Elem("VmNicId", &R::VMNicID, kAlways), Elem("InternalPort", &R::InternalPort, kAlways),
             Elem("Protocol", &R::Protocol), Rest(&R::Extra))
TOLVO_RECORD(NatRule, "NatRule", Attr("xmlns", &R::Xmlns), Elem("Description", &R::Description),
             Elem("RuleType", &R::RuleType), Elem("IsEnabled", &R::IsEnabled, kAlways),
             Elem("Id", &R::ID), Elem("GatewayNatRule", &R::GatewayNatRule),
             Elem("OneToOneBasicRule", &R::OneToOneBasicRule),
             Elem("OneToOneVmRule", &R::OneToOneVMRule),
             Elem("PortForwardingRule", &R::PortForwardingRule), Elem("VmRule", &R::VMRule),
             Rest(&R::Extra))
TOLVO_RECORD(NatService, "NatService", Attr("xmlns", &R::Xmlns),
             Elem("IsEnabled", &R::IsEnabled, kAlways), Elem("NatType", &R::NatType),
             Elem("Policy", &R::Policy), List("NatRule", &R::NatRule),
             Elem("ExternalIp", &R::ExternalIP), Rest(&R::Extra))
TOLVO_RECORD(FirewallRuleProtocols, "Protocols", Elem("Icmp", &R::ICMP), Elem("Any", &R::Any),
             Elem("Tcp", &R::TCP), Elem("Udp", &R::UDP), Rest(&R::Extra))
TOLVO_RECORD(VMSelection, "VmSelection", Elem("VAppScopedVmId", &R::VAppScopedVMID, kAlways),
             Elem("VmNicId", &R::VMNicID, kAlways), Elem("IpType", &R::IPType, kAlways),
             Rest(&R::Extra))
TOLVO_RECORD(FirewallRule, "FirewallRule", Elem("Id", &R::ID),
             Elem("IsEnabled", &R::IsEnabled, kAlways),
             Elem("MatchOnTranslate", &R::MatchOnTranslate, kAlways),
             Elem("Description", &R::Description), Elem("Policy", &R::Policy),
             Elem("Protocols", &R::Protocols), Elem("IcmpSubType", &R::IcmpSubType),
             Elem("Port", &R::Port), Elem("DestinationPortRange", &R::DestinationPortRange),
             Elem("DestinationIp", &R::DestinationIP), Elem("DestinationVm", &R::DestinationVM),
             Elem("SourcePort", &R::SourcePort), Elem("SourcePortRange", &R::SourcePortRange),
             Elem("SourceIp", &R::SourceIP), Elem("SourceVm", &R::SourceVM),
             Elem("Direction", &R::Direction), Elem("EnableLogging", &R::EnableLogging, kAlways),
             Rest(&R::Extra))
TOLVO_RECORD(FirewallService, "FirewallService", Elem("IsEnabled", &R::IsEnabled, kAlways),
             Elem("DefaultAction", &R::DefaultAction),
             Elem("LogDefaultAction", &R::LogDefaultAction, kAlways),
             List("FirewallRule", &R::FirewallRule), Rest(&R::Extra))
TOLVO_RECORD(GatewayIpsecVpnEndpoint, "Endpoint", Elem("Network", &R::Network),
             Elem("PublicIp", &R::PublicIP), Rest(&R::Extra))
TOLVO_RECORD(IpsecVpnLocalPeer, "IpsecVpnLocalPeer", Elem("Id", &R::ID, kAlways),
             Elem("Name", &R::Name, kAlways), Rest(&R::Extra))
TOLVO_RECORD(IpsecVpnThirdPartyPeer, "IpsecVpnThirdPartyPeer", Elem("PeerId", &R::PeerID),
             Rest(&R::Extra))
TOLVO_RECORD(IpsecVpnSubnet, "IpsecVpnSubnet", Elem("Name", &R::Name, kAlways),
             Elem("Gateway", &R::Gateway, kAlways), Elem("Netmask", &R::Netmask, kAlways),
             Rest(&R::Extra))
TOLVO_RECORD(GatewayIpsecVpnTunnel, "Tunnel", Elem("Name", &R::Name, kAlways),
             Elem("Description", &R::Description),
             Elem("IpsecVpnThirdPartyPeer", &R::IpsecVpnThirdPartyPeer),
             Elem("IpsecVpnLocalPeer", &R::IpsecVpnLocalPeer),
             Elem("PeerIpAddress", &R::PeerIPAddress, kAlways), Elem("PeerId", &R::PeerID, kAlways),
             Elem("LocalIpAddress", &R::LocalIPAddress, kAlways),
             Elem("LocalId", &R::LocalID, kAlways), List("LocalSubnet", &R::LocalSubnet),
             List("PeerSubnet", &R::PeerSubnet),
             Elem("SharedSecret", &R::SharedSecret, kAlways | kSecret),
             Elem("SharedSecretEncrypted", &R::SharedSecretEncrypted),
             Elem("EncryptionProtocol", &R::EncryptionProtocol, kAlways),
             Elem("Mtu", &R::Mtu, kAlways), Elem("IsEnabled", &R::IsEnabled),
             Elem("IsOperational", &R::IsOperational), Elem("ErrorDetails", &R::ErrorDetails),
             Rest(&R::Extra))
TOLVO_RECORD(GatewayIpsecVpnService, "GatewayIpsecVpnService",
             Elem("IsEnabled", &R::IsEnabled, kAlways), List("Endpoint", &R::Endpoint),
             List("Tunnel", &R::Tunnel), Rest(&R::Extra))
TOLVO_RECORD(LBPoolHealthCheck, "HealthCheck", Elem("Mode", &R::Mode, kAlways),
             Elem("Uri", &R::URI), Elem("HealthThreshold", &R::HealthThreshold),
             Elem("UnhealthThreshold", &R::UnhealthThreshold), Elem("Interval", &R::Interval),
             Elem("Timeout", &R::Timeout), Rest(&R::Extra))
TOLVO_RECORD(LBPoolServicePort, "ServicePort", Elem("IsEnabled", &R::IsEnabled),
             Elem("Protocol", &R::Protocol, kAlways), Elem("Algorithm", &R::Algorithm, kAlways),
             Elem("Port", &R::Port, kAlways), Elem("HealthCheckPort", &R::HealthCheckPort),
             List("HealthCheck", &R::HealthCheck), Rest(&R::Extra))
TOLVO_RECORD(LBPoolMember, "Member", Elem("IpAddress", &R::IPAddress, kAlways),
             Elem("Weight", &R::Weight, kAlways), List("ServicePort", &R::ServicePort),
             Rest(&R::Extra))
TOLVO_RECORD(LoadBalancerPool, "Pool", Elem("Id", &R::ID), Elem("Name", &R::Name, kAlways),
             Elem("Description", &R::Description), List("ServicePort", &R::ServicePort),
             List("Member", &R::Member), Elem("Operational", &R::Operational),
             Elem("ErrorDetails", &R::ErrorDetails), Rest(&R::Extra))
TOLVO_RECORD(LBPersistence, "Persistence", Elem("Method", &R::Method, kAlways),
             Elem("CookieName", &R::CookieName), Elem("CookieMode", &R::CookieMode),
             Rest(&R::Extra))
TOLVO_RECORD(LBVirtualServerServiceProfile, "ServiceProfile", Elem("IsEnabled", &R::IsEnabled),
             Elem("Protocol", &R::Protocol, kAlways), Elem("Port", &R::Port, kAlways),
             Elem("Persistence", &R::Persistence), Rest(&R::Extra))
TOLVO_RECORD(VendorTemplate, "LoadBalancerTemplates", Elem("Name", &R::Name, kAlways),
             Elem("Id", &R::ID, kAlways), Rest(&R::Extra))
TOLVO_RECORD(LoadBalancerVirtualServer, "VirtualServer", Elem("IsEnabled", &R::IsEnabled),
             Elem("Name", &R::Name, kAlways), Elem("Description", &R::Description),
             Elem("Interface", &R::Interface), Elem("IpAddress", &R::IPAddress, kAlways),
             List("ServiceProfile", &R::ServiceProfile), Elem("Logging", &R::Logging),
             Elem("Pool", &R::Pool, kAlways),
             Elem("LoadBalancerTemplates", &R::LoadBalancerTemplates), Rest(&R::Extra))
TOLVO_RECORD(LoadBalancerService, "LoadBalancerService", Elem("IsEnabled", &R::IsEnabled, kAlways),
             List("Pool", &R::Pool), List("VirtualServer", &R::VirtualServer), Rest(&R::Extra))
TOLVO_RECORD(StaticRoute, "StaticRoute", Elem("Name", &R::Name, kAlways),
             Elem("Network", &R::Network, kAlways), Elem("NextHopIp", &R::NextHopIP, kAlways),
             Elem("Interface", &R::Interface), Elem("GatewayInterface", &R::GatewayInterface),
             Rest(&R::Extra))
TOLVO_RECORD(StaticRoutingService, "StaticRoutingService",
             Elem("IsEnabled", &R::IsEnabled, kAlways), List("StaticRoute", &R::StaticRoute),
             Rest(&R::Extra))
TOLVO_RECORD(GatewayFeatures, "EdgeGatewayServiceConfiguration", Name(&R::XMLName),
             Attr("xmlns", &R::Xmlns), Elem("FirewallService", &R::FirewallService),
             Elem("NatService", &R::NatService), Elem("GatewayDhcpService", &R::GatewayDhcpService),
             Elem("GatewayIpsecVpnService", &R::GatewayIpsecVpnService),
             Elem("LoadBalancerService", &R::LoadBalancerService),
             Elem("StaticRoutingService", &R::StaticRoutingService), Rest(&R::Extra))
TOLVO_STRICT(EdgeGatewayServiceConfiguration, "EdgeGatewayServiceConfiguration",
             Attr("xmlns", &R::Xmlns), Elem("GatewayDhcpService", &R::GatewayDhcpService),
             Elem("FirewallService", &R::FirewallService), Elem("NatService", &R::NatService),
             Elem("GatewayIpsecVpnService", &R::GatewayIpsecVpnService), Rest(&R::Extra))
TOLVO_RECORD(GatewayConfiguration, "Configuration", Attr("xmlns", &R::Xmlns),
             Elem("BackwardCompatibilityMode", &R::BackwardCompatibilityMode),
             Elem("GatewayBackingConfig", &R::GatewayBackingConfig, kAlways),
             Elem("GatewayInterfaces", &R::GatewayInterfaces),
             Elem("EdgeGatewayServiceConfiguration", &R::EdgeGatewayServiceConfiguration),
             Elem("HaEnabled", &R::HaEnabled),
             Elem("UseDefaultRouteForDnsRelay", &R::UseDefaultRouteForDNSRelay), Rest(&R::Extra))
TOLVO_RECORD(EdgeGateway, "EdgeGateway", Attr("href", &R::HREF), Attr("type", &R::Type),
             Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status), List("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks),
             Elem("Configuration", &R::Configuration), Rest(&R::Extra))

// Organisation VDC networks.
TOLVO_RECORD(IPAddresses, "AllocatedIpAddresses", List("IpAddress", &R::IPAddress), Rest(&R::Extra))
TOLVO_RECORD(SubAllocation, "SubAllocation", Elem("EdgeGateway", &R::EdgeGateway),
             Elem("IpRanges", &R::IPRanges), Rest(&R::Extra))
TOLVO_RECORD(SubAllocations, "SubAllocations", Attr("href", &R::HREF), Attr("type", &R::Type),
             List("Link", &R::Link), List("SubAllocation", &R::SubAllocation), Rest(&R::Extra))
TOLVO_RECORD(IPScope, "IpScope", Elem("IsInherited", &R::IsInherited, kAlways),
             Elem("Gateway", &R::Gateway), Elem("Netmask", &R::Netmask), Elem("Dns1", &R::DNS1),
             Elem("Dns2", &R::DNS2), Elem("DnsSuffix", &R::DNSSuffix),
             Elem("IsEnabled", &R::IsEnabled, kAlways), Elem("IpRanges", &R::IPRanges),
             Elem("AllocatedIpAddresses", &R::AllocatedIPAddresses),
             Elem("SubAllocations", &R::SubAllocations), Rest(&R::Extra))
TOLVO_RECORD(IPScopes, "IpScopes", List("IpScope", &R::IPScope), Rest(&R::Extra))
TOLVO_RECORD(DhcpService, "DhcpService", Elem("IsEnabled", &R::IsEnabled, kAlways),
             Elem("DefaultLeaseTime", &R::DefaultLeaseTime),
             Elem("MaxLeaseTime", &R::MaxLeaseTime, kAlways), Elem("IpRange", &R::IPRange),
             Elem("RouterIp", &R::RouterIP), Elem("SubMask", &R::SubMask),
             Elem("PrimaryNameServer", &R::PrimaryNameServer),
             Elem("SecondaryNameServer", &R::SecondaryNameServer),
             Elem("DomainName", &R::DomainName), Rest(&R::Extra))
TOLVO_RECORD(NetworkFeatures, "Features", Elem("DhcpService", &R::DhcpService),
             Elem("FirewallService", &R::FirewallService), Elem("NatService", &R::NatService),
             Elem("LoadBalancerService", &R::LoadBalancerService),
             Elem("StaticRoutingService", &R::StaticRoutingService), Rest(&R::Extra))
TOLVO_RECORD(RouterInfo, "RouterInfo", Elem("ExternalIp", &R::ExternalIp), Rest(&R::Extra))
TOLVO_RECORD(SyslogServerSettings, "SyslogServerSettings",
             Elem("SyslogServerIp1", &R::SyslogServerIp1),
             Elem("SyslogServerIp2", &R::SyslogServerIp2), Rest(&R::Extra))
TOLVO_RECORD(NetworkConfiguration, "Configuration",
             Elem("BackwardCompatibilityMode", &R::BackwardCompatibilityMode, kAlways),
             Elem("IpScopes", &R::IPScopes), Elem("ParentNetwork", &R::ParentNetwork),
             Elem("FenceMode", &R::FenceMode, kAlways),
             Elem("RetainNetInfoAcrossDeployments", &R::RetainNetInfoAcrossDeployments, kAlways),
             Elem("Features", &R::Features), Elem("RouterInfo", &R::RouterInfo),
             Elem("SyslogServerSettings", &R::SyslogServerSettings),
             Elem("AdvancedNetworkingEnabled", &R::AdvancedNetworkingEnabled),
             Elem("SubInterface", &R::SubInterface),
             Elem("DistributedInterface", &R::DistributedInterface),
             Elem("GuestVlanAllowed", &R::GuestVlanAllowed), Rest(&R::Extra))
TOLVO_STRICT(OrgVDCNetwork, "OrgVdcNetwork", Attr("xmlns", &R::Xmlns), Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Elem("Configuration", &R::Configuration), Elem("Description", &R::Description),
             Elem("EdgeGateway", &R::EdgeGateway), Elem("IsShared", &R::IsShared, kAlways),
             List("Link", &R::Link), Elem("ServiceConfig", &R::ServiceConfig),
             Elem("Tasks", &R::Tasks), Rest(&R::Extra))

// vApps and vApp templates.
TOLVO_RECORD(VAppNetworkConfiguration, "NetworkConfig", Attr("type", &R::Type),
             Attr("networkName", &R::NetworkName, kAlways),
             Elem("Configuration", &R::Configuration), Elem("Description", &R::Description),
             Elem("IsDeployed", &R::IsDeployed, kAlways), Elem("Link", &R::Link), Rest(&R::Extra))
TOLVO_RECORD(NetworkConfigSection, "NetworkConfigSection", Attr("xmlns", &R::Xmlns),
             Attr("xmlns:ovf", &R::Ovf), Elem("ovf:Info", &R::Info, kAlways),
             Attr("href", &R::HREF), Attr("type", &R::Type), Elem("Link", &R::Link),
             List("NetworkConfig", &R::NetworkConfig), Rest(&R::Extra))
TOLVO_RECORD(VAppChildren, "Children", List("Vm", &R::VM))
TOLVO_RECORD(VApp, "VApp", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Attr("status", &R::Status), Attr("deployed", &R::Deployed),
             Attr("ovfDescriptorUploaded", &R::OvfDescriptorUploaded), List("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks),
             Elem("Files", &R::Files), Elem("VAppParent", &R::VAppParent),
             Elem("DateCreated", &R::DateCreated), Elem("Owner", &R::Owner),
             Elem("InMaintenanceMode", &R::InMaintenanceMode), Elem("Children", &R::Children),
             Elem("ProductSection", &R::ProductSection),
             Elem("NetworkConfigSection", &R::NetworkConfigSection), Rest(&R::Extra))
TOLVO_RECORD(CustomizationSection, "CustomizationSection", Elem("ovf:Info", &R::Info, kAlways),
             Attr("goldMaster", &R::GoldMaster), Attr("href", &R::HREF), Attr("type", &R::Type),
             Elem("CustomizeOnInstantiate", &R::CustomizeOnInstantiate, kAlways),
             List("Link", &R::Link), Rest(&R::Extra))
TOLVO_RECORD(DefaultStorageProfileSection, "DefaultStorageProfileSection",
             Elem("StorageProfile", &R::StorageProfile))
TOLVO_RECORD(LeaseSettingsSection, "LeaseSettingsSection", Attr("href", &R::HREF),
             Attr("type", &R::Type),
             Elem("DeploymentLeaseExpiration", &R::DeploymentLeaseExpiration),
             Elem("DeploymentLeaseInSeconds", &R::DeploymentLeaseInSeconds), Elem("Link", &R::Link),
             Elem("StorageLeaseExpiration", &R::StorageLeaseExpiration),
             Elem("StorageLeaseInSeconds", &R::StorageLeaseInSeconds), Rest(&R::Extra))
TOLVO_RECORD(VAppTemplateChildren, "Children", List("Vm", &R::VM))
TOLVO_RECORD(VAppTemplate, "VAppTemplate", Attr("href", &R::HREF), Attr("type", &R::Type),
             Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("ovfDescriptorUploaded", &R::OvfDescriptorUploaded),
             Attr("goldMaster", &R::GoldMaster), List("Link", &R::Link),
             Elem("Description", &R::Description), Elem("Tasks", &R::Tasks),
             Elem("Files", &R::Files), Elem("Owner", &R::Owner), Elem("Children", &R::Children),
             Elem("VAppScopedLocalId", &R::VAppScopedLocalID),
             Elem("DefaultStorageProfile", &R::DefaultStorageProfile),
             Elem("DateCreated", &R::DateCreated),
             Elem("NetworkConfigSection", &R::NetworkConfigSection),
             Elem("LeaseSettingsSection", &R::LeaseSettingsSection),
             Elem("CustomizationSection", &R::CustomizationSection),
             Elem("NetworkConnectionSection", &R::NetworkConnectionSection), Rest(&R::Extra))
TOLVO_RECORD(InstantiationParams, "InstantiationParams",
             Elem("CustomizationSection", &R::CustomizationSection),
             Elem("DefaultStorageProfileSection", &R::DefaultStorageProfileSection),
             Elem("GuestCustomizationSection", &R::GuestCustomizationSection),
             Elem("LeaseSettingsSection", &R::LeaseSettingsSection),
             Elem("VirtualHardwareSection", &R::VirtualHardwareSection),
             Elem("ovf:VirtualHardwareSection", &R::OVFVirtualHardwareSection),
             Elem("NetworkConfigSection", &R::NetworkConfigSection),
             Elem("NetworkConnectionSection", &R::NetworkConnectionSection),
             Elem("ProductSection", &R::ProductSection), Elem("SnapshotSection", &R::Snapshots))
TOLVO_RECORD(VMGeneralParams, "VmGeneralParams", Elem("Name", &R::Name),
             Elem("Description", &R::Description),
             Elem("NeedsCustomization", &R::NeedsCustomization))
TOLVO_RECORD(NetworkAssignment, "NetworkAssignment",
             Attr("innerNetwork", &R::InnerNetwork, kAlways),
             Attr("containerNetwork", &R::ContainerNetwork, kAlways))
TOLVO_RECORD(LocalityParams, "LocalityParams", Elem("ResourceEntity", &R::ResourceEntity))
TOLVO_RECORD(SourcedCompositionItemParam, "SourcedItem", Attr("sourceDelete", &R::SourceDelete),
             Elem("Source", &R::Source), Elem("VmGeneralParams", &R::VMGeneralParams),
             Elem("VAppScopedLocalId", &R::VAppScopedLocalID),
             Elem("InstantiationParams", &R::InstantiationParams),
             List("NetworkAssignment", &R::NetworkAssignment),
             Elem("StorageProfile", &R::StorageProfile), Elem("LocalityParams", &R::LocalityParams))
TOLVO_RECORD(DeleteItem, "DeleteItem", Attr("href", &R::HREF))
TOLVO_RECORD(ComposeVAppParams, "ComposeVAppParams", Attr("xmlns:ovf", &R::Ovf, kAlways),
             Attr("xmlns:xsi", &R::Xsi, kAlways), Attr("xmlns", &R::Xmlns, kAlways),
             Attr("name", &R::Name), Attr("deploy", &R::Deploy, kAlways),
             Attr("powerOn", &R::PowerOn, kAlways), Attr("linkedClone", &R::LinkedClone),
             Elem("Description", &R::Description), Elem("VAppParent", &R::VAppParent),
             Elem("InstantiationParams", &R::InstantiationParams),
             List("SourcedItem", &R::SourcedItem), Elem("AllEULAsAccepted", &R::AllEULAsAccepted))
TOLVO_RECORD(ReComposeVAppParams, "RecomposeVAppParams", Attr("xmlns:vcloud", &R::Vcloud),
             Attr("xmlns:ovf", &R::Ovf), Attr("xmlns:xsi", &R::Xsi), Attr("xmlns", &R::Xmlns),
             Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd),
             Attr("name", &R::Name), Attr("deploy", &R::Deploy, kAlways),
             Attr("powerOn", &R::PowerOn, kAlways), Attr("linkedClone", &R::LinkedClone),
             Elem("Description", &R::Description), Elem("VAppParent", &R::VAppParent),
             Elem("InstantiationParams", &R::InstantiationParams),
             List("SourcedItem", &R::SourcedItem), Elem("AllEULAsAccepted", &R::AllEULAsAccepted),
             List("DeleteItem", &R::DeleteItem))
TOLVO_RECORD(InstantiateVAppTemplateParams, "InstantiateVAppTemplateParams",
             Attr("xmlns:ovf", &R::Ovf, kAlways), Attr("xmlns:xsi", &R::Xsi),
             Attr("xmlns", &R::Xmlns, kAlways), Attr("name", &R::Name),
             Attr("deploy", &R::Deploy, kAlways), Attr("powerOn", &R::PowerOn, kAlways),
             Attr("linkedClone", &R::LinkedClone), Elem("Description", &R::Description),
             Elem("VAppParent", &R::VAppParent),
             Elem("InstantiationParams", &R::InstantiationParams), Elem("Source", &R::Source),
             Elem("IsSourceDelete", &R::IsSourceDelete), Elem("SourcedItem", &R::SourcedItem),
             Elem("AllEULAsAccepted", &R::AllEULAsAccepted))
TOLVO_RECORD(DeployVAppParams, "DeployVAppParams", Attr("xmlns", &R::Xmlns, kAlways),
             Attr("powerOn", &R::PowerOn, kAlways),
             Attr("deploymentLeaseSeconds", &R::DeploymentLeaseSeconds),
             Attr("forceCustomization", &R::ForceCustomization))

#undef TOLVO_RECORD
#undef TOLVO_STRICT
#undef TOLVO_SCHEMA

}  // namespace tolvo::lib::xmlrec
