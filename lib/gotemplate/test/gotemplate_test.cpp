#include "lib/gotemplate/gotemplate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "lib/gotemplate/filters.h"
#include "testing/heap/heap.h"
#include "testing/timing/timing.h"

namespace tolvo::lib::gotemplate {
namespace {

using nlohmann::json;

Value FromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return Value(j.get<long long>());
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      value::List l;
      for (const auto& e : j) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case json::value_t::object: {
      value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return Value(std::move(m));
    }
    default: return Value();
  }
}

json LoadTable(const std::string& file) {
  std::ifstream in(std::string(TOLVO_TEST_DATA_DIR) + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

struct Outcome {
  std::string output;
  std::string error;
};

// Runs one table case: parse the template (or each file in order), execute the named one.
Outcome RunCase(const json& c) {
  Outcome o;
  std::string name = c.value("exec", std::string("t"));
  Template t(c.contains("files") ? c["files"][0][0].get<std::string>() : name);
  if (c.value("filters", false)) t.Funcs(FilterFuncs());
  if (c.contains("option")) {
    if (Error e = t.Option(c["option"].get<std::string>())) {
      o.error = e.Text();
      return o;
    }
  }
  if (c.value("html", false)) t.SetEscapeHTML(true);
  if (c.contains("delims")) t.Delims(c["delims"][0], c["delims"][1]);
  if (c.contains("files")) {
    for (const auto& f : c["files"]) {
      Template ft = f[0].get<std::string>() == t.Name() ? t : t.New(f[0].get<std::string>());
      if (Error e = ft.Parse(f[1].get<std::string>())) {
        o.error = e.Text();
        return o;
      }
    }
  } else if (Error e = t.Parse(c["template"].get<std::string>())) {
    o.error = e.Text();
    return o;
  }
  Value data = FromJson(c.value("data", json()));
  if (Error e = t.ExecuteTemplate(o.output, name, data)) o.error = e.Text();
  return o;
}

void CheckTable(const std::string& file, size_t min_cases) {
  json table = LoadTable(file);
  ASSERT_GE(table.size(), min_cases);
  for (const auto& c : table) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Outcome o = RunCase(c);
    EXPECT_EQ(o.error, c.value("error", std::string()));
    EXPECT_EQ(o.output, c.value("output", std::string()));
  }
}

// Expected outputs and errors recorded from Go's own text/template (html/template for the
// cases marked html).
TEST(GoTemplateConformance, MatchesGo) { CheckTable("conformance.json", 150); }

// The filter library: expectations written from the library's semantics.
TEST(GoTemplateFilters, Table) { CheckTable("filters.json", 40); }

// Padding filters take widths from template text: beyond the widest they make, or at the ends of
// the integer range, they fail to the empty text instead of allocating or overflowing.
TEST(GoTemplateFilters, WidthsAreBounded) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{{ "x" | ljust 9223372036854775807 }}])", "[]"},
      {R"([{{ "x" | rjust -9223372036854775808 }}])", "[x]"},
      {R"([{{ "x" | center -9223372036854775808 }}])", "[x]"},
      {R"([{{ "x" | rjust 2000000000 }}])", "[]"},
      {R"([{{ "x" | center 1048577 }}])", "[]"},
      {R"([{{ "é" | rjust 3 }}])", "[  é]"},
  };
  for (const auto& [text, want] : cases) {
    Template t("t");
    t.Funcs(FilterFuncs());
    ASSERT_FALSE(t.Parse(text)) << text;
    auto got = t.Render(Value());
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  Template widest("t");
  widest.Funcs(FilterFuncs());
  ASSERT_FALSE(widest.Parse(R"({{ "x" | ljust 1048576 }})"));
  EXPECT_EQ(widest.Render(Value())->size(), static_cast<size_t>(kMaxFilterWidth));
}

TEST(GoTemplate, ParseFileGivesEachFileItsOwnBody) {
  Template set("a");
  ASSERT_FALSE(set.ParseFile("a", "BODY1"));
  // A later Parse of an empty text keeps the body (Go's rule) ...
  ASSERT_FALSE(set.Parse("  {{/* nothing */}}  "));
  EXPECT_EQ(*set.Render(Value()), "BODY1");
  // ... while a file that holds only definitions gets its own, empty body.
  ASSERT_FALSE(set.ParseFile("a", R"({{define "x"}}X{{end}})"));
  EXPECT_EQ(*set.Render(Value()), "");
  ASSERT_FALSE(set.ParseFile("b", "  "));
  std::string out;
  ASSERT_FALSE(set.ExecuteTemplate(out, "b", Value()));
  EXPECT_EQ(out, "  ");
  out.clear();
  ASSERT_FALSE(set.ExecuteTemplate(out, "x", Value()));
  EXPECT_EQ(out, "X");
}

