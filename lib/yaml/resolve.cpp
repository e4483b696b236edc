/*
 * Decides which YAML 1.1 type a scalar's text has and builds the typed value for it. An untagged
 * scalar goes straight to ResolveText, which sorts texts by first byte, looks for fixed words,
 * then tries timestamp, integer, unsigned, float and 0b forms in that order and falls back to the
 * string itself. ResolveTagged handles string-like and binary tags on its own, sends the other
 * tags through ResolveText and compares the outcome with the requested tag. NeedsQuotes runs the
 * plain resolution on a string to learn whether it would come back as another type. The number
 * parsers report failure by returning false, and that is what moves ResolveText on to its next
 * attempt.
 */
#include "lib/yaml/resolve.h"
#include "lib/base64/base64.h"
#include "lib/gofmt/gofmt.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tolvo::lib::yaml::internal {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The C locale, so that strtod reads "1.5" whatever the process locale is.
locale_t CLocale() {
  // Created on the first call and kept for the life of the process, so repeated float parses don't
  // pay for a new locale.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Go's strconv.ParseFloat of a text already known to be decimal float syntax. Fails on
// overflow (Go gives ErrRange there); underflow gives 0 or a subnormal as Go does.
bool ParseDecimalFloat(std::string_view s, double* out) {
  // strtod_l needs a terminated string and a string_view has no terminator, hence the copy.
  std::string z(s);
  char* end = nullptr;
  double d = strtod_l(z.c_str(), &end, CLocale());
  // The whole text must be consumed; a number followed by other characters is refused.
  if (end != z.c_str() + z.size()) return false;
  // An overflow such as "1e400" comes back from strtod_l as infinity. Refusing it lets ResolveText
  // keep the text as a string, while the real infinities are matched in kTable before any number
  // is parsed.
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlStyleFloat(std::string_view s) {
  // This filter runs before strtod_l because strtod_l also accepts words such as "inf" and "nan"
  // and hexadecimal floats, which must not become floats here.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i < n && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    // At least one digit must follow a leading point, so "." and "-." are no numbers.
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      // Digits after the point are optional here, so "3." is a float.
      i++;
      while (i < n && IsDigit(s[i])) i++;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    // An exponent needs a digit: "1e" and "1e+" stay strings.
    if (i == d) return false;
  }
  return i == n;
}

// Go's ParseFloat for a text that begins with '.': only ".ddd" with an optional exponent.
bool ParseDotFloat(std::string_view s, double* out) {
  // Starts behind the point without checking it; the caller has already seen '.' as the first
  // byte.
  size_t i = 1, n = s.size();
  size_t d = i;
  while (i < n && IsDigit(s[i])) i++;
  if (i == d) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t e = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == e) return false;
  }
  if (i != n) return false;
  return ParseDecimalFloat(s, out);
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  // ResolveText has no base 60 form, so "1:20" resolves to a string; this check exists for
  // NeedsQuotes. In "190:20:30.15" the head is 190, the groups are :20 and :30, and .15 is the
  // fraction.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= n || !IsDigit(s[i])) return false;
  i++;
  while (i < n && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < n && s[i] == ':') {
    i++;
    // [0-5]?[0-9]: one digit, or two with the first 0-5. Regex backtracking lets "7" alone
    // match, and "59" as two; "60" matches only as "6" followed by something else.
    if (i < n && IsDigit(s[i])) {
      if (i + 1 < n && IsDigit(s[i + 1]) && s[i] <= '5') {
        // Prefer two digits; when what follows two digits cannot continue, one digit
        // cannot either (a digit would follow it), so two is the only choice.
        i += 2;
      } else {
        i += 1;
      }
    } else {
      return false;
    }
    groups++;
  }
  // Without a colon group the text is an ordinary number such as "12", which ResolveText deals
  // with.
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == n;
}

// Reads 1 or 2 digits (Go's getnum with fixed=false); returns -1 when there is no digit.
int GetNum(std::string_view s, size_t* i) {
  // Moves *i past what it read and leaves it alone on failure. Of three digits it takes two, so
  // the caller's check for a separator then fails on the third.
  if (*i >= s.size() || !IsDigit(s[*i])) return -1;
  int v = s[*i] - '0';
  (*i)++;
  if (*i < s.size() && IsDigit(s[*i])) {
    v = v * 10 + (s[*i] - '0');
    (*i)++;
  }
  return v;
}

// 2000 is a leap year because 400 divides it; 1900 is not.
bool LeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table; IsTimestamp checks that before it calls.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && LeapYear(year)) return 29;
  return kDays[month - 1];
}

