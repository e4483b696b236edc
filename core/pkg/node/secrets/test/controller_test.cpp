// The whole secret pass over a real directory store: what is saved, when the components are
// restarted and in which order, the checksum files, the metrics, and hostile packages.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/secrets.h"
#include "core/pkg/node/secrets/test/support.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "lib/clock/fake.h"

namespace tolvo::secrets {
namespace {

using lib::fs::ModeOf;
using lib::value::Value;
using testing::MakeConfig;
using testing::Slurp;
using testing::TempDir;
using Calls = std::vector<std::string>;

const Calls kWorkerRestart = {"stop kubelet", "restart kubelet"};
const Calls kMasterRestart = {"stop kubelet", "stop docker", "restart docker", "restart kubelet"};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SecretPass : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<objectstore::FSLocalStore>(store_dir_.path());
    f_.Bind(seams_);
    seams_.open_store = [this](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
      if (open_err_) return Fail(open_err_);
      // A store whose replies show the time (a remote store's Date), where a test wants one.
      if (store_clock_) {
        return objectstore::ObjectStorePtr(
            std::make_shared<testing::DatedStore>(store_, *store_clock_, f_.clock));
      }
      return objectstore::ObjectStorePtr(store_);
    };
  }
  Controller Make(const std::string& yaml) {
    cfg_ = MakeConfig("cluster: {name: demo}\ntolvo: {fixed: {safe_config_dir: " + safe_.path() +
                      "}}\n" + yaml);
    seams_.config = cfg_;
    return Controller(exe::Context(), seams_);
  }
  Error Run(const Controller& c) {
    testcapture::FdCapture quiet(1);
    return c.UpdateAndRestartAllOnChange("node-a", "sha", "unused", f_.clock.Now());
  }
  void PutNode(const std::map<std::string, std::string>& files) {
    ASSERT_FALSE(store_->PutObject("data/node/node.tgz", *gencert::MakeTgzArchive(files, 0600),
                                   f_.clock.Now()));
  }
  double Counted(const std::shared_ptr<lib::metrics::CounterVec>& v) {
    return v->WithLabelValues({std::string(metrics::kCheckSecrets)}).Value();
  }
  std::string Current(const std::string& name) { return safe_ / ("current/" + name); }

  TempDir store_dir_, safe_;
  const lib::clock::Clock* store_clock_ = nullptr;
  std::shared_ptr<objectstore::FSLocalStore> store_;
  testing::PassFakes f_;
  ControllerSeams seams_;
  std::shared_ptr<config::Config> cfg_;
  Error open_err_;
};

TEST_F(SecretPass, WorkerDecisionTable) {
  const FileSet one = testing::WorkerSet(1);
  PutNode(testing::Packed(one));
  Controller c = Make("");

  // First pass, no checksum files: saved and restarted.
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, f_.components.Take());
  EXPECT_EQ(one.at("ca.crt"), Slurp(Current("ca.crt")));
  EXPECT_EQ(0700u, ModeOf(safe_ / "current"));
  EXPECT_EQ(0600u, ModeOf(Current("kubelet.key")));
  const std::string sum = Slurp(safe_ / "current-checksum");
  EXPECT_EQ(utils::DoubleSha256SumMapStr(one), sum);
  EXPECT_EQ(0600u, ModeOf(safe_ / "current-checksum"));
  EXPECT_EQ(64u, Slurp(safe_ / "current-masters-checksum").size());

  // Unchanged: nothing saved, nothing restarted.
  const ino_t inode = InodeOf(Current("ca.crt"));
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, f_.components.Take());
  EXPECT_EQ(inode, InodeOf(Current("ca.crt")));

  // A file deleted by hand, a stray file added, a file changed: the whole set saved again,
  // restarted, the files that differed named.
  {
    testcapture::StderrCapture log;
    ASSERT_EQ(0, ::unlink(Current("kubelet.key").c_str()));
    ASSERT_FALSE(Run(c));
    EXPECT_EQ(kWorkerRestart, f_.components.Take());
    EXPECT_EQ(one.at("kubelet.key"), Slurp(Current("kubelet.key")));
    safe_.Write("current/stray", "x");
    safe_.Write("current/ca.crt", "edited");
    ASSERT_FALSE(Run(c));
    EXPECT_EQ(kWorkerRestart, f_.components.Take());
    EXPECT_FALSE(utils::FileExists(Current("stray")));
    EXPECT_EQ(one.at("ca.crt"), Slurp(Current("ca.crt")));
    const std::string text = log.Stop();
    EXPECT_NE(std::string::npos, text.find("Saving the cluster secrets (new: kubelet.key)"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Saving the cluster secrets (changed: ca.crt; removed: stray)"))
        << text;
    // The restart says why, as the save does.
    EXPECT_NE(std::string::npos,
              text.find("Stopping kubelet: the cluster secrets differ (new: kubelet.key)\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Stopping kubelet: the cluster secrets differ (changed: ca.crt; removed: "
                        "stray)\n"))
        << text;
  }

  // Only the runtime configuration changed (a master published its record): restarted, not
  // saved, and merged into the configuration.
  ASSERT_FALSE(store_->PutObject("data/node/discovery-master-0.yaml",
                                 "master_number: 1\nnode_address: 10.0.0.10\n", f_.clock.Now()));
  const ino_t before = InodeOf(Current("ca.crt"));
  {
    testcapture::StderrCapture log;
    ASSERT_FALSE(Run(c));
    const std::string text = log.Stop();
    EXPECT_NE(std::string::npos,
              text.find("Stopping kubelet: the runtime configuration from the secret store "
                        "changed\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Saving the cluster secrets")) << text;
  }
  EXPECT_EQ(kWorkerRestart, f_.components.Take());
  EXPECT_EQ(before, InodeOf(Current("ca.crt")));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.10"}),
            cfg_->GetStringSlice("master_addresses.tolvo_dynamic_master_discovery"));

  // A failed restart keeps the checksums, so the next pass restarts again.
  const FileSet two = testing::WorkerSet(2);
  PutNode(testing::Packed(two));
  f_.components.restart_kubelet_err = Error::New("unit failed");
  Error failed = Run(c);
  ASSERT_TRUE(failed);
  EXPECT_EQ("Error while restarting docker and kubelet after secrets update: unit failed",
            failed.Text());
  EXPECT_EQ(sum, Slurp(safe_ / "current-checksum"));
  EXPECT_EQ(two.at("ca.crt"), Slurp(Current("ca.crt")));
  f_.components.Take();
  f_.components.restart_kubelet_err = Error();
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(kWorkerRestart, f_.components.Take());
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, f_.components.Take());

  // Counted once per pass, the failure once more.
  EXPECT_EQ(8, Counted(f_.metrics.Operations));
  EXPECT_EQ(1, Counted(f_.metrics.OperationsErrors));
  EXPECT_EQ(8u, f_.metrics.OperationsLatency->WithLabelValues({"check_secrets"}).Count());
}

