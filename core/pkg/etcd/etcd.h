// etcd operations of the etcd commands: snapshot backup, etcdctl in a container, restore.
//
// Not part of this build yet: each operation logs ERROR "etcd <operation>: not built yet" and
// returns (none of them ends the process).
#pragma once

#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"

namespace tolvo::etcd {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Saves a snapshot and moves it to the destination.
  void MustBackup(const std::string& file) const;
  // Runs etcdctl with the arguments (masters only; no time limit).
  void RunEtcdctl(const std::vector<std::string>& args) const;
  // Copies the snapshot to the restore file of the etcd storage.
  void MustRestore(const std::string& file) const;

 private:
  exe::Context ctx_;
};

Controller NewEtcdController(exe::Context ctx);

}  // namespace tolvo::etcd
