// The setup files (units, upstart jobs, drop-ins, kernel and network settings, log rotation,
// the sample configuration), the bootstrap configuration and the format-and-mount script.
#include "core/pkg/node/setup/files/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <regex>

#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "core/pkg/utils/shell.h"
#include "lib/fs/fs.h"
#include "testing/timing/timing.h"

namespace tolvo::setup::files {
namespace {

using nodefiles_test::Count;
using nodefiles_test::ExpectShellSyntax;
using nodefiles_test::HaveProgram;
using nodefiles_test::LoadNode;
using nodefiles_test::ParseYaml;
using nodefiles_test::RunCommand;
using nodefiles_test::Str;
using nodefiles_test::TempDir;
namespace fs = std::filesystem;

// Given as the overlay directory, so it also begins the path in error texts. Tests that replace a
// template write to the same path in TemplatesFs with a leading slash.
const char kOverlay[] = "templates/setup";
// What agent and seeder setup render, in their order.
const std::vector<std::string> kRendered = {
    "etc/systemd/system/tolvo.service",
    "etc/systemd/system/tolvo-seeder.service",
    "etc/systemd/system/tolvo-kubelet.service",
    "etc/init/tolvo.conf",
    "etc/init/tolvo-seeder.conf",
    "etc/init/tolvo-kubelet.conf",
    "etc/systemd/system/iscsid.service.d/70-tolvo-override.conf",
    "etc/logrotate.d/allvarlogs",
    "etc/network/if-pre-up.d/tolvo",
    "etc/sysctl.d/70-tolvo-settings.conf",
    "etc/NetworkManager/conf.d/70-tolvo.conf",
};

// A file that cannot be examined gives 0, so a comparison with 0644 or 0755 fails without a
// separate check for existence.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Renders every setup file into <dir>/root as setup does (mode 0644; the script unrendered,
// 0755; the sample configuration into the configuration directory).
std::map<std::string, std::string> InstallAll(const TempDir& dir, const config::Config& cfg) {
  std::map<std::string, std::string> out;
  std::string root = dir.Path("root");
  for (const auto& name : kRendered) {
    // Each file gets a fresh root because RenderAsset writes templateSha256 into it; no digest is
    // carried over from the file before.
    Value data = SetupDataRoot(cfg);
    Error e = CopyFileFromAsset(cfg, kOverlay, root, name, 0644, &data);
    EXPECT_FALSE(e) << name << ": " << e.Text();
    EXPECT_EQ(ModeOf(root + "/" + name), 0644u) << name;
    out[name] = dir.Read("root/" + name);
    // The template language prints "<no value>" for a missing map key and "<nil>" for a nil value.
    // Either one means that a template refers to a setting the configuration lacks, which would
    // otherwise end up in the installed file without an error.
    EXPECT_EQ(out[name].find("<no value>"), std::string::npos) << name << "\n" << out[name];
    EXPECT_EQ(out[name].find("<nil>"), std::string::npos) << name << "\n" << out[name];
  }
  std::string cfg_dir = cfg.GetString("tolvo.fixed.tolvo_config_dir");
  Value data = SetupDataRoot(cfg);
  EXPECT_FALSE(CopyFileFromAsset(cfg, "templates/setup/etc/tolvo", cfg_dir, "daemon.sample.yaml",
                                 0644, &data));
  out["daemon.sample.yaml"] = lib::fs::ReadFile(cfg_dir + "/daemon.sample.yaml").value_or("");
  EXPECT_EQ(ModeOf(cfg_dir + "/daemon.sample.yaml"), 0644u);
  std::string tolvo_dir = cfg.GetString("tolvo.fixed.tolvo_dir");
  // The null data makes this a plain copy, so braces in the shell script are not read as template
  // actions. The name includes "bin/", which places the script in the bin directory under
  // tolvo_dir.
  EXPECT_FALSE(CopyFileFromAsset(cfg, "templates/setup/opt/tolvo", tolvo_dir,
                                 "bin/safe-format-and-mount.sh", 0755, nullptr));
  EXPECT_EQ(ModeOf(tolvo_dir + "/bin/safe-format-and-mount.sh"), 0755u);
  return out;
}

// The text between "script" and "end script" of an upstart job.
std::string UpstartScript(const std::string& job) {
  // The 8 is the length of "\nscript\n": two newlines and six letters. The result has no final
  // newline. A job without both markers gives a text that is itself a shell syntax error, so it
  // cannot pass for a valid script.
  auto start = job.find("\nscript\n");
  auto end = job.find("\nend script");
  if (start == std::string::npos || end == std::string::npos) return "<no script>";
  return job.substr(start + 8, end - start - 8);
}

// The single-quoted scripts of "-c '...'" in a unit, with systemd's "$$" as "$".
std::vector<std::string> UnitScripts(const std::string& unit) {
  std::vector<std::string> out;
  // The opening mark "-c '" is four characters long and the script runs to the next single quote.
  // This relies on unit scripts that contain no single quote themselves.
  for (size_t p = unit.find("-c '"); p != std::string::npos; p = unit.find("-c '", p + 1)) {
    size_t end = unit.find('\'', p + 4);
    std::string s = unit.substr(p + 4, end - p - 4);
    // Searching on from d + 1 steps over the dollar that was kept, so each pair loses one: "$$$$"
    // becomes "$$", not "$".
    for (size_t d = s.find("$$"); d != std::string::npos; d = s.find("$$", d + 1)) s.erase(d, 1);
    out.push_back(s);
  }
  return out;
}

// The parameter chooses the node's role: true loads a master with ordinal 0, false a worker with
// the default settings. Both must give files that pass the same checks.
class SetupFiles : public ::testing::TestWithParam<bool> {};

// Renders everything once through InstallAll, then checks each group of files for the lines that
// matter and, where a parser exists, with that parser: shells for scripts, systemd-analyze for
// units when it is installed, and YAML for the sample.
TEST_P(SetupFiles, RenderAndPassTheirCheckers) {
  TempDir dir;
  auto cfg = LoadNode(dir, GetParam() ? "is_master: true\nnode_ordinal: 0\n" : "");
  auto files = InstallAll(dir, *cfg);
  std::string tolvo_dir = cfg->GetString("tolvo.fixed.tolvo_dir");
  std::string log_dir = cfg->GetString("tolvo.fixed.log_dir");

  // Units.
  const std::string& agent = files["etc/systemd/system/tolvo.service"];
  EXPECT_NE(agent.find("ExecStart=\"" + tolvo_dir + "/bin/tolvo\" --config \"" + dir.Path("etc") +
                       "/daemon.yaml\""),
            std::string::npos)
      << agent;
  // The leading "-" lets systemd start the unit when the file is missing. %p is the unit's name
  // without its suffix, so tolvo.service reads /etc/default/tolvo.
  EXPECT_NE(agent.find("EnvironmentFile=-/etc/default/%p\n"), std::string::npos);
  EXPECT_NE(agent.find("After=network-online.target docker.service\n"), std::string::npos);
  EXPECT_NE(agent.find("WantedBy=multi-user.target"), std::string::npos);
  const std::string& seeder = files["etc/systemd/system/tolvo-seeder.service"];
  EXPECT_NE(seeder.find("/bin/seeder\" --config \"" + dir.Path("etc") + "/seeder.yaml\""),
            std::string::npos)
      << seeder;
  EXPECT_NE(seeder.find("After=network-online.target\n"), std::string::npos);
  const std::string& kubelet = files["etc/systemd/system/tolvo-kubelet.service"];
  // Without an [Install] section the unit cannot be enabled for boot, and without Restart= systemd
  // does not bring it back after an exit. Starting the kubelet is thus left to something other
  // than systemd itself; the upstart job below keeps to the same rule.
  EXPECT_EQ(kubelet.find("[Install]"), std::string::npos);
  EXPECT_EQ(kubelet.find("Restart="), std::string::npos);
  EXPECT_NE(kubelet.find("EnvironmentFile=-" + dir.Path("cluster_config_dir") + "/tolvo-kubelet\n"),
            std::string::npos);
  // Written without braces and as its own word, $KUBELET_OPTS is split by systemd at blanks into
  // separate arguments. As ${KUBELET_OPTS} it would reach the kubelet as a single one.
  EXPECT_NE(kubelet.find(" $KUBELET_OPTS\n"), std::string::npos);
  for (const char* unit : {"tolvo.service", "tolvo-seeder.service", "tolvo-kubelet.service"}) {
    for (const auto& script : UnitScripts(files[std::string("etc/systemd/system/") + unit])) {
      ExpectShellSyntax(dir, "bash", script, unit);
    }
  }
  // The loop above would pass on an empty list, so the count is fixed too. KubeletUnit below
  // relies on the first of these two being the start script.
  EXPECT_EQ(UnitScripts(kubelet).size(), 2u);
  for (const auto& script :
       UnitScripts(files["etc/systemd/system/iscsid.service.d/70-tolvo-override.conf"])) {
    ExpectShellSyntax(dir, "sh", script, "iscsid drop-in");
  }
  // Runs only where the tool is installed. Verification complains about commands that do not
  // exist, so executables have to be in place at the paths the units name.
  if (HaveProgram("systemd-analyze")) {
    // Stand-in executables for the agent, the seeder and the kubelet.
    for (const char* bin : {"tolvo", "seeder", "kubelet"})
      dir.Write(std::string("tolvo_dir/bin/") + bin, "#!/bin/sh\n", 0755);
    std::string units;
    for (const char* unit : {"tolvo.service", "tolvo-seeder.service", "tolvo-kubelet.service"}) {
      units += " " + utils::QuoteArgumentForShell(
                         dir.Path(std::string("root/etc/systemd/system/") + unit));
    }
    auto r = RunCommand("systemd-analyze verify" + units);
    EXPECT_EQ(r.status, 0) << r.output;
    // A complaint may be printed while the status stays 0, so the output must not name a unit
    // either.
    EXPECT_EQ(r.output.find(".service:"), std::string::npos) << r.output;
  }

  // Upstart jobs.
  for (const char* job : {"tolvo.conf", "tolvo-seeder.conf", "tolvo-kubelet.conf"}) {
    std::string script = UpstartScript(files[std::string("etc/init/") + job]);
    ExpectShellSyntax(dir, "sh", script, job);
    ExpectShellSyntax(dir, "bash", script, job);
  }
  EXPECT_NE(files["etc/init/tolvo.conf"].find("respawn limit unlimited"), std::string::npos);
  EXPECT_NE(files["etc/init/tolvo.conf"].find("'" + log_dir + "/tolvo/tolvo.log'"),
            std::string::npos);
  // An empty runlevel set matches no runlevel, so upstart never starts this job at boot. With no
  // respawn line either, it mirrors the systemd unit.
  EXPECT_NE(files["etc/init/tolvo-kubelet.conf"].find("start on runlevel []\n"), std::string::npos);
  EXPECT_EQ(files["etc/init/tolvo-kubelet.conf"].find("respawn"), std::string::npos);

  // Scripts.
  ExpectShellSyntax(dir, "sh", files["etc/network/if-pre-up.d/tolvo"], "if-pre-up hook");
  EXPECT_NE(files["etc/network/if-pre-up.d/tolvo"].find("iptables -P FORWARD ACCEPT"),
            std::string::npos);
  for (const char* shell : {"bash", "sh"}) {
    ExpectShellSyntax(dir, shell, cfg->MustAsset("templates/setup/usr/libexec/oci/hooks.d/nvidia"),
                      "nvidia hook");
  }
  ExpectShellSyntax(dir, "bash", dir.Read("tolvo_dir/bin/safe-format-and-mount.sh"),
                    "format-and-mount");
  EXPECT_EQ(dir.Read("tolvo_dir/bin/safe-format-and-mount.sh"),
            cfg->MustAsset("templates/setup/opt/tolvo/bin/safe-format-and-mount.sh"));

  // Settings.
  std::map<std::string, std::string> sysctl;
  // Accepts only lines of the form "key = value" whose value has no blanks; comments and blank
  // lines are skipped. "vm.max_map_count = 262144" gives that key with "262144". A map keeps one
  // entry a key, so the size checked below counts distinct settings, and a line that strays from
  // the form lowers it.
  std::regex line(R"(^([a-z0-9_.-]+) = (\S+)$)");
  std::istringstream in(files["etc/sysctl.d/70-tolvo-settings.conf"]);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) sysctl[m[1]] = m[2];
  }
  EXPECT_EQ(sysctl.size(), 10u);
  EXPECT_EQ(sysctl["net.ipv4.ip_forward"], "1");
  EXPECT_EQ(sysctl["vm.max_map_count"], "262144");
  // The kernel uses the larger of the "all" value and the interface's own. With "all" at 1, an
  // interface that starts from the default of 0 is still filtered.
  EXPECT_EQ(sysctl["net.ipv4.conf.default.rp_filter"], "0");
  EXPECT_EQ(sysctl["net.ipv4.conf.all.rp_filter"], "1");
  EXPECT_EQ(sysctl["net.bridge.bridge-nf-call-iptables"], "1");
  EXPECT_NE(files["etc/NetworkManager/conf.d/70-tolvo.conf"].find(
                "[keyfile]\nunmanaged-devices=interface-name:flannel*;interface-name:tunl0\n"),
            std::string::npos);