TEST_F(SecretPass, AnEmptyPackageIsNeverSavedAndCausesNoRestartStorm) {
  const FileSet one = testing::WorkerSet(1);
  PutNode(testing::Packed(one));
  Controller c = Make("");
  ASSERT_FALSE(Run(c));
  f_.components.Take();
  // A package that holds no file (only a directory entry, as a general tool may pack it).
  TempDir tree;
  tree.Write("d/.keep", "");
  ASSERT_EQ(0, testing::Shell("cd " + tree.path() + " && tar czf n.tgz --no-recursion d").status);
  ASSERT_FALSE(store_->PutObject("data/node/node.tgz", Slurp(tree / "n.tgz"), f_.clock.Now()));
  // Refused (it lacks what a worker needs), pass after pass, without a restart.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Run(c));
  EXPECT_EQ(Calls{}, f_.components.Take());
  EXPECT_EQ(one.at("ca.crt"), Slurp(Current("ca.crt")));
}

TEST_F(SecretPass, MissingOrHostilePackagesFailThePassAndInstallNothing) {
  Controller c = Make("");
  // No node package: a bounded wait, then an error; the agent's condition says so.
  Error missing = Run(c);
  ASSERT_TRUE(missing);
  EXPECT_NE(std::string::npos, missing.Text().find("Node package not found"));
  EXPECT_EQ(2, f_.sleeper.Calls());
  EXPECT_EQ("False", f_.conds.Table().at(conditions::kAgentReady).Status);
  EXPECT_EQ("SecretPackageProcessingError", f_.conds.Table().at(conditions::kAgentReady).Reason);

  // Names that would leave the directory.
  TempDir tree;
  tree.Write("ca.crt", "CA");
  for (const std::string transform : {"s|^ca.crt$|../escape.crt|", "s|^ca.crt$|sub/ca.crt|"}) {
    ASSERT_EQ(0, testing::Shell("cd " + tree.path() + " && tar czf n.tgz --transform='" +
                                transform + "' ca.crt")
                     .status);
    ASSERT_FALSE(store_->PutObject("data/node/node.tgz", Slurp(tree / "n.tgz"), f_.clock.Now()));
    EXPECT_TRUE(Run(c)) << transform;
    EXPECT_FALSE(utils::FileExists(safe_ / "escape.crt"));
    EXPECT_FALSE(utils::FileExists(Current("sub")));
  }
  EXPECT_EQ(Calls{}, f_.components.Take());
  EXPECT_FALSE(utils::FileExists(safe_ / "current-checksum"));

  // A store that cannot be opened: its own error, nothing counted.
  open_err_ = Error::New("no such store");
  const double counted = Counted(f_.metrics.Operations);
  EXPECT_EQ("Error initializing ObjectStore when checking secrets: no such store", Run(c).Text());
  EXPECT_EQ(counted, Counted(f_.metrics.Operations));
}

// The line of the text that contains what, without its line end ("" when none does).
std::string LineWith(const std::string& text, std::string_view what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at) + 1;  // npos + 1: the first line
  return text.substr(begin, text.find('\n', at) - begin);
}

TEST_F(SecretPass, MasterRestartsTheContainerEngineToo) {
  Controller c = Make(testing::MasterYaml(0, safe_.path()));
  f_.components.stop_docker_err = Error::New("not running");
  {
    testcapture::StderrCapture log;
    ASSERT_FALSE(Run(c));  // a failed stop is only logged
    const std::string text = log.Stop();
    // The first install: every file is new; the restart names a few and counts the rest.
    const std::string stop = LineWith(text, "Stopping docker");
    EXPECT_NE(std::string::npos,
              stop.find("INFO: Stopping docker: the cluster secrets differ (new: "))
        << text;
    EXPECT_TRUE(
        stop.ends_with(" and 28 more) and the runtime configuration from the secret store "
                       "changed"))
        << stop;
    EXPECT_EQ(5, std::count(stop.begin(), stop.end(), ',') + 1) << stop;
    EXPECT_NE(std::string::npos,
              LineWith(text, "Stopping kubelet").find(stop.substr(stop.find(": the"))))
        << text;
  }
  EXPECT_EQ(kMasterRestart, f_.components.Take());
  EXPECT_EQ(33u, ReadInstalled(safe_ / "current")->size());
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, f_.components.Take());
  f_.components.restart_docker_err = Error::New("engine down");
  ASSERT_EQ(0, ::unlink(Current("ca.key").c_str()));
  testcapture::StderrCapture log;
  Error e = Run(c);
  const std::string text = log.Stop();
  EXPECT_NE(std::string::npos,
            text.find("INFO: Stopping docker: the cluster secrets differ (new: ca.key)\n"))
      << text;
  EXPECT_EQ("Error while restarting docker and kubelet after secrets update: engine down",
            e.Text());
  // The kubelet is restarted even when the engine failed.
  EXPECT_EQ(kMasterRestart, f_.components.Take());
}

// What a reader that opens files by name finds in dir, for every name of either set.
FileSet SeenByName(const std::string& dir, const std::set<std::string>& names) {
  FileSet seen;
  for (const auto& name : names) {
    if (utils::FileExists(dir + "/" + name)) seen[name] = Slurp(dir + "/" + name);
  }
  return seen;
}

