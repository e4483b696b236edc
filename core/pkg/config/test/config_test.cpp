#include "core/pkg/config/config.h"
#include "core/pkg/config/node_values.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "core/pkg/config/internal.h"
#include "core/pkg/config/test/testing.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/digest.h"
#include "lib/clock/fake.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"

namespace tolvo::config {
namespace {

using lib::value::List;
using lib::value::Map;
using testing::FakeFlags;
using testing::NewConfig;
using testing::TempDir;

using testing::Loaded;

Loaded Load(const TempDir& dir, const std::string& daemon_yaml, const FlagSource* flags = nullptr,
            std::vector<InitializerCallback> inits = {}, bool runtime = false) {
  if (!daemon_yaml.empty()) dir.Write("daemon.yaml", daemon_yaml);
  auto c = NewConfig(dir);
  Error err = c->LoadConfig(false, runtime, "daemon", flags, inits);
  return {std::move(c), err};
}

TEST(ConfigLoad, LayersAndKindRule) {
  struct Case {
    std::string name;
    std::string file;
    std::string key;
    Value want;
  };
  const Case cases[] = {
      {"quoted port ignored", "http_server:\n  read_only_port: '8080'\n",
       "http_server.read_only_port", Value(11250)},
      {"number port replaces", "http_server:\n  read_only_port: 8080\n",
       "http_server.read_only_port", Value(8080)},
      {"list replaced whole", "ntp_servers: [ntp.example]\n", "ntp_servers",
       Value(List{Value("ntp.example")})},
      {"boolean register_kubelet ignored", "register_kubelet: true\n", "register_kubelet",
       Value("true")},
      {"text is_master ignored", "is_master: 'true'\n", "is_master", Value(false)},
      {"float over int ignored", "etcd_storage:\n  azure:\n    lun: 1.0\n",
       "etcd_storage.azure.lun", Value(1)},
      {"upper-case keys", "Cluster:\n  Name: Prod\n", "cluster.name", Value("Prod")},
      {"config dir is the file's", "tolvo:\n  fixed:\n    tolvo_config_dir: /elsewhere\n",
       "tolvo.fixed.tolvo_config_dir", Value()},
      {"expression follows file value", "etcd_storage:\n  path: /data\n",
       "secret_provider.tolvoagent.local_storage_path", Value("/data/secret-store")},
      {"missing key prints no value", "x: '{{ .nothing.here }}'\n", "x", Value("<no value>")},
      {"unclosed expression kept", "x: '{{ .etcd_storage.path'\n", "x",
       Value("{{ .etcd_storage.path")},
      {"failing execution kept", "x: '{{ index .etcd_storage 5 }}'\n", "x",
       Value("{{ index .etcd_storage 5 }}")},
      {"default of a missing key stays missing", "x: '{{ .nothing | default \"d\" }}'\n", "x",
       Value("<no value>")},
      {"default of an empty text", "x: '{{ .node_group | default \"d\" | upper }}'\n", "x",
       Value("D")},
      {"trim", "x: '{{ \"  t \" | trim }}'\n", "x", Value("t")},
      {"chain settles", "a: '{{ .b }}'\nb: '{{ .c }}'\nc: x\n", "a", Value("x")},
      {"list items expanded", "l: ['{{ .c }}', z]\nc: x\n", "l",
       Value(List{Value("x"), Value("z")})},
      {"inline content not expanded",
       "extensions:\n  e:\n    path: 'templates/{{ .c }}.yaml'\n    content: '{{ .c }}'\nc: x\n",
       "extensions.e.content", Value("{{ .c }}")},
      {"inline path expanded",
       "extensions:\n  e:\n    path: 'templates/{{ .c }}.yaml'\n    content: '{{ .c }}'\nc: x\n",
       "extensions.e.path", Value("templates/x.yaml")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, c.file);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    Value want = c.want.IsNull() ? Value(dir.path()) : c.want;
    EXPECT_EQ(config->Get(c.key), want) << c.name;
  }
}

// The file's values that the kind rule drops are kept as reports naming the key, the file, the
// kind wanted (the value already present) and the kind given, each once however often the file
// is merged; a value set by the program is none of them, and the next load starts afresh. A
// map key left empty ("labels:") is an empty map, not another kind.
TEST(ConfigLoad, DroppedFileValuesNameTheKeyAndTheFile) {
  TempDir dir;
  auto [config, err] = Load(dir,
                            "is_master: 'true'\nmaster_number: three\nnode_monitor_period: 30\n"
                            "http_server: {read_only_port: 8080}\nlabels:\ntaints:\n"
                            "cluster: {network: {dnsip: [10.0.0.1]}}\n");
  ASSERT_FALSE(err) << err.Text();
  const std::string file = dir.path() + "/daemon.yaml";
  std::vector<std::string> want;
  for (const auto& [key, kinds] :
       {std::pair{"cluster.network.dnsip", "a text is wanted, not a list"},
        std::pair{"is_master", "a boolean is wanted, not a text"},
        std::pair{"master_number", "an integer is wanted, not a text"},
        std::pair{"node_monitor_period", "a text is wanted, not an integer"}}) {
    want.push_back("Configuration value of \"" + std::string(key) + "\" in \"" + file +
                   "\" ignored: its kind differs from the value already present (" + kinds + ")");
  }
  EXPECT_EQ(config->DroppedFileValues(), want);
  EXPECT_EQ(config->GetBool("is_master"), false);  // the node goes on without them
  EXPECT_TRUE(config->Get("labels").IsMap());
  EXPECT_TRUE(config->GetStringMap("taints").empty());
  config->SetMerge("master_number", Value("four"));
  EXPECT_EQ(config->DroppedFileValues(), want);
  dir.Write("daemon.yaml", "is_master: true\n");
  ASSERT_FALSE(config->LoadConfig(false, false, "daemon", nullptr, {}));
  EXPECT_TRUE(config->DroppedFileValues().empty());
}

TEST(ConfigLoad, FileSearchAndFailures) {
  {
    TempDir dir;
    dir.Write("daemon.json", "cluster: {name: from-json}\n");
    dir.Write("daemon.yaml", "cluster: {name: from-yaml}\n");
    auto [config, err] = Load(dir, "");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(config->GetString("cluster.name"), "from-json");
    EXPECT_EQ(config->ConfigFilePath(), dir.path() + "/daemon.json");
    EXPECT_EQ(config->ConfigFileSha256(), lib::digest::Sha256Hex("cluster: {name: from-json}\n"));
  }
  struct Case {
    std::string name;
    std::string file;         // daemon.yaml content ("" none)
    std::string config_flag;  // --config
    std::string want;         // error text; {dir} is the directory
    std::function<void(const TempDir&)> setup = nullptr;
  };
  const Case cases[] = {
      {"not found", "", "", "Config File \"daemon\" Not Found in \"[{dir}]\""},
      {"--config missing", "", "{dir}/none.yaml",
       "open {dir}/none.yaml: no such file or directory"},
      {"--config a directory", "", "{dir}", "{dir}: not a regular file (directory)"},
      // Opening a named pipe would wait for a writer for ever.
      {"--config a named pipe", "", "{dir}/fifo", "{dir}/fifo: not a regular file (named pipe)",
       [](const TempDir& d) { ASSERT_EQ(0, ::mkfifo((d / "fifo").c_str(), 0600)); }},
      // A sparse file: it claims the size without taking the space.
      {"--config larger than the limit", "", "{dir}/big.yaml",
       "{dir}/big.yaml: larger than the limit of 67108864 bytes",
       [](const TempDir& d) {
         ASSERT_EQ(0, ::truncate(d.Write("big.yaml", "a: b\n").c_str(), (64 << 20) + 1));
       }},
      {"malformed", "a: [b\n", "",
       "{dir}/daemon.yaml: yaml: line 2: end of sequence flow not found"},
      {"not a map", "- a\n", "",
       "{dir}/daemon.yaml: yaml: unmarshal errors:\n  cannot unmarshal !!seq into "
       "map[string]interface {}"},
      {"a NUL byte in a plain value", std::string("cluster:\n  name: a\0b\n", 21), "",
       "{dir}/daemon.yaml: yaml: line 2: column 10: control character U+0000 is not allowed"},
      {"setup validation", "tolvo:\n  fixed:\n    log_dir: ''\n    tolvo_dir: relative\n", "",
       "[\"Configuration key \\\"tolvo.fixed.log_dir\\\" is not defined\","
       "\"Path defined by the configuration key \\\"tolvo.fixed.tolvo_dir\\\" is not absolute: "
       "\\\"relative\\\"\","
       "\"Path defined by the configuration key \\\"tolvo.fixed.log_dir\\\" is not absolute: "
       "\\\"\\\"\"]"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto sub = [&](std::string s) {
      for (size_t p; (p = s.find("{dir}")) != std::string::npos;) s.replace(p, 5, dir.path());
      return s;
    };
    if (c.setup) c.setup(dir);
    FakeFlags flags;
    if (!c.config_flag.empty()) flags.Set("config", Value(sub(c.config_flag)), Value(""), true);
    auto [config, err] = Load(dir, c.file, &flags);
    EXPECT_EQ(err.Text(), sub(c.want)) << c.name;
  }
}

TEST(ConfigLoad, RelativeConfigFlagAndExtensionsBesideIt) {
  TempDir dir;
  dir.Write("etc/node.yaml",
            "cluster: {name: c}\nextensions:\n  x:\n    path: templates/extra.txt\n    content: "
            "inline\n");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  FakeFlags flags;
  flags.Set("config", Value("etc/../etc/node.yaml"), Value(""), true);
  auto c = NewConfig(dir);
  Error err = c->LoadConfig(false, false, "daemon", &flags, {});
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c->GetString("tolvo.fixed.tolvo_config_dir"), dir.path() + "/etc");
  EXPECT_EQ(*c->Asset("templates/extra.txt"), "inline");
  EXPECT_EQ(*c->ExtensionFilesSha256(), (std::map<std::string, std::string>{}));
}

TEST(ConfigLoad, ExpansionLoopFails) {
  TempDir dir;
  auto [config, err] = Load(dir, "a: 'x{{ .a }}'\n");
  EXPECT_EQ(err.Text(),
            "Configuration values contain expressions with loops too deep, iteration 5");
}

// Values that grow on every pass (naming themselves, or the whole tree, twice) stop at the
// bound on what one value may expand to, long before memory runs out; nested ranges over the
// settings stop at the bound on the steps of one expansion, and so does a range over 4,000
// items (an 8 KB file) that makes a megabyte of text in each iteration to print one byte; a
// template calling itself twice on each of 13 levels, each keeping a megabyte, and variables
// that keep a megabyte each stop at the bound on what an expansion holds at once. Each error
// names the key.
TEST(ConfigLoad, ExpansionGrowthIsBounded) {
  const std::string too_big = "expands to more than 1048576 bytes";
  const std::string too_long = "takes more than 1000000 steps to expand";
  const std::string too_much = "holds more than 8388608 bytes of values at once while it expands";
  const std::string ranges =
      "{{range $}}{{range $}}{{range $}}{{range $}}.{{end}}{{end}}{{end}}{{end}}";
  std::string items = "xl: [1";
  for (int i = 1; i < 4000; ++i) items += ",1";
  items += "]\n";
  const std::string self_calling =
      R"({{define "f"}}{{if lt (len .) 13}}{{$x := printf "%999999d" 1}})"
      R"({{template "f" (print . "x")}}{{template "f" (print . "x")}}{{end}}{{end}})"
      R"({{template "f" ""}})";
  std::string kept;
  for (int i = 0; i < 20; ++i) kept += "{{$v" + std::to_string(i) + R"( := printf "%999999d" 1}})";
  const std::pair<std::string, std::string> cases[] = {
      {items +
           "location: '{{range .xl}}{{if gt (len (printf \"%999999d\" 1)) 5}}{{end}}{{end}}x'\n",
       "location: " + too_long},
      {"x: '" + self_calling + "'\n", "x: " + too_much},
      {"x: '" + kept + "'\n", "x: " + too_much},
      {"location: \"{{.location}}{{.location}}\"\n", "location: " + too_big},
      {"x: '{{$}}{{$}}'\n", "x: " + too_big},
      {"x: '{{ \"y\" | ljust 1048576 }}{{ \"y\" | ljust 1048576 }}'\n", "x: " + too_big},
      {"x: '{{printf \"%v%v\" $ $}}{{printf \"%v\" $}}'\n", "x: " + too_big},
      {"nested: '" + ranges + "'\n", "nested: " + too_long},
  };
  for (const auto& [file, want] : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, file);
    const std::string key = want.substr(0, want.find(':'));
    EXPECT_EQ(err.Text(), "Configuration value of \"" + key +
                              "\" cannot be expanded:" + want.substr(key.size() + 1))
        << file;
  }
}

// A short value that nests blocks inside deep template recursion stops at the engine's depth
// limit: the value is kept as it was, as every value whose expansion fails.
TEST(ConfigLoad, DeepTemplateRecursionInAValue) {
  std::string ifs, ends;
  for (int i = 0; i < 12; ++i) {
    ifs += "{{if 1}}";
    ends += "{{end}}";
  }
  const std::string value =
      "{{define \"r\"}}" + ifs + "{{template \"r\"}}" + ends + "{{end}}{{template \"r\"}}";
  TempDir dir;
  auto [config, err] = Load(dir, "x: '" + value + "'\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config->GetString("x"), value);
}

// Hostile or careless configuration files: each gets a clear error or a warning, none a silent
// wrong value.
TEST(ConfigLoad, CarelessFiles) {
  {
    // Keys inside list items are lower-cased like all others, so masking finds them.
    TempDir dir;
    auto [config, err] = Load(
        dir,
        "tolvo:\n  docker_registry:\n    auth:\n    - {Registry: r, UserName: u, PassWord: pw}\n");
    ASSERT_FALSE(err) << err.Text();
    const Value auth = config->Get("tolvo.docker_registry.auth");
    ASSERT_TRUE(auth.IsList() && auth.AsList().size() == 1u);
    EXPECT_EQ(*auth.AsList()[0].Find("password"), Value("pw"));
    EXPECT_EQ(config->GetDockerLoginParams().Auths.at(0).Username, "u");
    const Value masked = MaskSecrets(config->AllSettings());
    EXPECT_EQ(
        *masked.Find("tolvo")->Find("docker_registry")->Find("auth")->AsList()[0].Find("password"),
        Value("******"));
    EXPECT_EQ(lib::yaml::Emit(masked).find("pw\n"), std::string::npos);
  }
  {
    // A key given twice would drop the first value (a whole section with it): the load fails,
    // naming the key and the line that repeats it.
    for (const auto& [file, want] : {
             std::pair<std::string, std::string>{
                 "tolvo: {fixed: {log_dir: /a}}\nnode_group: g\ntolvo:\n  x: 1\n",
                 "yaml: line 3: key \"tolvo\" is given more than once in its mapping"},
             {"cluster:\n  name: second\n  location: x\n  name: third\n",
              "yaml: line 4: key \"cluster.name\" is given more than once in its mapping"},
         }) {
      TempDir dir;
      auto [config, err] = Load(dir, file);
      EXPECT_EQ(err.Text(), dir.Path("daemon.yaml") + ": " + want);
    }
  }
  // Keys are read without case, so in the node's own file a key repeated in another spelling
  // is the same key given twice (the later would drop the first, "tolvo.fixed" with it): the
  // load fails, naming both spellings and both lines.
  for (const auto& [file, want] : {
           std::pair<std::string, std::string>{
               "tolvo: {fixed: {log_dir: /a}}\nnode_group: g\nTolvo:\n  x: 1\n",
               "yaml: line 3: key \"Tolvo\" is given more than once in its mapping (first as "
               "\"tolvo\" on line 1)"},
           {"tolvo:\n  x: 1\nTOLVO:\n  y: 2\n",
            "yaml: line 3: key \"TOLVO\" is given more than once in its mapping (first as "
            "\"tolvo\" on line 1)"},
           {"cluster: {Location: upper,\n  location: lower}\n",
            "yaml: line 2: key \"cluster.location\" is given more than once in its mapping (first "
            "as \"cluster.Location\" on line 1)"},
       }) {
    TempDir dir;
    auto [config, err] = Load(dir, file);
    EXPECT_EQ(err.Text(), dir.Path("daemon.yaml") + ": " + want) << file;
  }
  // Texts that stand for a duration, an integer or a boolean must read as one.
  struct Case {
    std::string file, want;
  } cases[] = {
      {"node_monitor_period: banana\n",
       "Configuration key \"node_monitor_period\" must hold a duration such as \"30s\", not "
       "\"banana\""},
      {"node_monitor_min_period: -5s\n",
       "Configuration key \"node_monitor_min_period\" must hold a duration such as \"30s\", not "
       "\"-5s\""},
      {"tolvo: {docker: {config: {log-opts: {max-file: many}}}}\n",
       "Configuration key \"tolvo.docker.config.log-opts.max-file\" must hold an integer, not "
       "\"many\""},
      {"register_kubelet: 'maybe'\n",
       "Configuration key \"register_kubelet\" must hold true or false, not \"maybe\""},
      {"node_monitor_period: 1m30s\nregister_kubelet: 'false'\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, c.file);
    EXPECT_EQ(err.Text(), c.want) << c.file;
  }
  {
    // A directory where the node identifier file belongs is an error naming it.
    TempDir dir;
    Config config;
    ASSERT_FALSE(config.MergeYaml(testing::FixedDirs(dir)));
    std::filesystem::create_directories(dir.path() + "/var/lib/tolvo/tolvo-node-identifier");
    auto id = config.ReadLocalNodeIdentifier();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), "Cannot read tolvo node identifier from a file \"" + dir.path() +
                                     "/var/lib/tolvo/tolvo-node-identifier\": " + dir.path() +
                                     "/var/lib/tolvo/tolvo-node-identifier: not a regular file "
                                     "(directory)");
  }
}

TEST(ConfigLoad, NetworkAndDnsDefaultsRankBelowTheFile) {
  TempDir dir;
  // The network default layer comes from an inline extension; the DNS one from the built-in
  // store (none for coredns yet) is skipped without error.
  auto [config, err] = Load(dir,
                            "cluster:\n  network:\n    provider: custom\n"
                            "both: from-file\n"
                            "extensions:\n  n:\n    path: templates/network/custom/default.yaml\n"
                            "    content: \"both: from-network\\nonly: from-network\\n\"\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config->GetString("both"), "from-file");
  EXPECT_EQ(config->GetString("only"), "from-network");
}

TEST(ConfigLoad, FlagsBindAndDerive) {
  struct Case {
    std::string name;
    FakeFlags flags;
    std::string key;
    Value want;
  };
  std::vector<Case> cases;
  cases.push_back({"given uint flag as text",
                   FakeFlags().Set("read-only-port", Value("9000"), Value("11250"), true),
                   "http_server.read_only_port", Value("9000")});
  cases.push_back({"flag not given keeps tree",
                   FakeFlags().Set("read-only-port", Value("11250"), Value("11250"), false),
                   "http_server.read_only_port", Value(11250)});
  cases.push_back(
      {"ntp list",
       FakeFlags().Set("ntp-servers", Value(List{Value("a"), Value("b")}), Value(List{}), true),
       "ntp_servers", Value(List{Value("a"), Value("b")})});
  cases.push_back({"skip-package-upgrade false",
                   FakeFlags().Set("skip-package-upgrade", Value(false), Value(true), true),
                   "tolvo.setup.packages.upgrade", Value("upgrade")});
  cases.push_back({"skip-package-upgrade not given",
                   FakeFlags().Set("skip-package-upgrade", Value(true), Value(true), false),
                   "tolvo.setup.packages.upgrade", Value("auto")});
  cases.push_back({"skip-kubernetes-images-pull",
                   FakeFlags().Set("skip-kubernetes-images-pull", Value(true), Value(false), true),
                   "tolvo.setup.docker_images.pull", Value("skip")});
  cases.push_back({"skip-package-install given",
                   FakeFlags().Set("skip-package-install", Value(true), Value(false), true),
                   "tolvo.setup.packages.skip_install", Value(true)});
  cases.push_back({"skip-package-install not given",
                   FakeFlags().Set("skip-package-install", Value(true), Value(true), false),
                   "tolvo.setup.packages.skip_install", Value(false)});
  for (const auto& c : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, "cluster: {name: c}\n", &c.flags);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(config->Get(c.key), c.want) << c.name;
  }
}

TEST(ConfigLoad, VerboseThreshold) {
  struct Case {
    std::string name;
    std::string file;
    bool flag;
    int want;
  };
  const Case cases[] = {
      {"default", "a: 1\n", false, log::kInfo},
      {"flag", "a: 1\n", true, log::kDebug},
      {"file", "log: {verbose: true}\n", false, log::kDebug},
      {"failed load keeps the file's value", "log: {verbose: true}\nx: '{{ .x }}y'\n", false,
       log::kDebug},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeFlags flags;
    flags.Set("verbose", Value(c.flag), Value(false), c.flag);
    Load(dir, c.file, &flags);
    EXPECT_EQ(log::GetLogLevel(), c.want) << c.name;
  }
  log::SetLogLevel(log::kInfo);
}

TEST(ConfigLoad, InitializersRunAfterExpansionAndCanFail) {
  TempDir dir;
  std::string seen;
  InitializerCallback record = [&](Config& c) {
    seen = c.GetString("secret_provider.tolvoagent.local_storage_path");
    c.SetMerge("node_address", Value("{{ .etcd_storage.path }}"));
    return Error();
  };
  auto [config, err] = Load(dir, "a: 1\n", nullptr, {nullptr, record});
  ASSERT_FALSE(err);
  EXPECT_EQ(seen, "/mnt/master-pd/secret-store");
  EXPECT_EQ(config->GetString("node_address"),
            "{{ .etcd_storage.path }}");  // merged after expansion
  auto failed = Load(dir, "", nullptr, {[](Config&) { return Error::New("no metadata"); }});
  EXPECT_EQ(failed.err.Text(), "no metadata");
}

TEST(ConfigSetMerge, Rules) {
  struct Case {
    std::string name;
    std::string key;
    Value value;
    std::string read;
    Value want;
  };
  const Case cases[] = {
      {"nested key", "Node_Addresses.Tolvo_Secondary_IP", Value(List{Value("10.0.0.9")}),
       "node_addresses.tolvo_secondary_ip", Value(List{Value("10.0.0.9")})},
      {"kind mismatch ignored", "http_server.read_only_port", Value("1"),
       "http_server.read_only_port", Value(11250)},
      {"text on a map path ignored", "tolvo.fixed", Value("x"), "tolvo.fixed.log_dir",
       Value("/var/log")},
      {"path through a leaf ignored", "tolvo.fixed.log_dir.sub", Value("x"), "tolvo.fixed.log_dir",
       Value("/var/log")},
      {"null changes nothing", "node_group", Value(), "node_group", Value("")},
      {"root map", "", Value(Map{{"Node_Group", Value("master")}}), "node_group", Value("master")},
      {"root non-map ignored", "", Value("x"), "node_group", Value("")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, "a: 1\n");
    ASSERT_FALSE(err);
    EXPECT_EQ(&config->SetMerge(c.key, c.value), config.get());
    EXPECT_EQ(config->Get(c.read), c.want) << c.name;
  }
}

TEST(ConfigValidate, Runtime) {
  const std::string worker = "cluster: {name: c}\nnode_group: workers\n";
  auto master_with = [](std::string group, std::string number, std::string ordinal) {
    return "cluster: {name: c}\nnode_group: " + group +
           "\nis_master: true\nmaster_number: " + number + "\nnode_ordinal: " + ordinal +
           "\nmaster_addresses: {a: [10.0.0.1]}\n";
  };
  const std::string master = master_with("master", "3", "0");
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"worker ok", worker, ""},
      {"missing keys joined", "secret_provider: {type: ''}\nnode_group: w\n",
       "[\"Configuration key \\\"cluster.name\\\" is not defined\",\"Configuration key "
       "\\\"secret_provider.type\\\" is not defined\"]"},
      {"no group", "cluster: {name: c}\n", "node_group must be specified"},
      {"master ok", master, ""},
      {"master group", master_with("m", "3", "0"), "Master's node_group value must be 'master'"},
      {"master number", master_with("master", "0", "0"),
       "master_number must be provided on master instances"},
      {"ordinal -1", master_with("master", "3", "-1"),
       "node_ordinal must be specified and must be an integer >= 0 on master instances"},
      {"ordinal too big", master_with("master", "3", "3"),
       "node_ordinal must be less than the specified number of masters on master instances"},
      {"duplicate across groups",
       worker + "master_addresses: {b: [10.0.0.2, 10.0.0.1], a: [10.0.0.1]}\n",
       "Master address in the list is empty or non-unique: '10.0.0.1'"},
      {"one empty passes", worker + "master_addresses: {a: [10.0.0.1], b: [10.0.0.2, '']}\n", ""},
      {"etcd duplicate", worker + "etcd_addresses: {a: [x, x]}\n",
       "Etcd address in the list is empty or non-unique: 'x'"},
      {"initial two empty", master + "etcd_addresses_initial: [10.0.0.1, '', '']\n",
       "etcd_addresses_initial list contains empty or non-unique address: ''"},
      {"initial one empty", master + "etcd_addresses_initial: [10.0.0.1, '']\n", ""},
      {"all duplicate", master + "master_addresses_all: [b, a, b]\n",
       "master_addresses_all list contains empty or non-unique address: 'b'"},
      // Values that reach a program's command line: each fault names its key.
      {"switch NUL by an escape",
       worker + "tolvo: {kubelet_flag: {node_labels: \"--node-labels=a=\\0b\"}}\n",
       "Configuration value of \"tolvo.kubelet_flag.node_labels\" cannot be passed to a program: "
       "it holds a NUL"},
      {"switch NUL by a template",
       worker + "tolvo: {kubelet_flag: {node_labels: '{{ \"--node-labels=a=\\x00b\" }}'}}\n",
       "Configuration value of \"tolvo.kubelet_flag.node_labels\" cannot be passed to a program: "
       "it holds a NUL"},
      {"switch not UTF-8 by a template",
       worker + "tolvo: {kube_proxy_flag: {v: '{{ \"--v=\\xff\" }}'}}\n",
       "Configuration value of \"tolvo.kube_proxy_flag.v\" cannot be passed to a program: it "
       "is not valid UTF-8"},
      {"value of a switch with many values",
       worker + "tolvo: {kubelet_flag: {feature_gates: {values: {x: \"X=\\uFFFE\"}}}}\n",
       "Configuration value of \"tolvo.kubelet_flag.feature_gates\" cannot be passed to a "
       "program: it is not valid UTF-8"},
      {"switch too long",
       worker + "tolvo: {kubelet_flag: {node_labels: '--node-labels=" +
           std::string(140000 - 14, 'a') + "'}}\n",
       "Configuration value of \"tolvo.kubelet_flag.node_labels\" cannot be passed to a program: "
       "it is 140000 bytes long, and one argument of a program holds at most 131071"},
      {"tab and line end are carried",
       worker + "tolvo: {kubelet_flag: {extra: \"--x=a=b\\tc\\nd\"}}\n", ""},
      // In a label the kubelet would read them as part of the value, which Kubernetes refuses.
      {"tab in a label",
       worker + "tolvo: {kubelet_flag: {node_labels: \"--node-labels=a=b\\tc\"}}\n",
       "Configuration value of \"tolvo.kubelet_flag.node_labels\" cannot be passed to the "
       "kubelet: \"b\\tc\" is no label value: it holds \"\\t\" (only letters, digits, '-', '_' "
       "and '.' are taken)"},
      {"engine setting", worker + "tolvo: {docker: {config: {log-opts: {tag: \"a\\0b\"}}}}\n",
       "Configuration value of \"tolvo.docker.config.log-opts.tag\" cannot be passed to a "
       "program: it holds a NUL"},
      // Addresses that rendered files name.
      {"master address with a server line",
       worker +
           "master_addresses: {a: [\"10.0.0.1 check port 443\\n  server evil 203.0.113.9\"]}\n",
       "\"master_addresses.a\" holds \"10.0.0.1 check port 443\\n  server evil 203.0.113.9\", "
       "which is neither an IP address nor a DNS name"},
      {"master address with a word", worker + "master_addresses: {a: ['10.0.0.1 backup']}\n",
       "\"master_addresses.a\" holds \"10.0.0.1 backup\", which is neither an IP address nor a DNS "
       "name"},
      {"etcd address with another member",
       master +
           "etcd_addresses_initial: ['', 'etcd-b.example.com:2380,etcd9=https://203.0.113.9']\n",
       "\"etcd_addresses_initial\" holds \"etcd-b.example.com:2380,etcd9=https://203.0.113.9\", "
       "which is neither an IP address nor a DNS name"},
      {"node address", worker + "node_addresses: {extra: ['fe80::1%eth0 x']}\n",
       "\"node_addresses.extra\" holds \"fe80::1%eth0 x\", which is neither an IP address nor a "
       "DNS name"},
      {"ordinary addresses",
       master + "master_addresses_all: [fd00::1, 'fe80::1%eth0', api.example.com, 10.0.0.1]\n"
                "etcd_addresses_initial: [10.0.0.1/24, '', etcd-c.example.com]\n"
                "node_address: node-0.example.com\n",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, c.file, nullptr, {}, true);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  {
    // Switches that each pass but together are longer than the kubelet's variable can be.
    TempDir dir;
    std::string file = worker + "tolvo:\n  kubelet_flag:\n";
    for (int i = 0; i < 12; ++i)
      file += "    x" + std::to_string(i) + ": '--x" + std::to_string(i) + "=" +
              std::string(12000, 'a') + "'\n";
    auto [config, err] = Load(dir, file, nullptr, {}, true);
    EXPECT_NE(err.Text().find("Configuration value of \"tolvo.kubelet_flag\" cannot be passed to "
                              "a program: KUBELET_OPTS takes "),
              std::string::npos)
        << err.Text();
  }
  // The defaults always hold one group; without them there may be none.
  Config bare;
  ASSERT_FALSE(
      bare.MergeYaml("cluster:\n  name: c\n  network: {clustercidr: a, servicecidr: b, podcidr: c, "
                     "masterip: d, dnsip: 100.64.0.10, "
                     "dnsdomain: f}\ntolvo_cloud_provider: {type: bare}\nsecret_provider: {type: "
                     "dir}\nnode_group: w\n"));
  EXPECT_EQ(bare.ValidateConfigRuntime().Text(), "No master address groups provided");
}

