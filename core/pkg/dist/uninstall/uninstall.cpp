/*
 * Both removals end the process at once with status 2, leaving the node unchanged.
 */
#include "core/pkg/dist/uninstall/uninstall.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tolvo::uninstall {
namespace {
// Never returns, so nothing after a MustUninstall call runs, nor do destructors.
[[noreturn]] void NotBuilt(const char* what) {
  std::cerr << what << ": not built yet\n";
  std::cerr.flush();
  std::fflush(stderr);
  std::_Exit(2);
}
}  // namespace

void Controller::MustUninstall() const { NotBuilt("uninstall: MustUninstall"); }
void SeederController::MustUninstall() const { NotBuilt("uninstall: seeder MustUninstall"); }

}  // namespace tolvo::uninstall
