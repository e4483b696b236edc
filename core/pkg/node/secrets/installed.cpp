#include "core/pkg/node/secrets/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr std::string_view kVersionPrefix = "..v";
constexpr size_t kMaxLink = 4096;

bool Hidden(std::string_view name) { return name.substr(0, 2) == ".."; }

std::string LinkTarget(std::string_view name) {
  return std::string(kDataLink) + "/" + std::string(name);
}

Error Errno(std::string_view op, const std::string& shown) {
  return Error::FromErrno(errno, op, shown);
}

void Step(const InstallHook& hook, std::string_view step) {
  if (hook) hook(step);
}

Result<UniqueFd> OpenDir(int at, const std::string& name, const std::string& shown) {
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Errno("open", shown));
  return fd;
}

// The target of the link name in the directory at fd; none when it is missing or no link.
Result<std::optional<std::string>> ReadLinkAt(int fd, const std::string& name,
                                              const std::string& shown) {
  std::string buf(kMaxLink, '\0');
  const ssize_t n = ::readlinkat(fd, name.c_str(), buf.data(), buf.size());
  if (n < 0) {
    if (errno == ENOENT || errno == EINVAL) return std::optional<std::string>();
    return Fail(Errno("readlink", shown + "/" + name));
  }
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}

// The installed version named by "..data", checked to be one of ours.
Result<std::optional<std::string>> InstalledVersion(int fd, const std::string& dir) {
  auto target = ReadLinkAt(fd, std::string(kDataLink), dir);
  if (!target) return target;
  if (*target && ((*target)->substr(0, kVersionPrefix.size()) != kVersionPrefix ||
                  (*target)->find('/') != std::string::npos)) {
    return Fail(
        Errorf("%v/%v names %q, not a version of the installed set", dir, kDataLink, **target));
  }
  return target;
}

Result<std::string> ReadAt(int fd, const std::string& name, const std::string& shown) {
  UniqueFd f(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return Fail(Errno("open", shown));
  return lib::fs::ReadAll(f.Get(), shown);
}

Error WriteAt(int fd, const std::string& name, const std::string& content,
              const std::string& shown) {
  UniqueFd f(
      ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!f) return Errno("open", shown);
  if (::fchmod(f.Get(), kFileMode) != 0) return Errno("chmod", shown);
  if (Error e = lib::fs::WriteAll(f.Get(), content, shown)) return e;
  return lib::fs::SyncFd(f.Get(), shown);
}

Error SyncDir(int fd, const std::string& shown) {
  if (::fsync(fd) != 0) return Errno("sync", shown);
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

// A fresh, empty version directory after the installed one.
Result<std::string> MakeVersion(int fd, const std::optional<std::string>& installed,
                                const std::string& dir) {
  unsigned long n = 0;
  if (installed) n = std::strtoul(installed->c_str() + kVersionPrefix.size(), nullptr, 10);
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string name = std::string(kVersionPrefix) + std::to_string(++n);
    if (::mkdirat(fd, name.c_str(), kDirMode) == 0) return name;
    if (errno != EEXIST) return Fail(Errno("mkdir", dir + "/" + std::string(kVersionPrefix)));
  }
  return Fail(Errorf("no free version name in %v", dir));
}

Error RemoveEntry(int fd, const util::DirEntry& entry, const std::string& dir) {
  if (entry.kind == util::DirEntry::Kind::kDirectory)
    return utils::RemoveAll(dir + "/" + entry.name);
  if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT)
    return Errno("remove", dir + "/" + entry.name);
  return {};
}

// Names of the older plain layout: the regular files of a directory without "..data".
Result<std::vector<std::string>> PlainNames(int fd, const std::string& dir) {
  auto entries = util::ReadDirEntries(fd, dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.kind == util::DirEntry::Kind::kRegular && !Hidden(e.name)) out.push_back(e.name);
  }
  return out;
}