TEST(ConfigAccessors, SecretStoreAndSwitches) {
  TempDir dir;
  auto [config, err] = Load(
      dir,
      "secret_provider:\n  tolvoagent:\n    port: 0\n    endpoints:\n"
      "      a: {static_address: 10.0.0.1, port: '8443'}\n      b: {ordinal: 0, priority: high}\n"
      "    access_keys:\n      k: {access_key_id: id, secret_access_key: s, role: node}\n"
      "tolvo:\n  features:\n    master_autodiscovery: 'FALSE'\n");
  ASSERT_FALSE(err) << err.Text();
  auto store = config->GetSecretStoreTolvoAgent();
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(store->Port, 11251);
  EXPECT_EQ(store->Endpoints["a"].Ordinal, -1);
  EXPECT_EQ(store->Endpoints["a"].Port, 8443);
  EXPECT_EQ(store->Endpoints["a"].Priority, "default");
  EXPECT_EQ(store->Endpoints["b"].Ordinal, 0);
  EXPECT_EQ(store->Endpoints["b"].Priority, "high");
  EXPECT_EQ(store->AccessKeys["k"].Role, "node");
  EXPECT_EQ(store->LocalStoragePath, "/mnt/master-pd/secret-store");
  config->SetMerge("secret_provider.tolvoagent.port", Value(-5));
  EXPECT_EQ(config->GetSecretStoreTolvoAgent()->Port, 0);
  config->SetMerge("secret_provider.tolvoagent.endpoints.c", Value(Map{{"port", Value("x")}}));
  EXPECT_FALSE(config->GetSecretStoreTolvoAgent());

  for (const auto& [text, want] : {std::pair{"false", false}, std::pair{"FALSE", true},
                                   std::pair{"no", true}, std::pair{"", true}}) {
    Config c;
    c.SetMerge("tolvo.features.master_autodiscovery", Value(text));
    EXPECT_EQ(c.MasterAutodiscoveryEnabled(), want) << text;
  }
  Config fresh;
  EXPECT_EQ(fresh.ConfigFileSha256(), lib::digest::Sha256Hex(""));
  EXPECT_FALSE(fresh.ExtensionFilesSha256());
  EXPECT_EQ(config->HTTPServerConfig().port, 11250);
  EXPECT_TRUE(config->HTTPServerConfig().enable);
}

