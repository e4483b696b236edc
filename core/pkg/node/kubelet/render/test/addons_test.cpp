// The add-on set of a master: optional add-ons (filtered), fixed add-ons, and the add-ons of
// the chosen DNS and network providers, rendered over the loaded configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "lib/json/json.h"
#include "lib/yaml/yaml.h"
#include "testing/timing/timing.h"

namespace tolvo::kubelet::render {
namespace {

using lib::value::Value;
using nodefiles_test::Count;
using nodefiles_test::DataRoot;
using nodefiles_test::TempDir;

// Loads a node whose configuration file holds the fixed directories and `file_extra` (top-level
// keys other than "tolvo" and "etcd_storage"), then merges `merged` (any keys).
std::unique_ptr<config::Config> Load(const TempDir& dir, const std::string& file_extra,
                                     const std::string& merged = "") {
  // The fixed directories lie inside dir, so a path that a template takes from the configuration
  // can be recognised in the output, as CanalAndFlannelSidecars does with safe_config_dir.
  std::string file = "tolvo:\n  fixed:\n";
  for (const char* name :
       {"tolvo_dir", "cluster_config_dir", "safe_config_dir", "var_lib_dir", "log_dir"}) {
    file += std::string("    ") + name + ": " + dir.Path(name) + "\n";
  }
  file += "etcd_storage:\n  path: " + dir.Path("master-pd") + "\n";
  // Appended as plain text, so it has to begin with a top-level key at column zero. A key already
  // written above would then occur twice in the document.
  file += file_extra;
  dir.Write("etc/daemon.yaml", file);
  auto c = std::make_unique<config::Config>();
  c->SetSearchDir(dir.Path("etc"));
  Error err = c->LoadConfig(true, false, "daemon", nullptr, {});
  // A failed load is recorded together with the YAML that caused it, but the object is still
  // returned: ASSERT_TRUE and its kin need a function that returns void.
  EXPECT_FALSE(err) << err.Text() << "\n" << file;
  // Runs after LoadConfig, so it can change keys below tolvo or cluster that the file already
  // holds.
  if (!merged.empty()) {
    Error e = c->MergeYaml(merged);
    EXPECT_FALSE(e) << e.Text();
  }
  return c;
}

// more goes between the name and the network section, so its lines are indented by two spaces as
// children of cluster. The text ends inside network: a caller can append lines with four spaces to
// add network settings, or start a new top-level key at column zero.
std::string Network(const std::string& provider, const std::string& dns,
                    const std::string& more = "") {
  return "cluster:\n  name: test-cluster\n" + more + "  network:\n    provider: " + provider +
         "\n    dnsprovider: " + dns + "\n";
}

// The add-on directory of a node, as the kubelet controller builds it: nothing on workers.
FileMap RenderAddons(const config::Config& cfg) {
  FileMap out;
  // Returns before any template is read, so a worker's map is empty whatever providers it names.
  if (!cfg.GetBool("is_master")) return out;
  // One data value serves the whole set. GenerateTemplatedFiles writes templateSha256 into it, so
  // it cannot be const.
  Value data = DataRoot(cfg);
  std::string filter = cfg.GetString("cluster.addon_filter");
  // The configured filter applies to templates/addons alone; the other directories are passed an
  // empty one and render in full. The order matters because out is shared: a later directory
  // replaces a file of the same name from an earlier one.
  std::vector<std::pair<std::string, std::string>> dirs = {{"templates/addons", filter},
                                                           {"templates/addons-fixed", ""}};
  for (const char* family : {"dns", "network"}) {
    // The two families keep their provider under different keys: dns reads
    // cluster.network.dnsprovider and network reads cluster.network.provider. For coredns this
    // adds templates/dns/coredns/addons and templates/dns/coredns/addons-fixed, so six directories
    // are rendered in the end.
    std::string provider = cfg.GetString(std::string("cluster.network.") +
                                         (family[0] == 'd' ? "dnsprovider" : "provider"));
    for (const char* sub : {"addons", "addons-fixed"}) {
      dirs.emplace_back(std::string("templates/") + family + "/" + provider + "/" + sub, "");
    }
  }
  for (const auto& [dir, f] : dirs) {
    // An error is recorded with its directory and the loop goes on, so one run shows the failures
    // of several directories.
    Error err = GenerateTemplatedFiles(cfg, dir, f, data, out);
    EXPECT_FALSE(err) << dir << ": " << err.Text();
  }
  return out;
}

// One parsed object and the file it came from. It holds no reference to the FileMap, so Documents
// can be called on a temporary map.
struct Doc {
  std::string file;
  Value v;
};

// Follows the keys and returns the string at the end. A missing key, a step through something
// other than a map and a value of another type all give "", so a number cannot be read this way:
// tests use Find and AsInt for those.
std::string S(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (auto k : path) {
    if (!cur->IsMap()) return "";
    cur = cur->Find(k);
    if (!cur) return "";
  }
  return cur->IsString() ? cur->AsString() : "";
}

// Parses every file; each non-empty document must be a Kubernetes object with the add-on
// manager mode label.
std::vector<Doc> Documents(const FileMap& files) {
  std::vector<Doc> docs;
  for (const auto& [name, text] : files) {
    // Go templates print these markers for a missing key or a nil value. The YAML around them
    // often still parses, so only a search of the text finds them.
    EXPECT_EQ(text.find("<no value>"), std::string::npos) << name;
    EXPECT_EQ(text.find("<nil>"), std::string::npos) << name;
    auto all = lib::yaml::ParseAll(text);
    EXPECT_TRUE(all.has_value()) << name << ": " << (all ? "" : all.error().Text()) << "\n" << text;
    // Skips the rest of this file's checks but keeps checking the other files.
    if (!all) continue;
    for (const auto& v : *all) {
      // A document with nothing but comments, or nothing between two separators, parses as null.
      // Conditional templates can leave such gaps, so they are no failure.
      if (v.IsNull()) continue;
      EXPECT_TRUE(v.IsMap()) << name;
      if (!v.IsMap()) continue;
      // Labels the failures below, for example "coredns.yaml Deployment/coredns".
      std::string what = name + " " + S(v, {"kind"}) + "/" + S(v, {"metadata", "name"});
      EXPECT_FALSE(S(v, {"apiVersion"}).empty()) << what;
      EXPECT_FALSE(S(v, {"kind"}).empty()) << what;
      EXPECT_FALSE(S(v, {"metadata", "name"}).empty()) << what;
      // The label key has dots and a slash of its own, which works because S takes the path as
      // separate elements and not as one dotted string.
      std::string mode = S(v, {"metadata", "labels", "addonmanager.kubernetes.io/mode"});
      EXPECT_TRUE(mode == "Reconcile" || mode == "EnsureExists")
          << what << " mode '" << mode << "'";
      docs.push_back({name, v});
    }
  }
  return docs;
}

// Returns the first object with this kind and name; the namespace is not compared. The pointer
// leads into docs, so it holds only while that vector lives unchanged. Null means absent, which
// some tests expect.
const Value* FindDoc(const std::vector<Doc>& docs, const std::string& kind,
                     const std::string& name) {
  for (const auto& d : docs) {
    if (S(d.v, {"kind"}) == kind && S(d.v, {"metadata", "name"}) == name) return &d.v;
  }
  return nullptr;
}

// Texts of a list of strings at a path.
std::vector<std::string> Strings(const Value& v, std::initializer_list<std::string_view> path) {
  // A missing step gives an empty list. An element that is not a string becomes "" and keeps its
  // place, so that positions such as cmd[8] still match the manifest.
  const Value* cur = &v;
  for (auto k : path) {
    cur = cur->IsMap() ? cur->Find(k) : nullptr;
    if (!cur) return {};
  }
  std::vector<std::string> out;
  if (cur->IsList()) {
    for (const auto& e : cur->AsList()) out.push_back(e.IsString() ? e.AsString() : "");
  }
  return out;
}

const Value& FirstContainer(const Value& deployment, std::string_view list = "containers") {
  // The function returns a reference, so it needs an object that outlives the call when there is
  // no container; otherwise the reference leads into deployment, which must outlive its use.
  static const Value none;
  // Each step passes a null on, so one check at the end covers a gap anywhere in
  // spec.template.spec.
  const Value* spec = deployment.Find("spec");
  spec = spec ? spec->Find("template") : nullptr;
  spec = spec ? spec->Find("spec") : nullptr;
  const Value* cs = spec ? spec->Find(list) : nullptr;
  if (!cs || !cs->IsList() || cs->AsList().empty()) return none;
  return cs->AsList()[0];
}

// Returns a set, so tests compare which containers exist and not their order. A container without
// a name adds "". Passing "initContainers" as list reads those instead.
std::set<std::string> ContainerNames(const Value& workload, std::string_view list = "containers") {
  std::set<std::string> names;
  const Value* spec = workload.Find("spec");
  spec = spec ? spec->Find("template") : nullptr;
  spec = spec ? spec->Find("spec") : nullptr;
  const Value* cs = spec ? spec->Find(list) : nullptr;
  if (cs && cs->IsList()) {
    for (const auto& c : cs->AsList()) names.insert(S(c, {"name"}));
  }
  return names;
}

// Maps each network provider to the add-on file that it alone should bring. The empty text for cni
// means that it has none to look for. The matrix test uses the table both ways: a provider's own
// file must be there, those of the others must not.
const std::map<std::string, std::string> kProviderFile = {{"cni", ""},
                                                          {"cni-calico", "cni-calico.yaml"},
                                                          {"cni-canal", "cni-canal.yaml"},
                                                          {"cni-flannel", "cni-flannel.yaml"},
                                                          {"cni-weave", "cni-weave.yaml"}};

TEST(Addons, MatrixOfProvidersAndRoles) {
  // Two DNS providers, five network providers and two roles make 20 nodes. Each has its own
  // directory and configuration, so nothing carries over from one to the next.
  for (const std::string dns : {"coredns", "kubedns"}) {
    for (const auto& [provider, file] : kProviderFile) {
      for (bool master : {true, false}) {
        SCOPED_TRACE(dns + " x " + provider + (master ? " master" : " worker"));
        TempDir dir;
        // A worker leaves is_master out and does not set it to false, so this also checks that a
        // node is no master by default.
        auto cfg = Load(dir, Network(provider, dns) + (master ? "is_master: true\n" : ""));
        FileMap files = RenderAddons(*cfg);
        if (!master) {
          EXPECT_TRUE(files.empty());
          continue;
        }
        // The call is a check in itself: it parses each rendered file and tests the objects'
        // required fields and labels.
        auto docs = Documents(files);
        // The default filter: dashboard, DNS autoscaler, metrics server, Helm; the cluster
        // autoscaler renders to nothing; no node problem detector or registry.
        std::set<std::string> names;
        for (const auto& [n, t] : files) names.insert(n);
        for (const char* n :
             {"dashboard.yaml", "dns-horizontal-autoscaler-ctrl.yaml",
              "dns-horizontal-autoscaler-rbac.yaml", "metrics-server-deployment.yaml",
              "metrics-server-apiservice.yaml", "tiller-controller.yaml", "000-crd.yaml",
              "000-ppc.yaml", "000-psp.yaml", "000-rbac.yaml", "nodelocaldns.yaml"}) {
          EXPECT_TRUE(names.count(n)) << n;
        }
        for (const char* n : {"npd-ctrl.yaml", "registry-ctrl.yaml", "registry-svc.yaml",
                              "cluster-autoscaler-ctrl.yaml", "cluster-autoscaler-rbac.yaml"}) {
          EXPECT_FALSE(names.count(n)) << n;
        }
        if (dns == "coredns") {
          EXPECT_TRUE(names.count("coredns.yaml"));
          EXPECT_FALSE(names.count("kubedns-ctrl.yaml"));
          // ASSERT stops the test here, because the next statement follows the pointer. The
          // Deployment must not state replicas: the autoscaler checked below targets it, and a
          // count in the manifest would compete with the one the autoscaler sets.
          ASSERT_TRUE(FindDoc(docs, "Deployment", "coredns"));
          EXPECT_EQ(FindDoc(docs, "Deployment", "coredns")->Find("spec")->Find("replicas"),
                    nullptr);
        } else {
          EXPECT_FALSE(names.count("coredns.yaml"));
          for (const char* n :
               {"kubedns-sa.yaml", "kubedns-cm.yaml", "kubedns-ctrl.yaml", "kubedns-svc.yaml"}) {
            EXPECT_TRUE(names.count(n)) << n;
          }
          ASSERT_TRUE(FindDoc(docs, "Deployment", "kube-dns"));
        }
        // The Service is called kube-dns under either provider and has the same address, so
        // clients need not know which server answers.
        const Value* svc = FindDoc(docs, "Service", "kube-dns");
        ASSERT_TRUE(svc);
        EXPECT_EQ(S(*svc, {"spec", "clusterIP"}), "100.64.0.10");
        const Value* autoscaler = FindDoc(docs, "Deployment", "kube-dns-autoscaler");
        ASSERT_TRUE(autoscaler);
        auto cmd = Strings(FirstContainer(*autoscaler), {"command"});
        // The two providers name their Deployments differently, so the autoscaler's target has to
        // follow the choice; a wrong name would leave it scaling nothing.
        std::string target =
            dns == "coredns" ? "--target=Deployment/coredns" : "--target=Deployment/kube-dns";
        EXPECT_NE(std::find(cmd.begin(), cmd.end(), target), cmd.end()) << target;
        if (!file.empty()) {
          EXPECT_TRUE(names.count(file)) << file;
        }
        // Catches a file of another provider in the output. The empty entry of cni is skipped
        // because it names no file.
        for (const auto& [p, f] : kProviderFile) {
          if (p != provider && !f.empty()) {
            EXPECT_FALSE(names.count(f)) << f;
          }
        }
        // The network layer's kubelet flags are in the configuration.
        EXPECT_EQ(cfg->GetString("tolvo.kubelet_flag.non_masquerade_cidr"),
                  "--non-masquerade-cidr=100.64.0.0/10");
        EXPECT_EQ(cfg->GetString("tolvo.kubelet_flag.network_plugin"), "--network-plugin=cni");
      }
    }
  }
}

TEST(Addons, OptionalAddOnContents) {
  TempDir dir;
  auto cfg = Load(dir, Network("cni-canal", "coredns") + "is_master: true\n");
  auto docs = Documents(RenderAddons(*cfg));

  const Value* ms = FindDoc(docs, "Deployment", "metrics-server-v0.3.6");
  ASSERT_TRUE(ms);
  auto cmd = Strings(FirstContainer(*ms), {"command"});
  // Guards cmd[0] and the range that starts at begin() + 1, both of which need at least one
  // element.
  ASSERT_FALSE(cmd.empty());
  EXPECT_EQ(cmd[0], "/metrics-server");
  // Compared as a set because the order of the flags does not matter. An unexpected extra flag
  // still fails the comparison.
  EXPECT_EQ(std::set<std::string>(cmd.begin() + 1, cmd.end()),
            (std::set<std::string>{"--v=1", "--metric-resolution=30s",
                                   "--kubelet-preferred-address-types=InternalIP",
                                   "--kubelet-insecure-tls"}));
  EXPECT_EQ(ContainerNames(*ms), (std::set<std::string>{"metrics-server", "metrics-server-nanny"}));
  EXPECT_TRUE(FindDoc(docs, "APIService", "v1beta1.metrics.k8s.io"));
  // Under EnsureExists the add-on manager creates the object when it is absent and leaves later
  // edits alone; under Reconcile it would put the manifest's content back.
  EXPECT_EQ(S(*FindDoc(docs, "ConfigMap", "metrics-server-config"),
              {"metadata", "labels", "addonmanager.kubernetes.io/mode"}),
            "EnsureExists");

  // The dashboard settings are JSON with the cluster name.
  const Value* settings = FindDoc(docs, "ConfigMap", "kubernetes-dashboard-settings");
  ASSERT_TRUE(settings);
  // The settings are JSON inside a YAML string, so a second parse is needed. It fails if the
  // template's quoting breaks either layer.
  auto global = lib::json::Parse(S(*settings, {"data", "_global"}));
  ASSERT_TRUE(global.has_value()) << S(*settings, {"data", "_global"});
  EXPECT_EQ(S(*global, {"clusterName"}), "test-cluster");
  EXPECT_EQ(global->Find("itemsPerPage")->AsInt(), 10);
  const Value* dash = FindDoc(docs, "Deployment", "kubernetes-dashboard");
  ASSERT_TRUE(dash);
  EXPECT_EQ(ContainerNames(*dash),
            (std::set<std::string>{"kubernetes-dashboard-proxy", "kubernetes-dashboard"}));
  EXPECT_EQ(S(*FindDoc(docs, "Service", "kubernetes-dashboard"), {"metadata", "namespace"}),
            "kubernetes-dashboard");

  // Resources come from the configuration without empty values.
  const Value* res =
      FirstContainer(*FindDoc(docs, "Deployment", "kube-dns-autoscaler")).Find("resources");
  // res points into docs, which lives until the end of the test.
  ASSERT_TRUE(res);
  EXPECT_EQ(S(*res, {"requests", "cpu"}), "1m");
  EXPECT_EQ(S(*res, {"limits", "memory"}), "32Mi");
  // Find tells an absent key from an empty one. S would give "" in both cases and miss a limit
  // rendered as an empty text.
  EXPECT_EQ(res->Find("limits")->Find("cpu"), nullptr);

  // The fixed add-ons.
  const Value* crd = FindDoc(docs, "CustomResourceDefinition", "tolvonodes.core.tolvo.io");
  ASSERT_TRUE(crd) << "label domain of this build differs";
  // Kubernetes wants a CRD named as plural, dot, group: tolvonodes and core.tolvo.io make up the
  // name looked up above, so the two must change together.
  EXPECT_EQ(S(*crd, {"spec", "group"}), "core.tolvo.io");
  EXPECT_EQ(S(*crd, {"spec", "names", "kind"}), "TolvoNode");
  EXPECT_EQ(S(*crd, {"spec", "scope"}), "Cluster");
  EXPECT_TRUE(FindDoc(docs, "PriorityClass", "tolvo-critical"));
  EXPECT_EQ(FindDoc(docs, "PriorityClass", "tolvo-critical")->Find("value")->AsInt(), 1000000);
  // A binding's name and the role it refers to are separate fields; here psp:default has to lead
  // to the role psp:privileged.
  EXPECT_EQ(S(*FindDoc(docs, "ClusterRoleBinding", "psp:default"), {"roleRef", "name"}),
            "psp:privileged");
  EXPECT_TRUE(FindDoc(docs, "RoleBinding", "psp:privileged"));
  EXPECT_TRUE(FindDoc(docs, "ClusterRoleBinding", "kube-apiserver-kubelet-api-admin"));
  EXPECT_TRUE(FindDoc(docs, "ClusterRole", "tolvo-system:node"));
  EXPECT_TRUE(FindDoc(docs, "DaemonSet", "node-local-dns"));
  EXPECT_TRUE(FindDoc(docs, "Deployment", "tiller-deploy"));
}

TEST(Addons, FilterAndConditionalAddOns) {
  TempDir dir;
  // The filter is present but empty, which must win over the default one. GenerateTemplatedFiles
  // then matches nothing against it and takes each file of templates/addons.
  auto cfg = Load(
      dir,
      Network("cni-canal", "coredns", "  addon_filter: ''\n") + "is_master: true\n" +
          "cluster_autoscaler:\n  enabled: true\n  cloud_provider: aws\n  aws_region: eu-west-1\n"
          "  nodes: ['1:10:group-a']\n  node_group_auto_discovery: "
          "['asg:tag=k8s.io/cluster-autoscaler/enabled']\n"
          "  extra_args: {scale-down-enabled: 'false', skip-nodes-with-local-storage: ''}\n");
  FileMap files = RenderAddons(*cfg);
  // The same five names that the matrix test expects to be absent under the default filter.
  for (const char* n : {"npd-ctrl.yaml", "registry-ctrl.yaml", "registry-svc.yaml",
                        "cluster-autoscaler-ctrl.yaml", "cluster-autoscaler-rbac.yaml"}) {
    EXPECT_TRUE(files.count(n)) << n;
  }
  auto docs = Documents(files);
  const Value* ca = FindDoc(docs, "Deployment", "cluster-autoscaler");
  ASSERT_TRUE(ca);
  auto cmd = Strings(FirstContainer(*ca), {"command"});
  // The fixed positions below reach up to index 11, so a shorter command has to stop the test
  // here.
  ASSERT_GE(cmd.size(), 12u);
  EXPECT_EQ(cmd[0], "/cluster-autoscaler");
  EXPECT_EQ(cmd[8], "--cloud-provider=aws");
  // The first 11 elements are the binary and flags that precede the configured lists. The four
  // that follow make 15 in total: an extra argument with a value becomes
  // --scale-down-enabled=false, and one with an empty value becomes the bare
  // --skip-nodes-with-local-storage.
  std::vector<std::string> tail(cmd.begin() + 11, cmd.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "--node-group-auto-discovery=asg:tag=k8s.io/cluster-autoscaler/enabled",
                      "--nodes=1:10:group-a", "--scale-down-enabled=false",
                      "--skip-nodes-with-local-storage"}));
  // operator[] yields an empty text for a name that was not rendered, so a missing file fails this
  // check as well.
  EXPECT_NE(files["cluster-autoscaler-ctrl.yaml"].find("AWS_REGION"), std::string::npos);
  EXPECT_TRUE(FindDoc(docs, "DaemonSet", "npd-v0.8.0"));
  EXPECT_TRUE(FindDoc(docs, "ReplicationController", "kube-registry-v0"));

