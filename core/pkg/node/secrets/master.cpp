// The master pass: discovery records, the election of the master package, what is published
// for workers and clients, and the runtime configuration from the other masters' records.
#include <fnmatch.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include <re2/re2.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/util/util.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/node/secrets/passes.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/registry/registry.h"
#include "lib/url/url.h"
#include "lib/yaml/yaml.h"

namespace tolvo::secrets {

using detail::CAState;
using detail::Installed;
using detail::InstalledCA;
using detail::Listing;
using detail::ListValue;
using detail::Logger;
using detail::Recovery;

using lib::gofmt::Errorf;
using lib::gofmt::Sprintf;
using lib::value::Value;

namespace {

std::string RecordName(int64_t ordinal) {
  return "discovery-master-" + std::to_string(ordinal) + ".yaml";
}

// Adds the own record to each area whose stored copy differs.
void ShareOwnAutodiscoveryData(const config::Config& cfg, const FileSet* downloaded[3],
                               FileSet* uploads[3]) {
  const std::string name = RecordName(cfg.GetInt("node_ordinal"));
  const std::string text = MarshalMasterAutodiscoveryData(MasterAutodiscoveryDataFromConfig(cfg));
  for (int i = 0; i < 3; ++i) {
    if (EntryOf(*downloaded[i], name) != text) (*uploads[i])[name] = text;
  }
}

struct PackageCheck {
  std::string in_force;
  bool retry = false;
  Error err;
};

CAState CAOfPair(const gencert::KeyPairRef& ca, const PassSeams& seams) {
  if (!ca || ca->cert.empty() || ca->priv.empty()) return CAState::kNone;
  gencert::ClusterCertificates set(seams.keys);
  set.pairs["ca"] = ca;
  if (!set.CheckCAs()) return CAState::kGood;
  auto cert = gencert::GetX509Certificate(ca);
  const auto now = (seams.keys.clock ? *seams.keys.clock : lib::clock::DefaultClock()).Now();
  if (cert && *cert) {
    if (cert->NotAfter() < now) return CAState::kExpired;
    if (std::chrono::floor<std::chrono::seconds>(now) < cert->NotBefore())
      return CAState::kNotYetValid;
  }
  return CAState::kBroken;
}

CAState PackageCA(const std::string& bytes, const PassSeams& seams) {
  auto unpacked = gencert::ExtractMasterSecretsTgzArchive(bytes);
  if (!unpacked) return CAState::kBroken;
  const auto it = unpacked->set.pairs.find("ca");
  if (it == unpacked->set.pairs.end()) return CAState::kBroken;
  const CAState st = CAOfPair(it->second, seams);
  return st == CAState::kNone ? CAState::kBroken : st;
}

// The cluster CA's certificate of a package ("" where it has none that reads).
std::string PackageCACert(const std::string& bytes) {
  auto unpacked = gencert::ExtractMasterSecretsTgzArchive(bytes);
  if (!unpacked) return "";
  const auto ca = unpacked->set.pairs.find("ca");
  return ca != unpacked->set.pairs.end() && ca->second ? ca->second->cert : std::string();
}

// Where the cluster CA's CN ("ca.<cluster>@<seconds>") names another cluster than
// "cluster.name", what the condition's message says of it; "" otherwise.
std::string ClusterNameNote(const config::Config& cfg, const std::string& ca_pem) {
  auto cert = gencert::ParseCertificatePEM(ca_pem);
  if (!cert) return "";
  const std::string cn = cert->CommonName();
  const std::string want = cfg.GetString("cluster.name");
  if (cn.starts_with("ca." + want + "@")) return "";
  const size_t at = cn.rfind('@');
  const std::string theirs =
      cn.starts_with("ca.") && at != std::string::npos && at >= 3 ? cn.substr(3, at - 3) : cn;
  return Sprintf(
      "the cluster CA in force names the cluster %q, not cluster.name %q of this "
      "master: workers whose cluster.name is %q refuse its packages",
      theirs, want, want);
}

// " (valid from 2026-12-17T10:00:00Z)" for a certificate that reads, "" otherwise.
std::string CAStartText(const std::string& pem) {
  auto cert = gencert::ParseCertificatePEM(pem);
  if (!cert) return "";
  const std::time_t secs = cert->NotBefore().time_since_epoch().count();
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, " (valid from %Y-%m-%dT%H:%M:%SZ)", &tm);
  return buf;
}

// "sha256:" and the lowercase hexadecimal SHA-256 of the certificate's DER (of the text when it
// is no certificate).
std::string CAFingerprint(const std::string& pem) {
  BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  ::BIO_free(bio);
  unsigned char* der = nullptr;
  const int n = cert ? ::i2d_X509(cert, &der) : -1;
  ::X509_free(cert);
  if (n <= 0) return "sha256:" + lib::digest::Sha256Hex(pem) + " (no certificate)";
  std::string out =
      "sha256:" + lib::digest::Sha256Hex(std::string_view(reinterpret_cast<const char*>(der), n));
  ::OPENSSL_free(der);
  return out;
}

// A name for a package that replaces `current`, sorting above it: the current time's when that
// is later; otherwise (a repair in the same second, or a clock behind the package in force) the
// name of the package in force with a repair number (RepairedPackageName). A clock behind is
// said once while it lasts.
std::string RepairName(const std::string& current, ElectionState& state, const PassSeams& seams) {
  const std::string name = MasterSecretPackageName(seams.Clock().Now());
  if (name > current) {
    state.clock_log.Clear(Logger());
    return name;
  }
  if (name < current) {
    state.clock_log.Report(
        Logger(), log::kInfo,
        Sprintf("Master package %v is named after a later time than this master's clock shows; "
                "its repair is named after it so that it sorts above it",
                current));
  }
  return RepairedPackageName(current);
}

// A new package with a new cluster CA under the name, or the generation's error.
Error PublishNewCA(const config::Config& cfg, const std::string& name, FileSet& upload_master,
                   const PassSeams& seams) {
  auto fresh = gencert::GetMasterSecretsTgzArchive(PrepareMasterSecretParams(cfg), seams.keys);
  if (!fresh) {
    Error e = Error::New("Master secrets tgz archive generation failed: " + fresh.error().Text());
    Logger().Errorf("Master package generation failed: %v", e);
    return e;
  }
  upload_master[name] = std::move(*fresh);
  return {};
}

// The installed set packed again as a master package (the files as they are, so that node.tgz
// and every key keep their bytes), re-examined against this master's configuration.
Result<std::string> RepackInstalled(const config::Config& cfg, const FileSet& installed,
                                    const PassSeams& seams) {
  std::map<std::string, std::string> entries;
  for (const auto& [name, content] : installed) entries["./" + name] = content;
  auto packed = gencert::MakeTgzArchive(entries, 0600);
  if (!packed) return Fail(packed.error());
  auto checked =
      gencert::ValidateMasterSecretsTgzArchive(*packed, PrepareMasterSecretParams(cfg), seams.keys);
  if (!checked) return Fail(StableTimeError(checked.error()));
  return checked->has_value() ? std::move(**checked) : std::move(*packed);
}

// Whether an observation has held for the grace period (steady clock): its start is kept while
// it holds and forgotten when it does not.
bool HeldFor(std::optional<lib::clock::SteadyTime>& since, bool holds, lib::clock::SteadyTime now,
             lib::clock::Duration grace) {
  if (!holds) {
    since.reset();
    return false;
  }
  if (!since) since = now;
  return now - *since >= grace;
}

// What the store's "no package" rests on (see the header comment). Forgets what it counted
// when a package is listed.
Listing NoPackageListing(const config::Config& cfg, const MasterDownloads& down,
                         ElectionState& state, const PassSeams& seams) {
  const int64_t masters = cfg.GetInt("master_number");
  if (masters <= 1) return Listing::kSettled;
  const auto now = seams.Clock().SteadyNow();
  const auto grace = NewCAGrace(cfg);
  bool held = HeldFor(state.no_package_since, true, now, grace);
  bool said = true;
  if (down.masters) {
    const std::vector<StoreAnswer> answers = down.masters();
    state.store_no_package_since.resize(answers.size());
    int64_t saying = 0, holding = 0;
    state.unanswered.clear();
    for (size_t i = 0; i < answers.size(); ++i) {
      if (answers[i] == StoreAnswer::kNoAnswer) {
        state.unanswered += (state.unanswered.empty() ? "" : ", ") + std::to_string(i);
      }
      if (answers[i] == StoreAnswer::kPackage) {
        state.no_package_since.reset();
        held = false;
      }
      if (answers[i] == StoreAnswer::kNoPackage) ++saying;
      if (HeldFor(state.store_no_package_since[i], answers[i] == StoreAnswer::kNoPackage, now,
                  grace))
        ++holding;
    }
    said = 2 * saying > masters && state.no_package_since.has_value();
    held = held && 2 * holding > masters;
  }
  if (said && held) return Listing::kSettled;
  return said ? Listing::kNow : Listing::kUnsettled;
}

// How long a clock heard through a status document counts after the version that showed it
// was read: a master that stopped writing is not heard for ever.
constexpr std::chrono::minutes kHeardClockFor{10};
// A first candidate is dated for the clocks heard behind this one by at most this much: a
// clock further behind is one to correct, and dating for it would cut the CA's life short.
constexpr std::chrono::hours kMaxHeardBackdate{24 * 366};
// Where nothing vouches for this clock (the cluster's time is unknown: no store's Date, no
// majority of the masters, a time service not synchronised or not known), a first candidate
// starts at least this much before it: a clock that runs ahead by a time zone (up to 14 h, a
// real-time clock kept in local time), a day or a few days (a date typed wrong) finds the
// CA and its certificates valid once it is set right. Ten years of life lose a week (0.2%).
constexpr std::chrono::hours kUnvouchedBackdate{24 * 7};

// The other masters' clocks as their agents' status documents in the master area show them:
// each master writes its own every round, its heartbeat at its own clock, and this master
// reads it at its clock. Only a version seen to change since the last read counts (one found
// at the first read may be of any age): its heartbeat is then at most the time between two
// reads old, so the offset measured is the writer's clock or behind it by that much, on the
// safe side for dating. Where every master serves its own store, the stores' replies say more
// (secrets.cpp) and the sync adds its delay: only a shared store's documents are read.
void HearClocks(const config::Config& cfg, const MasterDownloads& down, const FileSet& master_set,
                ElectionState& state, const PassSeams& seams) {
  if (down.masters) return;
  static const re2::RE2 status_name(R"((?:^|/)status-master-agent-(0|[1-9]\d{0,8})\.yaml$)");
  const int64_t own = cfg.GetInt("node_ordinal");
  const int64_t masters = cfg.GetInt("master_number");
  const auto wall = seams.Clock().Now();
  const auto steady = seams.Clock().SteadyNow();
  for (const auto& [name, content] : master_set) {
    int64_t m = -1;
    if (!re2::RE2::PartialMatch(name, status_name, &m) || m == own || m >= masters) continue;
    const auto known = state.heard.find(m);
    if (known == state.heard.end()) {
      state.heard[m] = {content, std::nullopt, steady};
      continue;
    }
    if (known->second.version == content) continue;
    known->second.version = content;
    auto status = communication::ParseNodeStatus(content);
    if (!status || !status->LastHeartbeatTime) continue;
    // A time no clock of this era shows reads as no reading, never as an overflow.
    int64_t ns = 0;
    if (__builtin_sub_overflow(status->LastHeartbeatTime->time_since_epoch().count(),
                               wall.time_since_epoch().count(), &ns) ||
        ns == std::numeric_limits<int64_t>::min()) {
      known->second.offset.reset();
      continue;
    }
    known->second.offset = lib::clock::Duration(ns);
    known->second.at = steady;
  }
}

// The clocks heard (HearClocks) that still count.
std::vector<ClockReading> HeardClocks(const ElectionState& state, const PassSeams& seams) {
  std::vector<ClockReading> out;
  const auto steady = seams.Clock().SteadyNow();
  for (const auto& [m, h] : state.heard) {
    if (h.offset && steady - h.at < kHeardClockFor)
      out.push_back({m, "the status document of master " + std::to_string(m), *h.offset});
  }
  return out;
}

Error Waiting(std::string text) {
  return conditions::WithReason(Error::New(std::move(text)), kWaitingForClusterCA);
}

// The store holds no usable package (none at all, or `current` cannot be read or its CA fails,
// `why`): what DecideRecovery chose, done. `none` is what a "no package" rests on.
PackageCheck RecoverPackage(const config::Config& cfg, const std::string& current,
                            const std::string& current_bytes, const Error& why,
                            const InstalledSecrets& installed, Listing none, FileSet& upload_master,
                            ElectionState& state, const PassSeams& seams, const ClusterTime& ct,
                            bool set_aside = false) {
  const CAState stored = current.empty() ? CAState::kNone : PackageCA(current_bytes, seams);
  const CAState mine =
      installed.state == Installed::kSet ? InstalledCA(installed.files, seams) : CAState::kNone;
  const bool expired = stored == CAState::kExpired || mine == CAState::kExpired;
  const bool expiry_held =
      HeldFor(state.expired_since, expired, seams.Clock().SteadyNow(), NewCAGrace(cfg));
  detail::RecoveryFacts facts;
  facts.has_package = !current.empty();
  facts.stored = stored;
  facts.installed = installed.state;
  facts.installed_ca = mine;
  // Where no package is listed, an expired CA is replaced only once "no package" is known too:
  // a store not in step may lack the cluster's newer package.
  const bool expiry_known = expiry_held && (!current.empty() || none == Listing::kSettled);
  facts.listing = expired ? (expiry_known ? Listing::kSettled : Listing::kUnsettled) : none;
  facts.clock = ct.verdict;
  facts.clock_disputed = ct.disputed;
  const lib::clock::Duration bound = MaxClockSkew(cfg);
  const ClockMark now_mark = detail::MarkNow(seams);
  facts.witness = WitnessClock(installed.seen, now_mark, bound);
  facts.independent_clock =
      ct.verdict == ClusterTime::Verdict::kAgrees && ct.source == ClusterTime::Source::kSharedStore;
  const int64_t own = cfg.GetInt("node_ordinal");
  facts.replacer =
      cfg.GetInt("master_number") <= 1 ||
      (ct.source == ClusterTime::Source::kMasters && !ct.agreeing.empty() ? ct.agreeing.front()
                                                                          : int64_t{0}) == own;
  facts.replacer_waited = state.expired_since.has_value() &&
                          seams.Clock().SteadyNow() - *state.expired_since >= 2 * NewCAGrace(cfg);
  // The clocks heard through the other masters' records: the first candidate is dated so that
  // the earliest of them (within kMaxHeardBackdate) can use it, and where the cluster's time is
  // unknown, one that is off this clock with no majority within the bound of it means this
  // clock alone would choose the dates.
  lib::clock::Duration earliest = lib::clock::Duration::zero();
  int64_t within = 1;
  std::string heard_off;
  for (const ClockReading& r : HeardClocks(state, seams)) {
    if (r.offset >= -bound && r.offset <= bound) {
      ++within;
    } else {
      heard_off += Sprintf("%v%v (this clock %v it)", heard_off.empty() ? "" : ", ", r.source,
                           OffsetText(-r.offset));
    }
    if (r.offset < earliest && r.offset >= -lib::clock::Duration(kMaxHeardBackdate))
      earliest = r.offset;
  }
  facts.heard_off = !heard_off.empty() && 2 * within <= cfg.GetInt("master_number");
  const auto fail = [&](log::Level level, Error e) {
    state.package_log.Report(Logger(), level, e.Text());
    return PackageCheck{current, false, std::move(e)};
  };
  // A package set aside is passed over, not repaired: what replaces it is named after now.
  const auto name = [&] {
    return current.empty() || set_aside ? MasterSecretPackageName(seams.Clock().Now())
                                        : RepairName(current, state, seams);
  };
  const std::string grace =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(NewCAGrace(cfg)).count()) +
      "s";
  // Why a majority may not be heard: the masters whose stores could not be asked.
  const std::string unheard =
      state.unanswered.empty()
          ? std::string()
          : "; no answer from the own store of master " + state.unanswered +
                " (reached through an endpoint with its ordinal, or the address of its discovery "
                "record)";
  switch (detail::DecideRecovery(facts)) {
    case Recovery::kRepublishInstalled: {
      auto repacked = RepackInstalled(cfg, installed.files, seams);
      if (!repacked) {
        return fail(log::kError, Errorf("The installed secrets cannot be published again: %v",
                                        repacked.error()));
      }
      const std::string as = name();
      if (current.empty()) {
        Logger().Warnf(
            "The secret store holds no master package; the installed secrets are published "
            "again as %v (same cluster CA and keys)",
            as);
      } else {
        Logger().Warnf(
            "Master package %v cannot be used (%v); the installed secrets are published again as "
            "%v (same cluster CA and keys)",
            current, why, as);
      }
      upload_master[as] = std::move(*repacked);
      return {current, true, {}};
    }
    case Recovery::kNewClusterCA: {
      const std::string as = name();
      Error notice = Errorf(
          "The cluster CA has expired and validates nothing any longer; a new master package "
          "with a NEW CLUSTER CA is published as %v: every node needs the new package (workers "
          "get it from data/node/node.tgz)",
          as);
      Logger().Errorf("%v", notice);
      if (Error e = PublishNewCA(cfg, as, upload_master, seams)) return {current, false, e};
      state.expired_since.reset();
      // The pass fails with the notice, so that the status documents say it; the next pass
      // adopts the new package.
      return {current, false, notice};
    }
    case Recovery::kClockJumped: {
      const std::string what = stored == CAState::kExpired
                                   ? "The cluster CA of " + current
                                   : std::string("The installed cluster CA");
      return fail(
          log::kWarn,
          conditions::WithReason(
              Errorf(
                  "%v looks expired at this master's clock, which jumped %v the time its "
                  "steady clock vouches for since it last saw the CA valid; no new cluster CA "
                  "is made from here, whatever the other clocks say, until a clock no master "
                  "keeps (a shared store's) agrees or %v is removed by hand",
                  what, OffsetText(ClockJump(installed.seen, now_mark)),
                  cfg.GetString("tolvo.fixed.safe_config_dir") + "/" + std::string(kClockMarkFile)),
              kClockSkew));
    }
    case Recovery::kWaitReplacer: {
      const std::string first =
          ct.agreeing.empty() ? std::string("0") : std::to_string(ct.agreeing.front());
      return fail(log::kWarn,
                  Waiting(Sprintf("Waiting for master %v to replace the expired cluster CA (the "
                                  "lowest ordinal of the masters whose clocks agree); this master "
                                  "makes a new one only when no package of it came for %v more",
                                  first, grace)));
    }
    case Recovery::kFailPackage:
      return fail(log::kError,
                  Errorf("Master package %v cannot be used and no usable cluster CA is installed "
                         "here to publish again: %v",
                         current, why));
    case Recovery::kRefuseNewCA:
      return fail(log::kError,
                  Error::New("The secret store holds no master package and the installed "
                             "secrets hold no usable cluster CA; no new cluster CA is made while "
                             "secrets are installed"));
    case Recovery::kFailInstalled:
      return fail(log::kError, Errorf("The installed cluster secrets cannot be read, so nothing "
                                      "is decided on the master package: %v",
                                      installed.err));
    case Recovery::kWaitNoPackage:
      if (installed.state == Installed::kSet) {
        return fail(log::kInfo,
                    Waiting(Sprintf("Waiting for the cluster CA: the secret store holds no master "
                                    "package; the installed secrets are published again once "
                                    "stores that can hold packages have answered so for %v "
                                    "(where every master serves its own store, the stores of a "
                                    "majority of the masters), so that a newer package of the "
                                    "cluster is never replaced by them%v",
                                    grace, unheard)));
      }
      return fail(log::kInfo,
                  Waiting(Sprintf("Waiting for the cluster CA: the secret store holds no master "
                                  "package and nothing is installed here; a first candidate is "
                                  "made once stores that can hold packages have answered so for "
                                  "%v (where every master serves its own store, the stores of a "
                                  "majority of the masters), so that a master that holds the CA "
                                  "publishes it again first%v",
                                  grace, unheard)));
    case Recovery::kWaitExpired:
      return fail(
          log::kWarn,
          Waiting(Sprintf("Waiting before replacing the cluster CA: it looks expired at "
                          "this master's clock; a new cluster CA is made once it has "
                          "looked so for %v (a clock that jumped ahead comes back first)%v",
                          grace,
                          current.empty() ? std::string(", and the stores have answered \"no "
                                                        "package\" as long (where every master "
                                                        "serves its own store, the stores of a "
                                                        "majority of the masters)")
                                          : std::string())));
    case Recovery::kClockBehind: {
      // A good CA whose time has not come: no word of repair, the clock is what to correct.
      const bool of_package = stored == CAState::kNotYetValid;
      const std::string which = of_package ? "of " + current : std::string("installed here");
      const std::string from = CAStartText(of_package ? PackageCACert(current_bytes)
                                                      : EntryOf(installed.files, "ca.crt"));
      if (ct.Known()) {
        return fail(log::kError,
                    Errorf("The cluster CA %v is not valid yet at the cluster's time (measured "
                           "against %v)%v; nothing is published over it: correct the clock that "
                           "made it",
                           which, ct.against, from));
      }
      // Which clock is wrong is not known: this one, or the one that made the CA.
      return fail(log::kWarn,
                  conditions::WithReason(
                      Errorf("The cluster CA %v is not valid yet at this master's clock, which "
                             "could not be compared with the cluster's time (%v)%v; nothing is "
                             "published over it: correct this master's clock, or the one that "
                             "made the CA",
                             which, ct.against, from),
                      kClockUnverified));
    }
    case Recovery::kClockUnverified:
      if (!facts.has_package && installed.state != Installed::kSet) {
        return fail(log::kWarn,
                    conditions::WithReason(
                        Errorf("The secret store holds no master package and nothing is "
                               "installed here; no first candidate is made while this master's "
                               "clock cannot be compared with the cluster's time (%v)",
                               ct.against),
                        kClockUnverified));
      }
      {
        const std::string what =
            current.empty() || stored == CAState::kNone
                ? std::string("The installed cluster CA looks expired")
            : stored == CAState::kNotYetValid
                ? "The cluster CA of " + current + CAStartText(PackageCACert(current_bytes)) +
                      " is not valid yet"
            : stored == CAState::kExpired
                ? "The cluster CA of " + current + " looks expired"
                : "Master package " + current + " cannot be used (" + why.Text() + ")";
        if (ct.Skewed()) {
          return fail(log::kWarn,
                      conditions::WithReason(
                          Errorf("%v at the cluster's time; this master's clock is off the "
                                 "cluster's time (measured against %v), so nothing is replaced "
                                 "from here: the masters whose clocks agree replace it",
                                 what, ct.against),
                          kClockSkew));
        }
        return fail(log::kWarn,
                    conditions::WithReason(
                        Errorf("%v at this master's clock, which could not be compared with the "
                               "cluster's time (%v); nothing is replaced until it can be",
                               what, ct.against),
                        kClockUnverified));
      }
    case Recovery::kClockHeardOff:
      return fail(
          log::kWarn,
          conditions::WithReason(
              Errorf("The secret store holds no master package and nothing is installed "
                     "here; no first candidate is made at this master's clock alone: the "
                     "cluster's time is unknown (%v), and other masters' clocks heard through "
                     "their records are off this one by more than %v (%v): %v, with no "
                     "majority of the %v masters within it; a master whose clock a majority "
                     "shares makes the candidate, or this one once the clocks agree",
                     ct.against, kMaxClockSkewKey, LengthText(static_cast<uint64_t>(bound.count())),
                     heard_off, cfg.GetInt("master_number")),
              kClockUnverified));
    case Recovery::kFirstCandidate: break;
    case Recovery::kFirstCandidateUnvouched:
      earliest = std::min(earliest, -lib::clock::Duration(kUnvouchedBackdate));
      break;
    case Recovery::kUseInForce:
    case Recovery::kRepublishAboveAside:
    case Recovery::kKeepInstalled:
      // Decisions on a usable package in force: never reached with facts of recovery.
      return fail(log::kError, Error::New("internal error: no recovery decided"));
  }
  // The candidate's certificates start before the earliest clock heard (the reading is at or
  // behind that clock's time) and before this one by the bound more than every certificate's
  // own back-dating: a clock up to the bound behind this one can use it, whichever is right.
  // Where nothing vouches for this clock, it may be the one that is wrong: they start at least
  // kUnvouchedBackdate before it (kFirstCandidateUnvouched).
  const ShiftedClock dated(seams.keys.clock ? *seams.keys.clock : seams.Clock(), earliest - bound);
  PassSeams at_dated = seams;
  at_dated.keys.clock = &dated;
  Logger().Info("Generating a new master package candidate...");
  if (Error e = PublishNewCA(cfg, name(), upload_master, at_dated)) return {"", false, e};
  return {"", true, {}};
}

