/*
 * Keeps configuration as one tree of values under lower-case keys, with a separate layer of
 * command-line flags over it, and turns what it finds into plain C++ types. Documents come in
 * through Replace and Merge, which lower the keys first because lookups in the tree compare bytes.
 * Typed reads pass through Find, which picks between flag and tree, and then through the To
 * functions, which give a zero value where a text does not parse. The Decode functions apply
 * similar rules to single values but report what they cannot convert. The tree is a map at all
 * times, and code that finds nothing to change shares sub-trees instead of copying them.
 */
#include "lib/registry/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "lib/strconv/strconv.h"

namespace tolvo::lib::registry {

namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::New(std::string("strconv.") + std::string(fn) + ": parsing " + strconv::Quote(s) +
                    ": invalid syntax");
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Error::New(std::string("strconv.") + std::string(fn) + ": parsing " + strconv::Quote(s) +
                    ": value out of range");
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The member at the lower-case dotted key. Like a nested lookup, but a map key that itself holds
// dots is found too: the longest run of leading segments that names a member is tried first.
// Every run of segments is a piece of the key itself, so nothing is copied.
const Value* FindPath(const Value& tree, std::string_view key) {
  if (!tree.IsMap()) return nullptr;
  const Map& m = tree.AsMap();
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }
  // A run longer than the first segment begins with "<first>.". Such names sort right after
  // "<first>" itself and the names that go on from it with a byte below '.'; when there is
  // none, the first segment alone is the only candidate (the usual case, one search).
  const std::string_view first = key.substr(0, dot);
  // The size test makes the name longer than the first segment, so reading its byte at index dot
  // is in range wherever this holds.
  auto continues = [&](Map::const_iterator at) {
    return at != m.end() && at->first.size() > dot && at->first.compare(0, dot, first) == 0;
  };
  // For the key "a.b" this lands on "a" if the map has it, otherwise on the first name after it. A
  // name such as "a-x" sorts between "a" and "a.b" because '-' is below '.', so the loop below has
  // to step over it.
  auto from = m.lower_bound(first);
  const Value* exact = from != m.end() && from->first == first ? &from->second : nullptr;
  auto next = exact != nullptr ? std::next(from) : from;
  while (continues(next) && next->first[dot] < '.') ++next;
  // No name starts with "a.", so no longer run can match and the first segment alone decides.
  if (!continues(next) || next->first[dot] != '.') {
    return exact != nullptr ? FindPath(*exact, key.substr(dot + 1)) : nullptr;
  }
  // The candidates shrink one segment at a time. For "a.b.c" the map is asked for "a.b.c", then
  // "a.b" with "c" looked up inside it, then "a" with "b.c" inside it. A longer run that is a map
  // but lacks the rest does not end the search; the next shorter run is still tried.
  size_t end = key.size();
  while (true) {
    auto it = m.find(key.substr(0, end));
    if (it != m.end()) {
      if (end == key.size()) return &it->second;
      if (it->second.IsMap()) {
        if (const Value* v = FindPath(it->second, key.substr(end + 1))) return v;
      }
    }
    // A key that starts with a dot can bring end down to 0, where end - 1 would wrap around.
    if (end == 0) return nullptr;
    end = key.rfind('.', end - 1);
    if (end == std::string_view::npos) return nullptr;
  }
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// `prefix` is the dotted key of the maps above with a trailing dot, one string for the whole
// merge (a copy per map would cost the depth of a deep tree once for each of its maps).
void MergeInto(Map& tgt, const Map& src, std::string& prefix, std::vector<std::string>& ignored) {
  for (const auto& [k, sv] : src) {
    auto it = tgt.find(k);
    if (it == tgt.end()) {
      // The whole sub-tree goes in at once, so nulls and empty maps inside it arrive unchanged.
      tgt.emplace(k, sv);
      continue;
    }
    Value& tv = it->second;
    // A key left empty ("labels:") where the tree holds a map is an empty map: nothing to merge.
    // One where it holds a list ("ntp_servers:") keeps the list, as the map keeps its entries.
    if (sv.IsNull() && (tv.IsMap() || tv.IsList())) continue;
    // A null in the tree is a kind of its own: when the tree holds "a" as null and the document
    // gives "a" the number 1, the null stays and "a" is reported.
    if (tv.kind() != sv.kind()) {
      ignored.push_back(prefix + k);
      continue;
    }
    if (tv.IsMap()) {
      // The same shared map (a document merged again over what it left): nothing changes, and
      // nothing is copied or visited.
      if (&tv.AsMap() == &sv.AsMap()) continue;
      // The shared prefix grows for the nested call and is cut back afterwards, so the next
      // sibling starts from the same text. Within "a", the member "b" is visited with "a.b." and
      // leaves "a." behind.
      const size_t depth = prefix.size();
      prefix.append(k).append(".");
      // MutMap is asked for only after the identity test above, since a request for write access
      // may unshare the map.
      MergeInto(tv.MutMap(), sv.AsMap(), prefix, ignored);
      prefix.resize(depth);
    } else {
      tv = sv;
    }
  }
}

// Lists count as leaves and are not entered. The value must be a map, which holds for the tree and
// for each member passed down. Names come out in tree order, which is not the byte order of the
// full paths; AllKeys sorts them.
void CollectLeaves(const Value& v, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, member] : v.AsMap()) {
    if (member.IsMap()) {
      CollectLeaves(member, prefix + k + ".", out);
    } else {
      out.push_back(prefix + k);
    }
  }
}

