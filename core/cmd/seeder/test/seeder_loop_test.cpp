// Seeder passes in process: fake runner, clock, sleeper and random source; the loop stops when
// the sleeper's budget is used up.
#include "core/cmd/seeder/seeder_loop.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/stores.h"
#include "core/cmd/update/update.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/utils/digest.h"
#include "lib/clock/fake.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "test_pki.h"
#include "testing/capture/fd_capture.h"
#include "testing/fakes/fake_runner.h"
#include "testing/wait/wait.h"

namespace tolvo::cmd {
namespace {

namespace fs = std::filesystem;
namespace os = objectstore;
using lib::value::Map;
using lib::value::Value;

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// What the report hook saw in one call.
struct Seen {
  bool with_config = false;
  std::string node_name;
  bool server = false;
  bool emergency = false;
  AgentDigests digests;
  std::map<std::string, conditions::TolvoCondition> conds;
};

class SeederLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    argv0_ = root_ + "/seeder-bin";
    Write(argv0_, "seeder binary");
    runner_ = std::make_shared<fakes::FakeRunner>();
    // The agent unit is down until started.
    runner_->OnCall(
        [](const fakes::RecordedCommand& c) {
          return c.script == system::Controller::StatusScript("tolvo");
        },
        [this](const fakes::RecordedCommand&) {
          exe::Output o;
          if (!agent_running_) o.Err = Error::New("exit status 3");
          return o;
        });
    runner_->OnCall(
        [](const fakes::RecordedCommand& c) {
          return c.script == system::Controller::ActionScript("start", "tolvo");
        },
        [this](const fakes::RecordedCommand&) {
          ++starts_;
          agent_running_ = true;
          return exe::Output{};
        });
    sleeper_.StopAfter(passes_);
  }

  std::shared_ptr<config::Config> Config(bool master, const std::string& store_type,
                                         Value tolvoagent = Value(Map{})) {
    auto cfg = std::make_shared<config::Config>();
    cfg->SetMerge(
        "", Value(Map{{"is_master", master},
                      {"node_ordinal", 0},
                      {"master_number", 1},
                      {"node_identifier", "node-id-1"},
                      {"node_monitor_period", "30s"},
                      {"secret_provider", Value(Map{{"type", store_type},
                                                    {"dir", Value(Map{{"path", root_ + "/store"}})},
                                                    {"tolvoagent", tolvoagent}})}}));
    cfg->SetMerge("tolvo.fixed.var_lib_dir", Value(root_ + "/var/lib"));
    cfg->SetMerge("tolvo.fixed.tolvo_dir", Value(root_ + "/opt/tolvo"));
    cfg->SetMerge("tolvo.fixed.tolvo_config_dir", Value(root_ + "/etc/tolvo"));
    return cfg;
  }

  SeederSeams Seams(std::shared_ptr<config::Config> cfg) {
    SeederSeams d;
    d.argv0 = argv0_;
    d.runner = exe::Context(runner_);
    d.clock = &clock_;
    d.sleeper = &sleeper_;
    d.rng = &rng_;
    d.conditions = &conds_;
    d.load_config = [cfg]() -> Result<std::shared_ptr<config::Config>> { return cfg; };
    d.open_store = [this](const config::Config&) -> Result<os::ObjectStorePtr> { return store_; };
    d.configure_persistence = [](config::Config&) { return Error{}; };
    d.configure_instance = [](config::Config&) { return Error{}; };
    d.report = [this](config::Config* c, os::ObjectStore*, const std::string& node,
                      const std::string&, const AgentDigests& a) {
      Seen s;
      s.with_config = c != nullptr;
      s.node_name = node;
      if (loop_ != nullptr && loop_->Server()) {
        s.server = true;
        s.emergency = loop_->Server()->emergency;
      }
      s.digests = a;
      s.conds = conds_.Table();
      seen_.push_back(s);
      if (on_report_) on_report_(seen_.size());
      return report_err_;
    };
    return d;
  }

  void RunLoop(SeederSeams d) {
    SeederLoop loop(std::move(d));
    loop_ = &loop;
    loop.Run();
    // The store server's thread is done before the test goes on (or the process ends).
    if (const auto& s = loop.Server(); s && s->httpsServer && s->httpsServer->StartCalled()) {
      (void)s->Stop();
      EXPECT_TRUE(testwait::WaitUntil([&] { return s->httpsServer->HasCompleted(); }));
    }
    loop.StopServer();
    loop_ = nullptr;
  }

  lib::fs::TempDir tmp_{"seeder-loop"};
  const std::string root_ = tmp_.path();
  std::string argv0_;
  int passes_ = 5;
  std::shared_ptr<fakes::FakeRunner> runner_;
  lib::clock::FakeClock clock_;
  lib::clock::FakeSleeper sleeper_{&clock_};
  lib::clock::FakeRng rng_;
  conditions::Conditions conds_{&clock_};
  os::ObjectStorePtr store_ = std::make_shared<os::InMemStore>();
  bool agent_running_ = false;
  int starts_ = 0;
  SeederLoop* loop_ = nullptr;
  std::vector<Seen> seen_;
  std::function<void(size_t)> on_report_;
  Error report_err_;
};

