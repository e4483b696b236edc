// Helpers shared by the sources of the configuration module (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/log/log.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/value/value.h"

namespace tolvo::config::internal {

using lib::value::Value;

// The module's logger (tag "config").
const log::Logger& Logger();

// A YAML document that must be a map (an empty document is an empty map). Keys given twice
// keep their last value and are logged at WARN.
Result<Value> ParseDocument(std::string_view text);

// The built-in configuration layer with this store name ("templates/default.yaml",
// "templates/network/cni-calico/default.yaml", ...) as ParseDocument reads it, parsed when the
// executable was built (preparse_layers); null for a name the build did not parse. The tree is
// shared by every caller and lives as long as the process; a copy of it is cheap (copy on write).
const Value* PreparsedLayer(std::string_view name);
// The store names of every pre-parsed layer, sorted.
std::vector<std::string> PreparsedLayerNames();

namespace detail {
// The table that preparse_layers generates: each layer in the form of lib/value/compact.h.
struct PreparsedEntry {
  const char* name;
  const unsigned char* data;
  size_t size;
};
extern const PreparsedEntry kPreparsedLayers[];  // sorted by name
extern const size_t kPreparsedLayerCount;
}  // namespace detail

// Host file system (files are read with lib::fs::ReadFile).
Result<bool> HostExists(const std::string& path);

// The most bytes one configuration value may expand to, and all expansions of a load together.
inline constexpr size_t kMaxExpandedValue = size_t{1} << 20;
inline constexpr size_t kMaxExpandedTotal = size_t{64} << 20;

// The most steps the expansion of one value may take (see gotemplate's SetStepLimit): nested
// ranges over the settings end there.
inline constexpr size_t kMaxExpandSteps = 1000000;

// Renders one text as a template named "t" with the configuration filters over the data.
// std::nullopt when the text is to be kept: it does not parse (logged at DEBUG) or it fails
// while executing (not logged). An error when the output would exceed kMaxExpandedValue or the
// expansion would take more than kMaxExpandSteps; either stops the expansion at that point.
Result<std::optional<std::string>> RenderText(const std::string& text, const Value& data);

}  // namespace tolvo::config::internal
