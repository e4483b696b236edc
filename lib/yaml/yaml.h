// YAML reading and writing over the dynamic value, with the rules of Go's gopkg.in/yaml.v2.
//
// Reading follows yaml.v2's YAML 1.1 resolution of plain (unquoted) scalars:
//   - y Y yes Yes YES on On ON true True TRUE are true; n N no No NO off Off OFF false False
//     FALSE are false; "", ~, null, Null, NULL are null;
//   - integers with sign, 0x, 0o, 0b, a leading 0 for octal ("010" is 8) and "_" separators;
//     integers above the int64 range that fit an unsigned 64-bit integer (yaml.v2 gives uint64)
//     become doubles, as does anything larger that still reads as a number;
//   - floats such as 1.10, 1e3, .5, .inf, -.Inf, .nan; "08" is the float 8 (it is no valid
//     octal number, and Go's float syntax takes it);
//   - timestamps and everything else stay text; quoted and block scalars are always text;
//   - the tags !!str !!int !!float !!bool !!null !!binary !!timestamp are honoured (other tags
//     leave the text); merge keys "<<" merge a map or a list of maps as yaml.v2 does.
// Map keys are held as text: a key that is not a string becomes the text Go's "%v" prints for
// yaml.v2's key value (`1: a` gives "1", `yes: a` gives "true", `010: a` gives "8",
// `~: a` gives "<nil>"). A key that is a list or map is an error.
//
// Writing follows yaml.v2's Marshal: block style, map keys in yaml.v2's order (text with
// embedded numbers compared by value), two-space indentation, lists inside maps at the key's
// indentation, strings quoted exactly when yaml.v2 quotes them, lines folded at 80 columns as
// yaml.v2 does, multi-line strings as literal blocks, invalid UTF-8 as !!binary. It differs
// where yaml.v2's text would not read back as the same value:
//   - a float with an integral short form is written with ".0" ("1.0"; yaml.v2 writes "1",
//     which reads back as an integer);
//   - the string "<<" is quoted (plain, it reads back as a merge key);
//   - strings holding U+2028 or U+2029 are double-quoted with \L and \P escapes (yaml.v2
//     writes them raw as line breaks, which YAML 1.2 readers such as yaml-cpp keep as text
//     together with the indentation after them);
//   - a multi-line !!binary block right after "- ", "? " or ": " on its line is indented two
//     more columns (yaml-cpp cannot read it at the usual indentation).
// Map keys made only of ASCII order exactly as yaml.v2 orders them; for other letters and
// digits the order follows the C library's notion of a letter, which may differ from Go's.
// Where yaml.v2's order is not transitive (runs of digits against letters) the order is
// deterministic but may differ from Go's (which then depends on Go's map iteration).
//
// No exception leaves these functions: errors come back as Error values with the text
// "yaml: line N: ..." (or "yaml: ..."). Input must be UTF-8 without control characters other
// than tab, line feed and carriage return (as yaml.v2 requires; the error names the line and
// column of the first one); nesting deeper than yaml-cpp's limit (about 500 levels) is an
// error. Aliases are bounded as yaml.v2 bounds them (their share of the decode steps) and by the
// bytes their expansion copies (the scalars and keys they repeat, each time they are repeated):
// at most 4 MiB, or the text's own size when that is larger ("yaml: line N: document contains
// excessive aliasing: its aliases copy more than 4194304 bytes", refused before anything is
// copied). Keys are held in sorted maps and repetitions found through a hash set, so a map of n
// keys costs O(n log n).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::lib::yaml {

using value::Value;

// A key that one map gives more than once (with ParseOptions::lower_keys, in any spelling).
struct RepeatedKey {
  // The dotted path of the key as its first repetition spells it ("cluster.name"; the
  // segments above as the map keys hold them, list items adding none).
  std::string path;
  std::string key;     // that spelling: the last segment of path
  std::string first;   // the spelling the map gave first (the same as key, or another case)
  std::string last;    // the spelling given last, whose value the map keeps
  int first_line = 0;  // counted from 1
  int line = 0;        // the line of the first repetition, counted from 1
  size_t count = 0;    // how often the map gives the key: 2 or more
};

// The keys of a document that are given more than once, each once with a count. At most
// kMaxListedRepeats are listed, whose paths hold together at most the text's size or
// kListedRepeatBytes, whichever is more; the keys beyond are only counted, so that a document
// of many repetitions under a long key path costs no more than its own size to report.
struct RepeatedKeys {
  std::vector<RepeatedKey> listed;  // in the order of their first repetitions
  size_t left_out = 0;              // the keys given more than once beyond those listed
};
inline constexpr size_t kMaxListedRepeats = 32;
inline constexpr size_t kListedRepeatBytes = size_t{64} << 10;

// How Parse reads map keys and what it reports.
struct ParseOptions {
  // Map keys are lower-cased (ASCII letters) as they are read, so that keys that differ only in
  // case are one key: the one later in the document wins, as with a repeated key.
  bool lower_keys = false;
  // When given, receives the keys that a map gives more than once.
  RepeatedKeys* repeated = nullptr;
};

// Reads the first document of the text (as yaml.v2's Unmarshal does; later documents are not
// looked at). An empty text or an empty document gives null. A key given twice in one map keeps
// its last value, as in yaml.v2 (ParseOptions::repeated reports such keys). An entry left empty
// between the commas of a flow collection ("[a,,b]", "{a: 1,,b: 2}", "[,a]") is refused, as
// YAML and yaml.v2 refuse it ("yaml: line N: column C: did not find expected node content ...");
// a trailing comma ("[a, b,]") is allowed, as YAML allows it.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Reads every document of a stream ("---" separated). An empty text gives no document.
Result<std::vector<Value>> ParseAll(std::string_view text);

// One document as a tree that keeps, beside each scalar's resolved value, the scalar's own
// text. A decoder into typed records needs both: yaml.v2 fills a string field with the text as
// written (`010` stays "010", `yes` stays "yes", `1.10` stays "1.10"), any other field from the
// resolved value. Lists, maps, merge keys, aliases and the last-wins rule are those of Parse.
// A plain value type: a copy is a deep copy (aliases are expanded into copies).
struct Node {
  using Members = std::map<std::string, Node, std::less<>>;

  // Scalars: the resolved value, as Parse gives it. A list or map holds an empty list or map,
  // so that kind tests and TypeName read the same as on a Value.
  Value value;
  // Scalars: the text as written, escapes processed, before resolution (a !!binary scalar
  // gives its decoded bytes). Empty for a plain null written as nothing.
  std::string text;
  // Scalars: written with no quotes, block indicator or tag (the scalars that resolution reads).
  bool plain = false;
  std::vector<Node> items;  // lists
  Members members;          // maps
};

// Reads the first document of the text as Parse does, keeping scalar texts. An empty text or
// an empty document gives a null node.
Result<Node> ParseNode(std::string_view text);

// The YAML text of a value, ending with "\n".
std::string Emit(const Value& v);

// Field order for values that stand for records (Go structs marshal their fields in declaration
// order): called for every map with the keys leading to it from the root (list items add no
// key); returns the keys to write first, in that order. Names the map lacks are skipped; the
// map's other keys follow in the usual order.
using KeyOrder = std::function<std::vector<std::string>(const std::vector<std::string>& path)>;
std::string Emit(const Value& v, const KeyOrder& order);

// The value of one plain (unquoted) scalar text under yaml.v2's rules ("yes" gives true,
// "010" gives 8, "x" gives "x").
Value ResolvePlain(std::string_view text);

}  // namespace tolvo::lib::yaml
