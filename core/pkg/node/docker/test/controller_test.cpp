// The container engine controller: its decision table (when it reloads, restarts or does
// nothing) with the metrics it records, the exact commands of the health check and of a
// restart, and the registry certificate files. docker, systemctl and the kernel tools sit
// behind the recording fake runner; the daemon files go to a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/pkg/node/docker/docker.h"
#include "core/pkg/node/docker/test/fixture.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/platform.h"
#include "testing/fakes/fake_runner.h"

namespace tolvo::docker {
namespace {

using testing::Collectors;
using testing::FakeUnit;
using testing::LoadConfig;
using testing::TempDir;
using testing::TestHost;

// Storage is fixed to overlay2 so that the driver need not be found out from the host; with "auto"
// the controller goes on to read /proc/filesystems. The text ends inside the tolvo record, so
// extra lines indented by two spaces join that record, as the docker_registry lines of the
// certificate test do.
const char kNode[] =
    "tolvo:\n"
    "  fixed: {docker_storage: overlay2}\n"
    "  features: {cgroup_driver_override: cgroupfs, nvidia_devices: {enable: 'false'}}\n";

std::string Line(const std::string& script) { return "bash -c " + script; }
// The expected service commands come from the service controller's own script builders. These
// tests therefore fix which operations run and in what order, not the wording of the scripts.
const std::string kReload = Line(system::Controller::DaemonReloadScript());
const std::string kStop = Line(system::Controller::ActionScript("stop", "docker"));
const std::string kStart = Line(system::Controller::ActionScript("start", "docker"));
const std::string kStatus = Line(system::Controller::StatusScript("docker"));
// What must run between stop and start, in this order. The link is set down before the delete
// because brctl refuses to delete a bridge that is still up, and "|| true" lets a node without
// docker0 or without one of the tools pass.
const std::vector<std::string> kBridge = {
    Line("ifconfig docker0 down || true"), Line("ip link set docker0 down || true"),
    Line("brctl delbr docker0 || true"), Line("rm -rf /var/lib/docker/network")};

bool IsKernelLine(const std::string& l) {
  return l.find("modprobe ") != std::string::npos || l.find("sysctl ") != std::string::npos;
}

// A node with its own root, configuration (also the process-wide one, which the host checks
// read), docker unit, collectors and fake runner.
struct Node {
  TempDir dir;
  std::shared_ptr<FakeUnit> unit = std::make_shared<FakeUnit>();
  Collectors collectors;
  std::shared_ptr<config::Config> cfg;
  fakes::ScopedFakeRunner fake;
  // Taken by a member initializer, which runs before the constructor body installs this node's
  // configuration, so it holds the one that was in force before. The order of dir and cfg matters
  // too: cfg is loaded from dir and must be declared after it.
  std::shared_ptr<config::Config> previous = config::GlobalConfig();

