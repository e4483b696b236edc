/*
 * Checks the YAML reader and writer against expected values and texts. Reading tests hand a text
 * to Parse, ParseAll or ParseNode and compare the outcome through Same, which keeps integers,
 * doubles and strings apart. Writing tests compare what Emit produces with stored texts or parse
 * it back, so that a lost type shows up as a difference. Some tests also bound the heap or
 * processor time spent on hostile or very repetitive input. They share constants and small helpers
 * but no mutable state, so they don't depend on their order.
 */
#include "lib/yaml/yaml.h"
#include "lib/base64/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "lib/json/json.h"
#include "testing/heap/heap.h"
#include "testing/timing/timing.h"

namespace tolvo::lib::yaml {
namespace {

using value::Kind;
using value::List;
using value::Map;

// Strict equality: same kinds everywhere (an int never equals a double), NaN equals NaN.
bool Same(const Value& a, const Value& b) {
  // Comparing kinds first also means that the As calls below ask both values for the type they
  // hold.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kDouble: {
      double x = a.AsDouble(), y = b.AsDouble();
      // NaN is unequal to itself under ==, so it needs its own case before the comparison.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // 0.0 == -0.0 holds, so the sign bit is compared as well; otherwise a lost minus sign would
      // go unseen.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kList: {
      const List &l = a.AsList(), &m = b.AsList();
      if (l.size() != m.size()) return false;
      for (size_t i = 0; i < l.size(); i++) {
        if (!Same(l[i], m[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const Map &l = a.AsMap(), &m = b.AsMap();
      if (l.size() != m.size()) return false;
      // Pairs are compared by position. The equal sizes checked above keep j from running past the
      // end of m.
      for (auto i = l.begin(), j = m.begin(); i != l.end(); ++i, ++j) {
        if (i->first != j->first || !Same(i->second, j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// Puts the type name before the text, so that a failure message shows a difference in kind as well
// as in value.
std::string Show(const Value& v) { return std::string(v.TypeName()) + " " + Emit(v); }

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// YAML 1.1 resolution as gopkg.in/yaml.v2 does it; every expectation was checked against
// yaml.v2 (Unmarshal into interface{}), except that its uint64 results are doubles here.
TEST(YamlResolve, Yaml11ScalarTable) {
  // The rows pin down the order in which forms are tried. "010" is octal 8, but "08" has no octal
  // reading and becomes the double 8.0. Numbers above INT64_MAX come out as doubles, and "1e400"
  // overflows and stays a string. Quoted texts and block scalars are strings whatever they look
  // like.
  struct Case {
    std::string_view text;  // the value as written after "v: "
    Value want;
  } cases[] = {
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"yEs", "yEs"},
      {"n", false},
      {"N", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"tRue", "tRue"},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"", nullptr},
      {"010", 8},
      {"08", 8.0},
      {"09", 9.0},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"-0b101", -5},
      {"0b-101", -5},
      {"1_000", 1000},
      {"1__0", 10},
      {"_1", "_1"},
      {"+12", 12},
      {"-010", -8},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"1.10", 1.1},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {".5", 0.5},
      {"3.", 3.0},
      {"-.5", -0.5},
      {".inf", kInf},
      {"-.Inf", -kInf},
      {"+.inf", kInf},
      {".INF", kInf},
      {".nan", kNaN},
      {".NaN", kNaN},
      {"1e400", "1e400"},
      {"1e-400", 0.0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"0xffffffffffffffff", 18446744073709551615.0},
      {"0x", "0x"},
      {"1e", "1e"},
      {"1.5.5", "1.5.5"},
      {"+", "+"},
      {"-1_000.5", -1000.5},
      {"2001-12-14", "2001-12-14"},
      {"2001-12-14T21:59:43.10Z", "2001-12-14T21:59:43.10Z"},
      {"1:20", "1:20"},
      {"190:20:30.15", "190:20:30.15"},
      {"'3'", "3"},
      {"\"yes\"", "yes"},
      {"'~'", "~"},
      {"''", ""},
      {"\"010\"", "010"},
      {"|-\n  10", "10"},
      {">-\n  true", "true"},
      {"!!str 1", "1"},
      {"!!str yes", "yes"},
      {"!!int '3'", 3},
      {"!!int 0x10", 16},
      {"!!float 3", 3.0},
      {"!!float '1.5'", 1.5},
      {"!!bool yes", true},
      {"!!null ''", nullptr},
      {"!!binary aGVsbG8=", "hello"},
      {"!foo 12", "12"},
      {"<<", "<<"},
      {"\"\\N\\_\\L\"", "\xC2\x85\xC2\xA0\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    // Each text is placed as a map value, so block scalars, tags and an empty value are read in a
    // normal position.
    auto got = Parse("v: " + std::string(c.text));
    // Stops the test on a parse error, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    const Value* v = got->Find("v");
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_TRUE(Same(*v, c.want)) << "v: " << c.text << "\n got " << Show(*v) << " want "
                                  << Show(c.want);
  }
}

// ResolvePlain works on bare text without a document around it and must give the types that the
// table above expects from Parse.
TEST(YamlResolve, ResolvePlainMatchesDocuments) {
  EXPECT_TRUE(Same(ResolvePlain("on"), Value(true)));
  EXPECT_TRUE(Same(ResolvePlain("010"), Value(8)));
  EXPECT_TRUE(Same(ResolvePlain("1.10"), Value(1.1)));
  EXPECT_TRUE(Same(ResolvePlain("x y"), Value("x y")));
}

// The node tree keeps each scalar's text beside the value Parse gives it.
TEST(YamlParseNode, ScalarTextTable) {
  // text is the content after quotes, escapes and base64 are undone, not the spelling in the
  // document: "\"a\\tb\"" gives a real tab. A null has empty text even when written "~". plain is
  // false for quoted, block and tagged scalars. The value is resolved separately: "00123" keeps
  // its text and has the value 83, from 1*64 + 2*8 + 3.
  struct Case {
    std::string_view written;  // after "v: "
    std::string_view text;
    bool plain;
    Value value;
  } cases[] = {
      {"010", "010", true, 8},
      {"0x1F", "0x1F", true, 31},
      {"1.10", "1.10", true, 1.1},
      {"1e3", "1e3", true, 1000.0},
      {"yes", "yes", true, true},
      {"Off", "Off", true, false},
      {"~", "", true, nullptr},
      {"", "", true, nullptr},
      {"00123", "00123", true, 83},
      {"-0", "-0", true, 0},
      {"1_000", "1_000", true, 1000},
      {"2001-12-14", "2001-12-14", true, "2001-12-14"},
      {"'010'", "010", false, "010"},
      {"\"0x1F\"", "0x1F", false, "0x1F"},
      {"'~'", "~", false, "~"},
      {"''", "", false, ""},
      {"\"a\\tb\"", "a\tb", false, "a\tb"},
      {"|-\n  1.10", "1.10", false, "1.10"},
      {"!!str 010", "010", false, "010"},
      {"!!int 010", "010", false, 8},
      {"!!binary aGVsbG8=", "hello", false, "hello"},
  };
  for (const auto& c : cases) {
    auto got = ParseNode("v: " + std::string(c.written));
    ASSERT_TRUE(got) << c.written << ": " << got.error().Text();
    // Children of a map node are found in members by their key text.
    auto it = got->members.find("v");
    ASSERT_NE(it, got->members.end()) << c.written;
    EXPECT_EQ(it->second.text, c.text) << "v: " << c.written;
    EXPECT_EQ(it->second.plain, c.plain) << "v: " << c.written;
    EXPECT_TRUE(Same(it->second.value, c.value))
        << "v: " << c.written << " got " << Show(it->second.value);
  }
}

// Folding the node tree back into values gives what Parse gives, merges and aliases included.
Value ValueOf(const Node& n) {
  // For a collection the node's own value is consulted just for its kind; the contents are rebuilt
  // from items or members. A scalar node carries its value itself.
  if (n.value.IsList()) {
    List out;
    for (const auto& item : n.items) out.push_back(ValueOf(item));
    return out;
  }
  if (n.value.IsMap()) {
    Map out;
    for (const auto& [k, m] : n.members) out[k] = ValueOf(m);
    return out;
  }
  return n.value;
}

// The documents cover a merge of one map and of a list, an alias, nested and tagged items, a
// repeated key, an empty text and a stream of two documents. For each, the node tree must say what
// Parse says.
TEST(YamlParseNode, StructureAsParse) {
  for (std::string_view doc : {
           "base: &b {a: 010, b: [yes, '2']}\nm:\n  <<: *b\n  b: 3\nseq:\n  <<: [{c: 1}, "
           "*b]\nalias: *b\n",
           "- 1\n- [a, ~, {x: 1.50}]\n- !!str 0x10\n",
           "a: 1\na: '2'\n",
           "",
           "--- 3\n--- 4\n",
       }) {
    auto want = Parse(doc);
    auto got = ParseNode(doc);
    // Both must succeed, because both are dereferenced below.
    ASSERT_TRUE(want && got) << doc;
    EXPECT_TRUE(Same(ValueOf(*got), *want)) << doc << "\n got " << Show(ValueOf(*got));
  }
  auto merged = ParseNode("base: &b {a: 010}\nm: {<<: *b}\n");
  ASSERT_TRUE(merged);
  // A merged member keeps the text it was written with, "010", although its value is 8.
  EXPECT_EQ(merged->members.at("m").members.at("a").text, "010");
  // An unclosed list, a value that doesn't fit its tag, an unknown alias and an alias inside its
  // own anchor must fail here too.
  for (std::string_view bad : {"v: [", "v: !!int x", "a: *missing", "a: &x [*x]"}) {
    EXPECT_FALSE(ParseNode(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseNode(",").has_value(), Parse(",").has_value());  // it returns, as Parse does
}

TEST(YamlParse, KeysBecomeTheirGoText) {
  // A key is resolved like a value and then written as text: 010 becomes "8", 1.10 becomes "1.1"
  // and 1e6 becomes "1e+06". true and yes both turn into "true", so the later "g" replaces "b".
  // 9223372036854775808 must keep all its digits, which the nearest double's short form would not
  // show.
  auto got = Parse(
      "1: a\ntrue: b\n010: c\n1.10: d\n~: e\n9223372036854775808: f\nyes: g\n1e6: h\n'1': i\n");
  ASSERT_TRUE(got) << got.error().Text();
  // "1" from the integer key and the quoted '1' collide; the later one wins as in Go.
  Value want(Map{{"1", "i"},
                 {"true", "g"},
                 {"8", "c"},
                 {"1.1", "d"},
                 {"<nil>", "e"},
                 {"9223372036854775808", "f"},
                 {"1e+06", "h"}});
  EXPECT_TRUE(Same(*got, want)) << Show(*got);
}

TEST(YamlParse, MergeKeysAsYamlV2) {
  auto got = Parse(R"(
base: &b {a: 1, b: 2}
other: &o {b: 20, c: 30}
m:
  <<: *b
  b: 3
seq:
  <<: [*o, *b]
before:
  a: 9
  <<: *b
explicit:
  !!merge <<: {z: 1}
quoted:
  '<<': {z: 1}
)");
  ASSERT_TRUE(got) << got.error().Text();
  // In m, b is written after the merge and so replaces the merged 2 with 3. The quoted '<<' is an
  // ordinary key and keeps its map as a value, while the tagged !!merge form still merges.
  Value want(Map{
      {"base", Map{{"a", 1}, {"b", 2}}},
      {"other", Map{{"b", 20}, {"c", 30}}},
      {"m", Map{{"a", 1}, {"b", 3}}},
      // Earlier maps of the list take precedence.
      {"seq", Map{{"a", 1}, {"b", 20}, {"c", 30}}},
      // A merge overrides the keys before it (yaml.v2 applies it in place).
      {"before", Map{{"a", 1}, {"b", 2}}},
      {"explicit", Map{{"z", 1}}},
      {"quoted", Map{{"<<", Map{{"z", 1}}}}},
  });
  EXPECT_TRUE(Same(*got, want)) << Emit(*got);
}

// Covers an anchor on a collection and one on a scalar; the alias must give an equal value in both
// cases.
TEST(YamlParse, AliasesShareValues) {
  auto got = Parse("a: &x [1, {k: v}]\nb: *x\nc: &s text\nd: *s\n");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Same(*got->Find("a"), *got->Find("b")));
  EXPECT_TRUE(Same(*got->Find("d"), Value("text")));
}

TEST(YamlParse, Documents) {
  // The third document starts on its marker line, which must not swallow the 3.
  auto all = ParseAll("a: 1\n---\nb: 2\n--- 3\n");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE(Same((*all)[0], Value(Map{{"a", 1}})));
  EXPECT_TRUE(Same((*all)[2], Value(3)));
  // Parse reads the first document only, as yaml.v2's Unmarshal does.
  auto first = Parse("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(Same(*first, Value(Map{{"a", 1}})));

  // Without any document Parse returns null, while ParseAll returns an empty list; neither reports
  // an error.
  for (std::string_view empty : {"", "\n", "# only a comment\n"}) {
    auto v = Parse(empty);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(v->IsNull());
    auto docs = ParseAll(empty);
    ASSERT_TRUE(docs);
    EXPECT_TRUE(docs->empty());
  }
  // Two bare markers are two documents, each null, unlike the empty texts above.
  auto nulls = ParseAll("---\n---\n");
  ASSERT_TRUE(nulls);
  ASSERT_EQ(nulls->size(), 2u);
  EXPECT_TRUE((*nulls)[0].IsNull());
  // Stray flow indicators outside any flow collection end the stream instead of yielding
  // empty documents for ever.
  for (std::string_view stray : {",", ",,,", "a: 1\n---\n,\n", "]", "}"}) {
    auto docs = ParseAll(stray);
    // Refusing the text is accepted as well; what matters is that the call returns and the list
    // stays short.
    if (docs) {
      EXPECT_LE(docs->size(), 3u) << stray;
    }
  }
}

TEST(YamlParse, MalformedInputIsAnError) {
  // Five thousand opening brackets, to run into the nesting limit.
  std::string deep(5000, '[');
  // Ten lists, where each one after the first names the previous list ten times. a holds 10 items,
  // b would expand to 100 and j to 10^10, from a text of well under a kilobyte, so the aliases
  // have to be counted before they are expanded.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" +
              prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + ", *" + prev + "]\n";
  }
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"unclosed flow list", "a: [1, 2"},
      {"unclosed flow map", "a: {b: 1"},
      {"nested plain mapping", "a: b: c"},
      {"unterminated quote", "key: 'unterminated"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n"},
      {"undefined alias", "a: *nowhere"},
      {"list as key", "[a]: 1"},
      {"map as key", "{a: 1}: 2"},
      {"bad int tag", "a: !!int x"},
      {"float for int tag", "a: !!int 1.5"},
      {"bad base64", "a: !!binary '***'"},
      {"merge of a scalar", "<<: 1"},
      {"merge of a list of scalars", "<<: [1]"},
      {"invalid UTF-8", "a: \xff\xfe"},
      {"deep nesting", deep},
      {"excessive aliasing", laughs},
      {"unknown escape", "a: \"\\z\""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // The message shows what the text was read as when it is wrongly accepted.
    ASSERT_FALSE(got) << c.name << " parsed as " << Emit(*got);
    // rfind with start position 0 can match at the beginning alone, so this tests for the prefix.
    EXPECT_EQ(got.error().Text().rfind("yaml: ", 0), 0u) << c.name << ": " << got.error().Text();
    auto all = ParseAll(c.text);
    EXPECT_FALSE(all) << c.name;
  }
  // The same text is also unclosed, so the message is checked to show that the depth limit was
  // what refused it.
  EXPECT_NE(Parse(deep).error().Text().find("nested too deeply"), std::string::npos)
      << Parse(deep).error().Text();
}

// Aliases are bounded by the bytes their expansion copies, not only by how many nodes they
// add: a 1 MB scalar aliased 3,000 times (a 1 MB text that expands to 3 GB) is refused at the
// alias that passes 4 MiB, before anything is copied, within a second of processor time and
// far less heap than the expansion; aliases inside aliases count each time they are copied,
// keys and merges count, and a text larger than 4 MiB may copy its own size.
TEST(YamlParse, AliasesBoundedByTheBytesTheyCopy) {
  constexpr size_t kMiB = 1 << 20;
  // One million bytes, not 1 MiB. Four copies make 4,000,000 bytes and stay below the limit of
  // 4,194,304; the fifth makes 5,000,000 and passes it.
  const std::string mb(1000000, 'x');
  auto aliased = [&](const std::string& scalar, int times) {
    std::string text = "s: &s " + scalar + "\nl:\n";
    for (int i = 0; i < times; ++i) text += "- *s\n";
    return text;
  };
  {
    // Built before the measurements start, so the cost of making the text stays out of them.
    const std::string text = aliased(mb, 3000);
    const testheap::Peak peak;
    // Processor time of this thread, so that waiting for other work on the machine doesn't count
    // against the bound.
    const auto start = testtiming::ThreadCpu();
    auto got = Parse(text);
    const std::chrono::duration<double> took = testtiming::ThreadCpu() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "yaml: line 7: document contains excessive aliasing: its aliases copy more than "
              "4194304 bytes");
    // kSlowdown scales the limit of one second.
    EXPECT_LT(took, testtiming::kSlowdown * std::chrono::seconds(1));
    // 32 MiB leaves room for several copies of the 1 MB text, yet is about a hundredth of the 3 GB
    // that full expansion would need.
    EXPECT_LT(peak.Bytes(), 32 << 20);
    std::printf("1 MB aliased 3000 times: %.0f ms, %lld bytes of heap\n", took.count() * 1e3,
                static_cast<long long>(peak.Bytes()));
  }
  auto refused_at = [](int line, uint64_t limit) {
    return "yaml: line " + std::to_string(line) +
           ": document contains excessive aliasing: its aliases copy more than " +
           std::to_string(limit) + " bytes";
  };
  const std::string big(4500000, 'y');
  const struct {
    std::string name, text, want;  // want empty: read
  } cases[] = {
      {"four copies of 1 MB", aliased(mb, 4), ""},
      {"a list of two aliases, aliased twice: 6 MB copied",
       "s: &s " + mb + "\nb: &b [*s, *s]\nc: [*b, *b]\n", refused_at(3, 4194304)},
      {"a long key, aliased with its map",
       "m: &m\n  ? " + mb + "\n  : 1\nl: [*m, *m, *m, *m, *m]\n", refused_at(4, 4194304)},
      {"merges of a map of a long value",
       "m: &m {k: " + mb + "}\nl:\n- {<<: *m}\n- {<<: *m}\n- {<<: *m}\n- {<<: *m}\n- {<<: *m}\n",
       refused_at(7, 4194304)},
      {"a text of 4.5 MB copying its own size", aliased(big, 1), ""},
      {"a text of 4.5 MB copying twice its size", aliased(big, 2),
       refused_at(4, aliased(big, 2).size())},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      // "read" stands in for the message when the text is accepted, so the failure output shows
      // that and the absent error isn't touched.
      EXPECT_EQ(got ? "read" : got.error().Text(), c.want) << c.name;
    }
    // The other readers take the same bound (the texts of 4.5 MB are read once only).
    if (c.text.size() > kMiB) continue;
    EXPECT_EQ(!ParseAll(c.text), !got) << c.name;
    EXPECT_EQ(!ParseNode(c.text), !got) << c.name;
  }
  auto copies = Parse(aliased(mb, 4));
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->Find("l")->AsList().size(), 4u);
  // Looks at the last copy, to show that an accepted text is expanded in full.
  EXPECT_EQ(copies->Find("l")->AsList()[3].AsString(), mb);
}

// A control character anywhere in the text is refused with its line and column, before
// yaml-cpp sees it (which stops at a NUL or reports an unrelated escape further on).
TEST(YamlParse, ControlCharactersNamedWhereTheyStand) {
  // The first text gives its length of 7, because a plain literal would end at the NUL inside it.
  // Columns count characters, not bytes: the two bytes of é are one column, so the control
  // character after "é: " is in column 4. U+009B is named by its code point although it is written
  // as two bytes.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a: x\0h\n", 7),
       "yaml: line 1: column 5: control character U+0000 is not allowed"},
      {"a:\n  b: \"\x01\"\n", "yaml: line 2: column 7: control character U+0001 is not allowed"},
      {"\xc3\xa9: \x7f\n", "yaml: line 1: column 4: control character U+007F is not allowed"},
      {"a: \xc2\x9b\n", "yaml: line 1: column 4: control character U+009B is not allowed"},
  };
  for (const auto& [text, want] : cases) {
    auto got = Parse(text);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
  // Tabs, both line ends and escapes of control characters are fine.
  auto ok = Parse("a: \"\t\\0\\x01\"\r\nb: c\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  // The explicit length keeps the NUL inside the expected string.
  EXPECT_EQ(ok->Find("a")->AsString(), std::string("\t\0\x01", 3));
}

// Folded keys: the later spelling in the document wins; each key a map repeats is reported once,
// with its first spelling and line, the line of its first repetition and how often it is
// given. The repetition check is a hash lookup, so a map of many keys costs no more per key
// than a small one.
TEST(YamlParse, LowerKeysAndRepetitions) {
  RepeatedKeys repeated;
  auto got =
      Parse("Top:\n  Location: a\n  location: b\n  x: 1\n  x: 2\n  x: 3\ntop:\n  LOCATION: c\n",
            ParseOptions{.lower_keys = true, .repeated = &repeated});
  ASSERT_TRUE(got) << got.error().Text();
  // The second top replaces the first as a whole. The two maps are not joined, so x is gone.
  EXPECT_TRUE(Same(*got, Value(Map{{"top", Map{{"location", "c"}}}})));
  // Writes an entry as path, key, first spelling, last spelling, first line, line of the first
  // repetition, and count.
  auto row = [](const RepeatedKey& r) {
    return r.path + " " + r.key + " " + r.first + " " + r.last + " " +
           std::to_string(r.first_line) + " " + std::to_string(r.line) + " " +
           std::to_string(r.count);
  };
  std::vector<std::string> rows;
  for (const auto& r : repeated.listed) rows.push_back(row(r));
  EXPECT_EQ(rows, (std::vector<std::string>{"top.location location Location location 2 3 2",
                                            "top.x x x x 4 5 3", "top top Top top 1 7 2"}));
  EXPECT_EQ(repeated.left_out, 0u);
  // Without folding the spellings stay apart.
  auto kept = Parse("B: 1\nb: 2\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->AsMap().size(), 2u);

  std::string many;
  for (int i = 0; i < 50000; ++i) many += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  many += "k7: again\n";
  // Cleared because the same collector is used again; the earlier entries would otherwise be able
  // to mix with the new ones.
  repeated = {};
  auto big = Parse(many, ParseOptions{.repeated = &repeated});
  ASSERT_TRUE(big);
  // The repeated key replaces a value and adds no entry.
  EXPECT_EQ(big->AsMap().size(), 50000u);
  ASSERT_EQ(repeated.listed.size(), 1u);
  EXPECT_EQ(row(repeated.listed[0]), "k7 k7 k7 k7 8 50001 2");
}

// Repetitions under a long key path cost no more than the text to report: a key repeated 5,000
// times under 50 maps of 1,000-byte keys is one entry with its count, and 5,000 keys repeated
// once each are listed as far as their paths fit the text's size (or 32 of them), the rest
// counted. Twice the text takes about twice the heap.
TEST(YamlParse, RepetitionsReportedInProportionToTheText) {
  // Builds 50 nested maps, each with a key of 1,000 bytes: one letter, three digits and 996 times
  // x. With same set, one leaf is written keys times; otherwise every leaf has its own name and is
  // written twice in a row.
  auto nested = [](int keys, bool same) {
    std::string text, indent;
    for (int i = 0; i < 50; ++i) {
      text += indent + "k" + std::to_string(100 + i) + std::string(996, 'x') + ":\n";
      indent += " ";
    }
    for (int i = 0; i < keys; ++i) {
      const std::string key = same ? "leaf" : "leaf" + std::to_string(i);
      text += indent + key + ": v\n" + (same ? "" : indent + key + ": w\n");
    }
    return text;
  };
  int64_t heap[2] = {};
  for (int scale = 1; scale <= 2; ++scale) {
    // Made before the heap is measured, so that the growth compared below is that of parsing and
    // reporting.
    const std::string text = nested(5000 * scale, true);
    RepeatedKeys repeated;
    const testheap::Peak peak;
    auto got = Parse(text, ParseOptions{.lower_keys = true, .repeated = &repeated});
    heap[scale - 1] = peak.Bytes();
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(repeated.listed.size(), 1u);
    EXPECT_EQ(repeated.listed[0].count, 5000u * scale);
    EXPECT_EQ(repeated.listed[0].line, 52);
    // Each of the 50 keys adds 1,000 bytes and a dot, and "leaf" adds 4, which makes 50,054.
    EXPECT_EQ(repeated.listed[0].path.size(), 50u * 1001 + 4);
    EXPECT_EQ(repeated.left_out, 0u);
  }
  // Twice the text should need about twice the heap; the factor 3 leaves slack and would still
  // catch quadratic growth, which gives 4.
  EXPECT_LT(heap[1], heap[0] * 3) << heap[0] << " " << heap[1];
  // Listing all 5,000 paths of about 50 KB would take some 250 MB. The text is about 670 KB, which
  // leaves room for about 13 of them.
  const std::string text = nested(5000, false);
  RepeatedKeys repeated;
  const testheap::Peak peak;
  ASSERT_TRUE(Parse(text, ParseOptions{.repeated = &repeated}));
  size_t listed_bytes = 0;
  for (const auto& r : repeated.listed) listed_bytes += r.path.size();
  EXPECT_LE(listed_bytes, text.size());
  EXPECT_GT(repeated.listed.size(), 0u);
  EXPECT_LE(repeated.listed.size(), kMaxListedRepeats);
  // Nothing is lost: every repeated key is either listed or counted in left_out.
  EXPECT_EQ(repeated.listed.size() + repeated.left_out, 5000u);
  // A generous multiple of the text's size that still lies far below the cost of listing every
  // path.
  EXPECT_LT(peak.Bytes(), static_cast<int64_t>(text.size()) * 40);
  std::printf("5000 keys repeated under a 50 KB path, %zu bytes of text: %lld bytes of heap\n",
              text.size(), static_cast<long long>(peak.Bytes()));
}

// A flow collection with an entry left empty between its commas is no YAML (yaml.v2 refuses
// it too): the error names the line and the column of the second comma. A trailing comma, an
// empty collection, a pair whose value is left empty and an explicit empty key stay valid.
TEST(YamlParse, FlowCollectionsWithEmptyEntriesRefused) {
  // Some rows give the start of the message and some the whole explanation. In "a: [x,,y]" the
  // second comma is in column 7; in "a: [,x]" the first comma already has nothing before it, so
  // column 5 is named. é counts as one column, and a byte order mark at the start counts as none.
  // A comment or line break between the commas doesn't fill the entry.
  const std::pair<std::string, std::string> refused[] = {
      {"a: [x,,y]\n",
       "yaml: line 1: column 7: did not find expected node content (an empty "
       "entry between the commas of a flow sequence)"},
      {"a: [,x]\n", "yaml: line 1: column 5"},
      {"a: [,]\n", "yaml: line 1: column 5"},
      {"a: [x, ,]\n", "yaml: line 1: column 8"},
      {"a:\n  - [x,\n     ,y]\n", "yaml: line 3: column 6"},
      {"é: [x,,y]\n", "yaml: line 1: column 7"},
      {"a: {b: 1,,c: 2}\n",
       "yaml: line 1: column 10: did not find expected node content (an "
       "empty entry between the commas of a flow mapping)"},
      {"a: {,b: 1}\n", "yaml: line 1: column 5"},
      {"a: {b: 1, # note\n  , c: 2}\n", "yaml: line 2: column 3"},
      {"a: [[x,,y]]\n", "yaml: line 1: column 8"},
      {"\xef\xbb\xbf"
       "a: [x,,y]\n",
       "yaml: line 1: column 7"},
      {"a: [{b: [1,,2]}]\n", "yaml: line 1: column 12"},
  };
  for (const auto& [text, want] : refused) {
    auto got = Parse(text);
    ASSERT_FALSE(got) << text << " parsed as " << Emit(*got);
    // Cut to the length of the expected text, so that a row may stop after the line and column.
    EXPECT_EQ(got.error().Text().substr(0, want.size()), want) << text;
    EXPECT_FALSE(ParseAll(text)) << text;
    EXPECT_FALSE(ParseNode(text)) << text;
  }
  // Every document of a stream is read so.
  auto later = ParseAll("---\na: 1\n---\nb: [x,,y]\n");
  ASSERT_FALSE(later);
  // The line is counted from the start of the stream, not of the document. 22 is the length of the
  // expected beginning.
  EXPECT_EQ(later.error().Text().substr(0, 22), "yaml: line 4: column 7");
  // These look similar but leave no entry empty. A comma inside quotes or in a plain text outside
  // brackets is ordinary text, an anchor alone makes a null item, and "? " alone makes a null key,
  // which is stored as "<nil>". In block lists a bare dash is a null item.
  const std::pair<std::string, Value> read[] = {
      {"a: [x, z,]\n", Map{{"a", List{"x", "z"}}}},
      {"a: [x,]\n", Map{{"a", List{"x"}}}},
      {"a: []\n", Map{{"a", List{}}}},
      {"a: {}\n", Map{{"a", Map{}}}},
      {"a: {b: 1,}\n", Map{{"a", Map{{"b", 1}}}}},
      {"a: [x, ~, 'y,']\n", Map{{"a", List{"x", nullptr, "y,"}}}},
      {"a: {b: , c: 1}\n", Map{{"a", Map{{"b", nullptr}, {"c", 1}}}}},
      {"a: {? , c: 1}\n", Map{{"a", Map{{"<nil>", nullptr}, {"c", 1}}}}},
      {"a: [b: , c]\n", Map{{"a", List{Map{{"b", nullptr}}, "c"}}}},
      {"a: [&n , *n]\n", Map{{"a", List{nullptr, nullptr}}}},
      {"a: x,,z\n", Map{{"a", "x,,z"}}},
      {"a:\n- x\n-\n- z\n", Map{{"a", List{"x", nullptr, "z"}}}},
  };
  for (const auto& [text, want] : read) {
    auto got = Parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_TRUE(Same(*got, want)) << text << " parsed as " << Emit(*got);
  }
}

// Writing and reading back keeps every kind and value, for the texts and numbers where
// quoting matters.
TEST(YamlEmit, EmitThenParseKeepsEveryKind) {
  // Strings that a plain style would damage: words and numbers that resolve to other types,
  // characters with a meaning in YAML, spaces at the ends, line breaks of several sorts, control
  // characters and bytes that are no valid UTF-8.
  const std::string texts[] = {
      "",
      " ",
      "  ",
      "~",
      "null",
      "Null",
      "NULL",
      "y",
      "Y",
      "yes",
      "no",
      "on",
      "off",
      "true",
      "False",
      "<<",
      "=",
      "10",
      "010",
      "08",
      "0x1f",
      "0o17",
      "0b101",
      "1_000",
      "+1",
      "-1",
      "1.10",
      "1e3",
      ".5",
      "3.",
      ".inf",
      "-.Inf",
      ".nan",
      "1e400",
      "9223372036854775808",
      "2001-12-14",
      "2001-12-14 21:59:43.10",
      "1:20",
      "190:20:30.15",
      "12:30",
      " lead",
      "trail ",
      "a: b",
      "a:b",
      "a #b",
      "a#b",
      "#x",
      "- x",
      "-x",
      "-",
      "--",
      "---",
      "...",
      "? x",
      "?x",
      ":",
      ":x",
      "'q'",
      "\"q\"",
      "it's",
      "a\\b",
      "*x",
      "&x",
      "!x",
      "|",
      ">",
      "%x",
      "@x",
      "`x",
      "[x]",
      "{x}",
      "a, b",
      "a]",
      "tab\there",
      "\t",
      "\x01\x7f",
      "été",
      "\xC2\xA0",
      "\xC2\x85",
      "\xE2\x80\xA8",
      "a\xE2\x80\xA9"
      "b",
      "\xEF\xBB\xBF"
      "bom",
      "\xF0\x9F\x98\x80",
      "multi\nline",
      "trailing\n",
      "keep\n\n",
      "\nlead",
      " lead\nline",
      "a \nb",
      "a\n b",
      "a\r\nb",
      "\xff\xfe invalid",
      std::string(200, 'x'),
  };
  std::string long_words;
  // Two spaces follow every seventh word. When the writer breaks the long line, these must not
  // shrink to one on reading back.
  for (int i = 0; i < 40; i++) long_words += "word" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
  // Not valid UTF-8 and long enough that its encoded form needs several lines.
  std::string long_binary(300, '\xff');
  List values;
  for (const std::string& t : texts) values.emplace_back(t);
  values.emplace_back(long_words);
  values.emplace_back(long_binary);
  // Whole numbers such as 1.0 and 1e6 must return as doubles and not as integers, and -0.0 must
  // keep its sign. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive finite
  // doubles.
  for (double d : {0.0, -0.0, 1.0, -1.0, 0.5, 100000.0, 1e6, 1e21, 1e-7, 5e-324,
                   1.7976931348623157e308, 0.1, kInf, -kInf, kNaN}) {
    values.emplace_back(d);
  }
  for (int64_t i : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN})
    values.emplace_back(static_cast<long long>(i));
  values.emplace_back(true);
  values.emplace_back(nullptr);
  values.emplace_back(List{});
  values.emplace_back(Map{});

  for (const Value& v : values) {
    // Each value alone, as a map value, as a list item and as a map key (texts).
    List shapes = {v, Map{{"k", v}}, List{v}, List{Map{{"k", v}}}, Map{{"k", List{v}}}};
    // Keys are strings here, so other kinds of value are not tried as keys.
    if (v.IsString()) shapes.emplace_back(Map{{v.AsString(), 1}});
    for (const Value& s : shapes) {
      std::string text = Emit(s);
      // Checked first, because back() on an empty string is undefined.
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      auto back = Parse(text);
      ASSERT_TRUE(back) << text << back.error().Text();
      EXPECT_TRUE(Same(*back, s)) << "wrote:\n" << text << "read: " << Show(*back);
    }
  }
}

// Texts written by gopkg.in/yaml.v2's Marshal for the same values.
constexpr std::string_view kPod = R"(apiVersion: v1
kind: Pod
metadata:
  annotations: {}
  labels:
    app: etcd
    tier: control-plane
  name: etcd
spec:
  containers:
  - command:
    - etcd
    - --data-dir=/var/lib/etcd
    env: []
    image: k8s.gcr.io/etcd:3.4.13-0
    name: etcd
    ports:
    - containerPort: 2379
      protocol: TCP
  hostNetwork: true
  priority: 2000001000
  tolerations: null
)";
// A list inside a list starts on the same line as its parent's dash, and empty collections are
// written in flow style.
constexpr std::string_view kLists = R"(- - 1
  - []
  - {}
- a:
  - b: c
- x
- - - deep
)";
// Shows which quotes are chosen: double ones where a plain text would resolve to another type or
// needs an escape, single ones where its characters would mislead the reader, none elsewhere. Keys
// follow the same rules, as "null" and "yes" show.
constexpr std::string_view kQuoted = R"(accent: été
bool: "true"
colon: 'a: b'
dash: '-'
date: "2001-12-14"
dq: say "hi"
emoji: "\U0001F600"
empty: ""
float: "1.5"
hash: 'a #b'
indicator: '- x'
int: "10"
lead: ' x'
"null": "null"
octal: "010"
quote: '''q'''
script: '#!/bin/sh'
sexa: "1:20"
star: '*x'
tab: "a\tb"
tilde: "~"
trail: 'x '
url: http://x:80/a#b
"yes": "yes"
)";
// The header carries what the lines can't show. "|+" keeps the extra line break at the end, "|-"
// says there is none, and the 2 in "|2-" gives the indentation because the first line itself
// begins with a space. A carriage return or a space before a line break forces double quotes.
constexpr std::string_view kMultiline = R"(crlf: "a\r\nb"
keep: |+
  a

lead: |2-
   indented
  line
script: |
  #!/bin/bash
  set -e
  echo hi
strip: |-
  a
  b
trailsp: "a \nb"
)";
// Long texts are broken at a space, and the break reads back as that space. A text without spaces
// stays on one line however long it is.
constexpr std::string_view kFolded =
    R"(description: word word word word word word word word word word word word word word
  word word word word word word word word word word word word word word word word
  end
list:
- word word word word word word word word word word word word word word word word
  word word word word word word word word word word word word word word end
nospace: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
quoted: yes word word word word word word word word word word word word word word
  word word word word word word word word word word word word word word word word
  end
)";
// Digit runs in keys compare as numbers, so "2" comes before "10" and a2 before a10. a01 equals a1
// in number and comes right after it. Upper case B stands before the lower case keys.
constexpr std::string_view kKeyOrder = R"(_: 6
"1": 7
"2": 9
"10": 8
B: 4
a1: 3
a01: 10
a2: 2
a10: 1
b: 5
)";
// This and the texts up to kRootMulti have no map or list around the value, so scalars and empty
// collections are written at the top level.
constexpr std::string_view kRootString = R"(abc
)";
constexpr std::string_view kRootNull = R"(null
)";
constexpr std::string_view kRootMap = R"({}
)";
constexpr std::string_view kRootList = R"([]
)";
constexpr std::string_view kRootInt = R"(12
)";
constexpr std::string_view kRootMulti = R"(|-
  multi
  line
)";
constexpr std::string_view kFloats = R"(a: 0.5
b: 1e+06
c: 1e+21
d: 1e-07
e: .inf
f: .nan
g: -0.25
h: 123456.789
i: -.inf
)";
// A very long key or one with line breaks can't stand before a colon on one line, so it takes the
// explicit "? " form with the value after ": ".
constexpr std::string_view kComplexKeys =
    R"(? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