  // The sample configuration is documentation: the file as stored, and valid YAML.
  EXPECT_EQ(files["daemon.sample.yaml"],
            cfg->MustAsset("templates/setup/etc/tolvo/daemon.sample.yaml"));
  // InstallAll puts this file through the renderer like the others. With no opening delimiter in
  // it there is nothing to evaluate, which is why it comes out byte for byte.
  EXPECT_EQ(files["daemon.sample.yaml"].find("{{"), std::string::npos);
  Value sample = ParseYaml(files["daemon.sample.yaml"], "sample");
  EXPECT_EQ(Str(sample, {"tolvo_cloud_provider", "type"}), "bare");
  EXPECT_EQ(Str(sample, {"register_kubelet"}), "true");
}

INSTANTIATE_TEST_SUITE_P(WorkerAndMaster, SetupFiles, ::testing::Bool());

TEST(SetupFilesLogDir, RotationPatternsFollowTheLogDirectory) {
  // Counts the glob patterns in the rotation file. With the log directory at /var/log there are
  // two; with /data/log there are four, since the logs there need patterns of their own.
  auto patterns = [](const std::string& text) { return Count(text, "*.log"); };
  {
    TempDir dir;
    auto cfg = LoadNode(dir, "tolvo: {fixed: {log_dir: /var/log}}\n");
    auto files = InstallAll(dir, *cfg);
    EXPECT_EQ(patterns(files["etc/logrotate.d/allvarlogs"]), 2u)
        << files["etc/logrotate.d/allvarlogs"];
  }
  {
    TempDir dir;
    auto cfg = LoadNode(dir, "tolvo: {fixed: {log_dir: /data/log}}\n");
    auto files = InstallAll(dir, *cfg);
    const std::string& rot = files["etc/logrotate.d/allvarlogs"];
    EXPECT_EQ(patterns(rot), 4u) << rot;
    EXPECT_NE(rot.find("\"/data/log/tolvo/*.log\""), std::string::npos) << rot;
    for (const char* opt : {"rotate 5", "copytruncate", "maxsize 100M", "dateformat -%Y%m%d-%s",
                            "create 0644 root root"}) {
      EXPECT_NE(rot.find(opt), std::string::npos) << opt;
    }
    // The same path is quoted for its reader: single quotes in the upstart job, which a shell
    // runs, and double quotes in the unit, which systemd parses. The "-" in ExecStartPre lets the
    // start go on when mkdir fails.
    EXPECT_NE(files["etc/init/tolvo-seeder.conf"].find("mkdir -p '/data/log/tolvo'"),
              std::string::npos);
    EXPECT_NE(files["etc/systemd/system/tolvo-kubelet.service"].find(
                  "ExecStartPre=-/bin/mkdir -p \"/data/log/tolvo\""),
              std::string::npos);
    if (HaveProgram("logrotate")) {
      // With -d logrotate parses the file and reports what it would do, without rotating anything.
      auto r = RunCommand("logrotate -d " + utils::QuoteArgumentForShell(
                                                dir.Path("root/etc/logrotate.d/allvarlogs")));
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }
}

TEST(SetupFilesQuoting, OddPathsStayOneWord) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  // The directory name combines what each reader could misread: a blank that splits words, a
  // single quote, a command substitution for the shell, and a percent sign for systemd.
  cfg->SetMerge("tolvo.fixed.tolvo_dir", Value(dir.Path("a b'$(touch x)%i")));
  auto files = InstallAll(dir, *cfg);
  // systemd expands both $ and % even inside double quotes, so each must be doubled: "$(touch
  // x)%i" is written "$$(touch x)%%i". The blank and the single quote need nothing more than the
  // surrounding double quotes.
  EXPECT_NE(files["etc/systemd/system/tolvo.service"].find(
                "ExecStart=\"" + dir.Path("a b'$$(touch x)%%i") + "/bin/tolvo\""),
            std::string::npos)
      << files["etc/systemd/system/tolvo.service"];
  std::string job = UpstartScript(files["etc/init/tolvo.conf"]);
  // The job's command, run with a stand-in for exec, gets the path as one word.
  std::string probe = dir.Write("probe.sh", "printf '%s\\n' \"$1\"\n", 0755);
  // Cuts out the quoted program path: what follows "exec " (five characters), up to the first
  // option. The probe prints only $1, so a path that had split at the blank would come out short.
  std::string first = job.substr(job.find("exec ") + 5);
  first = first.substr(0, first.find(" --config"));
  auto r = RunCommand("sh " + probe + " " + first);
  EXPECT_EQ(r.output, dir.Path("a b'$(touch x)%i") + "/bin/tolvo\n");
  // Had the shell run the substitution, touch would have left a file named x in the working
  // directory.
  EXPECT_FALSE(fs::exists("x"));
}

