/*
 * Tests the systemd helpers in three layers: text functions for exec lines, environment loading
 * through real shells, and unit properties read over a real D-Bus connection. For the last, a
 * private bus daemon and a thread owning the systemd name answer from prepared unit records, and
 * the helpers' shared connection is pointed at that bus before each test and reset after it. The
 * layers meet near the end, where properties and files are merged into one environment that then
 * expands a start command. Tests that need a program which is not installed are skipped.
 */
#include "core/pkg/utils/systemd_units.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/pkg/exe/exe.h"
#include "lib/fs/tempdir.h"
#include "lib/lazylib/sdbus.h"
#include "testing/wait/wait.h"

// Handed to posix_spawn, so that the bus daemon inherits the environment of the test.
extern char** environ;

namespace tolvo::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using lib::fs::TempDir;

// ---- exec lines ----

TEST(ExecLines, ParseSystemDExecString) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Quoted and bare pieces that touch join into one word. A backslash takes the next character as
  // it is, so x\ny gives xny and not a line break. A backslash at the very end is dropped and
  // makes no word by itself, while an empty pair of quotes does make an empty one. An unclosed
  // quote runs to the end of the text.
  for (const Case& c : std::vector<Case>{
           {"a\"b c\"d", {"ab cd"}},
           {"''", {""}},
           {"a\\ b", {"a b"}},
           {"  one\ttwo  three ", {"one", "two", "three"}},
           {"-a 'b c'", {"-a", "b c"}},
           {"'it\\'s' \"say \\\"hi\\\"\"", {"it's", "say \"hi\""}},
           {"\"a'b\" 'c\"d'", {"a'b", "c\"d"}},
           {"x\\ny", {"xny"}},
           {"trailing\\", {"trailing"}},
           {"\\", {}},
           {"'unclosed quote", {"unclosed quote"}},
           {"\"\"x ''", {"x", ""}},
           {"", {}},
       }) {
    EXPECT_EQ(ParseSystemDExecString(c.text), c.want) << c.text;
  }
}

// An argument that is just $NAME is split into words, so $OPTS becomes the two arguments "-a" and
// "b c", and an unset or empty one vanishes. The ${NAME} form is replaced in place and stays one
// argument, quotes included. A bare $Y inside a longer argument is left alone.
TEST(ExecLines, InterpretAndSubstitute) {
  EnvMap env = {{"OPTS", "-a 'b c'"}, {"Y", "1"}, {"E", ""}};
  EXPECT_THAT(InterpretSystemDExecSlice({"dockerd", "$OPTS", "--x=${Y}", "--z=$Y"}, env),
              ElementsAre("dockerd", "-a", "b c", "--x=1", "--z=$Y"));
  EXPECT_THAT(InterpretSystemDExecSlice({"dockerd", "$UNSET", "$E", "${OPTS}"}, env),
              ElementsAre("dockerd", "-a 'b c'"));

  struct Case {
    std::string arg, want;
  };
  // An unset name becomes empty text, but a reference that is malformed (a name starting with a
  // digit, a missing brace) or preceded by another dollar sign stays as written. The bytes before
  // a reference must survive even when they are not valid UTF-8, as with the lone \xff.
  for (const Case& c : std::vector<Case>{{"${Y}${Y}", "11"},
                                         {"a${Y}b${Y}c", "a1b1c"},
                                         {"$${Y}", "$${Y}"},
                                         {"${Y}$${Y}", "1$${Y}"},
                                         {"x${NOPE}y", "xy"},
                                         {"${1x}", "${1x}"},
                                         {"${Y", "${Y"},
                                         // Multi-byte characters right before the reference.
                                         {"\xc3\xa9${Y}",
                                          "\xc3\xa9"
                                          "1"},
                                         {"\xe2\x82\xac${Y}x\xf0\x9f\x98\x80${Y}",
                                          "\xe2\x82\xac"
                                          "1x\xf0\x9f\x98\x80"
                                          "1"},
                                         {"\xc3\xa9$${Y}", "\xc3\xa9$${Y}"},
                                         {"\xff${Y}",
                                          "\xff"
                                          "1"},
                                         {"", ""}}) {
    EXPECT_EQ(SubstituteEnvVarsInSystemDExecArg(c.arg, env), c.want) << c.arg;
  }
}

