// Node setup's template renderers: the setup file installer (units, jobs, drop-ins and the
// other setup files) and the bootstrap writer of the "bare" profile.
//
// Both run the text template language with the built-in functions and the quoting functions
// of core/pkg/node/kubelet/render/quote.h (shellQuote, unitQuote, unitEscape, jsonQuote,
// iniQuote), so that a value inserted into a script or a unit stays one word.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/config/config.h"
#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::setup::files {

using lib::value::Value;

// The setup installer's data root: {"config": all settings}.
Value SetupDataRoot(const config::Config& cfg);

// Renders one template: parsed as the template "asset", with "templateSha256" set in `data`
// to the hex SHA-256 of the raw text. A template that does not parse ends the process.
Result<std::string> RenderAsset(std::string_view text, Value& data);

// Reads "<overlay_dir>/<name>" from the configuration's overlay and writes
// "<target_dir>/<name>" with `mode` (parent directories 0755), rendered over `data` when it is
// given, else copied as it is. A read, execution or write error is returned; a template that
// does not parse ends the process (its cause on standard error, status 2).
Error CopyFileFromAsset(const config::Config& cfg, std::string_view overlay_dir,
                        std::string_view target_dir, std::string_view name, mode_t mode,
                        Value* data);

// The data of the bootstrap configuration.
struct BootstrapData {
  std::string ClusterName;
  std::string NodeGroupName;
  int64_t NodeOrdinal = 0;
  bool IsMaster = false;
  std::string MasterAddress;
  std::vector<std::string> MasterAddresses;
  std::string APIServerLoadBalancer;
  std::vector<std::string> NTPServers;
};

// Renders "templates/setup/etc/tolvo/daemon.bootstrap.bare.yaml" over the data ("IsMaster" as
// the text "true" or "false"); a template that does not parse ends the process as above.
Result<std::string> RenderBootstrapConfig(const config::Config& cfg, const BootstrapData& data);
// Renders it and writes "daemon.yaml" in tolvo.fixed.tolvo_config_dir, replacing the file
// atomically: mode 0644 when it is new, an existing file's mode kept.
Error WriteBootstrapConfig(const config::Config& cfg, const BootstrapData& data);

}  // namespace tolvo::setup::files