// True when the value is null, or a map that is empty or holds such a value at some depth.
bool NeedsPruning(const Value& v) {
  if (v.IsNull()) return true;
  if (!v.IsMap()) return false;
  if (v.AsMap().empty()) return true;
  for (const auto& [k, member] : v.AsMap()) {
    (void)k;
    if (NeedsPruning(member)) return true;
  }
  return false;
}

// A copy without null leaves and without maps that end up empty; nullopt when nothing is left.
// Sub-trees that lose nothing are shared with the value, not copied.
std::optional<Value> Pruned(const Value& v) {
  // The check runs before any copying, so an untouched sub-tree is returned as it is. For {a:
  // null, b: {c: null}, d: 1} the members a and b vanish and {d: 1} remains; nulls inside lists
  // are not looked at.
  if (!NeedsPruning(v)) return v;
  if (!v.IsMap()) return std::nullopt;
  Map out;
  for (const auto& [k, member] : v.AsMap()) {
    // Members are visited in sorted order, so each insertion belongs at the end and the hint
    // spares a search.
    if (auto p = Pruned(member)) out.emplace_hint(out.end(), k, std::move(*p));
  }
  if (out.empty()) return std::nullopt;
  return Value(std::move(out));
}

// The document with every map key lowered (see Lowercased); nullopt when it has no key to
// lower, so that callers can share the document. Sub-trees without such keys are shared.
std::optional<Value> LoweredCopy(const Value& doc) {
  if (doc.IsList()) {
    const List& items = doc.AsList();
    // The copy starts at the first item that changes: the items before it are taken over
    // unchanged, and from then on each item is appended, lowered or not. A list without changes
    // never allocates.
    std::optional<List> out;
    for (size_t i = 0; i < items.size(); ++i) {
      auto lowered = LoweredCopy(items[i]);
      if (lowered && !out) {
        out.emplace();
        out->reserve(items.size());
        out->insert(out->end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (out) out->push_back(lowered ? std::move(*lowered) : items[i]);
    }
    if (!out) return std::nullopt;
    return Value(std::move(*out));
  }
  if (!doc.IsMap()) return std::nullopt;
  const Map& members = doc.AsMap();
  std::optional<Map> out;
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto lowered = LoweredCopy(it->second);
    // The range ends just before the current entry, so the copy holds the untouched entries so far
    // and the next line adds this one. Later entries overwrite: {"PORT": 1, "Port": 2} gives port
    // = 2, because "Port" sorts after "PORT".
    if ((lowered || HasUpper(it->first)) && !out) out.emplace(members.begin(), it);
    // Sorted input: when two keys differ only in case, the last spelling by bytes wins.
    if (out) (*out)[ToLower(it->first)] = lowered ? std::move(*lowered) : it->second;
  }
  if (!out) return std::nullopt;
  return Value(std::move(*out));
}

// Tells whether a flag's key runs through something that cannot have members. With "a" set to 5 in
// the tree, the path a, b is shadowed. A null on the way counts as a leaf too, while a missing
// segment does not shadow. The last segment is not examined.
bool LeafShadowed(const Value& tree, const std::vector<std::string>& path) {
  // True when a proper prefix of the path is a non-map value of the tree.
  const Value* cur = &tree;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const Value* next = cur->Find(path[i]);
    if (next == nullptr) return false;
    if (!next->IsMap()) return true;
    cur = next;
  }
  return false;
}

