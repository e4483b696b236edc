#include "core/pkg/node/uninstall/uninstall.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/remove.h"
#include "core/pkg/node/system/kernel.h"
#include "core/pkg/utils/remove.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::uninstall {
namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("uninstall-controller");
  return logger;
}

// Removed one by one; a failure (a missing file too) is ignored.
const char* const kSystemFiles[] = {
    "/etc/systemd/system/tolvo.service",
    "/etc/systemd/system/tolvo-kubelet.service",
    "/etc/systemd/system/docker.service.d/70-tolvo-override.conf",
    "/etc/systemd/system/iscsid.service.d/70-tolvo-override.conf",
    "/etc/logrotate.d/allvarlogs",
    "/etc/logrotate.d/docker-containers",
    "/etc/network/if-pre-up.d/tolvo",
    "/etc/sysctl.d/70-tolvo-settings.conf",
};
const char* const kPrograms[] = {"hyperkube",
                                 "kubectl",
                                 "kube-scheduler",
                                 "kube-proxy",
                                 "kube-controller-manager",
                                 "kubelet",
                                 "safe-format-and-mount.sh",
                                 "tolvo"};
// The components whose kubeconfig ("<var_lib_dir>/<component>/kubeconfig", the client key
// embedded) the agent renders; the kubelet's directory is the kubelet's own and stays.
const char* const kKubeconfigComponents[] = {"kubelet", "kube-proxy", "kube-controller-manager",
                                             "kube-scheduler", "addon-manager"};

// What the agent puts in the configuration directory: its configuration file (the bootstrap and
// the seeder write it), the sample setup renders and the extension archives. The seeder's
// "seeder.yaml" is the seeder's, removed by seeder uninstall.
const char* const kConfigFiles[] = {"daemon.yaml", "daemon.sample.yaml", "extensions"};
// What the agent writes in the cluster directory besides the files of the overlay's
// "templates/cluster_config_dir": the static pods, the add-ons and the kubelet's switches.
const char* const kClusterFiles[] = {"manifests", "addons", "tolvo-kubelet"};
// What the agent writes in the safe directory besides the overlay's
// "templates/safe_config_dir": the installed secrets and their checksums, the instance's
// certificates and the marker of a configured platform.
const char* const kSafeFiles[] = {"current", "current-checksum", "current-masters-checksum",
                                  "instance", "box.properties"};
// At most this many names of what stays are listed.
constexpr size_t kListedNames = 10;

// The names in a directory, sorted; an unreadable or missing directory gives none.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string ListNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < kListedNames; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kListedNames)
    out += lib::gofmt::Sprintf(" and %d more", int(names.size() - kListedNames));
  return out;
}

// The agent's `names` in `dir`, the directory `key` configures, each with its temporaries. False
// (said in a WARN, and nothing more removed) where a name would lead out of the directory.
bool RemoveNamesLogged(const log::Logger& logger, std::string_view key, const std::string& dir,
                       const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto path = setup::BelowConfiguredDir(key, dir, name);
    if (!path) {
      logger.Warnf("%v", path.error());
      return false;
    }
    RemoveFileLogged(logger, *path);
  }
  return true;
}

bool Below(const std::string& path, const std::string& dir) {
  const std::string p = setup::CleanPath(path), d = setup::CleanPath(dir);
  return p == d || p.starts_with(d == "/" ? d : d + "/");
}

std::unique_ptr<setup::PlatformProvider> MustProvider(const exe::Context& ctx) {
  auto provider = setup::GetPlatformProvider(ctx);
  if (!provider) setup::Abort(provider.error());
  return std::move(*provider);
}

}  // namespace

