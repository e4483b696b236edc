// The command tree run in-process with recording actions: which command runs for an argument
// vector, what it sees of its flags and arguments, help, and the errors that end with 255.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/cmd/cmd.h"
#include "core/cmd/flags/setup_flags.h"
#include "core/pkg/version/version.h"

namespace tolvo::cmd {
namespace {

using Args = std::vector<std::string>;

// What one run of the tree leaves behind. The status starts at -1 because Execute returns 0 or
// 255, so a value that was never set matches neither expectation.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::string action;  // name of the recorded action, empty when none ran
  // A copy of what the action was handed. The tree is local to Execute and is gone when the tests
  // read this, so the flags and arguments must be held here by value.
  Invocation inv;
};

// Runs the tree once with an action that records its name and invocation for each command that can
// run. Every call goes through Execute, which builds a new tree, so parsed flags do not carry over
// between runs; the published setup flags do stay behind for GetSetupFlags. With override_actions
// no recorder is used, and action and inv then keep their initial values.
Ran RunTree(const Args& args, Actions* override_actions = nullptr) {
  Ran r;
  // The recorders hold a reference to r, which is sound because they are called only inside
  // Execute below, while r is alive. The name is a string literal, so keeping its pointer is
  // enough.
  auto rec = [&r](const char* name) {
    return [&r, name](const Invocation& inv) -> Error {
      r.action = name;
      r.inv = inv;
      // The stream is a local of RunTree. Clearing the pointer keeps the returned copy from
      // pointing at a stream that no longer exists.
      r.inv.out = nullptr;
      return {};
    };
  };
  Actions a;
  a.agent = rec("agent");
  a.seeder = rec("seeder");
  a.seeder_setup = rec("seeder_setup");
  a.seeder_uninstall = rec("seeder_uninstall");
  a.setup = rec("setup");
  a.uninstall = rec("uninstall");
  a.deactivate = rec("deactivate");
  a.validate = rec("validate");
  a.version = rec("version");
  a.etcd_backup = rec("etcd_backup");
  a.etcd_ctl = rec("etcd_ctl");
  a.etcd_restore = rec("etcd_restore");
  std::ostringstream out, err;
  // The override replaces the whole set rather than merging with the recorders, so a test that
  // passes one must fill in each action it wants to run.
  r.status = Execute(args, override_actions != nullptr ? *override_actions : a, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Builds the label that names a table row when a check fails. The separator depends on the text so
// far, so leading empty words leave no trace: {"", "setup"} is shown as "setup".
std::string Join(const Args& a) {
  std::string s;
  for (const auto& w : a) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Pins the order of the steps: trailing slashes go first, then the directory, then one ".exe" in
// exactly that case. So "dir/seeder/" gives "seeder", "seeder.exe.exe" loses one suffix, and "/"
// alone is kept.
TEST(ProgramName, BaseNameLessExe) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"tolvo", "tolvo"},
      {"/opt/tolvo/bin/seeder", "seeder"},
      {"seeder.exe", "seeder"},
      {"./bin/seeder.exe", "seeder"},
      {"seeder.EXE", "seeder.EXE"},
      {"seeder.exe.exe", "seeder.exe"},
      {"dir/seeder/", "seeder"},
      {".exe", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramName(c.in), c.want) << c.in;
}

// Follows a run from the program name, which picks the root, through the selected command to the
// invocation its action gets. The command text uses the tree's own names while argv0 stays as
// typed: "/usr/bin/tolvo setup" is reported as "tolvo setup".
TEST(Tree, Dispatch) {
  struct Case {
    Args args;
    std::string action;
    std::string command;
    Args positional;
  } cases[] = {
      {{"tolvo"}, "agent", "tolvo", {}},
      {{"/usr/bin/tolvo", "setup"}, "setup", "tolvo setup", {}},
      {{"tolvo", "seeder"}, "seeder", "tolvo seeder", {}},
      {{"tolvo", "seeder", "setup"}, "seeder_setup", "tolvo seeder setup", {}},
      {{"tolvo", "seeder", "uninstall"}, "seeder_uninstall", "tolvo seeder uninstall", {}},
      {{"tolvo", "uninstall"}, "uninstall", "tolvo uninstall", {}},
      {{"tolvo", "deactivate"}, "deactivate", "tolvo deactivate", {}},
      {{"tolvo", "validate"}, "validate", "tolvo validate", {}},
      {{"tolvo", "version"}, "version", "tolvo version", {}},
      {{"tolvo", "etcd", "backup"}, "etcd_backup", "tolvo etcd backup", {}},
      {{"tolvo", "etcd", "restore"}, "etcd_restore", "tolvo etcd restore", {}},
      {{"tolvo", "etcd", "ctl", "member", "list"},
       "etcd_ctl",
       "tolvo etcd ctl",
       {"member", "list"}},
      {{"tolvo", "etcd", "ctl", "--", "get", "foo", "--print-value-only"},
       "etcd_ctl",
       "tolvo etcd ctl",
       {"get", "foo", "--print-value-only"}},
      // A later word naming another command is an argument, not a second command.
      {{"tolvo", "setup", "version"}, "setup", "tolvo setup", {"version"}},
      {{"tolvo", "version", "seeder", "x"}, "version", "tolvo version", {"seeder", "x"}},
      // Started as the seeder: the seeder tree is the root.
      {{"seeder"}, "seeder", "seeder", {}},
      {{"/opt/bin/seeder", "setup"}, "seeder_setup", "seeder setup", {}},
      {{"seeder.exe", "setup"}, "seeder_setup", "seeder setup", {}},
      {{"seeder", "uninstall"}, "seeder_uninstall", "seeder uninstall", {}},
      // Other names give the root tolvo.
      {{"Seeder", "setup"}, "setup", "tolvo setup", {}},
      {{"seeder2", "setup"}, "setup", "tolvo setup", {}},
      {{"", "setup"}, "setup", "tolvo setup", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Ran r = RunTree(c.args);
    // Parse errors are written to standard output, so printing it explains an unexpected status.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.inv.command, c.command);
    // The separator "--" itself is not among the arguments. What follows it arrives unparsed,
    // which is how "--print-value-only" gets through as a plain word.
    EXPECT_EQ(r.inv.args, c.positional);
    EXPECT_EQ(r.inv.argv0, c.args[0]);
  }
}

// A refused command line yields one message on standard output and a hint on standard error. Rows
// with a text pin the wording that the tree composes; rows with an empty text check the form
// alone, because malformed values are reported in CLI11's own words.
TEST(Tree, ParseErrorsEndWith255OnStdout) {
  struct Case {
    Args args;
    std::string out;  // exact standard output; empty: only non-empty
  } cases[] = {
      {{"tolvo", "--nope"}, "unknown flag: --nope\n"},
      {{"tolvo", "--nope=1"}, "unknown flag: --nope\n"},
      {{"tolvo", "-x"}, "unknown shorthand flag: 'x' in -x\n"},
      {{"tolvo", "bogus"}, "unknown command \"bogus\" for \"tolvo\"\n"},
      // Every command with sub-commands refuses a word that names none of them.
      {{"tolvo", "seeder", "setpu"}, "unknown command \"setpu\" for \"tolvo seeder\"\n"},
      {{"tolvo", "seeder", "extra", "words"}, "unknown command \"extra\" for \"tolvo seeder\"\n"},
      {{"seeder", "setpu"}, "unknown command \"setpu\" for \"seeder\"\n"},
      {{"tolvo", "etcd", "bakcup"}, "unknown command \"bakcup\" for \"tolvo etcd\"\n"},
      {{"tolvo", "-v", "etcd", "bakcup", "-f", "x"},
       "unknown command \"bakcup\" for \"tolvo etcd\"\n"},
      {{"tolvo", "setup", "--nope"}, "unknown flag: --nope\n"},
      // The etcd commands read their file from --file only: a positional name is refused as
      // an unknown flag is, with the flag named, instead of being dropped.
      {{"tolvo", "etcd", "restore", "/x.db"},
       "unknown command \"/x.db\" for \"tolvo etcd restore\"; name the file with --file (-f)\n"},
      {{"tolvo", "etcd", "backup", "-f", "a.db", "b.db"},
       "unknown command \"b.db\" for \"tolvo etcd backup\"; name the file with --file (-f)\n"},
      {{"tolvo", "etcd", "backup", "--", "x.db"}, ""},
      // The seeder as the root: node commands and the root's other flags are unknown.
      {{"seeder", "validate"}, "unknown command \"validate\" for \"seeder\"\n"},
      {{"seeder", "--enable-server=false"}, "unknown flag: --enable-server\n"},
      {{"seeder", "setup", "--bootstrap", "bare"}, "unknown flag: --bootstrap\n"},
      {{"tolvo", "seeder", "setup", "--bootstrap", "bare"}, "unknown flag: --bootstrap\n"},
      // Malformed values.
      {{"tolvo", "--read-only-port", "-1"}, ""},
      {{"tolvo", "--read-only-port=-1"}, ""},
      {{"tolvo", "--read-only-port", "4294967296"}, ""},
      {{"tolvo", "--read-only-port", "x"}, ""},
      {{"tolvo", "--read-only-port="}, ""},
      {{"tolvo", "setup", "--node-ordinal", "1.5"}, ""},
      {{"tolvo", "--verbose=maybe"}, ""},
      {{"tolvo", "--config"}, ""},
      // Bool flags take "--x=false", not "--x false".
      {{"tolvo", "--enable-server", "false"}, "unknown command \"false\" for \"tolvo\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Ran r = RunTree(c.args);
    EXPECT_EQ(r.status, 255);
    // An empty name shows that the parse failed before any action was called, so a mistyped line
    // has no side effect from a command.
    EXPECT_EQ(r.action, "");
    if (c.out.empty()) {
      EXPECT_FALSE(r.out.empty());
      EXPECT_EQ(r.out.back(), '\n');
      // The first newline must also be the last character, which makes the message exactly one
      // line.
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

// Reads the root's flags through the setup command, which works because a command's flag set also
// holds the flags of the commands above it. The first run checks defaults, the second checks given
// values on both sides of the command word.
TEST(Tree, RootFlagsDefaultsAndGiven) {
  Ran r = RunTree({"tolvo", "setup"});
  ASSERT_EQ(r.action, "setup");
  // This refers to the flags inside r, and r is assigned again further down. After that assignment
  // fs shows the second run, so the checks on defaults must stay above it.
  const FlagSet& fs = r.inv.flags;
  EXPECT_EQ(fs.GetBool("verbose").value(), false);
  EXPECT_EQ(fs.GetString("config").value(), "");
  EXPECT_EQ(fs.GetBool("enable-server").value(), true);
  EXPECT_EQ(fs.GetInt("read-only-port").value(), 11250);
  EXPECT_TRUE(fs.GetStringList("ntp-servers").value().empty());
  EXPECT_EQ(fs.GetBool("skip-package-upgrade").value(), true);
  EXPECT_EQ(fs.GetString("enable-nvidia-devices-support").value(), "auto");
  // A flag that was not given is still in the set with its default. Only changed tells it from one
  // that was given with the same value.
  for (const Flag& f : fs.Flags()) EXPECT_FALSE(f.changed) << f.name;
  EXPECT_EQ(fs.Lookup("read-only-port")->kind, FlagKind::kUint32);
  EXPECT_EQ(fs.Lookup("verbose")->shorthand, "v");
  // The set is gathered upwards from setup to the root, so flags of sibling commands or of the
  // seeder's own setup never enter it.
  EXPECT_FALSE(fs.Has("start-seeder"));
  EXPECT_FALSE(fs.Has("remove-data"));

  // Root flags stand both before and after the word setup here. The two --ntp-servers occurrences
  // add up in command-line order, "a,b" and then "c", although a sub-command word lies between
  // them.
  r = RunTree({"tolvo", "--ntp-servers", "a,b", "setup", "--ntp-servers", "c",
               "--skip-package-upgrade=false", "-v", "--read-only-port", "0",
               "--enable-server=false", "--config=/x/d.yaml"});
  ASSERT_EQ(r.action, "setup");
  const FlagSet& g = r.inv.flags;
  EXPECT_EQ(g.GetStringList("ntp-servers").value(), (Args{"a", "b", "c"}));
  EXPECT_TRUE(g.Changed("ntp-servers"));
  EXPECT_EQ(g.GetBool("skip-package-upgrade").value(), false);
  EXPECT_TRUE(g.Changed("skip-package-upgrade"));
  EXPECT_FALSE(g.Changed("skip-package-install"));
  EXPECT_EQ(g.GetBool("verbose").value(), true);
  // An explicit 0 counts as a given value and replaces 11250; zero does not mean "not set".
  EXPECT_TRUE(g.Changed("read-only-port"));
  EXPECT_EQ(g.GetInt("read-only-port").value(), 0);
  EXPECT_EQ(g.GetBool("enable-server").value(), false);
  EXPECT_EQ(g.GetString("config").value(), "/x/d.yaml");
}

// Each row reads one flag from one command line, so the same line may stand twice to check two
// flags. The two port rows cover a hexadecimal prefix, 0x10 being 16, and the largest value 32
// bits can hold, 4294967295; one more is refused in the error test above.
TEST(Tree, ValueForms) {
  struct Case {
    Args args;
    std::string flag;
    lib::value::Value want;
  } cases[] = {
      {{"tolvo", "-v=false", "version"}, "verbose", false},
      {{"tolvo", "--verbose=true", "version"}, "verbose", true},
      {{"tolvo", "-v", "-v=false", "version"}, "verbose", false},  // the last one counts
      {{"tolvo", "--config", "a", "--config", "b", "version"}, "config", "b"},
      {{"tolvo", "--read-only-port", "0x10", "version"}, "read-only-port", 16},
      {{"tolvo", "--read-only-port=4294967295", "version"}, "read-only-port", 4294967295LL},
      {{"tolvo", "etcd", "backup", "-f", "snap"}, "file", "snap"},
      {{"tolvo", "etcd", "backup", "-f=snap"}, "file", "snap"},
      {{"tolvo", "etcd", "restore", "--file=snap"}, "file", "snap"},
      {{"tolvo", "setup", "--node-ordinal", "-5"}, "node-ordinal", -5},
      {{"tolvo", "setup", "--masters", "a b", "--masters=c,d"},
       "masters",
       lib::value::List{"a b", "c", "d"}},
      // An empty value in the "=" form is the value, and the next word stays a word of its own.
      {{"tolvo", "setup", "--node=", "--start-tolvo"}, "node", ""},
      {{"tolvo", "setup", "--node=", "--start-tolvo"}, "start-tolvo", true},
      {{"tolvo", "--config=", "setup"}, "config", ""},
      {{"tolvo", "setup", "--masters=a", "--masters="}, "masters", lib::value::List{"a"}},
      {{"tolvo", "setup", "--masters="}, "masters", lib::value::List{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Ran r = RunTree(c.args);
    // A failed ASSERT leaves the whole test, so the rows after it are not run. The flag lookups
    // below would have nothing to read if no action had been called.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.inv.flags.Get(c.flag) == c.want);
    // The flag must also count as given when its value equals the default, as "--config=" and
    // "-v=false" do.
    EXPECT_TRUE(r.inv.flags.Changed(c.flag));
  }
}

TEST(Tree, SeederFlagsHideTheRootOnes) {
  // Below tolvo the seeder's verbose and config take the place of the root's; a value given
  // before the word seeder still counts; the root's other flags are accepted.
  Ran r = RunTree({"tolvo", "-v", "seeder", "setup", "--start-seeder", "--enable-server=false"});
  ASSERT_EQ(r.action, "seeder_setup");
  const FlagSet& fs = r.inv.flags;
  // The -v stands before the word seeder, so the root's option receives it. The merged set carries
  // that value over to the seeder's own definition of verbose.
  EXPECT_TRUE(fs.Changed("verbose"));
  EXPECT_EQ(fs.GetBool("verbose").value(), true);
  // Both config definitions have an empty value here, so the usage text is what shows which of the
  // two is in the set.
  EXPECT_EQ(fs.Lookup("config")->usage,
            "override default configuration file (/etc/tolvo/seeder.yaml)");
  EXPECT_EQ(fs.GetBool("start-seeder").value(), true);
  EXPECT_EQ(fs.GetBool("enable-server").value(), false);
  EXPECT_TRUE(fs.Has("read-only-port"));
  // The flags are published before the action runs and remain readable after the tree is gone.
  EXPECT_TRUE(GetSetupFlags().start_seeder);

  // As the root the seeder has its two flags only.
  r = RunTree({"seeder", "--config", "/s.yaml", "-v"});
  ASSERT_EQ(r.action, "seeder");
  // These are verbose and config. The help flag is known to the parser but has no record of its
  // own, so it is not counted.
  EXPECT_EQ(r.inv.flags.Flags().size(), 2u);
  EXPECT_EQ(r.inv.flags.GetString("config").value(), "/s.yaml");
  EXPECT_TRUE(r.inv.flags.Changed("verbose"));
}

// Checks the second way flags reach the rest of the program: the set returned by GetSetupFlags,
// filled from the parsed tree. Each successful run that is not a help request publishes again, so
// each group of checks must come before the next RunTree.
TEST(Tree, SetupFlagsArePublished) {
  Ran r = RunTree({"tolvo",
                   "setup",
                   "--bootstrap",
                   "bare",
                   "--master",
                   "10.0.0.1",
                   "--masters",
                   "10.0.0.1,10.0.0.2",
                   "--masters",
                   "10.0.0.3",
                   "--node-ordinal",
                   "2",
                   "--skip-platform-support-check=false",
                   "--start-tolvo",
                   "--prepare-image",
                   "--cluster-name=c1",
                   "--node",
                   "g",
                   "--apiserver-load-balancer",
                   "lb",
                   "--skip-swap-disable",
                   "--skip-non-standard-package-repositories"});
  ASSERT_EQ(r.status, 0) << r.out;
  const SetupFlags& sf = GetSetupFlags();
  EXPECT_EQ(sf.bootstrap, "bare");
  EXPECT_EQ(sf.master, "10.0.0.1");
  // Two occurrences give three items: the first is split at its comma and the second is appended.
  EXPECT_EQ(sf.masters, (Args{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(sf.node_ordinal, 2);
  EXPECT_FALSE(sf.skip_platform_support_check);
  EXPECT_TRUE(sf.start_tolvo);
  EXPECT_TRUE(sf.prepare_image);
  EXPECT_EQ(sf.cluster_name, "c1");
  EXPECT_EQ(sf.node, "g");
  EXPECT_EQ(sf.apiserver_load_balancer, "lb");
  EXPECT_TRUE(sf.skip_swap_disable);
  EXPECT_TRUE(sf.skip_non_standard_package_repositories);
  // This field is filled from the deactivate command's flag. That command was not run, so its
  // default is published.
  EXPECT_FALSE(sf.remove_data);

  // "--node=" publishes an empty node group, which the bootstrap checks then refuse with their
  // own message.
  r = RunTree({"tolvo", "setup", "--bootstrap", "bare", "--node="});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.action, "setup");
  // Given as empty differs from not given: without --node the published value is "default".
  EXPECT_EQ(GetSetupFlags().node, "");
  EXPECT_EQ(GetSetupFlags().bootstrap, "bare");

  r = RunTree({"tolvo", "deactivate", "--remove-data"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(GetSetupFlags().remove_data);
  // A new run starts from the defaults.
  EXPECT_EQ(GetSetupFlags().bootstrap, "");
  // Publishing replaces the whole set, so the 2 from the first run cannot survive in a run that
  // does not name the flag.
  EXPECT_EQ(GetSetupFlags().node_ordinal, -1);
  EXPECT_TRUE(GetSetupFlags().skip_platform_support_check);
}

// Compares help as text, since the layout is rendered by the tree and not by CLI11. It covers the
// root, a leaf, the seeder under both roots, the help command and a command that has no action.
TEST(Tree, Help) {
  Ran r = RunTree({"tolvo", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.action, "");
  // Searching backwards from position 0 can match at the very start only, so a result of 0 means
  // "starts with". The same form is used for the other help texts below.
  EXPECT_EQ(r.out.rfind(
                "tolvo is a Tolvo agent binary\n\nUsage:\n  tolvo [flags]\n  tolvo [command]\n", 0),
            0u)
      << r.out;
  // Sub-commands in name order, each with its one-line description.
  size_t at = 0;
  for (const char* line :
       {"  deactivate   Deactivate Tolvo services\n", "  etcd         Issue command to etcd pod\n",
        "  help         Help about any command\n", "  seeder       Run Tolvo seeder process\n",
        "  setup        Install and configure Tolvo\n",
        "  uninstall    Uninstall Tolvo and kubernetes from node\n",
        "  validate     Validate and print full effective Tolvo configuration\n",
        "  version      Print Tolvo version information\n"}) {
    // Each line is searched from the beginning and must lie after the one before it, which checks
    // presence and order together. Starting from 0 works because the description comes first, so
    // no command line can be at position 0.
    size_t p = r.out.find(line);
    ASSERT_NE(p, std::string::npos) << line << r.out;
    EXPECT_GT(p, at) << line;
    at = p;
  }
  EXPECT_NE(r.out.find("      --read-only-port uint32   The read-only port to serve on with no "
                       "authentication/authorization "
                       "(set to 0 to disable) (default 11250)\n"),
            std::string::npos)
      << r.out;
  // The widest left part is "      --read-only-port uint32" with 29 characters, and a gap of 3
  // puts the texts in column 32. "  -v, --verbose" has 15 characters, so 17 spaces follow it.
  EXPECT_NE(r.out.find("  -v, --verbose                 verbose output\n"), std::string::npos)
      << r.out;

  Ran setup = RunTree({"tolvo", "setup", "--help"});
  EXPECT_EQ(setup.status, 0);
  EXPECT_EQ(setup.out.rfind(
                "Examples:\n\n    tolvo setup\n\n        By default setup command will install", 0),
            0u);
  EXPECT_NE(setup.out.find("Usage:\n  tolvo setup [flags]\n"), std::string::npos);
  EXPECT_NE(setup.out.find("      --bootstrap string"), std::string::npos);
  EXPECT_NE(setup.out.find("      --enable-nvidia-devices-support string"), std::string::npos);
  EXPECT_NE(setup.out.find("(default \"auto\")"), std::string::npos);
  EXPECT_NE(setup.out.find("      --node-ordinal int"), std::string::npos);
  EXPECT_NE(setup.out.find("(default -1)"), std::string::npos);
  EXPECT_NE(setup.out.find("      --masters strings"), std::string::npos);
  EXPECT_NE(setup.out.find("\nGlobal Flags:\n"), std::string::npos);
  EXPECT_EQ(setup.out.find("--start-seeder"), std::string::npos);
  // A multi-line help text continues in its column.
  size_t line = setup.out.find("      --prepare-image");
  ASSERT_NE(line, std::string::npos);
  // The offset of the text from the start of its line is the column in which the following line
  // must continue.
  size_t column = setup.out.find("This flag should be used", line) - line;
  size_t next = setup.out.find('\n', line) + 1;
  // 28 is the length of "After standard setup actions", so the piece compared is the padding plus
  // exactly those words.
  EXPECT_EQ(setup.out.substr(next, column + 28),
            std::string(column, ' ') + "After standard setup actions");

  Ran seeder_setup = RunTree({"tolvo", "seeder", "setup", "--help"});
  EXPECT_EQ(seeder_setup.status, 0);
  EXPECT_EQ(seeder_setup.out.rfind(
                "Examples:\n\n    tolvo seeder setup\n\nUsage:\n  tolvo seeder setup [flags]\n", 0),
            0u)
      << seeder_setup.out;
  EXPECT_NE(seeder_setup.out.find("--start-seeder"), std::string::npos);
  EXPECT_EQ(seeder_setup.out.find("--bootstrap"), std::string::npos);
  // The closing bracket right after the path matters: the root's config text also names this file,
  // but in a longer bracket. A match therefore proves that the seeder's definition is the one
  // shown.
  EXPECT_NE(seeder_setup.out.find("(/etc/tolvo/seeder.yaml)"), std::string::npos);

  // The seeder as the root: the same command under the short path.
  Ran as_root = RunTree({"seeder", "setup", "-h"});
  EXPECT_EQ(as_root.status, 0);
  EXPECT_NE(as_root.out.find("Usage:\n  seeder setup [flags]\n"), std::string::npos) << as_root.out;
  EXPECT_EQ(as_root.out.find("--read-only-port"), std::string::npos);

  // The help command shows the same text.
  Ran via_help = RunTree({"tolvo", "help", "seeder", "setup"});
  EXPECT_EQ(via_help.status, 0);
  EXPECT_EQ(via_help.out, seeder_setup.out);
  // HelpText renders from a tree with the default actions and parses nothing. The texts agree
  // because a usage line depends on whether an action is bound, not on which one.
  EXPECT_EQ(HelpText("tolvo", {"seeder", "setup"}), seeder_setup.out);

  // etcd alone shows its help and runs nothing.
  Ran etcd = RunTree({"tolvo", "etcd"});
  // Without a word after it, etcd is a valid command line and ends with 0, unlike "etcd bakcup",
  // which ends with 255.
  EXPECT_EQ(etcd.status, 0);
  EXPECT_EQ(etcd.action, "");
  EXPECT_EQ(etcd.out.rfind("Issue command to etcd pod\n\nUsage:\n  tolvo etcd [command]\n", 0), 0u)
      << etcd.out;
  EXPECT_LT(etcd.out.find("  backup "), etcd.out.find("  ctl "));
  EXPECT_LT(etcd.out.find("  ctl "), etcd.out.find("  restore "));

  Ran ctl = RunTree({"tolvo", "etcd", "ctl", "--help"});
  EXPECT_NE(ctl.out.find("member list\n\n\t\tRuns etcdctl member list command"), std::string::npos)
      << ctl.out;
}

// Covers what happens when an action fails and runs one default action for real. RunTree is given
// these actions instead of its recorders, so the checks rest on status and output and not on the
// recorded name.
TEST(Tree, ActionErrorsAndDefaultActions) {
  Actions a = DefaultActions();
  a.validate = [](const Invocation&) { return Error::New("boom\nsecond line"); };
  std::ostringstream out, err;
  EXPECT_EQ(Execute({"tolvo", "validate"}, a, out, err), 255);
  // The error text is printed unchanged, inner newline included, with a single newline after it.
  EXPECT_EQ(out.str(), "boom\nsecond line\n");

  // Started as the seeder, the seeder action runs (recorded here: the real one never returns).
  a.seeder = [](const Invocation& inv) { return Error::New("seeder ran as " + inv.argv0); };
  Ran seeder = RunTree({"seeder"}, &a);
  EXPECT_EQ(seeder.status, 255);
  EXPECT_EQ(seeder.out, "seeder ran as seeder\n");

  // The version action was left as DefaultActions set it, so its real output is what arrives in
  // the stream.
  Ran version = RunTree({"tolvo", "version"}, &a);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version::Get().String() + "\n");
}

}  // namespace
}  // namespace tolvo::cmd