// The entries of dir that neither show the set nor name its version or the one before it
// (kept until the next switch).
std::set<std::string> Leftovers(const std::string& dir, const FileSet& set) {
  std::set<std::string> left;
  std::error_code ec;
  const auto version = std::filesystem::read_symlink(dir + "/..data", ec).string();
  const auto number = [](const std::string& name) {
    return name.rfind("..v", 0) == 0 ? std::atol(name.c_str() + 3) : 0L;
  };
  long previous = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const long n = number(e.path().filename().string());
    if (n < number(version) && n > previous) previous = n;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "..data" && name != version && set.count(name) == 0 &&
        (previous == 0 || name != "..v" + std::to_string(previous)))
      left.insert(name);
  }
  return left;
}

// An install killed before each step of the switch (and once it is done), from the link layout
// and from each state the older layout's switch could leave (with and without an exchange of
// directories), then a pass with the store away and one with it back: each time the path shows
// one whole set, the previous one and then the new one, and nothing is left over.
TEST_F(SecretPass, AnInstallKilledAtAnyStepLeavesAWholeSet) {
  FileSet a = testing::WorkerSet(1);
  a["old.crt"] = "OLD";
  FileSet b = testing::WorkerSet(2);
  b["new.crt"] = "NEW";
  const std::set<std::string> names = {"ca.crt", "kubelet.crt", "kubelet.key", "old.crt",
                                       "new.crt"};
  const auto packed = [](const FileSet& files) {
    FileSet out;
    for (const auto& [name, content] : files) out["./" + name] = content;
    return out;
  };
  const auto write_plain = [](const std::string& dir, const FileSet& files) {
    ASSERT_FALSE(lib::fs::MkdirAll(dir, 0700));
    for (const auto& [name, content] : files)
      ASSERT_FALSE(lib::fs::WriteFile(dir + "/" + name, content, 0600));
  };
  struct Row {
    std::string name;
    std::string kill_at;  // empty: the older layout's state is made by hand, no new install
    bool plain_before;    // the previous set is an older plain directory
    std::string older;    // the older layout's leftover state
    bool new_after_kill;  // the new set is the one shown after the kill
  };
  const std::vector<Row> rows = {
      {"stage", "stage", false, "", false},
      {"link", "link", false, "", false},
      {"switch", "switch", false, "", false},
      {"clean", "clean", false, "", true},
      {"done", "done", false, "", true},
      {"plain set, stage", "stage", true, "", false},
      {"plain set, switch", "switch", true, "", false},
      {"plain set, clean", "clean", true, "", true},
      {"older switch: exchanged, previous not removed", "", false, "exchanged", true},
      {"older switch: previous renamed aside", "", false, "aside", false},
      {"older switch: staged in part", "", false, "staged", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir safe;
    const std::string current = safe / "current";
    cfg_ = MakeConfig("cluster: {name: demo}\ntolvo: {fixed: {safe_config_dir: " + safe.path() +
                      "}}\n");
    seams_.config = cfg_;
    PutNode(packed(a));
    if (row.plain_before) {
      write_plain(current, a);
    } else if (row.older.empty()) {
      ASSERT_FALSE(Run(Controller(exe::Context(), seams_)));
    }
    PutNode(packed(b));
    if (row.older == "exchanged") {
      write_plain(current, b);
      write_plain(current + ".new", a);
    } else if (row.older == "aside") {
      write_plain(current + ".old", a);
      write_plain(current + ".new", b);
    } else if (row.older == "staged") {
      write_plain(current, a);
      write_plain(current + ".new", {{"ca.crt", "CA"}});
    }
    f_.components.Take();

    if (!row.kill_at.empty()) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ControllerSeams killed = seams_;
        killed.install_hook = [step = row.kill_at](std::string_view at) {
          if (at == step) ::_exit(0);
        };
        (void)Run(Controller(exe::Context(), killed));
        ::_exit(3);  // the step was never reached
      }
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const FileSet& after_kill = row.new_after_kill ? b : a;
    // (What the older layout left is put right by the next pass.)
    if (!row.kill_at.empty()) EXPECT_EQ(after_kill, SeenByName(current, names));

    open_err_ = Error::New("store away");
    EXPECT_TRUE(Run(Controller(exe::Context(), seams_)));
    EXPECT_EQ(after_kill, SeenByName(current, names));
    EXPECT_EQ(after_kill, *ReadInstalled(current));
    EXPECT_EQ(std::set<std::string>{}, Leftovers(current, after_kill));
    EXPECT_FALSE(utils::FileExists(current + ".new"));
    EXPECT_FALSE(utils::FileExists(current + ".old"));

    open_err_ = Error();
    ASSERT_FALSE(Run(Controller(exe::Context(), seams_)));
    EXPECT_EQ(b, SeenByName(current, names));
    EXPECT_EQ(b, *ReadInstalled(current));
    EXPECT_EQ(std::set<std::string>{}, Leftovers(current, b));
    EXPECT_EQ(utils::DoubleSha256SumMapStr(b), Slurp(safe / "current-checksum"));
    EXPECT_EQ(0600u, ModeOf(current + "/ca.crt"));
  }
}

