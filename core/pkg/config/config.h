// The process-wide layered configuration.
//
// A Config is a registry (lib/registry: case-insensitive dotted keys, the kind rule on merge,
// typed getters with Go's conversions, bound flags above the tree) plus the overlay of template
// files (built-in files with extension archives and inline extensions laid over them) and the
// digests of the files read by the load.
//
// Loading (LoadConfig) layers, lowest first: the built-in "templates/default.yaml", the
// default layers of extension archives (in name order), the configuration file, the network
// defaults, the DNS defaults (the file is merged again after each default layer, so it wins
// over all of them), the configuration directory, expanded template expressions, values that
// initialisers merge, and the bound command-line flags. A value whose kind differs from the
// tree's is ignored; every such key is logged at WARN so that a quoted port or a boolean
// written as text does not go unnoticed. A key given twice in one document keeps its last value
// and is logged at WARN; so do keys that differ only in case ("Location" and "location" are one
// key: the later one in the document wins, and the warning names both spellings). Template expansion of values is bounded: one value may expand to at
// most 1 MiB and all expansions of a load to 64 MiB together, one text may hold at most 1 MiB of
// template source, and one expansion may take at most a million steps and all of a load 32
// million (each text's parse counted as 16 steps per byte of its source), beyond which the load
// fails naming the key where the bound was reached (a value naming itself twice would otherwise
// double on every pass, nested ranges over the settings multiply, many values each under the
// bounds add up). Output is counted as it is written, so a value that fails costs no more than
// its bounds.
//
// Start-up cost: the built-in layers ("templates/default.yaml" and the network and DNS
// "default.yaml" files) are parsed when the executable is built (preparse_layers.cpp) and
// decoded once per process; a network or DNS layer that an extension replaced is parsed from
// the replacement. The overlay receives the built-in files only when it is first needed, and
// the file's digest is computed when first asked for.
//
// Threads: the load runs on one thread; afterwards SetMerge may run beside readers on other
// threads. Every operation takes the object's internal lock, so that is safe.
//
// Process-wide state: GlobalConfig() is the current configuration; both loaders create a fresh
// Config, make it the global one and then load into it, so after a failed load the global one is
// the partly loaded object. Tests build their own Config objects and never need the global one.
//
// Trust: the configuration file, the extension archives and the inline extensions are trusted
// input (they become service units, static pods and files on the host), so the configuration
// directory and its "extensions" subdirectory must be writable by root only. Archives are still
// bounded: an entry's name is cleaned as every overlay name is (absolute, a ".." never climbing
// above the top), the bytes that archives may unpack are limited in total (ExtensionSizeLimit)
// and the entries of one archive in number (kMaxExtensionEntries).
//
// Files read from the host (the configuration file, the extension archives, the node identifier
// file) must be regular files within a size bound; a YAML error names the file it comes from
// ("/etc/tolvo/daemon.yaml: yaml: line 2: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/gen/templates/templates.h"
#include "core/pkg/config/flags.h"
#include "core/pkg/config/memfs.h"
#include "core/pkg/utils/docker.h"
#include "lib/errors/errors.h"
#include "lib/registry/registry.h"
#include "lib/value/value.h"