// ---- bootstrap ----

TEST(Bootstrap, NodeMasterAndLoadBalancer) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  // The values follow the field order of BootstrapData: cluster, group, ordinal, master flag, own
  // address, master addresses, load balancer, time servers. Adding or moving a field there shifts
  // these lists.
  BootstrapData node{"prod", "workers",           3, false, "", {"10.0.0.1", "10.0.0.2"},
                     "",     {"ntp1.example.com"}};
  auto text = RenderBootstrapConfig(*cfg, node);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  Value doc = ParseYaml(*text, "node");
  EXPECT_EQ(Str(doc, {"cluster", "name"}), "prod");
  EXPECT_EQ(Str(doc, {"node_group"}), "workers");
  EXPECT_EQ(doc.Find("node_ordinal")->AsInt(), 3);
  EXPECT_FALSE(doc.Find("is_master")->AsBool());
  EXPECT_EQ(Str(doc, {"tolvo", "features", "master_autodiscovery"}), "false");
  EXPECT_EQ(doc.Find("ntp_servers")->AsList().size(), 1u);
  // Group 0 is kept for the load balancer. Without one the key is absent, not empty, and the two
  // masters are in group 1.
  EXPECT_EQ(doc.Find("master_addresses")->Find("priority_group_0"), nullptr);
  EXPECT_EQ(doc.Find("master_addresses")->Find("priority_group_1")->AsList().size(), 2u);
  EXPECT_EQ(doc.Find("etcd_addresses")->Find("priority_group_1")->AsList().size(), 2u);
  for (const char* key : {"node_address", "master_number", "master_addresses_all",
                          "etcd_addresses_all", "etcd_addresses_initial"}) {
    // These keys describe a master itself, so a worker's file must not contain them at all.
    EXPECT_EQ(doc.Find(key), nullptr) << key;
  }

  BootstrapData master{"prod",           "master", 1, true, "10.0.0.2", {"10.0.0.1", "10.0.0.2"},
                       "lb.example.com", {}};
  text = RenderBootstrapConfig(*cfg, master);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  doc = ParseYaml(*text, "master");
  EXPECT_TRUE(doc.Find("is_master")->AsBool());
  // This master has no time servers. The key must still hold a list, since a bare "ntp_servers:"
  // would parse as null.
  EXPECT_TRUE(doc.Find("ntp_servers")->IsList());
  EXPECT_EQ(Str(doc, {"node_address"}), "10.0.0.2");
  EXPECT_EQ(doc.Find("master_number")->AsInt(), 2);
  EXPECT_EQ(doc.Find("master_addresses")->Find("priority_group_0")->AsList()[0].AsString(),
            "lb.example.com");
  const auto& all = doc.Find("master_addresses_all")->AsList();
  // The load balancer comes first, followed by the two masters, which makes three. The etcd list
  // below has two, since the balancer is not an etcd member.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].AsString(), "lb.example.com");
  EXPECT_EQ(doc.Find("etcd_addresses_initial")->AsList().size(), 2u);

  // A flag value cannot add keys.
  BootstrapData evil{"x\nis_master: true\n", "g: [\"", 0, false, "", {"a\"\nb"}, "", {}};
  text = RenderBootstrapConfig(*cfg, evil);
  ASSERT_TRUE(text.has_value());
  doc = ParseYaml(*text, "evil");
  // Pasted in without quoting, this name would put "is_master: true" on a line of its own. Quoted,
  // it comes back from the parser with its newlines, and is_master keeps the value from the data,
  // false.
  EXPECT_EQ(Str(doc, {"cluster", "name"}), "x\nis_master: true\n");
  EXPECT_FALSE(doc.Find("is_master")->AsBool());
  EXPECT_EQ(Str(doc, {"node_group"}), "g: [\"");

  ASSERT_FALSE(WriteBootstrapConfig(*cfg, node));
  EXPECT_EQ(ModeOf(dir.Path("etc/daemon.yaml")), 0644u);
  EXPECT_NE(dir.Read("etc/daemon.yaml").find("node_group: \"workers\""), std::string::npos);
}

