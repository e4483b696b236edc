/*
 * Converts TolvoNode objects and lists to JSON and back, and builds the names and the definition
 * document of the custom resource. Encoding goes from the public ToJson functions down through one
 * helper per nested type, each returning an ordered value so that keys come out in the order they
 * were added. Decoding mirrors this with lenient readers for strings and maps and a strict one for
 * times. Failures travel as exceptions inside the file and become a Result at the two public parse
 * functions. A new field needs a line on both sides, or it is lost on a round trip.
 */
#include "common/pkg/api/types/v1/tolvonode.h"

#include <nlohmann/json.hpp>

#include "lib/gofmt/gofmt.h"

#ifndef TOLVO_LABEL_DOMAIN
// Used only if the macro is not defined by this point, so a build can choose its own domain.
#define TOLVO_LABEL_DOMAIN "tolvo.io"
#endif

namespace tolvo::api::v1 {
namespace {

using nlohmann::ordered_json;

// Makes dump put the Unicode replacement character in place of invalid UTF-8. By default dump
// throws on such bytes, and the ToJson functions do not catch.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// A missing time becomes null, so the key stays in the document.
ordered_json TimeJSON(const OptTime& t) {
  return t ? ordered_json(FormatKubeTime(*t)) : ordered_json(nullptr);
}

// The map iterates in sorted order and ordered_json keeps it, so equal maps always give the same
// text.
ordered_json MapJSON(const std::map<std::string, std::string>& m) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Empty fields are left out, except creationTimestamp, which is written as null when there is no
// time.
ordered_json MetaJSON(const ObjectMeta& m) {
  ordered_json j = ordered_json::object();
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.UID.empty()) j["uid"] = m.UID;
  if (!m.ResourceVersion.empty()) j["resourceVersion"] = m.ResourceVersion;
  j["creationTimestamp"] = TimeJSON(m.CreationTimestamp);
  if (!m.Labels.empty()) j["labels"] = MapJSON(m.Labels);
  if (!m.Annotations.empty()) j["annotations"] = MapJSON(m.Annotations);
  return j;
}

ordered_json ConditionJSON(const NodeCondition& c) {
  ordered_json j = ordered_json::object();
  j["type"] = c.Type;
  j["status"] = c.Status;
  j["lastHeartbeatTime"] = TimeJSON(c.LastHeartbeatTime);
  j["lastTransitionTime"] = TimeJSON(c.LastTransitionTime);
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.Message.empty()) j["message"] = c.Message;
  return j;
}

// The order of the statements is the order of the keys in the output. Plain strings up to
// masterNumber are written even when empty; maps, lists and the agent fields appear only when they
// hold something.
ordered_json ComponentJSON(const TolvoComponent& c) {
  ordered_json j = ordered_json::object();
  j["clusterName"] = c.ClusterName;
  j["location"] = c.Location;
  j["nodeGroup"] = c.NodeGroup;
  j["nodeOrdinal"] = c.NodeOrdinal;
  j["nodeName"] = c.NodeName;
  j["nodeIdentifier"] = c.NodeIdentifier;
  const auto& v = c.Version;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  j["version"] = ordered_json{
      {"version", v.Version},     {"buildNumber", v.BuildNumber}, {"buildDate", v.BuildDate},
      {"gitCommit", v.GitCommit}, {"gitBranch", v.GitBranch},     {"gitTreeState", v.GitTreeState},
      {"goVersion", v.GoVersion}, {"compiler", v.Compiler},       {"platform", v.Platform}};
  j["startTime"] = TimeJSON(c.StartTime);
  j["lastHeartbeatTime"] = TimeJSON(c.LastHeartbeatTime);
  j["binarySha256"] = c.BinarySha256;
  j["configSha256"] = c.ConfigSha256;
  if (!c.ExtensionSha256.empty()) j["extensionSha256"] = MapJSON(c.ExtensionSha256);
  j["masterNumber"] = c.MasterNumber;
  if (!c.Conditions.empty()) {
    ordered_json l = ordered_json::array();
    for (const auto& cond : c.Conditions) l.push_back(ConditionJSON(cond));
    j["conditions"] = std::move(l);
  }
  if (!c.Commands.empty()) {
    ordered_json l = ordered_json::array();
    for (const auto& cmd : c.Commands) {
      // Type, uuid and status are dropped when empty; the two times always appear, as null if
      // unset.
      ordered_json e = ordered_json::object();
      if (!cmd.Type.empty()) e["type"] = cmd.Type;
      if (!cmd.UUID.empty()) e["uuid"] = cmd.UUID;
      e["createTime"] = TimeJSON(cmd.CreateTime);
      e["lastTransitionTime"] = TimeJSON(cmd.LastTransitionTime);
      if (!cmd.Status.empty()) e["status"] = cmd.Status;
      l.push_back(std::move(e));
    }
    j["commands"] = std::move(l);
  }
  if (!c.AgentBinarySha256.empty()) j["agentBinarySha256"] = c.AgentBinarySha256;
  if (!c.AgentConfigSha256.empty()) j["agentConfigSha256"] = c.AgentConfigSha256;
  if (!c.AgentExtensionSha256.empty()) j["agentExtensionSha256"] = MapJSON(c.AgentExtensionSha256);
  return j;
}