void Controller::MustUninstall() {
  platform_provider_ = MustProvider(ctx_);
  platform_provider_->AssertRootUser();
  StopTolvo(Logger());
  RemoveAllContainers(Logger(), ctx_);
  StopDocker(Logger());
  const auto cfg = config::GlobalConfig();
  Logger().Info("Unmounting tmpfs");
  // What the agent wrote on the safe directory's file system goes first where that file system
  // is also seen elsewhere: unmounted here, it would stay readable there.
  EmptySafeDir(Logger(), /*only_mounted=*/true);
  (void)system::RemoveDirTmpfs(cfg->GetString("tolvo.fixed.safe_config_dir"));
  // The credentials go before the kubelet directory is unmounted: where that directory is a
  // mount (a bind of another directory, a file system seen elsewhere too), they would stay on
  // it out of sight.
  RemoveCredentials(Logger());
  // The pods' volumes are mounted below it; nothing mounted (a node that never ran pods): nothing
  // runs.
  auto kubelet_dir = setup::BelowConfiguredDir(
      "tolvo.fixed.var_lib_dir", cfg->GetString("tolvo.fixed.var_lib_dir"), "kubelet");
  if (!kubelet_dir) {
    Logger().Warnf("%v", kubelet_dir.error());
  } else if (Error e = setup::UnmountAtOrBelow(*kubelet_dir)) {
    Logger().Warnf("unmount %q: %v", *kubelet_dir, e);
  }
  Logger().Info("Uninstall packages");
  RemoveConfig();
  system::Controller services = setup::NewServiceController();
  (void)services.DaemonReload();
  (void)services.ResetFailedStates();
}

void StopTolvo(const log::Logger& logger) {
  logger.Info("Stopping tolvo services");
  system::Controller services = setup::NewServiceController();
  (void)services.ServiceStop("tolvo");
  (void)services.ServiceStop("tolvo-kubelet");
  (void)services.ServiceDisable("tolvo");
  (void)services.ServiceDisable("tolvo-kubelet");
}

void RemoveAllContainers(const log::Logger& logger, const exe::Context& ctx) {
  logger.Info("Removing all containers");
  (void)ctx.ExecuteWithTimeout(exe::NewBash(kRemoveAllContainersScript), kRemoveContainersTimeout);
}

void StopDocker(const log::Logger& logger) {
  logger.Info("Stopping docker service");
  system::Controller services = setup::NewServiceController();
  (void)services.ServiceStop("docker");
  (void)services.ServiceDisable("docker");
}

void Controller::RemoveConfig() const {
  Logger().Info("Removing tolvo files");
  for (const char* file : kSystemFiles) {
    const std::string path = setup::HostPath(file);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    (void)lib::fs::RemoveTemporaries(path, /*only_stale=*/false);
  }
  const auto cfg = config::GlobalConfig();
  auto bin = setup::BelowConfiguredDir("tolvo.fixed.tolvo_dir",
                                       cfg->GetString("tolvo.fixed.tolvo_dir"), "bin");
  if (!bin) {
    Logger().Warnf("%v", bin.error());
  } else {
    for (const char* program : kPrograms) RemoveFileLogged(Logger(), *bin + "/" + program);
  }
  // A data disk mounted at the etcd path is emptied before it is unmounted: the member data and
  // the store's packages (the cluster CA's key among them) must not wait on the disk for the
  // next setup.
  RemoveDataDirs(Logger(), /*keep=*/false);
  RemoveAgentDir(Logger(), "tolvo.fixed.cluster_config_dir");
  // The safe directory's memory file system is unmounted by now: what lies below it was never
  // written there by the agent, unless nothing was mounted.
  RemoveAgentDir(Logger(), "tolvo.fixed.safe_config_dir");
  RemoveConfigDir(Logger());
}

void RemoveFileLogged(const log::Logger& logger, const std::string& path) {
  setup::RemoveAllLogged(logger, path);
  if (Error e = lib::fs::RemoveTemporaries(path, /*only_stale=*/false))
    logger.Warnf("remove path: %s\n       %s", path, e.Text());
}