// A name used twice is listed once, at its first place: A occurs in both arguments here, yet the
// order is A, B.
TEST(ExecLines, CollectEnvVars) {
  auto got = CollectSystemDExecEnvVars({"$A", "x${B}y$A"});
  EXPECT_THAT(got.ordered, ElementsAre("A", "B"));
  EXPECT_THAT(got.names, UnorderedElementsAre("A", "B"));
  // A reference right after another one is not seen (the character before it was consumed),
  // nor one after a "$".
  EXPECT_THAT(CollectSystemDExecEnvVars({"$A$B", "$$C", "${D}x$E ${F}"}).ordered,
              ElementsAre("A", "D", "E", "F"));
}

// The last parameter becomes the "-" prefix. The "@" prefix appears when the first argument
// differs from the path, or when there are no arguments; if the two are equal, the path is written
// only once. Percent signs are doubled because systemd would expand them as specifiers, and
// control bytes are written as escapes.
TEST(ExecLines, Generate) {
  EXPECT_EQ(GenerateSystemDServiceExecStart("/usr/bin/dockerd", {"dockerd", "-H"}, true),
            "ExecStart=-@\"/usr/bin/dockerd\" \"dockerd\" \"-H\"");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/usr/bin/dockerd", {"/usr/bin/dockerd", "-H", "fd://"},
                                            false),
            "ExecStart=\"/usr/bin/dockerd\" \"-H\" \"fd://\"");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/bin/x", {}, false), "ExecStart=@\"/bin/x\"");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/bin/x", {"/bin/x", "tag=%z", "100%"}, false),
            "ExecStart=\"/bin/x\" \"tag=%%z\" \"100%%\"");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/bin/x", {"/bin/x", "a\"b", "\n\x01"}, false),
            "ExecStart=\"/bin/x\" \"a\\\"b\" \"\\n\\x01\"");
}

// The service manager itself accepts the generated lines without a warning.
TEST(ExecLines, GeneratedLinesPassSystemdAnalyzeVerify) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  // The first word differs from the path and the flag below is true, so the verified line carries
  // both prefixes. The other words cover quotes, non-ASCII bytes, a dollar sign, specifiers, a
  // backslash, a tab and a semicolon.
  const std::vector<std::string> argv = {"true",        "-H",        "a b",       "x=\"q\"",
                                         "\xc3\xa9",    "$OPTS",     "tag=%z",    "%n%h",
                                         "back\\slash", "tab\there", "semi;colon"};
  std::string unit = "[Unit]\nDescription=generated\n[Service]\n" +
                     GenerateSystemDServiceExecStart("/usr/bin/true", argv, true) + "\n";
  const std::string path = dir.Write("generated.service", unit);
  exe::Cmd cmd;
  cmd.Args = {"systemd-analyze", "verify", path};
  exe::Output out = exe::NewContext().Execute(cmd);
  EXPECT_FALSE(out.Err) << out.Err.Text() << "\n" << out.Stderr << "\n" << unit;
  // Checked apart from the result of the command, so that a mere warning fails the test too.
  EXPECT_EQ(out.Stderr, "") << unit;
}

// ---- environment loading ----

// Runs everything through the real runner, with "sh" replaced by another shell.
class ShellRunner : public exe::Runner {
 public:
  explicit ShellRunner(std::string shell) : shell_(std::move(shell)) {}
  // Works on a copy, because the command comes in as const, and records the arguments before the
  // swap. Tests therefore see the "sh" that the loader asked for, while env -i sh -c actually runs
  // as, say, env -i /bin/dash -c. The size check guards the access to index 2.
  exe::Output Run(const exe::ICmd& cmd, std::optional<exe::Duration> limit) override {
    exe::Cmd c = *cmd.cmd();
    ran_.push_back(c.Args);
    if (c.Args.size() > 2 && c.Args[2] == "sh") c.Args[2] = shell_;
    return exe::ProcessRunner()->Run(c, limit);
  }
  // Arguments of each command in the order they were run, as the loader passed them.
  std::vector<std::vector<std::string>> ran_;

 private:
  std::string shell_;
};

