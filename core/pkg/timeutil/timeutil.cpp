/*
 * Chooses NTP servers from the configured list, the cloud platform and the distribution, and
 * writes them into chrony's or timesyncd's configuration. SetupChrony and SetupTimesyncd both
 * check the configured names first, then call determineNTPServers, then merge its two lists with
 * the configured one in their own way. Each builds the complete new text in memory from the
 * current file, through addRestChronyConf or SetINIKeys, and hands it to ReplaceFile as the last
 * step. An error before that step therefore leaves the target as it was. The only changeable state
 * shared between calls is the set of registered cloud checks, guarded by a mutex.
 */
#include "core/pkg/timeutil/timeutil.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/pkg/log/log.h"
#include "lib/fs/fs.h"

namespace tolvo::timeutil {
namespace {

using lib::gofmt::Sprintf;

const log::Logger& Log() {
  static const auto logger = log::New("timeutil");
  return logger;
}

// Guards g_checks, which is reached only through SetCloudChecks and Registered.
std::mutex g_checks_mu;
CloudChecks g_checks;

// Calling an empty std::function would throw, so a check that was not supplied counts as false.
bool Ask(const std::function<bool()>& f) { return f ? f() : false; }

// "%v" of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The blank goes in only once s holds text, so leading empty entries add nothing; an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// NTP server names go into configuration files: host names, IPv4 and IPv6 addresses only, so
// that no name can end a line or start a directive.
Error CheckServerNames(const std::vector<std::string>& names) {
  // The star lets an empty name pass. That is tolerated because addServers skips empty names and
  // SetupTimesyncd erases them.
  static const RE2 valid(R"(^[A-Za-z0-9._:%\[\]-]*$)");
  for (const auto& n : names) {
    if (!RE2::FullMatch(n, valid)) {
      Error err = Error::New(Sprintf("Invalid NTP server name %q", n));
      Log().Error(err);
      return err;
    }
  }
  return {};
}

// Replaces the target atomically with the text, keeping the target's mode (0644 for a new
// file). The target is never left partly written. `what` names the file in the texts of a
// failed create or write, `moved` in that of a failed move (chrony's texts differ there).
Error ReplaceFile(const std::string& target, const std::string& text, const std::string& what,
                  const std::string& moved) {
  struct stat st {};
  mode_t mode = 0644;
  // The mask drops the file-type bits that st_mode also carries and keeps the permission and
  // special bits. If stat fails for whatever reason, 0644 stays.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto file = lib::fs::AtomicFile::Create(target, {.mode = mode, .dir_mode = std::nullopt});
  if (!file) {
    Error err =
        Error::New(Sprintf("Cannot create temp file for %s: '%s'", what, file.error().Text()));
    Log().Error(err);
    return err;
  }
  Error err = file->Write(text);
  // Sync runs only after a successful write, and Commit is reached only when both succeeded, so an
  // incomplete text is not moved onto the target.
  if (!err) err = file->Sync();
  if (err) {
    Error failed = Error::New(Sprintf("Cannot write to temp file for %s: %s", what, err.Text()));
    Log().Error(failed);
    return failed;
  }
  if (Error e = file->Commit()) {
    Error failed = Error::New(
        Sprintf("Cannot move new %s '%s' to '%s': %s", moved, file->temp_path(), target, e.Text()));
    Log().Error(failed);
    return failed;
  }
  return {};
}

constexpr size_t kMaxLine = 64 * 1024;

// The marker texts as patterns whose "." matches any character.
const RE2& BeginMarkerRE() {
  // Repeats kChronyBeginMarker as a pattern, as EndMarkerRE does for the end marker. Change text
  // and pattern together, or markers written earlier are no longer recognised and pile up in the
  // file.
  static const RE2 re("# The following time servers was added by tolvo automatically.");
  return re;
}
const RE2& EndMarkerRE() {
  static const RE2 re("# End of time servers list. Added by Tolvo");
  return re;
}

// Appends every line of the current configuration except its server lines and the old block's
// markers (and the empty line after the end marker).
Error addRestChronyConf(std::string& out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before another call can change it.
    Error err = Error::FromErrno(errno, "open", path);
    Log().Errorf("Cannot open file %s: %s", path, err.Text());
    return err;
  }
  static const RE2 server_line("^[[:space:]]*server ");
  std::string line;
  // Gives true with a line in l, false at the end of the file, or an error. A last line without a
  // newline still counts as a line.
  auto next = [&](std::string& l) -> Result<bool> {
    if (!std::getline(in, l)) {
      if (in.bad()) return Fail(Error::New("read error"));
      return false;
    }
    if (l.size() > kMaxLine) return Fail(Error::New("bufio.Scanner: token too long"));
    // Files with CRLF line ends come out with plain newlines, and a lone "\r" counts as an empty
    // line.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return true;
  };
  for (;;) {
    auto got = next(line);
    if (!got) {
      Error err = Error::New(Sprintf("Cannot read file %s: %s", path, got.error().Text()));
      Log().Error(err);
      return err;
    }
    if (!*got) break;
    if (RE2::PartialMatch(line, EndMarkerRE())) {
      // Looks at the line after the end marker. If it is empty it belongs to the old block and is
      // dropped; otherwise it falls through to the tests below like any other line, so a directive
      // placed directly after the marker is not lost.
      auto more = next(line);
      if (!more) {
        Error err = Error::New(Sprintf("Cannot read file %s: %s", path, more.error().Text()));
        Log().Error(err);
        return err;
      }
      if (!*more) break;
      if (line.empty()) continue;
    }
    if (RE2::PartialMatch(line, server_line) || RE2::PartialMatch(line, BeginMarkerRE())) continue;
    out += line;
    out += '\n';
  }
  return {};
}

// For "a.corp" with prefer set this appends "server a.corp iburst prefer".
void addServers(std::string& out, const std::vector<std::string>& servers, bool prefer) {
  if (servers.empty()) {
    Log().Debugf("addServers(): called with an empty server list (prefer: %t)", prefer);
    return;
  }
  for (const auto& s : servers) {
    if (s.empty()) continue;
    out += "server " + s + " iburst" + (prefer ? " prefer" : "") + "\n";
  }
}

}  // namespace