TEST(GoTemplate, TypedFunctionParameters) {
  FuncMap funcs;
  funcs["rep"] = Func{
      {ParamType::kInt, ParamType::kString}, false, [](std::span<const Value> a) -> Result<Value> {
        std::string s;
        for (int64_t i = 0; i < a[0].AsInt(); ++i) s += a[1].AsString();
        return Value(s);
      }};
  funcs["fail"] = Func{
      {}, false, [](std::span<const Value>) -> Result<Value> { return Fail(Error::New("boom")); }};
  funcs["cat"] = Func{{ParamType::kString}, true, [](std::span<const Value> a) -> Result<Value> {
                        std::string s;
                        for (const auto& v : a) s += v.AsString();
                        return Value(s);
                      }};
  Value data = value::Map{{"n", Value(3)}, {"s", Value("ab")}, {"f", Value(1.5)}};
  struct Case {
    std::string text, output, error;
  } cases[] = {
      {"{{rep 2 .s}}", "abab", ""},
      {"{{.s | rep .n}}", "ababab", ""},
      {"{{rep .s .s}}", "",
       "template: t:1:6: executing \"t\" at <.s>: wrong type for value; expected int; got string"},
      {"{{rep 2 .f}}", "",
       "template: t:1:8: executing \"t\" at <.f>: wrong type for value; expected string; got "
       "float64"},
      {"{{rep 2 .nope}}", "",
       "template: t:1:8: executing \"t\" at <.nope>: invalid value; expected string"},
      {"{{rep \"x\" .s}}", "",
       "template: t:1:6: executing \"t\" at <\"x\">: expected integer; found \"x\""},
      {"{{rep 1}}", "",
       "template: t:1:2: executing \"t\" at <rep>: wrong number of args for rep: want 2 got 1"},
      {"x{{fail}}", "x", "template: t:1:3: executing \"t\" at <fail>: error calling fail: boom"},
      {"{{cat}}|{{cat \"a\" \"b\"}}|{{\"c\" | cat \"d\"}}", "|ab|dc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Template t("t");
    t.Funcs(funcs);
    ASSERT_FALSE(t.Parse(c.text));
    std::string out;
    Error e = t.Execute(out, data);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(e.Text(), c.error);
  }
}

TEST(GoTemplate, UnknownFunctionIsAParseError) {
  Template t("t");
  EXPECT_EQ(t.Parse("{{toYaml .}}").Text(), "template: t:1: function \"toYaml\" not defined");
  EXPECT_EQ(t.Option("bogus").Text(), "unrecognized option: bogus");
}

TEST(GoTemplate, DeepTemplateRecursionFailsCleanly) {
  Template t("t");
  ASSERT_FALSE(t.Parse(R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})"));
  std::string out;
  Error e = t.Execute(out, Value());
  EXPECT_NE(e.Text().find("exceeded maximum template depth (1000)"), std::string::npos) << e.Text();
}

// Blocks count with template calls: a thousand calls each nested in a dozen blocks stop at the
// depth limit instead of overflowing the native stack.
TEST(GoTemplate, DeepBlocksInRecursionFailCleanly) {
  std::string ifs, ends;
  for (int i = 0; i < 12; ++i) {
    ifs += "{{if 1}}";
    ends += "{{end}}";
  }
  for (const std::string& body : {ifs + "{{template \"r\" .}}" + ends,
                                  "{{with 1}}{{range $x := list}}" + ifs + "{{template \"r\" .}}" +
                                      ends + "{{end}}{{end}}"}) {
    Template t("t");
    t.Funcs({{"list", Func{{}, false, [](std::span<const Value>) -> Result<Value> {
                             return Value(value::List{1});
                           }}}});
    ASSERT_FALSE(t.Parse("{{define \"r\"}}" + body + "{{end}}{{template \"r\" .}}"));
    std::string out;
    Error e = t.Execute(out, Value());
    EXPECT_NE(e.Text().find("exceeded maximum template depth (1000)"), std::string::npos)
        << e.Text();
  }
  // Nesting below the limit runs.
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "{{if 1}}";
  deep += "x";
  for (int i = 0; i < 400; ++i) deep += "{{end}}";
  Template ok("t");
  ASSERT_FALSE(ok.Parse(deep));
  EXPECT_EQ(*ok.Render(Value()), "x");
}

// index on a string gives Go's uint8, with Go's type name in prints and error texts.
TEST(GoTemplate, IndexOfAStringIsAByte) {
  struct Case {
    std::string text, output, error;
  } cases[] = {
      {R"({{index "abc" 0}})", "97", ""},
      {R"({{printf "%T %v %#v %d %c %q %x" (index "a" 0) (index "a" 0) (index "a" 0) (index "a" 0) (index "a" 0) (index "a" 0) (index "a" 0)}})",
       "uint8 97 0x61 97 a 'a' 61", ""},
      {R"({{$b := index "a" 0}}{{printf "%T" $b}} {{eq $b 97}} {{lt $b 98}})", "uint8 true true",
       ""},
      {R"({{printf "%T" (index .l 0)}})", "int", ""},
      {R"({{len (index "a" 0)}})", "",
       "template: t:1:2: executing \"t\" at <len (index \"a\" 0)>: error calling len: len of type "
       "uint8"},
      {R"({{index "ab" 0 0}})", "",
       "template: t:1:2: executing \"t\" at <index \"ab\" 0 0>: error calling index: can't index "
       "item of type uint8"},
      {R"({{slice (index "ab" 0) 0}})", "",
       "template: t:1:2: executing \"t\" at <slice (index \"ab\" 0) 0>: error calling slice: can't "
       "slice item of type uint8"},
      {R"({{printf "%w|%w|%w" .l .m (index "a" 0)}})",
       "%!w([]interface {}=[1 2])|%!w(map[string]interface {}=map[k:v])|%!w(uint8=97)", ""},
      {R"({{index . (index "a" 0)}})", "",
       "template: t:1:2: executing \"t\" at <index . (index \"a\" 0)>: error calling index: value "
       "has type uint8; should be string"},
      {R"({{call (index "h" 0)}})", "",
       "template: t:1:2: executing \"t\" at <call (index \"h\" 0)>: error calling call: "
       "non-function of type uint8"},
  };
  const Value data(value::Map{{"l", value::List{1, 2}}, {"m", value::Map{{"k", "v"}}}});
  for (const auto& c : cases) {
    Template t("t");
    ASSERT_FALSE(t.Parse(c.text)) << c.text;
    std::string out;
    Error e = t.Execute(out, data);
    EXPECT_EQ(out, c.output) << c.text;
    EXPECT_EQ(e.Text(), c.error) << c.text;
  }
}

// A template that would print far more than the output limit stops at the limit: what it has
// written stays within a small margin of the limit (a large tree is not formatted in full to be
// refused afterwards), and nested ranges stop at the step limit. Within both limits the output
// is the same as without them.
TEST(GoTemplate, OutputAndStepLimitsStopTheWork) {
  value::Map big;
  for (int i = 0; i < 20000; ++i) big.emplace("key" + std::to_string(i), std::string(100, 'v'));
  value::List hundred(100, Value(1));
  const Value data(value::Map{{"big", Value(std::move(big))}, {"l", Value(hundred)}});
  constexpr size_t kLimit = 100000, kSteps = 10000;
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{{$}}{{$}}",
       "template: t:1:2: executing \"t\" at <{{$}}>: output exceeds the limit of 100000 bytes"},
      {"{{.big}}",
       "template: t:1:2: executing \"t\" at <{{.big}}>: output exceeds the limit of 100000 bytes"},
      {"{{printf \"%v %v\" . .}}",
       "template: t:1:2: executing \"t\" at <printf \"%v %v\" . .>: error calling printf: output "
       "exceeds the limit of 100000 bytes"},
      {"{{print .big}}",
       "template: t:1:2: executing \"t\" at <print .big>: error calling print: output exceeds the "
       "limit of 100000 bytes"},
      {"{{html .big}}",
       "template: t:1:2: executing \"t\" at <html .big>: error calling html: output exceeds the "
       "limit of 100000 bytes"},
      // Where the count runs out depends on the engine's bookkeeping: only the end is fixed.
      {"{{range .l}}{{range $.l}}{{range $.l}}.{{end}}{{end}}{{end}}",
       ": execution exceeds the limit of 10000 steps"},
      {"{{range .l}}{{if .}}x{{end}}{{end}}", ""},
  };
  for (const auto& c : cases) {
    Template t("t");
    t.SetOutputLimit(kLimit).SetStepLimit(kSteps);
    ASSERT_FALSE(t.Parse(c.text)) << c.text;
    std::string out;
    Error e = t.Execute(out, data);
    if (c.error.rfind(": ", 0) == 0) {
      EXPECT_EQ(e.Text().rfind("template: t:1:", 0), 0u) << e.Text();
      EXPECT_TRUE(e.Text().size() > c.error.size() &&
                  e.Text().compare(e.Text().size() - c.error.size(), c.error.size(), c.error) == 0)
          << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.error) << c.text;
    }
    if (c.error.empty()) {
      Template unbounded("t");
      ASSERT_FALSE(unbounded.Parse(c.text));
      EXPECT_TRUE(out == *unbounded.Render(data)) << c.text;
      continue;
    }
    EXPECT_TRUE(e.IsHere(errors::kTooLarge)) << c.text;
    EXPECT_LE(out.size(), kLimit + 200) << c.text;
  }
  // The steps an execution took are reported, so that a caller can bound many executions
  // together: a range over a hundred items takes at least a hundred, and one past the limit
  // when it runs out.
  Template t("t");
  t.SetStepLimit(kSteps);
  ASSERT_FALSE(t.Parse("{{range .l}}{{if .}}x{{end}}{{end}}"));
  std::string out;
  size_t steps = 0;
  EXPECT_FALSE(t.Execute(out, data, &steps));
  EXPECT_GE(steps, 100u);
  EXPECT_LT(steps, 1000u);
  const size_t one_pass = steps;
  t.SetStepLimit(one_pass - 1);
  EXPECT_TRUE(t.Execute(out, data, &steps).IsHere(errors::kTooLarge));
  EXPECT_EQ(one_pass, steps);
}

