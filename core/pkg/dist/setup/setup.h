// Node setup: the agent's setup (packages, container engine, files, services) and the
// seeder's own setup. Both read the setup flags that the command line publishes
// (cmd::GetSetupFlags).
//
// Not part of this build yet: both MustSetup operations end the process as a fatal error
// (status 2) with "setup: ... not built yet".
#pragma once

#include <string>

#include "core/pkg/exe/exe.h"

namespace tolvo::setup {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // The node setup; saves agent_hash as the setup stage digest "tolvo/stage-hash-setup" under
  // "tolvo.fixed.var_lib_dir". Ends the process (status 2) on a fatal failure.
  void MustSetup(const std::string& agent_hash) const;

 private:
  exe::Context ctx_;
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustSetup() const;

 private:
  exe::Context ctx_;
};

// Controllers over a new runner with a 600 s default limit.
Controller NewSetupController();
SeederController NewSeederSetupController();

}  // namespace tolvo::setup
