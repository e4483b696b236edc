// The template overlay over real extension archives built here with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/pkg/config/config.h"
#include "core/pkg/config/memfs.h"
#include "core/pkg/config/test/testing.h"
#include "core/pkg/utils/digest.h"
#include "lib/digest/sha256.h"
#include "lib/lazylib/archive.h"
#include "testing/heap/heap.h"
#include "testing/timing/timing.h"

namespace tolvo::config {
namespace {

using testing::TempDir;

struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK
};

// A gzip-compressed tar archive of the entries.
std::string MakeTgz(const std::vector<Entry>& entries) {
  lib::lazylib::ArchiveWriterPtr a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a.get(), buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    lib::lazylib::ArchiveEntryPtr ae(archive_entry_new());
    archive_entry_set_pathname(ae.get(), e.name.c_str());
    archive_entry_set_filetype(ae.get(), e.type);
    archive_entry_set_perm(ae.get(), 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae.get(), e.content.c_str());
    archive_entry_set_size(ae.get(),
                           e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a.get(), ae.get());
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  archive_write_close(a.get());
  return std::string(buf.data(), used);
}

using testing::Loaded;

Loaded LoadDir(const TempDir& dir, const std::string& file = "{}\n",
               uint64_t limit = kDefaultExtensionSizeLimit) {
  dir.Write("daemon.yaml", file);
  auto c = testing::NewConfig(dir);
  c->SetExtensionSizeLimit(limit);
  Error err = c->LoadConfig(false, false, "daemon", nullptr, {});
  return {std::move(c), err};
}

TEST(MemFs, PathsModesAndOrder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case paths[] = {{"templates/x", "/templates/x"},
                        {"/templates/x", "/templates/x"},
                        {"templates//y/../x", "/templates/x"},
                        {"../../etc/passwd", "/etc/passwd"},
                        {"", "/"},
                        {"a/b/", "/a/b"},
                        {"./a/./b", "/a/b"}};
  for (const auto& c : paths) EXPECT_EQ(NormalizeAbsPath(c.in), c.want) << c.in;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/../.."), "..");

  MemFs fs;
  ASSERT_FALSE(fs.Mkdir("/t", 0700));
  ASSERT_FALSE(fs.Mkdir("/t/addons-fixed", 0700));
  ASSERT_FALSE(fs.Mkdir("/t/addons", 0700));
  ASSERT_FALSE(fs.WriteFile("/t/addons-fixed/b", "bb", 0600));
  ASSERT_FALSE(fs.WriteFile("/t/addons/a", "a", 0600));
  EXPECT_TRUE(fs.Mkdir("/t/addons", 0700).IsExist());
  EXPECT_TRUE(fs.WriteFile("/missing/x", "", 0600).IsNotExist());
  EXPECT_TRUE(fs.ReadFile("/t/none").error().IsNotExist());
  auto st = fs.Stat("t/addons-fixed/b");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "b");
  EXPECT_EQ(st->size, 2);
  EXPECT_EQ(st->mode, 0600u);
  EXPECT_EQ(fs.Stat("/t")->mode, 0700u | kModeDir);
  std::vector<std::string> walked;
  ASSERT_FALSE(fs.Walk("/", [&](const std::string& p, const FileInfo&) {
    walked.push_back(p);
    return Error();
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{"/", "/t", "/t/addons", "/t/addons/a",
                                              "/t/addons-fixed", "/t/addons-fixed/b"}));
  ASSERT_FALSE(fs.RemoveAll("/t/addons"));
  EXPECT_FALSE(fs.Exists("/t/addons/a"));
  EXPECT_FALSE(fs.RemoveAll("/t/none/deeper"));
}

TEST(AssetOverlay, BuiltinsOnly) {
  TempDir dir;
  auto [config, err] = LoadDir(dir);
  ASSERT_FALSE(err) << err.Text();
  // The same files; the overlay lists them depth first, the store by full name.
  auto names = config->AssetNames();
  auto builtin = templates::AssetNames();
  std::sort(names.begin(), names.end());
  std::sort(builtin.begin(), builtin.end());
  EXPECT_EQ(names, builtin);
  EXPECT_EQ(*config->ExtensionFilesSha256(), (std::map<std::string, std::string>{}));
  auto info = config->AssetInfo("templates/default.yaml");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "default.yaml");
  EXPECT_EQ(info->size,
            static_cast<int64_t>(templates::MustAsset("templates/default.yaml").size()));
  EXPECT_TRUE(config->AssetInfo("templates")->is_dir);

