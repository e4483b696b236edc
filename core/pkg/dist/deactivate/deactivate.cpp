/*
 * Reports on stderr and leaves through _Exit, skipping destructors and atexit handlers, hence the
 * explicit flushes.
 */
#include "core/pkg/dist/deactivate/deactivate.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tolvo::deactivate {

void Controller::MustDeactivate() const {
  std::cerr << "deactivate: MustDeactivate: not built yet\n";
  std::cerr.flush();
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace tolvo::deactivate
