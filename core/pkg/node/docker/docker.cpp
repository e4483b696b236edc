/*
 * Applies the node configuration to the docker service and decides whether the daemon has to be
 * restarted for it. The restart entry points all end in ConfigureRestart, which computes the
 * drivers, has DaemonConfigController write the daemon's files, then writes the registry
 * certificates, and restarts when a file changed or the caller forces it. Configuration, files and
 * metrics are reached through the one host_, so a replaced Host redirects them together, while
 * service operations go through a new controller. The validators at the end work on text alone and
 * report the first rule that is broken.
 */
#include "core/pkg/node/docker/docker.h"

#include <cctype>
#include <chrono>

#include "core/pkg/log/log.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/node/system/kernel.h"
#include "core/pkg/node/system/platform.h"
#include "core/pkg/utils/docker.h"
#include "lib/gofmt/gofmt.h"
#include "lib/registry/registry.h"

namespace tolvo::docker {
namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("docker-controller");
  return logger;
}

constexpr std::string_view kService = "docker";
constexpr std::string_view kCertificatesKey = "tolvo.docker_registry.certificates";

// Service operations get a fresh controller over a new runner with the default 600 s limit.
system::Controller Services() { return system::NewServiceController(exe::NewContext()); }

metrics::Metrics& MetricsOf(const Host& host) {
  return host.metrics ? *host.metrics : metrics::Default();
}

// Observes the elapsed time of the configuration check when it goes out of scope.
class LatencyObserver {
 public:
  // The steady clock keeps a change of the system time out of the measured duration.
  explicit LatencyObserver(metrics::Metrics& m) : m_(m), start_(std::chrono::steady_clock::now()) {}
  ~LatencyObserver() {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    // The duration is in seconds and the collector takes microseconds, so 0.25 s is reported as
    // 250000.
    m_.ObserveLatencyMicros(metrics::kCheckDockerConfig, elapsed.count() * 1e6);
  }
  // A copy would report the same check a second time when it is destroyed.
  LatencyObserver(const LatencyObserver&) = delete;
  LatencyObserver& operator=(const LatencyObserver&) = delete;

