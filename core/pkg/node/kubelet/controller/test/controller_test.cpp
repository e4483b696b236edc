// The bring-up: its order of steps as the fake runner saw it, its failure policy, the CA
// bundle, and the service operations.
#include "core/pkg/node/kubelet/controller/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/gencert/test/support.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/node/kubelet/controller/internal.h"
#include "core/pkg/node/secrets/secrets.h"
#include "lib/clock/fake.h"
#include "core/pkg/node/kubelet/controller/test/node_fixture.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "lib/fs/fs.h"
#include "lib/strconv/strconv.h"

namespace tolvo::kubelet {
namespace {

using test::Node;
namespace fs = std::filesystem;

std::vector<std::string> WorkerTranscript(const Node& n) {
  const std::string k = "'" + n.KubeletDir() + "'";
  return {
      "stop tolvo-kubelet",                                              // 1
      "kernel modules",                                                  // 3
      "findmnt " + k + " &>/dev/null && echo -n true || echo -n false",  // 6
      "mount --bind " + k + " " + k,
      "mount --bind -o remount,exec,suid,dev " + k,
      "mount --make-shared " + k,
      "mount -o remount,rw /sys/fs/cgroup || true",  // 16
      "mount --make-rshared /sys/fs/cgroup || true",
      "stop iscsid",  // 17
      "start iscsid",
      "docker login registry.example",                                   // 19
      "docker run " + n.cfg->GetString("tolvo.docker_image.hyperkube"),  // 20
      "touch /run/xtables.lock",                                         // 21
      "swapoff -a",                                                      // 22
      "stop tolvo-kubelet",                                              // 25
      "start tolvo-kubelet",
  };
}

const std::string kLogin =
    "tolvo:\n  docker_registry:\n    auth:\n"
    "    - {registry: registry.example, username: u, password: p}\n";

TEST(KubeletBringUp, WorkerTranscript) {
  Node n(test::kWorker + "ntp_servers: [ntp.example]\n" + kLogin);
  n.fake->OnScript("findmnt", {.Stdout = "false"});
  Error err = n.Ctl().RestartKubelet();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n.Transcript(), WorkerTranscript(n));
  EXPECT_EQ(n.time_sync_calls, (std::vector<std::vector<std::string>>{{"ntp.example"}}));  // 14

  // What the steps left: the bundle, rendered files, the resolver link, the environment file;
  // and no serving certificates on a worker.
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/ca.crt"),
            std::string(lib::strconv::TrimSpace(*lib::fs::ReadFile(n.Safe() + "/current/ca.crt"))));
  EXPECT_TRUE(fs::exists(n.Cluster() + "/manifests/kube-proxy.manifest"));
  EXPECT_TRUE(fs::exists(n.Lib() + "/kubelet/kubeconfig"));
  EXPECT_EQ(fs::read_symlink(n.KubeletDir() + "/resolv.conf"), n.seams.paths.etc_resolv_conf);
  EXPECT_TRUE(fs::is_directory(n.seams.paths.cni_bin_dir));
  EXPECT_TRUE(fs::is_directory(n.dir.Path("tolvo_dir/bin")));
  EXPECT_NE(
      n.dir.Read("cluster_config_dir/tolvo-kubelet").find("KUBELET_OPTS=\"'--address=0.0.0.0'"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(n.Safe() + "/instance/kube-apiserver.crt"));
  EXPECT_FALSE(fs::exists(n.Safe() + "/instance/etcdserver.crt"));
  EXPECT_EQ(lib::fs::ModeOf(n.Safe() + "/instance"), 0700u);
}

TEST(KubeletBringUp, MasterIssuesServingCertificates) {
  Node n(test::kMaster);
  n.fake->OnScript("findmnt", {.Stdout = "true"});  // already a mount point: no second bind
  Error err = n.Ctl().RestartKubelet();
  ASSERT_FALSE(err) << err.Text();
  auto t = n.Transcript();
  EXPECT_EQ(std::count(t.begin(), t.end(),
                       "mount --bind '" + n.KubeletDir() + "' '" + n.KubeletDir() + "'"),
            0);
  EXPECT_EQ(t.back(), "start tolvo-kubelet");
  for (const char* f : {"kube-apiserver.crt", "etcdpeer.crt", "etcdserver.crt"}) {
    EXPECT_TRUE(fs::exists(n.Safe() + "/instance/" + f)) << f;
  }
  EXPECT_TRUE(fs::exists(n.Cluster() + "/manifests/etcd.manifest"));
  EXPECT_TRUE(fs::exists(n.Lib() + "/addon-manager/kubeconfig"));
}

// The name of every static pod in the manifests directory, by manifest.
std::map<std::string, std::string> PodNames(const Node& n) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(n.Cluster() + "/manifests")) {
    const std::string text =
        n.dir.Read("cluster_config_dir/manifests/" + e.path().filename().string());
    const std::string key = "\n  name: ";
    const auto at = text.find(key);
    if (at == std::string::npos) continue;
    out[e.path().filename().string()] =
        text.substr(at + key.size(), text.find('\n', at + key.size()) - at - key.size());
  }
  // The node name reporter is made anew at every bring-up on purpose (its name digests the
  // time): it reports the node's name once per bring-up.
  out.erase("node-name-reporter.manifest");
  return out;
}