// A sync of "current" or the clean-up of the old version that fails after the switch: the set
// is installed, so the components restart, the checksum files follow, the readiness says the
// set is installed (with the warning), and the next pass neither installs nor restarts again.
TEST_F(SecretPass, AFailureAfterTheSwitchStillRestartsAndWritesTheChecksums) {
  for (const std::string fail : {"sync", "remove"}) {
    SCOPED_TRACE(fail);
    TempDir safe;
    cfg_ = MakeConfig("cluster: {name: demo}\ntolvo: {fixed: {safe_config_dir: " + safe.path() +
                      "}}\n");
    seams_.config = cfg_;
    // Two sets before: the one the switch leaves as the previous, and one before it.
    for (int i = 0; i < 2; ++i) {
      auto before = testing::WorkerEntries(f_.clock);
      before["./n"] = std::to_string(i);
      PutNode(before);
      ASSERT_FALSE(Run(Controller(exe::Context(), seams_)));
    }
    auto second = testing::WorkerEntries(f_.clock);
    second["./extra"] = "E";
    PutNode(second);
    f_.components.Take();

    bool switched = false;
    int injected = 0;
    LayoutFaults faults;
    if (fail == "sync") {
      faults.sync = [&] { return switched ? (++injected, EIO) : 0; };
    } else {
      faults.remove = [&](const std::string& name) {
        return switched && name.rfind("..v", 0) == 0 ? (++injected, EIO) : 0;
      };
    }
    ControllerSeams hooked = seams_;
    hooked.install_hook = [&](std::string_view step) {
      if (step == "switch") switched = true;
    };
    Error err;
    {
      SetLayoutFaults(faults);
      err = Run(Controller(exe::Context(), hooked));
      SetLayoutFaults({});
    }
    EXPECT_GT(injected, 0);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(kWorkerRestart, f_.components.Take());
    FileSet installed;
    for (const auto& [name, content] : second) installed[name.substr(2)] = content;
    EXPECT_EQ(installed, *ReadInstalled(safe / "current"));
    EXPECT_EQ(utils::DoubleSha256SumMapStr(installed), Slurp(safe / "current-checksum"));
    EXPECT_EQ(64u, Slurp(safe / "current-masters-checksum").size());
    const auto& ready = f_.conds.Table().at(conditions::kAgentReady);
    EXPECT_EQ("True", ready.Status) << ready.Message;
    EXPECT_NE(std::string::npos, ready.Message.find("cluster secrets installed, with a warning"))
        << ready.Message;
    EXPECT_NE(std::string::npos,
              ready.Message.find(fail == "sync" ? "not yet durable" : "left to the next pass"))
        << ready.Message;

    // The next pass: the recovery finishes the work; nothing to install or restart.
    ASSERT_FALSE(Run(Controller(exe::Context(), seams_)));
    EXPECT_EQ(Calls{}, f_.components.Take());
    EXPECT_EQ(installed, *ReadInstalled(safe / "current"));
  }
}

// A node package that lacks what a worker needs is refused: the set installed before stays,
// nothing restarts, the checksums stay, and the readiness is False until a whole package comes.
TEST_F(SecretPass, AWorkerKeepsItsSetWhenThePackageLacksWhatItNeeds) {
  Controller c = Make("");
  const auto whole = testing::WorkerEntries(f_.clock);
  PutNode(whole);
  ASSERT_FALSE(Run(c));
  f_.components.Take();
  const auto before = *ReadInstalled(safe_ / "current");
  const std::string sum = Slurp(safe_ / "current-checksum");
  for (const std::string lacking : {"./ca.crt", "./kubelet.crt", "./kubelet.key"}) {
    SCOPED_TRACE(lacking);
    auto partial = testing::WorkerEntries(f_.clock);
    partial.erase(lacking);
    PutNode(partial);
    const Error refused = Run(c);
    ASSERT_TRUE(refused);
    EXPECT_NE(std::string::npos, refused.Text().find(lacking.substr(2))) << refused.Text();
    EXPECT_EQ(before, *ReadInstalled(safe_ / "current"));
    EXPECT_EQ(sum, Slurp(safe_ / "current-checksum"));
    EXPECT_EQ(Calls{}, f_.components.Take());
    EXPECT_EQ("False", f_.conds.Table().at(conditions::kAgentReady).Status);
  }
  PutNode(whole);
  ASSERT_FALSE(Run(c));
  EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);

  // The node's clock ten years ahead, then back: the set stays installed, and the readiness is
  // False while its CA does not verify at that clock.
  const auto now = f_.clock.Now();
  f_.clock.Set(now + std::chrono::hours(24 * 3651));
  ASSERT_FALSE(Run(c));
  const auto& ahead = f_.conds.Table().at(conditions::kAgentReady);
  EXPECT_EQ("False", ahead.Status);
  EXPECT_NE(std::string::npos, ahead.Message.find("The cluster CA does not verify"))
      << ahead.Message;
  f_.clock.Set(now);
  ASSERT_FALSE(Run(c));
  EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
  EXPECT_EQ(Calls{}, f_.components.Take());
}

