// What the hypervisor tells a VMware virtual machine about itself: guest variables read over
// the guest-information channel ("info-get guestinfo.<key>"), above all the OVF environment
// document of "guestinfo.ovfEnv".
//
//   auto env = vmware::GetOvfEnv();        // reads and parses afresh on every call
//   if (!env) return env.error();
//   std::string name = env->Get("vCloud_computerName");   // "" when the document lacks it
//
// The channel is the hypervisor's I/O port, which only a VMware guest may touch: elsewhere
// the `in` instruction ends the process. So the port is used only after the machine has shown
// itself to be a VMware guest twice over: the DMI system vendor ("/sys/class/dmi/id/sys_vendor"
// under the host root) is "VMware, Inc." and the processor's hypervisor leaf says
// "VMwareVMware"; then the port must answer the version query. Anywhere else the answer is
// "not a VMware guest" (logged at DEBUG) and no port is touched. Only x86-64 has the port.
//
// Limits: a reply of the channel is read up to kMaxReplyBytes; the OVF document is parsed by
// pugixml (no DTD, no entity expansion beyond the predefined ones).
//
// Not thread-safe: one call at a time per process (the channel is one hypervisor resource).
// Log lines carry the tag "vmwareutil".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::vmware {

inline constexpr size_t kMaxReplyBytes = 1 << 20;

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

// The hypervisor's port, with the DMI files read under host_root ("" is "/").
std::unique_ptr<GuestChannel> NewBackdoorChannel(std::string host_root = "");

// The guest variable "guestinfo.<key>" (no second prefix when the key begins with "guestinfo");
// an unset variable is "".
Result<std::string> GetGuestInfo(GuestChannel& channel, std::string_view key);

Result<OvfEnv> GetOvfEnv(GuestChannel& channel);
// Over the hypervisor's port of this machine.
Result<OvfEnv> GetOvfEnv();

}  // namespace tolvo::vmware
