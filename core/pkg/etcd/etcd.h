// etcd operations of the etcd commands on a master: snapshot backup, etcdctl in a container,
// and scheduling a restore.
//
//   etcd::Controller c = etcd::NewEtcdController(exe::NewContext());
//   if (Error e = c.MustBackup("/root/etcd.db")) ...;  // already logged
//
// Each operation starts a one-off container of the etcd image ("tolvo.docker_image.etcd") with
// the credentials, environment and host directories of the etcd container of the rendered
// static pod ("<tolvo.fixed.cluster_config_dir>/manifests/etcd.manifest"), on the host network,
// with the snapshot base (the host's /tmp) bound in, and runs etcdctl (API v3) in it. etcdctl
// runs without a time limit, so a long command is not cut off.
//
// Backup: the snapshot holds every secret of the cluster. It is saved into a fresh directory
// under /tmp that only root can enter, made 0600, and moved to the destination only when
// etcdctl succeeded (utils::RenameFile: across file systems a copy beside the destination that
// replaces it in one rename, so a failed backup keeps the previous one); the directory is
// removed in every case. Restore: the snapshot is copied to "<etcd_storage.path>/etcd/
// restore.db", where the etcd pod restores from when it starts, and only when it is a whole
// etcd snapshot whose tree the restore can walk (SnapshotCheck, over the bytes copied and the
// pages of the copy): a file the restore would refuse, fail on or never end on must not be
// scheduled, since the pod tries it at its next start. The copy is created 0600; a restore
// file that already exists (a restore is scheduled) is never replaced; a copy that fails
// leaves no file behind.
//
// Nothing here ends the process: every failure is logged at ERROR (tag "etcd-controller") and
// returned (the same text), and the command that called the operation ends with status 1, so
// that a scheduled backup whose snapshot never arrived does not report success.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::etcd {

// The directory the snapshot's private directory is made in; it is bound into the container at
// the same path, so etcdctl writes where the backup looks.
inline constexpr std::string_view kSnapshotBase = "/tmp";

class Controller {
 public:
  explicit Controller(exe::Context ctx, std::string snapshot_base = std::string(kSnapshotBase))
      : ctx_(std::move(ctx)), snapshot_base_(std::move(snapshot_base)) {}
  // Saves a snapshot and moves it to the destination.
  [[nodiscard]] Error MustBackup(const std::string& file) const;
  // Runs etcdctl with the arguments (masters only; no time limit).
  [[nodiscard]] Error RunEtcdctl(const std::vector<std::string>& args) const;
  // Copies the snapshot to the restore file of the etcd storage.
  [[nodiscard]] Error MustRestore(const std::string& file) const;

  // The container run for etcdctl from the etcd manifest (no command set); none when the
  // manifest is missing or has another shape (logged at ERROR).
  std::optional<exe::DockerRun> NewEtcdctlCommandTemplate() const;

 private:
  exe::Context ctx_;
  std::string snapshot_base_;
};

Controller NewEtcdController(exe::Context ctx,
                             std::string snapshot_base = std::string(kSnapshotBase));

}  // namespace tolvo::etcd
