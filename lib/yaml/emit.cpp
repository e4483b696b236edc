// Writing: a small block-style emitter that makes the same layout decisions as the libyaml
// emitter inside yaml.v2 (scalar analysis, style choice, indentation, folding at 80 columns),
// for the events a dynamic value produces.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/base64/base64.h"
#include "lib/strconv/strconv.h"
#include "lib/yaml/resolve.h"
#include "lib/yaml/yaml.h"

namespace tolvo::lib::yaml {

namespace {

using value::Kind;

// Columns added per nesting level. WriteLiteral also writes it as a single digit after "|", so it
// has to stay between 1 and 9.
constexpr int kBestIndent = 2;
// A fold needs a column above 80 and a suitable space, so a long word still runs past this width.
// Columns count characters, not bytes.
constexpr int kBestWidth = 80;

// MakeString and MakeScalar ask for a style; SelectStyle may replace it with a more heavily quoted
// one when the text does not allow it.
enum class Style { kPlain, kSingle, kDouble, kLiteral };

// Byte-level character classes of libyaml (the text is valid UTF-8 here; reads past the end
// see a NUL).
struct Text {
  std::string_view s;
  unsigned char at(size_t i) const { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
  size_t size() const { return s.size(); }
  // Length in bytes of the character that starts with b. A byte that cannot start one counts as 1,
  // so a loop that steps by this width always moves forward.
  static size_t Width(unsigned char b) {
    if ((b & 0x80) == 0) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
  }
  bool IsSpace(size_t i) const { return at(i) == ' '; }
  bool IsBlank(size_t i) const { return at(i) == ' ' || at(i) == '\t'; }
  bool IsBreak(size_t i) const {
    unsigned char b = at(i);
    return b == '\r' || b == '\n' || (b == 0xC2 && at(i + 1) == 0x85) ||
           (b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9));
  }
  // True at the end of the text as well, because at() gives 0 there; an embedded NUL looks the
  // same.
  bool IsBreakZ(size_t i) const { return IsBreak(i) || at(i) == 0; }
  bool IsBlankZ(size_t i) const { return IsBlank(i) || IsBreakZ(i); }
  // TAB, CR, DEL, U+0085 and every four-byte character fail this test. Analyze then rules out all
  // styles but double quotes, where they are written as escapes. LF passes.
  bool IsPrintable(size_t i) const {
    unsigned char b = at(i);
    return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && at(i + 1) >= 0xA0) ||
           (b > 0xC2 && b < 0xED) || (b == 0xED && at(i + 1) < 0xA0) || b == 0xEE ||
           (b == 0xEF && !(at(i + 1) == 0xBB && at(i + 2) == 0xBF) &&
            !(at(i + 1) == 0xBF && (at(i + 2) == 0xBE || at(i + 2) == 0xBF)));
  }
  // libyaml looks at the start of the value here, whatever i is.
  bool IsBom() const { return at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF; }
};

// Which styles can carry a text without changing it. Double quotes have no flag because they can
// carry any text and are the last resort. The initial values are the answer for an empty text.
struct Analysis {
  bool multiline = false;
  bool flow_plain_allowed = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = false;
};

// Scans the text once, collecting what it contains, and turns those findings into permissions only
// after the loop. Permissions start as granted and are then only withdrawn, so the order of the
// checks at the end does not matter.
Analysis Analyze(std::string_view value) {
  Analysis a;
  if (value.empty()) return a;
  Text t{value};
  bool block_indicators = false, flow_indicators = false, line_breaks = false,
       special_characters = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool preceded_by_whitespace = true, followed_by_whitespace = false;
  bool previous_space = false, previous_break = false;

  // At the start of a line these are document markers, so such a text may not be plain even though
  // "-" or "." alone might pass the checks below.
  if (value.size() >= 3 && (value.substr(0, 3) == "---" || value.substr(0, 3) == "...")) {
    block_indicators = true;
    flow_indicators = true;
  }
  for (size_t i = 0, w = 0; i < value.size(); i += w) {
    w = Text::Width(t.at(i));
    // The end of the text counts as whitespace, since a line break or ":" may follow there. So
    // "a:" cannot be plain, while "a:b" can.
    followed_by_whitespace = i + w >= value.size() || t.IsBlank(i + w);
    unsigned char c = t.at(i);
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          flow_indicators = true;
          block_indicators = true;
          break;
        case '?':
        case ':':
          flow_indicators = true;
          if (followed_by_whitespace) block_indicators = true;
          break;
        // "-5" and "-x" stay plain; "-" alone or "- x" would read as a sequence entry.
        case '-':
          if (followed_by_whitespace) {
            flow_indicators = true;
            block_indicators = true;
          }
          break;
        default: break;
      }
    } else {
      switch (c) {
        case ',':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}': flow_indicators = true; break;
        case ':':
          flow_indicators = true;
          if (followed_by_whitespace) block_indicators = true;
          break;
        // Only a "#" after whitespace starts a comment: "a #b" must be quoted, "a#b" need not be.
        case '#':
          if (preceded_by_whitespace) {
            flow_indicators = true;
            block_indicators = true;
          }
          break;
        default: break;
      }
    }
    if (!t.IsPrintable(i)) special_characters = true;
    if (t.IsSpace(i)) {
      if (i == 0) leading_space = true;
      if (i + w == value.size()) trailing_space = true;
      // Only the first byte of the character is examined, which is enough because all the
      // indicators are ASCII.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (t.IsBreak(i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == value.size()) trailing_break = true;
      // A space right before a break, as in "a \nb", sets space_break; a space right after one, as
      // in "a\n b", sets break_space. The first is the stricter finding: it leaves only double
      // quotes, while the second still allows a literal block.
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    // Set last, so that the next character's "#" check sees this one.
    preceded_by_whitespace = t.IsBlankZ(i);
  }
  a.multiline = line_breaks;
  a.flow_plain_allowed = true;
  a.block_plain_allowed = true;
  a.single_quoted_allowed = true;
  a.block_allowed = true;
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
  }
  // "a\nb " therefore loses the literal style that MakeString asks for and is written in double
  // quotes.
  if (trailing_space) a.block_allowed = false;
  if (break_space) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  if (space_break || special_characters) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
    a.block_allowed = false;
  }
  if (line_breaks) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
  }
  if (flow_indicators) a.flow_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

