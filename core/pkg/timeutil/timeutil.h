// Time-synchronisation configuration: the server block of chrony's configuration file and the
// NTP keys of systemd-timesyncd's, with the servers chosen from the configured list, the
// distribution and the cloud platform.
//
// Cloud checks: this module sits below the cloud-provider modules, which register their checks
// here at start-up (SetCloudChecks). Until they do, every check answers false.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::timeutil {

struct CloudChecks {
  std::function<bool()> IsAWSCloud;
  std::function<bool()> IsAzureCloud;
  std::function<bool()> IsGoogleCloud;
};

// Installs the process-wide checks (a missing function answers false).
void SetCloudChecks(CloudChecks checks);
bool IsAWSCloud();
bool IsAzureCloud();
bool IsGoogleCloud();

// Paths and checks used by one call; the defaults are the real files and the registered
// checks. Tests pass their own.
struct Env {
  std::string chronyConfPath = "/etc/chrony.conf";
  std::string timesyncdConfPath = "/etc/systemd/timesyncd.conf";
  const CloudChecks* checks = nullptr;  // null: the registered ones
};

extern const char* const
    kChronyBeginMarker;  // "# The following time servers was added by tolvo automatically."
extern const char* const kChronyEndMarker;  // "# End of time servers list. Added by Tolvo"
extern const char* const kAWSTimeServer;    // the Amazon Time Sync Service address
extern const char* const kGCETimeServer;    // the metadata server, which serves time too

struct NTPServers {
  std::vector<std::string> optimal;
  std::vector<std::string> fallback;
};

std::vector<std::string> distroPoolServers(const std::string& distro);
NTPServers determineNTPServers(const std::string& distro, const Env& env = {});

// Writes the chrony configuration.
Error SetupChrony(const std::string& distro, const std::vector<std::string>& servers,
                  const Env& env = {});
// Updates the systemd-timesyncd configuration.
Error SetupTimesyncd(const std::string& distro, const std::vector<std::string>& servers,
                     const Env& env = {});

Error makeChronyConf(const std::vector<std::string>& prefer, const std::vector<std::string>& normal,
                     const Env& env = {});

// Rewrites an INI text: in the section (created at the end when missing) sets each key
// (changed in place, or added at the end of the section), keeping comments, other sections,
// keys and their order; key lines are written "name = value" with names padded to the
// longest of their section.
std::string SetINIKeys(const std::string& text, const std::string& section,
                       const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace tolvo::timeutil
