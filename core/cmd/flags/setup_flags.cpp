#include "core/cmd/flags/setup_flags.h"

#include <utility>

namespace tolvo::cmd {
namespace {
SetupFlags& Global() {
  static SetupFlags flags;
  return flags;
}
}  // namespace

const SetupFlags& GetSetupFlags() { return Global(); }
void SetSetupFlags(SetupFlags flags) { Global() = std::move(flags); }

}  // namespace tolvo::cmd