TEST_F(SeederLoopTest, PhaseOneRetriesUntilConfigurationLoads) {
  auto cfg = Config(false, "dir");
  auto d = Seams(cfg);
  int loads = 0, opens = 0;
  d.load_config = [&]() -> Result<std::shared_ptr<config::Config>> {
    if (++loads <= 2) return Fail(Error::New("bad configuration"));
    return cfg;
  };
  d.open_store = [&](const config::Config&) -> Result<os::ObjectStorePtr> {
    ++opens;
    return store_;
  };
  RunLoop(d);
  ASSERT_GE(seen_.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(seen_[i].with_config);
    const auto& c = seen_[i].conds.at(conditions::kSeederInstanceReady);
    EXPECT_EQ(c.Status, "False");
    EXPECT_EQ(c.Reason, "SeederInstanceSetupError");
    EXPECT_EQ(c.Message, "bad configuration");
  }
  EXPECT_TRUE(seen_[2].with_config);
  EXPECT_EQ(seen_[2].conds.at(conditions::kSeederInstanceReady).Status, "True");
  // Two 10 s retries, then the passes; the store was opened once in phase 1 and once per pass.
  const auto sleeps = sleeper_.Sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(10));
  EXPECT_EQ(sleeps[1], std::chrono::seconds(10));
  EXPECT_EQ(sleeps[2], std::chrono::seconds(30));
  EXPECT_EQ(opens, 1 + static_cast<int>(seen_.size()) - 2);
}

TEST_F(SeederLoopTest, UnreadableArgv0KeepsPhaseOneGoing) {
  auto d = Seams(Config(false, "dir"));
  d.argv0 = root_ + "/missing";
  RunLoop(d);
  ASSERT_EQ(seen_.size(), static_cast<size_t>(passes_));
  for (const auto& s : seen_) EXPECT_FALSE(s.with_config);
}

TEST_F(SeederLoopTest, PreparationRunsUntilEachSucceededOnceAndNoServerOffTolvoagent) {
  for (const bool master : {false, true}) {
    seen_.clear();
    sleeper_.StopAfter(static_cast<int>(sleeper_.Sleeps().size()) + passes_);
    auto d = Seams(Config(master, "dir"));
    int persistence = 0, instance = 0, creates = 0;
    d.configure_persistence = [&](config::Config&) {
      return ++persistence <= 2 ? Error::New("no disk yet") : Error{};
    };
    d.configure_instance = [&](config::Config&) {
      return ++instance <= 1 ? Error::New("no instance") : Error{};
    };
    d.create_server = [&](bool, const config::Config&) -> Result<AgentStoreHTTPSServerPtr> {
      ++creates;
      return Fail(Error::New("unexpected"));
    };
    RunLoop(d);
    ASSERT_EQ(seen_.size(), static_cast<size_t>(passes_));
    EXPECT_EQ(persistence, 3);
    EXPECT_EQ(instance, 2);
    EXPECT_EQ(creates, 0);
    EXPECT_EQ(seen_[0].conds.at(conditions::kSeederInstanceReady).Status, "False");
    EXPECT_EQ(seen_[1].conds.at(conditions::kSeederInstanceReady).Message, "no disk yet");
    EXPECT_EQ(seen_[2].conds.at(conditions::kSeederInstanceReady).Status, "True");
    // A failing persistence step is not a store server problem off tolvoagent masters.
    for (const auto& s : seen_)
      EXPECT_EQ(s.conds.at(conditions::kSeederSecretStoreReady).Status, "True");
    std::ifstream id(root_ + "/var/lib/tolvo/tolvo-node-identifier");
    std::string text((std::istreambuf_iterator<char>(id)), {});
    EXPECT_EQ(text, "node-id-1");
  }
}

TEST_F(SeederLoopTest, BareProviderPreparesAWorkerInTheFirstPass) {
  auto cfg = Config(false, "dir");
  cfg->SetMerge("tolvo_cloud_provider.type", Value("bare"));
  auto d = Seams(cfg);
  d.configure_persistence = nullptr;  // the provider's own steps
  d.configure_instance = nullptr;
  passes_ = 2;
  sleeper_.StopAfter(passes_);
  RunLoop(d);
  ASSERT_EQ(seen_.size(), 2u);
  const auto& c = seen_[0].conds.at(conditions::kSeederInstanceReady);
  EXPECT_EQ(c.Status, "True") << c.Message;
}

TEST_F(SeederLoopTest, NodeNameFromTheNodeNameFileWhenTheKubeletCannotTell) {
  auto d = Seams(Config(false, "dir"));
  passes_ = 2;
  sleeper_.StopAfter(passes_);
  on_report_ = [&](size_t pass) {
    if (pass == 1) Write(root_ + "/var/lib/tolvo/kubernetes-node-identifier", " node-a\n");
  };
  RunLoop(d);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].node_name, "");
  EXPECT_EQ(seen_[1].node_name, "node-a");
}

