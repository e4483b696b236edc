// The agent loop in-process: every operation it drives is a recording fake, the clock and the
// sleeper are fakes (the sleeper ends the loop after a number of passes), the fixed paths point
// into a temporary directory.
#include "core/cmd/agent_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/kubelet/controller/addresses.h"
#include "core/pkg/node/secrets/secrets.h"
#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"

namespace tolvo::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class FakeProvider : public cloudprovider::TolvoCloudProvider {
 public:
  explicit FakeProvider(std::vector<std::string>* calls, Error init_err)
      : calls_(calls), init_err_(init_err) {}
  Error InitConfig(config::Config&) override { return {}; }
  Error InitInstance() override {
    calls_->push_back("init_instance");
    return init_err_;
  }
  Error SeederInitInstance() override { return {}; }
  Error SeederInitPersistence() override { return {}; }

 private:
  std::vector<std::string>* calls_;
  Error init_err_;
};

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class AgentLoopTest : public ::testing::Test {
 public:
  void SetUp() override {
    var_lib_ = root_ / "var/lib";
    safe_ = root_ / "safe";
    fs::create_directories(var_lib_ / "tolvo");
    fs::create_directories(safe_);
    cfg_ = std::make_shared<config::Config>();
    cfg_->SetMerge("tolvo.fixed.var_lib_dir", var_lib_.string());
    cfg_->SetMerge("tolvo.fixed.safe_config_dir", safe_.string());
    cfg_->SetMerge("cluster.name", "demo");
    cfg_->SetMerge("node_monitor_period", "30s");
    cfg_->SetMerge("node_monitor_min_period", "5s");
    WriteFile(var_lib_ / "tolvo/stage-hash-setup", "combined-digest\n");
  }

  // Seams that succeed and record their calls.
  AgentSeams Seams() {
    AgentSeams s;
    s.clock = &clock_;
    s.sleeper = &sleeper_;
    s.rng = &rng_;
    s.conditions = &conds_;
    s.load_config = [this]() -> Result<std::shared_ptr<config::Config>> {
      calls_.push_back("load_config");
      if (load_err_) return Fail(load_err_);
      return cfg_;
    };
    s.kubelet_node_name = [this](const config::Config&) { return kubelet_name_; };
    s.start_metrics = [this](bool enabled, int64_t port) {
      calls_.push_back("start_metrics " + std::to_string(enabled) + " " + std::to_string(port));
    };
    s.set_status_gauge = [this](const std::string& status, double v) {
      gauges_.push_back(status + "=" + std::to_string(static_cast<int>(v)));
      if (status == "initializing") calls_.push_back("gauge initializing");
    };
    s.agent_hash = [this](const config::Config&) {
      calls_.push_back("agent_hash");
      return hash_;
    };
    s.host_platform = [this] {
      calls_.push_back("host_platform");
      return system::Platform{};
    };
    s.load_kernel_modules = [this] {
      calls_.push_back("kernel_modules");
      return Error();
    };
    s.restart_guarded_first = [this] {
      calls_.push_back("restart_guarded_first");
      return docker::RestartResult{};
    };
    s.restart_guarded = [this] {
      calls_.push_back("restart_guarded");
      return docker::RestartResult{false, docker_err_};
    };
    s.ensure_tmpfs = [this](const std::string& dir) {
      calls_.push_back("ensure_tmpfs " + dir);
      return tmpfs_err_;
    };
    s.cloud_provider = [this](config::Config&) -> Result<cloudprovider::TolvoCloudProviderPtr> {
      calls_.push_back("cloud_provider");
      if (provider_err_) return Fail(provider_err_);
      return std::make_shared<FakeProvider>(&calls_, init_err_);
    };
    s.check_disk = [this](const system::Platform&, const std::string& dir) {
      calls_.push_back("check_disk " + dir);
    };
    s.etcd_disk_path = [] { return std::string("/mnt/master-pd"); };
    s.secret_pass = [this](const std::string& node, const std::string& exe_sha,
                           const std::string& config_sha, AgentTime) {
      calls_.push_back("secret_pass " + node + " " + exe_sha + " " + config_sha);
      return secret_err_;
    };
    s.is_kubelet_running = [this] {
      calls_.push_back("is_kubelet_running");
      return kubelet_running_;
    };
    s.restart_kubelet = [this] {
      calls_.push_back("restart_kubelet");
      ++kubelet_restarts_;
      return kubelet_restart_err_;
    };
    s.is_kubelet_alive = [this](const config::Config&) {
      calls_.push_back("is_kubelet_alive");
      return alive_err_;
    };
    s.report = [this](config::Config&, const std::string& node, const std::string&, AgentTime) {
      calls_.push_back("report " + node);
    };
    return s;
  }

  const conditions::TolvoCondition& Cond(const char* type) {
    static conditions::TolvoCondition none;
    auto it = conds_.Table().find(type);
    return it == conds_.Table().end() ? none : it->second;
  }

  lib::fs::TempDir tmp_{"agent-loop"};
  const fs::path root_{tmp_.path()};
  fs::path var_lib_, safe_;
  std::shared_ptr<config::Config> cfg_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
  lib::clock::FakeRng rng_;
  conditions::Conditions conds_{&clock_};
  std::vector<std::string> calls_, gauges_;
  AgentHash hash_{"combined-digest", "exe-digest", "config-digest", {}};
  std::string kubelet_name_ = "node-1";
  bool kubelet_running_ = true;
  int kubelet_restarts_ = 0;
  Error load_err_, tmpfs_err_, provider_err_, init_err_, secret_err_, docker_err_,
      kubelet_restart_err_, alive_err_;
};

