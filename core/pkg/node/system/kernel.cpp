/*
 * Loads kernel modules and decides whether NVIDIA support applies to the host. Module loading goes
 * through ModuleLoader, which gathers failures into one chained error and remembers that modprobe
 * is missing, so one loader has to serve all lists of a run. GPU detection parses lspci output and
 * keeps its answer in a mutex-guarded state for the process. The two NvidiaCheck functions combine
 * that answer with a configuration switch, where "true" skips the probes and "auto" consults them.
 */
#include <algorithm>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/internal.h"
#include "core/pkg/node/system/kernel.h"
#include "core/pkg/node/system/platform.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::system {

using detail::Log;
using detail::Quote;
using lib::gofmt::Errorf;

namespace {

const RE2& FieldPattern() {
  // The quoted alternative comes first, so a quoted text with blanks stays one field. It needs at
  // least one character inside the quotes; an empty "" is picked up by \S+ instead and still
  // counts as a field, which keeps later positions right.
  static const RE2 re(R"(("[^"]+"|\S+))");
  return re;
}

struct NvidiaState {
  std::mutex mu;
  // Empty means not probed yet, which differs from a remembered false.
  std::optional<bool> enable;
};

NvidiaState& Nvidia() {
  static NvidiaState* s = new NvidiaState();
  return *s;
}

// The shell's status for a command it cannot find.
constexpr int kCommandNotFound = 127;

// With nothing held, err passes through unchanged; otherwise only its text survives, as a line in
// front of the held error.
Error Chain(const Error& held, const Error& err) {
  return held ? Error::Wrap(held, err.Text() + "\n") : err;
}

// Loads lists of modules one by one. Once modprobe itself is not found it is not run again: the
// modules left unloaded are collected, to be named in one error (Missing) instead of one
// "command not found" per module.
struct ModuleLoader {
  const exe::Context& runner;
  Error not_found;  // the first run that found no modprobe

  Error List(const std::vector<std::string>& names, Error held,
             std::vector<std::string>& unloaded) {
    for (const auto& name : names) {
      if (not_found) {
        // A name refused here would not load with modprobe installed either, so it gets its own
        // failure and stays out of the unloaded list.
        if (Error bad = detail::RefuseOptionLikeName("kernel module", name)) {
          held = Chain(held, bad);
        } else {
          unloaded.push_back(name);
        }
        continue;
      }
      Error err = modprobe(runner, name);
      if (!err) continue;
      // The script is the single modprobe command, so bash's exit status 127 means that modprobe
      // was not found. Other failures concern one module, and the loop goes on to the next.
      if (err.Code() == kCommandNotFound) {
        not_found = err;
        unloaded.push_back(name);
        continue;
      }
      held = Chain(held, err);
    }
    return held;
  }

  // held, with one failure in front that names the modules modprobe was missing for and what
  // to do; held itself when there are none.
  Error Missing(const Error& held, const std::vector<std::string>& unloaded) const {
    if (unloaded.empty()) return held;
    std::string names;
    for (const auto& name : unloaded) names += (names.empty() ? "" : ", ") + name;
    const bool one = unloaded.size() == 1;
    // For "rbd" and "overlay" the text begins "the kernel modules rbd, overlay were not loaded";
    // for "rbd" alone, "the kernel module rbd was not loaded".
    return Chain(held, Error::Wrap(not_found, lib::gofmt::Sprintf(
                                                  "the kernel module%s %s %s not loaded: modprobe "
                                                  "was not found; install it (the kmod package "
                                                  "provides it) or put it on PATH",
                                                  one ? "" : "s", names, one ? "was" : "were")));
  }
};

}  // namespace

Error modprobe(const exe::Context& runner, std::string_view name) {
  if (Error err = detail::RefuseOptionLikeName("kernel module", name)) return err;
  auto r = detail::RunScript(runner, "modprobe " + Quote(name));
  if (r.err) return Error::Wrap(r.err, r.err_out);
  return {};
}

Error modprobeList(const exe::Context& runner, const std::vector<std::string>& names, Error held) {
  ModuleLoader loader{runner};
  std::vector<std::string> unloaded;
  held = loader.List(names, std::move(held), unloaded);
  return loader.Missing(held, unloaded);
}

Error LoadKernelModules(const exe::Context& runner) {
  ModuleLoader loader{runner};
  std::vector<std::string> unloaded;  // the required and custom modules, for want of modprobe
  Error held = loader.List({"br_netfilter", "rbd", "overlay"}, Error(), unloaded);

  // Must follow the loading of br_netfilter, which creates the net.bridge settings. It runs even
  // if that load failed, and its own failure is then added to the chain.
  auto r = detail::RunScript(runner, "sysctl net.bridge.bridge-nf-call-iptables=1");
  if (r.err) held = held ? Error::Wrap(held, r.err_out + "\n") : Error::Wrap(r.err, r.err_out);

  Log().Info("Loading optional kernel modules");
  // A separate list keeps the optional names out of the returned error; they appear only in the
  // warning.
  std::vector<std::string> optional_unloaded;
  if (Error opt = loader.Missing(
          loader.List({"ip_vs", "ip_vs_rr", "ip_vs_wrr", "ip_vs_sh"}, Error(), optional_unloaded),
          optional_unloaded)) {
    Log().Warnf("Cannot load optional kernel modules: %v", opt);
    Log().Warn("Setup will continue");
  }

  std::vector<std::string> custom = detail::ConfigStrings("tolvo.setup.kernel_modules");
  if (!custom.empty()) {
    Log().Info("Loading custom kernel modules");
    // Continues with the same held error and unloaded list, so without modprobe the required and
    // custom names end up in one message.
    held = loader.List(custom, held, unloaded);
  }
  return loader.Missing(held, unloaded);
}