  // Other cloud: no region; local DNS cache off: no file.
  TempDir dir2;
  // The filter is anchored at the start: it matches cluster-autoscaler-ctrl.yaml and
  // cluster-autoscaler-rbac.yaml. The local DNS switch is merged in afterwards, because the file
  // already has a cluster section.
  auto cfg2 = Load(dir2,
                   Network("cni-canal", "coredns", "  addon_filter: '^cluster-autoscaler'\n") +
                       "is_master: true\n" +
                       "cluster_autoscaler:\n  enabled: true\n  cloud_provider: gce\n",
                   "cluster:\n  network:\n    enablelocaldns: false\n");
  FileMap files2 = RenderAddons(*cfg2);
  // Called for its checks only; the parsed objects are not needed.
  Documents(files2);
  EXPECT_EQ(files2["cluster-autoscaler-ctrl.yaml"].find("AWS_REGION"), std::string::npos);
  EXPECT_FALSE(files2.count("nodelocaldns.yaml"));
  // Its name does not begin with cluster-autoscaler, so the filter leaves it out.
  EXPECT_FALSE(files2.count("dashboard.yaml"));
}

TEST(Addons, DnsUpstreamsAndStubDomains) {
  // Without upstream servers the root zones forward to the host's resolver configuration.
  {
    TempDir dir;
    auto cfg = Load(dir, Network("cni-canal", "coredns") + "is_master: true\n");
    FileMap files = RenderAddons(*cfg);
    auto docs = Documents(files);
    // A Corefile is not YAML but one string in the ConfigMap, so its content is checked by
    // searching for fragments.
    std::string corefile = S(*FindDoc(docs, "ConfigMap", "coredns"), {"data", "Corefile"});
    EXPECT_NE(corefile.find("forward . /etc/resolv.conf"), std::string::npos) << corefile;
    EXPECT_NE(corefile.find("kubernetes cluster.local in-addr.arpa ip6.arpa"), std::string::npos)
        << corefile;
    std::string local = S(*FindDoc(docs, "ConfigMap", "node-local-dns"), {"data", "Corefile"});
    EXPECT_NE(local.find("forward . /etc/resolv.conf"), std::string::npos) << local;
    EXPECT_NE(local.find("bind 169.254.20.10"), std::string::npos);
    EXPECT_NE(local.find("forward . 100.64.0.10"), std::string::npos);
    // The number of metrics lines stands for the number of server blocks: four without stub
    // domains, compared with five further down.
    EXPECT_EQ(Count(local, "prometheus :9253"), 4u);
  }
  // The four spaces continue the network section that Network leaves open, so this text has to
  // follow it directly, before is_master. broken.example has no servers on purpose: it must be
  // left out and must not produce a forward line without a target.
  const std::string dns_settings =
      "    upstreamnameservers: ['8.8.8.8', '1.1.1.1']\n"
      "    stubdomains:\n      - {dns: corp.example, servers: ['10.1.0.53', '10.1.0.54']}\n"
      "      - {dns: broken.example}\n";
  {
    TempDir dir;
    auto cfg = Load(dir, Network("cni-canal", "coredns") + dns_settings + "is_master: true\n");
    auto docs = Documents(RenderAddons(*cfg));
    std::string corefile = S(*FindDoc(docs, "ConfigMap", "coredns"), {"data", "Corefile"});
    // Both servers stand on one line in the configured order. They replace the host's resolver
    // file, which must not appear any more.
    EXPECT_NE(corefile.find("forward . 8.8.8.8 1.1.1.1"), std::string::npos) << corefile;
    EXPECT_EQ(corefile.find("/etc/resolv.conf"), std::string::npos) << corefile;
    EXPECT_NE(corefile.find("corp.example:53 {"), std::string::npos) << corefile;
    EXPECT_NE(corefile.find("forward . 10.1.0.53 10.1.0.54"), std::string::npos) << corefile;
    EXPECT_EQ(corefile.find("broken.example"), std::string::npos) << corefile;
    std::string local = S(*FindDoc(docs, "ConfigMap", "node-local-dns"), {"data", "Corefile"});
    // The opening brace is part of the search text, so nothing may follow the second server on
    // that line.
    EXPECT_NE(local.find("forward . 8.8.8.8 1.1.1.1 {"), std::string::npos) << local;
    EXPECT_NE(local.find("corp.example:53 {"), std::string::npos) << local;
    // One more than the four above: corp.example adds a block, and broken.example adds none.
    EXPECT_EQ(Count(local, "prometheus :9253"), 5u);
  }
  {
    TempDir dir;
    auto cfg = Load(dir, Network("cni-canal", "kubedns") + dns_settings + "is_master: true\n");
    auto docs = Documents(RenderAddons(*cfg));
    const Value* cm = FindDoc(docs, "ConfigMap", "kube-dns");
    ASSERT_TRUE(cm);
    // kube-dns takes its upstream servers and stub domains as JSON texts in the ConfigMap, not as
    // a Corefile. Parsing and encoding them again makes the comparison independent of the spacing
    // in the template.
    auto upstream = lib::json::Parse(S(*cm, {"data", "upstreamNameservers"}));
    ASSERT_TRUE(upstream.has_value()) << S(*cm, {"data", "upstreamNameservers"});
    EXPECT_EQ(lib::json::Encode(*upstream), R"(["8.8.8.8","1.1.1.1"])");
    auto stubs = lib::json::Parse(S(*cm, {"data", "stubDomains"}));
    ASSERT_TRUE(stubs.has_value()) << S(*cm, {"data", "stubDomains"});
    // The list of dns and servers pairs turns into an object with the domain as key.
    // broken.example is missing here too.
    EXPECT_EQ(lib::json::Encode(*stubs), R"({"corp.example":["10.1.0.53","10.1.0.54"]})");
    const Value* ctrl = FindDoc(docs, "Deployment", "kube-dns");
    auto args = Strings(FirstContainer(*ctrl), {"args"});
    // The final dot makes the domain fully qualified.
    EXPECT_EQ(args[0], "--domain=cluster.local.");
  }
  {
    // Without upstreams or stub domains the ConfigMap has no entries.
    TempDir dir;
    auto cfg = Load(dir, Network("cni-canal", "kubedns") + "is_master: true\n");
    auto docs = Documents(RenderAddons(*cfg));
    const Value* cm = FindDoc(docs, "ConfigMap", "kube-dns");
    ASSERT_TRUE(cm);
    // S also gives "" when the ConfigMap has no data section, so both forms of an empty ConfigMap
    // pass.
    EXPECT_EQ(S(*cm, {"data", "upstreamNameservers"}), "");
    EXPECT_EQ(S(*cm, {"data", "stubDomains"}), "");
  }
}

