// The one-shot command actions run in-process over a temporary configuration directory, with
// the controllers and the end of the process recorded instead of run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/agent_hash.h"
#include "core/pkg/config/config.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/setup/provider.h"
#include "core/pkg/utils/digest.h"
#include "lib/digest/sha256.h"
#include "lib/fs/tempdir.h"

namespace tolvo::cmd {
namespace {

namespace fs = std::filesystem;

// Parent directories come first because an output stream does not create them and would fail
// silently. An existing file is truncated, so a second call replaces its text, and the temporary
// stream closes at the end of the statement, so the text can be read back at once.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Replaces the process-wide service table with recorders, so a test runs an action through
// RunAction and then reads what it reached: the controllers, the log files, the exit status and
// the setup digest. GoogleTest builds a new fixture for each test, so the recorders start empty
// there, but loops inside one test have to clear them.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "etc");
    config::SetDefaultConfigSearchDir((dir_ / "etc").string());
    // The copy has to be taken before the reference below starts to overwrite the table, as
    // TearDown puts it back.
    saved_ = Services();
    ActionServices& s = Services();
    s.fixed_log_dir = (dir_ / "fixedlog").string();
    // The running executable is bin/tolvo (the process link points at it).
    fs::create_directories(dir_ / "bin");
    // The link dangles until a test writes bin/tolvo; creating a symbolic link does not need its
    // target to exist.
    fs::create_symlink(dir_ / "bin" / "tolvo", dir_ / "self-exe");
    s.running_executable_link = (dir_ / "self-exe").string();
    s.add_log_output = [this](const std::string& p) {
      log_files_.push_back(p);
      return Error();
    };
    // Unlike a real exit this returns to the action, so whatever follows the call still runs, and
    // the checks on called_ notice a controller reached after it. Only the last status is kept.
    s.exit = [this](int status) { exit_ = status; };
    auto record = [this](const std::string& what) { called_.push_back(what); };
    // The digest is kept apart from the call name, so tests can compare it without knowing it when
    // they check called_.
    s.setup = [this, record](const std::string& hash) {
      record("setup");
      setup_hash_ = hash;
    };
    s.seeder_setup = [record] { record("seeder setup"); };
    s.uninstall = [record] { record("uninstall"); };
    s.seeder_uninstall = [record] { record("seeder uninstall"); };
    s.deactivate = [record] { record("deactivate"); };
    // The error is read through the fixture when the operation runs, not when the recorder is
    // installed, so a test may set etcd_error_ at any time after SetUp.
    s.etcd_backup = [this, record](const std::string& f) {
      record("etcd backup " + f);
      return etcd_error_;
    };
    s.etcd_restore = [this, record](const std::string& f) {
      record("etcd restore " + f);
      return etcd_error_;
    };
    // Arguments are joined with single spaces: {"member", "list"} is recorded as "etcd ctl member
    // list".
    s.etcd_ctl = [this, record](const std::vector<std::string>& a) {
      std::string all = "etcd ctl";
      for (const auto& x : a) all += " " + x;
      record(all);
      return etcd_error_;
    };
    s.cloud_initializer = nullptr;  // the etcd initialisers are looked at separately
  }
  // The service table and the search directory outlive the fixture, while the recorders hold a
  // pointer to it. Without the restore, a later user of the table would call into a destroyed
  // object.
  void TearDown() override {
    Services() = saved_;
    config::SetDefaultConfigSearchDir(std::string(config::kDefaultConfigDir));
  }

  void WriteConfig(const std::string& text) { WriteFile(dir_ / "etc" / "daemon.yaml", text); }