// Writes the value at the path and creates the maps on the way. The path must hold at least one
// segment, which SplitKey guarantees.
void SetPath(Value& root, const std::vector<std::string>& path, Value v) {
  Value* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Map& m = cur->MutMap();
    // The index operator adds a null for a missing segment, and that null becomes an empty map
    // below.
    Value& next = m[path[i]];
    if (!next.IsMap()) {
      // A real value in the way is kept and the new one dropped. With flags bound to "a" and "a.b"
      // and neither in the tree, "a" is written first as it sorts first, and "a.b" then finds a
      // non-map here.
      if (!next.IsNull()) return;
      next = Value(Map{});
    }
    cur = &next;
  }
  cur->MutMap()[path.back()] = std::move(v);
}

// encoding/csv's reading of one record with the default comma.
std::vector<std::string> ReadCSVRecord(std::string_view s) {
  std::vector<std::string> out;
  // An empty text is a record with no fields, not one with a single empty field; this is how the
  // flag text "[]" becomes an empty list.
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string field;
    // Inside quotes a comma is plain text and a doubled quote stands for one quote, so a,"b,c",d
    // gives the three fields a, b,c and d. A quote that is not closed runs to the end of the text.
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size()) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      while (i < s.size() && s[i] != ',') field += s[i++];
    } else {
      while (i < s.size() && s[i] != ',') field += s[i++];
    }
    out.push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // comma
    // A comma at the very end opens one more, empty field: "a," gives "a" and "".
    if (i >= s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// The letters are those the duration units are built from, found anywhere in the text. The second
// search is for the micro sign, which takes two bytes in UTF-8.
bool HasUnitLetter(std::string_view s) {
  if (s.find_first_of("nsuhm") != std::string_view::npos) return true;
  return s.find("\xc2\xb5") != std::string_view::npos;  // µ
}

std::string TrimZeroDecimal(std::string_view s) {
  // "10.0" and "10.000" lose their decimal part; any other text stays.
  auto dot = s.find('.');
  // Needs digits, or at least some text, on both sides of the dot: ".0" and "10." stay as they are
  // and are left for the number parser to judge.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= s.size()) return std::string(s);
  for (size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] != '0') return std::string(s);
  }
  return std::string(s.substr(0, dot));
}

Error DecodeError(std::string_view name, std::string_view want, const Value& v) {
  return Error::New("'" + std::string(name) + "' expected type '" + std::string(want) +
                    "', got unconvertible type '" + std::string(v.TypeName()) + "'");
}

}  // namespace

