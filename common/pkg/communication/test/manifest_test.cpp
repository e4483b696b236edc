/*
 * Table tests for the manifest: which nodes an entry applies to, when a file or an agent is
 * complete, how missing encodings and digests are filled in, how an agent is merged from several
 * entries, and how YAML scalars become fields. Nearly every case puts a small YAML fragment into a
 * manifest text, parses it and then calls the function under test on the resulting objects, so the
 * parser is exercised throughout. Parsed parts are held by shared pointers, and the functions that
 * fill in defaults change them in place; some tests depend on seeing that change through another
 * pointer.
 */
#include "common/pkg/communication/manifest.h"

#include <gtest/gtest.h>

#include "lib/digest/sha256.h"

namespace tolvo::communication {
namespace {

// A parse error is recorded without stopping the test and gives null, so callers assert on the
// result before they dereference it.
ManifestPtr MustParse(const std::string& text) {
  auto m = ParseManifest(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
  return m ? *m : nullptr;
}

// One row pairs a matcher text with the group, ordinal and identifier of a node and the expected
// answer.
struct MatchCase {
  const char* name;
  const char* match_node;  // YAML of "matchNode", or "" for none
  std::string group;
  int64_t ordinal;
  std::string identifier;
  bool want;
};

TEST(ManifestMatch, Table) {
  // The rows pin three levels of logic. Entries within one list are alternatives, the lists within
  // one matcher must all pass, and the matchers of "matchNode" are alternatives again. So group
  // [a] with identifier [x] refuses node a/y, while the two matchers [a] and [b] accept group b.
  // Missing, empty and null parts put no limit on the node. A negative ordinal entry stands for an
  // unset ordinal: -1 accepts -5 but not 0.
  const MatchCase cases[] = {
      {"absent", "", "worker", 3, "id", true},
      {"empty list", "[]", "worker", 3, "id", true},
      {"empty matcher", "[{}]", "worker", 3, "id", true},
      {"null matcher", "[null]", "worker", 3, "id", true},
      {"empty group list is skipped", "[{group: []}]", "worker", 3, "id", true},
      {"group any of", "[{group: [master, default]}]", "default", 0, "", true},
      {"group other", "[{group: [master, default]}]", "worker", 0, "", false},
      {"null and empty group entries pass", "[{group: [null]}]", "worker", 0, "", true},
      {"group and ordinal", "[{group: [master], ordinal: [0]}]", "master", 0, "", true},
      {"group and other ordinal", "[{group: [master], ordinal: [0]}]", "master", 1, "", false},
      {"negative ordinal matches unset", "[{ordinal: [-1]}]", "x", -5, "", true},
      {"negative ordinal not a set one", "[{ordinal: [-1]}]", "x", 0, "", false},
      {"null ordinal entry", "[{ordinal: [null]}]", "x", 7, "", true},
      {"regexp unanchored", "[{groupRegexp: [mast]}]", "master", 0, "", true},
      {"regexp no match", "[{groupRegexp: ['^aster']}]", "master", 0, "", false},
      {"bad regexp never matches", "[{groupRegexp: ['(']}]", "master", 0, "", false},
      {"identifier", "[{identifier: [node-a]}]", "g", 0, "node-a", true},
      {"identifier other", "[{identifier: [node-a]}]", "g", 0, "node-b", false},
      {"identifier regexp", "[{identifierRegexp: ['^node-[ab]$']}]", "g", 0, "node-b", true},
      {"any matcher of the list", "[{group: [a]}, {group: [b]}]", "b", 0, "", true},
      {"all lists of a matcher", "[{group: [a], identifier: [x]}]", "a", 0, "y", false},
  };
  for (const auto& c : cases) {
    std::string yaml = "files:\n- agent: {}\n";
    // Only an empty string leaves the key out. The row with "[]" does write it, so an absent list
    // and an empty one are tested apart. The two spaces put the key beside "agent" in the same
    // list item.
    if (*c.match_node) yaml += std::string("  matchNode: ") + c.match_node + "\n";
    auto m = MustParse(yaml);
    // The size is checked before element 0 is taken, and a failure here ends the whole table, not
    // just the row.
    ASSERT_TRUE(m && m->Files && m->Files->size() == 1) << c.name;
    EXPECT_EQ(
        TolvoManifestFileSet::NodeMatch((*m->Files)[0].get(), c.group, c.ordinal, c.identifier),
        c.want)
        << c.name;
  }
  // Null means opposite things at the two levels: a missing file set matches no node, while a
  // missing matcher matches every node.
  EXPECT_FALSE(TolvoManifestFileSet::NodeMatch(nullptr, "", 0, ""));
  EXPECT_TRUE(TolvoManifestNodeMatcher::NodeMatch(nullptr, "", 0, ""));
}

TEST(ManifestComplete, Table) {
  struct Case {
    const char* name;
    const char* file;  // YAML of a controlled file
    bool want;
  };
  // An inline value is complete by itself, even when empty, because its content is already known.
  // A URL or store path must be non-empty and come with a non-empty digest.
  const Case cases[] = {
      {"inline value", "{source: {value: abc}}", true},
      {"empty inline value", "{source: {value: ''}}", true},
      {"url without digest", "{source: {url: 'http://x/a'}}", false},
      {"url with digest", "{source: {url: 'http://x/a'}, sha256: ab}", true},
      {"url with empty digest", "{source: {url: 'http://x/a'}, sha256: ''}", false},
      {"empty url", "{source: {url: ''}, sha256: ab}", false},
      {"store path with digest", "{source: {secretStorePath: a/b}, sha256: ab}", true},
      {"empty store path", "{source: {secretStorePath: ''}, sha256: ab}", false},
      {"no source", "{sha256: ab}", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    // The row becomes the agent's binary. The text "null" leaves that pointer empty, so the last
    // row also covers IsComplete on a null file.
    auto m = MustParse(std::string("files:\n- agent:\n    binary: ") + c.file + "\n");
    ASSERT_TRUE(m) << c.name;
    auto& agent = *(*m->Files)[0]->Agent;
    EXPECT_EQ(TolvoManifestControlledFileDescriptor::IsComplete(agent.Binary.get()), c.want)
        << c.name;
  }

  // An agent needs a complete binary and config; every extension must be complete; setup is
  // optional.
  const char* ok = "{source: {value: x}}";
  struct AgentCase {
    std::string yaml;
    bool want;
  };
  // An empty extension map passes, but one null or incomplete extension makes the whole agent
  // incomplete. In the last row the extension has a URL and no digest, which fails by the file
  // rule tested above.
  const AgentCase agents[] = {
      {std::string("{binary: ") + ok + ", config: " + ok + "}", true},
      {std::string("{binary: ") + ok + "}", false},
      {std::string("{binary: ") + ok + ", config: " + ok + ", extensions: {}}", true},
      {std::string("{binary: ") + ok + ", config: " + ok + ", extensions: {a: " + ok + "}}", true},
      {std::string("{binary: ") + ok + ", config: " + ok + ", extensions: {a: null}}", false},
      {std::string("{binary: ") + ok + ", config: " + ok + ", extensions: {a: {source: {url: u}}}}",
       false},
  };
  for (const auto& c : agents) {
    // The agent text is in flow style, so it fits on one line after the key and needs no
    // indentation.
    auto m = MustParse("files:\n- agent: " + c.yaml + "\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(TolvoManifestAgent::IsComplete((*m->Files)[0]->Agent.get()), c.want) << c.yaml;
  }
  EXPECT_FALSE(TolvoManifestAgent::IsComplete(nullptr));
}

TEST(ManifestDefaults, EncodingTable) {
  struct Case {
    const char* source;
    const char* want;
  };
  // An inline value is plain even beside a store path ending in tgz. Otherwise a non-empty store
  // path is looked at before the URL, and a name ending in "tgz", with or without a dot, or in
  // ".tar.gz" gives "tgz". A known explicit encoding stays as written, while "bogus" is replaced
  // by the guess. For a URL only the path counts: a query, a fragment or a host name ending in
  // .tgz changes nothing.
  const Case cases[] = {
      {"{value: abc}", "plain"},
      {"{value: abc, secretStorePath: a.tgz}", "plain"},
      {"{secretStorePath: data/agent.tgz}", "tgz"},
      {"{secretStorePath: data/mytgz}", "tgz"},
      {"{secretStorePath: data/agent.tar.gz, encoding: bogus}", "tgz"},
      {"{secretStorePath: data/agent.tgz, encoding: plain}", "plain"},
      {"{secretStorePath: data/agent, encoding: tar.gz}", "tar.gz"},
      {"{url: 'https://h/p/agent.tar.gz?sig=a.txt'}", "tgz"},
      {"{url: 'https://h/p/agent.txt?x=a.tgz'}", "plain"},
      {"{url: 'https://h/p/agent.txt#a.tgz'}", "plain"},
      {"{url: 'relative/agent.tgz'}", "tgz"},
      {"{url: 'https://host.tgz'}", "plain"},
      {"{secretStorePath: '', url: 'http://h/a.tgz'}", "tgz"},
  };
  for (const auto& c : cases) {
    auto m = MustParse(std::string("files:\n- agent:\n    binary: {source: ") + c.source + "}\n");
    ASSERT_TRUE(m) << c.source;
    auto src = (*m->Files)[0]->Agent->Binary->Source;
    // The call writes into the source it is called on, so the result is read from the same object
    // afterwards.
    src->EnsureEncoding();
    // The fallback text makes an encoding that was left unset show up as a plain mismatch.
    EXPECT_EQ(src->Encoding.value_or("<none>"), c.want) << c.source;
  }
}

TEST(ManifestDefaults, EnsureOmitted) {
  auto m = MustParse(R"(
files:
- agent:
    binary: {source: {value: ''}}
    config: {source: {value: 'a: b'}, sha256: given}
    extensions:
      ext.tgz: {source: {secretStorePath: data/ext.tgz}, sha256: abc}
      inline.tgz: {source: {value: hello}}
      null-entry: null
)");
  ASSERT_TRUE(m);
  auto agent = (*m->Files)[0]->Agent;
  // The null extension in the manifest checks that the walk over the extensions passes over
  // missing entries.
  agent->EnsureOmitted();
  // The digest of the empty string for an empty inline plain value; a given digest stays.
  EXPECT_EQ(agent->Binary->Sha256.value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The value of this config is quoted in the manifest because a bare a: b would be read as a map.
  EXPECT_EQ(agent->Config->Sha256.value_or(""), "given");
  // Extensions are stored as they come unless the manifest says otherwise.
  EXPECT_EQ(agent->Extensions->at("ext.tgz")->Source->Encoding.value_or(""), "plain");
  // The store path of this extension ends in .tgz and would give "tgz" through EnsureEncoding
  // alone, so "plain" here shows that extensions get their default first.
  EXPECT_EQ(agent->Extensions->at("inline.tgz")->Source->Encoding.value_or(""), "plain");
  EXPECT_EQ(agent->Extensions->at("inline.tgz")->Sha256.value_or(""),
            lib::digest::Sha256Hex("hello"));

  // A tgz inline value gets no digest (the digest covers the unpacked file).
  auto t = MustParse("files:\n- agent:\n    binary: {source: {value: x, encoding: tgz}}\n");
  auto bin = (*t->Files)[0]->Agent->Binary;
  // Called on the file itself, the function applies the rules for a single file, without the
  // extension default.
  bin->EnsureOmitted();
  EXPECT_FALSE(bin->Sha256.has_value());

  // An empty digest is absent: an inline value gets its own digest, so it is verified and
  // compared with the installed one instead of differing from every digest on every pass.
  auto e = MustParse("files:\n- agent:\n    config: {source: {value: 'a: b'}, sha256: ''}\n");
  auto cfg = (*e->Files)[0]->Agent->Config;
  // Checked before the defaults are filled in, this shows that the parser already turns the empty
  // digest into an absent one.
  EXPECT_FALSE(cfg->Sha256.has_value());
  cfg->EnsureOmitted();
  EXPECT_EQ(cfg->Sha256.value_or(""), lib::digest::Sha256Hex("a: b"));
}

// FindAgent walks the entries in order and takes each part from the first matching entry that has
// it, then returns the result only if the merged agent is complete.
TEST(ManifestFindAgent, MergesFirstWins) {
  struct Case {
    const char* name;
    std::string yaml;
    bool found;
    std::string binary_value;  // of the result
    bool has_setup;
    size_t extensions;
  };
  // In the second row the first binary has a URL without a digest. It still takes the place, b2 is
  // never tried, and the merged agent is incomplete, so nothing is returned. In the row on
  // extensions the empty map of the first entry likewise blocks the later one: maps are not merged
  // key by key.
  const Case cases[] = {
      {"combined from two entries",
       R"(files:
- agent: {binary: {source: {value: b1}}, config: {source: {value: c1}}}
- agent: {extensions: {e: {source: {value: e}}}, setup: {skipAgentSetup: true}}
)",
       true, "b1", true, 1},
      {"first binary wins even when incomplete",
       R"(files:
- agent: {binary: {source: {url: 'http://x/b'}}, config: {source: {value: c1}}}
- agent: {binary: {source: {value: b2}}}
)",
       false, "", false, 0},
      {"non-matching and null entries skipped",
       R"(files:
- null
- {matchNode: [{group: [other]}], agent: {binary: {source: {value: no}}}}
- {}
- agent: {binary: {source: {value: b3}}, config: {source: {value: c}}}
)",
       true, "b3", false, 0},
      {"extensions taken whole",
       R"(files:
- agent: {binary: {source: {value: b}}, config: {source: {value: c}}, extensions: {}}
- agent: {extensions: {e: {source: {value: e}}}}
)",
       true, "b", false, 0},
      {"nothing matches", "files:\n- {matchNode: [{group: [other]}], agent: {}}\n", false, "",
       false, 0},
  };
  for (const auto& c : cases) {
    auto m = MustParse(c.yaml);
    ASSERT_TRUE(m) << c.name;
    // Every row asks for the same node, so entries limited to group "other" never apply.
    auto a = TolvoManifest::FindAgent(m.get(), "worker", 1, "id");
    ASSERT_EQ(a != nullptr, c.found) << c.name;
    // Rows that expect no agent have no parts left to compare.
    if (!a) continue;
    EXPECT_EQ(a->Binary->Source->Value.value_or(""), c.binary_value) << c.name;
    EXPECT_EQ(a->Setup != nullptr, c.has_setup) << c.name;
    // Absent and empty extensions both count as 0 here, so this check does not tell them apart.
    EXPECT_EQ(a->Extensions ? a->Extensions->size() : 0, c.extensions) << c.name;
  }
  EXPECT_EQ(TolvoManifest::FindAgent(nullptr, "", 0, ""), nullptr);

  // The result shares its parts with the manifest.
  auto m =
      MustParse("files:\n- agent: {binary: {source: {value: b}}, config: {source: {value: c}}}\n");
  auto a = TolvoManifest::FindAgent(m.get(), "", 0, "");
  ASSERT_TRUE(a);
  a->EnsureOmitted();
  // The digest was filled in through the returned agent but is visible in the manifest, so filling
  // in defaults on a result also changes what later lookups see.
  EXPECT_TRUE((*m->Files)[0]->Agent->Binary->Sha256.has_value());
}

// A string field takes the scalar's text as written, never the text of its YAML 1.1 value.
TEST(ManifestParse, StringFieldsKeepTheirText) {
  // An unset expectation stands for a YAML null. Only the bare ~ and null give it; the quoted '~'
  // is a text of one character.
  struct Case {
    const char* written;
    std::optional<std::string> want;
  } cases[] = {
      {"010", "010"},     {"000123", "000123"}, {"0x1F", "0x1F"},    {"0o17", "0o17"},
      {"1.10", "1.10"},   {"1.50", "1.50"},     {"1e3", "1e3"},      {"-0", "-0"},
      {"1_000", "1_000"}, {"yes", "yes"},       {"Off", "Off"},      {"TRUE", "TRUE"},
      {".inf", ".inf"},   {"'010'", "010"},     {"\"yes\"", "yes"},  {"'~'", "~"},
      {"''", ""},         {"!!str 010", "010"}, {"~", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string w = c.written;
    // The same scalar goes into each kind of string field at once: single fields, the command list
    // and the matcher lists.
    auto m = MustParse("files:\n- agent:\n    binary: {source: {value: " + w + ", url: " + w +
                       "}, sha256: " + w + "}\n    setup: {agentSetupCommand: [" + w +
                       "]}\n  matchNode: [{identifier: [" + w + "], group: [" + w + "]}]\n");
    ASSERT_TRUE(m) << w;
    const auto& set = (*m->Files)[0];
    const auto& a = set->Agent;
    EXPECT_EQ(a->Binary->Source->Value, c.want) << w;
    EXPECT_EQ(a->Binary->Source->URL, c.want) << w;
    // An empty digest is absent.
    EXPECT_EQ(a->Binary->Sha256, c.want && c.want->empty() ? std::nullopt : c.want) << w;
    // The command is a list of plain strings that cannot hold an absent entry, so a null becomes
    // an empty argument.
    EXPECT_EQ((*a->Setup->AgentSetupCommand)[0], c.want.value_or("")) << w;
    const auto& matcher = (*set->MatchNode)[0];
    // Matcher lists do keep a null entry as absent, and this matters because such an entry lets
    // any node pass.
    EXPECT_EQ((*matcher->Identifier)[0], c.want) << w;
    EXPECT_EQ((*matcher->Group)[0], c.want) << w;
  }

  // An identifier written with leading zeros names that node, not the one its octal value gives.
  auto m = MustParse("files:\n- agent: {}\n  matchNode: [{identifier: [000123]}]\n");
  ASSERT_TRUE(m);
  EXPECT_TRUE(TolvoManifestFileSet::NodeMatch((*m->Files)[0].get(), "g", 0, "000123"));
  // Read as octal, 000123 is 1*64 + 2*8 + 3 = 83, so this would match if the text had gone through
  // its number value.
  EXPECT_FALSE(TolvoManifestFileSet::NodeMatch((*m->Files)[0].get(), "g", 0, "83"));

  // Other kinds still come from the value; a list or map where a string belongs is an error.
  auto kinds = MustParse(
      "files:\n- agent: {setup: {skipAgentSetup: yes}}\n  matchNode: [{ordinal: [010, 0x1F]}]\n");
  ASSERT_TRUE(kinds);
  EXPECT_EQ((*kinds->Files)[0]->Agent->Setup->SkipAgentSetup, std::optional<bool>(true));
  // Number fields do use the YAML 1.1 value: 010 is octal 8 and 0x1F is 31.
  EXPECT_EQ(*(*(*kinds->Files)[0]->MatchNode)[0]->Ordinal,
            (std::vector<std::optional<int64_t>>{8, 31}));
  auto bad = ParseManifest("files:\n- agent: {binary: {sha256: [a]}}\n");
  ASSERT_FALSE(bad.has_value());
  // The message names the full path to the field, with the list index, so a mistake can be found
  // in a long manifest.
  EXPECT_NE(bad.error().Message().find(
                "cannot unmarshal []interface {} into string at files[0].agent.binary.sha256"),
            std::string::npos)
      << bad.error().Message();
}

TEST(ManifestParse, FieldsAndErrors) {
  // The unknown key at the top must be ignored and not cause an error.
  auto m = MustParse(R"(
unknown: 1
files:
- agent:
    setup: {skipContainerEngineRestart: yes, agentSetupCommand: [/bin/x, setup]}
    binary:
      source: {url: 'https://h/a', urlUsername: u, urlPassword: p, urlSkipTlsVerify: true}
      sha256: abc
)");
  ASSERT_TRUE(m);
  auto a = (*m->Files)[0]->Agent;
  EXPECT_EQ(a->Setup->SkipContainerEngineRestart, std::optional<bool>(true));
  // A flag that is not written stays unset, which keeps it distinct from an explicit false.
  EXPECT_FALSE(a->Setup->SkipAgentSetup.has_value());
  EXPECT_EQ(*a->Setup->AgentSetupCommand, (std::vector<std::string>{"/bin/x", "setup"}));
  EXPECT_EQ(a->Binary->Source->URLPassword.value_or(""), "p");
  EXPECT_EQ(a->Binary->Source->URLSkipTLSVerify, std::optional<bool>(true));
  EXPECT_FALSE(a->Config);

  // In turn: a map where a list belongs, a word that is no boolean, a word that is no number,
  // broken syntax, and a list as the root.
  for (const char* bad : {"files: {a: 1}", "files:\n- agent: {setup: {skipAgentSetup: maybe}}",
                          "files:\n- matchNode: [{ordinal: [abc]}]", "files: [", "- 1"}) {
    EXPECT_FALSE(ParseManifest(bad).has_value()) << bad;
  }
  auto empty = ParseManifest("");
  ASSERT_TRUE(empty.has_value());
  // An empty text is a valid manifest whose file list is absent, not an empty list.
  EXPECT_FALSE((*empty)->Files.has_value());
}

}  // namespace
}  // namespace tolvo::communication