// "<missing>" sets a variable that is not there apart from one whose value is empty or comes from
// elsewhere, for which S gives "".
std::string EnvValue(const Value& container, const std::string& name) {
  const Value* env = container.Find("env");
  if (!env || !env->IsList()) return "<missing>";
  for (const auto& e : env->AsList()) {
    if (S(e, {"name"}) == name) return S(e, {"value"});
  }
  return "<missing>";
}

TEST(Addons, CalicoSwitches) {
  TempDir dir;
  auto cfg = Load(dir, Network("cni-calico", "coredns") + "is_master: true\n");
  auto docs = Documents(RenderAddons(*cfg));
  const Value* cm = FindDoc(docs, "ConfigMap", "calico-config");
  ASSERT_TRUE(cm);
  // The service name and the replica count go together: with no Typha replicas the agents must not
  // look for the service, so the name is none. The second node has two replicas and gets
  // calico-typha.
  EXPECT_EQ(S(*cm, {"data", "typha_service_name"}), "none");
  EXPECT_EQ(S(*cm, {"data", "veth_mtu"}), "1440");
  // Still a text with the installer's placeholders and not valid JSON, so it is searched and not
  // parsed.
  std::string cni_text = S(*cm, {"data", "cni_network_config"});
  EXPECT_NE(cni_text.find("\"calico-ipam\""), std::string::npos) << cni_text;
  const Value* node = FindDoc(docs, "DaemonSet", "calico-node");
  ASSERT_TRUE(node);
  // upgrade-ipam belongs to Calico's own address management. The second node turns that off, and
  // the container goes with it.
  EXPECT_EQ(ContainerNames(*node, "initContainers"),
            (std::set<std::string>{"upgrade-ipam", "install-cni", "flexvol-driver"}));
  EXPECT_EQ(EnvValue(FirstContainer(*node), "CALICO_IPV4POOL_CIDR"), "100.96.0.0/11");
  EXPECT_EQ(EnvValue(FirstContainer(*node), "IP"), "autodetect");
  EXPECT_EQ(EnvValue(FirstContainer(*node), "FELIX_PROMETHEUSMETRICSPORT"), "9091");
  EXPECT_TRUE(FindDoc(docs, "Deployment", "calico-kube-controllers"));
  const Value* typha = FindDoc(docs, "Deployment", "calico-typha");
  ASSERT_TRUE(typha);
  // Without Typha the Deployment is still rendered, with zero replicas: the switch is the count
  // and not the presence of the object.
  EXPECT_EQ(typha->Find("spec")->Find("replicas")->AsInt(), 0);
  EXPECT_EQ(EnvValue(FirstContainer(*typha), "TYPHA_PROMETHEUSMETRICSENABLED"), "false");
  // The parsed DaemonSet is written out again so that only its own text is counted and not the
  // other objects of the file.
  EXPECT_GE(Count(lib::yaml::Emit(*node), "s0:c170,c441"), 3u);
  EXPECT_EQ(S(*node, {"spec", "template", "spec", "priorityClassName"}), "system-node-critical");

  // The second node turns Calico's address management off and asks for two Typha replicas. The
  // settings are merged in, since Network has already written the cluster section.
  TempDir dir2;
  auto cfg2 =
      Load(dir2, Network("cni-calico", "coredns") + "is_master: true\n",
           "cluster:\n  network:\n    calico:\n      ipam: false\n      typha: {replicas: 2}\n");
  auto docs2 = Documents(RenderAddons(*cfg2));
  const Value* cm2 = FindDoc(docs2, "ConfigMap", "calico-config");
  EXPECT_EQ(S(*cm2, {"data", "typha_service_name"}), "calico-typha");
  std::string cni2 = S(*cm2, {"data", "cni_network_config"});
  EXPECT_NE(cni2.find("\"host-local\""), std::string::npos) << cni2;
  EXPECT_EQ(cni2.find("calico-ipam"), std::string::npos) << cni2;
  std::string installed = cni2;
  // The placeholder is 11 characters long and stands without quotes, so a bare number must take
  // its place before the text is JSON. replace throws if find does not locate it.
  installed.replace(installed.find("__CNI_MTU__"), 11, "1440");  // what the CNI installer puts in
  auto json2 = lib::json::Parse(installed);
  EXPECT_TRUE(json2.has_value()) << cni2;
  const Value* node2 = FindDoc(docs2, "DaemonSet", "calico-node");
  // Only upgrade-ipam is gone compared with the first node; the other two init containers do not
  // depend on address management.
  EXPECT_EQ(ContainerNames(*node2, "initContainers"),
            (std::set<std::string>{"install-cni", "flexvol-driver"}));
  // The variable must be present with an empty value: an absent one would give "<missing>".
  EXPECT_EQ(EnvValue(FirstContainer(*node2), "IP"), "");
  EXPECT_FALSE(FindDoc(docs2, "Deployment", "calico-kube-controllers"));
  EXPECT_EQ(FindDoc(docs2, "Deployment", "calico-typha")->Find("spec")->Find("replicas")->AsInt(),
            2);
}