// Only ASCII letters change. The bytes of multi-byte UTF-8 characters are outside A to Z, so such
// text passes through intact.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives at least one segment: "" yields one empty segment, and "a..B" yields "a", "" and "b".
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    out.push_back(ToLower(
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Value Lowercased(const Value& doc) {
  auto lowered = LoweredCopy(doc);
  return lowered ? std::move(*lowered) : doc;
}

Value FlagValueFromText(std::string_view type, std::string_view text) {
  // A text that does not parse becomes false here and 0 for the integer types; no error is
  // reported.
  if (type == "bool") return Value(ToBool(Value(text)));
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64") {
    // ToInt reads with base 0, so the text "0x10" gives 16 and "010" gives 8.
    return Value(ToInt(Value(text)));
  }
  if (type == "stringSlice" || type == "stringArray") {
    std::string_view s = text;
    // Each bracket is dropped on its own, so a text with neither is read the same way: "a,b" and
    // "[a,b]" give the same list.
    if (!s.empty() && s.front() == '[') s.remove_prefix(1);
    if (!s.empty() && s.back() == ']') s.remove_suffix(1);
    List l;
    for (auto& f : ReadCSVRecord(s)) l.emplace_back(std::move(f));
    return Value(std::move(l));
  }
  return Value(text);
}

Registry::Registry(const Value& tree) { Replace(tree); }

// Bound flags are left as they are. Storing an empty map for any other document keeps the tree a
// map, which Merge and AllKeys count on.
void Registry::Replace(const Value& doc) { tree_ = doc.IsMap() ? Lowercased(doc) : Value(Map{}); }

// A document that is not a map changes nothing and reports nothing, unlike in Replace, where it
// empties the tree.
std::vector<std::string> Registry::Merge(const Value& doc) {
  std::vector<std::string> ignored;
  if (!doc.IsMap()) return ignored;
  // MergeInto matches names byte for byte, so an unlowered "Port" would be added beside "port"
  // instead of merging with it.
  Value low = Lowercased(doc);
  std::string prefix;
  MergeInto(tree_.MutMap(), low.AsMap(), prefix, ignored);
  return ignored;
}

void Registry::BindFlag(std::string_view key, FlagBinding binding) {
  flags_[ToLower(key)] = std::move(binding);
}

// A flag counts only for its exact key: one bound to "a.b" is not seen when "a" is read, and one
// bound to "a" has no say over "a.b".
const Value* Registry::Find(std::string_view key) const {
  // This string is declared at function level because key is made to point into it and must stay
  // valid to the end. Keys without capitals are used directly and cost no allocation.
  std::string lowered;
  if (HasUpper(key)) {
    lowered = ToLower(key);
    key = lowered;
  }
  auto f = flags_.find(key);
  // A given flag wins whatever the tree holds, and even if its value is null.
  if (f != flags_.end() && f->second.changed) return &f->second.value;
  if (key.empty()) return nullptr;
  const Value* v = FindPath(tree_, key);
  // A null in the tree is treated as absent, so the flag's default shows through.
  if (v != nullptr && !v->IsNull()) return v;
  if (f != flags_.end()) return &f->second.default_value;
  return nullptr;
}

Value Registry::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v != nullptr ? *v : Value();
}

namespace {
// Lets the typed getters treat a missing key as null, which the conversions turn into "", false, 0
// or an empty container.
const Value& Deref(const Value* v) { return v != nullptr ? *v : value::Null(); }
}  // namespace

std::string Registry::GetString(std::string_view key) const { return ToString(Deref(Find(key))); }
bool Registry::GetBool(std::string_view key) const { return ToBool(Deref(Find(key))); }
int64_t Registry::GetInt(std::string_view key) const { return ToInt(Deref(Find(key))); }
double Registry::GetFloat64(std::string_view key) const { return ToFloat64(Deref(Find(key))); }
int64_t Registry::GetDuration(std::string_view key) const { return ToDuration(Deref(Find(key))); }
std::vector<std::string> Registry::GetStringSlice(std::string_view key) const {
  return ToStringSlice(Deref(Find(key)));
}
Map Registry::GetStringMap(std::string_view key) const { return ToStringMap(Deref(Find(key))); }
std::map<std::string, std::string> Registry::GetStringMapString(std::string_view key) const {
  return ToStringMapString(Deref(Find(key)));
}
std::map<std::string, std::vector<std::string>> Registry::GetStringMapStringSlice(
    std::string_view key) const {
  return ToStringMapStringSlice(Deref(Find(key)));
}