// yaml.v2's timestamp forms, as Go's time.Parse reads them: "2006-1-2", "2006-1-2 15:4:5"
// (with an optional fraction), "2006-1-2T15:4:5Z07:00" and the same with "t".
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) i++;
  // The year has exactly four digits. Testing for the end of the text first keeps s[i] in range.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  i++;
  int month = GetNum(s, &i);
  if (month < 1 || month > 12) return false;
  if (i >= s.size() || s[i] != '-') return false;
  i++;
  int day = GetNum(s, &i);
  // Also catches the -1 that GetNum returns when there is no digit.
  if (day < 1) return false;
  if (day > DaysIn(month, year)) return false;
  // A date alone is complete; from here on a time must follow.
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  i++;
  int hour = GetNum(s, &i);
  if (hour < 0 || hour > 23) return false;
  if (i >= s.size() || s[i] != ':') return false;
  i++;
  int minute = GetNum(s, &i);
  if (minute < 0 || minute > 59) return false;
  if (i >= s.size() || s[i] != ':') return false;
  i++;
  int second = GetNum(s, &i);
  if (second < 0 || second > 59) return false;
  // A fraction: '.' or ',' followed by at least one digit; any number of digits.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  // The form with a space takes no zone, so the text must end here. A point without a digit behind
  // it was not consumed above and fails here too.
  if (sep == ' ') return i == s.size();
  // Z07:00
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  // Exactly six characters must remain, as in "+02:00". This also keeps the reads up to s[i + 5]
  // in range.
  if (s.size() - i != 6) return false;
  if (s[i] != '+' && s[i] != '-') return false;
  if (!IsDigit(s[i + 1]) || !IsDigit(s[i + 2]) || s[i + 3] != ':' || !IsDigit(s[i + 4]) ||
      !IsDigit(s[i + 5])) {
    return false;
  }
  int zh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
  int zm = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
  // Go's time.Parse rejects offsets out of range ("time zone offset out of range" since 1.19
  // for hours >= 24 or minutes >= 60).
  return zh < 24 && zm < 60;
}

// One fixed word with the tag and value it stands for.
struct Item {
  const char* text;
  Tag tag;
  int kind;  // 0 false, 1 true, 2 null, 3 nan, 4 +inf, 5 -inf
};

// Matching is by exact spelling, so "yes", "Yes" and "YES" are booleans while "yEs" is a string.
const Item kTable[] = {
    {"y", Tag::kBool, 1},      {"Y", Tag::kBool, 1},      {"yes", Tag::kBool, 1},
    {"Yes", Tag::kBool, 1},    {"YES", Tag::kBool, 1},    {"true", Tag::kBool, 1},
    {"True", Tag::kBool, 1},   {"TRUE", Tag::kBool, 1},   {"on", Tag::kBool, 1},
    {"On", Tag::kBool, 1},     {"ON", Tag::kBool, 1},     {"n", Tag::kBool, 0},
    {"N", Tag::kBool, 0},      {"no", Tag::kBool, 0},     {"No", Tag::kBool, 0},
    {"NO", Tag::kBool, 0},     {"false", Tag::kBool, 0},  {"False", Tag::kBool, 0},
    {"FALSE", Tag::kBool, 0},  {"off", Tag::kBool, 0},    {"Off", Tag::kBool, 0},
    {"OFF", Tag::kBool, 0},    {"~", Tag::kNull, 2},      {"null", Tag::kNull, 2},
    {"Null", Tag::kNull, 2},   {"NULL", Tag::kNull, 2},   {".nan", Tag::kFloat, 3},
    {".NaN", Tag::kFloat, 3},  {".NAN", Tag::kFloat, 3},  {".inf", Tag::kFloat, 4},
    {".Inf", Tag::kFloat, 4},  {".INF", Tag::kFloat, 4},  {"+.inf", Tag::kFloat, 4},
    {"+.Inf", Tag::kFloat, 4}, {"+.INF", Tag::kFloat, 4}, {"-.inf", Tag::kFloat, 5},
    {"-.Inf", Tag::kFloat, 5}, {"-.INF", Tag::kFloat, 5},
};

// The hint of a first byte: 'S' sign, 'D' digit, 'M' in the table, '.' float, 0 none.
char Hint(unsigned char c) {
  // A first byte with hint 0 makes the text a string without a table search, so a new word in
  // kTable also needs its first byte covered here.
  if (c == '+' || c == '-') return 'S';
  if (c >= '0' && c <= '9') return 'D';
  switch (c) {
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
    case '~': return 'M';
    case '.': return '.';
    default: return 0;
  }
}

