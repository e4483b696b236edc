// The OVF environment document.
#include <pugixml.hpp>

#include <cstring>
#include <optional>

#include "core/pkg/utils/vmware/vmware.h"

namespace tolvo::vmware {
namespace {

constexpr const char* kOvfEnvNS = "http://schemas.dmtf.org/ovf/environment/1";

// Splits at the first ':', so "oe:key" gives "key" and a name without a colon comes back whole.
// The view points into the caller's string and lives no longer than it.
std::string_view LocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon == nullptr ? name : colon + 1;
}

std::string_view Prefix(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon == nullptr ? std::string_view()
                          : std::string_view(name, static_cast<size_t>(colon - name));
}

// The namespace URI a prefix ("" for the default namespace) stands for at this node.
std::string NamespaceOf(pugi::xml_node node, std::string_view prefix) {
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // Walks from the node up through its ancestors, so the nearest declaration wins, as XML scoping
  // asks. A prefix declared nowhere gives "", which never equals kOvfEnvNS.
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return "";
}

// Elements match by namespace URI, not by prefix: "oe:Property" and a bare "Property" both pass
// when their prefix or default namespace resolves to kOvfEnvNS.
bool IsOvf(pugi::xml_node node, std::string_view local) {
  return node.type() == pugi::node_element && LocalName(node.name()) == local &&
         NamespaceOf(node, Prefix(node.name())) == kOvfEnvNS;
}

// The first match wins. Without one the result is a null node, whose text reads as "", so callers
// can chain on it unchecked.
pugi::xml_node Child(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c : parent.children()) {
    if (IsOvf(c, local)) return c;
  }
  return {};
}

// An attribute of the OVF namespace by its local name. Unprefixed attributes belong to no
// namespace; they are taken only when no namespaced one is present.
std::optional<std::string> OvfAttr(pugi::xml_node node, std::string_view local) {
  std::optional<std::string> plain;
  for (pugi::xml_attribute a : node.attributes()) {
    const char* name = a.name();
    if (LocalName(name) != local) continue;
    const std::string_view prefix = Prefix(name);
    if (prefix.empty()) {
      // Only remembered, since a namespaced attribute may still follow and takes precedence.
      if (!plain) plain = a.value();
    } else if (prefix != "xmlns" && NamespaceOf(node, prefix) == kOvfEnvNS) {
      return std::string(a.value());
    }
  }
  return plain;
}

}  // namespace

Result<OvfEnv> ParseOvfEnv(std::string_view doc) {
  if (doc.empty()) return Fail(Error::New("EOF"));
  pugi::xml_document xml;
  // load_buffer parses its own copy, so the caller's bytes stay unchanged. A DOCTYPE leaves no
  // node in the tree.
  const pugi::xml_parse_result parsed =
      xml.load_buffer(doc.data(), doc.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) {
    return Fail(Error::New("XML syntax error at offset " + std::to_string(parsed.offset) + ": " +
                           parsed.description()));
  }
  pugi::xml_node root = xml.document_element();
  if (!root) return Fail(Error::New("EOF"));
  if (!IsOvf(root, "Environment")) {
    return Fail(Error::New("expected element type <Environment> but have <" +
                           std::string(LocalName(root.name())) + ">"));
  }
  OvfEnv env;
  if (pugi::xml_node platform = Child(root, "PlatformSection")) {
    env.Platform.Kind = Child(platform, "Kind").text().get();
    env.Platform.Version = Child(platform, "Version").text().get();
    env.Platform.Vendor = Child(platform, "Vendor").text().get();
    env.Platform.Locale = Child(platform, "Locale").text().get();
  }
  for (pugi::xml_node section : root.children()) {
    if (!IsOvf(section, "PropertySection")) continue;
    for (pugi::xml_node prop : section.children()) {
      if (!IsOvf(prop, "Property")) continue;
      // All property sections fill one map, so a repeated key keeps its last value. A property
      // without a key lands under "", and one without a value is stored as "".
      env.Properties[OvfAttr(prop, "key").value_or("")] = OvfAttr(prop, "value").value_or("");
    }
  }
  return env;
}

}  // namespace tolvo::vmware
