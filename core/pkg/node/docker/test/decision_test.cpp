// Which path writes what, read the way the daemon receives it: after each update the test
// puts together dockerd's command line (on systemd from the start command that the drop-in or
// the unit gives, with the unit's environment and the switch file as the service manager reads
// them; on SysV from the distribution's files sourced by bash, as an init script passing
// $OPTIONS $DOCKER_STORAGE_OPTIONS does) and reads the JSON file beside it. No setting may be
// given both ways (dockerd refuses to start then), every storage option must belong to the
// driver in effect, and a refused update leaves every file of the host as it was.
//
// With a dockerd that knows --validate on PATH, the same table is also checked by dockerd
// itself; without one that test is skipped with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/pkg/node/docker/daemon_config.h"
#include "core/pkg/node/docker/test/fixture.h"
#include "core/pkg/utils/shell.h"
#include "lib/json/json.h"

namespace tolvo::docker {
namespace {

using testing::Collectors;
using testing::FakeUnit;
using testing::LoadConfig;
using testing::Shell;
using testing::TempDir;
using testing::TestHost;
namespace fs = std::filesystem;

std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// Every regular file under the root with its content.
std::map<std::string, std::string> Snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file())
      out[e.path().string()] = dir.Read(e.path().string().substr(dir.path().size()));
  }
  return out;
}

// A start command line as the service manager reads it from the drop-in: double-quoted words
// with \" and \\ escapes, "%%" for "%", an optional leading "-".
std::vector<std::string> ParseExecStart(std::string line) {
  if (!line.empty() && line[0] == '-') line.erase(0, 1);
  std::vector<std::string> words;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string w;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        w.push_back(line[i]);
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') w.push_back(line[i++]);
    }
    for (size_t p = w.find("%%"); p != std::string::npos; p = w.find("%%", p + 1)) w.erase(p, 1);
    words.push_back(w);
  }
  return words;
}

// The value of the switch file's one NAME=value line, unquoted as an environment file is.
std::pair<std::string, std::string> ParseSwitchFile(const std::string& text) {
  const size_t eq = text.find('=');
  std::string name = text.substr(0, eq);
  std::string value = text.substr(eq + 1);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.front() == '"') {
    std::string raw = value.substr(1, value.size() - 2);
    value.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
  }
  return {name, value};
}

// dockerd's switches with their daemon.json keys, as its reference documents them (only those
// the table below uses); "" for a switch without a key.
const std::map<std::string, std::string>& SwitchKeys() {
  static const std::map<std::string, std::string> m = {
      {"H", "hosts"},
      {"host", "hosts"},
      {"s", "storage-driver"},
      {"storage-driver", "storage-driver"},
      {"storage-opt", "storage-opts"},
      {"label", "labels"},
      {"D", "debug"},
      {"debug", "debug"},
      {"log-opt", "log-opts"},
      {"exec-opt", "exec-opts"},
      {"log-level", "log-level"},
      {"config-file", ""},
  };
  return m;
}

// The daemon's command line: switch names with their values, in order; "--x y" pairs joined.
struct CommandLine {
  std::vector<std::pair<std::string, std::string>> switches;
  std::string config_file;
};
CommandLine ReadCommandLine(const std::vector<std::string>& words) {
  CommandLine cl;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') continue;
    std::string body = w.substr(w[1] == '-' ? 2 : 1);
    std::string name = body, value;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    } else if (i + 1 < words.size() && words[i + 1][0] != '-') {
      value = words[++i];
    }
    EXPECT_TRUE(SwitchKeys().count(name)) << "a switch the table does not know: " << w;
    cl.switches.emplace_back(name, value);
    if (name == "config-file") cl.config_file = value;
  }
  return cl;
}

struct Case {
  std::string name;
  bool systemd = true;
  Error bus_error;                           // the unit's properties cannot be read
  std::vector<std::string> argv;             // the unit's start command
  utils::EnvMap env;                         // the unit's environment
  std::map<std::string, std::string> files;  // existing host files
  std::string extra;                         // configuration
  std::string storage = "overlay2";          // the caller's storage driver
  std::string want_error;                    // part of the error; empty: the update succeeds
};