// The package in force at the cluster's time: the greatest name, passing over (once said, with
// a warning) the packages whose CA is not valid yet at the cluster's time, where that time is
// known: made while a clock was wrong, they give way to the newest package whose CA is valid.
// `aside` is the greatest package passed over when every package was.
std::string PackageInForce(const FileSet& master_set, const ClusterTime& ct, ElectionState& state,
                           const PassSeams& judged, std::string& aside) {
  std::vector<std::string> names;
  for (const auto& [name, content] : master_set) {
    if (::fnmatch("master-*.tgz", name.c_str(), FNM_PATHNAME) == 0) names.push_back(name);
  }
  std::sort(names.rbegin(), names.rend());
  if (!ct.Known()) return names.empty() ? std::string() : names.front();
  for (const auto& name : names) {
    if (PackageCA(master_set.at(name), judged) != CAState::kNotYetValid) return name;
    if (aside.empty()) aside = name;
    if (state.set_aside.insert(name).second) {
      Logger().Warnf(
          "Master package %v is set aside: its cluster CA is not valid yet at the cluster's time "
          "(measured against %v), so it was made while a clock was wrong; the newest package "
          "whose cluster CA is valid is used instead",
          name, ct.against);
    }
  }
  return "";
}

// Making a candidate takes a while (its keys): another master that found the store as empty
// (or the cluster CA as expired) may have published its own meanwhile. The stores are asked
// again before this one goes up, so that the masters do not install one candidate each and then
// move to the greatest. `listed` is the package in force the candidate replaces ("" where there
// was none). The candidates not published are taken out of the uploads; the reason is returned
// ("" where they go up).
std::string DropOvertakenCandidate(const config::Config& cfg, const MasterDownloads& down,
                                   const FileSet& before, FileSet& upload_master,
                                   const std::string& listed) {
  std::vector<std::string> made;
  for (const auto& [name, content] : upload_master) {
    if (!before.contains(name) && ::fnmatch("master-*.tgz", name.c_str(), FNM_PATHNAME) == 0)
      made.push_back(name);
  }
  const int64_t masters = cfg.GetInt("master_number");
  if (made.empty() || masters <= 1) return "";
  // Published only on the same word as it was made on: a store that no longer answers may hold
  // the other master's package.
  std::string why;
  if (!listed.empty()) {
    // A replacement: the store lists the same package in force as when it was decided.
    if (auto again = down.master(MasterSecretFileFilter)) {
      if (FindMasterPackage(*again) != listed)
        why = "another master published a package while it was made";
    } else {
      why = "the secret store could not be asked again: " + again.error().Text();
    }
  } else if (down.masters) {
    int64_t none = 0;
    for (StoreAnswer a : down.masters()) {
      if (a == StoreAnswer::kPackage) why = "another master published a package while it was made";
      if (a == StoreAnswer::kNoPackage) ++none;
    }
    if (why.empty() && 2 * none <= masters)
      why = "the stores of a majority of the masters no longer answered \"no package\"";
  } else if (auto again = down.master(MasterSecretFileFilter)) {
    if (!FindMasterPackage(*again).empty())
      why = "another master published a package while it was made";
  } else {
    why = "the secret store could not be asked again: " + again.error().Text();
  }
  if (why.empty()) return "";
  for (const auto& name : made) {
    Logger().Infof("Master package candidate %v is not published: %v", name, why);
    upload_master.erase(name);
  }
  return why;
}

