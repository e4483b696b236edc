// The components' command lines from the built-in defaults, the computed rows, the host name
// override modes, and the environment file read back word for word by sh, bash and the service
// manager's own reader.
#include "core/pkg/node/kubelet/controller/flags.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/pkg/api/types/v1/tolvonode.h"
#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "core/pkg/utils/shell.h"
#include "core/pkg/utils/values.h"
#include "testing/fakes/fake_runner.h"
#include "testing/systemdenv/systemd_env_reader.h"

namespace tolvo::kubelet {
namespace {

using nodefiles_test::RunCommand;
using nodefiles_test::TempDir;

// A node loaded from the built-in defaults (with a systemd host without NVIDIA devices unless
// `extra` says otherwise), made the process-wide configuration.
struct FlagsNode {
  explicit FlagsNode(const std::string& extra) {
    cfg = std::shared_ptr<config::Config>(
        nodefiles_test::LoadNode(dir,
                                 "tolvo:\n  features:\n    cgroup_driver_override: systemd\n    "
                                 "nvidia_devices:\n      enable: 'false'\n" +
                                     extra));
    config::SetGlobalConfig(cfg);
  }
  ~FlagsNode() { config::SetGlobalConfig(nullptr); }
  CommandLines Compose(std::vector<config::SNICertPair> sni = {},
                       EC2PrivateDNSNameLookup ec2 = nullptr) {
    maps = cfg->GetFlagMaps();
    auto r = composeComponentFlags(maps, sni, *cfg, exe::Context(runner), ec2);
    EXPECT_FALSE(r.err) << r.err.Text();
    nvidia = r.nvidia;
    return generateComponentFlags(maps);
  }
  TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<fakes::FakeRunner> runner = std::make_shared<fakes::FakeRunner>();
  FlagMaps maps;
  bool nvidia = false;
};

const std::string kWorker =
    "node_group: g1\nnode_ordinal: 0\nnode_address_ip: 10.0.0.5\n"
    "current_master_endpoint_url: https://127.0.0.1:1443\n";

// The kubelet's arguments from the built-in defaults on a systemd host with a network address
// and an API endpoint, up to the labels and taints (`labels`), then the resolver file.
std::vector<std::string> DefaultKubeletArgs(const FlagsNode& n, const std::string& ip,
                                            std::vector<std::string> labels) {
  std::vector<std::string> want = {
      "--address=0.0.0.0",
      "--anonymous-auth=false",
      "--authentication-token-webhook",
      "--authorization-mode=Webhook",
      "--cgroup-driver=systemd",
      "--enable-server",
      "--enforce-node-allocatable=pods",
      "--eviction-hard=imagefs.available<10%,imagefs.inodesFree<5%,memory.available<100Mi,nodefs."
      "available<10%,"
      "nodefs.inodesFree<5%",
      "--feature-gates=CSIMigration=false",
      "--kube-reserved=cpu=100m,ephemeral-storage=2Gi,memory=1Gi",
      "--node-ip=" + ip,
      "--oom-score-adj=-999",
      "--v=1",
      "--kubeconfig=" + n.dir.Path("var_lib_dir") + "/kubelet/kubeconfig",
      "--pod-manifest-path=" + n.dir.Path("cluster_config_dir") + "/manifests",
      "--cluster-dns=169.254.20.10",
      "--cluster-domain=cluster.local",
      "--client-ca-file=" + n.dir.Path("safe_config_dir") + "/current/ca.crt",
      "--network-plugin=cni",
      "--non-masquerade-cidr=100.64.0.0/10",
      "--cni-bin-dir=/opt/cni/bin/",
      "--cni-conf-dir=/etc/cni/net.d/",
      "--register-node=true",
  };
  want.insert(want.end(), labels.begin(), labels.end());
  want.push_back("--resolv-conf=" + n.dir.Path("var_lib_dir") + "/kubelet/resolv.conf");
  return want;
}

TEST(KubeletFlags, DefaultWorkerGolden) {
  FlagsNode n(kWorker);
  auto lines = n.Compose();
  const std::string d = api::v1::LabelDomain();
  auto want = DefaultKubeletArgs(
      n, "10.0.0.5", {"--node-labels=" + d + "/node-group=g1," + d + "/node-ordinal=0"});

  EXPECT_EQ(lines["kubelet"], want);
  ASSERT_FALSE(lines["kube_controller_manager"].empty());
  EXPECT_EQ(lines["kube_controller_manager"].back(), "--allocate-node-cidrs=true");
  EXPECT_FALSE(n.nvidia);
  EXPECT_TRUE(n.runner->Commands().empty());  // no host name override: "hostname -f" not run
}

TEST(KubeletFlags, DefaultMasterGolden) {
  FlagsNode n(
      "is_master: true\nmaster_number: 3\nnode_ordinal: 1\nnode_address_ip: 10.0.0.7\n"
      "current_master_endpoint_url: https://10.0.0.7:443\n");
  auto lines =
      n.Compose({{"c0", "k0", {"a.example", "b.example"}}, {"", "k1", {}}, {"c2", "k2", {}}});
  const std::string d = api::v1::LabelDomain();
  const std::string s = n.dir.Path("safe_config_dir");
  auto want =
      DefaultKubeletArgs(n, "10.0.0.7",
                         {"--node-labels=" + d + "/node-ordinal=1",
                          "--register-with-taints=node-role.kubernetes.io/master=:NoSchedule"});

  EXPECT_EQ(lines["kubelet"], want);
  const auto& api = lines["kube_api_server"];
  // Every pair with both a certificate and a key is on the command line, once, in order.
  std::vector<std::string> sni;
  for (const std::string& a : api) {
    if (a.rfind("--tls-sni-cert-key=", 0) == 0) sni.push_back(a);
  }
  const auto path = [&](int i, const char* ext) {
    return s + "/instance/kubernetes-master-sni-" + std::to_string(i) + ext;
  };
  EXPECT_EQ(sni, (std::vector<std::string>{
                     "--tls-sni-cert-key=" + path(0, ".crt") + "," + path(0, ".key") +
                         ":a.example,b.example",
                     "--tls-sni-cert-key=" + path(2, ".crt") + "," + path(2, ".key")}))
      << ::testing::PrintToString(api);
  EXPECT_EQ(std::count(api.begin(), api.end(), "--advertise-address=10.0.0.7"), 1);
}

TEST(KubeletFlags, Rows) {
  const std::string d = api::v1::LabelDomain();
  auto has = [](const std::vector<std::string>& l, const std::string& a) {
    return std::find(l.begin(), l.end(), a) != l.end();
  };
  {  // a master that does not register its kubelet still gets the master taint
    FlagsNode n("is_master: true\nmaster_number: 1\nnode_ordinal: 0\nregister_kubelet: 'false'\n");
    auto k = n.Compose()["kubelet"];
    EXPECT_TRUE(has(k, "--register-node=false"));
    EXPECT_TRUE(has(k, "--register-with-taints=node-role.kubernetes.io/master=:NoSchedule"));
  }
  {  // labels in value-key order; a taint entry under the master taint's key empties it
    FlagsNode n(
        "is_master: true\nmaster_number: 3\nnode_ordinal: 2\nnode_group: g1\n"
        "labels:\n  lbl: ' tier=web '\n  '': ''\ntaints:\n  node_role_kubernetes_io_master: ''\n  "
        "t1: a=b:NoExecute\n");
    auto k = n.Compose()["kubelet"];
    // "lbl" sorts before the value keys derived from the texts ("tolvo_io_node_group", ...)
    EXPECT_TRUE(has(k, "--node-labels=tier=web," + d + "/node-group=g1," + d + "/node-ordinal=2"))
        << ::testing::PrintToString(k);
    EXPECT_TRUE(has(k, "--register-with-taints=a=b:NoExecute")) << ::testing::PrintToString(k);
  }
  {  // cgroupfs drops system_reserved from the enforced allocatable; NVIDIA turns on device plugins
    FlagsNode n(
        "tolvo:\n  features:\n    cgroup_driver_override: cgroupfs\n    nvidia_devices:\n      "
        "enable: 'true'\n");
    auto k = n.Compose()["kubelet"];
    EXPECT_TRUE(has(k, "--cgroup-driver=cgroupfs"));
    EXPECT_TRUE(has(k, "--enforce-node-allocatable=pods"));
    EXPECT_TRUE(has(k, "--feature-gates=CSIMigration=false,DevicePlugins=true"))
        << ::testing::PrintToString(k);
    EXPECT_TRUE(n.nvidia);
  }
  {  // a configured node-ip and advertise address are kept
    FlagsNode n(
        "node_address_ip: 10.0.0.5\ntolvo:\n  kubelet_flag:\n    my_ip: --node-ip=192.0.2.1\n"
        "  kube_api_server_flag:\n    adv: --advertise-address=192.0.2.2\n");
    auto lines = n.Compose();
    EXPECT_TRUE(has(lines["kubelet"], "--node-ip=192.0.2.1"));
    EXPECT_FALSE(has(lines["kubelet"], "--node-ip=10.0.0.5"));
    EXPECT_FALSE(has(lines["kube_api_server"], "--advertise-address=10.0.0.5"));
  }
  {  // without an API endpoint: no kubeconfig and no webhook authentication or authorisation
    FlagsNode n("current_master_endpoint_url: ''\n");
    auto k = n.Compose()["kubelet"];
    for (const auto& a : k) {
      EXPECT_EQ(a.rfind("--kubeconfig", 0), std::string::npos);
      EXPECT_EQ(a.rfind("--authentication-token-webhook", 0), std::string::npos);
      EXPECT_EQ(a.rfind("--authorization-mode", 0), std::string::npos);
    }
  }
}

TEST(KubeletFlags, HostnameOverrideModes) {
  struct Case {
    std::string name;
    std::string extra;
    std::string private_dns;  // "" : the EC2 look-up fails
    std::string want;         // "" : no override
    bool runs_hostname;
  };
  const std::string aws = "  kubelet_flag:\n    cloud_provider: --cloud-provider=aws\n";
  std::vector<Case> cases = {
      {"disable", "tolvo:\n  features:\n    full_hostname_override: disable\n", "", "", false},
      {"unknown word", "tolvo:\n  features:\n    full_hostname_override: sometimes\n", "", "",
       false},
      {"enable", "tolvo:\n  features:\n    full_hostname_override: enable\n", "",
       "host.full.example", true},
      {"node address",
       "node_address_ip: 10.1.1.1\ntolvo:\n  features:\n    full_hostname_override: "
       "node-address-ip\n",
       "", "10.1.1.1", false},
      {"auto without a cloud provider", "tolvo:\n  features:\n    full_hostname_override: auto\n",
       "ip-1.ec2", "", false},
      {"auto on aws, names differ", "tolvo:\n  features:\n    full_hostname_override: auto\n" + aws,
       "ip-1.ec2", "host.full.example", true},
      {"auto on aws, same name", "tolvo:\n  features:\n    full_hostname_override: auto\n" + aws,
       "host.full.example", "", true},
      {"auto on aws, look-up fails",
       "tolvo:\n  features:\n    full_hostname_override: auto\n" + aws, "", "", true},
      {"both configured",
       "tolvo:\n  features:\n    full_hostname_override: node-address-ip\n"
       "  kubelet_flag:\n    h: --hostname-override=k\n  kube_proxy_flag:\n    h: "
       "--hostname-override=p\n",
       "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagsNode n(c.extra);
    n.runner->On(fakes::ScriptContains("hostname -f"), {"host.full.example\n", "", {}});
    int ec2_calls = 0;
    auto lines = n.Compose({}, [&]() -> Result<std::string> {
      ++ec2_calls;
      if (c.private_dns.empty()) return Fail(Error::New("no instance metadata"));
      return c.private_dns;
    });
    EXPECT_EQ(n.runner->Count(fakes::ScriptContains("hostname -f")), c.runs_hostname ? 1u : 0u);
    for (const char* comp : {"kubelet", "kube_proxy"}) {
      std::vector<std::string> overrides;
      for (const auto& a : lines[comp]) {
        if (a.rfind("--hostname-override=", 0) == 0) overrides.push_back(a);
      }
      if (c.name == "both configured") {
        EXPECT_EQ(overrides.size(), 1u) << comp;
      } else if (c.want.empty()) {
        EXPECT_TRUE(overrides.empty()) << comp;
      } else {
        EXPECT_EQ(overrides, std::vector<std::string>{"--hostname-override=" + c.want}) << comp;
      }
    }
  }
  // node-address-ip without an address ends the composition
  FlagsNode n("tolvo:\n  features:\n    full_hostname_override: node-address-ip\n");
  auto maps = n.cfg->GetFlagMaps();
  auto r = composeComponentFlags(maps, {}, *n.cfg, exe::Context(n.runner), nullptr);
  EXPECT_EQ(r.err.Text(), "unable to override hostname, 'node_address_ip' field is empty");
}

TEST(KubeletFlags, GenerateOrdersTailLast) {
  FlagMaps maps;
  for (const char* f : {"--v=1", "--node-labels=a=b", "--kubeconfig=/k", "--address=0.0.0.0"}) {
    config::AppendFlag(maps["kubelet"], "", f);
  }
  config::AppendFlag(maps["other"], "", "--kubeconfig=/x");
  config::AppendFlag(maps["other"], "", "--b=1");
  auto lines = generateComponentFlags(maps);
  EXPECT_EQ(lines["kubelet"], (std::vector<std::string>{"--address=0.0.0.0", "--v=1",
                                                        "--kubeconfig=/k", "--node-labels=a=b"}));
  EXPECT_EQ(lines["other"], (std::vector<std::string>{"--b=1", "--kubeconfig=/x"}));
}

// Argument lists that the environment file must carry word for word. The first is what a node
// group taken from an instance tag could put into the node labels: quoting that the shell
// reads one way and the service manager another would hand the kubelet two more switches.
std::vector<std::vector<std::string>> EnvFileTable(const TempDir& dir) {
  const std::string group =
      "g\\'x\\' --anonymous-auth=true --authorization-mode=AlwaysAllow --node-labels=z\\'";
  return {
      {"--v=1", "--node-labels=" + api::v1::LabelDomain() + "/node-group=" + group + "," +
                    api::v1::LabelDomain() + "/node-ordinal=0"},
      {"--root-dir=C:\\kubelet", "trailing\\", "a\\b\\\\c", "\\'", "\\\"", "\\$HOME"},
      {"--node-labels=x=it's", "''", "'\"'\"'", "\"dq\"", "'single' \"double\""},
      {"--t=$(touch " + dir.Path("pwned") + ")", "--u=`touch " + dir.Path("pwned") + "`",
       "$HOME ${X} $", "--w=\"dq\" \\back\\slash\\ $HOME ${X} '' \""},
      {"tab\there", "\t", "two  blanks", "--n=line1\nline2", "", "100%", "ü"},
      // The longest switch that both readers still hand on: the service manager's
      // "KUBELET_OPTS='<switch>'" takes 131,071 bytes, one less than an exec string may.
      {"--x=" + std::string(utils::kMaxExecStringBytes - 1 - 13 - 2 - 4, 'a')},
  };
}

std::vector<std::string> SplitNul(const std::string& out) {
  std::vector<std::string> got;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      got.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return got;
}

TEST(KubeletEnvFile, ShellsReadBackTheSameArguments) {
  TempDir dir;
  auto cfg = nodefiles_test::LoadNode(dir);
  // As the upstart job does: source the file, then a second shell re-parses the variable and
  // runs the kubelet (here a program that prints its arguments).
  const std::string printer = dir.Write("bin/kubelet", "#!/bin/sh\nprintf '%s\\0' \"$@\"\n", 0755);
  const std::string job = dir.Write(
      "job.sh",
      ". \"$1\" > /dev/null 2>&1 || true\nexec sh -c 'exec \"$0\" '\"${KUBELET_OPTS}\" \"$2\"\n");
  for (const auto& args : EnvFileTable(dir)) {
    ASSERT_FALSE(writeKubeletEnvFile(*cfg, args));
    const std::string file = KubeletEnvFilePath(*cfg);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const std::string shell : {"sh", "bash"}) {
      SCOPED_TRACE(shell + " reading " + dir.Read("cluster_config_dir/tolvo-kubelet"));
      auto r = RunCommand(
          "env -i PATH=/usr/bin:/bin " + shell + " " + utils::QuoteArgumentForShell(job) + " " +
          utils::QuoteArgumentForShell(file) + " " + utils::QuoteArgumentForShell(printer));
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(SplitNul(r.output), args);
    }
  }
  EXPECT_FALSE(nodefiles_test::fs::exists(dir.Path("pwned")));
}

// The service manager's own reading (systemd's load_env_file and $KUBELET_OPTS expansion).
TEST(KubeletEnvFile, ServiceManagerReadsBackTheSameArguments) {
  testsystemd::EnvReader reader;
  if (!reader.why_not.empty()) GTEST_SKIP() << "the service manager's reader: " << reader.why_not;
  TempDir dir;
  auto cfg = nodefiles_test::LoadNode(dir);
  for (const auto& args : EnvFileTable(dir)) {
    ASSERT_FALSE(writeKubeletEnvFile(*cfg, args));
    SCOPED_TRACE(dir.Read("cluster_config_dir/tolvo-kubelet"));
    auto words = reader.Words(KubeletEnvFilePath(*cfg), "KUBELET_OPTS");
    ASSERT_TRUE(words) << words.error().Text();
    EXPECT_EQ(*words, args);
  }
  // The words as QuoteArgumentForShell alone writes them: the service manager takes the
  // backslash as an escape also between single quotes, and the node group's value becomes a
  // switch of its own.
  const std::string old = dir.Write(
      "old", "KUBELET_OPTS=" + utils::DoubleQuoteForShell(utils::QuoteArgumentForShell(
                                   "--node-labels=g\\'x\\' --anonymous-auth=true --x=z\\'")));
  auto words = reader.Words(old, "KUBELET_OPTS");
  ASSERT_TRUE(words) << words.error().Text();
  EXPECT_NE(std::find(words->begin(), words->end(), "--anonymous-auth=true"), words->end())
      << ::testing::PrintToString(*words);
}

// Arguments that the service manager would refuse (and so start the kubelet with no switch at
// all) or that no exec takes: nothing is written, the previous file stays, and the error names
// the key.
TEST(KubeletEnvFile, RefusedArgumentsKeepThePreviousFile) {
  TempDir dir;
  auto cfg = nodefiles_test::LoadNode(dir);
  const size_t longest = utils::kMaxExecStringBytes - 1 - 13 - 2;  // quoted, after "KUBELET_OPTS="
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {"NUL",
       {"--v=1", std::string("--node-labels=a=\0b", 18)},
       "argument 2 of KUBELET_OPTS: it holds a NUL"},
      {"a byte that is no UTF-8",
       {"--node-labels=a=\xff"},
       "argument 1 of KUBELET_OPTS: it is not valid UTF-8"},
      {"an overlong form", {"--x=\xc0\xaf"}, "it is not valid UTF-8"},
      {"a surrogate", {"--x=\xed\xa0\x80"}, "it is not valid UTF-8"},
      {"a noncharacter", {"--x=\xef\xbf\xbe"}, "it is not valid UTF-8"},
      {"one argument too long",
       {std::string(utils::kMaxExecStringBytes, 'a')},
       "it is 131072 bytes long, and one argument of a program holds at most 131071"},
      {"together too long",
       {"--x=" + std::string(longest - 4 + 1, 'a')},
       "KUBELET_OPTS takes 131072 bytes as it is handed on"},
      {"many together", std::vector<std::string>(20, std::string(7000, 'b')),
       "KUBELET_OPTS takes 140072 bytes as it is handed on"},
  };
  const std::string previous = "KUBELET_OPTS=\"'--v=1'\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("cluster_config_dir/tolvo-kubelet", previous);
    Error err = writeKubeletEnvFile(*cfg, c.args);
    EXPECT_NE(err.Text().find("Configuration value of \"tolvo.kubelet_flag\" cannot be passed to "
                              "a program: "),
              std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << err.Text();
    EXPECT_EQ(dir.Read("cluster_config_dir/tolvo-kubelet"), previous);
  }
  // The same check guards every component's line before anything is rendered.
  EXPECT_FALSE(CheckComponentFlags({{"kubelet", {"--v=1"}}, {"kube_proxy", {"--v=2"}}}));
  EXPECT_EQ(CheckComponentFlags({{"kube_proxy", {"--v=2", "--x=\xff"}}}).Text(),
            "Configuration value of \"tolvo.kube_proxy_flag\" cannot be passed to a program: it "
            "is not valid UTF-8");
}

// The write path refuses what validate refuses, naming the key, before any file is written:
// values the agent adds to the kubelet's switches, label and taint switches as the kubelet
// reads them, and the arguments of one component together beyond what one exec takes.
TEST(KubeletFlags, ValuesTheKubeletWouldReadOtherwiseAreRefused) {
  const struct {
    std::string extra, key, why;
  } refused[] = {
      {"labels:\n  tier: 'tier=web,dedicated=payments'\n", "labels.tier", "more than one label"},
      // U+00E9: a letter to YAML, but no character of a label to Kubernetes.
      {"labels:\n  tier: \"tier=caf\\xE9\"\n", "labels.tier", "is no label value"},
      {"taints:\n  gpu: 'gpu=yes please:NoSchedule'\n", "taints.gpu", "is no label value"},
      {"node_group: 'workers,dedicated=payments'\n", "node_group", "is no label value"},
      {"cluster:\n  network:\n    enablelocaldns: false\n    dnsip: '100.64.0.10,203.0.113.9'\n",
       "cluster.network.dnsip", "is no IP address"},
      {"cluster:\n  network:\n    dnsdomain: 'cluster.local evil.example'\n",
       "cluster.network.dnsdomain", "is no DNS name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.extra);
    FlagsNode n(kWorker + c.extra);
    FlagMaps maps = n.cfg->GetFlagMaps();
    auto r = composeComponentFlags(maps, {}, *n.cfg, exe::Context(n.runner), nullptr);
    EXPECT_NE(r.err.Text().find("Configuration value of \"" + c.key +
                                "\" cannot be passed to the kubelet: "),
              std::string::npos)
        << r.err.Text();
    EXPECT_NE(r.err.Text().find(c.why), std::string::npos) << r.err.Text();
  }

  // Switches as the kubelet reads them; the master taint and a configured list pass.
  EXPECT_FALSE(CheckComponentFlags(
      {{"kubelet",
        {"--node-labels=tier=web,zone=a",
         "--register-with-taints=node-role.kubernetes.io/master=:NoSchedule,a=b:NoExecute"}}}));
  EXPECT_NE(CheckComponentFlags({{"kubelet", {"--node-labels=tier=web,zone=a b"}}})
                .Text()
                .find("\"tolvo.kubelet_flag\" cannot be passed to the kubelet: \"a b\" is no "
                      "label value"),
            std::string::npos);
  EXPECT_NE(CheckComponentFlags({{"kubelet", {"--register-with-taints=gpu"}}})
                .Text()
                .find("\"gpu\" is no taint"),
            std::string::npos);
  // The kubelet parses every taint item: an empty one (a trailing comma) fails its start.
  EXPECT_NE(CheckComponentFlags({{"kubelet", {"--register-with-taints=a=b:NoSchedule,"}}})
                .Text()
                .find("\"a=b:NoSchedule,\" is no list of taints: its item 2 is empty"),
            std::string::npos);

  // With node-local DNS (the default) the kubelet gets the node-local address: one IP address.
  {
    FlagsNode n(kWorker + "cluster:\n  network:\n    localdnsip: \"169.254.20.10\\n  log\"\n");
    FlagMaps maps = n.cfg->GetFlagMaps();
    auto r = composeComponentFlags(maps, {}, *n.cfg, exe::Context(n.runner), nullptr);
    EXPECT_NE(r.err.Text().find("\"cluster.network.localdnsip\" cannot be passed to the kubelet: "
                                "\"169.254.20.10\\n  log\" is no IP address"),
              std::string::npos)
        << r.err.Text();
  }

  // Seventeen switches of 120,000 bytes each pass one exec string, but not one exec together
  // under the 8 MiB stack limit the component runs under; sixteen do. The stack limit of the
  // process that checks does not count (an unlimited one has room for all seventeen).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  std::vector<rlim_t> limits = {8 << 20};
  if (saved.rlim_max == RLIM_INFINITY) limits.push_back(RLIM_INFINITY);
  for (const rlim_t limit : limits) {
    if (limit != RLIM_INFINITY && saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit)
      continue;
    SCOPED_TRACE(limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit));
    rlimit set = saved;
    set.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &set), 0);
    std::vector<std::string> args(16, "--big=" + std::string(120'000 - 6, 'a'));
    EXPECT_FALSE(CheckComponentFlags({{"kube_api_server", args}}));
    args.push_back(args.back());
    const std::string err = CheckComponentFlags({{"kube_api_server", args}}).Text();
    EXPECT_NE(err.find("Configuration value of \"tolvo.kube_api_server_flag\" cannot be passed "
                       "to a program: its 17 arguments take"),
              std::string::npos)
        << err;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
}

TEST(KubeletEnvFile, ContentForPlainArguments) {
  EXPECT_EQ(KubeletEnvFileContent({"--v=1", "--node-labels=a=b,c=d"}),
            "KUBELET_OPTS=\"'--v=1' '--node-labels=a=b,c=d'\"");
  EXPECT_EQ(KubeletEnvFileContent({}), "KUBELET_OPTS=\"\"");
}

}  // namespace
}  // namespace tolvo::kubelet
