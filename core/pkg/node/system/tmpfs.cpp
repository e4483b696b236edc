#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/pkg/util/util.h"
#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/internal.h"
#include "core/pkg/node/system/kernel.h"
#include "core/pkg/utils/disk.h"
#include "core/pkg/utils/remove.h"
#include "lib/fs/fs.h"

namespace tolvo::system {

using detail::Quote;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The directory as an fstab field: octal escapes for the characters that would end the field
// or the line, and for the backslash that starts an escape.
std::string EscapeFstabField(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

// A line whose first field is "tmpfs" and whose second field is exactly the escaped directory.
bool IsEntryLine(std::string_view line, std::string_view escaped) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (line.substr(i, 5) != "tmpfs") return false;
  i += 5;
  if (i >= line.size() || !IsBlank(line[i])) return false;
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return line.substr(i, end - i) == escaped;
}

// The options of a new entry: the directory holds keys and certificates, so it must not be
// world-writable (tmpfs's own default is 1777) from the first mount at boot on.
constexpr std::string_view kEntryMode = "mode=0755";

// The entry line with the mode added to its options, unless they hold a "mode=" already.
std::string WithMode(std::string_view line) {
  // Fields: device, directory, type, options.
  size_t i = 0;
  for (int field = 0; field < 3; ++field) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
  }
  size_t start = i;
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  if (start == end)
    return std::string(line.substr(0, i)) + " defaults," + std::string(kEntryMode) +
           std::string(line.substr(i));
  std::string_view options = line.substr(start, end - start);
  for (size_t p = 0; p <= options.size();) {
    size_t comma = options.find(',', p);
    if (comma == std::string_view::npos) comma = options.size();
    if (options.substr(p, comma - p).starts_with("mode=")) return std::string(line);
    p = comma + 1;
  }
  return std::string(line.substr(0, end)) + "," + std::string(kEntryMode) +
         std::string(line.substr(end));
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text = text.substr(nl + 1);
  }
}

struct FstabText {
  std::string text;
  bool exists = false;
  Error err;
};

FstabText ReadFstab(const std::string& path) {
  auto r = lib::fs::ReadFile(path);
  if (r) return FstabText{std::move(*r), true, {}};
  if (r.error().IsNotExist()) return FstabText{{}, false, {}};
  return FstabText{{}, false, r.error()};
}

// Replaces the file through a temporary file and a rename (never a half-written fstab), and
// only when the text changes. An existing file keeps its mode; a new one gets 0644. What a
// rewrite killed midway left (its temporary) goes either way: the write removes it, and so does
// a run that has nothing to write.
Error WriteFstab(const std::string& path, const FstabText& old, const std::string& text) {
  if (old.exists && old.text == text) return lib::fs::RemoveTemporaries(path, /*only_stale=*/true);
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return lib::fs::WriteFileAtomic(path, text, mode);
}

std::string MountScript(const std::string& dir) {
  const std::string& fstab = GetHost().fstab;
  if (fstab == "/etc/fstab") return "mount " + Quote(dir);
  return "mount -T " + Quote(fstab) + " " + Quote(dir);
}

}  // namespace

std::string switchTmpfsFstabEntry(std::string_view text, std::string_view dir, bool add) {
  if (dir.empty()) return std::string(text);
  const std::string escaped = EscapeFstabField(dir);
  const std::vector<std::string_view> lines = SplitLines(text);
  bool found = false;
  for (auto line : lines) found = found || IsEntryLine(line, escaped);

  if (add) {
    if (found) {
      std::string out;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += IsEntryLine(lines[i], escaped) ? WithMode(lines[i]) : std::string(lines[i]);
      }
      return out;
    }
    std::string_view base = text;
    while (!base.empty() && (base.back() == '\n' || base.back() == '\r')) base.remove_suffix(1);
    return std::string(base) + "\ntmpfs " + escaped + " tmpfs defaults," + std::string(kEntryMode) +
           "\n";
  }

  // Each entry line goes together with the line end that precedes it; an entry on the first
  // line leaves an empty first line. Every other line stays as it was.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsEntryLine(lines[i], escaped)) continue;
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

Error EnsureDirTmpfs(const exe::Context& runner, const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::FromErrno(errno, "stat", dir);
  } else if (!S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT)
      return Error::FromErrno(errno, "remove", dir);
  }
  if (Error err = lib::fs::MkdirAll(dir, 0755)) return err;

  const std::string& fstab = GetHost().fstab;
  FstabText old = ReadFstab(fstab);
  if (old.err) return old.err;
  if (Error err = WriteFstab(fstab, old, switchTmpfsFstabEntry(old.text, dir, true))) return err;

  auto mounted =
      detail::RunScript(runner, "findmnt --list --noheadings -o SOURCE,TARGET " + Quote(dir) +
                                    " 2>/dev/null | grep '^tmpfs' &>/dev/null");
  if (mounted.err) {
    if (Error err = detail::RunScript(runner, MountScript(dir)).err) return err;
  }
  // The entry gives the mount its mode; a mount made at boot from an older entry (without the
  // mode) still has tmpfs's world-writable 1777 and is mended here.
  if (::chmod(dir.c_str(), 0755) != 0) return Error::FromErrno(errno, "chmod", dir);
  return {};
}

Error RemoveDirTmpfs(const std::string& dir) {
  // The checks of removal: a directory that is "/", a top-level or a system directory (also
  // through a link or "..") is neither unmounted nor dropped from fstab.
  if (auto checked = utils::OpenChecked(dir, "unmount"); !checked) return checked.error();
  Error unmount = utils::RecursiveUnmount(dir);
  const std::string& fstab = GetHost().fstab;
  FstabText old = ReadFstab(fstab);
  if (old.err) return util::AppendErrors({unmount, old.err});
  if (!old.exists) return util::AppendErrors({unmount, lib::fs::RemoveTemporaries(fstab, true)});
  Error write = WriteFstab(fstab, old, switchTmpfsFstabEntry(old.text, dir, false));
  return util::AppendErrors({unmount, write});
}

}  // namespace tolvo::system
