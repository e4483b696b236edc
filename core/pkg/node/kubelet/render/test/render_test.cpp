// The directory renderer, the directory synchronisation and the component kubeconfig writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/pkg/node/kubelet/render/quote.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "lib/json/json.h"
#include "testing/capture/fd_capture.h"
#include "testing/timing/timing.h"

namespace fs = std::filesystem;

namespace tolvo::kubelet::render {
namespace {

using nodefiles_test::LoadNode;
using nodefiles_test::RunCommand;
using nodefiles_test::TempDir;

// Returns the permission bits with setuid, setgid and sticky, following symlinks. A path that
// cannot be read gives 0, so a missing file shows up as a mode mismatch in the caller's EXPECT_EQ
// and not as a separate error.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One directory holds a good template, a nested one, a blank one, one that cannot be parsed and
// one that fails while running, so a single call shows that failures are collected per file while
// the rest still render. An Error tests true when it holds a failure, so ASSERT_FALSE around a
// call means it succeeded.
TEST(Render, FilterBlankResultsErrorsAndTemplateDigest) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  auto* overlay = cfg->TemplatesFs();
  ASSERT_NE(overlay, nullptr);
  ASSERT_FALSE(overlay->Mkdir("/templates/t", 0755));
  ASSERT_FALSE(overlay->Mkdir("/templates/t/sub", 0755));
  ASSERT_FALSE(overlay->WriteFile("/templates/t/a.txt", "A{{ .x }}", 0644));
  ASSERT_FALSE(overlay->WriteFile("/templates/t/sub/b.txt", "{{ .templateSha256 }}", 0644));
  // Renders to two spaces and a newline. Output of white space alone counts as blank, so the file
  // gets no entry in the map, and no error either.
  ASSERT_FALSE(overlay->WriteFile("/templates/t/blank.txt", "  {{ if false }}x{{ end }}\n", 0644));
  ASSERT_FALSE(overlay->WriteFile("/templates/t/bad.txt", "{{ .x ", 0644));
  // Parses well but fails when run: .x is the one-character text "1", so index 5 is out of range.
  // This separates the "rendering" error from the "parsing" error of bad.txt.
  ASSERT_FALSE(overlay->WriteFile("/templates/t/fails.txt", "{{ index .x 5 }}", 0644));

  Value data(lib::value::Map{{"x", Value(std::string("1"))}});
  FileMap out;
  Error err = GenerateTemplatedFiles(*cfg, "templates/t", "", data, out);
  ASSERT_TRUE(err);
  // The members come in file name order, bad.txt before fails.txt, and the checks below index them
  // by position. ASSERT stops the test here if there are fewer, before Members()[1] is read.
  ASSERT_EQ(err.Members().size(), 2u) << err.Text();
  EXPECT_EQ(err.Members()[0].Text().rfind("Error parsing template \"templates/t/bad.txt\": ", 0),
            0u)
      << err.Text();
  EXPECT_EQ(
      err.Members()[1].Text().rfind("Error rendering template \"templates/t/fails.txt\": ", 0), 0u)
      << err.Text();
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out["a.txt"], "A1");
  // The SHA-256 of the raw text "{{ .templateSha256 }}".
  EXPECT_EQ(out["sub/b.txt"].size(), 64u);
  EXPECT_EQ(out.count("blank.txt"), 0u);

  // A filter on base names skips directories too.
  FileMap filtered;
  // Of the names in the directory only a.txt starts with "a". The broken templates are filtered
  // out before they are parsed, so this call succeeds where the unfiltered one failed, and sub
  // does not match, so sub/b.txt is never reached.
  EXPECT_FALSE(GenerateTemplatedFiles(*cfg, "templates/t", "^a", data, filtered));
  EXPECT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered.count("a.txt"), 1u);

  FileMap none;
  // A template directory that does not exist is no error and leaves the map empty, unlike an
  // invalid filter, which fails the whole call with one error.
  EXPECT_FALSE(GenerateTemplatedFiles(*cfg, "templates/missing", "", data, none));
  EXPECT_TRUE(none.empty());
  Error bad = GenerateTemplatedFiles(*cfg, "templates/t", "(", data, none);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().rfind("Invalid manifest templates filter regexp: ", 0), 0u) << bad.Text();
}