// Every shell script of a container ("/bin/sh -c SCRIPT") passes `sh -n`.
void ExpectScriptsParse(const TempDir& dir, const Value& workload) {
  for (std::string_view list : {"initContainers", "containers"}) {
    // Followed without null checks, so the caller has to pass a workload with a pod template.
    const Value* spec = workload.Find("spec")->Find("template")->Find("spec");
    const Value* cs = spec->Find(list);
    if (!cs || !cs->IsList()) continue;
    for (const auto& c : cs->AsList()) {
      auto cmd = Strings(c, {"command"});
      // Only the exact three-element form is checked; a container that starts a binary directly is
      // passed over.
      if (cmd.size() == 3 && cmd[0] == "/bin/sh" && cmd[1] == "-c") {
        // The script is taken from the parsed YAML, so it is the text the shell would receive,
        // after templating and after YAML has removed the indentation.
        nodefiles_test::ExpectShellSyntax(dir, "sh", cmd[2], S(c, {"name"}));
      }
    }
  }
}

TEST(Addons, CanalAndFlannelSidecars) {
  {
    TempDir dir;
    auto cfg = Load(dir, Network("cni-canal", "coredns") + "is_master: true\n");
    auto docs = Documents(RenderAddons(*cfg));
    const Value* ds = FindDoc(docs, "DaemonSet", "canal");
    ASSERT_TRUE(ds);
    // Canal runs Calico's agent and flannel side by side. The blackhole route containers are there
    // by default: one init container adds the route and one container watches it.
    EXPECT_EQ(ContainerNames(*ds),
              (std::set<std::string>{"calico-node", "kube-flannel", "monitor-blackhole-route"}));
    EXPECT_EQ(ContainerNames(*ds, "initContainers"),
              (std::set<std::string>{"install-cni", "flexvol-driver", "add-blackhole-route"}));
    ExpectScriptsParse(dir, *ds);
    // Flannel reads its network from this JSON. It has to be the pod range that the Calico test
    // also finds, or the two halves of Canal would disagree about pod addresses.
    auto net =
        lib::json::Parse(S(*FindDoc(docs, "ConfigMap", "canal-config"), {"data", "net-conf.json"}));
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(S(*net, {"Network"}), "100.96.0.0/11");
    auto cni = lib::json::Parse(
        S(*FindDoc(docs, "ConfigMap", "canal-config"), {"data", "cni_network_config"}));
    EXPECT_FALSE(cni.has_value());  // holds the installer's placeholders (an unquoted __CNI_MTU__)
  }
  {
    // GCE: the network condition updater; no blackhole containers.
    TempDir dir;
    auto cfg = Load(
        dir,
        Network("cni-canal", "coredns") + "is_master: true\ntolvo_cloud_provider:\n  type: gce\n",
        "cluster:\n  network:\n    canal:\n      blackhole_leaked_packet: false\n");
    FileMap files = RenderAddons(*cfg);
    auto docs = Documents(files);
    const Value* ds = FindDoc(docs, "DaemonSet", "canal");
    // Compared with the first node, the updater comes in through the cloud provider's type, and
    // monitor-blackhole-route leaves through the merged switch.
    EXPECT_EQ(ContainerNames(*ds),
              (std::set<std::string>{"calico-node", "kube-flannel", "update-network-condition"}));
    EXPECT_EQ(ContainerNames(*ds, "initContainers"),
              (std::set<std::string>{"install-cni", "flexvol-driver"}));
    EXPECT_NE(files["cni-canal.yaml"].find("CanalIsUp"), std::string::npos);
    ExpectScriptsParse(dir, *ds);
    // The mounted path has to come from the configuration: a fixed path in the template would not
    // contain the test's directory.
    EXPECT_NE(files["cni-canal.yaml"].find("path: " + dir.Path("safe_config_dir")),
              std::string::npos);
  }
  {
    // The kubelet's cloud-provider flag alone switches the updater on for flannel.
    TempDir dir;
    // This node sets no tolvo_cloud_provider, so the flag is the only hint of the cloud. It is
    // merged because the file already has a tolvo section.
    auto cfg = Load(dir, Network("cni-flannel", "coredns") + "is_master: true\n",
                    "tolvo:\n  kubelet_flag:\n    cloud_provider: '--cloud-provider=gce'\n");
    FileMap files = RenderAddons(*cfg);
    auto docs = Documents(files);
    const Value* ds = FindDoc(docs, "DaemonSet", "kube-flannel-ds-amd64");
    ASSERT_TRUE(ds);
    EXPECT_EQ(ContainerNames(*ds), (std::set<std::string>{"kube-flannel", "disable-tx-checksum",
                                                          "update-network-condition"}));
    EXPECT_NE(files["cni-flannel.yaml"].find("FlannelIsUp"), std::string::npos);
    ExpectScriptsParse(dir, *ds);
    EXPECT_EQ(S(FirstContainer(*ds), {"image"}), "quay.io/coreos/flannel:v0.12.0-amd64");
    auto args = Strings(FirstContainer(*ds), {"args"});
    EXPECT_EQ(args, (std::vector<std::string>{"--ip-masq", "--kube-subnet-mgr"}));
    // With --kube-subnet-mgr flannel takes a node's pod range from its Node object, so the
    // controller manager has to allocate those ranges. Weave, below, divides IPALLOC_RANGE itself,
    // and the flag stays empty there.
    EXPECT_EQ(cfg->GetString("tolvo.kube_controller_manager_flag.allocate_node_cidrs"),
              "--allocate-node-cidrs=true");
  }
  {
    TempDir dir;
    auto cfg = Load(dir, Network("cni-weave", "coredns") + "is_master: true\n");
    auto docs = Documents(RenderAddons(*cfg));
    const Value* ds = FindDoc(docs, "DaemonSet", "weave-net");
    ASSERT_TRUE(ds);
    EXPECT_EQ(EnvValue(FirstContainer(*ds), "IPALLOC_RANGE"), "100.96.0.0/11");
    // Turns off the version check that Weave Net otherwise makes over the network.
    EXPECT_EQ(EnvValue(FirstContainer(*ds), "CHECKPOINT_DISABLE"), "1");
    EXPECT_EQ(S(FirstContainer(*ds), {"image"}), "weaveworks/weave-kube:2.6.4");
    EXPECT_EQ(cfg->GetString("tolvo.kube_controller_manager_flag.allocate_node_cidrs"), "");
  }
}

