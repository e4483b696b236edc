// Execution: Go's text/template exec.go and funcs.go over Value trees.
//
// Go's reflect values are modelled by Val: a pointer to a Value (null pointer: Go's invalid
// value, a missing key) and whether the value was read from a container (Go's interface{}
// element: such a value may be a nil interface, and is unwrapped at the end of each pipeline
// command). A value made during execution (a function result, a range key) is held by the Vals
// that point into it, and freed with the last of them: a result used by one command is gone
// when its pipeline ends, one that ranges is gone when its range ends, one kept in a variable
// when the variable goes. What is held at once counts against the memory limit.
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include "lib/gofmt/bounded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/internal.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::gotemplate {

using detail::Builtin;
using detail::Node;
using detail::NodeType;

namespace {

using value::Kind;

// Only the address matters. The value itself is a null like others in the data, so a test by
// content would take a real null for a missing argument.
const Value kSentinel;  // address marks "no final argument" (Go's missingVal)

// Cheap to copy: the pointer is borrowed, and hold keeps the pointee alive when it was made during
// execution. Two kinds of "nothing" are kept apart: an invalid Val has no pointer at all, while a
// nil interface is valid, has iface set and points to a null value.
struct Val {
  const Value* v = nullptr;
  bool iface = false;
  // An integer that is Go's uint8: a byte of a string, as index gives it.
  bool byte = false;
  // The value made during execution that v points into (null: v points into the data or the
  // template).
  std::shared_ptr<const Value> hold;
  bool valid() const { return v != nullptr; }
  // A member or item of this value, kept alive with it.
  Val Member(const Value* member, bool in_iface) const {
    // Passing hold on keeps a whole temporary list or map alive while one of its items is in use,
    // even after the Val of the container itself is gone.
    return Val{member, in_iface, false, hold};
  }
  bool missing_final() const { return v == &kSentinel; }
  bool is_nil_iface() const { return iface && v != nullptr && v->IsNull(); }
};

// Passed as the final argument wherever a command has no value piped into it, so a piped but
// invalid value still counts as an argument.
const Val kMissing{&kSentinel, false};

// The Go types that parameters are checked against.
enum class GoType { kAny, kReflect, kString, kInt, kFloat64, kBool, kStringList };

std::string_view GoTypeName(GoType t) {
  switch (t) {
    case GoType::kAny: return "interface {}";
    case GoType::kReflect: return "reflect.Value";
    case GoType::kString: return "string";
    case GoType::kInt: return "int";
    case GoType::kFloat64: return "float64";
    case GoType::kBool: return "bool";
    case GoType::kStringList: return "[]string";
  }
  return "?";
}

// No ParamType gives kReflect: that type belongs to the signatures of the builtins alone, where a
// missing value may be passed through as it is.
GoType FromParam(ParamType p) {
  switch (p) {
    case ParamType::kAny: return GoType::kAny;
    case ParamType::kString: return GoType::kString;
    case ParamType::kInt: return GoType::kInt;
    case ParamType::kFloat64: return GoType::kFloat64;
    case ParamType::kBool: return GoType::kBool;
    case ParamType::kStringList: return GoType::kStringList;
  }
  return GoType::kAny;
}

// With variadic set, the last entry of params is the type of each extra argument and not a fixed
// parameter, so params must not be empty then: EvalCall computes params.size() - 1 and takes
// params.back().
struct Signature {
  std::vector<GoType> params;
  bool variadic = false;
};

// A variadic list of two types asks for at least one argument, so eq with a single argument passes
// the count and fails later in Equal, and index with a single argument returns it unchanged. The
// print and escape functions take kAnyV and may be called with no arguments.
const Signature& BuiltinSignature(Builtin b) {
  using G = GoType;
  static const Signature kRR{{G::kReflect, G::kReflect}, true};
  static const Signature kR{{G::kReflect}, false};
  static const Signature kR2{{G::kReflect, G::kReflect}, false};
  static const Signature kAnyV{{G::kAny}, true};
  static const Signature kPrintf{{G::kString, G::kAny}, true};
  switch (b) {
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kCall:
    case Builtin::kIndex:
    case Builtin::kSlice:
    case Builtin::kEq: return kRR;
    case Builtin::kLen:
    case Builtin::kNot: return kR;
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe: return kR2;
    case Builtin::kPrintf: return kPrintf;
    default: return kAnyV;
  }
}

// Ends the whole execution. Errorf throws it with the location already in the text, and
// Template::Execute turns it into an Error.
struct ExecError {
  std::string message;
};

// Error text of a builtin or user function (becomes "error calling NAME: TEXT").
struct CallError {
  std::string message;
};

// Needs a valid Val, as the last line dereferences it. The interface test comes first, so a value
// still wrapped is reported by its wrapper and not by what it holds.
std::string_view TypeOf(const Val& v) {
  if (v.iface) return "interface {}";
  if (v.byte) return "uint8";
  return v.v->TypeName();
}

// Go's indirectInterface: a nil interface becomes invalid, an interface its element.
Val II(Val v) {
  if (!v.iface) return v;
  if (v.v->IsNull()) return Val{};
  v.iface = false;
  return v;
}

// A missing value and a nil interface both count as false; anything else is decided by the value's
// own Truthy.
bool Truth(const Val& v) {
  Val x = II(v);
  return x.valid() && x.v->Truthy();
}

// Lists and maps are formatted only as far as max_bytes (see gofmt's bounded forms).
void AppendFormatted(std::string& out, const Value& v, size_t max_bytes = SIZE_MAX) {
  switch (v.kind()) {
    case Kind::kString: out += v.AsString(); return;
    case Kind::kInt: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars has
      // room for any value and its error code needs no check.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    // Floats come through here too. Strings, integers and bools above ignore max_bytes, so the
    // caller still has to compare the length with its limit afterwards.
    default: {
      const gofmt::Arg arg(v);
      out += gofmt::SprintArgsBounded(std::span<const gofmt::Arg>(&arg, 1), max_bytes);
      return;
    }
  }
}

// An argument of a fmt call: Go passes a nil interface for an invalid or nil value.
gofmt::Arg FmtArg(const Val& v) {
  if (!v.valid() || v.v->IsNull()) return gofmt::Arg(nullptr);
  // Passed as an unsigned char so that the formatter sees a byte and not a 64-bit integer.
  if (v.byte) return gofmt::Arg(static_cast<unsigned char>(v.v->AsInt()));
  return gofmt::Arg(*v.v);
}

// Used for the text of the range error, where the value is neither a list nor a map; hence no
// bound is passed.
std::string FormatV(const Val& v) {
  if (!v.valid()) return "<invalid reflect.Value>";
  if (v.v->IsNull()) return "<nil>";
  std::string s;
  AppendFormatted(s, *v.v);
  return s;
}

enum class BasicKind { kInvalid, kBool, kInt, kFloat, kString };

// kInvalid covers a missing value as well as null, lists and maps, so Equal has to look further
// when both sides give it. A byte of a string counts as an integer: eq (index "abc" 0) 97 is true.
BasicKind KindOf(const Val& v) {
  if (!v.valid()) return BasicKind::kInvalid;
  switch (v.v->kind()) {
    case Kind::kBool: return BasicKind::kBool;
    case Kind::kInt: return BasicKind::kInt;
    case Kind::kDouble: return BasicKind::kFloat;
    case Kind::kString: return BasicKind::kString;
    default: return BasicKind::kInvalid;
  }
}

// Go's reflect kind names used by canCompare: invalid, map, slice or a basic kind.
int ReflectKind(const Val& v) { return v.valid() ? static_cast<int>(v.v->kind()) : -1; }

// Compares a1 with each of the others and stops at the first match, so a bad type after the match
// goes unnoticed: eq 1 1 "a" is true, while eq 1 "a" 1 fails on the string before it reaches the
// second 1.
bool Equal(Val a1, std::span<const Val> rest) {
  a1 = II(a1);
  if (rest.empty()) throw CallError{"missing argument for comparison"};
  BasicKind k1 = KindOf(a1);
  for (Val arg : rest) {
    arg = II(arg);
    BasicKind k2 = KindOf(arg);
    bool truth = false;
    if (k1 != k2) {
      // Differing kinds are an error only when both values exist. Comparing a missing key with a
      // string is simply false, so templates can test optional data.
      if (a1.valid() && arg.valid()) throw CallError{"incompatible types for comparison"};
    } else {
      switch (k1) {
        case BasicKind::kBool: truth = a1.v->AsBool() == arg.v->AsBool(); break;
        case BasicKind::kFloat: truth = a1.v->AsDouble() == arg.v->AsDouble(); break;
        case BasicKind::kInt: truth = a1.v->AsInt() == arg.v->AsInt(); break;
        case BasicKind::kString: truth = a1.v->AsString() == arg.v->AsString(); break;
        case BasicKind::kInvalid: {
          int r1 = ReflectKind(a1), r2 = ReflectKind(arg);
          // The kinds are compared only when both sides exist; -1 stands for an invalid value,
          // which is handled next.
          if (r1 != r2 && r1 != -1 && r2 != -1) {
            throw CallError{gofmt::Sprintf("non-comparable types %s: %v, %s: %v", *a1.v,
                                           a1.v->TypeName(), arg.v->TypeName(), *arg.v)};
          }
          // Two missing values are equal, and a missing one never equals a list or a map. Two
          // lists, or two maps, end in the error below, as containers are not compared.
          if (!a1.valid() || !arg.valid()) {
            truth = a1.valid() == arg.valid();
          } else {
            throw CallError{
                gofmt::Sprintf("non-comparable type %s: %v", *arg.v, arg.v->TypeName())};
          }
          break;
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

// No conversion takes place: lt 1 1.5 fails as incompatible because one side is an integer and the
// other a float. Bools have a basic kind and so pass the first checks, but have no order and are
// refused in the switch.
bool Less(Val a, Val b) {
  a = II(a);
  BasicKind k1 = KindOf(a);
  if (k1 == BasicKind::kInvalid) throw CallError{"invalid type for comparison"};
  b = II(b);
  BasicKind k2 = KindOf(b);
  if (k2 == BasicKind::kInvalid) throw CallError{"invalid type for comparison"};
  if (k1 != k2) throw CallError{"incompatible types for comparison"};
  switch (k1) {
    case BasicKind::kBool: throw CallError{"invalid type for comparison"};
    case BasicKind::kFloat: return a.v->AsDouble() < b.v->AsDouble();
    case BasicKind::kInt: return a.v->AsInt() < b.v->AsInt();
    case BasicKind::kString: return a.v->AsString() < b.v->AsString();
    default: throw CallError{"invalid type for comparison"};
  }
}

// Go's indexArg (index not unwrapped: an interface value has kind Interface).
int64_t IndexArg(const Val& index, size_t cap) {
  if (!index.valid()) throw CallError{"cannot index slice/array with nil"};
  if (index.iface || !index.v->IsInt())
    throw CallError{"cannot index slice/array with type " + std::string(TypeOf(index))};
  int64_t x = index.v->AsInt();
  // An index equal to cap is let through, since it is a valid end for a slice; Index refuses it on
  // its own. The negative test has to come before the cast, which would turn -1 into a huge
  // unsigned number.
  if (x < 0 || static_cast<uint64_t>(x) > cap)
    throw CallError{"index out of range: " + std::to_string(x)};
  return x;
}

// Works byte by byte: the characters replaced are all ASCII, so the bytes of a multi-byte UTF-8
// character pass through untouched. A NUL becomes U+FFFD, the replacement character.
void HTMLEscapeInto(std::string& out, std::string_view s, bool plus) {
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '+':
        // With plus set the character is escaped as well, which PrintValue asks for; the html
        // function leaves it as it is.
        if (plus) {
          out += "&#43;";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

// One execution of one template, made anew by Template::Execute and used for a single Run. Walk
// goes through statements and writes output, the Eval methods compute values, and failures leave
// by exception. After an exception the variable stack and the current tree are not restored, so
// the object must not be run again.
class State {
 public:
  // The caller's string may already hold text, so its length is noted here and the output limit
  // counts only what this execution adds.
  State(const detail::Common& common, std::string* out)
      : common_(common), out_(out), out_start_(out->size()) {}

  // True when the execution failed on the output limit.
  bool over_limit() const { return over_limit_; }
  size_t steps() const { return steps_; }

  // Only pointers to name, tree and data are kept, so all three must outlive the call. The "$"
  // pushed here is the bottom entry of the variable stack and stays until the end.
  void Run(const std::string& name, const detail::Tree* tree, const Value& data) {
    name_ = &name;
    tree_ = tree;
    Val dot = data.IsNull() ? Val{} : Val{&data, false};
    vars_.push_back({"$", dot});
    // No node has been visited yet, so Errorf gives its short form with the template name and no
    // position.
    if (tree == nullptr || tree->root == nullptr)
      Errorf(strconv::Quote(name) + " is an incomplete or empty template");
    Walk(dot, tree->root.get());
  }

 private:
  // A break or continue travels upwards as a return value: lists stop at it, if and with pass it
  // on, and WalkRange consumes it.
  enum class Flow { kNormal, kBreak, kContinue };

  // Records where an error would be reported. Evaluating a child moves the position, so code that
  // may still fail afterwards has to set it again.
  void At(const Node* n) { node_ = n; }

  [[noreturn]] void Errorf(const std::string& msg) {
    if (node_ == nullptr) throw ExecError{"template: " + *name_ + ": " + msg};
    // Location: parse name, line and byte column of the node in the text it came from.
    const std::string& text = *tree_->text;
    // Lines count from 1 and columns from 0, in bytes. In the text "ab\ncdef" with pos 5, the
    // newline before it is at offset 2, so the column is 5 - 3 = 2 and the line is 2. The clamp
    // keeps the view inside the text.
    size_t pos = std::min(static_cast<size_t>(node_->pos), text.size());
    std::string_view before(text.data(), pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    throw ExecError{"template: " + tree_->parse_name + ":" + std::to_string(line) + ":" +
                    std::to_string(col) + ": executing " + strconv::Quote(*name_) + " at <" +
                    node_->String() + ">: " + msg};
  }

  // A value made during execution, held by the Vals that point into it (see the top of this
  // file). It counts against the memory limit while held, and its bytes as steps, one per
  // kBytesPerStep: making large texts costs in proportion even when each is dropped at once.
  class Held {
   public:
    // The bytes have already been added to the live count by Temp; the constructor only remembers
    // how many the destructor has to give back.
    Held(Value v, size_t bytes, size_t* live) : value_(std::move(v)), bytes_(bytes), live_(live) {}
    ~Held() { *live_ -= bytes_; }
    // A copy would subtract the same bytes twice and make the unsigned counter wrap.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const Value& value() const { return value_; }

   private:
    Value value_;
    size_t bytes_;
    size_t* live_;
  };
  // A text of 1600 bytes costs 100 extra steps; one under 16 bytes costs none, as the division
  // rounds down.
  static constexpr size_t kBytesPerStep = 16;
  // What a value made here takes beside its fixed part, near enough: the bytes of a text, the
  // items of a list or a map (their own contents are shared with what they were taken from).
  static size_t ContentBytes(const Value& v) {
    switch (v.kind()) {
      case Kind::kString: return v.AsString().size();
      case Kind::kList: return v.size() * sizeof(Value);
      case Kind::kMap: return v.size() * (sizeof(Value) + 64);
      default: return 0;
    }
  }
  // Every value made while running that needs storage of its own should be made here, or the
  // limits do not see it. Steps are charged first, then memory, and the error is reported at the
  // current node.
  Val Temp(Value v, bool iface = false, bool byte = false) {
    const size_t content = ContentBytes(v);
    Steps(content / kBytesPerStep);
    const size_t bytes = content + sizeof(Held) + 32;  // the block shared_ptr makes
    // Written as a subtraction because live_ + bytes could overflow, with min keeping the
    // difference from going below zero. With a limit of 1000 and 900 held, 100 remain, so a value
    // of 150 bytes is refused. A limit of 0 turns the check off.
    if (common_.max_memory != 0 &&
        bytes > common_.max_memory - std::min(live_, common_.max_memory)) {
      over_limit_ = true;
      Errorf("values held at once exceed the limit of " + std::to_string(common_.max_memory) +
             " bytes");
    }
    live_ += bytes;
    auto held = std::make_shared<const Held>(std::move(v), bytes, &live_);
    // This pointer addresses the inner value but shares ownership of the Held, so dropping the
    // last Val runs ~Held and returns the bytes.
    std::shared_ptr<const Value> value(held, &held->value());
    // Braced initializers are evaluated from left to right, so get() reads the pointer before the
    // move empties it.
    return Val{value.get(), iface, byte, std::move(value)};
  }

  // ---- variables ----
  void Push(std::string_view name, Val v) { vars_.push_back({name, v}); }
  size_t Mark() const { return vars_.size(); }
  // Dropping the entries also releases the temporary values that only these variables held.
  void Pop(size_t mark) { vars_.resize(mark); }
  void SetVar(std::string_view name, Val v) {
    // Searches from the innermost variable outwards, so a shadowing one wins, and stops at
    // var_base_, below which lie the caller's variables. With 3 entries and a base of 1 it visits
    // 2 and then 1; testing before the decrement keeps the unsigned index from wrapping.
    for (size_t i = vars_.size(); i-- > var_base_;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }
  Val VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > var_base_;)
      if (vars_[i].first == name) return vars_[i].second;
    Errorf("undefined variable: " + std::string(name));
  }

  // ---- walking ----
  // Every block (if, with, range) and template call being executed counts towards
  // kMaxExecDepth, so that no template exhausts the native stack.
  class Nested {
   public:
    explicit Nested(State* s) : s_(s) {
      // Checked before the increment: when a constructor throws, its destructor does not run, so a
      // count already raised would never be lowered.
      if (s_->depth_ >= kMaxExecDepth)
        s_->Errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
      ++s_->depth_;
    }
    ~Nested() { --s_->depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    State* s_;
  };

  // Runs one node with the given dot, which is passed by value so that a with or range can change
  // it for its body alone. Each call costs a step, which also stops loops that print nothing.
  Flow Walk(Val dot, const Node* node) {
    At(node);
    Step();
    switch (node->type) {
      case NodeType::kAction: {
        auto* a = static_cast<const detail::ActionNode*>(node);
        Val val = EvalPipeline(dot, a->pipe.get());
        // A pipeline that declares or assigns variables prints nothing.
        if (a->pipe->decl.empty()) {
          PrintValue(node, val);
          CheckOutput();
        }
        return Flow::kNormal;
      }
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kComment: return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith: {
        Nested nested(this);
        return WalkIfOrWith(dot, static_cast<const detail::BranchNode*>(node));
      }
      case NodeType::kList:
        for (const auto& n : static_cast<const detail::ListNode*>(node)->nodes) {
          // Anything but kNormal skips the rest of the list and is handed to the enclosing
          // statement.
          Flow f = Walk(dot, n.get());
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange: {
        Nested nested(this);
        return WalkRange(dot, static_cast<const detail::BranchNode*>(node));
      }
      case NodeType::kTemplate:
        // The called template gives no flow back, so a break or continue cannot cross a template
        // call.
        WalkTemplate(dot, static_cast<const detail::TemplateNode*>(node));
        return Flow::kNormal;
      case NodeType::kText:
        *out_ += static_cast<const detail::TextNode*>(node)->text;
        // Checked after the append, so the output may run past the limit by this one piece before
        // the execution fails.
        CheckOutput();
        return Flow::kNormal;
      default: Errorf("unknown node: " + node->String());
    }
  }

  Flow WalkIfOrWith(Val dot, const detail::BranchNode* b) {
    // Marked before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone after the statement.
    size_t mark = Mark();
    Val val = EvalPipeline(dot, b->pipe.get());
    Flow f = Flow::kNormal;
    if (Truth(val)) {
      // Only with changes dot. The else branch keeps the outer dot for both statements.
      f = Walk(b->type == NodeType::kWith ? val : dot, b->list.get());
    } else if (b->else_list) {
      f = Walk(dot, b->else_list.get());
    }
    Pop(mark);
    return f;
  }

  // A break in the else list ends only this range (as in Go); a continue reaches the outer one.
  Flow WalkRange(Val dot, const detail::BranchNode* r) {
    At(r);
    size_t outer = Mark();
    // This local copy keeps a temporary list or map alive for the whole loop, as the items point
    // into it.
    Val val = II(EvalPipeline(dot, r->pipe.get()));
    // Taken after the pipeline has pushed its declared variables. Going back to mark after each
    // round drops what the body declared but keeps the loop variables; going back to outer at the
    // end drops those as well.
    size_t mark = Mark();
    size_t ndecl = r->pipe->decl.size();
    bool iterated = false;
    // Runs the body once with the item as dot and returns false when the loop has to stop. A
    // continue has already cut the body short, so it counts as a normal end.
    auto one = [&](Val index, Val elem) -> bool {
      Step();
      if (ndecl > 0) vars_[vars_.size() - 1].second = elem;
      if (ndecl > 1) vars_[vars_.size() - 2].second = index;
      Flow f = Walk(elem, r->list.get());
      Pop(mark);
      return f != Flow::kBreak;
    };
    // A missing value or a nil interface is not an error: the loop is skipped and the else list
    // runs, as for an empty list.
    if (val.valid()) {
      const Value& v = *val.v;
      if (v.IsList()) {
        const auto& list = v.AsList();
        // Decided by the size and not by the rounds completed, so a break in the first round does
        // not bring in the else list.
        iterated = !list.empty();
        for (size_t i = 0; i < list.size(); ++i) {
          // The index becomes a value only when two variables are declared; otherwise each round
          // would pay for one that nobody reads.
          Val idx = ndecl > 1 ? Temp(Value(static_cast<int64_t>(i))) : Val{};
          if (!one(idx, val.Member(&list[i], true))) break;
        }
      } else if (v.IsMap()) {
        const auto& map = v.AsMap();
        iterated = !map.empty();
        for (const auto& [k, e] : map) {
          Val key = ndecl > 1 ? Temp(Value(k)) : Val{};
          if (!one(key, val.Member(&e, true))) break;
        }
      } else {
        Errorf("range can't iterate over " + FormatV(val));
      }
    }
    Flow f = Flow::kNormal;
    if (!iterated && r->else_list) f = Walk(dot, r->else_list.get());
    Pop(outer);
    return f == Flow::kContinue ? f : Flow::kNormal;
  }

  // Order matters here. The argument is evaluated while the caller's variables are still in reach;
  // only then do the name, tree and variable base change to those of the called template.
  void WalkTemplate(Val dot, const detail::TemplateNode* t) {
    At(t);
    auto it = common_.templates.find(t->name);
    if (it == common_.templates.end())
      Errorf("template " + strconv::Quote(t->name) + " not defined");
    Nested nested(this);
    dot = EvalPipeline(dot, t->pipe.get());
    const std::string* saved_name = name_;
    const detail::Tree* saved_tree = tree_;
    size_t saved_base = var_base_;
    size_t mark = Mark();
    // The name and tree change together, because Errorf takes the source text and parse name from
    // tree_ and prints name_ beside them.
    name_ = &it->first;
    tree_ = it->second.get();
    // Raising the base hides the caller's variables. The called template sees only its own "$",
    // which is the argument, and what it declares itself.
    var_base_ = vars_.size();
    Push("$", dot);
    Walk(dot, tree_->root.get());
    // Reached only on a normal return. A failure leaves these fields as they are, since the
    // execution is over then.
    Pop(mark);
    var_base_ = saved_base;
    tree_ = saved_tree;
    name_ = saved_name;
  }

  // The output limit bounds what an execution writes and every text a function returns.
  std::string OverLimit() const {
    return "output exceeds the limit of " + std::to_string(common_.max_output) + " bytes";
  }
  // Throws a CallError, so the message names the function whose result was too long; CheckOutput
  // reports the node being printed instead.
  void CheckResult(size_t bytes) {
    if (common_.max_output == 0 || bytes <= common_.max_output) return;
    over_limit_ = true;
    throw CallError{OverLimit()};
  }
  void CheckOutput() {
    if (common_.max_output == 0 || out_->size() - out_start_ <= common_.max_output) return;
    over_limit_ = true;
    Errorf(OverLimit());
  }
  // How far a value may still be formatted into the output or into a function's result before
  // the limit is passed: formatting stops there, so a large tree is never printed in full only
  // to be refused afterwards.
  size_t OutputRoom() const {
    if (common_.max_output == 0) return SIZE_MAX;
    const size_t written = out_->size() - out_start_;
    // With a limit of 100 and 60 bytes written, 40 remain. The first branch gives 0 once the limit
    // is reached, where the subtraction could wrap.
    return written >= common_.max_output ? 0 : common_.max_output - written;
  }
  // A result gets the full limit whatever has been written so far, since it may be measured or
  // compared and never printed.
  size_t ResultRoom() const { return common_.max_output == 0 ? SIZE_MAX : common_.max_output; }

  // Every node walked, range iteration and command evaluated is one step.
  void Step() { Steps(1); }
  void Steps(size_t n) {
    // Without a limit nothing is counted, so steps() then stays 0.
    if (common_.max_steps == 0) return;
    steps_ += n;
    // A limit of 100 allows exactly 100 steps; the next one fails.
    if (steps_ <= common_.max_steps) return;
    over_limit_ = true;
    Errorf("execution exceeds the limit of " + std::to_string(common_.max_steps) + " steps");
  }

  // Missing and null values print nothing when HTML escaping is on, and a visible placeholder when
  // it is off. Callers follow this with CheckOutput, because strings are appended whole.
  void PrintValue(const Node* n, const Val& v) {
    At(n);
    if (common_.escape_html) {
      if (!v.valid() || v.v->IsNull()) return;
      if (v.v->IsString()) {
        HTMLEscapeInto(*out_, v.v->AsString(), true);
        return;
      }
      std::string s;
      // The bound applies to the text before escaping, which can still grow when written;
      // CheckOutput catches that afterwards.
      AppendFormatted(s, *v.v, OutputRoom());
      HTMLEscapeInto(*out_, s, true);
      return;
    }
    if (!v.valid()) {
      *out_ += "<no value>";
      return;
    }
    if (v.v->IsNull()) {
      *out_ += "<nil>";
      return;
    }
    AppendFormatted(*out_, *v.v, OutputRoom());
  }

  // ---- evaluation ----
  Val EvalPipeline(Val dot, const detail::PipeNode* pipe) {
    // A template call may come without an argument; dot is then invalid inside the called
    // template.
    if (pipe == nullptr) return Val{};
    At(pipe);
    Val value = kMissing;
    for (const auto& cmd : pipe->cmds) {
      value = EvalCommand(dot, cmd.get(), value);
      // Unwrapping here turns a nil interface into an invalid value, so the next command and the
      // variables see a missing value and not a wrapped null.
      if (value.iface) value = II(value);
    }
    for (const auto& var : pipe->decl) {
      // An assignment needs a variable that is already in reach and fails otherwise, while a
      // declaration always adds an entry and may shadow an older one.
      if (pipe->is_assign)
        SetVar(var->ident[0], value);
      else
        Push(var->ident[0], value);
    }
    return value;
  }

  void NotAFunction(std::span<const detail::NodePtr> args, const Val& final) {
    // Here args still includes the command word itself, so one entry means no arguments. A value
    // piped in counts as an argument too: {{"x" | "y"}} fails at "y".
    if (args.size() > 1 || !final.missing_final())
      Errorf("can't give argument to non-function " + args[0]->String());
  }

  // Chooses by the first word of the command. The first switch holds the forms that deal with
  // arguments or position in their own way; the second holds plain values, which accept no
  // arguments.
  Val EvalCommand(Val dot, const detail::CommandNode* cmd, Val final) {
    Step();
    const Node* first = cmd->args[0].get();
    std::span<const detail::NodePtr> args(cmd->args);
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const detail::FieldNode*>(first), args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const detail::ChainNode*>(first), args, final);
      case NodeType::kIdentifier:
        // Functions get their arguments without the leading name, whereas fields, chains and
        // variables get the full span and therefore test for more than one entry.
        return EvalFunction(dot, static_cast<const detail::IdentifierNode*>(first), cmd,
                            args.subspan(1), final);
      case NodeType::kPipe:
        NotAFunction(args, final);
        return EvalPipeline(dot, static_cast<const detail::PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const detail::VariableNode*>(first), args, final);
      default: break;
    }
    At(first);
    NotAFunction(args, final);
    switch (first->type) {
      case NodeType::kBool:
        // Constants are pointed to inside the parse tree, so using one makes no temporary and
        // costs no memory, however often a loop runs it.
        return Val{&static_cast<const detail::BoolNode*>(first)->constant, false};
      case NodeType::kDot: return dot;
      case NodeType::kNil: Errorf("nil is not a command");
      case NodeType::kNumber: return IdealConstant(static_cast<const detail::NumberNode*>(first));
      case NodeType::kString:
        return Val{&static_cast<const detail::StringNode*>(first)->constant, false};
      default: Errorf("can't evaluate command " + strconv::Quote(first->String()));
    }
  }

  Val IdealConstant(const detail::NumberNode* n) {
    At(n);
    if (n->is_complex) Errorf("complex constant " + n->text + " is not supported");
    // A constant prepared by the parser is used directly. Without one, a number that is valid only
    // as an unsigned integer is reported as too large.
    if (!n->constant.IsNull()) return Val{&n->constant, false};
    if (n->is_uint) Errorf(n->text + " overflows int");
    return Val{};
  }

  Val EvalFieldNode(Val dot, const detail::FieldNode* f, std::span<const detail::NodePtr> args,
                    Val final) {
    At(f);
    return EvalFieldChain(dot, dot, f, f->ident, args, final);
  }

  Val EvalChainNode(Val dot, const detail::ChainNode* c, std::span<const detail::NodePtr> args,
                    Val final) {
    At(c);
    if (c->node->type == NodeType::kNil)
      Errorf("indirection through explicit nil in " + c->String());
    // Only a parenthesised pipeline or a function name may stand before the fields; EvalArgUntyped
    // refuses anything else.
    Val pipe = EvalArgUntyped(dot, c->node.get());
    return EvalFieldChain(dot, pipe, c, c->field, args, final);
  }

  Val EvalVariableNode(Val dot, const detail::VariableNode* v,
                       std::span<const detail::NodePtr> args, Val final) {
    At(v);
    // The first entry of ident is the variable and the rest are fields: $x.a.b looks up $x and
    // then follows a and b.
    Val value = VarValue(v->ident[0]);
    if (v->ident.size() == 1) {
      if (args.size() > 1 || !final.missing_final())
        Errorf("can't give argument to non-function " + v->String());
      return value;
    }
    return EvalFieldChain(dot, value, v, std::span<const std::string>(v->ident).subspan(1), args,
                          final);
  }

  // Follows the names from left to right, each result being the receiver of the next. Arguments
  // belong to the last name only, so the earlier ones get none. The list of names must not be
  // empty, as the last one is taken without a check.
  Val EvalFieldChain(Val dot, Val receiver, const Node* node, std::span<const std::string> ident,
                     std::span<const detail::NodePtr> args, Val final) {
    size_t n = ident.size();
    for (size_t i = 0; i + 1 < n; ++i)
      receiver = EvalField(dot, ident[i], node, {}, kMissing, receiver);
    return EvalField(dot, ident[n - 1], node, args, final, receiver);
  }

  // Only maps have fields. With the default mode, .a.b for an absent a gives a missing value twice
  // and no error. With kZero, a gives a nil interface, and asking it for b fails with "nil pointer
  // evaluating interface {}.b".
  Val EvalField(Val, const std::string& name, const Node*, std::span<const detail::NodePtr> args,
                Val final, Val receiver) {
    if (!receiver.valid()) {
      if (common_.missing_key == MissingKey::kError)
        Errorf("nil data; no entry for key " + strconv::Quote(name));
      return Val{};
    }
    // Has to follow the validity test above, since TypeOf dereferences the value.
    std::string_view typ = TypeOf(receiver);
    if (receiver.is_nil_iface()) Errorf("nil pointer evaluating " + std::string(typ) + "." + name);
    bool has_args = args.size() > 1 || !final.missing_final();
    if (receiver.v->IsMap()) {
      // Members of a map are plain data and cannot be called, so any argument, even a piped one,
      // is an error.
      if (has_args) Errorf(name + " is not a method but has arguments");
      const Value* r = receiver.v->Find(name);
      if (r != nullptr) return receiver.Member(r, true);
      switch (common_.missing_key) {
        case MissingKey::kDefault: return Val{};
        case MissingKey::kZero: return Val{&value::Null(), true};
        case MissingKey::kError: Errorf("map has no entry for key " + strconv::Quote(name));
      }
    }
    Errorf("can't evaluate field " + name + " in type " + std::string(typ));
  }

  Val EvalFunction(Val dot, const detail::IdentifierNode* node, const Node* cmd,
                   std::span<const detail::NodePtr> args, Val final) {
    At(node);
    const std::string& name = node->ident;
    auto it = common_.funcs.find(name);
    // User functions are looked up first, so one with the name of a builtin replaces it.
    if (it != common_.funcs.end()) {
      auto [sit, fresh] = signatures_.try_emplace(&it->second);
      // The reference stays good while nested calls add further entries, because a std::map does
      // not move its elements. A vector in its place would leave sig dangling.
      Signature& sig = sit->second;
      if (fresh) {
        for (ParamType p : it->second.params) sig.params.push_back(FromParam(p));
        // A variadic function that lists no parameters is treated as taking none, since EvalCall
        // needs a last parameter type to work with.
        sig.variadic = it->second.variadic && !sig.params.empty();
      }
      return EvalCall(dot, sig, Builtin::kNone, &it->second, cmd, name, args, final);
    }
    if (node->builtin == Builtin::kNone)
      Errorf(strconv::Quote(name) + " is not a defined function");
    return EvalCall(dot, BuiltinSignature(node->builtin), node->builtin, nullptr, cmd, name, args,
                    final);
  }

  // Checks the count, evaluates and checks each argument, then makes the call. A piped value
  // counts as one more argument and goes last: .x | printf "%d %d" 1 has two written arguments and
  // three in all.
  Val EvalCall(Val dot, const Signature& sig, Builtin builtin, const Func* fn, const Node* node,
               const std::string& name, std::span<const detail::NodePtr> args, Val final) {
    size_t num_in = args.size() + (final.missing_final() ? 0 : 1);
    size_t num_fixed = args.size();
    if (sig.variadic) {
      num_fixed = sig.params.size() - 1;
      if (num_in < num_fixed)
        Errorf("wrong number of args for " + name + ": want at least " +
               std::to_string(sig.params.size() - 1) + " got " + std::to_string(args.size()));
    } else if (num_in != sig.params.size()) {
      Errorf("wrong number of args for " + name + ": want " + std::to_string(sig.params.size()) +
             " got " + std::to_string(num_in));
    }
    // Handled apart because the arguments must be evaluated one at a time: once one decides the
    // result, the later ones are not run and cannot fail. The deciding argument itself is
    // returned, not a bool: or 0 5 gives 5 and and 0 5 gives 0.
    if (builtin == Builtin::kAnd || builtin == Builtin::kOr) {
      bool is_or = builtin == Builtin::kOr;
      Val v;
      for (const auto& arg : args) {
        v = EvalArg(dot, GoType::kReflect, arg.get());
        if (Truth(v) == is_or) return v;
      }
      // Reached only when no written argument decided, so the piped value becomes the result.
      if (!final.missing_final()) v = ValidateType(final, GoType::kReflect);
      return v;
    }
    std::vector<Val> argv(num_in);
    size_t i = 0;
    // The second test matters when the piped value fills the last fixed parameter, leaving fewer
    // written arguments than fixed ones.
    for (; i < num_fixed && i < args.size(); ++i)
      argv[i] = EvalArg(dot, sig.params[i], args[i].get());
    if (sig.variadic) {
      for (; i < args.size(); ++i) argv[i] = EvalArg(dot, sig.params.back(), args[i].get());
    }
    if (!final.missing_final()) {
      GoType t = sig.params.back();
      // A piped value may land on a fixed parameter. In "%d" | printf it is the only argument, 0 <
      // 1 holds and it is checked as the string format. In 5 | printf "%d" it is the second, 1 < 1
      // fails and the type of the extra arguments applies.
      if (sig.variadic && num_in - 1 < num_fixed) t = sig.params[num_in - 1];
      argv[i] = ValidateType(final, t);
    }
    At(node);  // a bound passed while the call makes its result is the call's
    // Only CallError is caught, to gain the function's name and a position. An ExecError, such as
    // the memory limit raised in Temp, already has both parts it needs and passes through.
    try {
      Val result = fn != nullptr ? CallUser(*fn, argv) : CallBuiltin(builtin, argv);
      if (result.valid() && result.v->IsString()) CheckResult(result.v->AsString().size());
      return result;
    } catch (const CallError& e) {
      At(node);
      Errorf("error calling " + name + ": " + e.message);
    }
  }

  // A missing argument reaches the function as a null value, so it cannot tell the two apart, and
  // a byte of a string arrives as an ordinary integer.
  Val CallUser(const Func& fn, std::span<const Val> argv) {
    std::vector<Value> args;
    args.reserve(argv.size());
    for (const Val& a : argv) args.push_back(a.valid() ? *a.v : Value());
    if (!fn.fn) throw CallError{"function is not set"};
    Result<Value> r = fn.fn(args);
    if (!r) throw CallError{r.error().Text()};
    // Read before the move empties the result. A null result is marked as an interface, so the end
    // of the pipeline command turns it into a missing value.
    bool nil = r->IsNull();
    return Temp(std::move(*r), nil);
  }

  Val CanBeNilZero(GoType t) {
    switch (t) {
      case GoType::kAny: return Val{&value::Null(), true};
      case GoType::kReflect: return Val{};
      case GoType::kStringList: return Temp(Value(value::List{}));
      default: return Val{};
    }
  }
  static bool CanBeNil(GoType t) {
    return t == GoType::kAny || t == GoType::kReflect || t == GoType::kStringList;
  }

  static bool Assignable(const Value& v, GoType t) {
    switch (t) {
      case GoType::kString: return v.IsString();
      case GoType::kInt: return v.IsInt();
      case GoType::kFloat64: return v.IsDouble();
      case GoType::kBool: return v.IsBool();
      default: return false;
    }
  }

  // Checks a computed value against a parameter type without converting it: an integer from the
  // data is refused for a float64 parameter.
  Val ValidateType(Val value, GoType typ) {
    if (!value.valid()) {
      if (CanBeNil(typ)) return CanBeNilZero(typ);
      Errorf("invalid value; expected " + std::string(GoTypeName(typ)));
    }
    // These types take anything, and the interface flag is left on so that the function can tell a
    // nil interface from a missing value.
    if (typ == GoType::kReflect || typ == GoType::kAny) return value;
    if (value.iface) {
      if (value.v->IsNull())
        Errorf("wrong type for value; expected " + std::string(GoTypeName(typ)) +
               "; got interface {}");
      // Unwrapped before the test, so the error below names the type inside and not interface {}.
      value.iface = false;
    }
    // A byte is stored as an integer but is its own type, so it does not pass for an int
    // parameter.
    if (!value.byte && Assignable(*value.v, typ)) return value;
    Errorf("wrong type for value; expected " + std::string(GoTypeName(typ)) + "; got " +
           std::string(TypeOf(value)));
  }

  // evalArg with no type (the receiver of a chain).
  Val EvalArgUntyped(Val dot, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kPipe: return EvalPipeline(dot, static_cast<const detail::PipeNode*>(n));
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const detail::IdentifierNode*>(n), n, {}, kMissing);
      default: Errorf("can't handle " + n->String() + " for arg of type <nil>");
    }
  }

  // Dot, fields, variables, pipelines and calls get their value now, so they are evaluated and
  // then checked by ValidateType. Literals are matched against the parameter type in the second
  // switch.
  Val EvalArg(Val dot, GoType typ, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot: return ValidateType(dot, typ);
      case NodeType::kNil:
        if (CanBeNil(typ)) return CanBeNilZero(typ);
        Errorf("cannot assign nil to " + std::string(GoTypeName(typ)));
      case NodeType::kField: {
        return ValidateType(
            EvalFieldNode(dot, static_cast<const detail::FieldNode*>(n), {}, kMissing), typ);
      }
      case NodeType::kVariable:
        return ValidateType(
            EvalVariableNode(dot, static_cast<const detail::VariableNode*>(n), {}, kMissing), typ);
      case NodeType::kPipe:
        return ValidateType(EvalPipeline(dot, static_cast<const detail::PipeNode*>(n)), typ);
      case NodeType::kIdentifier:
        return ValidateType(
            EvalFunction(dot, static_cast<const detail::IdentifierNode*>(n), n, {}, kMissing), typ);
      case NodeType::kChain:
        return ValidateType(
            EvalChainNode(dot, static_cast<const detail::ChainNode*>(n), {}, kMissing), typ);
      default: break;
    }
    switch (typ) {
      case GoType::kBool:
        At(n);
        if (n->type == NodeType::kBool)
          return Val{&static_cast<const detail::BoolNode*>(n)->constant, false};
        Errorf("expected bool; found " + n->String());
      case GoType::kFloat64: {
        At(n);
        auto* num =
            n->type == NodeType::kNumber ? static_cast<const detail::NumberNode*>(n) : nullptr;
        // Taken from the float form of the literal and not from its ready constant, which may have
        // another kind.
        if (num != nullptr && num->is_float) return Temp(Value(num->float64));
        Errorf("expected float; found " + n->String());
      }
      case GoType::kInt: {
        At(n);
        auto* num =
            n->type == NodeType::kNumber ? static_cast<const detail::NumberNode*>(n) : nullptr;
        if (num != nullptr && num->is_int) {
          // The ready constant is reused when it is an integer; otherwise the integer form of the
          // literal is made into a value.
          if (num->constant.IsInt()) return Val{&num->constant, false};
          return Temp(Value(num->int64));
        }
        Errorf("expected integer; found " + n->String());
      }
      case GoType::kAny:
      case GoType::kReflect: return EvalEmptyInterface(dot, n);
      case GoType::kString:
        At(n);
        if (n->type == NodeType::kString)
          return Val{&static_cast<const detail::StringNode*>(n)->constant, false};
        Errorf("expected string; found " + n->String());
      case GoType::kStringList: break;
    }
    Errorf("can't handle " + n->String() + " for arg of type " + std::string(GoTypeName(typ)));
  }

  Val EvalEmptyInterface(Val, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kBool: return Val{&static_cast<const detail::BoolNode*>(n)->constant, false};
      case NodeType::kNumber: return IdealConstant(static_cast<const detail::NumberNode*>(n));
      case NodeType::kString:
        return Val{&static_cast<const detail::StringNode*>(n)->constant, false};
      case NodeType::kNil: Errorf("evalEmptyInterface: nil (can't happen)");
      default: Errorf("can't handle assignment of " + n->String() + " to empty interface argument");
    }
  }

  // ---- built-in functions ----
  Val Bool(bool b) { return Val{b ? &kTrue : &kFalse, false}; }

  std::string EvalArgsText(std::span<const Val> args) {
    // A single string is used as it stands, without a pass through the formatter and its bound.
    if (args.size() == 1 && args[0].valid() && args[0].v->IsString()) return args[0].v->AsString();
    std::vector<gofmt::Arg> fa;
    fa.reserve(args.size());
    static constexpr std::string_view kNoValue = "<no value>";
    for (const Val& a : args) {
      if (!a.valid() || a.v->IsNull())
        fa.emplace_back(kNoValue);
      else
        fa.emplace_back(*a.v);
    }
    return gofmt::SprintArgsBounded(fa, ResultRoom());
  }

  // Relies on EvalCall for the argument count and types, so argv[0] and argv[1] are read without
  // checks. Errors are thrown as CallError, for EvalCall to complete.
  Val CallBuiltin(Builtin b, std::span<const Val> argv) {
    switch (b) {
      case Builtin::kNot: return Bool(!Truth(argv[0]));
      case Builtin::kEq: return Bool(Equal(argv[0], argv.subspan(1)));
      case Builtin::kNe: return Bool(!Equal(argv[0], argv.subspan(1)));
      case Builtin::kLt: return Bool(Less(argv[0], argv[1]));
      // Less runs first and rejects types without an order, so le true true is an error even
      // though the two are equal.
      case Builtin::kLe: return Bool(Less(argv[0], argv[1]) || Equal(argv[0], argv.subspan(1)));
      case Builtin::kGt: return Bool(!(Less(argv[0], argv[1]) || Equal(argv[0], argv.subspan(1))));
      case Builtin::kGe: return Bool(!Less(argv[0], argv[1]));
      case Builtin::kLen: {
        const Val& item = argv[0];
        if (item.is_nil_iface()) throw CallError{"len of nil pointer"};
        if (!item.valid()) throw CallError{"reflect: call of reflect.Value.Type on zero Value"};
        const Value& v = *item.v;
        if (!item.byte && (v.IsString() || v.IsList() || v.IsMap()))
          return Temp(Value(static_cast<int64_t>(v.size())));
        // The interface flag is left out here so that the message names the actual type.
        throw CallError{"len of type " + std::string(TypeOf(Val{item.v, false, item.byte}))};
      }
      case Builtin::kIndex: return Index(argv[0], argv.subspan(1));
      case Builtin::kSlice: return Slice(argv[0], argv.subspan(1));
      // No value here is a function, so both paths end in an error; a nil argument only gets a
      // different message.
      case Builtin::kCall: {
        Val fnv = II(argv[0]);
        if (!fnv.valid()) throw CallError{"call of nil"};
        throw CallError{"non-function of type " + std::string(TypeOf(fnv))};
      }
      case Builtin::kHtml: return Temp(Value(HTMLEscapeString(EvalArgsText(argv))));
      case Builtin::kJs: return Temp(Value(JSEscapeString(EvalArgsText(argv))));
      case Builtin::kUrlquery: return Temp(Value(URLQueryEscape(EvalArgsText(argv))));
      case Builtin::kPrint:
      case Builtin::kPrintln:
      case Builtin::kPrintf: {
        std::vector<gofmt::Arg> fa;
        // The format is argv[0], which the signature has already checked to be a string; the
        // arguments for it start at 1.
        size_t start = b == Builtin::kPrintf ? 1 : 0;
        fa.reserve(argv.size());
        for (size_t i = start; i < argv.size(); ++i) fa.push_back(FmtArg(argv[i]));
        std::string s;
        if (b == Builtin::kPrint)
          s = gofmt::SprintArgsBounded(fa, ResultRoom());
        else if (b == Builtin::kPrintln)
          s = gofmt::SprintlnArgsBounded(fa, ResultRoom());
        else
          s = gofmt::SprintfArgsBounded(argv[0].v->AsString(), fa, ResultRoom());
        return Temp(Value(std::move(s)));
      }
      default: throw CallError{"unknown built-in function"};
    }
  }

  // Applies the indexes one after another, each to the result of the last: index .m "a" 0 takes
  // entry "a" of the map and then its first item.
  Val Index(Val item, std::span<const Val> indexes) {
    item = II(item);
    if (!item.valid()) throw CallError{"index of untyped nil"};
    for (Val index : indexes) {
      index = II(index);
      // An absent map key gives a nil interface, which is a fine last result but cannot be indexed
      // further: index .m "x" 0 fails here when "x" is absent.
      if (item.is_nil_iface()) throw CallError{"index of nil pointer"};
      item.iface = false;
      // This refers into what item holds at the moment. Once item is replaced below, the old value
      // may be freed, so it must not be read after that.
      const Value& v = *item.v;
      if (item.byte) throw CallError{"can't index item of type uint8"};
      if (v.IsList() || v.IsString()) {
        int64_t x = IndexArg(index, v.size());
        // IndexArg accepts the length itself, which is one past the last element, so it is refused
        // here.
        if (static_cast<size_t>(x) == v.size())
          throw CallError{v.IsList() ? "reflect: slice index out of range"
                                     : "reflect: string index out of range"};
        if (v.IsList()) {
          item = item.Member(&v.AsList()[static_cast<size_t>(x)], true);
        } else {
          // Gives the byte as a number, not a one-character string: index "abc" 1 is 98. The
          // unsigned cast keeps bytes from 0x80 up positive, so 0xE9 gives 233 and not -23.
          item = Temp(Value(static_cast<int64_t>(
                          static_cast<unsigned char>(v.AsString()[static_cast<size_t>(x)]))),
                      false, true);
        }
      } else if (v.IsMap()) {
        if (!index.valid()) throw CallError{"value is nil; should be of type string"};
        if (!index.v->IsString())
          throw CallError{"value has type " + std::string(TypeOf(index)) + "; should be string"};
        const Value* e = v.Find(index.v->AsString());
        item = e != nullptr ? item.Member(e, true) : Val{&value::Null(), true};
      } else {
        throw CallError{"can't index item of type " + std::string(v.TypeName())};
      }
    }
    return item;
  }

  // Strings are cut by bytes and lists by items, with the end left out: slice "abcdef" 1 3 is
  // "bc". Absent indexes default to the start and the full length.
  Val Slice(Val item, std::span<const Val> indexes) {
    item = II(item);
    if (!item.valid()) throw CallError{"slice of untyped nil"};
    if (indexes.size() > 3)
      throw CallError{"too many slice indexes: " + std::to_string(indexes.size())};
    const Value& v = *item.v;
    if (item.byte) throw CallError{"can't slice item of type uint8"};
    if (v.IsString()) {
      if (indexes.size() == 3) throw CallError{"cannot 3-index slice a string"};
    } else if (!v.IsList()) {
      throw CallError{"can't slice item of type " + std::string(v.TypeName())};
    }
    size_t cap = v.size();
    int64_t idx[3] = {0, static_cast<int64_t>(v.size()), 0};
    // Unlike in Index, the indexes are not unwrapped, so slice .list .n is refused as interface {}
    // while slice .list (.n) works, the inner pipeline having unwrapped the number.
    for (size_t i = 0; i < indexes.size(); ++i) idx[i] = IndexArg(indexes[i], cap);
    if (idx[0] > idx[1])
      throw CallError{"invalid slice index: " + std::to_string(idx[0]) + " > " +
                      std::to_string(idx[1])};
    // The third index is only checked for range and order; it does not change the result.
    if (indexes.size() == 3 && idx[1] > idx[2])
      throw CallError{"invalid slice index: " + std::to_string(idx[1]) + " > " +
                      std::to_string(idx[2])};
    if (v.IsString())
      return Temp(Value(
          v.AsString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]))));
    const auto& l = v.AsList();
    // Builds a new list from the chosen items, which Temp then charges by their number.
    return Temp(Value(value::List(l.begin() + idx[0], l.begin() + idx[1])));
  }

  static const Value kTrue;
  static const Value kFalse;

  const detail::Common& common_;
  std::string* out_;
  size_t out_start_;  // what out held before this execution
  bool over_limit_ = false;
  size_t steps_ = 0;
  size_t live_ = 0;  // bytes of the values made here and still held (before vars_: see Held)
  // The template being executed. It changes along with tree_ on each template call.
  const std::string* name_ = nullptr;
  const detail::Tree* tree_ = nullptr;
  // The node last passed to At, which is where the next error is reported.
  const Node* node_ = nullptr;
  // A stack with the innermost variable last; blocks note its size on entry and cut it back when
  // they end.
  std::vector<std::pair<std::string_view, Val>> vars_;
  // Index of the first variable the current template may see; entries below it belong to its
  // callers.
  size_t var_base_ = 0;
  int depth_ = 0;
  std::map<const Func*, Signature> signatures_;  // user functions' parameter types, per run
};

const Value State::kTrue{true};
const Value State::kFalse{false};

}  // namespace