namespace tolvo::config {

using lib::value::Value;

class Config;

// The flags of the invoked command as the loader reads them. The command line implements it.
class FlagSource {
 public:
  virtual ~FlagSource() = default;
  // The command has the flag.
  virtual bool Has(std::string_view name) const = 0;
  // The flag was given on the command line.
  virtual bool Changed(std::string_view name) const = 0;
  // The flag's value (its default when not given) in the kind a bound flag is read with:
  // booleans as booleans, signed integers as integers, lists of texts as lists, and every other
  // kind, unsigned integers among them, as its text (lib::registry::FlagValueFromText).
  virtual Value Get(std::string_view name) const = 0;
  // The flag's default, in the same kind.
  virtual Value Default(std::string_view name) const = 0;
};

// An operation run by the loader after template expansion; an error fails the load.
using InitializerCallback = std::function<Error(Config&)>;

struct TolvoAgentSecretStoreEndpointConfig {
  int64_t Ordinal = -1;  // -1 when not configured
  std::string StaticAddress;
  int64_t Port = 0;
  std::string Priority;  // "default" when empty
};

struct TolvoAgentSecretStoreAccessKeyConfig {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Role;
};

// Holds secret keys and the TLS key: never log it.
struct TolvoAgentSecretStoreConfig {
  std::map<std::string, TolvoAgentSecretStoreEndpointConfig> Endpoints;
  std::string BindAddress;
  int64_t Port = 0;
  std::string TLSCerts;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string LocalStoragePath;
  std::string TLSKey;
  std::map<std::string, TolvoAgentSecretStoreAccessKeyConfig> AccessKeys;
};

struct SNICertPair {
  std::string Cert;
  std::string Key;
  std::vector<std::string> Domains;
  friend bool operator==(const SNICertPair&, const SNICertPair&) = default;
};

struct ServingCerts {
  std::string Cert;
  std::string Key;
  std::vector<SNICertPair> Pairs;
  std::vector<std::string> Certs;
};

// The default directory searched for the configuration file.
inline constexpr std::string_view kDefaultConfigDir = "/etc/tolvo";
// The default limit of the bytes that the extension archives of one load may unpack.
inline constexpr uint64_t kDefaultExtensionSizeLimit = 64ull << 20;
// The files the load reads from the host (the configuration file and each extension archive)
// must be regular files of at most this size; a device, a named pipe or a directory in their
// place is refused at once, naming the path and what it is.
inline constexpr uint64_t kMaxConfigFileBytes = 64ull << 20;
// The node identifier file holds one short identifier.
inline constexpr uint64_t kMaxNodeIdentifierFileBytes = 64ull << 10;
// The most entries one extension archive may hold (the built-in store has fewer than 100 files).
inline constexpr uint64_t kMaxExtensionEntries = 65536;

class Config {
 public:
  // An empty configuration (`New`): no keys; the overlay holds the built-in files.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // ---- loading ----
  Error LoadConfig(bool skip_extensions, bool validate_runtime, std::string_view name,
                   const FlagSource* flags, const std::vector<InitializerCallback>& initializers);
  // The directory searched for "<name>.<ext>" when no --config is given (kDefaultConfigDir).
  // Tests and sandboxes point it elsewhere.
  void SetSearchDir(std::string dir);
  // That directory: the agent's own configuration directory, where it looks when not told.
  std::string SearchDir() const;
  // Limit of the bytes that the extension archives of a load may unpack, in total.
  void SetExtensionSizeLimit(uint64_t bytes);
  // Merges a YAML document into the tree by the kind rule (logging ignored keys at WARN).
  Error MergeYaml(std::string_view text);
  // Merges the value under the dotted key (an empty key takes a map as the root); a value
  // that does not fit the kind rule is ignored. Never fails; returns this object.
  Config& SetMerge(std::string_view key, const Value& value);

  // ---- reading ----
  Value Get(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  int64_t GetDuration(std::string_view key) const;  // nanoseconds
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  lib::value::Map GetStringMap(std::string_view key) const;
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view key) const;
  std::vector<std::string> AllKeys() const;
  Value AllSettings() const;
  // A registry over the sub-tree (empty when the key holds no map).
  lib::registry::Registry Sub(std::string_view key) const;
  // Entry names of the map at the key, in byte order.
  std::vector<std::string> GetSortedKeys(std::string_view key) const;