// A store that reads but takes no write (a full file system).
class FullStore : public os::InMemStore {
 public:
  bool full = false;
  Error PutObject(std::string_view name, std::string content, os::TimePoint t) override {
    if (full) return Error::FromErrno(ENOSPC, "write", "/store/" + std::string(name));
    return InMemStore::PutObject(name, std::move(content), t);
  }
};

// A master's status write through the real report step fails while the store is full: the
// next pass's SecretStoreOk is False with the error, and clears once a write succeeds again.
// Over a hundred passes without a node name, the warning is written once, and one line when
// the name is known again; likewise the failed write over its 47 passes.
TEST_F(SeederLoopTest, FailedStatusWritesReachTheStoreConditionAndRepeatsAreLoggedOnce) {
  auto full = std::make_shared<FullStore>();
  store_ = full;
  auto cfg = Config(true, "dir");
  auto d = Seams(cfg);
  auto recorder = d.report;
  d.report = nullptr;
  auto real = DefaultSeederSeams(d).report;
  d.report = [recorder, real](config::Config* c, os::ObjectStore* st, const std::string& node,
                              const std::string& own, const AgentDigests& a) {
    (void)recorder(c, st, node, own, a);
    return real(c, st, node, own, a);
  };
  int name_lookups = 0;
  d.node_name = [&](const config::Config&) -> Result<std::string> {
    if (++name_lookups < 100) return Fail(Error::New("kubelet not answering"));
    return std::string("node-a");
  };
  passes_ = 100;
  sleeper_.StopAfter(passes_);
  // Called before the pass's own write: the writes of passes 3 to 49 fail.
  on_report_ = [&](size_t pass) {
    if (pass == 3) full->full = true;
    if (pass == 50) full->full = false;
  };
  testcapture::StderrCapture log;
  RunLoop(d);
  const std::string text = log.Stop();
  ASSERT_EQ(seen_.size(), 100u);
  auto store_ok = [&](size_t pass) {
    return seen_[pass - 1].conds.at(conditions::kSeederSecretStoreReady);
  };
  for (size_t pass : {1u, 3u, 51u, 100u}) EXPECT_EQ(store_ok(pass).Status, "True") << pass;
  for (size_t pass : {4u, 30u, 50u}) {
    EXPECT_EQ(store_ok(pass).Status, "False") << pass;
    EXPECT_EQ(store_ok(pass).Reason, "SecretStoreAccessError") << pass;
    EXPECT_NE(
        store_ok(pass).Message.find("Error writing file data/master/status-master-seeder-0.yaml "
                                    "to the secret store"),
        std::string::npos)
        << store_ok(pass).Message;
    EXPECT_NE(store_ok(pass).Message.find("no space left on device"), std::string::npos)
        << store_ok(pass).Message;
  }
  EXPECT_TRUE(full->GetObject("data/master/status-master-seeder-0.yaml").info);
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("WARN: Cannot find Kubernetes node name for this node, error: kubelet not "
                  "answering"),
            1u)
      << text;
  EXPECT_EQ(count("INFO: Cleared after 99 occurrences: Cannot find Kubernetes node name"), 1u)
      << text;
  EXPECT_EQ(count("ERROR: Error writing file data/master/status-master-seeder-0.yaml"), 1u) << text;
  EXPECT_EQ(count("INFO: Cleared after 47 occurrences: Error writing file"), 1u) << text;
  EXPECT_EQ(seen_[99].node_name, "node-a");
}

// A node name that is simply not known yet (nothing failed, as at every start before the
// kubelet registers the node) is said once at INFO with what to look at, never as a warning.
TEST_F(SeederLoopTest, UnknownNodeNameIsSaidOnceWithoutAWarning) {
  auto cfg = Config(true, "dir");
  auto d = Seams(cfg);
  int name_lookups = 0;
  d.node_name = [&](const config::Config&) -> Result<std::string> {
    return std::string(++name_lookups < 5 ? "" : "node-a");
  };
  passes_ = 6;
  sleeper_.StopAfter(passes_);
  testcapture::StderrCapture log;
  RunLoop(d);
  const std::string text = log.Stop();
  EXPECT_EQ(text.find("WARN: Cannot find Kubernetes node name"), std::string::npos) << text;
  const std::string said = "INFO: The Kubernetes node name of this node is not known yet";
  const auto first = text.find(said);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(said, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("/tolvo/kubernetes-node-identifier is absent or empty"), std::string::npos);
  EXPECT_EQ(seen_.back().node_name, "node-a");
}

TEST_F(SeederLoopTest, DefaultManifestStepWithMissingOrDamagedManifest) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "missing");
    seen_.clear();
    conds_.Table().clear();
    starts_ = 0;
    store_ = std::make_shared<os::InMemStore>();
    if (damaged) {
      ASSERT_FALSE(store_->PutObject("data/node/manifest.yaml", "{{{ not a manifest",
                                     std::chrono::system_clock::now()));
    }
    passes_ = 2;
    sleeper_.StopAfter(static_cast<int>(sleeper_.Sleeps().size()) + passes_);
    RunLoop(Seams(Config(false, "dir")));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(starts_, 0);
    const auto& a = seen_[1].conds.at(conditions::kSeederAgentReady);
    EXPECT_EQ(a.Status, "False");
    if (damaged) {
      EXPECT_NE(a.Message.find("manifest"), std::string::npos) << a.Message;
    }
  }
}

