// Go's fmt verbs over our argument kinds. The printer appends into one output string; numbers
// are formatted on the stack (std::to_chars for floats), so a typical log line costs one
// allocation (the result).
#include "lib/gofmt/gofmt.h"

#include "lib/gofmt/bounded.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "lib/strconv/strconv.h"

namespace tolvo::lib::gofmt {
namespace {

// The seventeenth character, at index 16, is the letter of the "0x" prefix. Keeping it in the
// digit table gives %x and %X a prefix in the same case as their digits.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr int kMaxNum = 1000000;  // widths and precisions above this are refused, as Go does
constexpr char32_t kMaxRune = 0x10FFFF;
// Printed by %c and %q in place of a number above kMaxRune.
constexpr char32_t kRuneError = 0xFFFD;

// Counts characters, which widths are measured in. The leading ASCII run is scanned bytewise, so
// plain ASCII text returns without a decode; "é" is two bytes and counts as one.
size_t RuneCount(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return i;
  size_t n = i;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t w = 1;
      strconv::DecodeRune(s.substr(i), &w);
      i += w;
    }
    ++n;
  }
  return n;
}

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n) {
  // The result is a view into s, so s must outlive it. An n of 0 gives empty text, and an n past
  // the end gives all of s.
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t w = 1;
      strconv::DecodeRune(s.substr(i), &w);
      i += w;
    }
  }
  return s.substr(0, i);
}

// A string can arrive directly or inside a Value. DoPrint needs both to count, since its blank
// rule depends on it.
bool IsStringKind(const Arg& a) {
  return a.type() == Arg::Type::kString ||
         (a.type() == Arg::Type::kValue && a.value_value().IsString());
}

// Nil also has two forms, a nil operand and a Value holding null. Testing them together gives both
// the same text.
bool IsNilArg(const Arg& a) {
  return a.type() == Arg::Type::kNil || (a.type() == Arg::Type::kValue && a.value_value().IsNull());
}

// Supplies the Go type name for %T, for the "%!d(string=hi)" form of a wrong verb and for
// left-over operands.
std::string_view TypeName(const Arg& a) {
  switch (a.type()) {
    case Arg::Type::kNil: return "<nil>";
    case Arg::Type::kBool: return "bool";
    case Arg::Type::kInt: return "int";
    case Arg::Type::kUint: return a.is_uint8() ? "uint8" : "uint";
    case Arg::Type::kFloat: return a.is_float32() ? "float32" : "float64";
    case Arg::Type::kString: return "string";
    case Arg::Type::kError: return "*errors.errorString";
    case Arg::Type::kValue: return a.value_value().TypeName();
    case Arg::Type::kDuration: return "time.Duration";
    case Arg::Type::kStrings: return "[]string";
    case Arg::Type::kStringMap: return "map[string]string";
    case Arg::Type::kFormattable: return a.formattable_value().GoTypeName();
    case Arg::Type::kPointer: return "unsafe.Pointer";
  }
  return "<nil>";
}

// ---- floating point ---------------------------------------------------------------------

// Decimal digits of a float: d[0..nd) with no trailing zeros (nd == 0 for zero), the decimal
// point after dp digits.
struct Digits {
  // Points into the DigitBuffer given to MakeDigits and has no terminating zero, so it is valid
  // while that buffer lives and is not reused.
  const char* d = nullptr;
  int nd = 0;
  // 1200 is held as "12" with dp 4, and 0.00123 as "123" with dp -2.
  int dp = 0;
};

// Scratch space for the digits; small requests stay on the stack.
class DigitBuffer {
 public:
  char* Get(size_t n) {
    // The memory is reused, so a second call invalidates what the first one returned.
    if (n <= sizeof stack_) return stack_;
    heap_.resize(n);
    return heap_.data();
  }

 private:
  char stack_[64];
  std::string heap_;
};

// Shortest digits that read back as v (sig < 0), or v correctly rounded to sig significant
// digits.
Digits MakeDigits(double v, int bit_size, int sig, DigitBuffer& scratch) {
  // The digits carry no sign. AppendFloat takes it from the sign bit beforehand and the Format
  // functions write it.
  v = std::fabs(v);
  // Shortest output has at most 17 digits plus the point and exponent, which fits 32 bytes. A
  // requested digit count gets 32 bytes on top for the same parts.
  const size_t cap = static_cast<size_t>(sig < 0 ? 32 : sig + 32);
  char* buf = scratch.Get(cap);
  std::to_chars_result r;
  if (sig < 0) {
    // The float overload matters: the shortest digits of 0.1f are "1", but the same value widened
    // to double needs "10000000149011612".
    r = bit_size == 32
            ? std::to_chars(buf, buf + cap, static_cast<float>(v), std::chars_format::scientific)
            : std::to_chars(buf, buf + cap, v, std::chars_format::scientific);
  } else {
    // Here to_chars counts the digits after the point, one fewer than the significant digits, so
    // sig must be at least 1.
    r = std::to_chars(buf, buf + cap, v, std::chars_format::scientific, sig - 1);
  }
  // "d[.ddd]e±XX": compact the digits to the front.
  char* end = r.ptr;
  char* e = buf;
  while (e < end && *e != 'e') ++e;
  // Works in place, since the write position nd cannot pass the read position p.
  int nd = 0;
  for (char* p = buf; p < e; ++p) {
    if (*p != '.') buf[nd++] = *p;
  }
  int exp = 0;
  bool neg_exp = false;
  for (char* p = e + 1; p < end; ++p) {
    if (*p == '-') {
      neg_exp = true;
    } else if (*p >= '0' && *p <= '9') {
      exp = exp * 10 + (*p - '0');
    }
  }
  if (neg_exp) exp = -exp;
  while (nd > 0 && buf[nd - 1] == '0') --nd;
  Digits d;
  d.d = buf;
  d.nd = nd;
  // Scientific form has one digit before the point, hence the + 1: 1234.5 reads "1.2345e+03", so
  // exp is 3 and dp is 4.
  d.dp = nd == 0 ? 0 : exp + 1;
  return d;
}

void AppendExp(std::string& out, int exp, char letter) {
  out.push_back(letter);
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // At least two exponent digits, as in Go: 5 gives "e+05" and 100 gives "e+100".
  if (exp < 10) out.push_back('0');
  char tmp[8];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, exp);
  out.append(tmp, r.ptr);
}

