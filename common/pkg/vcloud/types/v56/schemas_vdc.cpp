// Record tables: virtual data centres, disks and virtual machines.
#include "common/pkg/vcloud/types/v56/schema_macros.h"

namespace tolvo::lib::xmlrec {

// Binds each record's fields to the XML names they are read from and written to. Attr entries go
// into the start tag, Elem and List entries become child elements, and for fields set in memory
// the order of entries is the order of output, so moving one changes what is sent. kAlways writes
// a field even when it is empty or zero, kSecret marks a value to be masked in loggable copies,
// and Rest keeps what no entry names so that it can be written back. A TOLVO_STRICT record such as
// VM refuses a root element of another name.
TOLVO_RECORD(CapacityWithUsage, "CapacityWithUsage", Elem("Allocated", &R::Allocated),
             Elem("Limit", &R::Limit), Elem("Overhead", &R::Overhead),
             Elem("Reserved", &R::Reserved), Elem("Units", &R::Units), Elem("Used", &R::Used),
             Rest(&R::Extra))
TOLVO_RECORD(ComputeCapacity, "ComputeCapacity", Elem("Cpu", &R::CPU), Elem("Memory", &R::Memory),
             Rest(&R::Extra))
TOLVO_RECORD(ResourceReference, "ResourceEntity", Attr("href", &R::HREF), Attr("id", &R::ID),
             Attr("type", &R::Type), Attr("name", &R::Name), Attr("status", &R::Status),
             Rest(&R::Extra))
TOLVO_RECORD(ResourceEntities, "ResourceEntities", List("ResourceEntity", &R::ResourceEntity),
             Rest(&R::Extra))
TOLVO_RECORD(AvailableNetworks, "AvailableNetworks", List("Network", &R::Network), Rest(&R::Extra))
TOLVO_RECORD(SupportedHardwareVersions, "SupportedHardwareVersions",
             List("SupportedHardwareVersion", &R::SupportedHardwareVersion), Rest(&R::Extra))
TOLVO_RECORD(Capabilities, "Capabilities",
             Elem("SupportedHardwareVersions", &R::SupportedHardwareVersions), Rest(&R::Extra))
TOLVO_RECORD(VdcStorageProfiles, "VdcStorageProfiles",
             List("VdcStorageProfile", &R::VdcStorageProfile), Rest(&R::Extra))
TOLVO_RECORD(Vdc, "Vdc", Attr("href", &R::HREF), Attr("type", &R::Type), Attr("id", &R::ID),
             Attr("operationKey", &R::OperationKey), Attr("name", &R::Name),
             Attr("status", &R::Status), Elem("AllocationModel", &R::AllocationModel),
             List("AvailableNetworks", &R::AvailableNetworks),
             List("Capabilities", &R::Capabilities), List("ComputeCapacity", &R::ComputeCapacity),
             Elem("Description", &R::Description), Elem("IsEnabled", &R::IsEnabled),
             List("Link", &R::Link), Elem("NetworkQuota", &R::NetworkQuota),
             Elem("NicQuota", &R::NicQuota), List("ResourceEntities", &R::ResourceEntities),
             Elem("Tasks", &R::Tasks), Elem("UsedNetworkCount", &R::UsedNetworkCount),
             List("VdcStorageProfiles", &R::VdcStorageProfiles), Elem("VmQuota", &R::VMQuota),
             Rest(&R::Extra))

TOLVO_STRICT(Disk, "Disk", Attr("xmlns", &R::Xmlns), Attr("href", &R::HREF), Attr("type", &R::Type),
             Attr("id", &R::Id), Attr("operationKey", &R::OperationKey),
             Attr("name", &R::Name, kAlways), Attr("status", &R::Status),
             Attr("size", &R::Size, kAlways), Attr("iops", &R::Iops), Attr("busType", &R::BusType),
             Attr("busSubType", &R::BusSubType), Elem("Description", &R::Description),
             Elem("Files", &R::Files), List("Link", &R::Link), Elem("Owner", &R::Owner),
             Elem("StorageProfile", &R::StorageProfile), Elem("Tasks", &R::Tasks),
             Elem("VCloudExtension", &R::VCloudExtension), Rest(&R::Extra))
TOLVO_STRICT(DiskCreateParams, "DiskCreateParams", Attr("xmlns", &R::Xmlns), Elem("Disk", &R::Disk),
             Elem("Locality", &R::Locality), Elem("VCloudExtension", &R::VCloudExtension),
             Rest(&R::Extra))
TOLVO_STRICT(DiskAttachOrDetachParams, "DiskAttachOrDetachParams", Attr("xmlns", &R::Xmlns),
             Elem("BusNumber", &R::BusNumber), Elem("Disk", &R::Disk),
             Elem("UnitNumber", &R::UnitNumber), Elem("VCloudExtension", &R::VCloudExtension),
             Rest(&R::Extra))
TOLVO_STRICT(Vms, "Vms", Attr("xmlns", &R::Xmlns), Attr("type", &R::Type, kAlways),
             Attr("href", &R::HREF, kAlways), Elem("VmReference", &R::VmReference), Rest(&R::Extra))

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
             Attr("poweredOn", &R::PoweredOn), Attr("size", &R::Size), Rest(&R::Extra))
TOLVO_RECORD(SnapshotSection, "SnapshotSection", Attr("xmlns:ovf", &R::Ovf),
             Elem("ovf:Info", &R::Info, kAlways), Attr("href", &R::HREF), Attr("type", &R::Type),
             List("Snapshot", &R::Snapshot), Rest(&R::Extra))
TOLVO_RECORD(Value, "ovf:Value", Attr("ovf:value", &R::Val, kRead), Rest(&R::Extra))
TOLVO_RECORD(Property, "ovf:Property", Attr("ovf:key", &R::Key, kRead),
             Elem("ovf:Label", &R::Label, kRead), Elem("ovf:Description", &R::Description, kRead),
             Attr("ovf:value", &R::DefaultValue, kAlways | kRead),
             Elem("ovf:Value", &R::Value, kRead), Attr("ovf:type", &R::Type, kRead),
             Attr("ovf:userConfigurable", &R::UserConfigurable, kAlways | kRead), Rest(&R::Extra))
TOLVO_RECORD(ProductSection, "ovf:ProductSection", Elem("Info", &R::Info),
             List("ovf:Property", &R::Property, kRead), Rest(&R::Extra))
TOLVO_RECORD(VMCapabilities, "VmCapabilities", Attr("href", &R::HREF), Attr("type", &R::Type),
             List("Link", &R::Link), Elem("MemoryHotAddEnabled", &R::MemoryHotAddEnabled),
             Elem("CpuHotAddEnabled", &R::CPUHotAddEnabled), Rest(&R::Extra))
TOLVO_RECORD(BootOptions, "BootOptions", Elem("BootDelay", &R::BootDelay),
             Elem("EnterBIOSSetup", &R::EnterBIOSSetup), Elem("vcloud:Link", &R::Link),
             Rest(&R::Extra))
TOLVO_RECORD(UndeployVAppParams, "UndeployVAppParams", Attr("xmlns", &R::Xmlns, kAlways),
             Elem("UndeployPowerAction", &R::UndeployPowerAction), Rest(&R::Extra))
TOLVO_STRICT(VM, "Vm", Attr("xmlns:vcloud", &R::Vcloud), Attr("xmlns:ovf", &R::Ovf),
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

}  // namespace tolvo::lib::xmlrec