std::vector<Case> Table() {
  const std::string fixed_overlay2 = "tolvo: {fixed: {docker_storage: overlay2}}\n";
  return {
      {.name = "systemd: a label the unit's switch file cannot carry is refused",
       .argv = {"/usr/bin/dockerd", "--label", "x=y"},
       .files = {{"/etc/default/docker", "OPTIONS=\"--debug\"\n"}},
       .extra = "tolvo: {docker: {config: {labels: [\"a\\nb\"]}}}\n",
       .want_error = "\"labels\": a line break"},
      {.name = "systemd: a bus failure never takes the SysV path",
       .bus_error = Error::New("Failed to connect to bus: Connection refused"),
       .argv = {"/usr/bin/dockerd", "-s", "overlay2"},
       .files = {{"/etc/sysconfig/docker", "OPTIONS=\"--label a=b\"\n"}},
       .want_error = "Failed to connect to bus"},
      {.name = "systemd: -s, -H and --label on the unit",
       .argv = {"/usr/bin/dockerd", "-H", "fd://", "-s", "overlay2", "--label", "a=b"},
       .files = {{"/etc/docker/daemon.json",
                  R"({"storage-driver": "overlay2", "labels": ["old"], "data-root": "/d"})"}},
       .extra = "tolvo: {docker: {config: {labels: [zone=eu], debug: true, hosts: "
                "['unix:///run/d.sock']}}}\n"},
      {.name = "systemd: DOCKER_OPTIONS with devicemapper options, overlay2 named",
       .argv = {"/usr/bin/dockerd", "$DOCKER_OPTIONS"},
       .env = {{"DOCKER_OPTIONS",
                "-s devicemapper --storage-opt dm.basesize=20G --storage-opt=dm.fs=xfs --debug"}},
       .extra = fixed_overlay2},
      {.name = "systemd: a devicemapper option in the unit's own words is refused",
       .argv = {"/usr/bin/dockerd", "$OPTIONS", "--storage-opt", "dm.basesize=20G"},
       .env = {{"OPTIONS", "--debug"}},
       .files = {{"/etc/default/tolvo-docker", "OPTIONS=--debug\n"}},
       .extra = fixed_overlay2,
       .want_error = "storage option \"dm.basesize=20G\""},
      {.name = "systemd: a devicemapper option leaves the drop-in's start command",
       .argv = {"/usr/bin/dockerd", "-H", "fd://", "--storage-opt", "dm.basesize=20G",
                "--storage-opt=overlay2.size=5G"},
       .extra = fixed_overlay2},
      {.name = "systemd: devicemapper named over overlay2 options in the daemon's JSON",
       .argv = {"/usr/bin/dockerd", "-H", "fd://"},
       .files =
           {{"/etc/docker/daemon.json",
             R"({"storage-driver": "overlay2", "storage-opts": ["overlay2.size=5G", "dm.basesize=9G"]})"}},
       .extra = "tolvo: {fixed: {docker_storage: devicemapper}}\n",
       .storage = "devicemapper"},
      {.name = "SysV: devicemapper options beside the automatic overlay2",
       .systemd = false,
       .files = {{"/etc/sysconfig/docker", "OPTIONS=\"--label a=b\"\n"},
                 {"/etc/sysconfig/docker-storage",
                  "DOCKER_STORAGE_OPTIONS=\"--storage-opt dm.basesize=20G\"\n"}}},
      {.name = "SysV: -s devicemapper replaced by overlay2 named",
       .systemd = false,
       .files = {{"/etc/sysconfig/docker",
                  "OPTIONS=\"-s devicemapper --storage-opt dm.basesize=20G --log-level=warn\"\n"}},
       .extra = fixed_overlay2},
      {.name = "SysV: the daemon keeps its own devicemapper driver",
       .systemd = false,
       .files = {{"/etc/sysconfig/docker",
                  "OPTIONS=\"-s devicemapper --storage-opt dm.basesize=20G\"\n"}},
       .extra = "tolvo: {docker: {config: {storage-opts: [overlay2.size=1G]}}}\n"},
      {.name = "SysV: a label with a line break is refused",
       .systemd = false,
       .files = {{"/etc/sysconfig/docker", "OPTIONS=\"--label a=b\"\n"}},
       .extra = "tolvo: {docker: {config: {labels: [\"a\\nb\"]}}}\n",
       .want_error = "a line break"},
      {.name = "SysV: no files, only the JSON file", .systemd = false},
  };
}

// One update of the table's host, and what the daemon then receives.
struct Outcome {
  UpdateResult result;
  std::vector<std::string> words;  // dockerd's arguments
  Map json;                        // the file --config-file names
  std::string json_path;           // that file on the test's host
};

