/*
 * Builds a tree of keyed values from a node status or a single condition and hands it to the YAML
 * or JSON encoder together with a function that gives the key order for each place in the tree.
 * One flag separates the two forms: it decides whether an absent time is left out or written as
 * Go's zero time. Reading goes the other way through the YAML parser, which takes both forms. The
 * reader is lenient about kinds, so a value of the wrong kind leaves its field at the default, but
 * an unparsable document, a root that is not a map or a malformed time string fails the whole
 * read.
 */
#include "common/pkg/communication/status.h"

#include <re2/re2.h>

#include "lib/gofmt/gofmt.h"
#include "lib/json/json.h"
#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::communication {

using lib::value::List;
using lib::value::Map;
using lib::value::Value;

namespace {

// These lists fix only the order of the output. The keys themselves are written again in the
// builders and in ParseNodeStatus, so a new field has to be added in all three places.
const std::vector<std::string>& ConditionKeys() {
  static const std::vector<std::string> k{
      "type", "status", "lastHeartbeatTime", "lastTransitionTime", "reason", "message"};
  return k;
}
const std::vector<std::string>& VersionKeys() {
  static const std::vector<std::string> k{"version",   "buildNumber", "buildDate",
                                          "gitCommit", "gitBranch",   "gitTreeState",
                                          "goVersion", "compiler",    "platform"};
  return k;
}
const std::vector<std::string>& StatusKeys() {
  static const std::vector<std::string> k{
      "clusterName",         "location",        "nodeGroup",         "nodeOrdinal",
      "nodeIdentifier",      "nodeName",        "masterNumber",      "binarySha256",
      "configSha256",        "extensionSha256", "version",           "startTime",
      "lastHeartbeatTime",   "conditions",      "agentBinarySha256", "agentConfigSha256",
      "agentExtensionSha256"};
  return k;
}

// The field order of each record by its place in the document.
std::vector<std::string> StatusOrder(const std::vector<std::string>& path) {
  // An empty path is the document itself; a path of one key is a record directly below it.
  if (path.empty()) return StatusKeys();
  if (path.size() == 1 && path[0] == "version") return VersionKeys();
  // The condition items are looked up under the key of their list, without an index, so one answer
  // serves every item.
  if (path.size() == 1 && path[0] == "conditions") return ConditionKeys();
  // The digest maps have no fixed fields, so no order is given for them and their keys come out in
  // byte order.
  return {};
}
std::vector<std::string> ConditionOrder(const std::vector<std::string>& path) {
  return path.empty() ? ConditionKeys() : std::vector<std::string>{};
}

// Leaving out an empty string loses nothing, since StringFrom gives an empty string for a missing
// key.
void PutString(Map& m, const char* key, const std::string& v) {
  if (!v.empty()) m.emplace(key, Value(v));
}
// The zero time written for JSON is read back by TimeFrom as no time, so both forms return to the
// same record.
void PutTime(Map& m, const char* key, const OptTime& t, bool json) {
  if (t) {
    m.emplace(key, Value(FormatTime(*t)));
  } else if (json) {
    m.emplace(key, Value("0001-01-01T00:00:00Z"));
  }
}
void PutStringMap(Map& m, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  Map out;
  // Only the map as a whole is dropped when empty. An entry with an empty digest is still written,
  // so the name of the extension is kept.
  for (const auto& [k, d] : v) out.emplace(k, Value(d));
  m.emplace(key, Value(std::move(out)));
}

Value ConditionValue(const TolvoCondition& c, bool json) {
  Map m;
  PutString(m, "type", c.Type);
  PutString(m, "status", c.Status);
  PutTime(m, "lastHeartbeatTime", c.LastHeartbeatTime, json);
  PutTime(m, "lastTransitionTime", c.LastTransitionTime, json);
  PutString(m, "reason", c.Reason);
  PutString(m, "message", c.Message);
  return Value(std::move(m));
}

Value StatusValue(const TolvoNodeStatus& s, bool json) {
  Map m;
  PutString(m, "clusterName", s.ClusterName);
  PutString(m, "location", s.Location);
  PutString(m, "nodeGroup", s.NodeGroup);
  // The ordinal is written even when 0, unlike the master number below, where 0 counts as absent
  // and IntFrom turns the missing key back into 0.
  m.emplace("nodeOrdinal", Value(s.NodeOrdinal));
  PutString(m, "nodeIdentifier", s.NodeIdentifier);
  PutString(m, "nodeName", s.NodeName);
  if (s.MasterNumber != 0) m.emplace("masterNumber", Value(s.MasterNumber));
  PutString(m, "binarySha256", s.BinarySha256);
  PutString(m, "configSha256", s.ConfigSha256);
  PutStringMap(m, "extensionSha256", s.ExtensionSha256);
  // A version that is set but holds only empty strings still writes its key with an empty map, so
  // it reads back as set and compares equal to the original.
  if (s.Version) {
    const TolvoVersion& v = *s.Version;
    Map vm;
    PutString(vm, "version", v.Version);
    PutString(vm, "buildNumber", v.BuildNumber);
    PutString(vm, "buildDate", v.BuildDate);
    PutString(vm, "gitCommit", v.GitCommit);
    PutString(vm, "gitBranch", v.GitBranch);
    PutString(vm, "gitTreeState", v.GitTreeState);
    PutString(vm, "goVersion", v.GoVersion);
    PutString(vm, "compiler", v.Compiler);
    PutString(vm, "platform", v.Platform);
    m.emplace("version", Value(std::move(vm)));
  }
  // The optional times: in YAML an absent time is left out; in JSON a record field is never
  // empty, so Go's zero time is written.
  PutTime(m, "startTime", s.StartTime, json);
  PutTime(m, "lastHeartbeatTime", s.LastHeartbeatTime, json);
  if (!s.Conditions.empty()) {
    List l;
    for (const auto& c : s.Conditions) l.push_back(ConditionValue(c, json));
    m.emplace("conditions", Value(std::move(l)));
  }
  PutString(m, "agentBinarySha256", s.AgentBinarySha256);
  PutString(m, "agentConfigSha256", s.AgentConfigSha256);
  PutStringMap(m, "agentExtensionSha256", s.AgentExtensionSha256);
  return Value(std::move(m));
}

// Times are written as plain scalars, as the Go encoder writes time values (a string that
// looks like a timestamp would otherwise be quoted). Only the time keys of the document and of
// its condition items are touched; message blocks are indented deeper and never match.
std::string UnquoteTimes(std::string text) {
  // The pattern is compiled once, on first use. It allows no indent or exactly two spaces, and the
  // quoted part may hold only characters that occur in a timestamp.
  static const re2::RE2 re(
      R"re((?m)^((?:  )?(?:lastHeartbeatTime|lastTransitionTime|startTime): )"([0-9T:.Z+-]+)"$)re");
  // Group 1 is the indent, the key and the colon, group 2 the bare time: startTime:
  // "2026-12-15T03:32:17Z" becomes startTime: 2026-12-15T03:32:17Z.
  RE2::GlobalReplace(&text, re, R"(\1\2)");
  return text;
}

// There are three outcomes: a value that is not a string and a zero time both give no time, and a
// string that does not parse gives an error.
Result<OptTime> TimeFrom(const Value& v) {
  if (!v.IsString()) return OptTime{};
  auto t = lib::gofmt::ParseRFC3339OrZero(v.AsString());
  if (!t) return Fail(t.error());
  return *t;
}

std::string StringFrom(const Map& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  // An unquoted 10 or True is not a string here and would read as empty, which is why the writer
  // has to quote such texts.
  if (it->second.IsString()) return it->second.AsString();
  return {};
}
int64_t IntFrom(const Map& m, const char* key) {
  auto it = m.find(key);
  // A number in quotes is a string and therefore reads as 0.
  return it != m.end() && it->second.IsInt() ? it->second.AsInt() : 0;
}
std::map<std::string, std::string> StringMapFrom(const Map& m, const char* key) {
  std::map<std::string, std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->second.IsMap()) return out;
  for (const auto& [k, v] : it->second.AsMap()) {
    // An entry of another kind is dropped alone; the rest of the map is kept.
    if (v.IsString()) out[k] = v.AsString();
  }
  return out;
}

}  // namespace