 private:
  metrics::Metrics& m_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

Controller NewDockerController() { return Controller(exe::NewContext()); }

// Works in two steps: the client must get an answer to "docker version", then a container must
// really run, since a daemon can answer and still fail to start one. The container has no network
// and is removed on exit, so the check leaves none behind.
Error Controller::HealthCheck() const {
  exe::Output version = ctx_.ExecuteWithTimeout(exe::NewBash("docker version"), kVersionTimeout);
  if (version.Err) {
    return Error::New(lib::gofmt::Sprintf(
        "could not get docker version: command 'docker version' failed: '%+v'", version.Err));
  }
  auto cfg = ConfigOf(host_);
  const std::string image = cfg->GetString("tolvo.docker_image.scripting");
  const utils::DockerLoginParams login = cfg->GetDockerLoginParams();
  exe::DockerRun run;
  run.Config = login.ClientConfigPath;
  run.AutoRm = true;
  run.Network = "none";
  run.Image = image;
  run.RunCmd = {"echo", "Hello World!"};
  exe::Output out = utils::DockerRunWithLogin(ctx_, run, login, kContainerTimeout);
  if (out.Err) {
    return Error::New(lib::gofmt::Sprintf("could not run docker container (image '%s'): '%+v'\n%s",
                                          image, out.Err, out.Stderr));
  }
  return {};
}

// A failed health check is logged and turned into a forced restart; its error is not returned.
// After a passed check the daemon is still restarted if its files changed.
RestartResult Controller::RestartGuarded() const {
  if (Error err = HealthCheck()) {
    Logger().Warnf("Docker health check failed: '%+v'", err);
    return ConfigureRestart(true);
  }
  return ConfigureRestart(false);
}

Error Controller::Stop() const { return Services().ServiceStop(kService); }

RestartResult Controller::Restart() const {
  Logger().Debug("Re-configuring and starting default docker service...");
  return ConfigureRestart(true);
}

// The first member of the result turns true once a restart is attempted, even if that attempt
// fails; errors before that point return false and leave the running daemon alone.
RestartResult Controller::ConfigureRestart(bool force) const {
  metrics::Metrics& m = MetricsOf(host_);
  m.CountOperation(metrics::kCheckDockerConfig);
  // Lives until the function returns, so the reported time includes a restart and the early error
  // returns.
  LatencyObserver latency(m);

  const std::string cgroup_driver = system::CalculateCgroupDriver(ctx_);
  auto storage_driver = system::CalculateDockerStorageDriver(ctx_);
  if (!storage_driver)
    return {false, Error::Wrap(storage_driver.error(), "Cannot calculate Docker storage driver")};
  const bool nvidia = system::NvidiaCheckEnableInRuntime(ctx_);

  DaemonConfigController daemon{ctx_, host_};
  UpdateResult configs = daemon.UpdateConfigs(cgroup_driver, *storage_driver, nvidia);
  if (configs.err) {
    m.CountError(metrics::kCheckDockerConfig);
    return {false, configs.err};
  }
  UpdateResult certs = UpdateRegistryCertificates();
  if (certs.err) {
    m.CountError(metrics::kCheckDockerConfig);
    return {false, certs.err};
  }

  // Both sets of files are written by now, so one restart picks up changes to either.
  if (configs.changed || certs.changed || force) {
    m.CountOperation(metrics::kUpdateDockerConfig);
    // The service manager must reread its unit files before the start, or it would launch dockerd
    // with the old drop-in.
    if (Error err = Services().DaemonReload()) {
      m.CountError(metrics::kUpdateDockerConfig);
      return {true, err};
    }
    if (Error err = RestartService()) {
      m.CountError(metrics::kUpdateDockerConfig);
      return {true, err};
    }
    Logger().Info("Default docker service has been started");
    return {true, {}};
  }
  // Nothing changed and no force: a status without error means the service is left as it is,
  // otherwise it is started again with the files already in place.
  if (!Services().ServiceStatus(kService)) return {false, {}};
  Logger().Warn("Docker service is stopped, trying to restart");
  return {true, RestartService()};
}

Error Controller::RestartService() const {
  (void)Services().ServiceStop(kService);
  // Runs between stop and start because the daemon holds the bridge and its network state while it
  // is up; dockerd creates docker0 anew when it starts. The bridge goes down first, since brctl
  // refuses to delete one that is up. Results are ignored: a missing tool or bridge must not
  // prevent the start.
  for (const char* script : {"ifconfig docker0 down || true", "ip link set docker0 down || true",
                             "brctl delbr docker0 || true", "rm -rf /var/lib/docker/network"}) {
    (void)ctx_.Execute(exe::NewBash(script));
  }
  // A module that fails to load is logged and the start is still tried, so the start's own result
  // is what the caller gets.
  if (Error err = system::LoadKernelModules(ctx_))
    Logger().Errorf("Loading kernel modules: %v", err);
  return Services().ServiceStart(kService);
}

// An unset key gives an empty file set and so no change. The whole list is decoded and checked
// before UpdateFiles runs, so one bad entry means no certificate is written.
UpdateResult Controller::UpdateRegistryCertificates() const {
  auto cfg = ConfigOf(host_);
  std::vector<RegistryCertificate> entries;
  if (cfg->IsSet(kCertificatesKey)) {
    auto decoded = detail::DecodeRegistryCertificates(cfg->Get(kCertificatesKey));
    if (!decoded) {
      return {false, Error::Wrap(decoded.error(), "Cannot unmarshal configuration: " +
                                                      std::string(kCertificatesKey))};
    }
    entries = std::move(*decoded);
  }
  FileSet files;
  for (const auto& e : entries) {
    if (Error err = detail::ValidateRegistryName(e.Registry)) {
      return {false,
              Error::Wrap(err, "Cannot use configuration: " + std::string(kCertificatesKey))};
    }
    // Docker looks up the CA by registry name, port included: "registry:5000" gives
    // "/etc/docker/certs.d/registry:5000/ca.crt". If a registry is listed twice, the later entry
    // wins.
    files[lib::gofmt::Sprintf("/etc/docker/certs.d/%s/ca.crt", e.Registry)] = e.Certificate;
  }
  return DaemonConfigController{ctx_, host_}.UpdateFiles(files);
}

namespace detail {

// Null counts as an empty list. Errors carry the zero-based position, so a fault in the second
// record reads "entry 1".
Result<std::vector<RegistryCertificate>> DecodeRegistryCertificates(const Value& list) {
  std::vector<RegistryCertificate> out;
  if (list.IsNull()) return out;
  if (!list.IsList())
    return Fail(Error::New("expected a list of records, got " + std::string(list.TypeName())));
  for (size_t i = 0; i < list.AsList().size(); ++i) {
    const Value& entry = list.AsList()[i];
    const std::string where = "entry " + std::to_string(i);
    if (!entry.IsMap())
      return Fail(Error::New(where + ": expected a record, got " + std::string(entry.TypeName())));
    RegistryCertificate c;
    for (const auto& [field, dst] :
         {std::pair{"registry", &c.Registry}, std::pair{"certificate", &c.Certificate}}) {
      auto text = lib::registry::DecodeString(lib::registry::Field(entry, field), field);
      if (!text) return Fail(Error::WrapNoStack(text.error(), where));
      *dst = std::move(*text);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The name becomes a directory in a path, so it must stay a single component: '/' is not an
// allowed character, and "." or ".." fail because they split into empty labels.
Error ValidateRegistryName(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return Error::New(lib::gofmt::Sprintf("invalid registry name %q: %s", name, why));
  };
  std::string_view host = name;
  // Splitting at the last colon leaves earlier ones in the host, where the character check refuses
  // them: "a:b:5000" fails on "a:b".
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    host = name.substr(0, colon);
    std::string_view port = name.substr(colon + 1);
    // At most five digits get past this test, so std::stoi below can neither throw nor overflow;
    // 99999 is the largest value it sees.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return bad("the port must be a number");
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad("the port must be from 1 to 65535");
  }
  if (host.empty()) return bad("the host name is empty");
  if (host.size() > 253) return bad("the host name is too long");
  size_t start = 0;
  // The bound includes host.size() so that a trailing dot is caught: for "a." the second round
  // starts at 2, finds an empty label and fails.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return bad("a host name label is empty");
    if (label.size() > 63) return bad("a host name label is too long");
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
    // 0x7f would be as signed char.
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_')
        return bad("only letters, digits, '-', '_' and '.' may form a host name");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

}  // namespace detail
// A leading '-' is refused because a command line would take the reference for an option.
Error CheckImageReference(std::string_view ref) {
  const char* rule = nullptr;
  if (ref.empty()) {
    rule = "it is empty";
  } else if (ref.front() == '-') {
    rule = "it begins with \"-\"";
  } else {
    for (char c : ref) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
      // control characters; with it, 0xC3 is 195 and passes.
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) {
        rule = "it holds a blank or control character";
        break;
      }
    }
  }
  if (rule == nullptr) return {};
  return Error::New(lib::gofmt::Sprintf("invalid image reference %q: %s", std::string(ref), rule));
}

}  // namespace tolvo::docker