: 1
? |-
  multi
  key
: - 1
)";
// Strings that are not valid UTF-8 are written as base64 under !!binary: the bytes FF FE FD give
// "//79", and FF alone gives "/w==".
constexpr std::string_view kBinary = R"(bin: !!binary //79
blist:
- !!binary /w==
)";

TEST(YamlEmit, GoldenTextsOfYamlV2) {
  std::string long_text;
  // Thirty words and "end" make 153 characters, enough for the writer to fold.
  for (int i = 0; i < 30; i++) long_text += "word ";
  long_text += "end";
  struct Case {
    Value v;
    std::string_view want;
  } cases[] = {
      {Map{{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata", Map{{"name", "etcd"},
                            {"labels", Map{{"app", "etcd"}, {"tier", "control-plane"}}},
                            {"annotations", Map{}}}},
           {"spec",
            Map{{"containers",
                 List{Map{{"name", "etcd"},
                          {"image", "k8s.gcr.io/etcd:3.4.13-0"},
                          {"command", List{"etcd", "--data-dir=/var/lib/etcd"}},
                          {"ports", List{Map{{"containerPort", 2379}, {"protocol", "TCP"}}}},
                          {"env", List{}}}}},
                {"hostNetwork", true},
                {"priority", 2000001000},
                {"tolerations", nullptr}}}},
       kPod},
      {List{List{1, List{}, Map{}}, Map{{"a", List{Map{{"b", "c"}}}}}, "x", List{List{"deep"}}},
       kLists},
      {Map{{"bool", "true"},
           {"yes", "yes"},
           {"int", "10"},
           {"float", "1.5"},
           {"null", "null"},
           {"empty", ""},
           {"tilde", "~"},
           {"lead", " x"},
           {"trail", "x "},
           {"colon", "a: b"},
           {"hash", "a #b"},
           {"indicator", "- x"},
           {"star", "*x"},
           {"quote", "'q'"},
           {"date", "2001-12-14"},
           {"octal", "010"},
           {"sexa", "1:20"},
           {"dash", "-"},
           {"url", "http://x:80/a#b"},
           {"script", "#!/bin/sh"},
           {"tab", "a\tb"},
           {"dq", "say \"hi\""},
           {"emoji", "\xF0\x9F\x98\x80"},
           {"accent", "été"}},
       kQuoted},
      {Map{{"script", "#!/bin/bash\nset -e\necho hi\n"},
           {"keep", "a\n\n"},
           {"strip", "a\nb"},
           {"lead", " indented\nline"},
           {"trailsp", "a \nb"},
           {"crlf", "a\r\nb"}},
       kMultiline},
      {Map{{"description", long_text},
           {"quoted", "yes " + long_text},
           {"nospace", std::string(100, 'x')},
           {"list", List{long_text}}},
       kFolded},
      {Map{{"a10", 1},
           {"a2", 2},
           {"a1", 3},
           {"B", 4},
           {"b", 5},
           {"_", 6},
           {"1", 7},
           {"10", 8},
           {"2", 9},
           {"a01", 10}},
       kKeyOrder},
      {Value("abc"), kRootString},
      {Value(), kRootNull},
      {Value(Map{}), kRootMap},
      {Value(List{}), kRootList},
      {Value(12), kRootInt},
      {Value("multi\nline"), kRootMulti},
      {Map{{"a", 0.5},
           {"b", 1e6},
           {"c", 1e21},
           {"d", 1e-7},
           {"e", kInf},
           {"f", kNaN},
           {"g", -0.25},
           {"h", 123456.789},
           {"i", -kInf}},
       kFloats},
      {Map{{std::string(130, 'k'), 1}, {"multi\nkey", List{1}}}, kComplexKeys},
      {Map{{"bin", "\xff\xfe\xfd"}, {"blist", List{"\xff"}}}, kBinary},
  };
  // Checks both directions: the value must give the exact text, and that text must give back the
  // value with the same kinds.
  for (const auto& c : cases) {
    EXPECT_EQ(Emit(c.v), c.want);
    auto back = Parse(c.want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(Same(*back, c.v)) << c.want;
  }
}

