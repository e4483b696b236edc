// The daemon configuration: switch detection, merge and conversions as tables, the systemd
// path over a stand-in unit, the Upstart/SysV path with the files evaluated by a real shell
// under a temporary root, and the generated JSON against a golden file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cmath>
#include <cstdio>

#include "core/pkg/node/docker/daemon_config.h"
#include "core/pkg/node/docker/test/fixture.h"
#include "core/pkg/utils/shell.h"
#include "lib/json/json.h"
#include "testing/fakes/fake_runner.h"
#include "testing/systemdenv/systemd_env_reader.h"

namespace tolvo::docker {
namespace {

using testing::Collectors;
using testing::FakeUnit;
using testing::LoadConfig;
using testing::Shell;
using testing::TempDir;
using testing::TestHost;

const std::string kJSON(kDaemonJSONPath);
const std::string kDropIn(kDropInPath);
const std::string kSwitches(kSwitchFilePath);

// Bad text is recorded as a failure but does not stop the test, because a function that returns a
// value cannot use ASSERT. The caller then goes on with a null value.
Value ParseJSON(const std::string& text) {
  auto v = lib::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// ---- pure functions ----

TEST(DaemonSwitches, CollectsNamesAndTheJSONFile) {
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> used;
    std::string file;
  };
  // A switch known by a short and a long name is entered under both, so "-H" gives "H" and "host"
  // and a property can be matched by either. Values are not entered: "overlay2" after "-s" is
  // skipped. Words without a usable name, "---x", "-" and "--", give nothing, while "-_a" counts
  // as "_a". An empty or absent --config-file value leaves the default path, and of several the
  // last one counts.
  const std::vector<Case> cases = {
      {{"/usr/bin/dockerd", "-H", "fd://"}, {"H", "host"}, "/etc/docker/daemon.json"},
      {{"dockerd", "--config-file", "/etc/docker/custom.json", "-D"},
       {"config-file", "D", "debug"},
       "/etc/docker/custom.json"},
      {{"dockerd", "--config-file=/a.json", "--config-file=/b.json"}, {"config-file"}, "/b.json"},
      // The word after a bare --config-file is its value, never a switch of its own.
      {{"dockerd", "--config-file", "--debug"}, {"config-file"}, "--debug"},
      {{"dockerd", "--config-file"}, {"config-file"}, "/etc/docker/daemon.json"},
      {{"dockerd", "--config-file="}, {"config-file"}, "/etc/docker/daemon.json"},
      {{"-s", "overlay2", "--log-opt=max-size=1m", "---x", "-", "--", "-_a"},
       {"s", "storage-driver", "log-opt", "_a"},
       "/etc/docker/daemon.json"},
      {{"--storage-opt", "dm.basesize=20G", "--label=a b"},
       {"storage-opt", "label"},
       "/etc/docker/daemon.json"},
  };
  for (const auto& c : cases) {
    auto got = detail::CollectDockerdSwitches(c.words);
    EXPECT_EQ(got.used, c.used) << ::testing::PrintToString(c.words);
    EXPECT_EQ(got.config_file, c.file) << ::testing::PrintToString(c.words);
  }
  // The daemon's own storage driver: the last one given, in either form.
  EXPECT_EQ(detail::CollectDockerdSwitches({"d", "-s", "devicemapper", "--storage-driver=vfs"})
                .storage_driver,
            "vfs");
  EXPECT_EQ(detail::CollectDockerdSwitches({"d", "--storage-driver", "btrfs", "-D"}).storage_driver,
            "btrfs");
  // A driver that starts with a dash is not accepted as the value of "-s", so the result is empty.
  // This differs from --config-file, which takes the following word whatever it looks like.
  EXPECT_EQ(detail::CollectDockerdSwitches({"d", "-s", "--debug"}).storage_driver, "");
}

TEST(DaemonSwitches, StorageOptionsOfAnotherDriverLeaveTheCommandLine) {
  struct Case {
    std::vector<std::string> words;
    std::string driver;
    std::vector<std::string> kept, dropped;
  };
  // The part before the first dot ties an option to a driver, with "dm." belonging to
  // devicemapper. For overlay2, "--storage-opt dm.basesize=20G" goes with both of its words, while
  // "overlay2.size=1G" stays. An option such as "x=1" names no known driver and is kept, and an
  // empty driver drops nothing because there is nothing to compare with.
  const std::vector<Case> cases = {
      {{"-s", "overlay2", "--storage-opt", "dm.basesize=20G", "--storage-opt=overlay2.size=1G"},
       "overlay2",
       {"-s", "overlay2", "--storage-opt=overlay2.size=1G"},
       {"dm.basesize=20G"}},
      {{"--storage-opt=overlay2.size=1G", "--storage-opt", "zfs.fsname=a", "--storage-opt", "x=1"},
       "devicemapper",
       {"--storage-opt", "x=1"},
       {"overlay2.size=1G", "zfs.fsname=a"}},
      // A value that still names a variable is not known yet; a trailing switch stays.
      {{"--storage-opt", "$OPTS", "--storage-opt"},
       "overlay2",
       {"--storage-opt", "$OPTS", "--storage-opt"},
       {}},
      {{"--storage-opt", "dm.basesize=1G"}, "", {"--storage-opt", "dm.basesize=1G"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " " + c.driver);
    auto got = detail::DropStorageOptionsOfAnotherDriver(c.words, c.driver);
    EXPECT_EQ(got.words, c.kept);
    EXPECT_EQ(got.dropped, c.dropped);
  }
}

TEST(DaemonSwitches, StorageDriverKeepsTheDaemonsOwnOnlyWhenChosenAutomatically) {
  struct Case {
    std::string caller, fixed;
    bool has;
    std::string want;
  };
  // The wanted value is the driver to write, and empty means leaving the choice to the daemon. A
  // caller's value of "" or "auto" is never written. A real name is written when the daemon has no
  // driver of its own, or when the fixed setting itself names a driver; with "auto" or nothing
  // fixed, the daemon's own one stays.
  const std::vector<Case> cases = {
      {"overlay2", "auto", true, ""},
      {"overlay2", "auto", false, "overlay2"},
      {"overlay2", "overlay2", true, "overlay2"},
      {"overlay2", "", true, ""},
      {"", "overlay2", true, ""},
      {"auto", "overlay2", true, ""},
      {"devicemapper", "devicemapper", false, "devicemapper"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::StorageDriverToApply(c.caller, c.fixed, c.has), c.want)
        << c.caller << "/" << c.fixed << "/" << c.has;
  }
}

TEST(DaemonSwitches, AugmentAppliesDriversAndRuntime) {
  Map config{
      {"storage-opts", Value(lib::value::List{Value("dm.basesize=20G"), Value("overlay2.size=10G"),
                                              Value("overlay2.override_kernel_check=false"),
                                              Value("overlay2.override_kernel_check")})},
      {"exec-opts", Value(lib::value::List{Value("native.cgroupdriver=cgroupfs"), Value("x=y"),
                                           Value("native.cgroupdriver")})},
      {"runtimes", Value(Map{{"kata", Value(Map{{"path", Value("/usr/bin/kata")}})}})}};
  Map got = detail::AugmentDesiredDockerdConfig(config, "overlay2", "systemd", true);
  EXPECT_EQ(got["storage-driver"], Value("overlay2"));
  // Both old forms of the kernel check option, "=false" and the bare name, are removed before a
  // single "=true" is added at the end, so the list cannot hold two contradicting entries.
  // "dm.basesize=20G" goes because it belongs to devicemapper.
  EXPECT_EQ(got["storage-opts"],
            Value(lib::value::List{Value("overlay2.size=10G"),
                                   Value("overlay2.override_kernel_check=true")}));
  // The cgroup driver is handled the same way: the value from the configuration and the bare name
  // are both replaced by the caller's, while the unrelated "x=y" keeps its place ahead of the new
  // entry.
  EXPECT_EQ(got["exec-opts"],
            Value(lib::value::List{Value("x=y"), Value("native.cgroupdriver=systemd")}));
  EXPECT_EQ(got["default-runtime"], Value("nvidia"));
  EXPECT_EQ(
      lib::json::Encode(got["runtimes"]),
      R"({"kata":{"path":"/usr/bin/kata"},"nvidia":{"path":"/usr/bin/nvidia-container-runtime","runtimeArgs":[]}})");

  // Another driver keeps its own options and those of no known driver, never another's.
  EXPECT_EQ(detail::AugmentDesiredDockerdConfig(config, "devicemapper", "", false)["storage-opts"],
            Value(lib::value::List{Value("dm.basesize=20G")}));
  Map mixed{{"storage-opts", Value(lib::value::List{Value("zfs.fsname=p/d"), Value("size=1G"),
                                                    Value("btrfs.min_space=1G")})}};
  EXPECT_EQ(detail::AugmentDesiredDockerdConfig(mixed, "zfs", "", false)["storage-opts"],
            Value(lib::value::List{Value("zfs.fsname=p/d"), Value("size=1G")}));
  // Empty drivers and no NVIDIA change nothing.
  Map untouched = detail::AugmentDesiredDockerdConfig(config, "", "", false);
  EXPECT_EQ(Value(untouched), Value(config));
}

TEST(DaemonSwitches, MapConversions) {
  auto ulimits = ParseJSON(R"({
    "a-nofile": {"name": "nofile", "soft": 0, "hard": 65536},
    "b-upper": {"Name": "nproc", "Soft": 100, "hard": 0},
    "c-noname": {"soft": 1, "hard": 2},
    "d-zero": {"name": "core"},
    "e-inverted": {"name": "memlock", "soft": 10, "hard": 5},
    "f-text": {"name": "stack", "soft": "8192", "hard": "16384"}})");
  auto got = detail::ConvertPropertyToSwitchDefaultUlimits(ulimits);
  ASSERT_TRUE(got.has_value());
  // A limit given on one side only is used for both: soft 0 with hard 65536 becomes 65536:65536,
  // and soft 100 with hard 0 becomes 100:100. Entries without a name, with both values zero, or
  // with soft above hard (10 over 5) are left out without an error. The order follows the keys of
  // the map, not the names of the limits.
  EXPECT_EQ(*got, (std::vector<std::string>{"--default-ulimit=nofile=65536:65536",
                                            "--default-ulimit=nproc=100:100",
                                            "--default-ulimit=stack=8192:16384"}));

  auto runtimes = ParseJSON(
      R"({"b": {"path": "/bin/b", "runtimeargs": ["--x"]}, "a": {"path": ""}, "c": {"path": "/bin/c"}})");
  auto rt = detail::ConvertPropertyToSwitchRuntimes(runtimes);
  ASSERT_TRUE(rt.has_value());
  // The switch has room for a name and a path only, so the arguments of "b" are not carried over.
  // Runtime "a" has an empty path and is left out, and the others come out sorted by name.
  EXPECT_EQ(*rt, (std::vector<std::string>{"--add-runtime=b=/bin/b", "--add-runtime=c=/bin/c"}));

  auto kv = detail::ConvertMapPropertyToKeyValueSwitch(
      ParseJSON(R"({"max-size": "10M", "max-file": 3, "compress": true})"), "log-opt");
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(*kv, (std::vector<std::string>{"--log-opt=compress=true", "--log-opt=max-file=3",
                                           "--log-opt=max-size=10M"}));

  // Shapes no switch can carry.
  EXPECT_FALSE(
      detail::ConvertMapPropertyToKeyValueSwitch(ParseJSON(R"({"a": {"b": 1}})"), "log-opt")
          .has_value());
  EXPECT_FALSE(
      detail::ConvertMapPropertyToKeyValueSwitch(ParseJSON(R"(["a"])"), "log-opt").has_value());
  EXPECT_FALSE(detail::ConvertPropertyToSwitchRuntimes(Value("x")).has_value());
  EXPECT_FALSE(detail::ConvertPropertyToSwitchDefaultUlimits(Value(3)).has_value());
}

TEST(DaemonSwitches, MergeMovesPropertiesWhoseSwitchIsInUse) {
  // One run of the merge. "existing" is what the daemon's own file holds and "target" is what the
  // node configuration wants. "want_json" is what remains for the generated file, and
  // "want_switches" is what has to go on the command line instead.
  struct Case {
    std::string name;
    std::set<std::string> used;
    std::string existing;  // JSON
    std::string target;    // JSON
    std::string want_json;
    std::vector<std::string> want_switches;
    std::string want_error;  // part of the error; empty: none
  };
  // dockerd refuses to start when an option is given both as a switch and in its JSON file, so a
  // property whose switch is in use must leave the file. In the hosts row the existing "hosts" and
  // "host" entries both vanish, and the two target hosts become --host switches. The old host is
  // not carried over, because a switch is made from the target alone. Whole numbers are written
  // out in full: 1000000.0 gives 1000000, not an exponent.
  const std::vector<Case> cases = {
      {"nothing in use",
       {},
       R"({"a": 1})",
       R"({"b": [1, 2], "a": 2})",
       R"({"a":2,"b":[1,2]})",
       {},
       ""},
      {"hosts as host switches",
       {"H", "host"},
       R"({"hosts": ["old"], "host": "x", "data-root": "/d"})",
       R"({"hosts": ["unix:///s", "tcp://h:1"]})",
       R"({"data-root":"/d"})",
       {"--host=unix:///s", "--host=tcp://h:1"},
       ""},
      {"debug with -D",
       {"D", "debug"},
       R"({"debug": false})",
       R"({"debug": true, "iptables": false})",
       R"({"iptables":false})",
       {"--debug=true"},
       ""},
      {"map-valued log opts",
       {"log-opt"},
       R"({"log-opts": {"x": "y"}})",
       R"({"log-opts": {"max-size": "10M", "max-file": "3"}})",
       R"({})",
       {"--log-opt=max-file=3", "--log-opt=max-size=10M"},
       ""},
      {"numbers in decimal",
       {"max-concurrent-downloads", "shutdown-timeout"},
       "{}",
       R"({"max-concurrent-downloads": 3, "shutdown-timeout": 1000000.0, "mtu": 1.5})",
       R"({"mtu":1.5})",
       {"--max-concurrent-downloads=3", "--shutdown-timeout=1000000"},
       ""},
      {"a property without a switch always stays",
       {"default-shm-size"},
       "{}",
       R"({"default-shm-size": "64M"})",
       R"({"default-shm-size":"64M"})",
       {},
       ""},
      {"a switch without a property removes only its own name",
       {"config-file"},
       R"({"config-file": "/x", "a": 1})",
       "{}",
       R"({"a":1})",
       {},
       ""},
      {"list of maps goes to the JSON file",
       {},
       "{}",
       R"({"default-address-pools": [{"base": "10.10.0.0/16", "size": 24}]})",
       R"({"default-address-pools":[{"base":"10.10.0.0/16","size":24}]})",
       {},
       ""},
      {"list of maps on a switch",
       {"insecure-registry"},
       "{}",
       R"({"insecure-registries": [{"a": "b"}]})",
       "",
       {},
       "\"insecure-registries\""},
      {"map on a plain switch", {"bip"}, "{}", R"({"bip": {"a": 1}})", "", {}, "\"bip\""},
      {"line break in a switch",
       {"label"},
       "{}",
       R"({"labels": ["a\nb"]})",
       "",
       {},
       "\"labels\": a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detail::ConfigureDockerd(c.used, ParseJSON(c.existing).AsMap(),
                                        ParseJSON(c.target).AsMap());
    // An error row checks the message alone, since a failed merge has no properties or switches to
    // compare. The message has to name the property, so that the setting at fault can be found in
    // the node configuration.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(c.want_error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(lib::json::Encode(Value(got->properties)), c.want_json);
    EXPECT_EQ(got->switches, c.want_switches);
  }
}

TEST(DaemonSwitches, JSONTextAndItsLimits) {
  EXPECT_EQ(*detail::DaemonJSON({}), "{}");
  Map m{{"b", Value(lib::value::List{Value("x<y>&z")})}, {"a", Value(Map{})}};
  EXPECT_EQ(*detail::DaemonJSON(m),
            "{\n    \"a\": {},\n    \"b\": [\n        \"x\\u003cy\\u003e\\u0026z\"\n    ]\n}");
  // JSON has no form for NaN, so the text is refused as a whole rather than written with a gap.
  // The value sits two levels down, and the message gives both the top-level property and the full
  // path to it, pools[0].size.
  Map nan{{"ok", Value(1)},
          {"pools", Value(lib::value::List{Value(Map{{"size", Value(std::nan(""))}})})}};
  auto bad = detail::DaemonJSON(nan);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "Cannot express docker configuration property \"pools\": a number that JSON cannot "
            "hold at pools[0].size");
}

TEST(DaemonSwitches, EnvironmentFileTexts) {
  EXPECT_EQ(detail::CleanupTolvoAdditionsToSysVDockerEnvVarFile(""), "");
  // A line that mentions the generated JSON file is taken for one of ours and removed, as are the
  // blank lines at the end. The rest stays as it was, down to the two blanks after "A=1" and the
  // empty line behind it. The cleaned text has no final line break; what is appended later has to
  // bring its own.
  EXPECT_EQ(detail::CleanupTolvoAdditionsToSysVDockerEnvVarFile(
                "A=1  \n\nOPTIONS=--config-file=/etc/docker/tolvo-daemon.json\nB=2\n\n \n"),
            "A=1  \n\nB=2");
  EXPECT_EQ(detail::CleanupTolvoAdditionsToSysVDockerEnvVarFile(
                "X='--config-file=/etc/docker/tolvo-daemon.json'\n"),
            "");

  // Four cases are told apart. A plain word stays bare, and a word with blanks or double quotes
  // goes between single quotes. An apostrophe is written by closing the quotes, adding it between
  // double quotes and opening them again. A word with a backslash goes between double quotes,
  // where the backslash, "$" and the backquote each get a backslash in front.
  EXPECT_EQ(detail::EscapeCommandLineArgumentForSystemdEnvFile("--a=b"), "--a=b");
  EXPECT_EQ(detail::EscapeCommandLineArgumentForSystemdEnvFile("--label=a b"), "'--label=a b'");
  EXPECT_EQ(detail::EscapeCommandLineArgumentForSystemdEnvFile("--x=\"y\""), "'--x=\"y\"'");
  EXPECT_EQ(detail::EscapeCommandLineArgumentForSystemdEnvFile("--x=a\\b"), "\"--x=a\\\\b\"");
  EXPECT_EQ(detail::EscapeCommandLineArgumentForSystemdEnvFile("--label=o'brien"),
            "'--label=o'\"'\"'brien'");
  EXPECT_EQ(detail::EscapeCommandLineArgumentForSystemdEnvFile("--x=a\\b $y `z`"),
            "\"--x=a\\\\b \\$y \\`z\\`\"");

  // The switch file read back: the service manager's reading of the line (a double-quoted
  // value as a POSIX shell reads it, here bash; any other value as it is), then the start
  // command's word splitting, give back exactly the switches.
  const std::vector<std::vector<std::string>> lists = {
      {"--a=b", "--config-file=/x"},
      {"--label=zone=eu west", "--label=rack=1"},
      {"--label=o'brien x", "--x=a\\b", "--y=\"q\" $HOME `id`"},
      {"--z=\\"},
      {"--label=C:\\kubelet", "--label=a\\'b", "--label=$x `id` \\"},
      {"--label=tab\there", "--label=line1\nline2", "--label=100%"},
  };
  TempDir dir;
  testsystemd::EnvReader service_manager;
  for (const auto& switches : lists) {
    std::string value;
    for (const auto& sw : switches)
      value += (value.empty() ? "" : " ") + detail::EscapeCommandLineArgumentForSystemdEnvFile(sw);
    const std::string line = detail::SystemdEnvFileLine("V", value);
    ASSERT_TRUE(line.ends_with("\n"));
    // Cuts the leading "V=" and the final line break. For "V=--a=b\n", which is 8 characters long,
    // this takes 5 characters from position 2, giving "--a=b".
    std::string read = line.substr(2, line.size() - 3);
    if (read.starts_with("\"")) {
      dir.Write("/env", line);
      // The environment is emptied first, so the value printed can come only from the file. printf
      // without a line break keeps the output equal to the variable, with no extra character to
      // strip before the comparison.
      read =
          Shell("env -i bash -c " + utils::QuoteArgumentForShell(
                                        ". " + utils::QuoteArgumentForShell(dir.path() + "/env") +
                                        " && printf %s \"$V\""));
    } else {
      // Taking an unquoted value as it stands is right only if it holds no backslash, because the
      // service manager reads one outside quotes as an escape. Values with a backslash therefore
      // have to arrive here in the quoted form.
      EXPECT_EQ(read.find_first_of("\\"), std::string::npos) << line;
    }
    EXPECT_EQ(utils::ParseSystemDExecString(read), switches) << line;
    // And the service manager's own reader, where its library is here.
    if (service_manager.why_not.empty()) {
      auto words = service_manager.Words(dir.Write("/switches", line), "V");
      ASSERT_TRUE(words) << words.error().Text();
      EXPECT_EQ(*words, switches) << line;
    }
  }
  // Without the library the round trip is still checked through bash and the word splitter above.
  // The reason is printed so that the smaller coverage shows in the test output, and the test does
  // not fail for it.
  if (!service_manager.why_not.empty())
    std::printf("the service manager's reader is skipped: %s\n", service_manager.why_not.c_str());

  // SysV values: plain words stay as they are, anything else is one shell word that a real
  // shell reads back unchanged.
  EXPECT_EQ(detail::QuoteSysVEnvValue("--config-file=/etc/docker/tolvo-daemon.json"),
            "--config-file=/etc/docker/tolvo-daemon.json");
  // These values would be split, expanded or run if they reached the shell unquoted. "$(touch
  // /tmp/x)" must come back as text and not be executed, and the two values made of quotes show
  // that the quoting handles its own quote characters.
  for (std::string v : {"-H fd:// --debug", "a\"b", "a\\b", "o'brien", "$(touch /tmp/x) `id` ; x",
                        "''", "a'\"'b"}) {
    std::string q = detail::QuoteSysVEnvValue(v);
    EXPECT_EQ(Shell("bash -c " + utils::QuoteArgumentForShell("V=" + q + "; printf %s \"$V\"")), v)
        << q;
  }
}

TEST(DaemonSwitches, ExistingDaemonJSON) {
  TempDir dir;
  dir.Write("/etc/docker/ours.json", "{\"a\": 1}");
  // 200000 nested brackets stand for a file that could exhaust the stack of a parser working by
  // recursion. Loading has to give it up in an orderly way, with the same empty result as other
  // unusable content.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string content;  // empty: no file
    std::string want;     // compact JSON of the map
  };
  // Content that is not a JSON record, whether damaged or of another type, counts as no settings
  // and gives no error, so a broken file of the host does not block the update. Bytes that are not
  // UTF-8 do not spoil the rest: the bytes FF and FE each become one replacement character, and
  // the key is kept.
  const std::vector<Case> cases = {
      {"", "{}"},
      {R"({"data-root": "/d", "max-concurrent-downloads": 3, "n": 1.5})",
       R"({"data-root":"/d","max-concurrent-downloads":3,"n":1.5})"},
      {"[1, 2]", "{}"},
      {"\"text\"", "{}"},
      {"{\"a\": ", "{}"},
      {std::string("{\"a\": \"\xff\xfe\"}"), "{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {deep, "{}"},
      {std::string("\0\x01garbage", 9), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    // The path is shared by the rows, so the file of the row before is removed first. A row with
    // empty content then really runs without a file.
    std::filesystem::remove(dir.path() + "/etc/docker/daemon.json");
    if (!c.content.empty()) dir.Write("/etc/docker/daemon.json", c.content);
    auto got = detail::LoadOriginalDockerJSONConfig(dir.path(), "/etc/docker/daemon.json");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(lib::json::Encode(Value(*got)), c.want);
  }
  // The generated file is never read back as the daemon's own.
  dir.Write(kJSON, "{\"generated\": true}");
  // A daemon already started with our switch names the generated file as its configuration file.
  // Reading it back would turn our own earlier output into settings of the host, and a setting
  // removed from the node configuration would never leave the file.
  EXPECT_TRUE(detail::LoadOriginalDockerJSONConfig(dir.path(), kJSON)->empty());
  // Read errors other than a missing file fail.
  std::filesystem::create_directories(dir.path() + "/etc/docker/dir.json");
  EXPECT_FALSE(
      detail::LoadOriginalDockerJSONConfig(dir.path(), "/etc/docker/dir.json").has_value());
}

// ---- the systemd path ----

struct SystemDRun {
  TempDir dir;
  std::shared_ptr<FakeUnit> unit = std::make_shared<FakeUnit>();
  // Mutable because the const methods below hand its address to the host record, through which the
  // controller counts.
  mutable Collectors collectors;
  std::shared_ptr<config::Config> cfg;
  fakes::ScopedFakeRunner fake;  // nothing may run on the systemd path

  explicit SystemDRun(const std::string& extra = "") : cfg(LoadConfig(dir, extra)) {
    fake->Strict();
  }
  DaemonConfigController Controller() const {
    return DaemonConfigController{fake.Context(), TestHost(dir, cfg, unit, &collectors.m)};
  }
  UpdateResult Update(const std::string& cgroup = "systemd",
                      const std::string& storage = "overlay2", bool nvidia = false) const {
    return Controller().UpdateConfigs(cgroup, storage, nvidia);
  }
  std::string Template() const { return *cfg->Asset(kDropInTemplate); }
};

TEST(DaemonSystemD, EdgeTable) {
  // The end of the compact JSON when none of these defaults has moved to a switch. Keys are
  // sorted, so a row puts "exec-opts" in front of it. Rows in which one of these properties is a
  // switch, or in which the daemon keeps its own storage settings, spell out the whole text.
  const std::string defaults_json_tail =
      R"("ip-masq":false,"iptables":false,"log-driver":"json-file","log-opts":{"max-file":"3","max-size":"10M"},)"
      R"("selinux-enabled":false,"storage-driver":"overlay2","storage-opts":["overlay2.override_kernel_check=true"]})";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    utils::EnvMap env;
    std::string extra;                         // configuration
    // In the row with custom.json the host file supplies "data-root" and its own devicemapper
    // driver, which stays in force without any overlay2 option. Its "hosts" entry is dropped
    // because "-H" is on the command line, and as no host is configured, no --host switch replaces
    // it.
    std::map<std::string, std::string> files;  // existing host files
    std::string want_switches;                 // content of the switch file
    std::string want_json;                     // compact form
    // The start command changes only if it does not already pass on a variable we can fill. With
    // DOCKER_OPTIONS in the command, the switch file sets that variable to its old value plus
    // ours, and the template alone is enough. Otherwise "$TOLVO_DOCKER_OPTIONS" is added at the
    // end.
    std::string want_exec;  // the drop-in's start command; empty: the template alone
  };
  // Switches are looked for in the command and in the variables it names. "--selinux-enabled"
  // inside OPTIONS is enough to move that property out of the JSON file and to write it as
  // "--selinux-enabled=false". In the last row our own variable is taken out in both spellings and
  // added once, and its old "--debug" is ignored; otherwise switches from an earlier pass would
  // count as the daemon's own.
  const std::vector<Case> cases = {
      {"-H fd:// and no variable",
       {"/usr/bin/dockerd", "-H", "fd://"},
       {},
       "tolvo: {docker: {config: {hosts: ['unix:///var/run/docker.sock', "
       "'tcp://127.0.0.1:2375']}}}",
       {},
       "TOLVO_DOCKER_OPTIONS=--host=unix:///var/run/docker.sock --host=tcp://127.0.0.1:2375 "
       "--config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],)" + defaults_json_tail,
       R"(ExecStart="/usr/bin/dockerd" "-H" "fd://" "$TOLVO_DOCKER_OPTIONS")"},
      {"OPTIONS and DOCKER_OPTIONS",
       {"/usr/bin/dockerd", "$OPTIONS", "${DOCKER_OPTIONS}x"},
       {{"OPTIONS", "--selinux-enabled"}, {"DOCKER_OPTIONS", "--log-level=warn"}},
       "",
       {},
       "DOCKER_OPTIONS=--log-level=warn --selinux-enabled=false "
       "--config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],"ip-masq":false,"iptables":false,"log-driver":"json-file",)"
       R"("log-opts":{"max-file":"3","max-size":"10M"},"storage-driver":"overlay2",)"
       R"("storage-opts":["overlay2.override_kernel_check=true"]})",
       ""},
      {"--config-file names another file as the next word",
       {"/usr/bin/dockerd", "--config-file", "/etc/docker/custom.json", "-H", "fd://"},
       {},
       "",
       {{"/etc/docker/custom.json",
         R"({"data-root": "/srv/docker", "hosts": ["tcp://x"], "storage-driver": "devicemapper"})"}},
       "TOLVO_DOCKER_OPTIONS=--config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"data-root":"/srv/docker","exec-opts":["native.cgroupdriver=systemd"],"ip-masq":false,"iptables":false,)"
       R"("log-driver":"json-file","log-opts":{"max-file":"3","max-size":"10M"},"selinux-enabled":false,)"
       R"("storage-driver":"devicemapper"})",
       R"(ExecStart="/usr/bin/dockerd" "--config-file" "/etc/docker/custom.json" "-H" "fd://" "$TOLVO_DOCKER_OPTIONS")"},
      {"-D and debug configured, keys without a value left out",
       {"/usr/bin/dockerd", "-D"},
       {},
       "tolvo: {docker: {config: {debug: true, bip: ~, log-opts: {max-buffer-size: ~}}}}",
       {},
       "TOLVO_DOCKER_OPTIONS=--debug=true --config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],)" + defaults_json_tail,
       R"(ExecStart="/usr/bin/dockerd" "-D" "$TOLVO_DOCKER_OPTIONS")"},
      {"default-ulimit nofile 0/65536",
       {"/usr/bin/dockerd", "--default-ulimit", "nproc=10:20"},
       {},
       "tolvo: {docker: {config: {default-ulimits: {nofile: {name: nofile, soft: 0, hard: "
       "65536}}}}}",
       {},
       "TOLVO_DOCKER_OPTIONS=--default-ulimit=nofile=65536:65536 "
       "--config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],)" + defaults_json_tail,
       R"(ExecStart="/usr/bin/dockerd" "--default-ulimit" "nproc=10:20" "$TOLVO_DOCKER_OPTIONS")"},
      {"a switch holding a blank",
       {"/usr/bin/dockerd", "--label", "a=b"},
       {},
       "tolvo: {docker: {config: {labels: ['zone=eu west', 'rack=1']}}}",
       {},
       // The value starts with a quote, so the whole value is between double quotes.
       "TOLVO_DOCKER_OPTIONS=\"'--label=zone=eu west' --label=rack=1 "
       "--config-file=/etc/docker/tolvo-daemon.json\"\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],)" + defaults_json_tail,
       R"(ExecStart="/usr/bin/dockerd" "--label" "a=b" "$TOLVO_DOCKER_OPTIONS")"},
      {"DOCKER_STORAGE_OPTIONS counts as a driver of the daemon",
       {"/usr/bin/dockerd", "$DOCKER_STORAGE_OPTIONS"},
       {{"DOCKER_STORAGE_OPTIONS", "--storage-opt dm.basesize=20G"}},
       "",
       {},
       "TOLVO_DOCKER_OPTIONS=--config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],"ip-masq":false,"iptables":false,"log-driver":"json-file",)"
       R"("log-opts":{"max-file":"3","max-size":"10M"},"selinux-enabled":false})",
       R"(ExecStart="/usr/bin/dockerd" "$DOCKER_STORAGE_OPTIONS" "$TOLVO_DOCKER_OPTIONS")"},
      {"our own variable in the unit is dropped",
       {"/usr/bin/dockerd", "-H", "fd://", "$TOLVO_DOCKER_OPTIONS", "${TOLVO_DOCKER_OPTIONS}"},
       {{"TOLVO_DOCKER_OPTIONS", "--debug"}},
       "",
       {},
       "TOLVO_DOCKER_OPTIONS=--config-file=/etc/docker/tolvo-daemon.json\n",
       R"({"exec-opts":["native.cgroupdriver=systemd"],)" + defaults_json_tail,
       R"(ExecStart="/usr/bin/dockerd" "-H" "fd://" "$TOLVO_DOCKER_OPTIONS")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemDRun run(c.extra);
    run.unit->exec.argv = c.argv;
    run.unit->env = c.env;
    for (const auto& [path, content] : c.files) run.dir.Write(path, content);
    UpdateResult r = run.Update();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.changed);
    // The environment of the unit has to be read without our own switch file. With it, the
    // switches written by the last pass would look like the daemon's, and their properties would
    // be kept out of the JSON file for good.
    EXPECT_EQ(run.unit->skipped, std::vector<std::string>{"/etc/default/tolvo-docker"});
    EXPECT_EQ(run.dir.Read(kSwitches), c.want_switches);
    EXPECT_EQ(lib::json::Encode(ParseJSON(run.dir.Read(kJSON))), c.want_json);
    // The empty ExecStart= clears the command inherited from the unit. A second ExecStart= without
    // it would be added to the first, which systemd accepts only for oneshot services.
    EXPECT_EQ(run.dir.Read(kDropIn), c.want_exec.empty()
                                         ? run.Template()
                                         : run.Template() + "\nExecStart=\n" + c.want_exec + "\n");
    for (const auto& p : {kSwitches, kJSON, kDropIn})
      EXPECT_EQ(lib::fs::ModeOf(run.dir / p), 0644u) << p;
    EXPECT_TRUE(run.fake->Commands().empty());
  }
}

TEST(DaemonSystemD, GoldenJSONAndASecondRunChangesNothing) {
  SystemDRun run(R"(
tolvo:
  docker:
    config:
      data-root: /srv/docker
      labels: ['team=r&d <ops>', 'zone=eu']
      max-concurrent-downloads: 3
      mtu: 1450.5
      registry-mirrors: ['https://mirror.example.com']
      default-address-pools:
        - {base: 10.10.0.0/16, size: 24}
        - {base: 10.20.0.0/16, size: 24}
      exec-opts: ['native.cgroupdriver=cgroupfs', 'isolation=default']
      storage-opts: ['dm.basesize=20G', 'overlay2.size=10G']
)");
  run.dir.Write("/etc/docker/daemon.json", R"({"live-restore": true, "debug": false})");
  // A generated file left from before, with other content and a tighter mode. The update has to
  // replace both, and the stale key must not be merged into the new text.
  run.dir.Write(kJSON, "{\"stale\": true}", 0600);
  run.unit->exec.argv = {"/usr/bin/dockerd", "-H", "fd://",
                         "--containerd=/run/containerd/containerd.sock"};
  UpdateResult first = run.Update("systemd", "overlay2", true);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_TRUE(first.changed);
  const std::string golden = [] {
    std::ifstream in(TOLVO_TEST_DATA_DIR "/golden/tolvo-daemon.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  // A golden file that cannot be opened reads as empty text. Stopping here keeps a wrong path from
  // looking like a difference in the generated JSON.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(run.dir.Read(kJSON), golden);
  EXPECT_EQ(lib::fs::ModeOf(run.dir / kJSON), 0644u);
  int status = -1;
  // An independent JSON reader checks what the byte comparison cannot: that the escaped "&", "<"
  // and ">" in the first label come back as written, and that the list of records and the nvidia
  // runtime have the expected shape.
  std::string py = Shell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"labels\"][0], "
      "d[\"default-address-pools\"][1][\"base\"], d[\"runtimes\"][\"nvidia\"][\"path\"])' " +
          utils::QuoteArgumentForShell(run.dir.path() + kJSON),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(py, "team=r&d <ops> 10.20.0.0/16 /usr/bin/nvidia-container-runtime\n");

  // Taken between the two updates, so that the second one can be shown to leave all three files
  // alone. Comparing the content would not be enough, since a rewrite with equal bytes would pass.
  const auto versions =
      std::vector{testing::FileVersion(run.dir / kJSON), testing::FileVersion(run.dir / kDropIn),
                  testing::FileVersion(run.dir / kSwitches)};
  UpdateResult second = run.Update("systemd", "overlay2", true);
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(
      (std::vector{testing::FileVersion(run.dir / kJSON), testing::FileVersion(run.dir / kDropIn),
                   testing::FileVersion(run.dir / kSwitches)}),
      versions);
}

TEST(DaemonSystemD, TheServiceManagerAcceptsTheDropIn) {
  int have = -1;
  Shell("command -v systemd-analyze >/dev/null", &have);
  if (have != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // A stand-in unit whose start command has words the drop-in must quote ("%" and a blank).
  SystemDRun run("tolvo: {docker: {config: {labels: ['zone=eu west']}}}");
  // The last field asks for failures to be ignored, which becomes the "-" after "ExecStart=".
  // "100%" has to be written as "100%%", because the service manager expands "%" in a command, and
  // "--label=a b" must stay one word through its quotes.
  run.unit->exec = {
      "/bin/true", {"/bin/true", "-H", "fd://", "--label", "pct=100%", "--label=a b"}, true};
  ASSERT_FALSE(run.Update().err);
  const std::string units = run.dir.path() + "/units";
  run.dir.Write("/units/docker.service",
                "[Unit]\nDescription=stand-in for the container "
                "engine\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true -H fd://\n");
  run.dir.Write("/units/docker.service.d/70-tolvo-override.conf", run.dir.Read(kDropIn));
  int status = -1;
  const std::string out = Shell(
      "SYSTEMD_UNIT_PATH=" + utils::QuoteArgumentForShell(units) + " systemd-analyze verify " +
          utils::QuoteArgumentForShell(units + "/docker.service") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  // The exit status alone is not enough: systemd reports a line it cannot read as ignored and goes
  // on without it. The output is therefore searched for that word as well.
  EXPECT_EQ(out.find("ignoring"), std::string::npos) << out;
  EXPECT_NE(
      run.dir.Read(kDropIn).find(
          R"(ExecStart=-"/bin/true" "-H" "fd://" "--label" "pct=100%%" "--label=a b" "$TOLVO_DOCKER_OPTIONS")"),
      std::string::npos)
      << run.dir.Read(kDropIn);
}

TEST(DaemonSystemD, UnexpressibleSettingsKeepTheExistingFiles) {
  struct Case {
    std::string name, extra, want;
    std::vector<std::string> argv;
  };
  // The long values are chosen around the limit Linux sets for one argument or environment string,
  // 128 KiB on common page sizes. "--data-root=/" is 13 characters, which with 140000 more gives
  // the 140013 bytes of the message. Each label of 70000 would fit alone, but both share one
  // variable and exceed the limit together.
  const std::vector<Case> cases = {
      {"not a number",
       "tolvo: {docker: {config: {max-download-attempts: .nan}}}",
       "\"max-download-attempts\"",
       {"/usr/bin/dockerd"}},
      {"list of maps on a switch in use",
       "tolvo: {docker: {config: {registry-mirrors: [{url: 'https://m'}]}}}",
       "\"registry-mirrors\"",
       {"/usr/bin/dockerd", "--registry-mirror", "https://n"}},
      // The service manager would drop the switch file's variable, --config-file with it.
      {"a switch the service manager cannot read",
       "tolvo: {docker: {config: {data-root: \"/d\\uFFFE\"}}}",
       "Cannot express docker configuration property \"data-root\": the switch cannot be passed "
       "to the daemon: it is not valid UTF-8",
       {"/usr/bin/dockerd", "--data-root", "/x"}},
      {"a switch no exec takes",
       "tolvo: {docker: {config: {data-root: /" + std::string(140000, 'd') + "}}}",
       "Cannot express docker configuration property \"data-root\": the switch cannot be passed "
       "to the daemon: it is 140013 bytes long",
       {"/usr/bin/dockerd", "--data-root", "/x"}},
      {"switches no environment string holds",
       "tolvo: {docker: {config: {labels: ['" + std::string(70000, 'a') + "', '" +
           std::string(70000, 'b') + "']}}}",
       "Cannot express docker switches in TOLVO_DOCKER_OPTIONS: it is 140",
       {"/usr/bin/dockerd", "--label", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemDRun run(c.extra);
    run.unit->exec.argv = c.argv;
    run.dir.Write(kJSON, "{\"kept\": true}");
    run.dir.Write(kSwitches, "TOLVO_DOCKER_OPTIONS=--kept\n");
    UpdateResult r = run.Controller().UpdateConfigsSystemD("systemd", "overlay2", false);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.changed);
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << r.err.Text();
    // The files hold their old content and there is no drop-in, so the failure came before the
    // first write. A half-finished update could otherwise leave switches that do not match the
    // JSON file they name.
    EXPECT_EQ(run.dir.Read(kJSON), "{\"kept\": true}");
    EXPECT_EQ(run.dir.Read(kSwitches), "TOLVO_DOCKER_OPTIONS=--kept\n");
    EXPECT_FALSE(std::filesystem::exists(run.dir / kDropIn));
  }
}

TEST(DaemonSystemD, AFailureOnASystemdHostWritesNothingAnywhere) {
  // The bus does not answer (or the unit cannot carry a value): the update fails with that
  // cause alone, and the distribution's SysV files, which the unit does not read, stay as they
  // were; so does every file of the systemd path.
  const std::string sysv = "OPTIONS=\"-s overlay2\"\n";
  SystemDRun run;
  run.unit->env_error = Error::New("Failed to connect to bus");
  run.dir.Write("/etc/default/docker", sysv);
  UpdateResult r = run.Update();
  EXPECT_EQ(r.err.Text(), "Failed to connect to bus");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(run.dir.Read("/etc/default/docker"), sysv);
  for (const auto& p : {kJSON, kDropIn, kSwitches})
    EXPECT_FALSE(std::filesystem::exists(run.dir / p)) << p;

  // A unit without a start command is not configured through systemd.
  SystemDRun empty;
  // A unit that exists but has nothing to start. There is no command to extend, so the update
  // stops with its own message and the JSON file is not written either.
  empty.unit->exec = {};
  UpdateResult e = empty.Update();
  EXPECT_EQ(e.err.Text(), "Docker systemd service has no ExecStart command");
  EXPECT_FALSE(std::filesystem::exists(empty.dir / kJSON));
}

// ---- the Upstart/SysV path, evaluated by a real shell ----

struct SysVRun {
  TempDir dir;
  std::shared_ptr<FakeUnit> unit = std::make_shared<FakeUnit>();
  mutable Collectors collectors;
  std::shared_ptr<config::Config> cfg;

  // A host without systemd: the unit is never asked for.
  explicit SysVRun(const std::string& extra = "") : cfg(LoadConfig(dir, extra)) {
    // If the code asked the unit after all, this error would surface, and the read counter checked
    // after the update would no longer be 0.
    unit->env_error = Error::New("No such file or directory: /run/dbus/system_bus_socket");
  }
  UpdateResult Update(const std::string& storage = "overlay2") const {
    // A real process runner is used here because the old values can be known only by letting a
    // shell evaluate the files. The fake runner would return no values.
    DaemonConfigController c{exe::Context(exe::ProcessRunner()),
                             TestHost(dir, cfg, unit, &collectors.m, /*systemd=*/false)};
    UpdateResult r = c.UpdateConfigs("cgroupfs", storage, false);
    EXPECT_EQ(unit->env_reads, 0);
    return r;
  }
  // The three variables as bash has them after sourcing the file.
  std::vector<std::string> Sourced(const std::string& path) const {
    // The shell starts with an empty environment, so a variable the file does not set prints as an
    // empty line instead of an inherited value. Each variable takes exactly one line, in the order
    // OPTIONS, DOCKER_OPTIONS, DOCKER_STORAGE_OPTIONS.
    std::string out =
        Shell("env -i bash -c " +
              utils::QuoteArgumentForShell(". " + utils::QuoteArgumentForShell(dir.path() + path) +
                                           " && printf '%s\\n' \"$OPTIONS\" \"$DOCKER_OPTIONS\" "
                                           "\"$DOCKER_STORAGE_OPTIONS\""));
    std::vector<std::string> lines;
    for (size_t p = 0; p < out.size();) {
      size_t nl = out.find('\n', p);
      lines.push_back(out.substr(p, nl - p));
      p = nl + 1;
    }
    return lines;
  }
};

TEST(DaemonSysV, ShellEvaluatedFilesGetAllThreeVariables) {
  SysVRun run(
      "tolvo: {docker: {config: {labels: [\"owner=o'brien x\"], hosts: "
      "['unix:///var/run/docker.sock']}}}");
  // Each line tests something else. DOCKER_OPTS is not one of the three variables and must survive
  // untouched. OPTIONS has blanks after its closing quote. The storage value comes from a command
  // substitution, so reading the text without running it would give the wrong words.
  const std::string original =
      "# Docker Upstart and SysV initscript configuration file\n"
      "DOCKER_OPTS=\"--dns 8.8.8.8\"\n"
      "OPTIONS=\"-H unix:///run/old.sock --label=a=b\"   \n"
      "DOCKER_STORAGE_OPTIONS=$(echo --storage-opt dm.basesize=20G)\n\n";
  run.dir.Write("/etc/default/docker", original);
  run.dir.Write("/etc/sysconfig/docker", "");
  UpdateResult first = run.Update();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_TRUE(first.changed);

  // The switches in use are collected over the variables: "-H" and "--label" from OPTIONS,
  // "--storage-opt" from DOCKER_STORAGE_OPTIONS. So hosts, labels and storage options become
  // switches, sorted by property. No variable holds a driver switch, which is why "storage-driver"
  // stays in the JSON file.
  const std::string switches =
      "--host=unix:///var/run/docker.sock --label=owner=o'brien x "
      "--storage-opt=overlay2.override_kernel_check=true "
      "--config-file=/etc/docker/tolvo-daemon.json";
  const std::string quoted_switches = utils::QuoteArgumentForShell(switches);
  EXPECT_NE(quoted_switches.find("--label=owner=o'\"'\"'brien x"), std::string::npos)
      << quoted_switches;
  // The switches already there are kept in front and ours follow. DOCKER_OPTIONS was not set by
  // any file, so it gets ours alone.
  const std::string opts = "-H unix:///run/old.sock --label=a=b " + switches;
  // The driver becomes overlay2, so the devicemapper option of the old value is gone: the
  // daemon would refuse it beside overlay2.
  const std::string storage = switches;
  // Every file gets the three variables with the values recorded over all files.
  const std::string lines =
      "OPTIONS=" + utils::QuoteArgumentForShell(opts) + "\n" + "DOCKER_OPTIONS=" + quoted_switches +
      "\n" + "DOCKER_STORAGE_OPTIONS=" + utils::QuoteArgumentForShell(storage) + "\n";
  // The old assignments are left in place and ours are added below them. When the file is sourced
  // the later assignment wins, and the cleanup can later take our lines out and find the original
  // text again.
  EXPECT_EQ(run.dir.Read("/etc/default/docker"),
            "# Docker Upstart and SysV initscript configuration file\n"
            "DOCKER_OPTS=\"--dns 8.8.8.8\"\n"
            "OPTIONS=\"-H unix:///run/old.sock --label=a=b\"   \n"
            "DOCKER_STORAGE_OPTIONS=$(echo --storage-opt dm.basesize=20G)\n\n" +
                lines);
  // An empty file gets two line ends and the three lines.
  EXPECT_EQ(run.dir.Read("/etc/sysconfig/docker"), "\n\n" + lines);
  EXPECT_FALSE(std::filesystem::exists(run.dir / "/etc/default/docker-storage"));
  EXPECT_FALSE(std::filesystem::exists(run.dir / kDropIn));
  EXPECT_FALSE(std::filesystem::exists(run.dir / kSwitches));
  // bash, as an init script would, reads back exactly the switch lists.
  EXPECT_EQ(run.Sourced("/etc/default/docker"),
            (std::vector<std::string>{opts, switches, storage}));
  EXPECT_EQ(run.Sourced("/etc/sysconfig/docker"),
            (std::vector<std::string>{opts, switches, storage}));
  // Hosts, labels and storage options are switches there, so the JSON file leaves them out.
  EXPECT_EQ(
      lib::json::Encode(ParseJSON(run.dir.Read(kJSON))),
      R"({"exec-opts":["native.cgroupdriver=cgroupfs"],"ip-masq":false,"iptables":false,"log-driver":"json-file",)"
      R"("log-opts":{"max-file":"3","max-size":"10M"},"selinux-enabled":false,"storage-driver":"overlay2"})");

  // Our own lines are stripped before the evaluation: a second run changes nothing.
  const auto before = testing::FileVersion(run.dir / "/etc/default/docker");
  // The second run must first remove the lines added by the first. If it evaluated them, OPTIONS
  // would already hold our switches and grow by another copy on each pass.
  UpdateResult second = run.Update();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(testing::FileVersion(run.dir / "/etc/default/docker"), before);
}

TEST(DaemonSysV, NoFilesWritesOnlyTheJSON) {
  SysVRun run;
  UpdateResult r = run.Update();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(std::filesystem::exists(run.dir / kJSON));
  // An init script that does not read one of these files gains nothing from it, so missing files
  // are not created; only those already on the host are extended.
  for (const char* p : {"/etc/default/docker", "/etc/default/docker-storage",
                        "/etc/sysconfig/docker", "/etc/sysconfig/docker-storage"}) {
    EXPECT_FALSE(std::filesystem::exists(run.dir / p)) << p;
  }
}

TEST(DaemonFiles, WritesOnlyWhatDiffersWithMode0644) {
  TempDir dir;
  DaemonConfigController c{exe::Context(), Host{.root = dir.path()}};
  dir.Write("/etc/a", "same", 0600);
  dir.Write("/etc/b", "old", 0600);
  UpdateResult r = c.UpdateFiles({{"/etc/a", "same"}, {"/etc/b", "new"}, {"/etc/new/dir/c", "c"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(lib::fs::ModeOf(dir / "/etc/a"), 0600u);  // unchanged content is not touched
  EXPECT_EQ(dir.Read("/etc/b"), "new");
  EXPECT_EQ(lib::fs::ModeOf(dir / "/etc/b"), 0644u);
  EXPECT_EQ(dir.Read("/etc/new/dir/c"), "c");
  EXPECT_EQ(lib::fs::ModeOf(dir / "/etc/new/dir"), 0755u);
  EXPECT_FALSE(c.UpdateFiles({{"/etc/b", "new"}}).changed);

  // A file that cannot be read stops the update with its path; earlier writes are reported.
  std::filesystem::create_directories(dir.path() + "/etc/z");
  // /etc/b is written before the directory at /etc/z makes the read fail, so the result has both
  // changed and an error. A caller that looked at the error alone would miss that the disk no
  // longer matches the running daemon.
  UpdateResult bad = c.UpdateFiles({{"/etc/b", "newer"}, {"/etc/z", "x"}});
  EXPECT_TRUE(bad.changed);
  EXPECT_EQ(bad.err.Text().rfind("Cannot read file: /etc/z: ", 0), 0u) << bad.err.Text();
}

}  // namespace
}  // namespace tolvo::docker