TEST_F(AgentLoopTest, StartUpRunsItsStepsInOrder) {
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(calls_,
              ElementsAre("load_config", "start_metrics 0 0", "gauge initializing", "agent_hash",
                          "host_platform", "kernel_modules", "restart_guarded_first",
                          "ensure_tmpfs " + safe_.string(), "cloud_provider", "init_instance",
                          "check_disk /mnt/master-pd",
                          "secret_pass node-1 exe-digest config-digest", "restart_guarded"));
  EXPECT_THAT(gauges_, ElementsAre("initializing=0"));
  EXPECT_THAT(log, HasSubstr("Configuration loaded"));
  EXPECT_THAT(log,
              HasSubstr("Current agent hash is \"combined-digest\", saved - \"combined-digest\""));
  EXPECT_THAT(log, HasSubstr("Running box configurator"));
  EXPECT_EQ(loop.NodeName(), "node-1");
  EXPECT_EQ(loop.LastAlive(), clock_.SteadyNow());
  // The saved digest with its trailing line end matches the running one.
  EXPECT_EQ(Cond(conditions::kAgentInstanceReady).Status, "True");
  EXPECT_EQ(Cond(conditions::kAgentContainerEngineReady).Type,
            conditions::kAgentContainerEngineReady);
  EXPECT_EQ(conds_.Table().count(conditions::kAgentKubeletReady), 0u);
}

TEST_F(AgentLoopTest, BoxMarkerSkipsTheInstancePreparation) {
  WriteFile(safe_ / "box.properties", "");
  WriteFile(safe_ / "current/ca.crt", "x");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("File '" + (safe_ / "box.properties").string() +
                             "' exists, box configuration is skipped"));
  for (const auto& c : calls_) {
    EXPECT_NE(c, "cloud_provider");
    EXPECT_NE(c, "init_instance");
  }
  // Installed secrets still get the start-up pass: it merges the runtime configuration.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "secret_pass node-1 exe-digest config-digest"),
            1);
}

