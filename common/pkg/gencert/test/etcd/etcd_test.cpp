// A three-member etcd cluster on loopback that serves its clients and talks to its peers over
// issued pairs: etcd's own TLS stack (Go's) must accept the usages and SANs we issue, and must
// refuse a client pair of another CA.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/test/support.h"
#include "lib/fs/fd.h"

namespace tolvo::gencert {
namespace {

using namespace std::chrono_literals;
using pkitest::Process;
using pkitest::Shell;
using pkitest::TempDir;

// The wide bound for a member to join the cluster and serve clients (a loaded machine, a
// sanitizer build, three processes electing a leader).
constexpr auto kReadyBound = 180s;

bool PortFree(int port) {
  const lib::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return false;
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Free loopback ports below the kernel's ephemeral range (32768 and up), so that no other
// program's port-0 socket can take one between this check and etcd's own bind; the start
// depends on the process id so that parallel runs look at different ports.
std::vector<int> FreePorts(int n) {
  std::vector<int> out;
  for (int port = 20000 + (::getpid() % 1000) * 10;
       port < 32768 && static_cast<int>(out.size()) < n; ++port) {
    if (PortFree(port)) out.push_back(port);
  }
  return out;
}

bool HaveProgram(const std::string& name) {
  return Shell("command -v " + name + " >/dev/null").status == 0;
}

// Moves the calling thread (and the processes it starts from now on) into a network namespace
// of its own with loopback up, where no other program can take the ports between FreePorts and
// etcd's bind: the same test of another checkout, run at the same time, looks at the same range
// when the process ids agree in their last three digits. Without root or namespaces the thread
// stays where it is (false) and the ports are only as free as FreePorts saw them.
bool EnterOwnNetwork() {
  if (::geteuid() != 0) return false;
  const lib::fs::UniqueFd before(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!before || ::unshare(CLONE_NEWNET) != 0) return false;
  if (Shell("ip link set lo up").status == 0) return true;
  (void)::setns(before.Get(), CLONE_NEWNET);
  return false;
}

TEST(EtcdCluster, ServesIssuedClientPairsOverIssuedServerAndPeerPairsAndRefusesOtherCAs) {
  if (!HaveProgram("etcd") || !HaveProgram("etcdctl"))
    GTEST_SKIP() << "etcd and etcdctl are not installed";
  TempDir dir;
  const std::vector<std::string> sans = {"127.0.0.1", "localhost"};
  auto f = NewCertFactory("ca", "etcdtest");
  ASSERT_TRUE(f) << f.error().Text();
  auto server = f->CreateEtcdServer(sans);
  auto peer = f->CreateEtcdPeer(sans);
  auto client = f->CreateEtcdClient();
  auto other = NewCertFactory("ca", "other");
  ASSERT_TRUE(server && peer && client && other);
  auto foreign = other->CreateEtcdClient();
  ASSERT_TRUE(foreign);
  ASSERT_FALSE(f->GetCA()->SaveToDir(dir.path()));
  ASSERT_FALSE((*server)->SaveToDir(dir.path()));
  ASSERT_FALSE((*peer)->SaveToDir(dir.path()));
  ASSERT_FALSE((*client)->SaveToDir(dir.path()));
  ASSERT_FALSE((*foreign)->SaveToDir(dir / "foreign"));

  if (!EnterOwnNetwork()) std::printf("no network namespace of its own: the ports are the host's\n");
  const std::vector<int> ports = FreePorts(6);
  ASSERT_EQ(ports.size(), 6u);
  const auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port); };
  std::string initial_cluster, endpoints;
  for (int i = 0; i < 3; ++i) {
    initial_cluster += (i ? "," : "") + ("m" + std::to_string(i)) + "=" + url(ports[3 + i]);
    endpoints += (i ? "," : "") + url(ports[i]);
  }
  std::vector<std::unique_ptr<Process>> members;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "m" + std::to_string(i);
    members.push_back(
        std::make_unique<Process>(std::vector<std::string>{"etcd",
                                                           "--name",
                                                           name,
                                                           "--data-dir",
                                                           dir / ("data-" + name),
                                                           "--listen-client-urls",
                                                           url(ports[i]),
                                                           "--advertise-client-urls",
                                                           url(ports[i]),
                                                           "--listen-peer-urls",
                                                           url(ports[3 + i]),
                                                           "--initial-advertise-peer-urls",
                                                           url(ports[3 + i]),
                                                           "--initial-cluster",
                                                           initial_cluster,
                                                           "--initial-cluster-state",
                                                           "new",
                                                           "--initial-cluster-token",
                                                           "tolvo-test",
                                                           "--cert-file",
                                                           dir / "etcdserver.crt",
                                                           "--key-file",
                                                           dir / "etcdserver.key",
                                                           "--trusted-ca-file",
                                                           dir / "ca.crt",
                                                           "--client-cert-auth",
                                                           "--peer-cert-file",
                                                           dir / "etcdpeer.crt",
                                                           "--peer-key-file",
                                                           dir / "etcdpeer.key",
                                                           "--peer-trusted-ca-file",
                                                           dir / "ca.crt",
                                                           "--peer-client-cert-auth"},
                                  dir / (name + ".log")));
    ASSERT_TRUE(members.back()->started());
  }
  for (auto& m : members) {
    ASSERT_TRUE(m->WaitForLog("ready to serve client requests", kReadyBound)) << m->Log();
  }

  const std::string etcdctl =
      "ETCDCTL_API=3 timeout 120 etcdctl --cacert " + (dir / "ca.crt") + " ";
  const std::string patient = "--dial-timeout=30s --command-timeout=60s ";
  // A refused handshake fails at once; the client would only go on retrying it until its limit.
  const std::string impatient = "--dial-timeout=5s --command-timeout=5s ";
  const std::string ours =
      "--cert " + (dir / "etcdclient.crt") + " --key " + (dir / "etcdclient.key") + " ";
  auto health = Shell(etcdctl + patient + ours + "--endpoints " + endpoints + " endpoint health");
  EXPECT_EQ(health.status, 0) << health.output;
  size_t healthy = 0;
  for (size_t at = 0; (at = health.output.find("is healthy", at)) != std::string::npos; ++at)
    ++healthy;
  EXPECT_EQ(healthy, 3u) << health.output;

  // Written through the first member, read through the last: the peers replicate over TLS.
  auto put =
      Shell(etcdctl + patient + ours + "--endpoints " + url(ports[0]) + " put /tolvo/test issued");
  EXPECT_EQ(put.status, 0) << put.output;
  auto get = Shell(etcdctl + patient + ours + "--endpoints " + url(ports[2]) +
                   " get --consistency=l --print-value-only /tolvo/test");
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(get.output, "issued\n");

  const std::string theirs = "--cert " + (dir / "foreign/etcdclient.crt") + " --key " +
                             (dir / "foreign/etcdclient.key") + " ";
  auto refused =
      Shell(etcdctl + impatient + theirs + "--endpoints " + url(ports[1]) + " endpoint health");
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("is unhealthy"), std::string::npos) << refused.output;
  EXPECT_TRUE(members[1]->WaitForLog("rejected connection from \"127.0.0.1", 60s))
      << members[1]->Log();
}

}  // namespace
}  // namespace tolvo::gencert