Resolved Str(std::string_view in) {
  Resolved r;
  r.tag = Tag::kStr;
  r.value = value::Value(std::string(in));
  return r;
}

Resolved Int(int64_t v) {
  Resolved r;
  r.tag = Tag::kInt;
  r.value = value::Value(static_cast<long long>(v));
  return r;
}

// The double may be rounded: 18446744073709551615 becomes 2^64 in value. uint_value keeps the
// exact number, and is_uint tells callers to look there.
Resolved Uint(uint64_t v) {
  Resolved r;
  r.tag = Tag::kInt;
  r.value = value::Value(static_cast<double>(v));
  r.is_uint = true;
  r.uint_value = v;
  return r;
}

Resolved Float(double v) {
  Resolved r;
  r.tag = Tag::kFloat;
  r.value = value::Value(v);
  return r;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base used here, so ParseUintBase refuses the character.
  return 99;
}

bool ParseUintBase(std::string_view s, int base, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tests for overflow before multiplying. In base 10 with n = 1844674407370955161, a next digit
    // 5 gives the largest uint64 and passes; with 6 the quotient drops to 1844674407370955160, n
    // exceeds it and the number is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return false;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = n;
  return true;
}

bool ParseIntBase(std::string_view s, int base, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseUintBase(s, base, &u)) return false;
  // The magnitude limit is 2^63. The negative side may reach it, the positive side must stay
  // below, which matches the range of int64_t. Negating in unsigned arithmetic avoids signed
  // overflow for INT64_MIN.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return false;
  if (neg && u > cutoff) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// The shared part of resolve(): `timestamps` says whether timestamp forms are looked for
// (only without a tag or with !!timestamp).
Resolved ResolveText(std::string_view in, bool timestamps) {
  char hint = in.empty() ? 'N' : Hint(static_cast<unsigned char>(in[0]));
  if (in.empty()) {
    // Empty text is null; the value stays at its default.
    Resolved r;
    r.tag = Tag::kNull;
    return r;
  }
  if (hint == 0) return Str(in);
  // The words come before the numbers because ".inf", "-.inf" and ".nan" share first bytes with
  // them.
  for (const auto& item : kTable) {
    if (in == item.text) {
      Resolved r;
      r.tag = item.tag;
      switch (item.kind) {
        case 0: r.value = value::Value(false); break;
        case 1: r.value = value::Value(true); break;
        case 2: break;
        case 3: r.value = value::Value(std::numeric_limits<double>::quiet_NaN()); break;
        case 4: r.value = value::Value(std::numeric_limits<double>::infinity()); break;
        case 5: r.value = value::Value(-std::numeric_limits<double>::infinity()); break;
      }
      return r;
    }
  }
  switch (hint) {
    case 'M': break;
    case '.': {
      double d;
      if (ParseDotFloat(in, &d)) return Float(d);
      break;
    }
    case 'D':
    case 'S': {
      // Tested before the number forms, and the value keeps the text as written. With timestamps
      // off, "2001-12-14" fails the number forms and ends as a string.
      if (timestamps && IsTimestamp(in)) {
        Resolved r;
        r.tag = Tag::kTimestamp;
        r.value = value::Value(std::string(in));
        return r;
      }
      // Underscores are dropped wherever they stand, so "1_000" is 1000 and "1__0" is 10. "_1"
      // doesn't get here, because its first byte has hint 0.
      std::string plain;
      plain.reserve(in.size());
      for (char c : in) {
        if (c != '_') plain.push_back(c);
      }
      int64_t i;
      // The order decides the type. "08" is no octal integer, so it falls through to the float
      // 8.0; 9223372036854775808 is too large for int64 and becomes unsigned; 18446744073709551616
      // is too large for both and becomes a float.
      if (GoParseInt(plain, &i)) return Int(i);
      uint64_t u;
      if (GoParseUint(plain, &u)) return Uint(u);
      if (IsYamlStyleFloat(plain)) {
        double d;
        if (ParseDecimalFloat(plain, &d)) return Float(d);
      }
      if (plain.size() >= 2 && plain[0] == '0' && plain[1] == 'b') {
        // Reached for a sign behind the prefix: GoParseInt refuses "0b-101", and here "-101" in
        // base 2 gives -5.
        if (ParseIntBase(std::string_view(plain).substr(2), 2, &i)) return Int(i);
        if (ParseUintBase(std::string_view(plain).substr(2), 2, &u)) return Uint(u);
      } else if (plain.size() >= 3 && plain[0] == '-' && plain[1] == '0' && plain[2] == 'b') {
        if (ParseIntBase("-" + plain.substr(3), 2, &i)) return Int(i);
      }
      break;
    }
    default: break;
  }
  // Returns the original text, not the copy without underscores.
  return Str(in);
}

}  // namespace

