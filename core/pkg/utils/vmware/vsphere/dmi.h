// What the vSphere utility client reads of the machine itself: its virtual machine UUID from
// the DMI product serial, and the normal form of a virtual disk UUID.
//
// The host root is a seam for tests: "" reads the real "/sys/class/dmi/id/product_serial",
// any other root reads the same path below it. Pure functions otherwise; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::vsphere {

inline constexpr std::string_view kProductSerialPath = "/sys/class/dmi/id/product_serial";

// "VMware-42 1c 5e 3d ... -e4 9f ..." (16 byte pairs, blanks and one "-") gives the
// 8-4-4-4-12 form of the 32 characters, their case kept.
Result<std::string> GetVMUUID(std::string_view host_root = {});

// Blanks and "-" removed, lower-cased: "6000C29a-..." -> 32 lower-case hexadecimal digits.
std::string formatVirtualDiskUUID(std::string_view uuid);

}  // namespace tolvo::vsphere
