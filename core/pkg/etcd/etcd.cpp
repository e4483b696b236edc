#include "core/pkg/etcd/etcd.h"

#include "core/pkg/log/log.h"

namespace tolvo::etcd {
namespace {
const log::Logger& Logger() {
  static const log::Logger logger = log::New("etcd");
  return logger;
}
}  // namespace

Controller NewEtcdController(exe::Context ctx) { return Controller(std::move(ctx)); }

void Controller::MustBackup(const std::string&) const { (void)Logger().Error("etcd backup: not built yet"); }
void Controller::RunEtcdctl(const std::vector<std::string>&) const { (void)Logger().Error("etcd ctl: not built yet"); }
void Controller::MustRestore(const std::string&) const { (void)Logger().Error("etcd restore: not built yet"); }

}  // namespace tolvo::etcd