std::vector<std::string> Registry::AllKeys() const {
  std::vector<std::string> out;
  CollectLeaves(tree_, "", out);
  for (const auto& [k, b] : flags_) {
    (void)b;
    auto path = SplitKey(k);
    // A flag below a tree leaf is left out, so no listed key is at once a leaf and the parent of
    // another through a flag.
    if (LeafShadowed(tree_, path)) continue;
    const Value* v = FindPath(tree_, k);
    if (v != nullptr && !v->IsMap()) continue;  // already a leaf of the tree
    // A map with entries stands for the flag's key through its own leaves. Only a key that is
    // absent from the tree, or an empty map there, is added from the flag.
    if (v != nullptr && v->IsMap() && !v->AsMap().empty()) continue;
    out.push_back(k);
  }
  // Tree order differs from path order: with "a" holding "b" beside "a-x", "a.b" is collected
  // first though "a-x" sorts before it. Equal paths can also occur, from a name "a.b" next to "b"
  // nested in "a", and unique needs them side by side.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Value Registry::AllSettings() const {
  // Pruning leaves nothing of a tree without real values, and an empty map takes its place so that
  // SetPath has a map to write into.
  Value out = Pruned(tree_).value_or(Value(Map{}));
  for (const auto& [k, b] : flags_) {
    (void)b;
    auto path = SplitKey(k);
    // The test uses the full tree, not the pruned result, so a null above the flag's key still
    // keeps the flag out although pruning has removed that null.
    if (LeafShadowed(tree_, path)) continue;
    // Get applies the usual precedence, so a given flag overwrites the tree's value and a default
    // fills a gap.
    Value v = Get(k);
    if (v.IsNull()) continue;
    SetPath(out, path, std::move(v));
  }
  return out;
}

Registry Registry::Sub(std::string_view key, bool* ok) const {
  Value v = Get(key);
  if (ok != nullptr) *ok = v.IsMap();
  // The new registry starts without flags: those bound under the key in this one do not apply in
  // the result.
  Registry r;
  if (v.IsMap()) r.tree_ = std::move(v);
  return r;
}

std::vector<std::string> Registry::SortedKeys(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Deref(Find(key)).AsMap()) {
    (void)v;
    out.push_back(k);
  }
  return out;  // std::map order is byte order
}

// ---- parsing ----

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(SyntaxError("ParseBool", s));
}

// Errors quote s0, the text as it was given, because s loses its sign and prefix along the way.
// Digits reach 'z' as 35, and each must be below the base.
Result<int64_t> ParseInt(std::string_view s0, int base) {
  std::string_view s = s0;
  if (s.empty()) return Fail(SyntaxError("ParseInt", s0));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(SyntaxError("ParseInt", s0));
  }
  bool allow_underscore = false;
  if (base == 0) {
    base = 10;
    allow_underscore = true;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" therefore falls to the octal
      // case, where 'x' is no valid digit and gives a syntax error.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        // The leading zero marks octal: "010" is 8 and "08" is a syntax error. A lone "0" has
        // nothing left and is zero.
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return int64_t{0};
      }
    }
  }
  uint64_t n = 0;
  // The negative range reaches one further: 2^63 is allowed with a minus sign, 2^63 - 1 without.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  char prev = 'x';
  bool any = false;
  for (char c : s) {
    if (c == '_' && allow_underscore) {
      // Two underscores in a row are refused here and one at the end after the loop, where prev
      // still holds it.
      if (prev == '_') return Fail(SyntaxError("ParseInt", s0));
      prev = '_';
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return Fail(SyntaxError("ParseInt", s0));
    }
    if (d >= base) return Fail(SyntaxError("ParseInt", s0));
    any = true;
    prev = c;
    if (!overflow) {
      // Tests before multiplying, so n never passes the limit. At n = 922337203685477580 in base
      // 10, a 7 still fits the positive limit, while an 8 lowers the quotient by one and marks an
      // overflow. Scanning goes on after that, so a bad character later in the text is reported as
      // a syntax error, not a range error.
      if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  if (!any || prev == '_') return Fail(SyntaxError("ParseInt", s0));
  if (overflow) return Fail(RangeError("ParseInt", s0));
  // The magnitude 2^63 has no positive int64_t, so it cannot be cast and then negated like the
  // others.
  if (neg)
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string low = ToLower(t);
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return std::nan("");
  std::string clean;
  for (char c : t) {
    if (c != '_') clean += c;
  }
  // The character set lacks 'i' and 'n', which keeps the spellings of infinity and NaN that
  // from_chars knows out of its reach; the accepted ones were handled above.
  if (clean.empty() ||
      clean.find_first_not_of("0123456789.eE+-xXpPabcdefABCDEF") != std::string::npos) {
    return Fail(SyntaxError("ParseFloat", s));
  }
  double d = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError("ParseFloat", s));
  // The number must use up the whole text: "1.5e" stops before the 'e' and is a syntax error.
  if (ec != std::errc() || p != clean.data() + clean.size())
    return Fail(SyntaxError("ParseFloat", s));
  return neg ? -d : d;
}