// %e: d.ddddde±dd
void FormatE(std::string& out, bool neg, const Digits& d, int prec, char letter) {
  if (neg) out.push_back('-');
  // Zero has no digits at all, so its leading 0 is supplied here.
  out.push_back(d.nd == 0 ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    // Takes the digits that exist, up to prec after the point, and the loop below fills up with
    // zeros: "12" with prec 3 becomes "1.200".
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  AppendExp(out, d.nd == 0 ? 0 : d.dp - 1, letter);
}

// %f: ddddd.ddddd
void FormatF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    // When the point lies beyond the stored digits, the trailing zeros dropped by MakeDigits are
    // put back: "12" with dp 4 gives "1200".
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // A negative index stands for a zero between the point and the first digit. With "123" and
      // dp -2, the indexes run -2, -1, 0, 1, 2 and give "00123".
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

// Mantissa and binary exponent of a finite float as Go's strconv sees them.
void FloatBits(double v, int bit_size, uint64_t* mant, int* exp, int* mantbits) {
  if (bit_size == 32) {
    float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    *mantbits = 23;
    *mant = bits & ((1u << 23) - 1);
    int e = static_cast<int>((bits >> 23) & 0xFF);
    // An exponent field of 0 marks zero and the subnormals, which share the exponent of field 1
    // but lack the implicit leading bit that is set otherwise.
    if (e == 0) {
      e = 1;
    } else {
      *mant |= 1u << 23;
    }
    *exp = e - 127;
  } else {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    *mantbits = 52;
    *mant = bits & ((uint64_t{1} << 52) - 1);
    int e = static_cast<int>((bits >> 52) & 0x7FF);
    if (e == 0) {
      e = 1;
    } else {
      *mant |= uint64_t{1} << 52;
    }
    *exp = e - 1023;
  }
}

// %b: decimal mantissa "p" binary exponent.
void FormatB(std::string& out, bool neg, uint64_t mant, int exp, int mantbits) {
  if (neg) out.push_back('-');
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, mant);
  out.append(tmp, r.ptr);
  out.push_back('p');
  // The mantissa is printed as a whole number, so its fraction bits move into the exponent: 1.0
  // gives "4503599627370496p-52".
  exp -= mantbits;
  if (exp >= 0) out.push_back('+');
  r = std::to_chars(tmp, tmp + sizeof tmp, exp);
  out.append(tmp, r.ptr);
}