// A node package of another cluster, or one whose CA does not read, is refused by a worker
// that has a set: the set, the checksums and the components stay, and the readiness is False
// naming the fault until the cluster's package is back.
TEST_F(SecretPass, AWorkerKeepsItsSetWhenThePackageIsNotItsClusters) {
  Controller c = Make("");
  const FileSet ours = testing::WorkerSet(1);
  f_.clock.Set(std::chrono::system_clock::from_time_t(1800000001));  // when the set was made
  PutNode(testing::Packed(ours));
  ASSERT_FALSE(Run(c));
  f_.components.Take();
  const std::string sum = Slurp(safe_ / "current-checksum");
  const std::string masters_sum = Slurp(safe_ / "current-masters-checksum");

  gencert::FactorySeams keys = testing::PooledKeys();
  keys.clock = &f_.clock;
  auto other = gencert::NewCertFactory("ca", "elsewhere", keys);
  ASSERT_TRUE(other) << other.error().Text();
  auto other_kubelet = other->CreateKubelet();
  ASSERT_TRUE(other_kubelet) << other_kubelet.error().Text();
  FileSet garbage = ours, other_ca = ours;
  garbage["ca.crt"] = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  other_ca["ca.crt"] = other->GetCA()->cert;
  const FileSet other_set = {{"ca.crt", other->GetCA()->cert},
                             {"kubelet.crt", (*other_kubelet)->cert},
                             {"kubelet.key", (*other_kubelet)->priv}};
  const struct {
    const char* what;
    const FileSet* set;
    std::string fault;
  } rows[] = {
      {"a garbage CA", &garbage, "cannot be read"},
      {"another cluster's CA", &other_ca, "belongs to the cluster \"elsewhere\""},
      {"another cluster's whole set", &other_set, "belongs to the cluster \"elsewhere\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PutNode(testing::Packed(*row.set));
    for (int pass = 0; pass < 2; ++pass) {
      const Error refused = Run(c);
      ASSERT_TRUE(refused);
      EXPECT_NE(std::string::npos, refused.Text().find(row.fault)) << refused.Text();
      EXPECT_EQ(ours, *ReadInstalled(safe_ / "current"));
      EXPECT_EQ(sum, Slurp(safe_ / "current-checksum"));
      EXPECT_EQ(masters_sum, Slurp(safe_ / "current-masters-checksum"));
      EXPECT_EQ(Calls{}, f_.components.Take());
      const auto& ready = f_.conds.Table().at(conditions::kAgentReady);
      EXPECT_EQ("False", ready.Status);
      EXPECT_NE(std::string::npos, ready.Message.find(row.fault)) << ready.Message;
    }
  }
  PutNode(testing::Packed(ours));
  ASSERT_FALSE(Run(c));
  EXPECT_EQ(Calls{}, f_.components.Take());
  EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
}

// The master packages in the store, by name.
FileSet MasterPackages(objectstore::ObjectStore& store) {
  FileSet out;
  for (const auto& o : store.ListObjects("data/master/master-").objects)
    out[o.Name] = store.GetObject(o.Name).content;
  return out;
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A worker set up with another cluster.name than its masters ("tolvo", a bootstrap's default,
// beside masters of "demo"), which the previous release ran on their CA: upgraded, it stays
// ready, takes a rotation of its kubelet pair under the CA it holds, and says once that the
// names differ; a CA it does not hold that names the masters' cluster is refused.
TEST_F(SecretPass, AWorkerOfAnotherClusterNameTakesThePackagesOfTheCAItHolds) {
  f_.clock.Set(std::chrono::system_clock::from_time_t(1800000001));
  gencert::FactorySeams keys = testing::PooledKeys();
  keys.clock = &f_.clock;
  auto ca = gencert::NewCertFactory("ca", "demo", keys);
  ASSERT_TRUE(ca) << ca.error().Text();
  const auto set_with = [&](gencert::CertFactory& f) {
    auto kubelet = f.CreateKubelet();
    EXPECT_TRUE(kubelet) << kubelet.error().Text();
    return FileSet{{"ca.crt", f.GetCA()->cert},
                   {"kubelet.crt", (*kubelet)->cert},
                   {"kubelet.key", (*kubelet)->priv}};
  };
  const FileSet first = set_with(*ca);
  // As the previous release installed it, whatever the names.
  Controller before = Make("");
  PutNode(testing::Packed(first));
  ASSERT_FALSE(Run(before));
  ASSERT_EQ(first, *ReadInstalled(safe_ / "current"));
  f_.components.Take();

  Controller upgraded = Make("");
  ASSERT_FALSE(cfg_->MergeYaml("cluster: {name: tolvo}\n"));
  ASSERT_EQ("tolvo", cfg_->GetString("cluster.name"));
  testcapture::StderrCapture log;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_FALSE(Run(upgraded)) << pass;
    EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status) << pass;
  }
  EXPECT_EQ(Calls{}, f_.components.Take());
  // A rotation of the kubelet's pair under the same CA: installed, the kubelet restarted.
  f_.clock.Advance(std::chrono::hours(24));
  const FileSet rotated = set_with(*ca);
  ASSERT_NE(first.at("kubelet.crt"), rotated.at("kubelet.crt"));
  PutNode(testing::Packed(rotated));
  ASSERT_FALSE(Run(upgraded));
  EXPECT_EQ(rotated, *ReadInstalled(safe_ / "current"));
  EXPECT_EQ(kWorkerRestart, f_.components.Take());
  EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
  ASSERT_FALSE(Run(upgraded));

  // A new CA of the masters' cluster, which this worker does not hold: refused, the set kept.
  auto other = gencert::NewCertFactory("ca", "demo", keys);
  ASSERT_TRUE(other) << other.error().Text();
  PutNode(testing::Packed(set_with(*other)));
  const Error refused = Run(upgraded);
  ASSERT_TRUE(refused);
  EXPECT_NE(std::string::npos,
            refused.Text().find("belongs to the cluster \"demo\", not to \"tolvo\""))
      << refused.Text();
  EXPECT_EQ(rotated, *ReadInstalled(safe_ / "current"));
  EXPECT_EQ("False", f_.conds.Table().at(conditions::kAgentReady).Status);
  const std::string text = log.Stop();
  EXPECT_EQ(1u, CountLines(text,
                           "WARN: The cluster CA of the node package names the cluster "
                           "\"demo\", not this node's cluster.name \"tolvo\""))
      << text;
}

// A package in force that cannot be used (a truncated copy, a CA that no longer loads): a master
// with installed secrets publishes them again under a name that wins, same CA and keys; one with
// nothing installed fails every pass and says so once in the log, however long it lasts.
// A newer package in force whose cluster CA differs from the usable one installed here (another
// master's, after this one lost its set while the store was emptied): adopted, as the
// election has it, with a warning that names both CAs, and reported in the readiness condition
// (False, ClusterCAReplaced) until the grace period has passed, not for one pass.
TEST_F(SecretPass, AdoptingAnotherClusterCAIsNeverSilent) {
  f_.clock.Set(std::chrono::system_clock::from_time_t(1714557600));
  Controller c = Make(testing::MasterYaml(0, safe_.path(), "new_cluster_ca_grace_period: 120s\n"));
  // A new cluster: the first candidate comes after the grace period.
  ASSERT_TRUE(Run(c));
  EXPECT_EQ(conditions::kAgentReady, f_.conds.Table().at(conditions::kAgentReady).Type);
  EXPECT_EQ(kWaitingForClusterCA, f_.conds.Table().at(conditions::kAgentReady).Reason);
  EXPECT_TRUE(MasterPackages(*store_).empty());
  f_.clock.Advance(std::chrono::seconds(120));
  ASSERT_FALSE(Run(c));
  const std::string mine = Slurp(Current("ca.crt"));
  auto theirs_pkg =
      gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*cfg_), testing::PooledKeys());
  ASSERT_TRUE(theirs_pkg) << theirs_pkg.error().Text();
  const std::string theirs = EntryOf(*ExtractTgz(*theirs_pkg), "ca.crt");
  ASSERT_NE(mine, theirs);
  f_.clock.Advance(std::chrono::minutes(5));
  const std::string newer = "data/master/" + MasterSecretPackageName(f_.clock.Now());
  ASSERT_FALSE(store_->PutObject(newer, *theirs_pkg, f_.clock.Now()));
  f_.clock.Advance(std::chrono::minutes(1));
  f_.components.Take();

  const auto fingerprint = [](const std::string& pem) {
    TempDir dir;
    const std::string path = dir.Write("ca.crt", pem);
    auto out = testing::Shell("openssl x509 -in " + path + " -noout -fingerprint -sha256");
    std::string hex;
    for (char ch : out.output.substr(out.output.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    return "sha256:" + hex;
  };
  testcapture::StderrCapture log;
  ASSERT_FALSE(Run(c));
  const std::string text = log.Stop();
  EXPECT_EQ(theirs, Slurp(Current("ca.crt")));
  EXPECT_EQ(kMasterRestart, f_.components.Take());
  const std::string warn = text.substr(text.find(" WARN: The cluster CA changes: "));
  EXPECT_NE(std::string::npos, warn.find(fingerprint(mine))) << text;
  EXPECT_NE(std::string::npos, warn.find(fingerprint(theirs))) << text;
  EXPECT_NE(std::string::npos, warn.find(newer.substr(std::string("data/master/").size())));
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    const auto& ready = f_.conds.Table().at(conditions::kAgentReady);
    EXPECT_EQ("False", ready.Status);
    EXPECT_EQ(kClusterCAReplaced, ready.Reason);
    EXPECT_NE(std::string::npos, ready.Message.find("replaces the installed cluster CA"))
        << ready.Message;
    EXPECT_NE(std::string::npos, ready.Message.find(fingerprint(mine))) << ready.Message;
    // The following passes say it again in the condition, not in the log; the pass succeeds.
    f_.clock.Advance(std::chrono::seconds(30));
    testcapture::StderrCapture quiet;
    ASSERT_FALSE(Run(c));
    EXPECT_EQ(std::string::npos, quiet.Stop().find("WARN"));
  }
  EXPECT_EQ(Calls{}, f_.components.Take());

  // Once the grace period has passed it no longer matters.
  f_.clock.Advance(std::chrono::seconds(30));
  ASSERT_FALSE(Run(c));
  EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
  EXPECT_EQ("Agent is running", f_.conds.Table().at(conditions::kAgentReady).Message);
}