// An agent started again over an installed master (after an update or a kill): the secret
// pass merges the runtime configuration (the etcd members the master election found), and the
// kubelet bring-up checks it as the real one does. Its first pass logs no ERROR line and leaves
// no condition False, whether the kubelet kept running or the update stopped it.
TEST_F(AgentLoopTest, RestartedOverAnInstalledNodeFirstPassIsClean) {
  for (const bool kubelet_running : {true, false}) {
    SCOPED_TRACE(kubelet_running ? "kubelet running" : "kubelet stopped");
    cfg_ = std::make_shared<config::Config>();
    cfg_->SetMerge("tolvo.fixed.var_lib_dir", var_lib_.string());
    cfg_->SetMerge("tolvo.fixed.safe_config_dir", safe_.string());
    cfg_->SetMerge("is_master", true);
    cfg_->SetMerge("master_number", int64_t{1});
    cfg_->SetMerge("node_ordinal", int64_t{0});
    WriteFile(safe_ / "box.properties", "");
    WriteFile(safe_ / "current/ca.crt", "x");
    kubelet_running_ = kubelet_running;
    conds_ = conditions::Conditions{&clock_};
    AgentSeams seams = Seams();
    seams.secret_pass = [this](const std::string&, const std::string&, const std::string&,
                               AgentTime) {
      calls_.push_back("secret_pass");
      lib::value::List peers{lib::value::Value(std::string("10.0.0.10"))};
      cfg_->SetMerge("etcd_peer_addresses", lib::value::Value(std::move(peers)));
      return Error();
    };
    seams.restart_kubelet = [this] {
      ++kubelet_restarts_;
      return kubelet::setCurrentMasterAddresses(*cfg_, [](const std::string& host) {
        return utils::LookupResult{{host}, {}};
      });
    };
    AgentLoop loop(std::move(seams));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(loop.Start(), 0);
    (void)loop.Pass();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, Not(HasSubstr("ERROR"))) << log;
    EXPECT_FALSE(loop.PassError()) << loop.PassError().Text();
    EXPECT_EQ(Cond(conditions::kAgentInstanceReady).Status, "True");
    EXPECT_EQ(Cond(conditions::kAgentContainerEngineReady).Status, "True");
    // A stopped kubelet that this pass started is "Unknown" until a pass sees it run.
    EXPECT_EQ(Cond(conditions::kAgentKubeletReady).Status, kubelet_running ? "True" : "Unknown");
  }
}

struct ExitCase {
  const char* name;
  Error AgentLoopTest::*err;
  const char* message;
  const char* last_call;
};

TEST_F(AgentLoopTest, StartUpFailuresEndWithStatusOne) {
  const ExitCase cases[] = {
      {"config", &AgentLoopTest::load_err_, "Configuration cannot be loaded: bad key",
       "load_config"},
      {"tmpfs", &AgentLoopTest::tmpfs_err_, "is mounted as tmpfs: mount failed", "ensure_tmpfs"},
      {"provider", &AgentLoopTest::provider_err_,
       "Error while configuring instance, get cloud provider: unknown", "cloud_provider"},
      {"instance", &AgentLoopTest::init_err_, "Error while configuring instance: no metadata",
       "init_instance"},
  };
  const char* texts[] = {"bad key", "mount failed", "unknown", "no metadata"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    calls_.clear();
    load_err_ = tmpfs_err_ = provider_err_ = init_err_ = Error();
    this->*cases[i].err = Error::New(texts[i]);
    AgentLoop loop(Seams());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loop.Run(), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(cases[i].message));
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.back().rfind(cases[i].last_call, 0), 0u) << calls_.back();
    EXPECT_EQ(sleeper_.Calls(), 0);
  }
  // The tmpfs message names the directory after the literal "<safe_config_dir>".
  tmpfs_err_ = Error::New("mount failed");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loop.Start(), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Error while checking <safe_config_dir>(\"" + safe_.string() +
                        "\") is mounted as tmpfs: mount failed"));
}