// Strict check that decides between text and base64 in MakeString. The later character loops rely
// on it: they decode sequences without checking them again.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    char32_t r;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      r = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      r = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      r = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      r = (r << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. For example, C0 80 decodes to
    // 0 in two bytes, below 0x80, and ED A0 80 decodes to U+D800.
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF ||
        (r >= 0xD800 && r <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// yaml.v2's base64 form of binary data: lines of 70 characters, each ended by a line feed,
// when the text is longer than one line.
std::string EncodeBase64(std::string_view s) {
  const std::string enc = base64::Encode(s);
  constexpr size_t kLine = 70;
  // Used only to tell one line from several. Up to 69 characters come back with no line feed,
  // which MakeString then writes plain; 140 characters give 3 here, but the loop writes two lines.
  size_t lines = enc.size() / kLine + 1;
  if (lines <= 1) return enc;
  std::string out;
  for (size_t i = 0; i < enc.size(); i += kLine) {
    out.append(enc, i, kLine);
    out.push_back('\n');
  }
  return out;
}

// The runes of a text as Go's []rune conversion gives them (U+FFFD for each invalid byte).
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t w = 1;
    out.push_back(strconv::DecodeRune(s, &w));
    s.remove_prefix(w);
  }
  return out;
}

// ASCII is decided by range. Other characters are looked up in a C.UTF-8 locale that is created
// once and kept, so the process locale has no influence. If that locale cannot be created, every
// non-ASCII character counts as a letter.
bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswalpha_l(static_cast<wint_t>(r), loc) != 0;
}