// A new cluster CA that replaces `current` goes up only on the same word as it was decided on;
// where it does not, the pass waits for the package that overtook it.
PackageCheck GateReplacement(const config::Config& cfg, const MasterDownloads& down,
                             const FileSet& before, FileSet& upload_master,
                             const std::string& current, PackageCheck check) {
  if (check.retry || !check.err) return check;
  const std::string why = DropOvertakenCandidate(cfg, down, before, upload_master, current);
  if (why.empty()) return check;
  return {
      current, false,
      Waiting("Waiting for the cluster CA: the new cluster CA made here is not published: " + why)};
}

// The facts of a package in force that passed its check at the cluster's time (`judged`);
// `aside` is the greatest package set aside above it ("" where none is).
detail::RecoveryFacts InForceFacts(const config::Config& cfg, const FileSet& master_set,
                                   const std::string& current, const std::string& aside,
                                   const InstalledSecrets& installed, const PassSeams& judged,
                                   const ClusterTime& ct) {
  detail::RecoveryFacts f;
  f.has_package = true;
  f.in_force_usable = true;
  f.stored = CAState::kGood;
  f.installed = installed.state;
  f.clock = ct.verdict;
  f.clock_disputed = ct.disputed;
  f.witness = WitnessClock(installed.seen, detail::MarkNow(judged), MaxClockSkew(cfg));
  f.one_witness = ct.source != ClusterTime::Source::kMasters;
  f.aside_above = !aside.empty();
  if (installed.state == Installed::kSet) {
    const std::string& mine = EntryOf(installed.files, "ca.crt");
    f.installed_ca = InstalledCA(installed.files, judged);
    f.other_ca = f.installed_ca != CAState::kNone && f.installed_ca != CAState::kBroken &&
                 PackageCACert(master_set.at(current)) != mine;
    f.aside_installed = f.aside_above && PackageCACert(master_set.at(aside)) == mine;
  }
  return f;
}

