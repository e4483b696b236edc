// The parser: Go's text/template/parse, producing the trees of one text.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/internal.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::gotemplate::detail {

namespace {
// Turns template text into a set of named syntax trees, and prints some nodes back as template
// source. ParseText builds a Parser, whose constructor lexes the whole text up front; ParseTop
// then descends through TextOrAction, Action, Control, Pipeline, Command, Operand and Term, each
// taking items from a shared cursor. Variable scope, range depth and the current action's line are
// parser state that nested bodies change and put back. Literals are decoded by Unquote and the
// number readers as their nodes are built. Finished trees enter the set through Add, and a syntax
// error throws ParseError, ending the parse.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}
}  // namespace

// The first element keeps its dollar sign, so "$x.A" becomes {"$x", "A"}; UseVar relies on
// ident[0] being the full variable name.
VariableNode::VariableNode(int p, std::string_view id)
    : Node(NodeType::kVariable, p), ident(SplitDots(id)) {}
// Drops the leading dot before splitting, so ".A.B" becomes {"A", "B"} and not {"", "A", "B"}. The
// id must not be empty, since substr(1) would throw.
FieldNode::FieldNode(int p, std::string_view id)
    : Node(NodeType::kField, p), ident(SplitDots(id.substr(1))) {}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

// A null pipe means the action passed no argument, so nothing is written after the quoted name. A
// {{block}} is also printed in this form, because BlockControl returns a TemplateNode.
void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += strconv::Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

// Returns kNone for a name that is not in the table, which HasFunction reads as "not a builtin".
// The words break and continue are not listed, so the Parser constructor finds them only if the
// caller's FuncMap has them.
Builtin BuiltinByName(std::string_view n) {
  static const std::pair<std::string_view, Builtin> kNames[] = {
      {"and", Builtin::kAnd},
      {"call", Builtin::kCall},
      {"html", Builtin::kHtml},
      {"index", Builtin::kIndex},
      {"slice", Builtin::kSlice},
      {"js", Builtin::kJs},
      {"len", Builtin::kLen},
      {"not", Builtin::kNot},
      {"or", Builtin::kOr},
      {"print", Builtin::kPrint},
      {"printf", Builtin::kPrintf},
      {"println", Builtin::kPrintln},
      {"urlquery", Builtin::kUrlquery},
      {"eq", Builtin::kEq},
      {"ge", Builtin::kGe},
      {"gt", Builtin::kGt},
      {"le", Builtin::kLe},
      {"lt", Builtin::kLt},
      {"ne", Builtin::kNe},
  };
  for (const auto& [k, b] : kNames)
    if (k == n) return b;
  return Builtin::kNone;
}

// Add uses this to decide whether one definition may replace another. A null tree, comments and
// blank text count as empty; any action makes a tree non-empty. Definitions leave no node behind,
// so a text holding just {{define}} clauses and blank lines is empty too.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kComment: return true;
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes)
        if (!IsEmptyTree(c.get())) return false;
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      for (char c : t) {
        // bytes.TrimSpace: ASCII white space (and the Unicode spaces, rare in templates).
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
      }
      return true;
    }
    default: return false;
  }
}

// ---- Go's strconv.Unquote / UnquoteChar ----

namespace {
// Returns -1 for anything but a hexadecimal digit. Callers with a smaller base must also compare
// the result with that base.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape of a quoted literal at s; appends it to out. Returns the
// number of bytes taken, or 0 on a syntax error.
size_t UnquoteChar(std::string_view s, char quote, std::string& out) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // An unescaped closing quote inside the body is a syntax error. NewNumber depends on this as
  // well: for the empty constant '' the first character seen is the closing quote, so the result
  // is 0.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return 0;
  if (c >= 0x80) {
    size_t w = 1;
    char32_t r = strconv::DecodeRune(s, &w);
    strconv::AppendRune(out, r);
    return w;
  }
  if (c != '\\') {
    out += static_cast<char>(c);
    return 1;
  }
  if (s.size() <= 1) return 0;
  char e = s[1];
  switch (e) {
    case 'a': out += '\a'; return 2;
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case 'v': out += '\v'; return 2;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < 2 + n) return 0;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = Unhex(s[2 + i]);
        if (h < 0) return 0;
        v = v << 4 | static_cast<uint32_t>(h);
      }
      if (e == 'x') {
        out += static_cast<char>(v);
        return 2 + n;
      }
      // Rejects values past the last Unicode code point and the surrogate range, neither of which
      // is a valid rune.
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0;
      strconv::AppendRune(out, v);
      return 2 + n;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape needs exactly three digits after the backslash: \101 is 1*64 + 0*8 + 1 =
      // 65, and \7 alone fails.
      if (s.size() < 4) return 0;
      uint32_t v = 0;
      for (size_t i = 1; i < 4; ++i) {
        char d = s[i];
        if (d < '0' || d > '7') return 0;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      // Three octal digits can reach 511 but the result must fit one byte, so \377 (255) passes
      // and \400 (256) does not.
      if (v > 255) return 0;
      out += static_cast<char>(v);
      return 4;
    }
    case '\\': out += '\\'; return 2;
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped: \" is an error inside single
      // quotes, and \' inside double quotes.
      if (e != quote) return 0;
      out += e;
      return 2;
    default: return 0;
  }
}
}  // namespace

