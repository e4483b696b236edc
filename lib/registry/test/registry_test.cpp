/*
 * Exercises the registry from outside: merging one tree into another, finding dotted keys,
 * converting leaves to typed values, laying flags over the tree, and the parsing and decoding
 * helpers. Tests write small trees with M and L, load them through the constructor or Merge, and
 * compare what the getters return with literal values. The merge and conversion tables build a new
 * Registry for every case, so no case sees what another one left behind. The parse and decode
 * tests call free functions and need no Registry.
 */
#include "lib/registry/registry.h"

#include <gtest/gtest.h>

namespace tolvo::lib::registry {
namespace {

// Names the map form outright so that nested braces read as a tree. The const key matches the
// element type of the standard maps.
Value M(std::initializer_list<std::pair<const std::string, Value>> l) { return Value(Map(l)); }
// L({}) is an empty list and M({}) an empty map; both differ from Value(), which is null, and the
// merge cases depend on that difference.
Value L(std::initializer_list<Value> l) { return Value(List(l)); }

// A document value replaces a tree value only when both have the same kind, and int and float
// count as different kinds. Maps are merged member by member, lists are swapped whole. On a
// mismatch the tree keeps its value and Merge returns the key's path. A document null is refused
// with a report over text, but over a map or a list it changes nothing and is not reported.
TEST(RegistryMerge, KindRule) {
  struct Case {
    const char* name;
    Value tree;
    Value doc;
    Value want;
    // Lowered, dotted paths of the refused values. It stays empty when a null meets a map or a
    // list.
    std::vector<std::string> ignored;
  };
  // Two cases worth tracing: tree m.x = 1 against document m.x = "1" keeps 1 and reports "m.x". In
  // the collision case "Key" and "key" both lower to "key"; 'K' (0x4B) sorts before 'k' (0x6B), so
  // "lower" is applied last and stays.
  const Case cases[] = {
      {"missing key added whole",
       M({{"a", 1}}),
       M({{"b", M({{"c", "x"}})}}),
       M({{"a", 1}, {"b", M({{"c", "x"}})}}),
       {}},
      {"same kind replaces", M({{"a", 1}}), M({{"a", 2}}), M({{"a", 2}}), {}},
      {"int over float ignored", M({{"lun", 1}}), M({{"lun", 1.0}}), M({{"lun", 1}}), {"lun"}},
      {"float over int ignored", M({{"f", 1.5}}), M({{"f", 2}}), M({{"f", 1.5}}), {"f"}},
      {"text over int ignored",
       M({{"port", 11250}}),
       M({{"port", "8080"}}),
       M({{"port", 11250}}),
       {"port"}},
      {"bool over text ignored", M({{"r", "true"}}), M({{"r", true}}), M({{"r", "true"}}), {"r"}},
      {"text over map ignored",
       M({{"m", M({{"x", 1}})}}),
       M({{"m", "t"}}),
       M({{"m", M({{"x", 1}})}}),
       {"m"}},
      {"null in tree blocks", M({{"n", Value()}}), M({{"n", "v"}}), M({{"n", Value()}}), {"n"}},
      {"null over text ignored", M({{"s", "v"}}), M({{"s", Value()}}), M({{"s", "v"}}), {"s"}},
      {"null over map is an empty map",
       M({{"labels", M({{"tier", "web"}})}, {"taints", M({})}}),
       M({{"labels", Value()}, {"taints", Value()}}),
       M({{"labels", M({{"tier", "web"}})}, {"taints", M({})}}),
       {}},
      {"null over list keeps the list",
       M({{"ntp_servers", L({})}, {"l", L({"a"})}}),
       M({{"ntp_servers", Value()}, {"l", Value()}}),
       M({{"ntp_servers", L({})}, {"l", L({"a"})}}),
       {}},
      {"list replaced whole",
       M({{"l", L({"a", "b"})}}),
       M({{"l", L({"c"})}}),
       M({{"l", L({"c"})}}),
       {}},
      {"maps merge recursively",
       M({{"m", M({{"x", 1}, {"y", 2}})}}),
       M({{"m", M({{"y", 3}, {"z", 4}})}}),
       M({{"m", M({{"x", 1}, {"y", 3}, {"z", 4}})}}),
       {}},
      {"nested mismatch reported by path",
       M({{"m", M({{"x", 1}})}}),
       M({{"m", M({{"x", "1"}})}}),
       M({{"m", M({{"x", 1}})}}),
       {"m.x"}},
      {"keys lowered at every depth",
       M({{"m", M({{"x", 1}})}}),
       M({{"M", M({{"X", 5}, {"Label", M({{"Name", "v"}})}})}}),
       M({{"m", M({{"x", 5}, {"label", M({{"name", "v"}})}})}}),
       {}},
      {"case collision: last by bytes wins",
       M({}),
       M({{"Key", "upper"}, {"key", "lower"}}),
       M({{"key", "lower"}}),
       {}},
  };
  for (const auto& c : cases) {
    Registry r(c.tree);
    // Merge changes r in place, so the tree can be compared only after this call.
    auto ignored = r.Merge(c.doc);
    EXPECT_EQ(r.Tree(), c.want) << c.name;
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

// Lookups ignore case on both sides: the stored names are mixed case, and the paths asked for are
// all lower or all upper.
TEST(RegistryGet, CaseInsensitiveDottedKeysAndSubTrees) {
  Registry r(M({{"Tolvo", M({{"Fixed", M({{"Var_Lib_Dir", "/var/lib"}})}})},
                {"dotted.key", "d"},
                {"n", Value()}}));
  EXPECT_EQ(r.GetString("tolvo.fixed.var_lib_dir"), "/var/lib");
  EXPECT_EQ(r.GetString("TOLVO.FIXED.VAR_LIB_DIR"), "/var/lib");
  EXPECT_TRUE(r.Get("tolvo.fixed").IsMap());
  // Walking on past a text leaf gives null instead of failing.
  EXPECT_TRUE(r.Get("tolvo.fixed.var_lib_dir.more").IsNull());
  EXPECT_EQ(r.GetString("dotted.key"), "d");
  // A null that is present reads the same as a missing key, and IsSet treats it as not set.
  EXPECT_TRUE(r.Get("n").IsNull());
  EXPECT_FALSE(r.IsSet("n"));
  bool ok = false;
  // Keys in the sub-registry are relative to its root, so the prefix is dropped in the lookup
  // below.
  Registry sub = r.Sub("tolvo.fixed", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sub.GetString("var_lib_dir"), "/var/lib");
  // ok is still true from the call above, so this also shows that Sub writes the flag when the
  // path names no map.
  r.Sub("tolvo.fixed.var_lib_dir", &ok);
  EXPECT_FALSE(ok);
}

// A member whose name holds dots is found beside nested maps: the longest run of segments that
// names a member first, then shorter runs when it leads nowhere.
TEST(RegistryGet, DottedMemberNames) {
  // For "a.b.y" the member "a.b" is tried first; it has no y, so the search falls back to a, then
  // b, and finds 2. For "a.b.z" the dotted member does have z, so "dotted" hides the nested 3. The
  // characters '!', '+' and '-' sort below '.', which puts those names between "a" and "a.b" in
  // byte order; "a+x" must still find nothing although "a+x.y" exists.
  Registry r(M({{"a", M({{"b", M({{"y", 2}, {"z", 3}})}, {"d", 4}})},
                {"a.b", M({{"x", 1}, {"z", "dotted"}})},
                {"a-b", 5},
                {"a!", 8},
                {"a+x.y", 9},
                {"p", M({{"q.r", M({{"s", 6}})}, {"q", M({{"t", 7}})}})}}));
  struct Case {
    const char* key;
    Value want;
  } cases[] = {
      {"a.b.x", Value(1)}, {"a.b.y", Value(2)},   {"a.b.z", Value("dotted")},
      {"a.d", Value(4)},   {"a-b", Value(5)},     {"p.q.r.s", Value(6)},
      {"p.q.t", Value(7)}, {"P.Q.R.S", Value(6)}, {"a.b.w", Value()},
      {"a.", Value()},     {".a", Value()},       {"p.q.r.t", Value()},
      {"a!", Value(8)},    {"a+x.y", Value(9)},   {"a+x", Value()},
  };
  for (const auto& c : cases) {
    // The tree stores no null leaf, so a null want can only mean a miss: Find then returns nullptr
    // where Get returns a null Value.
    const Value* found = r.Find(c.key);
    EXPECT_EQ(r.Get(c.key), c.want) << c.key;
    EXPECT_EQ(found == nullptr, c.want.IsNull()) << c.key;
    if (found != nullptr) {
      EXPECT_EQ(*found, c.want) << c.key;
    }
  }
}

// Every key read from a document is lower case, inside list items too (at any depth).
TEST(RegistryMerge, KeysInsideListsAreLowered) {
  Registry r;
  r.Merge(
      M({{"Auth", Value(List{M({{"PassWord", "pw"}, {"Nested", Value(List{M({{"DeepKey", 1}})})}}),
                             Value("Text")})}}));
  const Value auth = r.Get("auth");
  // These two checks must stop the test on failure, because the lines below index into the list.
  ASSERT_TRUE(auth.IsList());
  ASSERT_EQ(auth.AsList().size(), 2u);
  EXPECT_EQ(*auth.AsList()[0].Find("password"), Value("pw"));
  // Find on a Value compares names exactly, so this miss shows that the stored key itself was
  // lowered.
  EXPECT_EQ(auth.AsList()[0].Find("PassWord"), nullptr);
  EXPECT_EQ(*auth.AsList()[0].Find("nested")->AsList()[0].Find("deepkey"), Value(1));
  EXPECT_EQ(auth.AsList()[1], Value("Text"));  // values keep their case
}

// A getter never reports an error here: a leaf that cannot be converted gives "", false or 0.
// GetInt honours base prefixes, so "010" is octal 8 and "08", not valid octal, is 0, while
// GetDuration reads the same texts as decimal 10 and 8. Numbers are true when not zero, but text
// must be a boolean word, so "yes" is false.
TEST(RegistryGet, TypedConversions) {
  struct Case {
    Value v;
    std::string str;
    bool b;
    int64_t i;
    // Nanoseconds. A number without a unit is taken as nanoseconds already, so "10.0" gives 10,
    // while "1m30s" gives 90 * 10^9.
    int64_t dur;
  };
  const Case cases[] = {
      {Value("010"), "010", false, 8, 10},
      {Value("08"), "08", false, 0, 8},
      {Value("0x1F"), "0x1F", false, 31, 0},
      {Value("1_000"), "1_000", false, 1000, 0},
      {Value("10.0"), "10.0", false, 10, 10},
      {Value("-7"), "-7", false, -7, -7},
      {Value("t"), "t", true, 0, 0},
      {Value("True"), "True", true, 0, 0},
      {Value("yes"), "yes", false, 0, 0},
      {Value("30s"), "30s", false, 0, 30000000000},
      {Value("1m30s"), "1m30s", false, 0, 90000000000},
      {Value("1.5h"), "1.5h", false, 0, 5400000000000},
      {Value(30), "30", true, 30, 30},
      {Value(0), "0", false, 0, 0},
      {Value(2.5), "2.5", true, 2, 2},
      {Value(1e21), "1000000000000000000000", true, 0, 0},
      {Value(true), "true", true, 1, 0},
      {Value(), "", false, 0, 0},
      {M({{"a", 1}}), "", false, 0, 0},
      {L({"a"}), "", false, 0, 0},
  };
  for (const auto& c : cases) {
    Registry r(M({{"k", c.v}}));
    EXPECT_EQ(r.GetString("k"), c.str) << c.str;
    EXPECT_EQ(r.GetBool("k"), c.b) << c.str;
    // Converting 1e21 to int64 is undefined in C++, so this case ends after its text and bool
    // checks.
    if (c.v.IsDouble() && c.v.AsDouble() > 1e20) continue;  // out of int64 range
    EXPECT_EQ(r.GetInt("k"), c.i) << c.str;
    EXPECT_EQ(r.GetDuration("k"), c.dur) << c.str;
  }
}

// Getters asked for the wrong kind return an empty result, and scalars inside a container are
// turned into text.
TEST(RegistryGet, ListsAndMaps) {
  Registry r(M({{"l", L({"a", 1, true})},
                {"s", " a  b\tc "},
                {"m", M({{"x", 1}, {"y", L({"p", "q"})}, {"z", "t"}})}}));
  EXPECT_EQ(r.GetStringSlice("l"), (std::vector<std::string>{"a", "1", "true"}));
  // Text splits on runs of white space, so the leading and doubled blanks produce no empty items.
  EXPECT_EQ(r.GetStringSlice("s"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r.GetStringSlice("m").empty());
  EXPECT_EQ(r.GetStringMapString("m")["x"], "1");
  // A list has no text form and becomes "".
  EXPECT_EQ(r.GetStringMapString("m")["y"], "");
  auto ss = r.GetStringMapStringSlice("m");
  EXPECT_EQ(ss["y"], (std::vector<std::string>{"p", "q"}));
  // A lone text becomes a list of one.
  EXPECT_EQ(ss["z"], (std::vector<std::string>{"t"}));
  EXPECT_EQ(r.GetStringMap("m").size(), 3u);
  EXPECT_TRUE(r.GetStringMap("l").empty());
  EXPECT_EQ(r.SortedKeys("m"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(r.SortedKeys("l").empty());
}

TEST(RegistryKeys, AllKeysKeepsNullLeavesAndAllSettingsDropsThem) {
  // The leaves are a.b, a.n and top. The empty maps a.e and labels hold no leaf, so they appear in
  // neither result; the null a.n is listed as a key but left out of the settings.
  Registry r(
      M({{"a", M({{"b", 1}, {"n", Value()}, {"e", M({})}})}, {"labels", M({})}, {"top", "x"}}));
  EXPECT_EQ(r.AllKeys(), (std::vector<std::string>{"a.b", "a.n", "top"}));
  EXPECT_EQ(r.AllSettings(), M({{"a", M({{"b", 1}})}, {"top", "x"}}));
}

// The order of precedence is a flag that was given, then the tree, then the flag's default. The
// braces passed to BindFlag hold the flag's value, its default and whether it was given.
TEST(RegistryFlags, PrecedenceAndKinds) {
  Registry r(
      M({{"http_server", M({{"enable", true}, {"read_only_port", 11250}})}, {"unset", Value()}}));
  // Given on the command line: wins over the tree.
  r.BindFlag("http_server.read_only_port",
             {FlagValueFromText("uint32", "9000"), FlagValueFromText("uint32", "11250"), true});
  // Not given: the tree's value stays.
  r.BindFlag("http_server.enable", {Value(false), Value(false), false});
  // Not given and the tree has nothing: the default shows.
  r.BindFlag("ntp_servers", {FlagValueFromText("stringSlice", "[a,b]"),
                             FlagValueFromText("stringSlice", "[]"), false});
  r.BindFlag("log.verbose",
             {FlagValueFromText("bool", "true"), FlagValueFromText("bool", "false"), true});
  EXPECT_EQ(r.Get("http_server.read_only_port"),
            Value("9000"));  // unsigned flags come back as text
  // The text "9000" is converted on reading, so the typed getter works although the flag's value
  // is text.
  EXPECT_EQ(r.GetInt("http_server.read_only_port"), 9000);
  EXPECT_EQ(r.Get("http_server.enable"), Value(true));
  EXPECT_EQ(r.Get("ntp_servers"), L({}));
  EXPECT_EQ(r.Get("log.verbose"), Value(true));
  // Keys known only from flags are listed too, whether or not the flag was given.
  auto keys = r.AllKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ntp_servers"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "log.verbose"), keys.end());
  Value all = r.AllSettings();
  // The tree has no "log" member; the settings grow a nested map from the flag's dotted name.
  EXPECT_EQ(all.Find("log")->Find("verbose")->AsBool(), true);
  EXPECT_EQ(*all.Find("http_server")->Find("read_only_port"), Value("9000"));
}

// The type name picks the kind of the result: int becomes a number, uint32 stays text. A
// stringSlice is a bracketed, comma-separated list in which double quotes protect a comma, so
// "b,c" stays one item.
TEST(RegistryFlags, FlagValueFromText) {
  EXPECT_EQ(FlagValueFromText("bool", "true"), Value(true));
  EXPECT_EQ(FlagValueFromText("int", "-5"), Value(-5));
  EXPECT_EQ(FlagValueFromText("uint32", "5"), Value("5"));
  EXPECT_EQ(FlagValueFromText("string", "auto"), Value("auto"));
  EXPECT_EQ(FlagValueFromText("stringSlice", "[a,\"b,c\",d]"), L({"a", "b,c", "d"}));
  EXPECT_EQ(FlagValueFromText("stringSlice", "[]"), L({}));
}

TEST(RegistryParse, GoErrorTexts) {
  EXPECT_EQ(ParseInt("abc", 0).error().Text(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  // Twenty digits exceed the int64 maximum, 9223372036854775807, which is a different error from
  // bad syntax.
  EXPECT_EQ(ParseInt("99999999999999999999", 0).error().Text(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseBool("yes").error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(ParseDuration("5").error().Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().Text(), "time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(ParseDuration("").error().Text(), "time: invalid duration \"\"");
  EXPECT_EQ(*ParseDuration("-1.5s"), -1500000000);
  EXPECT_EQ(*ParseDuration("300ms"), 300000000);
  // The bytes C2 B5 are the micro sign U+00B5, so this is 2 microseconds, or 2000 ns.
  EXPECT_EQ(*ParseDuration("2\xc2\xb5s"), 2000);
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  EXPECT_EQ(FormatFloat(100), "100");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
}

// Unlike the getters, the decoders return an error that names the field. Empty text still decodes
// to the zero value: 0, false or an empty list.
TEST(RegistryDecode, Lenient) {
  EXPECT_EQ(*DecodeInt(Value(""), "port"), 0);
  EXPECT_EQ(*DecodeInt(Value("0x10"), "port"), 16);
  EXPECT_EQ(DecodeInt(Value("abc"), "port").error().Text(),
            "cannot parse 'port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax");
  // Booleans decode to "1" and "0", whereas GetString turns the same value into "true".
  EXPECT_EQ(*DecodeString(Value(true), "s"), "1");
  EXPECT_EQ(*DecodeString(Value(false), "s"), "0");
  EXPECT_EQ(*DecodeString(Value(12), "s"), "12");
  EXPECT_EQ(DecodeString(M({}), "s").error().Text(),
            "'s' expected type 'string', got unconvertible type 'map[string]interface {}'");
  EXPECT_EQ(*DecodeBool(Value(""), "b"), false);
  EXPECT_EQ(*DecodeBool(Value("true"), "b"), true);
  EXPECT_FALSE(DecodeBool(Value("maybe"), "b"));
  // Text is split at commas here, not at white space as GetStringSlice does.
  EXPECT_EQ(*DecodeStringList(Value("a,b"), "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*DecodeStringList(Value(""), "l"), std::vector<std::string>{});
  EXPECT_EQ(*DecodeStringList(L({"x", 1}), "l"), (std::vector<std::string>{"x", "1"}));
  EXPECT_EQ(*DecodeDuration(Value("5m"), "d"), 300000000000);
  EXPECT_EQ(Field(M({{"Port", 1}}), "port"), Value(1));
  EXPECT_TRUE(Field(M({{"x", 1}}), "port").IsNull());
}

}  // namespace
}  // namespace tolvo::lib::registry
