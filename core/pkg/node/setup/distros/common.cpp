/*
 * Turns package names into quoted bash commands and runs them through the execution context, as a
 * base for the distribution providers. A configured list is read and checked by
 * ConfiguredPackages, merged with built-in names by ConfiguredAugment, and quoted by ShellWords
 * when a script is put together. InstallWithSimulation builds on ShellWords and RunScript and can
 * first ask the package manager which names it lacks. Nothing is kept between calls; the
 * configuration and the setup flags are read anew each time.
 */
#include "core/pkg/node/setup/distros/common.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/cmd/flags/setup_flags.h"
#include "core/pkg/config/config.h"
#include "core/pkg/utils/shell.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::setup::distros {

using lib::gofmt::Sprintf;

const char* const kDockerRepository = "https://download.docker.com";

namespace {

// Blanks and control characters: no package manager takes them in a name.
bool PackageNameChar(char c) {
  // Without the cast a byte from 0x80 up would be negative where char is signed and fail the first
  // comparison; with it the bytes of UTF-8 letters pass.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

}  // namespace

Error CheckPackageNames(const std::vector<std::string>& names, std::string_view origin) {
  for (const auto& name : names) {
    // The empty test has to come first, because front() on an empty string is undefined.
    // "libc6:i386" passes, "-y" fails on its first character and "a b" on the blank.
    const bool ok = !name.empty() && name.front() != '-' &&
                    std::all_of(name.begin(), name.end(), PackageNameChar);
    if (!ok) {
      return Error::New(Sprintf(
          "invalid package name %q in %s: a name is not empty, does not begin with \"-\" and "
          "holds no blank or control character",
          name, std::string(origin)));
    }
  }
  return {};
}

Result<std::vector<std::string>> ConfiguredPackages(std::string_view key) {
  std::vector<std::string> names = config::GlobalConfig()->GetStringSlice(key);
  if (Error e = CheckPackageNames(names, Sprintf("%q", std::string(key)))) return Fail(e);
  return names;
}

Result<std::vector<std::string>> ConfiguredAugment(const std::vector<std::string>& base,
                                                   std::string_view exclude_key,
                                                   std::string_view install_key) {
  // The check covers the additional names; base comes from the calling code, and the exclude list
  // holds patterns rather than names.
  auto additional = ConfiguredPackages(install_key);
  if (!additional) return Fail(additional.error());
  return AugmentPackages(base, config::GlobalConfig()->GetStringSlice(exclude_key), *additional);
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += utils::QuoteArgumentForShell(w);
  }
  return out;
}

bool SkipRepositories() { return cmd::GetSetupFlags().skip_non_standard_package_repositories; }

Error RunScript(const exe::Context& ctx, const std::string& script, exe::Duration limit) {
  exe::Bash cmd = exe::NewBash(script);
  exe::Output out = ctx.ExecuteWithTimeout(cmd, limit);
  if (out.Err) return CommandError(cmd, out);
  return {};
}

Error RunScript(const exe::Context& ctx, const std::string& script) {
  return RunScript(ctx, script, ctx.ExecuteTimeout());
}

std::vector<std::string> MissingPackages(std::string_view text, const std::string& pattern) {
  const re2::RE2 re(pattern);
  std::vector<std::string> found;
  // Each match moves rest past the matched text, so the names come out in text order and a name
  // reported twice is listed twice.
  re2::StringPiece rest(text.data(), text.size());
  std::string name;
  while (!rest.empty() && RE2::FindAndConsume(&rest, re, &name)) found.push_back(name);
  return found;
}

Error InstallWithSimulation(const exe::Context& ctx, const SimulatedInstall& how, bool strict,
                            const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::vector<std::string> missing;
  if (!strict) {
    exe::Output out = ctx.ExecuteWithTimeout(exe::NewBash(how.simulate_prefix + ShellWords(names)),
                                             kPackageManagerTimeout);
    // A failed simulation whose message does not match the pattern leaves missing empty, so the
    // whole list goes to the real install, whose error then reaches the caller.
    if (out.Err && !out.Stderr.empty()) missing = MissingPackages(out.Stderr, how.missing_pattern);
    if (!missing.empty())
      Logger().Warnf("The fallowing packages are missing and will not be installed: %v", missing);
  }
  std::vector<std::string> remaining;
  for (const auto& name : names) {
    if (std::find(missing.begin(), missing.end(), name) == missing.end()) remaining.push_back(name);
  }
  if (remaining.empty()) return {};
  Logger().Logf(how.installing_level, "Installing packages %v", remaining);
  return RunScript(ctx, how.install_prefix + ShellWords(remaining), kPackageManagerTimeout);
}

Error WriteHostFile(std::string_view path, std::string_view content) {
  return lib::fs::WriteFileAtomic(HostPath(path), content, 0644);
}

Error PrepareForImageISCSI() {
  return WriteHostFile("/etc/iscsi/initiatorname.iscsi", "GenerateName=yes\n");
}

timeutil::Env TimeSyncFiles() {
  return timeutil::Env{.chronyConfPath = HostPath("/etc/chrony.conf"),
                       .timesyncdConfPath = HostPath("/etc/systemd/timesyncd.conf")};
}

Error Refuse(const char* text) {
  Error err = Error::New(text);
  Logger().Error(err);
  return err;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The range test keeps the result independent of the locale: 'U' becomes 'u', and bytes outside
  // A to Z stay as they are.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvo::setup::distros