TEST_F(SecretPass, AnUnusablePackageIsPublishedAgainFromTheInstalledSet) {
  f_.clock.Set(std::chrono::system_clock::from_time_t(1714557600));
  Controller c = Make(testing::MasterYaml(0, safe_.path()));
  ASSERT_FALSE(Run(c));
  auto good = MasterPackages(*store_);
  ASSERT_EQ(good.size(), 1u);
  const auto [name, bytes] = *good.begin();
  const std::string ca = Slurp(Current("ca.crt")), ca_key = Slurp(Current("ca.key"));
  f_.components.Take();

  auto ca_pair = gencert::ExtractMasterSecretsTgzArchive(bytes);
  ASSERT_TRUE(ca_pair);
  auto damaged_ca = ca_pair->set;
  damaged_ca.pairs["ca"] = gencert::pkitest::MakePair("ca", "not a certificate", "not a key");
  const std::string bad_ca = *gencert::MakeMasterSecretsTgzArchive(damaged_ca, ca_pair->auth);
  for (const auto& [what, broken] : std::vector<std::pair<std::string, std::string>>{
           {"truncated", bytes.substr(0, bytes.size() / 2)}, {"a CA that does not load", bad_ca}}) {
    SCOPED_TRACE(what);
    for (const auto& [n, content] : MasterPackages(*store_)) ASSERT_FALSE(store_->DeleteObject(n));
    ASSERT_FALSE(store_->PutObject(name, broken, f_.clock.Now()));
    f_.clock.Advance(std::chrono::minutes(1));
    testcapture::StderrCapture log;
    ASSERT_FALSE(Run(c));
    EXPECT_NE(std::string::npos, log.Stop().find("the installed secrets are published again"));
    const auto now = MasterPackages(*store_);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now.begin()->first, name);  // the broken one stays; the new one sorts above it
    auto files = ExtractTgz(now.rbegin()->second);
    ASSERT_TRUE(files);
    EXPECT_EQ(ca, EntryOf(*files, "ca.crt"));
    EXPECT_EQ(ca_key, EntryOf(*files, "ca.key"));
    EXPECT_EQ(ca, Slurp(Current("ca.crt")));
    EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
    EXPECT_EQ(Calls{}, f_.components.Take());  // the same files: nothing to restart
  }

  // Nothing installed (a rebooted master) and a truncated package: every pass fails, the store
  // gets no new package, and the log says it once over a hundred passes, once more when a good
  // package is back.
  for (const auto& [n, content] : MasterPackages(*store_)) ASSERT_FALSE(store_->DeleteObject(n));
  ASSERT_FALSE(store_->PutObject(name, bytes.substr(0, bytes.size() / 2), f_.clock.Now()));
  ASSERT_EQ(0, testing::Shell("rm -rf '" + safe_.path() + "'/*").status);
  Controller rebooted = Make(testing::MasterYaml(0, safe_.path()));
  testcapture::StderrCapture log;
  for (int pass = 0; pass < 100; ++pass) {
    f_.clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(Run(rebooted));
  }
  EXPECT_EQ(MasterPackages(*store_).size(), 1u);
  EXPECT_FALSE(utils::FileExists(Current("ca.crt")));
  EXPECT_EQ("False", f_.conds.Table().at(conditions::kAgentReady).Status);
  ASSERT_FALSE(store_->PutObject(name, bytes, f_.clock.Now()));
  ASSERT_FALSE(Run(rebooted));
  const std::string text = log.Stop();
  EXPECT_EQ(1u, CountLines(text, "ERROR: Master package " + name.substr(12) +
                                     " cannot be used and no usable cluster CA is installed"))
      << text;
  EXPECT_EQ(1u, CountLines(text, "ERROR: Error calculating secrets")) << text;
  EXPECT_EQ(1u, CountLines(text, "Cleared after 100 occurrences: Master package " + name.substr(12)))
      << text;
  EXPECT_EQ(1u, CountLines(text, "Cleared after 100 occurrences: Error calculating secrets"))
      << text;
  EXPECT_EQ(ca, Slurp(Current("ca.crt")));
  EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
}

