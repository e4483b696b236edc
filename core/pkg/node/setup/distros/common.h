// Pieces the distribution providers (Debian and Ubuntu, Fedora family, SUSE) share: package
// names from the configuration, shell words, the checked run of a package-manager command, the
// simulate-then-install of apt and zypper, repository files and the image's iSCSI name.
//
// Package names reach bash scripts. Every name is inserted as one single-quoted shell word
// (QuoteArgumentForShell), so no name runs shell code, and the names that come from the
// configuration are checked first (CheckPackageNames): not empty, not beginning with "-" (it
// would be an option of the package manager), no blank or control character. Everything else
// is the package manager's to judge: a version ("docker-ce=5:24.0.5*"), an architecture
// ("libc6:i386"), an apt target release ("nginx/bookworm-backports"), a pattern of a remove list
// ("^lxc-docker.*", "docker-engine|docker.io"). A list holding a bad name fails the operation
// before any command runs.
//
// Repository files are replaced atomically (a temporary file in the same directory, renamed),
// mode 0644, below HostRoot().
//
// Thread-safety: free functions without state; the providers are used from one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/setup/provider.h"
#include "core/pkg/timeutil/timeutil.h"
#include "lib/errors/errors.h"

namespace tolvo::setup::distros {

// The docker package repository (apt and yum), an endpoint of the build.
extern const char* const kDockerRepository;  // https://download.docker.com

// "invalid package name %q in %s: ..." for the first name outside the package-name set.
Error CheckPackageNames(const std::vector<std::string>& names, std::string_view origin);
// The configured list under key, checked.
Result<std::vector<std::string>> ConfiguredPackages(std::string_view key);
// AugmentPackages over base with the exclude patterns of exclude_key and the checked additional
// names of install_key.
Result<std::vector<std::string>> ConfiguredAugment(const std::vector<std::string>& base,
                                                   std::string_view exclude_key,
                                                   std::string_view install_key);

// The words, each quoted as one shell word, joined by single blanks.
std::string ShellWords(const std::vector<std::string>& words);

// Whether setup was asked not to touch package repositories and keys.
bool SkipRepositories();

// Runs the script through the runner with the limit; a failure is CommandError (the command and
// the end of its output).
Error RunScript(const exe::Context& ctx, const std::string& script, exe::Duration limit);
// The same with the runner's default limit.
Error RunScript(const exe::Context& ctx, const std::string& script);

// Simulate-then-install of apt and zypper. Not strict: the simulation's standard error names the
// packages the repositories lack (group 1 of missing_pattern, every match); they are dropped
// with the warning "The fallowing packages are missing and will not be installed: %v". Strict:
// no simulation, every name is installed. An empty list, or one whose names are all missing,
// runs no install. Both commands run with kPackageManagerTimeout.
struct SimulatedInstall {
  std::string simulate_prefix;  // the command before the names, with its final blank
  std::string install_prefix;
  std::string missing_pattern;  // RE2
  log::Level installing_level;  // of "Installing packages %v"
};
Error InstallWithSimulation(const exe::Context& ctx, const SimulatedInstall& how, bool strict,
                            const std::vector<std::string>& names);
// Group 1 of every match of the pattern in the text, in order.
std::vector<std::string> MissingPackages(std::string_view text, const std::string& pattern);

// Replaces HostPath(path) atomically with the content, mode 0644 (repository lists, the image's
// iSCSI file).
Error WriteHostFile(std::string_view path, std::string_view content);

// Writes "/etc/iscsi/initiatorname.iscsi" (0644) with "GenerateName=yes\n", so each machine made
// from the image generates its own iSCSI initiator name.
Error PrepareForImageISCSI();

// The time-synchronisation files below HostRoot() ("/etc/chrony.conf",
// "/etc/systemd/timesyncd.conf").
timeutil::Env TimeSyncFiles();

// Logs the text at ERROR and returns it as the error (operations a family does not offer).
Error Refuse(const char* text);

// "x" lower-cased (ASCII).
std::string Lower(std::string_view text);

}  // namespace tolvo::setup::distros
