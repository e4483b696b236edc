// Deactivation: stops the agent's services and, with --remove-data, removes containers and data.
//
// Not part of this build yet: MustDeactivate ends the process as a fatal error (status 2) with
// "deactivate: MustDeactivate: not built yet".
#pragma once

#include "core/pkg/exe/exe.h"

namespace tolvo::deactivate {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustDeactivate() const;

 private:
  exe::Context ctx_;
};

}  // namespace tolvo::deactivate