  // Without extensions no archive is read and no digests are recorded.
  dir.Write("extensions/a.tgz", "not an archive");
  auto c = testing::NewConfig(dir);
  ASSERT_FALSE(c->LoadConfig(true, false, "daemon", nullptr, {}));
  EXPECT_FALSE(c->ExtensionFilesSha256());

  c->DropTemplatesFs();
  EXPECT_EQ(c->AssetInfo("templates/default.yaml")->name, "templates/default.yaml");
}

TEST(AssetOverlay, ArchivesAndInlineExtensions) {
  TempDir dir;
  std::string a = MakeTgz(
      {{"templates/manifests/kube-proxy.manifest", "from a"},
       {"templates/x/file", "plain file"},
       {"templates/default.yaml", "cluster: {name: from-a}\nfrom_archive: a\nfile_wins: a\n"}});
  std::string b = MakeTgz({{"templates//y/../manifests/./kube-proxy.manifest", "from b"},
                           {"./templates/manifests/extra.manifest", "extra"},
                           {"templates/x/file/extra", "now a directory"},
                           {"templates/dir", "", AE_IFDIR},
                           {"templates/link", "default.yaml", AE_IFLNK},
                           {"templates/default.yaml", "from_archive: b\n"}});
  dir.Write("extensions/a.tgz", a);
  dir.Write("extensions/b.tar.gz", b + std::string(100, 'z'));  // bytes after the archive
  dir.Write("extensions/c.zip", "ignored");
  dir.Write("extensions/sub.tgz/inner.tgz", "ignored");
  auto [config, err] =
      LoadDir(dir,
              "file_wins: file\nextensions:\n"
              "  e1: {path: /templates/dns/coredns/addons/coredns.yaml, content: ''}\n"
              "  e2: {path: templates/default.yaml, content: 'x: 1'}\n"
              "  e3: {content: no path}\n"
              "  e4: {path: templates/manifests/extra.manifest, content: inline wins}\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*config->Asset("templates/manifests/kube-proxy.manifest"), "from b");
  EXPECT_EQ(*config->Asset("templates/manifests/extra.manifest"), "inline wins");
  EXPECT_EQ(*config->Asset("templates/x/file/extra"), "now a directory");
  EXPECT_EQ(*config->Asset("templates/dns/coredns/addons/coredns.yaml"), "");
  EXPECT_EQ(*config->Asset("templates/default.yaml"),
            templates::MustAsset("templates/default.yaml"));
  EXPECT_FALSE(config->Asset("templates/link"));
  EXPECT_FALSE(config->Asset("templates/dir"));
  auto manifests = *config->AssetDir("templates/manifests");
  EXPECT_TRUE(std::is_sorted(manifests.begin(), manifests.end()));
  for (const char* want : {"extra.manifest", "kube-proxy.manifest"}) {
    EXPECT_NE(std::find(manifests.begin(), manifests.end(), want), manifests.end()) << want;
  }
  EXPECT_EQ(config->GetString("from_archive"), "b");
  EXPECT_EQ(config->GetString("cluster.name"), "from-a");
  EXPECT_EQ(config->GetString("file_wins"), "file");
  EXPECT_FALSE(config->IsSet("x"));
  EXPECT_EQ(*config->ExtensionFilesSha256(),
            (std::map<std::string, std::string>{
                {"a.tgz", lib::digest::Sha256Hex(a)},
                {"b.tar.gz", lib::digest::Sha256Hex(b + std::string(100, 'z'))}}));
  // Depth first, each directory in byte order: no name twice, the extension's files among them.
  auto names = config->AssetNames();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  EXPECT_TRUE(unique.count("templates/manifests/extra.manifest"));
}

TEST(AssetOverlay, ArchiveFailures) {
  struct Case {
    std::string name;
    std::string archive;
    std::string want;  // {ext} is the extension directory, {file} the archive
    uint64_t limit = kDefaultExtensionSizeLimit;
  };
  std::string good = MakeTgz({{"templates/a", "aaaa"}});
  const Case cases[] = {
      {"not gzip", "plain text, not gzip",
       "Error loading templates from extension tarballs in \"{ext}\": Cannot process file "
       "\"{file}\" as gzip encoded while "
       "loading template overrides: gzip: invalid header"},
      {"truncated", good.substr(0, good.size() / 2),
       "Error loading templates from extension tarballs in \"{ext}\": Cannot process file "
       "\"{file}\" as tar.gz encoded while "
       "loading template overrides: unexpected EOF"},
      {"gzip of no tar",
       MakeTgz({}).substr(0, 0) + std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a"
                                              "\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00",
                                              23),
       "Error loading templates from extension tarballs in \"{ext}\": Cannot process file "
       "\"{file}\" as tar.gz encoded while "
       "loading template overrides: "},
      {"a file named as the top", MakeTgz({{"templates/ok", "x"}, {"a/../..", "x"}}),
       "Error loading templates from extension tarballs in \"{ext}\": Extension archive \"{file}\" "
       "holds the regular file \"a/../..\", whose name names no file"},
      {"too big", MakeTgz({{"templates/big", std::string(200000, 'b')}}),
       "Error loading templates from extension tarballs in \"{ext}\": Extension archive \"{file}\" "
       "unpacks to more than "
       "the 100000 bytes allowed for all extension archives",
       100000},
      {"bad default layer", MakeTgz({{"templates/default.yaml", "a: [b\n"}}),
       "Error loading templates from extension tarballs in \"{ext}\": {file}: "
       "templates/default.yaml: yaml: line 2:"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string file = dir.Write("extensions/x.tgz", c.archive);
    auto [config, err] = LoadDir(dir, "{}\n", c.limit);
    std::string want = c.want;
    for (auto [from, to] : {std::pair{std::string("{ext}"), dir.path() + "/extensions"},
                            std::pair{std::string("{file}"), file}}) {
      for (size_t p; (p = want.find(from)) != std::string::npos;) want.replace(p, from.size(), to);
    }
    if (c.name == "gzip of no tar" || c.name == "bad default layer") {
      EXPECT_NE(err.Text().find(want), std::string::npos) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), want) << c.name;
    }
  }
  // An archive's name on a named pipe: refused at once instead of waiting for a writer.
  {
    TempDir dir;
    std::filesystem::create_directories(dir / "extensions");
    ASSERT_EQ(0, ::mkfifo((dir / "extensions/x.tgz").c_str(), 0600));
    auto [config, err] = LoadDir(dir);
    EXPECT_EQ(err.Text(), "Error loading templates from extension tarballs in \"" + dir.path() +
                              "/extensions\": " + dir.path() +
                              "/extensions/x.tgz: not a regular file");
  }
  // The extension directory is a plain file.
  TempDir dir;
  dir.Write("extensions", "a file");
  auto [config, err] = LoadDir(dir);
  EXPECT_EQ(err.Text(), "Error loading templates from extension tarballs in \"" + dir.path() +
                            "/extensions\": open " + dir.path() + "/extensions: not a directory");
}