// ---- escapers ----

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  HTMLEscapeInto(out, s, false);
  return out;
}

std::string JSEscapeString(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    size_t w = 1;
    char32_t r = strconv::DecodeRune(s.substr(i), &w);
    if (strconv::IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      char buf[16];
      // Four digits is a minimum, so a rune above U+FFFF gets five or six; eight characters and
      // the terminator still fit the buffer.
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    // The loop adds one itself, so only the remaining bytes are skipped: for a two-byte character
    // i moves by 1 here and by 1 there.
    i += w - 1;
  }
  return out;
}

// Escapes each byte on its own, so a character outside ASCII gives several escapes: "a b&é" in
// UTF-8 becomes a+b%26%C3%A9.
std::string URLQueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- Template ----

Template::Template(std::string name)
    : common_(std::make_shared<detail::Common>()), name_(std::move(name)) {}

// Templates made from the same common share their functions, options, limits and parsed trees;
// only the name and the delimiters are their own.
Template::Template(std::shared_ptr<detail::Common> common, std::string name)
    : common_(std::move(common)), name_(std::move(name)) {}

// Registers nothing yet: the new template has no tree until a text is parsed under its name. What
// it parses later becomes visible to this template as well.
Template Template::New(std::string name) const {
  Template t(common_, std::move(name));
  t.left_delim_ = left_delim_;
  t.right_delim_ = right_delim_;
  return t;
}

