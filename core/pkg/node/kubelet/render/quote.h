// Quoting functions for node-file templates: a value that a template inserts into a shell
// script, a service unit, a JSON document or an INI file goes through the function of that
// language, so that nothing in the value can change the file's structure. YAML values use the
// built-in `printf "%q"` (a Go-quoted text is a valid double-quoted YAML scalar).
//
//   shellQuote(v)  one single-quoted POSIX shell word (utils::QuoteArgumentForShell)
//   unitQuote(v)   one double-quoted word of a systemd Exec line: \ and " escaped, control
//                  characters as \n, \t or \xNN, "%" as "%%" and "$" as "$$"
//   unitEscape(v)  the text for a systemd setting that takes it as it is (a path of
//                  EnvironmentFile=): "%" as "%%"; a line end or other control character
//                  fails the template
//   jsonQuote(v)   a JSON string (escapes as encoding/json writes them)
//   iniQuote(v)    a double-quoted value of the INI dialect of the cloud configuration files
//                  (\ and " escaped, line ends as \n, tabs as \t); any other control
//                  character fails the template, whose error names the value's key
//                  (at <iniQuote .password>)
//
// Every function takes any value: a text as it is, another value in its Go print form
// (true, 443, ...), a missing value as the empty text.
#pragma once

#include <string>
#include <string_view>

#include "lib/gotemplate/gotemplate.h"

namespace tolvo::kubelet::render {

const lib::gotemplate::FuncMap& QuoteFuncs();

std::string UnitQuote(std::string_view text);
std::string JSONQuote(std::string_view text);
Result<std::string> INIQuote(std::string_view text);

}  // namespace tolvo::kubelet::render
