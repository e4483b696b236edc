// Record tables: organisation VDC networks.
#include "common/pkg/vcloud/types/v56/schema_macros.h"

namespace tolvo::lib::xmlrec {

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

}  // namespace tolvo::lib::xmlrec