// A value made during execution is freed when nothing refers to it any more: a range that
// formats 100 KB in each of 400 iterations holds one at a time, not 40 MB. Values that a
// variable, a range or a block still refers to stay, as Go keeps them.
TEST(GoTemplate, ValuesMadeAreFreedWhenTheirUseEnds) {
  value::List items(400, Value(1));
  const Value data(value::Map{{"xl", Value(items)}, {"l", value::List{1, 2, 3}}});
  {
    Template t("t");
    ASSERT_FALSE(t.Parse(R"({{range .xl}}{{if gt (len (printf "%99999d" 1)) 5}}{{end}}{{end}}x)"));
    const testheap::Peak peak;
    auto got = t.Render(data);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "x");
    EXPECT_LT(peak.Bytes(), 2 << 20);
    std::printf("100 KB formatted in each of 400 iterations: %lld bytes of heap\n",
                static_cast<long long>(peak.Bytes()));
  }
  const Value funcs_map(value::Map{{"k", "from a function"}});
  Template t("t");
  t.Funcs(
      {{"m", Func{{}, false, [&](std::span<const Value>) -> Result<Value> { return funcs_map; }}}});
  const std::pair<std::string, std::string> kept[] = {
      {R"({{$x := ""}}{{range .l}}{{$x = printf "v%d" .}}{{end}}{{$x}})", "v3"},
      {R"({{$v := slice .l 1}}{{range .l}}{{$w := printf "%d" .}}{{end}}{{index $v 0}})", "2"},
      {R"({{range $i, $e := slice .l 1}}{{$i}}{{$e}}{{end}})", "0213"},
      {R"({{with printf "%s-%s" "a" "b"}}{{range $.l}}{{.}}{{end}}{{.}}{{end}})", "123a-b"},
      {R"({{(m).k}} {{index (m) "k"}} {{with m}}{{.k}}{{end}})",
       "from a function from a function from a function"},
      {R"({{define "d"}}{{.}}{{end}}{{template "d" (printf "%d%d" 4 2)}})", "42"},
  };
  for (const auto& [text, want] : kept) {
    ASSERT_FALSE(t.Parse(text)) << text;
    auto got = t.Render(data);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
}

