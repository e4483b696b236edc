#include "core/pkg/node/secrets/secrets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/object-store/stores.h"
#include "common/pkg/util/util.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/node/docker/docker.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"
#include "lib/yaml/yaml.h"

namespace tolvo::secrets {

using detail::Logger;

using lib::gofmt::Errorf;
using lib::gofmt::Sprintf;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string ReadText(const std::string& path) {
  auto text = lib::fs::ReadFile(path);
  return text ? *text : std::string();
}

Components DefaultComponents(const exe::Context& ctx) {
  Components c;
  c.stop_kubelet = [] { return kubelet::NewKubeletController(exe::NewContext()).StopKubelet(); };
  c.restart_kubelet = [ctx] { return kubelet::NewKubeletController(ctx).RestartKubelet(); };
  c.stop_docker = [] { return docker::NewDockerController().Stop(); };
  c.restart_docker = [] { return docker::NewDockerController().Restart().err; };
  return c;
}

bool IsLoopback(const std::string& a) {
  if (a == "localhost" || a.ends_with(".localhost")) return true;
  unsigned char raw[16];
  if (inet_pton(AF_INET, a.c_str(), raw) == 1) return raw[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, a.c_str(), raw) == 1 && std::equal(raw, raw + 16, kLoopback6);
}

// Whether an address reaches this master's own store server, which listens at `bind` (empty or
// a wildcard: every address of the node, a loopback address or its own address in any spelling
// of an IP address; else that address alone, as several servers on one host each listen at
// one address of their own).
bool ReachesOwnServer(const config::Config& cfg, const std::string& bind,
                      const std::string& address) {
  std::string a = address;
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  const std::string canonical = gencert::CanonicalSAN(a);
  if (!bind.empty() && bind != "0.0.0.0" && bind != "::" && bind != "[::]")
    return canonical == gencert::CanonicalSAN(bind);
  if (IsLoopback(a)) return true;
  for (const char* key : {"node_address", "node_address_ip"}) {
    const std::string own = cfg.GetString(key);
    if (!own.empty() && gencert::CanonicalSAN(own) == canonical) return true;
  }
  return false;
}

// The time uploads are dated at: this master's clock, moved to the cluster's time where the
// other clocks show it off (a store server refuses objects dated far in its future, and the
// status document that says ClockSkew must reach the store).
class UploadClock final : public lib::clock::Clock {
 public:
  explicit UploadClock(const lib::clock::Clock& base) : base_(base) {}
  lib::clock::SystemTime Now() const override {
    return base_.Now() + lib::clock::Duration(offset_.load());
  }
  lib::clock::SteadyTime SteadyNow() const override { return base_.SteadyNow(); }
  void Set(lib::clock::Duration offset) { offset_.store(offset.count()); }

 private:
  const lib::clock::Clock& base_;
  std::atomic<lib::clock::Duration::rep> offset_{0};
};

// An endpoint of another master that is this master's own store server, said once while the
// same set of them stays.
std::mutex own_endpoint_mu;
log::RepeatedLine own_endpoint_log;

}  // namespace

