// The cluster manifest: which agent executable, configuration and extensions each group of
// nodes runs, where each comes from and which SHA-256 digest it must have.
//
// Every field is optional: an absent field differs from an empty one (an empty inline value is
// a value). Records are shared (shared_ptr) so that FindAgent's result and EnsureOmitted's
// changes refer to the manifest's own parts. Keys the records do not declare are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::communication {

struct TolvoManifestContentDescriptor {
  std::optional<std::string> Value;            // "value": the content itself
  std::optional<std::string> SecretStorePath;  // "secretStorePath"
  std::optional<std::string> URL;              // "url"
  std::optional<std::string> URLUsername;      // "urlUsername"
  std::optional<std::string> URLPassword;      // "urlPassword"
  std::optional<bool> URLSkipTLSVerify;        // "urlSkipTlsVerify"
  std::optional<std::string> Encoding;         // "encoding": "plain", "tar.gz" or "tgz"

  // Present with a "value" (even empty), a non-empty "url" or a non-empty "secretStorePath".
  static bool IsComplete(const TolvoManifestContentDescriptor* d);
  // Keeps "plain", "tar.gz" and "tgz"; otherwise "tgz" when the path naming the content (the
  // store path, or the path part of the URL) ends in "tar.gz" or "tgz", else "plain".
  void EnsureEncoding();
};
using ContentDescriptorPtr = std::shared_ptr<TolvoManifestContentDescriptor>;

struct TolvoManifestControlledFileDescriptor {
  ContentDescriptorPtr Source;        // "source"
  std::optional<std::string> Sha256;  // "sha256"

  // Present, its source complete, and an inline value or a non-empty "sha256".
  static bool IsComplete(const TolvoManifestControlledFileDescriptor* d);
  // Without "sha256", with an inline plain value: the value's digest.
  void EnsureSha256();
  void EnsureOmitted();
};
using ControlledFilePtr = std::shared_ptr<TolvoManifestControlledFileDescriptor>;

struct TolvoManifestAgentSetup {
  std::optional<bool> SkipContainerEngineRestart;             // "skipContainerEngineRestart"
  std::optional<bool> SkipAgentSetup;                         // "skipAgentSetup"
  std::optional<std::vector<std::string>> AgentSetupCommand;  // "agentSetupCommand"
};
using AgentSetupPtr = std::shared_ptr<TolvoManifestAgentSetup>;

// Extension file name to descriptor; a null descriptor is an entry written as null.
using ExtensionMap = std::map<std::string, ControlledFilePtr>;

struct TolvoManifestAgent {
  AgentSetupPtr Setup;                     // "setup"
  ControlledFilePtr Binary;                // "binary"
  ControlledFilePtr Config;                // "config"
  std::optional<ExtensionMap> Extensions;  // "extensions"

  // Present, "binary" and "config" complete, every extension present and complete.
  static bool IsComplete(const TolvoManifestAgent* a);
  // Defaults of "binary" and "config"; extensions default to "plain" first.
  void EnsureOmitted();
};
using AgentPtr = std::shared_ptr<TolvoManifestAgent>;

// Every key is a list; an entry may be null (absent optional).
struct TolvoManifestNodeMatcher {
  std::optional<std::vector<std::optional<std::string>>> Group;             // "group"
  std::optional<std::vector<std::optional<std::string>>> GroupRegexp;       // "groupRegexp"
  std::optional<std::vector<std::optional<int64_t>>> Ordinal;               // "ordinal"
  std::optional<std::vector<std::optional<std::string>>> Identifier;        // "identifier"
  std::optional<std::vector<std::optional<std::string>>> IdentifierRegexp;  // "identifierRegexp"

  // A null matcher matches; each present, non-empty list must have a passing entry.
  static bool NodeMatch(const TolvoManifestNodeMatcher* m, std::string_view group, int64_t ordinal,
                        std::string_view identifier);
};
using NodeMatcherPtr = std::shared_ptr<TolvoManifestNodeMatcher>;

struct TolvoManifestFileSet {
  AgentPtr Agent;                                        // "agent"
  std::optional<std::vector<NodeMatcherPtr>> MatchNode;  // "matchNode"

  // A null set never matches; no or an empty "matchNode" matches every node.
  static bool NodeMatch(const TolvoManifestFileSet* s, std::string_view group, int64_t ordinal,
                        std::string_view identifier);
};
using FileSetPtr = std::shared_ptr<TolvoManifestFileSet>;

struct TolvoManifest {
  std::optional<std::vector<FileSetPtr>> Files;  // "files"

  // The node's agent: the first matching entry that has a field wins it ("binary", "config",
  // "extensions" whole, "setup"); null unless the result is complete.
  static AgentPtr FindAgent(const TolvoManifest* m, std::string_view group, int64_t ordinal,
                            std::string_view identifier);
};
using ManifestPtr = std::shared_ptr<TolvoManifest>;

// Decodes a YAML (or JSON, which YAML reads as well) manifest. A value of the wrong kind fails
// the whole decode.
Result<ManifestPtr> ParseManifest(std::string_view text);

}  // namespace tolvo::communication