// A cluster CA that has expired validates nothing any longer: the master makes a new one, says
// so at ERROR and in its readiness condition for that pass, and adopts the new package in the
// next pass, installed or not.
TEST_F(SecretPass, AnExpiredClusterCAIsReplacedLoudly) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "nothing installed");
    ASSERT_EQ(
        0, testing::Shell("rm -rf '" + safe_.path() + "'/* '" + store_dir_.path() + "'/*").status);
    f_.clock.Set(std::chrono::system_clock::from_time_t(1714557600));
    store_clock_ = &f_.clock;  // the shared store's clock agrees with this master's
    Controller c = Make(testing::MasterYaml(0, safe_.path()));
    lib::clock::FakeClock long_ago(lib::clock::DefaultClock().Now() -
                                   std::chrono::hours(24 * 365 * 11));
    gencert::FactorySeams old_keys = testing::PooledKeys();
    old_keys.clock = &long_ago;
    auto expired = gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(*cfg_), old_keys);
    ASSERT_TRUE(expired) << expired.error().Text();
    const std::string old_name = "data/master/master-2013-05-01-10-00-00.tgz";
    ASSERT_FALSE(store_->PutObject(old_name, *expired, f_.clock.Now()));
    const std::string old_ca = EntryOf(*ExtractTgz(*expired), "ca.crt");
    if (installed) {
      auto files = ExtractTgz(*expired);
      ASSERT_TRUE(files);
      ASSERT_FALSE(lib::fs::MkdirAll(safe_ / "current", 0700));
      for (const auto& [name, content] : *files)
        ASSERT_FALSE(lib::fs::WriteFile(safe_ / "current" + "/" + name, content, 0600));
    }
    testcapture::StderrCapture log;
    Error notice = Run(c);
    const std::string text = log.Stop();
    ASSERT_TRUE(notice);
    EXPECT_NE(std::string::npos, notice.Text().find("NEW CLUSTER CA")) << notice.Text();
    EXPECT_NE(std::string::npos, text.find("ERROR: The cluster CA has expired")) << text;
    EXPECT_EQ("False", f_.conds.Table().at(conditions::kAgentReady).Status);
    EXPECT_NE(std::string::npos,
              f_.conds.Table().at(conditions::kAgentReady).Message.find("NEW CLUSTER CA"));
    ASSERT_EQ(MasterPackages(*store_).size(), 2u);

    f_.clock.Advance(std::chrono::minutes(1));
    ASSERT_FALSE(Run(c));
    EXPECT_EQ("True", f_.conds.Table().at(conditions::kAgentReady).Status);
    const std::string new_ca = Slurp(Current("ca.crt"));
    EXPECT_FALSE(new_ca.empty());
    EXPECT_NE(old_ca, new_ca);
    EXPECT_EQ(new_ca, EntryOf(*ExtractTgz(MasterPackages(*store_).rbegin()->second), "ca.crt"));
  }
}

// An installed set that cannot be read is not "nothing installed": with a store that lost its
// package, a master (which would make the first candidate at once if it took the error for
// nothing) fails its pass, says why, and makes no package, however many passes it lasts.
TEST_F(SecretPass, AnUnreadableInstalledSetDecidesNothing) {
  f_.clock.Set(std::chrono::system_clock::from_time_t(1714557600));
  struct Shape {
    const char* what;
    const char* damage;  // run in the safe directory
  };
  const Shape shapes[] = {
      {"current is a file", "rm -rf current && echo x > current"},
      {"current is a link loop", "rm -rf current && ln -s current current"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    ASSERT_EQ(
        0, testing::Shell("rm -rf '" + safe_.path() + "'/* '" + store_dir_.path() + "'/*").status);
    Controller c = Make(testing::MasterYaml(0, safe_.path()));
    ASSERT_FALSE(Run(c));
    ASSERT_EQ(MasterPackages(*store_).size(), 1u);
    for (const auto& [n, content] : MasterPackages(*store_)) ASSERT_FALSE(store_->DeleteObject(n));
    ASSERT_EQ(0, testing::Shell("cd '" + safe_.path() + "' && " + shape.damage).status);
    for (int pass = 0; pass < 3; ++pass) {
      f_.clock.Advance(std::chrono::seconds(30));
      Error e = Run(c);
      ASSERT_TRUE(e);
      EXPECT_NE(std::string::npos, e.Text().find("installed cluster secrets cannot be read"))
          << e.Text();
      EXPECT_TRUE(MasterPackages(*store_).empty());
      const auto& ready = f_.conds.Table().at(conditions::kAgentReady);
      EXPECT_EQ("False", ready.Status);
      EXPECT_NE(std::string::npos, ready.Message.find("cannot be read")) << ready.Message;
    }
  }
}

// A pass that could not open the store heard no answer: the grace period before a first
// candidate starts again with the next answer.
TEST_F(SecretPass, AStoreThatCouldNotBeOpenedStartsTheGracePeriodAgain) {
  f_.clock.Set(std::chrono::system_clock::from_time_t(1714557600));
  Controller c = Make(testing::MasterYaml(0, safe_.path(), "new_cluster_ca_grace_period: 120s\n"));
  ASSERT_TRUE(Run(c));
  EXPECT_EQ(kWaitingForClusterCA, f_.conds.Table().at(conditions::kAgentReady).Reason);
  open_err_ = Error::New("the store's credentials are not there yet");
  for (int pass = 0; pass < 6; ++pass) {
    f_.clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(Run(c));
  }
  open_err_ = Error();
  f_.clock.Advance(std::chrono::seconds(30));
  Error e = Run(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(kWaitingForClusterCA, f_.conds.Table().at(conditions::kAgentReady).Reason) << e.Text();
  EXPECT_TRUE(MasterPackages(*store_).empty());
  f_.clock.Advance(std::chrono::seconds(120));
  e = Run(c);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(1u, MasterPackages(*store_).size());
}

// A clock that is behind the cluster CA (here ten days: the CA, made where nothing vouched for
// the clock, starts a week before it was made, and is not valid yet at it) fails every pass and
// publishes nothing; the failure keeps one text, so ten passes write at most two ERROR or WARN
// lines, and none names the changing current time.
TEST_F(SecretPass, AClockBehindTheCAFailsQuietlyAndPublishesNothing) {
  const auto real = std::chrono::system_clock::from_time_t(1714557600);
  f_.clock.Set(real);
  // The certificates follow the pass's clock.
  seams_.pass.keys.clock = &f_.clock;
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "nothing installed");
    ASSERT_EQ(
        0, testing::Shell("rm -rf '" + safe_.path() + "'/* '" + store_dir_.path() + "'/*").status);
    f_.clock.Set(real);
    Controller c = Make(testing::MasterYaml(0, safe_.path()));
    ASSERT_FALSE(Run(c));
    const auto packages = MasterPackages(*store_);
    if (!installed) ASSERT_EQ(0, testing::Shell("rm -rf '" + safe_.path() + "'/*").status);
    lib::clock::FakeClock days_behind(real - std::chrono::hours(24 * 10));
    seams_.pass.clock = &days_behind;
    seams_.pass.keys.clock = &days_behind;
    Controller late = Make(testing::MasterYaml(0, safe_.path()));
    lib::clock::ScopedClock checks_behind(&days_behind);  // the certificate checks' clock
    testcapture::StderrCapture log;
    for (int pass = 0; pass < 10; ++pass) {
      days_behind.Advance(std::chrono::seconds(30));
      ASSERT_TRUE(Run(late));
    }
    const std::string text = log.Stop();
    seams_.pass.clock = &f_.clock;
    seams_.pass.keys.clock = &f_.clock;
    EXPECT_LE(CountLines(text, " ERROR: ") + CountLines(text, " WARN: "), 2u) << text;
    EXPECT_EQ(std::string::npos, text.find("current time 2024")) << text;
    EXPECT_EQ(packages, MasterPackages(*store_));
    EXPECT_EQ("False", f_.conds.Table().at(conditions::kAgentReady).Status);
  }
}