// %x: -0x1.hhhhp±dd, the mantissa normalised so that its leading bit is 1.
void FormatX(std::string& out, bool neg, uint64_t mant, int exp, int mantbits, int prec, char fmt) {
  // The bits of zero come with the smallest exponent, which would otherwise be printed; this makes
  // it "0x0p+00".
  if (mant == 0) exp = 0;
  // Put the leading bit at bit 60, the fraction in bits 0..59 (15 hex digits).
  mant <<= (60 - mantbits);
  // Subnormals arrive with leading zero bits. Each shift doubles the mantissa, so the exponent
  // drops by one to keep the value.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Fifteen hex digits hold the whole fraction, so a larger precision needs no rounding and gets
  // zeros from the loop further down.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t frac_mask = (uint64_t{1} << 60) - 1;
    const uint64_t rest = (mant << shift) & frac_mask;  // the bits that are dropped
    // Keeps the leading bit and prec hex digits. Adding the lowest kept bit to rest makes an exact
    // half count as more than half when that digit is odd: 1.5 with prec 0 rounds up to 2 and
    // prints "0x1p+01".
    mant >>= 60 - shift;
    // Round half to even.
    if ((rest | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding up can carry out of the leading bit. Halving the mantissa and raising the exponent
    // restores the form with one leading 1.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Pushes the leading bit off the top, which puts the first fraction digit in the highest four
  // bits, where the loops read.
  mant <<= 4;
  // With no precision the digits run until nothing but zeros is left, so there are no trailing
  // zeros and a whole mantissa has no point.
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  char tmp[8];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, exp);
  out.append(tmp, r.ptr);
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size) {
  // Narrowing first makes the digits, and a possible overflow to infinity, those of the 32-bit
  // value.
  if (bit_size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The sign bit is read instead of comparing with 0, so that negative zero keeps its minus.
  const bool neg = std::signbit(v);
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    uint64_t mant;
    int exp, mantbits;
    FloatBits(v, bit_size, &mant, &exp, &mantbits);
    if (fmt == 'b') {
      FormatB(out, neg, mant, exp, mantbits);
    } else {
      FormatX(out, neg, mant, exp, mantbits, prec, fmt);
    }
    return;
  }
  DigitBuffer scratch;
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits d = MakeDigits(v, bit_size, shortest ? -1 : prec + 1, scratch);
      // The shortest form shows exactly the digits there are, one of them before the point. Zero
      // has none, so the result is held at 0.
      if (shortest) prec = std::max(d.nd - 1, 0);
      FormatE(out, neg, d, prec, fmt);
      return;
    }
    case 'f': {
      if (!shortest) {
        // The rounding position depends on the magnitude: let to_chars do exact fixed rounding.
        const double a = std::fabs(v);
        // The largest double has 309 digits before the point; 330 covers them and the point, and
        // prec covers the fraction.
        const size_t cap = static_cast<size_t>(prec) + 330;
        char* buf = scratch.Get(cap);
        auto r = std::to_chars(buf, buf + cap, a, std::chars_format::fixed, prec);
        if (neg) out.push_back('-');
        out.append(buf, r.ptr);
        return;
      }
      Digits d = MakeDigits(v, bit_size, -1, scratch);
      // The digits after the point are those beyond dp: 1234.5 has 5 digits and dp 4, so one. A
      // whole number such as 1200 gives a negative count, held at 0.
      FormatF(out, neg, d, std::max(d.nd - d.dp, 0));
      return;
    }
    case 'g':
    case 'G': {
      int sig = prec;
      // %g needs at least one significant digit, so precision 0 is read as 1. MakeDigits depends
      // on this.
      if (!shortest && sig == 0) sig = 1;
      Digits d = MakeDigits(v, bit_size, shortest ? -1 : sig, scratch);
      if (shortest) {
        prec = d.nd;
      } else {
        prec = sig;
      }
      int eprec = prec;
      // Digits that do not reach past the stored ones lower the bound. It stays as asked for a
      // number like 100000, whose zeros were dropped, so that it can still be written out.
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      // Shortest form: %e below 1e-4 and from 1e21 up, as Go's %v.
      if (shortest) eprec = 6;
      // The exponent in scientific form. In the shortest form the bound is 6, so 100000 (exponent
      // 5) is written out and 1000000 (exponent 6) becomes "1e+06"; 0.0001 is still plain and
      // 0.00001 becomes "1e-05".
      const int exp = d.dp - 1;
      if (d.nd != 0 && (exp < -4 || exp >= eprec)) {
        // %g shows no trailing zeros, so the precision is cut to the digits there are: 1e10 with
        // %.5g gives "1e+10".
        if (prec > d.nd) prec = d.nd;
        FormatE(out, neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      // Also drops trailing zeros: 0.5 with precision 6 has one digit, so one place is written.
      if (prec > d.dp) prec = d.nd;
      FormatF(out, neg, d, std::max(prec - d.dp, 0));
      return;
    }
    default:
      // An unknown format letter is echoed after a percent sign in place of a number.
      out.push_back('%');
      out.push_back(fmt);
      return;
  }
}

// ---- durations and times -----------------------------------------------------------------

// Writes v/10^prec's fraction into the end of buf (before *w), trailing zeros dropped; returns
// v/10^prec.
uint64_t FmtFrac(char* buf, int* w, uint64_t v, int prec) {
  // Digits come out from the right. The flag stays set from the first nonzero one, so trailing
  // zeros are dropped and inner ones kept: 1500 with prec 3 writes ".5" and returns 1, and 2000
  // writes no point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      --*w;
      buf[*w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    --*w;
    buf[*w] = '.';
  }
  return v;
}

void FmtInt(char* buf, int* w, uint64_t v) {
  // The loop below would write nothing for zero, and a unit needs a number in front of it.
  if (v == 0) {
    --*w;
    buf[*w] = '0';
    return;
  }
  while (v > 0) {
    --*w;
    buf[*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void AppendDuration(std::string& out, int64_t d) {
  // The text is built from the right, with w at its first character. The longest one,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Negated as unsigned, since the magnitude of the smallest int64_t does not fit the signed type.
  if (neg) u = -u;
  // Below one second a single smaller unit is used, chosen so that the number in front is at least
  // 1: 1500 prints as "1.5µs".
  if (u < 1000000000ull) {
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000ull) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // "µ" is two bytes: U+00B5.
      --w;
      // One byte was taken for the unit letter above and one more just now, so the two bytes of
      // the sign fill both places.
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = FmtFrac(buf, &w, u, prec);
    FmtInt(buf, &w, u);
  } else {
    --w;
    buf[w] = 's';
    // Seconds take the nine fraction digits. Larger units appear once the value reaches them and
    // the smaller ones then stay, so an hour is "1h0m0s". Hours are not split into days.
    u = FmtFrac(buf, &w, u, 9);
    FmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      FmtInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        FmtInt(buf, &w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  out.append(buf + w, sizeof buf - static_cast<size_t>(w));
}

// ---- the printer ---------------------------------------------------------------------------

struct Flags {
  // The state of one verb: DoPrintf, DoPrint and DoPrintln replace it before an operand, so that
  // nothing carries over from the operand before.
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // For %v the plus and sharp flags move to these two fields. Otherwise numbers inside a printed
  // list would pick up a sign or a prefix.
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Formats one call's operands into a string it does not own. A Do method sets the flags and passes
// an operand to PrintArg, which picks a Fmt or Print method by type; these end in Pad or append
// directly. The string must outlive the printer, and the operands must outlive the use of
// wrapped(), which points at one of them.
class Printer {
 public:
  explicit Printer(std::string& buf, size_t limit = SIZE_MAX) : buf_(buf), limit_(limit) {}

  void DoPrintf(std::string_view format, std::span<const Arg> args);
  void DoPrint(std::span<const Arg> args);
  void DoPrintln(std::span<const Arg> args);
  // Has to be called before DoPrintf. Without it %w is treated as a wrong verb.
  void WrapErrors() { wrap_errs_ = true; }
  const errors::Error* wrapped() const { return wrapped_; }

 private:
  void PrintArg(const Arg& a, char32_t verb, int depth);
  void PrintValue(const value::Value& v, char32_t verb, int depth);
  void BadVerb(char32_t verb, const Arg& a);

  void WritePadding(int n);
  void Pad(std::string_view s);

  void FmtBool(bool b, char32_t verb, const Arg& a);
  void FmtInteger(uint64_t u, bool is_signed, char32_t verb, const Arg& a);
  void FmtInt(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(uint64_t u, bool leading0x);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double v, int size, char32_t verb, const Arg& a);
  void FmtFloatPrec(double v, int size, char verb, int prec);
  void FmtString(std::string_view s, char32_t verb, const Arg& a);
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtPointer(uintptr_t u, char32_t verb, const Arg& a);

  void PrintStrings(const std::vector<std::string>& l, char32_t verb);
  void PrintStringMap(const std::map<std::string, std::string>& m, char32_t verb);
  void PrintError(const errors::Error& e, char32_t verb);

  bool ArgNumber(int* arg_num, std::string_view format, size_t* i, int num_args);

  // True once the text has grown past the limit: formatting stops at the next operand, verb,
  // list item or map member.
  bool Over() const { return buf_.size() > limit_; }

  std::string& buf_;
  size_t limit_;
  Flags f_;
  bool wrap_errs_ = false;                  // Errorf: %w takes an error
  const errors::Error* wrapped_ = nullptr;  // the error %w took
  // Set again at the start of each verb, and cleared by a bad "[n]" or one in a wrong place.
  bool good_arg_num_ = true;
  // Stays set for the rest of the format once a "[n]" was seen, which turns off the report of
  // left-over operands.
  bool reordered_ = false;
};

void Printer::WritePadding(int n) {
  // The count is zero or negative when the text already fills the width, and then nothing is
  // added.
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // Measured in characters and not in bytes, so "é" under %3s gets two blanks.
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

// Produces Go's mark for a wrong verb, such as "%!d(string=hi)". The value is printed with 'v',
// which the operand types accept, so this does not call itself again.
void Printer::BadVerb(char32_t verb, const Arg& a) {
  buf_ += "%!";
  strconv::AppendRune(buf_, verb);
  buf_.push_back('(');
  if (IsNilArg(a)) {
    buf_ += "<nil>";
  } else {
    buf_ += TypeName(a);
    buf_.push_back('=');
    if (a.type() == Arg::Type::kDuration) {
      // Reached through reflection: the number, not the String form.
      FmtInt(static_cast<uint64_t>(a.int_value()), 10, true, 'v', kLowerDigits);
    } else {
      PrintArg(a, 'v', 0);
    }
  }
  buf_.push_back(')');
}

void Printer::FmtBool(bool b, char32_t verb, const Arg& a) {
  if (verb == 't' || verb == 'v') {
    Pad(b ? "true" : "false");
  } else {
    BadVerb(verb, a);
  }
}

void Printer::FmtInt(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  // u holds the raw 64 bits and is_signed says how to read them. Negating as unsigned is also
  // right for the smallest int64_t.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;

  // Enough for 64 binary digits with a sign and a two-letter prefix. A longer width or precision
  // moves to the heap.
  char stack[80];
  std::string heap;
  char* buf = stack;
  int len = sizeof stack;
  if (f_.wid_present || f_.prec_present) {
    // The 3 is for the sign and the prefix. Width counts as well as precision, because zero
    // padding is written into this buffer.
    const int need = 3 + f_.wid + f_.prec;
    if (need > len) {
      heap.resize(static_cast<size_t>(need));
      buf = heap.data();
      len = need;
    }
  }

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      // An explicit zero precision prints nothing for zero, only the padding.
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // Zero padding is done as a precision, so that the zeros land between sign and digits: -42
    // under %05d gives precision 4, "0042", and then "-0042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  int i = len;
  // The digits are written from the right. Each loop leaves one digit in u, which is written after
  // the switch, so zero also prints one.
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    default:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > len - i) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal takes a leading 0 unless the padding already put one there.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  // Written last and so leftmost, before prefix and zeros. A minus wins over '+', and '+' over the
  // blank.
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding was done as precision above (or is off because of an explicit precision).
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf + i, static_cast<size_t>(len - i)));
  f_.zero = old_zero;
}

void Printer::Fmt0x64(uint64_t u, bool leading0x) {
  const bool sharp = f_.sharp;
  // Borrows the sharp flag to control the "0x" and puts it back, since further members may be
  // printed with the same flags.
  f_.sharp = leading0x;
  FmtInt(u, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

void Printer::FmtC(uint64_t c) {
  // Tested before narrowing to 32 bits; otherwise 0x100000041 would be cut down to "A". A negative
  // operand arrives as a huge number and is replaced too.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string tmp;
  strconv::AppendRune(tmp, r);
  Pad(tmp);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(f_.plus ? strconv::QuoteRuneToASCII(r) : strconv::QuoteRune(r));
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  // Precision can raise the four-digit minimum but not lower it, so 0x41 is "U+0041" even with
  // precision 2.
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  {
    char tmp[20];
    int i = sizeof tmp;
    uint64_t v = u;
    // The test comes at the end so that zero still yields a digit.
    do {
      tmp[--i] = kUpperDigits[v & 0xF];
      v >>= 4;
    } while (v != 0);
    const int n = static_cast<int>(sizeof tmp) - i;
    hex = "U+";
    if (n < prec) hex.append(static_cast<size_t>(prec - n), '0');
    hex.append(tmp + i, static_cast<size_t>(n));
  }
  // With '#' the character itself follows, as in "U+0041 'A'", if it is printable.
  if (f_.sharp && u <= kMaxRune && strconv::IsPrint(static_cast<char32_t>(u))) {
    hex += " '";
    strconv::AppendRune(hex, static_cast<char32_t>(u));
    hex += "'";
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(hex);
  f_.zero = old_zero;
}

void Printer::FmtInteger(uint64_t u, bool is_signed, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
      // Go syntax shows unsigned numbers in hex with "0x" and signed ones in decimal.
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(u, true);
      } else {
        FmtInt(u, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd': FmtInt(u, 10, is_signed, verb, kLowerDigits); return;
    case 'b': FmtInt(u, 2, is_signed, verb, kLowerDigits); return;
    case 'o':
    case 'O': FmtInt(u, 8, is_signed, verb, kLowerDigits); return;
    case 'x': FmtInt(u, 16, is_signed, verb, kLowerDigits); return;
    case 'X': FmtInt(u, 16, is_signed, verb, kUpperDigits); return;
    case 'c': FmtC(u); return;
    case 'q': FmtQc(u); return;
    case 'U': FmtUnicode(u); return;
    default: BadVerb(verb, a); return;
  }
}

void Printer::FmtFloatPrec(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // A per-thread scratch: no allocation per float once it has grown (nothing below re-enters).
  thread_local std::string num;
  num.clear();
  // A sign is put in front so that the code below can rely on num[0] being one. If AppendFloat
  // wrote its own, as in "-1.5" or "+Inf", the extra one is removed.
  num.push_back('+');
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    // NaN shows a sign on request alone, while positive infinity keeps its '+'.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point, and for %g the trailing zeros up to the precision.
  if (f_.sharp && verb != 'b') {
    // Counts how many significant digits are still owed. For %e and %f it starts at 0, so '#' adds
    // no more than a point: their zeros are already there.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that point and zeros go before it: 1e+06 under %#g becomes
      // "1.00000e+06". In hex output 'e' is a digit, so there the split is at 'p'.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Leading zeros are not significant. 1.5 uses two of the six digits, so four zeros are
      // added: "1.50000".
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone zero was not counted above but fills one place, which leaves five zeros: "0.00000".
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // -2.5 under %06.1f is four characters long, so two zeros go after the sign: "-002.5".
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A plus nobody asked for is left off.
  Pad(std::string_view(num).substr(1));
}

// Picks the default precision: -1 asks for the shortest digits that read back as the same value,
// while the fixed and exponent forms get 6.
void Printer::FmtFloat(double v, int size, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v': FmtFloatPrec(v, size, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatPrec(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloatPrec(v, size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloatPrec(v, size, 'f', 6); return;
    default: BadVerb(verb, a); return;
  }
}

void Printer::FmtS(std::string_view s) {
  // Cut before padding, so that the width applies to the shortened text.
  if (f_.prec_present) s = TruncateRunes(s, f_.prec);
  Pad(s);
}

void Printer::FmtQ(std::string_view s) {
  // Cut before quoting; afterwards the cut could fall inside an escape or drop the closing quote.
  if (f_.prec_present) s = TruncateRunes(s, f_.prec);
  if (f_.sharp && strconv::CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s);
    q.push_back('`');
    Pad(q);
    return;
  }
  // Without a width the quoted text goes straight to the output, which saves a temporary string.
  if (!f_.wid_present) {
    strconv::AppendQuote(buf_, s, f_.plus);
    return;
  }
  std::string q;
  strconv::AppendQuote(q, s, f_.plus);
  Pad(q);
}

void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Precision counts bytes of the operand here, not characters or hex digits.
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With both flags each byte has its own "0x" and a blank before the next: two bytes take 4 *
      // 2 + 1 = 9 columns, as in "0x61 0x62". With '#' alone there is one prefix for the whole
      // text.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  // The digits are appended directly to the output, so the padding is worked out from the computed
  // width instead of going through Pad.
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    // Made unsigned first, since a byte above 0x7F could otherwise be negative and index before
    // the table.
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// The operand a is used just to name the type when the verb is wrong; the text comes from s, which
// for a duration is its formatted form.
void Printer::FmtString(std::string_view s, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's': FmtS(s); return;
    case 'x': FmtSx(s, kLowerDigits); return;
    case 'X': FmtSx(s, kUpperDigits); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(verb, a); return;
  }
}

void Printer::FmtPointer(uintptr_t u, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        buf_.push_back('(');
        buf_ += TypeName(a);
        buf_ += ")(";
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_.push_back(')');
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        // An address has "0x" by default and '#' removes it, the reverse of what '#' does for a
        // number.
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p': Fmt0x64(u, !f_.sharp); return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': FmtInteger(u, false, verb, a); return;
    default: BadVerb(verb, a); return;
  }
}

void Printer::PrintStrings(const std::vector<std::string>& l, char32_t verb) {
  if (f_.sharp_v) {
    buf_ += "[]string{";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i > 0) buf_ += ", ";
      // The verb is applied to the item, so a wrong one is marked per item: "[%!d(string=a)
      // %!d(string=b)]".
      FmtString(l[i], verb, Arg(l[i]));
    }
    buf_.push_back('}');
    return;
  }
  buf_.push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) buf_.push_back(' ');
    FmtString(l[i], verb, Arg(l[i]));
  }
  buf_.push_back(']');
}

