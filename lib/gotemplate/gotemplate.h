// A faithful engine for Go's text/template language over our dynamic values.
//
// The language, the output and the error texts follow Go's text/template (Go 1.19): actions,
// pipelines, variables, if / else if / with / range (with else, break, continue), define /
// template / block, comments, trim markers, every built-in function (and or not len index slice
// print printf println eq ne lt le gt ge html js urlquery call), "<no value>" for a missing map
// key, Go's comparison rules, sorted map ranging, parse-time checking of function names and the
// "missingkey" option.
//
// Data is a Value tree. It plays the part of Go's map[string]interface{} / []interface{} data:
// a key that is absent from a map is "missing" (prints "<no value>", a field below it is missing
// too), while a present null is Go's nil interface (prints "<no value>" at the top of a pipeline,
// "<nil>" inside a list, and a field on it is the error "nil pointer evaluating interface {}.x").
// Integers are Go's int, doubles float64.
//
// Differences from Go, on purpose:
// - ParseFile gives each parsed file its own body even when the file is empty or holds only
//   definitions (Go's Parse keeps an earlier non-empty body in that case, which re-renders the
//   previous file). Parse itself keeps Go's rule.
// - Template calls and the if, with and range blocks being executed nest at most
//   kMaxExecDepth deep together (Go counts only template calls and allows 100000, which would
//   overflow a native stack); the error text is Go's with our limit.
// - Parsing nests actions, blocks and parenthesised pipelines at most 500 deep ("max nesting
//   depth exceeded"; Go has no limit).
// - A byte that index takes from a string is Go's uint8 for printf, comparisons and the error
//   texts of index, slice and len; passed to a function of a FuncMap it arrives as an int.
// - Complex-number constants parse but cannot be evaluated (there is no complex Value).
// - A character constant is an int (Go's rune prints the same, but %T says int32).
// - There are no function values, so `call` always fails ("call of nil" / "non-function of
//   type ...").
// - Executions may be bounded (SetOutputLimit, SetStepLimit, SetMemoryLimit; none by default):
//   beyond a bound the execution fails with an error of kind errors::kTooLarge. Under a step
//   limit, every value an execution makes costs a step per 16 of its bytes besides the steps Go
//   would count.
//
// HTML mode (SetEscapeHTML): every printed action result is escaped as html/template escapes a
// value in the text of an HTML body (& ' < > " + and NUL; a missing or nil value prints nothing).
// This is not html/template's contextual escaping: attributes, URLs, scripts and styles get the
// same body escaping, the text of the template is never checked, and the predefined escapers
// (html, urlquery) in pipelines are not rejected.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::lib::gotemplate {

using value::Value;

// The Go type of a function parameter; arguments are checked against it as Go checks them, so
// that a call fails with Go's texts ("wrong type for value; expected string; got int",
// "invalid value; expected string", "expected integer; found \"x\"").
enum class ParamType {
  kAny,         // interface{}: anything; a missing value arrives as null
  kString,      // string
  kInt,         // int (an integer Value)
  kFloat64,     // float64 (a double Value)
  kBool,        // bool
  kStringList,  // []string: only a missing value (an empty list) is accepted from data, as in Go
};

// A template function. `params` are the fixed parameters; when `variadic` is set the last one
// repeats (Go's ...T) and may be given zero times. A returned error fails the execution with
// "error calling NAME: TEXT". A null result stands for Go's nil interface.
struct Func {
  std::vector<ParamType> params;
  bool variadic = false;
  std::function<Result<Value>(std::span<const Value> args)> fn;
};

using FuncMap = std::map<std::string, Func, std::less<>>;

// Go's "missingkey" option.
enum class MissingKey { kDefault, kZero, kError };

inline constexpr int kMaxExecDepth = 1000;

namespace detail {
struct Common;
struct Tree;
}  // namespace detail

// A named template in a set of associated templates (Go's *template.Template). Copies are
// handles on the same set. Parse, Funcs, Option and the setters are not safe to call while
// another thread executes; Execute may run on many threads at once.
class Template {
 public:
  explicit Template(std::string name);

  const std::string& Name() const { return name_; }

  // A new template of this set with the given name (Go's t.New).
  Template New(std::string name) const;

  // Adds functions (later additions win). Functions must be known before Parse, which rejects
  // an unknown name; they are looked up again when the template runs.
  Template& Funcs(const FuncMap& funcs);
  // Action delimiters for later Parse calls (empty means "{{" / "}}").
  Template& Delims(std::string left, std::string right);
  // Go's Option: "missingkey=default", "missingkey=invalid", "missingkey=zero",
  // "missingkey=error"; anything else is an error "unrecognized option: ...".
  Error Option(std::string_view option);
  Template& SetMissingKey(MissingKey mode);
  // HTML mode for the whole set (see the header comment).
  Template& SetEscapeHTML(bool on);
  // At most `bytes` of output per execution, and no function result longer than that (0, the
  // default: no limit). Going beyond fails the execution with "... output exceeds the limit of
  // N bytes" (an error of kind errors::kTooLarge), so that a small template cannot make a value
  // of gigabytes.
  // Values are formatted into the output only as far as the limit, so that printing a large
  // tree that will not fit costs no more than the limit.
  Template& SetOutputLimit(size_t bytes);
  // At most `steps` steps per execution (every node walked, range iteration and command
  // evaluated is one; 0, the default: no limit). Going beyond fails the execution with "...
  // execution exceeds the limit of N steps" (kind errors::kTooLarge), so that nested ranges
  // over a large value end in bounded time.
  Template& SetStepLimit(size_t steps);
  // At most `bytes` held at once by the values an execution makes (function results, range
  // keys, and what variables keep of them; 0, the default: no limit). A value is held while a
  // pipeline, a range iteration, a block or a variable still refers to it, and freed after.
  // Going beyond fails the execution with "... values held at once exceed the limit of N bytes"
  // (kind errors::kTooLarge). Under a step limit, the bytes of every value made count as steps
  // too, one per 16, so that a template that makes large texts and drops them (a range that
  // formats a megabyte in every iteration) ends in time in proportion to what it makes.
  Template& SetMemoryLimit(size_t bytes);

  // Go's t.Parse: parses text as this template's body and adds its definitions to the set. An
  // empty body (white space, comments, definitions only) does not replace an existing body.
  Error Parse(std::string_view text);
  // Parses one file's text as the template `name` of this set: like Parse on New(name), except
  // that the file's body always becomes the body of `name`, even when it is empty.
  Error ParseFile(const std::string& name, std::string_view text);

  // Executes this template with data, appending to out. On error, out holds what was written
  // before the failure (as Go's writer does).
  Error Execute(std::string& out, const Value& data) const;
  // The same, and the steps the execution took into *steps (counted only under a step limit),
  // whether it failed or not.
  Error Execute(std::string& out, const Value& data, size_t* steps) const;
  Result<std::string> Render(const Value& data) const;
  // Executes the template `name` of this set.
  Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  // The template `name` of this set, if defined.
  std::optional<Template> Lookup(std::string_view name) const;
  // Go's DefinedTemplates: "; defined templates are: \"a\", \"b\"" (sorted here) or "".
  std::string DefinedTemplates() const;

 private:
  Template(std::shared_ptr<detail::Common> common, std::string name);
  Error ParseInto(std::string_view text, bool own_body);

  std::shared_ptr<detail::Common> common_;
  std::string name_;
  std::string left_delim_;
  std::string right_delim_;
};

// Go's template escapers (text/template's html, js and urlquery on one text).
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string URLQueryEscape(std::string_view s);

}  // namespace tolvo::lib::gotemplate
