// The command tree over CLI11.
//
// CLI11 parses; this file keeps its own record of every command and flag (descriptions,
// kinds, defaults) and renders help from it, so the help layout and the flag view do not
// depend on the parser. Persistent flags are modelled with CLI11's fallthrough: every command
// below a command that owns persistent flags passes the options it does not know to its
// parent. Each command with sub-commands accepts at most one, so a later word that names a
// sibling is a positional argument, not a second command.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

#include "core/cmd/cmd.h"
#include "core/cmd/flags/setup_flags.h"

namespace tolvo::cmd {
namespace {

using lib::value::List;
using lib::value::Value;

// One flag: its description together with the variable CLI11 writes the parsed value into. The
// kind in meta decides which of b, s, i, u and list is in use. CLI11 keeps references to these
// fields, so a FlagDef must not move once its option has been registered.
struct FlagDef {
  Flag meta;  // name, shorthand, kind, usage, default_value
  bool b = false;
  std::string s;
  int64_t i = 0;
  uint32_t u = 0;
  std::vector<std::string> list;
  // Owned by the CLI11 app and set when the flag is registered. It is the source for whether the
  // flag was given.
  CLI::Option* opt = nullptr;

  // The value as it stands: the default before parsing or when the flag is absent, otherwise the
  // parsed one. Both number kinds widen to long long, so a uint32 of 4294967295 stays positive.
  Value Current() const {
    switch (meta.kind) {
      case FlagKind::kBool: return Value(b);
      case FlagKind::kString: return Value(s);
      case FlagKind::kInt: return Value(static_cast<long long>(i));
      case FlagKind::kUint32: return Value(static_cast<long long>(u));
      case FlagKind::kStringList: {
        // Items split at commas, empty ones dropped ("--masters=" gives an empty list).
        List l;
        for (const auto& e : list) {
          if (!e.empty()) l.emplace_back(e);
        }
        return Value(std::move(l));
      }
    }
    return Value();
  }
  // Counts occurrences instead of comparing values, so "--enable-server=true" is given although
  // true is also the default.
  bool Given() const { return opt != nullptr && opt->count() > 0; }
};

// Identifies a command independently of its name and place. Names repeat, as setup and uninstall
// exist both below tolvo and below the seeder, and the seeder is either a root or a sub-command. A
// new command needs an entry here and a case in Finish to get its action.
enum class Id {
  kRoot,
  kSeeder,
  kSeederSetup,
  kSeederUninstall,
  kSetup,
  kUninstall,
  kDeactivate,
  kValidate,
  kVersion,
  kEtcd,
  kEtcdBackup,
  kEtcdCtl,
  kEtcdRestore,
  kHelp,
};

// One command in the tree. The pointers own nothing: parent, children and flags point into the
// deques of Tree, and app belongs to the CLI11 app hierarchy. A null parent marks the root.
struct CommandDef {
  Id id = Id::kRoot;
  std::string use;
  std::string short_desc;
  std::string long_desc;
  CLI::App* app = nullptr;
  CommandDef* parent = nullptr;
  std::vector<CommandDef*> children;  // name order
  std::vector<FlagDef*> flags;        // declaration order
  // Bound by Finish. When it is empty, running the command prints its help instead.
  Action action;
  // CLI11 writes into this vector through a reference, which is another reason for the node to
  // keep its address.
  std::vector<std::string> args;  // positional arguments, when the command takes them

  // Joins the names from the root down, so backup gives "tolvo etcd backup". With the seeder as
  // the root the path of its setup is just "seeder setup".
  std::string Path() const { return parent == nullptr ? use : parent->Path() + " " + use; }
};

// A string value that a number flag must not leave empty (CLI11 would read "" as 0).
const CLI::Validator kNotEmpty(
    [](std::string& s) -> std::string {
      // CLI11 takes an empty result as success and a non-empty one as the error message.
      return s.empty() ? std::string("the value must not be empty") : std::string();
    },
    "", "not empty");

// Holds the command records, their flags and the CLI11 apps for one command line. The constructor
// builds everything, then Run parses and dispatches. Parsing writes into the records, so an
// instance serves one run, and Execute makes a new one each time. Find and Help read only the
// descriptions and work without a parse.
class Tree {
 public:
  // The order matters: app_ must exist before the first NewCommand, which takes the root's app
  // from it, and Finish comes last because it binds and sorts whatever is in the tree by then, the
  // help command included.
  Tree(std::string_view program, const Actions& actions) : actions_(actions) {
    // An exact comparison, so "Seeder" and "seeder2" get the tolvo tree.
    if (program == "seeder") {
      app_ = std::make_unique<CLI::App>("Run Tolvo seeder process", "seeder");
      root_ = NewCommand(nullptr, Id::kSeeder, "seeder", "Run Tolvo seeder process");
      BuildSeeder(root_);
    } else {
      app_ = std::make_unique<CLI::App>("tolvo is a Tolvo agent binary", "tolvo");
      root_ = NewCommand(nullptr, Id::kRoot, "tolvo", "tolvo is a Tolvo agent binary");
      BuildRoot(root_);
    }
    AddHelpCommand(root_);
    Finish(root_);
  }