TEST_F(AgentLoopTest, InstanceReadyFollowsTheSavedSetupDigest) {
  struct Case {
    const char* saved;  // null: no file
    const char* status;
    const char* reason;
  } cases[] = {
      {" combined-digest\n", "True", nullptr},
      {"other-digest\n", "False", "AgentHashError"},
      {nullptr, "False", "AgentHashError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved ? c.saved : "(missing)");
    conds_.Table().clear();
    fs::remove(var_lib_ / "tolvo/stage-hash-setup");
    if (c.saved != nullptr) WriteFile(var_lib_ / "tolvo/stage-hash-setup", c.saved);
    AgentLoop loop(Seams());
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(loop.Start(), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto& cond = Cond(conditions::kAgentInstanceReady);
    EXPECT_EQ(cond.Status, c.status);
    if (c.reason != nullptr) {
      EXPECT_EQ(cond.Reason, c.reason);
    }
    if (c.saved == nullptr) {
      EXPECT_THAT(log, HasSubstr("Error loading saved agent hash: "));
    }
    // Each pass refreshes it with the same inputs.
    (void)loop.Pass();
    EXPECT_EQ(Cond(conditions::kAgentInstanceReady).Status, c.status);
  }
}

TEST_F(AgentLoopTest, SilentKubeletIsRestartedAfterTwoMinutes) {
  alive_err_ = Error::New("connection refused");
  sleeper_.StopAfter(12);  // passes at 0 s, 30 s, ..., 330 s
  std::vector<int> restarts_by_pass;
  sleeper_.OnSleep(
      [&](int, lib::clock::Duration) { restarts_by_pass.push_back(kubelet_restarts_); });
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loop.Run(), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Error checking kubelet liveness: connection refused"));
  // Silent since the loop began at 0 s: the first pass past 120 s (150 s) restarts, the next
  // restart comes at the first pass past 270 s (300 s).
  EXPECT_THAT(restarts_by_pass, ElementsAre(0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2));
  // The health restart does not touch the condition of the unit restart.
  EXPECT_EQ(Cond(conditions::kAgentKubeletReady).Status, "True");
}

// The silence is measured on the monotonic clock: time synchronisation stepping the wall clock
// back an hour does not delay the restart by that hour.
TEST_F(AgentLoopTest, SilenceIsMeasuredOnTheMonotonicClock) {
  alive_err_ = Error::New("connection refused");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  clock_.Advance(-1h);  // the wall clock steps back; the monotonic clock does not move
  clock_.Advance(90s);
  (void)loop.Pass();
  EXPECT_EQ(kubelet_restarts_, 0);
  clock_.Advance(31s);  // 121 s of silence
  (void)loop.Pass();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kubelet_restarts_, 1);
}

TEST_F(AgentLoopTest, StoppedKubeletUnitIsRestartedOncePerPass) {
  kubelet_running_ = false;
  alive_err_ = Error::New("connection refused");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  clock_.Advance(5min);  // long silent: only the unit restart may run
  (void)loop.Pass();
  EXPECT_EQ(kubelet_restarts_, 1);
  EXPECT_EQ(Cond(conditions::kAgentKubeletReady).Status, "Unknown");
  EXPECT_EQ(Cond(conditions::kAgentKubeletReady).Message, "Kubelet started successfuly");
  clock_.Advance(30s);
  (void)loop.Pass();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kubelet_restarts_, 2);
  EXPECT_EQ(Cond(conditions::kAgentKubeletReady).Status, "False");
  EXPECT_EQ(Cond(conditions::kAgentKubeletReady).Message, "Kubelet repeated restart");
}

// A kubelet bring-up or container engine step that fails the same way pass after pass is
// written once, and once more when it succeeds again.
TEST_F(AgentLoopTest, RepeatedFailuresAreWrittenOnce) {
  kubelet_running_ = false;
  kubelet_restart_err_ = Error::New("exit status 32");
  docker_err_ = Error::New("docker is gone");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  for (int i = 0; i < 5; ++i) (void)loop.Pass();
  kubelet_restart_err_ = Error();
  docker_err_ = Error();
  (void)loop.Pass();
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("ERROR: Error while running restart-kubelet: exit status 32"), 1u) << log;
  EXPECT_EQ(count("INFO: Cleared after 5 occurrences: Error while running restart-kubelet"), 1u)
      << log;
  // The start-up's restart and the passes' are one repeated failure.
  EXPECT_EQ(count("ERROR: Error while running restart-guarded-docker: docker is gone"), 1u) << log;
  EXPECT_EQ(count("INFO: Cleared after 6 occurrences: Error while running restart-guarded-docker"),
            1u)
      << log;
}

// A kubelet that runs again without a restart of ours (the service manager started it) ends
// the repeated failure: the same failure later is a new one and is written again.
TEST_F(AgentLoopTest, KubeletFailureAfterAHealthyPassIsWrittenAgain) {
  kubelet_running_ = false;
  kubelet_restart_err_ = Error::New("exit status 32");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  (void)loop.Pass();
  kubelet_running_ = true;  // running and alive, nothing restarted
  (void)loop.Pass();
  (void)loop.Pass();
  kubelet_running_ = false;  // it stops again and its restart fails the same way
  (void)loop.Pass();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kubelet_restarts_, 2);
  const std::string line = "ERROR: Error while running restart-kubelet: exit status 32";
  size_t n = 0;
  for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
  EXPECT_EQ(n, 2u) << log;
}