void Printer::PrintStringMap(const std::map<std::string, std::string>& m, char32_t verb) {
  buf_ += f_.sharp_v ? "map[string]string{" : "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps print the same text.
  for (const auto& [k, v] : m) {
    if (!first) buf_ += f_.sharp_v ? ", " : " ";
    first = false;
    FmtString(k, verb, Arg(k));
    buf_.push_back(':');
    FmtString(v, verb, Arg(v));
  }
  buf_.push_back(f_.sharp_v ? '}' : ']');
}

void Printer::PrintError(const errors::Error& e, char32_t verb) {
  if (f_.sharp_v) {
    buf_ += "&errors.errorString{s:";
    strconv::AppendQuote(buf_, e.Text(), false);
    buf_.push_back('}');
    return;
  }
  switch (verb) {
    case 'v':
      if (f_.plus_v) {
        // %+v takes the error's Verbose text where the other verbs take Text.
        const std::string text = e.Verbose();
        FmtString(text, verb, Arg(text));
        return;
      }
      [[fallthrough]];
    case 's':
    case 'x':
    case 'X':
    case 'q': {
      const std::string text = e.Text();
      FmtString(text, verb, Arg(text));
      return;
    }
    default: {
      // Other verbs see the error's record, as Go prints a *errors.errorString.
      const std::string text = e.Text();
      // The verb is applied to the text inside, so %d gives "&{%!d(string=boom)}".
      buf_ += "&{";
      FmtString(text, verb, Arg(text));
      buf_.push_back('}');
      return;
    }
  }
}

