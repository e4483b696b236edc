// The installed secret files of the node: one directory, "<safe_config_dir>/current", for its
// whole life, whose set is switched whole.
//
//   current/..data        -> ..v7          the one link that names the installed version
//   current/..v7/ca.crt                    the files of the version (0600, directory 0700)
//   current/ca.crt        -> ..data/ca.crt one link per installed name
//
// Who reads it, and how (keep each working when the layout changes):
//   - the agent: the kubelet's flags and CA bundle, the serving certificates, the probes, the
//     component kubeconfigs (kubelet/), the secret pass itself (ReadInstalled): files by name
//     through "<safe>/current/<name>";
//   - the kubelet and the static pods: the master, etcd, cert-updater and network pods mount
//     "<safe_config_dir>" and read "/srv/kubernetes/current/<name>"; the API proxy pod mounts
//     "<safe_config_dir>/current" by itself at "/srv/kubernetes/current" and rebuilds its PEM
//     from three files whenever haproxy restarts; the manifests digest files by name
//     (sha256Files). A bind mount follows the directory, not its name: this is why "current"
//     is never replaced, and why the links are relative (they resolve inside any mount of it);
//   - the start of the agent loop: whether anything is installed (HasInstalledSet);
//   - uninstall removes the whole safe configuration directory.
//
// A switch (InstallSet): the new version is written into a fresh hidden directory and synced,
// the links of names new to the set are made (they dangle until the switch), then a link to the
// new version is renamed over "..data" (the one step a reader can observe: before it the
// previous set, after it the new one, through the path and through every mount), the directory
// is synced, and the links of names the set no longer holds and the previous version are
// removed. Only rename of a link is used, which every local file system supports.
//
// RecoverInstalled removes what a switch cut short left (an unused version, a dangling link, a
// half-made "..data" link) and puts back a set that the older layout's switch left aside
// ("current.old" beside a missing "current"); it runs before every pass and install.
//
// A directory without "..data" is an older plain set: its files are the installed set. The
// first switch moves them into a version first (hard links, same content), so even that
// switch is seen whole.
//
// Not thread-safe: one writer (the agent loop's thread); readers of files by name are safe at
// any moment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/pkg/node/secrets/fileset.h"
#include "lib/errors/errors.h"

namespace tolvo::secrets {

// The name of the link to the installed version.
inline constexpr std::string_view kDataLink = "..data";

// The installed set: each name that is visible in dir and resolves into the installed
// version, with its content. A missing directory is an empty set.
Result<FileSet> ReadInstalled(const std::string& dir);

// True when dir shows at least one installed name.
bool HasInstalledSet(const std::string& dir);

// Removes what a cut-short switch left and recovers a set left aside (see above).
Error RecoverInstalled(const std::string& dir);

// Called with the name of each step of a switch before it runs: "stage", "link", "switch",
// "clean" and "done" after the last (tests end the process there).
using InstallHook = std::function<void(std::string_view step)>;

// Makes files the installed set of dir in one switch (the directory and its parents are made
// 0700 when missing). Names must be flat and must not begin with "..". A failure before the
// switch leaves the previous set as it was.
Error InstallSet(const std::string& dir, const FileSet& files, const InstallHook& hook = {});

}  // namespace tolvo::secrets