TEST_F(AgentLoopTest, PassOutcomeChoosesTheSleep) {
  struct Case {
    const char* name;
    Error AgentLoopTest::*err;  // null: nothing fails
    bool stop_unit;
    std::chrono::nanoseconds base;
    const char* period = "30s";
  } cases[] = {
      {"all well", nullptr, false, 30s},
      {"liveness only", &AgentLoopTest::alive_err_, false, 30s},
      {"secret pass", &AgentLoopTest::secret_err_, false, 5s},
      {"engine", &AgentLoopTest::docker_err_, false, 5s},
      {"unit restart", &AgentLoopTest::kubelet_restart_err_, true, 5s},
      // Periods below the floor never make the loop spin.
      {"zero period", nullptr, false, config::Config::kMinLoopPeriod, "0s"},
      {"negative period", nullptr, false, config::Config::kMinLoopPeriod, "-5s"},
      {"period below the floor", nullptr, false, config::Config::kMinLoopPeriod, "1ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->SetMerge("node_monitor_period", c.period);
    alive_err_ = secret_err_ = docker_err_ = kubelet_restart_err_ = Error();
    if (c.err != nullptr) this->*c.err = Error::New("failed");
    kubelet_running_ = !c.stop_unit;
    lib::clock::FakeRng rng({737});
    AgentSeams seams = Seams();
    seams.rng = &rng;
    AgentLoop loop(std::move(seams));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(loop.Start(), 0);
    const auto pause = loop.Pass();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pause, c.base + 737ms);
    EXPECT_THAT(rng.Asked(), ElementsAre(1000));
  }
}

TEST_F(AgentLoopTest, PassRunsItsStepsInOrder) {
  WriteFile(safe_ / "box.properties", "");
  WriteFile(safe_ / "current/ca.crt", "x");
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  calls_.clear();
  gauges_.clear();
  kubelet_name_ = "node-2";
  (void)loop.Pass();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(calls_, ElementsAre("is_kubelet_running", "is_kubelet_alive", "restart_guarded",
                                  "secret_pass node-2 exe-digest config-digest", "report node-2"));
  EXPECT_THAT(gauges_, ElementsAre("running=1"));
}

