// Shared by the files of the secret pass (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "core/pkg/log/log.h"
#include "lib/value/value.h"

namespace tolvo::secrets::detail {

// The module's logger (tag "secrets-controller").
const log::Logger& Logger();
// A list of texts as a value.
lib::value::Value ListValue(const std::vector<std::string>& items);

// What a set of master files says of its cluster CA ("ca.crt" and "ca.key").
enum class CAState { kNone, kGood, kExpired, kBroken };

// What a master does when the store holds no usable package.
enum class Recovery {
  kRepublishInstalled,  // the installed set again, same cluster CA and keys, under a new name
  kNewClusterCA,        // the cluster CA has expired: a package with a new one, the pass fails
  kFailPackage,         // the package in force cannot be used and nothing usable is installed
  kRefuseNewCA,         // no package, installed files without a usable CA: nothing is made
  kFirstCandidate,      // no package and nothing installed: the first candidate
};
// has_package: the store lists a package in force (that cannot be used); stored: its CA;
// installed: the installed set's CA; installed_files: the installed set is not empty.
Recovery DecideRecovery(bool has_package, CAState stored, CAState installed, bool installed_files);

}  // namespace tolvo::secrets::detail