// A setup template that does not parse (an extension may replace any of them) ends the run as
// every fatal setup step does: its cause on standard error, status 2, and nothing written from
// it. A template that parses but fails to execute is an error the caller gets.
TEST(SetupFilesDeathTest, TemplateThatDoesNotParseEndsTheRun) {
  // In this style the child process runs the binary again and goes through the test from its start
  // to the statement, so the setup above each EXPECT_EXIT is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto cfg = LoadNode(dir);
  ASSERT_FALSE(cfg->TemplatesFs()->WriteFile("/templates/setup/etc/init/tolvo.conf",
                                             "start on {{ .config.tolvo ", 0644));
  ASSERT_FALSE(
      cfg->TemplatesFs()->WriteFile("/templates/setup/etc/tolvo/daemon.bootstrap.bare.yaml",
                                    "cluster: {{ if .ClusterName }}", 0644));
  // The name of a called template is looked up only when the call executes. This text therefore
  // parses, and it fails later as an ordinary error; the two above break off inside an action or
  // an if and fail in the parser.
  ASSERT_FALSE(cfg->TemplatesFs()->WriteFile("/templates/setup/etc/init/tolvo-kubelet.conf",
                                             "{{ template \"missing\" }}", 0644));
  Value data = SetupDataRoot(*cfg);
  // The result is discarded because the call must not return. The last argument is matched against
  // standard error; "asset:1:" is the name that RenderAsset gives the template, with the line
  // number.
  EXPECT_EXIT(
      (void)CopyFileFromAsset(*cfg, kOverlay, dir.Path("root"), "etc/init/tolvo.conf", 0644, &data),
      ::testing::ExitedWithCode(2),
      "Error parsing template \"templates/setup/etc/init/tolvo.conf\": template: asset:1: ");
  EXPECT_FALSE(fs::exists(dir.Path("root/etc/init/tolvo.conf")));
  BootstrapData node{"prod", "workers", 3, false, "", {"10.0.0.1"}, "", {}};
  EXPECT_EXIT((void)WriteBootstrapConfig(*cfg, node), ::testing::ExitedWithCode(2),
              "Error parsing template \"templates/setup/etc/tolvo/daemon.bootstrap.bare.yaml\": "
              "template: bootstrap:1: ");
  EXPECT_EQ(dir.Read("etc/daemon.yaml").find("workers"), std::string::npos);

  Error err = CopyFileFromAsset(*cfg, kOverlay, dir.Path("root"), "etc/init/tolvo-kubelet.conf",
                                0644, &data);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(err.Text().rfind(
                "Error rendering template \"templates/setup/etc/init/tolvo-kubelet.conf\": ", 0),
            0u)
      << err.Text();
  EXPECT_NE(err.Text().find("missing"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(dir.Path("root/etc/init/tolvo-kubelet.conf")));
}

// A setup template (an extension may replace any) is bounded as the kubelet's are: its source,
// its output, its steps (loops, self-calls, calls that fan out) and the values it holds at
// once. One past a bound is refused in bounded time and memory, naming its file and the bound,
// and the file it would replace is left as it was; one at the source bound renders.
TEST(SetupFiles, TemplatesRenderUnderBounds) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  // A list long enough to make small templates expensive. Printing 999999 bytes for each item
  // would come to about 4 GB against a bound of 16 MiB, and three nested loops over it would make
  // 64 billion passes against 10 million steps.
  cfg->SetMerge("l4000", Value(lib::value::List(4000, Value(1))));
  std::string kept;
  // Each variable keeps 999999 bytes alive. Sixty-seven of them make 66999933 bytes, just under
  // the 67108864 allowed, and the 68th passes it, so 70 is enough. Nothing is printed by them,
  // which keeps the output bound out of play.
  for (int i = 0; i < 70; ++i) kept += "{{$v" + std::to_string(i) + " := printf \"%999999d\" 1}}";
  // Exactly 1048576 bytes without any action. It must render to itself, while one more byte, "y",
  // must be refused.
  const std::string at_bound(kMaxTemplateSource, 'x');
  // The dropped-megabyte row makes only 4000 passes with a few actions each, far below 10 million,
  // so it ends at the step bound only if the bytes a call produces are charged as steps. The
  // fan-out row calls itself twice at each level until its argument is 13 characters long: 1 + 2 +
  // ... + 4096 = 8191 bodies, each making a megabyte.
  const struct {
    const char* name;
    std::string text;
    std::string bound;  // the end of the error's text; empty: renders
  } rows[] = {
      {"output of gigabytes", "{{range .config.l4000}}{{printf \"%999999d\" 1}}{{end}}",
       "output exceeds the limit of 16777216 bytes"},
      {"nested loops",
       "{{range .config.l4000}}{{range $.config.l4000}}{{range $.config.l4000}}{{end}}{{end}}"
       "{{end}}",
       "execution exceeds the limit of 10000000 steps"},
      {"a megabyte made and dropped in every iteration",
       "{{range .config.l4000}}{{if gt (len (printf \"%999999d\" 1)) 5}}{{end}}{{end}}x",
       "execution exceeds the limit of 10000000 steps"},
      {"calls that fan out",
       "{{define \"f\"}}{{if lt (len .) 13}}{{$x := printf \"%999999d\" 1}}"
       "{{template \"f\" (print . \"x\")}}{{template \"f\" (print . \"x\")}}{{end}}{{end}}"
       "{{template \"f\" \"\"}}",
       "execution exceeds the limit of 10000000 steps"},
      {"a call of itself", "{{define \"a\"}}{{template \"a\" .}}{{end}}{{template \"a\" .}}",
       "exceeded maximum template depth (1000)"},
      {"values kept", kept + "x", "values held at once exceed the limit of 67108864 bytes"},
      {"a template past the source bound", at_bound + "y",
       "it holds 1048577 bytes, more than the limit of 1048576 bytes"},
      {"a template at the source bound", at_bound, ""},
  };
  const std::string target = dir.Path("root/etc/init/tolvo.conf");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  double total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(
        cfg->TemplatesFs()->WriteFile("/templates/setup/etc/init/tolvo.conf", row.text, 0644));
    // Every row starts from the same known content, so a refused template can be seen to leave the
    // file alone and an accepted one to replace it.
    dir.Write("root/etc/init/tolvo.conf", "old");
    Value data = SetupDataRoot(*cfg);
    timespec start{}, end{};
    // CPU time of this thread, not elapsed time, so a busy machine does not change the result.
    // Only the copy is measured, not the preparation of the row.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    Error err =
        CopyFileFromAsset(*cfg, kOverlay, dir.Path("root"), "etc/init/tolvo.conf", 0644, &data);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    total += static_cast<double>(end.tv_sec - start.tv_sec) +
             static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    if (row.bound.empty()) {
      EXPECT_FALSE(err) << err.Text();
      // The text has no actions, so the output equals the source.
      EXPECT_EQ(dir.Read("root/etc/init/tolvo.conf"), row.text);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(
        err.Text().rfind("Error rendering template \"templates/setup/etc/init/tolvo.conf\": ", 0),
        0u)
        << err.Text().substr(0, 300);
    // Only the end is compared, because the engine may put the template's name and position
    // between the prefix and the bound.
    EXPECT_TRUE(err.Text().ends_with(row.bound)) << err.Text().substr(0, 300);
    // Nothing written: the old file, and no temporary beside it.
    EXPECT_EQ(dir.Read("root/etc/init/tolvo.conf"), "old");
    // An atomic write goes through a temporary file, which would be a second entry in this
    // directory if one were left behind.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir.Path("root/etc/init")), fs::directory_iterator()),
        1);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("hostile setup templates: %.0f ms of CPU, peak RSS grew by %ld KiB\n", total * 1e3,
              after.ru_maxrss - before.ru_maxrss);
  // About 2.5 s in an optimised build.
  EXPECT_LT(total, 20.0 * tolvo::testtiming::kSlowdown);
  // ru_maxrss is in KiB: the bounds (16 MiB out, 64 MiB held) and the data, with a wide margin.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024);

  // The bootstrap configuration is bounded the same way; the file it would replace stays.
  dir.Write("etc/daemon.yaml", "kept: true\n");
  ASSERT_FALSE(
      cfg->TemplatesFs()->WriteFile("/templates/setup/etc/tolvo/daemon.bootstrap.bare.yaml",
                                    "{{range .NTPServers}}{{printf \"%999999d\" 1}}{{end}}", 0644));
  BootstrapData node{"prod", "workers", 3, false, "", {"10.0.0.1"}, "", {}};
  // Twenty servers at 999999 bytes each make 19999980 bytes. The bound of 16777216 is passed in
  // the seventeenth.
  node.NTPServers.assign(20, "ntp1");
  Error err = WriteBootstrapConfig(*cfg, node);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Error rendering template "
                             "\"templates/setup/etc/tolvo/daemon.bootstrap.bare.yaml\": ",
                             0),
            0u)
      << err.Text();
  EXPECT_TRUE(err.Text().ends_with("output exceeds the limit of 16777216 bytes")) << err.Text();
  EXPECT_EQ(dir.Read("etc/daemon.yaml"), "kept: true\n");
}