// A name already present is overwritten, for all templates that share the table. Execution looks
// functions up by name again, so a replacement also takes effect in templates parsed earlier.
Template& Template::Funcs(const FuncMap& funcs) {
  for (const auto& [k, v] : funcs) common_->funcs[k] = v;
  return *this;
}

// Affects only texts parsed after this call, by this template or by ones that New makes from it
// later.
Template& Template::Delims(std::string left, std::string right) {
  left_delim_ = std::move(left);
  right_delim_ = std::move(right);
  return *this;
}

// An unknown option changes nothing and gives an error. "default" and "invalid" name the same
// mode.
Error Template::Option(std::string_view opt) {
  if (opt == "missingkey=default" || opt == "missingkey=invalid") {
    common_->missing_key = MissingKey::kDefault;
  } else if (opt == "missingkey=zero") {
    common_->missing_key = MissingKey::kZero;
  } else if (opt == "missingkey=error") {
    common_->missing_key = MissingKey::kError;
  } else {
    return Error::New(opt.empty() ? "empty option string"
                                  : "unrecognized option: " + std::string(opt));
  }
  return {};
}

Template& Template::SetMissingKey(MissingKey mode) {
  common_->missing_key = mode;
  return *this;
}

// Escapes the values printed by actions; the literal text of the template is written as it is.
Template& Template::SetEscapeHTML(bool on) {
  common_->escape_html = on;
  return *this;
}