std::string Base64Decode(const std::string& in) {
  // Padding is optional here, unlike in the reader's !!binary, and undecodable text becomes an
  // empty string.
  return lib::base64::Decode(in, {.padding = lib::base64::Padding::kOptional}).value_or("");
}

// A value described with typed leaves (JSON): {"n":0} {"b":true} {"i":"12"} {"f":"<hex bits>"}
// {"s":"<base64>"} {"l":[...]} {"m":[["<base64 key>", value], ...]}.
Value FromTyped(const Value& t) {
  // Every object of this form has a single member, whose name is the type and whose value is the
  // content.
  const auto& [tag, v] = *t.AsMap().begin();
  if (tag == "n") return Value();
  if (tag == "b") return Value(v.AsBool());
  // Integers travel as text, so that they don't depend on how a JSON reader treats large numbers.
  if (tag == "i") return Value(std::stoll(v.AsString()));
  if (tag == "f") {
    // Doubles travel as the hex digits of their 64 bits, which carries NaN, the infinities and
    // -0.0 exactly; JSON numbers have no form for the first two.
    uint64_t bits = std::stoull(v.AsString(), nullptr, 16);
    double d;
    // memcpy copies the bits unchanged, where a cast would convert the integer's value.
    std::memcpy(&d, &bits, sizeof d);
    return Value(d);
  }
  // Base64 lets a string hold bytes that JSON text can't carry.
  if (tag == "s") return Value(Base64Decode(v.AsString()));
  if (tag == "l") {
    List l;
    for (const Value& e : v.AsList()) l.push_back(FromTyped(e));
    return Value(std::move(l));
  }
  // What remains is "m". Its pairs are lists of two, with the key in base64 for the same reason as
  // the strings.
  Map m;
  for (const Value& e : v.AsList())
    m[Base64Decode(e.AsList()[0].AsString())] = FromTyped(e.AsList()[1]);
  return Value(std::move(m));
}

