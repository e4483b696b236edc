#include "core/pkg/node/uninstall/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/node/setup/remove.h"
#include "core/pkg/node/setup/setup.h"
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

// The names in the directory open at fd, sorted; an unreadable directory gives none.
std::vector<std::string> NamesAt(int fd) {
  std::vector<std::string> out;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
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

namespace {

// ---- the agent's names in a directory, removed through the directory's descriptor ----

// A directory opened for the removal of the agent's names in it: the checked path (its parent
// open, for the directory's own removal), its descriptor (opened through that parent, no link
// followed) and its identity.
struct OpenedDir {
  utils::CheckedPath at;
  lib::fs::UniqueFd fd;
  struct stat st {};
};

// Opens the directory the path names, a link at its end followed once (utils::OpenResolved's
// checks: no system directory, nothing that moved meanwhile). None when nothing or no directory
// is there.
Result<std::optional<OpenedDir>> OpenDir(const std::string& path) {
  auto checked = utils::OpenResolved(path, "remove");
  if (!checked) return Fail(checked.error());
  if (!*checked || !(*checked)->want_dir) return std::optional<OpenedDir>();
  OpenedDir d;
  d.at = std::move(**checked);
  d.fd.Reset(::openat(d.at.parent.Get(), d.at.base.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<OpenedDir>();
    return Fail(Error::FromErrno(errno, "open", d.at.real));
  }
  if (::fstat(d.fd.Get(), &d.st) != 0) return Fail(Error::FromErrno(errno, "fstat", d.at.real));
  return std::optional<OpenedDir>(std::move(d));
}

// Whether the name is one of `names` or a temporary AtomicFile made of one
// (".<name>.tmp-<pid>-l<n>" exactly: an operator's ".<name>.tmp-notes" is not the agent's).
bool IsOwn(const std::string& n, const std::vector<std::string>& names) {
  for (const auto& a : names)
    if (n == a || lib::fs::IsTemporaryOf(n, a)) return true;
  return false;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

// What RemoveOwnNames took from a directory and what it left there.
struct OwnNames {
  std::vector<std::string> removed;
  std::vector<std::string> stays;
};

// Removes from the directory open at dir_fd (resolved as `real`, shown as `shown`) every entry
// that is one of the agent's `names` or a temporary of one, each as a tree on the directory's
// own mount: no link followed, a mount met left in place with what is on it and reported (a
// warning). What else the directory holds stays.
OwnNames RemoveOwnNames(const log::Logger& logger, int dir_fd, const std::string& real,
                        const std::string& shown, const std::vector<std::string>& names) {
  OwnNames out;
  for (const auto& n : NamesAt(dir_fd)) {
    if (!IsOwn(n, names)) {
      out.stays.push_back(n);
      continue;
    }
    if (Error e = utils::RemoveAt(dir_fd, real, n, /*unmount=*/false))
      logger.Warnf("remove dir: %s\n       %s", JoinPath(shown, n), e.Text());
    struct stat st {};
    if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.stays.push_back(n);
    } else {
      out.removed.push_back(n);
    }
  }
  return out;
}

// " (a, b)": what went, for the INFO line; nothing when nothing went.
std::string Removed(const std::vector<std::string>& removed) {
  return removed.empty() ? "" : " (" + ListNames(removed) + ")";
}

// What happens to a directory once the agent's names in it went.
enum class DirRule {
  kWholeAtOwnPlace,  // the agent's own place goes whole; elsewhere as kEmptied
  kEmptied,          // removed where it held nothing else, as rmdir does
  kKept,             // stays (a configuration directory elsewhere), and the INFO line says so
};

// One row of the removal table: a configured directory, the agent's names in it, its rule.
struct OwnDir {
  std::string path;                // as configured
  std::string shown;               // how the log names it ("<path> (<key>)")
  std::vector<std::string> names;  // the agent's names in it
  DirRule rule = DirRule::kEmptied;
  std::string own;          // kWholeAtOwnPlace: the agent's own place
  bool keep_link = false;   // a link there stays (it is the operator's arrangement)
  bool keep_mount = false;  // a mount there stays mounted (deactivate keeps the etcd disk)
};

// The directory of the row once the agent's names went and it held nothing else: a mount there
// goes as a mount point does (unmounted, its file system keeps its data; kept with
// keep_mount), then the directory is removed through its checked parent as rmdir does, so that
// the kernel refuses it while anything is in it. What came there after the listing, or lay
// below the mount, stays, and one INFO line names it.
void RemoveEmptied(const log::Logger& logger, const OwnDir& row, OpenedDir& dir) {
  const std::string& real = dir.at.real;
  for (const auto& m : utils::MountPoints()) {
    if (m != real) continue;
    if (row.keep_mount) return;
    dir.fd.Reset();
    if (Error e = setup::UnmountAtOrBelow(real)) {
      logger.Warnf("unmount %q: %v", row.path, e);
      return;
    }
    break;
  }
  if (::unlinkat(dir.at.parent.Get(), dir.at.base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
    return;
  if (errno == ENOTEMPTY || errno == EEXIST) {
    lib::fs::UniqueFd below(::openat(dir.at.parent.Get(), dir.at.base.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    logger.Infof(
        "%s holds files that are not the agent's: only the agent's files were removed, "
        "the directory and what else it holds stay: %s",
        row.shown, ListNames(below ? NamesAt(below.Get()) : std::vector<std::string>{}));
    return;
  }
  logger.Warnf("remove path: %s\n       %s", row.path,
               Error::FromErrno(errno, "remove", row.path).Text());
}

// The removal rule every configured directory of the agent follows: the agent's own place
// goes whole (kWholeAtOwnPlace); elsewhere the agent's names go through the directory's
// descriptor, the directory as its rule says, and one INFO line names what went and what
// stays. A link there loses the agent's files where it leads, then goes itself (unless
// keep_link); the directory it leads to stays.
void RemoveOwnDir(const log::Logger& logger, const OwnDir& row) {
  if (row.path.empty()) return;
  struct stat lst {};
  const bool link = ::lstat(row.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (row.rule == DirRule::kWholeAtOwnPlace && !link &&
      (row.names.empty() || setup::CleanPath(row.path) == setup::CleanPath(row.own))) {
    setup::RemoveAllLogged(logger, row.path);
    return;
  }
  auto dir = OpenDir(row.path);
  if (!dir) {
    logger.Warnf("remove dir: %s\n       %s", row.path, dir.error().Text());
    return;
  }
  if (!*dir) {
    // A link to nothing, or to something that is no directory: only the link is the agent's.
    if (link && !row.keep_link) setup::RemoveLogged(logger, row.path);
    return;
  }
  bool foreign = false;
  for (const auto& n : NamesAt((*dir)->fd.Get())) foreign = foreign || !IsOwn(n, row.names);
  const OwnNames r = RemoveOwnNames(logger, (*dir)->fd.Get(), (*dir)->at.real, row.path, row.names);
  if (link) {
    if (!row.keep_link) setup::RemoveLogged(logger, row.path);
    if (!r.stays.empty()) {
      logger.Infof(
          "%s is a link: only the agent's files were removed where it leads%s, the "
          "directory there and what else it holds stay: %s",
          row.shown, Removed(r.removed), ListNames(r.stays));
    }
    return;
  }
  if (row.rule == DirRule::kKept) {
    if (!r.stays.empty()) {
      logger.Infof(
          "%s is not the agent's own configuration directory: only the agent's files "
          "were removed%s, the directory and what else it holds stay: %s",
          row.shown, Removed(r.removed), ListNames(r.stays));
    } else {
      logger.Infof(
          "%s is not the agent's own configuration directory: only the agent's files "
          "were removed%s, the empty directory stays",
          row.shown, Removed(r.removed));
    }
    return;
  }
  // A directory that held nothing else (setup made it) goes too, but only as an empty
  // directory: a file put there after the listing, or one below a mount over it that the
  // listing could not see, is not the agent's.
  if (!foreign && r.stays.empty()) {
    RemoveEmptied(logger, row, **dir);
    return;
  }
  logger.Infof(
      "%s holds files that are not the agent's: only the agent's files were "
      "removed%s, the directory and what else it holds stay: %s",
      row.shown, Removed(r.removed), ListNames(r.stays));
}

// The mount that is seen at the path (the last of the table there); none when nothing is
// mounted there.
const utils::MountEntry* TopAt(const std::vector<utils::MountEntry>& table,
                               const std::string& real) {
  const utils::MountEntry* top = nullptr;
  for (const auto& m : table)
    if (m.point == real) top = &m;
  return top;
}

// Whether a whole file system is mounted at the path and seen nowhere else in the table (a data
// disk of its own); a mount of a part of one (a bind of a directory) or one also mounted
// elsewhere is not.
bool WholeDiskAt(const std::vector<utils::MountEntry>& table, const std::string& real) {
  const utils::MountEntry* top = TopAt(table, real);
  if (top == nullptr || top->root != "/") return false;
  for (const auto& m : table)
    if (m.id != top->id && m.devno == top->devno) return false;
  return true;
}
bool WholeDiskAt(const std::string& real) {
  auto table = utils::ReadMountInfo();
  return table && WholeDiskAt(*table, real);
}

// A disk's own "lost+found", made by mkfs, goes with the disk's agent files while it is empty (a
// full one holds what fsck recovered).
void DropEmptyLostFound(int disk_fd) { (void)::unlinkat(disk_fd, "lost+found", AT_REMOVEDIR); }

// ---- the secret stores' directories ----

// The areas the store keeps its objects in, below "data" in its directory; the temporaries it
// writes lie in them beside the objects.
const char* const kStoreAreas[] = {"master", "node", "client"};

// The store's own names in its directory, wherever that directory is: "data/master",
// "data/node" and "data/client" with what is in them (the master package with the cluster CA's
// key among it); "data" and the directory itself only as empty directories (the directory
// kept with keep_dir). What else is there stays, and one INFO line names it (unless quiet: the
// etcd directory's rule speaks for a store in the etcd directory itself).
void RemoveStoreDir(const log::Logger& logger, std::string_view key, const std::string& path,
                    bool keep_dir, bool quiet) {
  if (path.empty()) return;
  auto dir = OpenDir(path);
  if (!dir) {
    logger.Warnf("remove dir: %s\n       %s", path, dir.error().Text());
    return;
  }
  if (!*dir) return;
  OpenedDir& d = **dir;
  std::vector<std::string> removed;
  lib::fs::UniqueFd data(
      ::openat(d.fd.Get(), "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (data) {
    const std::vector<std::string> areas(std::begin(kStoreAreas), std::end(kStoreAreas));
    const OwnNames r = RemoveOwnNames(logger, data.Get(), JoinPath(d.at.real, "data"),
                                      JoinPath(path, "data"), areas);
    for (const auto& n : r.removed) removed.push_back("data/" + n);
    data.Reset();
    if (::unlinkat(d.fd.Get(), "data", AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST) {
      logger.Warnf("remove path: %s\n       %s", JoinPath(path, "data"),
                   Error::FromErrno(errno, "remove", JoinPath(path, "data")).Text());
    }
  }
  if (quiet) return;
  const bool disk = WholeDiskAt(d.at.real);
  if (disk) DropEmptyLostFound(d.fd.Get());
  const std::vector<std::string> left = NamesAt(d.fd.Get());
  if (left.empty()) {
    if (keep_dir) return;
    d.fd.Reset();
    if (disk) {
      if (Error e = setup::UnmountAtOrBelow(d.at.real)) {
        logger.Warnf("unmount %q: %v", path, e);
        return;
      }
    }
    if (::unlinkat(d.at.parent.Get(), d.at.base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST) {
      logger.Warnf("remove path: %s\n       %s", path,
                   Error::FromErrno(errno, "remove", path).Text());
    }
    return;
  }
  logger.Infof(
      "%s (%s) holds files that are not the store's: only the store's objects were "
      "removed%s, the directory and what else it holds stay: %s",
      path, std::string(key), Removed(removed), ListNames(left));
}

// ---- the etcd data directory ----

// What the agent keeps in the etcd path: etcd's data ("etcd", the pod's data directory, or
// "member" where etcd was given the path itself), the marker of a prepared data store, and the
// first name of the store's directory where that lies below, unless the store's rule kept that
// directory (what stays in it is not the agent's).
std::vector<std::string> EtcdNames(const std::string& etcd_real, const std::string& store_real,
                                   bool store_kept) {
  std::vector<std::string> names = {"etcd", "member", "data-store-ready"};
  if (!store_kept && !store_real.empty() && store_real != etcd_real &&
      Below(store_real, etcd_real)) {
    const std::string rel = store_real.substr(setup::CleanPath(etcd_real).size());
    const size_t start = rel.find_first_not_of('/');
    if (start != std::string::npos)
      names.push_back(rel.substr(start, rel.find('/', start) - start));
  }
  return names;
}

// The etcd data directory. The default place ("/mnt/master-pd") is the agent's own: its data
// disk is emptied and stays mounted (deactivate) or is unmounted (uninstall), as
// setup::EmptyLogged does. A directory configured elsewhere loses the agent's files by name
// (RemoveOwnDir): a mount below it that is not the agent's stays with what lies below it, and a
// warning names it; where the directory is the root of a disk seen only there, the disk's own
// "lost+found" goes too while it is empty (mkfs made it; a full one holds what fsck recovered),
// the disk stays mounted under deactivate and is unmounted where nothing else is on it under
// uninstall. A bind of another directory there, or a disk also seen elsewhere, is left to
// EmptyLogged (unmounted with its data kept, a warning naming where it is seen).
void RemoveEtcdDir(const log::Logger& logger, const std::string& etcd,
                   const std::string& store_real, bool store_kept, bool keep) {
  if (etcd.empty()) return;
  auto whole = [&] {
    setup::EmptyLogged(logger, etcd);
    if (!keep) setup::RemoveAllLogged(logger, etcd);
  };
  if (setup::CleanPath(etcd) == setup::CleanPath(setup::HostPath("/mnt/master-pd"))) return whole();
  auto dir = OpenDir(etcd);
  if (!dir || !*dir) return whole();  // refused or no directory: said there
  const std::string real = (*dir)->at.real;
  auto table = utils::ReadMountInfo();
  if (!table) {
    logger.Warnf("remove dir: %s\n       %s", etcd, table.error().Text());
    return;
  }
  if (TopAt(*table, real) != nullptr) {
    if (!WholeDiskAt(*table, real)) {
      dir->reset();  // an open directory on the mount would keep it busy
      return whole();
    }
    DropEmptyLostFound((*dir)->fd.Get());
  }
  for (const auto& m : *table) {
    if (m.point == real || !Below(m.point, real)) continue;
    logger.Warnf(
        "%s (etcd_storage.path) has %s mounted below it: that mount and what lies below "
        "it stay",
        etcd, m.point);
  }
  dir->reset();
  RemoveOwnDir(logger, OwnDir{.path = etcd,
                              .shown = etcd + " (etcd_storage.path)",
                              .names = EtcdNames(real, store_real, store_kept),
                              .rule = DirRule::kEmptied,
                              .keep_link = keep,
                              .keep_mount = keep});
}

// ---- the processes that hold a file system ----

// The processes that hold something on the file system of the device (as fuser -m finds
// them): their working or root directory, an open file or a mapped file there. Each as
// "<pid> (<command>: cwd, root, open file, mapped file)".
std::vector<std::string> Holders(dev_t dev) {
  std::vector<std::string> out;
  auto on = [dev](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && st.st_dev == dev;
  };
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + pid;
    std::vector<std::string> what;
    if (on(base + "/cwd")) what.push_back("cwd");
    if (on(base + "/root")) what.push_back("root");
    std::error_code fd_ec;
    for (const auto& f : std::filesystem::directory_iterator(base + "/fd", fd_ec)) {
      if (on(f.path().string())) {
        what.push_back("open file");
        break;
      }
    }
    std::ifstream maps(base + "/maps");
    for (std::string line; std::getline(maps, line);) {
      // address perms offset major:minor inode path
      std::istringstream fields(line);
      std::string addr, perms, offset, devno;
      uint64_t inode = 0;
      fields >> addr >> perms >> offset >> devno >> inode;
      const size_t colon = devno.find(':');
      if (inode == 0 || colon == std::string::npos) continue;
      unsigned long maj = std::strtoul(devno.substr(0, colon).c_str(), nullptr, 16);
      unsigned long min = std::strtoul(devno.substr(colon + 1).c_str(), nullptr, 16);
      if (::makedev(maj, min) == dev) {
        what.push_back("mapped file");
        break;
      }
    }
    if (what.empty()) continue;
    std::string comm;
    std::ifstream(base + "/comm") >> comm;
    std::string list;
    for (const auto& w : what) list += (list.empty() ? "" : ", ") + w;
    out.push_back(pid + " (" + comm + ": " + list + ")");
  }
  return out;
}

// A directory that stays a mount point after its unmount failed: what it still holds, and the
// processes that hold it or a mount below it.
struct StillMountedDir {
  std::vector<std::string> left;
  std::string holders;
};

// The names in the directory `base` of the parent open at parent_fd (no link followed), sorted;
// a directory that cannot be opened or read is an error naming `shown`.
Result<std::vector<std::string>> ReadNames(int parent_fd, const std::string& base,
                                           const std::string& shown) {
  lib::fs::UniqueFd fd(
      ::openat(parent_fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open", shown));
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open", shown));
  (void)fd.Release();
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "read", shown));
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the directory is still a mount point, and then what it holds and who holds it. None
// where no directory is configured, nothing is there, or the place is one the agent never owns
// (a relative path, a system directory, also through a link: refused before anything was
// mounted or unmounted there). A check that cannot look (the path cannot be opened or moved
// while it was checked, the mount table or the directory cannot be read) is an error: what was
// written there may still be readable.
Result<std::optional<StillMountedDir>> StillMounted(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto checked = utils::OpenResolved(dir, "unmount");
  if (!checked) {
    if (utils::IsRefusedPlace(checked.error())) return std::nullopt;
    return Fail(checked.error());
  }
  if (!*checked) return std::nullopt;
  const std::string real = (*checked)->real;
  auto table = utils::ReadMountInfo();
  if (!table) return Fail(table.error());
  std::vector<dev_t> devs;
  bool mounted = false;
  for (const auto& m : *table) {
    if (!Below(m.point, real)) continue;
    mounted = mounted || m.point == real;
    struct stat st {};
    if (::stat(m.point.c_str(), &st) == 0 &&
        std::find(devs.begin(), devs.end(), st.st_dev) == devs.end())
      devs.push_back(st.st_dev);
  }
  if (!mounted) return std::nullopt;
  auto left = ReadNames((*checked)->parent.Get(), (*checked)->base, real);
  if (!left) return Fail(left.error());
  StillMountedDir out;
  out.left = std::move(*left);
  std::vector<std::string> holders;
  for (const dev_t dev : devs) {
    for (auto& h : Holders(dev))
      if (std::find(holders.begin(), holders.end(), h) == holders.end()) holders.push_back(h);
  }
  out.holders = holders.empty() ? std::string("no process found") : ListNames(holders);
  return std::optional<StillMountedDir>(std::move(out));
}

// ---- the places where a mount is seen too ----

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

std::string QuotedList(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& o : items) list += (list.empty() ? "" : ", ") + lib::gofmt::Sprintf("%q", o);
  return list;
}

// The mounts at or below the kubelet directory (the pods' volumes, their secrets among them)
// that are also seen outside it: unmounted here they stay readable there. One warning for each.
void WarnVolumesSeenElsewhere(const log::Logger& logger, const std::string& kubelet_dir) {
  auto checked = utils::OpenResolved(kubelet_dir, "unmount");
  if (!checked || !*checked) return;
  const std::string real = (*checked)->real;
  auto table = utils::ReadMountInfo();
  if (!table) return;
  for (const auto& m : *table) {
    if (!Below(m.point, real)) continue;
    std::vector<std::string> outside;
    for (auto& o : OtherPlaces(*table, m))
      if (!Below(o, real)) outside.push_back(std::move(o));
    if (outside.empty()) continue;
    logger.Warnf("%s is also mounted at %s: unmounted here, what it holds stays readable there",
                 m.point, QuotedList(outside));
  }
}

}  // namespace

void Controller::MustUninstall() {
  platform_provider_ = MustProvider(ctx_);
  platform_provider_->AssertRootUser();
  TakeSetupLock();
  StopTolvo(Logger());
  RemoveAllContainers(Logger(), ctx_);
  StopDocker(Logger());
  const auto cfg = config::GlobalConfig();
  Logger().Info("Unmounting tmpfs");
  // What the agent wrote on the safe directory's memory file system goes before it is
  // unmounted: a mount that stays (busy, or seen elsewhere too) would keep it readable.
  EmptySafeDir(Logger(), /*only_mounted=*/true);
  const std::string safe = cfg->GetString("tolvo.fixed.safe_config_dir");
  if (Error e = system::RemoveDirTmpfs(safe)) {
    if (auto still = StillMounted(safe); still && *still) {
      Logger().Warnf("%s stays mounted: %v; held by %s%s", safe, e, (*still)->holders,
                     (*still)->left.empty() ? std::string(", emptied")
                                            : ", still holding: " + ListNames((*still)->left));
    } else if (!utils::IsRefusedPlace(e)) {
      // Unmounted, but its fstab line may stay; or not known (the end of the run says so).
      Logger().Warnf("unmount %q: %v", safe, e);
    }
  }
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
  } else {
    WarnVolumesSeenElsewhere(Logger(), *kubelet_dir);
    if (Error e = setup::UnmountAtOrBelow(*kubelet_dir))
      Logger().Warnf("unmount %q: %v", *kubelet_dir, e);
  }
  Logger().Info("Uninstall packages");
  RemoveConfig();
  system::Controller services = setup::NewServiceController();
  (void)services.DaemonReload();
  (void)services.ResetFailedStates();
  // Whatever the agent wrote on a safe directory that stays mounted (busy) must not stay there
  // readable under a status that says all went well.
  // Nor where the check cannot tell: only a place the agent never owns counts as gone.
  auto still = StillMounted(safe);
  if (!still) {
    setup::Abort(Error::New(lib::gofmt::Sprintf(
        "Cannot check whether %s still holds what the agent wrote there (the cluster's keys "
        "among it): %v; see that nothing is mounted there (findmnt %s) or that it is empty, "
        "then run uninstall again",
        safe, still.error(), safe)));
  }
  if (*still && !(*still)->left.empty()) {
    setup::Abort(Error::New(
        lib::gofmt::Sprintf("%s stays mounted with what the agent wrote there (%s), held by %s",
                            safe, ListNames((*still)->left), (*still)->holders)));
  }
}

void Controller::TakeSetupLock() {
  const std::string var_lib = config::GlobalConfig()->GetString("tolvo.fixed.var_lib_dir");
  struct stat st {};
  if (var_lib.empty() || var_lib.front() != '/' || ::stat(var_lib.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return;  // no setup ran here, none can hold the lock
  const std::string path = setup::SetupLockPath();
  if (Error e = lib::fs::MkdirAll(lib::fs::ParentDir(path), 0755))
    setup::Abort(Error::New(lib::gofmt::Sprintf("Cannot take the setup's lock %q: %v", path, e)));
  const auto deadline = std::chrono::steady_clock::now() + lock_wait_;
  bool said = false;
  int unheld_failures = 0;
  for (;;) {
    auto lock = lib::fs::LockFile(path, 0600);
    if (lock) {
      lock_ = std::move(*lock);
      return;
    }
    // Only a lock someone holds is waited for; a failure while nobody holds it (tried again a
    // few times: the holder may have gone in between) is said as it is.
    auto held = lib::fs::FileLocked(path);
    if (!held || (!*held && ++unheld_failures > 3)) {
      setup::Abort(Error::New(lib::gofmt::Sprintf("Cannot take the setup's lock %q: %v", path,
                                                  held ? lock.error() : held.error())));
    }
    if (!*held) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      setup::Abort(Error::New(lib::gofmt::Sprintf(
          "A setup is running (it holds %s): uninstall waited %v for it to end and changed "
          "nothing; run uninstall again once the setup has ended (%v)",
          path, lock_wait_, lock.error())));
    }
    if (!said) {
      Logger().Infof("A setup is running (it holds %s): waiting up to %v for it to end", path,
                     lock_wait_);
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
  // The agent's own place goes whole; as a link it loses the agent's files where it leads, then
  // the link. Another directory (--config names a file elsewhere) loses only the agent's files,
  // and the INFO line names them and what stays.
  RemoveOwnDir(logger, OwnDir{.path = dir,
                              .shown = dir,
                              .names = std::move(names),
                              .rule = own_dir ? DirRule::kWholeAtOwnPlace : DirRule::kKept,
                              .own = own_dir ? dir : std::string(),
                              .keep_link = !own_dir});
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

}  // namespace

void RemoveAgentDir(const log::Logger& logger, std::string_view key) {
  const std::string dir = config::GlobalConfig()->GetString(std::string(key));
  RemoveOwnDir(logger, OwnDir{.path = dir,
                              .shown = dir + " (" + std::string(key) + ")",
                              .names = AgentNames(key),
                              .rule = DirRule::kWholeAtOwnPlace,
                              .own = DefaultDir(key)});
}

void RemoveDataDirs(const log::Logger& logger, bool keep) {
  const auto cfg = config::GlobalConfig();
  const std::string etcd = cfg->GetString("etcd_storage.path");
  // The directory store (the master package in it on a master), wherever it is: beside a
  // configuration elsewhere, or reached through a link, its objects go all the same.
  if (cfg->GetString("secret_provider.type") == "dir") {
    const std::string path = cfg->GetString("secret_provider.dir.path");
    if (!path.empty() && path.front() == '/')
      RemoveStoreDir(logger, "secret_provider.dir.path", path, keep, false);
  }
  // The agent store's local objects, held on masters that serve the store: in the etcd path
  // itself, below it or in a directory of their own, the store's names go by the store's rule,
  // told apart by the file system's identity, not the spelling of the paths.
  const std::string store = cfg->GetString("secret_provider.tolvoagent.local_storage_path");
  std::string store_real;   // where the store's directory is, resolved
  bool same = false;        // it is the etcd directory itself
  bool store_kept = false;  // the store's rule left files in its directory
  if (!store.empty() && store.front() == '/') {
    auto s = OpenDir(store);
    if (s && *s) {
      store_real = (*s)->at.real;
      auto e = etcd.empty() ? Result<std::optional<OpenedDir>>() : OpenDir(etcd);
      same = e && *e && (*s)->st.st_dev == (*e)->st.st_dev && (*s)->st.st_ino == (*e)->st.st_ino;
    }
  }
  if (cfg->GetBool("is_master") && cfg->GetString("secret_provider.type") == "tolvoagent" &&
      !store_real.empty()) {
    RemoveStoreDir(logger, "secret_provider.tolvoagent.local_storage_path", store, keep || same,
                   same);
    // What stays in it is not the agent's; an empty directory is.
    if (auto s = OpenDir(store_real); s && *s) store_kept = !NamesAt((*s)->fd.Get()).empty();
  }
  RemoveEtcdDir(logger, etcd, store_real, store_kept, keep);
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

void EmptySafeDir(const log::Logger& logger, bool only_mounted) {
  const std::string key = "tolvo.fixed.safe_config_dir";
  const std::string dir = config::GlobalConfig()->GetString(key);
  if (dir.empty()) return;
  auto opened = OpenDir(dir);
  if (!opened) {
    logger.Warnf("remove dir: %s\n       %s", dir, opened.error().Text());
    return;
  }
  if (!*opened) return;  // missing, or no directory there
  OpenedDir& d = **opened;
  const std::string real = d.at.real;
  auto table = utils::ReadMountInfo();
  if (!table) {
    logger.Warnf("remove dir: %s\n       %s", dir, table.error().Text());
    return;
  }
  const utils::MountEntry* top = TopAt(*table, real);
  if (top == nullptr && only_mounted) return;
  if (top != nullptr) {
    struct statfs sf {};
    const bool setups =
        top->root == "/" && ::fstatfs(d.fd.Get(), &sf) == 0 && sf.f_type == TMPFS_MAGIC;
    const std::vector<std::string> others = OtherPlaces(*table, *top);
    if (!setups && !others.empty()) {
      logger.Warnf(
          "%s is not the memory file system setup mounts, and what is mounted there is "
          "also seen at %s: the agent's files on it are not removed and stay readable "
          "there",
          dir, QuotedList(others));
      return;
    }
    // Something else mounted there and seen nowhere else: unmounted next, what is on it goes
    // out of reach with the mount. The memory file system setup mounts is emptied always: an
    // unmount that fails (a process holds it) would leave the keys on it readable.
    if (only_mounted && !setups) return;
  }
  if (top == nullptr && setup::CleanPath(dir) != setup::CleanPath(DefaultDir(key))) {
    // No memory file system there: a directory configured among other files loses only the
    // agent's, and the INFO line names what went and what stays.
    const OwnNames r = RemoveOwnNames(logger, d.fd.Get(), real, dir, AgentNames(key));
    if (!r.stays.empty()) {
      logger.Infof(
          "%s (%s) holds files that are not the agent's: only the agent's files were "
          "removed%s, the directory and what else it holds stay: %s",
          dir, key, Removed(r.removed), ListNames(r.stays));
    }
    return;
  }
  (void)RemoveOwnNames(logger, d.fd.Get(), real, dir, NamesAt(d.fd.Get()));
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
