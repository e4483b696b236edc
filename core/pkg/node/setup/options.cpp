/*
 * Turns the bootstrap options of node setup into a node configuration in three steps.
 * ValidateAndProcessFlags checks and rewrites the option record in place, BootstrapDataFor maps
 * that record to template data, and PrepareBootstrapBaremetalConfig adds the NTP servers from the
 * loaded configuration and writes the result. The order matters: the later steps check nothing
 * themselves and rely on trimmed, unique master addresses. A non-empty master address makes the
 * node a master; otherwise the node group name makes it a worker.
 */
#include "core/pkg/node/setup/options.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/pkg/node/setup/provider.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup {
namespace {

using lib::gofmt::Sprintf;

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The pieces between commas and white space, empty ones dropped.
std::vector<std::string> SplitAddresses(std::string_view s) {
  // For "a, b" the comma closes "a", the blank then finds nothing collected and adds nothing, and
  // "b" is added after the loop.
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',' || IsAsciiSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool HasName(const std::string& s) {
  static const re2::RE2 re("[a-zA-Z][a-zA-Z0-9]*");
  return RE2::PartialMatch(s, re);
}

}  // namespace

Error ValidateAndProcessFlags(SetupOptions& o) {
  if (!o.bootstrap.empty() && o.bootstrap != "bare") {
    return Error::WithStack(
        "--bootstrap supported values are '' (no bootstrap) and 'bare' (e.g. bare metal)");
  }
  // Without a bootstrap profile the record is returned untouched: nothing is trimmed or split
  // either.
  if (o.bootstrap.empty()) return {};
  if (!o.masters.empty()) {
    std::vector<std::string> pieces;
    for (const auto& m : o.masters) {
      for (auto& p : SplitAddresses(m)) pieces.push_back(std::move(p));
    }
    // Values made only of separators leave this list empty, which counts below as no masters
    // given.
    o.masters.clear();
    for (const auto& p : pieces) {
      std::string address = Trim(p);
      // Addresses are compared as text across all the values, so "a,b" followed by "a" is refused,
      // while two spellings of one host pass.
      if (std::find(o.masters.begin(), o.masters.end(), address) != o.masters.end()) {
        return Error::WithStack("--masters addresses must be unique");
      }
      o.masters.push_back(std::move(address));
    }
  }
  o.master = Trim(o.master);
  // A lone master becomes its own master list, so the membership check further down holds for it.
  if (!o.master.empty() && o.masters.empty()) o.masters = {o.master};
  if (o.master.empty() && o.node.empty()) {
    return Error::WithStack(
        "Either --master or --node must be specified if --bootstrap is specified");
  }
  // A master goes only with the node group "default", compared here before the group is trimmed.
  if (!o.master.empty() && o.node != "default") {
    return Error::New(
        Sprintf("Both --master (%s) and --node (%s) flags must not be specified at the same time",
                o.master, o.node));
  }
  if (!HasName(o.cluster_name))
    return Error::WithStack("--cluster-name value must match [a-zA-Z][a-zA-Z0-9]*");
  if (!o.master.empty() &&
      std::find(o.masters.begin(), o.masters.end(), o.master) == o.masters.end()) {
    return Error::New(Sprintf(
        "If both --master (%s) and --masters (%v) flags are specified, then --master flag value "
        "must be among the --masters flag values",
        o.master, o.masters));
  }
  o.node = Trim(o.node);
  // What follows concerns workers, which need a master list to join.
  if (!o.master.empty()) return {};
  if (o.node.empty()) {
    if (o.masters.empty())
      return Error::WithStack("If --node is provided --masters must also be specified");
    return {};
  }
  if (!HasName(o.node)) return Error::WithStack("--node value must match [a-zA-Z][a-zA-Z0-9]*");
  if (o.masters.empty())
    return Error::WithStack("If --node is provided --masters must also be specified");
  return {};
}

files::BootstrapData BootstrapDataFor(const SetupOptions& o,
                                      const std::vector<std::string>& ntp_servers) {
  files::BootstrapData d;
  d.ClusterName = o.cluster_name;
  d.MasterAddresses = o.masters;
  d.APIServerLoadBalancer = o.apiserver_load_balancer;
  d.NTPServers = ntp_servers;
  if (!o.master.empty()) {
    d.IsMaster = true;
    d.NodeGroupName = "master";
    auto it = std::find(o.masters.begin(), o.masters.end(), o.master);
    // The ordinal is the zero-based position in the list: with masters a, b, c, the node whose
    // master is b gets 1. Reordering the list therefore renumbers the masters. Validated options
    // always contain the address; 0 covers a record that was not validated.
    d.NodeOrdinal = it == o.masters.end() ? 0 : static_cast<int64_t>(it - o.masters.begin());
    d.MasterAddress = o.master;
  } else {
    d.NodeGroupName = o.node;
    d.NodeOrdinal = o.node_ordinal;
    // A worker is pointed at the first master of the list.
    d.MasterAddress = o.masters.empty() ? "" : o.masters.front();
  }
  return d;
}

Error PrepareBootstrapBaremetalConfig(const config::Config& cfg, const SetupOptions& options) {
  // A worker takes only the cluster CA that names its cluster.name, and nothing here knows the
  // name its masters were set up with: the default is said, not assumed to be theirs.
  if (options.master.empty() && options.cluster_name == kDefaultBootstrapClusterName) {
    Logger().Warnf(
        "The worker's configuration names the cluster %q, the default of --cluster-name: it "
        "must be the --cluster-name its masters were set up with, or the worker refuses their "
        "cluster CA; where theirs differs, run setup again with --cluster-name and their name",
        options.cluster_name);
  }
  return files::WriteBootstrapConfig(cfg,
                                     BootstrapDataFor(options, cfg.GetStringSlice("ntp_servers")));
}

}  // namespace tolvo::setup
