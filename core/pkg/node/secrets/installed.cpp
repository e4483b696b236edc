#include "core/pkg/node/secrets/installed.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/pkg/util/util.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/utils/remove.h"
#include "lib/fs/fd.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::secrets {

using lib::fs::UniqueFd;
using lib::gofmt::Errorf;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kDataTemp = "..data.tmp";
constexpr const char* kLinkTemp = "..link.tmp";
constexpr const char* kStaging = "..staging";
constexpr std::string_view kVersionPrefix = "..v";
constexpr size_t kMaxLink = 4096;

LayoutFaults& Faults() {
  static LayoutFaults faults;
  return faults;
}

// The errno a test injects into the call, 0 when none.
template <typename F, typename... Args>
int Injected(const F& fault, const Args&... args) {
  return fault ? fault(args...) : 0;
}

bool Hidden(std::string_view name) { return name.substr(0, 2) == ".."; }

std::string LinkTarget(std::string_view name) {
  return std::string(kDataLink) + "/" + std::string(name);
}

// The versions an install makes count up from 1 by one; a number beyond this (put there by
// hand) is no version of ours: it is damage, and its successor would not fit a number.
constexpr size_t kMaxVersionDigits = 15;

// Whether a name is "..v<digits>" with digits beyond kMaxVersionDigits.
bool BeyondVersions(std::string_view name) {
  if (name.substr(0, kVersionPrefix.size()) != kVersionPrefix) return false;
  const std::string_view digits = name.substr(kVersionPrefix.size());
  return digits.size() > kMaxVersionDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a version name ("..v<digits>", at most kMaxVersionDigits of them), none for
// every other name.
std::optional<unsigned long> VersionNumber(std::string_view name) {
  if (name.substr(0, kVersionPrefix.size()) != kVersionPrefix) return std::nullopt;
  const std::string_view digits = name.substr(kVersionPrefix.size());
  if (digits.empty() || digits.size() > kMaxVersionDigits || digits[0] == '0')
    return std::nullopt;
  unsigned long n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

std::string VersionName(unsigned long n) { return std::string(kVersionPrefix) + std::to_string(n); }

Error Errno(std::string_view op, const std::string& shown) {
  return Error::FromErrno(errno, op, shown);
}

Error ErrnoOf(int code, std::string_view op, const std::string& shown) {
  errno = code;
  return Errno(op, shown);
}

void Step(const InstallHook& hook, std::string_view step) {
  if (hook) hook(step);
}

Result<UniqueFd> OpenDir(int at, const std::string& name, const std::string& shown) {
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Errno("open", shown));
  return fd;
}

// What is at a name of the directory, as far as links go.
struct LinkAt {
  enum class Kind { kMissing, kLink, kOther } kind = Kind::kMissing;
  std::string target;  // kLink only
};

Result<LinkAt> ReadLinkAt(int fd, const std::string& name, const std::string& dir) {
  if (int code = Injected(Faults().readlink, name))
    return Fail(ErrnoOf(code, "readlink", dir + "/" + name));
  std::string buf(kMaxLink, '\0');
  const ssize_t n = ::readlinkat(fd, name.c_str(), buf.data(), buf.size());
  if (n < 0) {
    if (errno == ENOENT) return LinkAt{};
    if (errno == EINVAL) return LinkAt{LinkAt::Kind::kOther, {}};
    return Fail(Errno("readlink", dir + "/" + name));
  }
  buf.resize(static_cast<size_t>(n));
  return LinkAt{LinkAt::Kind::kLink, std::move(buf)};
}

bool IsLayoutLink(const LinkAt& at, std::string_view name) {
  return at.kind == LinkAt::Kind::kLink && at.target == LinkTarget(name);
}

// What "..data" names: a whole version, nothing (an older plain set), or, with damage set,
// nothing whole (the text says why).
struct DataLink {
  std::optional<std::string> version;
  std::string damage;
  bool is_dir = false;  // "..data" is a directory
  std::string beyond;   // the directory it names, a version number beyond ours (BeyondVersions)
};

// The whole versions of the directory ("..v<N>" directories), newest first.
Result<std::vector<std::pair<unsigned long, std::string>>> Versions(int fd,
                                                                    const std::string& dir) {
  auto entries = util::ReadDirEntries(fd, dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::pair<unsigned long, std::string>> out;
  for (const auto& e : *entries) {
    const auto n = VersionNumber(e.name);
    if (n && e.kind == util::DirEntry::Kind::kDirectory) out.emplace_back(*n, e.name);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Names of the older plain layout: the regular files of the directory that are not hidden.
Result<std::vector<std::string>> PlainNames(int fd, const std::string& dir) {
  auto entries = util::ReadDirEntries(fd, dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.kind == util::DirEntry::Kind::kRegular && !Hidden(e.name)) out.push_back(e.name);
  }
  return out;
}

Result<DataLink> ReadDataLink(int fd, const std::string& dir) {
  auto at = ReadLinkAt(fd, std::string(kDataLink), dir);
  if (!at) return Fail(at.error());
  DataLink out;
  if (at->kind == LinkAt::Kind::kMissing) {
    // No link and no plain file, but whole versions: the link was removed, or the first
    // install was cut short after its version was whole. The set is not "nothing": the repair
    // names the newest whole version.
    auto versions = Versions(fd, dir);
    if (!versions) return Fail(versions.error());
    if (versions->empty()) return out;
    auto plain = PlainNames(fd, dir);
    if (!plain) return Fail(plain.error());
    if (plain->empty()) out.damage = "is missing beside whole versions";
    return out;
  }
  if (at->kind == LinkAt::Kind::kOther) {
    struct stat st {};
    out.is_dir = ::fstatat(fd, std::string(kDataLink).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
    out.damage = out.is_dir ? "is a directory, not a link" : "is not a link";
    return out;
  }
  if (!VersionNumber(at->target)) {
    struct stat st {};
    if (BeyondVersions(at->target) &&
        ::fstatat(fd, at->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      out.beyond = at->target;
      out.damage = lib::gofmt::Sprintf(
          "names %q, a version number beyond those an install makes", at->target);
      return out;
    }
    out.damage = lib::gofmt::Sprintf("names %q, not a version of the installed set", at->target);
    return out;
  }
  struct stat st {};
  if (::fstatat(fd, at->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(Errno("stat", dir + "/" + at->target));
    out.damage = lib::gofmt::Sprintf("names %q, which is missing", at->target);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.damage = lib::gofmt::Sprintf("names %q, which is not a directory", at->target);
    return out;
  }
  out.version = at->target;
  return out;
}

Error DamageError(const std::string& dir, const DataLink& data) {
  return Errorf("%v/%v %v: the installed set cannot be read", dir, kDataLink, data.damage);
}

Result<std::string> ReadAt(int fd, const std::string& name, const std::string& shown) {
  UniqueFd f(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return Fail(Errno("open", shown));
  return lib::fs::ReadAll(f.Get(), shown);
}

Error Sync(int fd, const std::string& shown) {
  if (int code = Injected(Faults().sync)) return ErrnoOf(code, "sync", shown);
  return lib::fs::SyncFd(fd, shown);
}

Error WriteAt(int fd, const std::string& name, const std::string& content,
              const std::string& shown) {
  UniqueFd f(
      ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!f) return Errno("open", shown);
  if (::fchmod(f.Get(), kFileMode) != 0) return Errno("chmod", shown);
  if (Error e = lib::fs::WriteAll(f.Get(), content, shown)) return e;
  return Sync(f.Get(), shown);
}

Error RemoveEntry(int fd, const util::DirEntry& entry, const std::string& dir) {
  if (int code = Injected(Faults().remove, entry.name))
    return ErrnoOf(code, "remove", dir + "/" + entry.name);
  if (entry.kind == util::DirEntry::Kind::kDirectory)
    return utils::RemoveAll(dir + "/" + entry.name);
  if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT)
    return Errno("remove", dir + "/" + entry.name);
  return {};
}

// Puts a link of that target at name in one rename (through a temporary link beside it).
Error PlaceLink(int fd, const std::string& temp, const std::string& target, const std::string& name,
                const std::string& dir) {
  if (::unlinkat(fd, temp.c_str(), 0) != 0 && errno != ENOENT)
    return Errno("remove", dir + "/" + temp);
  if (::symlinkat(target.c_str(), fd, temp.c_str()) != 0) return Errno("symlink", dir + "/" + temp);
  if (::renameat(fd, temp.c_str(), fd, name.c_str()) != 0) {
    const Error e = Errno("rename", dir + "/" + name);
    (void)::unlinkat(fd, temp.c_str(), 0);
    return e;
  }
  return {};
}

// Renames from to a name that must not exist (a version): where the file system cannot say so
// in the rename itself, the one writer checks first.
Error RenameNoReplace(int fd, const std::string& from, const std::string& to,
                      const std::string& dir) {
  if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Errno("rename", dir + "/" + to);
  struct stat st {};
  if (::fstatat(fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return ErrnoOf(EEXIST, "rename", dir + "/" + to);
  if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) return Errno("rename", dir + "/" + to);
  return {};
}

// A new whole version after every one there is: the files are written into the staging
// directory, synced, and the directory renamed to the version's name. fill writes into the
// staging directory open at its descriptor.
Result<std::string> MakeVersion(int fd, const std::string& dir,
                                const std::function<Error(int vfd)>& fill) {
  auto versions = Versions(fd, dir);
  if (!versions) return Fail(versions.error());
  const std::string name = VersionName(versions->empty() ? 1 : versions->front().first + 1);
  if (Error e = utils::RemoveAll(dir + "/" + kStaging)) return Fail(e);
  if (::mkdirat(fd, kStaging, kDirMode) != 0) return Fail(Errno("mkdir", dir + "/" + kStaging));
  auto vfd = OpenDir(fd, kStaging, dir + "/" + kStaging);
  if (!vfd) return Fail(vfd.error());
  if (Error e = fill(vfd->Get())) return Fail(e);
  if (Error e = Sync(vfd->Get(), dir + "/" + kStaging)) return Fail(e);
  if (Error e = RenameNoReplace(fd, kStaging, name, dir)) return Fail(e);
  return name;
}

// Turns an older plain set into a version of the link layout without a visible change: its
// files are linked into a version, "..data" is made, and each name becomes a link to the same
// content. None when there is no plain file.
Result<std::optional<std::string>> AdoptPlainSet(int fd, const std::string& dir) {
  auto names = PlainNames(fd, dir);
  if (!names) return Fail(names.error());
  if (names->empty()) return std::optional<std::string>();
  auto version = MakeVersion(fd, dir, [&](int vfd) -> Error {
    for (const auto& name : *names) {
      if (::linkat(fd, name.c_str(), vfd, name.c_str(), 0) != 0)
        return Errno("link", dir + "/" + name);
    }
    return {};
  });
  if (!version) return Fail(version.error());
  if (Error e = PlaceLink(fd, kDataTemp, *version, std::string(kDataLink), dir)) return Fail(e);
  for (const auto& name : *names) {
    if (Error e = PlaceLink(fd, kLinkTemp, LinkTarget(name), name, dir)) return Fail(e);
  }
  if (Error e = Sync(fd, dir)) return Fail(e);
  return std::optional<std::string>(std::move(*version));
}

Error CheckNames(const FileSet& files, const std::string& dir) {
  for (const auto& [name, content] : files) {
    if (name.empty() || name == "." || Hidden(name) || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return Errorf("invalid file name %q: installed names are single names in %q", name, dir);
    }
  }
  return {};
}

enum class Strays { kKeep, kRemove };

// Removes every entry that the installed version does not use: versions other than it and the
// one before it, temporary entries, links whose name the version does not hold, and with
// kRemove the other entries of a directory that has a version (a file put there by hand).
// Returns whether anything went.
Result<bool> RemoveUnused(int fd, const std::string& dir, const std::optional<std::string>& version,
                          Strays strays = Strays::kKeep) {
  auto entries = util::ReadDirEntries(fd, dir);
  if (!entries) return Fail(entries.error());
  std::optional<UniqueFd> vfd;
  std::optional<unsigned long> previous;
  if (version) {
    auto opened = OpenDir(fd, *version, dir + "/" + *version);
    if (!opened) return Fail(opened.error());
    vfd = std::move(*opened);
    const unsigned long installed = VersionNumber(*version).value_or(0);
    for (const auto& e : *entries) {
      const auto n = VersionNumber(e.name);
      if (n && *n < installed && e.kind == util::DirEntry::Kind::kDirectory &&
          (!previous || *n > *previous))
        previous = n;
    }
  }
  bool removed = false;
  for (const auto& e : *entries) {
    if (e.name == kDataLink || (version && e.name == *version)) continue;
    if (previous && e.kind == util::DirEntry::Kind::kDirectory && VersionNumber(e.name) == previous)
      continue;
    bool unused = Hidden(e.name);
    if (!unused && e.kind == util::DirEntry::Kind::kOther) {
      auto at = ReadLinkAt(fd, e.name, dir);
      if (!at) return Fail(at.error());
      struct stat st {};
      if (IsLayoutLink(*at, e.name)) {
        unused = !vfd || ::fstatat(vfd->Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
      } else {
        unused = vfd && strays == Strays::kRemove;
      }
    } else if (!unused) {
      unused = vfd && strays == Strays::kRemove;
    }
    if (!unused) continue;
    if (Error err = RemoveEntry(fd, e, dir)) return Fail(err);
    removed = true;
  }
  return removed;
}

// Makes the links of the version's names that are missing (after a repair).
Error LinkMissingNames(int fd, const std::string& dir, const std::string& version) {
  auto vfd = OpenDir(fd, version, dir + "/" + version);
  if (!vfd) return vfd.error();
  auto entries = util::ReadDirEntries(vfd->Get(), dir + "/" + version);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (e.kind != util::DirEntry::Kind::kRegular || Hidden(e.name)) continue;
    auto at = ReadLinkAt(fd, e.name, dir);
    if (!at) return at.error();
    if (at->kind != LinkAt::Kind::kMissing) continue;
    if (Error err = PlaceLink(fd, kLinkTemp, LinkTarget(e.name), e.name, dir)) return err;
  }
  return {};
}

// Makes "..data" name a whole version again, or leaves the plain files as the set; what it
// names afterwards (none: the plain files).
Result<std::optional<std::string>> RepairDataLink(int fd, const std::string& dir,
                                                  const DataLink& data) {
  const std::string link(kDataLink);
  const util::DirEntry entry{
      link, data.is_dir ? util::DirEntry::Kind::kDirectory : util::DirEntry::Kind::kOther};
  auto versions = Versions(fd, dir);
  if (!versions) return Fail(versions.error());
  auto plain = PlainNames(fd, dir);
  if (!plain) return Fail(plain.error());
  std::optional<std::string> named;
  if (!data.beyond.empty()) {
    // The set readers see: its directory becomes the next version of ours.
    named = VersionName(versions->empty() ? 1 : versions->front().first + 1);
    if (Error e = RenameNoReplace(fd, data.beyond, *named, dir)) return Fail(e);
    if (Error e = PlaceLink(fd, kDataTemp, *named, link, dir)) return Fail(e);
    if (Error e = LinkMissingNames(fd, dir, *named)) return Fail(e);
    detail::Logger().Warnf("Repaired %v/%v, which %v: its files are the version %v", dir, link,
                           data.damage, *named);
  } else if (!versions->empty()) {
    named = versions->front().second;
    if (entry.kind == util::DirEntry::Kind::kDirectory) {
      if (Error e = RemoveEntry(fd, entry, dir)) return Fail(e);
    }
    if (Error e = PlaceLink(fd, kDataTemp, *named, link, dir)) return Fail(e);
    if (Error e = LinkMissingNames(fd, dir, *named)) return Fail(e);
    detail::Logger().Warnf("Repaired %v/%v, which %v: it names %v, the newest whole version", dir,
                           link, data.damage, *named);
  } else if (!plain->empty()) {
    if (Error e = RemoveEntry(fd, entry, dir)) return Fail(e);
    detail::Logger().Warnf("Repaired %v/%v, which %v: the plain files of %v are the set", dir, link,
                           data.damage, dir);
  } else if (entry.kind == util::DirEntry::Kind::kDirectory) {
    // Nothing else is left: the files of that directory become a version.
    named = VersionName(1);
    if (Error e = RenameNoReplace(fd, link, *named, dir)) return Fail(e);
    if (Error e = PlaceLink(fd, kDataTemp, *named, link, dir)) return Fail(e);
    if (Error e = LinkMissingNames(fd, dir, *named)) return Fail(e);
    detail::Logger().Warnf("Repaired %v/%v, which %v: its files are the version %v", dir, link,
                           data.damage, *named);
  } else {
    return Fail(Errorf(
        "%v/%v %v, and no whole version and no plain file is left to name: the cluster secrets "
        "in %v cannot be recovered and are left as they are",
        dir, link, data.damage, dir));
  }
  if (Error e = Sync(fd, dir)) return Fail(e);
  return named;
}

}  // namespace

void SetLayoutFaults(LayoutFaults faults) { Faults() = std::move(faults); }

Result<FileSet> ReadInstalled(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return FileSet{};
    return Fail(Errno("open", dir));
  }
  auto data = ReadDataLink(fd.Get(), dir);
  if (!data) return Fail(data.error());
  if (!data->damage.empty()) return Fail(DamageError(dir, *data));
  // The regular files of the directory: an older plain set, or beside the links a file put
  // there by hand (part of what readers find).
  FileSet out;
  auto plain = PlainNames(fd.Get(), dir);
  if (!plain) return Fail(plain.error());
  for (const auto& name : *plain) {
    auto content = ReadAt(fd.Get(), name, dir + "/" + name);
    if (!content) return Fail(content.error());
    out.emplace(name, std::move(*content));
  }
  if (!data->version) return out;
  auto vfd = OpenDir(fd.Get(), *data->version, dir + "/" + std::string(kDataLink));
  if (!vfd) return Fail(vfd.error());
  auto entries = util::ReadDirEntries(vfd->Get(), dir + "/" + std::string(kDataLink));
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.kind != util::DirEntry::Kind::kRegular) continue;
    // A name counts only while its link in the directory shows it.
    auto shown = ReadLinkAt(fd.Get(), e.name, dir);
    if (!shown) return Fail(shown.error());
    if (!IsLayoutLink(*shown, e.name)) continue;
    auto content = ReadAt(vfd->Get(), e.name, dir + "/" + e.name);
    if (!content) return Fail(content.error());
    out.emplace(e.name, std::move(*content));
  }
  return out;
}

Result<bool> HasInstalledSet(const std::string& dir) {
  auto files = ReadInstalled(dir);
  if (!files) return Fail(files.error());
  return !files->empty();
}

Error RecoverInstalled(const std::string& dir) {
  const std::string aside = dir + ".old", staged = dir + ".new";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && ::lstat(aside.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    // The older layout renamed the installed set aside before it renamed the new one in.
    if (::rename(aside.c_str(), dir.c_str()) != 0) return Errno("rename", aside);
    detail::Logger().Warnf("Recovered the cluster secrets left aside in %v", aside);
  }
  for (const auto* left : {&staged, &aside}) {
    if (Error e = utils::RemoveAll(*left)) return e;
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Error() : Errno("open", dir);
  auto data = ReadDataLink(fd.Get(), dir);
  if (!data) return data.error();
  std::optional<std::string> version = data->version;
  if (!data->damage.empty()) {
    auto repaired = RepairDataLink(fd.Get(), dir, *data);
    if (!repaired) return repaired.error();
    version = *repaired;
  }
  auto removed = RemoveUnused(fd.Get(), dir, version);
  if (!removed) return removed.error();
  if (!version) {
    // An older plain set moves into the layout, so that readers through "..data" find it.
    auto adopted = AdoptPlainSet(fd.Get(), dir);
    if (!adopted) return adopted.error();
  }
  // Always: an install whose sync after the switch failed becomes durable here.
  return Sync(fd.Get(), dir);
}

InstallOutcome InstallSet(const std::string& dir, const FileSet& files, const InstallHook& hook) {
  InstallOutcome out;
  auto failed = [&](Error e) {
    out.not_installed = std::move(e);
    return out;
  };
  if (Error e = CheckNames(files, dir)) return failed(e);
  if (Error e = lib::fs::MkdirAll(dir, kDirMode)) return failed(e);
  if (Error e = RecoverInstalled(dir)) return failed(e);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failed(Errno("open", dir));
  auto data = ReadDataLink(fd.Get(), dir);
  if (!data) return failed(data.error());
  if (!data->damage.empty()) return failed(DamageError(dir, *data));
  const std::optional<std::string> installed = data->version;

  // Names whose entry is not a link of the layout (a file put there by hand): replaced only
  // once the new set is installed.
  std::vector<std::string> replace_after;
  Step(hook, "stage");
  Result<std::string> version = Fail(Error());
  Error err = [&]() -> Error {
    version = MakeVersion(fd.Get(), dir, [&](int vfd) -> Error {
      for (const auto& [name, content] : files) {
        if (Error e = WriteAt(vfd, name, content, dir + "/" + name)) return e;
      }
      return {};
    });
    if (!version) return version.error();
    Step(hook, "link");
    for (const auto& [name, content] : files) {
      auto at = ReadLinkAt(fd.Get(), name, dir);
      if (!at) return at.error();
      if (IsLayoutLink(*at, name)) continue;
      if (at->kind != LinkAt::Kind::kMissing) {
        replace_after.push_back(name);
        continue;
      }
      if (Error e = PlaceLink(fd.Get(), kLinkTemp, LinkTarget(name), name, dir)) return e;
    }
    Step(hook, "switch");
    return PlaceLink(fd.Get(), kDataTemp, *version, std::string(kDataLink), dir);
  }();
  if (err) {
    // The previous set is still the one shown; what this install made goes.
    (void)RemoveUnused(fd.Get(), dir, installed);
    return failed(err);
  }

  // Installed. What follows only tidies up; its failures are warnings. (The sync after the
  // clean-up makes the switch durable as well, when this one failed.)
  std::vector<Error> warnings;
  (void)Sync(fd.Get(), dir);
  for (const auto& name : replace_after) {
    detail::Logger().Warnf("Replacing %v/%v, which was not a link of the installed set", dir, name);
    struct stat st {};
    const bool is_dir =
        ::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    Error e;
    if (is_dir) e = RemoveEntry(fd.Get(), {name, util::DirEntry::Kind::kDirectory}, dir);
    if (!e) e = PlaceLink(fd.Get(), kLinkTemp, LinkTarget(name), name, dir);
    if (e) warnings.push_back(e);
  }
  Step(hook, "clean");
  auto removed = RemoveUnused(fd.Get(), dir, *version, Strays::kRemove);
  if (!removed)
    warnings.push_back(Errorf("the clean-up is left to the next pass: %v", removed.error()));
  if (Error e = Sync(fd.Get(), dir)) warnings.push_back(Errorf("not yet durable: %v", e));
  out.warning = util::AppendErrors(warnings);
  Step(hook, "done");
  return out;
}

}  // namespace tolvo::secrets