std::vector<objectstore::ObjectStorePtr> AgentRunMasterStores(const config::Config& cfg) {
  const int64_t masters = cfg.GetInt("master_number");
  if (cfg.GetString("secret_provider.type") != "tolvoagent" || masters <= 1) return {};
  auto settings = cfg.GetSecretStoreTolvoAgent();
  const int64_t own = cfg.GetInt("node_ordinal");
  std::vector<objectstore::ObjectStorePtr> out(static_cast<size_t>(masters));
  if (!settings) return out;
  // A master that no endpoint names by its ordinal (endpoints without ordinals, one load
  // balancer's, masters found by discovery) is reached where the store synchronisation reaches
  // it: at the address of its discovery record (the runtime configuration's list, else the
  // record in the own store), at the store's port.
  const bool discovery = cfg.MasterAutodiscoveryEnabled();
  const auto dynamic = cfg.GetStringSlice("master_addresses.tolvo_dynamic_master_discovery");
  objectstore::ObjectStorePtr own_store;
  auto record_address = [&](int64_t i) -> std::string {
    if (static_cast<size_t>(i) < dynamic.size() && !dynamic[static_cast<size_t>(i)].empty())
      return dynamic[static_cast<size_t>(i)];
    if (!own_store) {
      config::TolvoAgentSecretStoreConfig none = *settings;
      none.Endpoints.clear();
      auto stores = secretprovider::GetStoresForSeederOrAgent(
          none, {{own, "127.0.0.1", settings->Port, ""}}, own, kMasterProbeTimeout);
      if (!stores || stores->empty()) return "";
      own_store = stores->front();
    }
    auto got = own_store->GetObject("data/master/discovery-master-" + std::to_string(i) + ".yaml");
    if (got.err) return "";
    auto record = ParseMasterAutodiscoveryFile(got.content);
    if (!record || RecordInt(*record, "master_number") != masters) return "";
    auto given = ReadRecordAddresses(*record);
    return given ? given->address : "";
  };
  // Another master's store reached at an address and port the own server listens at is this
  // master's own server (an endpoint written with the wrong ordinal, a discovery record
  // left by a machine that had another ordinal): it would answer as that master, its clock and
  // its "no package" counted twice. It is not asked.
  std::vector<std::string> own_server;
  auto reaches_own = [&](int64_t i, const std::string& name,
                         const config::TolvoAgentSecretStoreEndpointConfig& ep) {
    const int64_t port = ep.Port >= 1 ? ep.Port : settings->Port;
    if (i == own || port != settings->Port ||
        !ReachesOwnServer(cfg, settings->BindAddress, ep.StaticAddress))
      return false;
    own_server.push_back(Sprintf("%v (%v, master %v)", name,
                                 lib::url::JoinURLHostPort(ep.StaticAddress, port), i));
    return true;
  };
  for (int64_t i = 0; i < masters; ++i) {
    config::TolvoAgentSecretStoreConfig of = *settings;
    std::erase_if(of.Endpoints, [&](const auto& ep) {
      return ep.second.Ordinal != i || reaches_own(i, "endpoint " + ep.first, ep.second);
    });
    if (i != own && of.Endpoints.empty() && discovery) {
      const std::string address = record_address(i);
      const config::TolvoAgentSecretStoreEndpointConfig found{i, address, 0, "default"};
      if (!address.empty() && !reaches_own(i, "the discovery record's address", found))
        of.Endpoints["discovered"] = found;
    }
    std::vector<secretprovider::LocalEndpoint> local;
    if (i == own) local.push_back({own, "127.0.0.1", settings->Port, ""});
    if (of.Endpoints.empty() && local.empty()) continue;  // not reachable (yet): no answer
    // Asked every round for the masters' clocks: a master that does not answer costs at most
    // the probe's time limit.
    auto stores = secretprovider::GetStoresForSeederOrAgent(of, local, own, kMasterProbeTimeout);
    if (stores) {
      out[static_cast<size_t>(i)] =
          std::make_shared<objectstore::MultiStore>(std::move(*stores), false);
    }
  }
  if (own_store) (void)own_store->Close();
  {
    auto joined = [&] {
      std::string text;
      for (const auto& o : own_server) text += (text.empty() ? "" : ", ") + o;
      return text;
    };
    std::lock_guard lock(own_endpoint_mu);
    if (own_server.empty()) {
      own_endpoint_log.Clear(Logger());
    } else {
      own_endpoint_log.Report(
          Logger(), log::kWarn,
          Sprintf("Not asking %v: it is this master's own secret store server (master %v), "
                  "which must not answer for another master",
                  joined(), own));
    }
  }
  return out;
}

