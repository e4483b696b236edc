// Checks of the values that other programs read: component switches and container engine
// settings (through an exec, and the service manager's environment files), and the addresses
// that rendered files name.
#include "core/pkg/config/handed_on.h"

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/utils/network.h"
#include "core/pkg/utils/values.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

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

// The DNS address key the kubelet gets (--cluster-dns).
std::string_view KubeletDNSKey(const Config& c) {
  return c.GetBool("cluster.network.enablelocaldns") ? "cluster.network.localdnsip"
                                                     : "cluster.network.dnsip";
}

// Why the DNS address at the key is not one IP address; none when it is, or is empty (the
// runtime checks name an empty one as not defined). It goes unquoted into manifests and a
// Corefile: a list, a name or a line end would make other lines of those files.
Error CheckDNSAddress(const Config& c, std::string_view key) {
  const std::string dns = c.GetString(key);
  if (dns.empty() || (utils::IsIPLiteral(dns) && dns.find('%') == std::string::npos)) return {};
  return Error::New(lib::gofmt::Sprintf("%q is no IP address", dns));
}

Error KubeletFault(std::string_view key, const std::string& why) {
  if (why.empty()) return {};
  return lib::gofmt::Errorf("Configuration value of %q cannot be passed to the kubelet: %s", key,
                            why);
}

void CheckFlags(const Config& c, std::vector<Error>& errs) {
  for (const auto& [component, flags] : c.GetFlagMaps()) {
    const std::string base = "tolvo." + component + "_flag";
    const bool kubelet = component == "kubelet";
    bool each_passes = true;
    for (const auto& [name, flag] : flags) {
      const std::string text = GenerateFlag(flag);
      Error e = utils::CheckExecString(base + "." + name, text);
      if (!e && kubelet) e = CheckKubeletSwitch(base + "." + name, text);
      each_passes = each_passes && !e;
      errs.push_back(e);
    }
    if (!each_passes) continue;
    // All switches of one component reach one exec together. The kubelet's travel in one
    // variable too, which its program gets in its environment beside them.
    const std::vector<std::string> args = GenerateFlags(flags, {});
    std::vector<std::string> environment;
    if (kubelet) {
      errs.push_back(utils::CheckOptionsVariable(base, "KUBELET_OPTS", args));
      environment.push_back("KUBELET_OPTS=" + utils::OptionWords(args));
    }
    errs.push_back(utils::CheckArgumentList(base, args, environment));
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

Error CheckKubeletSwitch(std::string_view key, std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view sw = text.substr(0, eq);
  while (sw.starts_with('-')) sw.remove_prefix(1);
  if (sw == "node-labels") return KubeletFault(key, utils::LabelListFault(text.substr(eq + 1)));
  if (sw == "register-with-taints")
    return KubeletFault(key, utils::TaintListFault(text.substr(eq + 1)));
  return {};
}

Error CheckAddedKubeletValues(const Config& c) {
  std::vector<Error> errs;
  using Fault = std::string (*)(std::string_view);
  for (const auto& [key, fault] : {std::pair<const char*, Fault>{"labels", utils::LabelFault},
                                   std::pair<const char*, Fault>{"taints", utils::TaintFault}}) {
    for (const auto& [name, text] : c.GetStringMapString(key)) {
      // As they are added: trimmed, and an empty text adds nothing.
      const std::string_view value = lib::strconv::TrimSpace(text);
      if (!value.empty()) errs.push_back(KubeletFault(std::string(key) + "." + name, fault(value)));
    }
  }
  if (const std::string group = c.GetString("node_group"); !group.empty())
    errs.push_back(KubeletFault("node_group", utils::LabelValueFault(group)));
  // --cluster-dns takes addresses split at ','; the one the agent adds must be one address: the
  // node-local cache's with node-local DNS, else the cluster's.
  if (Error e = CheckDNSAddress(c, KubeletDNSKey(c)))
    errs.push_back(KubeletFault(KubeletDNSKey(c), e.Text()));
  if (const std::string domain = c.GetString("cluster.network.dnsdomain");
      !domain.empty() && !utils::IsDNSName(domain)) {
    errs.push_back(KubeletFault("cluster.network.dnsdomain",
                                lib::gofmt::Sprintf("%q is no DNS name", domain)));
  }
  return util::AppendErrors(errs);
}

Error CheckMasterHandedOnValues(const Config& c) {
  std::vector<Error> errs;
  // With node-local DNS the cluster DNS address is not the kubelet's but still goes into the
  // DNS add-on's Service and into the node-local Corefile, where the cache forwards to it.
  if (KubeletDNSKey(c) != "cluster.network.dnsip") {
    if (Error e = CheckDNSAddress(c, "cluster.network.dnsip")) {
      errs.push_back(
          lib::gofmt::Errorf("Configuration value of %q cannot be passed to the DNS add-on: %s",
                             std::string_view("cluster.network.dnsip"), e.Text()));
    }
  }
  errs.push_back(CheckServingCertificatePair(c));
  return util::AppendErrors(errs);
}

Error CheckServingCertificatePair(const Config& c) {
  constexpr std::string_view kCert = "extras.kubernetes.api_server.cert";
  constexpr std::string_view kKey = "extras.kubernetes.api_server.key";
  const ServingCerts certs = c.CollectExtrasKubernetesAPIServerServingCerts();
  if (certs.Cert.empty() == certs.Key.empty()) return {};
  return lib::gofmt::Errorf(
      "Configuration key %q is set but %q is not: the API server takes its serving certificate "
      "and key as one pair, so both are set or neither (then the agent issues the pair)",
      certs.Cert.empty() ? kKey : kCert, certs.Cert.empty() ? kCert : kKey);
}

Error Config::ValidateHandedOnValues() const {
  std::vector<Error> errs;
  CheckFlags(*this, errs);
  errs.push_back(CheckAddedKubeletValues(*this));
  if (IsMaster()) errs.push_back(CheckMasterHandedOnValues(*this));
  CheckTexts("tolvo.docker.config", Get("tolvo.docker.config"), errs);
  CheckAddresses(*this, errs);
  return util::AppendErrors(errs);
}

}  // namespace tolvo::config