const char* const kChronyBeginMarker =
    "# The following time servers was added by tolvo automatically.";
const char* const kChronyEndMarker = "# End of time servers list. Added by Tolvo";
const char* const kAWSTimeServer = "169.254.169.123";
const char* const kGCETimeServer = "metadata.google.internal";

void SetCloudChecks(CloudChecks checks) {
  std::lock_guard<std::mutex> lk(g_checks_mu);
  g_checks = std::move(checks);
}

// Returns a copy, so a check runs after the lock is released. A slow check does not block others,
// and a check may itself use this module without a deadlock.
static CloudChecks Registered() {
  std::lock_guard<std::mutex> lk(g_checks_mu);
  return g_checks;
}

bool IsAWSCloud() { return Ask(Registered().IsAWSCloud); }
bool IsAzureCloud() { return Ask(Registered().IsAzureCloud); }
bool IsGoogleCloud() { return Ask(Registered().IsGoogleCloud); }

std::vector<std::string> distroPoolServers(const std::string& distro) {
  std::string zone;
  // rfind with position 0 can match only at the start, which makes it a prefix test: "Ubuntu
  // 22.04" matches "Ubuntu".
  auto starts = [&](const char* p) { return distro.rfind(p, 0) == 0; };
  if (starts("Debian")) {
    zone = "debian.";
  } else if (starts("Ubuntu")) {
    zone = "ubuntu.";
  } else if (starts("RedHat") || starts("Red Hat")) {
    zone = "rhel.";
  } else if (starts("CentOS")) {
    zone = "centos.";
  } else if (starts("Fedora")) {
    zone = "fedora.";
  } else if (starts("SLES") || starts("openSUSE")) {
    zone = "opensuse.";
  }
  std::vector<std::string> out;
  // With zone "debian." this gives 0.debian.pool.ntp.org to 3.debian.pool.ntp.org; with no zone,
  // 0.pool.ntp.org to 3.pool.ntp.org.
  for (int i = 0; i < 4; ++i) out.push_back(std::to_string(i) + "." + zone + "pool.ntp.org");
  return out;
}