namespace {

std::string SecretsDir(const config::Config& cfg) {
  return cfg.GetString("tolvo.fixed.safe_config_dir") + "/current";
}

// What differs between the installed set and the new one, by name: "changed: a, b; new: c;
// removed: d" (at most `named` names a kind, then how many more); the same files where only
// the digest file of the last install differed.
constexpr size_t kNamedFiles = 20;
constexpr size_t kNamedFilesPerStop = 5;  // the restart's lines repeat the reason, shorter
std::string ChangedFiles(const FileSet& was, const FileSet& will, size_t named = kNamedFiles) {
  std::vector<std::string> changed, added, removed;
  for (const auto& [name, content] : will) {
    const auto it = was.find(name);
    if (it == was.end()) {
      added.push_back(name);
    } else if (it->second != content) {
      changed.push_back(name);
    }
  }
  for (const auto& [name, content] : was) {
    if (!will.contains(name)) removed.push_back(name);
  }
  std::string out;
  for (const auto& [kind, names] :
       {std::pair{"changed", &changed}, std::pair{"new", &added}, std::pair{"removed", &removed}}) {
    if (names->empty()) continue;
    out += (out.empty() ? "" : "; ") + std::string(kind) + ": ";
    for (size_t i = 0; i < names->size() && i < named; ++i)
      out += (i == 0 ? "" : ", ") + (*names)[i];
    if (names->size() > named) out += Sprintf(" and %d more", names->size() - named);
  }
  return out.empty() ? "the files installed; the digest of the last install differed" : out;
}

// Installs the set and decides on the restart (the steps after the role pass).
// Its failures are logged through failures, once while the same one repeats.
// An install whose switch ran but whose tidying up failed is installed: its warning goes to
// installed_note, and the restart and the checksums follow.
Error Apply(config::Config& cfg, const RoleResult& role, const Components& components,
            const InstallHook& hook, log::RepeatedLine& failures, std::string& installed_note) {
  const auto& log = Logger();
  auto failed = [&](const Error& e, std::string line) {
    failures.Report(log, log::kError, std::move(line));
    return e;
  };
  const std::string safe = cfg.GetString("tolvo.fixed.safe_config_dir");
  const std::string dir = SecretsDir(cfg);
  const std::string checksum_path = safe + "/current-checksum";
  const std::string masters_checksum_path = safe + "/current-masters-checksum";

  const std::string old_sum = ReadText(checksum_path);
  const std::string old_runtime_sum = ReadText(masters_checksum_path);
  const std::string new_sum = utils::DoubleSha256SumMapStr(role.install);
  const std::string new_runtime_sum = RuntimeChecksum(role.runtime);

  if (Error e = lib::fs::MkdirAll(dir, kDirMode)) {
    return failed(e, Sprintf("Error creating directory %v for cluster secrets: %v", dir, e));
  }
  auto on_disk = ReadInstalled(dir);
  if (!on_disk) {
    return failed(on_disk.error(), Sprintf("Error reading current cluster secret files from %v: %v",
                                           dir, on_disk.error()));
  }
  const std::string disk_sum = utils::DoubleSha256SumMapStr(*on_disk);

  log.Debugf("Secret checksums, old    : %q", old_sum);
  log.Debugf("Secret checksums, on-disk: %q", disk_sum);
  log.Debugf("Secret checksums, new    : %q", new_sum);
  log.Debugf("Master checksums, old: %q", old_runtime_sum);
  log.Debugf("Master checksums, new: %q", new_runtime_sum);
  log.Debug("Comparing secret package");

  const bool files_changed = !role.install.empty() && (disk_sum != new_sum || old_sum != new_sum);
  const bool runtime_changed = old_runtime_sum != new_runtime_sum;
  if (files_changed) {
    log.Infof("Saving the cluster secrets (%v)", ChangedFiles(*on_disk, role.install));
    const InstallOutcome installed = InstallSet(dir, role.install, hook);
    if (const Error& e = installed.not_installed) {
      return failed(
          Errorf("Error saving cluster secrets into %v (the previous set is kept): %v", dir, e),
          Sprintf("Error saving cluster secrets into %v: %v", dir, e));
    }
    if (installed.warning) {
      log.Warnf("Saved the cluster secrets into %v, with a warning: %v", dir, installed.warning);
      installed_note = Sprintf("cluster secrets installed, with a warning: %v", installed.warning);
    }
  }
  if (!role.runtime.empty()) {
    log.Debugf("Merging runtime config: %v", lib::value::Value(role.runtime));
    cfg.SetMerge("", lib::value::Value(role.runtime));
  }
  if (files_changed || runtime_changed) {
    // What made the restart: the files by name, bounded, and the runtime configuration.
    std::string why;
    if (files_changed)
      why = "the cluster secrets differ (" +
            ChangedFiles(*on_disk, role.install, kNamedFilesPerStop) + ")";
    if (runtime_changed)
      why += (why.empty() ? "" : " and ") +
             std::string("the runtime configuration from the secret store changed");
    if (Error e = RestartComponents(cfg.IsMaster(), components, why)) {
      return failed(e, Sprintf("Error restating docker and/or kubelet: %v", e));
    }
  }
  // A checksum file that already holds its value is left alone (no write and sync every pass).
  for (const auto& [path, sum, old] :
       {std::tuple{checksum_path, new_sum, old_sum},
        std::tuple{masters_checksum_path, new_runtime_sum, old_runtime_sum}}) {
    if (sum == old) continue;
    if (Error e = lib::fs::WriteFileAtomic(path, sum, kFileMode)) {
      return failed(e, Sprintf("Error writing %v: %v", path, e));
    }
  }
  failures.Clear(log);
  return {};
}

// The mark of when this master last saw its installed cluster CA valid at its clock
// (clocks.h), kept beside the installed set: read, and written anew where the CA is valid now
// and the mark is of another boot, more than a second off the clocks' run, or older than
// kMarkRefresh (so that a clock slewed within the bound over months adds nothing up). A mark
// that cannot be written keeps the one read (a WARN); none is kept where none can be read.
constexpr std::chrono::hours kMarkRefresh{1};
std::optional<ClockMark> KeepClockMark(const config::Config& cfg, const InstalledSecrets& installed,
                                       const PassSeams& seams) {
  const std::string path =
      cfg.GetString("tolvo.fixed.safe_config_dir") + "/" + std::string(kClockMarkFile);
  auto text = lib::fs::ReadFile(path);
  std::optional<ClockMark> seen = text ? ParseClockMark(*text) : std::nullopt;
  if (installed.state != InstalledSecrets::State::kSet ||
      detail::InstalledCA(installed.files, seams) != detail::CAState::kGood)
    return seen;
  const ClockMark now = detail::MarkNow(seams);
  const bool fresh = seen && seen->boot_id == now.boot_id &&
                     std::chrono::abs(ClockJump(seen, now)) <= std::chrono::seconds(1) &&
                     now.wall_ns - seen->wall_ns <
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kMarkRefresh).count();
  if (fresh) return seen;
  if (Error e = lib::fs::WriteFileAtomic(path, FormatClockMark(now), kFileMode)) {
    Logger().Warnf("Error writing %v: %v", path, e);
    return seen;
  }
  return now;
}

}  // namespace

