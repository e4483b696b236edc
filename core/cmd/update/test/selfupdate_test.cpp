/*
 * Exercises the agent's self-update in two halves: a check that compares a manifest with the
 * installed files and downloads what differs, and a setup that stops services, swaps the files and
 * hands over to a setup command. Tests build a temporary installation, write a manifest as YAML
 * text, and pass the paths the check returns on to the setup. Commands go to a fake runner that
 * records them, and some tests let the copy or the setup command really run. Later tests cut the
 * swap short at named steps, hold the setup lock, or alter the setup record, then look at what is
 * left on disk.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/pkg/object-store/stores.h"
#include "core/cmd/update/update.h"
#include "core/pkg/node/system/controller.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "lib/lazylib/archive.h"
#include "lib/yaml/yaml.h"
#include "testing/fakes/fake_runner.h"

namespace tolvo::cmd {
namespace {

namespace fs = std::filesystem;
using communication::ManifestPtr;
using Map = std::map<std::string, std::string>;

// Folds a failed read into a marker text, so a comparison against expected content fails with a
// readable difference instead of needing a separate existence check.
std::string ReadOrMissing(const std::string& path) {
  return lib::fs::ReadFile(path).value_or("<missing>");
}

// A missing directory and an empty one both give an empty map. Tests that care about the
// difference have to ask the file system as well.
Map ReadDir(const std::string& dir) {
  Map out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = ReadOrMissing(e.path().string());
  return out;
}

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s) {
  // Only newline, double quote and backslash are escaped, which is enough for the texts used here.
  // In the agent script the backslash and n inside printf's format become two backslashes and n,
  // while the real line ends become a backslash and n, so YAML gives back the same bytes and the
  // digest still matches.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

// A temporary root holding an installed agent: executable, configuration and two extensions
// (plain files: the configuration's load, which the setup run repeats before its command,
// reads only the archives among them).
struct Root {
  // Declared before path, whose initializer reads it: members are initialized in order of
  // declaration.
  lib::fs::TempDir tmp{"selfupdate-test"};
  const std::string path = tmp.path();
  std::unique_ptr<config::Config> cfg = std::make_unique<config::Config>();
  AgentPaths paths;
  objectstore::InMemStore store;

  // The directory name is a parameter so that a test can put blanks, quotes and shell syntax into
  // the installed path.
  explicit Root(const std::string& tolvo_dir_name = "opt") {
    cfg->SetMerge("tolvo.fixed.tolvo_dir", path + "/" + tolvo_dir_name);
    cfg->SetMerge("tolvo.fixed.tolvo_config_dir", path + "/etc");
    cfg->SetMerge("tolvo.fixed.var_lib_dir", path + "/var");
    cfg->SetMerge("node_group", "worker");
    cfg->SetMerge("node_ordinal", 2);
    // Has to follow the SetMerge calls, as the paths are worked out from the directories set
    // there. The directories and files below are then made at those paths.
    paths = InstalledAgentPaths(*cfg);
    fs::create_directories(fs::path(paths.binary).parent_path());
    fs::create_directories(paths.extensions);
    // The executable is a working script that writes its arguments, one on a line, to a file named
    // args beside itself. A copy run from another directory therefore leaves its args there, which
    // shows which copy ran. The text must stay the same, byte for byte, as kOldBinary, or
    // manifests meant to leave the executable alone would count as an update.
    EXPECT_FALSE(utils::WriteFile(
        paths.binary, "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n", 0700));
    EXPECT_FALSE(utils::WriteFile(paths.config, "old: config\n", 0600));
    // The contents of both extensions are repeated in kSameExtensions; change them together.
    EXPECT_FALSE(utils::WriteFile(paths.extensions + "/a.ext", "ext-a", 0600));
    EXPECT_FALSE(utils::WriteFile(paths.extensions + "/b.ext", "ext-b", 0600));
  }

  // The digests are read from disk at each call, so they follow edits made by a test. A test that
  // needs the earlier state must keep the returned value.
  std::string BinSha() const { return utils::Sha256SumFile(paths.binary).digest; }
  std::string CfgSha() const { return utils::Sha256SumFile(paths.config).digest; }
  std::optional<Map> ExtSha() const { return dirSha256Hashes(paths.extensions).hashes; }

  // Runs the check as a caller with fresh digests would. A manifest that does not parse fails the
  // test and is passed on as null, since the empty result must not be dereferenced.
  UpdateCheck Check(const std::string& manifest_yaml) {
    auto m = communication::ParseManifest(manifest_yaml);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    return checkIfNeedToRunSetupAndPrepare(*cfg, m ? *m : nullptr, BinSha(), CfgSha(), ExtSha(),
                                           &store);
  }
};

// The manifest YAML of one entry with inline values (their digests come from EnsureOmitted).
std::string Manifest(const std::string& binary, const std::string& config,
                     const std::string& extensions, const std::string& setup = "") {
  // Only the executable and the configuration are quoted; extensions and setup are pasted in as
  // YAML flow text, so the caller must write valid YAML. An empty string leaves the key out
  // altogether, which differs from an empty mapping.
  std::string y = "files:\n- agent:\n";
  y += "    binary: {source: {value: " + Quoted(binary) + "}}\n";
  y += "    config: {source: {value: " + Quoted(config) + "}}\n";
  if (!extensions.empty()) y += "    extensions: " + extensions + "\n";
  if (!setup.empty()) y += "    setup: " + setup + "\n";
  return y;
}

// Same bytes as the script Root installs, so a manifest with this value finds the executable
// unchanged.
const std::string kOldBinary = "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n";
const std::string kSameExtensions =
    "{a.ext: {source: {value: ext-a}}, b.ext: {source: {value: ext-b}}}";

std::string Stop(const std::string& name) { return system::Controller::ActionScript("stop", name); }

// A fake runner that runs the copy of the installed executable with the real shell.
void RunCopiesForReal(fakes::FakeRunner& fake) {
  // Only scripts with the copy command run for real; the rest are just recorded, so no service is
  // touched. Without the real copy the update directory would lack the executable whose content is
  // read back after the setup.
  fake.OnCall(fakes::ScriptContains("cp -f "), [](const fakes::RecordedCommand& rec) {
    exe::Bash b = exe::NewBash(rec.script);
    return exe::ProcessRunner()->Run(b, std::chrono::seconds(30));
  });
}

// Three outcomes are kept apart: a missing directory is an empty set without an error, a path that
// is a plain file gives no set and an error, and a directory with an unreadable entry gives both a
// set and an error.
TEST(SelfUpdate, DirectoryDigests) {
  Root root;
  auto missing = dirSha256Hashes(root.path + "/nope");
  ASSERT_TRUE(missing.hashes);
  EXPECT_TRUE(missing.hashes->empty());
  EXPECT_FALSE(missing.err);

  auto file = dirSha256Hashes(root.paths.config);
  EXPECT_FALSE(file.hashes);
  EXPECT_EQ(file.err.Text(), "Not a directory: \"" + root.paths.config + "\"");

  // A subdirectory has no file content, so it gets the digest of empty input and raises the error,
  // while the files beside it still get their real digests.
  fs::create_directories(root.paths.extensions + "/sub");
  auto sub = dirSha256Hashes(root.paths.extensions);
  ASSERT_TRUE(sub.hashes);
  EXPECT_EQ(sub.hashes->at("sub"), lib::digest::Sha256Hex(""));
  EXPECT_EQ(sub.hashes->at("a.ext"), lib::digest::Sha256Hex("ext-a"));
  EXPECT_TRUE(sub.err);

  // The digests keep the order of the paths, and a missing file holds its place with the digest of
  // empty input instead of shortening the list.
  auto list = currentSha256Hashes({root.paths.binary, root.path + "/missing"});
  EXPECT_EQ(list.digests, (std::vector<std::string>{lib::digest::Sha256Hex(kOldBinary),
                                                    lib::digest::Sha256Hex("")}));
  EXPECT_TRUE(list.err);
}

// Each row takes one manifest through the check and then the setup, and compares the commands
// recorded and the files left. A new installation and a new runner for each row keep the swap and
// the commands of one from showing in the next.
TEST(SelfUpdate, CheckAndSetupTable) {
  struct Case {
    const char* name;
    std::string manifest;
    bool want_bin, want_cfg, want_ext;
    std::vector<std::string> stops;  // services stopped
    bool copies_installed;           // "cp -f installed update/tolvo"
    std::vector<std::string> setup;  // setup argv ({} none); "@exe" is the executable path
    std::string config_after;
    Map extensions_after;
  };
  const Map old_ext{{"a.ext", "ext-a"}, {"b.ext", "ext-b"}};
  // Compared as an ordered list, so the order of the stops is part of what is tested. With
  // skipContainerEngineRestart only docker drops out.
  const std::vector<std::string> all{"tolvo", "tolvo-kubelet", "docker"};
  const Case cases[] = {
      {"only the binary",
       Manifest("new-binary", "old: config\n", kSameExtensions),
       true,
       false,
       false,
       all,
       false,
       {"@exe", "setup", "--config", "@cfg", "--skip-package-upgrade",
        "--skip-kubernetes-images-pull"},
       "old: config\n",
       old_ext},
      {"only the config",
       Manifest(kOldBinary, "new: config\n", kSameExtensions),
       false,
       true,
       false,
       all,
       true,
       {"@exe", "setup", "--config", "@cfg", "--skip-package-upgrade",
        "--skip-kubernetes-images-pull"},
       "new: config\n",
       old_ext},
      {"config with skipAgentSetup",
       Manifest(kOldBinary, "new: config\n", kSameExtensions, "{skipAgentSetup: true}"),
       false,
       true,
       false,
       all,
       false,
       {},
       "new: config\n",
       old_ext},
      {"no extensions while two are installed",
       Manifest(kOldBinary, "old: config\n", ""),
       false,
       false,
       true,
       all,
       true,
       {"@exe", "setup", "--config", "@cfg", "--skip-package-upgrade",
        "--skip-kubernetes-images-pull"},
       "old: config\n",
       {}},
      {"skipContainerEngineRestart and a new extension",
       Manifest(kOldBinary, "old: config\n", "{c.ext: {source: {value: ext-c}}}",
                "{skipContainerEngineRestart: true, agentSetupCommand: [/bin/true, x]}"),
       false,
       false,
       true,
       {"tolvo", "tolvo-kubelet"},
       true,
       {"/bin/true", "x"},
       "old: config\n",
       {{"c.ext", "ext-c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    fakes::ScopedFakeRunner fake;
    RunCopiesForReal(*fake);
    auto check = root.Check(c.manifest);
    ASSERT_FALSE(check.err) << check.err.Text();
    EXPECT_EQ(!check.binPath.empty(), c.want_bin);
    EXPECT_EQ(!check.cfgPath.empty(), c.want_cfg);
    EXPECT_EQ(!check.extDir.empty(), c.want_ext);
    // The downloaded directory holds the whole new set, not just the changed entries, since it
    // replaces the installed one. With no extensions in the manifest and two installed, the path
    // is still set but the set is empty, which is how their removal is asked for.
    if (c.want_ext) {
      EXPECT_EQ(ReadDir(check.extDir).size(), c.extensions_after.size());
    }
    // The check only compares and downloads. Stopping services and other commands wait for
    // runAgentSetup, so a failed check leaves the services running.
    EXPECT_TRUE(fake->Commands().empty());

    ASSERT_FALSE(runAgentSetup(*root.cfg, check.agent, check.binPath, check.cfgPath, check.extDir));
    const std::string exe_path = root.paths.update_dir + "/tolvo";
    std::vector<std::string> want_scripts;
    for (const auto& s : c.stops) want_scripts.push_back(Stop(s));
    // The copy is expected when the installed executable is kept and a setup command follows. With
    // a new executable the downloaded file already lies at that path, and with the setup skipped
    // nothing needs it.
    if (c.copies_installed) {
      want_scripts.push_back("cp -f '" + root.paths.binary + "' '" + exe_path + "'");
    }
    std::vector<std::string> got_scripts;
    std::vector<fakes::RecordedCommand> cmds;
    for (const auto& r : fake->Commands()) {
      // The script that disables the service is a shell script too, but it runs after the setup
      // command. It is sorted in with the commands so that its place after the setup can be
      // checked, and the remaining scripts are just the stops and the copy.
      if (r.kind == exe::Kind::kBash &&
          r.script != system::Controller::EnableScript("disable", "tolvo")) {
        got_scripts.push_back(r.script);
      } else {
        cmds.push_back(r);
      }
    }
    EXPECT_EQ(got_scripts, want_scripts);
    // With the setup skipped, neither the setup command nor the disabling that follows it may
    // appear.
    if (c.setup.empty()) {
      EXPECT_TRUE(cmds.empty());
    } else {
      ASSERT_EQ(cmds.size(), 2u);
      std::vector<std::string> want = c.setup;
      // The table is built before the temporary root exists, so it holds placeholders that are
      // filled in here.
      for (auto& a : want) {
        if (a == "@exe") a = exe_path;
        if (a == "@cfg") a = root.paths.config;
      }
      EXPECT_EQ(cmds[0].kind, exe::Kind::kCmd);
      EXPECT_EQ(cmds[0].args, want);
      EXPECT_EQ(cmds[0].timeout, std::optional<exe::Duration>(std::chrono::hours(1)));
      EXPECT_EQ(cmds[1].script, system::Controller::EnableScript("disable", "tolvo"));
      EXPECT_EQ(ReadOrMissing(exe_path), c.want_bin ? "new-binary" : kOldBinary);
    }
    EXPECT_EQ(ReadOrMissing(root.paths.config), c.config_after);
    EXPECT_EQ(ReadDir(root.paths.extensions), c.extensions_after);
    // An empty map would also come from a missing directory, so the row that removes all
    // extensions needs this check: the directory itself must stay.
    EXPECT_TRUE(fs::is_directory(root.paths.extensions));
    EXPECT_FALSE(fs::exists(root.paths.extensions + ".old"));
    EXPECT_FALSE(fs::exists(root.paths.extensions + ".new"));
  }
}

// With nothing to download, the setup record decides: a record that names other files than the
// installed ones (a setup cut short) or none beside an installed agent (setup removes it before
// its first step) asks for the setup again, unless the manifest skips it; a matching record
// does not. Whatever an earlier, cut-short update left in the update directory is gone after
// the check.
TEST(SelfUpdate, AnUnfinishedSetupIsPending) {
  // The matching digest is computed for each row's own installation, so the table marks it with an
  // empty record text. One row's record ends in a newline and others elsewhere do not; both forms
  // have to be accepted.
  struct Case {
    const char* what;
    const char* record;  // nullptr: no record
    std::string setup;
    bool pending;
  };
  const Case cases[] = {
      {"record of other files", "digest-of-the-old-agent\n", "", true},
      {"record of the installed files", "", "", false},
      {"no record beside an installed agent", nullptr, "", true},
      {"the manifest skips the setup", "digest-of-the-old-agent", "{skipAgentSetup: true}", false},
      {"no record, the manifest skips the setup", nullptr, "{skipAgentSetup: true}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Root root;
    const std::string installed = InstalledAgentDigest(root.paths);
    if (c.record != nullptr) {
      const std::string text = c.record[0] == '\0' ? installed + "\n" : c.record;
      ASSERT_FALSE(lib::fs::MkdirAll(root.path + "/var/tolvo", 0700));
      ASSERT_FALSE(utils::WriteFile(SetupRecordPath(*root.cfg), text, 0640));
    }
    // Plants what a cut-short update could leave, a staged directory and a partial executable,
    // before the check runs, so that its removal can be seen.
    ASSERT_FALSE(lib::fs::MkdirAll(root.paths.update_dir + "/extensions", 0700));
    ASSERT_FALSE(utils::WriteFile(root.paths.update_dir + "/tolvo", "a partial copy", 0700));
    auto check = root.Check(Manifest(kOldBinary, "old: config\n", kSameExtensions, c.setup));
    ASSERT_FALSE(check.err) << check.err.Text();
    EXPECT_TRUE(check.binPath.empty() && check.cfgPath.empty() && check.extDir.empty());
    // The pending value is the digest of the files installed now, not the text found in the
    // record.
    EXPECT_EQ(check.setupPending, c.pending ? installed : "");
    EXPECT_EQ(check.setupPendingNotice.empty(), !c.pending) << check.setupPendingNotice;
    EXPECT_FALSE(fs::exists(root.paths.update_dir));
  }
}

// A setup that holds its lock runs now: the check takes it as running, never as pending, and
// touches nothing (the update directory, the swap) that setup may be using. Once the lock is
// free again (the setup ended or was killed, the kernel dropping its lock) without a record,
// the setup is pending again.
TEST(SelfUpdate, ASetupHoldingItsLockIsRunningNotPending) {
  Root root;
  const std::string installed = InstalledAgentDigest(root.paths);
  ASSERT_FALSE(lib::fs::MkdirAll(root.path + "/var/tolvo", 0700));
  ASSERT_FALSE(lib::fs::MkdirAll(root.paths.update_dir, 0700));
  ASSERT_FALSE(utils::WriteFile(root.paths.update_dir + "/tolvo", "the running setup", 0700));
  const std::string manifest = Manifest(kOldBinary, "old: config\n", kSameExtensions, "");
  {
    // The lock lives in this inner block, so the second check below runs after its release. It is
    // held by the same process that runs the check, so the lock must conflict between separate
    // opens within one process.
    auto lock = lib::fs::LockFile(SetupLockPath(*root.cfg), 0600);
    ASSERT_TRUE(lock) << lock.error().Text();
    auto check = root.Check(manifest);
    ASSERT_FALSE(check.err) << check.err.Text();
    EXPECT_TRUE(check.setupRunning);
    EXPECT_EQ(check.setupPending, "");
    EXPECT_TRUE(check.binPath.empty() && check.cfgPath.empty() && check.extDir.empty());
    EXPECT_EQ(ReadOrMissing(root.paths.update_dir + "/tolvo"), "the running setup");
  }
  // Same files and same manifest as before; only the lock is gone. The missing record now counts
  // as a pending setup, and the update directory may be cleared.
  auto check = root.Check(manifest);
  ASSERT_FALSE(check.err) << check.err.Text();
  EXPECT_FALSE(check.setupRunning);
  EXPECT_EQ(check.setupPending, installed);
  EXPECT_FALSE(fs::exists(root.paths.update_dir));
}

TEST(SelfUpdate, CheckErrors) {
  Root root;
  // Both the manifest and the store are null here, and the store is the one reported, so it is
  // looked at first.
  EXPECT_EQ(
      checkIfNeedToRunSetupAndPrepare(*root.cfg, nullptr, "", "", std::nullopt, nullptr).err.Text(),
      "Secret store is not initialized");
  EXPECT_EQ(root.Check("files: []\n").err.Text(),
            "Cannot find agent information in the provided manifest");
  // An extension's name becomes a file name in the extensions directory, so a name that would lead
  // out of it or into a subdirectory is refused.
  EXPECT_EQ(
      root.Check(Manifest("b", "c", "{'..': {source: {value: x}}}")).err.Text(),
      "Invalid manifest configuration for extension \"..\", the name is not a plain file name");
  EXPECT_EQ(
      root.Check(Manifest("b", "c", "{'a/b': {source: {value: x}}}")).err.Text(),
      "Invalid manifest configuration for extension \"a/b\", the name is not a plain file name");
  // The entry has an encoding but no sha256 and is refused, whereas plain inline values without a
  // sha256 are accepted throughout these tests.
  EXPECT_EQ(
      root.Check(Manifest("b", "c", "{e: {source: {value: x, encoding: tgz}}}")).err.Text(),
      "Invalid manifest configuration for extension \"e\", the entry or sha256 hash is missing");
  // A digest of the right length that the value does not have: the manifest itself is accepted,
  // and the error comes from comparing the downloaded file. No agent entry is returned with an
  // error, so a caller cannot go on to the setup with it.
  auto bad = root.Check("files:\n- agent:\n    binary: {source: {value: x}, sha256: '" +
                        std::string(64, 'f') + "'}\n    config: {source: {value: c}}\n");
  EXPECT_TRUE(bad.err.Text().starts_with(
      "Error downloading new binary, or sha256 hash is invalid: Downloaded file "))
      << bad.err.Text();
  EXPECT_FALSE(bad.agent);

  fakes::ScopedFakeRunner fake;
  EXPECT_EQ(runAgentSetup(*root.cfg, nullptr, "", "", "").Text(),
            "Tolvo agent cannot be setup as manifest is not provided");
  // An empty command list is not the same as no list: without one the default setup command is
  // used, with an empty one the setup fails and starts no command.
  auto empty_cmd =
      root.Check(Manifest("new", "old: config\n", kSameExtensions, "{agentSetupCommand: []}"));
  ASSERT_FALSE(empty_cmd.err);
  EXPECT_TRUE(runAgentSetup(*root.cfg, empty_cmd.agent, empty_cmd.binPath, "", ""));
  EXPECT_EQ(fake->Count(fakes::Matcher(
                [](const fakes::RecordedCommand& r) { return r.kind == exe::Kind::kCmd; })),
            0u);

  // A failing setup command reports its outputs.
  fake->On([](const fakes::RecordedCommand& r) { return r.kind == exe::Kind::kCmd; },
           {.Stdout = "out", .Stderr = "err\"x", .Err = Error::New("exit status 3")});
  auto ok = root.Check(Manifest("new2", "old: config\n", kSameExtensions));
  ASSERT_FALSE(ok.err);
  auto err = runAgentSetup(*root.cfg, ok.agent, ok.binPath, "", "");
  // The command begins with the downloaded file, so the new executable performs its own setup. The
  // outputs are quoted in the message: the text err"x arrives with its inner quote escaped.
  EXPECT_EQ(err.Text(), "Error running tolvo setup command '[" + ok.binPath + " setup --config " +
                            root.paths.config +
                            " --skip-package-upgrade --skip-kubernetes-images-pull]': exit status "
                            "3; StdOut: \"out\"; "
                            "StdErr: \"err\\\"x\"");
}

// A gzip-compressed tar archive holding one file of n zero bytes (small however large n is).
std::string PackedZeros(size_t n) {
  lib::lazylib::ArchiveWriterPtr a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_ustar(a.get());
  // Zeros shrink about a thousandfold under gzip, so a five-hundredth of the size plus 64 KiB
  // leaves ample room. For 16 MiB and one byte that is 33554 + 65536 = 99090 bytes.
  std::vector<char> buf(n / 500 + (1 << 16));
  size_t used = 0;
  archive_write_open_memory(a.get(), buf.data(), buf.size(), &used);
  lib::lazylib::ArchiveEntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), "piece");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  // The size goes into the tar header, which is written before the data, so it must be set first
  // and must equal the number of bytes written below.
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(n));
  archive_write_header(a.get(), e.get());
  const std::string chunk(1 << 20, '\0');
  // Writes in pieces of 1 MiB so that the whole content is never held in memory; 16 MiB and one
  // byte takes sixteen full pieces and one of a single byte.
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, chunk.size());
    archive_write_data(a.get(), chunk.data(), k);
    left -= k;
  }
  // Closing flushes the compressor and the archive's end, so the used count is final only after
  // this call.
  archive_write_close(a.get());
  return std::string(buf.data(), used);
}

TEST(SelfUpdate, PiecesHaveTheirOwnBounds) {
  Root root;
  // One byte over the bound, the smallest size that must be refused.
  const size_t over = static_cast<size_t>(kConfigDownloadLimit) + 1;
  const std::string packed = PackedZeros(over);
  // The packed object fits the store's own limit, so the refusal below can only concern the
  // unpacked size.
  ASSERT_LE(packed.size(), static_cast<size_t>(kMaxSecretStoreObjectSize));
  ASSERT_FALSE(root.store.PutObject("data/big.tgz", packed, {}));
  // The manifest's digest covers the unpacked content, not the archive. As it is correct, a digest
  // mismatch cannot be what makes the check fail.
  const std::string digest = lib::digest::Sha256Hex(std::string(over, '\0'));
  const std::string piece =
      "{source: {secretStorePath: data/big.tgz, encoding: tgz}, sha256: '" + digest + "'}";
  // A configuration file of more than 16 MiB is refused, and nothing of it stays.
  auto cfg = root.Check("files:\n- agent:\n    binary: {source: {value: " + Quoted(kOldBinary) +
                        "}}\n    config: " + piece + "\n");
  EXPECT_NE(cfg.err.Text().find("Error downloading new config, or sha256 hash is invalid: "),
            std::string::npos)
      << cfg.err.Text();
  EXPECT_NE(cfg.err.Text().find("exceeds " + std::to_string(kConfigDownloadLimit) + " bytes"),
            std::string::npos)
      << cfg.err.Text();
  EXPECT_EQ(ReadDir(root.paths.update_dir), Map{});
  // The same piece as the agent's executable is within that one's bound.
  auto bin = root.Check("files:\n- agent:\n    binary: " + piece +
                        "\n    config: {source: {value: " + Quoted("old: config\n") + "}}\n");
  ASSERT_FALSE(bin.err) << bin.err.Text();
  EXPECT_EQ(fs::file_size(bin.binPath), over);
}

TEST(SelfUpdate, RealShellQuotingAndSetupRun) {
  // If part of the path reached a shell unquoted, the touch in the directory name would leave a
  // file in the working directory, so that place is noted for the check at the end.
  const std::string cwd = fs::current_path().string();
  // The apostrophe would end a naive single-quoted string, exposing the command substitution after
  // it to the shell.
  Root root("it's $(touch pwned) dir");
  fakes::ScopedFakeRunner fake;
  // Service scripts are answered by the fake; the copy and the setup command really run.
  fake->OnCall(
      [](const fakes::RecordedCommand& r) {
        return r.kind == exe::Kind::kCmd || r.script.starts_with("cp -f ");
      },
      [](const fakes::RecordedCommand& r) {
        if (r.kind == exe::Kind::kBash)
          return exe::ProcessRunner()->Run(exe::NewBash(r.script), std::chrono::seconds(30));
        exe::Cmd c;
        c.Args = r.args;
        return exe::ProcessRunner()->Run(c, std::chrono::seconds(30));
      });
  auto check = root.Check(Manifest(kOldBinary, "new: config\n", kSameExtensions));
  ASSERT_FALSE(check.err) << check.err.Text();
  ASSERT_FALSE(runAgentSetup(*root.cfg, check.agent, check.binPath, check.cfgPath, check.extDir));
  EXPECT_EQ(ReadOrMissing(root.paths.update_dir + "/tolvo"), kOldBinary);
  // The script writes args beside the path it was started by, so finding it in the update
  // directory shows that the copy ran and not the installed executable. One argument on each line
  // shows that none was split or joined.
  EXPECT_EQ(ReadOrMissing(root.paths.update_dir + "/args"),
            "setup\n--config\n" + root.paths.config +
                "\n--skip-package-upgrade\n--skip-kubernetes-images-pull\n");
  EXPECT_EQ(ReadOrMissing(root.paths.config), "new: config\n");
  EXPECT_FALSE(fs::exists(cwd + "/pwned"));
  EXPECT_FALSE(fs::exists(root.path + "/pwned"));
}

// An update of the configuration and the extensions (c.ext new, a.ext changed, b.ext gone),
// without the setup run.
UpdateCheck CheckNewConfigAndExtensions(Root& root) {
  // Skipping the setup leaves only the service stops and the swap, so tests can interrupt the swap
  // without a copy or a setup command in the way.
  return root.Check(Manifest(kOldBinary, "new: config\n",
                             "{c.ext: {source: {value: ext-c}}, a.ext: {source: {value: ext-a2}}}",
                             "{skipAgentSetup: true}"));
}

// The rows follow the order of the swap, and the hook fires before the named step takes effect:
// stopped at config-rename, the old configuration is still in place. Up to extensions-aside the
// recovery keeps the old extensions. From extensions-switch on, the old set has been moved aside
// and the new one is fully staged, so the recovery finishes the switch instead of undoing it.
TEST(SelfUpdate, InterruptedSwapIsRecovered) {
  const Map old_ext{{"a.ext", "ext-a"}, {"b.ext", "ext-b"}};
  const Map new_ext{{"c.ext", "ext-c"}, {"a.ext", "ext-a2"}};
  struct Case {
    const char* step;
    const char* config_after;
    bool new_extensions;
  };
  const Case cases[] = {
      {"config-copy", "old: config\n", false},      {"config-rename", "old: config\n", false},
      {"extensions-stage", "new: config\n", false}, {"extensions-aside", "new: config\n", false},
      {"extensions-switch", "new: config\n", true}, {"extensions-cleanup", "new: config\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Root root;
    fakes::ScopedFakeRunner fake;
    auto check = CheckNewConfigAndExtensions(root);
    ASSERT_FALSE(check.err) << check.err.Text();
    // The swap runs in a child process that ends without unwinding, so no destructor tidies up and
    // the disk stays as a killed process would leave it. The child must not return into the test
    // loop either, as it shares the temporary root with the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The process ends at once there, as on SIGTERM.
      std::string step = c.step;
      // Set only in the child's memory, so the parent has no hook to restore.
      SetSwapHook([step](std::string_view s) {
        if (s == step) std::_Exit(0);
      });
      (void)runAgentSetup(*root.cfg, check.agent, check.binPath, check.cfgPath, check.extDir);
      // Reached when no hook call matched the step. The distinct exit status keeps a renamed or
      // skipped step from passing as an interrupted one.
      std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the step was not reached";

    ASSERT_FALSE(RecoverAgentSwap(*root.cfg));
    const std::string config = ReadOrMissing(root.paths.config);
    EXPECT_EQ(config, c.config_after);
    EXPECT_TRUE(lib::yaml::Parse(config).has_value());
    EXPECT_EQ(ReadDir(root.paths.extensions), c.new_extensions ? new_ext : old_ext);
    EXPECT_FALSE(fs::exists(root.paths.extensions + ".old"));
    EXPECT_FALSE(fs::exists(root.paths.extensions + ".new"));
    EXPECT_FALSE(fs::exists(root.paths.config + ".new"));
  }
}

TEST(SelfUpdate, FailedSwitchAndFailedRollbackAreBothReported) {
  Root root;
  fakes::ScopedFakeRunner fake;
  auto check = CheckNewConfigAndExtensions(root);
  ASSERT_FALSE(check.err) << check.err.Text();
  const std::string staged = root.paths.extensions + ".new", old = root.paths.extensions + ".old";
  // Both directories vanish just before the switch: the switch and the rollback renames fail.
  SwapHook previous = SetSwapHook([&](std::string_view s) {
    // At this step the old directory is parked under .old and the new one waits under .new.
    // Removing both leaves neither the switch nor its rollback a source to rename.
    if (s != "extensions-switch") return;
    fs::remove_all(staged);
    fs::remove_all(old);
  });
  Error err = runAgentSetup(*root.cfg, check.agent, check.binPath, check.cfgPath, check.extDir);
  // Restored before the assertions, because a failed ASSERT returns at once. The hook refers to
  // local variables of this test and must not outlive them.
  SetSwapHook(previous);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Error replacing agent extensions in \"" + root.paths.extensions +
                            "\": [\"rename " + staged + " " + root.paths.extensions +
                            ": No such file or directory\",\"rename " + old + " " +
                            root.paths.extensions + ": No such file or directory\"]");
}

// The setup record is compared with the digests the caller holds, those the manifest was
// compared with: an installed file changed since they were taken (a hand edit, one garbled
// line) is no unfinished setup; once taken again, it differs from the manifest, whose file is
// put back without a setup where the record names the manifest's files.
TEST(SelfUpdate, TheRecordIsComparedWithTheHeldDigests) {
  Root root;
  // Taken before the edits below, as a caller would hold them from an earlier look at the files.
  const std::string held_bin = root.BinSha(), held_cfg = root.CfgSha();
  ASSERT_FALSE(lib::fs::MkdirAll(root.path + "/var/tolvo", 0700));
  ASSERT_FALSE(
      utils::WriteFile(SetupRecordPath(*root.cfg), InstalledAgentDigest(root.paths), 0640));
  EXPECT_EQ(SetupDigestOf(held_bin, held_cfg), InstalledAgentDigest(root.paths));
  // An empty digest, or one of the right length that is not hexadecimal, gives an empty result
  // instead of a value that could be matched with a record.
  EXPECT_EQ(SetupDigestOf("", held_cfg), "");
  EXPECT_EQ(SetupDigestOf(std::string(64, 'x'), held_cfg), "");
  const std::string manifest = Manifest(kOldBinary, "old: config\n", kSameExtensions);
  // One edit breaks the YAML and the other keeps it valid; both must be treated alike, since
  // digests decide here and not content. Each round ends with the original file put back, so the
  // second starts from the same state.
  for (const char* edit : {"garbage: [\n", "a_valid: edit\n"}) {
    SCOPED_TRACE(edit);
    ASSERT_FALSE(utils::WriteFile(root.paths.config, std::string("old: config\n") + edit, 0600));
    auto m = communication::ParseManifest(manifest);
    ASSERT_TRUE(m.has_value());
    // Digests taken before the edit: nothing to do, nothing pending.
    auto before = checkIfNeedToRunSetupAndPrepare(*root.cfg, *m, held_bin, held_cfg, root.ExtSha(),
                                                  &root.store);
    ASSERT_FALSE(before.err) << before.err.Text();
    EXPECT_EQ(before.setupPending, "");
    EXPECT_TRUE(before.cfgPath.empty());
    // Taken again: the manifest's file is downloaded, to be put back alone.
    auto after = root.Check(manifest);
    ASSERT_FALSE(after.err) << after.err.Text();
    EXPECT_EQ(after.setupPending, "");
    EXPECT_FALSE(after.cfgPath.empty());
    EXPECT_TRUE(after.putBackOnly);
    fakes::ScopedFakeRunner fake;
    // Putting the file back stops no service and runs no command. Afterwards the installed digest
    // equals the record again, so nothing remains pending.
    ASSERT_FALSE(putBackAgentConfig(*root.cfg, after.cfgPath));
    EXPECT_TRUE(fake->Commands().empty());
    EXPECT_EQ(ReadOrMissing(root.paths.config), "old: config\n");
    EXPECT_EQ(InstalledAgentDigest(root.paths), ReadOrMissing(SetupRecordPath(*root.cfg)));
  }
  // A record of other files: a new configuration takes the setup run.
  ASSERT_FALSE(utils::WriteFile(SetupRecordPath(*root.cfg), "digest-of-other-files", 0640));
  // The installed file now differs from the manifest while the record does not name the manifest's
  // files, so putting the file back alone would not be enough.
  ASSERT_FALSE(utils::WriteFile(root.paths.config, "edited: config\n", 0600));
  auto other = root.Check(manifest);
  ASSERT_FALSE(other.err) << other.err.Text();
  EXPECT_FALSE(other.cfgPath.empty());
  EXPECT_FALSE(other.putBackOnly);
}

// The setup command runs only over a configuration that loads as setup loads it: the one the
// command is handed (its "--config"), after the swap. Otherwise nothing is stopped, no
// command runs, and the error names the file.
TEST(SelfUpdate, NoSetupRunsOverAConfigurationThatDoesNotLoad) {
  // The second argument is the fallback, used when the command names no configuration. Both
  // spellings of the option are read, and a "--" ends the options, so a --config after it is an
  // ordinary argument.
  EXPECT_EQ(HandedOverConfig({"/bin/tolvo", "setup", "--config", "/x.yaml"}, "/i"), "/x.yaml");
  EXPECT_EQ(HandedOverConfig({"/bin/tolvo", "setup", "--config=/y.yaml", "-v"}, "/i"), "/y.yaml");
  EXPECT_EQ(HandedOverConfig({"/bin/tolvo", "setup", "--", "--config", "/z"}, "/i"), "/i");
  EXPECT_EQ(HandedOverConfig({"/bin/tolvo", "setup"}, "/i"), "/i");
  struct Case {
    const char* what;
    std::string manifest;
    bool runs;
  };
  // The first line is valid, but the sequence opened on the second is never closed, so parsing the
  // file fails.
  const std::string garbled = "old: config\ngarbage: [\n";
  const Case cases[] = {
      {"a new configuration that does not load", Manifest(kOldBinary, garbled, kSameExtensions),
       false},
      {"a new executable over an installed file that does not load",
       Manifest("new-binary", garbled, kSameExtensions), false},
      {"the command names another file, which does not load",
       Manifest(kOldBinary, "new: config\n", kSameExtensions,
                "{agentSetupCommand: [/usr/bin/setup-standin, setup, --config, '@bad']}"),
       false},
      {"a new configuration that loads", Manifest(kOldBinary, "new: config\n", kSameExtensions),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Root root;
    const std::string bad = root.path + "/bad.yaml";
    ASSERT_FALSE(utils::WriteFile(bad, garbled, 0600));
    // This row needs the same garbled text installed, so that the check finds the configuration
    // unchanged and downloads only the executable. It is picked by words in its description;
    // rewording that would quietly drop this preparation.
    if (std::string(c.what).find("installed file") != std::string::npos) {
      ASSERT_FALSE(utils::WriteFile(root.paths.config, garbled, 0600));
    }
    std::string manifest = c.manifest;
    // The path exists only once the root does, so it replaces the four-character placeholder here,
    // inside the quotes of the manifest.
    if (auto at = manifest.find("@bad"); at != std::string::npos) manifest.replace(at, 4, bad);
    fakes::ScopedFakeRunner fake;
    RunCopiesForReal(*fake);
    auto check = root.Check(manifest);
    // The check itself accepts a configuration that does not load, since it only compares and
    // downloads; the refusal has to come from runAgentSetup.
    ASSERT_FALSE(check.err) << check.err.Text();
    Error err = runAgentSetup(*root.cfg, check.agent, check.binPath, check.cfgPath, check.extDir);
    if (c.runs) {
      EXPECT_FALSE(err) << err.Text();
      // Three stops, for tolvo, tolvo-kubelet and docker, show that this row got past the load
      // test that halts the others.
      EXPECT_EQ(fake->Count(fakes::ScriptContains("stop")), 3u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("does not load, no agent setup is run over it"), std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("yaml: "), std::string::npos) << err.Text();
    // The message is built only when the expectation fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(fake->Commands().empty()) << fake->Commands().front().script;
  }
}

}  // namespace
}  // namespace tolvo::cmd