// Every file rendered from the overlay (an extension's as a built-in one) is bounded in its
// output, its steps and the values it holds at once; each file past a bound is refused naming
// the file and the bound, in bounded time and heap, and the others still render.
TEST(Render, TemplatesRenderUnderBounds) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  auto* overlay = cfg->TemplatesFs();
  ASSERT_NE(overlay, nullptr);
  ASSERT_FALSE(overlay->Mkdir("/templates/h", 0755));
  std::string kept;
  // Each assignment prints nothing but keeps a 999999-byte text alive in its own variable. 67 of
  // them hold 66999933 bytes, under the limit of 67108864, and the 68th goes over it, so 70 are
  // enough to reach the bound on held values without touching the output bound.
  for (int i = 0; i < 70; ++i) kept += "{{$v" + std::to_string(i) + " := printf \"%999999d\" 1}}";
  // Each template is shaped to hit one bound first. big.yaml would print 20 times 999999 bytes,
  // and the 17th copy passes 16777216. loop.yaml drops each text at once and prints almost
  // nothing, so only steps can stop it; 4000 short passes reach ten million only if building a
  // long text costs steps too. self.yaml calls itself twice per level down to length 13, which
  // makes 8191 calls that build a text, yet at most 13 of these are held at once, about 13 MB, so
  // steps run out before memory does.
  const std::pair<std::string, std::string> files[] = {
      {"big.yaml", "{{range .l20}}{{printf \"%999999d\" 1}}{{end}}"},
      {"loop.yaml", "{{range .l4000}}{{if gt (len (printf \"%999999d\" 1)) 5}}{{end}}{{end}}x"},
      {"self.yaml",
       "{{define \"f\"}}{{if lt (len .) 13}}{{$x := printf \"%999999d\" 1}}"
       "{{template \"f\" (print . \"x\")}}{{template \"f\" (print . \"x\")}}{{end}}{{end}}"
       "{{template \"f\" \"\"}}"},
      {"kept.yaml", kept + "x"},
      {"ok.yaml", "{{len .l4000}}"},
  };
  for (const auto& [name, text] : files)
    ASSERT_FALSE(overlay->WriteFile("/templates/h/" + name, text, 0644));
  Value data(lib::value::Map{{"l20", lib::value::List(20, Value(1))},
                             {"l4000", lib::value::List(4000, Value(1))}});
  FileMap out;
  const auto start = testtiming::ThreadCpu();
  Error err = GenerateTemplatedFiles(*cfg, "templates/h", "", data, out);
  const std::chrono::duration<double> took = testtiming::ThreadCpu() - start;
  // The budget is ten seconds times kSlowdown for all five templates together, so a bound that is
  // noticed only after the work is done would fail here.
  EXPECT_LT(took, testtiming::kSlowdown * std::chrono::seconds(10));
  std::printf("four hostile templates refused in %.0f ms\n", took.count() * 1e3);
  // Comparing the whole map also proves that a refused file leaves no partial output behind.
  EXPECT_EQ(out, (FileMap{{"ok.yaml", "4000"}}));
  ASSERT_EQ(err.Members().size(), 4u) << err.Text();
  // Listed in file name order, the order in which the errors arrive, and not in the order of the
  // files array above: kept.yaml comes before loop.yaml.
  const std::pair<std::string, std::string> want[] = {
      {"big.yaml", "output exceeds the limit of 16777216 bytes"},
      {"kept.yaml", "values held at once exceed the limit of 67108864 bytes"},
      {"loop.yaml", "execution exceeds the limit of 10000000 steps"},
      {"self.yaml", "execution exceeds the limit of 10000000 steps"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const std::string text = err.Members()[i].Text();
    EXPECT_EQ(text.rfind("Error rendering template \"templates/h/" + want[i].first + "\": ", 0), 0u)
        << text;
    EXPECT_TRUE(text.ends_with(want[i].second)) << text;
  }
}

