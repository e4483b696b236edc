// Uninstall and seeder uninstall over a node tree in a temporary directory: what is removed,
// what stays, the commands in their order, and the warnings.
#include "core/pkg/node/uninstall/uninstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/pkg/config/config.h"
#include "core/pkg/node/deactivate/deactivate.h"
#include "core/pkg/node/setup/test/fixture.h"
#include "lib/fs/fs.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::uninstall {
namespace {

using setup::testing::Described;
using setup::testing::Node;

// The node tree setup leaves (paths relative to the temporary directory).
const char* const kRemoved[] = {
    "root/etc/systemd/system/tolvo.service",
    "root/etc/systemd/system/tolvo-kubelet.service",
    "root/etc/systemd/system/docker.service.d/70-tolvo-override.conf",
    "root/etc/systemd/system/iscsid.service.d/70-tolvo-override.conf",
    "root/etc/logrotate.d/allvarlogs",
    "root/etc/network/if-pre-up.d/tolvo",
    "root/etc/sysctl.d/70-tolvo-settings.conf",
    "opt/bin/kubelet",
    "opt/bin/kubectl",
    "opt/bin/safe-format-and-mount.sh",
    "opt/bin/tolvo",
    "cluster/manifests/etcd.manifest",
    "safe/current/ca.key",
    "safe/current-checksum",
    "config/daemon.yaml",
    // The credentials the agent wrote: the kubeconfigs with their client keys, the registry
    // login of docker login --config <var_lib_dir>/kubelet.
    "var-lib/kubelet/kubeconfig",
    "var-lib/kubelet/config.json",
    "var-lib/kube-proxy/kubeconfig",
    "var-lib/kube-controller-manager/kubeconfig",
    "var-lib/kube-scheduler/kubeconfig",
    "var-lib/addon-manager/kubeconfig",
};
const char* const kKept[] = {
    "root/etc/init/tolvo.conf",
    "root/etc/init/tolvo-kubelet.conf",
    "root/etc/NetworkManager/conf.d/70-tolvo.conf",
    "root/etc/default/tolvo-docker",
    "var-lib/tolvo/stage-hash-setup",
    "root/etc/systemd/system/tolvo-seeder.service",
    "opt/bin/seeder",
    "opt/bin/other-tool",
    // What an operator put beside the credentials.
    "var-lib/kubelet/pods/p1/volumes/data",
    "var-lib/kube-proxy/operator-notes",
};

TEST(Uninstall, RemovesWhatSetupInstalledAndKeepsTheRest) {
  Node node;
  for (const char* rel : kRemoved) node.dir.Write(rel, "x");
  for (const char* rel : kKept) node.dir.Write(rel, "x");
  // The etcd data directory of a worker does not exist: nothing is said about it.
  testcapture::FdCapture err(2);
  Controller(exe::NewContext()).MustUninstall();
  const std::string log = err.Stop();
  for (const char* rel : kRemoved) EXPECT_FALSE(setup::testing::Exists(node.dir, rel)) << rel;
  // The directories that held only a kubeconfig go with it; the kubelet's own stays.
  for (const char* dir : {"cluster", "safe", "config", "var-lib/kube-controller-manager",
                          "var-lib/kube-scheduler", "var-lib/addon-manager"})
    EXPECT_FALSE(setup::testing::Exists(node.dir, dir)) << dir;
  for (const char* rel : kKept) EXPECT_TRUE(setup::testing::Exists(node.dir, rel)) << rel;
  EXPECT_EQ(log.find("remove "), std::string::npos) << log;
  for (const char* line : {"INFO: Stopping tolvo services\n", "INFO: Removing all containers\n",
                           "INFO: Stopping docker service\n", "INFO: Unmounting tmpfs\n",
                           "INFO: Uninstall packages\n", "INFO: Removing tolvo files\n"}) {
    EXPECT_NE(log.find(std::string("<uninstall-controller> ") + line), std::string::npos)
        << line << log;
  }
  EXPECT_EQ(Described(*node.fake), (std::vector<std::string>{
                                       "stop tolvo",
                                       "stop tolvo-kubelet",
                                       "disable tolvo",
                                       "disable tolvo-kubelet",
                                       "bash: docker rm -f $(docker ps -a -q) ",
                                       "stop docker",
                                       "disable docker",
                                       "daemon-reload",
                                       "reset-failed",
                                   }));
  EXPECT_EQ(node.fake->Commands()[4].timeout, std::chrono::hours(1));

  // Again on the bare node: nothing left to remove, nothing to say.
  node.fake->ClearCommands();
  testcapture::FdCapture again(2);
  Controller(exe::NewContext()).MustUninstall();
  EXPECT_EQ(again.Stop().find("WARN"), std::string::npos);
}

TEST(Uninstall, RefusedAndFailingRemovalsAreWarnings) {
  Node node("etcd_storage: {path: /etc}\n");
  node.dir.Write("opt/bin/tolvo", "x");
  testcapture::FdCapture err(2);
  Controller(exe::NewContext()).MustUninstall();
  const std::string log = err.Stop();
  EXPECT_NE(
      log.find(
          "WARN: remove dir: /etc\n\t       refusing to remove \"/etc\": a system directory\n"),
      std::string::npos)
      << log;
  EXPECT_FALSE(setup::testing::Exists(node.dir, "opt/bin/tolvo")) << "the other removals go on";
}

TEST(SeederUninstall, RemovesTheSeedersFilesAndWarnsForMissingOnes) {
  Node node;
  node.dir.Write("root/etc/systemd/system/tolvo-seeder.service", "x");
  node.dir.Write("opt/bin/seeder", "x");
  node.dir.Write("opt/bin/tolvo", "x");
  testcapture::FdCapture err(2);
  SeederController(exe::NewContext()).MustUninstall();
  std::string log = err.Stop();
  EXPECT_FALSE(setup::testing::Exists(node.dir, "root/etc/systemd/system/tolvo-seeder.service"));
  EXPECT_FALSE(setup::testing::Exists(node.dir, "opt/bin/seeder"));
  EXPECT_TRUE(setup::testing::Exists(node.dir, "opt/bin/tolvo"));
  EXPECT_EQ(Described(*node.fake),
            (std::vector<std::string>{"stop tolvo-seeder", "disable tolvo-seeder"}));
  const std::string job = node.dir.Path("root/etc/init/tolvo-seeder.conf");
  EXPECT_NE(log.find("WARN: remove path: " + job + "\n\t       remove " + job +
                     ": no such file or directory\n"),
            std::string::npos)
      << log;

  // On a node without the seeder: four warnings, a normal end.
  testcapture::FdCapture bare(2);
  SeederController(exe::NewContext()).MustUninstall();
  log = bare.Stop();
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("WARN: remove path: ", at)) != std::string::npos; ++at)
    ++warnings;
  EXPECT_EQ(warnings, 4u) << log;
}