// Decodes a whole literal, quotes included. On failure it returns false and *out may hold the part
// decoded so far, so callers must not use it.
bool Unquote(std::string_view q, std::string* out) {
  out->clear();
  // A lone quote character would match itself as both first and last, so two bytes are the
  // minimum.
  if (q.size() < 2) return false;
  char quote = q[0];
  if (quote != q.back()) return false;
  std::string_view body = q.substr(1, q.size() - 2);
  // Raw strings have no escapes and may span lines; just the carriage returns are dropped, so CRLF
  // and LF sources give the same string.
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body)
      if (c != '\r') *out += c;
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  // Interpreted literals must stay on one line; a line break has to be written as \n.
  if (body.find('\n') != std::string_view::npos) return false;
  size_t i = 0;
  size_t runes = 0;
  while (i < body.size()) {
    size_t n = UnquoteChar(body.substr(i), quote, *out);
    if (n == 0) return false;
    i += n;
    ++runes;
  }
  // A single-quoted literal holds exactly one character. Decoded units are counted, not bytes,
  // because one rune may take several bytes.
  if (quote == '\'' && runes != 1) return false;
  return true;
}

namespace {

// Go's underscoreOK: underscores only between digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore and '!' for anything else. An underscore must follow '0' and be followed by
  // a digit, so "0x_1f" and "1_000" pass while "_1", "1__0", "1_" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (std::tolower(s[1]) == 'b' || std::tolower(s[1]) == 'o' || std::tolower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = std::tolower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && std::tolower(c) >= 'a' && std::tolower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64).
bool ParseGoUint(std::string_view s, uint64_t* out) {
  // Takes no sign, so "+5" and "-5" both fail here. *out is written only on success.
  if (s.empty()) return false;
  std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && std::tolower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && std::tolower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && std::tolower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero without a letter means octal: "010" is 8 and "09" fails. For plain "0"
      // nothing is left after the prefix, the loop does not run and the value stays 0, which is
      // right.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = Unhex(c);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return false;
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap unnoticed. In base
    // 10 with v = 1844674407370955161, a digit 5 gives the largest uint64 and passes, while for 6
    // the limit drops to 1844674407370955160 and the literal is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  // Checks the spelling with its prefix, since the prefix is what permits the underscore in
  // "0x_1f".
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = v;
  return true;
}

// Reads an optional sign and leaves the digits, base prefix and underscores to ParseGoUint.
bool ParseGoInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseGoUint(s, &u)) return false;
  if (neg) {
    // The negative range reaches one further than the positive: for -9223372036854775808, u is
    // 2^63, which has no positive int64. Negating in unsigned arithmetic avoids signed overflow.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

// Go's strconv.ParseFloat for number literals (decimal and hexadecimal, underscores). Returns
// false on a syntax error; *range_error for an out-of-range value.
bool ParseGoFloat(std::string_view s, double* out, bool* range_error) {
  *range_error = false;
  // Underscore placement must be checked first, because the copy given to strtod has them removed.
  if (s.find('_') != std::string_view::npos && !UnderscoreOK(s)) return false;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '_') clean += c;
  if (clean.empty()) return false;
  std::string_view body = clean;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // A hexadecimal float must have a p exponent: "0x1p4" is 16, and "0x1f" is refused here as it is
  // an integer form.
  if (hex && clean.find_first_of("pP") == std::string::npos) return false;
  // strtod accepts forms Go does not (inf, nan, hex without p); number tokens exclude those.
  for (char c : body) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
              (hex && (Unhex(c) >= 0 || c == 'x' || c == 'X' || c == 'p' || c == 'P'));
    if (!ok) return false;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  // The whole text must be consumed. The character check lets a sign stand anywhere, so "1+2" gets
  // this far and is stopped here.
  if (end != clean.c_str() + clean.size()) return false;
  // Only overflow to infinity is reported. A value too small for a double may also set ERANGE, but
  // the rounded result is accepted.
  if (errno == ERANGE && std::isinf(d)) *range_error = true;
  *out = d;
  return true;
}

}  // namespace