// The steps share one target directory and build on each other: each SyncToDir call starts from
// what the previous one left, so reordering them changes what the later checks mean.
TEST(Render, SyncRemovesOthersAndSetsModes) {
  TempDir dir;
  std::string target = dir.Path("out");
  dir.Write("out/old.manifest", "old");
  dir.Write("out/keep/x", "x");
  FileMap files{{"new.manifest", "n"}, {"keep/y", "y"}};
  ASSERT_FALSE(SyncToDir(files, target, 0600));
  // Removal is on unless the fourth argument is false, and it looks at the top level of the
  // target: old.manifest is not in the map and goes, while keep stays because keep/y needs it.
  EXPECT_FALSE(fs::exists(dir.Path("out/old.manifest")));
  EXPECT_TRUE(fs::exists(dir.Path("out/keep/x")));  // a kept top-level directory is not emptied
  EXPECT_EQ(dir.Read("out/new.manifest"), "n");
  EXPECT_EQ(ModeOf(dir.Path("out/new.manifest")), 0600u);
  EXPECT_EQ(ModeOf(dir.Path("out/keep/y")), 0600u);

  // Without removal, other files stay; new directories get 0755 for 0644 files.
  ASSERT_FALSE(SyncToDir(FileMap{{"d/z", "z"}}, target, 0644, false));
  EXPECT_TRUE(fs::exists(dir.Path("out/new.manifest")));
  // Masked to 0777 so that a setgid bit taken over from the parent directory does not matter.
  EXPECT_EQ(ModeOf(dir.Path("out/d")) & 0777, 0755u);
  // An empty map removes every file; the directories that hold files stay as they are.
  ASSERT_FALSE(SyncToDir(FileMap{}, target, 0644));
  EXPECT_FALSE(fs::exists(dir.Path("out/new.manifest")));
  EXPECT_EQ(dir.Read("out/keep/y"), "y");
  EXPECT_EQ(dir.Read("out/d/z"), "z");
  fs::remove_all(dir.Path("out/keep"));
  // Leaves d in place but empty, so the next call has to remove the directory itself. The target
  // directory stays even when nothing is left in it.
  fs::remove(dir.Path("out/d/z"));  // an empty directory goes
  ASSERT_FALSE(SyncToDir(FileMap{}, target, 0644));
  EXPECT_TRUE(fs::is_empty(target));
  // A missing directory is fine.
  EXPECT_FALSE(SyncToDir(FileMap{}, dir.Path("nowhere"), 0644));
}

// What an operator put into a synchronised directory: files and links go (a link is removed
// as itself, its target stays), an empty directory goes, a directory with contents stays
// untouched and is named in one WARN per process, however many passes see it.
TEST(Render, SyncKeepsForeignDirectoriesWithContents) {
  TempDir dir;
  const std::string target = dir.Path("manifests");
  dir.Write("outside/keep.txt", "outside data\n");
  dir.Write("manifests/stale.manifest", "stale");
  dir.Write("manifests/operator/pod.yaml", "operator's pod\n");
  dir.Write("manifests/operator/deep/x", "x\n");
  fs::create_directories(dir.Path("manifests/empty"));
  // A link to a directory is the risky case: a removal that followed it would delete
  // outside/keep.txt, which is checked at the end.
  fs::create_symlink(dir.Path("outside"), dir.Path("manifests/dirlink"));
  const FileMap files{{"etcd.manifest", "e"}};
  // Three passes over the same state: the first cleans up and warns, the later ones must leave
  // operator alone and stay silent.
  for (int pass = 0; pass < 3; ++pass) {
    // A new capture of standard error for each pass, so the log holds only what this pass wrote.
    testcapture::FdCapture err(2);
    EXPECT_FALSE(SyncToDir(files, target, 0644)) << pass;
    const std::string log = err.Stop();
    const std::string warning = "<kubelet-controller> WARN: Keeping directory \"" + target +
                                "/operator\": it is not rendered here and not empty; it is left "
                                "untouched\n";
    // Compares two truths: the warning must be present on pass 0 and absent on passes 1 and 2.
    EXPECT_EQ(log.find(warning) != std::string::npos, pass == 0) << pass << ": " << log;
    const size_t at = log.find(warning);
    // Looks for any further WARN. On pass 0 the search starts behind the expected warning; on
    // later passes there is none, so it starts at 0. The removed file, link and empty directory
    // must therefore not cause a warning.
    EXPECT_EQ(log.find("WARN", at == std::string::npos ? 0 : at + warning.size()),
              std::string::npos)
        << log;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"etcd.manifest", "operator"}));
  EXPECT_EQ(dir.Read("manifests/operator/pod.yaml"), "operator's pod\n");
  EXPECT_EQ(dir.Read("manifests/operator/deep/x"), "x\n");
  EXPECT_EQ(ModeOf(dir.Path("manifests/operator/pod.yaml")), 0644u);
  EXPECT_EQ(dir.Read("outside/keep.txt"), "outside data\n");
}

