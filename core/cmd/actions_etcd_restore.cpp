// etcd restore: schedules a restore of the local etcd from --file.
#include "core/cmd/actions.h"

namespace tolvo::cmd {

Error EtcdRestoreCmdRun(const Invocation& inv) { return NotBuilt(inv); }

}  // namespace tolvo::cmd
