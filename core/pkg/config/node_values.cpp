/*
 * Checks configuration values that a node depends on: the secret store type, ports, address
 * ranges, periods, storage paths, master addresses and time servers. CheckNodeValues runs the
 * checks in a fixed order over the same Config, and each appends its findings to one shared list.
 * No check stops the others, so a single run reports problems from all of them. The checks only
 * read the configuration and pass over values that don't apply to the current setup.
 */
#include "core/pkg/config/node_values.h"

#include <arpa/inet.h>

#include <charconv>

#include "common/pkg/util/util.h"
#include "core/pkg/utils/values.h"
#include "lib/gofmt/gofmt.h"
#include "lib/registry/registry.h"

namespace tolvo::config {

namespace {

using lib::gofmt::Errorf;

// The group that master auto-discovery fills at run time.
constexpr std::string_view kDiscoveryGroup = "tolvo_dynamic_master_discovery";

// CheckPorts reports a configured port that equals one of these, and the text goes into the
// message as the owner of the port.
constexpr std::pair<int64_t, std::string_view> kComponentPorts[] = {
    {1443, "the API proxy"},
    {2379, "etcd (clients)"},
    {2380, "etcd (peers)"},
    {8888, "the API proxy"},
    {10248, "the kubelet (health)"},
    {10249, "kube-proxy (metrics)"},
    {10250, "the kubelet (API)"},
    {10251, "kube-scheduler"},
    {10252, "kube-controller-manager"},
    {10255, "the kubelet (read-only)"},
    {10256, "kube-proxy (health)"},
    {10257, "kube-controller-manager (secure)"},
    {10259, "kube-scheduler (secure)"},
};

// One range "address/prefix": an IPv4 address with a prefix of 0-32 or an IPv6 one with 0-128.
bool IsCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  // Three characters are enough for 128, and the limit keeps the number far from overflow. A sign
  // still parses, so "-1" is turned down by the range tests below.
  if (prefix.empty() || prefix.size() > 3) return false;
  int bits = -1;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  // The whole prefix must be digits: for "24x" parsing stops at the x and the range is refused.
  if (ec != std::errc() || end != prefix.data() + prefix.size()) return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return bits >= 0 && bits <= 32;
  return inet_pton(AF_INET6, address.c_str(), buf) == 1 && bits >= 0 && bits <= 128;
}

void CheckStoreType(const Config& c, const StoreTypeKnown& known, std::vector<Error>& errs) {
  const std::string type = c.GetString("secret_provider.type");
  // An unset type, or a caller that gives no predicate, leaves nothing to check.
  if (type.empty() || !known || known(type)) return;
  errs.push_back(
      Errorf("Configuration key %q holds %q, which is no secret store type of this agent",
             "secret_provider.type", type));
}

void CheckPorts(const Config& c, std::vector<Error>& errs) {
  struct Listener {
    std::string_view key;
    int64_t port;  // as the node uses it; 0: none
  };
  // Collects only ports that are in range and in use, so the clash checks at the end don't repeat
  // a range error.
  std::vector<Listener> listeners;
  for (std::string_view key :
       {"http_server.read_only_port", "cluster.network.apiserversecureport"}) {
    // The agent's metrics server listens only where it is on.
    if (key == "http_server.read_only_port" && !c.GetBool("http_server.enable")) continue;
    const int64_t port = c.GetInt(key);
    if (port < 1 || port > 65535) {
      errs.push_back(
          Errorf("Configuration key %q holds the port %d, and a port is 1 to 65535", key, port));
      continue;
    }
    listeners.push_back({key, port});
  }
  constexpr std::string_view kStoreKey = "secret_provider.tolvoagent.port";
  const int64_t store = c.GetInt(kStoreKey);
  // The upper limit is checked for every store type, but the port joins the listeners only when
  // this store is selected. A negative port is left out, since the number isn't known beforehand.
  if (store > 65535) {
    errs.push_back(Errorf(
        "Configuration key %q holds the port %d, and a port is at most 65535 (0 gives 11251, a "
        "negative one lets the system pick)",
        kStoreKey, store));
  } else if (c.GetString("secret_provider.type") == "tolvoagent" && store >= 0) {
    listeners.push_back({kStoreKey, store == 0 ? 11251 : store});
  }
  // Endpoint ports are checked for range alone and never join the listeners, so two peers may use
  // the same port.
  for (const auto& [peer, entry] : c.GetStringMap("secret_provider.tolvoagent.endpoints")) {
    const int64_t port = lib::registry::ToInt(lib::registry::Field(entry, "port"));
    if (port < 0 || port > 65535) {
      errs.push_back(Errorf("Configuration key %q holds the port %d, and a port is 0 to 65535",
                            "secret_provider.tolvoagent.endpoints." + peer + ".port", port));
    }
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    const auto& [key, port] = listeners[i];
    if (std::string_view owner = ComponentOnPort(port); !owner.empty()) {
      errs.push_back(Errorf("Configuration key %q holds the port %d, on which %s listens", key,
                            port, std::string(owner)));
    }
    // Comparing only with earlier entries reports each pair once. A port that also belongs to a
    // component gets that error in addition.
    for (size_t j = 0; j < i; ++j) {
      if (listeners[j].port != port) continue;
      errs.push_back(Errorf("Configuration keys %q and %q hold the same port %d", listeners[j].key,
                            key, port));
    }
  }
}

void CheckRanges(const Config& c, std::vector<Error>& errs) {
  for (std::string_view key :
       {"cluster.network.clustercidr", "cluster.network.servicecidr", "cluster.network.podcidr"}) {
    const std::string value = c.GetString(key);
    if (value.empty()) continue;
    for (size_t start = 0; start <= value.size();) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string_view item = std::string_view(value).substr(start, comma - start);
      if (!IsCIDR(item)) {
        errs.push_back(
            Errorf("Configuration key %q holds %q, which is no address range (address/prefix, the "
                   "prefix at most 32 bits for IPv4 and 128 for IPv6)",
                   key, std::string(item)));
        // One bad item is enough; the rest of this key is skipped and the next key is checked.
        break;
      }
      start = comma + 1;
    }
  }
}