bool IsDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

// yaml.v2's order of string map keys: runs of digits compare by number, letters before other
// characters.
bool KeyLess(const std::vector<char32_t>& ar, const std::vector<char32_t>& br) {
  for (size_t i = 0; i < ar.size() && i < br.size(); i++) {
    if (ar[i] == br[i]) continue;
    bool al = IsLetter(ar[i]), bl = IsLetter(br[i]);
    if (al && bl) return ar[i] < br[i];
    // With a letter on one side only, the key holding the other character comes first: "a1" sorts
    // before "ab".
    if (al || bl) return bl;
    // Go's int64 arithmetic wraps on long digit runs; unsigned arithmetic does the same here.
    uint64_t an = 0, bn = 0;
    // A differing zero may lie inside a number whose first digits are shared. If a nonzero digit
    // precedes it in the same run, both values start at 1 to stand for that shared part. "a100"
    // and "a12" differ at the third character and compare as 100 and 12, so "a12" comes first;
    // starting from 0 would compare 0 with 2.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && IsDigitRune(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < ar.size() && IsDigitRune(ar[ai]); ai++) an = an * 10 + (ar[ai] - '0');
    for (; bi < br.size() && IsDigitRune(br[bi]); bi++) bn = bn * 10 + (br[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    // Equal values with different digit counts differ by leading zeros, and the shorter run wins:
    // "a1" before "a01". Two characters that are neither letters nor digits have empty runs and
    // fall through to the code point comparison.
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  return ar.size() < br.size();
}

struct Scalar {
  std::string text;
  bool binary = false;  // tagged !!binary (not implicit)
  Style style = Style::kPlain;
  Analysis analysis;
};

// The three special values get YAML's own spellings and return early, so the ".0" suffix is
// considered for finite numbers only. "1e+06" already reads as a float and is left alone.
std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = internal::FormatFloatG(d);
  // yaml.v2 writes 1.0 as "1", which reads back as an integer: keep it a float.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Picks the text and the preferred style; the order of the tests matters. A text with both U+2028
// and a line feed must meet the separator test first, or it would become a literal block.
Scalar MakeString(const std::string& s) {
  Scalar sc;
  if (!ValidUtf8(s)) {
    sc.binary = true;
    sc.text = EncodeBase64(s);
    sc.style = sc.text.find('\n') != std::string::npos ? Style::kLiteral : Style::kPlain;
  } else {
    sc.text = s;
    if (s.find("\xE2\x80\xA8") != std::string::npos ||
        s.find("\xE2\x80\xA9") != std::string::npos) {
      // yaml.v2 writes U+2028 and U+2029 raw as line breaks followed by indentation; a YAML
      // 1.2 reader (yaml-cpp) takes them as content and keeps the indentation. Escaped in
      // double quotes, every reader gets the same text back.
      sc.style = Style::kDouble;
    } else if (s.find('\n') != std::string::npos) {
      sc.style = Style::kLiteral;
    } else if (internal::NeedsQuotes(s)) {
      sc.style = Style::kDouble;
    } else {
      sc.style = Style::kPlain;
    }
  }
  // Runs on the final text, which for binary data is the base64 form and not the original bytes.
  sc.analysis = Analyze(sc.text);
  return sc;
}

// Only strings can ask for a style other than plain. Lists and maps never get here, because Node
// handles them itself.
Scalar MakeScalar(const Value& v) {
  Scalar sc;
  switch (v.kind()) {
    case Kind::kNull: sc.text = "null"; break;
    case Kind::kBool: sc.text = v.AsBool() ? "true" : "false"; break;
    case Kind::kInt: sc.text = std::to_string(v.AsInt()); break;
    case Kind::kDouble: sc.text = FloatText(v.AsDouble()); break;
    case Kind::kString: return MakeString(v.AsString());
    default: break;
  }
  sc.analysis = Analyze(sc.text);
  return sc;
}

// Writes one value into a growing buffer. Call Node once for the root, then Finish once, which
// moves the buffer out. Layout depends on the column, the current indent and the two flags
// whitespace_ and indention_, which each write must leave correct for the next one.
class Emitter {
 public:
  explicit Emitter(const KeyOrder* order) : order_(order) {}

  // Ends the last line: a root null gives "null" and a line feed. After a literal block that
  // already ended in a break, no further one is added.
  std::string Finish() {
    WriteIndent();
    return std::move(out_);
  }

  // Writes the value and everything below it. mapping_ctx says that the value follows a mapping
  // key, which only Sequence needs to know. Empty containers use the flow form because a block
  // without entries would write nothing.
  void Node(const Value& v, bool mapping_ctx) {
    switch (v.kind()) {
      case Kind::kList:
        if (v.AsList().empty()) {
          EmptyFlow("[", "]");
        } else {
          Sequence(v.AsList(), mapping_ctx);
        }
        break;
      case Kind::kMap:
        if (v.AsMap().empty()) {
          EmptyFlow("{", "}");
        } else {
          Mapping(v.AsMap());
        }
        break;
      default: {
        Scalar sc = MakeScalar(v);
        EmitScalar(sc, false);
        break;
      }
    }
  }

 private:
  void Put(char c) {
    out_.push_back(c);
    column_++;
  }
  void PutBreak() {
    out_.push_back('\n');
    column_ = 0;
  }
  // Copies one whole character and advances the index past it; the column grows by one however
  // many bytes it has.
  void Write(const Text& t, size_t* i) {
    size_t w = Text::Width(t.at(*i));
    out_.append(t.s.substr(*i, w));
    column_++;
    *i += w;
  }
  void WriteAll(std::string_view s) {
    Text t{s};
    for (size_t i = 0; i < s.size();) Write(t, &i);
  }
  void WriteBreak(const Text& t, size_t* i) {
    if (t.at(*i) == '\n') {
      PutBreak();
      (*i)++;
    } else {
      Write(t, i);
      column_ = 0;
    }
  }
  // Saves the current indent and sets the next; each call needs a matching PopIndent. From the
  // root value of -1 a block goes to 0 and a flow context, also used for scalars, to 2. An
  // indentless block keeps its parent's column.
  void IncreaseIndent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }
  // Moves to the current indent, starting a new line only if needed. After "-" in column 0, a
  // nested mapping with indent 2 only pads to column 2, which gives "- a: 1". After "key:"
  // indention_ is false, so the nested block starts on a new line.
  void WriteIndent() {
    int indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    while (column_ < indent) Put(' ');
    whitespace_ = true;
    indention_ = true;
  }
  // need_whitespace puts a space before the indicator unless one is already there. is_indention
  // keeps the line open for a compact nested block, but only if nothing except indentation and
  // such indicators came before.
  void WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                      bool is_indention) {
    if (need_whitespace && !whitespace_) Put(' ');
    WriteAll(indicator);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }

  void EmptyFlow(std::string_view open, std::string_view close) {
    WriteIndicator(open, true, true, false);
    IncreaseIndent(true, false);
    PopIndent();
    WriteIndicator(close, false, false, false);
  }

  void Sequence(const value::List& list, bool mapping_ctx) {
    // Under a plain "key:" the dashes stand in the same column as the key. After an explicit ":"
    // indicator indention_ is still true, so the sequence is indented and starts on that line.
    IncreaseIndent(false, mapping_ctx && !indention_);
    for (const Value& item : list) {
      WriteIndent();
      WriteIndicator("-", true, false, true);
      // No path entry is added for a list item, so maps inside a list are ordered by the path of
      // the list itself.
      Node(item, false);
    }
    PopIndent();
  }

  void Mapping(const value::Map& map) {
    // Points at the key stored in the map, so the map must not change while it is being written.
    struct Key {
      const std::string* text;
      std::vector<char32_t> runes;
    };
    std::vector<Key> sorted;
    sorted.reserve(map.size());
    for (const auto& kv : map) sorted.push_back(Key{&kv.first, Runes(kv.first)});
    // yaml.v2's order is not always transitive (digit runs against letters); a stable sort
    // stays well-defined and deterministic whatever the comparisons say.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Key& a, const Key& b) { return KeyLess(a.runes, b.runes); });
    std::vector<const std::string*> keys;
    keys.reserve(sorted.size());
    // Holds addresses of the map's own keys. Both passes take them from the same map, so comparing
    // pointers is enough to keep a key from being written twice.
    std::unordered_set<const std::string*> first;
    if (order_ != nullptr && *order_) {
      // Record fields first, in the caller's order; the other keys after them.
      for (const std::string& field : (*order_)(path_)) {
        // Names that the map lacks are skipped, and a name the caller lists twice is taken once.
        auto it = map.find(field);
        if (it != map.end() && first.insert(&it->first).second) keys.push_back(&it->first);
      }
    }
    for (const Key& entry : sorted) {
      if (first.count(entry.text) == 0) keys.push_back(entry.text);
    }
    IncreaseIndent(false, false);
    for (const std::string* key : keys) {
      WriteIndent();
      Scalar k = MakeString(*key);
      size_t length = (k.binary ? 8 : 0) + k.text.size();
      // A short key on one line is written as "key:". A key with a line break or of more than 128
      // bytes takes the explicit form, "? key" and then ":" on a line of its own.
      if (!k.analysis.multiline && length <= 128) {
        EmitScalar(k, true);
        WriteIndicator(":", false, false, false);
      } else {
        WriteIndicator("?", true, false, true);
        EmitScalar(k, false);
        WriteIndent();
        WriteIndicator(":", true, false, true);
      }
      // The path holds this key only while its value is written, so a nested mapping asks for its
      // order with the full path and the next sibling starts from the parent's path again.
      path_.push_back(*key);
      Node(map.find(*key)->second, true);
      path_.pop_back();
    }
    PopIndent();
  }

  // Falls back from plain to single to double, and from literal straight to double, so the tests
  // must run in this order. "a: b" ends up in single quotes; a text with a TAB passes through
  // single and ends in double quotes.
  Style SelectStyle(const Scalar& sc, bool simple_key) const {
    const Analysis& a = sc.analysis;
    Style style = sc.style;
    if (simple_key && a.multiline) style = Style::kDouble;
    if (style == Style::kPlain) {
      if (!a.block_plain_allowed) style = Style::kSingle;
      // An empty key is written as '' so that something stands before the colon.
      if (sc.text.empty() && simple_key) style = Style::kSingle;
    }
    if (style == Style::kSingle && !a.single_quoted_allowed) style = Style::kDouble;
    if (style == Style::kLiteral && (!a.block_allowed || simple_key)) style = Style::kDouble;
    return style;
  }

  void EmitScalar(const Scalar& sc, bool simple_key) {
    Style style = SelectStyle(sc, simple_key);
    // Only indicators ("- ", "? ", ": ") stand before the scalar on its line.
    bool after_indicator = indention_;
    // Clearing whitespace_ after the tag makes the style writer put a space before the content. It
    // also clears indention_, which is why after_indicator is read earlier.
    if (sc.binary) {
      if (!whitespace_) Put(' ');
      WriteAll("!!binary");
      whitespace_ = false;
      indention_ = false;
    }
    // Continuation lines of the scalar must stand deeper than the parent block, or a reader would
    // take them for new entries.
    IncreaseIndent(true, false);
    // yaml-cpp cannot read a tagged block scalar that follows only indicators on its line
    // ("- !!binary |") with its lines two columns in; two more columns read the same in
    // every reader.
    bool deeper = sc.binary && style == Style::kLiteral && after_indicator;
    // In a root list this moves the base64 lines from column 2 to column 4. No indentation digit
    // is written for them, because base64 starts with neither a space nor a break.
    if (deeper) IncreaseIndent(true, false);
    switch (style) {
      // Keys pass false for allow_breaks: a key written as "key:" must stay on one line.
      case Style::kPlain: WritePlain(sc.text, !simple_key); break;
      case Style::kSingle: WriteSingle(sc.text, !simple_key); break;
      case Style::kDouble: WriteDouble(sc.text, !simple_key); break;
      case Style::kLiteral: WriteLiteral(sc.text); break;
    }
    if (deeper) PopIndent();
    PopIndent();
  }

  void WritePlain(std::string_view value, bool allow_breaks) {
    Text t{value};
    if (!whitespace_) Put(' ');
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < value.size();) {
      if (t.IsSpace(i)) {
        // A reader turns a single folded break back into one space, so only a space with no other
        // space beside it may be replaced. A break within a run of spaces would lose the rest of
        // the run.
        if (allow_breaks && !spaces && column_ > kBestWidth && !t.IsSpace(i + 1)) {
          WriteIndent();
          i++;
        } else {
          Write(t, &i);
        }
        spaces = true;
      } else if (t.IsBreak(i)) {
        if (!breaks && t.at(i) == '\n') PutBreak();
        WriteBreak(t, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        Write(t, &i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void WriteSingle(std::string_view value, bool allow_breaks) {
    Text t{value};
    WriteIndicator("'", true, false, false);
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < value.size();) {
      if (t.IsSpace(i)) {
        // As in WritePlain, but a quoted text may also begin or end with a space, and those two
        // are never folded.
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < value.size() - 1 &&
            !t.IsSpace(i + 1)) {
          WriteIndent();
          i++;
        } else {
          Write(t, &i);
        }
        spaces = true;
      } else if (t.IsBreak(i)) {
        if (!breaks && t.at(i) == '\n') PutBreak();
        WriteBreak(t, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        // A quote inside single quotes is doubled: it's becomes 'it''s'.
        if (t.at(i) == '\'') Put('\'');
        Write(t, &i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    WriteIndicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  // The only style with escapes, so it can hold any valid UTF-8 text. Breaks are written as
  // escapes, and the only real line breaks in the output are folds.
  void WriteDouble(std::string_view value, bool allow_breaks) {
    Text t{value};
    bool spaces = false;
    WriteIndicator("\"", true, false, false);
    for (size_t i = 0; i < value.size();) {
      unsigned char octet = t.at(i);
      // IsBom tests the start of the value, so a text that begins with a byte order mark has every
      // character escaped; an "a" in it becomes \x61.
      if (!t.IsPrintable(i) || t.IsBom() || t.IsBreak(i) || octet == '"' || octet == '\\') {
        size_t w = Text::Width(octet);
        // Decodes the character: the mask drops the length bits of the first byte, and each
        // further byte adds six bits. F0 9F 98 80 gives 0x1F600, written below as \U0001F600.
        char32_t v = octet & (w == 1 ? 0x7F : w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < w; k++) v = (v << 6) + (t.at(i + k) & 0x3F);
        i += w;
        Put('\\');
        switch (v) {
          case 0x00: Put('0'); break;
          case 0x07: Put('a'); break;
          case 0x08: Put('b'); break;
          case 0x09: Put('t'); break;
          case 0x0A: Put('n'); break;
          case 0x0B: Put('v'); break;
          case 0x0C: Put('f'); break;
          case 0x0D: Put('r'); break;
          case 0x1B: Put('e'); break;
          case 0x22: Put('"'); break;
          case 0x5C: Put('\\'); break;
          case 0x85: Put('N'); break;
          case 0xA0: Put('_'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            int digits;
            if (v <= 0xFF) {
              Put('x');
              digits = 2;
            } else if (v <= 0xFFFF) {
              Put('u');
              digits = 4;
            } else {
              Put('U');
              digits = 8;
            }
            // Writes the hexadecimal digits from the highest down, zeros included, since each
            // escape letter requires a fixed digit count: 0x7F becomes \x7F.
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) {
              unsigned d = (v >> k) & 0x0F;
              Put(static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
            }
          }
        }
        spaces = false;
      } else if (t.IsSpace(i)) {
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < value.size() - 1) {
          WriteIndent();
          // The break stands for the space being skipped, but a reader drops blanks at the start
          // of a continuation line. The backslash escapes the next space and so keeps it, which is
          // why this style can fold within a run of spaces.
          if (t.IsSpace(i + 1)) Put('\\');
          i++;
        } else {
          Write(t, &i);
        }
        spaces = true;
      } else {
        Write(t, &i);
        spaces = false;
      }
    }
    WriteIndicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  // Writes the lines as they are, never folded, each at the current indent. SelectStyle has
  // already ruled out texts this form would change, such as those with a space before a break or
  // at the end.
  void WriteLiteral(std::string_view value) {
    Text t{value};
    WriteIndicator("|", true, false, false);
    // Block scalar hints: an indentation indicator when the text starts with a blank or a
    // break, and the chomping indicator from the trailing breaks.
    if (t.IsSpace(0) || t.IsBreak(0))
      WriteIndicator(std::string(1, static_cast<char>('0' + kBestIndent)), false, false, false);
    // Tells the reader how many final breaks to keep. "a\nb" gets "-" (none), "a\nb\n" gets no
    // sign (one), "a\n\n" gets "+" (all). A lone line feed also needs "+", and with its
    // indentation digit the header is "|2+".
    char chomp = 0;
    if (value.empty()) {
      chomp = '-';
    } else {
      size_t i = value.size() - 1;
      while (i > 0 && (t.at(i) & 0xC0) == 0x80) i--;
      if (!t.IsBreak(i)) {
        chomp = '-';
      } else if (i == 0) {
        chomp = '+';
      } else {
        i--;
        while (i > 0 && (t.at(i) & 0xC0) == 0x80) i--;
        if (t.IsBreak(i)) chomp = '+';
      }
    }
    if (chomp != 0) WriteIndicator(std::string(1, chomp), false, false, false);
    PutBreak();
    // Marks the new line as empty so that the first WriteIndent only pads it and adds no second
    // break.
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    for (size_t i = 0; i < value.size();) {
      if (t.IsBreak(i)) {
        WriteBreak(t, &i);
        indention_ = true;
        breaks = true;
      } else {
        // Indentation is written only once a line turns out to have content, so blank lines stay
        // free of trailing spaces.
        if (breaks) WriteIndent();
        Write(t, &i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  // Borrowed from the caller of Emit and must outlive the emitter; null when no order was given.
  const KeyOrder* order_;
  // Keys that lead from the root to the mapping being written.
  std::vector<std::string> path_;
  std::string out_;
  int column_ = 0;
  // True when no separating space is needed before the next token.
  bool whitespace_ = true;
  // True while the current line holds nothing but indentation and indicators that allow a nested
  // block to start on it.
  bool indention_ = true;
  int indent_ = -1;
  std::vector<int> indents_;
};

}  // namespace

std::string Emit(const Value& v) {
  Emitter e(nullptr);
  e.Node(v, false);
  return e.Finish();
}

// Writes the keys that order names for a path first, then the rest sorted. An empty order gives
// the same result as the overload without one.
std::string Emit(const Value& v, const KeyOrder& order) {
  Emitter e(&order);
  e.Node(v, false);
  return e.Finish();
}

}  // namespace tolvo::lib::yaml
