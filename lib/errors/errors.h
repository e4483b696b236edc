// The one error type of the system: a cheap, immutable value.
//
// An Error is either empty (no error) or points at a shared immutable node holding a message,
// an optional cause, an optional captured call stack, kind flags (not-exist, permission, ...),
// an optional exit code, or a list of member errors.
//
// Printing follows Go: Text() is "%v" (a wrapped error prints "message: cause", a list prints
// its members' texts as double-quoted strings joined by "," between brackets), Verbose() is
// "%+v" (the messages plus the captured stacks).
//
// The type is [[nodiscard]]: a function's Error is handled, or dropped visibly with a cast to
// void where ignoring it is the intent (the build makes a silently dropped Error an error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tolvo::lib::errors {

enum Kind : unsigned {
  kNone = 0,
  kNotExist = 1u << 0,
  kPermission = 1u << 1,
  kTimeout = 1u << 2,
  kExist = 1u << 3,
  kCanceled = 1u << 4,
  kTooLarge = 1u << 5,  // a bound on a size was reached
};

// What a module attaches to its errors so that callers can test more than the text (the
// fields of an API's error answer); found along the causes with As<T>(), as Go's errors.As.
struct Detail {
  virtual ~Detail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A plain error with the given text (Go's errors.New / fmt.Errorf).
  static Error New(std::string message);
  // An error with the given text and the call stack where it arose.
  static Error WithStack(std::string message);
  // "message: cause" with the call stack of the wrapping point. An empty cause gives an empty
  // error, as Go's errors.Wrap does.
  static Error Wrap(const Error& cause, std::string message);
  // Like Wrap, without capturing a stack.
  static Error WrapNoStack(const Error& cause, std::string message);
  // An operating-system error in Go's form "op path: reason" (or "op: reason" without a path),
  // with kinds derived from the errno value.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});
  // A list of errors; the caller passes at least two non-empty members (see util's
  // AppendErrors for the joining rules).
  static Error List(std::vector<Error> members);

  // A copy that also carries the given kinds.
  Error WithKind(unsigned kinds) const;
  // A copy that carries an exit code (the runner's "exit status N").
  Error WithCode(int code) const;
  // A copy that carries the detail (replacing one it carried).
  Error WithDetail(std::shared_ptr<const Detail> detail) const;
  // The detail of this error or of the first error it wraps that has one (null: none).
  const std::shared_ptr<const Detail>& GetDetail() const;
  // The first detail of type T along the causes (null when none).
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Cause()) {
      if (auto* d = dynamic_cast<const T*>(e.OwnDetail())) return d;
    }
    return nullptr;
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // "%v": empty for no error.
  std::string Text() const;
  // "%+v": the messages with the captured stacks.
  std::string Verbose() const;
  // The stack captured deepest along the causes (where the error arose), without any message:
  // one line per frame, "\n" + function, then "\n\t" + source file:line where the executable
  // carries them (never an address). Empty when no error along the causes captured one.
  std::string Stack() const;
  // The message of this node alone (without the cause).
  std::string_view Message() const;
  // The wrapped cause (empty when there is none).
  Error Cause() const;
  // The innermost cause (this error when it wraps nothing).
  Error Root() const;

  bool IsList() const;
  // The members of a list error; empty for any other error.
  const std::vector<Error>& Members() const;

  // True when this error or any error it wraps carries the kind.
  bool Is(Kind kind) const;
  bool IsNotExist() const { return Is(kNotExist); }
  bool IsPermission() const { return Is(kPermission); }
  bool IsTimeout() const { return Is(kTimeout); }
  bool IsExist() const { return Is(kExist); }
  // True when this very error (not a cause it wraps) carries the kind, as Go's os.IsNotExist
  // and os.IsPermission look only at the error itself and never through a wrap.
  bool IsHere(Kind kind) const;
  // The errno of an operating-system error found along the causes, or 0.
  int Errno() const;
  // The exit code found along the causes.
  std::optional<int> Code() const;

  // Same node (identity), as Go compares error values.
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

  struct Node;

 private:
  const Detail* OwnDetail() const;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The caller's call stack in the form of Error::Stack.
std::string CallStack();

}  // namespace tolvo::lib::errors

namespace tolvo {
using Error = lib::errors::Error;
template <class T>
using Result = tl::expected<T, Error>;
using tl::unexpected;
// Shorthand for `return Fail(err);` in functions that return Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
}  // namespace tolvo