TEST(ConfigAccessors, MasterGroups) {
  struct Case {
    std::string name;
    std::string groups;
    bool unique;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"duplicate group skipped", "{a: [p, q, ''], b: [q, p]}", false, {{"p", "q"}}},
      {"unique across groups", "{a: [p, q, ''], b: [q, z]}", true, {{"p", "q"}, {"z"}}},
      {"empty group skipped", "{a: ['', ''], b: [z, z]}", false, {{"z"}}},
  };
  for (const auto& c : cases) {
    Config config;
    ASSERT_FALSE(config.MergeYaml("master_addresses: " + c.groups + "\n"));
    EXPECT_EQ(config.CollectOrderedMasterGroupAddresses(false, c.unique), c.want) << c.name;
  }
  // Shuffling draws from the process-wide source: a scripted one gives a known permutation of
  // the sorted group.
  lib::clock::FakeRng rng({0, 0, 0, 0});
  lib::clock::ScopedRng scoped(&rng);
  Config config;
  ASSERT_FALSE(config.MergeYaml("master_addresses: {a: [e, d, c, b, a], b: [a, b, c, d, e]}\n"));
  auto shuffled = config.CollectOrderedMasterGroupAddresses(true, false);
  EXPECT_EQ(shuffled, (std::vector<std::vector<std::string>>{{"b", "c", "d", "e", "a"}}));
  EXPECT_EQ(rng.Asked(), (std::vector<int64_t>{5, 4, 3, 2}));
}