// The parameter is the path of the shell to run. A skip in SetUp keeps the test body from running,
// so the bodies can rely on runner_ and ctx_ being set.
class EnvLoadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::access(GetParam().c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    runner_ = std::make_shared<ShellRunner>(GetParam());
    ctx_ = exe::Context(runner_);
  }
  // Kept next to the context so that a test can read the recorded commands after the load.
  std::shared_ptr<ShellRunner> runner_;
  exe::Context ctx_;
  TempDir dir_;
};

// Drops variables that shells set on their own, which differ from shell to shell; erasing an
// absent name does nothing. PWD is deliberately not in the lists passed by the callers, so their
// exact matches also require the loader to leave it out. The map is taken by value, so the
// caller's copy stays whole.
std::map<std::string, std::string> Without(EnvMap vars,
                                           std::initializer_list<const char*> shell_own) {
  for (const char* k : shell_own) vars.erase(k);
  return vars;
}

TEST_P(EnvLoadTest, FileVariablesUnderTheShell) {
  // The file name holds a quote and spaces, so the path works only if it is quoted in the script.
  // The two echo lines check that output of the file does not end up among the variables, and
  // MULTI that a value may contain a line break. Plain assignments count as well as exported ones.
  const std::string path =
      dir_.Write("it's an env",
                 "Q=3\nR=4\necho noise\necho errors >&2\nMULTI='line one\nline two'\n"
                 "EMPTY=\nexport EXPORTED=yes\nunexported_later=1\n");
  auto vars = LoadEnvVarsFromShellFile(ctx_, path);
  ASSERT_TRUE(vars) << vars.error().Text();
  EXPECT_THAT(Without(*vars, {"SHLVL", "_", "OLDPWD"}),
              UnorderedElementsAre(Pair("Q", "3"), Pair("R", "4"),
                                   Pair("MULTI", "line one\nline two"), Pair("EMPTY", ""),
                                   Pair("EXPORTED", "yes"), Pair("unexported_later", "1")));
  ASSERT_EQ(runner_->ran_.size(), 1u);
  // The env -i keeps the variables of the test process out of the result. The shell is still "sh"
  // here because the runner records before it swaps.
  EXPECT_THAT(runner_->ran_[0], ElementsAre("env", "-i", "sh", "-c", EnvVarsShellFileScript(path)));
}

// A file that cannot be read or parsed counts as empty instead of failing the load. For the broken
// file, the test leaves open whether A, assigned before the syntax error, is reported.
TEST_P(EnvLoadTest, MissingOrBrokenFileGivesNoVariablesAndNoError) {
  auto missing = LoadEnvVarsFromShellFile(ctx_, dir_.path() + "/missing");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_THAT(Without(*missing, {"SHLVL", "_", "OLDPWD"}), IsEmpty());
  auto broken = LoadEnvVarsFromShellFile(ctx_, dir_.Write("broken", "A=1\nif then fi (\n"));
  ASSERT_TRUE(broken) << broken.error().Text();
  EXPECT_EQ(broken->count("PWD"), 0u);
}

