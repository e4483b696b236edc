// A master's serving certificates: reuse of fitting pairs, re-issue when a SAN, the CA, the
// validity or a usage changed, configured pairs, checked with the openssl tool.
#include "core/pkg/node/kubelet/controller/serving_certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/pkg/node/kubelet/controller/test/node_fixture.h"
#include "lib/clock/fake.h"
#include "lib/fs/fs.h"

namespace tolvo::kubelet {
namespace {

using test::Node;
namespace fs = std::filesystem;
using nodefiles_test::RunCommand;

// Issues from the same CA that Node installs under "current", so its pairs chain correctly. A test
// that needs a back-dated certificate passes a fake clock.
gencert::CertFactory ClusterFactory(const lib::clock::Clock* clock = nullptr) {
  auto f = gencert::LoadCertFactory(test::ClusterSet().pairs.at("ca"), {.clock = clock});
  EXPECT_TRUE(f.has_value());
  return *f;
}

// The modification time is kept beside the bytes so that rewriting a file with identical content
// still shows as a change.
struct Stamp {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a failed time lookup yields the minimum time instead of throwing.
  return {*lib::fs::ReadFile(path), fs::last_write_time(path, ec)};
}

// Only the output is returned, not the exit status, so callers search the text for what they
// expect.
std::string Openssl(const std::string& args) { return RunCommand("openssl " + args).output; }

TEST(KubeletServingCerts, CurrentPairThatFitsIsCopied) {
  Node n(test::kMaster);
  auto api = ClusterFactory().CreateKubeApiserver(APIServerSANs(*n.cfg));
  ASSERT_TRUE(api.has_value());
  // Replaces the API server pair that Node installed with one issued for exactly the SANs this
  // configuration expects. A byte-for-byte copy in "instance" then proves that nothing was
  // re-issued.
  ASSERT_FALSE((*api)->SaveToDir(n.Safe() + "/current"));
  ASSERT_FALSE(n.Ctl().prepareServerCertificatesOnMaster(*n.cfg));
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kube-apiserver.crt"), (*api)->cert);
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kube-apiserver.key"), (*api)->priv);
}

TEST(KubeletServingCerts, IssuedOnceThenReused) {
  Node n(test::kMaster);  // its own node_address_ip is not in the package's pairs
  const std::string inst = n.Safe() + "/instance/";
  ASSERT_FALSE(n.Ctl().prepareServerCertificatesOnMaster(*n.cfg));
  for (const char* name : {"kube-apiserver", "etcdpeer", "etcdserver"}) {
    // A certificate that differs from the one in "current" shows that the pair was issued, not
    // copied.
    EXPECT_NE(n.dir.Read(std::string("safe_config_dir/instance/") + name + ".crt"),
              n.dir.Read(std::string("safe_config_dir/current/") + name + ".crt"))
        << name;
    // Checks the chain up to the cluster CA and the server usage with a tool independent of the
    // code under test.
    std::string v = Openssl("verify -purpose sslserver -CAfile '" + n.Safe() +
                            "/current/ca.crt' '" + inst + name + ".crt'");
    EXPECT_NE(v.find(": OK"), std::string::npos) << name << ": " << v;
    // Mode 0600 keeps the private key readable by its owner alone.
    EXPECT_EQ(lib::fs::ModeOf(inst + name + ".key"), 0600u);
  }
  std::string sans =
      Openssl("x509 -noout -ext subjectAltName -in '" + inst + "kube-apiserver.crt'");
  for (const char* want : {"DNS:kubernetes.default.svc.cluster.local", "IP Address:10.0.0.10",
                           "IP Address:127.0.0.1", "IP Address:100.64.0.1"}) {
    EXPECT_NE(sans.find(want), std::string::npos) << want << " in " << sans;
  }
  EXPECT_NE(Openssl("x509 -noout -ext subjectAltName -in '" + inst + "etcdserver.crt'")
                .find("DNS:etcd0.etcd.tolvo.internal"),
            std::string::npos);
  // The etcdserver pair needs client authentication besides server authentication; the test with a
  // server-only certificate below relies on the same rule.
  std::string purposes = Openssl("x509 -noout -purpose -in '" + inst + "etcdserver.crt'");
  EXPECT_NE(purposes.find("SSL client : Yes"), std::string::npos) << purposes;

  // A second run finds every pair fitting and writes nothing.
  std::map<std::string, Stamp> before;
  // Takes in whatever the first run wrote, keys as well as certificates. Because inst ends in a
  // slash, the iterator's paths equal inst plus the file name, which the lookup by path further
  // down depends on.
  for (const auto& e : fs::directory_iterator(inst)) before[e.path()] = StampOf(e.path());
  ASSERT_FALSE(n.Ctl().prepareServerCertificatesOnMaster(*n.cfg));
  for (const auto& [path, stamp] : before) EXPECT_EQ(StampOf(path), stamp) << path;

  // One more expected address: issued anew.
  n.cfg->SetMerge("tolvo_cloud_provider.secondary_ip", lib::value::Value(std::string("10.9.9.9")));
  ASSERT_FALSE(n.Ctl().prepareServerCertificatesOnMaster(*n.cfg));
  EXPECT_NE(StampOf(inst + "kube-apiserver.crt").bytes, before[inst + "kube-apiserver.crt"].bytes);
  // The extra address reaches the etcd pairs too, not just the API server's.
  EXPECT_NE(Openssl("x509 -noout -ext subjectAltName -in '" + inst + "etcdpeer.crt'")
                .find("IP Address:10.9.9.9"),
            std::string::npos);
}

TEST(KubeletServingCerts, ExpiredForeignOrWrongUsageIsReissued) {
  Node n(test::kMaster);
  const std::string inst = n.Safe() + "/instance";
  // The SAN lists come from the configuration itself, so each pair below has matching names and is
  // rejected for its one planted defect.
  auto api_sans = APIServerSANs(*n.cfg);
  auto etcd_sans = EtcdSANs(*n.cfg);
  // Expired: issued 3651 days ago.
  lib::clock::FakeClock past(lib::clock::DefaultClock().Now() - std::chrono::hours(24 * 3651));
  auto old = ClusterFactory(&past).CreateKubeApiserver(api_sans);
  ASSERT_TRUE(old.has_value());
  // SaveToDir names the files after the pair, so the three bad pairs land under kube-apiserver,
  // etcdpeer and etcdserver without overwriting each other.
  ASSERT_FALSE((*old)->SaveToDir(inst));
  // Foreign: another CA.
  auto other = gencert::NewCertFactory("ca", "other");
  ASSERT_TRUE(other.has_value());
  auto foreign = other->CreateEtcdPeer(etcd_sans);
  ASSERT_TRUE(foreign.has_value());
  ASSERT_FALSE((*foreign)->SaveToDir(inst));
  // A server-only certificate as etcdserver (no client authentication).
  auto server_only = ClusterFactory().CreateServerAuthCertificate("etcdserver", etcd_sans);
  ASSERT_TRUE(server_only.has_value());
  ASSERT_FALSE((*server_only)->SaveToDir(inst));

  ASSERT_FALSE(n.Ctl().prepareServerCertificatesOnMaster(*n.cfg));
  // Comparing with the planted certificate is enough here: if the bad pair had been reused, the
  // bytes would be equal.
  EXPECT_NE(n.dir.Read("safe_config_dir/instance/kube-apiserver.crt"), (*old)->cert);
  EXPECT_NE(n.dir.Read("safe_config_dir/instance/etcdpeer.crt"), (*foreign)->cert);
  EXPECT_NE(n.dir.Read("safe_config_dir/instance/etcdserver.crt"), (*server_only)->cert);

  // The same server-only certificate fits as etcdpeer, which requires no usage.
  const gencert::CertPool pool = {*gencert::GetX509Certificate(test::ClusterSet().pairs.at("ca"))};
  // The key path comes first, then the certificate path. This overwrites the etcdpeer pair that
  // was just issued.
  ASSERT_FALSE((*server_only)->SaveToFiles(inst + "/etcdpeer.key", inst + "/etcdpeer.crt"));
  // An empty usage list demands nothing, so a server-only certificate passes on its SANs, chain
  // and validity.
  auto peer = tryExistingCertificatesOnMaster(n.Safe(), pool, "etcdpeer", etcd_sans, {});
  EXPECT_TRUE(peer.fits);
  auto server = tryExistingCertificatesOnMaster(
      n.Safe(), pool, "etcdpeer", etcd_sans,
      {gencert::ExtKeyUsage::kClientAuth, gencert::ExtKeyUsage::kServerAuth});
  EXPECT_FALSE(server.fits);
  // A pair that does not fit is reported through fits alone. The error stays empty, so the caller
  // can tell a misfit from a failure and go on to issue a new pair.
  EXPECT_FALSE(server.err);
}

TEST(KubeletServingCerts, ConfiguredPairsAndSNI) {
  // kMaster ends with a newline, so "extras" starts a new top-level key of the same YAML document.
  Node n(test::kMaster +
         "extras:\n  kubernetes:\n    api_server:\n      cert: ' CERT '\n      key: KEY\n"
         "      sni_certs:\n        zz: {cert: C1, key: K1}\n        aa: {cert: C0}\n");
  ASSERT_FALSE(n.Ctl().prepareServerCertificatesOnMaster(*n.cfg));
  // The blanks around ' CERT ' are trimmed. The text is then written as given, with no check that
  // it is a certificate.
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kube-apiserver.crt"), "CERT");
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kube-apiserver.key"), "KEY");
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kubernetes-master-sni-0.crt"),
            "C0");  // "aa" sorts first
  // The "aa" entry has no key, yet its file is created empty. Checking existence first separates
  // an empty file from an absent one.
  EXPECT_TRUE(fs::exists(n.Safe() + "/instance/kubernetes-master-sni-0.key"));
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kubernetes-master-sni-0.key"), "");
  // SNI files are numbered by sorted entry name, not by position in the YAML: "aa" becomes 0 and
  // "zz" becomes 1.
  EXPECT_EQ(n.dir.Read("safe_config_dir/instance/kubernetes-master-sni-1.key"), "K1");
  for (const char* key : {"kube-apiserver.key", "kubernetes-master-sni-1.key"}) {
    EXPECT_EQ(lib::fs::ModeOf(n.Safe() + "/instance/" + key), 0600u) << key;
  }
}

// A configured certificate without its key, or a key without its certificate, would give the
// API server a pair that does not match: an error naming both keys, and nothing written.
TEST(KubeletServingCerts, HalfAConfiguredPairIsRefused) {
  // The second row pairs a key with a certificate of two blanks, which counts as unset after
  // trimming, so the message names the keys the other way round.
  for (const auto& [extra, set, unset] :
       {std::tuple{"extras: {kubernetes: {api_server: {cert: CERT}}}\n", "cert", "key"},
        std::tuple{"extras: {kubernetes: {api_server: {key: KEY, cert: '  '}}}\n", "key",
                   "cert"}}) {
    SCOPED_TRACE(extra);
    Node n(test::kMaster + extra);
    Error err = n.Ctl().prepareServerCertificatesOnMaster(*n.cfg);
    EXPECT_EQ(err.Text(), std::string("Configuration key \"extras.kubernetes.api_server.") + set +
                              "\" is set but \"extras.kubernetes.api_server." + unset +
                              "\" is not: the API server takes its serving certificate and key "
                              "as one pair, so both are set or neither (then the agent issues "
                              "the pair)");
    EXPECT_FALSE(fs::exists(n.Safe() + "/instance/kube-apiserver.crt"));
    EXPECT_FALSE(fs::exists(n.Safe() + "/instance/kube-apiserver.key"));
    // The etcd pair is absent as well, so the configured pair is checked before any of these files
    // is written.
    EXPECT_FALSE(fs::exists(n.Safe() + "/instance/etcdpeer.crt"));
  }
}

TEST(KubeletServingCerts, MissingCurrentPairFailsBeforeEtcd) {
  Node n(test::kMaster);
  // Removes just the certificate; the key stays, and the half pair left in "current" is an error
  // rather than a reason to issue a new one.
  fs::remove(n.Safe() + "/current/kube-apiserver.crt");
  Error err = n.Ctl().prepareServerCertificatesOnMaster(*n.cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("kube-apiserver.crt"), std::string::npos) << err.Text();
  // The API server pair is handled before the etcd ones, and its error ends the pass there.
  EXPECT_FALSE(fs::exists(n.Safe() + "/instance/etcdpeer.crt"));
}

TEST(KubeletServingCerts, CompareSanList) {
  auto pair =
      ClusterFactory().CreateKubeApiserver({"b.example", "10.0.0.1", "fd00::1", "a.example"});
  ASSERT_TRUE(pair.has_value());
  auto cert = *gencert::GetX509Certificate(*pair);
  const struct {
    std::vector<std::string> expected;
    bool equal;
  } rows[] = {
      {{"a.example", "b.example", "10.0.0.1", "fd00::1"}, true},
      {{"fd00::1", "", "10.0.0.1", "a.example", "b.example", "a.example", ""},
       true},                                                         // order, repeats, empties
      {{"a.example", "b.example", "10.0.0.1", "fd00:0:0::1"}, true},  // IPv6 canonical text
      {{"a.example:443", "b.example", "10.0.0.1:6443", "fd00::1"}, true},  // ports as issued
      {{"a.example", "b.example", "10.0.0.1"}, false},
      {{"a.example", "b.example", "10.0.0.1", "fd00::1", "10.0.0.2"}, false},
      {{"A.example", "b.example", "10.0.0.1", "fd00::1"}, false},  // case-sensitive
  };
  for (const auto& row : rows) {
    EXPECT_EQ(compareSanList(cert, row.expected), row.equal)
        << ::testing::PrintToString(row.expected);
  }
  // An empty certificate does not match even an empty list, so a missing certificate cannot pass
  // as a fitting one.
  EXPECT_FALSE(compareSanList(gencert::Certificate(), {}));
  // An e-mail entry is issued as an e-mail SAN and compared as one, so the pair is reused.
  auto mail = ClusterFactory().CreateKubeApiserver({"ops@example.com", "a.example"});
  ASSERT_TRUE(mail.has_value());
  EXPECT_TRUE(
      compareSanList(*gencert::GetX509Certificate(*mail), {"a.example", "ops@example.com"}));
}

}  // namespace
}  // namespace tolvo::kubelet
