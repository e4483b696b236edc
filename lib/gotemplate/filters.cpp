/*
 * Builds the table of template filters and hands out one shared copy of it. The helpers at the top
 * work on runes rather than bytes: they decode UTF-8, map case, classify spaces and word breaks,
 * and measure padding. Build wraps small lambdas over these helpers, storing them under their
 * filter names with their parameter types, and FilterFuncs runs it once and keeps the result. The
 * lambdas hold no state of their own; only the random filters touch shared state, a generator kept
 * per thread. Input a filter cannot use mostly yields an empty string, nil, 0 or false rather than
 * an error.
 */
#include "lib/gotemplate/filters.h"

#include <cmath>
#include <optional>
#include <random>

#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::gotemplate {

namespace {

using value::List;
using P = ParamType;

// Walks the string by decoded width, so the loop ends only because w is at least 1 at each step.
// An invalid byte becomes U+FFFD, which means Runes followed by FromRunes does not restore
// malformed input byte for byte.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    out += strconv::DecodeRune(s.substr(i), &w);
    i += w;
  }
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) strconv::AppendRune(out, c);
  return out;
}

// ASCII and the Latin-1 letters sit 32 below their lower-case forms. U+00F7 is the division sign
// inside that range and must stay as it is. U+00FF and U+00B5 have capitals outside Latin-1, so
// they are mapped one by one.
char32_t UpperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r == 0xB5) return 0x39C;
  return r;
}

// The same offset of 32 in the other direction, skipping U+00D7, the multiplication sign. The two
// special capitals that UpperRune can produce, U+0178 and U+039C, are not mapped back.
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  return r;
}

// f must map ASCII to ASCII, since the fast path narrows its result to a single char; UpperRune
// and LowerRune both do. The reserve is only a first guess: an invalid byte grows from one byte to
// three.
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    size_t w = 1;
    char32_t r = strconv::DecodeRune(s.substr(i), &w);
    if (r == 0xFFFD && w == 1) {
      out += "\xEF\xBF\xBD";  // Go's ToUpper/ToLower write invalid bytes as U+FFFD
    } else {
      strconv::AppendRune(out, f(r));
    }
    i += w;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r >= 0xC0 && r <= 0x24F) return r != 0xD7 && r != 0xF7;
  return r == 0xAA || r == 0xB5 || r == 0xBA || r > 0x24F;
}

// Go's strings.Title word separators.
bool IsSeparator(char32_t r) {
  if (r <= 0x7F) {
    if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_')
      return false;
    return true;
  }
  if (IsLetterOrDigit(r)) return false;
  return IsSpaceRune(r);
}

// Finds the ends by rune index, then walks the bytes again to turn those indexes into byte
// offsets. For "  a " the runes give b=2 and e=3, and the slice is bytes 2 to 3. Returning
// FromRunes of the trimmed runes instead would rewrite invalid bytes as U+FFFD. An all-space
// string ends with b equal to e and gives an empty result.
std::string TrimSpace(std::string_view s) {
  std::u32string r = Runes(s);
  size_t b = 0, e = r.size();
  while (b < e && IsSpaceRune(r[b])) ++b;
  while (e > b && IsSpaceRune(r[e - 1])) --e;
  // Keep the original bytes between the trimmed ends.
  size_t bb = 0, idx = 0, i = 0;
  for (; i < s.size() && idx < b; ++idx) {
    size_t w = 1;
    strconv::DecodeRune(s.substr(i), &w);
    i += w;
  }
  bb = i;
  size_t ee = bb;
  // idx carries on from b here, so this loop steps over exactly e - b runes; resetting it would
  // take too much text.
  for (; ee < s.size() && idx < e; ++idx) {
    size_t w = 1;
    strconv::DecodeRune(s.substr(ee), &w);
    ee += w;
  }
  return std::string(s.substr(bb, ee - bb));
}

