// Removal of the agent and of the seeder from a node.
//
// Controller::MustUninstall: the platform provider and the root check (either missing ends the
// process, status 2, before anything changes); setup's lock (setup::SetupLockPath), held for the
// whole run: a setup that holds it is waited for 30 s at most, then uninstall ends with status 2
// and a message saying so, before anything changes; the agent and kubelet services are stopped
// and disabled; every container is removed ("docker rm -f $(docker ps -a -q) ", 1 h, outcome
// ignored: it removes every container of the host); the engine is stopped and disabled; the
// safe configuration directory's tmpfs is emptied (always: an unmount that fails would leave
// the keys readable; something else mounted there and also seen elsewhere is left with a
// warning naming the other places), then unmounted and its fstab entry dropped (with the checks
// of removal: "/", a top-level or system directory is neither unmounted nor dropped, also when
// a link or ".." leads there); a mount that stays (busy) is named in a warning with the
// processes that hold it (their working or root directory, an open or a mapped file on it, as
// fuser -m finds them), and where anything stays on it at the end the run ends with status 2
// naming it and them; so does a run whose last check cannot read the directory or the mount
// table (a permission, an I/O error, a link swapped in meanwhile), while a place refused as one
// the agent never owns (a relative path, a system directory) or no configured directory counts
// as nothing left; the credentials the agent wrote
// below "<var_lib_dir>" go (the components' kubeconfigs, each with its client key, and the
// engine's registry login "<var_lib_dir>/kubelet/config.json", a component's directory too when
// nothing else is in it); everything mounted at or below "<var_lib_dir>/kubelet" is unmounted
// (also when that directory is no mount point itself, as the pods' volume mounts usually are),
// and a warning names each of those mounts that is also seen outside it (a pod's secret volume
// bound elsewhere stays readable there);
// the units, system files and executables are removed (each with every temporary of it), the
// stores' and the etcd data (RemoveDataDirs), the cluster and the safe directory
// (RemoveAgentDir: whole where each is the agent's own; elsewhere the agent's files by name,
// then the directory where it is empty), and the configuration directory (RemoveConfigDir:
// whole only where it is the agent's own); the service manager is reloaded.
//
// One rule for every directory configured elsewhere than the agent's own place: it is opened
// once (a link at its end followed once, system directories refused) and the agent's names in
// it (with the temporaries AtomicFile makes of them) are removed through that descriptor, each
// as a tree on the directory's own mount (no link followed, a mount met left in place and
// reported); what else it holds stays, and one INFO line names what went and what stays.
// Packages stay.
//
// Trees go through setup::RemoveTree: no link is followed, no other mount is entered, a
// mount point is unmounted before it is removed, and "/", top-level and system directories
// are refused. Files below a configured directory (the executables below "tolvo.fixed.tolvo_dir",
// the seeder's configuration) are skipped with a warning when that directory is empty or
// relative.
//
// SeederController::MustUninstall removes the seeder's unit, job and executable, and its
// configuration "seeder.yaml" from the agent's own configuration directory; beside a
// configuration file elsewhere that file is left, and an INFO line says so. Every step after
// the root check logs its failures and goes on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/setup/provider.h"
#include "lib/fs/fd.h"

namespace tolvo::uninstall {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustUninstall();
  // How long MustUninstall waits for a running setup to end (30 s unless set).
  void SetSetupLockWait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

 private:
  // Takes setup's lock (setup::SetupLockPath), waiting lock_wait_ at most for a setup that holds
  // it; refuses then (status 2), before anything changed.
  void TakeSetupLock();
  void RemoveConfig() const;

  exe::Context ctx_;
  std::unique_ptr<setup::PlatformProvider> platform_provider_;
  std::chrono::milliseconds lock_wait_ = std::chrono::seconds(30);
  lib::fs::UniqueFd lock_;
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  void MustUninstall();

 private:
  exe::Context ctx_;
  std::unique_ptr<setup::PlatformProvider> platform_provider_;
};

// The steps uninstall and deactivate share, each logging through the caller's logger and
// ignoring every outcome: stop and then disable "tolvo" and "tolvo-kubelet"; remove every
// container; stop and disable "docker".
void StopTolvo(const log::Logger& logger);
void RemoveAllContainers(const log::Logger& logger, const exe::Context& ctx);
void StopDocker(const log::Logger& logger);