ordered_json NodeJSON(const TolvoNode& n) {
  ordered_json j = ordered_json::object();
  if (!n.Type.Kind.empty()) j["kind"] = n.Type.Kind;
  if (!n.Type.APIVersion.empty()) j["apiVersion"] = n.Type.APIVersion;
  j["metadata"] = MetaJSON(n.Metadata);
  // Created as an object first, so a node without components gives {} and not null.
  ordered_json comps = ordered_json::object();
  for (const auto& [name, c] : n.Components) comps[name] = ComponentJSON(c);
  j["components"] = std::move(comps);
  return j;
}

// ---- decoding ----

struct DecodeError {
  std::string text;
};

// Lenient: a missing key, null or a value of another type reads as empty. A masterNumber given as
// the number 3 therefore comes back as "", not "3".
std::string GetStr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Stricter than GetStr: a missing key or null means no time, but any other value that is not a
// valid time string throws and fails the whole document.
OptTime GetTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodeError{std::string("bad time in \"") + key + "\""};
  // The zero time of year 1 is not an error here; it reads as no time, however it is written.
  auto t = lib::gofmt::ParseRFC3339OrZero(it->get<std::string>());
  if (!t) throw DecodeError{std::string("bad time in \"") + key + "\": " + t.error().Text()};
  return *t;
}

// Entries whose value is not a string are skipped one by one: {"a":"1","b":2} gives just a.
// Anything but an object gives an empty map.
std::map<std::string, std::string> GetMap(const nlohmann::json& j, const char* key) {
  std::map<std::string, std::string> m;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return m;
  for (auto& [k, v] : it->items())
    if (v.is_string()) m[k] = v.get<std::string>();
  return m;
}

// Metadata that is not an object reads as empty, but a bad creationTimestamp within an object
// still throws.
ObjectMeta ParseMeta(const nlohmann::json& j) {
  ObjectMeta m;
  if (!j.is_object()) return m;
  m.Name = GetStr(j, "name");
  m.UID = GetStr(j, "uid");
  m.ResourceVersion = GetStr(j, "resourceVersion");
  m.CreationTimestamp = GetTime(j, "creationTimestamp");
  m.Labels = GetMap(j, "labels");
  m.Annotations = GetMap(j, "annotations");
  return m;
}

TolvoComponent ParseComponent(const nlohmann::json& j) {
  TolvoComponent c;
  if (!j.is_object()) return c;
  c.ClusterName = GetStr(j, "clusterName");
  c.Location = GetStr(j, "location");
  c.NodeGroup = GetStr(j, "nodeGroup");
  c.NodeOrdinal = GetStr(j, "nodeOrdinal");
  c.NodeName = GetStr(j, "nodeName");
  c.NodeIdentifier = GetStr(j, "nodeIdentifier");
  if (auto v = j.find("version"); v != j.end() && v->is_object()) {
    // Filled by position, so this order must match the declaration of the struct. All nine values
    // are strings, and the compiler would not notice two of them swapped.
    c.Version = {GetStr(*v, "version"),   GetStr(*v, "buildNumber"), GetStr(*v, "buildDate"),
                 GetStr(*v, "gitCommit"), GetStr(*v, "gitBranch"),   GetStr(*v, "gitTreeState"),
                 GetStr(*v, "goVersion"), GetStr(*v, "compiler"),    GetStr(*v, "platform")};
  }
  c.StartTime = GetTime(j, "startTime");
  c.LastHeartbeatTime = GetTime(j, "lastHeartbeatTime");
  c.BinarySha256 = GetStr(j, "binarySha256");
  c.ConfigSha256 = GetStr(j, "configSha256");
  c.ExtensionSha256 = GetMap(j, "extensionSha256");
  c.MasterNumber = GetStr(j, "masterNumber");
  if (auto l = j.find("conditions"); l != j.end() && l->is_array()) {
    for (const auto& e : *l) {
      // An element that is not an object is skipped and the rest of the list is kept.
      if (!e.is_object()) continue;
      c.Conditions.push_back({GetStr(e, "type"), GetStr(e, "status"),
                              GetTime(e, "lastHeartbeatTime"), GetTime(e, "lastTransitionTime"),
                              GetStr(e, "reason"), GetStr(e, "message")});
    }
  }
  if (auto l = j.find("commands"); l != j.end() && l->is_array()) {
    for (const auto& e : *l) {
      if (!e.is_object()) continue;
      // Positional again: type, uuid, the two times, then status.
      c.Commands.push_back({GetStr(e, "type"), GetStr(e, "uuid"), GetTime(e, "createTime"),
                            GetTime(e, "lastTransitionTime"), GetStr(e, "status")});
    }
  }
  c.AgentBinarySha256 = GetStr(j, "agentBinarySha256");
  c.AgentConfigSha256 = GetStr(j, "agentConfigSha256");
  c.AgentExtensionSha256 = GetMap(j, "agentExtensionSha256");
  return c;
}