TEST_P(EnvLoadTest, Snippet) {
  // B needs A from the line before, giving 11, and C gets a real line break from printf, so the
  // snippet is truly run and not just split at the equals signs.
  auto vars = LoadEnvVarsFromShellScript(
      ctx_, "A=1\nB=$A$A; echo out; echo err >&2\nC=\"$(printf 'x\\ny')\"");
  ASSERT_TRUE(vars) << vars.error().Text();
  EXPECT_THAT(Without(*vars, {"SHLVL", "_", "OLDPWD"}),
              UnorderedElementsAre(Pair("A", "1"), Pair("B", "11"), Pair("C", "x\ny")));
  // A snippet without a command (an empty file, or comments only) sets nothing and is no error.
  for (const char* none : {"", "# only a comment\n\n"}) {
    auto empty = LoadEnvVarsFromShellScript(ctx_, none);
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_THAT(Without(*empty, {"SHLVL", "_", "OLDPWD"}), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, EnvLoadTest, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& param_info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the path itself cannot be used.
                           return param_info.param == "/bin/dash" ? "Dash" : "Bash";
                         });

TEST(EnvLoad, TheSystemShellIsWhatRuns) {
  // Whatever /bin/sh is on this host (dash on Debian), the loader gets the variables.
  TempDir dir;
  auto vars = LoadEnvVarsFromShellFile(exe::NewContext(), dir.Write("env", "P=1\n"));
  ASSERT_TRUE(vars) << vars.error().Text();
  EXPECT_EQ(vars->at("P"), "1");
}

// The split is at the first equals sign, so " X =a=b" gives X and a=b. Only the name is trimmed;
// blanks in the value stay. Without an equals sign the whole text is the name and the value is
// empty, and an empty name is returned rather than refused.
TEST(EnvLoad, ParseEnvVar) {
  EXPECT_EQ(ParseEnvVar(" X =a=b"), (std::pair<std::string, std::string>{"X", "a=b"}));
  EXPECT_EQ(ParseEnvVar("  NAME  "), (std::pair<std::string, std::string>{"NAME", ""}));
  EXPECT_EQ(ParseEnvVar("=v"), (std::pair<std::string, std::string>{"", "v"}));
  EXPECT_EQ(ParseEnvVar("K= v "), (std::pair<std::string, std::string>{"K", " v "}));
}

// ---- unit properties over a real D-Bus connection ----

// What the fake service manager reports for one unit.
struct FakeUnit {
  std::string object;  // escaped unit name, e.g. "docker_2eservice"
  // ExecStart as records (path, argv, ignore); `exec_as_text` sends a plain string instead.
  std::vector<std::tuple<std::string, std::vector<std::string>, bool>> exec_start;
  // Selects both the vtable with other types and the matching branch in GetProperty. The two must
  // agree, because sd-bus expects the getter to append exactly the type that the vtable declares.
  bool wrong_shapes = false;
  std::vector<std::string> environment;
  // Path and ignore flag, in the order of the (sb) records on the bus.
  std::vector<std::pair<std::string, bool>> environment_files;
};

// One getter serves all three properties and tells them apart by name. The userdata is the
// FakeUnit registered with the object, unshifted because the vtables give offset 0. A negative
// return makes sd-bus answer with an error, so each append passes its failure on, and each
// container opened must be closed before success is returned.
int GetProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*iface*/, const char* property,
                sd_bus_message* reply, void* userdata, sd_bus_error* /*err*/) {
  const FakeUnit& u = *static_cast<const FakeUnit*>(userdata);
  const std::string prop = property;
  int r = 0;
  if (u.wrong_shapes) {
    if (prop == "ExecStart") return sd_bus_message_append(reply, "s", "/usr/bin/dockerd -H fd://");
    if (prop == "Environment") return sd_bus_message_append(reply, "s", "P=1");
    return sd_bus_message_append(reply, "a(sb)", 1, "", 0);  // an empty path is skipped
  }
  if (prop == "ExecStart") {
    // The element type of an array is written with the parentheses of the struct, while opening
    // the struct itself, below, takes only its contents.
    if ((r = sd_bus_message_open_container(reply, 'a', "(sasbttttuii)")) < 0) return r;
    for (const auto& [path, argv, ignore] : u.exec_start) {
      if ((r = sd_bus_message_open_container(reply, 'r', "sasbttttuii")) < 0) return r;
      if ((r = sd_bus_message_append(reply, "s", path.c_str())) < 0) return r;
      if ((r = sd_bus_message_open_container(reply, 'a', "s")) < 0) return r;
      for (const auto& a : argv)
        if ((r = sd_bus_message_append(reply, "s", a.c_str())) < 0) return r;
      if ((r = sd_bus_message_close_container(reply)) < 0) return r;
      // The arguments are variadic, so each must have the exact width of its type letter: 64 bits
      // for t, and an int for the boolean b. The values are distinct so that a test can tell which
      // field it read.
      if ((r = sd_bus_message_append(reply, "bttttuii", ignore ? 1 : 0, uint64_t{1}, uint64_t{2},
                                     uint64_t{3}, uint64_t{4}, 1234u, 1, 0)) < 0)
        return r;
      if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    }
    return sd_bus_message_close_container(reply);
  }
  if (prop == "Environment") {
    if ((r = sd_bus_message_open_container(reply, 'a', "s")) < 0) return r;
    for (const auto& e : u.environment)
      if ((r = sd_bus_message_append(reply, "s", e.c_str())) < 0) return r;
    return sd_bus_message_close_container(reply);
  }
  // Only EnvironmentFiles is left at this point. Appending with the full "(sb)" signature opens
  // and closes each struct by itself, unlike the step-by-step records above.
  if ((r = sd_bus_message_open_container(reply, 'a', "(sb)")) < 0) return r;
  for (const auto& [p, ignore] : u.environment_files)
    if ((r = sd_bus_message_append(reply, "(sb)", p.c_str(), ignore ? 1 : 0)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", GetProperty, 0, 0),
    SD_BUS_PROPERTY("Environment", "as", GetProperty, 0, 0),
    SD_BUS_PROPERTY("EnvironmentFiles", "a(sb)", GetProperty, 0, 0),
    SD_BUS_VTABLE_END,
};
// The same properties with other types, for units that report unexpected shapes.
const sd_bus_vtable kWrongVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecStart", "s", GetProperty, 0, 0),
    SD_BUS_PROPERTY("Environment", "s", GetProperty, 0, 0),
    SD_BUS_PROPERTY("EnvironmentFiles", "a(sb)", GetProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

// A private bus daemon and a service that owns org.freedesktop.systemd1 on it, serving the units
// it is given. Both stop with the object.
class FakeSystemd {
 public:
  // The bus keeps pointers into units_ once Start has run, so the vector must not change after
  // that.
  explicit FakeSystemd(std::vector<FakeUnit> units) : units_(std::move(units)) {}
  ~FakeSystemd() { Stop(); }

  // Empty on success, else why the bus could not be set up.
  std::string Start() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed";
    address_ = "unix:path=" + dir_.path() + "/bus";
    std::string addr_arg = "--address=" + address_;
    // With --nofork the daemon stays the direct child, so daemon_ is the process that Stop has to
    // signal and reap.
    const char* argv[] = {"dbus-daemon", "--session",      "--nofork",
                          "--nopidfile", addr_arg.c_str(), nullptr};
    // The daemon's own complaints (it cannot raise its descriptor limit here) go to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Returns the error number itself instead of setting errno, hence the comparison with zero.
    int spawned = ::posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &actions, nullptr,
                                const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot start dbus-daemon";
    // The daemon listens once its socket exists, and the file appears just before it listens:
    // wait until a connection is taken.
    const std::string sock = dir_.path() + "/bus";
    if (!testwait::WaitUntil([&] { return std::filesystem::exists(sock); })) {
      return "dbus-daemon did not start listening";
    }
    int r = -1;
    // Each attempt uses a fresh connection object, which is released again on failure; only a
    // started one moves to bus_. The last error stays in r for the message after the wait.
    testwait::WaitUntil([&] {
      sd_bus* made = nullptr;
      r = sd_bus_new(&made);
      lib::lazylib::SdBusPtr bus(made);
      if (r >= 0) r = sd_bus_set_address(bus.get(), address_.c_str());
      // Makes sd-bus register with the daemon by the Hello call, without which the daemon would
      // not route messages for this connection.
      if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
      if (r >= 0) r = sd_bus_start(bus.get());
      if (r < 0) return false;
      bus_.reset(bus.release());
      return true;
    });
    if (r < 0) return std::string("cannot connect the fake service: ") + std::strerror(-r);
    // Iterates by reference because &u goes to sd-bus as userdata; the address of a loop copy
    // would dangle.
    for (auto& u : units_) {
      const std::string path = "/org/freedesktop/systemd1/unit/" + u.object;
      r = sd_bus_add_object_vtable(bus_.get(), nullptr, path.c_str(),
                                   "org.freedesktop.systemd1.Service",
                                   u.wrong_shapes ? kWrongVtable : kServiceVtable, &u);
      if (r < 0) return std::string("cannot add the unit object: ") + std::strerror(-r);
    }
    // Claimed after the objects are in place, so a client that finds the name also finds the
    // units.
    r = sd_bus_request_name(bus_.get(), "org.freedesktop.systemd1", 0);
    if (r < 0) return std::string("cannot own org.freedesktop.systemd1: ") + std::strerror(-r);
    // Started last, because a bus connection must not be used by two threads at once. From here on
    // only this thread touches bus_, until Stop has joined it.
    loop_ = std::thread([this] {
      // Serves until stopped; each wait is bounded so the stop flag is seen.
      while (!stop_) {
        int p = sd_bus_process(bus_.get(), nullptr);
        if (p < 0) break;
        // A positive result means something was handled and more may be queued, so waiting has to
        // come after the queue is empty.
        if (p > 0) continue;
        // The limit is in microseconds, so Stop waits about 50 ms at most for an idle loop to
        // notice the flag.
        sd_bus_wait(bus_.get(), 50000);
      }
    });
    return {};
  }

  // The order matters: the thread must have ended before its connection is freed, and the
  // connection is closed while the daemon still runs. Also works after a Start that gave up
  // halfway, and a second call finds no thread to join and no daemon to end.
  void Stop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    bus_.reset();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = 0;
    }
  }

  const std::string& address() const { return address_; }

 private:
  std::vector<FakeUnit> units_;
  TempDir dir_;
  std::string address_;
  pid_t daemon_ = 0;
  lib::lazylib::SdBusFlushingPtr bus_;
  std::thread loop_;
  // Set by the thread that calls Stop and read by the loop, hence atomic. It is not cleared again,
  // so an object serves for one Start only.
  std::atomic<bool> stop_{false};
};

class UnitPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_file_ = dir_.Write("docker env", "Q=3\nR=4\n");
    skipped_file_ = dir_.Write("skipped", "S=5\n");
    // The second ExecStart record shows which one the helper picks. Q is also set in the
    // environment file, with another value, to show which source wins. The last two entries test a
    // padded name and an empty one.
    FakeUnit docker{"docker_2eservice",
                    {{"/usr/bin/dockerd", {"/usr/bin/dockerd", "-H", "fd://", "$OPTS"}, true},
                     {"/bin/second", {"second"}, false}},
                    false,
                    {"P=1", "Q=2", " X =a=b", "=nameless"},
                    {{env_file_, false}, {skipped_file_, true}}};
    FakeUnit empty{"empty_2eservice", {}, false, {}, {}};
    FakeUnit wrong{"wrong_2eservice", {}, true, {}, {}};
    // In an object path "-" is escaped as _2d and "." as _2e.
    FakeUnit dashed{
        "tolvo_2dkubelet_2eservice", {{"/usr/bin/kubelet", {"kubelet"}, false}}, false, {}, {}};
    fake_ = std::make_unique<FakeSystemd>(std::vector<FakeUnit>{docker, empty, wrong, dashed});
    std::string why = fake_->Start();
    if (!why.empty()) GTEST_SKIP() << why;
    // The helpers under test take no address, so their shared connection has to be redirected
    // before the first call.
    ResetSystemBusConnection(fake_->address());
  }
  // Runs after a skipped SetUp too, where destroying fake_ ends a daemon that may already have
  // been started. The shared connection is reset first, while the bus behind it still exists.
  void TearDown() override {
    ResetSystemBusConnection();
    fake_.reset();
  }
  TempDir dir_;
  std::string env_file_, skipped_file_;
  std::unique_ptr<FakeSystemd> fake_;
};

