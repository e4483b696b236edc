// version: prints the build record.
#include <ostream>

#include "core/cmd/actions.h"
#include "core/pkg/version/version.h"

namespace tolvo::cmd {

Error VersionCmdRun(const Invocation& inv) {
  *inv.out << version::Get().String() << "\n";
  inv.out->flush();
  return {};
}

}  // namespace tolvo::cmd