void RemoveConfigDir(const log::Logger& logger) {
  const auto cfg = config::GlobalConfig();
  const std::string dir = cfg->GetString("tolvo.fixed.tolvo_config_dir");
  if (dir.empty()) return;
  const std::string own = cfg->SearchDir();
  const bool own_dir = !own.empty() && setup::CleanPath(dir) == setup::CleanPath(own);
  // The agent's own place as a link: removed as itself, it would leave the configuration (and
  // the credentials in it) readable where it leads. There the agent's files go, as elsewhere,
  // then the link.
  struct stat st {};
  const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (own_dir && !link) {
    setup::RemoveAllLogged(logger, dir);
    return;
  }
  // Another directory holds the configuration (--config names a file elsewhere): only the
  // agent's files go, what else is there is not the agent's to remove.
  std::vector<std::string> names(std::begin(kConfigFiles), std::end(kConfigFiles));
  // The loaded file by its name ("--config ./test.yaml" too: the directory is its parent).
  if (const std::string loaded = cfg->ConfigFilePath(); !loaded.empty()) {
    std::error_code ec;
    const std::string clean = setup::CleanPath(std::filesystem::absolute(loaded, ec).string());
    const std::string base = clean.substr(clean.find_last_of('/') + 1);
    if (!ec && !base.empty() && setup::CleanPath(dir) + "/" + base == clean &&
        std::find(names.begin(), names.end(), base) == names.end())
      names.push_back(base);
  }
  if (!RemoveNamesLogged(logger, "tolvo.fixed.tolvo_config_dir", dir, names)) return;
  const std::vector<std::string> left = NamesIn(dir);
  if (own_dir) {
    setup::RemoveLogged(logger, dir);
    if (!left.empty()) {
      logger.Infof("%s is a link: only the agent's files were removed where it leads, the "
                   "directory there and what else it holds stay: %s",
                   dir, ListNames(left));
    }
    return;
  }
  if (!left.empty()) {
    logger.Infof("%s is not the agent's own configuration directory: only the agent's files were "
                 "removed, the directory and what else it holds stay: %s",
                 dir, ListNames(left));
  } else {
    logger.Infof("%s is not the agent's own configuration directory: only the agent's files were "
                 "removed, the empty directory stays",
                 dir);
  }
}

std::vector<std::string> AgentNames(std::string_view key) {
  std::vector<std::string> names;
  std::string_view templates;
  if (key == "tolvo.fixed.cluster_config_dir") {
    names.assign(std::begin(kClusterFiles), std::end(kClusterFiles));
    templates = "templates/cluster_config_dir";
  } else if (key == "tolvo.fixed.safe_config_dir") {
    names.assign(std::begin(kSafeFiles), std::end(kSafeFiles));
    templates = "templates/safe_config_dir";
  } else {
    return names;
  }
  if (auto rendered = config::GlobalConfig()->AssetDir(templates)) {
    for (auto& n : *rendered)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return names;
}

namespace {

// The default of each directory key, the agent's own place for it.
std::string DefaultDir(std::string_view key) {
  if (key == "tolvo.fixed.cluster_config_dir") return setup::HostPath("/etc/kubernetes");
  if (key == "tolvo.fixed.safe_config_dir") return setup::HostPath("/srv/kubernetes");
  return {};
}

// The names of the directory that are neither one of `names` nor a temporary AtomicFile made
// of one (".<name>.tmp-<pid>-<n>" exactly: an operator's ".<name>.tmp-notes" is not the agent's).
std::vector<std::string> Foreign(const std::vector<std::string>& in,
                                 const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : in) {
    bool agents = false;
    for (const auto& a : names) agents = agents || n == a || lib::fs::IsTemporaryOf(n, a);
    if (!agents) out.push_back(n);
  }
  return out;
}

// The directory `dir` (configured under `key`) once the agent's files in it went: removed as
// rmdir does, so that the kernel refuses it while anything is in it. What came there after it was
// listed, or lay below a mount over it, stays, and one INFO line names it. A mount at the
// directory goes as a mount point does (unmounted, its file system keeps its data) before the
// directory below is tried; a link there is removed as itself.
void RemoveEmptiedDir(const log::Logger& logger, const std::string& dir, std::string_view key) {
  auto checked = utils::OpenChecked(dir, "remove");
  if (!checked) {
    logger.Warnf("remove dir: %s\n       %s", dir, checked.error().Text());
    return;
  }
  if (!*checked) return;  // gone already
  const std::string real = (*checked)->real;
  for (const auto& m : utils::MountPoints()) {
    if (m != real) continue;
    if (Error e = setup::UnmountAtOrBelow(dir)) {
      logger.Warnf("unmount %q: %v", dir, e);
      return;
    }
    break;
  }
  if (::remove(dir.c_str()) == 0 || errno == ENOENT) return;
  if (errno == ENOTEMPTY || errno == EEXIST) {
    logger.Infof("%s (%s) holds files that are not the agent's: only the agent's files were "
                 "removed, the directory and what else it holds stay: %s",
                 dir, std::string(key), ListNames(NamesIn(dir)));
    return;
  }
  logger.Warnf("remove path: %s\n       %s", dir, Error::FromErrno(errno, "remove", dir).Text());
}

}  // namespace

