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
  static const RE2 re(R"(("[^"]+"|\S+))");
  return re;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct NvidiaState {
  std::mutex mu;
  std::optional<bool> enable;
};

NvidiaState& Nvidia() {
  static NvidiaState* s = new NvidiaState();
  return *s;
}

}  // namespace

Error modprobe(const exe::Context& runner, std::string_view name) {
  if (Error err = detail::RefuseOptionLikeName("kernel module", name)) return err;
  auto r = detail::RunScript(runner, "modprobe " + Quote(name));
  if (r.err) return Error::Wrap(r.err, r.err_out);
  return {};
}

Error modprobeList(const exe::Context& runner, const std::vector<std::string>& names, Error held) {
  for (const auto& name : names) {
    Error err = modprobe(runner, name);
    if (!err) continue;
    held = held ? Error::Wrap(held, err.Text() + "\n") : err;
  }
  return held;
}

Error LoadKernelModules(const exe::Context& runner) {
  Error held = modprobeList(runner, {"br_netfilter", "rbd", "overlay"}, Error());

  auto r = detail::RunScript(runner, "sysctl net.bridge.bridge-nf-call-iptables=1");
  if (r.err) held = held ? Error::Wrap(held, r.err_out + "\n") : Error::Wrap(r.err, r.err_out);

  Log().Info("Loading optional kernel modules");
  if (Error opt = modprobeList(runner, {"ip_vs", "ip_vs_rr", "ip_vs_wrr", "ip_vs_sh"}, Error())) {
    Log().Warnf("Cannot load optional kernel modules: %v", opt);
    Log().Warn("Setup will continue");
  }

  std::vector<std::string> custom = detail::ConfigStrings("tolvo.setup.kernel_modules");
  if (custom.empty()) return held;
  Log().Info("Loading custom kernel modules");
  return modprobeList(runner, custom, held);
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
  if (r.out.empty()) return devices;
  std::string_view rest = r.out;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::vector<std::string> f = extractQuotedStrings(line);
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
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.enable) return *st.enable;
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
  if (!detail::PathExists(detail::HostPath("/usr/bin/nvidia-container-runtime"))) return false;
  return !detail::RunScript(runner, "modinfo \"$(modprobe --resolve-alias nvidia)\"").err;
}

bool NvidiaCheckSoftwareSetupNeeded(const exe::Context& runner, bool preparing_image) {
  const std::string v = detail::ConfigString("tolvo.features.nvidia_devices.enable");
  if (v == "true") return true;
  if (v != "auto") return false;
  const Platform p = GetHostPlatform(runner);
  const std::string name = Lower(p.OsDistro);
  const std::string_view rev = p.OsRevision;
  const bool suitable =
      ((name.starts_with("redhat") || name.starts_with("red hat") || name.starts_with("rhel") ||
        name.starts_with("centos")) &&
       rev.starts_with("7")) ||
      (name.starts_with("ubuntu") &&
       (rev.starts_with("14.04") || rev.starts_with("16.04") || rev.starts_with("18.04")));
  if (!suitable) return false;
  return preparing_image || NvidiaDevicesAvailable(runner);
}

bool NvidiaCheckEnableInRuntime(const exe::Context& runner) {
  const std::string v = detail::ConfigString("tolvo.features.nvidia_devices.enable");
  if (v == "auto") return NvidiaDevicesAvailable(runner) && NvidiaSoftwareAvailable(runner);
  return v == "true";
}

}  // namespace tolvo::system