// A pid that ran and is gone: a child that ended and was reaped.
std::string EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::to_string(pid);
}

// Runs uninstall, or deactivate --remove-data; returns what it logged.
std::string Remove(bool deactivate) {
  testcapture::FdCapture err(2);
  if (deactivate) {
    cmd::SetupFlags flags;
    flags.remove_data = true;
    cmd::SetSetupFlags(flags);
    deactivate::Controller(exe::NewContext()).MustDeactivate();
  } else {
    Controller(exe::NewContext()).MustUninstall();
  }
  return err.Stop();
}

// The configuration loaded from an operator's working directory (as --config names it): only
// the agent's files go there, what the operator keeps beside them stays and one INFO line names
// it. The agent's own directory (the default layout) still goes whole, whatever it holds.
TEST(ConfigDirectory, ElsewhereOnlyTheAgentsFilesGoTheDefaultGoesWhole) {
  const std::string dead = EndedPid();
  struct Row {
    const char* name;
    bool deactivate;
    bool own;
  };
  for (const Row& row : {Row{"uninstall, elsewhere", false, false},
                         Row{"deactivate --remove-data, elsewhere", true, false},
                         Row{"uninstall, the default layout", false, true},
                         Row{"deactivate --remove-data, the default layout", true, true}}) {
    SCOPED_TRACE(row.name);
    const std::string rel = row.own ? "config" : "home/operator/work";
    Node node("", rel, row.own);
    const std::vector<std::string> agents = {
        rel + "/daemon.yaml", rel + "/daemon.sample.yaml", rel + "/extensions/site.tar.gz",
        rel + "/.daemon.yaml.tmp-" + dead + "-0"};
    const std::vector<std::string> operators = {rel + "/notes.txt", rel + "/src/main.c",
                                                rel + "/seeder.yaml"};
    for (const auto& f : agents) {
      if (!setup::testing::Exists(node.dir, f)) node.dir.Write(f, "agent");
    }
    for (const auto& f : operators) node.dir.Write(f, "operator's");
    const std::string log = Remove(row.deactivate);
    for (const auto& f : agents) EXPECT_FALSE(setup::testing::Exists(node.dir, f)) << f;
    const std::string info = node.dir.Path(rel) +
                             " is not the agent's own configuration directory: only the agent's "
                             "files were removed (.daemon.yaml.tmp-" +
                             dead +
                             "-0, daemon.sample.yaml, daemon.yaml, extensions), the directory "
                             "and what else it holds stay: notes.txt, seeder.yaml, src\n";
    if (row.own) {
      EXPECT_FALSE(setup::testing::Exists(node.dir, rel));
      EXPECT_EQ(log.find("not the agent's own"), std::string::npos) << log;
    } else {
      for (const auto& f : operators) EXPECT_EQ(node.dir.Read(f), "operator's") << f;
      EXPECT_NE(log.find("INFO: " + info), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  }
}

// A cluster directory configured where an operator keeps other files loses only what the
// agent renders there (the static pods, the add-ons, the overlay's files, their temporaries);
// one that holds nothing else goes whole (RemovesWhatSetupInstalledAndKeepsTheRest).
TEST(ClusterDirectory, ElsewhereWithOtherFilesOnlyTheAgentsGo) {
  Node node;
  const std::string dead = EndedPid();
  const std::vector<std::string> agents = {"cluster/manifests/etcd.manifest",
                                           "cluster/addons/dns.yaml", "cluster/audit-policy.yaml",
                                           "cluster/.audit-policy.yaml.tmp-" + dead + "-0",
                                           "cluster/tolvo-kubelet/switches"};
  for (const auto& f : agents) node.dir.Write(f, "agent");
  node.dir.Write("cluster/operator.conf", "operator's");
  const std::string log = Remove(false);
  for (const auto& f : agents) EXPECT_FALSE(setup::testing::Exists(node.dir, f)) << f;
  EXPECT_EQ(node.dir.Read("cluster/operator.conf"), "operator's");
  EXPECT_NE(log.find("INFO: " + node.dir.Path("cluster") +
                     " (tolvo.fixed.cluster_config_dir) holds files that are not the agent's: "
                     "only the agent's files were removed (.audit-policy.yaml.tmp-" +
                     dead +
                     "-0, addons, audit-policy.yaml, manifests, tolvo-kubelet), the directory "
                     "and what else it holds stay: operator.conf\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

// A safe directory without its memory file system, configured where other files are: the
// installed secrets, their checksums and the instance's files go, the rest stays, under
// uninstall and deactivate alike.
TEST(SafeDirectory, ElsewhereWithOtherFilesOnlyTheAgentsGo) {
  for (const bool deactivate : {false, true}) {
    SCOPED_TRACE(deactivate ? "deactivate --remove-data" : "uninstall");
    Node node;
    const std::vector<std::string> agents = {"safe/current/..data/ca.key",
                                             "safe/current-checksum", "safe/instance/gce.conf",
                                             "safe/box.properties"};
    for (const auto& f : agents) node.dir.Write(f, "agent");
    node.dir.Write("safe/operator/id_rsa.pub", "operator's");
    const std::string log = Remove(deactivate);
    for (const auto& f : agents) EXPECT_FALSE(setup::testing::Exists(node.dir, f)) << f;
    EXPECT_EQ(node.dir.Read("safe/operator/id_rsa.pub"), "operator's");
    EXPECT_NE(log.find("INFO: " + node.dir.Path("safe") +
                       " (tolvo.fixed.safe_config_dir) holds files that are not the agent's: only "
                       "the agent's files were removed (box.properties, current, "
                       "current-checksum, instance), the directory and what else it holds "
                       "stay: operator\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  }
}

// The same for a plain etcd data directory configured where other files are: etcd's data, the
// store's packages and the marker go, the rest stays, under uninstall and deactivate alike.
TEST(EtcdDirectory, ElsewhereWithOtherFilesOnlyTheAgentsGo) {
  for (const bool deactivate : {false, true}) {
    SCOPED_TRACE(deactivate ? "deactivate --remove-data" : "uninstall");
    Node node("is_master: true\n");
    const std::vector<std::string> agents = {"master-pd/etcd/member/snap/db",
                                             "master-pd/member/wal/0.wal",
                                             "master-pd/secret-store/master.tgz",
                                             "master-pd/data-store-ready"};
    for (const auto& f : agents) node.dir.Write(f, "agent");
    node.dir.Write("master-pd/backups/operator.db", "operator's");
    const std::string log = Remove(deactivate);
    for (const auto& f : agents) EXPECT_FALSE(setup::testing::Exists(node.dir, f)) << f;
    EXPECT_EQ(node.dir.Read("master-pd/backups/operator.db"), "operator's");
    EXPECT_NE(log.find("INFO: " + node.dir.Path("master-pd") +
                       " (etcd_storage.path) holds files that are not the agent's: only the "
                       "agent's files were removed (data-store-ready, etcd, member, "
                       "secret-store), the directory and what else it holds stay: backups\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  }
}

// An operator's file whose name only begins like a temporary of one of the agent's files
// (".<name>.tmp-" and then no "<pid>-<n>") is not the agent's: a directory configured elsewhere
// that holds it beside the agent's files keeps it and stays, under uninstall and deactivate.
TEST(ConfiguredDirectories, NamesThatOnlyBeginLikeTemporariesAreTheOperators) {
  struct Row {
    const char* name;
    bool deactivate;
    const char* dir;
    const char* key;
    std::vector<std::string> agents;
    const char* operators;
    std::string removed;  // as the INFO line names them
  };
  const Row rows[] = {
      {"uninstall, cluster",
       false,
       "cluster",
       "tolvo.fixed.cluster_config_dir",
       {"cluster/manifests/etcd.manifest", "cluster/audit-policy.yaml"},
       ".audit-policy.yaml.tmp-draft",
       "audit-policy.yaml, manifests"},
      {"uninstall, safe",
       false,
       "safe",
       "tolvo.fixed.safe_config_dir",
       {"safe/current/..data/ca.key", "safe/current-checksum"},
       ".current.tmp-old",
       "current, current-checksum"},
      {"deactivate --remove-data, safe",
       true,
       "safe",
       "tolvo.fixed.safe_config_dir",
       {"safe/current/..data/ca.key", "safe/current-checksum"},
       ".current.tmp-old",
       "current, current-checksum"},
      {"uninstall, etcd",
       false,
       "master-pd",
       "etcd_storage.path",
       {"master-pd/etcd/member/snap/db", "master-pd/data-store-ready"},
       ".member.tmp-2024-backup",
       "data-store-ready, etcd"},
      {"deactivate --remove-data, etcd",
       true,
       "master-pd",
       "etcd_storage.path",
       {"master-pd/etcd/member/snap/db", "master-pd/data-store-ready"},
       ".member.tmp-2024-backup",
       "data-store-ready, etcd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Node node("is_master: true\n");
    for (const auto& f : row.agents) node.dir.Write(f, "agent");
    const std::string mine = std::string(row.dir) + "/" + row.operators;
    node.dir.Write(mine, "operator's");
    const std::string log = Remove(row.deactivate);
    for (const auto& f : row.agents) EXPECT_FALSE(setup::testing::Exists(node.dir, f)) << f;
    EXPECT_EQ(node.dir.Read(mine), "operator's");
    EXPECT_NE(log.find("INFO: " + node.dir.Path(row.dir) + " (" + row.key +
                       ") holds files that are not the agent's: only the agent's files were "
                       "removed (" +
                       row.removed +
                       "), the directory and what else it holds "
                       "stay: " +
                       row.operators + "\n"),
              std::string::npos)
        << log;
  }
}

// A cluster, safe or configuration directory (the agent's own) that is a link to a directory
// of the operator's choice (no memory file system on it): what the agent wrote where the link
// leads goes, the keys and the configuration with it, also when nothing else is there; the
// link goes (the cluster's and the safe one's under uninstall), and the directory it leads to
// stays.
TEST(ConfiguredDirectories, ALinkLosesTheAgentsFilesWhereItLeads) {
  for (const bool deactivate : {false, true}) {
    SCOPED_TRACE(deactivate ? "deactivate --remove-data" : "uninstall");
    Node node;
    std::vector<std::string> agents = {"safe-real/current/..data/ca.key",
                                       "safe-real/current-checksum",
                                       "safe-real/instance/azure.json",
                                       "config-real/daemon.yaml",
                                       "config-real/extensions/site.tar.gz"};
    if (!deactivate) agents.push_back("cluster-real/manifests/etcd.manifest");
    for (const auto& f : agents) node.dir.Write(f, "agent");
    for (const char* d : {"safe", "cluster", "config"}) {
      std::filesystem::remove_all(node.dir.Path(d));
      std::filesystem::create_directories(node.dir.Path(std::string(d) + "-real"));
      std::filesystem::create_directory_symlink(node.dir.Path(std::string(d) + "-real"),
                                                node.dir.Path(d));
    }
    const std::string log = Remove(deactivate);
    for (const auto& f : agents) EXPECT_FALSE(setup::testing::Exists(node.dir, f)) << f << log;
    for (const char* d : {"safe-real", "cluster-real", "config-real"})
      EXPECT_TRUE(std::filesystem::is_directory(node.dir.Path(d))) << d;
    EXPECT_FALSE(std::filesystem::is_symlink(node.dir.Path("config")));
    if (!deactivate) {
      for (const char* d : {"safe", "cluster"})
        EXPECT_FALSE(std::filesystem::is_symlink(node.dir.Path(d))) << d;
    }
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  }
}

// Every file below dir whose name begins with a master package's ("master-"), the master
// package anywhere in the tree.
std::vector<std::string> MasterPackages(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find("master-20") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// The store's objects as it writes them: the master package (the cluster CA's key), its
// temporaries (a write cut short, of this version and of an older one), the node package and
// the client's configuration.
void WriteStoreObjects(const Node& node, const std::string& rel, const std::string& dead) {
  node.dir.Write(rel + "/data/master/master-2026-01-02-03-04-05.tgz", "the cluster CA's key");
  node.dir.Write(rel + "/data/master/~tmpmaster-2026-01-02-03-04-06.tgz.tmp-" + dead + "-l0",
                 "half of a key");
  node.dir.Write(rel + "/data/master/~tmpmanifest.yaml.tmp-" + dead + "-3", "half");
  node.dir.Write(rel + "/data/node/node.tgz", "node package");
  node.dir.Write(rel + "/data/client/config", "client");
}

// A master's agent store in the etcd directory itself, and in a directory of its own that
// holds an operator's file beside it: after uninstall and after deactivate --remove-data no
// master package is left anywhere, and the operator's file stays, named in one INFO line with
// what went.
TEST(StoreDirectory, NoMasterPackageAnywhereAndTheOperatorsFileStays) {
  const std::string dead = EndedPid();
  for (const bool own_dir : {false, true}) {
    for (const bool deactivate : {false, true}) {
      SCOPED_TRACE(std::string(own_dir ? "the store in a directory of its own"
                                       : "the store in the etcd directory itself") +
                   (deactivate ? ", deactivate --remove-data" : ", uninstall"));
      Node node("is_master: true\n");
      const std::string rel = own_dir ? "store" : "master-pd";
      Error merged = node.cfg->MergeYaml(
          "secret_provider: {type: tolvoagent, tolvoagent: {local_storage_path: " +
          node.dir.Path(rel) + "}}\n");
      ASSERT_FALSE(merged) << merged.Text();
      WriteStoreObjects(node, rel, dead);
      node.dir.Write("master-pd/member/snap/db", "member data");
      node.dir.Write("master-pd/data-store-ready", "");
      if (own_dir) node.dir.Write("store/notes.txt", "operator's");
      ASSERT_EQ(MasterPackages(node.dir.path()).size(), 2u);
      const std::string log = Remove(deactivate);
      EXPECT_EQ(MasterPackages(node.dir.path()), std::vector<std::string>{}) << log;
      EXPECT_FALSE(setup::testing::Exists(node.dir, rel + "/data")) << log;
      EXPECT_FALSE(setup::testing::Exists(node.dir, "master-pd/member")) << log;
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
      if (own_dir) {
        EXPECT_EQ(node.dir.Read("store/notes.txt"), "operator's");
        EXPECT_NE(log.find("INFO: " + node.dir.Path("store") +
                           " (secret_provider.tolvoagent.local_storage_path) holds files that "
                           "are not the store's: only the store's objects were removed "
                           "(data/client, data/master, data/node), the directory and what else "
                           "it holds stay: notes.txt\n"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_EQ(log.find("not the agent's"), std::string::npos) << log;
        EXPECT_FALSE(setup::testing::Exists(node.dir, "master-pd")) << log;
      }
    }
  }
}

// The directory store (the default store, the master package in it) found wherever its path
// leads: the agent's own configuration directory a link, the configuration elsewhere, the
// configuration named through a link to the agent's own directory. Its objects go in every
// case; an operator's file in it stays and one INFO line names it; without one the directory
// goes under uninstall.
TEST(StoreDirectory, TheDirectoryStoreGoesOrIsNamedWhereverTheConfigurationIs) {
  const std::string dead = EndedPid();
  enum class Shape { kOwnDirALink, kElsewhere, kNamedThroughALink };
  struct Row {
    const char* name;
    Shape shape;
    bool operators_file;
  };
  for (const Row& row :
       {Row{"the agent's own directory a link", Shape::kOwnDirALink, true},
        Row{"the configuration elsewhere", Shape::kElsewhere, true},
        Row{"the configuration elsewhere, nothing else in the store", Shape::kElsewhere, false},
        Row{"named through a link to the agent's own directory", Shape::kNamedThroughALink,
            true}}) {
    for (const bool deactivate : {false, true}) {
      SCOPED_TRACE(std::string(row.name) +
                   (deactivate ? ", deactivate --remove-data" : ", uninstall"));
      const bool own = row.shape == Shape::kOwnDirALink;
      const std::string config_rel = row.shape == Shape::kElsewhere ? "home/operator/work"
                                     : own                          ? "config"
                                                                    : "home/operator/etc-tolvo";
      Node node("", config_rel, own);
      // Where the store's directory really is.
      const std::string real = own ? "config-real/secret" : "root/etc/tolvo/secret";
      if (own) {
        std::filesystem::rename(node.dir.Path("config"), node.dir.Path("config-real"));
        std::filesystem::create_directory_symlink(node.dir.Path("config-real"),
                                                  node.dir.Path("config"));
      }
      if (row.shape == Shape::kNamedThroughALink) {
        // The configuration was named as <link>/daemon.yaml, the link leading to the agent's
        // own directory.
        std::filesystem::create_directories(node.dir.Path("root/etc"));
        std::filesystem::rename(node.dir.Path(config_rel), node.dir.Path("root/etc/tolvo"));
        std::filesystem::create_directory_symlink(node.dir.Path("root/etc/tolvo"),
                                                  node.dir.Path(config_rel));
      }
      WriteStoreObjects(node, real, dead);
      if (row.operators_file) node.dir.Write(real + "/README", "operator's");
      const std::string log = Remove(deactivate);
      EXPECT_EQ(MasterPackages(node.dir.path()), std::vector<std::string>{}) << log;
      EXPECT_FALSE(setup::testing::Exists(node.dir, real + "/data")) << log;
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
      if (row.operators_file) {
        EXPECT_EQ(node.dir.Read(real + "/README"), "operator's");
        EXPECT_NE(log.find(" (secret_provider.dir.path) holds files that are not the store's: "
                           "only the store's objects were removed (data/client, data/master, "
                           "data/node), the directory and what else it holds stay: README\n"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_EQ(setup::testing::Exists(node.dir, real), deactivate) << log;
      }
    }
  }
}

// A configuration named "--config DIR/FILE" elsewhere: the INFO line names what went (FILE,
// daemon.yaml, extensions) and what stays.
TEST(ConfigDirectory, ANamedFileElsewhereIsNamedWithWhatWent) {
  Node node("", "home/operator/work", false);
  node.dir.Write("home/operator/work/test.yaml", node.dir.Read("home/operator/work/daemon.yaml"));
  node.dir.Write("home/operator/work/extensions/site.tar.gz", "agent");
  node.dir.Write("home/operator/work/notes.txt", "operator's");
  auto cfg = std::make_shared<config::Config>();
  cfg->SetSearchDir(node.dir.Path("home/operator/work"));
  Error loaded = cfg->LoadConfig(/*skip_extensions=*/true, false, "test", nullptr, {});
  ASSERT_FALSE(loaded) << loaded.Verbose();
  cfg->SetSearchDir(node.dir.Path("root/etc/tolvo"));
  config::SetGlobalConfig(cfg);
  const std::string log = Remove(false);
  EXPECT_NE(log.find("INFO: " + node.dir.Path("home/operator/work") +
                     " is not the agent's own configuration directory: only the agent's files "
                     "were removed (daemon.yaml, extensions, test.yaml), the directory and what "
                     "else it holds stay: notes.txt\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(node.dir.Read("home/operator/work/notes.txt"), "operator's");
  EXPECT_FALSE(setup::testing::Exists(node.dir, "home/operator/work/test.yaml"));
}

// A setup holds its lock (a setup runs, or the seeder left one running): uninstall waits its
// bound, then ends with status 2 and a message saying so, before it stops or removes anything.
TEST(UninstallDeathTest, ASetupThatHoldsTheLockStopsUninstallBeforeAnyChange) {
  Node node;
  node.dir.Write("opt/bin/tolvo", "x");
  node.dir.Write("safe/current/ca.key", "key");
  std::filesystem::create_directories(node.dir.Path("var-lib/tolvo"));
  auto lock = lib::fs::LockFile(node.dir.Path("var-lib/tolvo/setup.lock"), 0600);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EXIT(
      {
        Controller c(exe::NewContext());
        c.SetSetupLockWait(std::chrono::milliseconds(300));
        c.MustUninstall();
      },
      ::testing::ExitedWithCode(2),
      "A setup is running \\(it holds .*/var-lib/tolvo/setup.lock\\): uninstall waited 300ms "
      "for it to end and changed nothing; run uninstall again once the setup has ended");
  EXPECT_TRUE(setup::testing::Exists(node.dir, "opt/bin/tolvo"));
  EXPECT_EQ(node.dir.Read("safe/current/ca.key"), "key");
  EXPECT_TRUE(node.fake->Commands().empty());

  // Once the setup ended (its lock gone with it), uninstall runs.
  lock->Reset();
  const std::string log = Remove(false);
  EXPECT_FALSE(setup::testing::Exists(node.dir, "opt/bin/tolvo")) << log;
}

// seeder uninstall removes "seeder.yaml" from the agent's own directory only; beside a
// configuration file elsewhere it stays, and the log says so.
TEST(SeederUninstall, KeepsTheSeedersConfigurationBesideAConfigurationElsewhere) {
  Node node("", "home/operator/work", false);
  node.dir.Write("home/operator/work/seeder.yaml", "operator's");
  testcapture::FdCapture err(2);
  SeederController(exe::NewContext()).MustUninstall();
  const std::string log = err.Stop();
  EXPECT_EQ(node.dir.Read("home/operator/work/seeder.yaml"), "operator's");
  const std::string file = node.dir.Path("home/operator/work/seeder.yaml");
  EXPECT_NE(log.find("INFO: " + file + " is kept: " + node.dir.Path("home/operator/work") +
                     " is not the agent's own configuration directory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("remove path: " + file), std::string::npos) << log;
}

// Temporaries a killed writer left beside three kubeconfigs go with them and their directories;
// a component directory that is a link loses its kubeconfig and stays, as the link it is, with
// nothing said.
TEST(Credentials, TemporariesGoWithTheFilesAndALinkedDirectoryIsALink) {
  Node node;
  const std::string dead = EndedPid();
  for (const char* c : {"kube-controller-manager", "kube-scheduler", "addon-manager"}) {
    node.dir.Write(std::string("var-lib/") + c + "/kubeconfig", "client-key-data: k");
    node.dir.Write(std::string("var-lib/") + c + "/.kubeconfig.tmp-" + dead + "-0",
                   "client-key-data: k");
  }
  node.dir.Write("kube-proxy-real/kubeconfig", "client-key-data: k");
  node.dir.Write("kube-proxy-real/.kubeconfig.tmp-" + std::to_string(::getpid()) + "-4", "k");
  std::filesystem::create_directories(node.dir.Path("var-lib"));
  std::filesystem::create_symlink(node.dir.Path("kube-proxy-real"),
                                  node.dir.Path("var-lib/kube-proxy"));
  for (const bool deactivate : {false, true}) {
    SCOPED_TRACE(deactivate ? "deactivate --remove-data" : "uninstall");
    const std::string log = Remove(deactivate);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    for (const char* c : {"kube-controller-manager", "kube-scheduler", "addon-manager"})
      EXPECT_FALSE(setup::testing::Exists(node.dir, std::string("var-lib/") + c)) << c;
    EXPECT_TRUE(std::filesystem::is_symlink(node.dir.Path("var-lib/kube-proxy")));
    EXPECT_TRUE(std::filesystem::is_empty(node.dir.Path("kube-proxy-real")));
  }
}

// The temporaries of the fstab in its directory.
std::vector<std::string> FstabTemporaries(const Node& node) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(node.dir.Path("root/etc"))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".fstab.tmp-")) out.push_back(name);
  }
  return out;
}

// uninstall killed at each step of the fstab rewrite (its temporary written and synced, not
// renamed; renamed and the directory synced; and a writer killed before its sync, as the
// temporary it leaves), then run again: the entry is gone and no temporary is left, also where
// the run finds nothing to rewrite.
TEST(Fstab, AKilledRewriteLeavesNoTemporaryOnceUninstallRanAgain) {
  for (int kill_at = -2; kill_at < 2; ++kill_at) {
    SCOPED_TRACE(kill_at == -2  ? "the entry gone already, a dead writer's temporary left"
                 : kill_at < 0  ? "a writer killed before its sync"
                 : kill_at == 0 ? "killed with the temporary synced"
                                : "killed after the rename");
    Node node;
    const std::string entry = "tmpfs " + node.dir.Path("safe") + " tmpfs defaults,mode=0755\n";
    node.dir.Write("root/etc/fstab",
                   "/dev/sda1 / ext4 defaults 0 1\n" + (kill_at == -2 ? "" : entry));
    if (kill_at < 0) {
      node.dir.Write("root/etc/.fstab.tmp-" + EndedPid() + "-0", "/dev/sda1 / ext4 de");
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        int seen = 0;
        lib::fs::SetSyncObserver([&](std::string_view path, bool directory) {
          const bool ours = directory ? path == node.dir.Path("root/etc")
                                      : path.find("/.fstab.tmp-") != std::string_view::npos;
          if (ours && seen++ == kill_at) ::raise(SIGKILL);
        });
        testcapture::FdCapture quiet(2);
        Controller(exe::NewContext()).MustUninstall();
        std::_Exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      if (kill_at == 0) {
        EXPECT_EQ(FstabTemporaries(node).size(), 1u);
        EXPECT_NE(node.dir.Read("root/etc/fstab").find(entry), std::string::npos);
      }
    }
    testcapture::FdCapture err(2);
    Controller(exe::NewContext()).MustUninstall();
    err.Stop();
    EXPECT_EQ(FstabTemporaries(node), std::vector<std::string>{});
    EXPECT_EQ(node.dir.Read("root/etc/fstab"), "/dev/sda1 / ext4 defaults 0 1\n");
  }
}

TEST(UninstallDeathTest, UnsupportedPlatformAndNonRootEndBeforeAnyChange) {
  Node node;
  node.dir.Write("opt/bin/tolvo", "x");
  system::Platform p = setup::testing::DebianPlatform();
  p.OsDistroBasedOn = "arch";
  system::SetHostPlatform(p);
  EXPECT_EXIT(Controller(exe::NewContext()).MustUninstall(), ::testing::ExitedWithCode(2),
              "Unsupported platform: ");
  EXPECT_EXIT(SeederController(exe::NewContext()).MustUninstall(), ::testing::ExitedWithCode(2),
              "Unsupported platform: ");
  system::SetHostPlatform(setup::testing::DebianPlatform());
  if (::getuid() == 0) {
    EXPECT_EXIT(
        {
          if (::setuid(65534) != 0) std::_Exit(9);
          Controller(exe::NewContext()).MustUninstall();
        },
        ::testing::ExitedWithCode(2), "Please run as root");
  }
  EXPECT_TRUE(setup::testing::Exists(node.dir, "opt/bin/tolvo"));
  EXPECT_TRUE(node.fake->Commands().empty());
}

}  // namespace
}  // namespace tolvo::uninstall