// A wall clock that a test moves apart from the steady one (as a clock that jumps moves the
// wall time only).
class JumpingClock final : public lib::clock::Clock {
 public:
  explicit JumpingClock(const lib::clock::FakeClock& base) : base_(base) {}
  lib::clock::SystemTime Now() const override { return base_.Now() + offset; }
  lib::clock::SteadyTime SteadyNow() const override { return base_.SteadyNow(); }
  lib::clock::Duration offset{};

 private:
  const lib::clock::FakeClock& base_;
};

// Three masters over one directory store (the "dir" type); the clock of one of them jumps ten
// years ahead for two passes, where the cluster CA has expired, and comes back. Its clock
// cannot be compared with anything here (one shared store, no time service), so it makes no new
// cluster CA and says why (no promise of one after the grace), and its wrong clock replaces
// nobody's CA: a few passes later every master's installed CA is the one it had, valid at the
// real time, and so is node.tgz's.
TEST_F(SecretPass, AClockThatJumpsAheadAndBackReplacesNoCA) {
  const auto real = std::chrono::system_clock::from_time_t(1714557600);
  f_.clock.Set(real);
  struct Master {
    TempDir safe;
    std::unique_ptr<JumpingClock> clock;
    std::unique_ptr<conditions::Conditions> conds;
    std::shared_ptr<config::Config> cfg;
    std::unique_ptr<Controller> controller;
    Error last;
  };
  Master masters[3];
  for (int i = 0; i < 3; ++i) {
    Master& m = masters[i];
    m.clock = std::make_unique<JumpingClock>(f_.clock);
    m.conds = std::make_unique<conditions::Conditions>(m.clock.get());
    m.cfg =
        MakeConfig(testing::MasterYaml(i, m.safe.path(), "new_cluster_ca_grace_period: 120s\n"));
    ControllerSeams seams = seams_;
    seams.config = m.cfg;
    seams.pass.clock = m.clock.get();
    seams.pass.keys.clock = m.clock.get();
    seams.pass.conditions = m.conds.get();
    m.controller = std::make_unique<Controller>(exe::Context(), seams);
  }
  // One pass of each master, each at its own clock (the certificate checks' too), 30 s apart.
  const auto round = [&] {
    for (auto& m : masters) {
      lib::clock::ScopedClock checks(m.clock.get());
      testcapture::FdCapture quiet(1);
      m.last = m.controller->UpdateAndRestartAllOnChange("node", "sha", "unused", m.clock->Now());
    }
    f_.clock.Advance(std::chrono::seconds(30));
  };
  for (int r = 0; r < 8 && MasterPackages(*store_).empty(); ++r) round();
  round();
  const std::string ca = Slurp(masters[0].safe / "current/ca.crt");
  ASSERT_FALSE(ca.empty());
  const auto packages = MasterPackages(*store_);
  for (auto& m : masters) {
    ASSERT_FALSE(m.last) << m.last.Text();
    EXPECT_EQ(ca, Slurp(m.safe / "current/ca.crt"));
  }

  masters[1].clock->offset = std::chrono::hours(24 * 3660);
  for (int r = 0; r < 2; ++r) {
    round();
    ASSERT_TRUE(masters[1].last);
    // Its steady clock ran 30 s while its wall clock moved ten years: the clock's fault.
    EXPECT_EQ(kClockSkew, masters[1].conds->Table().at(conditions::kAgentReady).Reason)
        << masters[1].last.Text();
    EXPECT_NE(std::string::npos, masters[1].last.Text().find("jumped 3660d0h0m0s ahead of"))
        << masters[1].last.Text();
  }
  masters[1].clock->offset = {};
  for (int r = 0; r < 3; ++r) round();

  EXPECT_EQ(packages, MasterPackages(*store_));
  const auto node_ca =
      EntryOf(*ExtractTgz(store_->GetObject("data/node/node.tgz").content), "ca.crt");
  EXPECT_EQ(ca, node_ca);
  for (auto& m : masters) {
    EXPECT_FALSE(m.last) << m.last.Text();
    EXPECT_EQ(ca, Slurp(m.safe / "current/ca.crt"));
    EXPECT_EQ("True", m.conds->Table().at(conditions::kAgentReady).Status);
  }
  // The CA verifies at the real time.
  auto pair = std::make_shared<gencert::KeyPair>();
  pair->name = "ca";
  pair->cert = ca;
  pair->priv = Slurp(masters[0].safe / "current/ca.key");
  gencert::ClusterCertificates set(testing::PooledKeys());
  set.pairs["ca"] = pair;
  lib::clock::ScopedClock at_real(&f_.clock);
  EXPECT_FALSE(set.CheckCAs());
}

}  // namespace
}  // namespace tolvo::secrets