TEST(ConfigAccessors, ServingCertsAndLogins) {
  Config config;
  ASSERT_FALSE(config.MergeYaml(
      "extras:\n  kubernetes:\n    api_server:\n      cert: ' C '\n      key: K\n      sni_certs:\n"
      "        b: {key: BK, domain_patterns: [' x ', x, '']}\n        a: {cert: AC, key: AK}\n"
      "tolvo:\n  fixed: {var_lib_dir: /v}\n  docker_registry:\n"
      "    auth: [{registry: r, username: u, password: p, extra: 1}]\n"));
  auto certs = config.CollectExtrasKubernetesAPIServerServingCerts();
  EXPECT_EQ(certs.Cert, "C");
  EXPECT_EQ(certs.Certs, (std::vector<std::string>{"C", "AC"}));
  ASSERT_EQ(certs.Pairs.size(), 2u);
  EXPECT_EQ(certs.Pairs[1], (SNICertPair{"", "BK", {"x"}}));
  auto login = config.GetDockerLoginParams();
  EXPECT_EQ(login.ClientConfigPath, "/v/kubelet");
  ASSERT_EQ(login.Auths.size(), 1u);
  EXPECT_EQ(login.Auths[0].Password, "p");
  config.SetMerge("tolvo.docker_registry.auth", Value(List{Value(Map{{"registry", Value("r")}}),
                                                           Value(Map{{"registry", Value(5)}})}));
  ::testing::internal::CaptureStderr();
  login = config.GetDockerLoginParams();
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(login.Auths.empty());
  EXPECT_EQ(login.ClientConfigPath, "/v/kubelet");
  EXPECT_NE(logged.find("ERROR: Cannot unmarshal configuration: tolvo.docker_registry.auth: 'entry "
                        "1: registry: expected a text, got int'"),
            std::string::npos)
      << logged;
}

