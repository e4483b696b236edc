// Go's fmt over our values: Sprintf with Go's verbs, flags, widths and error forms, so that
// message formats can be written exactly as the system's texts give them.
//
// Verbs: %v %+v %#v %T %s %q %d %x %X %o %b %c %U %t %e %E %f %F %g %G %p %%, with flags
// "+- #0", width and precision (also "*"), and Go's forms for bad calls: "%!d(string=x)",
// "%!v(MISSING)", "%!(EXTRA string=x)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)",
// "%!d(BADINDEX)"; explicit argument indexes ("%[2]d") as Go has them.
//
// Argument kinds print as the Go values they stand for: ints as int, unsigned as uint, Error as
// an error (*errors.errorString for %T and %#v), Duration as time.Duration, vector<string> as
// []string, map<string,string> as map[string]string, Value as the interface{} that YAML or JSON
// decoding gives (maps with sorted keys, a null member prints "<nil>").
// Sprintf with %w prints Go's "%!w(...)"; Errorf takes one %w (see there).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/value/value.h"

namespace tolvo::lib::gofmt {

// A duration in nanoseconds, printed as Go's time.Duration ("1m30s", "1.5s", "0s").
struct Duration {
  int64_t nanos = 0;
};

// A record that prints itself: verb is the verb letter, plus/sharp the '+' and '#' flags (also
// for %+v and %#v). The width pads its text; %T prints GoTypeName().
class Formattable {
 public:
  virtual ~Formattable() = default;
  virtual std::string GoFormat(char verb, bool plus, bool sharp) const = 0;
  virtual std::string_view GoTypeName() const = 0;
};

// One argument of a format call. It refers to its source, which lives until the end of the
// full expression of the call; never store an Arg.
class Arg {
 public:
  enum class Type {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kError,
    kValue,
    kDuration,
    kStrings,
    kStringMap,
    kFormattable,
    kPointer
  };

  Arg(std::nullptr_t) : type_(Type::kNil) {}
  Arg(bool b) : type_(Type::kBool), i_(b) {}
  Arg(char c) : type_(Type::kInt), i_(static_cast<int64_t>(static_cast<unsigned char>(c))) {}
  Arg(int i) : type_(Type::kInt), i_(i) {}
  Arg(long i) : type_(Type::kInt), i_(i) {}
  Arg(long long i) : type_(Type::kInt), i_(i) {}
  // Go's uint8 (byte): %T says "uint8".
  Arg(unsigned char u) : type_(Type::kUint), u_(u), uint8_(true) {}
  Arg(unsigned u) : type_(Type::kUint), u_(u) {}
  Arg(unsigned long u) : type_(Type::kUint), u_(u) {}
  Arg(unsigned long long u) : type_(Type::kUint), u_(u) {}
  Arg(double d) : type_(Type::kFloat), d_(d) {}
  Arg(float f) : type_(Type::kFloat), d_(f), float32_(true) {}
  Arg(const char* s) : type_(Type::kString), s_(s) {}
  Arg(const std::string& s) : type_(Type::kString), s_(s) {}
  Arg(std::string_view s) : type_(Type::kString), s_(s) {}
  Arg(const errors::Error& e) : type_(e ? Type::kError : Type::kNil), p_(&e) {}
  Arg(const value::Value& v) : type_(Type::kValue), p_(&v) {}
  Arg(Duration d) : type_(Type::kDuration), i_(d.nanos) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : type_(Type::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Arg(const std::vector<std::string>& l) : type_(Type::kStrings), p_(&l) {}
  Arg(const std::map<std::string, std::string>& m) : type_(Type::kStringMap), p_(&m) {}
  Arg(const Formattable& f) : type_(Type::kFormattable), p_(&f) {}
  Arg(const void* p) : type_(Type::kPointer), p_(p) {}

  Type type() const { return type_; }
  bool is_float32() const { return float32_; }
  bool is_uint8() const { return uint8_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return d_; }
  std::string_view string_value() const { return s_; }
  const errors::Error& error_value() const { return *static_cast<const errors::Error*>(p_); }
  const value::Value& value_value() const { return *static_cast<const value::Value*>(p_); }
  const std::vector<std::string>& strings_value() const {
    return *static_cast<const std::vector<std::string>*>(p_);
  }
  const std::map<std::string, std::string>& string_map_value() const {
    return *static_cast<const std::map<std::string, std::string>*>(p_);
  }
  const Formattable& formattable_value() const { return *static_cast<const Formattable*>(p_); }
  const void* pointer_value() const { return p_; }

 private:
  Type type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool float32_ = false;
  bool uint8_ = false;
  std::string_view s_;
  const void* p_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
// Go's fmt.Sprint: operands joined, with a blank between two operands when neither is a string.
std::string SprintArgs(std::span<const Arg> args);
// Go's fmt.Sprintln: operands joined by blanks, then a newline.
std::string SprintlnArgs(std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(nullptr)};
  return SprintfArgs(format, std::span<const Arg>(list, sizeof...(A)));
}
template <class... A>
std::string Sprint(const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(nullptr)};
  return SprintArgs(std::span<const Arg>(list, sizeof...(A)));
}
template <class... A>
std::string Sprintln(const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(nullptr)};
  return SprintlnArgs(std::span<const Arg>(list, sizeof...(A)));
}
// Go's fmt.Errorf: an error whose text is the formatted message. One %w prints its error as %v
// would; when the message ends with ": " and that error's text (the usual "...: %w"), the
// result wraps it (WrapNoStack), so kind checks and Cause() reach it. Anywhere else the result
// is a plain error with the same text.
errors::Error ErrorfArgs(std::string_view format, std::span<const Arg> args);
template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(nullptr)};
  return ErrorfArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

// Go's time.Duration.String.
std::string FormatDuration(int64_t nanos);
// Go's strconv.FormatFloat(f, fmt, prec, bitSize); prec -1 is the shortest exact form.
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);
// Go's time.Format with RFC 3339 (seconds) and RFC 3339 with nanoseconds (trailing zeros of the
// fraction dropped) in UTC ("Z").
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The same for whole seconds, which reach years far outside a time point's range (a
// certificate's "99991231235959Z" gives "9999-12-31T23:59:59Z").
std::string FormatRFC3339(std::chrono::sys_seconds t);
// Parses RFC 3339 with an optional fraction and a "Z" or "+hh:mm" offset. A time point holds
// nanoseconds since 1970 in 64 bits, so only times from 1677-09-21T00:12:44Z to
// 2262-04-11T23:47:16Z are representable: any other time (Go's zero time among them) fails with
// "parsing time %q: outside the representable range".
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);
// The same, except that Go's zero time (0001-01-01T00:00:00Z, however it is spelt: with a
// fraction of zeros or an offset that names the same instant) reads as std::nullopt, the way Go
// writes a time that was never set.
Result<std::optional<std::chrono::system_clock::time_point>> ParseRFC3339OrZero(
    std::string_view text);
// The time point of a Unix time (seconds and nanoseconds 0-999999999 after them), or
// std::nullopt when it lies outside the representable range above.
std::optional<std::chrono::system_clock::time_point> TimeFromUnix(int64_t secs, int64_t nanos);

}  // namespace tolvo::lib::gofmt
