/*
 * Supplies the out-of-line bodies of the fallback provider: one error builder shared by the
 * refused operations, and two void methods that can only report through the log.
 */
#include "core/pkg/node/setup/generic.h"

#include "lib/gofmt/gofmt.h"

namespace tolvo::setup {

Error GenericLinuxProvider::Unavailable(const char* operation) const {
  return Error::New(lib::gofmt::Sprintf("%s: no %s package support in this build", operation,
                                        platform_.OsDistroBasedOn));
}

// The server list is only logged, so the caller carries on with the clock setup untouched.
void GenericLinuxProvider::SetupTimeSync(const std::vector<std::string>& ntp_servers) {
  Logger().Warnf(
      "Time synchronisation is not configured (no %s support in this build); NTP servers: %v",
      platform_.OsDistroBasedOn, ntp_servers);
}

void GenericLinuxProvider::UninstallPackages() {
  Logger().Warnf(
      "The container engine's packages are not removed (no %s package support in this build)",
      platform_.OsDistroBasedOn);
}

}  // namespace tolvo::setup