// Handles what concerns the operand as a whole before the switch on its type: nil, %T, %p and %w.
// A depth of 0 means the operand itself and a higher one a member of a list or map.
void Printer::PrintArg(const Arg& a, char32_t verb, int depth) {
  if (IsNilArg(a)) {
    if (depth > 0) {
      // A null member of a list or map: an empty interface.
      buf_ += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      return;
    }
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, a);
    }
    return;
  }
  if (depth == 0) {
    if (verb == 'T') {
      // Goes through FmtS, so width and precision also apply to a type name.
      FmtS(TypeName(a));
      return;
    }
    if (verb == 'p') {
      // %p needs something with an address. Lists and maps inside a Value give the address of the
      // container; numbers, strings and the like are marked as a wrong verb.
      switch (a.type()) {
        case Arg::Type::kPointer:
        case Arg::Type::kStrings:
        case Arg::Type::kStringMap:
        case Arg::Type::kError:
          FmtPointer(reinterpret_cast<uintptr_t>(a.pointer_value()), 'p', a);
          return;
        case Arg::Type::kValue:
          if (a.value_value().IsList()) {
            FmtPointer(reinterpret_cast<uintptr_t>(&a.value_value().AsList()), 'p', a);
            return;
          }
          if (a.value_value().IsMap()) {
            FmtPointer(reinterpret_cast<uintptr_t>(&a.value_value().AsMap()), 'p', a);
            return;
          }
          break;
        default: break;
      }
      BadVerb(verb, a);
      return;
    }
    // %w is no verb for a collection: Go marks the whole operand, not each member.
    if (verb == 'w' && (a.type() == Arg::Type::kStrings || a.type() == Arg::Type::kStringMap ||
                        (a.type() == Arg::Type::kValue &&
                         (a.value_value().IsList() || a.value_value().IsMap())))) {
      BadVerb(verb, a);
      return;
    }
  }
  switch (a.type()) {
    // Already handled at the top; the case keeps the switch complete.
    case Arg::Type::kNil: return;
    case Arg::Type::kBool: FmtBool(a.int_value() != 0, verb, a); return;
    case Arg::Type::kInt: FmtInteger(static_cast<uint64_t>(a.int_value()), true, verb, a); return;
    case Arg::Type::kUint: FmtInteger(a.uint_value(), false, verb, a); return;
    case Arg::Type::kFloat: FmtFloat(a.float_value(), a.is_float32() ? 32 : 64, verb, a); return;
    case Arg::Type::kString: FmtString(a.string_value(), verb, a); return;
    case Arg::Type::kError:
      if (verb == 'w') {
        // One format can wrap a single error: a second %w, or a %w outside ErrorfArgs, is marked
        // as wrong.
        if (!wrap_errs_ || wrapped_ != nullptr) {
          // Go prints the error's record here, not its text.
          const std::string text = a.error_value().Text();
          buf_ += "%!w(";
          buf_ += TypeName(a);
          buf_ += "=&{";
          buf_ += text;
          buf_ += "})";
          return;
        }
        // Keeps a pointer to the operand's error, not a copy, for ErrorfArgs to read. The text is
        // then printed as for %v.
        wrapped_ = &a.error_value();
        verb = 'v';
      }
      PrintError(a.error_value(), verb);
      return;
    case Arg::Type::kValue: PrintValue(a.value_value(), verb, depth); return;
    case Arg::Type::kDuration:
      // Text verbs show the readable form such as "1.5s"; %d and the other number verbs, and %#v,
      // show the nanoseconds.
      if (!f_.sharp_v &&
          (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        std::string s;
        AppendDuration(s, a.int_value());
        FmtString(s, verb, a);
      } else {
        FmtInteger(static_cast<uint64_t>(a.int_value()), true, verb, a);
      }
      return;
    case Arg::Type::kStrings: PrintStrings(a.strings_value(), verb); return;
    case Arg::Type::kStringMap: PrintStringMap(a.string_map_value(), verb); return;
    case Arg::Type::kFormattable: {
      // DoPrintf moves the flags for %v, so both places are combined to tell GoFormat what was
      // written.
      const bool plus = f_.plus || f_.plus_v;
      const bool sharp = f_.sharp || f_.sharp_v;
      // GoFormat takes a single char, so a verb outside ASCII is passed on as '?'.
      char v = verb < 0x80 ? static_cast<char>(verb) : '?';
      Pad(a.formattable_value().GoFormat(v, plus, sharp));
      return;
    }
    case Arg::Type::kPointer:
      FmtPointer(reinterpret_cast<uintptr_t>(a.pointer_value()), verb, a);
      return;
  }
}