// ---- Parser ----

namespace {

// Recursive-descent parser over an item list that is complete before parsing starts. An instance
// parses one text: errors leave by exception without restoring the state, so it must not be used
// again after a throw.
class Parser {
 public:
  Parser(const std::string& name, std::string_view text, std::string_view left,
         std::string_view right, const FuncMap& funcs,
         std::map<std::string, std::shared_ptr<Tree>>* tree_set)
      : name_(name), funcs_(funcs), tree_set_(tree_set) {
    // Takes its own copy of the text, which each tree then shares, so the source outlives both the
    // caller's buffer and this parser. It must be set before Lex reads it.
    text_ = std::make_shared<const std::string>(text);
    // The two flags are false when the caller has a function named break or continue, so that such
    // a function can take precedence over the keyword.
    lexed_ = Lex(*text_, left, right, !HasFunction("break"), !HasFunction("continue"));
  }

  // Handles the outermost level. This is the only place that accepts {{define}}; inside another
  // body the keyword ends up in Pipeline and is reported as unexpected.
  void ParseTop() {
    auto tree = NewTree(name_);
    tree->root = std::make_unique<ListNode>(Peek().pos);
    vars_ = {"$"};
    while (Peek().type != ItemType::kEOF) {
      if (Peek().type == ItemType::kLeftDelim) {
        size_t delim = idx_;
        Next();
        if (NextNonSpace().type == ItemType::kDefine) {
          ParseDefinition();
          continue;
        }
        // Not a definition, so go back to the delimiter and let TextOrAction read the action from
        // its start. hwm_ is not wound back.
        idx_ = delim;
      }
      NodePtr n = TextOrAction();
      // End and else nodes are only markers that close a body; here no body is open.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse)
        Errorf("unexpected " + n->String());
      tree->root->nodes.push_back(std::move(n));
    }
    // Added last, after the definitions in the text. If one of them has the same name as the text
    // itself, Add settles which is kept. Even an empty text leaves a tree under its name when
    // there was none.
    Add(std::move(tree));
  }

 private:
  // parse_name stays the name of the whole text, while name is that of the single definition.
  std::shared_ptr<Tree> NewTree(const std::string& name) {
    auto t = std::make_shared<Tree>();
    t->name = name;
    t->parse_name = name_;
    t->text = text_;
    return t;
  }

  // Reports the line of the furthest item read so far, not that of the cursor, which may have been
  // moved back. Never returns, so callers need no return after it.
  [[noreturn]] void Errorf(const std::string& msg) {
    int line =
        lexed_.items.empty() ? 1 : lexed_.items[std::min(hwm_, lexed_.items.size() - 1)].line;
    throw ParseError{"template: " + name_ + ":" + std::to_string(line) + ": " + msg};
  }

  // At the end of the list it keeps returning the last item and does not move past the end. The
  // reference stays valid across later calls, because the list is not changed after construction;
  // Pipeline depends on this when it holds a variable while looking ahead.
  const Item& Next() {
    size_t i = std::min(idx_, lexed_.items.size() - 1);
    if (i > hwm_) hwm_ = i;
    if (idx_ < lexed_.items.size()) ++idx_;
    return lexed_.items[i];
  }
  void Backup() { --idx_; }
  const Item& Peek() {
    const Item& it = Next();
    Backup();
    return it;
  }
  const Item& NextNonSpace() {
    for (;;) {
      const Item& it = Next();
      if (it.type != ItemType::kSpace) return it;
    }
  }
  // Skipped spaces stay skipped: Backup undoes just the last step. Code that must still know
  // whether a space stood there has to save idx_ first, as Pipeline does.
  const Item& PeekNonSpace() {
    const Item& it = NextNonSpace();
    Backup();
    return it;
  }

