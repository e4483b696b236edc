// The built-in defaults: kinds of every key and the values their expressions expand to.
#include <gtest/gtest.h>

#include "core/pkg/config/config.h"
#include "core/pkg/config/test/testing.h"

namespace tolvo::config {
namespace {

using lib::value::Kind;
using testing::TempDir;

// Writes the override text as daemon.yaml in the given directory and loads it over the built-in
// defaults. An empty text becomes "{}", an empty mapping, so that the case without overrides still
// loads a file that exists and parses. A failed load is reported but doesn't stop here: the config
// is returned all the same, and the caller's own checks then run on it. The caller owns the
// result.
std::unique_ptr<Config> LoadWith(const TempDir& dir, const std::string& file) {
  dir.Write("daemon.yaml", file.empty() ? "{}\n" : file);
  auto c = testing::NewConfig(dir);
  Error err = c->LoadConfig(true, false, "daemon", nullptr, {});
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// Merges the default template straight into a fresh Config, with no daemon file and no LoadConfig,
// so the kinds seen are those written in the template. The check runs both ways: a key of the
// template missing from the table must be a text or a list, and a key of the table must exist in
// the template. Adding a number or boolean default therefore needs a row here.
TEST(Defaults, KindOfEveryKey) {
  // Every leaf that is not a text or a list, with its kind. Versions, orders and expressions
  // are texts; a null default could never be overridden.
  const std::map<std::string, Kind> non_text = {
      {"tolvo.docker.config.ip-masq", Kind::kBool},
      {"tolvo.docker.config.iptables", Kind::kBool},
      {"tolvo.docker.config.selinux-enabled", Kind::kBool},
      {"tolvo.setup.packages.skip_install", Kind::kBool},
      {"log.verbose", Kind::kBool},
      {"http_server.enable", Kind::kBool},
      {"http_server.read_only_port", Kind::kInt},
      {"tolvo_cloud_provider.gce.multizone", Kind::kBool},
      {"tolvo_cloud_provider.vsphere.insecure", Kind::kBool},
      {"secret_provider.vcd.insecure", Kind::kBool},
      {"secret_provider.vsphere.insecure", Kind::kBool},
      {"secret_provider.tolvoagent.port", Kind::kInt},
      {"etcd_storage.aws.iops", Kind::kInt},
      {"etcd_storage.aws.encrypted", Kind::kBool},
      {"etcd_storage.aws.size_gb", Kind::kInt},
      {"etcd_storage.azure.lun", Kind::kInt},
      {"cluster.network.enablelocaldns", Kind::kBool},
      {"cluster.network.apiserversecureport", Kind::kInt},
      {"is_master", Kind::kBool},
      {"node_ordinal", Kind::kInt},
      {"master_number", Kind::kInt},
      {"cluster_autoscaler.enabled", Kind::kBool},
  };
  Config c;
  ASSERT_FALSE(c.MergeYaml(templates::MustAsset("templates/default.yaml")));
  size_t leaves = 0;
  for (const auto& key : c.AllKeys()) {
    ++leaves;
    Value v = c.Get(key);
    auto it = non_text.find(key);
    if (it != non_text.end()) {
      EXPECT_EQ(v.kind(), it->second) << key;
    } else {
      // A null default ends up here as well and fails, being neither a text nor a list.
      EXPECT_TRUE(v.IsString() || v.IsList()) << key << " is " << v.TypeName();
    }
    // Narrower than the check above, which would let a list pass. These values must be quoted in
    // the template, because YAML reads a bare 1.10 as a number and the trailing zero is lost.
    if (key.starts_with("tolvo.version.") || key.ends_with(".order") ||
        key.starts_with("tolvo.docker_image.")) {
      EXPECT_TRUE(v.IsString()) << key;
    }
  }
  // The loop above visits keys of the template, so a row whose key was renamed or removed there
  // would go unnoticed without this.
  for (const auto& [key, kind] : non_text) EXPECT_TRUE(c.IsSet(key)) << key;
  // A floor rather than an exact count: defaults can be added freely, but a listing that comes
  // back nearly empty can't pass just because the loop had little to look at.
  EXPECT_GT(leaves, 300u);
  // Compared as Value and not through GetString, so the kind counts too: the text "1.10" is
  // wanted, not a number that prints alike. The same goes for "020", "3" and the two "true" texts
  // below.
  EXPECT_EQ(c.Get("tolvo.version.nvidia_device_plugin"), Value("1.10"));
  EXPECT_EQ(
      c.Get("tolvo.kube_api_server_flag.enable_admission_plugins.values.namespacelifecycle.order"),
      Value("020"));
  EXPECT_EQ(c.Get("tolvo.docker.config.log-opts.max-file"), Value("3"));
  EXPECT_EQ(c.Get("register_kubelet"), Value("true"));
  EXPECT_EQ(c.Get("tolvo.features.master_autodiscovery"), Value("true"));
  EXPECT_FALSE(c.IsSet("tolvo.resources.haproxy.limits.cpu"));
  EXPECT_EQ(c.GetString("tolvo.resources.kubelet.requests.cpu"), "");
}

// Loads a small override file for each case and compares the expanded text of chosen keys. Keys
// not listed in a case are not looked at.
TEST(Defaults, Expansion) {
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> want;
  };
  // The registry cases differ in reach. The default override applies to images of any registry
  // listed there: haproxy:1.9-alpine gains the prefix reg.example:5000/, and
  // gcr.io/kubernetes-helm/tiller keeps its path but changes host. The Kubernetes override moves
  // k8s.gcr.io images and leaves tiller and haproxy as they were. The pause image flag is empty
  // until one of the two is set. In the last case a plain text in the file takes the place of the
  // default's expression.
  const Case cases[] = {
      {"no overrides",
       "",
       {{"tolvo.docker_image.haproxy", "haproxy:1.9-alpine"},
        {"tolvo.docker_image.kube_proxy", "k8s.gcr.io/kube-proxy-amd64:v1.17.7"},
        {"tolvo.docker_image.helm_tiller", "gcr.io/kubernetes-helm/tiller:v2.14.3"},
        {"tolvo.docker_image.pause", "k8s.gcr.io/pause-amd64:3.1"},
        {"tolvo.kubelet_flag.pod_infra_container_image", ""},
        {"tolvo.kube_api_server_flag.secure_port", "--secure-port=443"},
        {"tolvo.kube_controller_manager_flag.cluster_cidr", "--cluster-cidr=100.96.0.0/11"},
        {"tolvo.cert_updater_flag.kube_endpoint", "-kube-endpoint=https://127.0.0.1:443"},
        {"secret_provider.tolvoagent.local_storage_path", "/mnt/master-pd/secret-store"}}},
      {"default override",
       "tolvo:\n  docker_registry:\n    override:\n      default: reg.example:5000\n",
       {{"tolvo.docker_image.haproxy", "reg.example:5000/haproxy:1.9-alpine"},
        {"tolvo.docker_image.kube_proxy", "reg.example:5000/kube-proxy-amd64:v1.17.7"},
        {"tolvo.docker_image.helm_tiller", "reg.example:5000/kubernetes-helm/tiller:v2.14.3"},
        {"tolvo.docker_image.scripting", "reg.example:5000/tolvo/scripting:3.11-1"},
        {"tolvo.kubelet_flag.pod_infra_container_image",
         "--pod-infra-container-image=reg.example:5000/pause-amd64:3.1"}}},
      {"kubernetes registry override",
       "tolvo:\n  docker_registry:\n    override:\n      kubernetes_registry: k8s.example\n",
       {{"tolvo.docker_image.kube_proxy", "k8s.example/kube-proxy-amd64:v1.17.7"},
        {"tolvo.docker_image.helm_tiller", "gcr.io/kubernetes-helm/tiller:v2.14.3"},
        {"tolvo.docker_image.haproxy", "haproxy:1.9-alpine"},
        {"tolvo.kubelet_flag.pod_infra_container_image",
         "--pod-infra-container-image=k8s.example/pause-amd64:3.1"}}},
      {"k8s version",
       "tolvo:\n  version:\n    k8s: 1.18.0\n",
       {{"tolvo.docker_image.hyperkube", "k8s.gcr.io/hyperkube-amd64:v1.18.0"},
        {"tolvo.docker_image.kube_proxy", "k8s.gcr.io/kube-proxy-amd64:v1.18.0"},
        {"tolvo.docker_image.kube_controller_manager",
         "k8s.gcr.io/kube-controller-manager-amd64:v1.18.0"},
        {"tolvo.docker_image.kube_apiserver", "k8s.gcr.io/kube-apiserver-amd64:v1.18.0"},
        {"tolvo.docker_image.kube_scheduler", "k8s.gcr.io/kube-scheduler-amd64:v1.18.0"},
        {"tolvo.docker_image.etcd", "k8s.gcr.io/etcd:3.4.3"}}},
      {"etcd path",
       "etcd_storage:\n  path: /data\n",
       {{"secret_provider.tolvoagent.local_storage_path", "/data/secret-store"}}},
      {"value replaces expression",
       "tolvo:\n  docker_image:\n    haproxy: my/haproxy:1\n",
       {{"tolvo.docker_image.haproxy", "my/haproxy:1"}}},
  };
  for (const auto& c : cases) {
    // A new directory and config for each case, so that no override reaches the next one.
    TempDir dir;
    auto config = LoadWith(dir, c.file);
    for (const auto& [key, want] : c.want)
      EXPECT_EQ(config->GetString(key), want) << c.name << ": " << key;
  }
}

// Follows flags from the daemon file through the merged config to the rendered arguments. The file
// names two plugins and the rest still come from the defaults, as maps are merged key by key.
TEST(Defaults, FlagMaps) {
  TempDir dir;
  auto config =
      LoadWith(dir,
               "tolvo:\n  kube_api_server_flag:\n    enable_admission_plugins:\n      values:\n"
               "        priority: {value: ''}\n        extra: {value: Extra, order: '100'}\n");
  auto maps = config->GetFlagMaps();
  std::vector<std::string> names;
  for (const auto& [name, m] : maps) names.push_back(name);
  // A map is named after its section without the "_flag" ending: tolvo.kubelet_flag gives
  // "kubelet". The whole list is compared, so a new section in the template has to be added here.
  EXPECT_EQ(names, (std::vector<std::string>{"cert_updater", "etcd", "kube_api_server",
                                             "kube_controller_manager", "kube_proxy",
                                             "kube_scheduler", "kubelet", "metrics_server"}));
  // Priority is gone because the file empties its value. Extra, with order '100', lands after
  // ValidatingAdmissionWebhook and before ResourceQuota.
  EXPECT_EQ(
      GenerateFlag(maps["kube_api_server"]["enable_admission_plugins"]),
      "--enable-admission-plugins=NamespaceLifecycle,LimitRanger,ServiceAccount,"
      "PersistentVolumeClaimResize,"
      "DefaultStorageClass,DefaultTolerationSeconds,StorageObjectInUseProtection,PodSecurityPolicy,"
      "NodeRestriction,MutatingAdmissionWebhook,ValidatingAdmissionWebhook,Extra,ResourceQuota");
  auto kubelet = GenerateFlags(maps["kubelet"], {});
  // Counted rather than searched for, so a gate rendered twice fails like a missing one.
  EXPECT_EQ(
      std::count(kubelet.begin(), kubelet.end(), std::string("--feature-gates=CSIMigration=false")),
      1);
  // With no registry override the pause image flag expands to an empty text, and such a flag must
  // add no argument, not even an empty one.
  for (const auto& arg : kubelet) EXPECT_EQ(arg.find("pod-infra"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::config
