// Record tables: links, references, errors, tasks, organisations, versions, the virtual hardware
// section, catalogs and media.
#include "common/pkg/vcloud/types/v56/schema_macros.h"

namespace tolvo::lib::xmlrec {

// Defines, for each record here, the function that hands the XML engine its table; the table is
// built on the first call and the same one is returned from then on. An entry compiles only if its
// type is also in TOLVO_VCLOUD_RECORD_TYPES, which declares the Schema specialisation being
// defined. Entry order is output order, so moving a field changes the XML sent. A Link with
// nothing set still writes href and rel, which are kAlways, but drops id, type and name. Virtual
// hardware has two sets of tables: plain names such as Item, and prefixed ones such as ovf:Item
// for writing, so a new hardware field usually belongs in both.
TOLVO_RECORD(Link, "Link", Attr("href", &R::HREF, kAlways), Attr("id", &R::ID),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("rel", &R::Rel, kAlways),
             Rest(&R::Extra))
TOLVO_RECORD(Reference, "Reference", Attr("href", &R::HREF, kAlways), Attr("id", &R::ID),
             Attr("type", &R::Type), Attr("name", &R::Name), Rest(&R::Extra))
TOLVO_RECORD(Error, "Error", Attr("message", &R::Message, kAlways),
             Attr("majorErrorCode", &R::MajorErrorCode, kAlways),
             Attr("minorErrorCode", &R::MinorErrorCode, kAlways),
             Attr("vendorSpecificErrorCode", &R::VendorSpecificErrorCode),
             Attr("stackTrace", &R::StackTrace), Rest(&R::Extra))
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
             Elem("Details", &R::Details), Rest(&R::Extra))
TOLVO_RECORD(TasksInProgress, "Tasks", List("Task", &R::Task), Rest(&R::Extra))
TOLVO_RECORD(VCloudExtension, "VCloudExtension", Attr("required", &R::Required), Rest(&R::Extra))
TOLVO_RECORD(Org, "Org", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Elem("Description", &R::Description), Elem("FullName", &R::FullName, kAlways),
             Elem("IsEnabled", &R::IsEnabled), List("Link", &R::Link), Elem("Tasks", &R::Tasks),
             Rest(&R::Extra))
TOLVO_RECORD(CatalogsList, "Catalogs", List("CatalogReference", &R::Catalog), Rest(&R::Extra))
TOLVO_STRICT(AdminOrg, "AdminOrg", Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Elem("Description", &R::Description),
             Elem("FullName", &R::FullName, kAlways), Elem("IsEnabled", &R::IsEnabled),
             List("Link", &R::Link), Elem("Tasks", &R::Tasks), Elem("Catalogs", &R::Catalogs),
             Rest(&R::Extra))
TOLVO_RECORD(VersionInfo, "VersionInfo", Elem("Version", &R::Version),
             Elem("LoginUrl", &R::LoginUrl), Rest(&R::Extra))
TOLVO_RECORD(SupportedVersions, "SupportedVersions", Elem("VersionInfo", &R::VersionInfo),
             Rest(&R::Extra))
TOLVO_RECORD(Session, "Session", List("Link", &R::Link), Rest(&R::Extra))

TOLVO_RECORD(VirtualHardwareConnection, "Connection", Attr("ipAddress", &R::IPAddress),
             Attr("primaryNetworkConnection", &R::PrimaryConnection),
             Attr("ipAddressingMode", &R::IpAddressingMode), Text(&R::NetworkName), Rest(&R::Extra))
TOLVO_RECORD(VirtualHardwareHostResource, "HostResource", Attr("busType", &R::BusType),
             Attr("busSubType", &R::BusSubType), Attr("capacity", &R::Capacity),
             Attr("storageProfileHref", &R::StorageProfile),
             Attr("storageProfileOverrideVmDefault", &R::OverrideVmDefault), Attr("disk", &R::Disk),
             Rest(&R::Extra))
TOLVO_STRICT(VirtualHardwareItem, "Item", Elem("ResourceType", &R::ResourceType),
             Elem("ResourceSubType", &R::ResourceSubType), Elem("ElementName", &R::ElementName),
             Elem("Description", &R::Description), Elem("InstanceID", &R::InstanceID),
             Elem("Parent", &R::Parent),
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
             Attr("vcloud:ipAddressingMode", &R::IpAddressingMode), Text(&R::NetworkName),
             Rest(&R::Extra))
TOLVO_RECORD(OVFVirtualHardwareHostResource, "rasd:HostResource",
             Attr("vcloud:busType", &R::BusType), Attr("vcloud:busSubType", &R::BusSubType),
             Attr("vcloud:capacity", &R::Capacity),
             Attr("vcloud:storageProfileHref", &R::StorageProfile),
             Attr("vcloud:storageProfileOverrideVmDefault", &R::OverrideVmDefault),
             Attr("vcloud:disk", &R::Disk), Rest(&R::Extra))