class SeederServerTest : public SeederLoopTest {
 protected:
  static void SetUpTestSuite() { pki_ = new testing_pki::Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  std::shared_ptr<config::Config> MasterConfig() {
    return Config(true, "tolvoagent",
                  Value(Map{{"bind_address", "127.0.0.1"},
                            {"port", -1},
                            {"tls_certs", pki_->cert},
                            {"tls_key", pki_->key},
                            {"local_storage_path", root_ + "/agent-store"},
                            {"access_keys", testing_pki::AccessKeys()}}));
  }
  // Puts an object through the running server over TLS.
  Error PutThroughServer(const std::string& name) {
    const int port = loop_->Server()->httpsServer->Server()->Port();
    auto pool = lib::http::CertPool::FromPEM(pki_->ca);
    auto client = lib::http::HTTPClientWithRootCAs(*pool);
    os::RemoteStoreClient c("https://127.0.0.1:" + std::to_string(port) + "/secret-store",
                            os::AccessKey{"MASTERKEY", "m-secret", ""}, *client);
    return c.PutObject(name, "x", std::chrono::system_clock::now());
  }
  static testing_pki::Pki* pki_;
};
testing_pki::Pki* SeederServerTest::pki_ = nullptr;

TEST_F(SeederServerTest, EmergencyServerUntilPersistenceThenDirectoryStore) {
  fs::create_directories(root_ + "/agent-store");
  auto d = Seams(MasterConfig());
  int persistence = 0;
  d.configure_persistence = [&](config::Config&) {
    return ++persistence <= 3 ? Error::New("disk pending") : Error{};
  };
  std::vector<Error> status_puts, other_puts;
  on_report_ = [&](size_t pass) {
    if (pass == 1 || pass == 4) {
      status_puts.push_back(PutThroughServer("data/master/status-master-seeder-0.yaml"));
      other_puts.push_back(PutThroughServer("data/node/check"));
    }
  };
  RunLoop(d);
  ASSERT_EQ(seen_.size(), static_cast<size_t>(passes_));
  for (size_t i = 0; i < seen_.size(); ++i) {
    EXPECT_TRUE(seen_[i].server) << i;
    EXPECT_EQ(seen_[i].emergency, i < 3) << i;
    const auto& c = seen_[i].conds.at(conditions::kSeederSecretStoreReady);
    EXPECT_EQ(c.Status, i < 3 ? "False" : "True") << i << c.Message;
  }
  ASSERT_EQ(status_puts.size(), 2u);
  EXPECT_FALSE(status_puts[0]) << status_puts[0].Text();
  EXPECT_TRUE(other_puts[0]);  // the emergency store refuses it
  EXPECT_FALSE(status_puts[1]) << status_puts[1].Text();
  EXPECT_FALSE(other_puts[1]) << other_puts[1].Text();
  EXPECT_TRUE(fs::exists(root_ + "/agent-store/data/node/check"));
}

TEST_F(SeederServerTest, StoppedServerIsReplacedInTheSamePass) {
  fs::create_directories(root_ + "/agent-store");
  passes_ = 3;
  sleeper_.StopAfter(passes_);
  auto d = Seams(MasterConfig());
  int creates = 0;
  d.create_server = [&](bool emergency, const config::Config& cfg) {
    ++creates;
    return CreateNewAgentStoreServer(emergency, cfg);
  };
  on_report_ = [&](size_t pass) {
    if (pass == 1) {
      (void)loop_->Server()->httpsServer->Close();
      ASSERT_TRUE(
          testwait::WaitUntil([&] { return loop_->Server()->httpsServer->HasCompleted(); }));
    }
  };
  RunLoop(d);
  EXPECT_EQ(creates, 2);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_TRUE(seen_[1].server);
  EXPECT_EQ(seen_[0].conds.at(conditions::kSeederSecretStoreReady).Status, "True");
  EXPECT_EQ(seen_[1].conds.at(conditions::kSeederSecretStoreReady).Status, "False");
  EXPECT_EQ(seen_[2].conds.at(conditions::kSeederSecretStoreReady).Status, "True");
}

TEST_F(SeederLoopTest, AgentStartedOnlyWithManifestAndWithoutFailures) {
  struct Case {
    std::string name;
    bool manifest;
    bool setup_fails;
    int want_starts;
  };
  const std::vector<Case> cases = {
      {"no manifest", false, false, 0},
      {"manifest, no update", true, false, 1},
      {"manifest, failing setup", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    starts_ = 0;
    conds_.Table().clear();
    agent_running_ = false;
    passes_ = 2;
    sleeper_.StopAfter(static_cast<int>(sleeper_.Sleeps().size()) + passes_);
    auto d = Seams(Config(false, "dir"));
    d.read_manifest = [&](const config::Config&, os::ObjectStore*) {
      ManifestStep m;
      m.held = c.manifest;
      return m;
    };
    d.update_agent = [&](const config::Config&, os::ObjectStore*, const AgentDigests&) {
      UpdateStep u;
      if (c.setup_fails) {
        u.setup_ran = true;
        u.setup_err = Error::New("setup failed");
      }
      return u;
    };
    RunLoop(d);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(starts_, c.want_starts);
    const auto& a = seen_[0].conds.at(conditions::kSeederAgentReady);
    if (c.want_starts == 1) {
      // The status query of the start pass failed: it is part of the check error.
      EXPECT_EQ(a.Status, "False");
      EXPECT_NE(a.Message.find("exit status 3"), std::string::npos) << a.Message;
      EXPECT_EQ(seen_[1].conds.at(conditions::kSeederAgentReady).Status, "True");
    } else {
      EXPECT_EQ(a.Status, "False");
    }
    if (c.setup_fails) {
      // Forgotten after the setup run, recomputed in the next pass (then forgotten again).
      EXPECT_TRUE(seen_[0].digests.binary.empty());
      EXPECT_FALSE(seen_[0].digests.extensions.has_value());
    } else {
      EXPECT_FALSE(seen_[0].digests.binary.empty());
    }
  }
}

// What no stat tells (an extension's content) is taken again once the digests are older than
// 60 s; the executable and the configuration are stamped (AChangedExecutableIsHashedAtTheNextPass).
TEST_F(SeederLoopTest, InstalledAgentDigestsCachedForSixtySeconds) {
  const std::string ext = root_ + "/etc/tolvo/extensions/a.ext";
  Write(root_ + "/opt/tolvo/bin/tolvo", "v1");
  Write(root_ + "/etc/tolvo/daemon.yaml", "cfg");
  Write(ext, "ext");
  std::string d1;
  on_report_ = [&](size_t pass) {
    if (pass == 1) {
      d1 = seen_[0].digests.extensions->at("a.ext");
      Write(ext, "ext-v2");
    }
  };
  RunLoop(Seams(Config(false, "dir")));
  // Passes at 0, 30, 60, 90 and 120 s: the digest of 0 s is kept up to 60 s included.
  ASSERT_EQ(seen_.size(), 5u);
  ASSERT_TRUE(seen_[0].digests.extensions.has_value());
  EXPECT_EQ(seen_[0].digests.extensions->size(), 1u);
  EXPECT_EQ(seen_[1].digests.extensions->at("a.ext"), d1);
  EXPECT_EQ(seen_[2].digests.extensions->at("a.ext"), d1);
  EXPECT_EQ(seen_[3].digests.extensions->at("a.ext"), lib::digest::Sha256Hex("ext-v2"));
}

// Real passes with the default manifest and update steps over a manifest whose entries carry an
// empty digest. An empty digest is absent, so each inline value's own digest is compared with
// the installed piece: the setup (services stopped, configuration swapped, setup command run)
// happens once, in the pass that finds the new configuration, and never again.
TEST_F(SeederLoopTest, EmptyDigestsInTheManifestRunSetupOnce) {
  Write(root_ + "/opt/tolvo/bin/tolvo", "agent-v1");
  Write(root_ + "/etc/tolvo/daemon.yaml", "old: config\n");
  Write(root_ + "/etc/tolvo/extensions/a.ext", "ext-a");
  ASSERT_FALSE(store_->PutObject("data/node/manifest.yaml",
                                 "files:\n- agent:\n"
                                 "    binary: {source: {value: agent-v1}, sha256: ''}\n"
                                 "    config: {source: {value: 'new: config'}, sha256: ''}\n"
                                 "    extensions: {a.ext: {source: {value: ext-a}, sha256: ''}}\n"
                                 "    setup: {agentSetupCommand: [/usr/bin/setup-standin, run]}\n",
                                 std::chrono::system_clock::now()));
  // The setup's own commands (service stops, the copy of the installed executable, the setup
  // command) go through the process-wide runner; the copy runs for real.
  fakes::ScopedFakeRunner setup;
  setup->OnCall(fakes::ScriptContains("cp -f "), [](const fakes::RecordedCommand& rec) {
    return exe::ProcessRunner()->Run(exe::NewBash(rec.script), std::chrono::seconds(30));
  });
  // As the real setup does, the command records the installed files when it completes.
  auto cfg = Config(false, "dir");
  setup->OnCall(fakes::ArgsAre({"/usr/bin/setup-standin", "run"}),
                [&](const fakes::RecordedCommand&) {
                  Write(root_ + "/var/lib/tolvo/stage-hash-setup",
                        InstalledAgentDigest(InstalledAgentPaths(*cfg)));
                  return exe::Output{};
                });
  passes_ = 4;
  sleeper_.StopAfter(passes_);
  RunLoop(Seams(cfg));
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(setup->Count(fakes::ArgsAre({"/usr/bin/setup-standin", "run"})), 1u);
  for (const char* service : {"tolvo", "tolvo-kubelet", "docker"}) {
    EXPECT_EQ(setup->Count([service](const fakes::RecordedCommand& c) {
      return c.script == system::Controller::ActionScript("stop", service);
    }),
              1u)
        << service;
  }
  std::ifstream installed(root_ + "/etc/tolvo/daemon.yaml");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(installed)), {}), "new: config");
  // From the second pass on, the installed digests are those the manifest names.
  EXPECT_EQ(seen_[3].digests.config, lib::digest::Sha256Hex("new: config"));
  EXPECT_EQ(seen_[3].conds.at(conditions::kSeederAgentReady).Status, "True");
  EXPECT_EQ(starts_, 1);
}