// Random documents of tricky texts, numbers and nesting with the texts yaml.v2's Marshal wrote
// for them (cases that meet the deliberate differences above are not in the file).
TEST(YamlEmit, GoldenRandomDocumentsOfYamlV2) {
  std::ifstream in(std::string(TOLVO_TEST_DATA_DIR) + "/emit_golden.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto row = json::Parse(line);
    ASSERT_TRUE(row) << row.error().Text();
    // A row is a list of two: the typed value and the text expected for it.
    Value v = FromTyped(row->AsList()[0]);
    const std::string& want = row->AsList()[1].AsString();
    EXPECT_EQ(Emit(v), want) << line;
    auto back = Parse(want);
    ASSERT_TRUE(back) << want << back.error().Text();
    EXPECT_TRUE(Same(*back, v)) << want;
    n++;
  }
  // Keeps the test from passing on a file that is empty or cut short.
  EXPECT_GE(n, 100);
}

TEST(YamlEmit, RecordFieldOrder) {
  Value status(Map{{"nodeName", "n1"},
                   {"binarySha256", "ab"},
                   {"conditions", List{Map{{"type", "Ready"}, {"status", "True"}, {"reason", ""}},
                                       Map{{"status", "False"}, {"type", "Disk"}}}},
                   {"version", Map{{"version", "1.0"}, {"gitCommit", "c0ffee"}}},
                   {"extra", 1}});
  // Receives the keys that lead from the root to the map being written. List positions add nothing
  // to the path, so {"conditions"} applies to both maps in that list.
  KeyOrder order = [](const std::vector<std::string>& path) -> std::vector<std::string> {
    // "missing" names no key of the map and leaves no trace in the text, while "extra" is in the
    // map but not named here and is written after the named ones.
    if (path.empty()) return {"nodeName", "binarySha256", "missing", "version", "conditions"};
    // The second "type" has no effect, as each key is written once. The Disk map has no "reason",
    // and none is invented for it.
    if (path == std::vector<std::string>{"conditions"}) return {"type", "status", "reason", "type"};
    if (path == std::vector<std::string>{"version"}) return {"version", "gitCommit"};
    return {};
  };
  EXPECT_EQ(Emit(status, order),
            "nodeName: n1\n"
            "binarySha256: ab\n"
            "version:\n"
            "  version: \"1.0\"\n"
            "  gitCommit: c0ffee\n"
            "conditions:\n"
            "- type: Ready\n"
            "  status: \"True\"\n"
            "  reason: \"\"\n"
            "- type: Disk\n"
            "  status: \"False\"\n"
            "extra: 1\n");
  // Without an order function (or an empty one) keys are sorted.
  EXPECT_EQ(Emit(status, KeyOrder{}), Emit(status));
}

