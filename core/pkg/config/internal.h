// Helpers shared by the sources of the configuration module (not part of its interface).
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/log/log.h"
#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::config::internal {

using lib::value::Value;

// The module's logger (tag "config").
const log::Logger& Logger();

// A YAML document that must be a map (an empty document is an empty map).
Result<Value> ParseDocument(std::string_view text);

// Host file system.
Result<std::string> ReadHostFile(const std::string& path);
Result<bool> HostExists(const std::string& path);

// Renders one text as a template named "t" with the configuration filters over the data. A
// text that does not parse is logged at DEBUG and returned as an error; so is one that fails
// while executing (not logged).
Result<std::string> RenderText(const std::string& text, const Value& data);

}  // namespace tolvo::config::internal
