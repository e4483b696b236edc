// Where this node finds the Kubernetes API and etcd: derived from the configuration at each
// bring-up and merged back into it ("current_etcd_address_group", "etcd_peer_addresses",
// "current_master_endpoint_url", "current_master_addresses").
#pragma once

#include <chrono>

#include "core/pkg/config/config.h"
#include "core/pkg/utils/network.h"
#include "lib/errors/errors.h"

namespace tolvo::kubelet {

// The master checks, then processEtcdAddresses and processMasterAddresses; the first error.
Error setCurrentMasterAddresses(config::Config& cfg, const utils::LookupFunction& lookup);
// Chooses the etcd address group; on a master resolves the peers to IPv4 addresses.
Error processEtcdAddresses(config::Config& cfg, const utils::LookupFunction& lookup);
// The API endpoint of the node's components and, on a worker, the load balancer's groups.
void processMasterAddresses(config::Config& cfg);

// The system's host-name look-up bounded in time: a look-up that has not answered within the
// limit fails with "lookup <host>: timed out after <limit>" (the resolver call itself has no
// limit; it finishes on a thread of its own).
utils::LookupResult LookupHostWithin(const std::string& host, std::chrono::milliseconds limit);

}  // namespace tolvo::kubelet
