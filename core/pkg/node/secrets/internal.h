// Shared by the files of the secret pass (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "core/pkg/log/log.h"
#include "lib/value/value.h"

namespace tolvo::secrets::detail {

// The module's logger (tag "secrets-controller").
const log::Logger& Logger();
// A list of texts as a value.
lib::value::Value ListValue(const std::vector<std::string>& items);

}  // namespace tolvo::secrets::detail