std::vector<std::string> extractQuotedStrings(std::string_view line) {
  std::vector<std::string> fields;
  re2::StringPiece input(line.data(), line.size());
  std::string field;
  while (RE2::FindAndConsume(&input, FieldPattern(), &field)) fields.push_back(field);
  return fields;
}

Result<std::vector<PCIDevice>> FindPCIDevices(const exe::Context& runner, std::string_view vendor,
                                              std::string_view device, std::string_view cls) {
  const std::string filter =
      std::string(vendor) + ":" + std::string(device) + ":" + std::string(cls);
  auto r = detail::RunScript(runner, "lspci -nn -m -d " + Quote(filter));
  if (r.err) {
    return Fail(Errorf("Could not execute 'lspci': '%v' (stdout: '%s', stderr: '%s')", r.err, r.out,
                       r.err_out));
  }
  std::vector<PCIDevice> devices;
  // No matching device is a valid, empty result. Without this return the loop would parse one
  // empty line and fail for too few values.
  if (r.out.empty()) return devices;
  std::string_view rest = r.out;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::vector<std::string> f = extractQuotedStrings(line);
    // Fields are slot, class, vendor, device: 01:00.0 "3D controller [0302]" "V [10de]" "D [1234]"
    // gives f[1] to f[3] as class, vendor and device. Further fields are ignored, and one short
    // line fails the whole call.
    if (f.size() < 4)
      return Fail(Errorf("Parse lspci output failed: too few values in the string '%s'", line));
    if (f[1].find("0302") != std::string::npos || f[1].find("0300") != std::string::npos) {
      devices.push_back(PCIDevice{f[2], f[1], f[3]});
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return devices;
}

bool NvidiaDevicesAvailable(const exe::Context& runner) {
  NvidiaState& st = Nvidia();
  // Held during the probe too, so concurrent first callers wait for one lspci run and share its
  // answer.
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.enable) return *st.enable;
  // Stored before probing, so the early return on failure leaves false remembered and later calls
  // do not retry.
  st.enable = false;
  auto devices = FindPCIDevices(runner, "10de", "*", "*");
  if (!devices) {
    Log().Warnf("Could not find PCI devices: '%v'", devices.error());
    return false;
  }
  if (!devices->empty()) {
    st.enable = true;
    Log().Infof("The following %d Nvidia 3D controllers were found:", devices->size());
    for (const auto& d : *devices)
      Log().Infof("vendor: %s, class: %s, device: %s", d.Vendor, d.Class, d.Device);
  }
  return *st.enable;
}

void ResetNvidiaStatus() {
  NvidiaState& st = Nvidia();
  std::lock_guard<std::mutex> lock(st.mu);
  st.enable.reset();
}

bool NvidiaSoftwareAvailable(const exe::Context& runner) {
  // The file check honours the configured root and comes first, sparing the script when the
  // runtime is absent.
  if (!detail::PathExists(detail::HostPath("/usr/bin/nvidia-container-runtime"))) return false;
  return !detail::RunScript(runner, "modinfo \"$(modprobe --resolve-alias nvidia)\"").err;
}

bool NvidiaCheckSoftwareSetupNeeded(const exe::Context& runner, bool preparing_image) {
  const std::string v = detail::ConfigString("tolvo.features.nvidia_devices.enable");
  if (v == "true") return true;
  // Values other than "true" and "auto", the empty one included, mean no.
  if (v != "auto") return false;
  const Platform p = GetHostPlatform(runner);
  const std::string name = detail::Lower(p.OsDistro);
  const std::string_view rev = p.OsRevision;
  // Prefix matches on the lower-cased name and the revision: "Ubuntu" with "16.04.3" qualifies,
  // "18.10" does not.
  const bool suitable =
      ((name.starts_with("redhat") || name.starts_with("red hat") || name.starts_with("rhel") ||
        name.starts_with("centos")) &&
       rev.starts_with("7")) ||
      (name.starts_with("ubuntu") &&
       (rev.starts_with("14.04") || rev.starts_with("16.04") || rev.starts_with("18.04")));
  if (!suitable) return false;
  // While an image is being prepared the distribution alone decides, and this machine is not
  // probed for a GPU.
  return preparing_image || NvidiaDevicesAvailable(runner);
}

bool NvidiaCheckEnableInRuntime(const exe::Context& runner) {
  const std::string v = detail::ConfigString("tolvo.features.nvidia_devices.enable");
  // The device answer is remembered, but the software check runs again on each call, so a runtime
  // installed later is noticed.
  if (v == "auto") return NvidiaDevicesAvailable(runner) && NvidiaSoftwareAvailable(runner);
  return v == "true";
}

}  // namespace tolvo::system