lib::clock::Duration ClockDifference(objectstore::TimePoint a, objectstore::TimePoint b) {
  // In whole seconds first: two times far apart would overflow a difference in nanoseconds.
  // Each time is split into its seconds (rounded down) and the nanoseconds left, in integers:
  // the earliest time rounded down to a second is out of the clock's range.
  constexpr int64_t kMaxSeconds = int64_t{200} * 366 * 24 * 3600;
  constexpr int64_t kNanos = 1'000'000'000;
  auto split = [](objectstore::TimePoint t) {
    const int64_t n =
        std::chrono::duration_cast<lib::clock::Duration>(t.time_since_epoch()).count();
    int64_t secs = n / kNanos, rest = n % kNanos;
    if (rest < 0) {
      --secs;
      rest += kNanos;
    }
    return std::pair{secs, rest};
  };
  const auto [sa, na] = split(a);
  const auto [sb, nb] = split(b);
  const int64_t secs = std::clamp<int64_t>(sa - sb, -kMaxSeconds, kMaxSeconds);
  return std::chrono::seconds(secs) + lib::clock::Duration(na - nb);
}

std::optional<ClockReading> ReadingOf(const objectstore::ObjectStore& store, int64_t master,
                                      std::string source) {
  const auto t = store.LastReplyTime();
  if (!t) return std::nullopt;
  return ClockReading{master, std::move(source), ClockDifference(t->server, t->received)};
}