  explicit Node(const std::string& extra = "") : cfg(LoadConfig(dir, std::string(kNode) + extra)) {
    config::SetGlobalConfig(cfg);
  }
  // Restoring in the destructor also covers a test that leaves early on a failed ASSERT. Nodes may
  // overlap as long as they end in reverse order: with three in one test, the last gives back the
  // second's configuration, the second the first's, and the first the original one.
  ~Node() { config::SetGlobalConfig(previous); }
  Controller Make() { return Controller(fake.Context(), TestHost(dir, cfg, unit, &collectors.m)); }
  std::string Image() const { return cfg->GetString("tolvo.docker_image.scripting"); }
  std::string HealthRun() const {
    return "docker --config " + dir.path() + "/var/lib/kubelet run --rm --network none " + Image() +
           " echo Hello World!";
  }
  // The recorded lines without the kernel module loading (checked on its own).
  std::vector<std::string> Lines() const {
    auto all = fake->Lines();
    std::erase_if(all, IsKernelLine);
    return all;
  }
  bool LoadedModules() const {
    auto all = fake->Lines();
    return std::any_of(all.begin(), all.end(), [](const std::string& l) {
      return l.find("modprobe 'br_netfilter'") != std::string::npos ||
             l.find("modprobe br_netfilter") != std::string::npos;
    });
  }
};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each row starts on a fresh node and first runs one guarded pass, which writes the files and
// restarts the daemon. Only then is the row's change made and its action run, so the expected
// lines and counts belong to the second pass alone. Without the first pass every row would see
// changed files and restart.
TEST(DockerController, DecisionTable) {
  const std::string certificates =
      "tolvo: {docker_registry: {certificates: [{registry: 'registry.example.com:5000', "
      "certificate: 'PEM-A'}]}}";
  struct Case {
    std::string name;
    std::function<void(Node&)> prepare;  // after the files are in line
    std::function<RestartResult(Controller&)> act;
    bool restarted;
    std::string error;  // empty: none
    std::function<std::vector<std::string>(const Node&)> lines;
    double updates, check_errors, update_errors;
  };
  auto guarded = [](Controller& c) { return c.RestartGuarded(); };
  auto restart_lines = [](const Node&) { return Concat({{kReload, kStop}, kBridge, {kStart}}); };
  const std::vector<Case> cases = {
      {"steady node", [](Node&) {}, guarded, false, "",
       [](const Node& n) {
         // The status query comes last because it is needed only when no file changed and nothing
         // forces a restart; a running service then ends the pass.
         return std::vector<std::string>{Line("docker version"), n.HealthRun(), kStatus};
       },
       0, 0, 0},
      {"docker version fails",
       [](Node& n) { n.fake->OnScript("docker version", {.Err = Error::New("exit status 1")}); },
       guarded, true, "",
       [](const Node&) {
         // After the failed version command no container is tried and no status is asked, since
         // the restart is already forced. The health error itself is not returned: a restart that
         // works clears it.
         return Concat({{Line("docker version")}, {kReload, kStop}, kBridge, {kStart}});
       },
       1, 0, 0},
      {"only a certificate changed", [&](Node& n) { ASSERT_FALSE(n.cfg->MergeYaml(certificates)); },
       guarded, true, "",
       [](const Node& n) {
         return Concat(
             {{Line("docker version"), n.HealthRun(), kReload, kStop}, kBridge, {kStart}});
       },
       1, 0, 0},
      {"the service is stopped",
       [](Node& n) {
         n.fake->On(fakes::ArgsAre({"bash", "-c", system::Controller::StatusScript("docker")}),
                    {.Err = Error::New("exit status 3")});
       },
       guarded, true, "",
       [](const Node& n) {
         // There is no reload here because no file changed, and for the same reason the update
         // counter stays at 0. Stop still runs before start, so the bridge is cleaned up with the
         // daemon down.
         return Concat(
             {{Line("docker version"), n.HealthRun(), kStatus, kStop}, kBridge, {kStart}});
       },
       0, 0, 0},
      {"the service is stopped and does not start",
       [](Node& n) {
         n.fake->On(fakes::ArgsAre({"bash", "-c", system::Controller::StatusScript("docker")}),
                    {.Err = Error::New("exit status 3")});
         // The start fails after the stop has run, so the result carries both restarted and an
         // error: the flag tells that a restart was attempted, not that it worked. The failure is
         // not counted as an update error, because this path does not go through the counted
         // update.
         n.fake->On(
             fakes::ArgsAre({"bash", "-c", system::Controller::ActionScript("start", "docker")}),
             {.Err = Error::New("exit status 1")});
       },
       guarded, true, "exit status 1",
       [](const Node& n) {
         return Concat(
             {{Line("docker version"), n.HealthRun(), kStatus, kStop}, kBridge, {kStart}});
       },
       0, 0, 0},
      {"Restart always restarts", [](Node&) {}, [](Controller& c) { return c.Restart(); }, true, "",
       restart_lines, 1, 0, 0},
      {"the reload fails",
       [](Node& n) {
         // A failed reload ends the step before the stop, so the old daemon is left running. The
         // result still says restarted, and the update counts one operation and one error.
         n.fake->On(fakes::ArgsAre({"bash", "-c", system::Controller::DaemonReloadScript()}),
                    {.Err = Error::New("exit status 1")});
       },
       [](Controller& c) { return c.Restart(); }, true, "exit status 1",
       [](const Node&) { return std::vector<std::string>{kReload}; }, 1, 0, 1},
      {"the restart fails",
       [](Node& n) {
         n.fake->On(
             fakes::ArgsAre({"bash", "-c", system::Controller::ActionScript("start", "docker")}),
             {.Err = Error::New("exit status 1")});
       },
       [](Controller& c) { return c.Restart(); }, true, "exit status 1", restart_lines, 1, 0, 1},
      {"the daemon configuration fails",
       [](Node& n) {
         // The directory in the place of the SysV file could not be read as a file, so falling
         // back to that path would give another error. Seeing the bus error alone shows that the
         // SysV path was not tried.
         n.unit->env_error = Error::New("Failed to connect to bus");
         std::filesystem::create_directories(n.dir.path() + "/etc/default/docker");
       },
       [](Controller& c) { return c.Restart(); }, false, "Failed to connect to bus",
       [](const Node&) { return std::vector<std::string>{}; }, 0, 1, 0},
      {"a registry name that leaves the certificate directory",
       [](Node& n) {
         // Joined to the certificate directory this name would lead out of it:
         // /etc/docker/certs.d/../../cron.d/ca.crt is /etc/cron.d/ca.crt. The name is refused
         // after the health check, and the daemon is neither queried nor restarted.
         ASSERT_FALSE(
             n.cfg->MergeYaml("tolvo: {docker_registry: {certificates: [{registry: '../../cron.d', "
                              "certificate: 'x'}]}}"));
       },
       guarded, false, "invalid registry name \"../../cron.d\"",
       [](const Node& n) {
         return std::vector<std::string>{Line("docker version"), n.HealthRun()};
       },
       0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    Controller ctl = node.Make();
    // First pass: the files are written and the daemon restarted once.
    RestartResult sync = ctl.RestartGuarded();
    ASSERT_FALSE(sync.err) << sync.err.Text();
    ASSERT_TRUE(sync.restarted);
    node.fake->ClearCommands();
    const double checks = node.collectors.Ops(metrics::kCheckDockerConfig);
    const double updates = node.collectors.Ops(metrics::kUpdateDockerConfig);
    const uint64_t observed = node.collectors.Observed(metrics::kCheckDockerConfig);

    c.prepare(node);
    RestartResult r = c.act(ctl);
    EXPECT_EQ(r.restarted, c.restarted);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
    }
    EXPECT_EQ(node.Lines(), c.lines(node));
    const auto lines = node.fake->Lines();
    const bool started = std::find(lines.begin(), lines.end(), kStart) != lines.end();
    // The kernel modules are loaded exactly when the start command is issued, whether or not that
    // command then succeeds. The failed reload has neither, the failed start has both.
    EXPECT_EQ(node.LoadedModules(), started);
    EXPECT_EQ(node.collectors.Ops(metrics::kCheckDockerConfig), checks + 1);
    EXPECT_EQ(node.collectors.Observed(metrics::kCheckDockerConfig), observed + 1);
    EXPECT_EQ(node.collectors.Ops(metrics::kUpdateDockerConfig), updates + c.updates);
    // Operations are compared as differences to the first pass, errors as absolute numbers. That
    // works because the first pass is asserted to succeed and so leaves both error counters at 0.
    EXPECT_EQ(node.collectors.Errors(metrics::kCheckDockerConfig), c.check_errors);
    EXPECT_EQ(node.collectors.Errors(metrics::kUpdateDockerConfig), c.update_errors);
  }
}

TEST(DockerController, StorageDriverFailureIsWrappedAndNotCounted) {
  Node node("tolvo: {fixed: {docker_storage: auto}}\n");
  TempDir empty_host;
  system::Platform linux;
  linux.Os = "linux";
  system::SetHostPlatform(linux);
  // An empty directory becomes the process-wide host root, so opening /proc/filesystems below it
  // fails on any machine. Both process-wide settings are reset right after the call, before the
  // expectations, so that later tests do not see them.
  system::SetHost(system::Host{.root = empty_host.path()});
  RestartResult r = node.Make().Restart();
  system::ResetHost();
  system::ResetHostPlatform();
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.err.Text().rfind("Cannot calculate Docker storage driver: open " + empty_host.path() +
                                   "/proc/filesystems",
                               0),
            0u)
      << r.err.Text();
  // This failure is treated unlike one in the configuration files: the operation and its duration
  // are recorded, but no error is counted. The forced restart does not happen either, as the
  // recorded command list stays empty.
  EXPECT_EQ(node.collectors.Errors(metrics::kCheckDockerConfig), 0);
  EXPECT_EQ(node.collectors.Ops(metrics::kCheckDockerConfig), 1);
  EXPECT_EQ(node.collectors.Observed(metrics::kCheckDockerConfig), 1u);
  EXPECT_TRUE(node.fake->Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(node.dir / std::string(kDaemonJSONPath)));
}

TEST(DockerController, HealthCheckMessages) {
  Node node;
  EXPECT_FALSE(node.Make().HealthCheck());
  const auto cmds = node.fake->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].timeout, std::optional<exe::Duration>(std::chrono::seconds(60)));
  EXPECT_EQ(cmds[1].Line(), node.HealthRun());
  EXPECT_EQ(cmds[1].timeout, std::optional<exe::Duration>(std::chrono::seconds(600)));

  Node version;
  version.fake->OnScript("docker version", {.Err = Error::New("exit status 127")});
  EXPECT_EQ(version.Make().HealthCheck().Text(),
            "could not get docker version: command 'docker version' failed: 'exit status 127'");

  Node run;
  // The prefix matches the container run but not the version check, which goes through "bash -c".
  // So the first step passes and the failure comes from the second.
  run.fake->On(fakes::ArgsStartWith({"docker", "--config"}),
               {.Stderr = "no such image", .Err = Error::New("exit status 125")});
  const std::string text = run.Make().HealthCheck().Text();
  EXPECT_EQ(text.rfind("could not run docker container (image '" + run.Image() + "'): '", 0), 0u)
      << text;
  EXPECT_NE(text.find("exit status 125"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("'\nno such image")) << text;
  // The run was tried again after the (empty) registry logins.
  EXPECT_EQ(run.fake->Count(fakes::ArgsStartWith({"docker", "--config"})), 2u);
}