void Printer::PrintValue(const value::Value& v, char32_t verb, int depth) {
  using value::Kind;
  switch (v.kind()) {
    // Goes back to PrintArg with the depth, which tells a null operand from a null member.
    case Kind::kNull: PrintArg(Arg(nullptr), verb, depth); return;
    case Kind::kBool: FmtBool(v.AsBool(), verb, Arg(v)); return;
    case Kind::kInt: FmtInteger(static_cast<uint64_t>(v.AsInt()), true, verb, Arg(v)); return;
    case Kind::kDouble: FmtFloat(v.AsDouble(), 64, verb, Arg(v)); return;
    case Kind::kString: FmtString(v.AsString(), verb, Arg(v)); return;
    case Kind::kList: {
      const auto& l = v.AsList();
      buf_ += f_.sharp_v ? "[]interface {}{" : "[";
      for (size_t i = 0; i < l.size(); ++i) {
        // Leaves without the closing bracket: the text is already past the bound and counts as
        // incomplete.
        if (Over()) return;
        if (i > 0) buf_ += f_.sharp_v ? ", " : " ";
        // The raised depth makes a null item print as an empty interface and keeps the checks for
        // a whole operand from being applied to it.
        PrintValue(l[i], verb, depth + 1);
      }
      buf_.push_back(f_.sharp_v ? '}' : ']');
      return;
    }
    case Kind::kMap: {
      buf_ += f_.sharp_v ? "map[string]interface {}{" : "map[";
      bool first = true;
      for (const auto& [k, m] : v.AsMap()) {
        if (Over()) return;
        if (!first) buf_ += f_.sharp_v ? ", " : " ";
        first = false;
        FmtString(k, verb, Arg(k));
        buf_.push_back(':');
        PrintValue(m, verb, depth + 1);
      }
      buf_.push_back(f_.sharp_v ? '}' : ']');
      return;
    }
  }
}

// Parses a decimal number at format[*i..end); false when there is none or it is too large
// (then *i moves to the end, as Go gives up on the rest).
bool ParseNum(std::string_view format, size_t* i, size_t end, int* num) {
  *num = 0;
  if (*i >= end) return false;
  bool isnum = false;
  size_t j = *i;
  for (; j < end && format[j] >= '0' && format[j] <= '9'; ++j) {
    // Tested before another digit is taken in, so the number is at most 1000000 * 10 + 9 and
    // cannot overflow an int.
    if (*num > kMaxNum) {
      *num = 0;
      *i = end;
      return false;
    }
    *num = *num * 10 + (format[j] - '0');
    isnum = true;
  }
  *i = j;
  return isnum;
}

// An explicit argument index "[n]" at format[*i]: moves *i past it and sets *arg_num.
bool Printer::ArgNumber(int* arg_num, std::string_view format, size_t* i, int num_args) {
  if (*i >= format.size() || format[*i] != '[') return false;
  // Set even if the index turns out to be bad, so that such a format does not also report
  // left-over operands.
  reordered_ = true;
  std::string_view rest = format.substr(*i);
  // Find the closing bracket.
  int index = 0;
  // How many bytes to skip. Without a closing bracket this is just the '[', and the text after it
  // is read on as part of the verb.
  size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        size_t p = 1;
        int n = 0;
        bool isnum = ParseNum(rest, &p, k, &n);
        // The digits must reach the bracket: "[2x]" is refused, but skipped as a whole.
        if (!isnum || p != k) {
          wid = k + 1;
          ok = false;
        } else {
          // Indexes in a format count from 1. "[0]" becomes -1 and fails the range test below.
          index = n - 1;
          wid = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && index < num_args) {
    *arg_num = index;
    *i += wid;
    return true;
  }
  // The verb is still parsed to its end, so that DoPrintf can print BADINDEX with the right letter
  // and go on after it.
  good_arg_num_ = false;
  *i += wid;
  return ok;
}

// A width or precision taken from an argument ("*"): false when it is no integer or too large.
bool IntFromArg(std::span<const Arg> args, int* arg_num, int* num) {
  *num = 0;
  // When no operand is left arg_num stays put, while an operand of the wrong type is used up.
  if (*arg_num >= static_cast<int>(args.size())) return false;
  const Arg& a = args[static_cast<size_t>(*arg_num)];
  ++*arg_num;
  bool is_int = false;
  int64_t n = 0;
  switch (a.type()) {
    case Arg::Type::kInt:
    case Arg::Type::kDuration:
      n = a.int_value();
      is_int = true;
      break;
    case Arg::Type::kUint:
      // A larger value has no signed form and is treated as no integer.
      if (a.uint_value() <= static_cast<uint64_t>(INT64_MAX)) {
        n = static_cast<int64_t>(a.uint_value());
        is_int = true;
      }
      break;
    case Arg::Type::kValue:
      if (a.value_value().IsInt()) {
        n = a.value_value().AsInt();
        is_int = true;
      }
      break;
    default: break;
  }
  // The bound holds on both sides, as a negative width has a meaning: align to the left.
  if (!is_int || n > kMaxNum || n < -kMaxNum) return false;
  *num = static_cast<int>(n);
  return true;
}

// Reads a verb in the order flags, "[n]", width, precision, "[n]", letter. Mistakes in the format
// become marks in the text and do not stop the run. arg_num is the next operand; it moves on by
// one after use, or to where an index points.
void Printer::DoPrintf(std::string_view format, std::span<const Arg> args) {
  const size_t end = format.size();
  const int num_args = static_cast<int>(args.size());
  int arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    if (Over()) return;
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    // Text between verbs is copied as one piece.
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < num_args) {
          // The move of the flags is repeated near the end for verbs that do not take this
          // shortcut. It has to come before PrintArg, which looks at the moved fields.
          if (c == 'v') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[static_cast<size_t>(arg_num)], static_cast<char32_t>(c), 0);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    // An index here can serve the width or the verb: "%[2]*[1]d" takes the width from the second
    // operand and prints the first.
    after_index = ArgNumber(&arg_num, format, &i, num_args);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, &arg_num, &f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment, so -8 acts like "%-8d". Zero
      // padding is then off, as it would add zeros after the number.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, &i, end, &f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = ArgNumber(&arg_num, format, &i, num_args);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, &arg_num, &f_.prec);
        // A negative precision is dropped and marked BADPREC; negative values have no meaning here
        // as they have for a width.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, &i, end, &f_.prec);
        // A point without digits means precision 0, so "%.f" prints no fraction.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // Skipped if an index was just read, because that one already applies to the verb.
    if (!after_index) after_index = ArgNumber(&arg_num, format, &i, num_args);

    // The format ended inside a verb, as in "100%".
    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A verb outside ASCII is decoded as a whole, so that the mark shows the character and the
    // scan does not go on in the middle of it.
    if (verb >= 0x80) verb = strconv::DecodeRune(format.substr(i), &size);
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no operand, ignores width and precision
    } else if (!good_arg_num_) {
      // arg_num is not moved, so the operand stays available to the next verb.
      buf_ += "%!";
      strconv::AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf_ += "%!";
      strconv::AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[static_cast<size_t>(arg_num)], verb, 0);
      ++arg_num;
    }
  }

  // Left-over operands, unless the format chose them by index.
  if (!reordered_ && arg_num < num_args) {
    // Clears the last verb's flags, which would otherwise shape these values. "%d" with 1 and 2
    // gives "1%!(EXTRA int=2)".
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      if (k > arg_num) buf_ += ", ";
      const Arg& a = args[static_cast<size_t>(k)];
      if (IsNilArg(a)) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeName(a);
        buf_.push_back('=');
        PrintArg(a, 'v', 0);
      }
    }
    buf_.push_back(')');
  }
}