// The values held at once are bounded apart from the output: variables that keep a megabyte
// each are refused at the limit. Under a step limit, making a value costs in proportion to its
// bytes, so that a small self-calling template that makes a megabyte in each of its 8,191 calls
// (13 levels, twice per level) is refused after a few dozen, in bounded time and heap.
TEST(GoTemplate, MemoryLimitAndTheStepsOfValuesMade) {
  const Value data(value::Map{{"xl", value::List(4000, Value(1))}});
  {
    Template t("t");
    t.SetMemoryLimit(size_t{5} << 20);
    std::string text;
    for (int i = 0; i < 8; ++i) text += "{{$v" + std::to_string(i) + R"( := printf "%999999d" 1}})";
    ASSERT_FALSE(t.Parse(text + "{{$v7}}"));
    std::string out;
    Error e = t.Execute(out, data);
    EXPECT_TRUE(e.IsHere(errors::kTooLarge)) << e.Text();
    EXPECT_TRUE(e.Text().ends_with("values held at once exceed the limit of 5242880 bytes"))
        << e.Text();
    ASSERT_FALSE(t.Parse(text.substr(0, text.size() / 2) + "x"));
    EXPECT_EQ(*t.Render(data), "x");
  }
  const std::string self_calling =
      R"({{define "f"}}{{if lt (len .) 13}}{{$x := printf "%999999d" 1}})"
      R"({{template "f" (print . "x")}}{{template "f" (print . "x")}}{{end}}{{end}})"
      R"({{template "f" ""}})";
  for (const std::string& text :
       {std::string(R"({{range .xl}}{{if gt (len (printf "%999999d" 1)) 5}}{{end}}{{end}}x)"),
        self_calling}) {
    Template t("t");
    t.SetOutputLimit(size_t{1} << 20).SetStepLimit(1000000).SetMemoryLimit(size_t{16} << 20);
    ASSERT_FALSE(t.Parse(text));
    const testheap::Peak peak;
    const auto start = testtiming::ThreadCpu();
    std::string out;
    Error e = t.Execute(out, data);
    const std::chrono::duration<double> took = testtiming::ThreadCpu() - start;
    EXPECT_TRUE(e.IsHere(errors::kTooLarge)) << e.Text();
    EXPECT_TRUE(e.Text().ends_with("execution exceeds the limit of 1000000 steps")) << e.Text();
    EXPECT_LT(took, testtiming::kSlowdown * std::chrono::seconds(2));
    EXPECT_LT(peak.Bytes(), 64 << 20);
    std::printf("%zu bytes of template: refused in %.0f ms, %lld bytes of heap\n", text.size(),
                took.count() * 1e3, static_cast<long long>(peak.Bytes()));
  }
}

