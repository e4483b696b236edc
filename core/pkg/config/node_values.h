// The values by which the node picks an implementation or that it hands to a program that does
// not check them before it fails: `validate` refuses each of them in every mode, so that a file
// it calls valid is one the node can run. The node itself meets these faults later (a store type
// that no pass can open, a port its API server cannot bind, a kubelet that refuses its labels),
// which is why they are not part of the agent's own load.
#pragma once

#include <functional>
#include <string>

#include "core/pkg/config/config.h"

namespace tolvo::config {

// Whether a secret store type ("dir", "s3", ...) has an implementation in this executable.
using StoreTypeKnown = std::function<bool(const std::string& type)>;

// The ports of the node's own components that no port of the configuration may take: the
// kubelet's (API 10250, health 10248, read-only 10255), kube-proxy's (metrics 10249, health
// 10256), the scheduler's and the controller manager's (10251, 10259; 10252, 10257), etcd's
// (2379, 2380) and the API proxy's (1443, 8888). The name of the component that listens on the
// port, or "" when none does.
std::string_view ComponentOnPort(int64_t port);

// Every fault, each naming its key:
// - "secret_provider.type" is a registered store type (when it is set);
// - "http_server.read_only_port" (when "http_server.enable" is on) and
//   "cluster.network.apiserversecureport" are ports 1-65535,
//   "secret_provider.tolvoagent.port" at most 65535 (0 gives 11251, a negative one lets the
//   system pick) and each endpoint's "port" 0-65535; none of the first three is a port of the
//   node's own components (ComponentOnPort) nor another of the three;
// - "cluster.network.clustercidr", ".servicecidr" and ".podcidr" are address ranges
//   (address/prefix, IPv4 or IPv6, several separated by ',');
// - "node_monitor_period" and "node_monitor_min_period" are periods above zero;
// - "secret_provider.dir.path" (with the "dir" store) and
//   "secret_provider.tolvoagent.local_storage_path" (with the "tolvoagent" store) are absolute;
// - on a worker, "master_addresses" holds an address in a group of the file, unless the file
//   names no group and master auto-discovery is on (the masters are then found through the
//   store);
// - every entry of "ntp_servers" is a host name or an IP address.
// Empty values that the runtime checks name as not defined are left to them.
Error CheckNodeValues(const Config& c, const StoreTypeKnown& store_type_known);

}  // namespace tolvo::config