  // Rewrites the words, parses them, and then either prints help, reports an error or runs the
  // action. It returns 0 on success and for help, and 255 for a parse error or an action that
  // returns an error. Results and errors go to out; err gets just the usage hint.
  int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The first word is the program name and is not parsed. With an empty vector no words remain
    // and the root command is selected.
    argv0_ = args.empty() ? std::string() : args[0];
    std::vector<std::string> words;
    if (args.size() > 1) words.assign(args.begin() + 1, args.end());
    // Short forms are expanded first so that the second step sees them: "-f=" becomes "--file=",
    // which is then split into "--file" and an empty word. In the reverse order the empty value
    // would be missed.
    ExpandShortAssignments(words);
    ExpandEmptyAssignments(words);
    // CLI11 reads the vector from its end.
    std::vector<std::string> rev(words.rbegin(), words.rend());
    try {
      app_->parse(rev);
    } catch (const CLI::CallForHelp&) {
      // CLI11's help signals derive from ParseError, so these handlers must stay ahead of the
      // general one; after it, --help would end with 255. The help shown is that of the deepest
      // command reached.
      out << Help(Selected());
      out.flush();
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      out << Help(Selected());
      out.flush();
      return 0;
    } catch (const CLI::ParseError& e) {
      // After a failure this is how far the parser got: etcd for "tolvo etcd bakcup", the root for
      // "tolvo bogus". Both the message and the hint use its path.
      const CommandDef* at = Selected();
      out << ParseErrorText(e, at) << "\n";
      out.flush();
      err << "Run '" << at->Path() << " --help' for usage.\n";
      err.flush();
      return 255;
    }
    CommandDef* cmd = Selected();
    // Help leaves before the setup flags are published, so asking for it does not disturb the set
    // published earlier.
    if (cmd->id == Id::kHelp) return RunHelp(cmd, out);
    // Must come before the action is called, so that code reached from it finds this run's flags
    // in GetSetupFlags.
    PublishSetupFlags();
    // This is the case for etcd on its own: a valid line that has nothing to run.
    if (!cmd->action) {
      out << Help(cmd);
      out.flush();
      return 0;
    }
    // Set before the action can start any child. A signal then reaches the running children of a
    // one-off command before the process exits, while the agent and the seeder loop exit without
    // passing it on.
    ForwardSignalsToChildren(cmd->id != Id::kRoot && cmd->id != Id::kSeeder);
    Invocation inv;
    inv.command = cmd->Path();
    inv.flags = FlagSetFor(cmd);
    inv.args = cmd->args;
    inv.argv0 = argv0_;
    // Points to the caller's stream, so it is good for the duration of the action call only.
    inv.out = &out;
    Error e = cmd->action(inv);
    if (e) {
      out << e.Text() << "\n";
      out.flush();
      return 255;
    }
    out.flush();
    return 0;
  }

  // The command at the use words below the root, or nullptr.
  const CommandDef* Find(const std::vector<std::string>& path) const {
    // Goes down one level per word by exact name and stops with nullptr at the first word that has
    // no match. An empty path yields the root. Names are unique among siblings, since CLI11
    // refuses a second sub-command of the same name.
    const CommandDef* c = root_;
    for (const auto& w : path) {
      const CommandDef* next = nullptr;
      for (const CommandDef* ch : c->children) {
        if (ch->use == w) next = ch;
      }
      if (next == nullptr) return nullptr;
      c = next;
    }
    return c;
  }

  std::string Help(const CommandDef* c) const;

 private:
  // Creates a record and its CLI11 app as a pair and links them both ways. The record's address is
  // kept in children, parent and by_app_, which holds good because emplace_back on a deque leaves
  // existing elements where they are; a vector would move them.
  CommandDef* NewCommand(CommandDef* parent, Id id, std::string use, std::string short_desc,
                         std::string long_desc = {}) {
    CommandDef& c = commands_.emplace_back();
    c.id = id;
    c.use = std::move(use);
    c.short_desc = std::move(short_desc);
    c.long_desc = std::move(long_desc);
    c.parent = parent;
    if (parent == nullptr) {
      c.app = app_.get();
    } else {
      c.app = parent->app->add_subcommand(c.use, c.short_desc);
      c.app->fallthrough();
      parent->children.push_back(&c);
    }
    // This flag exists for the parser alone and gets no FlagDef. That is why FlagUsages has to add
    // the help line itself.
    c.app->set_help_flag("-h,--help", "help for " + c.use);
    // Lets Selected get from the app the parser reports back to our record.
    by_app_[c.app] = &c;
    return &c;
  }

  // Leaf commands accept positional arguments, as the agent's commands always have; commands
  // with sub-commands refuse them (an unknown command, status 255).
  void TakeArgs(CommandDef* c) { c->app->add_option("args", c->args)->group(""); }

  // Records the flag but does not register it. The typed helpers below do that next, because the
  // option needs the filled-in names and the address of the matching value field. Like the
  // commands, flags live in a deque to keep that address.
  FlagDef* NewFlag(CommandDef* c, FlagKind kind, std::string name, std::string shorthand,
                   std::string usage) {
    FlagDef& f = flags_.emplace_back();
    f.meta.name = std::move(name);
    f.meta.shorthand = std::move(shorthand);
    f.meta.kind = kind;
    f.meta.usage = std::move(usage);
    c->flags.push_back(&f);
    return &f;
  }
  // Gives the name list CLI11 expects, short before long: "-v,--verbose", or "--config" when there
  // is no letter.
  static std::string Names(const FlagDef& f) {
    std::string n = "--" + f.meta.name;
    if (!f.meta.shorthand.empty()) n = "-" + f.meta.shorthand + "," + n;
    return n;
  }