// Bring-ups in a row over one node: a pod whose file changes is renamed in the bring-up that
// writes the change, and an unchanged bring-up renames nothing (not even the first re-render
// after the node's first bring-up).
TEST(KubeletBringUp, PodsRenamedInTheBringUpThatChangesTheirFiles) {
  struct Step {
    const char* name;
    std::function<void(Node&)> change;
    std::string file;               // the node file the change reaches ("" when none)
    std::set<std::string> renamed;  // the manifests whose pod gets a new name
  };
  struct Case {
    const char* node;
    std::string config;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"worker",
       test::kWorker,
       {
           {"first bring-up", nullptr, "", {}},
           {"unchanged", nullptr, "", {}},
           {"a changed master list",
            [](Node& n) {
              ASSERT_FALSE(n.cfg->MergeYaml("master_addresses: {a: [10.0.0.10, 10.0.0.11]}\n"));
            },
            "var_lib_dir/tolvo/api-proxy/haproxy.cfg",
            {"k8s-api-haproxy.manifest"}},
           {"unchanged after the change", nullptr, "", {}},
       }},
      {"master",
       test::kMaster,
       {
           {"first bring-up", nullptr, "", {}},
           {"unchanged", nullptr, "", {}},
           {"a changed audit policy",
            [](Node& n) {
              ASSERT_FALSE(n.cfg->TemplatesFs()->WriteFile(
                  "/templates/cluster_config_dir/audit-policy.yaml",
                  "apiVersion: audit.k8s.io/v1\nkind: Policy\nrules:\n  - level: Metadata\n",
                  0600));
            },
            "cluster_config_dir/audit-policy.yaml",
            {"master.manifest"}},
           {"unchanged after the change", nullptr, "", {}},
       }},
  };
  for (const auto& c : cases) {
    Node n(c.config);
    n.fake->OnScript("findmnt", {.Stdout = "true"});
    std::map<std::string, std::string> before;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::string(c.node) + ": " + step.name);
      std::string file_before;
      if (!step.file.empty()) file_before = n.dir.Read(step.file);
      if (step.change) step.change(n);
      Error err = n.Ctl().RestartKubelet();
      ASSERT_FALSE(err) << err.Text();
      if (!step.file.empty()) {
        ASSERT_NE(n.dir.Read(step.file), file_before);
      }
      const auto names = PodNames(n);
      ASSERT_FALSE(names.empty());
      if (before.empty()) {  // the first bring-up
        before = names;
        continue;
      }
      ASSERT_EQ(names.size(), before.size());
      for (const auto& [manifest, name] : names) {
        EXPECT_EQ(name != before.at(manifest), step.renamed.count(manifest) == 1)
            << manifest << ": " << before.at(manifest) << " -> " << name;
      }
      before = names;
    }
  }
}

