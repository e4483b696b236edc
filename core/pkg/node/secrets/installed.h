// The installed secret files of the node: one directory, "<safe_config_dir>/current", for its
// whole life, whose set is switched whole.
//
//   current/..data        -> ..v7          the one link that names the installed version
//   current/..v7/ca.crt                    the files of the version (0600, directory 0700)
//   current/..v6/...                       the previous version, kept until the next switch
//   current/ca.crt        -> ..data/ca.crt one link per installed name
//
// A version directory "..v<N>" is always whole: it is written and synced as "..staging" and
// renamed to its name only then. N grows with every switch.
//
// Who reads it, and how (keep each working when the layout changes):
//   - the agent: the kubelet's flags and CA bundle, the serving certificates, the probes, the
//     component kubeconfigs (kubelet/), the secret pass itself (ReadInstalled): files by name
//     through "<safe>/current/<name>";
//   - the kubelet and the static pods: the master, etcd and network pods mount
//     "<safe_config_dir>" and read "/srv/kubernetes/current/<name>"; the certificate updater
//     reads "/srv/kubernetes/current/..data/config"; the API proxy pod mounts
//     "<safe_config_dir>/current" by itself at "/srv/kubernetes/current" and rebuilds its PEM
//     and CA from three files whenever haproxy starts, from inside the version "..data" names
//     (one resolution of the link, so the three come from one version), and ends haproxy when
//     "..data" names another version; its name digests the three (a switch makes it anew in
//     the pass that installs the set); the manifests digest files by name (sha256Files). A bind mount follows the directory, not its name: this is why
//     "current" is never replaced, and why the links are relative (they resolve inside any
//     mount of it);
//   - the start of the agent loop: whether anything is installed (HasInstalledSet);
//   - uninstall removes the whole safe configuration directory.
// A reader that needs names of one version opens "current/..data" once (a directory or its
// working directory) and opens the names inside it: the version stays whole until the second
// switch after that opening.
//
// A switch (InstallSet): the new version is staged and synced, the links of names new to the
// set are made (they dangle until the switch), then a link to the new version is renamed over
// "..data" (the one step a reader can observe: before it the previous set, after it the new
// one, through the path and through every mount). From there on the set is installed: the
// directory is synced, names that were not links of the layout (a file put there by hand) are
// replaced by their links, and the links of names the set no longer holds and the versions
// before the previous one are removed; a failure of these is a warning, and the next
// RecoverInstalled does what is left. Only rename of a link is used before the switch, and
// never over an entry that is not a link of the layout.
//
// RecoverInstalled (before every pass and install) removes what a switch cut short left (an
// unused version, a dangling link, a half-made "..data" link), puts back a set that the older
// layout's switch left aside ("current.old" beside a missing "current"), turns an older plain
// set into the link layout, and repairs a "..data" that names no whole version (dangling,
// outside the versions, a directory or a file): it then names the newest whole version, or the
// plain files are the set; with neither it fails and leaves the directory as it is.
//
// A directory without "..data" is an older plain set: its files are the installed set. They
// move into a version (hard links, same content) without a visible change.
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
// version, with its content. A missing directory is an empty set; a "..data" that cannot be
// read or names no whole version is an error, never an empty set.
Result<FileSet> ReadInstalled(const std::string& dir);

// True when dir shows at least one installed name; the errors of ReadInstalled.
Result<bool> HasInstalledSet(const std::string& dir);

// Removes what a cut-short switch left, recovers a set left aside and repairs "..data" (see
// above). Fails when "..data" cannot be read or nothing whole is left to name.
Error RecoverInstalled(const std::string& dir);

// Called with the name of each step of a switch before it runs: "stage", "link", "switch",
// "clean" and "done" after the last (tests end the process there).
using InstallHook = std::function<void(std::string_view step)>;

struct InstallOutcome {
  // Set when the set is not installed: the previous set is kept as it was.
  Error not_installed;
  // Set when the set is installed ("..data" names it) but what follows the switch failed (the
  // sync of the directory: installed, not yet durable; the clean-up: left to the next
  // recovery).
  Error warning;
};

// Makes files the installed set of dir in one switch (the directory and its parents are made
// 0700 when missing). Names must be flat and must not begin with "..".
InstallOutcome InstallSet(const std::string& dir, const FileSet& files,
                          const InstallHook& hook = {});

// Faults a test injects into the calls of the layout: each, when set, is asked first and
// returns the errno the call fails with (0: the call runs). Process-wide; a test that sets
// them puts back the empty set before it ends.
struct LayoutFaults {
  std::function<int(const std::string& name)> readlink;  // a link of the directory read
  std::function<int()> sync;                             // a directory or file synced
  std::function<int(const std::string& name)> remove;    // an entry of the directory removed
};
void SetLayoutFaults(LayoutFaults faults);

}  // namespace tolvo::secrets