// The script that removes every container (a blank at its end), run with kRemoveContainersTimeout.
// The removals uninstall and deactivate --remove-data share, each logging its failures as
// warnings through the caller's logger and going on.
//
// RemoveConfigDir: the configuration directory ("tolvo.fixed.tolvo_config_dir") is removed whole
// where it is the agent's own, the directory the configuration is looked for in when no file is
// named ("/etc/tolvo"). Any other directory (a --config file elsewhere) loses only the agent's
// files: "daemon.yaml", "daemon.sample.yaml", "extensions" and the loaded file, each with every
// temporary of it; the directory and everything else stay, and one INFO line names what went
// and what stays.
// The agent's own directory as a link loses the agent's files so where it leads, then the link.
void RemoveConfigDir(const log::Logger& logger);
// RemoveDataDirs: first the stores' directories, by the store's rule wherever they are (the
// directory store "secret_provider.dir.path" where it is the store in use, and on a master that
// serves the agent store its local storage path, told from the etcd directory by the file
// system's identity): the store's own names "data/master", "data/node" and "data/client" with
// what is in them (the master package, the cluster CA's key among it, and the store's
// temporaries), then "data" and the directory only as empty directories (kept with `keep`; a
// disk mounted there and seen nowhere else loses its empty "lost+found" and, unless `keep`, is
// unmounted); what else is there stays and one INFO line names it.
// Then "etcd_storage.path": at its default "/mnt/master-pd" it is emptied as setup::EmptyLogged
// does (a whole file system seen only there, the data disk, is emptied and stays mounted;
// anything else is unmounted with its data kept and a warning naming where it is seen) and,
// unless `keep`, unmounted and removed. Configured elsewhere it loses the agent's names ("etcd",
// "member", "data-store-ready", the first name of the store's directory below it unless files
// stay there) by the rule above; a mount below it that is not one of them stays with what lies
// below it, and a warning names it; where it is the root of a disk seen only there (or a link
// to one) the disk's empty "lost+found" goes too and the disk stays mounted, unmounted and its
// directory removed only where nothing else was on it and not `keep`; a bind of another
// directory or a disk also seen elsewhere is emptied as at the default place. A directory that
// held nothing else goes as an empty directory (a link there as itself, kept with `keep`).
void RemoveDataDirs(const log::Logger& logger, bool keep);
// RemoveCredentials: the components' kubeconfigs and the registry login below "<var_lib_dir>",
// with every temporary of them; a component's directory when nothing else is left in it (a
// link there stays, silently).
void RemoveCredentials(const log::Logger& logger);
// EmptySafeDir: empties the safe directory ("tolvo.fixed.safe_config_dir", a link followed
// once) through its descriptor where the memory file system setup mounts is there (a whole
// tmpfs) or nothing is mounted (a plain directory configured among other files loses only the
// agent's files, as with RemoveAgentDir); where something else is mounted there and is also
// seen at other places of the mount table, a warning names each of them and nothing is removed.
// With only_mounted (uninstall, which unmounts next), the memory file system is emptied always
// and something else mounted there only where it is also seen elsewhere.
void EmptySafeDir(const log::Logger& logger, bool only_mounted);
// RemoveAgentDir: the cluster or the safe configuration directory (`key`) is removed whole where
// it is the agent's own place (its default, "/etc/kubernetes" or "/srv/kubernetes"). A directory
// configured elsewhere loses the agent's files (AgentNames, with their temporaries) by the rule
// above;
// where it held nothing else, it then goes as an empty directory (a mount there unmounted
// first, its file system's data kept), and the kernel refuses it when something came there
// after it was listed or lay below that mount. Where anything stays, one INFO line names it. A link
// there loses the agent's files where it leads (by name, through the link), then goes itself; the
// directory it leads to stays. A key without a list of the agent's names is removed whole.
void RemoveAgentDir(const log::Logger& logger, std::string_view key);
// The names the agent writes in the directory of the key: for the cluster and the safe
// directory their fixed files and the overlay's files for them ("templates/cluster_config_dir",
// "templates/safe_config_dir"); none for other keys.
std::vector<std::string> AgentNames(std::string_view key);
// A file, link or tree removed (setup::RemoveAllLogged), and every temporary of it.
void RemoveFileLogged(const log::Logger& logger, const std::string& path);

inline constexpr char kRemoveAllContainersScript[] = "docker rm -f $(docker ps -a -q) ";
inline constexpr exe::Duration kRemoveContainersTimeout = std::chrono::hours(1);

}  // namespace tolvo::uninstall