  const Item& Expect(ItemType t, const std::string& context) {
    const Item& it = NextNonSpace();
    if (it.type != t) Unexpected(it, context);
    return it;
  }
  const Item& ExpectOneOf(ItemType t1, ItemType t2, const std::string& context) {
    const Item& it = NextNonSpace();
    if (it.type != t1 && it.type != t2) Unexpected(it, context);
    return it;
  }

  // For a lexer error, adds where the action began if that was on another line. A message ending
  // in " action" loses the words " in action" from the addition, so it reads "... action started
  // at t:3" without saying "action" twice.
  [[noreturn]] void Unexpected(const Item& it, const std::string& context) {
    if (it.type == ItemType::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != it.line) {
        extra = " in action started at " + name_ + ":" + std::to_string(action_line_);
        if (it.val.ends_with(" action"))
          extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(ItemString(it) + extra);
    }
    Errorf("unexpected " + ItemString(it) + " in " + context);
  }

  bool HasFunction(std::string_view name) const {
    if (funcs_.find(name) != funcs_.end()) return true;
    return BuiltinByName(name) != Builtin::kNone;
  }

  // Keeps one tree per name. A new name or an empty existing tree takes the new one; a non-empty
  // tree silently survives an empty newcomer; two non-empty trees are an error.
  void Add(std::shared_ptr<Tree> t) {
    auto it = tree_set_->find(t->name);
    if (it == tree_set_->end() || IsEmptyTree(it->second->root.get())) {
      (*tree_set_)[t->name] = std::move(t);
      return;
    }
    if (!IsEmptyTree(t->root.get()))
      Errorf("template: multiple definition of template " + strconv::Quote(t->name));
  }

  // Entered with the define keyword already consumed. The body gets a fresh scope holding only
  // "$", so variables of the surrounding text cannot be seen in it.
  void ParseDefinition() {
    const std::string context = "define clause";
    const Item& name = ExpectOneOf(ItemType::kString, ItemType::kRawString, context);
    std::string tname;
    if (!Unquote(name.val, &tname)) Errorf("invalid syntax");
    Expect(ItemType::kRightDelim, context);
    auto tree = NewTree(tname);
    int saved_action_line = action_line_;
    action_line_ = 0;
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    auto [list, end] = ItemList();
    tree->root = std::move(list);
    // An {{else}} also ends ItemList, but a definition has no branch for it to belong to.
    if (end->type != NodeType::kEnd) Errorf("unexpected " + end->String() + " in " + context);
    vars_ = std::move(saved_vars);
    action_line_ = saved_action_line;
    Add(std::move(tree));
  }