// Zero means no limit, as for the step and memory limits below. All three apply to every template
// sharing this common, each execution counting from zero.
Template& Template::SetOutputLimit(size_t bytes) {
  common_->max_output = bytes;
  return *this;
}

Template& Template::SetStepLimit(size_t steps) {
  common_->max_steps = steps;
  return *this;
}

Template& Template::SetMemoryLimit(size_t bytes) {
  common_->max_memory = bytes;
  return *this;
}

Error Template::ParseInto(std::string_view text, bool own_body) {
  std::map<std::string, std::shared_ptr<detail::Tree>> trees;
  try {
    // The whole text is parsed before the shared table is touched, so a syntax error leaves the
    // earlier definitions as they were.
    trees = detail::ParseText(name_, text, left_delim_, right_delim_, common_->funcs);
  } catch (const detail::ParseError& e) {
    return Error::New(e.message);
  }
  for (auto& [name, tree] : trees) {
    auto it = common_->templates.find(name);
    // An empty body does not replace an existing definition: a text holding only define blocks
    // would otherwise wipe out the body parsed earlier under this template's own name. With
    // own_body set, that name is replaced even by an empty body.
    bool replace = it == common_->templates.end() || !detail::IsEmptyTree(tree->root.get()) ||
                   (own_body && name == name_);
    if (replace) common_->templates[name] = std::move(tree);
  }
  return {};
}