// A manifest that cannot be read and a setup that fails the same way pass after pass: each is
// logged once while it repeats, and once more when it changes.
TEST_F(SeederLoopTest, RepeatedPassErrorsAreLoggedOnce) {
  passes_ = 6;
  sleeper_.StopAfter(static_cast<int>(sleeper_.Sleeps().size()) + passes_);
  auto d = Seams(Config(false, "dir"));
  int reads = 0;
  d.read_manifest = [&](const config::Config&, os::ObjectStore*) {
    ManifestStep m;
    m.held = true;
    m.err = Error::New(++reads < 5 ? "read-only file system" : "no space left on device");
    return m;
  };
  d.update_agent = [](const config::Config&, os::ObjectStore*, const AgentDigests&) {
    UpdateStep u;
    u.setup_ran = true;
    u.setup_err = Error::New("exit status 1");
    return u;
  };
  testcapture::StderrCapture log;
  RunLoop(d);
  const std::string text = log.Stop();
  ASSERT_EQ(seen_.size(), 6u);
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ERROR: Checking/loading manifest in the secret store error: read-only"), 1u)
      << text;
  EXPECT_EQ(count("ERROR: Checking/loading manifest in the secret store error: no space"), 1u)
      << text;
  EXPECT_EQ(count("WARN: Running downloaded agent setup error: exit status 1"), 1u) << text;
}