  // Collects nodes up to an {{end}} or {{else}} and returns that marker separately, so that the
  // caller decides which of them is allowed. Reaching the end of the text means the body was never
  // closed, which is an error.
  std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse)
        return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Item& tok = NextNonSpace();
    switch (tok.type) {
      case ItemType::kText: return std::make_unique<TextNode>(tok.pos, tok.val);
      case ItemType::kLeftDelim: {
        // Remembered so that Unexpected can name the starting line of an action that runs over
        // several lines.
        action_line_ = tok.line;
        NodePtr n = Action();
        action_line_ = 0;
        return n;
      }
      case ItemType::kComment: return std::make_unique<CommentNode>(tok.pos, tok.val);
      default: Unexpected(tok, "input");
    }
  }

  NodePtr Action() {
    const Item& tok = NextNonSpace();
    switch (tok.type) {
      case ItemType::kBlock: return BlockControl();
      case ItemType::kBreak: return BreakControl(tok.pos, tok.line, true);
      case ItemType::kContinue: return BreakControl(tok.pos, tok.line, false);
      case ItemType::kElse: return ElseControl();
      case ItemType::kEnd: return EndControl();
      case ItemType::kIf: return IfControl();
      case ItemType::kRange: return Control(NodeType::kRange, false, "range");
      case ItemType::kTemplate: return TemplateControl();
      case ItemType::kWith: return Control(NodeType::kWith, false, "with");
      default: break;
    }
    // No keyword, so the item belongs to a pipeline and has to be put back.
    Backup();
    const Item& t = Peek();
    int pos = t.pos, line = t.line;
    return std::make_unique<ActionNode>(pos, line, Pipeline("command", ItemType::kRightDelim));
  }

  NodePtr BreakControl(int pos, int line, bool is_break) {
    const char* word = is_break ? "{{break}}" : "{{continue}}";
    const Item& tok = NextNonSpace();
    if (tok.type != ItemType::kRightDelim) Unexpected(tok, word);
    // range_depth_ counts the enclosing range bodies within the current template, so a break in an
    // if inside a range is accepted.
    if (range_depth_ == 0) Errorf(std::string(word) + " outside {{range}}");
    if (is_break) return std::make_unique<BreakNode>(pos, line);
    return std::make_unique<ContinueNode>(pos, line);
  }

  // Nesting of pipelines, parentheses and control structures is bounded, so that a hostile
  // text fails cleanly instead of exhausting the stack (Go has no such limit).
  struct Nest {
    Parser* p;
    explicit Nest(Parser* parser) : p(parser) {
      // The 501st open level throws. Control counts one level for itself and its pipeline another,
      // so 499 nested ifs with plain conditions fit. Each link of an else-if chain counts too,
      // because it is parsed as an if inside the previous else.
      if (++p->nest_ > kMaxNesting) p->Errorf("max nesting depth exceeded");
    }
    ~Nest() { --p->nest_; }
  };
  static constexpr int kMaxNesting = 500;

  // Parses optional declarations, then commands up to the given end item, which it consumes. The
  // end is the closing delimiter for an action and a parenthesis for a nested pipeline. The
  // context is not only message text: the value "range" permits a second variable.
  std::unique_ptr<PipeNode> Pipeline(const std::string& context, ItemType end) {
    Nest nest(this);
    const Item& first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
  decls:
    if (PeekNonSpace().type == ItemType::kVariable) {
      // Marks the variable itself, since only the items after it show whether this is a
      // declaration.
      size_t vidx = idx_;
      const Item& v = Next();
      Peek();
      const Item& next = PeekNonSpace();
      if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
        pipe->is_assign = next.type == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        // The name is in scope from here on, before the value is parsed, and stays so until the
        // enclosing Control cuts vars_ back.
        vars_.emplace_back(v.val);
      } else if (next.type == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        vars_.emplace_back(v.val);
        // For "range $i, $v := .Items", the comma after $i comes with one declaration stored, so
        // the code jumps back to read $v, which then takes the := branch. A comma after $v finds
        // two stored and fails below.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType pt = PeekNonSpace().type;
          if (pt == ItemType::kVariable || pt == ItemType::kRightDelim ||
              pt == ItemType::kRightParen)
            goto decls;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      } else {
        // An ordinary use of the variable. Going back also restores the space after it, which
        // Command and Operand need to tell "$x .A" (two operands) from "$x.A" (one).
        idx_ = vidx;
      }
    }
    for (;;) {
      const Item& tok = NextNonSpace();
      if (tok.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (tok.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(tok, context);
      }
    }
  }

  // Every stage after the first receives the previous result, so a constant or a bare dot cannot
  // stand there: "1 | 2" fails with stage 2. Reading args[0] relies on Command refusing empty
  // commands.
  void CheckPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) Errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default: break;
      }
    }
  }

  // Shared by if, range and with. Variables declared in the pipeline or in the bodies end with the
  // construct, through the resize to mark.
  NodePtr Control(NodeType type, bool allow_else_if, const std::string& context) {
    Nest nest(this);
    size_t mark = vars_.size();
    auto pipe = Pipeline(context, ItemType::kRightDelim);
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = ItemList();
    // Lowered before the else part is parsed: that part is not in the loop, so a break there needs
    // another range outside.
    if (type == NodeType::kRange) --range_depth_;
    std::unique_ptr<ListNode> else_list;
    if (next->type == NodeType::kElse) {
      bool done = false;
      // ElseControl leaves the if keyword unread for this check. The nested IfControl consumes the
      // single {{end}} that closes the whole chain, so no further ItemList may follow. For range
      // and with the keyword stays and is then reported as unexpected input.
      if (allow_else_if && Peek().type == ItemType::kIf) {
        Next();
        else_list = std::make_unique<ListNode>(next->pos);
        else_list->nodes.push_back(IfControl());
        done = true;
      }
      if (!done) {
        auto [el, n2] = ItemList();
        else_list = std::move(el);
        if (n2->type != NodeType::kEnd) Errorf("expected end; found " + n2->String());
      }
    }
    vars_.resize(mark);
    auto b = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    b->pipe = std::move(pipe);
    b->list = std::move(list);
    b->else_list = std::move(else_list);
    return b;
  }

  NodePtr IfControl() { return Control(NodeType::kIf, true, "if"); }

  NodePtr EndControl() {
    return std::make_unique<EndNode>(Expect(ItemType::kRightDelim, "end").pos);
  }

  NodePtr ElseControl() {
    const Item& peek = PeekNonSpace();
    if (peek.type == ItemType::kIf) return std::make_unique<ElseNode>(peek.pos, peek.line);
    const Item& tok = Expect(ItemType::kRightDelim, "else");
    return std::make_unique<ElseNode>(tok.pos, tok.line);
  }

  std::string ParseTemplateName(const Item& tok, const std::string& context) {
    if (tok.type == ItemType::kString || tok.type == ItemType::kRawString) {
      std::string s;
      if (!Unquote(tok.val, &s)) Errorf("invalid syntax");
      return s;
    }
    Unexpected(tok, context);
  }

  // A block is a definition and a call in one: the body goes into the set as its own tree, and the
  // returned node invokes it by name.
  NodePtr BlockControl() {
    Nest nest(this);
    const std::string context = "block clause";
    const Item& tok = NextNonSpace();
    int pos = tok.pos, line = tok.line;
    std::string name = ParseTemplateName(tok, context);
    // The argument belongs to the caller, so it must be parsed before the scope is reset.
    auto pipe = Pipeline(context, ItemType::kRightDelim);
    auto tree = NewTree(name);
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    int saved_action_line = action_line_;
    action_line_ = 0;
    int saved_depth = range_depth_;
    // The body is a separate template, so a break in it cannot leave a range that surrounds the
    // block.
    range_depth_ = 0;
    size_t outer_hwm = hwm_;
    auto [list, end] = ItemList();
    range_depth_ = saved_depth;
    action_line_ = saved_action_line;
    vars_ = std::move(saved_vars);
    tree->root = std::move(list);
    if (end->type != NodeType::kEnd) {
      hwm_ = outer_hwm;  // reported at the line of the block action, as Go does
      Errorf("unexpected " + end->String() + " in " + context);
    }
    Add(std::move(tree));
    return std::make_unique<TemplateNode>(pos, line, name, std::move(pipe));
  }

  NodePtr TemplateControl() {
    const std::string context = "template clause";
    const Item& tok = NextNonSpace();
    int pos = tok.pos, line = tok.line;
    std::string name = ParseTemplateName(tok, context);
    std::unique_ptr<PipeNode> pipe;
    // Without an argument the pipe stays null. Otherwise the item read is put back, as Pipeline
    // must see it.
    if (NextNonSpace().type != ItemType::kRightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::kRightDelim);
    }
    return std::make_unique<TemplateNode>(pos, line, name, std::move(pipe));
  }

  // Reads operands separated by spaces. It consumes a closing "|", but leaves a delimiter or
  // parenthesis for Pipeline to compare with its expected end.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      NodePtr operand = Operand();
      if (operand) cmd->args.push_back(std::move(operand));
      const Item& tok = Next();
      // Only a space allows another operand, so two literals written without one between them are
      // an error. After a trailing space, Operand returns null and the next item ends the command.
      if (tok.type == ItemType::kSpace) continue;
      if (tok.type == ItemType::kRightDelim || tok.type == ItemType::kRightParen) {
        Backup();
      } else if (tok.type != ItemType::kPipe) {
        Unexpected(tok, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Uses Peek and not PeekNonSpace, because a field belongs to the term only when it follows
    // directly: ".A.B" is one operand, ".A .B" two.
    if (Peek().type == ItemType::kField) {
      auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
      while (Peek().type == ItemType::kField) chain->field.emplace_back(Next().val.substr(1));
      // Fields and variables absorb the names into one node: ".A" followed by ".B" is rebuilt as
      // ".A.B". Constants, nil and a bare dot have no fields to select. The rest, such as a
      // parenthesized pipeline, becomes a chain around the term.
      switch (node->type) {
        case NodeType::kField: {
          std::string s = node->String();
          for (const auto& f : chain->field) s += "." + f;
          return std::make_unique<FieldNode>(chain->pos, s);
        }
        case NodeType::kVariable: {
          std::string s = node->String();
          for (const auto& f : chain->field) s += "." + f;
          return std::make_unique<VariableNode>(chain->pos, s);
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot: Errorf("unexpected . after term " + strconv::Quote(node->String()));
        default: chain->node = std::move(node); return chain;
      }
    }
    return node;
  }

  // Returns null, with the item put back, when no operand starts here; Command takes that as a
  // possible end.
  NodePtr Term() {
    const Item& tok = NextNonSpace();
    switch (tok.type) {
      case ItemType::kIdentifier:
        // Functions must be known when the text is parsed, not just when it is run.
        if (!HasFunction(tok.val)) Errorf("function " + strconv::Quote(tok.val) + " not defined");
        return std::make_unique<IdentifierNode>(tok.pos, tok.val);
      case ItemType::kDot: return std::make_unique<DotNode>(tok.pos);
      case ItemType::kNil: return std::make_unique<NilNode>(tok.pos);
      case ItemType::kVariable: return UseVar(tok.pos, tok.val);
      case ItemType::kField: return std::make_unique<FieldNode>(tok.pos, tok.val);
      case ItemType::kBool: return std::make_unique<BoolNode>(tok.pos, tok.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber: return NewNumber(tok.pos, tok.val, tok.type);
      case ItemType::kLeftParen: return Pipeline("parenthesized pipeline", ItemType::kRightParen);
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string s;
        if (!Unquote(tok.val, &s)) Errorf("invalid syntax");
        return std::make_unique<StringNode>(tok.pos, tok.val, std::move(s));
      }
      default: break;
    }
    Backup();
    return nullptr;
  }

  // Checks the name against those in scope. "$" is always found, as each body that starts a new
  // scope puts it there.
  NodePtr UseVar(int pos, std::string_view name) {
    auto v = std::make_unique<VariableNode>(pos, name);
    for (const auto& n : vars_)
      if (n == v->ident[0]) return v;
    Errorf("undefined variable " + strconv::Quote(v->ident[0]));
  }

  // Records each numeric form that can hold the literal, not just one. For instance "1e3" is int,
  // uint and float at once, while "-5" is int and float.
  NodePtr NewNumber(int pos, std::string_view text, ItemType typ) {
    auto n = std::make_unique<NumberNode>(pos, text);
    if (typ == ItemType::kCharConstant) {
      std::string decoded;
      std::string_view body = text.substr(1);
      size_t w = UnquoteChar(body, '\'', decoded);
      if (w == 0) Errorf("invalid syntax");
      // After the decoded character only the closing quote may remain, so 'ab' is refused here:
      // its rest is "b'".
      if (body.substr(w) != "'") Errorf("malformed character constant: " + std::string(text));
      size_t rw = 1;
      char32_t r = decoded.size() == 1 ? static_cast<unsigned char>(decoded[0])
                                       : strconv::DecodeRune(decoded, &rw);
      // A \xNN escape yields one byte, which is the rune value itself.
      if (body.size() > 1 && body[0] == '\\' &&
          (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7')))
        r = static_cast<unsigned char>(decoded[0]);
      n->int64 = r;
      n->is_int = true;
      n->uint64 = r;
      n->is_uint = true;
      n->float64 = r;
      n->is_float = true;
      n->constant = Value(static_cast<int64_t>(r));
      return n;
    }
    if (typ == ItemType::kComplex) {
      // "a+bi": the real part, then the imaginary part.
      size_t split = text.find_last_of("+-");
      double re = 0, im = 0;
      bool range_err = false;
      if (split == 0 || split == std::string_view::npos ||
          !ParseGoFloat(text.substr(0, split), &re, &range_err) ||
          !ParseGoFloat(text.substr(split, text.size() - split - 1), &im, &range_err))
        Errorf("expected integer");
      n->is_complex = true;
      n->float64 = re;
      n->imag = im;
      SimplifyComplex(*n);
      return n;
    }
    // An imaginary literal such as "2i" gets real part 0 and imaginary part 2. If it cannot be
    // read, the code falls through; no reader below accepts the letter i, so it ends as illegal
    // syntax.
    if (!text.empty() && text.back() == 'i') {
      double f;
      bool range_err = false;
      if (ParseGoFloat(text.substr(0, text.size() - 1), &f, &range_err) && !range_err) {
        n->is_complex = true;
        n->float64 = 0;
        n->imag = f;
        SimplifyComplex(*n);
        return n;
      }
    }
    uint64_t u;
    if (ParseGoUint(text, &u)) {
      n->is_uint = true;
      n->uint64 = u;
    }
    int64_t i;
    if (ParseGoInt(text, &i)) {
      n->is_int = true;
      n->int64 = i;
      // "-0" and "+0" fail in ParseGoUint because of the sign, yet zero fits an unsigned value.
      if (i == 0) {
        n->is_uint = true;
        n->uint64 = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else {
      double f;
      bool range_err = false;
      if (ParseGoFloat(text, &f, &range_err) && !range_err) {
        // Text with no point or exponent is an integer that fitted neither form, such as
        // 18446744073709551616. Taking it as a float would silently lose digits.
        if (text.find_first_of(".eEpP") == std::string_view::npos)
          Errorf("integer overflow: " + strconv::Quote(text));
        n->is_float = true;
        n->float64 = f;
        // The bounds lie just below 2^63 and 2^64 and must be tested before the casts, as
        // converting an out-of-range double is undefined. The round trip then admits whole values
        // only: 1000.0 passes, 1.5 does not.
        if (!n->is_int && std::fabs(f) < 9.2e18 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->int64 = static_cast<int64_t>(f);
        }
        if (!n->is_uint && f >= 0 && f < 1.8e19 &&
            static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->uint64 = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float)
      Errorf("illegal number syntax: " + strconv::Quote(text));
    SetConstant(*n);
    return n;
  }

  // A complex value with imaginary part 0 may also be used as a float, and as an integer if its
  // real part is whole. With any other imaginary part, the real-number forms stay off.
  static void SimplifyComplex(NumberNode& n) {
    n.is_float = n.imag == 0;
    if (n.is_float) {
      double f = n.float64;
      n.is_int = std::fabs(f) < 9.2e18 && static_cast<double>(static_cast<int64_t>(f)) == f;
      if (n.is_int) n.int64 = static_cast<int64_t>(f);
      n.is_uint = f >= 0 && f < 1.8e19 && static_cast<double>(static_cast<uint64_t>(f)) == f;
      if (n.is_uint) n.uint64 = static_cast<uint64_t>(f);
    }
  }

  // Go's idealConstant (the overflow and complex cases are left null and fail at run time).
  static void SetConstant(NumberNode& n) {
    // The constant follows the spelling, not the value: "1e3" becomes the float 1000, though
    // is_int is set. In "0x1e3" the e is a digit, so hex_int keeps it the integer 483. "0x1p4" has
    // an exponent and is a float.
    std::string_view t = n.text;
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                   t.find_first_of("pP") == std::string_view::npos;
    if (n.is_float && !hex_int && t.find_first_of(".eEpP") != std::string_view::npos) {
      n.constant = Value(n.float64);
    } else if (n.is_int) {
      n.constant = Value(n.int64);
    }
  }

  std::string name_;
  const FuncMap& funcs_;
  // Not owned; ParseText holds the map and keeps it alive while the parser runs.
  std::map<std::string, std::shared_ptr<Tree>>* tree_set_;
  std::shared_ptr<const std::string> text_;
  Lexed lexed_;
  // Index of the next item to read. Saving and restoring it is how the parser looks further ahead
  // than one item.
  size_t idx_ = 0;
  // Highest index read so far, used for error lines. Only BlockControl lowers it.
  size_t hwm_ = 0;
  // Names in scope, dollar sign included, innermost last. A name may occur more than once, since
  // UseVar only asks whether it is present.
  std::vector<std::string> vars_;
  // Line of the action being parsed, or 0 when there is none.
  int action_line_ = 0;
  int range_depth_ = 0;
  int nest_ = 0;
};

}  // namespace

// Returns the trees by name, the text's own among them. On a syntax error the ParseError passes
// through and the partly filled set is discarded.
std::map<std::string, std::shared_ptr<Tree>> ParseText(const std::string& name,
                                                       std::string_view text, std::string_view left,
                                                       std::string_view right,
                                                       const FuncMap& funcs) {
  std::map<std::string, std::shared_ptr<Tree>> set;
  Parser p(name, text, left, right, funcs, &set);
  p.ParseTop();
  return set;
}

}  // namespace tolvo::lib::gotemplate::detail
