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

// What a document's key given twice in one mapping means.
struct RepeatedKeys {
  // An error naming the key and the line that repeats it (the node's configuration file);
  // otherwise the last value is kept and the key logged at WARN (layers merged from
  // extensions and built-in files).
  bool refuse = false;
};
// A YAML document that must be a map (an empty document is an empty map).
Result<Value> ParseDocument(std::string_view text, RepeatedKeys repeats = {});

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

// The most bytes the values made while one value expands may hold at once (function results
// and what variables keep of them; see gotemplate's SetMemoryLimit): each is freed when its
// pipeline, range iteration or variable ends.
inline constexpr size_t kMaxExpandMemory = size_t{8} << 20;

// The most steps the expansion of one value may take (see gotemplate's SetStepLimit; a value it
// makes counts a step per 16 bytes): nested ranges over the settings, and ranges that make
// large texts, end there.
inline constexpr size_t kMaxExpandSteps = 1000000;
// The most steps all expansions of one load may take together, the parse of each text counted
// as kParseStepsPerByte steps per byte of its source (a parse costs far more per byte than an
// execution per step): many values each just under the other bounds end there, after at most
// 2 MiB of template source and thirty-two million steps (about two seconds).
inline constexpr size_t kMaxExpandStepsTotal = 32000000;
inline constexpr size_t kParseStepsPerByte = 16;
// The most template source one text may hold: a parse costs time and memory in proportion to
// its source before any other bound applies.
inline constexpr size_t kMaxTemplateSource = size_t{1} << 20;

// Renders one text as a template named "t" with the configuration filters over the data.
// std::nullopt when the text is to be kept: it does not parse (logged at DEBUG) or it fails
// while executing (not logged). An error when the text holds more than kMaxTemplateSource
// bytes, when the output would exceed kMaxExpandedValue, or when the expansion would take more
// than kMaxExpandSteps or than the *steps_left of the load (which it lowers by the steps taken,
// its parse included), or when the values it makes hold more than kMaxExpandMemory at once;
// each stops the expansion at that point.
Result<std::optional<std::string>> RenderText(const std::string& text, const Value& data,
                                              size_t* steps_left);

}  // namespace tolvo::config::internal