// Entry names are cleaned as every overlay name is: a leading "/" and a ".." above the top go,
// so an archive made with absolute names or from a neighbouring directory loads as meant (and
// two names that clean to one name one file: the last of them, as for any member named twice).
TEST(AssetOverlay, ArchiveNamesAreCleanedLikeOverlayNames) {
  TempDir dir;
  dir.Write("extensions/a.tgz",
            MakeTgz({{"/templates/default.yaml", "from_root: yes\n"},
                     {"templates/../../templates/default.yaml", "climbed: yes\n"},
                     {"/templates/manifests/abs.manifest", "absolute"},
                     {"../../templates/manifests/up.manifest", "above the top"},
                     {"../outside", "at the top"}}));
  auto [config, err] = LoadDir(dir);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(config->IsSet("from_root"));
  EXPECT_TRUE(config->GetBool("climbed"));
  EXPECT_EQ(*config->Asset("templates/manifests/abs.manifest"), "absolute");
  EXPECT_EQ(*config->Asset("templates/manifests/up.manifest"), "above the top");
  EXPECT_EQ(*config->Asset("outside"), "at the top");
  EXPECT_EQ(*config->Asset("templates/default.yaml"),
            templates::MustAsset("templates/default.yaml"));
  // Nothing reaches the host beside the archive.
  EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
  EXPECT_FALSE(std::filesystem::exists(dir / "templates"));
}