// The operands 1, 2, "a" and 3 print as "1 2a3": the blank needs two neighbours that are not
// strings.
void Printer::DoPrint(std::span<const Arg> args) {
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (Over()) return;
    const bool is_string = IsStringKind(args[k]);
    // A blank between two operands when neither is a string.
    if (k > 0 && !is_string && !prev_string) buf_.push_back(' ');
    f_ = Flags{};
    PrintArg(args[k], 'v', 0);
    prev_string = is_string;
  }
}

void Printer::DoPrintln(std::span<const Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    // Leaves before the newline is added, so text that is cut short here does not end in one.
    if (Over()) return;
    if (k > 0) buf_.push_back(' ');
    f_ = Flags{};
    PrintArg(args[k], 'v', 0);
  }
  buf_.push_back('\n');
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March the leap day comes
  // last, so it does not disturb the month lengths.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for days
  // before year 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 0 of 1970 has era 4 and doe 135080, giving
  // yoe 369, doy 306 and mp 10: January 1 of 369 + 1600 + 1 = 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, five months in a row take 153 days, which gives the month number without a
  // table.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// The inverse of CivilFromDays, with the same March years: January and February belong to the year
// before. For 1970-01-01 that is era 4, yoe 369, doy 306 and doe 135080, and the result is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Writes the last two decimal digits of v, so callers pass values below 100.
void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Seconds since 1970 and the nanoseconds after them (0-999999999).
std::string FormatUnix(int64_t secs, int64_t frac, bool nano) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. -1 second becomes
  // day -1 and 86399 seconds, which is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out;
  out.reserve(36);
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, y);
  // Fills the year up to four digits, so year 1 prints as "0001"; longer years are printed in
  // full.
  for (auto n = r.ptr - tmp; n < 4; ++n) out.push_back('0');
  out.append(tmp, r.ptr);
  out.push_back('-');
  Append2(out, m);
  out.push_back('-');
  Append2(out, d);
  out.push_back('T');
  Append2(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(rem % 60));
  // A zero fraction is left out together with its point. Otherwise nine digits are made and the
  // trailing zeros dropped: 500000000 gives ".5".
  if (nano && frac != 0) {
    char f[10];
    for (int k = 8; k >= 0; --k) {
      f[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (n > 0 && f[n - 1] == '0') --n;
    out.push_back('.');
    out.append(f, static_cast<size_t>(n));
  }
  out.push_back('Z');
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool nano) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // FormatUnix expects a fraction of 0 or more, so one second is borrowed: -1 ns becomes second -1
  // and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return FormatUnix(secs, frac, nano);
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  // SIZE_MAX acts as no bound, because no string can grow past it.
  return SprintfArgsBounded(format, args, SIZE_MAX);
}

std::string SprintfArgsBounded(std::string_view format, std::span<const Arg> args,
                               size_t max_bytes) {
  std::string out;
  // Guesses 16 bytes an operand to avoid regrowth, but reserves no more than the bound.
  out.reserve(std::min(format.size() + args.size() * 16, max_bytes));
  Printer p(out, max_bytes);
  p.DoPrintf(format, args);
  return out;
}

errors::Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + args.size() * 16);
  Printer p(out);
  // This is what sets the function apart from SprintfArgs: the printer may now take one error for
  // %w.
  p.WrapErrors();
  p.DoPrintf(format, args);
  if (p.wrapped() != nullptr) {
    const std::string cause = p.wrapped()->Text();
    // The cause is linked if the text ends in ": " and the cause's own text. That tail is cut off
    // and the rest becomes the outer message: "open x: denied" keeps "open x". With %w anywhere
    // else the result is a plain error with the full text.
    if (out.size() >= cause.size() + 2 &&
        out.compare(out.size() - cause.size(), cause.size(), cause) == 0 &&
        out.compare(out.size() - cause.size() - 2, 2, ": ") == 0) {
      out.resize(out.size() - cause.size() - 2);
      return errors::Error::WrapNoStack(*p.wrapped(), std::move(out));
    }
  }
  return errors::Error::New(std::move(out));
}

std::string SprintArgs(std::span<const Arg> args) { return SprintArgsBounded(args, SIZE_MAX); }

std::string SprintArgsBounded(std::span<const Arg> args, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(args.size() * 16, max_bytes));
  Printer p(out, max_bytes);
  p.DoPrint(args);
  return out;
}

std::string SprintlnArgs(std::span<const Arg> args) { return SprintlnArgsBounded(args, SIZE_MAX); }

std::string SprintlnArgsBounded(std::span<const Arg> args, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(args.size() * 16, max_bytes));
  Printer p(out, max_bytes);
  p.DoPrintln(args);
  return out;
}

std::string FormatDuration(int64_t nanos) {
  std::string out;
  AppendDuration(out, nanos);
  return out;
}

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  std::string out;
  // A negative prec asks for the shortest digits that read back as the same value at bit_size.
  AppendFloat(out, f, fmt, prec, bit_size);
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return FormatTime(t, false); }
// Whole seconds skip the conversion to nanoseconds in FormatTime, so dates outside the 64-bit
// nanosecond range, such as year 9999, can be printed.
std::string FormatRFC3339(std::chrono::sys_seconds t) {
  return FormatUnix(t.time_since_epoch().count(), 0, false);
}
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return FormatTime(t, true);
}

