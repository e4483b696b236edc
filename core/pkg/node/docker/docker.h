// The container engine controller: keeps the node's docker daemon configured, healthy and
// running.
//
//   docker::Controller c = docker::NewDockerController();
//   auto [restarted, err] = c.RestartGuarded();  // once per agent pass
//
// RestartGuarded checks that the daemon answers ("docker version") and can run a container,
// then brings the daemon configuration (daemon_config.h) and the registry certificates
// ("/etc/docker/certs.d/<registry>/ca.crt", from "tolvo.docker_registry.certificates") in line
// with the node configuration. The daemon is restarted only when a file changed, when a
// restart is forced (Restart, or a failed health check), or when its service does not run; in
// the first two cases the init system reloads its configuration first. A steady node writes
// nothing and restarts nothing.
//
// Metrics: every configuration check counts one "check_docker_config" operation and observes
// its duration in microseconds, errors included; the reload and restart after a change count
// "update_docker_config".
//
// Registry names become directory names, so each must be a host name with an optional port
// (no "/", "..", NUL or other bytes); a bad one fails the certificate step before anything is
// written. Certificate files of registries no longer listed are left in place.
//
// The controller holds no state; every call recomputes from the configuration and the files.
// Service operations use a fresh service controller over a new 600 s runner each time.
// Errors are returned, never raised; nothing here ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "core/pkg/node/docker/daemon_config.h"
#include "lib/errors/errors.h"

namespace tolvo::docker {

inline constexpr exe::Duration kVersionTimeout = std::chrono::seconds(60);
inline constexpr exe::Duration kContainerTimeout = std::chrono::seconds(600);

struct RestartResult {
  bool restarted = false;
  Error err;
};

// One registry's CA certificate (configuration keys "registry", "certificate").
struct RegistryCertificate {
  std::string Registry;     // host name, optionally ":" and a port
  std::string Certificate;  // PEM certificate or chain
};

class Controller {
 public:
  explicit Controller(exe::Context ctx, Host host = DefaultHost())
      : ctx_(std::move(ctx)), host_(std::move(host)) {}
  // Health check, then the configuration step (forced after a failed check).
  RestartResult RestartGuarded() const;
  // "docker version", then a short container of the scripting image.
  Error HealthCheck() const;
  // Stops the "docker" service.
  Error Stop() const;
  // The configuration step with a forced restart.
  RestartResult Restart() const;

  // The steps, public for tests.
  RestartResult ConfigureRestart(bool force) const;
  Error RestartService() const;
  UpdateResult UpdateRegistryCertificates() const;

 private:
  exe::Context ctx_;
  Host host_;
};

// A controller over a new runner with a 600 s default limit.
Controller NewDockerController();

// No error when the text can be handed to the engine's client as an image reference: not
// empty, not beginning with "-" (the client would take it for an option: "docker pull --help"),
// no blank or control character. The engine judges the rest of the reference itself. Error:
// "invalid image reference %q: ..." naming the rule.
Error CheckImageReference(std::string_view ref);

namespace detail {
// The entries of "tolvo.docker_registry.certificates" (absent: none).
Result<std::vector<RegistryCertificate>> DecodeRegistryCertificates(const Value& list);
// No error when the name is a host name (letters, digits, "-", "_", "." in labels that are not
// empty) optionally followed by ":" and a port of 1 to 65535.
Error ValidateRegistryName(std::string_view name);
}  // namespace detail

}  // namespace tolvo::docker