Outcome Update(const Case& c, const TempDir& dir) {
  auto cfg = LoadConfig(dir, c.extra);
  auto unit = std::make_shared<FakeUnit>();
  unit->exec.argv = c.argv;
  if (!c.argv.empty()) unit->exec.path = c.argv[0];
  unit->env = c.env;
  unit->env_error = c.bus_error;
  for (const auto& [path, content] : c.files) dir.Write(path, content);
  Collectors collectors;
  DaemonConfigController ctl{exe::Context(exe::ProcessRunner()),
                             TestHost(dir, cfg, unit, &collectors.m, c.systemd)};
  const auto before = Snapshot(dir);
  Outcome o;
  o.result = ctl.UpdateConfigs("systemd", c.storage, false);
  if (o.result.err) {
    EXPECT_EQ(Snapshot(dir), before) << "a refused update wrote a file";
    EXPECT_FALSE(o.result.changed);
    return o;
  }
  if (c.systemd) {
    EXPECT_EQ(unit->env_reads, 1);
    std::vector<std::string> exec = c.argv;
    const std::string dropin = dir.Read(std::string(kDropInPath));
    if (size_t at = dropin.find("\nExecStart=\nExecStart="); at != std::string::npos) {
      std::string line = dropin.substr(at + 22);
      exec = ParseExecStart(line.substr(0, line.find('\n')));
    }
    utils::EnvMap env = c.env;
    auto [name, value] = ParseSwitchFile(dir.Read(std::string(kSwitchFilePath)));
    env[name] = value;
    for (size_t i = 1; i < exec.size(); ++i) {
      if (exec[i].size() > 1 && exec[i][0] == '$') {
        for (const auto& w : SplitBlanks(env[exec[i].substr(1)])) o.words.push_back(w);
      } else {
        o.words.push_back(exec[i]);
      }
    }
  } else {
    EXPECT_EQ(unit->env_reads, 0) << "the unit was asked for on a host without systemd";
    std::string script;
    for (const char* f : {"/etc/default/docker", "/etc/default/docker-storage",
                          "/etc/sysconfig/docker", "/etc/sysconfig/docker-storage"}) {
      if (fs::exists(dir.path() + f))
        script += ". " + utils::QuoteArgumentForShell(dir.path() + f) + " && ";
    }
    if (!script.empty()) {
      int status = -1;
      const std::string out =
          Shell("env -i bash -c " + utils::QuoteArgumentForShell(
                                        script + "printf '%s\\n' $OPTIONS $DOCKER_STORAGE_OPTIONS"),
                &status);
      EXPECT_EQ(status, 0) << out;
      o.words = SplitBlanks(out);
    } else {
      o.words = {"--config-file=" + std::string(kDaemonJSONPath)};  // the JSON file alone
    }
  }
  const CommandLine cl = ReadCommandLine(o.words);
  EXPECT_EQ(cl.config_file, kDaemonJSONPath);
  o.json_path = dir.path() + cl.config_file;
  auto parsed = lib::json::Parse(dir.Read(cl.config_file));
  EXPECT_TRUE(parsed && parsed->IsMap()) << dir.Read(cl.config_file);
  if (parsed && parsed->IsMap()) o.json = parsed->AsMap();
  return o;
}

TEST(DaemonDecision, NoSettingGivenBothWaysAndNoOptionOfAnotherDriver) {
  for (const Case& c : Table()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Outcome o = Update(c, dir);
    // Each case on its own: one that fails does not hide the others.
    if (!c.want_error.empty()) {
      EXPECT_TRUE(o.result.err) << "the update succeeded";
      EXPECT_NE(o.result.err.Text().find(c.want_error), std::string::npos) << o.result.err.Text();
      continue;
    }
    if (o.result.err) {
      ADD_FAILURE() << o.result.err.Text();
      continue;
    }
    const CommandLine cl = ReadCommandLine(o.words);
    std::string driver;
    std::vector<std::string> storage_opts;
    for (const auto& [name, value] : cl.switches) {
      const std::string key = SwitchKeys().at(name);
      if (!key.empty()) {
        EXPECT_EQ(o.json.count(key), 0u)
            << "--" << name << " on the command line and \"" << key << "\" in the file";
      }
      if (key == "storage-driver") driver = value;  // the last one counts
      if (key == "storage-opts") storage_opts.push_back(value);
    }
    if (auto it = o.json.find("storage-driver"); it != o.json.end()) driver = it->second.AsString();
    if (auto it = o.json.find("storage-opts"); it != o.json.end()) {
      for (const auto& v : it->second.AsList()) storage_opts.push_back(v.AsString());
    }
    const std::string prefix = driver == "devicemapper" ? "dm." : driver + ".";
    for (const auto& opt : storage_opts) {
      EXPECT_EQ(opt.rfind(prefix, 0), 0u) << "storage option " << opt << " with driver " << driver;
    }
    std::string all;
    for (const auto& w : o.words) all += w + " ";
    if (c.name.find("devicemapper options") != std::string::npos ||
        c.name.find("replaced by overlay2") != std::string::npos) {
      EXPECT_EQ(driver, "overlay2");
      EXPECT_EQ(all.find("dm."), std::string::npos) << all;
    }
    if (c.name.find("keeps its own") != std::string::npos) {
      EXPECT_EQ(driver, "devicemapper");
      EXPECT_NE(all.find("dm.basesize=20G"), std::string::npos) << all;
    }
  }
}

// dockerd itself, when a version that can only check its configuration is installed.
TEST(DaemonDecision, DockerdValidatesWhatWasWritten) {
  int status = -1;
  const std::string help = Shell("dockerd --help 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "no dockerd on PATH";
  if (help.find("--validate") == std::string::npos)
    GTEST_SKIP() << "the installed dockerd has no --validate (it came with dockerd 23.0)";
  for (const Case& c : Table()) {
    if (!c.want_error.empty()) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    Outcome o = Update(c, dir);
    if (o.result.err) {
      ADD_FAILURE() << o.result.err.Text();
      continue;
    }
    std::string cmd = "dockerd --validate";
    for (const auto& w : o.words) {
      const std::string arg =
          w.rfind("--config-file=", 0) == 0 ? "--config-file=" + o.json_path : w;
      cmd += " " + utils::QuoteArgumentForShell(arg);
    }
    const std::string out = Shell(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
  }
}

}  // namespace
}  // namespace tolvo::docker