void RemoveAgentDir(const log::Logger& logger, std::string_view key) {
  const std::string dir = config::GlobalConfig()->GetString(std::string(key));
  if (dir.empty()) return;
  const std::string own = DefaultDir(key);
  const std::vector<std::string> names = AgentNames(key);
  // A link there leads to a directory of the operator's choice: removed as itself, it would
  // leave what the agent wrote there (the keys of the safe directory) readable. The agent's
  // files go where it leads, by name through the link, then the link; the directory it leads
  // to stays, with what else it holds.
  struct stat st {};
  if (!names.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (!RemoveNamesLogged(logger, key, dir, names)) return;
    const std::vector<std::string> left = NamesIn(dir);
    setup::RemoveLogged(logger, dir);
    if (!left.empty()) {
      logger.Infof("%s (%s) is a link: only the agent's files were removed where it leads, the "
                   "directory there and what else it holds stay: %s",
                   dir, std::string(key), ListNames(left));
    }
    return;
  }
  // The agent's own place goes whole.
  if (names.empty() || setup::CleanPath(dir) == setup::CleanPath(own)) {
    setup::RemoveAllLogged(logger, dir);
    return;
  }
  // Elsewhere the agent's files go by name. A directory that held nothing else (setup made it)
  // goes then too, but only as an empty directory: a file put there after the listing, or one
  // below a mount over it that the listing could not see, is not the agent's.
  const bool foreign = !Foreign(NamesIn(dir), names).empty();
  if (!RemoveNamesLogged(logger, key, dir, names)) return;
  if (!foreign) {
    RemoveEmptiedDir(logger, dir, key);
    return;
  }
  logger.Infof("%s (%s) holds files that are not the agent's: only the agent's files were "
               "removed, the directory and what else it holds stay: %s",
               dir, std::string(key), ListNames(NamesIn(dir)));
}

namespace {

// What the agent keeps in the etcd path: etcd's data ("etcd", the pod's data directory, or
// "member" where etcd was given the path itself), the store's directory where it lies below,
// and the marker of a prepared data store.
std::vector<std::string> EtcdNames(const std::string& etcd, const std::string& store) {
  std::vector<std::string> names = {"etcd", "member", "data-store-ready"};
  if (!store.empty() && Below(store, etcd)) {
    const std::string rel = setup::CleanPath(store).substr(setup::CleanPath(etcd).size());
    const size_t start = rel.find_first_not_of('/');
    if (start != std::string::npos) names.push_back(rel.substr(start, rel.find('/', start) - start));
  }
  return names;
}

// A plain directory configured for the etcd data (no mount there, not the default
// "/mnt/master-pd") loses the agent's files by name; true when it was handled so. Where it
// holds other files too, an INFO line names what stays. Where it held nothing else it goes then
// too, as an empty directory only (a link there as itself, unless `keep`): what came there
// after the listing stays, and is named. A mount there (the data disk, or a link to a directory
// on it) is left to the emptying of a data disk.
bool RemovePlainEtcdDir(const log::Logger& logger, const std::string& dir,
                        const std::vector<std::string>& names, bool keep) {
  if (setup::CleanPath(dir) == setup::CleanPath(setup::HostPath("/mnt/master-pd"))) return false;
  auto checked = utils::OpenResolved(dir, "remove");
  if (!checked || !*checked || !(*checked)->want_dir) return false;
  const std::string real = (*checked)->real;
  for (const auto& m : utils::MountPoints())
    if (m == real || Below(m, real)) return false;
  const bool foreign = !Foreign(NamesIn(real), names).empty();
  for (const auto& name : names) RemoveFileLogged(logger, real + "/" + name);
  if (!foreign) {
    // Only a link there stays with `keep` (its place kept, as the emptying of a link does).
    struct stat st {};
    if (!keep || ::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      RemoveEmptiedDir(logger, dir, "etcd_storage.path");
    } else if (const std::vector<std::string> left = NamesIn(real); !left.empty()) {
      logger.Infof("%s (etcd_storage.path) holds files that are not the agent's: only the "
                   "agent's files were removed, the directory and what else it holds stay: %s",
                   dir, ListNames(left));
    }
    return true;
  }
  logger.Infof("%s (etcd_storage.path) holds files that are not the agent's: only the agent's "
               "files were removed, the directory and what else it holds stay: %s",
               dir, ListNames(NamesIn(real)));
  return true;
}

}  // namespace