// An archive updated with tar -r or tar -u holds a member once per update; extracting it leaves
// the last copy, and so does the load: the default layer merged is the last copy's alone (the
// values only the first copy had are not set), and a file is the last copy's. Made and checked
// with GNU tar itself.
TEST(AssetOverlay, AMemberNamedTwiceIsReadAsExtractionLeavesIt) {
  for (const char* update : {"-r", "-u"}) {
    SCOPED_TRACE(update);
    TempDir dir;
    const std::string src = dir.path() + "/src";
    std::filesystem::create_directories(src + "/templates/manifests");
    dir.Write("src/templates/default.yaml", "only_first: 1\nwho: first\n");
    dir.Write("src/templates/manifests/extra.manifest", "first copy");
    const std::string tar = "tar -C '" + src + "' -f '" + dir.path() + "/x.tar' ";
    ASSERT_EQ(
        std::system((tar + "-c templates/default.yaml templates/manifests/extra.manifest").c_str()),
        0);
    dir.Write("src/templates/default.yaml", "only_last: 2\nwho: last\n");
    dir.Write("src/templates/manifests/extra.manifest", "last copy");
    // tar -u adds a member only when the file is newer than the archive's copy.
    ASSERT_EQ(std::system(("touch -d '+1 hour' '" + src + "/templates/default.yaml' '" + src +
                           "/templates/manifests/extra.manifest' && " + tar + update +
                           " templates/default.yaml templates/manifests/extra.manifest")
                              .c_str()),
              0);
    std::filesystem::create_directories(dir / "out");
    ASSERT_EQ(
        std::system(("tar -tf '" + dir.path() + "/x.tar' | grep -c default.yaml | grep -qx 2 && " +
                     "tar -C '" + dir.path() + "/out' -xf '" + dir.path() + "/x.tar' && " +
                     "mkdir -p '" + dir.path() + "/extensions' && gzip -c '" + dir.path() +
                     "/x.tar' > '" + dir.path() + "/extensions/x.tgz'")
                        .c_str()),
        0);
    EXPECT_EQ(dir.Read("out/templates/default.yaml"), "only_last: 2\nwho: last\n");

    auto [config, err] = LoadDir(dir);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(config->GetString("who"), "last");
    EXPECT_EQ(config->GetInt("only_last"), 2);
    EXPECT_FALSE(config->IsSet("only_first"));
    EXPECT_EQ(*config->Asset("templates/manifests/extra.manifest"), "last copy");
  }
  // A copy that does not parse counts no more than any copy that is not the last.
  TempDir dir;
  dir.Write("extensions/x.tgz", MakeTgz({{"templates/default.yaml", "a: [b\n"},
                                         {"./templates/default.yaml", "who: last\n"}}));
  auto [config, err] = LoadDir(dir);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config->GetString("who"), "last");
}

using testtiming::kSlowdown;