PackageCheck CheckAndUpdatePackage(const config::Config& cfg, const MasterDownloads& down,
                                   const FileSet& master_set, const FileSet* legacy,
                                   const InstalledSecrets& installed, FileSet& upload_master,
                                   ElectionState& state, const PassSeams& seams,
                                   const ClusterTime& ct) {
  if (installed.state == Installed::kUnknown) {
    // Nothing is decided on a set that could not be read.
    return RecoverPackage(cfg, "", "", Error(), installed, Listing::kUnsettled, upload_master,
                          state, seams, ct);
  }
  // Certificates are judged at the cluster's time: this clock, or where it is off, this clock
  // moved by the measured offset.
  const ShiftedClock at_cluster(seams.keys.clock ? *seams.keys.clock : lib::clock::DefaultClock(),
                                ct.Skewed() ? ct.offset : lib::clock::Duration::zero());
  PassSeams judged = seams;
  judged.keys.clock = &at_cluster;
  std::string aside;
  const std::string current = PackageInForce(master_set, ct, state, judged, aside);
  Logger().Debugf("Master package listed: %v", current);
  if (current.empty() && aside.empty() && legacy != nullptr) {
    const std::string old = FindMasterPackage(*legacy);
    if (!old.empty()) {
      ForgetNoPackage(state);
      upload_master[old] = legacy->at(old);
      return {old, true, {}};
    }
  }
  if (ct.Skewed()) {
    // A clock off the cluster's makes nothing and replaces nothing: the package in force is
    // taken as it is where it can be used at the cluster's time, else the installed set stays.
    ForgetNoPackage(state);
    state.expired_since.reset();
    if (current.empty()) {
      return {"", false,
              Error::New("No master package that can be used at the cluster's time is in the "
                         "secret store; this master makes none while its clock is off")};
    }
    auto checked = gencert::ValidateMasterSecretsTgzArchive(
        master_set.at(current), PrepareMasterSecretParams(cfg), judged.keys);
    if (!checked) {
      return {current, false,
              Errorf("Master package %v cannot be used at the cluster's time (%v); the installed "
                     "secrets are kept",
                     current, StableTimeError(checked.error()))};
    }
    if (detail::DecideRecovery(InForceFacts(cfg, master_set, current, aside, installed, judged,
                                            ct)) == Recovery::kKeepInstalled) {
      return {current, false,
              Errorf("Master package %v carries another cluster CA than the one installed "
                     "here; the installed secrets are kept while this master's clock is off "
                     "(measured against %v alone)",
                     current, ct.against)};
    }
    return {current, false, {}};
  }
  if (!current.empty()) {
    ForgetNoPackage(state);
    auto checked = gencert::ValidateMasterSecretsTgzArchive(
        master_set.at(current), PrepareMasterSecretParams(cfg), judged.keys);
    if (!checked) {
      // The current time a check names changes every pass: it goes to DEBUG only.
      const Error why = StableTimeError(checked.error());
      if (why.Text() != checked.error().Text())
        Logger().Debugf("Master package %v: %v", current, checked.error());
      const FileSet before = upload_master;
      return GateReplacement(cfg, down, before, upload_master, current,
                             RecoverPackage(cfg, current, master_set.at(current), why, installed,
                                            Listing::kUnsettled, upload_master, state, judged, ct));
    }
    state.expired_since.reset();
    // Packages set aside above the package in force would come into force on their CA's day:
    // the package in force goes up again, as it is, under a name above them (DecideRecovery).
    if (detail::DecideRecovery(InForceFacts(cfg, master_set, current, aside, installed, judged,
                                            ct)) == Recovery::kRepublishAboveAside) {
      const std::string above = RepairedPackageName(aside);
      Logger().Warnf(
          "Master package %v, set aside, would come into force on its cluster CA's first day: "
          "the package in force %v is published again above it as %v (measured against %v)",
          aside, current, above, ct.against);
      upload_master[above] = master_set.at(current);
      return {current, true, {}};
    }
    if (!checked->has_value()) {
      // Another master's package that fits this one's configuration: the masters agree. (The
      // own repair fitting says nothing about the others.)
      if (current != state.last_repaired) {
        state.backoff_passes = 0;
        state.quiet_until_pass = -1;
      }
      return {current, false, {}};
    }
    if (state.pass < state.quiet_until_pass) {
      return {current, false,
              Errorf("Master package %v does not fit this master's configuration; no repaired "
                     "package is published "
                     "for %d more passes: the masters' configurations differ",
                     current, state.quiet_until_pass - state.pass)};
    }
    if (!state.last_repaired.empty() &&
        state.pass - state.last_repair_pass <= kConflictWindowPasses) {
      state.backoff_passes =
          state.backoff_passes == 0 ? 1 : std::min(2 * state.backoff_passes, kMaxBackoffPasses);
      state.quiet_until_pass = state.pass + 1 + state.backoff_passes;
      Error e = Errorf(
          "Master package %v needs repair again soon after this master published %v: the masters' "
          "configurations differ (master_addresses_all, etcd_addresses_all, cluster.network, the "
          "extra "
          "API server certificates, the Kubernetes version); no package is published for the next "
          "%d "
          "passes",
          current, state.last_repaired, state.backoff_passes);
      Logger().Errorf("%v", e);
      return {current, false, e};
    }
    const std::string name = RepairName(current, state, seams);
    upload_master[name] = std::move(**checked);
    state.last_repair_pass = state.pass;
    state.last_repaired = name;
    return {current, true, {}};
  }
  if (!aside.empty()) {
    // Every package was set aside: as a package in force that cannot be used.
    ForgetNoPackage(state);
    const FileSet before = upload_master;
    return GateReplacement(
        cfg, down, before, upload_master, FindMasterPackage(master_set),
        RecoverPackage(cfg, aside, master_set.at(aside),
                       Error::New("its cluster CA is not valid yet at the cluster's time"),
                       installed, Listing::kUnsettled, upload_master, state, judged, ct, true));
  }
  const FileSet before = upload_master;
  PackageCheck check =
      RecoverPackage(cfg, "", "", Error(), installed, NoPackageListing(cfg, down, state, seams),
                     upload_master, state, judged, ct);
  if (check.retry) {
    (void)DropOvertakenCandidate(cfg, down, before, upload_master, "");
    return check;
  }
  return GateReplacement(cfg, down, before, upload_master, "", std::move(check));
}