// Go's strings.Replace(s, old, new, -1).
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  std::string out;
  // An empty pattern matches before the first rune and after each one, so "ab" with "-" becomes
  // "-a-b-". Without this branch the search below would match at the same place forever.
  if (old.empty()) {
    if (repl.empty()) return std::string(s);
    out += repl;
    for (size_t i = 0; i < s.size();) {
      size_t w = 1;
      strconv::DecodeRune(s.substr(i), &w);
      out.append(s.substr(i, w));
      out += repl;
      i += w;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(old, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out += repl;
    // Continuing after the match keeps matches from overlapping and leaves inserted text
    // unsearched: "aaa" with "aa" to "b" gives "ba".
    start = p + old.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string Repeat(size_t n) { return std::string(n, ' '); }

// The blanks that bring s to `width` runes: 0 when s is as wide already (or the width is
// negative), std::nullopt when the width is beyond kMaxFilterWidth.
std::optional<size_t> PadTo(int64_t width, const std::string& s) {
  // The limit applies to the requested width, even when s is already longer than that. It also
  // bounds the subtraction below, which runs only when width exceeds the non-negative rune count.
  if (width > kMaxFilterWidth) return std::nullopt;
  const auto have = static_cast<int64_t>(Runes(s).size());
  return width > have ? static_cast<size_t>(width - have) : 0;
}

// One engine per thread, seeded at that thread's first use, so concurrent renders need no lock
// around it.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// The order of params is the order in which fn reads its span: params[0] describes a[0]. The
// lambdas index the span without checking its length, so the two must be changed together.
Func F(std::vector<ParamType> params, std::function<Result<Value>(std::span<const Value>)> fn) {
  return Func{std::move(params), false, std::move(fn)};
}

FuncMap Build() {
  FuncMap m;
  m["replace"] = F({P::kString, P::kString}, [](std::span<const Value> a) -> Result<Value> {
    return Value(ReplaceAll(a[1].AsString(), a[0].AsString(), ""));
  });
  m["findreplace"] =
      F({P::kString, P::kString, P::kString}, [](std::span<const Value> a) -> Result<Value> {
        return Value(ReplaceAll(a[2].AsString(), a[0].AsString(), a[1].AsString()));
      });
  m["title"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    std::u32string r = Runes(a[0].AsString());
    char32_t prev = ' ';
    for (char32_t& c : r) {
      char32_t cur = c;
      if (IsSeparator(prev)) c = UpperRune(c);
      prev = cur;
    }
    return Value(FromRunes(r));
  });
  // Empty strings, lists and maps and a false bool give way to the fallback. A number is returned
  // as it is, so 0 does not trigger the default.
  m["default"] = F({P::kAny, P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    const Value& v = a[1];
    if (v.IsString() || v.IsList() || v.IsMap()) return v.size() == 0 ? a[0] : v;
    if (v.IsBool()) return v.AsBool() ? v : a[0];
    return v;
  });
  m["length"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    const Value& v = a[0];
    if (v.IsList() || v.IsMap()) return Value(static_cast<int64_t>(v.size()));
    if (v.IsString()) return Value(static_cast<int64_t>(Runes(v.AsString()).size()));
    return Value(0);
  });
  m["lower"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    return Value(MapRunes(a[0].AsString(), LowerRune));
  });
  m["upper"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    return Value(MapRunes(a[0].AsString(), UpperRune));
  });
  // The three dots count towards the limit: 5 on "abcdefgh" gives "ab...". A limit of 3 or less
  // leaves no room for them and simply cuts, so 3 gives "abc". A negative limit returns the text
  // whole.
  m["truncatechars"] = F({P::kInt, P::kString}, [](std::span<const Value> a) -> Result<Value> {
    int64_t n = a[0].AsInt();
    const std::string& s = a[1].AsString();
    if (n < 0) return Value(s);
    std::u32string r = Runes(s);
    if (static_cast<uint64_t>(n) >= r.size()) return Value(s);
    if (n > 3 && r.size() > 3)
      return Value(FromRunes(r.substr(0, static_cast<size_t>(n - 3))) + "...");
    return Value(FromRunes(r.substr(0, static_cast<size_t>(n))));
  });
  m["urlencode"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    return Value(URLQueryEscape(a[0].AsString()));
  });
  m["wordcount"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    int64_t n = 0;
    bool in = false;
    for (char32_t c : Runes(a[0].AsString())) {
      bool sp = IsSpaceRune(c);
      // A word is counted where a non-space follows a space or the start, so runs of blanks and
      // blanks at either end add nothing.
      if (!sp && !in) ++n;
      in = !sp;
    }
    return Value(n);
  });
  // The divisor is a[0] and the tested number a[1]. A zero divisor makes fmod return NaN, which
  // compares unequal to 0, so the answer is false.
  m["divisibleby"] = F({P::kAny, P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    if (!a[1].IsNumber() || !a[0].IsNumber()) return Value(false);
    return Value(std::fmod(a[1].AsDouble(), a[0].AsDouble()) == 0);
  });
  m["lengthis"] = F({P::kInt, P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    const Value& v = a[1];
    int64_t n = a[0].AsInt();
    if (v.IsList() || v.IsMap()) return Value(static_cast<int64_t>(v.size()) == n);
    if (v.IsString()) return Value(static_cast<int64_t>(Runes(v.AsString()).size()) == n);
    // Unlike length, which reports 0 for other kinds, a number here is false even when compared
    // with 0.
    return Value(false);
  });
  m["trim"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    return Value(TrimSpace(a[0].AsString()));
  });
  m["capfirst"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    const std::string& s = a[0].AsString();
    if (s.empty()) return Value("");
    // The first byte taken as a rune (as the library does), upper-cased, then the rest.
    std::string out;
    strconv::AppendRune(out, UpperRune(static_cast<unsigned char>(s[0])));
    return Value(out + s.substr(1));
  });
  m["pluralize"] = F({P::kString, P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    if (!a[1].IsInt()) return Value("");
    bool one = a[1].AsInt() == 1;
    std::string arg = a[0].AsString();
    // A lone suffix is taken as the plural with an empty singular: "es" becomes ",es". With
    // "y,ies", 1 picks "y" and other integers, 0 included, pick "ies". This also guarantees that
    // bits[1] exists.
    if (arg.find(',') == std::string::npos) arg = "," + arg;
    std::vector<std::string> bits;
    size_t start = 0;
    for (;;) {
      size_t c = arg.find(',', start);
      bits.push_back(arg.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
    if (bits.size() > 2) return Value("");
    return Value(one ? bits[0] : bits[1]);
  });
  m["yesno"] = F({P::kString, P::kString, P::kBool}, [](std::span<const Value> a) -> Result<Value> {
    return a[2].AsBool() ? a[0] : a[1];
  });
  m["rjust"] = F({P::kInt, P::kString}, [](std::span<const Value> a) -> Result<Value> {
    auto n = PadTo(a[0].AsInt(), a[1].AsString());
    if (!n) return Value("");
    return Value(Repeat(*n) + a[1].AsString());
  });
  m["ljust"] = F({P::kInt, P::kString}, [](std::span<const Value> a) -> Result<Value> {
    auto n = PadTo(a[0].AsInt(), a[1].AsString());
    if (!n) return Value("");
    return Value(a[1].AsString() + Repeat(*n));
  });
  m["center"] = F({P::kInt, P::kString}, [](std::span<const Value> a) -> Result<Value> {
    auto n = PadTo(a[0].AsInt(), a[1].AsString());
    if (!n) return Value("");
    // An odd blank goes to the right: "abc" in width 6 has 3 to spare, 1 on the left and 2 on the
    // right.
    size_t left = *n / 2, right = *n - left;
    return Value(Repeat(left) + a[1].AsString() + Repeat(right));
  });
  m["filesizeformat"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    if (!a[0].IsNumber()) return Value("");
    double size = a[0].AsDouble();
    static const std::pair<double, const char*> kUnits[] = {
        {1.0, "bytes"},       {1024.0, "KB"},          {1048576.0, "MB"},
        {1073741824.0, "GB"}, {1099511627776.0, "TB"},
    };
    // PB stands unless the loop finds a smaller unit. The loop takes the first unit whose
    // successor is larger than size: 1536 is not below 1024 but is below 1048576, so it prints
    // "1.5 KB".
    double div = 1125899906842624.0;
    const char* suffix = "PB";
    for (size_t i = 0; i < std::size(kUnits); ++i) {
      double next = i + 1 < std::size(kUnits) ? kUnits[i + 1].first : 1125899906842624.0;
      if (size < next) {
        div = kUnits[i].first;
        suffix = kUnits[i].second;
        break;
      }
    }
    // Dropping ".0" after rounding turns "2.0 KB" into "2 KB".
    return Value(ReplaceAll(gofmt::Sprintf("%.1f %s", size / div, suffix), ".0", ""));
  });
  m["apnumber"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    static const char* kNames[] = {"one", "two",   "three", "four", "five",
                                   "six", "seven", "eight", "nine", ""};
    // Only integers from 1 to 9 are spelled out; 10 and above, and values that are not integers,
    // pass through unchanged.
    if (a[0].IsInt() && a[0].AsInt() < 10) {
      int64_t v = a[0].AsInt();
      if (v < 1) return Value();  // the library indexes out of range: a nil result
      return Value(kNames[v - 1]);
    }
    return a[0];
  });
  m["intcomma"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    if (!a[0].IsInt()) return Value("");
    int64_t v = a[0].AsInt();
    bool minus = v < 0;
    // Negating in unsigned arithmetic keeps the smallest int64_t valid, as its magnitude does not
    // fit in the signed type.
    uint64_t x = minus ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string result;
    while (x >= 1000) {
      char buf[8];
      // Groups are peeled from the right and prepended: 1234567 yields ",567", then ",234", then
      // the leading "1". The zero padding matters for inner groups, such as ",005" in 1,000,005.
      std::snprintf(buf, sizeof buf, ",%03u", static_cast<unsigned>(x % 1000));
      result = buf + result;
      x /= 1000;
    }
    result = std::to_string(x) + result;
    if (minus) result = "-" + result;
    return Value(result);
  });
  m["ordinal"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    if (!a[0].IsInt() || a[0].AsInt() < 0) return Value("");
    uint64_t x = static_cast<uint64_t>(a[0].AsInt());
    static const char* kSuffixes[] = {"th", "st", "nd", "rd", "th", "th", "th", "th", "th", "th"};
    uint64_t h = x % 100;
    // 11, 12 and 13 are tested on the last two digits, so 111 is "111th" while 121 is "121st".
    const char* suffix = (h == 11 || h == 12 || h == 13) ? "th" : kSuffixes[x % 10];
    return Value(std::to_string(x) + suffix);
  });
  // An empty string or list gives nil, whereas a value that is neither gives an empty string; last
  // and random follow the same rule.
  m["first"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    const Value& v = a[0];
    if (v.IsString()) {
      std::u32string r = Runes(v.AsString());
      if (r.empty()) return Value();
      return Value(FromRunes(r.substr(0, 1)));
    }
    if (v.IsList()) return v.AsList().empty() ? Value() : v.AsList().front();
    return Value("");
  });
  m["last"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    const Value& v = a[0];
    if (v.IsString()) {
      std::u32string r = Runes(v.AsString());
      if (r.empty()) return Value();
      return Value(FromRunes(r.substr(r.size() - 1)));
    }
    if (v.IsList()) return v.AsList().empty() ? Value() : v.AsList().back();
    return Value("");
  });
  // Elements are read with AsString unchecked, relying on the kStringList parameter type.
  m["join"] = F({P::kString, P::kStringList}, [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    const auto& l = a[1].AsList();
    for (size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out += a[0].AsString();
      out += l[i].AsString();
    }
    return Value(out);
  });
  m["slice"] = F({P::kInt, P::kInt, P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    int64_t start = std::max<int64_t>(a[0].AsInt(), 0), end = a[1].AsInt();
    const Value& v = a[2];
    if (v.IsString()) {
      std::u32string r = Runes(v.AsString());
      // For text an end past the length is pulled back to it; for a list the same end gives nil.
      // On "hello", 1 and 3 give "el", while 9 and 9 give nil because end drops to 5, below start.
      if (end > static_cast<int64_t>(r.size())) end = static_cast<int64_t>(r.size());
      if (end < 0 || start > end) return Value();
      return Value(
          FromRunes(r.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))));
    }
    if (v.IsList()) {
      const auto& l = v.AsList();
      if (end < 0 || start > end || end > static_cast<int64_t>(l.size())) return Value();
      return Value(List(l.begin() + start, l.begin() + end));
    }
    return Value("");
  });
  m["random"] = F({P::kAny}, [](std::span<const Value> a) -> Result<Value> {
    const Value& v = a[0];
    if (v.IsString()) {
      std::u32string r = Runes(v.AsString());
      if (r.empty()) return Value();
      return Value(
          FromRunes(r.substr(std::uniform_int_distribution<size_t>(0, r.size() - 1)(Rng()), 1)));
    }
    if (v.IsList()) {
      const auto& l = v.AsList();
      if (l.empty()) return Value();
      return l[std::uniform_int_distribution<size_t>(0, l.size() - 1)(Rng())];
    }
    return Value("");
  });
  m["randomintrange"] =
      F({P::kInt, P::kInt, P::kAny}, [](std::span<const Value> a) -> Result<Value> {
        int64_t lo = a[0].AsInt(), hi = a[1].AsInt();
        // The upper bound is exclusive: 5 and 10 draw from 5 to 9. An empty range has to leave
        // here, as the distribution requires its low bound not to exceed its high one.
        if (hi <= lo) return Value(0);
        return Value(std::uniform_int_distribution<int64_t>(lo, hi - 1)(Rng()));
      });
  m["striptags"] = F({P::kString}, [](std::span<const Value> a) -> Result<Value> {
    const std::string& s = a[0].AsString();
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '<') {
        size_t close = s.find('>', i + 1);
        // A '<' with no later '>' is kept as ordinary text. Otherwise everything through the first
        // '>' is dropped, so "a<b>c" becomes "ac".
        if (close != std::string::npos) {
          i = close + 1;
          continue;
        }
      }
      out += s[i++];
    }
    return Value(out);
  });
  return m;
}

}  // namespace

// The table is built on the first call, and initialization of a local static is thread-safe.
// Callers get a reference to the same map each time.
const FuncMap& FilterFuncs() {
  static const FuncMap kFuncs = Build();
  return kFuncs;
}

}  // namespace tolvo::lib::gotemplate
