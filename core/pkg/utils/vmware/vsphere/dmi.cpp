/*
 * Reads the machine's UUID from its DMI serial and brings disk UUIDs into one comparable form.
 * Both functions strip blanks and dashes with the same helper; only the disk form is lower-cased.
 */
#include "core/pkg/utils/vmware/vsphere/dmi.h"

#include <cctype>

#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::vsphere {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// Drops only the space and the dash. A tab or line end would stay and count towards the length, so
// GetVMUUID trims the serial first.
std::string WithoutBlanksAndDashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

}  // namespace

Result<std::string> GetVMUUID(std::string_view host_root) {
  const std::string path = std::string(host_root) + std::string(kProductSerialPath);
  auto content = lib::fs::ReadFile(path);
  if (!content) {
    return Fail(Error::Wrap(content.error(), lib::gofmt::Sprintf("unable to read vm uuid path: %s",
                                                                 std::string(kProductSerialPath))));
  }
  static constexpr std::string_view kPrefix = "VMware-";
  const std::string_view serial = TrimSpace(*content);
  if (!serial.starts_with(kPrefix)) {
    return Fail(Error::WithStack(
        lib::gofmt::Sprintf("prefix does not match expected, UUID from the file is %v", *content)));
  }
  const std::string hex = WithoutBlanksAndDashes(serial.substr(kPrefix.size()));
  // Sixteen byte pairs make 32 characters. The cuts below (8 + 4 + 4 + 4 + 12 = 32) rely on this,
  // since substr throws when its start lies beyond the end.
  if (hex.size() != 32) {
    return Fail(Error::WithStack(
        lib::gofmt::Sprintf("length check failed, UUID read from the file is %v", *content)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string formatVirtualDiskUUID(std::string_view uuid) {
  std::string out = WithoutBlanksAndDashes(uuid);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tolvo::vsphere
