// Shared by the files of the secret pass (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "core/pkg/log/log.h"
#include "core/pkg/node/secrets/passes.h"
#include "lib/value/value.h"

namespace tolvo::secrets::detail {

// The module's logger (tag "secrets-controller").
const log::Logger& Logger();
// A list of texts as a value.
lib::value::Value ListValue(const std::vector<std::string>& items);

// What a set of master files says of its cluster CA ("ca.crt" and "ca.key") at this master's
// clock.
enum class CAState { kNone, kGood, kExpired, kNotYetValid, kBroken };
// The state of the installed set's cluster CA at the clock of the seams' keys.
CAState InstalledCA(const FileSet& installed, const PassSeams& seams);
// This node's clocks now, as a mark (the boot id read from the seams' path; none given, "").
ClockMark MarkNow(const PassSeams& seams);

// What the master knows of its installed set: a set was read (it may lack a usable CA), the
// read found nothing installed, or the read failed (a damaged layout, an I/O error). An error is
// never "nothing installed".
using Installed = InstalledSecrets::State;

// What the store's answer rests on. "No package" is known when stores that can hold packages
// gave it for the grace period, and, where every master serves its own store, the stores of a
// majority of the masters gave it (kSettled); it is what the stores say now when they (a
// majority of the masters' own stores) say it at this moment (kNow); else it is only what one
// store said (kUnsettled). A CA that looks expired is kSettled once it has looked so for the
// grace period, else kUnsettled.
enum class Listing { kUnsettled, kNow, kSettled };

// What a master does with the package in force: where it can be used at the cluster's time,
// take it or guard against what time would do with it; where the store holds no usable package,
// recover.
enum class Recovery {
  kRepublishInstalled,  // the installed set again, same cluster CA and keys, under a new name
  kNewClusterCA,        // the cluster CA has expired: a package with a new one, the pass fails
  kFailPackage,         // the package in force cannot be used and nothing usable is installed
  kRefuseNewCA,         // no package, installed files without a usable CA: nothing is made
  kFirstCandidate,      // no package and nothing installed: the first candidate
  kFailInstalled,       // the installed set cannot be read: nothing is decided, the pass fails
  kWaitNoPackage,       // no package, not known yet: the pass waits
  kWaitExpired,         // the CA looks expired, not for the grace period yet: the pass waits
  kClockBehind,         // a CA that is not valid yet at this clock: nothing is made, the pass fails
  kClockUnverified,     // a decision that rests on the clock, which cannot be compared: wait
  kClockJumped,    // an expiry the wall clock reached by jumping: nothing is made, the pass fails
  kWaitReplacer,   // an expired CA that another master replaces first: the pass waits
  kClockHeardOff,  // no first candidate at this clock alone: another master's is heard off it
  // The first candidate where nothing vouches for this clock: its certificates start far enough
  // before it that they are valid once a clock wrong by hours or days is set right.
  kFirstCandidateUnvouched,
  // Of a package in force that can be used at the cluster's time:
  kUseInForce,           // the package, as it is (repaired where it needs it and may be)
  kRepublishAboveAside,  // the package again, as it is, above the packages set aside
  kKeepInstalled,  // one clock alone never moves this master off its installed CA: the pass fails
};

struct RecoveryFacts {
  bool has_package = false;         // the store lists a package in force
  CAState stored = CAState::kNone;  // its CA
  Installed installed = Installed::kNone;  // the installed set as read
  CAState installed_ca = CAState::kNone;   // the CA of a set (kNone otherwise)
  Listing listing = Listing::kUnsettled;   // how far the store's answer goes
  // The package in force passed its check at the cluster's time (no recovery: the facts of it
  // below decide); where it did not, the CA states and the listing decide what is recovered.
  bool in_force_usable = false;
  // What the cluster's time says of this master's clock (the CA states are judged at the
  // cluster's time where it is known).
  ClusterTime::Verdict clock = ClusterTime::Verdict::kAgrees;
  bool clock_disputed = false;  // unknown: the masters' clocks were heard, no majority agrees
  // The wall clock since this master last saw its installed CA valid: it ran, it jumped (wall
  // minus steady moved past the bound), or nothing is known (no mark of this boot).
  ClockWitness witness = ClockWitness::kNone;
  // The cluster's time rests on a clock no master keeps (a shared store's Date): it can speak
  // for a clock that jumped.
  bool independent_clock = false;
  // This master replaces an expired CA first: the lowest ordinal of the masters whose clocks
  // agree (a lone master always). The others wait for its package for the grace period more.
  bool replacer = true;
  bool replacer_waited = false;  // the expiry has held for that longer wait too
  // Another master's clock, heard through what it wrote in the store (its status document), is
  // more than the bound off this one's, and no majority of the masters (this one counted) is
  // heard within the bound of it.
  bool heard_off = false;
  // Of a usable package in force: a package above it is set aside (its CA not valid yet at the
  // cluster's time), and that one carries the CA installed here (this master took it while it
  // was valid: a clock moved since).
  bool aside_above = false;
  bool aside_installed = false;
  // The cluster's time rests on one clock (a store's Date, the time service), not on the
  // masters' clocks.
  bool one_witness = false;
  // The package in force carries another cluster CA than the one installed here (a CA that
  // reads, valid or not at the cluster's time).
  bool other_ca = false;
};
Recovery DecideRecovery(const RecoveryFacts& facts);

}  // namespace tolvo::secrets::detail