// A seeder killed during an update leaves the new configuration in place and the setup record
// naming the old files, or none at all (setup removes it before its first step), with a partial
// copy in the update directory. The next seeder finds nothing to download, sees that the record
// does not name the installed agent and runs the setup again: once while it fails (not at
// every pass, the condition saying so meanwhile, the notice written once), and again in a new
// seeder process, which completes it. The update directory is emptied of what the cut-short
// update left.
TEST_F(SeederLoopTest, AnUpdateCutShortIsCompletedByTheNextSeeder) {
  Write(root_ + "/opt/tolvo/bin/tolvo", "agent-v2");
  Write(root_ + "/etc/tolvo/daemon.yaml", "new: config");
  Write(root_ + "/etc/tolvo/extensions/a.ext", "ext-a");
  const std::string record = root_ + "/var/lib/tolvo/stage-hash-setup";
  const std::string update_dir = root_ + "/var/lib/tolvo/updated-agent";
  ASSERT_FALSE(store_->PutObject("data/node/manifest.yaml",
                                 "files:\n- agent:\n"
                                 "    binary: {source: {value: agent-v2}}\n"
                                 "    config: {source: {value: 'new: config'}}\n"
                                 "    extensions: {a.ext: {source: {value: ext-a}}}\n"
                                 "    setup: {agentSetupCommand: [/usr/bin/setup-standin, run]}\n",
                                 std::chrono::system_clock::now()));
  auto cfg = Config(false, "dir");
  const std::string installed = InstalledAgentDigest(InstalledAgentPaths(*cfg));
  fakes::ScopedFakeRunner setup;
  setup->OnCall(fakes::ScriptContains("cp -f "), [](const fakes::RecordedCommand& rec) {
    return exe::ProcessRunner()->Run(exe::NewBash(rec.script), std::chrono::seconds(30));
  });
  bool setup_works = false;
  bool copy_seen = false;
  setup->OnCall(fakes::ArgsAre({"/usr/bin/setup-standin", "run"}),
                [&](const fakes::RecordedCommand&) {
                  // It runs from a fresh copy of the installed executable.
                  copy_seen = lib::fs::ReadFile(update_dir + "/tolvo").value_or("") == "agent-v2";
                  exe::Output o;
                  if (setup_works) {
                    Write(record, installed);
                  } else {
                    o.Err = Error::New("exit status 1");
                  }
                  return o;
                });
  for (const bool has_record : {true, false}) {
    SCOPED_TRACE(has_record ? "a record of the old files" : "no record");
    std::filesystem::remove(record);
    if (has_record) Write(record, "digest-of-agent-v1-and-its-config");
    Write(update_dir + "/tolvo", "a partial copy of agent-v2");
    for (const bool works : {false, true}) {
      SCOPED_TRACE(works ? "a new seeder, setup works" : "setup fails");
      setup_works = works;
      seen_.clear();
      sleeper_.StopAfter(static_cast<int>(sleeper_.Sleeps().size()) + 4);
      const size_t before = setup->Count(fakes::ArgsAre({"/usr/bin/setup-standin", "run"}));
      testcapture::StderrCapture log;
      RunLoop(Seams(cfg));
      const std::string text = log.Stop();
      ASSERT_EQ(seen_.size(), 4u);
      EXPECT_EQ(setup->Count(fakes::ArgsAre({"/usr/bin/setup-standin", "run"})), before + 1);
      EXPECT_TRUE(copy_seen);
      EXPECT_FALSE(std::filesystem::exists(update_dir));
      size_t notices = 0;
      for (size_t at = text.find("The agent setup did not complete"); at != std::string::npos;
           at = text.find("The agent setup did not complete", at + 1)) {
        ++notices;
      }
      EXPECT_EQ(notices, 1u) << text;
      if (!works) {
        const auto& first = seen_[0].conds.at(conditions::kSeederAgentReady);
        EXPECT_EQ(first.Status, "False");
        EXPECT_NE(first.Message.find("Error running tolvo setup command"), std::string::npos)
            << first.Message;
        // Not run again in this process, and still said.
        const auto& later = seen_[3].conds.at(conditions::kSeederAgentReady);
        EXPECT_EQ(later.Status, "False");
        EXPECT_NE(later.Message.find("did not complete for the installed agent"), std::string::npos)
            << later.Message;
      } else {
        EXPECT_EQ(seen_[3].conds.at(conditions::kSeederAgentReady).Status, "True");
      }
    }
    EXPECT_EQ(lib::fs::ReadFile(record).value_or(""), installed);
  }
  EXPECT_EQ(lib::fs::ReadFile(root_ + "/etc/tolvo/daemon.yaml").value_or(""), "new: config");
}