// Sums number and unit pairs as an unsigned magnitude and applies the sign last. "1h30m" is
// 3600000000000 plus 1800000000000, so 5400000000000. A bare "0", signed or not, is the one text
// accepted without a unit.
Result<int64_t> ParseDuration(std::string_view s0) {
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + strconv::Quote(s0))); };
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  uint64_t total = 0;
  const uint64_t max = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set once raised, so the digits after it may wrap v without harm. Up to 2^63
      // is allowed here because a negative duration can reach it.
      if (v > (max - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > max) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool fover = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!fover) {
          // Fraction digits beyond what 64 bits hold are skipped, and scale stops growing with
          // them, so f / scale remains the fraction, cut short.
          if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            fover = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so "ms" is read whole and not as "m" followed by
    // "s".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty())
      return Fail(Error::New("time: missing unit in duration " + strconv::Quote(s0)));
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return Fail(Error::New("time: unknown unit " + strconv::Quote(unit) + " in duration " +
                             strconv::Quote(s0)));
    }
    // Checked by division, since the product itself could wrap.
    if (v > max / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, which adds 5 * 100000000 for a total
      // of 1500000000. Parts of a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > max) return invalid();
    }
    total += v;
    if (total > max) return invalid();
    s.remove_prefix(u);
  }
  // Only a negative duration may have the magnitude 2^63; the line after refuses it for a positive
  // one.
  if (neg) return total == max ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  if (total > max - 1) return invalid();
  return static_cast<int64_t>(total);
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // and the fixed format keeps exponents out: 1e21 becomes a 1 and 21 zeros. The longest doubles
  // need fewer than 350 characters, so the buffer is large enough.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

// ---- conversions ----

std::string ToString(const Value& v) {
  switch (v.kind()) {
    case Kind::kString: return v.AsString();
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kDouble: return FormatFloat(v.AsDouble());
    default: return "";
  }
}

bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return v.AsBool();
    case Kind::kInt: return v.AsInt() != 0;
    case Kind::kDouble: return v.AsDouble() != 0;
    case Kind::kString: return ParseBool(v.AsString()).value_or(false);
    default: return false;
  }
}

int64_t ToInt(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return v.AsInt();
    case Kind::kDouble: return static_cast<int64_t>(v.AsDouble());
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    // "10.0" reads as 10 and "0x1f" as 31, but "12.5" keeps its decimals, fails to parse and gives
    // 0.
    case Kind::kString: return ParseInt(TrimZeroDecimal(v.AsString()), 0).value_or(0);
    default: return 0;
  }
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    // Integers come here too, so AsDouble has to convert them.
    case Kind::kDouble: return v.AsDouble();
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kString: return ParseFloat(v.AsString()).value_or(0);
    default: return 0;
  }
}

int64_t ToDuration(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return v.AsInt();
    case Kind::kDouble: return static_cast<int64_t>(v.AsDouble());
    case Kind::kString: {
      const std::string& s = v.AsString();
      // "1500" has no unit letter and is read as "1500ns". Text that fails to parse either way,
      // the empty one included, gives 0.
      if (HasUnitLetter(s)) return ParseDuration(s).value_or(0);
      return ParseDuration(s + "ns").value_or(0);
    }
    default: return 0;
  }
}

std::vector<std::string> ToStringSlice(const Value& v) {
  std::vector<std::string> out;
  // A single number or boolean gives an empty list here, whereas DecodeStringList makes it a list
  // of one.
  if (v.IsList()) {
    for (const auto& item : v.AsList()) out.push_back(ToString(item));
  } else if (v.IsString()) {
    const std::string& s = v.AsString();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
      size_t start = i;
      while (i < s.size() && !IsSpace(static_cast<unsigned char>(s[i]))) ++i;
      // White space at the end of the text leaves start equal to i, and this test keeps an empty
      // item out.
      if (i > start) out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

Map ToStringMap(const Value& v) { return v.IsMap() ? v.AsMap() : Map{}; }

std::map<std::string, std::string> ToStringMapString(const Value& v) {
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.AsMap()) out[k] = ToString(item);
  return out;
}

std::map<std::string, std::vector<std::string>> ToStringMapStringSlice(const Value& v) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, item] : v.AsMap()) {
    if (item.IsList()) {
      out[k] = ToStringSlice(item);
    } else {
      // A text is not split here: "a b" stays one item. A null gives a list with one empty text.
      out[k] = {ToString(item)};
    }
  }
  return out;
}

