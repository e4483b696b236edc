// What the hypervisor tells a VMware virtual machine about itself: guest variables read over
// the guest-information channel ("info-get guestinfo.<key>"), above all the OVF environment
// document of "guestinfo.ovfEnv".
//
//   auto env = vmware::GetOvfEnv();        // reads and parses afresh on every call
//   if (!env) return env.error();
//   std::string name = env->Get("vCloud_computerName");   // "" when the document lacks it
//
// The channel is the hypervisor's I/O port, which only a VMware guest may touch: elsewhere,
// and on a guest whose backdoor the hypervisor restricts to the kernel
// ("monitor_control.restrict_backdoor"), the `in` instruction raises a general-protection
// fault (SIGSEGV). So the port is tried only after the machine has shown itself to be a VMware
// guest twice over: the DMI system vendor ("/sys/class/dmi/id/sys_vendor" under the host root)
// is "VMware, Inc." and the processor's hypervisor leaf says "VMwareVMware". Even then every
// use of the port runs in a short-lived child process (fork, the port work, the answer over a
// pipe, _exit), so a fault ends the child and never the agent: a faulting version query is
// "not a VMware guest" (logged at DEBUG), a faulting RPC the channel error "the hypervisor
// port faulted (...)". The child allocates nothing and takes no lock, so forking a threaded
// process is safe; it writes no core file. Only x86-64 has the port.
//
// Limits: a reply of the channel is read up to kMaxReplyBytes; a child that has not answered
// within kGuardLimit is killed; the OVF document is parsed by pugixml (no DTD, no entity
// expansion beyond the predefined ones).
//
// Not thread-safe: one call at a time per process (the channel is one hypervisor resource).
// Log lines carry the tag "vmwareutil".
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::vmware {

inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr std::chrono::seconds kGuardLimit{30};

// The OVF environment document (DMTF OVF environment, namespace
// "http://schemas.dmtf.org/ovf/environment/1", matched by URI whatever the prefix).
struct OvfEnv {
  struct PlatformSection {
    std::string Kind, Version, Vendor, Locale;
  } Platform;
  // Property key to value; a key that occurs twice keeps the later value.
  std::map<std::string, std::string> Properties;

  std::string Get(const std::string& key) const {
    auto it = Properties.find(key);
    return it == Properties.end() ? "" : it->second;
  }
};

// Parses a document; an empty or malformed one, or another root element, is an error.
Result<OvfEnv> ParseOvfEnv(std::string_view doc);

// The guest-information channel.
class GuestChannel {
 public:
  virtual ~GuestChannel() = default;
  // True on a VMware guest; false (no error) elsewhere.
  virtual Result<bool> IsVMwareGuest() = 0;
  // One guest RPC: the request text, the reply text ("1 ..." success, "0 ..." refusal).
  virtual Result<std::string> Call(std::string_view request) = 0;
};

struct BackdoorOptions {
  std::string host_root;  // where the DMI files are read ("" is "/")
  // Test seam: trusts the DMI vendor alone, so that the port is tried (and faults) on a
  // machine whose processor is no VMware guest's.
  bool skip_processor_check = false;
};

// The hypervisor's port.
std::unique_ptr<GuestChannel> NewBackdoorChannel(BackdoorOptions options = {});

// The guest variable "guestinfo.<key>" (no second prefix when the key begins with "guestinfo");
// an unset variable is "".
Result<std::string> GetGuestInfo(GuestChannel& channel, std::string_view key);

Result<OvfEnv> GetOvfEnv(GuestChannel& channel);
// Over the hypervisor's port of this machine.
Result<OvfEnv> GetOvfEnv();

}  // namespace tolvo::vmware