NTPServers determineNTPServers(const std::string& distro, const Env& env) {
  // Checks in env replace the registered set as a whole; a function missing there is not looked up
  // among the registered ones.
  CloudChecks checks = env.checks ? *env.checks : Registered();
  std::vector<std::string> pool = distroPoolServers(distro);
  NTPServers r;
  if (Ask(checks.IsAWSCloud)) {
    r.optimal = {kAWSTimeServer};
    // A platform's own time server comes first and the public pool becomes the fallback. On Azure
    // and off cloud the pool is already optimal and fallback stays empty, which callers must
    // expect.
    r.fallback = pool;
  } else if (!Ask(checks.IsAzureCloud) && Ask(checks.IsGoogleCloud)) {
    r.optimal = {kGCETimeServer};
    r.fallback = pool;
  } else {
    r.optimal = pool;
  }
  Log().Debugf("determineNTPServers(): optimal NTP servers: %v; fallback: %v", ListText(r.optimal),
               ListText(r.fallback));
  return r;
}

Error SetupChrony(const std::string& distro, const std::vector<std::string>& servers,
                  const Env& env) {
  if (Error e = CheckServerNames(servers); e) return e;
  NTPServers s = determineNTPServers(distro, env);
  std::vector<std::string> prefer, normal;
  // Configured servers push the optimal list down to normal and leave the fallback unused. On AWS
  // with "a.corp" configured, a.corp is preferred, the AWS server is normal and no pool name is
  // written.
  if (!servers.empty()) {
    prefer = servers;
    normal = s.optimal;
  } else {
    prefer = s.optimal;
    normal = s.fallback;
  }
  Log().Infof("Next NTP servers will be used: prefer: %v; normal: %v", ListText(prefer),
              ListText(normal));
  return makeChronyConf(prefer, normal, env);
}

Error makeChronyConf(const std::vector<std::string>& prefer, const std::vector<std::string>& normal,
                     const Env& env) {
  // Checked here as well because this function can be called directly, without SetupChrony.
  if (Error e = CheckServerNames(prefer); e) return e;
  if (Error e = CheckServerNames(normal); e) return e;
  std::string text = std::string(kChronyBeginMarker) + "\n";
  addServers(text, prefer, true);
  addServers(text, normal, false);
  // The empty line after the end marker is the one addRestChronyConf removes on the next run. The
  // two must stay in step, or each run would add another empty line.
  text += std::string(kChronyEndMarker) + "\n\n";
  // The whole new file is built before anything is written, so a read failure of the current
  // file leaves it as it is.
  if (Error e = addRestChronyConf(text, env.chronyConfPath); e) return e;
  return ReplaceFile(env.chronyConfPath, text, "chronyd config", "chrony config");
}

