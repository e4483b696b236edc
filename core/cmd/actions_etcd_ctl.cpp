// etcd ctl: runs etcdctl with the positional arguments.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error EtcdCtlCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