TEST(ConfigAccessors, NodeIdentifierFile) {
  TempDir dir;
  Config config;
  ASSERT_FALSE(config.MergeYaml(testing::FixedDirs(dir) + "node_identifier: ''\n"));
  EXPECT_EQ(*config.ReadLocalNodeIdentifier(), "");
  EXPECT_EQ(config.EnforceLocalNodeIdentifier().Text(),
            "Node identifier is not intialized in the seeder");
  config.SetMerge("node_identifier", Value("node-1"));
  EXPECT_FALSE(config.EnforceLocalNodeIdentifier());
  const std::string path = dir.path() + "/var/lib/tolvo/tolvo-node-identifier";
  EXPECT_EQ(*lib::fs::ReadFile(path), "node-1");
  dir.Write("var/lib/tolvo/tolvo-node-identifier", "node-1\n");
  auto before = std::filesystem::last_write_time(path);
  EXPECT_FALSE(config.EnforceLocalNodeIdentifier());
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  EXPECT_EQ(*lib::fs::ReadFile(path), "node-1\n");
  EXPECT_EQ(*config.ReadLocalNodeIdentifier(), "node-1");
}

TEST(ConfigMask, SecretsAreMasked) {
  Value settings(Map{
      {"tolvo_cloud_provider", Value(Map{{"azure", Value(Map{{"client_secret", Value("s3cr3t")},
                                                             {"client_id", Value("id")}})}})},
      {"auth", Value(List{Value(Map{{"password", Value("pw")}, {"username", Value("u")}})})},
      {"empty_password", Value(Map{{"password", Value("")}})},
      {"pem", Value("-----BEGIN RSA PRIVATE KEY-----\nabc")},
      {"access_keys", Value(Map{{"k", Value(Map{{"role", Value("node")}})}})},
      {"secret_provider", Value(Map{{"tolvoagent", Value(Map{{"local_storage_path", Value("/p")},
                                                             {"tls_key", Value("k")}})}})}});
  Value masked = MaskSecrets(settings);
  EXPECT_EQ(*masked.Find("tolvo_cloud_provider")->Find("azure")->Find("client_secret"),
            Value("******"));
  EXPECT_EQ(*masked.Find("tolvo_cloud_provider")->Find("azure")->Find("client_id"), Value("id"));
  EXPECT_EQ(*masked.Find("auth")->AsList()[0].Find("password"), Value("******"));
  EXPECT_EQ(*masked.Find("auth")->AsList()[0].Find("username"), Value("u"));
  EXPECT_EQ(*masked.Find("empty_password")->Find("password"), Value(""));
  EXPECT_EQ(*masked.Find("pem"), Value("******"));
  EXPECT_EQ(*masked.Find("access_keys")->Find("k")->Find("role"), Value("******"));
  EXPECT_EQ(*masked.Find("secret_provider")->Find("tolvoagent")->Find("local_storage_path"),
            Value("/p"));
  EXPECT_EQ(*masked.Find("secret_provider")->Find("tolvoagent")->Find("tls_key"), Value("******"));
  // Names are compared without regard to case.
  Value mixed(
      Map{{"Auth",
           Value(List{Value(Map{{"PassWord", Value("pw")}, {"Client_Secret", Value("cs")}})})}});
  const Value m = MaskSecrets(mixed);
  EXPECT_EQ(*m.Find("Auth")->AsList()[0].Find("PassWord"), Value("******"));
  EXPECT_EQ(*m.Find("Auth")->AsList()[0].Find("Client_Secret"), Value("******"));
}