TEST(Render, ComponentKubeconfigIsPrivateAndReadable) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  // LoadNode places safe_config_dir inside the temporary directory, and the writer finds the
  // certificate and key there under current, by component name.
  dir.Write("safe_config_dir/current/kube-proxy.crt", "CERT\n");
  dir.Write("safe_config_dir/current/kube-proxy.key", "KEY\n", 0600);
  ComponentConfig cc{"kube-proxy", "Q0EK", "https://127.0.0.1:1443"};
  ASSERT_FALSE(GenerateComponentConfig(*cfg, cc));
  std::string path = dir.Path("var_lib_dir/kube-proxy/kubeconfig");
  // The file embeds the private key, so only its owner may read it, while the directory around it
  // stays open at 0755.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Path("var_lib_dir/kube-proxy")) & 0777, 0755u);
  std::string text = dir.Read("var_lib_dir/kube-proxy/kubeconfig");
  Value doc = nodefiles_test::ParseYaml(text, "kubeconfig");
  EXPECT_EQ(nodefiles_test::Str(doc, {"kind"}), "Config");
  EXPECT_EQ(nodefiles_test::Str(doc, {"current-context"}), "service-account-context");
  const Value* users = doc.Find("users");
  ASSERT_TRUE(users && users->IsList() && users->AsList().size() == 1);
  EXPECT_EQ(nodefiles_test::Str(users->AsList()[0], {"name"}), "kube-proxy");
  // The file's bytes are encoded in base64 as they are, with the final newline: "KEY\n" becomes
  // S0VZCg==. The authority data checked further down arrives already encoded and is passed
  // through unchanged.
  EXPECT_EQ(nodefiles_test::Str(users->AsList()[0], {"user", "client-key-data"}), "S0VZCg==");
  EXPECT_EQ(nodefiles_test::Str(users->AsList()[0], {"user", "client-certificate-data"}),
            "Q0VSVAo=");
  const Value* clusters = doc.Find("clusters");
  ASSERT_TRUE(clusters && clusters->IsList() && clusters->AsList().size() == 1);
  EXPECT_EQ(nodefiles_test::Str(clusters->AsList()[0], {"cluster", "server"}),
            "https://127.0.0.1:1443");
  EXPECT_EQ(nodefiles_test::Str(clusters->AsList()[0], {"cluster", "certificate-authority-data"}),
            "Q0EK");

  // An extra check by the real reader of this format, skipped where kubectl is not installed; the
  // checks above do not depend on it.
  if (nodefiles_test::HaveProgram("kubectl")) {
    auto r = RunCommand("kubectl config view --kubeconfig " + utils::QuoteArgumentForShell(path) +
                        " -o jsonpath='{.contexts[0].context.user}@{.clusters[0].cluster.server}'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "kube-proxy@https://127.0.0.1:1443");
  }

  // A missing key is an error and writes nothing.
  ComponentConfig missing{"kube-scheduler", "Q0EK", "https://127.0.0.1:443"};
  EXPECT_TRUE(GenerateComponentConfig(*cfg, missing));
  EXPECT_FALSE(fs::exists(dir.Path("var_lib_dir/kube-scheduler/kubeconfig")));
}

TEST(Quote, EachLanguageKeepsTheValueOneWord) {
  // systemd expands $ and % in a unit line even inside double quotes, so both are doubled, while
  // the quote and the backslash get a backslash.
  EXPECT_EQ(UnitQuote("/opt/a b/$x%i\"\\"), "\"/opt/a b/$$x%%i\\\"\\\\\"");
  EXPECT_EQ(UnitQuote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(*INIQuote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // Checks a round trip through the parser and not the exact escapes, so JSONQuote may choose how
  // it writes the control byte and "</".
  auto parsed = lib::json::Parse(JSONQuote("x\"\\\x01</"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->AsString(), "x\"\\\x01</");

  // Through a template: a non-text value prints in its Go form.
  lib::gotemplate::Template t("q");
  // The functions must be registered before Parse, since Go templates resolve function names while
  // parsing.
  t.Funcs(QuoteFuncs());
  ASSERT_FALSE(t.Parse("{{ shellQuote .s }} {{ iniQuote .b }} {{ unitEscape .p }}"));
  Value data(lib::value::Map{
      {"s", Value(std::string("it's"))}, {"b", Value(true)}, {"p", Value(std::string("/a%b"))}});
  auto r = t.Render(data);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // A single quote cannot be escaped inside single quotes, so shellQuote closes the word, adds the
  // quote in double quotes and opens it again. unitEscape only doubles the percent sign and adds
  // no quotes of its own.
  EXPECT_EQ(*r, "'it'\"'\"'s' \"true\" /a%%b");
  Value bad(lib::value::Map{
      {"s", Value(std::string())}, {"b", Value(true)}, {"p", Value(std::string("a\nb"))}});
  // With no quotes around it, a newline in .p would end the unit line, so unitEscape fails the
  // render, where UnitQuote can write it as \n.
  EXPECT_FALSE(t.Render(bad).has_value());
}

}  // namespace
}  // namespace tolvo::kubelet::render
