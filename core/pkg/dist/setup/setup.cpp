/*
 * Both setups end the process through one helper, which names the operation on stderr and exits
 * with status 2.
 */
#include "core/pkg/dist/setup/setup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tolvo::setup {
namespace {
// _Exit runs no destructors or atexit handlers, so the message is flushed by hand first.
[[noreturn]] void NotBuilt(const char* what) {
  std::cerr << what << ": not built yet\n";
  std::cerr.flush();
  std::fflush(stderr);
  std::_Exit(2);
}
}  // namespace

Controller NewSetupController() { return Controller(exe::NewContext()); }
SeederController NewSeederSetupController() { return SeederController(exe::NewContext()); }

void Controller::MustSetup(const std::string&) const { NotBuilt("setup: MustSetup"); }
void SeederController::MustSetup() const { NotBuilt("setup: seeder MustSetup"); }

}  // namespace tolvo::setup