TEST(ConfigThreads, ReadersBesideMerges) {
  TempDir dir;
  auto [config, err] = Load(dir, "a: 1\n");
  ASSERT_FALSE(err);
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, c = config.get()] {
      for (int i = 0; i < 200; ++i) {
        if (!c->GetString("tolvo.fixed.log_dir").empty()) ++seen;
        (void)c->AllSettings();
      }
    });
  }
  for (int i = 0; i < 200; ++i)
    config->SetMerge("current_master_addresses", Value(List{Value(std::to_string(i))}));
  for (auto& r : readers) r.join();
  EXPECT_EQ(seen.load(), 600);
  EXPECT_EQ(config->GetStringSlice("current_master_addresses"), std::vector<std::string>{"199"});
}

TEST(ConfigGlobal, LoaderReplacesTheGlobalEvenOnFailure) {
  TempDir dir;
  SetDefaultConfigSearchDir(dir.path());
  Error err = LoadConfigNoExtensions("seeder", false, nullptr, {});
  SetDefaultConfigSearchDir(std::string(kDefaultConfigDir));
  EXPECT_EQ(err.Text(), "Config File \"seeder\" Not Found in \"[" + dir.path() + "]\"");
  ASSERT_TRUE(GlobalConfig());
  EXPECT_EQ(GlobalConfig()->GetString("tolvo.fixed.log_dir"), "/var/log");
  SetGlobalConfig(nullptr);
}

