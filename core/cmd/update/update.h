// The seeder's view of the cluster manifest and the agent self-update: reading the manifest
// with change detection, downloading and verifying content, the installed agent's digests, the
// update check and the setup run that swaps the new configuration and extensions into place.
//
// Downloads are bounded: every URL request has a time limit (DownloadTimeLimit) and every
// download a size limit (a limit of 0 or less means DefaultDownloadLimit, not "none"); URL
// content streams from the response (through gzip and tar when packed) into the file and is
// never held whole in memory. Addresses reach log lines and errors without user information
// and query strings.
//
// The swap of the configuration and the extensions is crash-safe: the new configuration is
// copied beside the old one and renamed over it; the new extensions are staged in the sibling
// directory "extensions.new" and switched with two renames ("extensions" -> "extensions.old",
// "extensions.new" -> "extensions"). RecoverAgentSwap, run before each update check and each
// setup run (and by the seeder at start), completes or rolls back a switch that a crash or a
// signal interrupted, so the node always has either the old set or the new one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/communication/manifest.h"
#include "common/pkg/object-store/objectstore.h"
#include "core/pkg/config/config.h"
#include "lib/errors/errors.h"

namespace tolvo::cmd {

inline constexpr std::string_view kMasterManifestName = "data/master/manifest.yaml";
inline constexpr std::string_view kNodeManifestName = "data/node/manifest.yaml";
// The largest secret store object that content may come from.
inline constexpr int64_t kMaxSecretStoreObjectSize = 65576;
// The size limit of a download (and of a file unpacked from an archive) when none is given;
// the agent's executable takes it.
inline constexpr int64_t kDefaultDownloadLimit = int64_t{2} << 30;
// The size limits of the agent's configuration file and of one configuration extension.
inline constexpr int64_t kConfigDownloadLimit = int64_t{16} << 20;
inline constexpr int64_t kExtensionDownloadLimit = int64_t{64} << 20;

// The total time limit of one URL download (default 30 minutes); returns the previous one.
std::chrono::milliseconds DownloadTimeLimit();
std::chrono::milliseconds SetDownloadTimeLimit(std::chrono::milliseconds limit);
// The root certificates (PEM) that replace the system's for verified downloads; empty: the
// system's trust store. Returns the previous value. For tests and private CAs.
std::string SetDownloadRootCAs(std::string pem);

// The address without user information, with a query replaced by "REDACTED" and no fragment.
std::string RedactURL(std::string_view url);

struct ManifestResult {
  communication::ManifestPtr manifest;
  std::optional<objectstore::ObjectInfo> info;
  Error err;
};

// Reads the manifest ("data/master/manifest.yaml" first on masters, then
// "data/node/manifest.yaml"). prev is the description returned by the last read (none on the
// first read). Unchanged and missing manifests give three empty results.
ManifestResult retrieveManifest(const config::Config& cfg,
                                const std::optional<objectstore::ObjectInfo>& prev,
                                objectstore::ObjectStore* store);

// Writes the content the descriptor names to dst (created or truncated with mode) and, when
// sha256 is not empty, checks the written file's digest. limit bounds URL content and unpacked
// files (0 or less: kDefaultDownloadLimit). A failure once writing began (a download cut
// short, a digest that differs) removes the file at dst.
Error dehydrateToFileAndVerify(const communication::ContentDescriptorPtr& desc,
                               objectstore::ObjectStore* store, int64_t limit,
                               const std::string& sha256, const std::string& dst, mode_t mode);

// ---- self-update ----

struct AgentPaths {
  std::string binary;      // <tolvo_dir>/bin/tolvo
  std::string config;      // <tolvo_config_dir>/daemon.yaml
  std::string extensions;  // <tolvo_config_dir>/extensions
  std::string update_dir;  // <var_lib_dir>/tolvo/updated-agent
};
AgentPaths InstalledAgentPaths(const config::Config& cfg);

struct HashList {
  std::vector<std::string> digests;  // one per path, in order
  Error err;                         // the joined errors
};
HashList currentSha256Hashes(const std::vector<std::string>& paths);

struct DirHashes {
  std::optional<std::map<std::string, std::string>> hashes;  // none on failure
  Error err;
};
DirHashes dirSha256Hashes(const std::string& dir);

// The digest that setup records ("<var_lib_dir>/tolvo/stage-hash-setup"): the combined digest
// of the installed executable and configuration, as the agent compares it.
std::string SetupRecordPath(const config::Config& cfg);
// The lock a running setup holds ("<var_lib_dir>/tolvo/setup.lock", lib::fs::LockFile).
std::string SetupLockPath(const config::Config& cfg);
std::string InstalledAgentDigest(const AgentPaths& paths);
// The same digest from the two files' hex digests (empty when one is not a SHA-256 digest).
std::string SetupDigestOf(const std::string& binary_sha, const std::string& config_sha);

struct UpdateCheck {
  communication::AgentPtr agent;
  std::string binPath;  // downloaded executable, or empty
  std::string cfgPath;  // downloaded configuration, or empty
  std::string extDir;   // downloaded extensions directory, or empty
  // Nothing to download, but the setup record names other files than those installed, or
  // there is none beside an installed agent (a setup cut short, say by a seeder killed during
  // an update, or a setup that failed after its first step): the installed agent's digest, for
  // which setup should run again. Empty otherwise, and when the manifest skips the agent
  // setup. The notice says why, for the log (the caller writes it once).
  std::string setupPending;
  std::string setupPendingNotice;
  // A setup holds its lock (SetupLockPath): it runs now, by hand or left by a seeder that
  // ended. The check then does nothing else (no recovery, no download, nothing pending) and
  // the caller neither runs a setup nor starts the agent, which that setup stopped.
  bool setupRunning = false;
  // Only the configuration differs from the manifest's, and the setup record names the
  // installed executable with the manifest's configuration: the setup completed for the files
  // the manifest names, and the installed file was changed since (edited by hand, damaged).
  // putBackAgentConfig puts cfgPath in place; no service is stopped and no setup runs.
  bool putBackOnly = false;
  Error err;  // when set, every other field is empty
};
// Before anything is downloaded, the update directory is emptied: what an update cut short
// left there is never used again.
UpdateCheck checkIfNeedToRunSetupAndPrepare(
    const config::Config& cfg, const communication::ManifestPtr& manifest,
    const std::string& binSha, const std::string& cfgSha,
    const std::optional<std::map<std::string, std::string>>& extSha,
    objectstore::ObjectStore* store);

// Swaps the new configuration and extensions into place, then, unless the manifest skips it,
// stops the agent's services and runs the setup command. A setup command runs only over a
// configuration that loads as setup loads it (the file after "--config" in the command, else
// the installed one); otherwise the error says so and no service is stopped.
Error runAgentSetup(const config::Config& cfg, const communication::AgentPtr& agent,
                    const std::string& binPath, const std::string& cfgPath,
                    const std::string& extDir);
// Puts the downloaded configuration in place of the installed one (the swap of runAgentSetup)
// and nothing else.
Error putBackAgentConfig(const config::Config& cfg, const std::string& cfgPath);

// The configuration file a setup command is handed: the value of its "--config" argument,
// else the installed configuration.
std::string HandedOverConfig(const std::vector<std::string>& args, const std::string& installed);
// Loads the file as `setup` does (configuration "daemon", with the extensions beside it, the
// setup checks) into a configuration of its own; the process's configuration and log level
// stay as they are.
Error CheckConfigLoads(const std::string& path);

// Removes the update directory with everything in it (a missing one is no error).
Error RemoveUpdateDirectory(const config::Config& cfg);

// Completes or rolls back an interrupted swap of the configuration and extensions.
Error RecoverAgentSwap(const config::Config& cfg);

// Called with the name of each step of the swap before it runs (tests end the process there).
using SwapHook = std::function<void(std::string_view step)>;
SwapHook SetSwapHook(SwapHook hook);

}  // namespace tolvo::cmd
