// etcd backup: snapshot of the local etcd database into --file.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error EtcdBackupCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
