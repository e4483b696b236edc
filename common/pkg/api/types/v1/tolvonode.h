// The node custom resource: one cluster-scoped TolvoNode per node, named by the node
// identifier, carrying one status entry per component ("agent", "seeder") while that
// component cannot report through the Node object.
//
// Group "core." + the label domain (a build setting), version "v1", kind "TolvoNode", plural
// "tolvonodes". Exchanged as JSON only; keys are written in declaration order, Kubernetes
// times as RFC 3339 in whole seconds, UTC ("2006-01-02T15:04:05Z"), an absent time as null.
// Copies of these value types share nothing, so DeepCopy is a plain copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::api::v1 {

using Time = std::chrono::system_clock::time_point;
using OptTime = std::optional<Time>;

// The label domain of this build ("tolvo.io" unless configured otherwise).
const std::string& LabelDomain();
// "core." + LabelDomain().
const std::string& GroupName();
inline constexpr const char* kVersion = "v1";
// "core.<domain>/v1".
std::string GroupVersion();
inline constexpr const char* kKind = "TolvoNode";
inline constexpr const char* kListKind = "TolvoNodeList";
inline constexpr const char* kPlural = "tolvonodes";
inline constexpr const char* kSingular = "tolvonode";
// "tolvonodes.core.<domain>".
std::string CRDName();
// The definition document sent when the definition is missing (apiextensions.k8s.io/v1beta1).
std::string CRDDefinitionJSON();

// "2006-01-02T15:04:05Z" (fraction dropped, UTC).
std::string FormatKubeTime(Time t);

struct TypeMeta {
  std::string Kind;
  std::string APIVersion;
  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

// The parts of the standard object metadata this system reads and writes.
struct ObjectMeta {
  std::string Name;
  std::string UID;
  std::string ResourceVersion;
  OptTime CreationTimestamp;  // written as null when absent, as Kubernetes clients do
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

struct ListMeta {
  std::string ResourceVersion;
  std::string Continue;
  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

// A Kubernetes node condition (keys type, status, lastHeartbeatTime, lastTransitionTime,
// reason, message; reason and message left out when empty).
struct NodeCondition {
  std::string Type;
  std::string Status;
  OptTime LastHeartbeatTime;
  OptTime LastTransitionTime;
  std::string Reason;
  std::string Message;
  friend bool operator==(const NodeCondition&, const NodeCondition&) = default;
};

// Nine strings, none left out when empty.
struct TolvoComponentVersion {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitTreeState;
  std::string GoVersion;
  std::string Compiler;
  std::string Platform;
  friend bool operator==(const TolvoComponentVersion&, const TolvoComponentVersion&) = default;
};

// Declared for peers; this system never writes or reads it.
struct TolvoComponentCommandStatus {
  std::string Type;  // omitted when empty
  std::string UUID;  // "uuid", omitted when empty
  OptTime CreateTime;
  OptTime LastTransitionTime;
  std::string Status;  // omitted when empty
  friend bool operator==(const TolvoComponentCommandStatus&,
                         const TolvoComponentCommandStatus&) = default;
};

struct TolvoComponent {
  std::string ClusterName;
  std::string Location;
  std::string NodeGroup;
  std::string NodeOrdinal;  // decimal, empty when negative
  std::string NodeName;
  std::string NodeIdentifier;
  TolvoComponentVersion Version;
  OptTime StartTime;
  OptTime LastHeartbeatTime;
  std::string BinarySha256;
  std::string ConfigSha256;
  std::map<std::string, std::string> ExtensionSha256;       // omitted when empty
  std::string MasterNumber;                                 // decimal
  std::vector<NodeCondition> Conditions;                    // omitted when empty; merge key "type"
  std::vector<TolvoComponentCommandStatus> Commands;        // omitted when empty; merge key "uuid"
  std::string AgentBinarySha256;                            // omitted when empty
  std::string AgentConfigSha256;                            // omitted when empty
  std::map<std::string, std::string> AgentExtensionSha256;  // omitted when empty
  friend bool operator==(const TolvoComponent&, const TolvoComponent&) = default;
};

struct TolvoNode {
  TypeMeta Type;
  ObjectMeta Metadata;
  std::map<std::string, TolvoComponent> Components;

  const TypeMeta& GetObjectKind() const { return Type; }
  TolvoNode DeepCopy() const { return *this; }
  friend bool operator==(const TolvoNode&, const TolvoNode&) = default;
};

struct TolvoNodeList {
  TypeMeta Type;
  ListMeta Metadata;
  std::vector<TolvoNode> Items;

  const TypeMeta& GetObjectKind() const { return Type; }
  TolvoNodeList DeepCopy() const { return *this; }
  friend bool operator==(const TolvoNodeList&, const TolvoNodeList&) = default;
};

// Compact JSON.
std::string ToJson(const TolvoNode& n);
std::string ToJson(const TolvoNodeList& l);
std::string ToJson(const NodeCondition& c);
// Reads the JSON form (unknown keys ignored; a time that does not parse is an error).
Result<TolvoNode> ParseTolvoNode(std::string_view text);
Result<TolvoNodeList> ParseTolvoNodeList(std::string_view text);

}  // namespace tolvo::api::v1
