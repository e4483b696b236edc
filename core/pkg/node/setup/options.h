// The options of `setup`, `seeder setup` and `deactivate` (the process-wide record that the
// command line fills, cmd::GetSetupFlags) and the bare-metal bootstrap, which writes a whole
// node configuration from the bootstrap options.
//
// ValidateAndProcessFlags checks the bootstrap options and normalises them in place: "masters"
// values are split at commas and white space, the master address and the node group are
// trimmed. White space here is ASCII (blank, tab, line ends, vertical tab, form feed); other
// Unicode spaces are kept as part of a value. The name patterns are searches, as the flags'
// help says: "1cluster" passes since it holds a letter.
//
// Every text reaches the bootstrap file as a double-quoted YAML scalar (the built-in template
// prints each with %q), so an address holding quotes or line ends cannot add keys.
#pragma once

#include <string>
#include <string_view>

#include "core/cmd/flags/setup_flags.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/files/files.h"
#include "lib/errors/errors.h"

namespace tolvo::setup {

using SetupOptions = cmd::SetupFlags;

// Checks and normalises the bootstrap options; nothing is checked without a bootstrap profile.
Error ValidateAndProcessFlags(SetupOptions& options);

// The template data of the bootstrap configuration for validated options.
files::BootstrapData BootstrapDataFor(const SetupOptions& options,
                                      const std::vector<std::string>& ntp_servers);

// The default of --cluster-name.
inline constexpr std::string_view kDefaultBootstrapClusterName = "tolvo";

// Renders the bootstrap configuration and writes "daemon.yaml" in "tolvo.fixed.tolvo_config_dir"
// (0644 when created; an existing file keeps its mode). A worker given no other cluster name
// than the default is warned that its masters' must be the same.
Error PrepareBootstrapBaremetalConfig(const config::Config& cfg, const SetupOptions& options);

}  // namespace tolvo::setup