namespace {

// What one master's store answers, and the clock its reply showed.
StoreAnswer AskMasterStore(objectstore::ObjectStore* store, int64_t master,
                           std::optional<ClockReading>* clock) {
  StoreAnswer answer = store ? StoreAnswer::kNoPackage : StoreAnswer::kNoAnswer;
  for (const std::string prefix : {"data/master", "master"}) {
    if (answer != StoreAnswer::kNoPackage) break;
    auto listed = store->ListObjects(prefix);
    if (listed.err) {
      answer = StoreAnswer::kNoAnswer;
      break;
    }
    for (const auto& o : listed.objects) {
      if (!o.Name.starts_with(prefix + "/")) continue;
      if (!FindMasterPackage({{o.Name.substr(prefix.size() + 1), ""}}).empty())
        answer = StoreAnswer::kPackage;
    }
  }
  // The clock its reply showed, whatever the listing answered (a refusal carries it too).
  if (clock != nullptr && store)
    *clock = ReadingOf(*store, master, Sprintf("the store of master %v", master));
  return answer;
}

}  // namespace

std::vector<StoreAnswer> AskMasterStores(const std::vector<objectstore::ObjectStorePtr>& stores,
                                         std::vector<ClockReading>* clocks) {
  // All at once: a master that does not answer costs the pass one request's time limit, not
  // one per master asked after it. Each store is a fail-over store of its own. A question that
  // fails (no thread to be had, an exception on the way) is no answer from that master.
  using Asked = std::pair<StoreAnswer, std::optional<ClockReading>>;
  const size_t n = stores.size();
  std::vector<StoreAnswer> out(n, StoreAnswer::kNoAnswer);
  std::vector<std::future<Asked>> asking(n);
  const bool want_clock = clocks != nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (!stores[i]) continue;
    auto ask = [store = stores[i], i, want_clock] {
      std::optional<ClockReading> clock;
      const StoreAnswer a =
          AskMasterStore(store.get(), static_cast<int64_t>(i), want_clock ? &clock : nullptr);
      return Asked{a, std::move(clock)};
    };
    try {
      asking[i] = std::async(std::launch::async, ask);
    } catch (const std::system_error&) {
      asking[i] = std::async(std::launch::deferred, ask);  // asked here, when its answer is taken
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!asking[i].valid()) continue;
    try {
      Asked got = asking[i].get();
      out[i] = got.first;
      if (clocks != nullptr && got.second) clocks->push_back(std::move(*got.second));
    } catch (const std::exception& e) {
      Logger().Warnf("The own store of master %v could not be asked: %v", i, e.what());
    }
  }
  return out;
}

log::Level PassErrorLevel(const Error& err) {
  if (!err) return log::kError;
  const Error& first = err.IsList() ? err.Members().front() : err;
  const auto* reason = first.As<conditions::ConditionReason>();
  return reason != nullptr && reason->reason == kWaitingForClusterCA ? log::kInfo : log::kError;
}

std::string RuntimeChecksum(const RuntimeConfig& runtime) {
  return lib::digest::Sha256Hex(lib::yaml::Emit(lib::value::Value(runtime)));
}

