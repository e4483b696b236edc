// Removal of the agent and of the seeder from a node.
//
// Not part of this build yet: both MustUninstall operations end the process as a fatal error
// (status 2) with "uninstall: ... not built yet".
#pragma once

#include "core/pkg/exe/exe.h"

namespace tolvo::uninstall {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustUninstall() const;

 private:
  exe::Context ctx_;
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustUninstall() const;

 private:
  exe::Context ctx_;
};

}  // namespace tolvo::uninstall
