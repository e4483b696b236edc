#include "core/cmd/report/report.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/pkg/api/types/v1/tolvonode.h"
#include "common/pkg/object-store/objectstore.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/version/version.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/kube/kube.h"

namespace tolvo::cmd {
namespace {

using nlohmann::ordered_json;
namespace v1 = api::v1;

const log::Logger& Log() {
  static const log::Logger logger = log::New("cmd");
  return logger;
}

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, kReplace); }

std::string Key(const char* name) { return v1::LabelDomain() + "/" + name; }

std::string VarLibDir(const config::Config& cfg) {
  std::string dir = cfg.GetString("tolvo.fixed.var_lib_dir");
  return dir.empty() ? std::string("/var/lib") : dir;
}

std::string OrdinalText(int64_t ordinal) {
  return ordinal < 0 ? std::string() : std::to_string(ordinal);
}

// The identity values read from the configuration.
struct Identity {
  std::string location, node_group, node_ordinal, node_identifier;
};

Identity ReadIdentity(const config::Config& cfg) {
  return {cfg.GetString("location"), cfg.GetString("node_group"),
          OrdinalText(cfg.GetInt("node_ordinal")), cfg.GetString("node_identifier")};
}

v1::NodeCondition ToNodeCondition(const communication::TolvoCondition& c) {
  return {c.Type, c.Status, c.LastHeartbeatTime, c.LastTransitionTime, c.Reason, c.Message};
}

ordered_json TimeJSON(const communication::OptTime& t) {
  return t ? ordered_json(v1::FormatKubeTime(*t)) : ordered_json(nullptr);
}

ordered_json ConditionJSON(const communication::TolvoCondition& c) {
  ordered_json j = ordered_json::object();
  j["type"] = c.Type;
  j["status"] = c.Status;
  j["lastHeartbeatTime"] = TimeJSON(c.LastHeartbeatTime);
  j["lastTransitionTime"] = TimeJSON(c.LastTransitionTime);
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.Message.empty()) j["message"] = c.Message;
  return j;
}

std::string UserAgent(const ReportSeams& seams) {
  if (!seams.user_agent.empty()) return seams.user_agent;
  const auto info = version::Get();
  return "tolvo/" + info.Version + " (" +
         (info.Platform.empty() ? std::string("linux/amd64") : info.Platform) + ")";
}

Time Now(const ReportSeams& seams) {
  return (seams.clock != nullptr ? *seams.clock : lib::clock::DefaultClock()).Now();
}

}  // namespace

ReportSeams& DefaultReportSeams() {
  static ReportSeams seams;
  return seams;
}

std::string StatusAnnotationKey(const std::string& component) {
  return v1::LabelDomain() + "/" + component + "-status";
}

std::string StatusFilePath(const config::Config* cfg, const std::string& component,
                           const ReportSeams& seams) {
  const std::string dir = cfg != nullptr ? VarLibDir(*cfg) : seams.fixed_var_lib_dir;
  return dir + "/tolvo/status-" + component + ".yaml";
}

std::string StatusObjectName(const std::string& component, int64_t ordinal) {
  return "data/master/status-master-" + component + "-" + std::to_string(ordinal) + ".yaml";
}

std::string validKubernetesLabelValue(std::string_view value) {
  static const re2::RE2 pattern("^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$");
  if (value.empty() || value.size() > 63) return {};
  return re2::RE2::FullMatch(value, pattern) ? std::string(value) : std::string();
}

// ---------------------------------------------------------------------------------------------

Error reportConditions(config::Config* cfg, objectstore::ObjectStore* store,
                      const std::string& prefix, const std::string& component,
                      const std::string& annotation_key, const std::string& node_name,
                      const std::string& binary_sha256, Time start_time,
                      const std::string& agent_binary_sha256,
                      const std::string& agent_config_sha256,
                      const std::map<std::string, std::string>& agent_extension_sha256) {
  return reportConditions(cfg, store, prefix, component, annotation_key, node_name, binary_sha256,
                          start_time, agent_binary_sha256, agent_config_sha256,
                          agent_extension_sha256, DefaultReportSeams());
}

Error reportConditions(config::Config* cfg, objectstore::ObjectStore* store,
                      const std::string& prefix, const std::string& component,
                      const std::string& annotation_key, const std::string& node_name,
                      const std::string& binary_sha256, Time start_time,
                      const std::string& agent_binary_sha256,
                      const std::string& agent_config_sha256,
                      const std::map<std::string, std::string>& agent_extension_sha256,
                      const ReportSeams& seams) {
  conditions::Conditions& table =
      seams.conditions != nullptr ? *seams.conditions : conditions::DefaultConditions();
  const conditions::StatusResult result =
      table.GenerateStatus(cfg, node_name, binary_sha256, start_time, agent_binary_sha256,
                           agent_config_sha256, agent_extension_sha256);

  Error store_err;
  if (cfg != nullptr && cfg->IsMaster() && store != nullptr && cfg->GetInt("node_ordinal") >= 0) {
    const std::string name = StatusObjectName(component, cfg->GetInt("node_ordinal"));
    // Returned, not logged: the caller logs it (once while it repeats) and records it.
    if (Error err = store->PutObject(name, result.yaml, Now(seams)))
      store_err = lib::gofmt::Errorf("Error writing file %v to the secret store: %v", name, err);
  }

  reportConditionsToKubernetesAPI(cfg, prefix, component, annotation_key, node_name, result.status,
                                  seams);

  const std::string path = StatusFilePath(cfg, component, seams);
  // Replaced whole, so that a reader never sees half a document.
  if (auto err = lib::fs::WriteFileAtomic(path, result.yaml, 0644))
    Log().Errorf("Cannot write %v status to %q: %v", component, path, err);
  return store_err;
}