// The real secret pass of a worker whose store holds no node package yet: every pass still
// supervises the kubelet and the container engine, fails after a bounded wait, reports the
// package error in the agent's condition and takes the short sleep.
TEST_F(AgentLoopTest, MissingNodePackageKeepsTheLoopSupervising) {
  WriteFile(safe_ / "box.properties", "");
  fs::create_directories(root_ / "store");
  objectstore::FSLocalStore store((root_ / "store").string());
  lib::clock::FakeSleeper pass_sleeper;
  lib::metrics::Registry registry;
  metrics::Metrics metrics(registry);
  secrets::ControllerSeams ss;
  ss.pass.clock = &clock_;
  ss.pass.sleeper = &pass_sleeper;
  ss.pass.conditions = &conds_;
  ss.config = cfg_;
  ss.open_store = [&](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
    return std::make_shared<objectstore::FSLocalStore>(store.BaseDir);
  };
  ss.components = secrets::Components{[] { return Error(); }, [] { return Error(); },
                                      [] { return Error(); }, [] { return Error(); }};
  ss.metrics = &metrics;
  secrets::Controller controller(exe::Context(), ss);
  AgentSeams seams = Seams();
  seams.secret_pass = [&](const std::string& node, const std::string& exe, const std::string& cfg,
                          AgentTime t) {
    calls_.push_back("secret_pass");
    return controller.UpdateAndRestartAllOnChange(node, exe, cfg, t);
  };
  sleeper_.StopAfter(3);
  AgentLoop loop(std::move(seams));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Run(), 0);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "restart_guarded"),
            4);  // start-up and three passes
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "is_kubelet_running"), 3);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "secret_pass"), 4);
  for (auto d : sleeper_.Sleeps()) EXPECT_LT(d, 6s);  // the short period after a failed pass
  EXPECT_EQ(pass_sleeper.Sleeps().size(), 4u * (secrets::kMaxNodePackageWaits - 1));
  EXPECT_EQ(Cond(conditions::kAgentReady).Status, "False");
  EXPECT_THAT(Cond(conditions::kAgentReady).Message, HasSubstr("Node package not found"));
  EXPECT_THAT(loop.PassError().Text(), HasSubstr("Node package not found"));

  // The package arrives: the next pass installs it and the condition clears.
  // (What a worker needs: the cluster CA and the kubelet's pair, valid at the node's clock.)
  auto factory = gencert::NewCertFactory("ca", "demo", {.clock = &clock_});
  ASSERT_TRUE(factory);
  auto kubelet = factory->CreateKubelet();
  ASSERT_TRUE(kubelet);
  const std::string ca_crt = factory->GetCA()->cert;
  auto tgz = gencert::MakeTgzArchive({{"./ca.crt", ca_crt},
                                      {"./kubelet.crt", (*kubelet)->cert},
                                      {"./kubelet.key", (*kubelet)->priv}},
                                     0600);
  ASSERT_TRUE(tgz);
  ASSERT_FALSE(store.PutObject("data/node/node.tgz", *tgz, clock_.Now()));
  ::testing::internal::CaptureStderr();
  (void)loop.Pass();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loop.PassError()) << loop.PassError().Text();
  EXPECT_EQ(Cond(conditions::kAgentReady).Status, "True");
  std::ifstream installed(safe_ / "current/ca.crt");
  std::string ca((std::istreambuf_iterator<char>(installed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ca, ca_crt);
}

// Masters that cannot elect a cluster CA (auto-discovery off, one load balancer's endpoint):
// an agent upgraded over such a file still starts, and its readiness message says why they
// cannot elect, True or False, on every later update.
TEST_F(AgentLoopTest, ElectionFaultStartsAndStaysInTheReadinessMessage) {
  using lib::value::Map;
  using lib::value::Value;
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("master_number", Value(int64_t{3}));
  cfg_->SetMerge("node_ordinal", Value(int64_t{0}));
  cfg_->SetMerge("tolvo.features.master_autodiscovery", "false");
  cfg_->SetMerge(
      "secret_provider",
      Value(Map{
          {"type", Value("tolvoagent")},
          {"tolvoagent",
           Value(Map{{"endpoints",
                      Value(Map{{"lb", Value(Map{{"static_address", Value("10.0.0.99")}})}})}})}}));
  AgentLoop loop(Seams());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(loop.Start(), 0);
  (void)::testing::internal::GetCapturedStderr();
  const std::string why =
      "warning: secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2 "
      "and master auto-discovery is off";
  conds_.UpdateTolvoAgentReady(Error(), Error());
  EXPECT_EQ(Cond(conditions::kAgentReady).Status, "True");
  EXPECT_THAT(Cond(conditions::kAgentReady).Message, HasSubstr("Agent is running; " + why));
  conds_.UpdateTolvoAgentReady(Error::New("Node package not found"), Error());
  EXPECT_EQ(Cond(conditions::kAgentReady).Status, "False");
  EXPECT_THAT(Cond(conditions::kAgentReady).Message, HasSubstr("Node package not found; " + why));

  // A file the masters elect with: no warning.
  conditions::Conditions fresh(&clock_);
  cfg_->SetMerge("tolvo.features.master_autodiscovery", "true");
  AgentSeams seams = Seams();
  seams.conditions = &fresh;
  AgentLoop again(std::move(seams));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(again.Start(), 0);
  (void)::testing::internal::GetCapturedStderr();
  fresh.UpdateTolvoAgentReady(Error(), Error());
  EXPECT_EQ(fresh.Table().at(conditions::kAgentReady).Message, "Agent is running");
}

TEST_F(AgentLoopTest, NodeNameFromKubeletThenFile) {
  AgentSeams s = Seams();
  EXPECT_EQ(*getKubernetesNodeName(nullptr, s), "");
  EXPECT_EQ(*getKubernetesNodeName(cfg_.get(), s), "node-1");
  kubelet_name_.clear();
  EXPECT_EQ(*getKubernetesNodeName(cfg_.get(), s), "");  // no file
  WriteFile(var_lib_ / "tolvo/kubernetes-node-identifier", "  node-from-file\n");
  EXPECT_EQ(*getKubernetesNodeName(cfg_.get(), s), "node-from-file");
  fs::remove(var_lib_ / "tolvo/kubernetes-node-identifier");
  fs::create_directories(var_lib_ / "tolvo/kubernetes-node-identifier");  // unreadable as a file
  EXPECT_FALSE(getKubernetesNodeName(cfg_.get(), s).has_value());
}

}  // namespace
}  // namespace tolvo::cmd