void CheckPeriods(const Config& c, std::vector<Error>& errs) {
  for (std::string_view key : {"node_monitor_period", "node_monitor_min_period"}) {
    const std::string text = c.GetString(key);
    auto d = lib::registry::ParseDuration(text);
    if (!d || *d < 0) continue;  // the setup checks name a value that is no duration
    if (*d == 0)
      errs.push_back(
          Errorf("Configuration key %q must hold a period above zero, not %q", key, text));
  }
}

void CheckPaths(const Config& c, std::vector<Error>& errs) {
  const std::string type = c.GetString("secret_provider.type");
  // Stays empty for store types that have no local path here, and the check then ends.
  std::string_view key;
  if (type == "dir") key = "secret_provider.dir.path";
  if (type == "tolvoagent") key = "secret_provider.tolvoagent.local_storage_path";
  if (key.empty()) return;
  const std::string path = c.GetString(key);
  // An unset path is reported as well, because the selected store needs one.
  if (path.empty() || path[0] != '/')
    errs.push_back(
        Errorf("Path defined by the configuration key %q is not absolute: %q", key, path));
}

// A worker needs at least one non-empty address in any group, the discovery group included.
// Without one, auto-discovery is an excuse only when no other group is configured: a group "a"
// with an empty list is an error even with discovery on.
void CheckMasterList(const Config& c, std::vector<Error>& errs) {
  if (c.IsMaster()) return;
  bool file_groups = false;
  for (const auto& [group, list] : c.GetStringMapStringSlice("master_addresses")) {
    file_groups = file_groups || group != kDiscoveryGroup;
    for (const auto& a : list) {
      if (!a.empty()) return;
    }
  }
  if (!file_groups && c.MasterAutodiscoveryEnabled()) return;
  errs.push_back(
      Errorf("Configuration key %q gives a worker no master address: %s", "master_addresses",
             file_groups ? std::string("every group of it is empty")
                         : std::string("no group is given and master auto-discovery is off "
                                       "(tolvo.features.master_autodiscovery)")));
}

void CheckTimeServers(const Config& c, std::vector<Error>& errs) {
  for (const auto& server : c.GetStringSlice("ntp_servers")) {
    // Each bad entry gets its own error, so one run names them all.
    if (utils::IsAddress(server)) continue;
    errs.push_back(
        Errorf("Configuration key %q holds %q, which is neither a host name nor an IP address",
               "ntp_servers", server));
  }
}

}  // namespace

// Gives an empty view for a port that no listed component uses; callers test for that.
std::string_view ComponentOnPort(int64_t port) {
  for (const auto& [p, owner] : kComponentPorts) {
    if (p == port) return owner;
  }
  return {};
}

Error CheckNodeValues(const Config& c, const StoreTypeKnown& store_type_known) {
  std::vector<Error> errs;
  CheckStoreType(c, store_type_known, errs);
  CheckPorts(c, errs);
  CheckRanges(c, errs);
  CheckPeriods(c, errs);
  CheckPaths(c, errs);
  CheckMasterList(c, errs);
  CheckTimeServers(c, errs);
  return util::AppendErrors(errs);
}

}  // namespace tolvo::config