TEST_F(UnitPropertiesTest, ExecStartEnvironmentAndFiles) {
  auto exec = GetSystemDServiceExecStart("docker");
  ASSERT_TRUE(exec) << exec.error().Text();
  // Of the two records the first is returned. Its arguments come back unexpanded, with $OPTS as it
  // stands.
  EXPECT_EQ(exec->path, "/usr/bin/dockerd");
  EXPECT_THAT(exec->argv, ElementsAre("/usr/bin/dockerd", "-H", "fd://", "$OPTS"));
  EXPECT_TRUE(exec->ignore_failure);

  auto env = GetSystemDServiceEnvironment("docker");
  ASSERT_TRUE(env) << env.error().Text();
  // Entries are passed on as they are; trimming and dropping happen only when they are merged into
  // a map.
  EXPECT_THAT(*env, ElementsAre("P=1", "Q=2", " X =a=b", "=nameless"));

  auto files = GetSystemDServiceEnvironmentFile("docker");
  ASSERT_TRUE(files) << files.error().Text();
  // The path is listed whether or not its ignore flag is set.
  EXPECT_THAT(*files, ElementsAre(env_file_, skipped_file_));

  // The raw value as the bus delivers it: a list of records.
  auto raw = GetSystemDServiceProperty("docker", "ExecStart");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 2u);
  // Path, argument list and flag take indexes 0 to 2 and the four 64-bit values 3 to 6, so index 6
  // holds 4 and index 7 holds 1234.
  EXPECT_EQ(raw->AsList()[0].AsList().size(), 10u);
  EXPECT_EQ(raw->AsList()[0].AsList()[6].AsInt(), 4);
  EXPECT_EQ(raw->AsList()[0].AsList()[7].AsInt(), 1234);

  // A unit name that needs escaping in the object path.
  auto kubelet = GetSystemDServiceExecStart("tolvo-kubelet");
  ASSERT_TRUE(kubelet) << kubelet.error().Text();
  EXPECT_EQ(kubelet->path, "/usr/bin/kubelet");
}