TolvoNode ParseNode(const nlohmann::json& j) {
  TolvoNode n;
  // Only the outermost value must be an object. Wrong types further down mostly read as empty, so
  // without this check "[]" would pass as an empty node.
  if (!j.is_object()) throw DecodeError{"not a JSON object"};
  n.Type = {GetStr(j, "kind"), GetStr(j, "apiVersion")};
  if (auto md = j.find("metadata"); md != j.end()) n.Metadata = ParseMeta(*md);
  if (auto comps = j.find("components"); comps != j.end() && comps->is_object())
    for (auto& [k, v] : comps->items()) n.Components[k] = ParseComponent(v);
  return n;
}

}  // namespace

// A static inside a function is built on first use, so the name is ready even if it is asked for
// while other globals are still being initialised.
const std::string& LabelDomain() {
  static const std::string d = TOLVO_LABEL_DOMAIN;
  return d;
}

const std::string& GroupName() {
  // Calls LabelDomain, which builds its own string first if need be, so the order of the two does
  // not matter.
  static const std::string g = "core." + LabelDomain();
  return g;
}

std::string GroupVersion() { return GroupName() + "/" + kVersion; }
// Kubernetes requires a definition to be named plural, dot, group, so this has to follow the group
// and plural written into the document below.
std::string CRDName() { return std::string(kPlural) + "." + GroupName(); }

std::string CRDDefinitionJSON() {
  // The list of versions is wrapped in array explicitly, to state that it is an array even with a
  // single entry. The version name there is a literal and has to agree with kVersion, which
  // GroupVersion uses.
  ordered_json j = {
      {"apiVersion", "apiextensions.k8s.io/v1beta1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata",
       {{"name", CRDName()}, {"labels", {{"addonmanager.kubernetes.io/mode", "Reconcile"}}}}},
      {"spec",
       {{"group", GroupName()},
        {"versions", ordered_json::array({{{"name", "v1"}, {"served", true}, {"storage", true}}})},
        {"scope", "Cluster"},
        {"names", {{"plural", kPlural}, {"singular", kSingular}, {"kind", kKind}}}}},
  };
  return j.dump(2);
}

// Rounds down, towards the past, and not towards zero: half a second before 1970 gives
// 1969-12-31T23:59:59Z.
std::string FormatKubeTime(Time t) {
  return lib::gofmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters as they are
// instead of escaping them.
std::string ToJson(const TolvoNode& n) { return NodeJSON(n).dump(-1, ' ', false, kReplace); }

std::string ToJson(const TolvoNodeList& l) {
  ordered_json j = ordered_json::object();
  if (!l.Type.Kind.empty()) j["kind"] = l.Type.Kind;
  if (!l.Type.APIVersion.empty()) j["apiVersion"] = l.Type.APIVersion;
  ordered_json md = ordered_json::object();
  if (!l.Metadata.ResourceVersion.empty()) md["resourceVersion"] = l.Metadata.ResourceVersion;
  if (!l.Metadata.Continue.empty()) md["continue"] = l.Metadata.Continue;
  // Metadata and items are written even when empty, as {} and [], unlike kind and apiVersion.
  j["metadata"] = std::move(md);
  ordered_json items = ordered_json::array();
  for (const auto& n : l.Items) items.push_back(NodeJSON(n));
  j["items"] = std::move(items);
  return j.dump(-1, ' ', false, kReplace);
}

std::string ToJson(const NodeCondition& c) {
  return ConditionJSON(c).dump(-1, ' ', false, kReplace);
}

Result<TolvoNode> ParseTolvoNode(std::string_view text) {
  try {
    // Both the JSON parser and ParseNode may throw; the handlers below turn either into an error,
    // so callers see no exception from here.
    return ParseNode(nlohmann::json::parse(text));
  } catch (const DecodeError& e) {
    return Fail(Error::New("decoding TolvoNode: " + e.text));
  } catch (const std::exception&) {
    // Catches what the parser throws on malformed text. Any other standard exception raised while
    // decoding gets the same message.
    return Fail(Error::New("decoding TolvoNode: not valid JSON"));
  }
}

Result<TolvoNodeList> ParseTolvoNodeList(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw DecodeError{"not a JSON object"};
    TolvoNodeList l;
    l.Type = {GetStr(j, "kind"), GetStr(j, "apiVersion")};
    if (auto md = j.find("metadata"); md != j.end() && md->is_object())
      l.Metadata = {GetStr(*md, "resourceVersion"), GetStr(*md, "continue")};
    // Missing items give an empty list. One item that is not an object, or that holds a bad time,
    // fails the whole list, because the exception leaves the loop.
    if (auto items = j.find("items"); items != j.end() && items->is_array())
      for (const auto& e : *items) l.Items.push_back(ParseNode(e));
    return l;
  } catch (const DecodeError& e) {
    return Fail(Error::New("decoding TolvoNodeList: " + e.text));
  } catch (const std::exception&) {
    return Fail(Error::New("decoding TolvoNodeList: not valid JSON"));
  }
}

}  // namespace tolvo::api::v1