// Turns an older plain set into the first version of the link layout without a visible change:
// its files are linked into a version, "..data" is made, and each name becomes a link to the
// same content.
Result<std::optional<std::string>> AdoptPlainSet(int fd, const std::string& dir) {
  auto names = PlainNames(fd, dir);
  if (!names) return Fail(names.error());
  if (names->empty()) return std::optional<std::string>();
  auto version = MakeVersion(fd, std::nullopt, dir);
  if (!version) return Fail(version.error());
  auto vfd = OpenDir(fd, *version, dir + "/" + *version);
  if (!vfd) return Fail(vfd.error());
  for (const auto& name : *names) {
    if (::linkat(fd, name.c_str(), vfd->Get(), name.c_str(), 0) != 0)
      return Fail(Errno("link", dir + "/" + name));
  }
  if (Error e = SyncDir(vfd->Get(), dir)) return Fail(e);
  if (Error e = PlaceLink(fd, kDataTemp, *version, std::string(kDataLink), dir)) return Fail(e);
  for (const auto& name : *names) {
    if (Error e = PlaceLink(fd, kLinkTemp, LinkTarget(name), name, dir)) return Fail(e);
  }
  if (Error e = SyncDir(fd, dir)) return Fail(e);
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

// Removes every entry that the installed version does not use: other versions, temporary
// links, links whose name the version does not hold, and with kRemove the other entries of a
// directory that has a version (a file put there by hand). Returns whether anything went.
Result<bool> RemoveUnused(int fd, const std::string& dir, const std::optional<std::string>& version,
                          Strays strays = Strays::kKeep) {
  auto entries = util::ReadDirEntries(fd, dir);
  if (!entries) return Fail(entries.error());
  std::optional<UniqueFd> vfd;
  if (version) {
    auto opened = OpenDir(fd, *version, dir + "/" + *version);
    if (!opened) return Fail(opened.error());
    vfd = std::move(*opened);
  }
  bool removed = false;
  for (const auto& e : *entries) {
    if (e.name == kDataLink || (version && e.name == *version)) continue;
    bool unused = Hidden(e.name);
    if (!unused && e.kind == util::DirEntry::Kind::kOther) {
      auto target = ReadLinkAt(fd, e.name, dir);
      if (!target) return Fail(target.error());
      struct stat st {};
      if (*target && **target == LinkTarget(e.name)) {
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

}  // namespace

Result<FileSet> ReadInstalled(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return FileSet{};
    return Fail(Errno("open", dir));
  }
  auto version = InstalledVersion(fd.Get(), dir);
  if (!version) return Fail(version.error());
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
  if (!*version) return out;
  auto vfd = OpenDir(fd.Get(), **version, dir + "/" + std::string(kDataLink));
  if (!vfd) return Fail(vfd.error());
  auto entries = util::ReadDirEntries(vfd->Get(), dir + "/" + std::string(kDataLink));
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.kind != util::DirEntry::Kind::kRegular) continue;
    // A name counts only while its link in the directory shows it.
    auto shown = ReadLinkAt(fd.Get(), e.name, dir);
    if (!shown) return Fail(shown.error());
    if (!*shown || **shown != LinkTarget(e.name)) continue;
    auto content = ReadAt(vfd->Get(), e.name, dir + "/" + e.name);
    if (!content) return Fail(content.error());
    out.emplace(e.name, std::move(*content));
  }
  return out;
}

bool HasInstalledSet(const std::string& dir) {
  auto files = ReadInstalled(dir);
  return files && !files->empty();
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
  auto version = InstalledVersion(fd.Get(), dir);
  if (!version) return version.error();
  auto removed = RemoveUnused(fd.Get(), dir, *version);
  if (!removed) return removed.error();
  if (*removed) return SyncDir(fd.Get(), dir);
  return {};
}

Error InstallSet(const std::string& dir, const FileSet& files, const InstallHook& hook) {
  if (Error e = CheckNames(files, dir)) return e;
  if (Error e = lib::fs::MkdirAll(dir, kDirMode)) return e;
  if (Error e = RecoverInstalled(dir)) return e;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Errno("open", dir);
  auto installed = InstalledVersion(fd.Get(), dir);
  if (!installed) return installed.error();
  if (!*installed) {
    installed = AdoptPlainSet(fd.Get(), dir);
    if (!installed) return installed.error();
  }

  Step(hook, "stage");
  auto version = MakeVersion(fd.Get(), *installed, dir);
  if (!version) return version.error();
  Error err = [&]() -> Error {
    auto vfd = OpenDir(fd.Get(), *version, dir + "/" + *version);
    if (!vfd) return vfd.error();
    for (const auto& [name, content] : files) {
      if (Error e = WriteAt(vfd->Get(), name, content, dir + "/" + name)) return e;
    }
    if (Error e = SyncDir(vfd->Get(), dir)) return e;
    Step(hook, "link");
    for (const auto& [name, content] : files) {
      auto shown = ReadLinkAt(fd.Get(), name, dir);
      if (!shown) return shown.error();
      if (*shown && **shown == LinkTarget(name)) continue;
      if (Error e = PlaceLink(fd.Get(), kLinkTemp, LinkTarget(name), name, dir)) return e;
    }
    Step(hook, "switch");
    return PlaceLink(fd.Get(), kDataTemp, *version, std::string(kDataLink), dir);
  }();
  if (err) {
    // The previous set is still the one shown; what this install made goes.
    (void)RemoveUnused(fd.Get(), dir, *installed);
    return err;
  }
  if (Error e = SyncDir(fd.Get(), dir)) return e;
  Step(hook, "clean");
  auto removed = RemoveUnused(fd.Get(), dir, *version, Strays::kRemove);
  if (!removed) return removed.error();
  if (Error e = SyncDir(fd.Get(), dir)) return e;
  Step(hook, "done");
  return {};
}

}  // namespace tolvo::secrets