// Every entry of the extensions directory has a digest, also one that is no regular file: a
// stray directory shows as a difference from the manifest (digest of empty content) and its
// read error reaches the agent condition, instead of being skipped.
TEST_F(SeederLoopTest, InstalledExtensionDigestsCoverEveryEntry) {
  Write(root_ + "/opt/tolvo/bin/tolvo", "v1");
  Write(root_ + "/etc/tolvo/daemon.yaml", "cfg");
  Write(root_ + "/etc/tolvo/extensions/a.ext", "ext");
  std::filesystem::create_directories(root_ + "/etc/tolvo/extensions/stray.d");
  RunLoop(Seams(Config(false, "dir")));
  ASSERT_FALSE(seen_.empty());
  ASSERT_TRUE(seen_[0].digests.extensions.has_value());
  const auto& ext = *seen_[0].digests.extensions;
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext.at("stray.d"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ext.at("a.ext"), lib::digest::Sha256Hex("ext"));
  const auto& agent = seen_[0].conds.at(conditions::kSeederAgentReady);
  EXPECT_THAT(agent.Message, ::testing::HasSubstr("stray.d"));
}

// The installed agent of a running node as the manifest names it, its setup completed: the
// executable, the configuration and one extension, the record of the setup, and a manifest
// whose setup command is a stand-in.
struct InstalledAgent {
  std::string binary, config, extension, record, manifest;
};
InstalledAgent Install(const std::string& root, const config::Config& cfg, os::ObjectStore& store,
                       const std::string& binary_content) {
  InstalledAgent a{root + "/opt/tolvo/bin/tolvo", root + "/etc/tolvo/daemon.yaml",
                   root + "/etc/tolvo/extensions/a.ext", root + "/var/lib/tolvo/stage-hash-setup",
                   ""};
  const std::string config = "cluster: {name: c1}\nnode_group: worker\n";
  Write(a.binary, binary_content);
  Write(a.config, config);
  Write(a.extension, "ext-a");
  Write(a.record, InstalledAgentDigest(InstalledAgentPaths(cfg)));
  a.manifest =
      "files:\n- agent:\n"
      "    binary: {source: {secretStorePath: data/node/agent}, sha256: " +
      lib::digest::Sha256Hex(binary_content) +
      "}\n"
      "    config: {source: {value: \"cluster: {name: c1}\\nnode_group: worker\\n\"}}\n"
      "    extensions: {a.ext: {source: {value: ext-a}}}\n"
      "    setup: {agentSetupCommand: [/usr/bin/setup-standin, setup, --config, " +
      a.config + ", --skip-package-install]}\n";
  EXPECT_FALSE(
      store.PutObject("data/node/agent", binary_content, std::chrono::system_clock::now()));
  EXPECT_FALSE(
      store.PutObject("data/node/manifest.yaml", a.manifest, std::chrono::system_clock::now()));
  EXPECT_EQ(lib::fs::ReadFile(a.config).value_or(""), config);
  return a;
}

