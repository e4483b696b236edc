// Record tables: vApps, vApp templates and their requests.
#include "common/pkg/vcloud/types/v56/schema_macros.h"

namespace tolvo::lib::xmlrec {

// vApps and vApp templates.
TOLVO_RECORD(VAppNetworkConfiguration, "NetworkConfig", Attr("type", &R::Type),
             Attr("networkName", &R::NetworkName, kAlways),
             Elem("Configuration", &R::Configuration), Elem("Description", &R::Description),
             Elem("IsDeployed", &R::IsDeployed, kAlways), Elem("Link", &R::Link), Rest(&R::Extra))
TOLVO_RECORD(NetworkConfigSection, "NetworkConfigSection", Attr("xmlns", &R::Xmlns),
             Attr("xmlns:ovf", &R::Ovf), Elem("ovf:Info", &R::Info, kAlways),
             Attr("href", &R::HREF), Attr("type", &R::Type), Elem("Link", &R::Link),
             List("NetworkConfig", &R::NetworkConfig), Rest(&R::Extra))
TOLVO_RECORD(VAppChildren, "Children", List("Vm", &R::VM), Rest(&R::Extra))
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
             Elem("StorageProfile", &R::StorageProfile), Rest(&R::Extra))
TOLVO_RECORD(LeaseSettingsSection, "LeaseSettingsSection", Attr("href", &R::HREF),
             Attr("type", &R::Type),
             Elem("DeploymentLeaseExpiration", &R::DeploymentLeaseExpiration),
             Elem("DeploymentLeaseInSeconds", &R::DeploymentLeaseInSeconds), Elem("Link", &R::Link),
             Elem("StorageLeaseExpiration", &R::StorageLeaseExpiration),
             Elem("StorageLeaseInSeconds", &R::StorageLeaseInSeconds), Rest(&R::Extra))
TOLVO_RECORD(VAppTemplateChildren, "Children", List("Vm", &R::VM), Rest(&R::Extra))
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
             Elem("ProductSection", &R::ProductSection), Elem("SnapshotSection", &R::Snapshots),
             Rest(&R::Extra))
TOLVO_RECORD(VMGeneralParams, "VmGeneralParams", Elem("Name", &R::Name),
             Elem("Description", &R::Description),
             Elem("NeedsCustomization", &R::NeedsCustomization), Rest(&R::Extra))
TOLVO_RECORD(NetworkAssignment, "NetworkAssignment",
             Attr("innerNetwork", &R::InnerNetwork, kAlways),
             Attr("containerNetwork", &R::ContainerNetwork, kAlways), Rest(&R::Extra))
TOLVO_RECORD(LocalityParams, "LocalityParams", Elem("ResourceEntity", &R::ResourceEntity),
             Rest(&R::Extra))
TOLVO_RECORD(SourcedCompositionItemParam, "SourcedItem", Attr("sourceDelete", &R::SourceDelete),
             Elem("Source", &R::Source), Elem("VmGeneralParams", &R::VMGeneralParams),
             Elem("VAppScopedLocalId", &R::VAppScopedLocalID),
             Elem("InstantiationParams", &R::InstantiationParams),
             List("NetworkAssignment", &R::NetworkAssignment),
             Elem("StorageProfile", &R::StorageProfile), Elem("LocalityParams", &R::LocalityParams),
             Rest(&R::Extra))
TOLVO_RECORD(DeleteItem, "DeleteItem", Attr("href", &R::HREF), Rest(&R::Extra))
TOLVO_RECORD(ComposeVAppParams, "ComposeVAppParams", Attr("xmlns:ovf", &R::Ovf, kAlways),
             Attr("xmlns:xsi", &R::Xsi, kAlways), Attr("xmlns", &R::Xmlns, kAlways),
             Attr("name", &R::Name), Attr("deploy", &R::Deploy, kAlways),
             Attr("powerOn", &R::PowerOn, kAlways), Attr("linkedClone", &R::LinkedClone),
             Elem("Description", &R::Description), Elem("VAppParent", &R::VAppParent),
             Elem("InstantiationParams", &R::InstantiationParams),
             List("SourcedItem", &R::SourcedItem), Elem("AllEULAsAccepted", &R::AllEULAsAccepted),
             Rest(&R::Extra))
TOLVO_RECORD(ReComposeVAppParams, "RecomposeVAppParams", Attr("xmlns:vcloud", &R::Vcloud),
             Attr("xmlns:ovf", &R::Ovf), Attr("xmlns:xsi", &R::Xsi), Attr("xmlns", &R::Xmlns),
             Attr("xmlns:rasd", &R::Rasd), Attr("xmlns:vmw", &R::Vmw), Attr("xmlns:vssd", &R::Vssd),
             Attr("name", &R::Name), Attr("deploy", &R::Deploy, kAlways),
             Attr("powerOn", &R::PowerOn, kAlways), Attr("linkedClone", &R::LinkedClone),
             Elem("Description", &R::Description), Elem("VAppParent", &R::VAppParent),
             Elem("InstantiationParams", &R::InstantiationParams),
             List("SourcedItem", &R::SourcedItem), Elem("AllEULAsAccepted", &R::AllEULAsAccepted),
             List("DeleteItem", &R::DeleteItem), Rest(&R::Extra))
TOLVO_RECORD(InstantiateVAppTemplateParams, "InstantiateVAppTemplateParams",
             Attr("xmlns:ovf", &R::Ovf, kAlways), Attr("xmlns:xsi", &R::Xsi),
             Attr("xmlns", &R::Xmlns, kAlways), Attr("name", &R::Name),
             Attr("deploy", &R::Deploy, kAlways), Attr("powerOn", &R::PowerOn, kAlways),
             Attr("linkedClone", &R::LinkedClone), Elem("Description", &R::Description),
             Elem("VAppParent", &R::VAppParent),
             Elem("InstantiationParams", &R::InstantiationParams), Elem("Source", &R::Source),
             Elem("IsSourceDelete", &R::IsSourceDelete), Elem("SourcedItem", &R::SourcedItem),
             Elem("AllEULAsAccepted", &R::AllEULAsAccepted), Rest(&R::Extra))
TOLVO_RECORD(DeployVAppParams, "DeployVAppParams", Attr("xmlns", &R::Xmlns, kAlways),
             Attr("powerOn", &R::PowerOn, kAlways),
             Attr("deploymentLeaseSeconds", &R::DeploymentLeaseSeconds),
             Attr("forceCustomization", &R::ForceCustomization), Rest(&R::Extra))

}  // namespace tolvo::lib::xmlrec