// ---- format and mount ----

class FormatAndMount : public ::testing::Test {
 protected:
  // Puts the real script next to stubs for the programs that would touch a disk. Each stub appends
  // its name and arguments to the file in $CALLS, so the tests can check what ran, with which
  // arguments and in what order.
  void SetUp() override {
    script_ = dir_.Write(
        "safe-format-and-mount.sh",
        config::Config().MustAsset("templates/setup/opt/tolvo/bin/safe-format-and-mount.sh"), 0755);
    // Stand-ins record their arguments; STUB_<NAME> gives the exit status.
    for (const char* name : {"fsck.ext4", "mount", "blkid", "file", "mkfs.ext4", "logger"}) {
      // A dot is not allowed in a shell variable's name, so fsck.ext4 is controlled by
      // STUB_fsck_ext4. An unset variable means status 0, which makes every program succeed unless
      // a test says otherwise.
      std::string var = std::string("STUB_") + name;
      for (auto& ch : var) {
        if (ch == '.') ch = '_';
      }
      // The stub for file also answers on standard output, naming its second argument. The
      // default, "data", is what the real program says of content it does not recognise; FILE_OUT
      // replaces it.
      dir_.Write(std::string("bin/") + name,
                 std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"$CALLS\"\n" +
                     (std::string(name) == "file" ? "echo \"$2: ${FILE_OUT:-data}\"\n" : "") +
                     "exit ${" + var + ":-0}\n",
                 0755);
    }
  }
  // The stubs come first in PATH and hide the real programs, while tools without a stub are still
  // found in the system directories. `env` and `args` go into the shell command as they are, so a
  // value with blanks must bring its own quotes.
  nodefiles_test::RunResult Run(const std::string& env, const std::string& args) {
    return RunCommand("env PATH=" + dir_.Path("bin") + ":/usr/bin:/bin:/usr/sbin:/sbin CALLS=" +
                      dir_.Path("calls") + " " + env + " bash " + script_ + " " + args);
  }
  std::string Calls() { return dir_.Read("calls"); }
  TempDir dir_;
  std::string script_;
};

