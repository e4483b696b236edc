// The node status document and its condition records.
//
// Written as YAML to the local status file and the secret store and as JSON into a Node
// annotation; other tools decode both forms, so keys, their order and the omission rules are
// fixed:
//   - keys in field order (maps inside, such as the extension digests, in byte order);
//   - an empty string is left out; in YAML also an absent ("zero") time; the optional fields
//     of TolvoNodeStatus also when 0 or an empty map or list; "nodeOrdinal" is always written;
//   - in JSON an absent time is written as Go's zero time "0001-01-01T00:00:00Z";
//   - times in RFC 3339 with as many fraction digits as needed, UTC ("Z");
//   - strings a YAML 1.1 reader would take for another kind ("True", "10", "null") are quoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::communication {

using Time = std::chrono::system_clock::time_point;
// An absent time stands for Go's zero time.
using OptTime = std::optional<Time>;

struct TolvoCondition {
  std::string Type;
  std::string Status;  // "True", "False", "Unknown" (empty only while a record is new)
  OptTime LastHeartbeatTime;
  OptTime LastTransitionTime;
  std::string Reason;
  std::string Message;

  friend bool operator==(const TolvoCondition&, const TolvoCondition&) = default;
};

struct TolvoVersion {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitTreeState;
  std::string GoVersion;
  std::string Compiler;
  std::string Platform;

  friend bool operator==(const TolvoVersion&, const TolvoVersion&) = default;
};

struct TolvoNodeStatus {
  std::string ClusterName;
  std::string Location;
  std::string NodeGroup;
  int64_t NodeOrdinal = 0;
  std::string NodeIdentifier;
  std::string NodeName;
  int64_t MasterNumber = 0;
  std::string BinarySha256;
  std::string ConfigSha256;
  std::map<std::string, std::string> ExtensionSha256;
  std::optional<TolvoVersion> Version;
  OptTime StartTime;
  OptTime LastHeartbeatTime;
  std::vector<TolvoCondition> Conditions;
  std::string AgentBinarySha256;
  std::string AgentConfigSha256;
  std::map<std::string, std::string> AgentExtensionSha256;

  friend bool operator==(const TolvoNodeStatus&, const TolvoNodeStatus&) = default;
};

// YAML text ending with a line end ("{}\n" for a document with nothing to write).
std::string ToYaml(const TolvoNodeStatus& s);
std::string ToYaml(const TolvoCondition& c);
// Compact JSON.
std::string ToJson(const TolvoNodeStatus& s);
std::string ToJson(const TolvoCondition& c);

// Reads either form back (unknown keys are ignored; a time that does not parse is an error).
Result<TolvoNodeStatus> ParseNodeStatus(std::string_view text);

// RFC 3339 with nanoseconds, trailing zeros dropped, in UTC.
std::string FormatTime(Time t);

}  // namespace tolvo::communication
