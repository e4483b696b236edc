/*
 * Builds errors as shared nodes linked by their causes, and turns them and their call stacks into
 * text. A factory fills a fresh node and hands it to an Error, which sees it as const from then
 * on; the With functions therefore copy the node instead of changing it. Queries walk from the
 * outermost node along the causes and do not enter the members of a list. Stacks are kept as bare
 * return addresses, and the costly symbol lookup waits until FormatStack prints them.
 */
#include "lib/errors/errors.h"
#include "lib/errors/fatal.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if TOLVO_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#include "lib/strconv/strconv.h"

namespace tolvo::lib::errors {

struct Error::Node {
  std::string message;
  // Copying a node copies only this shared pointer, so the copy and the original share the chain
  // below.
  Error cause;
  unsigned kinds = kNone;
  int err_no = 0;
  std::optional<int> code;
  std::vector<Error> members;
  // Set by List alone; tells a list with no members from a plain error with an empty message.
  bool is_list = false;
  std::vector<void*> stack;
  std::shared_ptr<const Detail> detail;
};

namespace {

// Returns addresses innermost first, at most 46 of them: the array takes 48 and two are dropped.
// Outer frames of a deeper stack are lost.
std::vector<void*> CaptureStack() {
  std::array<void*, 48> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // Drop the capture and the constructor frames.
  const int skip = n > 2 ? 2 : 0;
  return std::vector<void*>(frames.begin() + skip, frames.begin() + n);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that are not mangled C++, such as "main", fail to demangle and are returned as they are.
  // The name must not be null; the callers check that.
  if (status != 0 || d == nullptr) return name;
  std::string out = d;
  std::free(d);
  return out;
}

// One frame as it is printed: the function, and the source file and line below it when the
// executable carries them. Never an address: a frame the symbol tables do not name prints as
// the module it lies in, or "?".
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// What backtrace_symbols knows of a frame ("module(mangled+0x1f) [0xaddr]"), without offsets
// and addresses.
Frame FromSymbols(const char* symbol) {
  Frame f;
  if (symbol == nullptr) return f;
  const std::string s = symbol;
  const auto open = s.find('(');
  // The search starts at the parenthesis, so the pluses of "libstdc++.so.6(_Znwm+0x1c)" are not
  // taken for the offset.
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // "app(+0x12)" has its plus right after the parenthesis and so no function name; the frame then
  // becomes the module, "app".
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    f.function = Demangle(s.substr(open + 1, plus - open - 1).c_str());
  } else {
    const auto end = s.find_first_of("( [");
    f.file = s.substr(0, end);
  }
  return f;
}

#if TOLVO_HAVE_LIBBACKTRACE
backtrace_state* Symbolizer() {
  // Reads the executable's own debug information; created once, safe for several threads.
  static backtrace_state* state = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// The frames of one return address, innermost first (inlined calls give several).
std::vector<Frame> Symbolize(void* pc) {
  std::vector<Frame> out;
  backtrace_state* state = Symbolizer();
  if (state == nullptr) return out;
  // A return address points after the call: the call's own line is one byte before.
  const uintptr_t at = reinterpret_cast<uintptr_t>(pc) - 1;
  backtrace_pcinfo(
      state, at,
      [](void* data, uintptr_t, const char* file, int line, const char* function) {
        // Skipping an empty answer can leave out empty, which lets FormatStack fall back to
        // FromSymbols. Returning 0 asks the library for the next inlined frame.
        if (file == nullptr && function == nullptr) return 0;
        Frame f;
        if (function != nullptr) f.function = Demangle(function);
        if (file != nullptr) f.file = file;
        f.line = line;
        static_cast<std::vector<Frame>*>(data)->push_back(std::move(f));
        return 0;
      },
      [](void*, const char*, int) {}, &out);
  // The debug information names a function without its class and namespace ("TestBody",
  // "Run"); the symbol table has the whole name of the function the address lies in, the last
  // of the frames (the others were inlined into it).
  std::string name;
  backtrace_syminfo(
      state, at,
      [](void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
        if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
      },
      [](void*, const char*, int) {}, &name);
  if (!name.empty()) {
    // Without debug information the symbol name still gives one frame, with no file or line.
    if (out.empty()) out.push_back(Frame{});
    out.back().function = Demangle(name.c_str());
  }
  return out;
}
#endif

// Begins each frame with a newline, so the result can follow a message or "call stack:" directly:
// "\nRun\n\tmain.cpp:42". An empty stack adds nothing.
std::string FormatStack(const std::vector<void*>& stack) {
  if (stack.empty()) return {};
  std::string out;
  char** symbols = ::backtrace_symbols(stack.data(), static_cast<int>(stack.size()));
  for (size_t i = 0; i < stack.size(); ++i) {
    std::vector<Frame> frames;
#if TOLVO_HAVE_LIBBACKTRACE
    frames = Symbolize(stack[i]);
#endif
    if (frames.empty()) frames.push_back(FromSymbols(symbols != nullptr ? symbols[i] : nullptr));
    for (const Frame& f : frames) {
      out += "\n";
      if (!f.function.empty()) {
        out += f.function;
        if (!f.file.empty())
          out += "\n\t" + f.file + (f.line > 0 ? ":" + std::to_string(f.line) : "");
      } else {
        out += f.file.empty() ? std::string("?") : f.file;
      }
    }
  }
  // backtrace_symbols returns a single allocation that holds the strings too, so only the array is
  // freed. It may be null, which the loop allows for.
  std::free(symbols);
  return out;
}

// An errno not listed, such as EIO, gives no kind, but FromErrno still keeps its number for
// Errno().
unsigned KindsOfErrno(int e) {
  switch (e) {
    case ENOENT: return kNotExist;
    case EACCES:
    case EPERM: return kPermission;
    case EEXIST:
    case ENOTEMPTY: return kExist;
    case ETIMEDOUT:
    case EAGAIN: return kTimeout;
    default: return kNone;
  }
}

// Members() returns a reference, so the empty answer has to outlive the call.
const std::vector<Error>& NoMembers() {
  static const std::vector<Error> none;
  return none;
}

}  // namespace

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::WithStack(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->stack = CaptureStack();
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string message) {
  if (!cause) return {};
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause;
  n->stack = CaptureStack();
  return Error(std::move(n));
}

Error Error::WrapNoStack(const Error& cause, std::string message) {
  if (!cause) return {};
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause;
  return Error(std::move(n));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  auto n = std::make_shared<Node>();
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave buf untouched, so only the returned
  // pointer is used.
  const char* reason = ::strerror_r(errnum, buf, sizeof buf);
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  // Go's syscall error texts are lower-case ("no such file or directory").
  std::string r = reason;
  // "Permission denied" becomes "permission denied", while a reason that begins with two capitals,
  // such as "RFS specific error", is kept because it starts with an acronym.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  text += r;
  n->message = std::move(text);
  n->err_no = errnum;
  n->kinds = KindsOfErrno(errnum);
  return Error(std::move(n));
}

Error Error::List(std::vector<Error> members) {
  auto n = std::make_shared<Node>();
  n->members = std::move(members);
  n->is_list = true;
  return Error(std::move(n));
}

Error Error::WithKind(unsigned kinds) const {
  if (!node_) return {};
  // The copy keeps message, cause and stack but is a new node, so SameAs no longer matches the
  // original.
  auto n = std::make_shared<Node>(*node_);
  n->kinds |= kinds;
  return Error(std::move(n));
}

Error Error::WithCode(int code) const {
  if (!node_) return {};
  auto n = std::make_shared<Node>(*node_);
  n->code = code;
  return Error(std::move(n));
}

Error Error::WithDetail(std::shared_ptr<const Detail> detail) const {
  if (!node_) return {};
  auto n = std::make_shared<Node>(*node_);
  n->detail = std::move(detail);
  return Error(std::move(n));
}

const Detail* Error::OwnDetail() const { return node_ ? node_->detail.get() : nullptr; }

// The reference points into a node of the chain or at the static null, so copy the pointer if it
// must outlive the Error.
const std::shared_ptr<const Detail>& Error::GetDetail() const {
  static const std::shared_ptr<const Detail> kNoDetail;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->detail) return n->detail;
  }
  return kNoDetail;
}