Error RestartComponents(bool is_master, const Components& components, std::string_view why) {
  const auto& log = Logger();
  const std::string reason = why.empty() ? std::string() : ": " + std::string(why);
  std::vector<Error> kept;
  log.Info("Stopping kubelet" + reason);
  (void)components.stop_kubelet();
  if (is_master) {
    log.Info("Stopping docker" + reason);
    if (Error e = components.stop_docker()) log.Errorf("Error while stopping docker: %v", e);
    log.Info("Restarting docker");
    if (Error e = components.restart_docker()) {
      log.Errorf("Error while restarting docker: %v", e);
      kept.push_back(e);
    }
  }
  log.Info("Restarting kubelet");
  if (Error e = components.restart_kubelet()) {
    log.Errorf("Error while restarting kubelet: %v", e);
    kept.push_back(e);
  }
  if (Error joined = util::AppendErrors(kept)) {
    return Error::New("Error while restarting docker and kubelet after secrets update: " +
                      joined.Text());
  }
  return {};
}

Controller::Controller(exe::Context ctx, ControllerSeams seams)
    : ctx_(std::move(ctx)),
      seams_(std::move(seams)),
      election_(std::make_shared<ElectionState>()),
      repeated_(std::make_shared<log::RepeatedLine>()),
      recover_repeated_(std::make_shared<log::RepeatedLine>()),
      install_repeated_(std::make_shared<log::RepeatedLine>()) {
  const Components real = DefaultComponents(ctx_);
  auto& c = seams_.components;
  if (!c.stop_kubelet) c.stop_kubelet = real.stop_kubelet;
  if (!c.restart_kubelet) c.restart_kubelet = real.restart_kubelet;
  if (!c.stop_docker) c.stop_docker = real.stop_docker;
  if (!c.restart_docker) c.restart_docker = real.restart_docker;
  if (!seams_.open_store) {
    seams_.open_store = [ctx = ctx_](const config::Config& cfg) {
      return secretprovider::GetObjectStore(ctx, cfg);
    };
  }
  if (!seams_.open_master_stores) seams_.open_master_stores = AgentRunMasterStores;
  // The time service speaks of the system clock: a pass on another clock (a test's) has none
  // unless it is given one.
  if (seams_.pass.boot_id_path.empty() && seams_.pass.clock == nullptr)
    seams_.pass.boot_id_path = std::string(kBootIdPath);
  if (!seams_.pass.time_service && seams_.pass.clock == nullptr) {
    seams_.pass.time_service = [ctx = ctx_, config = seams_.config] {
      auto cfg = config ? config : config::GlobalConfig();
      return AskTimeService(ctx, lib::clock::DefaultClock(),
                            cfg ? MaxClockSkew(*cfg) : lib::clock::Duration(kDefaultMaxClockSkew));
    };
  }
}

Controller NewSecretsController(exe::Context ctx) { return Controller(std::move(ctx)); }