  void Bool(CommandDef* c, std::string name, std::string shorthand, bool def, std::string usage) {
    FlagDef* f =
        NewFlag(c, FlagKind::kBool, std::move(name), std::move(shorthand), std::move(usage));
    // CLI11 leaves the variable alone when the flag is absent, so writing the default here is what
    // makes it take effect. The copy in meta is kept apart because parsing may overwrite the
    // variable, while help still has to show the default.
    f->b = def;
    f->meta.default_value = Value(def);
    f->opt = c->app->add_flag(Names(*f), f->b, f->meta.usage);
    // A repeated flag replaces the earlier one: "-v -v=false" ends as false.
    f->opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  void String(CommandDef* c, std::string name, std::string shorthand, std::string def,
              std::string usage) {
    FlagDef* f =
        NewFlag(c, FlagKind::kString, std::move(name), std::move(shorthand), std::move(usage));
    f->s = def;
    f->meta.default_value = Value(def);
    f->opt = c->app->add_option(Names(*f), f->s, f->meta.usage);
    // Without this policy CLI11 rejects a second occurrence of a single-value option; with it,
    // "--config a --config b" gives b.
    f->opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  void Int(CommandDef* c, std::string name, int64_t def, std::string usage) {
    FlagDef* f = NewFlag(c, FlagKind::kInt, std::move(name), "", std::move(usage));
    f->i = def;
    f->meta.default_value = Value(static_cast<long long>(def));
    f->opt = c->app->add_option(Names(*f), f->i, f->meta.usage);
    // ExpandEmptyAssignments passes "--node-ordinal=" on as a separate empty word. The check sees
    // that raw text and refuses it before it could be read as 0.
    f->opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->check(kNotEmpty);
  }
  void Uint32(CommandDef* c, std::string name, uint32_t def, std::string usage) {
    FlagDef* f = NewFlag(c, FlagKind::kUint32, std::move(name), "", std::move(usage));
    f->u = def;
    f->meta.default_value = Value(static_cast<long long>(def));
    // The range comes from the type of the variable: 4294967295 is accepted, while 4294967296 and
    // -1 fail in CLI11's conversion and end the run with 255.
    f->opt = c->app->add_option(Names(*f), f->u, f->meta.usage);
    f->opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->check(kNotEmpty);
  }
  // A list flag: one value per occurrence, each split at commas; occurrences add up.
  void StringList(CommandDef* c, std::string name, std::string usage) {
    FlagDef* f = NewFlag(c, FlagKind::kStringList, std::move(name), "", std::move(usage));
    f->meta.default_value = Value(List{});
    f->opt = c->app->add_option(Names(*f), f->list, f->meta.usage);
    // Binding a vector would let the option take all the words that follow. One value per
    // occurrence and no extras keep "--ntp-servers a,b setup" from swallowing the word setup.
    f->opt->delimiter(',')->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
  }

  // Builds the tolvo tree. Flags declared on the root itself are persistent: they may stand after
  // any sub-command's name and appear in that command's flag set, whereas flags declared on a leaf
  // belong to the leaf alone.
  void BuildRoot(CommandDef* root) {
    Bool(root, "verbose", "v", false, "verbose output");
    String(root, "config", "", "",
           "override default configuration file (/etc/tolvo/daemon.yaml for Tolvo agent and "
           "/etc/tolvo/seeder.yaml for Tolvo seeder)");
    Bool(root, "enable-server", "", true, "enable http server");
    Uint32(root, "read-only-port", 11250,
           "The read-only port to serve on with no authentication/authorization (set to 0 to "
           "disable)");
    StringList(root, "ntp-servers", "a list of NTP server host names or IP addresses.");

    // Sub-commands in name order (help is added last and sorted in by Finish).
    CommandDef* deactivate = NewCommand(
        root, Id::kDeactivate, "deactivate", "Deactivate Tolvo services",
        "Examples:\n\n    tolvo deactivate\n\n        By default deactivate command will stop "
        "Tolvo services.\n\n"
        "    tolvo deactivate --remove-data\n\n        Stop Tolvo services and delete data.");
    // PublishSetupFlags looks this flag up by its name as a string. A rename has to be made in
    // both places, as for the other flags it copies.
    Bool(deactivate, "remove-data", "", false, "Remove data");
    TakeArgs(deactivate);

    CreateEtcdCmd(root);

    CommandDef* seeder = NewCommand(root, Id::kSeeder, "seeder", "Run Tolvo seeder process");
    // The same builder serves the seeder as a root. Below tolvo its verbose and config meet root
    // flags of the same names and hide them.
    BuildSeeder(seeder);

    CommandDef* setup =
        NewCommand(root, Id::kSetup, "setup", "Install and configure Tolvo",
                   "Examples:\n\n    tolvo setup\n\n        By default setup command will install "
                   "required software including docker and Tolvo, but will not configure or\n      "
                   "  start anything.\n\n"
                   "    tolvo setup --bootstrap bare --master <master-IP> [ --start-tolvo ]\n\n    "
                   "    Setup software and configure this instance as a master using specified IP. "
                   "Optionally Tolvo service may be started.\n\n"
                   "    tolvo setup --bootstrap bare --master <master-IP-1> --masters "
                   "\"<master-IP-1> <master-IP-2> <master-IP-3>\"\n\n        Setup software and "
                   "configure this instance using specified IP as one master out of three.\n\n"
                   "    tolvo setup --bootstrap bare --node <node-group-name> --masters "
                   "\"<master-IP-1> <master-IP-2> <master-IP-3>\"\n\n        Setup software and "
                   "configure this instance as a cluster node member of a specified node group.");
    AddSetupFlags(setup);
    TakeArgs(setup);

    CreateUninstallCmd(root);

    CommandDef* validate = NewCommand(root, Id::kValidate, "validate",
                                      "Validate and print full effective Tolvo configuration");
    Bool(validate, "print-config", "", false,
         "print effective configuration file (secret values are masked)");
    Bool(validate, "print-platform", "", false, "print detected platform information");
    Bool(validate, "config-check-runtime", "", false,
         "validate config for runtime (stricter validation than for setup)");
    TakeArgs(validate);

    CommandDef* version =
        NewCommand(root, Id::kVersion, "version", "Print Tolvo version information");
    TakeArgs(version);
  }

  // Declares the flags of setup. Many are copied to SetupFlags, where PublishSetupFlags repeats
  // the defaults as fallbacks, so a changed default must be changed there too. The package upgrade
  // and install, image pull and NVidia flags are not copied; an action gets them from its
  // invocation.
  void AddSetupFlags(CommandDef* setup) {
    Bool(setup, "skip-platform-support-check", "", true,
         "Skip platform support verification; setup fails if set to false; warning printed if set "
         "to true");
    Bool(setup, "skip-package-upgrade", "", true, "Skip package upgrade");
    Bool(setup, "skip-package-install", "", false, "Skip package installation");
    Bool(setup, "skip-non-standard-package-repositories", "", false,
         "Skip non standard package repositories");
    Bool(setup, "skip-swap-disable", "", false, "Skip swap disabling");
    Bool(setup, "skip-kubernetes-images-pull", "", true, "Skip pulling Kubernetes images");
    // A string and not a boolean, because auto is a third state beside true and false.
    String(setup, "enable-nvidia-devices-support", "", "auto",
           "Enable support for NVidia GPU devices. Possible values: auto (default), true, false.");
    Bool(setup, "start-tolvo", "", false, "Start Tolvo after setup is complete");
    // Usage texts carry plain newlines without indentation. FlagUsages indents what follows each
    // one, so spaces added here would shift the column.
    Bool(setup, "prepare-image", "", false,
         "This flag should be used when Tolvo setup is executed during image preparation.\n"
         "After standard setup actions, tolvo will cleanup certain installation artifacts and "
         "prepare packages for initialization on the first start");
    String(setup, "bootstrap", "", "",
           "(development,demo) Bootstrap profile.\nSupported values: '' (no bootstrap), 'bare' "
           "(e.g. bare metal).\n"
           "Either --master or --node must be specified if --bootstrap is specified.\n"
           "Both --master and --node flags should not be specified at the same time; if --master "
           "is specified, --node is ignored.");
    String(setup, "cluster-name", "", "tolvo",
           "(development,demo) This cluster name.\nThe value must match [a-zA-Z][a-zA-Z0-9]*\n"
           "This is only used when --bootstrap flag is specified.");
    String(setup, "master", "", "",
           "(development,demo) This instance address as a master.\n"
           "If defined, this flag identifies this instance as a master.\n"
           "The value must be an address (IPv4 or DNS) resolvable from Kubernetes nodes of this "
           "cluster.\n"
           "Nodes must be able to connect to the master K8S API port (6443 by default) and etcd "
           "peer port (2379 by default) on this address.\n"
           "If both --master and --masters flags are provided then --master flag value must be "
           "among the --masters flag values.\n"
           "This is only used when --bootstrap flag is specified.");
    // Leaving the flag out gives "default", while "--node=" gives an empty name. The two must stay
    // distinguishable up to the bootstrap checks.
    String(setup, "node", "", "default",
           "(development,demo) Identify this instance as a node in a specified node group.\n"
           "The value must match [a-zA-Z][a-zA-Z0-9]*\n"
           "If this flag is provided then --masters flag must also be provided.\n"
           "This is only used when --bootstrap flag is specified.");
    // Commas alone split a value at this level. An item such as "a b" is passed on with its space.
    StringList(setup, "masters",
               "(development,demo) List of master addresses for this cluster (whitespace or comma "
               "separated list or multiple flag entries).\n"
               "The values must be addresses (IPv4 or DNS) resolvable from Kubernetes nodes of "
               "this cluster.\n"
               "If --master flag is specified, then default value for --masters is a single "
               "element list including the --master flag value.\n"
               "If both --master and --masters flags are specified, then --master flag value must "
               "be among the --masters flag values.\n"
               "In addition --masters values must be unique.\n"
               "This is only used when --bootstrap flag is specified.");
    String(setup, "apiserver-load-balancer", "", "",
           "(development,demo) Define this flag as a load balancer for Kubernetes cluster if it "
           "exists in your infrastructure.\n"
           "The value must be an address (IPv4 or DNS) resolvable from Kubernetes nodes of this "
           "cluster.\n"
           "Nodes must be able to connect to the master K8S API port (6443 by default) on this "
           "address.\n"
           "This is only used when --bootstrap flag is specified.");
    Int(setup, "node-ordinal", -1,
        "(development,demo) Sequence number in the group of nodes.\n"
        "This is only used when --node-ordinal flag is specified.\n"
        "This is only used when --bootstrap flag is specified.");
  }

  // The seeder subtree, used as the root or below tolvo.
  void BuildSeeder(CommandDef* seeder) {
    // Assigned directly because the record was already created by the caller, either as the root
    // or below tolvo.
    seeder->long_desc = "Examples:\n\n    tolvo seeder";
    Bool(seeder, "verbose", "v", false, "verbose output");
    String(seeder, "config", "", "",
           "override default configuration file (/etc/tolvo/seeder.yaml)");
    // A command with sub-commands takes no positional arguments: a word that is not one of
    // them is an unknown command, so a mistyped "seeder setpu" never starts the seeder loop.

    CommandDef* setup =
        NewCommand(seeder, Id::kSeederSetup, "setup", "Install and configure Tolvo seeder service",
                   "Examples:\n\n    tolvo seeder setup");
    // Published through the command's Id and not its path, so it reaches SetupFlags whether the
    // seeder is the root or a sub-command.
    Bool(setup, "start-seeder", "", false, "Start Tolvo seeder after setup is complete");
    TakeArgs(setup);

    CommandDef* uninstall = NewCommand(seeder, Id::kSeederUninstall, "uninstall",
                                       "Uninstall Tolvo seeder service from node",
                                       "Examples:\n\n    tolvo seeder uninstall");
    TakeArgs(uninstall);
  }

  void CreateUninstallCmd(CommandDef* root) {
    CommandDef* c =
        NewCommand(root, Id::kUninstall, "uninstall", "Uninstall Tolvo and kubernetes from node",
                   "Examples:\n\n    tolvo uninstall\n\n        By default uninstall command will "
                   "remove docker, Tolvo and Kubernetes.\n\n"
                   "        Removing the software from the node.");
    TakeArgs(c);
  }

  // The group gets no action in Finish, so etcd alone prints its help. Its three leaves differ in
  // one respect: ctl takes positional words, backup and restore do not.
  void CreateEtcdCmd(CommandDef* root) {
    // No positional arguments: "etcd bakcup" is an unknown command, not the group's help.
    CommandDef* etcd = NewCommand(root, Id::kEtcd, "etcd", "Issue command to etcd pod");
    CreateEtcdBackupCmd(etcd);
    CreateEtcdCtlCmd(etcd);
    CreateEtcdRestoreCmd(etcd);
  }
  void CreateEtcdBackupCmd(CommandDef* etcd) {
    CommandDef* c = NewCommand(
        etcd, Id::kEtcdBackup, "backup", "Create snapshot of etcd db on current node",
        "Examples:\n\n    tolvo etcd backup --file filename\n\n"
        "        Creates snapshot of etcd data on current node and saves it to the file filename.");
    // The file is named with --file alone: a word given beside it is refused as an unknown flag
    // is (status 255), with the flag named, rather than dropped.
    String(c, "file", "f", "", "Filename to save snapshot as");
  }
  void CreateEtcdCtlCmd(CommandDef* etcd) {
    CommandDef* c = NewCommand(etcd, Id::kEtcdCtl, "ctl",
                               "run etcdcl binary in a context where it can access Kubernetes etcd "
                               "cluster. Etcd v3 API is forced",
                               "Examples:\n\n    tolvo etcd ctl member list\n\n\t\tRuns etcdctl "
                               "member list command on Kubernetes etcd cluster.\n"
                               "        Use -- to supply options to etcdctl:\n\n    tolvo etcd ctl "
                               "-- get foo --print-value-only\n \n"
                               "        Prints the value associated with key 'foo'.");
    // The collected words are handed to the action. Options meant for etcdctl need "--" in front,
    // since the parser would otherwise try them as flags of this tree and refuse
    // "--print-value-only".
    TakeArgs(c);
  }
  void CreateEtcdRestoreCmd(CommandDef* etcd) {
    CommandDef* c = NewCommand(
        etcd, Id::kEtcdRestore, "restore",
        "Schedule restore of local etcd instance from given snapshot",
        "Examples:\n\n    tolvo etcd restore --file filename\n\n"
        "        Schedule the restore of the local etcd from the snapshot 'filename'.\n"
        "        The actual restore will be performed on etcd pod start.\n"
        "        We recommend stopping all Tolvo services before performing the restore.\n"
        "        You must manually restore all master instances from the same snapshot");
    // ParseErrorText recognises the commands that want a file by this exact flag name and quotes
    // its letter in the hint.
    String(c, "file", "f", "", "Filename to restore from");
  }

  void AddHelpCommand(CommandDef* root) {
    // Taken from the root's record, so the text says "seeder help" when the seeder is the root.
    std::string name = root->use;
    CommandDef* help =
        NewCommand(root, Id::kHelp, "help", "Help about any command",
                   "Help provides help for any command in the application.\nSimply type " + name +
                       " help [path to command] for full details.");
    // The words after help are plain arguments, not commands to the parser, because the root
    // accepts one sub-command and help is already it. RunHelp resolves them itself.
    TakeArgs(help);
  }

  // Binds the actions, sorts sub-commands by name and limits every command to one
  // sub-command.
  void Finish(CommandDef* c) {
    // Called on the root, this reaches each command by recursion. Only etcd and help keep an empty
    // action: Run prints help for the first and handles the second before it looks at actions.
    switch (c->id) {
      case Id::kRoot: c->action = actions_.agent; break;
      case Id::kSeeder: c->action = actions_.seeder; break;
      case Id::kSeederSetup: c->action = actions_.seeder_setup; break;
      case Id::kSeederUninstall: c->action = actions_.seeder_uninstall; break;
      case Id::kSetup: c->action = actions_.setup; break;
      case Id::kUninstall: c->action = actions_.uninstall; break;
      case Id::kDeactivate: c->action = actions_.deactivate; break;
      case Id::kValidate: c->action = actions_.validate; break;
      case Id::kVersion: c->action = actions_.version; break;
      case Id::kEtcdBackup: c->action = actions_.etcd_backup; break;
      case Id::kEtcdCtl: c->action = actions_.etcd_ctl; break;
      case Id::kEtcdRestore: c->action = actions_.etcd_restore; break;
      case Id::kEtcd:
      case Id::kHelp: break;
    }
    // Reorders pointers only, for the help listing. The records and CLI11's own order are
    // untouched.
    std::sort(c->children.begin(), c->children.end(),
              [](const CommandDef* a, const CommandDef* b) { return a->use < b->use; });
    // Zero is allowed so that a bare "tolvo" or "seeder" can run its own action. The upper limit
    // of one is what turns "tolvo setup version" into setup with the argument "version".
    if (!c->children.empty()) c->app->require_subcommand(0, 1);
    for (CommandDef* ch : c->children) Finish(ch);
  }

  // The deepest command the parser selected.
  CommandDef* Selected() const {
    // Starts at the root and follows the sub-command each app reports as parsed. Taking the first
    // is enough, because Finish allows no more than one per level. It is also called after a
    // failed parse and then stops where the parser stopped.
    CommandDef* c = root_;
    for (;;) {
      auto subs = c->app->get_subcommands();
      if (subs.empty()) return c;
      auto it = by_app_.find(subs.front());
      if (it == by_app_.end()) return c;
      c = it->second;
    }
  }

  // "--node=" gives the flag an empty value. CLI11 drops an empty attached value and takes the
  // next word instead (another flag, a command) or fails when there is none; the value goes
  // into a word of its own, which CLI11 takes as it is. Boolean flags read "--name=" as their
  // parser does, and a number flag refuses the empty value.
  void ExpandEmptyAssignments(std::vector<std::string>& words) const {
    for (size_t i = 0; i < words.size(); ++i) {
      // This reference is invalid once a word is inserted below. The name is therefore copied out
      // first, and w is not read again after the insertion.
      const std::string& w = words[i];
      // Words after "--" are arguments for the command and must arrive unchanged, even when they
      // look like "--name=".
      if (w == "--") break;
      // Four characters is the shortest possible form, "--x=". A word like "--a=b=" also gets past
      // this test, but the name taken from it is "a=b", which matches no flag, so it is left
      // alone.
      if (w.size() < 4 || w.rfind("--", 0) != 0 || w.back() != '=') continue;
      // Drops the two dashes and the equals sign: "--node=" has 7 characters, so 4 are taken from
      // position 2.
      const std::string name = w.substr(2, w.size() - 3);
      for (const FlagDef& f : flags_) {
        // The command is not known before parsing, so the flags of the whole tree are searched. An
        // unknown name stays as it is and is reported by the parser.
        if (f.meta.name != name || f.meta.kind == FlagKind::kBool) continue;
        words[i] = "--" + name;
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
        // Steps over the empty word just inserted, so the loop goes on with the word that followed
        // the flag.
        ++i;
        break;
      }
    }
  }

  // "-v=false" and "-f=name" (a one-letter flag with an attached value) read as the long
  // form; CLI11 takes only "--name=value".
  void ExpandShortAssignments(std::vector<std::string>& words) const {
    for (auto& w : words) {
      if (w == "--") break;
      // Requires one dash, one letter and then an equals sign, so "-v", "--verbose=x" and plain
      // words pass through untouched.
      if (w.size() < 3 || w[0] != '-' || w[1] == '-' || w[2] != '=') continue;
      std::string letter(1, w[1]);
      for (const FlagDef& f : flags_) {
        // The first flag with the letter wins, whichever command it belongs to. That works because
        // a letter stands for the same long name wherever it is declared: v is verbose and f is
        // file. A letter with two meanings would need the command to be known here.
        if (f.meta.shorthand == letter) {
          // The rest from the equals sign on is kept: "-v=false" becomes "--verbose" plus
          // "=false".
          w = "--" + f.meta.name + w.substr(2);
          break;
        }
      }
    }
  }

  // Words the parser could not place get the tree's own wording, by their form: long flag, short
  // flag or command. Other failures, such as a missing or malformed value, keep CLI11's message.
  std::string ParseErrorText(const CLI::ParseError& e, const CommandDef* at) const {
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      // Gathers leftovers from the sub-commands as well as from the root. Only the first is
      // reported, so "seeder extra words" complains about "extra".
      std::vector<std::string> extra = app_->remaining(true);
      if (!extra.empty()) {
        const std::string& x = extra.front();
        // The value is cut off, so "--nope=1" is reported as "--nope". Without an equals sign the
        // search gives npos and the whole word stays.
        if (x.rfind("--", 0) == 0) return "unknown flag: " + x.substr(0, x.find('='));
        // The length test leaves a lone "-" to be treated as a word, since it has no letter to
        // name.
        if (x.size() > 1 && x[0] == '-')
          return "unknown shorthand flag: '" + x.substr(1, 1) + "' in " + x;
        std::string text = "unknown command \"" + x + "\" for \"" + at->Path() + "\"";
        // A leaf command whose file is a flag (the etcd commands): say how to name it.
        for (const FlagDef* f : at->flags) {
          if (at->children.empty() && f->meta.name == "file")
            text += "; name the file with --file (-" + f->meta.shorthand + ")";
        }
        return text;
      }
    }
    return e.what();
  }

  // The command's flags merged with the persistent flags of the commands above it. An inner
  // flag hides an outer one of the same name; a value given for the outer one counts for it.
  FlagSet FlagSetFor(const CommandDef* cmd) const {
    // Goes from the command up to the root, so the nearest definition of a name enters first. For
    // "tolvo -v seeder setup" the seeder's verbose is added as false and not given; then the
    // root's, which was given, supplies true and changed, while the seeder's usage text stays.
    FlagSet fs;
    for (const CommandDef* c = cmd; c != nullptr; c = c->parent) {
      for (const FlagDef* f : c->flags) {
        const Flag* have = fs.Lookup(f->meta.name);
        // Skips an outer flag when the inner one was given, so the inner value wins if both are,
        // and also when the outer one was not given, so its default cannot replace the inner
        // default.
        if (have != nullptr && (have->changed || !f->Given())) continue;
        // A full copy is taken before Add is called, so nothing depends on the looked-up pointer
        // afterwards.
        Flag out = have != nullptr ? *have : f->meta;
        out.value = f->Current();
        out.changed = f->Given();
        fs.Add(std::move(out));
      }
    }
    return fs;
  }

  // Returns nullptr when this tree has no such command: with the seeder as the root there is no
  // setup of the node and no deactivate.
  const CommandDef* ById(Id id) const {
    for (const CommandDef& c : commands_) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // Fills a new SetupFlags from the three commands that own its flags, whichever command was
  // selected. Those not selected contribute their defaults. A command absent from this tree leaves
  // the fields as SetupFlags initialises them.
  void PublishSetupFlags() const {
    SetupFlags sf;
    if (const CommandDef* c = ById(Id::kSetup)) {
      FlagSet fs = FlagSetFor(c);
      sf.skip_platform_support_check = fs.GetBool("skip-platform-support-check").value_or(true);
      sf.skip_non_standard_package_repositories =
          fs.GetBool("skip-non-standard-package-repositories").value_or(false);
      sf.skip_swap_disable = fs.GetBool("skip-swap-disable").value_or(false);
      sf.start_tolvo = fs.GetBool("start-tolvo").value_or(false);
      sf.prepare_image = fs.GetBool("prepare-image").value_or(false);
      sf.bootstrap = fs.GetString("bootstrap").value_or("");
      sf.cluster_name = fs.GetString("cluster-name").value_or("tolvo");
      sf.master = fs.GetString("master").value_or("");
      sf.node = fs.GetString("node").value_or("default");
      sf.masters = fs.GetStringList("masters").value_or(std::vector<std::string>{});
      sf.apiserver_load_balancer = fs.GetString("apiserver-load-balancer").value_or("");
      sf.node_ordinal = fs.GetInt("node-ordinal").value_or(-1);
    }
    if (const CommandDef* c = ById(Id::kDeactivate)) {
      sf.remove_data = FlagSetFor(c).GetBool("remove-data").value_or(false);
    }
    if (const CommandDef* c = ById(Id::kSeederSetup)) {
      sf.start_seeder = FlagSetFor(c).GetBool("start-seeder").value_or(false);
    }
    SetSetupFlags(std::move(sf));
  }

  // Treats the arguments of help as a path below the root; none at all means the root itself. An
  // unknown path is named in a message and the root's help follows, still with status 0.
  int RunHelp(const CommandDef* help, std::ostream& out) const {
    const CommandDef* target = Find(help->args);
    if (target == nullptr) {
      std::string topic;
      for (const auto& a : help->args) topic += (topic.empty() ? "" : " ") + a;
      out << "Unknown help topic \"" << topic << "\"\n";
      target = root_;
    }
    out << Help(target);
    out.flush();
    return 0;
  }

  Actions actions_;
  // Owns the root app and, through it, the sub-command apps. The records below hold plain pointers
  // into that hierarchy.
  std::unique_ptr<CLI::App> app_;
  // Deques because pointers to the elements are spread over the tree and CLI11 holds references to
  // their fields. Elements are only ever appended.
  std::deque<CommandDef> commands_;
  std::deque<FlagDef> flags_;
  std::map<const CLI::App*, CommandDef*> by_app_;
  CommandDef* root_ = nullptr;
  // The first word as given, not the shortened program name, since this is what an action sees in
  // its invocation.
  std::string argv0_;
};

// The argument is unsigned, so callers subtract from a maximum taken over the same items; the
// difference then cannot wrap.
std::string Pad(size_t n) { return std::string(n, ' '); }

// One block of flag lines: "  -v, --verbose   text", continuation lines of a help text
// indented to its column, then " (default x)" when the default is not the zero value.
std::string FlagUsages(const std::vector<const Flag*>& flags, bool with_help,
                       const std::string& help_use) {
  struct Line {
    std::string left, text;
  };
  std::vector<Line> lines;
  // A copy of the pointers, so sorting for display leaves the caller's order alone.
  std::vector<const Flag*> sorted = flags;
  // Declared outside the block below because sorted keeps its address until the lines have been
  // built.
  Flag help;
  if (with_help) {
    help.name = "help";
    help.shorthand = "h";
    help.kind = FlagKind::kBool;
    help.usage = "help for " + help_use;
    help.default_value = Value(false);
    sorted.push_back(&help);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  size_t max = 0;
  for (const Flag* f : sorted) {
    Line l;
    // Without a letter the line starts with six spaces, the width of "  -v, ", so the long names
    // line up.
    l.left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    // Flags of other kinds show the type of the value they expect. A boolean stands alone, because
    // it takes no separate value word.
    if (f->kind != FlagKind::kBool) l.left += " " + std::string(FlagKindName(f->kind));
    l.text = f->usage;
    const Value& d = f->default_value;
    // Zero values are left out: false, an empty string and 0 add nothing, while 11250 and -1 are
    // shown. A string is quoted, as in (default "auto").
    switch (f->kind) {
      case FlagKind::kBool:
        if (d.AsBool()) l.text += " (default true)";
        break;
      case FlagKind::kString:
        if (!d.AsString().empty()) l.text += " (default \"" + d.AsString() + "\")";
        break;
      case FlagKind::kInt:
      case FlagKind::kUint32:
        if (d.AsInt() != 0) l.text += " (default " + std::to_string(d.AsInt()) + ")";
        break;
      case FlagKind::kStringList: break;
    }
    max = std::max(max, l.left.size());
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const Line& l : lines) {
    // A second pass is needed because the padding depends on the widest left part of the block,
    // known only after the first. The 3 is the gap behind that widest part.
    out += l.left + Pad(max - l.left.size() + 3);
    for (char ch : l.text) {
      out += ch;
      if (ch == '\n') out += Pad(max + 3);
    }
    out += "\n";
  }
  return out;
}

// Renders the help for one command from the records alone. It reads each flag's description and
// default, not its parsed value, so the text is the same whatever else was on the command line.
std::string Tree::Help(const CommandDef* c) const {
  std::string out;
  std::string desc = c->long_desc.empty() ? c->short_desc : c->long_desc;
  // Trailing white space is removed so that exactly one blank line separates the description from
  // the usage, however the text was written.
  while (!desc.empty() && (desc.back() == ' ' || desc.back() == '\n' || desc.back() == '\t'))
    desc.pop_back();
  if (!desc.empty()) out += desc + "\n\n";
  std::string path = c->Path();
  out += "Usage:\n";
  // The first form appears for commands that can run, the second for those that take a further
  // word. The root shows both, etcd only the second, and help counts as the second although it has
  // no sub-commands.
  if (c->action) out += "  " + path + " [flags]\n";
  if (!c->children.empty() || c->id == Id::kHelp) out += "  " + path + " [command]\n";
  if (!c->children.empty()) {
    out += "\nAvailable Commands:\n";
    size_t w = 0;
    for (const CommandDef* ch : c->children) w = std::max(w, ch->use.size());
    for (const CommandDef* ch : c->children) {
      out += "  " + ch->use + Pad(w - ch->use.size() + 3) + ch->short_desc + "\n";
    }
  }
  std::vector<const Flag*> local;
  for (const FlagDef* f : c->flags) local.push_back(&f->meta);
  // This section is never empty, since the help flag is added to it even when the command declares
  // none.
  out += "\nFlags:\n" + FlagUsages(local, true, c->use);
  std::vector<const Flag*> inherited;
  // Names already listed, so the nearest definition hides outer ones, as in FlagSetFor. Under
  // seeder setup the seeder's config is shown and the root's is skipped.
  std::vector<std::string> seen;
  for (const Flag* f : local) seen.push_back(f->name);
  for (const CommandDef* p = c->parent; p != nullptr; p = p->parent) {
    for (const FlagDef* f : p->flags) {
      if (std::find(seen.begin(), seen.end(), f->meta.name) != seen.end()) continue;
      seen.push_back(f->meta.name);
      inherited.push_back(&f->meta);
    }
  }
  // The help flag is left out here because it stands among the command's own flags above.
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + FlagUsages(inherited, false, "");
  if (!c->children.empty()) {
    out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace

std::string ProgramName(std::string_view argv0) {
  if (argv0.empty()) return {};
  std::string_view p = argv0;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path of slashes alone has been reduced to "/", which is kept whole; cutting at its slash
  // would leave nothing.
  if (p != "/") {
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  }
  std::string name(p);
  constexpr std::string_view kExe = ".exe";
  // The suffix must match in case and may be the whole name, so ".exe" gives an empty result. It
  // is removed once.
  if (name.size() >= kExe.size() &&
      name.compare(name.size() - kExe.size(), kExe.size(), kExe) == 0) {
    name.resize(name.size() - kExe.size());
  }
  return name;
}

int Execute(const std::vector<std::string>& args, const Actions& actions, std::ostream& out,
            std::ostream& err) {
  // An empty vector gives an empty program name and so the tolvo tree. The temporary name lives
  // until the constructor returns, which is long enough because it is compared there and not kept.
  Tree tree(ProgramName(args.empty() ? std::string_view() : std::string_view(args[0])), actions);
  return tree.Run(args, out, err);
}

// Builds a tree just to read descriptions; no parsing takes place and no action runs. An unknown
// path gives an empty string, unlike the help command, which falls back to the root's text.
std::string HelpText(std::string_view argv0, const std::vector<std::string>& path) {
  Tree tree(ProgramName(argv0), DefaultActions());
  const CommandDef* c = tree.Find(path);
  return c == nullptr ? std::string() : tree.Help(c);
}

}  // namespace tolvo::cmd