// An extension entry's directories are made in one walk down its name, and a name a file system
// could not hold is refused, naming the archive or the configuration key and the bound: a path
// of 4096 bytes or more (PATH_MAX with its terminating NUL), a name in it of more than 255
// (NAME_MAX). A file 20,000 directories deep, from an archive of a few hundred bytes or from
// the configuration, is refused in well under a second and a few MB (it once took minutes and
// gigabytes); the deepest path within the bounds loads in that time too. Each load is measured
// in the thread's CPU time and the heap it took.
TEST(AssetOverlay, ExtensionEntriesAreMadeInOnePassWithinTheFileSystemBounds) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "d/";
  deep += "f";
  // "templates/" and levels of "d/" up to `bytes`, ending in a file name.
  auto deepest = [](size_t bytes) {
    std::string p = "templates/";
    while (p.size() + 2 < bytes) p += "d/";
    return p + std::string(bytes - p.size(), 'f');
  };
  const std::string at_bound = deepest(4095), over_bound = deepest(4096);
  ASSERT_EQ(at_bound.size(), 4095u);
  const std::string long_name = "templates/" + std::string(256, 'n');
  const std::string longest_name = "templates/" + std::string(255, 'n');
  const std::string ext = "Error loading templates from extension tarballs in \"{ext}\": ";
  auto shown = [](const std::string& name) {
    return name.substr(0, 96) + "..." + name.substr(name.size() - 48);
  };
  const std::string path_bound =
      " bytes long: a path is at most 4095 bytes (PATH_MAX 4096 with its terminating NUL)";
  const struct {
    const char* what;
    std::string archived;     // the name of the one file of an archive, or
    std::string inline_path;  // the path of an inline extension
    std::string want;         // the error ({ext}, {file}), or "" when it loads
  } rows[] = {
      {"an archived file 20,000 directories deep", deep, "",
       ext + "Extension archive \"{file}\" holds the regular file \"" + shown(deep) +
           "\": its name is 40001" + path_bound},
      {"an inline file 20,000 directories deep", "", deep,
       "Error loading and saving template \"" + shown(deep) +
           "\" from configuration: extensions.deep.path: its name is 40001" + path_bound},
      {"an archived path of 4096 bytes", over_bound, "",
       ext + "Extension archive \"{file}\" holds the regular file \"" + shown(over_bound) +
           "\": its name is 4096" + path_bound},
      {"an inline path of 4096 bytes", "", over_bound,
       "Error loading and saving template \"" + shown(over_bound) +
           "\" from configuration: extensions.deep.path: its name is 4096" + path_bound},
      {"an archived name of 256 bytes", long_name, "",
       ext + "Extension archive \"{file}\" holds the regular file \"" + shown(long_name) +
           "\": its name \"" + shown(std::string(256, 'n')) +
           "\" is 256 bytes long: a file name is at most 255 bytes (NAME_MAX)"},
      {"an inline name of 256 bytes", "", long_name,
       "Error loading and saving template \"" + shown(long_name) +
           "\" from configuration: extensions.deep.path: its name \"" +
           shown(std::string(256, 'n')) +
           "\" is 256 bytes long: a file name is at most 255 bytes (NAME_MAX)"},
      {"an archived path of 4095 bytes", at_bound, "", ""},
      {"an inline path of 4095 bytes", "", at_bound, ""},
      {"an archived name of 255 bytes", longest_name, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    std::string file;
    if (!r.archived.empty()) {
      const std::string archive = MakeTgz({{r.archived, "deep"}});
      EXPECT_LT(archive.size(), 512u);
      file = dir.Write("extensions/deep.tgz", archive);
    }
    const std::string daemon = r.inline_path.empty() ? "{}\n"
                                                     : "extensions:\n  deep: {path: '" +
                                                           r.inline_path + "', content: deep}\n";
    testheap::Peak peak;
    const auto started = testtiming::ThreadCpu();
    auto [config, err] = LoadDir(dir, daemon);
    const auto took = testtiming::ThreadCpu() - started;
    std::printf("%s: %lld us, %lld KiB of heap at most\n", r.what,
                static_cast<long long>(took.count() / 1000),
                static_cast<long long>(peak.Bytes() >> 10));
    EXPECT_LT(took, kSlowdown * std::chrono::seconds(1));
    EXPECT_LT(peak.Bytes(), 64 << 20);
    std::string want = r.want;
    for (auto [from, to] : {std::pair{std::string("{ext}"), dir.path() + "/extensions"},
                            std::pair{std::string("{file}"), file}}) {
      for (size_t p; (p = want.find(from)) != std::string::npos;) want.replace(p, from.size(), to);
    }
    EXPECT_EQ(err.Text(), want);
    if (want.empty()) {
      const std::string name = r.archived.empty() ? r.inline_path : r.archived;
      EXPECT_EQ(*config->Asset(name), "deep");
      const auto names = config->AssetNames();
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    }
  }
}