// The API proxy pod's name digests the layout of the installed secret files, so a pod made
// over another layout is made anew.
TEST(KubeletBringUp, APIProxyPodNameDigestsTheInstalledLayout) {
  Node n(test::kWorker);
  lib::value::Value data = TemplateData(*n.cfg, {}, false, "");
  auto render = [&](lib::value::Value d) {
    render::FileMap out;
    Error e = render::GenerateTemplatedFiles(*n.cfg, "templates/manifests", "", d, out);
    EXPECT_FALSE(e) << e.Text();
    const std::string text = out["k8s-api-haproxy.manifest"];
    const auto at = text.find("\n  name: ");
    return text.substr(at, text.find('\n', at + 1) - at);
  };
  const std::string name = render(data);
  ASSERT_NE(name.find("k8s-api-haproxy-"), std::string::npos) << name;
  lib::value::Value older = data;
  older.Set("installed_layout", lib::value::Value(std::string()));
  EXPECT_NE(render(older), name);
  EXPECT_EQ(render(data), name);
}

// The secret pass of a worker, with the real bring-up as its restart: a set whose kubelet leaf
// is rotated, or whose CA is new, makes the API proxy pod anew in the pass that installs it
// (its name digests the pair and CA it reads), and a pass that installs nothing renames
// nothing.
TEST(KubeletBringUp, ASecretSwitchMakesTheAPIProxyPodAnewInTheSamePass) {
  Node n(test::kWorker, /*install_secrets=*/false);
  n.fake->OnScript("findmnt", {.Stdout = "true"});
  fs::create_directories(n.dir.Path("store"));
  auto store = std::make_shared<objectstore::FSLocalStore>(n.dir.Path("store"));
  lib::clock::FakeClock clock(std::chrono::system_clock::from_time_t(1800000000));
  lib::clock::FakeSleeper sleeper(&clock);
  conditions::Conditions conds(&clock);
  gencert::FactorySeams keys = gencert::pkitest::PooledKeySeams();
  keys.clock = &clock;
  // A node package as the masters make it: the CA and the etcd client, kubelet and kube-proxy
  // pairs.
  const auto set_of = [](gencert::CertFactory& f) {
    std::map<std::string, std::string> out = {{"./ca.crt", f.GetCA()->cert}};
    for (auto pair : {f.CreateEtcdClient(), f.CreateKubelet(), f.CreateKubeProxy()}) {
      EXPECT_TRUE(pair) << pair.error().Text();
      if (!pair) continue;
      out["./" + (*pair)->name + ".crt"] = (*pair)->cert;
      out["./" + (*pair)->name + ".key"] = (*pair)->priv;
    }
    return out;
  };
  auto first_ca = gencert::NewCertFactory("ca", "demo", keys);
  ASSERT_TRUE(first_ca) << first_ca.error().Text();
  const auto first = set_of(*first_ca);
  clock.Advance(std::chrono::seconds(1));
  auto rotated = first;  // only the kubelet's pair is issued anew
  {
    auto k = first_ca->CreateKubelet();
    ASSERT_TRUE(k) << k.error().Text();
    rotated["./kubelet.crt"] = (*k)->cert;
    rotated["./kubelet.key"] = (*k)->priv;
  }
  auto second_ca = gencert::NewCertFactory("ca", "demo", keys);
  ASSERT_TRUE(second_ca) << second_ca.error().Text();
  const auto new_ca = set_of(*second_ca);

  int restarts = 0;
  secrets::ControllerSeams seams;
  seams.config = n.cfg;
  seams.pass.clock = &clock;
  seams.pass.sleeper = &sleeper;
  seams.pass.conditions = &conds;
  seams.open_store = [&](const config::Config&) -> Result<objectstore::ObjectStorePtr> {
    return objectstore::ObjectStorePtr(store);
  };
  seams.components.stop_kubelet = [&] { return n.Ctl().StopKubelet(); };
  seams.components.restart_kubelet = [&] {
    ++restarts;
    return n.Ctl().RestartKubelet();
  };
  const secrets::Controller pass(exe::Context(), seams);

  const struct {
    const char* name;
    const std::map<std::string, std::string>* set;
    std::set<std::string> renamed;
  } steps[] = {
      {"first set", &first, {}},
      {"unchanged", &first, {}},
      {"the kubelet leaf rotated", &rotated, {"k8s-api-haproxy.manifest"}},
      {"unchanged after the rotation", &rotated, {}},
      // The kube-proxy's kubeconfig carries the CA too.
      {"a new cluster CA", &new_ca, {"k8s-api-haproxy.manifest", "kube-proxy.manifest"}},
  };
  std::map<std::string, std::string> before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_FALSE(store->PutObject("data/node/node.tgz", *gencert::MakeTgzArchive(*step.set, 0600),
                                  clock.Now()));
    const int restarts_before = restarts;
    Error err = pass.UpdateAndRestartAllOnChange("node-a", "sha", "unused", clock.Now());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ("True", conds.Table().at(conditions::kAgentReady).Status)
        << conds.Table().at(conditions::kAgentReady).Message;
    EXPECT_EQ(*lib::fs::ReadFile(n.Safe() + "/current/kubelet.crt"), step.set->at("./kubelet.crt"));
    const auto names = PodNames(n);
    if (before.empty()) {
      EXPECT_EQ(1, restarts - restarts_before);
      before = names;
      continue;
    }
    EXPECT_EQ(step.renamed.empty() ? 0 : 1, restarts - restarts_before);
    ASSERT_EQ(names.size(), before.size());
    for (const auto& [manifest, name] : names) {
      EXPECT_EQ(name != before.at(manifest), step.renamed.count(manifest) == 1)
          << manifest << ": " << before.at(manifest) << " -> " << name;
    }
    before = names;
  }
}