  struct Run {
    std::string log;
  };
  // Runs one action and returns what it wrote to standard error. The returned error is expected to
  // be empty even for failing commands, since they report through the log and the exit service. An
  // empty argv0 stands for the full path of bin/tolvo in the temporary directory.
  Run RunAction(const Action& action, const FlagSet& flags, std::vector<std::string> args = {},
                std::string argv0 = {}) {
    Invocation inv;
    inv.flags = flags;
    inv.args = std::move(args);
    inv.argv0 = argv0.empty() ? (dir_ / "bin" / "tolvo").string() : argv0;
    std::ostringstream out;
    inv.out = &out;
    ::testing::internal::CaptureStderr();
    Error err = action(inv);
    Run r;
    r.log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  // The --file flag as it looks after parsing. An empty name means it was not given: the value
  // equals the default and changed is false.
  static FlagSet WithFile(const std::string& file) {
    FlagSet f;
    Flag flag;
    flag.name = "file";
    flag.shorthand = "f";
    flag.kind = FlagKind::kString;
    flag.value = lib::value::Value(file);
    flag.default_value = lib::value::Value("");
    flag.changed = !file.empty();
    f.Add(flag);
    return f;
  }

  lib::fs::TempDir tmp_{"cmdactions"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_{tmp_.path()};
  ActionServices saved_;
  std::vector<std::string> log_files_;
  std::vector<std::string> called_;
  // Empty as long as no action has asked to end the process, which differs from a recorded status
  // 0.
  std::optional<int> exit_;
  std::string setup_hash_;
  Error etcd_error_;  // what the etcd operations report
};

// Without a configuration file every command follows its own load-failure policy.
TEST_F(ActionsTest, LoadFailurePolicyPerCommand) {
  const struct {
    const char* name;
    Action action;
    FlagSet flags;
    // Empty where the command carries on after the failed load; 1 where it gives up, and then no
    // controller may be reached.
    std::optional<int> exit;
    const char* log;     // the logged line
    const char* called;  // the controller reached, or ""
    // A bare name, looked for under the fixed log directory, or "" if the command adds no log
    // file.
    const char* log_file;
  } cases[] = {
      {"seeder setup",
       SeederSetupCmdRun,
       {},
       1,
       "ERROR: Error loading config: Config File \"seeder\" Not Found",
       "",
       "tolvo-seeder-setup.log"},
      {"seeder uninstall",
       SeederUninstallCmdRun,
       {},
       std::nullopt,
       "ERROR: Error loading config: ",
       "seeder uninstall",
       "tolvo-seeder-uninstall.log"},
      {"setup",
       SetupCmdRun,
       {},
       std::nullopt,
       "INFO: Error loading config: ",
       "setup",
       "tolvo-setup.log"},
      {"uninstall",
       UninstallCmdRun,
       {},
       std::nullopt,
       "ERROR: Error loading config: ",
       "uninstall",
       ""},
      {"deactivate", DeactivateCmdRun, {}, 1, "ERROR: Cannot load config: ", "", ""},
      // A failure of the etcd commands is never reported as success.
      {"etcd backup", EtcdBackupCmdRun, WithFile("/tmp/snap"), 1,
       "ERROR: Error loading config: ", "", ""},
      {"etcd backup no file", EtcdBackupCmdRun, WithFile(""), 1,
       "ERROR: You must supply a filename argument with --file (-f)", "", ""},
      {"etcd ctl", EtcdCtlCmdRun, {}, 1, "ERROR: Error loading config: ", "", ""},
      {"etcd restore", EtcdRestoreCmdRun, WithFile("/tmp/snap"), 1,
       "ERROR: Error loading config: ", "", ""},
      {"etcd restore no file", EtcdRestoreCmdRun, WithFile(""), 1,
       "ERROR: You must supply a filename argument with --file (-f)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture. Without the clearing, the setup case would find {"seeder
    // uninstall", "setup"} in called_ and fail.
    log_files_.clear();
    called_.clear();
    exit_.reset();
    Run r = RunAction(c.action, c.flags);
    EXPECT_EQ(exit_, c.exit);
    EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    if (std::string(c.called).empty()) {
      // The streamed operand is evaluated only when the check fails, so the index is not applied
      // to an empty vector.
      EXPECT_TRUE(called_.empty()) << called_[0];
    } else {
      EXPECT_EQ(called_, std::vector<std::string>{c.called});
    }
    if (std::string(c.log_file).empty()) {
      EXPECT_TRUE(log_files_.empty());
    } else {
      // Only the fixed file: without a loaded configuration the log does not move.
      EXPECT_EQ(log_files_, std::vector<std::string>{(dir_ / "fixedlog" / c.log_file).string()});
    }
  }
}

TEST_F(ActionsTest, LoadedConfigurationReachesTheControllers) {
  const std::string text =
      "cluster: {name: demo}\nnode_group: workers\nsecret_provider: {type: dir}\n"
      "master_addresses: {static: [10.0.0.10]}\ntolvo:\n  fixed:\n    log_dir: " +
      (dir_ / "logs").string() + "\n";
  WriteConfig(text);
  // The seeder commands look for a file named seeder, the others for daemon, so the same text is
  // stored under both names.
  WriteFile(dir_ / "etc" / "seeder.yaml", text);
  const struct {
    const char* name;
    Action action;
    FlagSet flags;
    std::vector<std::string> args;
    const char* called;
    // Compared in order: the fixed file is added before the configuration is loaded, the one in
    // the configured log_dir after it.
    std::vector<std::string> log_files;
  } cases[] = {
      {"seeder setup",
       SeederSetupCmdRun,
       {},
       {},
       "seeder setup",
       {(dir_ / "fixedlog/tolvo-seeder-setup.log").string(),
        (dir_ / "logs/tolvo-seeder-setup.log").string()}},
      {"seeder uninstall",
       SeederUninstallCmdRun,
       {},
       {},
       "seeder uninstall",
       {(dir_ / "fixedlog/tolvo-seeder-uninstall.log").string()}},
      {"setup",
       SetupCmdRun,
       {},
       {},
       "setup",
       {(dir_ / "fixedlog/tolvo-setup.log").string(), (dir_ / "logs/tolvo-setup.log").string()}},
      {"uninstall", UninstallCmdRun, {}, {}, "uninstall", {}},
      {"deactivate", DeactivateCmdRun, {}, {}, "deactivate", {}},
      {"etcd backup",
       EtcdBackupCmdRun,
       WithFile("/tmp/snap.db"),
       {},
       "etcd backup /tmp/snap.db",
       {}},
      {"etcd ctl", EtcdCtlCmdRun, {}, {"member", "list"}, "etcd ctl member list", {}},
      {"etcd restore", EtcdRestoreCmdRun, WithFile("/tmp/r.db"), {}, "etcd restore /tmp/r.db", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_files_.clear();
    called_.clear();
    exit_.reset();
    Run r = RunAction(c.action, c.flags, c.args);
    EXPECT_EQ(exit_, std::nullopt) << r.log;
    EXPECT_EQ(called_, std::vector<std::string>{c.called}) << r.log;
    // Each load-failure line of the test above contains "config", so this one search rules out all
    // of them.
    EXPECT_EQ(r.log.find("config"), std::string::npos) << r.log;
    EXPECT_EQ(log_files_, c.log_files);
  }

  // An etcd operation that fails (it has logged why) ends its command with status 1.
  etcd_error_ = Error::New("Node is not a master");
  for (const auto& c : cases) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "etcd ctl member list" is run again, "uninstall" is skipped.
    if (std::string(c.called).rfind("etcd ", 0) != 0) continue;
    SCOPED_TRACE(std::string(c.name) + " failing");
    called_.clear();
    exit_.reset();
    RunAction(c.action, c.flags, c.args);
    // The operation is still reached exactly once, so the status comes from its error and not from
    // an earlier failure to load.
    EXPECT_EQ(called_, std::vector<std::string>{c.called});
    EXPECT_EQ(exit_, 1);
  }
}

// The etcd commands have to run both initialisers while loading, the cloud one first, so that the
// address one can see what it merged.
TEST_F(ActionsTest, EtcdCommandsPassTheInitializers) {
  WriteConfig(
      "cluster: {name: demo}\nnode_group: workers\nsecret_provider: {type: dir}\n"
      "master_addresses: {static: [10.0.0.10]}\n");
  std::vector<std::string> ran;
  Services().cloud_initializer = [&](config::Config& cfg) {
    ran.push_back("cloud");
    cfg.SetMerge("node_identifier", lib::value::Value("from-cloud"));
    return Error();
  };
  Services().node_address_initializer = [&](config::Config&) {
    ran.push_back("address");
    return Error();
  };
  RunAction(EtcdCtlCmdRun, {}, {"endpoint", "health"});
  EXPECT_EQ(ran, (std::vector<std::string>{"cloud", "address"}));
  EXPECT_EQ(called_, std::vector<std::string>{"etcd ctl endpoint health"});
  // Read from the global configuration: what an initialiser merges has to survive into the
  // configuration the process goes on to use.
  EXPECT_EQ(config::GlobalConfig()->GetString("node_identifier"), "from-cloud");

  // An initialiser that fails counts as a failed load: the backup is not reached, and the log
  // carries both the usual prefix and the initialiser's own reason.
  Services().cloud_initializer = [](config::Config&) { return Error::New("no metadata"); };
  called_.clear();
  Run r = RunAction(EtcdBackupCmdRun, WithFile("/tmp/x"));
  EXPECT_TRUE(called_.empty());
  EXPECT_NE(r.log.find("Error loading config: "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("no metadata"), std::string::npos) << r.log;
}

TEST_F(ActionsTest, SetupPackageUpgradeFlag) {
  WriteConfig("tolvo:\n  setup:\n    packages:\n      upgrade: skip\n");
  // With given true this is --skip-package-upgrade=false: value false, changed true. With given
  // false it is an untouched flag holding its default, true.
  auto flags = [](bool given) {
    FlagSet f;
    Flag flag;
    flag.name = "skip-package-upgrade";
    flag.kind = FlagKind::kBool;
    flag.value = lib::value::Value(!given);
    flag.default_value = lib::value::Value(true);
    flag.changed = given;
    f.Add(flag);
    return f;
  };
  RunAction(SetupCmdRun, flags(true));
  // The file says skip, so "upgrade" can come only from the flag given on the command line.
  EXPECT_EQ(config::GlobalConfig()->GetString("tolvo.setup.packages.upgrade"), "upgrade");
  RunAction(SetupCmdRun, flags(false));
  // The second run loads the file afresh; an override left over from the first would still read
  // "upgrade" here.
  EXPECT_EQ(config::GlobalConfig()->GetString("tolvo.setup.packages.upgrade"), "skip");
  // The setup status gauge.
  EXPECT_NE(
      metrics::Default().Registry().Render().find("tolvo_agent_status{status=\"installing\"} 0\n"),
      std::string::npos);
}

TEST_F(ActionsTest, SetupSavesTheAgentDigest) {
  WriteFile(dir_ / "bin" / "tolvo", "binary content");
  const std::string cfg_text = "cluster:\n  name: digest\n";
  WriteConfig(cfg_text);
  RunAction(SetupCmdRun, {});
  // The order of the parts matters: the content of the executable first, then the text of the
  // configuration file.
  EXPECT_EQ(setup_hash_, utils::DoubleSha256SumSlice({"binary content", cfg_text}));
  // Computed directly from the same two files, so the digest handed to setup and the one
  // getAgentHash gives have to agree.
  const AgentHash h = getAgentHash((dir_ / "bin" / "tolvo").string(), config::GlobalConfig().get());
  EXPECT_EQ(h.combined, setup_hash_);
  EXPECT_EQ(h.exe_sha, lib::digest::Sha256Hex("binary content"));
  EXPECT_EQ(h.config_sha, lib::digest::Sha256Hex(cfg_text));
  EXPECT_FALSE(h.stat_err);

  // Started by its bare name from PATH (nothing of that name in the working directory): the
  // file that runs is digested and installed all the same.
  setup_hash_.clear();
  RunAction(SetupCmdRun, {}, {}, "tolvo");
  EXPECT_EQ(setup_hash_, h.combined);
  EXPECT_EQ(setup::ProgramPath().value_or("?"), (dir_ / "bin" / "tolvo").string());
  WriteFile(dir_ / "etc" / "seeder.yaml", cfg_text);
  // Drops what the setup runs stored, so the path checked after the seeder run cannot be a
  // leftover of theirs.
  setup::SetProgramArgument("");
  RunAction(SeederSetupCmdRun, {}, {}, "seeder");
  // The status has not been reset since the test began, so this covers the setup runs above as
  // well.
  EXPECT_FALSE(exit_);
  EXPECT_EQ(setup::ProgramPath().value_or("?"), (dir_ / "bin" / "tolvo").string());
  setup::SetProgramArgument("");

  // Without a readable configuration its part is the digest of empty input.
  fs::remove(dir_ / "etc" / "daemon.yaml");
  RunAction(SetupCmdRun, {});
  // Setup goes on without a configuration, and the changed digest shows that this run, not an
  // earlier one, set the value.
  EXPECT_EQ(setup_hash_, utils::DoubleSha256SumSlice({"binary content", ""}));
}

// Masters that cannot elect a cluster CA: the load only warns of it (the agent starts over such
// a file), setup says it as an error and goes on with the load it made.
TEST_F(ActionsTest, SetupSaysTheElectionFaultAsAnError) {
  // Three masters have the ordinals 0 to 2. The single endpoint lb leaves 1 and 2 without one, and
  // with auto-discovery off nothing else can supply them.
  WriteConfig(
      "cluster: {name: c}\nis_master: true\nnode_group: master\nmaster_number: 3\n"
      "node_ordinal: 0\ntolvo: {features: {master_autodiscovery: 'false'}}\n"
      "secret_provider: {type: tolvoagent, tolvoagent: {endpoints: {lb: {static_address: "
      "10.0.0.99}}}}\n");
  Run r = RunAction(SetupCmdRun, {});
  // Fatal on purpose, since the next line indexes the vector.
  ASSERT_EQ(called_.size(), 1u);
  EXPECT_EQ(called_[0], "setup");
  const std::string fault =
      "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2";
  EXPECT_NE(r.log.find("WARN: " + fault), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("ERROR: " + fault), std::string::npos) << r.log;
  // Tells this fault from a failed load, which setup also survives but logs with this prefix.
  EXPECT_EQ(r.log.find("Error loading config"), std::string::npos) << r.log;
  // A file whose masters elect: neither.
  WriteConfig(
      "cluster: {name: c}\nis_master: true\nnode_group: master\nmaster_number: 3\n"
      "node_ordinal: 0\nsecret_provider: {type: tolvoagent, tolvoagent: {endpoints: "
      "{lb: {static_address: 10.0.0.99}}}}\n");
  // The endpoint is the same and only the auto-discovery switch is gone from the file, so that
  // switch alone decides whether the fault appears.
  r = RunAction(SetupCmdRun, {});
  EXPECT_EQ(r.log.find(fault), std::string::npos) << r.log;
}

TEST(AgentHash, CheckProcessHashReportsMissingFiles) {
  ::testing::internal::CaptureStderr();
  // Both files are missing, and the check does not stop at the first: the error lists the two
  // messages in the order executable, configuration, and each file gets its own warning.
  Error err = checkProcessHash("/nonexistent/tolvo", "/nonexistent/daemon.yaml");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "[\"stat /nonexistent/tolvo: no such file or directory\","
            "\"stat /nonexistent/daemon.yaml: no such file or directory\"]");
  EXPECT_NE(log.find("WARN: Cannot stat process binary file \"/nonexistent/tolvo\": stat "
                     "/nonexistent/tolvo: no such "
                     "file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN: Cannot stat process config file \"/nonexistent/daemon.yaml\""),
            std::string::npos)
      << log;
  // An existing executable with an empty configuration path is no error, so an empty path does not
  // count as a missing file.
  EXPECT_FALSE(checkProcessHash("/proc/self/exe", ""));
  const AgentHash h = getAgentHash("/nonexistent/tolvo", nullptr);
  // A missing executable and a null configuration each contribute empty input, so a digest is
  // still produced and only stat_err tells of the failure.
  EXPECT_EQ(h.combined, utils::DoubleSha256SumSlice({"", ""}));
  EXPECT_EQ(h.stat_err.Text(), "stat /nonexistent/tolvo: no such file or directory");
}

}  // namespace
}  // namespace tolvo::cmd