void RemoveDataDirs(const log::Logger& logger, bool keep) {
  const auto cfg = config::GlobalConfig();
  const std::string etcd = cfg->GetString("etcd_storage.path");
  std::vector<std::string> dirs = {etcd};
  // The agent store's local objects, held on masters that serve the store; below the etcd path
  // (the default) they go with it.
  const std::string store = cfg->GetString("secret_provider.tolvoagent.local_storage_path");
  if (cfg->GetBool("is_master") && cfg->GetString("secret_provider.type") == "tolvoagent" &&
      !store.empty() && store.front() == '/' && (etcd.empty() || !Below(store, etcd)))
    dirs.push_back(store);
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    if (dir == etcd && RemovePlainEtcdDir(logger, dir, EtcdNames(etcd, store), keep)) continue;
    // A whole file system seen only there is emptied and stays mounted; anything else (a bind
    // of another directory, a file system also mounted elsewhere) is unmounted with its data
    // kept, and a warning names where it is still seen.
    setup::EmptyLogged(logger, dir);
    if (!keep) setup::RemoveAllLogged(logger, dir);
  }
}

// The credentials the agent wrote below "<var_lib_dir>": each component's kubeconfig and the
// engine's registry login ("kubelet/config.json", written by docker login), with every temporary
// of them. A component's directory goes when nothing else is in it (the agent made it for the
// kubeconfig); what an operator put beside them stays, and so does its directory. A component
// directory that is a link is the operator's arrangement: the link stays as it is.
void RemoveCredentials(const log::Logger& logger) {
  const std::string var_lib = config::GlobalConfig()->GetString("tolvo.fixed.var_lib_dir");
  std::vector<std::string> files;
  for (const char* component : kKubeconfigComponents)
    files.push_back(std::string(component) + "/kubeconfig");
  files.push_back("kubelet/config.json");
  for (const auto& rel : files) {
    auto file = setup::BelowConfiguredDir("tolvo.fixed.var_lib_dir", var_lib, rel);
    if (!file) {
      logger.Warnf("%v", file.error());
      return;
    }
    RemoveFileLogged(logger, *file);
  }
  for (const char* component : kKubeconfigComponents) {
    if (std::string_view(component) == "kubelet") continue;
    auto dir = setup::BelowConfiguredDir("tolvo.fixed.var_lib_dir", var_lib, component);
    struct stat st {};
    if (!dir || ::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::rmdir(dir->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      logger.Warnf("remove path: %s\n       %s", *dir,
                   Error::FromErrno(errno, "remove", *dir).Text());
    }
  }
}

namespace {

// The places of the mount table, other than the mount `own`, where what is mounted at it is
// seen too: other mounts of its file system that show the directory it mounts (or all of it).
std::vector<std::string> OtherPlaces(const std::vector<utils::MountEntry>& table,
                                     const utils::MountEntry& own) {
  auto holds = [](const std::string& dir, const std::string& path) {
    return dir == "/" || path == dir || path.starts_with(dir + "/");
  };
  std::vector<std::string> out;
  for (const auto& m : table) {
    if (m.id == own.id || m.devno != own.devno) continue;
    if (holds(m.root, own.root)) {
      // All of it is seen there, below the directory that mount shows.
      const std::string rel = m.root == "/" ? own.root : own.root.substr(m.root.size());
      const std::string place = m.point == "/" ? rel : m.point + (rel == "/" ? "" : rel);
      out.push_back(place.empty() ? "/" : place);
    } else if (holds(own.root, m.root)) {
      out.push_back(m.point);  // a part of it is seen there
    }
  }
  return out;
}

}  // namespace

void EmptySafeDir(const log::Logger& logger, bool only_mounted) {
  const std::string dir = config::GlobalConfig()->GetString("tolvo.fixed.safe_config_dir");
  if (dir.empty()) return;
  auto checked = utils::OpenResolved(dir, "remove");
  if (!checked) {
    logger.Warnf("remove dir: %s\n       %s", dir, checked.error().Text());
    return;
  }
  if (!*checked || !(*checked)->want_dir) return;  // missing, or no directory there
  const std::string real = (*checked)->real;
  auto table = utils::ReadMountInfo();
  if (!table) {
    logger.Warnf("remove dir: %s\n       %s", dir, table.error().Text());
    return;
  }
  const utils::MountEntry* top = nullptr;  // the last mount at the place is the one seen
  for (const auto& m : *table)
    if (m.point == real) top = &m;
  if (top == nullptr && only_mounted) return;
  if (top != nullptr) {
    struct statfs sf {};
    const bool setups = top->root == "/" && ::statfs(real.c_str(), &sf) == 0 &&
                        sf.f_type == TMPFS_MAGIC;
    const std::vector<std::string> others = OtherPlaces(*table, *top);
    if (!setups && !others.empty()) {
      std::string list;
      for (const auto& o : others)
        list += (list.empty() ? "" : ", ") + lib::gofmt::Sprintf("%q", o);
      logger.Warnf("%s is not the memory file system setup mounts, and what is mounted there is "
                   "also seen at %s: the agent's files on it are not removed and stay readable "
                   "there",
                   dir, list);
      return;
    }
    // Unmounted next: seen nowhere else, what is on it goes out of reach with the mount (a
    // memory file system's content with it).
    if (only_mounted && others.empty()) return;
  }
  const std::vector<std::string> names = NamesIn(real);
  if (top == nullptr) {
    // No memory file system there: a directory configured among other files loses only the
    // agent's.
    const std::string key = "tolvo.fixed.safe_config_dir";
    const std::vector<std::string> agents = AgentNames(key);
    if (setup::CleanPath(dir) != setup::CleanPath(DefaultDir(key)) &&
        !Foreign(names, agents).empty()) {
      for (const auto& name : agents) RemoveFileLogged(logger, real + "/" + name);
      logger.Infof("%s (%s) holds files that are not the agent's: only the agent's files were "
                   "removed, the directory and what else it holds stay: %s",
                   dir, key, ListNames(NamesIn(real)));
      return;
    }
  }
  for (const auto& name : names) setup::RemoveAllLogged(logger, real + "/" + name);
}
void SeederController::MustUninstall() {
  platform_provider_ = MustProvider(ctx_);
  Logger().Infof("Platform identified as %v", platform_provider_->GetPlatform()->String());
  platform_provider_->AssertRootUser();
  Logger().Info("Stopping seeder services");
  system::Controller services = setup::NewServiceController();
  (void)services.ServiceStop("tolvo-seeder");
  (void)services.ServiceDisable("tolvo-seeder");
  Logger().Info("Removing tolvo seeder files");
  const auto cfg = config::GlobalConfig();
  for (const std::string& file : {setup::HostPath("/etc/systemd/system/tolvo-seeder.service"),
                                  setup::HostPath("/etc/init/tolvo-seeder.conf")}) {
    setup::RemoveLogged(Logger(), file);
    (void)lib::fs::RemoveTemporaries(file, /*only_stale=*/false);
  }
  const std::string config_dir = cfg->GetString("tolvo.fixed.tolvo_config_dir");
  const std::string own = cfg->SearchDir();
  for (const auto& [key, rel] : {std::pair{"tolvo.fixed.tolvo_config_dir", "seeder.yaml"},
                                 std::pair{"tolvo.fixed.tolvo_dir", "bin/seeder"}}) {
    auto file = setup::BelowConfiguredDir(key, cfg->GetString(key), rel);
    if (!file) {
      Logger().Warnf("%v", file.error());
    } else if (std::string_view(key) == "tolvo.fixed.tolvo_config_dir" &&
               (own.empty() || setup::CleanPath(config_dir) != setup::CleanPath(own))) {
      // Beside a configuration file elsewhere, a "seeder.yaml" may be the operator's own.
      Logger().Infof("%s is kept: %s is not the agent's own configuration directory", *file,
                     config_dir);
    } else {
      setup::RemoveLogged(Logger(), *file);
      (void)lib::fs::RemoveTemporaries(*file, /*only_stale=*/false);
    }
  }
}

}  // namespace tolvo::uninstall