// The unit "wrong" answers with a string where a list is due, and its one environment file has an
// empty path. Both units must look the same to a caller: success with nothing in it.
TEST_F(UnitPropertiesTest, EmptyAndUnexpectedShapesAreNotErrors) {
  for (const char* unit : {"empty", "wrong"}) {
    auto exec = GetSystemDServiceExecStart(unit);
    ASSERT_TRUE(exec) << unit << ": " << exec.error().Text();
    EXPECT_EQ(exec->path, "") << unit;
    EXPECT_THAT(exec->argv, IsEmpty()) << unit;
    auto env = GetSystemDServiceEnvironment(unit);
    ASSERT_TRUE(env) << unit;
    EXPECT_THAT(*env, IsEmpty()) << unit;
    auto files = GetSystemDServiceEnvironmentFile(unit);
    ASSERT_TRUE(files) << unit;
    EXPECT_THAT(*files, IsEmpty()) << unit;
  }
}

TEST_F(UnitPropertiesTest, UnknownUnitAndMissingBusAreErrors) {
  EXPECT_FALSE(GetSystemDServiceExecStart("nosuchunit"));
  EXPECT_FALSE(GetSystemDServiceEnvironment("nosuchunit"));
  // Nothing listens at this path in the scratch directory, so connecting fails, and the error must
  // carry some text.
  ResetSystemBusConnection("unix:path=" + dir_.path() + "/no-bus-here");
  auto exec = GetSystemDServiceExecStart("docker");
  ASSERT_FALSE(exec);
  EXPECT_FALSE(exec.error().Text().empty());
  // Once the bus is back, the next call connects again.
  ResetSystemBusConnection(fake_->address());
  EXPECT_TRUE(GetSystemDServiceExecStart("docker"));
}

TEST_F(UnitPropertiesTest, ServiceEnvironmentMergesFilesNotSkipped) {
  LoadedEnvVars got = LoadSystemDServiceEnvVars(exe::NewContext(), "docker", {skipped_file_});
  ASSERT_FALSE(got.error) << got.error.Text();
  got.vars.erase("SHLVL");
  got.vars.erase("_");
  got.vars.erase("OLDPWD");
  // Q is 3 because the file overrides the unit's own Q=2. S is absent because its file was
  // skipped, and the entry with the empty name is dropped.
  EXPECT_THAT(got.vars, UnorderedElementsAre(Pair("P", "1"), Pair("Q", "3"), Pair("R", "4"),
                                             Pair("X", "a=b")));

  LoadedEnvVars without_files =
      LoadSystemDServiceEnvVars(exe::NewContext(), "docker", {env_file_, skipped_file_});
  // With both files skipped Q falls back to 2. No shell variables are erased first, so the exact
  // match also shows that none got in.
  EXPECT_THAT(without_files.vars,
              UnorderedElementsAre(Pair("P", "1"), Pair("Q", "2"), Pair("X", "a=b")));

  // Used with the exec line: the environment expands the start command.
  auto exec = GetSystemDServiceExecStart("docker");
  ASSERT_TRUE(exec);
  got.vars["OPTS"] = "--log-level warn";
  // $OPTS is a whole argument of its own, so its value is split into two.
  EXPECT_THAT(InterpretSystemDExecSlice(exec->argv, got.vars),
              ElementsAre("/usr/bin/dockerd", "-H", "fd://", "--log-level", "warn"));
}

TEST_F(UnitPropertiesTest, SharedConnectionFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Assertions are left to the main thread; a failed call in a worker only shows as a count below
  // 4 times 10.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (GetSystemDServiceEnvironment("docker")) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace tolvo::utils