std::string SetINIKeys(const std::string& text, const std::string& section,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
  // Key lines are written from key and value, all others from text, so changing text on a key line
  // has no effect on the output.
  struct Line {
    std::string text;
    std::string section;
    bool is_key = false;
    std::string key, value;
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
      s.remove_suffix(1);
    return std::string(s);
  };
  std::vector<Line> lines;
  std::string current;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    Line l;
    l.text = raw;
    std::string t = trim(raw);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      current = trim(std::string_view(t).substr(1, t.size() - 2));
      // The header is stored without inner or outer blanks, so "[ Time ]" becomes "[Time]" and
      // compares equal in the has_section test below.
      l.text = "[" + current + "]";
    } else if (!t.empty() && t[0] != '#' && t[0] != ';' && t.find('=') != std::string::npos) {
      l.is_key = true;
      auto eq = t.find('=');
      l.key = trim(std::string_view(t).substr(0, eq));
      l.value = trim(std::string_view(t).substr(eq + 1));
    }
    // Set after a header has updated current, so a header belongs to the section it opens. Lines
    // before the first header have an empty section name.
    l.section = current;
    lines.push_back(std::move(l));
  }
  bool has_section = false;
  for (const auto& l : lines) {
    if (!l.is_key && l.section == section && l.text == "[" + section + "]") has_section = true;
  }
  if (!has_section) {
    // Adds a separating blank line unless the text is empty or already ends in one.
    if (!lines.empty() && !trim(lines.back().text).empty())
      lines.push_back(Line{"", lines.back().section});
    lines.push_back(Line{"[" + section + "]", section});
  }
  for (const auto& [k, v] : keys) {
    bool found = false;
    // There is no break on a match, so a key that occurs several times in the section gets the new
    // value at each place.
    for (auto& l : lines) {
      if (l.is_key && l.section == section && l.key == k) {
        l.value = v;
        found = true;
      }
    }
    if (found) continue;
    // After the section's last line that is not blank.
    size_t pos = lines.size();
    // The section's header exists by now and is not blank, so pos always ends up inside the
    // section. A key just inserted counts too, so missing keys keep their given order: NTP, then
    // FallbackNTP.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].section == section && (lines[i].is_key || !trim(lines[i].text).empty()))
        pos = i + 1;
    }
    Line nl;
    nl.section = section;
    nl.is_key = true;
    nl.key = k;
    nl.value = v;
    lines.insert(lines.begin() + static_cast<long>(pos), nl);
  }
  // Measured after the inserts so that new names count. Each key took part in its section's
  // maximum, so the subtraction below cannot wrap: NTP beside FallbackNTP gets 11 - 3 = 8 extra
  // blanks.
  std::map<std::string, size_t> width;
  for (const auto& l : lines) {
    if (l.is_key) width[l.section] = std::max(width[l.section], l.key.size());
  }
  std::string out;
  for (const auto& l : lines) {
    if (l.is_key) {
      out += l.key + std::string(width[l.section] - l.key.size(), ' ') + " = " + l.value + "\n";
    } else {
      out += l.text + "\n";
    }
  }
  return out;
}

Error SetupTimesyncd(const std::string& distro, const std::vector<std::string>& servers,
                     const Env& env) {
  if (Error e = CheckServerNames(servers); e) return e;
  NTPServers s = determineNTPServers(distro, env);
  // Unlike in SetupChrony, configured servers replace the optimal list here. An empty fallback is
  // filled with the optimal servers, so off cloud without configured servers both keys name the
  // same pool.
  std::vector<std::string> main_list = servers.empty() ? s.optimal : servers;
  std::vector<std::string> fallback = s.fallback.empty() ? s.optimal : s.fallback;
  // Without this, Join would leave a double blank for an empty name in the middle of the list.
  std::erase(main_list, std::string());
  Log().Infof("Next NTP servers will be used: main: %v; fallback: %v", ListText(main_list),
              ListText(fallback));
  const std::string& path = env.timesyncdConfPath;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error err = Error::New(
        Sprintf("Cannot load '%s': %s ", path, Error::FromErrno(errno, "open", path).Text()));
    Log().Error(err);
    return err;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    Error err = Error::New(Sprintf("Cannot load '%s': %s ", path, "read error"));
    Log().Error(err);
    return err;
  }
  std::string updated =
      SetINIKeys(ss.str(), "Time", {{"NTP", Join(main_list)}, {"FallbackNTP", Join(fallback)}});
  return ReplaceFile(path, updated, "timesyncd config", "timesyncd config");
}

}  // namespace tolvo::timeutil