TEST(DockerController, RegistryCertificates) {
  Node node(
      "  docker_registry:\n"
      "    certificates:\n"
      "      - {registry: registry.example.com, certificate: 'PEM-1'}\n"
      "      - {Registry: '10.0.0.5:5000', Certificate: 'PEM-2'}\n"
      "      - {registry: registry.example.com, certificate: 'PEM-3'}\n");
  Controller ctl = node.Make();
  UpdateResult first = ctl.UpdateRegistryCertificates();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(node.dir.Read("/etc/docker/certs.d/registry.example.com/ca.crt"),
            "PEM-3");  // the later entry wins
  EXPECT_EQ(node.dir.Read("/etc/docker/certs.d/10.0.0.5:5000/ca.crt"), "PEM-2");
  EXPECT_EQ(lib::fs::ModeOf(node.dir / "/etc/docker/certs.d/10.0.0.5:5000/ca.crt"), 0644u);
  // The list names registry.example.com twice, with PEM-1 and then PEM-3. Entries must be reduced
  // to one content per file before comparing with the disk; written one after the other, PEM-1
  // would replace PEM-3 on each pass and report a change every time.
  EXPECT_FALSE(ctl.UpdateRegistryCertificates().changed);

  // A registry that is no longer listed keeps its file.
  ASSERT_FALSE(node.cfg->MergeYaml("tolvo: {docker_registry: {certificates: []}}"));
  UpdateResult none = ctl.UpdateRegistryCertificates();
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.changed);
  EXPECT_EQ(node.dir.Read("/etc/docker/certs.d/10.0.0.5:5000/ca.crt"), "PEM-2");

  ASSERT_FALSE(node.cfg->MergeYaml("tolvo: {docker_registry: {certificates: ['not a record']}}"));
  UpdateResult bad = ctl.UpdateRegistryCertificates();
  EXPECT_FALSE(bad.changed);
  EXPECT_EQ(bad.err.Text(),
            "Cannot unmarshal configuration: tolvo.docker_registry.certificates: entry 0: expected "
            "a record, got string");
  EXPECT_EQ(detail::DecodeRegistryCertificates(Value("x")).error().Text(),
            "expected a list of records, got string");
  EXPECT_FALSE(
      detail::DecodeRegistryCertificates(
          Value(lib::value::List{Value(lib::value::Map{{"registry", Value(lib::value::List{})}})}))
          .has_value());
}

TEST(DockerController, RegistryNames) {
  for (const char* good :
       {"registry.example.com", "10.0.0.5:5000", "localhost", "my_registry-1.local:65535"}) {
    EXPECT_FALSE(detail::ValidateRegistryName(good)) << good;
  }
  // The name with a NUL byte is built with an explicit length of 3, since from a plain literal it
  // would end at the NUL and become the valid name "a". The ports 0 and 65536 lie just outside the
  // accepted range, whose upper end 65535 is among the good names.
  for (const std::string& bad : std::vector<std::string>{
           "", "..", "../etc", "a/b", "a..b", ".a", "a.", "host:", "host:0", "host:65536",
           "host:80x", "a b", "[::1]:5000", std::string("a\0b", 3), "a:1:2"}) {
    EXPECT_TRUE(detail::ValidateRegistryName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvo::docker