void reportConditionsToKubernetesAPI(const config::Config* cfg, const std::string& prefix,
                                     const std::string& component,
                                     const std::string& annotation_key,
                                     const std::string& node_name, const TolvoNodeStatus& status,
                                     const ReportSeams& seams) {
  if (cfg == nullptr) return;
  const std::string path = VarLibDir(*cfg) + "/kubelet/kubeconfig";
  auto rest = lib::kube::LoadKubeconfig(path);
  if (!rest) {
    Log().Debugf("Cannot load kubernetes config from %q for writing conditions", path);
    return;
  }
  rest->user_agent = UserAgent(seams);
  auto client = lib::kube::Client::New(*rest);
  if (!client) {
    Log().Debugf("Cannot create kubernetes client set from %q for writing conditions", path);
    return;
  }
  bool node_reported = false;
  if (!node_name.empty()) {
    NodeReport r = reportConditionsToKubernetesAPINode(**client, *cfg, prefix, annotation_key,
                                                       node_name, status);
    node_reported = !r.labels_disagree && !r.err;
    if (r.err)
      Log().Debugf("Error trying to report conditions via Kubernetes API to a node %q: %v",
                   node_name, r.err);
  }
  reportConditionsToTolvoNodeCRD(**client, *cfg, component, annotation_key, node_name, status,
                                 node_reported, Now(seams));
}

std::string NodePatchBody(const config::Config& cfg, const std::string& prefix,
                          const std::string& annotation_key,
                          const std::vector<std::string>& node_condition_types,
                          const TolvoNodeStatus& status) {
  const Identity id = ReadIdentity(cfg);
  TolvoNodeStatus without = status;
  without.Conditions.clear();
  const std::string status_json = communication::ToJson(without);

  // Go marshals maps in key order; so do we.
  const std::map<std::string, std::string> raw = {{Key("location"), id.location},
                                                  {Key("node-group"), id.node_group},
                                                  {Key("node-ordinal"), id.node_ordinal},
                                                  {Key("node-identifier"), id.node_identifier}};
  std::map<std::string, std::string> annotations = raw;
  annotations[annotation_key] = status_json;
  ordered_json labels = ordered_json::object();
  for (const auto& [k, v] : raw) labels[k] = validKubernetesLabelValue(v);
  ordered_json ann = ordered_json::object();
  for (const auto& [k, v] : annotations) ann[k] = v;

  std::set<std::string> stale;
  for (const auto& t : node_condition_types)
    if (t.rfind(prefix, 0) == 0) stale.insert(t);
  ordered_json conds = ordered_json::array();
  for (const auto& c : status.Conditions) {
    stale.erase(c.Type);
    conds.push_back(ConditionJSON(c));
  }
  for (const auto& t : stale) conds.push_back(ordered_json{{"$patch", "delete"}, {"type", t}});

  ordered_json body = ordered_json::object();
  body["metadata"] = ordered_json{{"labels", std::move(labels)}, {"annotations", std::move(ann)}};
  body["status"] = ordered_json{{"conditions", std::move(conds)}};
  return Dump(body);
}

NodeReport reportConditionsToKubernetesAPINode(const lib::kube::Client& client,
                                               const config::Config& cfg, const std::string& prefix,
                                               const std::string& annotation_key,
                                               const std::string& node_name,
                                               const TolvoNodeStatus& status) {
  auto node = client.GetNode(node_name);
  if (!node) {
    // A 200 without an object comes back as "Node <name> not found" (no status code).
    if (lib::kube::StatusCode(node.error()) == 0 && node.error().IsNotExist())
      return {false, node.error()};
    return {false, Error::New("Error getting Node " + node_name + ": " + node.error().Text())};
  }
  const Identity id = ReadIdentity(cfg);
  bool disagree = false;
  if (!node->labels.empty()) {
    const std::pair<const char*, const std::string*> checks[] = {
        {"location", &id.location},
        {"node-group", &id.node_group},
        {"node-ordinal", &id.node_ordinal},
        {"node-identifier", &id.node_identifier}};
    for (const auto& [name, want] : checks) {
      auto it = node->labels.find(Key(name));
      if (it != node->labels.end() && !it->second.empty() && it->second != *want) disagree = true;
    }
  }
  const std::string body =
      NodePatchBody(cfg, prefix, annotation_key, node->condition_types, status);
  return {disagree, client.PatchNodeStatus(node_name, body)};
}