Error Template::Parse(std::string_view text) { return ParseInto(text, false); }

Error Template::ParseFile(const std::string& name, std::string_view text) {
  // Either way t shares common_, so the parsed trees outlive this local object.
  Template t = name == name_ ? *this : New(name);
  return t.ParseInto(text, true);
}

Error Template::Execute(std::string& out, const Value& data) const {
  return Execute(out, data, nullptr);
}

// Appends to out, and what was written before a failure stays there. The step count is stored on
// failure too. An exception of another type, such as one thrown by a user function, is not caught
// here.
Error Template::Execute(std::string& out, const Value& data, size_t* steps) const {
  auto it = common_->templates.find(name_);
  State st(*common_, &out);
  Error err;
  try {
    // A name without a tree is passed on as null, so that Run reports it in the same form as other
    // execution errors.
    st.Run(name_, it == common_->templates.end() ? nullptr : it->second.get(), data);
  } catch (const ExecError& e) {
    err = Error::New(e.message);
    if (st.over_limit()) err = err.WithKind(errors::kTooLarge);
  }
  if (steps != nullptr) *steps = st.steps();
  return err;
}

Result<std::string> Template::Render(const Value& data) const {
  std::string out;
  // On failure the partial output is dropped with the local string, unlike in Execute.
  if (Error e = Execute(out, data)) return Fail(e);
  return out;
}

Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  auto t = Lookup(name);
  if (!t) {
    return Error::New("template: no template " + strconv::Quote(name) +
                      " associated with template " + strconv::Quote(name_));
  }
  return t->Execute(out, data);
}

// The result shares everything with this template and takes over its delimiters, so it can be
// executed or used for further parsing.
std::optional<Template> Template::Lookup(std::string_view name) const {
  if (common_->templates.find(name) == common_->templates.end()) return std::nullopt;
  return New(std::string(name));
}

std::string Template::DefinedTemplates() const {
  std::string b;
  for (const auto& [name, tree] : common_->templates) {
    if (!tree || !tree->root) continue;
    // The list starts with a semicolon so that it can follow other text: ; defined templates are:
    // "a", "b". Without any parsed template the result is empty.
    b += b.empty() ? "; defined templates are: " : ", ";
    b += strconv::Quote(name);
  }
  return b;
}

}  // namespace tolvo::lib::gotemplate
