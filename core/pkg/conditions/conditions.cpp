#include "core/pkg/conditions/conditions.h"

#include <re2/re2.h>

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/version/version.h"
#include "lib/digest/sha256.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::conditions {

namespace {

struct Joined {
  Error err;
  std::optional<size_t> first;  // position of the first failing input
};

Joined Join(const std::vector<Error>& errs) {
  Joined j;
  j.err = util::AppendErrors(errs);
  for (size_t i = 0; i < errs.size(); ++i) {
    if (errs[i]) {
      j.first = i;
      break;
    }
  }
  return j;
}

std::string ErrorReason(const std::vector<std::string>& reasons, const std::vector<Error>& errs,
                        const Joined& j) {
  if (!j.first) return {};
  // A list stands for its first member.
  const Error& failing = errs[*j.first];
  const Error& first = failing.IsList() ? failing.Members().front() : failing;
  if (const auto* own = first.As<ConditionReason>()) return own->reason;
  if (reasons.empty()) return {};
  return *j.first < reasons.size() ? reasons[*j.first] : reasons.back();
}

}  // namespace

Error WithReason(const Error& err, std::string reason) {
  if (!err) return err;
  return err.WithDetail(std::make_shared<const ConditionReason>(std::move(reason)));
}

std::string SafeMessage(const std::string& text) {
  static const re2::RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s"'@]+@)");
  static const re2::RE2 query(R"(([A-Za-z][A-Za-z0-9+.-]*://[^\s"'?]*)\?[^\s"']*)");
  std::string out = text;
  RE2::GlobalReplace(&out, userinfo, R"(\1***@)");
  RE2::GlobalReplace(&out, query, R"(\1?***)");
  if (out.size() > kMaxMessageBytes) {
    size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "... (truncated)";
  }
  return out;
}

TolvoCondition updateConditionBasedOnErrors(const std::optional<TolvoCondition>& current,
                                            const std::string& type, const std::string& true_reason,
                                            const std::string& true_message,
                                            const std::vector<std::string>& error_reasons,
                                            const std::vector<Error>& errs, Time now) {
  TolvoCondition c;
  if (current) {
    c = *current;
  } else {
    c.Type = type;
    c.Status = "Unknown";
    c.LastHeartbeatTime = now;
    c.LastTransitionTime = now;
  }
  c.LastHeartbeatTime = now;
  const Joined j = Join(errs);
  const std::string reason = ErrorReason(error_reasons, errs, j);
  c.Reason = reason.empty() ? true_reason : reason;
  const std::string previous = c.Status;
  if (j.err) {
    c.Status = "False";
    c.Message = SafeMessage(j.err.Text());
  } else {
    c.Status = "True";
    c.Message = true_message;
  }
  if (c.Status != previous) c.LastTransitionTime = now;
  return c;
}

TolvoCondition updateConditionBasedOnRestartAndErrors(
    const std::optional<TolvoCondition>& current, const std::string& type,
    const std::string& true_reason, const std::string& true_message,
    const std::string& repeated_reason, const std::string& repeated_message,
    const std::string& restart_reason, const std::string& restart_message, bool restarted,
    const std::vector<std::string>& error_reasons, const std::vector<Error>& errs, Time now) {
  TolvoCondition c;
  if (current) {
    c = *current;
  } else {
    c.Type = type;
    c.LastHeartbeatTime = now;
    c.LastTransitionTime = now;
  }
  c.LastHeartbeatTime = now;
  const Joined j = Join(errs);
  const std::string previous = c.Status;
  if (j.err) {
    c.Status = "False";
    c.Reason = ErrorReason(error_reasons, errs, j);
    c.Message = SafeMessage(j.err.Text());
  } else if (restarted && (previous == "Unknown" || previous == "False")) {
    c.Status = "False";
    c.Reason = repeated_reason;
    c.Message = repeated_message;
  } else if (restarted) {
    c.Status = "Unknown";
    c.Reason = restart_reason;
    c.Message = restart_message;
  } else {
    c.Status = "True";
    c.Reason = true_reason;
    c.Message = true_message;
  }
  if (c.Status != previous) c.LastTransitionTime = now;
  return c;
}

TolvoCondition updateTolvoAgentInstanceReady(const std::optional<TolvoCondition>& current,
                                             const std::string& current_hash,
                                             const std::string& saved_hash, const Error& stat_err,
                                             const Error& read_err, Time now) {
  Error mismatch;
  if (current_hash != saved_hash) {
    // "<var_lib_dir>" is part of the text as it is published.
    mismatch = lib::gofmt::Errorf(
        "Agent hash %q is different from the hash saved in <var_lib_dir>/tolvo: %q", current_hash,
        saved_hash);
  }
  return updateConditionBasedOnErrors(current, kAgentInstanceReady, "AgentRunning",
                                      "Agent is running", {"AgentHashError"},
                                      {stat_err, read_err, mismatch}, now);
}

Time Conditions::Now() const {
  const lib::clock::Clock& clock = clock_ != nullptr ? *clock_ : lib::clock::DefaultClock();
  return clock.Now();
}

