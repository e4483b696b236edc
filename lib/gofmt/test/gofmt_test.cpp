/*
 * Checks the formatting, duration, float and time functions against recorded results and against
 * cases built directly in C++. For the recorded part, each JSON line goes through RunRow, which
 * picks the function by name, builds its arguments and returns one text to compare with the wanted
 * one. Call keeps the argument data alive while the formatter runs, because an Arg only refers to
 * strings, errors, values and collections. The remaining tests cover what a text comparison cannot
 * show, such as the cause of a wrapped error, and the exact limits of a time point.
 */
#include "lib/gofmt/gofmt.h"
#include "lib/base64/base64.h"
#include "lib/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tolvo::lib::gofmt {
namespace {

using nlohmann::json;

// go_verbs.jsonl holds, one JSON object a line, calls and the texts Go's own fmt, strconv and
// time packages gave for them: {"fn": function, "f": format, "a": [typed args], "w": want}.
// Strings that are not valid UTF-8 are written as {"b64": ...}.

std::string DecodeBase64(std::string_view in) {
  // Input that does not decode becomes an empty string, so a malformed entry does not stop the
  // run.
  return lib::base64::Decode(in, {.padding = lib::base64::Padding::kOptional}).value_or("");
}

std::string Str(const json& j) {
  if (j.is_object()) return DecodeBase64(j.at("b64").get<std::string>());
  return j.get<std::string>();
}

// Accepts a JSON number or a decimal string; std::stoll throws when the string does not fit in 64
// bits.
int64_t Int(const json& j) {
  return j.is_string() ? std::stoll(j.get<std::string>()) : j.get<int64_t>();
}

// Floats are written as strings because JSON numbers have no NaN or infinity, which strtod does
// read.
double Float(const json& j) { return std::strtod(j.get<std::string>().c_str(), nullptr); }

// Builds the nested value recursively from {"t": tag, "v": content}. The map branch is the
// fallback without a check of its own, so a new tag must be tested before it.
value::Value ToValue(const json& j) {
  const std::string t = j.at("t");
  if (t == "nil") return value::Value();
  if (t == "bool") return value::Value(j.at("v").get<bool>());
  if (t == "int") return value::Value(static_cast<long long>(Int(j.at("v"))));
  if (t == "float64") return value::Value(Float(j.at("v")));
  if (t == "string") return value::Value(Str(j.at("v")));
  if (t == "list") {
    value::List l;
    for (const auto& e : j.at("v")) l.push_back(ToValue(e));
    return value::Value(std::move(l));
  }
  value::Map m;
  for (const auto& [k, e] : j.at("v").items()) m.emplace(k, ToValue(e));
  return value::Value(std::move(m));
}

// Owns what the arguments of one call refer to.
struct Call {
  // Deques, because adding at the end leaves references to earlier elements valid. In a vector,
  // growth would move the elements and leave the Args already made pointing at freed storage.
  std::deque<std::string> strings;
  std::deque<errors::Error> errs;
  std::deque<value::Value> values;
  std::deque<std::vector<std::string>> lists;
  std::deque<std::map<std::string, std::string>> maps;
  std::vector<Arg> args;