// A running node whose installed configuration is changed under it, by one garbled line
// appended or by a valid hand edit: the seeder runs no setup over it (no setup command, no
// service stopped, the container engine untouched), puts the manifest's file back within 60 s
// and every condition is True again.
TEST_F(SeederLoopTest, AChangedInstalledConfigurationIsPutBackWithoutASetup) {
  for (const char* edit : {"garbage: [\n", "node_labels: {edited: by-hand}\n"}) {
    SCOPED_TRACE(edit);
    seen_.clear();
    conds_.Table().clear();
    store_ = std::make_shared<os::InMemStore>();
    auto cfg = Config(false, "dir");
    const InstalledAgent a = Install(root_, *cfg, *store_, "agent-v1");
    const std::string wanted = lib::fs::ReadFile(a.config).value_or("");
    fakes::ScopedFakeRunner setup;
    passes_ = 8;
    sleeper_.StopAfter(static_cast<int>(sleeper_.Sleeps().size()) + passes_);
    std::optional<lib::clock::SteadyTime> edited, restored;
    on_report_ = [&](size_t pass) {
      if (pass == 2) {
        std::ofstream(a.config, std::ios::app) << edit;
        edited = clock_.SteadyNow();
      } else if (edited && !restored && lib::fs::ReadFile(a.config).value_or("") == wanted) {
        restored = clock_.SteadyNow();
      }
    };
    testcapture::StderrCapture log;
    RunLoop(Seams(cfg));
    const std::string text = log.Stop();
    ASSERT_EQ(seen_.size(), 8u);
    ASSERT_TRUE(edited && restored) << text;
    EXPECT_LE(*restored - *edited, std::chrono::seconds(60));
    EXPECT_EQ(lib::fs::ReadFile(a.config).value_or(""), wanted);
    // No setup: no command at all from the update step, and the seeder's own runner started
    // only the agent.
    for (const auto& c : setup->Commands())
      ADD_FAILURE() << "ran: " << c.script << (c.args.empty() ? "" : c.args[0]);
    for (const auto& c : runner_->Commands()) {
      EXPECT_EQ(c.script.find("docker"), std::string::npos) << c.script;
      EXPECT_EQ(c.script.find("apt-get"), std::string::npos) << c.script;
      EXPECT_EQ(c.script.find("stop"), std::string::npos) << c.script;
    }
    EXPECT_EQ(text.find("did not complete"), std::string::npos) << text;
    EXPECT_NE(text.find("the manifest's file is put back, no setup runs"), std::string::npos)
        << text;
    for (const auto& [name, cond] : seen_.back().conds)
      EXPECT_EQ(cond.Status, "True") << name << ": " << cond.Message;
    EXPECT_EQ(lib::fs::ReadFile(a.record).value_or(""),
              InstalledAgentDigest(InstalledAgentPaths(*cfg)));
  }
}

// Between the minutes at which the installed agent is hashed, a pass reads neither the
// executable nor the configuration (a stat of each says they did not change); the executable's
// bytes are read at most once a minute. Measured as the bytes this thread read (rchar).
TEST_F(SeederLoopTest, AQuietPassReadsNoMoreThanTheConfiguration) {
  auto read_bytes = [] {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1LL;
  };
  if (read_bytes() < 0) GTEST_SKIP() << "no /proc/thread-self/io";
  auto cfg = Config(false, "dir");
  constexpr size_t kBinary = 8 << 20;
  const InstalledAgent a = Install(root_, *cfg, *store_, std::string(kBinary, 'x'));
  fakes::ScopedFakeRunner setup;
  passes_ = 12;  // 30 s apart: 5.5 minutes
  sleeper_.StopAfter(passes_);
  std::vector<long long> per_pass;
  long long last = read_bytes();
  on_report_ = [&](size_t) {
    const long long now = read_bytes();
    per_pass.push_back(now - last);
    last = read_bytes();
  };
  RunLoop(Seams(cfg));
  ASSERT_EQ(per_pass.size(), 12u);
  EXPECT_TRUE(setup->Commands().empty());
  const size_t config_size = lib::fs::ReadFile(a.config).value_or("").size();
  int hashing = 0;
  for (size_t i = 0; i < per_pass.size(); ++i) {
    if (per_pass[i] >= static_cast<long long>(kBinary)) {
      ++hashing;
      EXPECT_LT(per_pass[i], static_cast<long long>(kBinary + (1 << 20))) << i;
    } else {
      // The manifest and the agent's executable come from the in-memory store; what a quiet
      // pass reads from files is bounded by the configuration (and small /proc reads).
      EXPECT_LE(per_pass[i], static_cast<long long>(config_size + (64 << 10))) << i;
    }
  }
  // Hashed at 0 s and then once more than 60 s after the last time: 0, 90, 180, 270 s.
  EXPECT_GE(hashing, 1);
  EXPECT_LE(hashing, 6) << ::testing::PrintToString(per_pass);
  EXPECT_EQ(seen_.back().conds.at(conditions::kSeederAgentReady).Status, "True")
      << seen_.back().conds.at(conditions::kSeederAgentReady).Message;
}

// A changed executable (new size or times) is hashed again in the next pass, not a minute
// later.
TEST_F(SeederLoopTest, AChangedExecutableIsHashedAtTheNextPass) {
  const std::string bin = root_ + "/opt/tolvo/bin/tolvo";
  Write(bin, "v1");
  Write(root_ + "/etc/tolvo/daemon.yaml", "cfg");
  on_report_ = [&](size_t pass) {
    if (pass == 1) Write(bin, "v2-longer");
  };
  passes_ = 3;
  sleeper_.StopAfter(passes_);
  RunLoop(Seams(Config(false, "dir")));
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].digests.binary, lib::digest::Sha256Hex("v1"));
  EXPECT_EQ(seen_[1].digests.binary, lib::digest::Sha256Hex("v2-longer"));
}

}  // namespace
}  // namespace tolvo::cmd
