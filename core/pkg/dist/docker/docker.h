// The container engine controller: health check, daemon configuration and guarded restarts.
//
// Not part of this build yet: every operation returns "docker controller: not built yet"
// (RestartGuarded and Restart report no restart).
#pragma once

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::docker {

struct RestartResult {
  bool restarted = false;
  Error err;
};

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Health check, then the configuration step (forced after a failed check); see the agent loop.
  RestartResult RestartGuarded() const;
  Error HealthCheck() const;
  // Stops the "docker" service.
  Error Stop() const;
  // The configuration step with a forced restart.
  RestartResult Restart() const;

 private:
  exe::Context ctx_;
};

// A controller over a new runner with a 600 s default limit.
Controller NewDockerController();

}  // namespace tolvo::docker