std::string Error::Text() const {
  if (!node_) return {};
  if (node_->is_list) {
    std::string out = "[";
    for (size_t i = 0; i < node_->members.size(); ++i) {
      if (i > 0) out += ",";
      // Quoting keeps a comma inside one member's text apart from the commas between members.
      out += strconv::Quote(node_->members[i].Text());
    }
    return out + "]";
  }
  if (node_->cause) return node_->message + ": " + node_->cause.Text();
  return node_->message;
}

// Prints the innermost cause first and this node last, each message followed by its own stack. A
// list prints as its Text(), so its members' stacks do not appear.
std::string Error::Verbose() const {
  if (!node_) return {};
  if (node_->is_list) return Text();
  std::string out;
  if (node_->cause) {
    out = node_->cause.Verbose();
    out += "\n";
  }
  out += node_->message;
  out += FormatStack(node_->stack);
  return out;
}

std::string Error::Stack() const {
  const std::vector<void*>* deepest = nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    // Overwritten at each node that has a stack, so the last one found, the deepest, wins.
    if (!n->stack.empty()) deepest = &n->stack;
  }
  return deepest == nullptr ? std::string() : FormatStack(*deepest);
}

std::string CallStack() { return FormatStack(CaptureStack()); }

std::string FatalText(const Error& err, bool with_text) {
  std::string stack = err.Stack();
  if (stack.empty()) stack = FormatStack(CaptureStack());
  std::string text;
  if (with_text) text = (err ? err.Text() : std::string("fatal error")) + "\n";
  // No newline after the colon: the stack text brings its own.
  return text + "call stack:" + stack;
}

std::string_view Error::Message() const {
  return node_ ? std::string_view(node_->message) : std::string_view();
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

Error Error::Root() const {
  Error e = *this;
  while (e.node_ && e.node_->cause) e = e.node_->cause;
  return e;
}

bool Error::IsList() const { return node_ && node_->is_list; }

const std::vector<Error>& Error::Members() const { return node_ ? node_->members : NoMembers(); }

// A list has no cause, so a list of not-exist errors answers false unless WithKind marked the list
// itself. Asking for kNone is false too.
bool Error::Is(Kind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->kinds & kind) return true;
  }
  return false;
}

bool Error::IsHere(Kind kind) const { return node_ && (node_->kinds & kind); }

int Error::Errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->err_no != 0) return n->err_no;
  }
  return 0;
}

// The outermost code wins: a wrapper given code 1 hides a 3 below it. The optional tells code 0
// from no code, whereas Errno() uses 0 for none.
std::optional<int> Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->code) return n->code;
  }
  return std::nullopt;
}

}  // namespace tolvo::lib::errors