  // ---- validation and accessors ----
  // The directories must be set and absolute; keys that hold a duration, an integer or a
  // boolean as text ("node_monitor_period: 30s") must hold one that parses as such. Logs the
  // fault of ValidateSecretStoreElection at WARN.
  Error ValidateConfigSetup() const;
  // The node's settings (cluster, role, addresses); then ValidateHandedOnValues.
  Error ValidateConfigRuntime() const;
  // Where every master serves its own store ("tolvoagent", several masters), each other
  // master's store must be reachable for the election of the cluster CA: through an endpoint
  // with its ordinal, or with master auto-discovery on, through the address its discovery
  // record gives (records reach the own store through the endpoints without an ordinal, a
  // load balancer's for one, and the other masters' synchronisation). Refused otherwise, naming
  // "secret_provider.tolvoagent.endpoints". ValidateConfigSetup logs it at WARN only (an agent
  // upgraded over such a file still starts, and its TolvoAgentReady message carries it);
  // `validate` and `setup` report it as an error.
  Error ValidateSecretStoreElection() const;
  // The values that other programs read: every component switch ("tolvo.<component>_flag")
  // and container engine setting ("tolvo.docker.config") must be able to pass an exec
  // (utils::ExecStringFault, the kubelet's whole option text included), and every address of
  // the masters, of etcd and of the node itself must be an IP literal or a DNS name
  // (utils::IsAddress); the values the agent adds to the kubelet's switches, and on a master
  // the cluster DNS address and the API server's configured serving pair, as handed_on.h
  // describes them. Every fault is listed, each naming its key.
  Error ValidateHandedOnValues() const;
  bool IsMaster() const;
  bool MasterAutodiscoveryEnabled() const;
  struct HTTPServer {
    bool enable = false;
    int64_t port = 0;
  };
  HTTPServer HTTPServerConfig() const;
  // The pause between two passes of a loop: the duration at key ("node_monitor_period",
  // "node_monitor_min_period") but never less than kMinLoopPeriod, so that no value makes a
  // loop spin.
  static constexpr std::chrono::seconds kMinLoopPeriod{1};
  std::chrono::nanoseconds LoopPeriod(std::string_view key) const;
  // Hex SHA-256 of the configuration file read by the last load (of no bytes before).
  std::string ConfigFileSha256();
  // Archive name to hex SHA-256; absent for a load without extensions.
  std::optional<std::map<std::string, std::string>> ExtensionFilesSha256() const;
  // The values of the configuration file that the last load dropped because their kind differs
  // from the value present (is_master: "true" where the default is a boolean), each once, in
  // the order met: the texts the load warned with, naming the key and the file. The node goes
  // on without them; `validate` counts each as an error.
  std::vector<std::string> DroppedFileValues() const;
  // The path of the configuration file of the last load ("" before).
  std::string ConfigFilePath() const;
  // Whether the last load reached its checks (the setup checks, and the runtime checks when it
  // asked for them): false when it ended before, at an unreadable file, a failed expansion or
  // a failed initialiser.
  bool LoadReachedChecks() const;
  Result<TolvoAgentSecretStoreConfig> GetSecretStoreTolvoAgent() const;
  std::map<std::string, FlagMap> GetFlagMaps() const;
  // The registry logins of "tolvo.docker_registry.auth" and the kubelet's registry client
  // directory. A value that does not decode into the records is logged at ERROR and gives no
  // logins.
  utils::DockerLoginParams GetDockerLoginParams() const;
  std::vector<std::vector<std::string>> CollectOrderedMasterGroupAddresses(
      bool shuffle, bool unique_across_groups) const;
  ServingCerts CollectExtrasKubernetesAPIServerServingCerts() const;
  // The node identifier file "tolvo/tolvo-node-identifier" under tolvo.fixed.var_lib_dir.
  std::string NodeIdentifierPath() const;
  Result<std::string> ReadLocalNodeIdentifier() const;
  Error WriteLocalNodeIdentifier(std::string_view identifier) const;
  Error EnforceLocalNodeIdentifier() const;

