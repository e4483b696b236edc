// Node address discovery: picks the IPv4 address the node's components use as their own and
// merges it into the configuration as "node_address_ip". A configuration initialiser.
//
// Kept in a module of its own (it needs the configuration, the routing table and the address
// helpers, and the configuration itself builds on utils), in namespace tolvo::system where
// callers look for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/utils/routing/routing.h"
#include "lib/errors/errors.h"

namespace tolvo::system {

struct ResolvedAddrs {
  std::vector<std::string> addrs;  // IPv4 dotted texts, in order
  Error err;
};
using Resolver = std::function<ResolvedAddrs(const std::vector<std::string>&)>;
using IfaceLister = std::function<Result<std::vector<routing::Interface>>()>;

// The initialiser, with every part at its default.
Error DiscoverNodeAddressIP(config::Config& cfg);

// The same with replaceable parts (each may be empty: the default).
Error discoverNodeAddressIP(config::Config& cfg, Resolver resolver, IfaceLister ifaceLister,
                            routing::AddrLister addrLister, routing::RouterPtr router);

// Sort key: class digit ("1" global unicast, "2" link-local, "3" loopback) and 128 minus the
// prefix length as three digits; "z" for anything else.
std::string ipSortFunc(const routing::IPNet& addr);

Result<std::vector<routing::IPNet>> toIPNetSlice(const std::vector<std::string>& texts);

}  // namespace tolvo::system