// A directory with a file in it where the bring-up must write a file: the write fails.
void Obstruct(const std::string& path) {
  fs::create_directories(path + "/obstruction");
  std::ofstream(path + "/obstruction/keep") << "x";
}

// Which failures end the bring-up: each row makes one step fail (a command through the fake
// runner, or a file the step writes) and names the last command that ran and whether the
// environment file was written.
TEST(KubeletBringUp, FailurePolicy) {
  struct Row {
    const char* name;
    std::string fails;                       // a text of the failing command's script or line
    std::function<void(const Node&)> block;  // or: makes a file step fail
    bool ends;                               // the bring-up returns the error
    std::string last;                        // the last command label run
    bool env = !ends;                        // the environment file was written
    bool master = false;
    bool rendered = true;  // the kube-proxy manifest was written (step 13 ran)
  };
  const Error boom = Error::New("exit status 1");
  const std::vector<Row> rows = {
      {"kernel modules: logged", "modprobe br_netfilter", nullptr, false, "start tolvo-kubelet"},
      {"kubelet dir mount: ends", "mount --make-shared", nullptr, true, "mount --make-shared",
       false, false, false},
      {"CA bundle write (10): ends before rendering", "",
       [](const Node& n) { Obstruct(n.Safe() + "/instance/ca.crt"); }, true, "mount --make-shared",
       false, false, false},
      {"resolver file (15): ends before the cgroups", "",
       [](const Node& n) {
         // A loopback name server makes the step write a fixed copy, which cannot be written.
         n.dir.Write("host/etc/resolv.conf", "nameserver 127.0.0.53\n");
         Obstruct(n.KubeletDir() + "/resolv.fixed.conf");
       },
       true, "mount --make-shared"},
      {"cgroups: ends", "mount -o remount,rw /sys/fs/cgroup", nullptr, true,
       "mount -o remount,rw /sys/fs/cgroup || true"},
      {"iscsid: ignored", "iscsid", nullptr, false, "start tolvo-kubelet"},
      {"installation bin directory (18): ends before the logins", "",
       [](const Node& n) { n.dir.Write("tolvo_dir/bin", "a file"); }, true, "start iscsid"},
      {"CNI bin directory (18): ends before the logins", "",
       [](const Node& n) {
         fs::create_directories(fs::path(n.seams.paths.cni_bin_dir).parent_path());
         std::ofstream(n.seams.paths.cni_bin_dir) << "a file";
       },
       true, "start iscsid"},
      {"registry login: logged", "registry.example", nullptr, false, "start tolvo-kubelet"},
      {"binaries: ends before touch and swap", "hyperkube", nullptr, true, "docker run"},
      {"xtables lock: ends", "touch /run/xtables.lock", nullptr, true, "touch /run/xtables.lock"},
      {"swap: ends", "swapoff -a", nullptr, true, "swapoff -a"},
      // The pods digest the serving certificates, so they are issued before the rendering.
      {"master serving certificates: end before the rendering", "",
       [](const Node& n) { Obstruct(n.Safe() + "/instance/kube-apiserver.crt"); }, true,
       "mount --make-shared", false, true, false},
      {"environment file (24): ends before the restart", "",
       [](const Node& n) { Obstruct(n.Cluster() + "/tolvo-kubelet"); }, true, "swapoff -a"},
      {"kubelet start: ends", "systemctl start 'tolvo-kubelet'", nullptr, true,
       "start tolvo-kubelet", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Node n((row.master ? test::kMaster : test::kWorker) + kLogin);
    if (!row.fails.empty()) n.fake->On(fakes::LineContains(row.fails), {.Err = boom});
    if (row.block) row.block(n);
    n.fake->OnScript("findmnt", {.Stdout = "true"});
    Error err = n.Ctl().RestartKubelet();
    auto t = n.Transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().rfind(row.last, 0), 0u) << t.back();
    if (row.ends) {
      ASSERT_TRUE(err);
      if (!row.fails.empty()) {
        EXPECT_NE(err.Text().find("exit status 1"), std::string::npos) << err.Text();
      }
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    // The unit is started only by the last step, so every ending failure leaves it stopped.
    if (row.ends && row.last != "start tolvo-kubelet") {
      EXPECT_EQ(std::count(t.begin(), t.end(), "start tolvo-kubelet"), 0);
    }
    EXPECT_EQ(fs::is_regular_file(n.Cluster() + "/tolvo-kubelet"), row.env);
    EXPECT_EQ(fs::exists(n.Cluster() + "/manifests/kube-proxy.manifest"), row.rendered);
  }
}

TEST(KubeletBringUp, MissingCAStopsBeforeRendering) {
  Node n(test::kWorker, /*install_secrets=*/false);
  n.fake->OnScript("findmnt", {.Stdout = "true"});
  Error err = n.Ctl().RestartKubelet();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(lib::errors::kNotExist)) << err.Text();
  EXPECT_NE(err.Text().find("current/ca.crt"), std::string::npos) << err.Text();
  // Steps 1 to 8 ran: stopped, modules, master settings merged, the directory mounted.
  auto t = n.Transcript();
  EXPECT_EQ(t.front(), "stop tolvo-kubelet");
  EXPECT_EQ(t.back(), "mount --make-shared '" + n.KubeletDir() + "'");
  EXPECT_EQ(n.cfg->GetString("current_master_endpoint_url"), "https://127.0.0.1:1443");
  EXPECT_TRUE(fs::is_directory(n.Safe() + "/instance"));
  EXPECT_FALSE(fs::exists(n.Cluster() + "/manifests"));
  EXPECT_TRUE(n.time_sync_calls.empty());
}