// Returns nothing for a time the clock cannot hold, where plain arithmetic would overflow.
std::optional<std::chrono::system_clock::time_point> TimeFromUnix(int64_t secs, int64_t nanos) {
  using Clock = std::chrono::system_clock;
  static_assert(Clock::period::num == 1 && 1000000000 % Clock::period::den == 0,
                "ticks of a whole nanosecond count");
  constexpr int64_t kTicksPerSec = Clock::period::den;
  // Nanoseconds finer than a tick are cut off: with microsecond ticks, 999 ns becomes 0.
  constexpr int64_t kNanosPerTick = 1000000000 / kTicksPerSec;
  const int64_t max_ticks = Clock::duration::max().count(),
                min_ticks = Clock::duration::min().count();
  if (nanos < 0 || nanos > 999999999) return std::nullopt;
  // Checked before the multiplication below, which could otherwise overflow.
  if (secs > max_ticks / kTicksPerSec || secs < min_ticks / kTicksPerSec) return std::nullopt;
  const int64_t whole = secs * kTicksPerSec, part = nanos / kNanosPerTick;
  // part is not negative, so the sum can pass the upper limit but not the lower one.
  if (whole > max_ticks - part) return std::nullopt;
  return Clock::time_point(Clock::duration(whole + part));
}

namespace {

// A parsed time before it is fitted to the clock: nanos counts forward from secs, also before
// 1970. It holds years that system_clock may not.
struct UnixTime {
  int64_t secs = 0, nanos = 0;
};

// Reads from left to right with the position i. The helpers digits and lit move it on success and
// leave it alone on failure, so an error quotes the text from the field that did not parse.
Result<UnixTime> ParseRFC3339Unix(std::string_view text) {
  // Appears in the error text and as a reminder of the format; the parsing below does not read it.
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  const auto fail = [&](std::string_view rest, std::string_view elem) {
    std::string msg = "parsing time ";
    msg += strconv::Quote(text);
    msg += " as ";
    msg += strconv::Quote(kLayout);
    msg += ": cannot parse ";
    msg += strconv::Quote(rest);
    msg += " as ";
    msg += strconv::Quote(elem);
    return Fail(errors::Error::New(std::move(msg)));
  };
  const auto range = [&](std::string_view what) {
    std::string msg = "parsing time ";
    msg += strconv::Quote(text);
    msg += ": ";
    msg += what;
    msg += " out of range";
    return Fail(errors::Error::New(std::move(msg)));
  };
  size_t i = 0;
  // Takes exactly n digits, without sign or blank, and sets v when all of them are there.
  const auto digits = [&](size_t n, int* v) {
    if (i + n > text.size()) return false;
    int x = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    i += n;
    return true;
  };
  const auto lit = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  // Go takes the year's four bytes before it checks them, and reports the text after them.
  if (text.size() < 4) return fail(text, "2006");
  if (!digits(4, &year)) return fail(text.substr(4), "2006");
  if (!lit('-')) return fail(text.substr(i), "-");
  // Fields out of range fail as soon as they are read, as in Go; the day of the month is
  // checked against the month at the end.
  if (!digits(2, &month)) return fail(text.substr(i), "01");
  if (month < 1 || month > 12) return range("month");
  if (!lit('-')) return fail(text.substr(i), "-");
  if (!digits(2, &day)) return fail(text.substr(i), "02");
  if (day < 1 || day > 31) return range("day");
  if (!lit('T')) return fail(text.substr(i), "T");
  if (!digits(2, &hour)) return fail(text.substr(i), "15");
  if (hour > 23) return range("hour");
  if (!lit(':')) return fail(text.substr(i), ":");
  if (!digits(2, &minute)) return fail(text.substr(i), "04");
  if (minute > 59) return range("minute");
  if (!lit(':')) return fail(text.substr(i), ":");
  if (!digits(2, &second)) return fail(text.substr(i), "05");
  if (second > 59) return range("second");
  int64_t nanos = 0;
  // A comma is accepted as well as a point. Without a digit after it the mark is not consumed, so
  // ".Z" is then reported as a bad zone.
  if (i < text.size() && (text[i] == '.' || text[i] == ',') && i + 1 < text.size() &&
      text[i + 1] >= '0' && text[i + 1] <= '9') {
    ++i;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are read but dropped, which cuts the time down to nanoseconds
      // without rounding.
      if (n < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++n;
      }
      ++i;
    }
    // Scales a short fraction up: ".5" has one digit and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  // Remembered so that an error shows the zone from its sign on, although i has moved by then.
  const size_t zone_at = i;
  if (lit('Z')) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool neg = text[i] == '-';
    ++i;
    int oh, om;
    if (!digits(2, &oh) || !lit(':') || !digits(2, &om))
      return fail(text.substr(zone_at), "Z07:00");
    // Go accepts any two-digit offset here ("+25:00" included).
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail(text.substr(zone_at), "Z07:00");
  }
  if (i != text.size()) {
    std::string msg = "parsing time ";
    msg += strconv::Quote(text);
    msg += ": extra text: ";
    msg += strconv::Quote(text.substr(i));
    return Fail(errors::Error::New(std::move(msg)));
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month - 1];
  // Divisible by 4, except full centuries not divisible by 400: 2000 has a February 29 and 1900
  // has none.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) dim = 29;
  if (day > dim) return range("day");
  // Counts the days of the local date. The zone offset is subtracted afterwards, so 12:00+02:00
  // becomes 10:00 UTC.
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Four-digit years keep this far inside 64 bits.
  return UnixTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

// Go's zero time, January 1 of year 1, 00:00:00 UTC, in Unix seconds.
constexpr int64_t kGoZeroUnixSecs = -62135596800;

// There are two ways to have no time: an error when the clock cannot hold it, and an empty value
// for Go's zero time when the caller allows that.
Result<std::optional<std::chrono::system_clock::time_point>> ToTimePoint(std::string_view text,
                                                                         const UnixTime& u,
                                                                         bool zero_allowed) {
  // Comes before the conversion, since year 1 lies outside the range of a clock with nanosecond
  // ticks and would be an error. The moment is compared, not the text, so
  // "0001-01-01T01:00:00+01:00" counts as zero too.
  if (zero_allowed && u.secs == kGoZeroUnixSecs && u.nanos == 0) return std::nullopt;
  auto t = TimeFromUnix(u.secs, u.nanos);
  if (!t) {
    std::string msg = "parsing time ";
    msg += strconv::Quote(text);
    msg += ": outside the representable range";
    return Fail(errors::Error::New(std::move(msg)));
  }
  return t;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto u = ParseRFC3339Unix(text);
  if (!u) return Fail(u.error());
  auto t = ToTimePoint(text, *u, false);
  if (!t) return Fail(t.error());
  // With zero_allowed false a success holds a time, so the inner value can be read without a test.
  return **t;
}

Result<std::optional<std::chrono::system_clock::time_point>> ParseRFC3339OrZero(
    std::string_view text) {
  auto u = ParseRFC3339Unix(text);
  if (!u) return Fail(u.error());
  // Passing true lets Go's zero time come back as an empty value, where ParseRFC3339 treats it
  // like other times.
  return ToTimePoint(text, *u, true);
}

}  // namespace tolvo::lib::gofmt
