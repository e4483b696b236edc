// Record tables: edge gateways with their services.
#include "common/pkg/vcloud/types/v56/schema_macros.h"

namespace tolvo::lib::xmlrec {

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

}  // namespace tolvo::lib::xmlrec