std::optional<TolvoCondition> Conditions::Current(const std::string& type) const {
  auto it = table_.find(type);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void Conditions::UpdateTolvoAgentInstanceReady(const std::string& current_hash,
                                               const std::string& saved_hash, Error stat_err,
                                               Error read_err) {
  table_[kAgentInstanceReady] = updateTolvoAgentInstanceReady(
      Current(kAgentInstanceReady), current_hash, saved_hash, stat_err, read_err, Now());
}

void Conditions::UpdateTolvoAgentContainerEngineReady(bool restarted, Error err) {
  table_[kAgentContainerEngineReady] = updateConditionBasedOnRestartAndErrors(
      Current(kAgentContainerEngineReady), kAgentContainerEngineReady, "DockerRunning",
      "Docker is running", "DockerStarted", "Docker repeated restart", "DockerStarted",
      "Docker started successfuly", restarted, {"DockerStartError"}, {err}, Now());
}

void Conditions::UpdateTolvoAgentKubeletReady(bool restarted, Error err) {
  table_[kAgentKubeletReady] = updateConditionBasedOnRestartAndErrors(
      Current(kAgentKubeletReady), kAgentKubeletReady, "KubeletRunning", "Kubelet is running",
      "KubeletStarted", "Kubelet repeated restart", "KubeletStarted", "Kubelet started successfuly",
      restarted, {"KubeletStartError"}, {err}, Now());
}

void Conditions::UpdateTolvoAgentReady(Error secret_package_err, Error secret_store_err,
                                       const std::string& note) {
  TolvoCondition& c = table_[kAgentReady] = updateConditionBasedOnErrors(
      Current(kAgentReady), kAgentReady, "AgentRunning",
      note.empty() ? std::string("Agent is running") : "Agent is running; " + note,
      {"SecretPackageProcessingError", "SecretStoreAccessError"},
      {secret_package_err, secret_store_err}, Now());
  if (!agent_ready_warning_.empty()) c.Message += "; warning: " + agent_ready_warning_;
}

void Conditions::UpdateTolvoSeederInstanceReady(Error first, Error second) {
  table_[kSeederInstanceReady] = updateConditionBasedOnErrors(
      Current(kSeederInstanceReady), kSeederInstanceReady, "SeederRunning", "Seeder is running",
      {"SeederInstanceSetupError"}, {first, second}, Now());
}

void Conditions::UpdateTolvoSeederSecretStoreReady(Error server_err, Error access_err) {
  table_[kSeederSecretStoreReady] = updateConditionBasedOnErrors(
      Current(kSeederSecretStoreReady), kSeederSecretStoreReady, "SecretStoreOk",
      "Secret store is running and accessible",
      {"SecretStoreServerError", "SecretStoreAccessError"}, {server_err, access_err}, Now());
}

void Conditions::UpdateTolvoSeederAgentReady(bool restarted, Error check_err, Error setup_err,
                                             Error restart_err) {
  table_[kSeederAgentReady] = updateConditionBasedOnRestartAndErrors(
      Current(kSeederAgentReady), kSeederAgentReady, "TolvoAgentRunning", "Tolvo agent is running",
      "TolvoAgentStarted", "Tolvo agent repeated restart", "TolvoAgentStarted",
      "Tolvo agent started successfuly", restarted,
      {"TolvoAgentCheckError", "TolvoAgentSetupError", "TolvoAgentRestartError"},
      {check_err, setup_err, restart_err}, Now());
}

StatusResult generateStatus(config::Config* cfg, const std::string& node_name,
                            const std::string& binary_sha256, Time start_time,
                            const std::string& agent_binary_sha256,
                            const std::string& agent_config_sha256,
                            const std::map<std::string, std::string>& agent_extension_sha256,
                            const ConditionTable& table, Time now) {
  StatusResult r;
  TolvoNodeStatus& s = r.status;
  const version::Info v = version::Get();
  s.Version = communication::TolvoVersion{v.Version,   v.BuildNumber, v.BuildDate,
                                          v.GitCommit, v.GitBranch,   v.GitTreeState,
                                          v.GoVersion, v.Compiler,    v.Platform};
  if (cfg != nullptr) {
    s.ConfigSha256 = cfg->ConfigFileSha256();
    if (auto ext = cfg->ExtensionFilesSha256()) s.ExtensionSha256 = *ext;
    s.ClusterName = cfg->GetString("cluster.name");
    s.Location = cfg->GetString("location");
    s.NodeGroup = cfg->GetString("node_group");
    s.NodeOrdinal = cfg->GetInt("node_ordinal");
    s.NodeIdentifier = cfg->GetString("node_identifier");
    s.MasterNumber = cfg->GetInt("master_number");
  } else {
    s.ConfigSha256 = std::string(lib::digest::kEmptySha256Hex);
  }
  s.NodeName = node_name;
  s.BinarySha256 = binary_sha256;
  s.StartTime = start_time;
  s.AgentBinarySha256 = agent_binary_sha256;
  s.AgentConfigSha256 = agent_config_sha256;
  s.AgentExtensionSha256 = agent_extension_sha256;
  s.LastHeartbeatTime = now;
  // std::map iterates in ascending byte order of the types; the records are copied.
  for (const auto& [type, c] : table) s.Conditions.push_back(c);
  r.yaml = communication::ToYaml(s);
  return r;
}

StatusResult Conditions::GenerateStatus(
    config::Config* cfg, const std::string& node_name, const std::string& binary_sha256,
    Time start_time, const std::string& agent_binary_sha256, const std::string& agent_config_sha256,
    const std::map<std::string, std::string>& agent_extension_sha256) const {
  return generateStatus(cfg, node_name, binary_sha256, start_time, agent_binary_sha256,
                        agent_config_sha256, agent_extension_sha256, table_, Now());
}

Conditions& DefaultConditions() {
  static Conditions* c = new Conditions();  // lives until the process ends
  return *c;
}

}  // namespace tolvo::conditions