Error Controller::UpdateAndRestartAllOnChange(const std::string& node_name,
                                              const std::string& exe_sha256, const std::string&,
                                              Time start_time_utc) const {
  auto cfg = seams_.config ? seams_.config : config::GlobalConfig();
  if (cfg == nullptr)
    return Error::New(
        "Error initializing ObjectStore when checking secrets: no configuration loaded");
  // What an install cut short left goes before anything reads the set, the store reachable
  // or not.
  if (Error e = RecoverInstalled(SecretsDir(*cfg))) {
    recover_repeated_->Report(Logger(), log::kWarn,
                              "Error recovering the cluster secrets: " + e.Text());
  } else {
    recover_repeated_->Clear(Logger());
  }
  auto opened = seams_.open_store(*cfg);
  if (!opened) {
    ForgetNoPackage(*election_);
    return Errorf("Error initializing ObjectStore when checking secrets: %v", opened.error());
  }
  objectstore::ObjectStore& store = **opened;

  const lib::clock::Clock& clock = seams_.pass.Clock();
  const auto started = clock.SteadyNow();
  metrics::Metrics& m = seams_.metrics ? *seams_.metrics : metrics::Default();
  Error err = [&]() -> Error {
    Result<RoleResult> role = Fail(Error());
    if (cfg->IsMaster()) {
      // What this master has installed: the set it publishes again rather than let a store
      // that blinked or lost its package bring a new cluster CA. A set that cannot be read is
      // unknown, never "nothing installed".
      InstalledSecrets installed = InstalledSecrets::Read(ReadInstalled(SecretsDir(*cfg)));
      installed.seen = KeepClockMark(*cfg, installed, seams_.pass);
      MasterDownloads down = BindMasterDownloads(store);
      const std::vector<objectstore::ObjectStorePtr> master_stores =
          seams_.open_master_stores(*cfg);
      // Each round reads the other masters' clocks from their stores' replies (and keeps the
      // answers for the election's "no package" that the same round may ask for); where the
      // masters share a remote store, its clock.
      std::optional<std::vector<StoreAnswer>> asked;
      const bool agent_run = cfg->GetString("secret_provider.type") == "tolvoagent";
      if (!master_stores.empty()) {
        down.masters = [&] {
          if (asked) return *std::exchange(asked, std::nullopt);
          return AskMasterStores(master_stores);
        };
      }
      UploadClock dated(clock);
      down.clocks = [&] {
        std::vector<ClockReading> clocks;
        if (!master_stores.empty()) asked = AskMasterStores(master_stores, &clocks);
        if (!agent_run) {
          if (auto r = ReadingOf(store, -1, "the secret store's clock")) clocks.push_back(*r);
        }
        return clocks;
      };
      // A shared store may refuse this master for its clock (S3 and the blob service refuse a
      // request signed 15 minutes or more away from theirs) before the pass has judged it; the
      // refusal shows the store's clock all the same, and the failure is then the clock's.
      if (!agent_run) {
        for (DownloadFunc* area : {&down.master, &down.legacy, &down.node, &down.client}) {
          *area = [read = std::move(*area), &store, &cfg](const FileFilter& filter) {
            auto got = read(filter);
            if (got) return got;
            const auto r = ReadingOf(store, -1, "the secret store's clock");
            if (!r) return got;
            const ClusterTime ct =
                JudgeClock(cfg->GetInt("master_number"), cfg->GetInt("node_ordinal"), {*r}, {},
                           MaxClockSkew(*cfg));
            if (!ct.Skewed()) return got;
            return Result<FileSet>(Fail(util::AppendErrors({SkewError(ct), got.error()})));
          };
        }
      }
      MasterUploads up = BindMasterUploads(store, dated);
      up.date_at = [&dated](lib::clock::Duration offset) { dated.Set(offset); };
      role = MasterProcess(*cfg, AgentIdentity{node_name, exe_sha256, start_time_utc}, down, up,
                           *election_, seams_.pass, installed);
      for (auto& s : master_stores) {
        if (s) (void)s->Close();
      }
    } else {
      role = WorkerProcess(*cfg, BindDownload(store, "data/node"), seams_.pass,
                           election_->install_err);
    }
    if (!role) {
      const Error& e = role.error();
      repeated_->Report(Logger(), PassErrorLevel(e), "Error calculating secrets: " + e.Text());
      return e;
    }
    repeated_->Clear(Logger());
    // The install is the work the readiness stands for: its outcome reaches the condition now,
    // and is carried into the next pass's until an install runs again.
    std::string installed_note;
    Error install_err = Apply(*cfg, *role, seams_.components, seams_.install_hook,
                              *install_repeated_, installed_note);
    if (install_err || election_->install_err || !installed_note.empty()) {
      seams_.pass.Conditions().UpdateTolvoAgentReady(
          util::AppendErrors(
              {install_err, role->not_valid, CAChangeReport(*cfg, *election_, seams_.pass)}),
          Error(), installed_note);
    }
    election_->install_err = install_err;
    return install_err;
  }();

  m.CountOperation(metrics::kCheckSecrets);
  if (err) m.CountError(metrics::kCheckSecrets);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow() - started);
  m.ObserveLatencyMicros(metrics::kCheckSecrets, static_cast<double>(elapsed.count()) / 1000.0);
  (void)store.Close();
  return err;
}

}  // namespace tolvo::secrets
