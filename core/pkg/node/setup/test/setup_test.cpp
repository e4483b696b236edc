// The setup controller: its step plan for options and configurations (from the fake runner, with
// a recording provider registered for the Debian family), the container engine editions, the
// image pulls, NetworkManager, and the ways setup ends the process.
#include "core/pkg/node/setup/setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/pkg/node/setup/generic.h"
#include "core/pkg/node/setup/test/fixture.h"
#include "lib/clock/fake.h"
#include "lib/fs/fs.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup {
namespace {

using testing::Described;
using testing::InstalledServices;
using testing::Node;

// Every operation runs the marker "# <operation>" through the provider's runner, so the plan
// shows provider calls among the commands; failures are scripted by operation name.
class RecordingProvider final : public GenericLinuxProvider {
 public:
  RecordingProvider(exe::Context ctx, system::Platform p, std::map<std::string, Error>* failures)
      : GenericLinuxProvider(std::move(ctx), std::move(p)), failures_(failures) {}

  void AssertRootUser() override {
    (void)Mark("AssertRootUser");
    GenericLinuxProvider::AssertRootUser();
  }
  Error DisableSwap() override { return Mark("DisableSwap"); }
  Error InstallDockerCE() override { return Mark("InstallDockerCE"); }
  Error InstallDockerEE() override { return Mark("InstallDockerEE"); }
  Error InstallDockerExisting() override { return Mark("InstallDockerExisting"); }
  Error InstallDockerOS() override { return Mark("InstallDockerOS"); }
  Error InstallNvidia() override { return Mark("InstallNvidia"); }
  Error InstallPackages(bool strict) override {
    return Mark(strict ? "InstallPackages strict" : "InstallPackages");
  }
  Error PrepareImage() override {
    const bool digest = std::filesystem::exists(StageDigestPath());
    return Mark(digest ? "PrepareImage after the digest" : "PrepareImage");
  }
  Error SetupFiles() override { return Mark("SetupFiles"); }
  Error SetupNetwork() override { return Mark("SetupNetwork"); }
  void SetupTimeSync(const std::vector<std::string>& servers) override {
    std::string s;
    for (const auto& n : servers) s += " " + n;
    (void)Mark("SetupTimeSync" + s);
  }
  Error UpdatePackages() override { return Mark("UpdatePackages"); }
  Error UpgradePackages() override { return Mark("UpgradePackages"); }

