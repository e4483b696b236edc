// What a process that ends on an error prints.
#pragma once

#include <string>

#include "lib/errors/errors.h"

namespace tolvo::lib::errors {

// The error's text once ("fatal error" for none; left out with with_text false, when it was
// logged already), then "call stack:" and the stack where it arose (Error::Stack), the caller's
// when it captured none. The causes are not said again.
std::string FatalText(const Error& err, bool with_text = true);

}  // namespace tolvo::lib::errors