  void Add(const json& j) {
    const std::string t = j.at("t");
    // Both branches yield a temporary, so v is a copy that ends with this call. No Arg may refer
    // into it, which is why referenced data is first stored in a member. A "nil" argument needs no
    // "v".
    const json& v = j.contains("v") ? j.at("v") : json();
    if (t == "nil") {
      args.emplace_back(nullptr);
    } else if (t == "bool") {
      args.emplace_back(v.get<bool>());
    } else if (t == "int") {
      args.emplace_back(static_cast<long long>(Int(v)));
    } else if (t == "uint") {
      args.emplace_back(static_cast<unsigned long long>(std::stoull(v.get<std::string>())));
    } else if (t == "float64") {
      args.emplace_back(Float(v));
    } else if (t == "float32") {
      // The cast selects the float constructor, which sets is_float32. Widened to double, 0.1f is
      // about 0.10000000149, so the formatter needs that flag to know the original width.
      args.emplace_back(static_cast<float>(Float(v)));
    } else if (t == "string") {
      // emplace_back returns the stored string, and the Arg views that one rather than the
      // temporary from Str.
      args.emplace_back(strings.emplace_back(Str(v)));
    } else if (t == "duration") {
      args.emplace_back(Duration{Int(v)});
    } else if (t == "error") {
      args.emplace_back(errs.emplace_back(errors::Error::New(Str(v))));
    } else if (t == "errlist") {
      std::vector<errors::Error> members;
      for (const auto& e : v) members.push_back(errors::Error::New(Str(e)));
      args.emplace_back(errs.emplace_back(errors::Error::List(std::move(members))));
    } else if (t == "strings") {
      auto& l = lists.emplace_back();
      for (const auto& e : v) l.push_back(Str(e));
      args.emplace_back(l);
    } else if (t == "smap") {
      auto& m = maps.emplace_back();
      for (const auto& [k, e] : v.items()) m.emplace(k, Str(e));
      args.emplace_back(m);
    } else if (t == "value") {
      args.emplace_back(values.emplace_back(ToValue(v)));
    } else {
      // Records a failure but goes on, so the row is then formatted with one argument fewer.
      ADD_FAILURE() << "unknown argument type " << t;
    }
  }
};

// The shape of "a" depends on the function: formatfloat has a typed value followed by plain
// precision and bit size, the rfc3339 pair a bare nanosecond count, and the formatting calls a
// list of typed arguments.
std::string RunRow(const json& row) {
  const std::string fn = row.at("fn");
  const std::string f = Str(row.at("f"));
  const json& a = row.at("a");
  if (fn == "formatfloat") {
    return FormatFloat(Float(a[0].at("v")), f[0], a[1].get<int>(), a[2].get<int>());
  }
  if (fn == "duration") return FormatDuration(Int(a[0].at("v")));
  if (fn == "rfc3339" || fn == "rfc3339nano") {
    const std::chrono::system_clock::time_point t(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(Int(a[0]))));
    return fn == "rfc3339" ? FormatRFC3339(t) : FormatRFC3339Nano(t);
  }
  if (fn == "parse") {
    auto t = ParseRFC3339(f);
    // The prefixes keep success and failure apart in one text: "1970-01-01T00:00:01Z" gives
    // "ok:1000000000".
    if (!t) return "err:" + t.error().Text();
    return "ok:" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count());
  }
  Call call;
  for (const auto& e : a) call.Add(e);
  if (fn == "sprintf") return SprintfArgs(f, call.args);
  if (fn == "errorf") return ErrorfArgs(f, call.args).Text();
  if (fn == "sprint") return SprintArgs(call.args);
  if (fn == "sprintln") return SprintlnArgs(call.args);
  ADD_FAILURE() << "unknown function " << fn;
  return {};
}

TEST(GoGoldens, MatchGo) {
  std::ifstream in(std::string(TOLVO_TEST_DATA_DIR) + "/go_verbs.jsonl");
  ASSERT_TRUE(in) << "missing go_verbs.jsonl";
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const json row = json::parse(line);
    // EXPECT rather than ASSERT, so one run reports every row that differs.
    EXPECT_EQ(RunRow(row), Str(row.at("w")))
        << "line " << n << ": " << row.at("fn").get<std::string>() << " " << row.at("f").dump()
        << " " << row.at("a").dump();
  }
  // An empty or cut-off file would otherwise pass, since the loop would compare little or nothing.
  EXPECT_GT(n, 100);
}

// Forms the goldens cannot express: C++ argument kinds, wrapped errors and pointers.
TEST(Sprintf, OwnKinds) {
  const errors::Error wrapped = errors::Error::WrapNoStack(errors::Error::New("root"), "outer");
  EXPECT_EQ(Sprintf("%v|%s|%q", wrapped, wrapped, wrapped),
            "outer: root|outer: root|\"outer: root\"");
  EXPECT_EQ(Sprintf("%+v", wrapped), wrapped.Verbose());
  // %v prints the duration as text, while %d prints its nanoseconds: 2 s is 2000000000.
  EXPECT_EQ(Sprintf("%v %d", std::chrono::milliseconds(1500), std::chrono::seconds(2)),
            "1.5s 2000000000");
  EXPECT_EQ(Sprintf("%s|%d|%c", std::string_view("sv"), 'a', 'a'), "sv|97|a");
  // The casts matter: a bare nullptr would select the kNil constructor instead of kPointer.
  EXPECT_EQ(Sprintf("%v|%p", static_cast<const void*>(nullptr), static_cast<const void*>(nullptr)),
            "<nil>|0x0");
  int x = 0;
  // The address differs between runs, so only the prefix is fixed, and %v must then give the same
  // text as %p.
  const std::string p = Sprintf("%p", static_cast<const void*>(&x));
  EXPECT_EQ(p.substr(0, 2), "0x");
  EXPECT_EQ(Sprintf("%v", static_cast<const void*>(&x)), p);
  EXPECT_EQ(Errorf("bad %q: %v", "x", errors::Error::New("why")).Text(), "bad \"x\": why");
}

// Go's fmt marks a %w on a collection once, for the whole operand; a byte is Go's uint8.
TEST(Sprintf, WOnCollectionsAndBytes) {
  const value::Value list(value::List{value::Value(1), value::Value("a")});
  const value::Value map(value::Map{{"k", value::Value(1)}});
  const std::vector<std::string> strings{"a", "b"};
  const std::map<std::string, std::string> smap{{"k", "v"}};
  EXPECT_EQ(Sprintf("%w", list), "%!w([]interface {}=[1 a])");
  EXPECT_EQ(Sprintf("%w", map), "%!w(map[string]interface {}=map[k:1])");
  EXPECT_EQ(Sprintf("%w|%w", strings, smap), "%!w([]string=[a b])|%!w(map[string]string=map[k:v])");
  EXPECT_EQ(Errorf("%w", list).Text(), "%!w([]interface {}=[1 a])");
  const unsigned char byte = 'a';
  EXPECT_EQ(Sprintf("%T|%v|%#v|%d|%c|%q|%x|%w", byte, byte, byte, byte, byte, byte, byte, byte),
            "uint8|97|0x61|97|a|'a'|61|%!w(uint8=97)");
}