// Switches that cannot reach their program (the service manager would refuse the whole
// environment file, and the kubelet run without any switch): the bring-up fails naming the
// key, and neither the environment file nor a manifest is written.
TEST(KubeletBringUp, SwitchesNoProgramCanTakeWriteNothing) {
  for (const auto& [extra, key] : {
           std::pair<std::string, std::string>{
               "tolvo: {kubelet_flag: {extra: \"--extra=a=\\0b\"}}\n", "\"tolvo.kubelet_flag\""},
           {"tolvo: {kubelet_flag: {extra: \"--extra=a=\\uFFFF\"}}\n", "\"tolvo.kubelet_flag\""},
           {"tolvo: {kube_proxy_flag: {v: '--v=" + std::string(140000, '1') + "'}}\n",
            "\"tolvo.kube_proxy_flag\""},
       }) {
    Node n(test::kWorker + extra);
    n.fake->OnScript("findmnt", {.Stdout = "true"});
    n.dir.Write("cluster_config_dir/tolvo-kubelet", "KUBELET_OPTS=\"'--v=1'\"");
    Error err = n.Ctl().RestartKubelet();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Configuration value of " + key + " cannot be passed to a program"),
              std::string::npos)
        << err.Text();
    EXPECT_EQ(n.dir.Read("cluster_config_dir/tolvo-kubelet"), "KUBELET_OPTS=\"'--v=1'\"");
    EXPECT_FALSE(fs::exists(n.Cluster() + "/manifests"));
    // Stopped at the start of the bring-up, and not started again.
    const auto t = n.Transcript();
    EXPECT_EQ(std::count(t.begin(), t.end(), "start tolvo-kubelet"), 0);
  }
}