// Unpacks the package in force: node.tgz and config to their areas where they differ, and every
// entry to the set to install.
Error ProcessSecrets(const std::string& package, const FileSet& master_set, const FileSet& node_set,
                     const FileSet& client_set, MasterIteration& out) {
  auto files = ExtractTgz(EntryOf(master_set, package));
  if (!files) return files.error();
  for (auto [name, area, upload] : {std::tuple{"node.tgz", &node_set, &out.upload_node},
                                    std::tuple{"config", &client_set, &out.upload_client}}) {
    const std::string& mine = EntryOf(*files, name);
    if (!mine.empty() && EntryOf(*area, name) != mine) (*upload)[name] = mine;
  }
  Merge(out.install, *files);
  return {};
}

}  // namespace

const lib::clock::Clock& PassSeams::Clock() const {
  return clock ? *clock : lib::clock::DefaultClock();
}
lib::clock::Sleeper& PassSeams::Sleeper() const {
  return sleeper ? *sleeper : lib::clock::DefaultSleeper();
}
lib::clock::Rng& PassSeams::Rng() const { return rng ? *rng : lib::clock::DefaultRng(); }
conditions::Conditions& PassSeams::Conditions() const {
  return conditions ? *conditions : conditions::DefaultConditions();
}

MasterDownloads BindMasterDownloads(objectstore::ObjectStore& store) {
  return {BindDownload(store, "data/master"), BindDownload(store, "master"),
          BindDownload(store, "data/node"), BindDownload(store, "data/client")};
}