std::string TolvoNodeBody(const config::Config& cfg, const std::string& component,
                          const std::string& node_name, const TolvoNodeStatus& status) {
  const Identity id = ReadIdentity(cfg);
  v1::TolvoNode n;
  n.Type = {v1::kKind, v1::GroupVersion()};
  n.Metadata.Name = id.node_identifier;
  const std::map<std::string, std::string> raw = {{Key("location"), id.location},
                                                  {Key("node-group"), id.node_group},
                                                  {Key("node-ordinal"), id.node_ordinal},
                                                  {Key("node-name"), node_name}};
  n.Metadata.Annotations = raw;
  for (const auto& [k, v] : raw) n.Metadata.Labels[k] = validKubernetesLabelValue(v);
  v1::TolvoComponent c;
  c.ClusterName = status.ClusterName;
  c.Location = id.location;
  c.NodeGroup = id.node_group;
  c.NodeOrdinal = id.node_ordinal;
  c.NodeName = node_name;
  if (status.Version) {
    const auto& v = *status.Version;
    c.Version = {v.Version,      v.BuildNumber, v.BuildDate, v.GitCommit, v.GitBranch,
                 v.GitTreeState, v.GoVersion,   v.Compiler,  v.Platform};
  }
  c.StartTime = status.StartTime;
  c.LastHeartbeatTime = status.LastHeartbeatTime;
  c.BinarySha256 = status.BinarySha256;
  c.ConfigSha256 = status.ConfigSha256;
  c.MasterNumber = std::to_string(status.MasterNumber);
  for (const auto& cond : status.Conditions) c.Conditions.push_back(ToNodeCondition(cond));
  n.Components[component] = std::move(c);
  return v1::ToJson(n);
}

void reportConditionsToTolvoNodeCRD(const lib::kube::Client& client, const config::Config& cfg,
                                    const std::string& component,
                                    const std::string& /*annotation_key*/,
                                    const std::string& node_name, const TolvoNodeStatus& status,
                                    bool node_reported, Time now) {
  const Identity id = ReadIdentity(cfg);
  if (id.node_identifier.empty()) {
    Log().Debug(
        "Tolvo node identifier is not defined, skipping condition reporting via TolvoNode CRD");
    return;
  }
  if (auto err = ensureTolvoNodeCRD(client))
    Log().Debugf("Cannot make sure the TolvoNode CRD exists: %v", err);

  const std::string& group = v1::GroupName();
  std::optional<v1::TolvoNode> found;
  auto got = client.Get(group, v1::kVersion, v1::kPlural, id.node_identifier);
  if (!got) {
    Log().Debugf("Error response trying to find a TolvoNode CRD by name %q: %v", id.node_identifier,
                 got.error());
  } else if (auto parsed = v1::ParseTolvoNode(*got); !parsed) {
    Log().Debugf("Error response trying to find a TolvoNode CRD by name %q: %v", id.node_identifier,
                 parsed.error());
  } else {
    found = std::move(*parsed);
  }

  if (!node_reported) {
    const std::string body = TolvoNodeBody(cfg, component, node_name, status);
    if (found) {
      if (auto err = client.Patch(group, v1::kVersion, v1::kPlural, id.node_identifier,
                                  lib::kube::kMergePatch, body))
        Log().Debugf("Error patching TolvoNode CRD object %q: %v", id.node_identifier, err);
    } else if (auto err = client.Create(group, v1::kVersion, v1::kPlural, body)) {
      Log().Debugf("Error creating TolvoNode CRD object %q: %v", id.node_identifier, err);
    }
    return;
  }
  if (!found) return;

  const Time cutoff = now - std::chrono::seconds(120);
  bool other_fresh = false;
  for (const auto& [name, entry] : found->Components)
    if (name != component && entry.LastHeartbeatTime && *entry.LastHeartbeatTime >= cutoff)
      other_fresh = true;
  if (other_fresh) {
    const std::string body = Dump(ordered_json{{"components", ordered_json{{component, nullptr}}}});
    if (auto err = client.Patch(group, v1::kVersion, v1::kPlural, id.node_identifier,
                                lib::kube::kMergePatch, body))
      Log().Debugf("Error patching TolvoNode CRD object %q when deleting component status: %v",
                   id.node_identifier, err);
  } else if (auto err = client.Delete(group, v1::kVersion, v1::kPlural, id.node_identifier)) {
    Log().Debugf("Error deleting TolvoNode CRD object %q: %v", id.node_identifier, err);
  }
}

Error ensureTolvoNodeCRD(const lib::kube::Client& client) {
  auto got = client.Get(lib::kube::kCRDGroup, "v1beta1", lib::kube::kCRDResource, v1::CRDName());
  if (got) return {};
  if (!lib::kube::IsNotFound(got.error())) return got.error();
  return client.Create(lib::kube::kCRDGroup, "v1beta1", lib::kube::kCRDResource,
                       v1::CRDDefinitionJSON());
}

}  // namespace tolvo::cmd