TEST(Errorf, WrapsTheCauseOfATrailingW) {
  const errors::Error missing = errors::Error::FromErrno(ENOENT, "open", "/x");
  const errors::Error e = Errorf("reading %s: %w", "config", missing);
  EXPECT_EQ(e.Text(), "reading config: open /x: no such file or directory");
  EXPECT_TRUE(e.Cause().SameAs(missing));
  EXPECT_TRUE(e.IsNotExist());
  // The kind is found through the cause; the outer error does not carry it itself.
  EXPECT_FALSE(e.IsHere(errors::kNotExist));
  // Elsewhere in the message the text is the same, without the cause.
  const errors::Error mid = Errorf("%w (while reading)", missing);
  EXPECT_EQ(mid.Text(), "open /x: no such file or directory (while reading)");
  EXPECT_TRUE(mid.Cause().ok());
}

TEST(Sprintf, Formattable) {
  struct Rec : Formattable {
    std::string GoFormat(char verb, bool plus, bool sharp) const override {
      return std::string(1, verb) + (plus ? "+" : "") + (sharp ? "#" : "");
    }
    std::string_view GoTypeName() const override { return "main.Rec"; }
  } rec;
  // GoFormat echoes the verb and flags it receives, so the text shows what was passed on. %4d pads
  // the one-letter result with three blanks.
  EXPECT_EQ(Sprintf("%v|%+v|%#v|%s|%T|%4d", rec, rec, rec, rec, rec, rec),
            "v|v+|v#|s|main.Rec|   d");
}

TEST(Time, RoundTrip) {
  const auto now = std::chrono::system_clock::now();
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

// A time point holds about 1678 to 2262: times beyond fail instead of wrapping around, and Go's
// zero time reads as no time wherever the reader allows it.
TEST(Time, OutsideTheRepresentableRange) {
  // The third and fourth texts lie one second outside each limit. In the last, subtracting the
  // offset moves the instant to before year 0.
  for (const char* text :
       {"0001-01-01T00:00:00.000Z", "9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z",
        "2262-04-11T23:47:17Z", "0000-01-01T00:00:00+23:59"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().Text(),
              "parsing time " + strconv::Quote(text) + ": outside the representable range");
    // This one is the zero time, which ParseRFC3339OrZero accepts.
    if (std::string_view(text) != "0001-01-01T00:00:00.000Z") {
      EXPECT_FALSE(ParseRFC3339OrZero(text)) << text;
    }
  }
  auto low = ParseRFC3339("1677-09-21T00:12:44Z"),
       high = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(low && high);
  EXPECT_EQ(high->time_since_epoch().count(), INT64_MAX);
  // The lowest whole second is -9223372036, one below the bound used here.
  EXPECT_LT(low->time_since_epoch().count(), -9223372035000000000);
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
                           "0001-01-01T01:30:00+01:30", "0001-01-01T00:00:00,000000000000Z"}) {
    auto z = ParseRFC3339OrZero(zero);
    ASSERT_TRUE(z) << zero << ": " << z.error().Text();
    EXPECT_FALSE(z->has_value()) << zero;
  }
  // One nanosecond after the zero time is an ordinary time out of range, so it is an error and not
  // nullopt.
  auto one = ParseRFC3339OrZero("0001-01-01T00:00:00.000000001Z");
  EXPECT_FALSE(one);
  auto set = ParseRFC3339OrZero("2026-12-15T03:32:17Z");
  ASSERT_TRUE(set && set->has_value());
  EXPECT_EQ(**set, *ParseRFC3339("2026-12-15T03:32:17Z"));
  EXPECT_FALSE(TimeFromUnix(INT64_MAX, 0));
  EXPECT_FALSE(TimeFromUnix(INT64_MIN, 0));
  // One nanosecond more than INT64_MAX; the call with 854775807 below is the last that fits.
  EXPECT_FALSE(TimeFromUnix(9223372036, 854775808));
  // Nanoseconds must stay below one full second, even where the sum would fit.
  EXPECT_FALSE(TimeFromUnix(0, 1000000000));
  EXPECT_EQ(TimeFromUnix(9223372036, 854775807)->time_since_epoch().count(), INT64_MAX);
  // Nanoseconds count forward from the second, also before 1970: -1 s plus 999999999 ns is -1 ns.
  EXPECT_EQ(TimeFromUnix(-1, 999999999)->time_since_epoch().count(), -1);
}

}  // namespace
}  // namespace tolvo::lib::gofmt
