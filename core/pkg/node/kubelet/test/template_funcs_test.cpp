/*
 * Checks the template functions mostly the way templates use them: RunCases parses and executes
 * small templates with the node-file function set and compares both output and error text. IsIP,
 * the URL helpers and the name server check are also called directly with tables of inputs. The
 * file digests need real files, so a fixture moves the process into a temporary directory, and the
 * time test supplies a clock it can set.
 */
#include "core/pkg/node/kubelet/template_funcs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "lib/gotemplate/filters.h"
#include "lib/yaml/yaml.h"

namespace tolvo::kubelet {
namespace {

using lib::gotemplate::Template;
using lib::value::List;
using lib::value::Map;

// One template with its expected result. Leaving out `error` means that execution must succeed; a
// case that expects an error still has its output compared.
struct Case {
  const char* name;
  const char* text;
  const char* output;
  const char* error = "";
};

// Renders each case with the node-file function set over `data`.
void RunCases(const std::vector<Case>& cases, const Value& data) {
  for (const auto& c : cases) {
    // Adds the case name to failure messages, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    Template t("t");
    // Must come before Parse, which already rejects a function name it does not know.
    t.Funcs(NodeFileFuncs());
    Error pe = t.Parse(c.text);
    // A fatal assertion leaves just RunCases, so a template that does not parse skips the
    // remaining cases of this call but not the rest of the calling test.
    ASSERT_FALSE(pe) << pe.Text();
    std::string out;
    Error e = t.Execute(out, data);
    EXPECT_EQ(e.Text(), c.error);
    EXPECT_EQ(out, c.output);
  }
}

// Holds the values on which toYaml and toYamlN differ: empty texts, nulls, zero, false and empty
// collections, some of them nested. The key `nope` is left out on purpose of the tests for absent
// values.
Value Data() {
  return Map{
      {"res", Map{{"a", ""}, {"b", 0}, {"c", false}, {"d", List{}}, {"e", Map{{"x", ""}}}}},
      {"empty", ""},
      {"nil", Value()},
      {"n", 5},
      {"list", List{"x", "", Value(), 1}},
      {"flags", Map{{"v", "2"}, {"on", true}}},
  };
}

// Separates an empty text, which toYamlN prints as "null\n", from a null or absent value, which
// prints nothing. The pipeline case shows the usual idiom: the template already has two blanks
// before the action, so trim removes the first pad and the trailing newline while later lines keep
// their indentation. The limit cases cover both one huge count, 9223372036854775807, and 600000
// blanks that are too many just because two lines need them.
TEST(TemplateFuncs, YamlAndIndent) {
  RunCases(
      {
          {"toYamlN drops empty texts keeps zero false and empty collections", "{{ toYamlN .res }}",
           "b: 0\nc: false\nd: []\ne: {}\n"},
          {"toYamlN of empty text", "{{ toYamlN .empty }}", "null\n"},
          {"toYamlN of absent", "[{{ toYamlN .nope }}]", "[]"},
          {"toYamlN of null", "[{{ toYamlN .nil }}]", "[]"},
          {"toYamlN in lists", "{{ toYamlN .list }}", "- x\n- 1\n"},
          {"toYaml of absent", "{{ toYaml .nope }}", "null\n"},
          {"toYaml keeps empties", "{{ toYaml .res }}",
           "a: \"\"\nb: 0\nc: false\nd: []\ne:\n  x: \"\"\n"},
          {"toYaml quotes texts that read as other kinds", "{{ toYaml .flags }}",
           "\"on\": true\nv: \"2\"\n"},
          {"indent with trailing newline", "[{{ indent 4 \"a\\nb\\n\" }}]", "[    a\n    b\n    ]"},
          {"indent pipeline then trim", "x:\n  {{ toYamlN .flags | indent 2 | trim }}\n",
           "x:\n  \"on\": true\n  v: \"2\"\n"},
          {"indent zero", "{{ indent 0 \"a\\nb\" }}", "a\nb"},
          {"indent negative fails", "{{ indent -1 \"a\" }}", "",
           "template: t:1:3: executing \"t\" at <indent -1 \"a\">: error calling indent: strings: "
           "negative Repeat count"},
          {"indent beyond the widest padding fails", "{{ indent 9223372036854775807 \"a\" }}", "",
           "template: t:1:3: executing \"t\" at <indent 9223372036854775807 \"a\">: error calling "
           "indent: indentation "
           "of 9223372036854775807 blanks on 1 lines is too large"},
          {"indent counts every line", "{{ indent 600000 \"a\\nb\" }}", "",
           "template: t:1:3: executing \"t\" at <indent 600000 \"a\\nb\">: error calling indent: "
           "indentation of "
           "600000 blanks on 2 lines is too large"},
          {"indent count must be int", "{{ indent .flags.v \"a\" }}", "",
           "template: t:1:16: executing \"t\" at <.flags.v>: wrong type for value; expected int; "
           "got string"},
          {"own names win over filters", "{{ \"  a \" | trim }}", "a"},
      },
      Data());
}

TEST(TemplateFuncs, YamlRoundTripsTypes) {
  // Texts that a YAML 1.1 reader would take for other kinds must come back as texts.
  for (const char* s :
       {"true", "10", "null", "1.5", "yes", "", "~", "010", "1.10", "no", "0x1F", "- a", "a: b"}) {
    SCOPED_TRACE(s);
    // The text is placed both as a map value and as a list item, so quoting is tested in both
    // positions.
    Value v = Map{{"k", s}, {"l", List{s}}};
    auto back = lib::yaml::Parse(ToYaml(v));
    // Has to be fatal, because the next line reads the parsed value.
    ASSERT_TRUE(back.has_value());
    // The comparison is on values, so a "10" that came back as a number would fail although it
    // prints alike.
    EXPECT_TRUE(*back == v) << ToYaml(v);
  }
}

// "x" "y" and "xy" must differ, because each argument is hashed on its own before the outer hash.
// For the same reason no argument and one empty argument differ: the first feeds nothing to the
// outer hash, the second feeds it the digest of "". A number and an absent key must equal that
// empty argument.
TEST(TemplateFuncs, Digests) {
  RunCases(
      {
          {"no arguments", "{{ sha256 }}",
           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          {"two texts", "{{ sha256 \"x\" \"y\" }}",
           "f150e8508bbbc8be5232a999a3af77b03f4430f86e7b59593476710a5acb0156"},
          {"one text", "{{ sha256 \"xy\" }}",
           "3512e8c4d521300ee4a5b6fe6fbd0eabe3e3bd13b2c653e9ad547e47afd522bd"},
          {"number counts as empty text", "{{ sha256 .n }}={{ sha256 \"\" }}={{ sha256 .nope }}",
           "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456="
           "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456="
           "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      },
      Data());
}

// Runs a test inside its own temporary directory, so templates can name files by relative paths.
// The working directory belongs to the whole process, so tests sharing that process must not run
// at the same time as this one.
class SandboxDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // Runs before the members are destroyed, so the process has left the directory by the time
  // `tmp_` goes away.
  void TearDown() override { std::filesystem::current_path(old_); }
  // Must stay declared before `dir_`, whose initializer reads it; members are initialized in the
  // order of declaration.
  lib::fs::TempDir tmp_{"kubelet-funcs"};
  const std::filesystem::path dir_{tmp_.path()};
  std::filesystem::path old_;
};

TEST_F(SandboxDir, Sha256Files) {
  // The temporary stream is destroyed at the end of the statement, so the content is written and
  // the file closed before a template reads it.
  std::ofstream("a.txt") << "hello";
  // Opening the stream is enough to create the file; nothing is written to it.
  std::ofstream("empty.txt").flush();
  const char* kTwo = "3660ad7f21c0243ad873319d26efe1cf301feb16d3a32314b9ad496dbcec5286";
  const char* kOne = "6dd20ebbaa438b4db44c66508132457c57721927cd822c5dcb684ba6916d91a5";
  RunCases(
      {
          {"missing file counts as empty", "{{ sha256Files \"a.txt\" \"missing.txt\" }}", kTwo},
          {"order does not matter", "{{ sha256Files \"missing.txt\" \"a.txt\" }}", kTwo},
          {"duplicates count once", "{{ sha256Files \"a.txt\" \"a.txt\" }}", kOne},
      },
      Data());
  Template t("t");
  t.Funcs(NodeFileFuncs());
  // Each digest has 64 hex digits, so the '|' is at index 64 and the second digest starts at 65.
  // Both files count as empty here, which leaves the path as the sole difference.
  ASSERT_FALSE(t.Parse("{{ sha256Files \"gone\" }}|{{ sha256Files \"empty.txt\" }}"));
  std::string out = *t.Render(Value());
  EXPECT_NE(out.substr(0, 64), out.substr(65));  // the path is part of the digest
  // The same template object is parsed again; this time a repeated path must give the digest of a
  // single one.
  ASSERT_FALSE(
      t.Parse("{{ sha256Files \"empty.txt\" }}|{{ sha256Files \"empty.txt\" \"empty.txt\" }}"));
  out = *t.Render(Value());
  EXPECT_EQ(out.substr(0, 64), out.substr(65));
}

TEST(TemplateFuncs, IsIP) {
  struct {
    const char* text;
    bool ip;
  } cases[] = {
      {"10.0.0.1", true},    {"::1", true},
      {"fd00::1", true},     {"::ffff:10.0.0.1", true},
      {"localhost", false},  {"10.0.0.1:80", false},
      {"10.0.0.0/8", false}, {"[::1]", false},
      {"010.0.0.1", false},  {"", false},
      {"1.2.3", false},      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIP(c.text), c.ip) << c.text;
}

TEST(TemplateFuncs, URLParts) {
  struct {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://[fd00::1]:8443/path", "fd00::1", "8443"},
      {"HTTP://example.com/x", "example.com", "80"},
      {"http://example.com", "example.com", "80"},
      {"ftp://files.example.com", "files.example.com", ""},
      {"vcenter.example.com", "vcenter.example.com", "443"},
      {"vcenter.example.com/sdk", "vcenter.example.com", "443"},
      {"myhost:8443", "", ""},  // scheme "myhost" and an opaque part
      {"10.0.0.1:80", "10.0.0.1", "80"},
      {"https://user:pw@h.example:9000/p?q=1#f", "h.example", "9000"},
      {"https://host:abc", "", ""},  // a non-numeric port does not parse
      {"https://host:", "host", "443"},
      {"https://[fd00::1", "", ""},
      {"https://ho st", "", ""},
      {"a,b:c", "", ""},  // matches the scheme test, but is no scheme for the parser
      {"https://h/%zz", "", ""},
      {"[::1]:6443", "::1", "6443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(URLHostname(c.text), c.host);
    EXPECT_EQ(URLPort(c.text), c.port);
  }
  // Repeats one address through the registered functions, which covers the lambdas that the direct
  // calls above bypass.
  RunCases({{"through templates", "{{ urlHostname .u }} {{ urlPort .u }}", "fd00::1 8443"}},
           Map{{"u", "https://[fd00::1]:8443/path"}});
}

// The two functions part ways on a zone: the plain one keeps "%eth0", the URL one writes
// "%25eth0". Input that is already bracketed or escaped must not be treated twice, and the port
// may come as a number from the data, a literal number or a text.
TEST(TemplateFuncs, JoinHostPort) {
  RunCases(
      {{"IPv4, number port", "{{ joinHostPort .v4 .port }}", "10.0.0.5:443"},
       {"IPv6, number port", "{{ joinHostPort .v6 .port }}", "[fd00::5]:443"},
       {"name, text port", "{{ joinHostPort .name \"2379\" }}", "etcd0.example:2379"},
       {"literal port", "{{ joinHostPort .v6 2380 }}", "[fd00::5]:2380"},
       {"bracketed already", "{{ joinHostPort .bracketed .port }}", "[fd00::5]:443"},
       {"a zone, for a dial address", "{{ joinHostPort .zoned 2379 }}", "[fe80::5%eth0]:2379"},
       {"a zone, in a URL", "https://{{ joinURLHostPort .zoned 2379 }}",
        "https://[fe80::5%25eth0]:2379"},
       {"a zone escaped already, in a URL", "{{ joinURLHostPort .escaped .port }}",
        "[fe80::5%25eth0]:443"},
       {"IPv4 and names in a URL", "{{ joinURLHostPort .v4 .port }} {{ joinURLHostPort .name 1 }}",
        "10.0.0.5:443 etcd0.example:1"}},
      Map{{"v4", "10.0.0.5"},
          {"v6", "fd00::5"},
          {"name", "etcd0.example"},
          {"bracketed", "[fd00::5]"},
          {"zoned", "fe80::5%eth0"},
          {"escaped", "fe80::5%25eth0"},
          {"port", Value(int64_t{443})}});
}

TEST(TemplateFuncs, Now) {
  // Declared before the map, which holds a pointer to it, and so destroyed after it.
  lib::clock::FakeClock clock;
  auto funcs = MakeTemplateFuncs(&clock);
  Template t("t");
  t.Funcs(funcs);
  ASSERT_FALSE(t.Parse("{{ now }}"));
  // Set after parsing, and changed again between two renderings of the same template, to show that
  // the time is read at execution.
  clock.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(*t.Render(Value()), "2023-11-14T22:13:20Z");
  clock.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                  std::chrono::milliseconds(120)));
  // Trailing zeros of the fraction are dropped: 120 milliseconds print as ".12", and the whole
  // second above prints no fraction.
  EXPECT_EQ(*t.Render(Value()), "2023-11-14T22:13:20.12Z");
}

TEST(TemplateFuncs, LoopbackNameserver) {
  EXPECT_TRUE(HasLoopbackNameserver("nameserver 127.0.0.53\n"));
  // Here the match lies on the second line, after leading blanks and with a tab before the
  // address.
  EXPECT_TRUE(HasLoopbackNameserver("search x\n  nameserver\t127.0.1.1\n"));
  // The loopback address stands behind a '#', so the commented line must not count.
  EXPECT_FALSE(HasLoopbackNameserver("nameserver 10.0.0.2\n# nameserver 127.0.0.1\n"));
}

// With the filter library alone toYaml is unknown, and the template is refused at parsing, before
// anything is rendered.
TEST(TemplateFuncs, ConfigValuesCannotCallThem) {
  Template t("t");
  t.Funcs(lib::gotemplate::FilterFuncs());
  EXPECT_EQ(t.Parse("{{ toYaml . }}").Text(), "template: t:1: function \"toYaml\" not defined");
}

}  // namespace
}  // namespace tolvo::kubelet
