// The installed set's layout read and written directly: damaged layouts and their repair,
// faults after the switch, entries put there by hand, and readers in the middle of switches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/gen/templates/templates.h"
#include "core/pkg/node/secrets/installed.h"
#include "core/pkg/node/secrets/test/support.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/remove.h"

namespace tolvo::secrets {
namespace {

using testing::Shell;
using testing::Slurp;
using testing::TempDir;

// Puts the empty set of faults back however the test ends.
struct FaultsScope {
  explicit FaultsScope(LayoutFaults faults) { SetLayoutFaults(std::move(faults)); }
  ~FaultsScope() { SetLayoutFaults({}); }
};

std::string Link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Text(const Result<FileSet>& r) { return r ? std::string() : r.error().Text(); }

const FileSet kA = {{"ca.crt", "CA-A"}, {"kubelet.crt", "CRT-A"}, {"old.crt", "OLD"}};
const FileSet kB = {{"ca.crt", "CA-B"}, {"kubelet.crt", "CRT-B"}, {"new.crt", "NEW"}};
const FileSet kC = {{"ca.crt", "CA-C"}, {"kubelet.crt", "CRT-C"}};

// Each damaged "..data" is an error for every reader of the set (never an empty set), then
// either repaired to a whole set or refused loudly with the directory left as it was; after a
// repair the next install works.
TEST(InstalledSet, ADamagedDataLinkIsAnErrorThenRepairedOrRefusedLoudly) {
  struct Case {
    std::string what;
    std::function<void(TempDir&, const std::string& current)> damage;
    std::string read_error;  // a part of ReadInstalled's error
    FileSet repaired;        // the set after RecoverInstalled; empty: it fails
    std::string recover_error;
  };
  const auto relink = [](const std::string& current, const std::string& target) {
    ASSERT_EQ(0, ::unlink((current + "/..data").c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), (current + "/..data").c_str()));
  };
  const std::vector<Case> cases = {
      {"dangling: the newest whole version is named again",
       [&](TempDir&, const std::string& c) { relink(c, "..v9"); },
       "names \"..v9\", which is missing", kB, ""},
      {"dangling, its version gone: the version before it is the newest whole one",
       [&](TempDir&, const std::string& c) {
         ASSERT_FALSE(utils::RemoveAll(c + "/" + Link(c + "/..data")));
       },
       "which is missing", kA, ""},
      {"outside the directory", [&](TempDir&, const std::string& c) { relink(c, "../outside"); },
       "names \"../outside\", not a version of the installed set", kB, ""},
      {"a version name that is a file",
       [&](TempDir& d, const std::string& c) {
         d.Write("current/..v7", "x");
         relink(c, "..v7");
       },
       "names \"..v7\", which is not a directory", kB, ""},
      {"a directory",
       [&](TempDir& d, const std::string& c) {
         ASSERT_EQ(0, ::unlink((c + "/..data").c_str()));
         d.Write("current/..data/ca.crt", "EVIL");
       },
       "is a directory, not a link", kB, ""},
      {"a directory and nothing else: its files are taken over",
       [&](TempDir& d, const std::string& c) {
         ASSERT_FALSE(utils::RemoveAll(c));
         d.Write("current/..data/ca.crt", "ONLY");
       },
       "is a directory, not a link",
       {{"ca.crt", "ONLY"}},
       ""},
      {"dangling beside plain files only: the plain files are the set",
       [&](TempDir& d, const std::string& c) {
         ASSERT_FALSE(utils::RemoveAll(c));
         d.Write("current/ca.crt", "PLAIN");
         ASSERT_EQ(0, ::symlink("..v3", (c + "/..data").c_str()));
       },
       "which is missing",
       {{"ca.crt", "PLAIN"}},
       ""},
      {"missing beside whole versions: the newest is named again",
       [&](TempDir&, const std::string& c) { ASSERT_EQ(0, ::unlink((c + "/..data").c_str())); },
       "is missing beside whole versions", kB, ""},
      // A version number put there by hand beyond those an install makes (beyond 64 bits, or so
      // near the top that the next would not fit): damage, repaired; the set it holds stays.
      {"a version number beyond 64 bits",
       [&](TempDir&, const std::string& c) {
         const std::string huge = "..v123456789012345678901234";
         std::filesystem::rename(c + "/" + Link(c + "/..data"), c + "/" + huge);
         relink(c, huge);
       },
       "a version number beyond those an install makes", kB, ""},
      {"a version number whose next would not fit",
       [&](TempDir&, const std::string& c) {
         const std::string top = "..v999999999999999999";
         std::filesystem::rename(c + "/" + Link(c + "/..data"), c + "/" + top);
         relink(c, top);
       },
       "a version number beyond those an install makes", kB, ""},
      {"dangling with nothing whole left",
       [&](TempDir&, const std::string& c) {
         ASSERT_FALSE(utils::RemoveAll(c));
         ASSERT_EQ(0, ::mkdir(c.c_str(), 0700));
         ASSERT_EQ(0, ::symlink("ca.crt", (c + "/ca.crt").c_str()));
         ASSERT_EQ(0, ::symlink("..v3", (c + "/..data").c_str()));
       },
       "which is missing",
       {},
       "cannot be recovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string current = dir / "current";
    ASSERT_FALSE(InstallSet(current, kA).not_installed);
    ASSERT_FALSE(InstallSet(current, kB).not_installed);
    dir.Write("outside/ca.crt", "EVIL");
    c.damage(dir, current);

    auto read = ReadInstalled(current);
    ASSERT_FALSE(read);
    EXPECT_NE(std::string::npos, read.error().Text().find(c.read_error)) << Text(read);
    auto has = HasInstalledSet(current);
    EXPECT_FALSE(has);
    const Error recovered = RecoverInstalled(current);
    if (c.repaired.empty()) {
      ASSERT_TRUE(recovered);
      EXPECT_NE(std::string::npos, recovered.Text().find(c.recover_error)) << recovered.Text();
      EXPECT_EQ("..v3", Link(current + "/..data"));  // left as it was
      EXPECT_TRUE(InstallSet(current, kC).not_installed);
      EXPECT_EQ("..v3", Link(current + "/..data"));
      continue;
    }
    ASSERT_FALSE(recovered) << recovered.Text();
    EXPECT_TRUE(IsLink(current + "/..data"));
    EXPECT_EQ(c.repaired, *ReadInstalled(current));
    for (const auto& [name, content] : c.repaired) EXPECT_EQ(content, Slurp(current + "/" + name));
    EXPECT_TRUE(*HasInstalledSet(current));
    const InstallOutcome next = InstallSet(current, kC);
    ASSERT_FALSE(next.not_installed) << next.not_installed.Text();
    EXPECT_FALSE(next.warning) << next.warning.Text();
    EXPECT_EQ(kC, *ReadInstalled(current));
    EXPECT_EQ("EVIL", Slurp(dir / "outside/ca.crt"));
  }
}

// A read of "..data" that fails (an injected EIO) is an error of every reader and of the
// recovery, which changes nothing; the set reads back whole once the fault is gone.
TEST(InstalledSet, AnUnreadableDataLinkIsAnErrorAndNothingChanges) {
  TempDir dir;
  const std::string current = dir / "current";
  ASSERT_FALSE(InstallSet(current, kA).not_installed);
  const std::string version = Link(current + "/..data");
  {
    FaultsScope eio(
        {.readlink = [](const std::string& name) { return name == "..data" ? EIO : 0; }});
    auto read = ReadInstalled(current);
    ASSERT_FALSE(read);
    EXPECT_NE(std::string::npos, read.error().Text().find("input/output error")) << Text(read);
    EXPECT_NE(std::string::npos, read.error().Text().find(current + "/..data")) << Text(read);
    EXPECT_FALSE(HasInstalledSet(current));
    EXPECT_TRUE(RecoverInstalled(current));
    const InstallOutcome refused = InstallSet(current, kB);
    EXPECT_TRUE(refused.not_installed);
  }
  EXPECT_EQ(version, Link(current + "/..data"));
  EXPECT_EQ(kA, *ReadInstalled(current));
  ASSERT_FALSE(InstallSet(current, kB).not_installed);
  EXPECT_EQ(kB, *ReadInstalled(current));
}

// Bad names are refused before anything is made.
TEST(InstalledSet, ABadNameIsRefused) {
  TempDir dir;
  for (const std::string bad : {"..data", "..x", "a/b", "", "."}) {
    EXPECT_TRUE(InstallSet(dir / "other", {{bad, "x"}}).not_installed) << bad;
  }
  EXPECT_FALSE(utils::FileExists(dir / "other"));
}

// Once "..data" names the new version the set is installed: a sync or a clean-up that fails
// after it is a warning, and the next recovery makes it durable and tidies up.
TEST(InstalledSet, AFailureAfterTheSwitchIsAWarningOfAnInstalledSet) {
  struct Case {
    std::string what;
    std::string fail;  // "sync" or "remove"
    std::string want;
  };
  for (const Case& c : {Case{"sync", "sync", "not yet durable"},
                        Case{"clean-up", "remove", "the clean-up is left to the next pass"}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string current = dir / "current";
    ASSERT_FALSE(InstallSet(current, kA).not_installed);
    ASSERT_FALSE(InstallSet(current, kB).not_installed);
    const std::string oldest = Link(current + "/..data") == "..v2" ? "..v1" : "";
    ASSERT_EQ("..v1", oldest);
    bool switched = false;
    int injected = 0;
    LayoutFaults faults;
    if (c.fail == "sync") {
      faults.sync = [&] { return switched ? (++injected, EIO) : 0; };
    } else {
      faults.remove = [&](const std::string& name) {
        return switched && name == oldest ? (++injected, EIO) : 0;
      };
    }
    InstallOutcome out;
    {
      FaultsScope scope(faults);
      out = InstallSet(current, kC, [&](std::string_view step) {
        if (step == "switch") switched = true;
      });
    }
    EXPECT_GT(injected, 0);
    EXPECT_FALSE(out.not_installed) << out.not_installed.Text();
    ASSERT_TRUE(out.warning);
    EXPECT_NE(std::string::npos, out.warning.Text().find(c.want)) << out.warning.Text();
    EXPECT_EQ(kC, *ReadInstalled(current));
    EXPECT_EQ(c.fail == "remove", utils::FileExists(current + "/" + oldest));
    ASSERT_FALSE(RecoverInstalled(current));
    EXPECT_FALSE(utils::FileExists(current + "/" + oldest));
    EXPECT_TRUE(utils::FileExists(current + "/..v2"));  // the previous version stays
    EXPECT_EQ(kC, *ReadInstalled(current));
  }
}

// An entry at a name of the new set that is not a link of the layout (a file or a directory
// put there by hand) is still there at the switch, and shows the new set after it.
TEST(InstalledSet, AnEntryPutThereByHandGoesOnlyAfterTheSwitch) {
  TempDir dir;
  const std::string current = dir / "current";
  ASSERT_FALSE(InstallSet(current, kA).not_installed);
  ASSERT_EQ(0, ::unlink((current + "/ca.crt").c_str()));
  dir.Write("current/ca.crt", "BY HAND");
  ASSERT_EQ(0, ::unlink((current + "/kubelet.crt").c_str()));
  dir.Write("current/kubelet.crt/inside", "DIR BY HAND");
  ASSERT_EQ(0, ::symlink("/etc/hostname", (current + "/new.crt").c_str()));
  int checked = 0;
  const InstallOutcome out = InstallSet(current, kB, [&](std::string_view step) {
    if (step != "link" && step != "switch") return;
    ++checked;
    EXPECT_EQ("BY HAND", Slurp(current + "/ca.crt")) << step;
    EXPECT_EQ("DIR BY HAND", Slurp(current + "/kubelet.crt/inside")) << step;
    EXPECT_EQ("/etc/hostname", Link(current + "/new.crt")) << step;
  });
  EXPECT_EQ(2, checked);
  ASSERT_FALSE(out.not_installed) << out.not_installed.Text();
  EXPECT_FALSE(out.warning) << out.warning.Text();
  EXPECT_EQ(kB, *ReadInstalled(current));
  for (const auto& [name, content] : kB) {
    EXPECT_EQ(content, Slurp(current + "/" + name)) << name;
    EXPECT_EQ("..data/" + name, Link(current + "/" + name));
  }
}

// The names "a" and "b" of version k hold "k"; readers that open "..data" once and then the two
// names inside it, opened at every step of a run of switches and read at every step up to one
// whole switch later, each find both names and one version. A reader by name finds every name
// of the set shown at every step.
TEST(InstalledSet, AReaderThroughTheDataLinkFindsOneWholeVersion) {
  TempDir dir;
  const std::string current = dir / "current";
  const auto set = [](int k) {
    const std::string v = std::to_string(k);
    FileSet s{{"a", v}, {"b", v}};
    if (k % 2 == 0) s["even"] = v;  // a name that comes and goes
    return s;
  };
  ASSERT_FALSE(InstallSet(current, set(0)).not_installed);
  struct Reader {
    int fd;
    int opened_at;
  };
  std::vector<Reader> readers;
  int step_index = 0, reads = 0, shown = 0;
  constexpr int kStepsPerSwitch = 5;  // stage, link, switch, clean, done
  constexpr int kSwitches = 40;
  const auto read_at = [](int fd, const char* name) {
    const int f = ::openat(fd, name, O_RDONLY | O_CLOEXEC);
    if (f < 0) return std::string("<missing>");
    std::string out(64, '\0');
    const ssize_t n = ::read(f, out.data(), out.size());
    ::close(f);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  const auto hook = [&](std::string_view) {
    ++step_index;
    for (auto it = readers.begin(); it != readers.end();) {
      const std::string a = read_at(it->fd, "a"), b = read_at(it->fd, "b");
      ++reads;
      EXPECT_NE("<missing>", a) << "opened at step " << it->opened_at << ", read at " << step_index;
      EXPECT_EQ(a, b) << "opened at step " << it->opened_at << ", read at " << step_index;
      if (step_index - it->opened_at >= kStepsPerSwitch) {
        ::close(it->fd);
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
    const int fd = ::open((current + "/..data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    readers.push_back({fd, step_index});
    // By name: "a" and "b" are always there.
    EXPECT_NE("", Slurp(current + "/a"));
    EXPECT_NE("", Slurp(current + "/b"));
    ++shown;
  };
  for (int k = 1; k <= kSwitches; ++k) {
    const InstallOutcome out = InstallSet(current, set(k), hook);
    ASSERT_FALSE(out.not_installed) << out.not_installed.Text();
    ASSERT_FALSE(out.warning) << out.warning.Text();
    EXPECT_EQ(set(k), *ReadInstalled(current));
  }
  for (const auto& r : readers) ::close(r.fd);
  EXPECT_EQ(kSwitches * kStepsPerSwitch, shown);
  EXPECT_GT(reads, kSwitches * kStepsPerSwitch * (kStepsPerSwitch - 1));
}

// The API proxy's script, taken from its template, builds its PEM and CA from one version,
// through "..data" in the link layout and from the names of an older plain set.
TEST(InstalledSet, TheAPIProxyScriptReadsOneVersion) {
  const std::string manifest = templates::MustAsset("templates/manifests/k8s-api-haproxy.manifest");
  std::smatch line;
  // The version it reads, then the line that reads it.
  ASSERT_TRUE(std::regex_search(
      manifest, line, std::regex(R"(\n *(version=[^\n]*)\n *(cd [^\n]*kubelet\.pem[^\n]*))")))
      << manifest;
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "older plain set" : "link layout");
    TempDir dir;
    const std::string current = dir / "safe/current";
    const FileSet set = {{"kubelet.crt", "CRT\n"}, {"kubelet.key", "KEY\n"}, {"ca.crt", "CA\n"}};
    if (plain) {
      ASSERT_FALSE(lib::fs::MkdirAll(current, 0700));
      for (const auto& [name, content] : set)
        ASSERT_FALSE(lib::fs::WriteFile(current + "/" + name, content, 0600));
    } else {
      ASSERT_FALSE(InstallSet(current, {{"kubelet.crt", "OLD"}, {"ca.crt", "OLD"}}).not_installed);
      ASSERT_FALSE(InstallSet(current, set).not_installed);
    }
    std::string script = line[1].str() + "\n" + line[2].str();
    script = std::regex_replace(script, std::regex("/tmp/"), dir.path() + "/tmp-");
    script = std::regex_replace(script, std::regex("/srv/kubernetes/current"), current);
    ASSERT_EQ(std::string::npos, script.find("/srv/")) << script;
    auto ran = Shell(script);
    ASSERT_EQ(0, ran.status) << script << "\n" << ran.output;
    EXPECT_EQ("CRT\nKEY\nCA\n", Slurp(dir / "tmp-kubelet.pem"));
    EXPECT_EQ("CA\n", Slurp(dir / "tmp-ca.crt"));
  }
}

}  // namespace
}  // namespace tolvo::secrets