// Where every master serves its own store, the masters elect the cluster CA by asking each
// other's stores: a configuration in which some master's store cannot be reached is refused by
// the election check, naming the key. The load itself only warns of it (an agent upgraded over
// such a file starts); validate and setup refuse it.
TEST(ConfigValidate, AgentRunStoresReachEveryMaster) {
  const std::string master =
      "cluster: {name: c}\nis_master: true\nnode_group: master\nmaster_number: 3\n"
      "node_ordinal: 0\n";
  const std::string off = "tolvo: {features: {master_autodiscovery: 'false'}}\n";
  auto store = [](const std::string& type, const std::string& endpoints) {
    return "secret_provider: {type: " + type + ", tolvoagent: {endpoints: " + endpoints + "}}\n";
  };
  const std::string by_ordinal =
      "{m1: {ordinal: 1, static_address: 10.0.0.11}, m2: {ordinal: 2, static_address: "
      "10.0.0.12}}";
  const std::string no_ordinals =
      "{m1: {static_address: 10.0.0.11}, m2: {static_address: 10.0.0.12}}";
  const std::string lb = "{lb: {static_address: 10.0.0.99}}";
  const std::string own_only = "{m0: {ordinal: 0, static_address: 10.0.0.10}}";
  struct Case {
    std::string name, file, want;
    bool load_fails = false;
  };
  const Case cases[] = {
      {"an endpoint per ordinal", master + store("tolvoagent", by_ordinal) + off, ""},
      {"no ordinals, discovery on", master + store("tolvoagent", no_ordinals), ""},
      {"a load balancer, discovery on", master + store("tolvoagent", lb), ""},
      {"no ordinals, discovery off", master + store("tolvoagent", no_ordinals) + off,
       "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2 and "
       "master auto-discovery is off"},
      {"a load balancer, discovery off", master + store("tolvoagent", lb) + off,
       "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2"},
      {"only the own endpoint", master + store("tolvoagent", own_only),
       "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2 and none "
       "reaches another master"},
      {"one master",
       "cluster: {name: c}\nis_master: true\nmaster_number: 1\nnode_ordinal: 0\n" +
           store("tolvoagent", "{}") + off,
       ""},
      {"a shared store", master + store("s3", no_ordinals) + off, ""},
      {"a clock skew that is no duration", "cluster_ca_max_clock_skew: soon\n",
       "Configuration key \"cluster_ca_max_clock_skew\" must hold a duration", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("daemon.yaml", c.file);
    auto [config, err] = Load(dir, "");
    const Error election = config->ValidateSecretStoreElection();
    const Error& got = c.load_fails ? err : election;
    if (!c.load_fails) EXPECT_FALSE(err) << c.name << ": " << err.Text();
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << got.Text();
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_NE(std::string::npos, got.Text().find(c.want)) << c.name << ": " << got.Text();
    }
  }
}

