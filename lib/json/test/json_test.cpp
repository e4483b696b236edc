/*
 * Checks the JSON reader and writer against texts recorded from Go and against hand-written cases.
 * Golden rows are read with Parse, turned into values by FromTyped and then written by Marshal,
 * Encode and EncodeIndent, so these rows lean on the reader as well as the writer. The reading
 * tests run in the opposite direction and compare results with Same, which is strict about kinds
 * so that an integer never passes for a double. The round-trip test joins both halves, and the
 * remaining tests pin down field order, malformed input and float text.
 */
#include "lib/json/json.h"
#include "lib/base64/base64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace tolvo::lib::json {
namespace {

using value::Kind;
using value::List;
using value::Map;

// Deep equality that descends through lists and maps. The kind is compared first, so integer 3 and
// double 3.0 differ, which is the very difference between Parse and ParseGo.
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kDouble:
      // The sign bit is compared too because -0.0 == 0.0 holds; without it the "-0" case could not
      // tell 0.0 from -0.0. NaN equals nothing here, not even itself.
      return a.AsDouble() == b.AsDouble() &&
             std::signbit(a.AsDouble()) == std::signbit(b.AsDouble());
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
      // Walks both maps in step, which is enough because the sizes are already known to match and
      // equal maps yield their keys in the same order.
      for (auto i = l.begin(), j = m.begin(); i != l.end(); ++i, ++j) {
        if (i->first != j->first || !Same(i->second, j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// Input that cannot be decoded gives an empty string instead of an error.
std::string Base64Decode(const std::string& in) {
  return lib::base64::Decode(in, {.padding = lib::base64::Padding::kOptional}).value_or("");
}

// The golden file describes values with typed leaves, so that ints, doubles (bit patterns)
// and arbitrary bytes (base64) survive: {"n":0} {"b":true} {"i":"12"} {"f":"3ff8..."}
// {"s":"<base64>"} {"l":[...]} {"m":[["<base64 key>", value], ...]}.
Value FromTyped(const Value& t) {
  // The tag is the key of the first entry, so the map must hold one; a tag matching none of the
  // tests below is read as "m".
  const auto& [tag, v] = *t.AsMap().begin();
  if (tag == "n") return Value();
  if (tag == "b") return Value(v.AsBool());
  if (tag == "i") return Value(std::stoll(v.AsString()));
  if (tag == "f") {
    // The hex digits are the bits of the double, copied over unchanged: "3ff8000000000000" becomes
    // 1.5. This way NaN, infinities and -0.0, which JSON numbers cannot carry through Parse, reach
    // the writer.
    uint64_t bits = std::stoull(v.AsString(), nullptr, 16);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return Value(d);
  }
  if (tag == "s") return Value(Base64Decode(v.AsString()));
  if (tag == "l") {
    List l;
    for (const Value& e : v.AsList()) l.push_back(FromTyped(e));
    return Value(std::move(l));
  }
  // Keys come as base64 in a list of pairs because a JSON object key could not hold invalid UTF-8:
  // Parse would turn it into U+FFFD.
  Map m;
  for (const Value& e : v.AsList())
    m[Base64Decode(e.AsList()[0].AsString())] = FromTyped(e.AsList()[1]);
  return Value(std::move(m));
}

// Expected texts made by Go's encoding/json (json.Marshal and json.MarshalIndent(v, ">", "\t")).
TEST(JsonEncode, GoldenTextsOfGo) {
  std::ifstream in(std::string(TOLVO_TEST_DATA_DIR) + "/encode_golden.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto row = Parse(line);
    ASSERT_TRUE(row) << line << ": " << row.error().Text();
    const List& r = row->AsList();
    Value v = FromTyped(r[0]);
    // A row is [value, error text] when Go refuses the value, or [value, compact text, indented
    // text] when it accepts it.
    if (r.size() == 2) {
      // Go refuses the value.
      auto m = Marshal(v);
      ASSERT_FALSE(m) << line;
      EXPECT_EQ(m.error().Text(), r[1].AsString());
      // Encode cannot report a failure, so the value Marshal refused must still produce text, with
      // null in place of the bad number.
      EXPECT_NE(Encode(v).find("null"), std::string::npos);
    } else {
      auto m = Marshal(v);
      ASSERT_TRUE(m) << line;
      EXPECT_EQ(*m, r[1].AsString()) << line;
      EXPECT_EQ(Encode(v), r[1].AsString()) << line;
      EXPECT_EQ(EncodeIndent(v, ">", "\t"), r[2].AsString()) << line;
    }
    n++;
  }
  // Guards against a golden file that opens but is empty or cut short, with which the loop would
  // pass without checking much.
  EXPECT_GT(n, 20);
}

TEST(JsonEncode, IndentWithoutPrefix) {
  Value v(Map{{"a", List{1, Map{}}}, {"b", Map{{"c", "d"}}}});
  EXPECT_EQ(EncodeIndent(v, "", "  "),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"d\"\n  }\n}");
}

TEST(JsonEncode, RecordFieldOrder) {
  // The fields stand in neither byte order nor the wanted order, and "other" is not named by the
  // order function, so it has to come last.
  Value v(Map{{"contents", List{Map{{"size", 3}, {"name", "a"}, {"eTag", "x"}, {"other", true}}}},
              {"z", 1}});
  KeyOrder order = [](const std::vector<std::string>& path) -> std::vector<std::string> {
    // The map sits in a list under "contents", yet its path is just that one key. "modtime" is
    // asked for but absent, and must leave no trace in the output.
    if (path == std::vector<std::string>{"contents"}) return {"name", "size", "modtime", "eTag"};
    return {};
  };
  EXPECT_EQ(Encode(v, order),
            R"({"contents":[{"name":"a","size":3,"eTag":"x","other":true}],"z":1})");
  EXPECT_EQ(EncodeIndent(v, "", " ", order),
            "{\n \"contents\": [\n  {\n   \"name\": \"a\",\n   \"size\": 3,\n   \"eTag\": \"x\",\n "
            "  \"other\": true\n  }\n ],\n \"z\": 1\n}");
  // An empty std::function throws when called, so the writer has to notice it and fall back to
  // plain byte order.
  EXPECT_EQ(Encode(v, KeyOrder{}), Encode(v));
}

TEST(JsonParse, NumbersAndKinds) {
  struct Case {
    std::string_view text;
    Value want;     // Parse
    // Differs from want wherever an integer appears. INT64_MAX has no exact double:
    // 9223372036854775807.0 rounds to 2^63, the same value as the row for 9223372036854775808.
    Value want_go;  // ParseGo
  } cases[] = {
      {"3", 3, 3.0},
      {"-7", -7, -7.0},
      // Go's ParseGo would give -0.0; the parser reports "-0" as the integer 0.
      {"-0", 0, 0.0},
      {"3.0", 3.0, 3.0},
      {"1e3", 1000.0, 1000.0},
      {"1.5E-2", 0.015, 0.015},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", 9223372036854775808.0, 9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29, 1.2345678901234568e29},
      {"true", true, true},
      {"null", nullptr, nullptr},
      {"\"\\u00e9\\ud83d\\ude00<\"", "\xC3\xA9\xF0\x9F\x98\x80<", "\xC3\xA9\xF0\x9F\x98\x80<"},
      {"[1,2.5,{\"a\":[]}]", List{1, 2.5, Map{{"a", List{}}}}, List{1.0, 2.5, Map{{"a", List{}}}}},
      // The last of duplicated keys wins.
      {"{\"a\":1,\"a\":2}", Map{{"a", 2}}, Map{{"a", 2.0}}},
      // Invalid UTF-8 reads as U+FFFD, as in Go.
      {"\"a\xff\"", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {" \n\t{ } ", Map{}, Map{}},
      // Escaped surrogates outside a pair read as U+FFFD, as in Go.
      {"\"\\ud800x\\udc00\\ud83d\\u0041\"",
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
       "A",
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"{\"k\\\"\\ud800\":\"\\\\ud800\"}", Map{{"k\"\xEF\xBF\xBD", "\\ud800"}},
       Map{{"k\"\xEF\xBF\xBD", "\\ud800"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_TRUE(Same(*got, c.want))
        << c.text << " gave " << Encode(*got) << " (" << got->TypeName() << ")";
    auto go = ParseGo(c.text);
    ASSERT_TRUE(go) << c.text;
    EXPECT_TRUE(Same(*go, c.want_go)) << c.text << " gave " << Encode(*go);
  }
}

TEST(JsonParse, EncodeThenParseKeepsValues) {
  // The doubles are chosen to come back as doubles: 0.1 and 1.5 have a fraction, 1e-7 and 1e21 are
  // written with an exponent. A double such as 3.0 would be written as 3 and return as an integer,
  // failing Same.
  Value v(Map{{"i", INT64_MIN},
              {"d", 0.1},
              {"e", 1e-7},
              {"big", 1e21},
              {"s", "<&>\xE2\x80\xA8\"\\\n\x01"},
              {"l", List{nullptr, false, List{}, Map{}}},
              {"n", Map{{"deep", Map{{"x", 1.5}}}}}});
  auto back = Parse(Encode(v));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(Same(*back, v)) << Encode(*back);
  // The prefix and indent must be JSON whitespace here, since they end up inside the text that is
  // parsed again.
  auto pretty = Parse(EncodeIndent(v, "  ", "\t"));
  ASSERT_TRUE(pretty);
  EXPECT_TRUE(Same(*pretty, v));
}

TEST(JsonParse, MalformedInputIsAnError) {
  // One level beyond the limit of 10000, with every bracket closed, so that depth is the sole
  // reason to refuse it.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  const std::string cases[] = {
      "",
      " ",
      "{",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "{a:1}",
      "tru",
      "nul",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "\"unterminated",
      "\"\\x\"",
      "\"\\u12\"",
      "NaN",
      "Infinity",
      "[1] x",
      "{} {}",
      "'single'",
      "1e400",
      "[1e999]",
      "\"tab\there\"",
      deep,
  };
  for (const auto& text : cases) {
    auto got = Parse(text);
    ASSERT_FALSE(got) << text.substr(0, 40) << " parsed as " << Encode(*got);
    // rfind with position 0 can match at the start alone, so this tests for the "json: " prefix.
    EXPECT_EQ(got.error().Text().rfind("json: ", 0), 0u) << got.error().Text();
    EXPECT_FALSE(ParseGo(text)) << text.substr(0, 40);
  }
  EXPECT_NE(Parse(deep).error().Text().find("max depth"), std::string::npos);
}

TEST(JsonFormatFloat, GoRules) {
  // Exponents carry no leading zero (1e-7, not 1e-07), but a positive one keeps its sign (1e+21).
  // The values 0.000001 and 1e20 lie just inside the range written without an exponent.
  EXPECT_EQ(FormatFloat(1e-7), "1e-7");
  EXPECT_EQ(FormatFloat(1e-10), "1e-10");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(0.000001), "0.000001");
  EXPECT_EQ(FormatFloat(-0.0), "-0");
}

}  // namespace
}  // namespace tolvo::lib::json
