// Helpers shared by the sources of the configuration module (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Host file system (files are read with lib::fs::ReadFile).
Result<bool> HostExists(const std::string& path);

// The most bytes one configuration value may expand to, and all expansions of a load together.
inline constexpr size_t kMaxExpandedValue = size_t{1} << 20;
inline constexpr size_t kMaxExpandedTotal = size_t{64} << 20;

// Renders one text as a template named "t" with the configuration filters over the data.
// std::nullopt when the text is to be kept: it does not parse (logged at DEBUG) or it fails
// while executing (not logged). An error when the output would exceed kMaxExpandedValue.
Result<std::optional<std::string>> RenderText(const std::string& text, const Value& data);

}  // namespace tolvo::config::internal