TEST(Addons, ExtensionsReplaceAndAddProviders) {
  TempDir dir;
  // Four extensions: defaults and an add-on for a provider that is not built in, an empty override
  // of coredns.yaml and a replacement for dashboard.yaml. The contents are escaped twice: \\n in
  // C++ is \n in the YAML string, which becomes a line end in the file. One path starts with a
  // slash and the others do not; both forms must reach the overlay.
  std::string ext =
      "extensions:\n"
      "  templates_network_my_overlay_default_yaml:\n"
      "    path: templates/network/my-overlay/default.yaml\n"
      "    content: \"tolvo:\\n  kubelet_flag:\\n    network_plugin: "
      "'--network-plugin=kubenet'\\n\"\n"
      "  templates_network_my_overlay_addons_my_overlay_yaml:\n"
      "    path: /templates/network/my-overlay/addons/my-overlay.yaml\n"
      "    content: \"apiVersion: v1\\nkind: ConfigMap\\nmetadata:\\n  name: my-overlay\\n  "
      "namespace: kube-system\\n"
      "  labels:\\n    addonmanager.kubernetes.io/mode: Reconcile\\ndata:\\n  cidr: {{ "
      ".config.cluster.network.podcidr }}\\n\"\n"
      "  templates_dns_coredns_addons_coredns_yaml:\n"
      "    path: templates/dns/coredns/addons/coredns.yaml\n"
      "    content: ''\n"
      "  templates_addons_dashboard_yaml:\n"
      "    path: templates/addons/dashboard.yaml\n"
      "    content: \"apiVersion: v1\\nkind: Namespace\\nmetadata:\\n  name: my-dashboard\\n"
      "  labels:\\n    addonmanager.kubernetes.io/mode: EnsureExists\\n\"\n";
  auto cfg = Load(dir, Network("my-overlay", "coredns") + "is_master: true\n" + ext);
  FileMap files = RenderAddons(*cfg);
  auto docs = Documents(files);
  // The matrix test finds cni under this key, so the value shows that the default.yaml of the new
  // provider took effect.
  EXPECT_EQ(cfg->GetString("tolvo.kubelet_flag.network_plugin"), "--network-plugin=kubenet");
  const Value* mine = FindDoc(docs, "ConfigMap", "my-overlay");
  ASSERT_TRUE(mine);
  // The extension holds a template action for this value, so it is rendered over the same data as
  // the built-in files and gets the default pod range.
  EXPECT_EQ(S(*mine, {"data", "cidr"}), "100.96.0.0/11");
  EXPECT_FALSE(files.count("coredns.yaml"));  // an empty override renders to nothing
  EXPECT_FALSE(FindDoc(docs, "DaemonSet", "canal"));
  // An extension replaces the file as a whole: its Namespace appears, and the built-in Deployment
  // of the same file is gone.
  EXPECT_TRUE(FindDoc(docs, "Namespace", "my-dashboard"));
  EXPECT_FALSE(FindDoc(docs, "Deployment", "kubernetes-dashboard"));
}

TEST(Addons, RenderTimeOfTheWholeSet) {
  TempDir dir;
  // The empty filter lets the optional add-ons in too, which makes the measured set larger. The
  // configuration is loaded before the clock starts.
  auto cfg =
      Load(dir, Network("cni-calico", "coredns", "  addon_filter: ''\n") + "is_master: true\n");
  // The processor time of this thread: what other processes do meanwhile does not count. A few
  // tens of milliseconds in an optimised build, some hundreds under a sanitizer; seconds would
  // mean a template gone quadratic.
  const auto start = testtiming::ThreadCpu();
  FileMap files = RenderAddons(*cfg);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(testtiming::ThreadCpu() - start)
          .count();
  // Without this an empty map would pass the time limit at once and prove nothing.
  EXPECT_FALSE(files.empty());
  // The limit is 5000 ms times the build's slowdown factor, so a factor of 1 allows five seconds.
  EXPECT_LT(ms, testtiming::kSlowdown * 5000) << "rendering the add-on set took " << ms << " ms";
  RecordProperty("render_ms", static_cast<int>(ms));
}

}  // namespace
}  // namespace tolvo::kubelet::render