TEST(AssetOverlay, NewConfigServesTheBuiltinFiles) {
  Config config;  // no load: a command that goes on after a failed load still finds them
  auto names = config.AssetNames();
  auto builtin = templates::AssetNames();
  std::sort(names.begin(), names.end());
  std::sort(builtin.begin(), builtin.end());
  EXPECT_EQ(names, builtin);
  EXPECT_EQ(*config.Asset("templates/default.yaml"),
            templates::MustAsset("templates/default.yaml"));
}

// The built-in files go into the overlay only when it is first needed; until then reads answer
// from the store. Both ways give the same answers, errors included.
TEST(AssetOverlay, BuiltinFilesWrittenWhenFirstNeeded) {
  const std::string names[] = {"templates/default.yaml",
                               "/templates//manifests/../default.yaml",
                               "templates",
                               "templates/none",
                               "templates\\default.yaml",
                               "../templates/kubelet/kubeconfig",
                               ""};
  Config pending;
  Config written;
  ASSERT_NE(written.TemplatesFs(), nullptr);  // handing the overlay out writes the files
  for (const auto& name : names) {
    auto a = pending.Asset(name);
    auto b = written.Asset(name);
    ASSERT_EQ(a.has_value(), b.has_value()) << name;
    if (a) {
      EXPECT_EQ(*a, *b) << name;
    } else {
      EXPECT_EQ(a.error().Text(), b.error().Text()) << name;
    }
  }
  // A write through the overlay is seen; a load puts the built-in file back.
  TempDir dir;
  auto config = testing::NewConfig(dir);
  ASSERT_FALSE(config->TemplatesFs()->WriteFile("/templates/kubelet/kubeconfig", "changed", 0600));
  EXPECT_EQ(*config->Asset("templates/kubelet/kubeconfig"), "changed");
  dir.Write("daemon.yaml", "cluster: {name: c}\n");
  ASSERT_FALSE(config->LoadConfig(true, false, "daemon", nullptr, {}));
  EXPECT_EQ(*config->Asset("templates/kubelet/kubeconfig"),
            templates::MustAsset("templates/kubelet/kubeconfig"));
  auto info = config->AssetInfo("templates/kubelet/kubeconfig");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
}

// Readers on several threads may be the first to need the overlay: the built-in files go in
// once, and every reader sees all of them.
TEST(AssetOverlay, FirstUseFromSeveralThreads) {
  Config config;
  const auto builtin = templates::AssetNames();
  std::atomic<int> complete{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      auto same =
          *config.Asset("templates/default.yaml") == templates::MustAsset("templates/default.yaml");
      if (t % 2 == 0) {
        same = same && config.AssetNames().size() == builtin.size();
      } else {
        same = same && config.AssetDir("templates/manifests").has_value();
      }
      if (same) ++complete;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(complete.load(), 4);
  EXPECT_EQ(config.AssetNames().size(), builtin.size());
}

TEST(AssetOverlayDeathTest, MustAsset) {
  Config config;
  EXPECT_EXIT(
      config.MustAsset("templates/none"), ::testing::ExitedWithCode(2),
      "panic: asset: Asset\\(templates/none\\): open /templates/none: no such file or directory");
}

}  // namespace
}  // namespace tolvo::config