 private:
  Error Mark(const std::string& op) {
    (void)ctx_.Execute(exe::NewBash("# " + op));
    auto it = failures_->find(op);
    return it == failures_->end() ? Error() : it->second;
  }
  std::map<std::string, Error>* failures_;
};

// A node whose Debian family is served by the recording provider.
struct SetupNode : Node {
  explicit SetupNode(const std::string& extra = "") : Node(extra) {
    EXPECT_FALSE(RegisterPlatformProvider("debian", [this](exe::Context ctx, system::Platform p) {
      return std::unique_ptr<PlatformProvider>(
          new RecordingProvider(std::move(ctx), std::move(p), &failures));
    }));
    InstalledServices(*fake, {"docker"}, {"docker"});
    // The safe directory is not mounted yet.
    fake->OnScript("findmnt --list --noheadings -o SOURCE,TARGET",
                   {.Err = Error::New("exit status 1")});
  }
  ~SetupNode() { (void)RegisterPlatformProvider("debian", nullptr); }
  std::map<std::string, Error> failures;
};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The plan with the temporary directory written as "$T".
std::vector<std::string> Plan(const SetupNode& node) {
  std::vector<std::string> out;
  for (std::string line : Described(*node.fake)) {
    for (size_t at; (at = line.find(node.dir.path())) != std::string::npos;)
      line.replace(at, node.dir.path().size(), "$T");
    out.push_back(std::move(line));
  }
  return out;
}

const std::vector<std::string> kStart = {"AssertRootUser"};
const std::vector<std::string> kStopServices = {"stop tolvo", "stop tolvo-kubelet", "stop docker"};
const std::vector<std::string> kModules = {
    "bash: modprobe 'br_netfilter'", "bash: modprobe 'rbd'",
    "bash: modprobe 'overlay'",      "bash: sysctl net.bridge.bridge-nf-call-iptables=1",
    "bash: modprobe 'ip_vs'",        "bash: modprobe 'ip_vs_rr'",
    "bash: modprobe 'ip_vs_wrr'",    "bash: modprobe 'ip_vs_sh'",
};
const std::vector<std::string> kFilesAndEngine = {"SetupFiles", "installed? NetworkManager",
                                                  "stop docker", "start docker",
                                                  "engine health check"};
const std::vector<std::string> kTmpfs = {
    "bash: findmnt --list --noheadings -o SOURCE,TARGET '$T/safe' 2>/dev/null | grep '^tmpfs' "
    "&>/dev/null",
    "bash: mount -T '$T/root/etc/fstab' '$T/safe'",
};

struct PlanRow {
  const char* name;
  std::function<void(SetupOptions&)> options;
  std::string config;  // YAML merged over the node's configuration
  system::Platform platform;
  std::vector<std::string> plan;
};

TEST(MustSetup, StepPlanTable) {
  system::Platform ubuntu1804 = testing::DebianPlatform();
  ubuntu1804.OsDistro = "Ubuntu";
  ubuntu1804.OsPseudoname = "bionic";
  ubuntu1804.OsRevision = "18.04";
  const PlanRow rows[] = {
      {"default: update and install, no upgrade, no pulls, failing user commands only logged",
       [](SetupOptions&) {},
       "tolvo: {setup: {cmd: {before: [false-before, x], after: [false-after]}}}\n",
       testing::DebianPlatform(),
       Concat(
           {kStart,
            {"false-before x"},
            kStopServices,
            {"DisableSwap", "UpdatePackages", "InstallPackages", "SetupNetwork", "SetupTimeSync"},
            kModules,
            {"InstallDockerExisting"},
            kFilesAndEngine,
            kTmpfs,
            {"false-after"}})},
      {"image preparation: upgrade, NVIDIA on a supported release, strict pulls, image cleaned "
       "before the digest",
       [](SetupOptions& o) { o.prepare_image = true; },
       "ntp_servers: [ntp1, ntp2]\n"
       "tolvo: {setup: {docker_images: {exclude_regexp: ['.'], additional: [registry/a:1]}}}\n",
       ubuntu1804,
       Concat({kStart,
               kStopServices,
               {"DisableSwap", "UpdatePackages", "UpgradePackages", "InstallPackages strict",
                "SetupNetwork", "SetupTimeSync ntp1 ntp2"},
               kModules,
               {"InstallDockerExisting", "InstallNvidia"},
               kFilesAndEngine,
               {"docker pull registry/a:1"},
               kTmpfs,
               {"PrepareImage"}})},
      {"skip_install and upgrade skip: no package step", [](SetupOptions&) {},
       "tolvo: {setup: {packages: {skip_install: true, upgrade: skip}}}\n",
       testing::DebianPlatform(),
       Concat({kStart,
               kStopServices,
               {"DisableSwap", "SetupNetwork", "SetupTimeSync"},
               kModules,
               {"InstallDockerExisting"},
               kFilesAndEngine,
               kTmpfs})},
      {"upgrade with skip_install: update and upgrade, no installation", [](SetupOptions&) {},
       "tolvo: {setup: {packages: {skip_install: true, upgrade: upgrade}}}\n",
       testing::DebianPlatform(),
       Concat(
           {kStart,
            kStopServices,
            {"DisableSwap", "UpdatePackages", "UpgradePackages", "SetupNetwork", "SetupTimeSync"},
            kModules,
            {"InstallDockerExisting"},
            kFilesAndEngine,
            kTmpfs})},
      {"packages.cmd instead of the standard installation; pulls asked for", [](SetupOptions&) {},
       "tolvo: {setup: {packages: {cmd: [pkg-install, --all]}, docker_images: {pull: pull, "
       "exclude_regexp: ['.']}}}\n",
       testing::DebianPlatform(),
       Concat(
           {kStart,
            kStopServices,
            {"DisableSwap", "UpdatePackages", "pkg-install --all", "SetupNetwork", "SetupTimeSync"},
            kModules,
            {"InstallDockerExisting"},
            kFilesAndEngine,
            kTmpfs})},
      {"bare-metal master: swap kept, bootstrap configuration, agent started",
       [](SetupOptions& o) {
         o.bootstrap = "bare";
         o.master = "10.0.0.1";
         o.skip_swap_disable = true;
         o.start_tolvo = true;
       },
       "", testing::DebianPlatform(),
       Concat({kStart,
               kStopServices,
               {"UpdatePackages", "InstallPackages", "SetupNetwork", "SetupTimeSync"},
               kModules,
               {"InstallDockerExisting"},
               kFilesAndEngine,
               kTmpfs,
               {"start tolvo"}})},
      {"bare-metal worker",
       [](SetupOptions& o) {
         o.bootstrap = "bare";
         o.node = "workers";
         o.masters = {"10.0.0.1,10.0.0.2"};
       },
       "", testing::DebianPlatform(),
       Concat(
           {kStart,
            kStopServices,
            {"DisableSwap", "UpdatePackages", "InstallPackages", "SetupNetwork", "SetupTimeSync"},
            kModules,
            {"InstallDockerExisting"},
            kFilesAndEngine,
            kTmpfs})},
  };
  for (const auto& row : rows) {
    SetupNode node(row.config);
    system::SetHostPlatform(row.platform);
    SetupOptions o;
    row.options(o);
    cmd::SetSetupFlags(o);
    node.fake->On(fakes::LineContains("false-"), {.Err = Error::New("exit status 1")});
    node.dir.Write("var-lib/tolvo/stage-hash-setup", "old");
    Controller(exe::NewContext()).MustSetup("d1");
    EXPECT_EQ(Plan(node), row.plan) << row.name;
    EXPECT_EQ(node.dir.Read("var-lib/tolvo/stage-hash-setup"), "d1") << row.name;
    EXPECT_EQ(lib::fs::ModeOf(node.dir.Path("var-lib/tolvo/stage-hash-setup")), 0640u) << row.name;
    for (const auto& c : node.fake->Commands()) {
      if (c.kind != exe::Kind::kCmd) continue;
      EXPECT_EQ(c.timeout, std::chrono::hours(1)) << row.name << ": " << c.Line();
      EXPECT_TRUE(c.copyStreams) << row.name << ": " << c.Line();
    }
    const std::string bootstrap = node.dir.Read("config/daemon.yaml");
    if (o.bootstrap == "bare") {
      EXPECT_NE(
          bootstrap.find(o.master.empty() ? "node_group: \"workers\"" : "node_group: \"master\""),
          std::string::npos)
          << row.name << "\n"
          << bootstrap;
      EXPECT_EQ(cmd::GetSetupFlags().masters.size(), o.master.empty() ? 2u : 1u)
          << "the options are normalised";
    } else {
      EXPECT_EQ(bootstrap.find("node_group"), std::string::npos) << row.name;
    }
  }
}

// A second setup while one holds the lock ends at once, before it touches anything (the stage
// digest of the running one stays); the lock is free again after a setup.
TEST(MustSetup, OneSetupAtATime) {
  SetupNode node("");
  system::SetHostPlatform(testing::DebianPlatform());
  cmd::SetSetupFlags(SetupOptions{});
  node.dir.Write("var-lib/tolvo/stage-hash-setup", "old");
  {
    auto held = lib::fs::LockFile(node.dir.Path("var-lib/tolvo/setup.lock"), 0600);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EXIT(Controller(exe::NewContext()).MustSetup("d1"), ::testing::ExitedWithCode(2),
                "Another setup is running or the setup cannot be locked: lock .*setup.lock: held "
                "by another process");
    EXPECT_EQ(node.dir.Read("var-lib/tolvo/stage-hash-setup"), "old");
  }
  Controller(exe::NewContext()).MustSetup("d1");
  EXPECT_EQ(node.dir.Read("var-lib/tolvo/stage-hash-setup"), "d1");
  auto free = lib::fs::FileLocked(node.dir.Path("var-lib/tolvo/setup.lock"));
  ASSERT_TRUE(free);
  EXPECT_FALSE(*free);
}

TEST(MustSetup, EditionsInOrder) {
  struct Row {
    const char* name;
    std::string order;
    std::string custom;  // YAML list
    std::map<std::string, Error> failures;
    std::vector<std::string> plan;
    std::string error;
    std::vector<std::string> logged;
  } rows[] = {
      {"ee, empty, unknown, existing",
       "ee, ,docker,existing",
       "[]",
       {{"InstallDockerEE", Error::New("EE is not supported")}},
       {"InstallDockerEE", "InstallDockerExisting"},
       "",
       {"INFO: Installing docker - EE\n",
        "INFO: Installing docker - EE - failed: EE is not supported\n",
        "WARN: Unknown docker edition: \"docker\"\n", "INFO: Installing docker - existing\n"}},
      {"custom without a command",
       "custom",
       "[]",
       {},
       {},
       "Installing docker: no edition could be installed",
       {"ERROR: Installing docker - custom: no custom docker installation command in the "
        "configuration\n",
        "INFO: Installing docker - custom - failed: Installing docker - custom: no custom docker "
        "installation command "
        "in the configuration\n",
        "ERROR: Installing docker: no edition could be installed\n"}},
      {"custom command",
       " custom ",
       "[get-docker, --channel, stable]",
       {},
       {"get-docker --channel stable"},
       "",
       {}},
      {"os and ce fail, exact names only",
       "Existing,os,ce",
       "[]",
       {{"InstallDockerOS", Error::New("no package")},
        {"InstallDockerCE", Error::New("no repository")}},
       {"InstallDockerOS", "InstallDockerCE"},
       "Installing docker: no edition could be installed",
       {"WARN: Unknown docker edition: \"Existing\"\n",
        "INFO: Installing docker - OS default - failed: no package\n",
        "INFO: Installing docker - CE - failed: no repository\n"}},
  };
  for (auto& row : rows) {
    SetupNode node("tolvo: {setup: {docker: {edition_fallback_order: '" + row.order +
                   "', custom: {cmd: " + row.custom + "}}}}\n");
    node.failures = row.failures;
    Controller c(exe::NewContext());
    c.SetProvider(std::make_unique<RecordingProvider>(exe::NewContext(), testing::DebianPlatform(),
                                                      &node.failures));
    testcapture::FdCapture err(2);
    Error e = c.InstallDocker();
    const std::string log = err.Stop();
    EXPECT_EQ(e.Text(), row.error) << row.name;
    EXPECT_EQ(Described(*node.fake), row.plan) << row.name;
    for (const auto& line : row.logged)
      EXPECT_NE(log.find(line), std::string::npos) << row.name << ": " << line << "\n" << log;
  }
}

TEST(MustSetup, ImagePulls) {
  Node node;
  // Only these images (the built-in defaults name many more).
  auto cfg = std::make_shared<config::Config>();
  ASSERT_FALSE(
      cfg->MergeYaml("tolvo:\n"
                     "  docker_image: {hyperkube: k8s.gcr.io/hyperkube-amd64:v1.17.7, pause: "
                     "'k8s.gcr.io/pause:3.1',\n"
                     "                 dns: 'quay.io/coredns:1.6', empty: ''}\n"
                     "  setup: {docker_images: {exclude_regexp: [hyperkube, '('], additional: "
                     "[extra/one:1, '', k8s.gcr.io/hyperkube:v2]}}\n"));
  config::SetGlobalConfig(cfg);
  ASSERT_EQ(cfg->GetStringMapString("tolvo.docker_image").size(), 4u);
  lib::clock::FakeSleeper sleeper;

  // Excluded by a search anywhere; the additional images follow unfiltered; empty ones skipped.
  testcapture::FdCapture err(2);
  ASSERT_FALSE(Controller(exe::NewContext(), &sleeper).PullKubernetesImages(true));
  EXPECT_NE(err.Stop().find("WARN: Pull image exclude regexp parsing error(s): "),
            std::string::npos);
  auto pulled = Described(*node.fake);
  ASSERT_EQ(pulled.size(), 4u);
  std::sort(pulled.begin(), pulled.begin() + 2);  // the map's images come in no fixed order
  EXPECT_EQ(pulled, (std::vector<std::string>{
                        "docker pull k8s.gcr.io/pause:3.1", "docker pull quay.io/coredns:1.6",
                        "docker pull extra/one:1", "docker pull k8s.gcr.io/hyperkube:v2"}));

  // Strict: three attempts at once, then the error; later images are not pulled.
  node.fake->ClearCommands();
  node.fake->On(fakes::ArgsAre({"docker", "pull", "extra/one:1"}),
                {.Stderr = "manifest unknown", .Err = Error::New("exit status 1")});
  Error e = Controller(exe::NewContext(), &sleeper).PullKubernetesImages(true);
  EXPECT_EQ(e.Text(),
            "command \"docker pull extra/one:1\" failed: exit status 1: manifest unknown");
  EXPECT_EQ(node.fake->Count(fakes::ArgsAre({"docker", "pull", "extra/one:1"})), 3u);
  EXPECT_EQ(node.fake->Count(fakes::ArgsAre({"docker", "pull", "k8s.gcr.io/hyperkube:v2"})), 0u);
  EXPECT_TRUE(sleeper.Sleeps().empty());

  // Not strict: three more attempts with a pause, then the image is given up and setup goes on.
  node.fake->ClearCommands();
  testcapture::FdCapture err2(2);
  ASSERT_FALSE(Controller(exe::NewContext(), &sleeper).PullKubernetesImages(false));
  const std::string log = err2.Stop();
  EXPECT_EQ(node.fake->Count(fakes::ArgsAre({"docker", "pull", "extra/one:1"})), 6u);
  EXPECT_EQ(node.fake->Count(fakes::ArgsAre({"docker", "pull", "k8s.gcr.io/hyperkube:v2"})), 1u);
  EXPECT_EQ(sleeper.Sleeps(), std::vector<lib::clock::Duration>(3, kPullPause));
  size_t retries = 0, failures = 0;
  for (size_t at = 0;
       (at = log.find("Pulling image extra/one:1 failed, will re-try", at)) != std::string::npos;
       ++at)
    ++retries;
  for (size_t at = 0;
       (at = log.find("ERROR: Pulling image extra/one:1 failed\n", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(retries, 2u);
  EXPECT_EQ(failures, 4u);
  EXPECT_NE(log.find("WARN: Image extra/one:1 was not pulled after 6 attempts"), std::string::npos)
      << log;
  for (const auto& c : node.fake->Commands()) EXPECT_EQ(c.timeout, kImagePullTimeout);
}

// A reference that the engine's client would read as an option (or split) is refused before
// the first pull, strict or not, wherever it comes from.
TEST(MustSetup, ImageReferencesAreCheckedBeforeAnyPull) {
  const struct {
    std::string yaml;  // merged over the node
    std::string error;
  } rows[] = {
      {"tolvo: {docker_image: {pause: '--help'}}",
       "invalid image reference \"--help\": it begins with \"-\""},
      {"tolvo: {setup: {docker_images: {additional: [ok/one:1, '-q']}}}",
       "invalid image reference \"-q\": it begins with \"-\""},
      {"tolvo: {setup: {docker_images: {additional: ['a:1 --all-tags']}}}",
       "invalid image reference \"a:1 --all-tags\": it holds a blank or control character"},
      {"tolvo: {setup: {docker_images: {additional: [\"a:1\\nb\"]}}}",
       "invalid image reference \"a:1\\nb\": it holds a blank or control character"},
  };
  for (const auto& row : rows) {
    Node node;
    auto cfg = std::make_shared<config::Config>();
    ASSERT_FALSE(cfg->MergeYaml("tolvo: {docker_image: {pause: 'k8s.gcr.io/pause:3.1'}}\n"));
    ASSERT_FALSE(cfg->MergeYaml(row.yaml));
    config::SetGlobalConfig(cfg);
    lib::clock::FakeSleeper sleeper;
    for (bool strict : {true, false}) {
      EXPECT_EQ(Controller(exe::NewContext(), &sleeper).PullKubernetesImages(strict).Text(),
                row.error)
          << row.yaml;
    }
    EXPECT_TRUE(node.fake->Commands().empty()) << row.yaml;
  }
}

TEST(MustSetup, RestartNetworkManager) {
  const std::string installed = system::Controller::InstalledScript("NetworkManager");
  const std::string status = system::Controller::StatusScript("NetworkManager");
  const std::string restart = system::Controller::ActionScript("restart", "NetworkManager");
  auto is = [](std::string s) {
    return [s](const fakes::RecordedCommand& c) { return c.script == s; };
  };
  struct Row {
    const char* name;
    exe::Output installed, status, restart;
    std::vector<std::string> plan;
    std::string error;
  } rows[] = {
      {"question fails",
       {.Err = Error::New("exit status 1")},
       {},
       {},
       {"installed? NetworkManager"},
       "unable to get information about NetworkManager: Error checking if service "
       "\"NetworkManager\" is installed: "
       "exit status 1"},
      {"not installed", {.Stdout = "0"}, {}, {}, {"installed? NetworkManager"}, ""},
      {"not running",
       {.Stdout = "1"},
       {.Err = Error::New("exit status 3")},
       {},
       {"installed? NetworkManager", "status NetworkManager"},
       ""},
      {"running",
       {.Stdout = "1"},
       {},
       {},
       {"installed? NetworkManager", "status NetworkManager", "restart NetworkManager"},
       ""},
      {"restart fails",
       {.Stdout = "1"},
       {},
       {.Err = Error::New("exit status 1")},
       {"installed? NetworkManager", "status NetworkManager", "restart NetworkManager"},
       ""},
  };
  for (const auto& row : rows) {
    Node node;
    node.fake->On(is(installed), row.installed)
        .On(is(status), row.status)
        .On(is(restart), row.restart);
    Error e = Controller(exe::NewContext()).RestartNetworkManager();
    EXPECT_EQ(e.Text(), row.error) << row.name;
    EXPECT_EQ(Described(*node.fake), row.plan) << row.name;
  }
}

// The ways setup ends the process: status 2 with the cause on standard error, and no stage
// digest left behind once setup has begun.
TEST(MustSetupDeathTest, EndsTheProcess) {
  struct Row {
    const char* name;
    std::function<void(SetupNode&, SetupOptions&)> prepare;
    std::string stderr_pattern;
    bool digest_kept;  // the old digest survives (the run ended before it touched it)
  } rows[] = {
      {"bad bootstrap value", [](SetupNode&, SetupOptions& o) { o.bootstrap = "none"; },
       "ERROR: Error validating command flags: --bootstrap supported values", true},
      {"unsupported platform",
       [](SetupNode&, SetupOptions&) {
         system::Platform p = testing::DebianPlatform();
         p.OsDistroBasedOn = "rhel";
         system::SetHostPlatform(p);
       },
       "Tolvo version: .*ERROR: Unsupported platform: \\{linux 6.1.0 x86_64 amd64 rhel Debian "
       "bookworm 12 systemd false\\}\ncall stack:\n",
       true},
      {"file installation fails",
       [](SetupNode& n, SetupOptions&) { n.failures["SetupFiles"] = Error::New("disk full"); },
       "ERROR: Error updating binary and configuration files: disk full\ncall stack:\n", false},
      {"strict before command",
       [](SetupNode& n, SetupOptions& o) {
         o.prepare_image = true;
         n.cfg->SetMerge(
             "tolvo.setup.cmd.before",
             lib::value::Value(lib::value::List{lib::value::Value(std::string("false-x"))}));
       },
       "ERROR: Error running tolvo.setup.cmd.before command: command \"false-x\" failed: exit "
       "status 1",
       false},
      {"engine does not work",
       [](SetupNode& n, SetupOptions&) { n.engine.health_error = Error::New("no daemon"); },
       "ERROR: Docker does not seem to be working: no daemon", false},
  };
  for (const auto& row : rows) {
    SetupNode node;
    node.fake->On(fakes::LineContains("false-"), {.Err = Error::New("exit status 1")});
    node.dir.Write("var-lib/tolvo/stage-hash-setup", "old");
    SetupOptions o;
    row.prepare(node, o);
    cmd::SetSetupFlags(o);
    EXPECT_EXIT(Controller(exe::NewContext()).MustSetup("d1"), ::testing::ExitedWithCode(2),
                row.stderr_pattern)
        << row.name;
    EXPECT_EQ(testing::Exists(node.dir, "var-lib/tolvo/stage-hash-setup"), row.digest_kept)
        << row.name;
  }
  if (::getuid() == 0) {
    SetupNode node;
    EXPECT_EXIT(
        {
          if (::setuid(65534) != 0) std::_Exit(9);
          Controller(exe::NewContext()).MustSetup("d1");
        },
        ::testing::ExitedWithCode(2), "Please run as root");
  }
}

}  // namespace
}  // namespace tolvo::setup