TEST(KubeletBringUp, MasterChecksEndBeforeTheHost) {
  Node n("is_master: true\nmaster_number: 0\n");
  Error err = n.Ctl().RestartKubelet();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "master_number value is invalid: \"0\"");
  EXPECT_EQ(n.Transcript(), (std::vector<std::string>{"stop tolvo-kubelet", "kernel modules"}));
}

// A master configured with the serving certificate but not its key, or with a cluster DNS
// address that is no IP address (with node-local DNS it is not the kubelet's, but the DNS
// add-on's): the bring-up ends before it stops the kubelet or writes a file, naming the keys.
TEST(KubeletBringUp, MasterValuesOthersReadStopBeforeAnything) {
  for (const auto& [extra, want] :
       {std::pair{"extras: {kubernetes: {api_server: {cert: CERT}}}\n",
                  "\"extras.kubernetes.api_server.cert\" is set but "
                  "\"extras.kubernetes.api_server.key\" is not"},
        std::pair{"cluster: {network: {dnsip: 'dns.example.com'}}\n",
                  "Configuration value of \"cluster.network.dnsip\" cannot be passed to the DNS "
                  "add-on: \"dns.example.com\" is no IP address"}}) {
    SCOPED_TRACE(extra);
    Node n(test::kMaster + extra);
    Error err = n.Ctl().RestartKubelet();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
    EXPECT_TRUE(n.Transcript().empty());
    EXPECT_FALSE(fs::exists(n.Safe() + "/instance"));
    EXPECT_FALSE(fs::exists(n.Cluster() + "/manifests"));
  }
}

TEST(KubeletBringUp, CABundle) {
  const std::string ca = "\n  -----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n\n";
  EXPECT_EQ(CABundle(ca, {}), "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----");
  EXPECT_EQ(CABundle(ca, {"X1\n", "X2"}),
            "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\nX1\n\nX2");

  // Two SNI entries, only the second with a certificate: the bundle is the CA, "\n", that one.
  Node n(test::kWorker +
         "extras:\n  kubernetes:\n    api_server:\n      sni_certs:\n        a: {key: ka}\n        "
         "b: {cert: ' CB ', "
         "key: kb}\n");
  n.fake->OnScript("findmnt", {.Stdout = "true"});
  ASSERT_FALSE(n.Ctl().RestartKubelet());
  std::string want =
      std::string(lib::strconv::TrimSpace(*lib::fs::ReadFile(n.Safe() + "/current/ca.crt"))) +
      "\nCB";
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/ca.crt"), want);
  // The kubeconfigs carry it as their certificate authority data.
  EXPECT_NE(n.dir.Read("var_lib_dir/kubelet/kubeconfig").find(render::Base64(want)),
            std::string::npos);
}

TEST(KubeletService, StatusAndStop) {
  Node n("", false);
  n.fake->OnScript("systemctl status",
                   {.Err = Error::New("command timed out: err 'context deadline exceeded'")});
  EXPECT_FALSE(n.Ctl().IsKubeletRunning());
  n.fake->ClearCommands();
  n.fake->OnScript("systemctl stop", {.Err = Error::New("Unit tolvo-kubelet.service not loaded.")});
  EXPECT_FALSE(n.Ctl().StopKubelet());
  EXPECT_EQ(n.Transcript(), (std::vector<std::string>{"stop tolvo-kubelet"}));
}

TEST(KubeletService, RunningWhenTheStatusQuerySucceeds) {
  Node n("", false);
  EXPECT_TRUE(n.Ctl().IsKubeletRunning());
  EXPECT_EQ(n.Transcript(), (std::vector<std::string>{"status tolvo-kubelet"}));
}

}  // namespace
}  // namespace tolvo::kubelet