  // ---- template files (the overlay) ----
  Result<std::string> Asset(std::string_view name) const;
  Result<std::string> AssetString(std::string_view name) const { return Asset(name); }
  // The content, or ends the process (status 2) with "asset: Asset(NAME): ERR".
  std::string MustAsset(std::string_view name) const;
  std::string MustAssetString(std::string_view name) const { return MustAsset(name); }
  // Base names of the entries of an overlay directory, in byte order.
  Result<std::vector<std::string>> AssetDir(std::string_view name) const;
  Result<FileInfo> AssetInfo(std::string_view name) const;
  // Every file of the overlay without the leading "/", depth first in byte order.
  std::vector<std::string> AssetNames() const;
  // The overlay itself (null after DropTemplatesFs), with the built-in files in it.
  MemFs* TemplatesFs() { return Overlay(); }
  // Drops the overlay, so that the template accessors answer from the built-in store.
  void DropTemplatesFs() { templates_fs_.reset(); }

  // Internal steps, public for the tests of this module.
  Error LoadAssets(const std::string& extension_dir);
  Error ProcessTemplateVars();

 private:
  // source: the file the document comes from (empty for values set by the program).
  std::vector<std::string> MergeValueLocked(const Value& doc, std::string_view source = {});
  Error LoadBuiltinAssets();
  // The overlay holds the built-in files from the start, but they are written into it only
  // when it is first needed: listed, asked for information, written to, handed out, or read
  // under a name that is no built-in file. Until then reads of built-in files answer from the
  // store, so a load without extension files copies none of them. Overlay() writes them if
  // that has not happened yet and returns the overlay (null when dropped).
  MemFs* Overlay() const;
  // The built-in file that the overlay would give for the clean absolute name while the
  // built-in files are not written into it yet; nullopt otherwise.
  std::optional<std::string_view> PendingBuiltin(const std::string& clean) const;
  Error LoadExtensionArchive(const std::string& path, std::string* digest, uint64_t* budget);
  // How far a load went: a load that stops early still expands the values it holds and binds
  // the command line (a switch given holds whether or not the file loaded).
  struct LoadProgress {
    bool expanded = false;
    bool flags_bound = false;
  };
  Error LoadStep(bool skip_extensions, bool validate_runtime, std::string_view name,
                 const FlagSource* flags, const std::vector<InitializerCallback>& initializers,
                 LoadProgress* progress);
  void BindFlags(const FlagSource& flags);

  mutable std::shared_mutex mu_;
  lib::registry::Registry reg_;
  std::shared_ptr<MemFs> templates_fs_;
  mutable std::mutex overlay_mu_;
  mutable bool overlay_pending_ = true;  // guarded by overlay_mu_: built-in files not written yet
  std::string config_bytes_;             // the configuration file read by the last load
  std::string config_sha256_;            // hex digest of config_bytes_; empty until asked for
  std::string config_path_;
  std::optional<std::map<std::string, std::string>> extensions_sha256_;
  std::string search_dir_;
  uint64_t extension_limit_ = kDefaultExtensionSizeLimit;
  std::set<std::string> warned_;      // keys whose ignored values were reported in this load
  std::vector<std::string> dropped_;  // the reports of those from the configuration file
  bool checks_reached_ = false;       // the last load reached its checks
};

// The directory that new Config objects search for the configuration file (kDefaultConfigDir);
// a sandbox or a test points it elsewhere before loading.
void SetDefaultConfigSearchDir(std::string dir);

// The process-wide configuration (null before the first load).
std::shared_ptr<Config> GlobalConfig();
void SetGlobalConfig(std::shared_ptr<Config> config);

// A fresh Config made the global one, then loaded with (LoadConfigFull) or without
// (LoadConfigNoExtensions) extension archives.
Error LoadConfigFull(std::string_view name, bool validate_runtime, const FlagSource* flags,
                     const std::vector<InitializerCallback>& initializers);
Error LoadConfigNoExtensions(std::string_view name, bool validate_runtime, const FlagSource* flags,
                             const std::vector<InitializerCallback>& initializers);

// The log threshold from the configuration: DEBUG when it is absent or "log.verbose" is true,
// else INFO.
void SetLogLevelFrom(const Config* config);

// A copy of the settings with secret values masked ("******"): passwords, secret and access
// keys, client secrets, tokens, private keys and the API server's TLS key. For printing.
Value MaskSecrets(const Value& settings);

}  // namespace tolvo::config