TEST_F(FormatAndMount, MountsAFormattedDisk) {
  auto r = Run("", "/dev/sdz /mnt/x");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(Calls().find("fsck.ext4 -a /dev/sdz"), std::string::npos) << Calls();
  EXPECT_NE(Calls().find("mount -o discard,defaults /dev/sdz /mnt/x"), std::string::npos)
      << Calls();
  EXPECT_EQ(Calls().find("mkfs"), std::string::npos);
  EXPECT_NE(r.output.find("Running: mount -o discard,defaults /dev/sdz /mnt/x"), std::string::npos)
      << r.output;
}

TEST_F(FormatAndMount, NeverFormatsADiskWithAFileSystem) {
  // 32 is mount's status for a failed mount, and the script has to pass it on. The blkid stub
  // succeeds, which stands for a recognised file system, so even an explicit -m command must not
  // run.
  auto r = Run("STUB_mount=32", "-m 'mkfs.ext4 -F' /dev/sdz /mnt/x");
  EXPECT_EQ(r.status, 32) << r.output;
  EXPECT_EQ(Calls().find("mkfs"), std::string::npos) << Calls();
  EXPECT_NE(r.output.find("Disk /dev/sdz looks formatted but won't mount.  Giving up."),
            std::string::npos)
      << r.output;
  // blkid finds nothing, but file sees a file system.
  fs::remove(dir_.Path("calls"));
  // Status 2 from blkid means that it recognised nothing, so the decision rests on what file
  // reports. The call record was removed first because the stubs only append to it.
  r = Run("STUB_mount=32 STUB_blkid=2 FILE_OUT='Linux rev 1.0 ext4 filesystem data'",
          "/dev/sdz /mnt/x");
  EXPECT_EQ(r.status, 32) << r.output;
  EXPECT_EQ(Calls().find("mkfs"), std::string::npos) << Calls();
}

