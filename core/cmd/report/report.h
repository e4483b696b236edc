// Status reporting: the last step of every agent and seeder pass.
//
// reportConditions turns the condition table into the node status document and delivers it,
// in this order, to the secret store (a master seeder with a store and an ordinal >= 0), to the
// Kubernetes API (the Node's status, labels and status annotation; the cluster-scoped
// TolvoNode custom resource while the Node cannot carry the report, creating its definition
// when missing) and to the local status file. Reporting never fails the pass: every failure is
// logged (tag "cmd") and the next channel is still served, except the secret store write's
// error, which is returned for the caller to log and record in its condition. Each call makes at most one attempt
// per request; a failed patch is tried again on the next pass only.
//
// What leaves the node: condition messages come from the condition table, which masks URL
// credentials and query strings; the annotation holds the document without its conditions;
// kubeconfig content and keys are never logged (only the kubeconfig's path is).
//
// Seams: ReportSeams holds the condition table, the clock, the directory used for the status
// file when there is no configuration ("/var/lib") and the user agent; DefaultReportSeams() is
// what the loops use, tests pass their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/pkg/communication/status.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}
namespace tolvo::objectstore {
class ObjectStore;
}
namespace tolvo::conditions {
class Conditions;
}
namespace tolvo::lib::kube {
class Client;
}

namespace tolvo::cmd {

using communication::Time;
using communication::TolvoNodeStatus;

struct ReportSeams {
  conditions::Conditions* conditions = nullptr;  // null: the process-wide table
  const lib::clock::Clock* clock = nullptr;      // null: the default clock
  // The var_lib directory of the status file when there is no configuration.
  std::string fixed_var_lib_dir = "/var/lib";
  // Empty: "tolvo/<version> (<platform>)".
  std::string user_agent;
};

// The seams of the calls without an explicit ReportSeams (changeable by a sandbox).
ReportSeams& DefaultReportSeams();

// The annotation key of a component: "<label domain>/agent-status" for "agent", and so on.
std::string StatusAnnotationKey(const std::string& component);
// "<var_lib>/tolvo/status-<component>.yaml" ("tolvo.fixed.var_lib_dir", "/var/lib" when unset;
// without a configuration the seams' fixed directory).
std::string StatusFilePath(const config::Config* cfg, const std::string& component,
                           const ReportSeams& seams);
// "data/master/status-master-<component>-<ordinal>.yaml".
std::string StatusObjectName(const std::string& component, int64_t ordinal);

// The value when it is a valid Kubernetes label value of 1 to 63 characters, else "".
std::string validKubernetesLabelValue(std::string_view value);

// The whole reporting step (inputs as the loops pass them; cfg and store may be null). Returns
// the error of the write to the secret store (none when it succeeded or was not due), so that
// the caller's store condition can carry it.
Error reportConditions(config::Config* cfg, objectstore::ObjectStore* store,
                      const std::string& prefix, const std::string& component,
                      const std::string& annotation_key, const std::string& node_name,
                      const std::string& binary_sha256, Time start_time,
                      const std::string& agent_binary_sha256,
                      const std::string& agent_config_sha256,
                      const std::map<std::string, std::string>& agent_extension_sha256,
                      const ReportSeams& seams);
Error reportConditions(config::Config* cfg, objectstore::ObjectStore* store,
                      const std::string& prefix, const std::string& component,
                      const std::string& annotation_key, const std::string& node_name,
                      const std::string& binary_sha256, Time start_time,
                      const std::string& agent_binary_sha256 = {},
                      const std::string& agent_config_sha256 = {},
                      const std::map<std::string, std::string>& agent_extension_sha256 = {});

// Loads the kubelet's kubeconfig ("<var_lib>/kubelet/kubeconfig") and drives the Node and the
// custom resource steps. Nothing without a configuration.
void reportConditionsToKubernetesAPI(const config::Config* cfg, const std::string& prefix,
                                     const std::string& component,
                                     const std::string& annotation_key,
                                     const std::string& node_name, const TolvoNodeStatus& status,
                                     const ReportSeams& seams);

struct NodeReport {
  bool labels_disagree = false;
  Error err;
};

// Gets the Node and patches its status subresource (strategic merge) with labels, annotations
// and this component's conditions; stale conditions with the prefix are sent as deletes.
NodeReport reportConditionsToKubernetesAPINode(const lib::kube::Client& client,
                                               const config::Config& cfg, const std::string& prefix,
                                               const std::string& annotation_key,
                                               const std::string& node_name,
                                               const TolvoNodeStatus& status);

// Keeps this component's entry of the TolvoNode in step: written (create or merge patch) while
// the node is not reported, removed (or the object deleted when no other entry is fresh)
// once it is.
void reportConditionsToTolvoNodeCRD(const lib::kube::Client& client, const config::Config& cfg,
                                    const std::string& component, const std::string& annotation_key,
                                    const std::string& node_name, const TolvoNodeStatus& status,
                                    bool node_reported, Time now);

// Makes sure the TolvoNode definition exists: created only when the check answers 404.
Error ensureTolvoNodeCRD(const lib::kube::Client& client);

// The bodies of the requests above, for the tests and for logging.
std::string NodePatchBody(const config::Config& cfg, const std::string& prefix,
                          const std::string& annotation_key,
                          const std::vector<std::string>& node_condition_types,
                          const TolvoNodeStatus& status);
std::string TolvoNodeBody(const config::Config& cfg, const std::string& component,
                          const std::string& node_name, const TolvoNodeStatus& status);

}  // namespace tolvo::cmd
