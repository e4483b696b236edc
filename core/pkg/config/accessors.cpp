// Validation of the loaded configuration, typed accessors and the node identifier file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/config/internal.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/lists.h"
#include "core/pkg/utils/values.h"
#include "lib/clock/clock.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::config {

namespace {

using lib::gofmt::Errorf;
namespace reg = lib::registry;

// Checks configuration values and turns them into the structures the rest of the program works
// with. The checks return an Error that is empty on success: the setup check gathers its problems
// into one report, while the node check stops at the first problem it meets. The accessors read
// through the Config getters at each call, so they reflect the values as they stand then; the file
// digests are stored members guarded by mu_. The secret store settings are decoded in one place,
// which the election check also uses. The node identifier functions share one path, and enforcing
// the identifier reads the file first and writes only when it differs.
Error AssertDefined(const Config& c, std::initializer_list<std::string_view> keys) {
  std::vector<Error> errs;
  for (auto key : keys) {
    if (c.GetString(key).empty())
      errs.push_back(Errorf("Configuration key %q is not defined", key));
  }
  return util::AppendErrors(errs);
}

// Looks only at the first character and does not touch the file system. An empty value counts as
// not absolute, so a key passed to both AssertDefined and this check is reported twice when it has
// no value.
Error AssertAbsolute(const Config& c, std::initializer_list<std::string_view> keys) {
  std::vector<Error> errs;
  for (auto key : keys) {
    std::string v = c.GetString(key);
    if (v.empty() || v[0] != '/')
      errs.push_back(
          Errorf("Path defined by the configuration key %q is not absolute: %q", key, v));
  }
  return util::AppendErrors(errs);
}

// The smallest value that occurs twice or more; nullopt when every value is unique.
std::optional<std::string> FirstDuplicate(std::vector<std::string> list) {
  // The list is taken by value, so sorting it leaves the caller's order alone. Sorting puts equal
  // values side by side, which lets one pass over neighbours find a repeat: b, a, b becomes a, b,
  // b and yields b.
  std::sort(list.begin(), list.end());
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i] == list[i - 1]) return list[i];
  }
  return std::nullopt;
}

// Keys whose defaults are texts that stand for another kind; a value that does not parse as that
// kind would be read as 0 or false without a word.
enum class TextKind { kDuration, kInteger, kBoolean };
// CheckTypedTexts walks this table, so a key is covered by adding a row here. The kind picks which
// parser the text has to satisfy.
constexpr std::pair<std::string_view, TextKind> kTypedTexts[] = {
    {"node_monitor_period", TextKind::kDuration},
    {"node_monitor_min_period", TextKind::kDuration},
    {"tolvo.docker.config.log-opts.max-file", TextKind::kInteger},
    {"register_kubelet", TextKind::kBoolean},
    {"tolvo.features.master_autodiscovery", TextKind::kBoolean},
    {"new_cluster_ca_grace_period", TextKind::kDuration},
    {"cluster_ca_max_clock_skew", TextKind::kDuration},
};

// Collects a message for each bad key instead of stopping at the first, so one run shows all of
// them.
Error CheckTypedTexts(const Config& c) {
  std::vector<Error> errs;
  for (const auto& [key, kind] : kTypedTexts) {
    const Value v = c.Get(key);
    if (!v.IsString()) continue;  // absent, or of the default's own kind
    const std::string& text = v.AsString();
    switch (kind) {
      case TextKind::kDuration: {
        auto d = reg::ParseDuration(text);
        // Zero is accepted and a negative duration is refused, although it parses. The null test
        // must come first because the result is dereferenced after it.
        if (!d || *d < 0)
          errs.push_back(Errorf("Configuration key %q must hold a duration such as \"30s\", not %q",
                                key, text));
        break;
      }
      case TextKind::kInteger:
        if (!reg::ParseInt(text, 10))
          errs.push_back(Errorf("Configuration key %q must hold an integer, not %q", key, text));
        break;
      case TextKind::kBoolean:
        if (!reg::ParseBool(text))
          errs.push_back(Errorf("Configuration key %q must hold true or false, not %q", key, text));
        break;
    }
  }
  return util::AppendErrors(errs);
}

