// Node setup's template renderers: the setup file installer (units, jobs, drop-ins and the
// other setup files) and the bootstrap writer of the "bare" profile.
//
// Both run the text template language with the built-in functions and the quoting functions
// of core/pkg/node/kubelet/render/quote.h (shellQuote, unitQuote, unitEscape, jsonQuote,
// iniQuote), so that a value inserted into a script or a unit stays one word.
//
// Bounds: a template comes from the overlay (an extension may replace any), so each one holds
// at most kMaxTemplateSource bytes, and its execution is bounded as every template the kubelet
// renders from the overlay is (kubelet/render/render.h: its output, its steps and the values
// it holds at once). A template past a bound is an error that names it and the bound
// ("Error rendering template %q: ..."), and nothing is written from it.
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

// The most bytes of source one setup template may hold: its parse costs time and memory in
// proportion to them, before the execution's bounds apply. The built-in ones hold a few KB.
inline constexpr size_t kMaxTemplateSource = size_t{1} << 20;

// The setup installer's data root: {"config": all settings}.
Value SetupDataRoot(const config::Config& cfg);

// Renders one template, the overlay's file `path`: parsed as the template "asset", with
// "templateSha256" set in `data` to the hex SHA-256 of the raw text. A template that does not
// parse ends the process; an execution error or a bound (kind errors::kTooLarge) is returned
// as "Error rendering template %q: %v" with the path.
Result<std::string> RenderAsset(std::string_view path, std::string_view text, Value& data);

// Reads "<overlay_dir>/<name>" from the configuration's overlay and writes
// "<target_dir>/<name>" with `mode` (parent directories 0755), rendered over `data` when it is
// given, else copied as it is. A read, render (RenderAsset) or write error is returned, and
// the target is then left as it was; a template that does not parse ends the process (its
// cause on standard error, status 2).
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
// the text "true" or "false"), under the same bounds and errors; a template that does not
// parse ends the process as above.
Result<std::string> RenderBootstrapConfig(const config::Config& cfg, const BootstrapData& data);
// Renders it and writes "daemon.yaml" in tolvo.fixed.tolvo_config_dir, replacing the file
// atomically: mode 0644 when it is new, an existing file's mode kept.
Error WriteBootstrapConfig(const config::Config& cfg, const BootstrapData& data);

}  // namespace tolvo::setup::files
