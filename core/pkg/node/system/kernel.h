// Host preparation for the node components: kernel modules and the bridge setting, NVIDIA GPU
// detection, and directories kept on a memory file system (tmpfs) that "/etc/fstab" mounts
// again at every boot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::system {

// ---- kernel modules ----

// Loads the required modules (br_netfilter, rbd, overlay), sets
// net.bridge.bridge-nf-call-iptables=1, tries the optional IPVS modules (a failure only warns)
// and loads the modules of "tolvo.setup.kernel_modules". Failures are chained newest first.
// Where the shell finds no modprobe (status 127) it is not run again: one failure names the
// required and custom modules left unloaded and what to do, one WARN the optional ones.
Error LoadKernelModules(const exe::Context& runner);
// "modprobe <name>"; the error reads "<stderr>: <runner error>".
Error modprobe(const exe::Context& runner, std::string_view name);
// Loads every name; each failure is chained in front of the error held so far (a missing
// modprobe as above).
Error modprobeList(const exe::Context& runner, const std::vector<std::string>& names, Error held);

// ---- PCI devices and NVIDIA ----

struct PCIDevice {
  std::string Vendor;  // as lspci -nn -m prints them, quotes included
  std::string Class;
  std::string Device;
  friend bool operator==(const PCIDevice&, const PCIDevice&) = default;
};

// The VGA and 3D controllers (class 0300, 0302) that "lspci -nn -m -d vendor:device:class" lists
// ("*" for any).
Result<std::vector<PCIDevice>> FindPCIDevices(const exe::Context& runner, std::string_view vendor,
                                              std::string_view device, std::string_view cls);
// The fields of one lspci -m line: "quoted texts" (quotes kept) and runs of non-blanks.
std::vector<std::string> extractQuotedStrings(std::string_view line);

// Whether the host has an NVIDIA display or 3D controller; probed once per process (a failed
// probe is remembered as false).
bool NvidiaDevicesAvailable(const exe::Context& runner);
// Forgets the probe result (tests).
void ResetNvidiaStatus();
// Whether the NVIDIA container runtime and a kernel module for the alias "nvidia" are installed.
bool NvidiaSoftwareAvailable(const exe::Context& runner);
// Whether setup is to install NVIDIA drivers and runtime ("tolvo.features.nvidia_devices.enable").
bool NvidiaCheckSoftwareSetupNeeded(const exe::Context& runner, bool preparing_image);
// Whether the container engine and the kubelet are to enable NVIDIA support now.
bool NvidiaCheckEnableInRuntime(const exe::Context& runner);

// ---- memory file system ----

// Makes sure the directory exists (a non-directory in its place is removed), has its fstab
// entry and is mounted as tmpfs.
Error EnsureDirTmpfs(const exe::Context& runner, const std::string& dir);
// Unmounts everything at or below the directory and removes its fstab entry; the directory stays.
// A directory that utils::RecursiveUnmount refuses ("/", a top-level or system directory, also
// through a link or "..") is refused before anything changes.
Error RemoveDirTmpfs(const std::string& dir);
// The fstab text with the entry "tmpfs <dir> tmpfs defaults,mode=0755" added (when no line is
// one) or every such line removed. A tmpfs mounts world-writable (1777) unless told otherwise,
// so adding also gives an entry without a "mode=" option (an older "defaults" one) the mode;
// other options of an entry stay. Blanks, tabs, line ends and backslashes in the directory are
// written as the octal escapes of the fstab format.
std::string switchTmpfsFstabEntry(std::string_view text, std::string_view dir, bool add);

}  // namespace tolvo::system
