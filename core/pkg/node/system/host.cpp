/*
 * Holds the process-wide Host record through which the module reaches configuration, metrics,
 * memory and disk sizes, and host files. Defaults builds a complete record, SetHost fills the gaps
 * of a caller's record from it, and the detail helpers look the record up on every call, so a
 * replacement takes effect at once. Replacement takes no lock and must not overlap with use in
 * other threads.
 */
#include "core/pkg/node/system/host.h"

#include "core/pkg/config/config.h"
#include "core/pkg/utils/disk.h"
#include "lib/errors/fatal.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tolvo::system {

namespace {

Result<uint64_t> KernelTotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return Fail(Error::FromErrno(errno, "sysinfo"));
  // totalram counts units of mem_unit bytes; widening both first keeps the product in 64 bits.
  // 4194304 units of 4096 bytes give 17179869184 bytes (16 GiB).
  return static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit);
}

Result<uint64_t> FileSystemTotal(const std::string& path) {
  auto usage = utils::GetDiskUsage(path);
  if (!usage) return Fail(usage.error());
  return usage->Total;
}

Host Defaults() {
  Host h;
  h.config_string = [](std::string_view key) {
    // Fetched at call time, not captured, so a configuration loaded after this record was built is
    // still seen.
    auto cfg = config::GlobalConfig();
    return cfg ? cfg->GetString(key) : std::string();
  };
  h.config_strings = [](std::string_view key) {
    auto cfg = config::GlobalConfig();
    return cfg ? cfg->GetStringSlice(key) : std::vector<std::string>();
  };
  h.condition_gauge = [](const std::string&, const std::string&, double) {};
  h.total_memory = KernelTotalMemory;
  h.disk_total = FileSystemTotal;
  return h;
}

Host& Current() {
  // Never deleted, so the record stays usable while static objects are destroyed at exit.
  static Host* host = new Host(Defaults());
  return *host;
}

}  // namespace

const Host& GetHost() { return Current(); }

void SetHost(Host host) {
  // Calling an empty std::function throws, hence the fill-in. root is not filled in, because empty
  // is a valid value there.
  Host d = Defaults();
  if (!host.config_string) host.config_string = d.config_string;
  if (!host.config_strings) host.config_strings = d.config_strings;
  if (!host.condition_gauge) host.condition_gauge = d.condition_gauge;
  if (!host.total_memory) host.total_memory = d.total_memory;
  if (!host.disk_total) host.disk_total = d.disk_total;
  if (host.fstab.empty()) host.fstab = d.fstab;
  Current() = std::move(host);
}

void ResetHost() { Current() = Defaults(); }

namespace detail {

std::string ConfigString(std::string_view key) { return GetHost().config_string(key); }
std::vector<std::string> ConfigStrings(std::string_view key) {
  return GetHost().config_strings(key);
}
void SetConditionGauge(const std::string& condition, const std::string& id, double value) {
  GetHost().condition_gauge(condition, id, value);
}
std::string HostPath(std::string_view path) { return GetHost().root + std::string(path); }

void Fatal(const Error& err) {
  const std::string text = lib::errors::FatalText(err);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(2);
}

}  // namespace detail

}  // namespace tolvo::system