TEST_F(FormatAndMount, FormatsAnEmptyDiskWithTheGivenCommand) {
  // The first mount fails, the second (after mkfs) succeeds.
  dir_.Write("bin/mount",
             "#!/bin/sh\necho \"mount $*\" >> \"$CALLS\"\nif [ -f \"$CALLS.formatted\" ]; then "
             "exit 0; fi\nexit 32\n",
             0755);
  // Leaves a marker beside the call record, and the mount stub above succeeds once that marker
  // exists. A second mount can thus work only if mkfs has run before it.
  dir_.Write("bin/mkfs.ext4",
             "#!/bin/sh\necho \"mkfs.ext4 $*\" >> \"$CALLS\"\ntouch \"$CALLS.formatted\"\n", 0755);
  // A disk of zeros, as a new volume reads.
  const std::string disk = dir_.Path("disk");
  // A sparse file that reads as zeros and takes hardly any space. At 200 MiB it is also larger
  // than the furthest offset probed in the next test, byte 134221823.
  ASSERT_EQ(RunCommand("truncate -s 200M " + disk).status, 0);
  // The fsck failure is there to show that it is reported but does not stop the run. STUB_mount is
  // not set, since the replaced mount stub ignores it.
  auto r = Run("STUB_blkid=2 STUB_fsck_ext4=8", "-m 'mkfs.ext4 -F' " + disk + " /mnt/x");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(Calls().find("mkfs.ext4 -F " + disk), std::string::npos) << Calls();
  // One failed attempt and one after formatting. The newline in the pattern makes it match only at
  // the start of a record; fsck is recorded ahead of the first mount, so neither attempt is
  // missed.
  EXPECT_EQ(Count(Calls(), "\nmount -o"), 2u) << Calls();
  EXPECT_NE(r.output.find("Fsck could not correct errors on " + disk), std::string::npos)
      << r.output;
}

// Only a provably blank disk is formatted: one byte that is not zero in the first MiB or at a
// place where an ext2/3/4 file system of 1, 2 or 4 KiB blocks keeps a backup superblock (the
// first of each size, a later group's), or a disk that cannot be read, and the mount's status
// comes back with what was found named and mkfs never runs. (The loop device tests of the
// cloud provider run the same over real damaged file systems.)
TEST_F(FormatAndMount, NeverFormatsADiskThatIsNotProvablyBlank) {
  const std::string disk = dir_.Path("disk");
  // A block group spans eight times the block size in blocks: 8192, 16384 or 32768. With 1 KiB
  // blocks numbering starts at block 1, so the first copy is in block 8193, which begins at 8193 *
  // 1024 = 8389632; adding 56 gives byte 8389688. Some rows put the byte at the end of the area
  // instead, such as 32768 * 4096 + 4095 = 134221823, to show that the whole block is read and not
  // just its start.
  const struct {
    const char* what;
    long long at;  // the byte written, -1: none
    std::string device;
    std::string found;
  } rows[] = {
      {"a byte in the first MiB", 1048575, disk, "holds data at byte 1048575 in its first MiB"},
      {"the first backup of 1 KiB blocks", 8193LL * 1024 + 56, disk,
       "holds data at byte 8389688, where an ext2/3/4 file system of 1024-byte blocks keeps a "
       "copy of its superblock (block 8193)"},
      {"group 3's backup of 1 KiB blocks", (3LL * 8192 + 1) * 1024 + 1023, disk,
       "holds data at byte 25167871, where an ext2/3/4 file system of 1024-byte blocks keeps a "
       "copy of its superblock (block 24577)"},
      {"the first backup of 2 KiB blocks", 16384LL * 2048, disk,
       "holds data at byte 33554432, where an ext2/3/4 file system of 2048-byte blocks keeps a "
       "copy of its superblock (block 16384)"},
      {"the first backup of 4 KiB blocks", 32768LL * 4096 + 4095, disk,
       "holds data at byte 134221823, where an ext2/3/4 file system of 4096-byte blocks keeps a "
       "copy of its superblock (block 32768)"},
      {"no disk at all", -1, dir_.Path("missing"),
       "cannot be proven blank: its size cannot be read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(dir_.Path("calls"));
    // The disk is made anew for each row; a byte left by the row before would be found first and
    // reported in its place.
    ASSERT_EQ(RunCommand("rm -f " + disk + " && truncate -s 200M " + disk).status, 0);
    if (row.at >= 0) {
      // notrunc keeps the file at 200 MiB. Without it dd would cut the file at the written byte,
      // and the later places would lie past its end.
      ASSERT_EQ(RunCommand("printf x | dd of=" + disk + " bs=1 seek=" + std::to_string(row.at) +
                           " conv=notrunc status=none")
                    .status,
                0);
    }
    // The mount fails, blkid recognises nothing and file says "data", so none of these tools
    // objects to formatting. What holds mkfs back is the script's own reading of the disk.
    auto r = Run("STUB_mount=32 STUB_blkid=2", "-m 'mkfs.ext4 -F' " + row.device + " /mnt/x");
    EXPECT_EQ(r.status, 32) << r.output;
    EXPECT_EQ(Calls().find("mkfs"), std::string::npos) << Calls();
    EXPECT_NE(r.output.find("Disk " + row.device + " " + row.found), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Disk " + row.device + " looks formatted but won't mount.  Giving up."),
              std::string::npos)
        << r.output;
  }
}

TEST_F(FormatAndMount, UsageAndBadOptions) {
  // A missing argument and -h both print the usage with status 0, while an unknown option or -m
  // without its value ends with status 1.
  auto r = Run("", "/dev/sdz");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Usage:"), std::string::npos) << r.output;
  r = Run("", "-h /dev/sdz /mnt/x");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Usage:"), std::string::npos);
  r = Run("", "-x /dev/sdz /mnt/x");
  EXPECT_EQ(r.status, 1) << r.output;
  r = Run("", "-m");
  EXPECT_EQ(r.status, 1) << r.output;
  // None of these touched the disk.
  std::string calls = fs::exists(dir_.Path("calls")) ? Calls() : "";
  EXPECT_EQ(calls.find("\nmount"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("fsck"), std::string::npos) << calls;
}

}  // namespace
}  // namespace tolvo::setup::files