// ---- lenient decoding ----

Result<std::string> DecodeString(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::kNull: return std::string();
    case Kind::kString: return v.AsString();
    case Kind::kBool: return std::string(v.AsBool() ? "1" : "0");
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kDouble: return FormatFloat(v.AsDouble());
    default: return Fail(DecodeError(name, "string", v));
  }
}

Result<int64_t> DecodeInt(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::kNull: return int64_t{0};
    case Kind::kInt: return v.AsInt();
    case Kind::kDouble: return static_cast<int64_t>(v.AsDouble());
    case Kind::kBool: return int64_t{v.AsBool() ? 1 : 0};
    case Kind::kString: {
      std::string s = v.AsString();
      if (s.empty()) return int64_t{0};
      // The text goes to ParseInt as it stands, so "10.0", which ToInt reads as 10, is an error
      // here.
      auto r = ParseInt(s, 0);
      if (!r)
        return Fail(
            Error::New("cannot parse '" + std::string(name) + "' as int: " + r.error().Text()));
      return *r;
    }
    default: return Fail(DecodeError(name, "int", v));
  }
}

Result<bool> DecodeBool(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return v.AsBool();
    case Kind::kInt: return v.AsInt() != 0;
    case Kind::kDouble: return v.AsDouble() != 0;
    case Kind::kString: {
      const std::string& s = v.AsString();
      if (s.empty()) return false;
      auto r = ParseBool(s);
      if (!r)
        return Fail(
            Error::New("cannot parse '" + std::string(name) + "' as bool: " + r.error().Text()));
      return *r;
    }
    default: return Fail(DecodeError(name, "bool", v));
  }
}

Result<int64_t> DecodeDuration(const Value& v, std::string_view name) {
  if (v.IsString()) {
    // A text needs its unit: "1500" and the empty text fail here, while ToDuration gives 1500 and
    // 0 for them. Other kinds follow DecodeInt, with numbers taken as nanoseconds.
    auto r = ParseDuration(v.AsString());
    if (!r)
      return Fail(Error::New("error decoding '" + std::string(name) + "': " + r.error().Text()));
    return *r;
  }
  return DecodeInt(v, name);
}

Result<std::vector<std::string>> DecodeStringList(const Value& v, std::string_view name) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (v.IsString()) {
    const std::string& s = v.AsString();
    if (s.empty()) return out;
    size_t start = 0;
    while (true) {
      // Items are neither trimmed nor dropped when empty: "a, b,,c" gives "a", " b", "" and "c".
      size_t comma = s.find(',', start);
      out.push_back(
          s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (v.IsList()) {
    size_t i = 0;
    for (const auto& item : v.AsList()) {
      // The index goes into the name, so an error in the third item of "hosts" speaks of
      // "hosts[2]". The first item that fails ends the decoding, and the items before it are
      // discarded.
      auto s = DecodeString(item, std::string(name) + "[" + std::to_string(i++) + "]");
      if (!s) return Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }
  // Caught before the single-value case so that the error asks for a slice and not for a string.
  if (v.IsMap()) return Fail(DecodeError(name, "slice", v));
  auto s = DecodeString(v, name);  // a single value becomes a one-element list
  if (!s) return Fail(s.error());
  out.push_back(std::move(*s));
  return out;
}

const Value& Field(const Value& map, std::string_view name) {
  if (const Value* v = map.Find(name)) return *v;
  std::string low = ToLower(name);
  // Without an exact match the members are tried in byte order, so of "PORT" and "Port" the first
  // is returned for "port". The result refers into the map and is valid only as long as that
  // member is.
  for (const auto& [k, v] : map.AsMap()) {
    if (ToLower(k) == low) return v;
  }
  return value::Null();
}

}  // namespace tolvo::lib::registry