TEST(GoTemplate, DeepNestingFailsCleanly) {
  std::string deep = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  Template t("t");
  EXPECT_EQ(t.Parse(deep).Text(), "template: t:1: max nesting depth exceeded");
  std::string ifs;
  for (int i = 0; i < 2000; ++i) ifs += "{{if 1}}";
  EXPECT_EQ(t.Parse(ifs).Text(), "template: t:1: max nesting depth exceeded");
  std::string ok = "{{" + std::string(100, '(') + "1" + std::string(100, ')') + "}}";
  ASSERT_FALSE(t.Parse(ok));
  EXPECT_EQ(*t.Render(Value()), "1");
}

// Damaged texts (bytes dropped, changed or cut off) must give an error or an output, never a
// crash or a hang.
TEST(GoTemplate, DamagedTemplatesFailCleanly) {
  json table = LoadTable("conformance.json");
  std::mt19937 rng(12345);
  const std::string alphabet = "{}()|$.-\"' \n:=,ab1/*";
  size_t runs = 0;
  for (const auto& c : table) {
    if (!c.contains("template")) continue;
    std::string base = c["template"].get<std::string>();
    Value data = FromJson(c.value("data", json()));
    for (int k = 0; k < 12 && !base.empty(); ++k) {
      std::string text = base;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t pos = rng() % text.size();
        switch (rng() % 3) {
          case 0: text.erase(pos, 1); break;
          case 1: text[pos] = alphabet[rng() % alphabet.size()]; break;
          default: text.resize(pos); break;
        }
      }
      Template t("t");
      t.Funcs(FilterFuncs());
      if (!t.Parse(text)) {
        std::string out;
        (void)t.Execute(out, data);
      }
      ++runs;
    }
  }
  EXPECT_GT(runs, 1000u);
}

TEST(GoTemplate, ConcurrentExecute) {
  Template t("t");
  ASSERT_FALSE(t.Parse("{{range $k, $v := .}}{{$k}}={{$v}};{{end}}"));
  Value data = value::Map{{"a", Value(1)}, {"b", Value("x")}};
  std::vector<std::thread> threads;
  std::vector<std::string> outs(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) outs[i] = *t.Render(data);
    });
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "a=1;b=x;");
}

}  // namespace
}  // namespace tolvo::lib::gotemplate