namespace tolvo::setup::files {
namespace {

// The options file nests single quotes inside a double-quoted value. The job has to interpret the
// inner quotes, so that 'a=b c' stays in one argument and loses its quotes while --v=2 becomes a
// second one. Plain splitting at blanks would give three arguments with the quotes still in them.
// The stub prints one line an argument, so the log shows where the boundaries fell.
TEST(UpstartKubelet, OptionsFileQuotingIsInterpreted) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  auto files = InstallAll(dir, *cfg);
  dir.Write("cluster_config_dir/tolvo-kubelet", "KUBELET_OPTS=\"--node-labels='a=b c' --v=2\"\n");
  dir.Write("tolvo_dir/bin/kubelet", "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\n",
            0755);
  std::string script = dir.Write("job.sh", UpstartScript(files["etc/init/tolvo-kubelet.conf"]));
  auto r = RunCommand("sh -e " + script);  // upstart runs job scripts with sh -e
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(dir.Read("log_dir/tolvo/kubelet.log"), "arg:--node-labels=a=b c\narg:--v=2\n");
}

}  // namespace
}  // namespace tolvo::setup::files

namespace tolvo::setup::files {
namespace {

// Runs the unit's own start script under bash with stub kubelets, first one that fails and then
// one that succeeds. It follows three results: the complete log, the filtered file with the cgroup
// failure, and the exit status that systemd would see.
TEST(KubeletUnit, StartScriptLogsFiltersAndKeepsTheStatus) {
  TempDir dir;
  auto cfg = LoadNode(dir);
  auto files = InstallAll(dir, *cfg);
  auto scripts = UnitScripts(files["etc/systemd/system/tolvo-kubelet.service"]);
  ASSERT_EQ(scripts.size(), 2u);
  std::string kubelet = dir.Write("tolvo_dir/bin/kubelet",
                                  "#!/bin/sh\necho \"start $*\"\n"
                                  "echo 'Failed to start ContainerManager Failed to enforce System "
                                  "Reserved Cgroup Limits' >&2\n"
                                  "exit 3\n",
                                  0755);
  // The unit creates this directory in ExecStartPre, which does not run here, so it has to exist
  // before the script opens its logs.
  fs::create_directories(dir.Path("log_dir/tolvo"));
  dir.Write("log_dir/tolvo/kubelet-res-sys-fail.log", "old\n");
  // As systemd runs ExecStart: $0, the kubelet, the log directory, then the options.
  auto r = RunCommand("bash -o pipefail -c " + utils::QuoteArgumentForShell(scripts[0]) +
                      " tolvo-kubelet " + kubelet + " " + dir.Path("log_dir/tolvo") + " --v=2");
  // The kubelet's own status must come out, although its output passes through further commands on
  // the way to the logs.
  EXPECT_EQ(r.status, 3) << r.output;
  // Both streams reach the main log, in the order in which they were written. The second file gets
  // only the matching line, and its earlier content, "old", is gone: it describes the latest start
  // alone.
  EXPECT_EQ(dir.Read("log_dir/tolvo/kubelet.log"),
            "start --v=2\nFailed to start ContainerManager Failed to enforce System Reserved "
            "Cgroup Limits\n");
  EXPECT_EQ(dir.Read("log_dir/tolvo/kubelet-res-sys-fail.log"),
            "Failed to start ContainerManager Failed to enforce System Reserved Cgroup Limits\n");
  // A clean exit stays clean although grep finds nothing.
  dir.Write("tolvo_dir/bin/kubelet", "#!/bin/sh\necho ok\n", 0755);
  r = RunCommand("bash -o pipefail -c " + utils::QuoteArgumentForShell(scripts[0]) +
                 " tolvo-kubelet " + kubelet + " " + dir.Path("log_dir/tolvo"));
  EXPECT_EQ(r.status, 0) << r.output;
  // A start without the failure empties the file, so a message left by an earlier run cannot be
  // taken for a current one.
  EXPECT_EQ(dir.Read("log_dir/tolvo/kubelet-res-sys-fail.log"), "");
}

}  // namespace
}  // namespace tolvo::setup::files