MasterUploads BindMasterUploads(objectstore::ObjectStore& store, const lib::clock::Clock& clock) {
  return {BindUpload(store, "data/master", clock), BindUpload(store, "data/node", clock),
          BindUpload(store, "data/client", clock)};
}

std::string FindMasterPackage(const FileSet& set) {
  std::string best;
  for (const auto& [name, content] : set) {
    if (::fnmatch("master-*.tgz", name.c_str(), FNM_PATHNAME) == 0 && name > best) best = name;
  }
  return best;
}

std::string MasterSecretPackageName(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "master-%Y-%m-%d-%H-%M-%S.tgz", &tm);
  return buf;
}

std::string RepairedPackageName(const std::string& package) {
  constexpr std::string_view kSuffix = ".tgz", kMark = "_r";
  constexpr size_t kDigits = 6;
  std::string stem =
      package.ends_with(kSuffix) ? package.substr(0, package.size() - kSuffix.size()) : package;
  const size_t mark = stem.size() >= kMark.size() + kDigits ? stem.size() - kDigits - kMark.size()
                                                            : std::string::npos;
  int64_t number = 0;
  if (mark != std::string::npos && stem.compare(mark, kMark.size(), kMark) == 0 &&
      std::all_of(stem.end() - kDigits, stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    number = std::stoll(stem.substr(stem.size() - kDigits));
    if (number < 999999)
      stem.resize(mark);  // else a further number follows this one
    else
      number = 0;
  }
  char digits[24];  // any long long
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(number + 1));
  return stem + std::string(kMark) + digits + std::string(kSuffix);
}

gencert::MasterSecretParams PrepareMasterSecretParams(const config::Config& cfg) {
  gencert::MasterSecretParams p;
  p.cluster_name = cfg.GetString("cluster.name");
  p.k8s_version = cfg.GetString("tolvo.version.k8s");
  const int64_t port = cfg.GetInt("cluster.network.apiserversecureport");
  const auto masters = cfg.GetStringSlice("master_addresses_all");
  // Endpoints name IP addresses in their canonical text, so that masters that spell an address
  // differently write the same administrator's kubeconfig. They are the authority of its server
  // URL: an IPv6 zone is written "%25".
  for (const auto& m : masters)
    p.master_endpoints.push_back(lib::url::JoinURLHostPort(gencert::CanonicalSAN(m), port));
  if (p.master_endpoints.empty())
    p.master_endpoints.push_back(lib::url::JoinURLHostPort("127.0.0.1", port));
  p.api_sans = masters;
  for (const std::string& s :
       {std::string("kubernetes"), std::string("kubernetes.default"),
        std::string("kubernetes.default.svc"),
        "kubernetes.default.svc." + cfg.GetString("cluster.network.dnsdomain"),
        std::string("127.0.0.1"), cfg.GetString("cluster.network.masterip")}) {
    p.api_sans.push_back(s);
  }
  p.etcd_sans = cfg.GetStringSlice("etcd_addresses_all");
  p.etcd_sans.push_back("127.0.0.1");
  p.extra_cas = cfg.CollectExtrasKubernetesAPIServerServingCerts().Certs;
  return p;
}

lib::value::Map MasterAutodiscoveryDataFromConfig(const config::Config& cfg) {
  lib::value::Map groups;
  for (const auto& [group, list] : cfg.GetStringMapStringSlice("node_addresses"))
    groups[group] = ListValue(list);
  return lib::value::Map{{"location", cfg.GetString("location")},
                         {"master_number", cfg.GetInt("master_number")},
                         {"node_address", cfg.GetString("node_address")},
                         {"node_address_ip", cfg.GetString("node_address_ip")},
                         {"node_addresses", Value(std::move(groups))},
                         {"node_group", cfg.GetString("node_group")},
                         {"node_ordinal", cfg.GetInt("node_ordinal")}};
}

std::string MarshalMasterAutodiscoveryData(const lib::value::Map& record) {
  return lib::yaml::Emit(Value(record));
}

void MasterCalculateFullMasterAutodiscoveryData(const config::Config& cfg,
                                                const FileSet& master_set, RuntimeConfig& runtime) {
  const int64_t own = cfg.GetInt("node_ordinal");
  const int64_t count = cfg.GetInt("master_number");
  std::string own_address = cfg.GetString("node_address_ip");
  if (own_address.empty()) own_address = cfg.GetString("node_address");
  if (count <= 0 || own < 0 || own >= count) {
    Logger().Errorf("Incorrect master configutation: master_number=%v, node_ordinal=%v", count,
                    own);
    return;
  }
  const bool discovery = cfg.MasterAutodiscoveryEnabled();
  std::vector<std::string> peers(static_cast<size_t>(count)), masters(static_cast<size_t>(count));
  std::map<std::string, std::vector<std::string>> groups;
  for (int64_t i = 0; discovery && i < count; ++i) {
    if (i == own) continue;
    const std::string name = RecordName(i);
    const auto it = master_set.find(name);
    if (it == master_set.end()) continue;
    auto record = ParseMasterAutodiscoveryFile(it->second);
    if (!record) {
      Logger().Warnf("Master auto-discovery file %v is formatted incorrectly; ignoring", name);
      continue;
    }
    const int64_t says = RecordInt(*record, "master_number");
    if (says != count) {
      Logger().Warnf(
          "Master auto-discovery file %v contains unexpected number of masters %v (expected %v); "
          "ignoring",
          name, says, count);
      continue;
    }
    auto given = ReadRecordAddresses(*record);
    if (!given) {
      Logger().Warnf("Master auto-discovery file %v contains an invalid address; ignoring: %v",
                     name, given.error());
      continue;
    }
    if (!given->address.empty())
      peers[static_cast<size_t>(i)] = masters[static_cast<size_t>(i)] = given->address;
    for (const auto& [group, list] : given->groups) {
      auto& into = groups["tolvo_dynamic_master_discovery_" + group];
      into.insert(into.end(), list.begin(), list.end());
    }
  }
  const auto initial = cfg.GetStringSlice("etcd_addresses_initial");
  for (size_t i = 0; i < peers.size() && i < initial.size(); ++i) {
    if (!initial[i].empty()) peers[i] = initial[i];
  }
  peers[static_cast<size_t>(own)] = masters[static_cast<size_t>(own)] = own_address;
  runtime["etcd_peer_addresses"] = ListValue(peers);
  if (!discovery) return;
  lib::value::Map group_map;
  for (const auto& [g, list] : groups) group_map[g] = ListValue(list);
  group_map["tolvo_dynamic_master_discovery"] = ListValue(masters);
  runtime["master_addresses"] = Value(std::move(group_map));
  runtime["etcd_addresses"] =
      Value(lib::value::Map{{"tolvo_dynamic_master_discovery", ListValue(peers)}});
}

