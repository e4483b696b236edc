// Internal parts of the template engine: tokens, syntax tree, the shared template set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/gotemplate/gotemplate.h"

namespace tolvo::lib::gotemplate::detail {

// ---- Lexer ----

enum class ItemType {
  // Also what KeywordType returns for a word that is not a keyword. That works because it sorts
  // below kKeyword.
  kError,
  kBool,
  // A single printable ASCII character that has no item type of its own, such as the comma in
  // {{range $i, $x := .l}}.
  kChar,
  kCharConstant,
  kComment,
  // Two numbers joined by a sign, the second ending in i: 1+2i is one item.
  kComplex,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  // White space inside an action is emitted as an item, because it separates arguments: ".a .b" is
  // two arguments and ".a.b" is one.
  kSpace,
  kString,
  kText,
  kVariable,
  // A marker that is compared against and not emitted. LexIdentifier and ItemString test type >
  // kKeyword, so a new keyword must be added below this line and any other item above it.
  kKeyword,  // keywords follow
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

// One token. It owns no text: val stays valid only while the lexed input, or for an error item the
// Lexed result, is alive.
struct Item {
  ItemType type;
  // Byte offset of the item's first byte in the input.
  int pos;
  std::string_view val;  // into the input, or into Lexed::errors for an error item
  int line;
};

struct Lexed {
  std::vector<Item> items;
  // Kept on the heap so that the string stays in place when a Lexed is moved. The error item's val
  // points into it, and a short string held by value would move along with the struct and leave
  // the view dangling.
  std::unique_ptr<std::string> error;  // text of the final error item, if any
};

// Runs the whole lexer; the last item is kEOF on success and kError on failure. Empty delimiters
// mean "{{" and "}}". With break_ok or continue_ok false, that word comes out as an ordinary
// identifier instead of a keyword.
Lexed Lex(std::string_view input, std::string_view left, std::string_view right, bool break_ok,
          bool continue_ok);
// Go's item.String().
std::string ItemString(const Item& item);

// ---- Syntax tree ----

enum class NodeType {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kElse,
  kEnd,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
};

// Base of the syntax tree. type names the concrete struct, so code can test it before a cast, as
// CommandNode and ChainNode do to find pipelines. WriteTo appends the node's template source to
// out and leaves what out already holds.
struct Node {
  NodeType type;
  int pos;
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
};
using NodePtr = std::unique_ptr<Node>;

// Children are written with nothing between them, since the white space of the template is itself
// held in text nodes.
struct ListNode final : Node {
  std::vector<NodePtr> nodes;
  explicit ListNode(int p) : Node(NodeType::kList, p) {}
  void WriteTo(std::string& out) const override {
    for (const auto& n : nodes) n->WriteTo(out);
  }
};

struct TextNode final : Node {
  std::string text;
  TextNode(int p, std::string_view t) : Node(NodeType::kText, p), text(t) {}
  void WriteTo(std::string& out) const override { out += text; }
};

struct CommentNode final : Node {
  std::string text;
  CommentNode(int p, std::string_view t) : Node(NodeType::kComment, p), text(t) {}
  void WriteTo(std::string& out) const override { out += "{{" + text + "}}"; }
};

// Declared ahead because pipelines and commands contain each other: a command's argument may be a
// parenthesised pipeline.
struct VariableNode;
struct CommandNode;

// Commands joined by '|', with optional variables in front. is_assign tells "$x = ..." (change an
// existing variable) from "$x := ..." (declare a new one); it has no meaning while decl is empty.
struct PipeNode final : Node {
  int line;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode(int p, int l) : Node(NodeType::kPipe, p), line(l) {}
  void WriteTo(std::string& out) const override;
};

// pipe must not be null, as WriteTo follows it without a check.
struct ActionNode final : Node {
  int line;
  std::unique_ptr<PipeNode> pipe;
  ActionNode(int p, int l, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kAction, p), line(l), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override {
    out += "{{";
    pipe->WriteTo(out);
    out += "}}";
  }
};

// One command of a pipeline: the operand or function first, then its arguments, so "printf .f 1"
// has three args.
struct CommandNode final : Node {
  std::vector<NodePtr> args;
  explicit CommandNode(int p) : Node(NodeType::kCommand, p) {}
  void WriteTo(std::string& out) const override {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out += ' ';
      // A PipeNode writes itself without parentheses, so they are added here. Without them "print
      // (len .x)" would come back as "print len .x", which passes len as an argument of its own.
      if (args[i]->type == NodeType::kPipe) {
        out += '(';
        args[i]->WriteTo(out);
        out += ')';
        continue;
      }
      args[i]->WriteTo(out);
    }
  }
};

// Built-in function ids (kNone: not a built-in name).
enum class Builtin {
  kNone,
  kAnd,
  kCall,
  kHtml,
  kIndex,
  kSlice,
  kJs,
  kLen,
  kNot,
  kOr,
  kPrint,
  kPrintf,
  kPrintln,
  kUrlquery,
  kEq,
  kGe,
  kGt,
  kLe,
  kLt,
  kNe,
};
Builtin BuiltinByName(std::string_view name);

// The name is matched against the built-ins once, when the node is made, so later code can switch
// on builtin instead of comparing strings.
struct IdentifierNode final : Node {
  std::string ident;
  Builtin builtin;
  IdentifierNode(int p, std::string_view id)
      : Node(NodeType::kIdentifier, p), ident(id), builtin(BuiltinByName(id)) {}
  void WriteTo(std::string& out) const override { out += ident; }
};

// The variable and the fields read from it: "$x.a.b" is held as "$x", "a", "b". The dot is written
// between elements and not before the first, which carries its own '$'.
struct VariableNode final : Node {
  std::vector<std::string> ident;  // "$x", then field names
  VariableNode(int p, std::string_view id);
  void WriteTo(std::string& out) const override {
    for (size_t i = 0; i < ident.size(); ++i) {
      if (i > 0) out += '.';
      out += ident[i];
    }
  }
};

struct DotNode final : Node {
  explicit DotNode(int p) : Node(NodeType::kDot, p) {}
  void WriteTo(std::string& out) const override { out += '.'; }
};

struct NilNode final : Node {
  explicit NilNode(int p) : Node(NodeType::kNil, p) {}
  void WriteTo(std::string& out) const override { out += "nil"; }
};

// A chain of fields on dot: ".a.b" is held as "a", "b" without the dots, so WriteTo puts one
// before each name.
struct FieldNode final : Node {
  std::vector<std::string> ident;
  FieldNode(int p, std::string_view id);  // id starts with '.'
  void WriteTo(std::string& out) const override {
    for (const auto& i : ident) {
      out += '.';
      out += i;
    }
  }
};

// Fields taken from an operand that is not itself a field or variable, as in (index .m "k").a.b,
// where node is the pipeline and field holds "a", "b".
struct ChainNode final : Node {
  NodePtr node;
  std::vector<std::string> field;
  ChainNode(int p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  void WriteTo(std::string& out) const override {
    if (node->type == NodeType::kPipe) {
      out += '(';
      node->WriteTo(out);
      out += ')';
    } else {
      node->WriteTo(out);
    }
    for (const auto& f : field) {
      out += '.';
      out += f;
    }
  }
};

// constant is the same truth value made into a Value up front, so that evaluating the node needs
// no conversion.
struct BoolNode final : Node {
  bool value;
  Value constant;
  BoolNode(int p, bool v) : Node(NodeType::kBool, p), value(v), constant(v) {}
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
};

// The kinds are separate flags because one constant can fit several: 1 is an int, a uint and a
// float64. text keeps the source spelling, so 0x10 is written back as 0x10 and not as 16.
struct NumberNode final : Node {
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  double imag = 0;  // imaginary part of a complex constant
  std::string text;
  // Go's idealConstant: an int or float64 Value, or null when the constant cannot be evaluated
  // (complex or overflowing).
  Value constant;
  NumberNode(int p, std::string_view t) : Node(NodeType::kNumber, p), text(t) {}
  void WriteTo(std::string& out) const override { out += text; }
};

// Both forms are kept: quoted, with its quotes and escapes, for writing the source back, and
// constant for evaluation.
struct StringNode final : Node {
  std::string quoted;
  Value constant;  // the unquoted text
  StringNode(int p, std::string_view q, std::string t)
      : Node(NodeType::kString, p), quoted(q), constant(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += quoted; }
};

// Marks the end of a block while parsing. BranchNode writes its own {{end}}, so an EndNode left in
// a list would make it appear twice.
struct EndNode final : Node {
  explicit EndNode(int p) : Node(NodeType::kEnd, p) {}
  void WriteTo(std::string& out) const override { out += "{{end}}"; }
};

struct ElseNode final : Node {
  int line;
  ElseNode(int p, int l) : Node(NodeType::kElse, p), line(l) {}
  void WriteTo(std::string& out) const override { out += "{{else}}"; }
};

// if, range, with.
struct BranchNode final : Node {
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  // Null when there is no else. A present but empty list is different: it still writes {{else}}.
  // As in Go, "else if" has no slot of its own and is an if node inside this list.
  std::unique_ptr<ListNode> else_list;
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  void WriteTo(std::string& out) const override {
    out += "{{";
    // type must be kIf, kRange or kWith; another value would be written as "with".
    out += type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
    out += ' ';
    pipe->WriteTo(out);
    out += "}}";
    list->WriteTo(out);
    if (else_list) {
      out += "{{else}}";
      else_list->WriteTo(out);
    }
    out += "{{end}}";
  }
};

struct BreakNode final : Node {
  int line;
  BreakNode(int p, int l) : Node(NodeType::kBreak, p), line(l) {}
  void WriteTo(std::string& out) const override { out += "{{break}}"; }
};

struct ContinueNode final : Node {
  int line;
  ContinueNode(int p, int l) : Node(NodeType::kContinue, p), line(l) {}
  void WriteTo(std::string& out) const override { out += "{{continue}}"; }
};

struct TemplateNode final : Node {
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
  TemplateNode(int p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
};

// A parsed template body. `text` is the whole input it was parsed from (shared by the
// definitions of one parse) and `parse_name` the name of the top-level template of that parse;
// both serve error locations.
struct Tree {
  std::string name;
  std::string parse_name;
  // Shared ownership, because the trees of one parse are stored and replaced one by one in
  // Common::templates. Replacing one must not take the input away from the others.
  std::shared_ptr<const std::string> text;
  std::unique_ptr<ListNode> root;
};

bool IsEmptyTree(const Node* n);

struct FuncInfo {
  Func func;
};

// The shared state of a template set.
struct Common {
  // Trees are const and held by shared pointer, so putting in a new body swaps the pointer, and a
  // holder of the old one keeps a complete tree. std::less<> lets a string_view be looked up
  // without building a string.
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> templates;
  FuncMap funcs;
  MissingKey missing_key = MissingKey::kDefault;
  bool escape_html = false;
  size_t max_output = 0;  // 0: no limit
  size_t max_steps = 0;   // 0: no limit
  size_t max_memory = 0;  // 0: no limit
};

// Parses text; returns the trees (the top-level one named `name`) or throws ParseError.
struct ParseError {
  // Not derived from std::exception, so a handler has to name this type to catch it.
  std::string message;
};
// It is given no Common, so a throw leaves the shared set as it was; adding the returned trees to
// the set is the caller's step.
std::map<std::string, std::shared_ptr<Tree>> ParseText(const std::string& name,
                                                       std::string_view text, std::string_view left,
                                                       std::string_view right,
                                                       const FuncMap& funcs);

// Go's strconv.Unquote for "..." `...` and '...' literals; false on a syntax error.
bool Unquote(std::string_view quoted, std::string* out);

}  // namespace tolvo::lib::gotemplate::detail