std::string FormatTime(Time t) { return lib::gofmt::FormatRFC3339Nano(t); }

std::string ToYaml(const TolvoNodeStatus& s) {
  // The quotes are taken off the finished text, because the value tree holds times as ordinary
  // strings. JSON keeps its quotes and skips this step.
  return UnquoteTimes(lib::yaml::Emit(StatusValue(s, false), StatusOrder));
}
std::string ToYaml(const TolvoCondition& c) {
  return UnquoteTimes(lib::yaml::Emit(ConditionValue(c, false), ConditionOrder));
}
std::string ToJson(const TolvoNodeStatus& s) {
  return lib::json::Encode(StatusValue(s, true), StatusOrder);
}
std::string ToJson(const TolvoCondition& c) {
  return lib::json::Encode(ConditionValue(c, true), ConditionOrder);
}

Result<TolvoNodeStatus> ParseNodeStatus(std::string_view text) {
  auto doc = lib::yaml::Parse(text);
  if (!doc) return Fail(doc.error());
  TolvoNodeStatus s;
  // An empty document is a valid status with every field at its default, not an error.
  if (doc->IsNull()) return s;
  if (!doc->IsMap()) return Fail(Error::New("status document: not a map"));
  const Map& m = doc->AsMap();
  s.ClusterName = StringFrom(m, "clusterName");
  s.Location = StringFrom(m, "location");
  s.NodeGroup = StringFrom(m, "nodeGroup");
  s.NodeOrdinal = IntFrom(m, "nodeOrdinal");
  s.NodeIdentifier = StringFrom(m, "nodeIdentifier");
  s.NodeName = StringFrom(m, "nodeName");
  s.MasterNumber = IntFrom(m, "masterNumber");
  s.BinarySha256 = StringFrom(m, "binarySha256");
  s.ConfigSha256 = StringFrom(m, "configSha256");
  s.ExtensionSha256 = StringMapFrom(m, "extensionSha256");
  if (auto it = m.find("version"); it != m.end() && it->second.IsMap()) {
    const Map& vm = it->second.AsMap();
    s.Version = TolvoVersion{
        StringFrom(vm, "version"),   StringFrom(vm, "buildNumber"), StringFrom(vm, "buildDate"),
        StringFrom(vm, "gitCommit"), StringFrom(vm, "gitBranch"),   StringFrom(vm, "gitTreeState"),
        StringFrom(vm, "goVersion"), StringFrom(vm, "compiler"),    StringFrom(vm, "platform")};
  }
  for (const char* key : {"startTime", "lastHeartbeatTime"}) {
    if (auto it = m.find(key); it != m.end()) {
      auto t = TimeFrom(it->second);
      // One bad time refuses the whole document, so a caller never gets a partly filled status.
      if (!t) return Fail(t.error());
      (std::string_view(key) == "startTime" ? s.StartTime : s.LastHeartbeatTime) = *t;
    }
  }
  if (auto it = m.find("conditions"); it != m.end() && it->second.IsList()) {
    for (const Value& cv : it->second.AsList()) {
      // An item that is not a map is skipped, so positions in Conditions can differ from those in
      // the document.
      if (!cv.IsMap()) continue;
      const Map& cm = cv.AsMap();
      TolvoCondition c;
      c.Type = StringFrom(cm, "type");
      c.Status = StringFrom(cm, "status");
      c.Reason = StringFrom(cm, "reason");
      c.Message = StringFrom(cm, "message");
      for (const char* key : {"lastHeartbeatTime", "lastTransitionTime"}) {
        if (auto ct = cm.find(key); ct != cm.end()) {
          auto t = TimeFrom(ct->second);
          if (!t) return Fail(t.error());
          (std::string_view(key) == "lastHeartbeatTime" ? c.LastHeartbeatTime
                                                        : c.LastTransitionTime) = *t;
        }
      }
      s.Conditions.push_back(std::move(c));
    }
  }
  s.AgentBinarySha256 = StringFrom(m, "agentBinarySha256");
  s.AgentConfigSha256 = StringFrom(m, "agentConfigSha256");
  s.AgentExtensionSha256 = StringMapFrom(m, "agentExtensionSha256");
  return s;
}

}  // namespace tolvo::communication