MasterIteration MasterProcessIteration(const config::Config& cfg, const MasterDownloads& down,
                                       ElectionState& state, const PassSeams& seams,
                                       const InstalledSecrets& installed) {
  MasterIteration out;
  auto master_set = down.master(MasterSecretFileFilter);
  if (!master_set) {
    ForgetNoPackage(state);
    out.err = master_set.error();
    return out;
  }
  std::optional<FileSet> legacy;
  if (FindMasterPackage(*master_set).empty()) {
    auto old = down.legacy(MasterSecretFileFilter);
    if (!old) {
      ForgetNoPackage(state);
      out.err = old.error();
      return out;
    }
    legacy = std::move(*old);
  }
  auto node_set = down.node(NodeSecretFileFilter);
  if (!node_set) {
    ForgetNoPackage(state);
    out.err = node_set.error();
    return out;
  }
  auto client_set = down.client(ClientSecretFileFilter);
  if (!client_set) {
    ForgetNoPackage(state);
    out.err = client_set.error();
    return out;
  }
  if (cfg.MasterAutodiscoveryEnabled()) {
    const FileSet* downloaded[3] = {&*master_set, &*node_set, &*client_set};
    FileSet* uploads[3] = {&out.upload_master, &out.upload_node, &out.upload_client};
    ShareOwnAutodiscoveryData(cfg, downloaded, uploads);
  }
  HearClocks(cfg, down, *master_set, state, seams);
  // The cluster's time before anything rests on a certificate's validity. Where every master
  // serves its own store, the others' clocks are heard there or not at all: the time service
  // then never stands in for a majority.
  const int64_t masters = cfg.GetInt("master_number");
  const ClusterTime ct =
      JudgeClock(masters, cfg.GetInt("node_ordinal"),
                 down.clocks ? down.clocks() : std::vector<ClockReading>{},
                 masters > 1 && down.masters ? std::function<TimeService()>() : seams.time_service,
                 MaxClockSkew(cfg));
  out.skew = SkewError(ct);
  // Uploads are dated at the cluster's time; where that is unknown and this clock jumped since
  // it last saw the installed CA valid, at the time its steady clock vouches for.
  out.date_at = ct.Skewed() ? ct.offset : lib::clock::Duration::zero();
  if (!ct.Skewed()) {
    const ClockMark now = detail::MarkNow(seams);
    if (WitnessClock(installed.seen, now, MaxClockSkew(cfg)) == ClockWitness::kJumped &&
        ct.source != ClusterTime::Source::kSharedStore)
      out.date_at = -ClockJump(installed.seen, now);
  }
  PackageCheck check = CheckAndUpdatePackage(cfg, down, *master_set, legacy ? &*legacy : nullptr,
                                             installed, out.upload_master, state, seams, ct);
  if (check.err || check.retry) {
    out.retry = check.retry;
    out.err = check.err;
    return out;
  }
  out.err = ProcessSecrets(check.in_force, *master_set, *node_set, *client_set, out);
  if (out.err) return out;
  MasterCalculateFullMasterAutodiscoveryData(cfg, *master_set, out.runtime);
  out.note = ClusterNameNote(cfg, EntryOf(out.install, "ca.crt"));
  // The election may bring another cluster CA than the usable one installed here (the newest
  // package wins, whoever made it): never without a word, and reported while it matters.
  const std::string& mine =
      installed.state == Installed::kSet ? EntryOf(installed.files, "ca.crt") : std::string();
  const std::string& theirs = EntryOf(out.install, "ca.crt");
  // A CA not valid yet here is one made at a clock ahead: going back from it is a change too.
  // (An expired one was replaced with a notice of its own.)
  const CAState was = InstalledCA(installed.files, seams);
  if (!mine.empty() && !theirs.empty() && mine != theirs &&
      (was == CAState::kGood || was == CAState::kNotYetValid)) {
    const std::string change = Sprintf(
        "the master package %v in force replaces the installed cluster CA %v by its cluster CA %v",
        check.in_force, CAFingerprint(mine), CAFingerprint(theirs));
    Logger().Warnf("The cluster CA changes: %v", change);
    state.ca_change = ElectionState::CAChange{change, seams.Clock().SteadyNow(), state.pass};
  }
  return out;
}

// The errors as one, each text once: a cause that several steps meet (a store that refuses
// every write, the last pass's upload error and this one's) is said once.
Error JoinOnce(std::initializer_list<Error> errs) {
  const Error joined = util::AppendErrors(errs);
  if (!joined.IsList()) return joined;
  std::vector<Error> out;
  std::set<std::string> seen;
  for (const Error& e : joined.Members()) {
    if (seen.insert(e.Text()).second) out.push_back(e);
  }
  return util::AppendErrors(out);
}

Error CAChangeReport(const config::Config& cfg, const ElectionState& state,
                     const PassSeams& seams) {
  if (!state.ca_change) return {};
  const auto& c = *state.ca_change;
  if (c.pass != state.pass && seams.Clock().SteadyNow() - c.at >= NewCAGrace(cfg)) return {};
  return conditions::WithReason(Error::New("The cluster CA was replaced: " + c.text +
                                           "; every node needs the new CA (workers get it from "
                                           "data/node/node.tgz)"),
                                kClusterCAReplaced);
}

Result<RoleResult> MasterProcess(config::Config& cfg, const AgentIdentity& agent,
                                 const MasterDownloads& down, const MasterUploads& up,
                                 ElectionState& state, const PassSeams& seams,
                                 const InstalledSecrets& installed) {
  ++state.pass;
  for (int round = 1;; ++round) {
    MasterIteration it = MasterProcessIteration(cfg, down, state, seams, installed);
    if (it.date_at && up.date_at) up.date_at(*it.date_at);
    Error node_err, client_err, master_err;
    if (!it.upload_node.empty()) node_err = up.node(it.upload_node);
    if (!it.upload_client.empty()) client_err = up.client(it.upload_client);
    // The status document goes up with the last known outcome of its own upload and of the
    // install; both are set again from what this round's work gives once it ran.
    // A clock off the cluster's time comes first: the condition's reason is ClockSkew.
    const Error package_err =
        JoinOnce({it.skew, it.err, state.install_err, CAChangeReport(cfg, state, seams)});
    seams.Conditions().UpdateTolvoAgentReady(
        package_err, JoinOnce({node_err, client_err, state.master_upload_err}), it.note);
    const int64_t ordinal = cfg.GetInt("node_ordinal");
    const auto status = seams.Conditions().GenerateStatus(&cfg, agent.node_name, agent.exe_sha256,
                                                          agent.start_time);
    if (!status.yaml.empty() && ordinal >= 0) {
      it.upload_master["status-master-agent-" + std::to_string(ordinal) + ".yaml"] = status.yaml;
    }
    if (!it.upload_master.empty()) master_err = up.master(it.upload_master);
    if (master_err || state.master_upload_err) {
      seams.Conditions().UpdateTolvoAgentReady(
          package_err, JoinOnce({node_err, client_err, master_err}), it.note);
    }
    state.master_upload_err = master_err;
    if (Error all = JoinOnce({it.err, node_err, client_err, master_err})) return Fail(all);
    if (!it.retry) {
      state.package_log.Clear(Logger());
      return RoleResult{std::move(it.install), std::move(it.runtime), std::move(it.skew)};
    }
    if (round >= kMaxElectionRounds) {
      return Fail(Errorf(
          "Master package election did not settle after %d rounds; trying again on the next pass",
          round));
    }
    const auto pause =
        kElectionRetryBase + std::chrono::milliseconds(seams.Rng().Intn(kElectionRetryJitterMs));
    if (!seams.Sleeper().Sleep(pause)) return Fail(Error::New("Master package election stopped"));
  }
}

void ForgetNoPackage(ElectionState& state) {
  state.no_package_since.reset();
  state.store_no_package_since.clear();
}