bool GoParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    // Setting bit 0x20 lowers a letter, so "0X1F" and "0x1f" are read alike. Three characters are
    // required so that a digit can follow the prefix: "0x" falls to the octal branch, where 'x' is
    // no digit.
    char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (l == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (l == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (l == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero without a letter means octal: "010" is read as "10" in base 8, which is 8.
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) {
        *out = 0;
        return true;
      }
    }
  }
  return ParseUintBase(s, base, out);
}

// Takes the sign off first so that the base prefix comes next: "-010" is -8. A second sign is
// refused as a bad digit.
bool GoParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!GoParseUint(s, &u)) return false;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return false;
  if (neg && u > cutoff) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

Tag TagOf(std::string_view tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  std::string_view t;
  // substr clips at the end of a short tag, so no length check is needed.
  if (tag.substr(0, kLong.size()) == kLong) {
    t = tag.substr(kLong.size());
  } else if (tag.substr(0, 2) == "!!") {
    t = tag.substr(2);
  } else {
    return Tag::kOther;
  }
  if (t == "str") return Tag::kStr;
  if (t == "bool") return Tag::kBool;
  if (t == "int") return Tag::kInt;
  if (t == "float") return Tag::kFloat;
  if (t == "null") return Tag::kNull;
  if (t == "timestamp") return Tag::kTimestamp;
  if (t == "binary") return Tag::kBinary;
  if (t == "merge") return Tag::kMerge;
  return Tag::kOther;
}

Resolved ResolvePlainScalar(std::string_view in) { return ResolveText(in, true); }

namespace {

// Go's base64.StdEncoding.DecodeString: line breaks are skipped, padding is required.
bool DecodeBase64(std::string_view in, std::string* out) {
  // Bad input gives no bytes, and *out is then left untouched.
  auto bytes = base64::Decode(in, {.skip = base64::Skip::kLineBreaks});
  if (!bytes) return false;
  *out = std::move(*bytes);
  return true;
}

std::string_view ShortTag(Tag t) {
  switch (t) {
    case Tag::kStr: return "!!str";
    case Tag::kBool: return "!!bool";
    case Tag::kInt: return "!!int";
    case Tag::kFloat: return "!!float";
    case Tag::kNull: return "!!null";
    case Tag::kTimestamp: return "!!timestamp";
    case Tag::kBinary: return "!!binary";
    case Tag::kMerge: return "!!merge";
    case Tag::kOther: break;
  }
  return "!";
}

}  // namespace

// *error is written on failure and left alone on success. A failed call returns a default
// Resolved, whose tag is kStr, so callers must judge by *error and not by the tag.
Resolved ResolveTagged(Tag tag, std::string_view in, std::string* error) {
  switch (tag) {
    case Tag::kStr:
    case Tag::kOther:
    case Tag::kMerge: return Str(in);
    case Tag::kBinary: {
      std::string data;
      if (!DecodeBase64(in, &data)) {
        *error = "!!binary value contains invalid base64 data";
        return {};
      }
      // The decoded bytes come back under kStr; the binary tag is not kept.
      return Str(data);
    }
    default: break;
  }
  Resolved r = ResolveText(in, tag == Tag::kTimestamp);
  if (r.tag == tag) return r;
  // "!!float 3" resolves to an integer and is widened to 3.0. The opposite way is refused: "!!int
  // 1.5" is an error.
  if (tag == Tag::kFloat && r.tag == Tag::kInt && !r.is_uint)
    return Float(static_cast<double>(r.value.AsInt()));
  *error = "cannot decode " + std::string(ShortTag(r.tag)) + " `" + std::string(in) + "` as a " +
           std::string(ShortTag(tag));
  return {};
}

bool NeedsQuotes(std::string_view s) {
  // Two kinds of string resolve to themselves and still need quotes: base 60 forms such as "1:20",
  // and "<<", which as a plain key means a merge.
  return ResolvePlainScalar(s).tag != Tag::kStr || IsBase60Float(s) || s == "<<";
}

// Precision -1 asks for the fewest digits that read back as the same double.
std::string FormatFloatG(double f) { return gofmt::FormatFloat(f, 'g', -1, 64); }

}  // namespace tolvo::lib::yaml::internal