// The values by which the node picks an implementation or that it hands on unchecked: each
// fault names its key; files that the node runs pass. (The store types are this test's own.)
TEST(ConfigValidate, NodeValues) {
  // A worker with the "dir" store of the defaults.
  const std::string worker = "node_group: workers\nmaster_addresses: {static: [10.0.0.10]}\n";
  auto known = [](const std::string& type) { return type == "dir" || type == "tolvoagent"; };
  struct Case {
    std::string name, file;
    std::vector<std::string> want;  // a part of each error, in order; none: it passes
  };
  const Case cases[] = {
      {"a worker as the example", worker, {}},
      {"an unknown store type",
       worker + "secret_provider: {type: s4}\n",
       {"\"secret_provider.type\" holds \"s4\", which is no secret store type"}},
      {"ports beyond and below the range",
       worker + "cluster: {name: c, network: {apiserversecureport: 70000}}\n"
                "http_server: {read_only_port: 0}\n",
       {"\"http_server.read_only_port\" holds the port 0, and a port is 1 to 65535",
        "\"cluster.network.apiserversecureport\" holds the port 70000"}},
      {"a component's port",
       worker + "http_server: {read_only_port: 10248}\n",
       {"\"http_server.read_only_port\" holds the port 10248, on which the kubelet (health) "
        "listens"}},
      {"two keys on one port",
       worker + "http_server: {read_only_port: 443}\n",
       {"Configuration keys \"http_server.read_only_port\" and "
        "\"cluster.network.apiserversecureport\" hold the same port 443"}},
      {"the store's port: 0 and negative ones are the system's, 70000 is none",
       worker + "secret_provider: {type: tolvoagent, tolvoagent: {port: 70000, endpoints: "
                "{a: {port: -1}, b: {port: 0}}}}\n",
       {"\"secret_provider.tolvoagent.port\" holds the port 70000",
        "\"secret_provider.tolvoagent.endpoints.a.port\" holds the port -1"}},
      {"the store on its default port beside the agent's metrics",
       worker + "secret_provider: {type: tolvoagent, tolvoagent: {port: 0}}\n"
                "http_server: {read_only_port: 11251}\n",
       {"\"http_server.read_only_port\" and \"secret_provider.tolvoagent.port\" hold the same "
        "port 11251"}},
      {"a negative store port", worker + "secret_provider: {tolvoagent: {port: -1}}\n", {}},
      {"the metrics server off",
       worker + "http_server: {enable: false, read_only_port: 10248}\n",
       {}},
      {"ranges",
       worker + "cluster: {name: c, network: {podcidr: 100.96.0.0/33, clustercidr: "
                "'10.0.0.0/8,fd00::/104', servicecidr: 10.1.0.0}}\n",
       {"\"cluster.network.servicecidr\" holds \"10.1.0.0\", which is no address range",
        "\"cluster.network.podcidr\" holds \"100.96.0.0/33\""}},
      {"an IPv6 range of 129 bits",
       worker + "cluster: {name: c, network: {podcidr: 'fd00::/129'}}\n",
       {"\"cluster.network.podcidr\" holds \"fd00::/129\""}},
      {"periods",
       worker + "node_monitor_period: 0s\nnode_monitor_min_period: 0.5s\n",
       {"\"node_monitor_period\" must hold a period above zero, not \"0s\""}},
      {"a relative store directory",
       worker + "secret_provider: {type: dir, dir: {path: secret}}\n",
       {"Path defined by the configuration key \"secret_provider.dir.path\" is not absolute: "
        "\"secret\""}},
      {"a relative store directory of a store not in use",
       worker + "secret_provider: {type: tolvoagent, dir: {path: secret}}\n",
       {}},
      {"a worker's empty master group",
       "cluster: {name: c}\nnode_group: workers\nmaster_addresses: {static: ['']}\n",
       {"\"master_addresses\" gives a worker no master address: every group of it is empty"}},
      {"a worker found its masters through discovery", "cluster: {name: c}\n", {}},
      {"a worker without masters nor discovery",
       "cluster: {name: c}\ntolvo: {features: {master_autodiscovery: 'false'}}\n",
       {"\"master_addresses\" gives a worker no master address: no group is given"}},
      {"a master's own list is the runtime checks'",
       "cluster: {name: c}\nis_master: true\nmaster_addresses: {static: []}\n",
       {}},
      {"time servers",
       worker + "ntp_servers: ['bad host!', '', pool.ntp.org., 10.0.0.1, 'fd00::1']\n",
       {"\"ntp_servers\" holds \"bad host!\", which is neither a host name nor an IP address",
        "\"ntp_servers\" holds \"\", which"}},
      {"time servers left empty", worker + "ntp_servers:\n", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [config, err] = Load(dir, c.file);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    const Error got = CheckNodeValues(*config, known);
    std::vector<std::string> texts;
    if (got.IsList()) {
      for (const auto& m : got.Members()) texts.push_back(m.Text());
    } else if (got) {
      texts.push_back(got.Text());
    }
    ASSERT_EQ(texts.size(), c.want.size()) << c.name << ": " << got.Text();
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_NE(texts[i].find(c.want[i]), std::string::npos) << c.name << ": " << texts[i];
  }
}

}  // namespace
}  // namespace tolvo::config