lib::clock::Duration NewCAGrace(const config::Config& cfg) {
  if (!cfg.IsSet(kNewCAGraceKey)) return kDefaultNewCAGrace;
  // A value that does not read as a duration keeps the default: it never turns the wait off.
  auto set = lib::registry::DecodeDuration(cfg.Get(kNewCAGraceKey), kNewCAGraceKey);
  if (!set) return kDefaultNewCAGrace;
  return std::max<lib::clock::Duration>(lib::clock::Duration(*set), lib::clock::Duration::zero());
}

Error StableTimeError(const Error& err) {
  static const re2::RE2 now_phrase(R"(current time \S+ is )");
  std::string text = err.Text();
  if (!re2::RE2::GlobalReplace(&text, now_phrase, "the current time is ")) return err;
  return Error::New(std::move(text));
}

InstalledSecrets InstalledSecrets::Read(const Result<FileSet>& read) {
  if (!read) return InstalledSecrets{State::kUnknown, {}, read.error()};
  return Of(*read);
}

InstalledSecrets InstalledSecrets::Of(FileSet files) {
  if (files.empty()) return {};
  return InstalledSecrets{State::kSet, std::move(files), {}};
}

namespace detail {

CAState InstalledCA(const FileSet& installed, const PassSeams& seams) {
  auto ca = std::make_shared<gencert::KeyPair>();
  ca->name = "ca";
  ca->cert = EntryOf(installed, "ca.crt");
  ca->priv = EntryOf(installed, "ca.key");
  return CAOfPair(ca, seams);
}

ClockMark MarkNow(const PassSeams& seams) {
  ClockMark m;
  if (!seams.boot_id_path.empty()) {
    auto id = lib::fs::ReadFile(seams.boot_id_path);
    if (id) {
      m.boot_id = *id;
      while (!m.boot_id.empty() && (m.boot_id.back() == '\n' || m.boot_id.back() == ' '))
        m.boot_id.pop_back();
      // One word: the mark's file holds it between spaces.
      if (m.boot_id.find_first_of(" \n") != std::string::npos || m.boot_id.size() > 64)
        m.boot_id = "unreadable";
    } else {
      m.boot_id = "unreadable";
    }
  }
  m.wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(seams.Clock().Now().time_since_epoch())
          .count();
  if (seams.clock == nullptr) {
    // The node's clock: the time since boot, suspended time included.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    m.steady_ns = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  } else {
    m.steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      seams.clock->SteadyNow().time_since_epoch())
                      .count();
  }
  return m;
}

// The rows in order; the first that applies decides:
//   the installed set cannot be read                      fail, nothing decided
//   a package in force usable at the cluster's time       this clock off the cluster's time
//                                                         measured against one clock alone,
//                                                         the package's CA another than the
//                                                         installed one: keep the installed
//                                                         set, fail; a package above it set
//                                                         aside, the clock agreeing and not
//                                                         jumped, the set-aside one not the
//                                                         installed CA's: publish the package
//                                                         in force again above it; else use it
//   a usable installed CA, a package whose CA is outside  wait: nothing is published over
//   its validity, the cluster's time unknown              another's package on this clock
//   a usable installed CA, a package that cannot be used  publish the installed set again
//   a usable installed CA, no package                     said now (by a majority of the
//                                                         masters' own stores): the same; else
//                                                         wait (a store not yet in step)
//   a CA that is not valid yet at this clock (either)     fail: the clock is behind
//   an expired CA (either)                                the wall clock jumped since the CA
//                                                         was last seen valid (no shared
//                                                         store's clock agrees): fail, the
//                                                         clock's fault; the clock not agreeing
//                                                         with the cluster's: wait, unverified;
//                                                         not settled: wait; settled: new CA
//                                                         by the replacer, the others once it
//                                                         held for the grace twice
//   a package in force that cannot be used                fail
//   installed files without a usable CA                   refuse a new CA
//   no package, nothing installed                         settled: first candidate (wait
//                                                         where the masters' clocks are heard
//                                                         and no majority agrees, or, the
//                                                         cluster's time unknown, where a
//                                                         master's records show its clock off
//                                                         this one and no majority within the
//                                                         bound of it; where the cluster's
//                                                         time is unknown, dated far back);
//                                                         else wait
Recovery DecideRecovery(const RecoveryFacts& f) {
  if (f.installed == Installed::kUnknown) return Recovery::kFailInstalled;
  if (f.in_force_usable) {
    // One clock (a store's Date, the time service) is only a reason to stop: it never moves
    // this master off the cluster CA it has installed.
    if (f.clock == ClusterTime::Verdict::kSkewed)
      return f.one_witness && f.other_ca ? Recovery::kKeepInstalled : Recovery::kUseInForce;
    // Packages set aside above the package in force would come into force on their CA's day:
    // where the cluster's time is known and agrees with this clock (which has not jumped), the
    // package in force goes up again above them. A package that carries the CA installed here
    // is never passed so.
    if (f.aside_above && f.clock == ClusterTime::Verdict::kAgrees &&
        f.witness != ClockWitness::kJumped && !f.aside_installed)
      return Recovery::kRepublishAboveAside;
    return Recovery::kUseInForce;
  }
  const bool timed = f.stored == CAState::kExpired || f.stored == CAState::kNotYetValid;
  if (f.installed_ca == CAState::kGood) {
    if (f.has_package && timed && f.clock == ClusterTime::Verdict::kUnknown)
      return Recovery::kClockUnverified;
    return f.has_package || f.listing != Listing::kUnsettled ? Recovery::kRepublishInstalled
                                                             : Recovery::kWaitNoPackage;
  }
  if (f.installed_ca == CAState::kNotYetValid || f.stored == CAState::kNotYetValid)
    return Recovery::kClockBehind;
  if (f.installed_ca == CAState::kExpired || f.stored == CAState::kExpired) {
    // An expiry the wall clock reached by jumping is the clock's fault, whatever the other
    // masters and the time service say (they may follow the same wrong source); only a clock
    // no master keeps speaks for it.
    if (f.witness == ClockWitness::kJumped && !f.independent_clock) return Recovery::kClockJumped;
    // A clock that cannot vouch for the expiry never replaces the CA, however long it waits:
    // the wait is said only where its end can come.
    if (f.clock != ClusterTime::Verdict::kAgrees) return Recovery::kClockUnverified;
    if (f.listing != Listing::kSettled) return Recovery::kWaitExpired;
    // One master replaces it; the others make their own only when its package did not come.
    return f.replacer || f.replacer_waited ? Recovery::kNewClusterCA : Recovery::kWaitReplacer;
  }
  if (f.has_package) return Recovery::kFailPackage;
  if (f.installed == Installed::kSet) return Recovery::kRefuseNewCA;
  if (f.listing != Listing::kSettled) return Recovery::kWaitNoPackage;
  // A candidate is made at this clock: where the other masters' clocks are heard and no
  // majority agrees with it, it could win with dates the others cannot use.
  if (f.clock_disputed) return Recovery::kClockUnverified;
  // Nothing vouches for this clock and another master's, heard through its records, is off it
  // with no majority heard within the bound: this clock alone would choose the dates. Where
  // nothing is heard (a lone master, masters not up yet) the candidate is made: a new cluster
  // comes up, its certificates dated before the earliest clock heard, less the bound.
  if (f.clock == ClusterTime::Verdict::kUnknown && f.heard_off) return Recovery::kClockHeardOff;
  // Where nothing vouches for this clock, it may be the wrong one.
  return f.clock == ClusterTime::Verdict::kUnknown ? Recovery::kFirstCandidateUnvouched
                                                   : Recovery::kFirstCandidate;
}

}  // namespace detail

}  // namespace tolvo::secrets