// Where yaml.v2's text would not read back as the same value, the emitter writes another form.
TEST(YamlEmit, DeviationsThatKeepKinds) {
  // "1" or "100000" would be read back as an integer, so whole doubles get ".0".
  EXPECT_EQ(Emit(Value(Map{{"a", 1.0}, {"b", -0.0}, {"c", 100000.0}})),
            "a: 1.0\nb: -0.0\nc: 100000.0\n");
  // A plain "<<" key would be read as a merge, and a merge with a string is an error.
  EXPECT_EQ(Emit(Value(Map{{"<<", "<<"}})), "\"<<\": \"<<\"\n");
  // U+2028 counts as a line break in YAML 1.1, so it is written as the escape \L. The literal is
  // split because the b would otherwise be taken as another digit of the hex escape.
  EXPECT_EQ(Emit(Value(List{"a\xE2\x80\xA8"
                            "b"})),
            "- \"a\\Lb\"\n");
  // 60 bytes of FF encode to 80 slashes without padding. They are broken after 70 characters,
  // which leaves 10 for the second line.
  std::string bin(60, '\xff');
  EXPECT_EQ(Emit(Value(List{bin})),
            "- !!binary |\n"
            "    " +
                std::string(70, '/') +
                "\n"
                "    " +
                std::string(10, '/') + "\n");
}

}  // namespace
}  // namespace tolvo::lib::yaml
