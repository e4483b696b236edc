// Shared helpers of the kubelet controller's tests: a node loaded from the built-in defaults
// with every fixed directory and host path inside a temporary directory, made the process-wide
// configuration; the cluster's key pairs (issued once per test binary) installed as the secret
// pass installs them; a fake runner and seams that record the service operations and time
// synchronisation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/pkg/gencert/cluster_certificates.h"
#include "core/pkg/config/config.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/node/kubelet/render/test/fixture.h"
#include "core/pkg/node/system/controller.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "testing/fakes/fake_runner.h"

namespace tolvo::kubelet::test {

using nodefiles_test::TempDir;

// The cluster's main set, issued once (RSA key generation is the slow part).
inline const gencert::ClusterCertificates& ClusterSet() {
  static const gencert::ClusterCertificates set = [] {
    gencert::ClusterCertificates s;
    Error e = s.Generate("demo", {"10.0.0.10", "master.example"}, {"10.0.0.10"});
    EXPECT_FALSE(e) << e.Text();
    return s;
  }();
  return set;
}

inline const std::string kSystemdHost =
    "tolvo:\n  features:\n    cgroup_driver_override: systemd\n    nvidia_devices:\n      enable: "
    "'false'\n";
inline const std::string kWorker =
    "cluster: {name: demo}\nnode_group: g1\nnode_ordinal: 0\nnode_address_ip: 10.0.0.5\n"
    "master_addresses: {a: [10.0.0.10]}\n";
inline const std::string kMaster =
    "cluster: {name: demo}\nis_master: true\nmaster_number: 1\nnode_ordinal: 0\nnode_address_ip: "
    "10.0.0.10\n"
    "etcd_peer_addresses: [10.0.0.10]\netcd_addresses: {a: [10.0.0.10]}\nmaster_addresses_all: "
    "[10.0.0.10]\n"
    "etcd_addresses_all: [10.0.0.10]\n";

struct Node {
  explicit Node(const std::string& extra, bool install_secrets = true) {
    cfg = std::shared_ptr<config::Config>(nodefiles_test::LoadNode(dir, kSystemdHost));
    if (!extra.empty()) {
      Error e = cfg->MergeYaml(extra);
      EXPECT_FALSE(e) << e.Text();
    }
    config::SetGlobalConfig(cfg);
    if (install_secrets) {
      Error e = ClusterSet().SaveToDir(Safe() + "/current");
      EXPECT_FALSE(e) << e.Text();
    }
    dir.Write("host/etc/resolv.conf", "nameserver 10.0.0.2\n");
    dir.Write("host/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
    seams.paths.etc_resolv_conf = dir.Path("host/etc/resolv.conf");
    seams.paths.systemd_resolv_conf = dir.Path("host/run/systemd/resolve/resolv.conf");
    seams.paths.proc_swaps = dir.Path("host/proc/swaps");
    seams.paths.cni_bin_dir = dir.Path("host/opt/cni/bin");
    seams.paths.root_dir = dir.Path("host/root");
    seams.service_runner = [r = fake.runner()] { return exe::Context(r); };
    seams.lookup = [](const std::string& host) {
      return utils::LookupResult{{}, Error::New("no lookup: " + host)};
    };
    seams.time_sync = [this](const exe::Context&, const std::vector<std::string>& servers) {
      time_sync_calls.push_back(servers);
    };
    seams.distro_family = [] { return std::string("debian"); };
  }
  ~Node() { config::SetGlobalConfig(nullptr); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Controller Ctl() const { return Controller(fake.Context(), seams); }
  std::string Safe() const { return dir.Path("safe_config_dir"); }
  std::string Cluster() const { return dir.Path("cluster_config_dir"); }
  std::string Lib() const { return dir.Path("var_lib_dir"); }
  std::string KubeletDir() const { return Lib() + "/kubelet"; }

  // The recorded commands, with service scripts shown as "<action> <unit>" and the kernel
  // module commands as one "kernel modules" line.
  std::vector<std::string> Transcript() const {
    std::vector<std::string> out;
    for (const auto& c : fake->Commands()) {
      std::string line = Label(c);
      if (line == "kernel modules" && !out.empty() && out.back() == line) continue;
      out.push_back(line);
    }
    return out;
  }
  static std::string Label(const fakes::RecordedCommand& c) {
    for (const char* unit : {"tolvo-kubelet", "iscsid"}) {
      for (const char* action : {"stop", "start"}) {
        if (c.script == system::Controller::ActionScript(action, unit))
          return std::string(action) + " " + unit;
      }
      if (c.script == system::Controller::StatusScript(unit)) return std::string("status ") + unit;
    }
    std::string line = c.kind == exe::Kind::kBash ? c.script : c.Line();
    for (const char* prog : {"modprobe", "sysctl"}) {
      if (line.rfind(prog, 0) == 0) return "kernel modules";
    }
    if (c.kind == exe::Kind::kDockerRun)
      return "docker run " + c.args.at(c.args.size() - 3);  // the image
    if (c.kind == exe::Kind::kDockerLogin) return "docker login " + c.args.back();
    return line;
  }

  TempDir dir;
  std::shared_ptr<config::Config> cfg;
  fakes::ScopedFakeRunner fake;
  Seams seams;
  std::vector<std::vector<std::string>> time_sync_calls;
};

}  // namespace tolvo::kubelet::test