// Moves both ends inwards past blanks and copies what is left. For two spaces, "ab" and a newline,
// b stops at 2 and e at 4, giving "ab". Text made only of blanks ends with b equal to e and gives
// an empty string.
std::string Trim(std::string_view s) {
  auto sp = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && sp(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && sp(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Covers the fixed directories and the typed texts on every node, and the etcd storage path on
// masters only. Cluster and node settings are left to ValidateConfigRuntime.
Error Config::ValidateConfigSetup() const {
  static const std::initializer_list<std::string_view> dirs = {
      "tolvo.fixed.tolvo_config_dir", "tolvo.fixed.tolvo_dir",   "tolvo.fixed.cluster_config_dir",
      "tolvo.fixed.safe_config_dir",  "tolvo.fixed.var_lib_dir", "tolvo.fixed.log_dir"};
  // The checks all run before anything is returned, so a bad directory does not hide a bad
  // duration. The vector also holds the empty errors of checks that passed.
  std::vector<Error> errs{AssertDefined(*this, dirs), AssertAbsolute(*this, dirs),
                          CheckTypedTexts(*this)};
  // Only a warning here: an agent upgraded over a file that an earlier release took still
  // starts (and says so in its readiness condition); `validate` and `setup` refuse it.
  if (Error e = ValidateSecretStoreElection()) internal::Logger().Warnf("%v", e);
  if (IsMaster()) {
    errs.push_back(AssertDefined(*this, {"etcd_storage.path"}));
    errs.push_back(AssertAbsolute(*this, {"etcd_storage.path"}));
  }
  return util::AppendErrors(errs);
}

namespace {

// Returns at the first failing step, so later steps may rely on earlier ones. Only the opening
// check can name several keys at once, since AssertDefined gathers them.
Error ValidateNodeSettings(const Config& c) {
  if (Error e = AssertDefined(
          c, {"cluster.name", "cluster.network.clustercidr", "cluster.network.servicecidr",
              "cluster.network.podcidr", "cluster.network.masterip", "cluster.network.dnsip",
              "cluster.network.dnsdomain", "tolvo_cloud_provider.type", "secret_provider.type"})) {
    return e;
  }
  if (c.GetString("node_group").empty()) return Error::New("node_group must be specified");
  const bool master = c.IsMaster();
  if (master) {
    if (c.GetString("node_group") != "master")
      return Error::New("Master's node_group value must be 'master'");
    // The count is checked before the ordinal, because the upper bound means nothing without a
    // positive count. With master_number 3 the accepted ordinals are 0, 1 and 2; 3 is refused.
    const int64_t masters = c.GetInt("master_number");
    const int64_t ordinal = c.GetInt("node_ordinal");
    if (masters <= 0) return Error::New("master_number must be provided on master instances");
    if (ordinal < 0)
      return Error::New(
          "node_ordinal must be specified and must be an integer >= 0 on master instances");
    if (ordinal >= masters)
      return Error::New(
          "node_ordinal must be less than the specified number of masters on master instances");
  }
  // Joins the lists of all groups into one, so that a repeat is found across groups as well as
  // within one. The number of groups is returned separately because the joined list cannot tell
  // "no groups" from "groups without addresses".
  auto concat = [&c](std::string_view key) {
    std::vector<std::string> all;
    auto groups = c.GetStringMapStringSlice(key);  // std::map: ascending group names
    for (auto& [name, list] : groups) {
      (void)name;
      all.insert(all.end(), list.begin(), list.end());
    }
    return std::pair{groups.size(), all};
  };
  auto [master_groups, master_addresses] = concat("master_addresses");
  if (master_groups == 0) return Error::New("No master address groups provided");
  if (auto d = FirstDuplicate(master_addresses))
    return Errorf("Master address in the list is empty or non-unique: '%s'", *d);
  // Unlike the master addresses, having no etcd groups at all is not an error here.
  if (auto d = FirstDuplicate(concat("etcd_addresses").second)) {
    return Errorf("Etcd address in the list is empty or non-unique: '%s'", *d);
  }
  // These flat lists are checked on masters only; a worker passes whatever they hold.
  if (master) {
    for (auto key : {"master_addresses_all", "etcd_addresses_all", "etcd_addresses_initial"}) {
      if (auto d = FirstDuplicate(c.GetStringSlice(key))) {
        return Errorf("%s list contains empty or non-unique address: '%s'", key, *d);
      }
    }
  }
  return {};
}

}  // namespace

// Works out whether this master can learn of every other master's store, directly or through a
// relay. For example, with 3 masters, own ordinal 0 and endpoints with ordinals 0 and 1, master 2
// is unreached: that passes with auto-discovery on, since endpoint 1 can relay, and fails with it
// off. With only endpoint 0 it fails either way.
Error Config::ValidateSecretStoreElection() const {
  const int64_t masters = GetInt("master_number");
  const int64_t own = GetInt("node_ordinal");
  // The question arises only on a master that uses this provider and has peers. An ordinal outside
  // the range also ends the check here, because ValidateNodeSettings reports it.
  if (!IsMaster() || GetString("secret_provider.type") != "tolvoagent" || masters <= 1 ||
      own < 0 || own >= masters) {
    return {};
  }
  auto settings = GetSecretStoreTolvoAgent();
  if (!settings) return {};  // said by the store's own checks
  std::vector<std::string> unreached;
  // An endpoint counts as a relay when it has no ordinal (-1) or belongs to another master within
  // the count. This master's own endpoint does not count, nor does one whose ordinal is
  // master_number or higher.
  bool relay = false;  // an endpoint that can hand the other masters' records on
  for (const auto& [name, ep] : settings->Endpoints)
    relay = relay || ep.Ordinal < 0 || (ep.Ordinal != own && ep.Ordinal < masters);
  for (int64_t i = 0; i < masters; ++i) {
    if (i == own) continue;
    bool reached = false;
    for (const auto& [name, ep] : settings->Endpoints) reached = reached || ep.Ordinal == i;
    if (!reached) unreached.push_back(std::to_string(i));
  }
  // A relay helps only while auto-discovery is on. Without it, each other master needs an endpoint
  // of its own.
  if (unreached.empty() || (MasterAutodiscoveryEnabled() && relay)) return {};
  std::string list;
  for (const auto& u : unreached) list += (list.empty() ? "" : ", ") + u;
  if (!MasterAutodiscoveryEnabled()) {
    return Errorf(
        "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master %s and "
        "master auto-discovery is off (tolvo.features.master_autodiscovery), so neither this "
        "master nor the store synchronisation can reach that master's store and the masters "
        "cannot elect a cluster CA: give each master's endpoint its \"ordinal\", or turn "
        "auto-discovery on",
        list);
  }
  return Errorf(
      "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master %s and none "
      "reaches another master or a discovery store (an endpoint without an ordinal), so no "
      "discovery record of that master can arrive and the masters cannot elect a cluster CA: "
      "give each master's endpoint its \"ordinal\", or add an endpoint that reaches the masters",
      list);
}

// Both checks run even if the first fails, so the result can carry problems from each.
Error Config::ValidateConfigRuntime() const {
  return util::AppendErrors({ValidateNodeSettings(*this), ValidateHandedOnValues()});
}

bool Config::IsMaster() const { return GetBool("is_master"); }

// Only the exact text "false" turns the feature off; an empty value leaves it on.
bool Config::MasterAutodiscoveryEnabled() const {
  return GetString("tolvo.features.master_autodiscovery") != "false";
}

// Raises zero, negative and very short periods to kMinLoopPeriod, so a loop that waits for this
// long cannot spin without a pause.
std::chrono::nanoseconds Config::LoopPeriod(std::string_view key) const {
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(GetDuration(key)),
                                            kMinLoopPeriod);
}

Config::HTTPServer Config::HTTPServerConfig() const {
  return HTTPServer{GetBool("http_server.enable"), GetInt("http_server.read_only_port")};
}

// The digest is computed on the first call and kept, with the empty string marking "not computed
// yet". That is why the lock is exclusive even though callers only read: a shared lock would let
// two threads write config_sha256_ at once.
std::string Config::ConfigFileSha256() {
  std::unique_lock lock(mu_);
  if (config_sha256_.empty()) config_sha256_ = lib::digest::Sha256Hex(config_bytes_);
  return config_sha256_;
}

// Returns a copy, so the caller needs no lock afterwards. LoadAssets creates the map as soon as it
// is given an extension directory, even one that does not exist, so an empty map means something
// other than nullopt.
std::optional<std::map<std::string, std::string>> Config::ExtensionFilesSha256() const {
  std::shared_lock lock(mu_);
  return extensions_sha256_;
}

// Decodes the whole subtree or fails with the first error; a partly filled structure is not
// returned. Defaults are applied after decoding, so callers see the final port, priority and
// ordinal values.
Result<TolvoAgentSecretStoreConfig> Config::GetSecretStoreTolvoAgent() const {
  const std::string base = "secret_provider.tolvoagent";
  const Value tree = Get(base);
  TolvoAgentSecretStoreConfig out;
  // Writes the destination only when decoding succeeds. The field name is passed on to the decoder
  // along with the value.
  auto str = [&](const Value& m, std::string_view field, std::string* dst) -> Error {
    auto r = reg::DecodeString(reg::Field(m, field), field);
    if (!r) return r.error();
    *dst = std::move(*r);
    return {};
  };
  auto num = [&](const Value& m, std::string_view field, int64_t* dst) -> Error {
    auto r = reg::DecodeInt(reg::Field(m, field), field);
    if (!r) return r.error();
    *dst = *r;
    return {};
  };
  for (const auto& [field, dst] :
       {std::pair{"bind_address", &out.BindAddress}, std::pair{"tls_certs", &out.TLSCerts},
        std::pair{"access_key_id", &out.AccessKeyID},
        std::pair{"secret_access_key", &out.SecretAccessKey},
        std::pair{"local_storage_path", &out.LocalStoragePath},
        std::pair{"tls_key", &out.TLSKey}}) {
    if (Error e = str(tree, field, dst)) return Fail(e);
  }
  if (Error e = num(tree, "port", &out.Port)) return Fail(e);
  const Value& endpoints = reg::Field(tree, "endpoints");
  // A null section is let through as "not configured"; any other kind that is not a map is an
  // error. The entries and access_keys below follow the same rule.
  if (!endpoints.IsNull() && !endpoints.IsMap())
    return Fail(
        Error::New("'endpoints' expected a map, got '" + std::string(endpoints.TypeName()) + "'"));
  for (const auto& [peer, e] : endpoints.AsMap()) {
    if (!e.IsNull() && !e.IsMap())
      return Fail(Error::New("'endpoints[" + peer + "]' expected a map, got '" +
                             std::string(e.TypeName()) + "'"));
    TolvoAgentSecretStoreEndpointConfig ep;
    if (Error err = num(e, "ordinal", &ep.Ordinal)) return Fail(err);
    if (Error err = str(e, "static_address", &ep.StaticAddress)) return Fail(err);
    if (Error err = num(e, "port", &ep.Port)) return Fail(err);
    if (Error err = str(e, "priority", &ep.Priority)) return Fail(err);
    // An ordinal that reads as empty text becomes -1, so that an endpoint without one is not
    // mistaken for master 0. ValidateSecretStoreElection relies on this sign to recognise
    // discovery stores.
    if (GetString(base + ".endpoints." + peer + ".ordinal").empty()) ep.Ordinal = -1;
    if (ep.Priority.empty()) ep.Priority = "default";
    out.Endpoints.emplace(peer, std::move(ep));
  }
  const Value& keys = reg::Field(tree, "access_keys");
  if (!keys.IsNull() && !keys.IsMap())
    return Fail(
        Error::New("'access_keys' expected a map, got '" + std::string(keys.TypeName()) + "'"));
  for (const auto& [name, k] : keys.AsMap()) {
    if (!k.IsNull() && !k.IsMap())
      return Fail(Error::New("'access_keys[" + name + "]' expected a map, got '" +
                             std::string(k.TypeName()) + "'"));
    TolvoAgentSecretStoreAccessKeyConfig ak;
    if (Error err = str(k, "access_key_id", &ak.AccessKeyID)) return Fail(err);
    if (Error err = str(k, "secret_access_key", &ak.SecretAccessKey)) return Fail(err);
    if (Error err = str(k, "role", &ak.Role)) return Fail(err);
    out.AccessKeys.emplace(name, std::move(ak));
  }
  // Zero selects the default port, and a negative number is the way to ask for port 0: 0 becomes
  // 11251, -1 becomes 0, and 8080 stays as it is. The order of the branches matters, since turning
  // negatives into 0 first would send them to the default.
  if (out.Port == 0) {
    out.Port = 11251;
  } else if (out.Port < 0) {
    out.Port = 0;
  }
  return out;
}

// Picks the entries under "tolvo" whose names end in "_flag" and uses the rest of the name as the
// component, so "kubelet_flag" is filed under "kubelet".
std::map<std::string, FlagMap> Config::GetFlagMaps() const {
  std::map<std::string, FlagMap> out;
  // Kept in a local variable because the pointer from Find and the entries walked below refer into
  // it.
  Value settings = AllSettings();
  const Value* tolvo = settings.Find("tolvo");
  if (tolvo == nullptr) return out;
  constexpr std::string_view suffix = "_flag";
  for (const auto& [name, entry] : tolvo->AsMap()) {
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string component = name.substr(0, name.size() - suffix.size());
    FlagMap flags;
    AppendConfigFlags(flags, entry);
    out.emplace(component, std::move(flags));
    internal::Logger().Debugf("Flags added: %s", component);
  }
  return out;
}

// Decoding is all or nothing for the credentials: one malformed entry drops those already read.
// The failure is logged and not returned, so the caller still gets ClientConfigPath with an empty
// list.
utils::DockerLoginParams Config::GetDockerLoginParams() const {
  utils::DockerLoginParams params;
  params.ClientConfigPath = GetString("tolvo.fixed.var_lib_dir") + "/kubelet";
  const Value auth = Get("tolvo.docker_registry.auth");
  // The decoding error names kinds and positions only, never a value.
  auto bad = [&](const std::string& why) {
    internal::Logger().Errorf("Cannot unmarshal configuration: tolvo.docker_registry.auth: '%+v'",
                              Error::New(why));
    params.Auths.clear();
    return params;
  };
  if (!auth.IsNull() && !auth.IsList())
    return bad("expected a list of records, got " + std::string(auth.TypeName()));
  size_t i = 0;
  for (const auto& entry : auth.AsList()) {
    if (!entry.IsMap())
      return bad("entry " + std::to_string(i) + ": expected a record, got " +
                 std::string(entry.TypeName()));
    utils::RegistryAuth a;
    for (const auto& [field, dst] :
         {std::pair{"registry", &a.Registry}, std::pair{"username", &a.Username},
          std::pair{"password", &a.Password}}) {
      const Value& v = reg::Field(entry, field);
      // A missing field leaves the member empty and does not reject the record.
      if (v.IsNull()) continue;
      if (!v.IsString())
        return bad("entry " + std::to_string(i) + ": " + field + ": expected a text, got " +
                   std::string(v.TypeName()));
      *dst = v.AsString();
    }
    params.Auths.push_back(std::move(a));
    ++i;
  }
  return params;
}

// Builds one cleaned list per priority group, in ascending text order of the group names, so "10"
// comes before "9". Given groups a: m2, m1 and b: m1, m3, the result without shuffling is [m1,
// m2], [m1, m3]; with unique_across_groups the second list shrinks to [m3].
std::vector<std::vector<std::string>> Config::CollectOrderedMasterGroupAddresses(
    bool shuffle, bool unique_across_groups) const {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> seen;
  for (auto& [name, list] : GetStringMapStringSlice("master_addresses")) {
    internal::Logger().Debugf("Scannig master priority group %q", name);
    std::vector<std::string> group = list;
    utils::RemoveDuplicatesAndEmptySlice(group);
    // Each address becomes a server line of the API proxy: anything but one address is left out.
    std::erase_if(group, [&](const std::string& a) {
      if (utils::IsAddress(a)) return false;
      internal::Logger().Warnf(
          "Master address %q of the priority group %q is neither an IP address nor a DNS name; "
          "ignoring it",
          a, name);
      return true;
    });
    // A fixed order makes groups comparable below and keeps the unshuffled result independent of
    // how the file lists the addresses.
    std::sort(group.begin(), group.end());
    // The first group to name an address keeps it, so it stays at its earliest place in the group
    // order.
    if (unique_across_groups) {
      std::erase_if(group, [&](const std::string& a) {
        return std::find(seen.begin(), seen.end(), a) != seen.end();
      });
      seen.insert(seen.end(), group.begin(), group.end());
    }
    // Cleaning can use up a whole group, so this test has to follow the filters. Callers therefore
    // never receive an empty inner list.
    if (group.empty()) {
      internal::Logger().Debugf(
          "Master priority group %q is empty (possibly after cleaning and uniqueness check)", name);
      continue;
    }
    std::vector<std::string> sorted = group;
    bool duplicate = false;
    for (const auto& kept : out) {
      std::vector<std::string> k = kept;
      // Groups already kept were shuffled when they were added, so their copies are sorted again
      // before comparing. Otherwise the same set of addresses could pass as a new group.
      if (shuffle) std::sort(k.begin(), k.end());
      if (k == sorted) duplicate = true;
    }
    if (duplicate) continue;
    // Only the order inside a group is randomised; the order of the groups still expresses
    // priority.
    if (shuffle) lib::clock::DefaultRng().Shuffle(group);
    out.push_back(std::move(group));
  }
  return out;
}

// Certs gathers the non-empty certificates, the main one first, while Pairs keeps each SNI entry
// even when its certificate or key is empty. Positions in the two lists therefore need not match.
ServingCerts Config::CollectExtrasKubernetesAPIServerServingCerts() const {
  ServingCerts out;
  out.Cert = Trim(GetString("extras.kubernetes.api_server.cert"));
  out.Key = Trim(GetString("extras.kubernetes.api_server.key"));
  if (!out.Cert.empty()) out.Certs.push_back(out.Cert);
  for (const auto& [name, entry] : GetStringMap("extras.kubernetes.api_server.sni_certs")) {
    (void)name;
    SNICertPair pair;
    pair.Cert = Trim(reg::ToString(reg::Field(entry, "cert")));
    pair.Key = Trim(reg::ToString(reg::Field(entry, "key")));
    for (auto& p : reg::ToStringSlice(reg::Field(entry, "domain_patterns")))
      pair.Domains.push_back(Trim(p));
    utils::RemoveDuplicatesAndEmptySlice(pair.Domains);
    if (!pair.Cert.empty()) out.Certs.push_back(pair.Cert);
    out.Pairs.push_back(std::move(pair));
  }
  return out;
}

std::string Config::NodeIdentifierPath() const {
  return GetString("tolvo.fixed.var_lib_dir") + "/tolvo/tolvo-node-identifier";
}

// A file that does not exist gives an empty identifier and no error, so a first start is not a
// failure; any other read problem is returned. Trimming lets a file that ends in a newline still
// match the configured value.
Result<std::string> Config::ReadLocalNodeIdentifier() const {
  const std::string path = NodeIdentifierPath();
  auto text = lib::fs::ReadRegularFile(path, kMaxNodeIdentifierFileBytes);
  if (!text) {
    if (text.error().IsNotExist()) return std::string();
    return Fail(Errorf("Cannot read tolvo node identifier from a file %q: %v", path, text.error()));
  }
  return Trim(*text);
}

Error Config::WriteLocalNodeIdentifier(std::string_view identifier) const {
  // The parent directory is created (0755) by the write; the file is replaced whole.
  return lib::fs::WriteFileAtomic(NodeIdentifierPath(), identifier, 0644);
}

// Leaves the file alone when it already holds the configured identifier. A failed read does not
// prevent the write, but its error is still returned, even if the write then succeeds.
Error Config::EnforceLocalNodeIdentifier() const {
  const std::string want = GetString("node_identifier");
  if (want.empty()) return Error::New("Node identifier is not intialized in the seeder");
  auto have = ReadLocalNodeIdentifier();
  if (have && *have == want) return {};
  Error read_err = have ? Error() : have.error();
  return util::AppendErrors({read_err, WriteLocalNodeIdentifier(want)});
}

}  // namespace tolvo::config
