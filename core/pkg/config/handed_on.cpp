// Checks of the values that other programs read: component switches and container engine
// settings (through an exec, and the service manager's environment files), and the addresses
// that rendered files name.
#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/utils/network.h"
#include "core/pkg/utils/values.h"

namespace tolvo::config {

namespace {

// Keys that hold one address, lists of addresses, and maps of groups of addresses. The etcd
// member lists also take an IPv4 address with a prefix length, whose address is used.
constexpr std::string_view kAddressKeys[] = {"node_address", "node_address_ip",
                                             "tolvo_cloud_provider.secondary_ip"};
constexpr std::string_view kAddressListKeys[] = {"master_addresses_all", "etcd_addresses_all"};
constexpr std::string_view kMemberListKeys[] = {"etcd_addresses_initial", "etcd_peer_addresses"};
constexpr std::string_view kAddressGroupKeys[] = {"master_addresses", "etcd_addresses",
                                                  "node_addresses"};

// Every text of the value with its dotted key.
void CheckTexts(const std::string& key, const Value& v, std::vector<Error>& errs) {
  if (v.IsString()) {
    errs.push_back(utils::CheckExecString(key, v.AsString()));
  } else if (v.IsList()) {
    for (const auto& item : v.AsList()) CheckTexts(key, item, errs);
  } else if (v.IsMap()) {
    for (const auto& [name, item] : v.AsMap()) CheckTexts(key + "." + name, item, errs);
  }
}

void CheckFlags(const Config& c, std::vector<Error>& errs) {
  for (const auto& [component, flags] : c.GetFlagMaps()) {
    const std::string base = "tolvo." + component + "_flag";
    bool each_passes = true;
    for (const auto& [name, flag] : flags) {
      Error e = utils::CheckExecString(base + "." + name, GenerateFlag(flag));
      each_passes = each_passes && !e;
      errs.push_back(e);
    }
    // The kubelet's switches travel together in one variable; the agent adds its own to them.
    if (component == "kubelet" && each_passes)
      errs.push_back(utils::CheckOptionsVariable(base, "KUBELET_OPTS", GenerateFlags(flags, {})));
  }
}

void CheckAddresses(const Config& c, std::vector<Error>& errs) {
  auto check = [&](std::string_view key, const std::string& address, bool member) {
    if (address.empty()) return;  // an empty entry is left out (or refused) where it is used
    if (member && !utils::IsIPLiteral(address) && utils::ParseIPv4(address).ok) return;
    errs.push_back(utils::CheckAddress(key, address));
  };
  for (auto key : kAddressKeys) check(key, c.GetString(key), false);
  for (auto key : kAddressListKeys) {
    for (const auto& a : c.GetStringSlice(key)) check(key, a, false);
  }
  for (auto key : kMemberListKeys) {
    for (const auto& a : c.GetStringSlice(key)) check(key, a, true);
  }
  for (auto key : kAddressGroupKeys) {
    for (const auto& [group, list] : c.GetStringMapStringSlice(key)) {
      const std::string name = std::string(key) + "." + group;
      for (const auto& a : list) check(name, a, false);
    }
  }
}

}  // namespace

Error Config::ValidateHandedOnValues() const {
  std::vector<Error> errs;
  CheckFlags(*this, errs);
  CheckTexts("tolvo.docker.config", Get("tolvo.docker.config"), errs);
  CheckAddresses(*this, errs);
  return util::AppendErrors(errs);
}

}  // namespace tolvo::config