// Written in the order the OVF schema wants, which differs from the order it is read in.
TOLVO_STRICT(OVFVirtualHardwareItem, "ovf:Item", Elem("rasd:Address", &R::Address),
             Elem("rasd:AddressOnParent", &R::AddressOnParent),
             Elem("rasd:AutomaticAllocation", &R::AutomaticAllocation),
             List("rasd:Connection", &R::Connection),
             Elem("rasd:AllocationUnits", &R::AllocationUnits),
             Elem("rasd:Description", &R::Description), Elem("rasd:ElementName", &R::ElementName),
             List("rasd:HostResource", &R::HostResource), Elem("rasd:InstanceID", &R::InstanceID),
             Elem("rasd:Parent", &R::Parent), Elem("rasd:Reservation", &R::Reservation),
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
             Elem("User", &R::User), Rest(&R::Extra))
TOLVO_RECORD(CatalogItems, "CatalogItems", List("CatalogItem", &R::CatalogItem), Rest(&R::Extra))
TOLVO_RECORD(Catalog, "Catalog", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             List("CatalogItems", &R::CatalogItems), Elem("DateCreated", &R::DateCreated),
             Elem("Description", &R::Description), Elem("IsPublished", &R::IsPublished),
             List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber), Rest(&R::Extra))
TOLVO_RECORD(Entity, "Entity", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Elem("Description", &R::Description), List("Link", &R::Link), Elem("Tasks", &R::Tasks),
             Rest(&R::Extra))
TOLVO_RECORD(CatalogItem, "CatalogItem", Attr("href", &R::HREF), Attr("type", &R::Type),
             Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("size", &R::Size),
             Elem("DateCreated", &R::DateCreated), Elem("Description", &R::Description),
             Elem("Entity", &R::Entity), List("Link", &R::Link), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber), Rest(&R::Extra))
TOLVO_RECORD(File, "File", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             Attr("size", &R::Size), Attr("bytesTransferred", &R::BytesTransferred),
             Attr("checksum", &R::Checksum), Elem("Description", &R::Description),
             List("Link", &R::Link), Elem("Tasks", &R::Tasks), Rest(&R::Extra))
TOLVO_RECORD(FilesList, "Files", List("File", &R::File), Rest(&R::Extra))
TOLVO_STRICT(Media, "Media", Attr("xmlns", &R::Xmlns, kAlways), Attr("href", &R::HREF),
             Attr("type", &R::Type), Attr("id", &R::ID), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("imageType", &R::ImageType), Attr("size", &R::Size),
             Elem("Description", &R::Description), Elem("Files", &R::Files), List("Link", &R::Link),
             Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VdcStorageProfile", &R::VdcStorageProfile), Rest(&R::Extra))

TOLVO_RECORD(PublishExternalCatalogParams, "PublishExternalCatalogParams",
             Elem("IsCacheEnabled", &R::IsCachedEnabled),
             Elem("IsPublishedExternally", &R::IsPublishedExternally),
             Elem("Password", &R::Password, kSecret),
             Elem("PreserveIdentityInfoFlag", &R::PreserveIdentityInfoFlag),
             Elem("catalogPublishedUrl", &R::CatalogPublishedUrl), Rest(&R::Extra))
TOLVO_RECORD(ExternalCatalogSubscription, "ExternalCatalogSubscriptionParams",
             Elem("ExpectedSslThumbprint", &R::ExpectedSslThumbprint),
             Elem("LocalCopy", &R::LocalCopy), Elem("Password", &R::Password, kSecret),
             Elem("SubscribeToExternalFeeds", &R::SubscribeToExternalFeeds),
             Elem("Location", &R::Location), Rest(&R::Extra))
TOLVO_RECORD(CatalogStorageProfiles, "CatalogStorageProfiles",
             List("VdcStorageProfile", &R::VdcStorageProfile), Rest(&R::Extra))
TOLVO_STRICT(AdminCatalog, "AdminCatalog", Attr("xmlns", &R::Xmlns, kAlways),
             Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name, kAlways),
             List("CatalogItems", &R::CatalogItems), Elem("DateCreated", &R::DateCreated),
             Elem("PublishExternalCatalogParams", &R::PublishExternalCatalogParams),
             Elem("CatalogStorageProfiles", &R::CatalogStorageProfiles),
             Elem("ExternalCatalogSubscriptionParams", &R::ExternalCatalogSubscription),
             Elem("Description", &R::Description, kAlways), Elem("IsPublished", &R::IsPublished),
             List("Link", &R::Link), Elem("Owner", &R::Owner), Elem("Tasks", &R::Tasks),
             Elem("VersionNumber", &R::VersionNumber, kAlways), Rest(&R::Extra))

}  // namespace tolvo::lib::xmlrec
