// The cluster certificate set: what a re-check keeps and what it re-issues.
#include "common/pkg/gencert/cluster_certificates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>

#include "common/pkg/gencert/test/support.h"
#include "lib/clock/fake.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::gencert {
namespace {

using pkitest::kApiSANs;
using pkitest::kCluster;
using pkitest::kEtcdSANs;
using pkitest::Lines;
using pkitest::Shared;
using pkitest::SharedSet;

const std::vector<std::string>& kMain = pkitest::kMainPairs;
const std::vector<std::string>& kAggLayer = pkitest::kAggLayerPairs;

// The union of both name lists; being a std::set, it can be compared directly with the names
// gathered from a set's map, whatever order the lists are in.
std::set<std::string> All() {
  std::set<std::string> s(kMain.begin(), kMain.end());
  s.insert(kAggLayer.begin(), kAggLayer.end());
  return s;
}

// Keys for re-issued pairs in the tests that are about what is kept and what is re-issued, not
// about issuing: drawn in turn from a few keys made once.
FactorySeams PooledKeys() {
  // Made on the first call and shared by every later one. It is held through a pointer that is
  // never deleted, so no destructor runs at exit while a set could still draw from it.
  static std::vector<PrivateKey>* pool = [] {
    auto* keys = new std::vector<PrivateKey>();
    for (int i = 0; i < 5; ++i) {
      if (auto k = GenerateRSAKey()) keys->push_back(*k);
    }
    return keys;
  }();
  // One counter serves all seams returned here, so a new set goes on where the last one stopped.
  // With five keys, a call that finds next at 7 hands out key 2 and leaves 8. A whole new main set
  // draws more than five times, so pairs in it can share a key; Changed still tells old from new
  // because it compares the certificate text too.
  static size_t next = 0;
  // The lambda captures nothing: pool and next are statics, so the seams stay usable after this
  // function has returned.
  return FactorySeams{
      .generate_key = []() -> Result<PrivateKey> { return (*pool)[next++ % pool->size()]; }};
}

// A set with the shared pairs in a map of its own, which re-issues with pooled keys. Tests change
// it by replacing or erasing map entries, not by writing into a pair, and so leave the shared set
// as it was for the tests that follow.
ClusterCertificates CopyOfShared() {
  ClusterCertificates c(PooledKeys());
  c.pairs = SharedSet().pairs;
  return c;
}

// The names whose texts differ between the two sets (present in one only counts).
std::set<std::string> Changed(const ClusterCertificates& before, const ClusterCertificates& after) {
  // Two passes are needed: the first walks the later set and finds new, null and differing pairs,
  // the second finds names that were dropped. For example, {ca, kubelet} against {ca} gives
  // {kubelet}, from the second pass alone.
  std::set<std::string> out;
  for (const auto& [name, pair] : after.pairs) {
    // The order of the conditions matters: the lookup and both null checks come before any text is
    // read through the pairs. A null pair on either side counts as changed, even if it is null on
    // both.
    const auto it = before.pairs.find(name);
    if (it == before.pairs.end() || !it->second || !pair || it->second->cert != pair->cert ||
        it->second->priv != pair->priv) {
      out.insert(name);
    }
  }
  for (const auto& [name, pair] : before.pairs) {
    if (!after.pairs.count(name)) out.insert(name);
  }
  return out;
}

// A pair of the same name issued by the CA of another cluster set.
KeyPairRef FromOtherCA(const std::string& name) {
  // Built once and kept for the whole run. It stores only "ca" and "kubelet", so at() throws for
  // any other name; a test that needs another foreign leaf must add it here.
  static const ClusterCertificates* other = [] {
    auto f = NewCertFactory("ca", "other");
    auto* set = new ClusterCertificates();
    if (!f) return set;
    set->pairs["ca"] = f->GetCA();
    if (auto p = f->CreateKubelet()) set->pairs["kubelet"] = *p;
    return set;
  }();
  return other->pairs.at(name);
}

// 24 * 365 * 11 is 96360 hours, which ignores leap days and so falls a few days short of eleven
// calendar years. The expiry cases depend on a certificate issued that long ago having run out by
// now; a longer validity would need a larger offset.
lib::clock::SystemTime ElevenYearsAgo() {
  return lib::clock::DefaultClock().Now() - std::chrono::hours(24 * 365 * 11);
}

TEST(ClusterCertificates, ANewSetHoldsTheFourteenPairsAndReChecksClean) {
  const ClusterCertificates& set = SharedSet();
  std::set<std::string> names;
  for (const auto& [name, pair] : set.pairs) {
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->name, name);
    names.insert(name);
  }
  EXPECT_EQ(names, All());
  EXPECT_EQ(GetX509Certificate(set.pairs.at("kube-controller-manager"))->CommonName(),
            "system:kube-controller-manager");
  // rfind with position 0 matches only at the start, so this is a prefix test: what follows the
  // "@" is left unchecked.
  EXPECT_EQ(GetX509Certificate(set.pairs.at("front-proxy-ca"))
                ->CommonName()
                .rfind("front-proxy-ca.prod@", 0),
            0u);

  // The second half re-checks with the same lists and expects three things together: no output, a
  // false result, and no pair whose text differs.
  ClusterCertificates copy = CopyOfShared();
  testcapture::FdCapture out(STDOUT_FILENO);
  auto r = copy.ValidateAndUpdate(kCluster, kApiSANs, kEtcdSANs);
  EXPECT_EQ(out.Stop(), "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(Changed(SharedSet(), copy).empty());
}

// One way of disturbing a good set and what the re-check must then do. Cases use designated
// initializers, which must follow the declaration order, so a new field has to be placed with that
// in mind. A field left out keeps its default: the usual lists, nothing re-issued, no output, and
// a true result.
struct MutationCase {
  const char* what;
  std::function<void(ClusterCertificates&)> mutate;
  std::vector<std::string> api = kApiSANs;
  std::vector<std::string> etcd = kEtcdSANs;
  std::set<std::string> reissued;  // every other pair stays byte for byte
  // The number of lines must match exactly; only the text of each is a prefix, because expiry
  // messages go on with the current time.
  std::vector<std::string> lines;  // standard output, line by line (a prefix of each line)
  // What ValidateAndUpdate should return: true if it re-issued something, false if it kept
  // everything.
  bool result = true;
  bool open_end = false;  // the output's last line has no line break
};

std::vector<MutationCase> MutationCases() {
  std::vector<std::string> more_api = kApiSANs;
  more_api.push_back("10.0.0.6");
  std::vector<std::string> with_empty = kApiSANs;
  with_empty.push_back("");
  std::vector<std::string> main_set(kMain.begin(), kMain.end());
  return {
      {.what = "nothing changed", .mutate = [](ClusterCertificates&) {}, .result = false},
      {.what = "a master address added",
       .mutate = [](ClusterCertificates&) {},
       .api = more_api,
       .reissued = {"kube-apiserver"},
       .lines = {"kube-apiserver certificate has been updated. reason: certificate "
                 "'kube-apiserver' contains wrong SANs"}},
      {.what = "the etcd list changed (etcdpeer is checked for its chain only)",
       .mutate = [](ClusterCertificates&) {},
       .etcd = {"127.0.0.1", "localhost", "etcd-1.prod"},
       .reissued = {"etcdserver"},
       .lines = {"etcdserver certificate has been updated. reason: certificate 'etcdserver' "
                 "contains wrong SANs"}},
      {.what = "an empty entry in the API server list",
       .mutate = [](ClusterCertificates&) {},
       .api = with_empty,
       .reissued = {"kube-apiserver"},
       .lines = {"kube-apiserver certificate has been updated. reason: certificate "
                 "'kube-apiserver' contains wrong SANs"}},
      {.what = "the CA missing: a whole new main set, printed by no line",
       .mutate = [](ClusterCertificates& c) { c.pairs.erase("ca"); },
       .reissued = {main_set.begin(), main_set.end()}},
      {.what = "the CA's texts broken",
       .mutate =
           [](ClusterCertificates& c) {
             // Only the certificate text is broken. The key is read from the old entry before the
             // assignment replaces it.
             c.pairs["ca"] = pkitest::MakePair("ca", "garbage", c.pairs["ca"]->priv);
           },
       .reissued = {main_set.begin(), main_set.end()}},
      {.what = "the CA's key swapped for another",
       .mutate =
           [](ClusterCertificates& c) {
             // Certificate and key are each readable here, but they no longer belong together, so
             // this case fails unless the check compares the two.
             c.pairs["ca"] =
                 pkitest::MakePair("ca", c.pairs["ca"]->cert, c.pairs["front-proxy-ca"]->priv);
           },
       .reissued = {main_set.begin(), main_set.end()}},
      {.what = "a leaf missing: re-issued by the existing CA",
       .mutate = [](ClusterCertificates& c) { c.pairs.erase("kube-apiserver-kubelet-client"); },
       .reissued = {"kube-apiserver-kubelet-client"},
       .lines = {"kube-apiserver-kubelet-client certificate has been updated. reason: failed to "
                 "get certificate "
                 "'kube-apiserver-kubelet-client': 'keyPair is nil'"}},
      {.what = "a leaf's file empty",
       .mutate =
           [](ClusterCertificates& c) {
             // The entry exists but its texts are empty, which gives a different reason from an
             // erased entry: a read error in place of "keyPair is nil". The expected line starts
             // with the pair's name, while the quoted name in the reason is "system:kube-proxy".
             c.pairs["kube-proxy"] = pkitest::MakePair("kube-proxy", "", "");
           },
       .reissued = {"kube-proxy"},
       .lines = {"kube-proxy certificate has been updated. reason: failed to get certificate "
                 "'system:kube-proxy': "
                 "'unable to read Certificate kube-proxy: tls: failed to find any PEM data in "
                 "certificate input'"}},
      {.what = "a leaf from another CA",
       .mutate = [](ClusterCertificates& c) { c.pairs["kubelet"] = FromOtherCA("kubelet"); },
       .reissued = {"kubelet"},
       .lines =
           {"kubelet certificate has been updated. reason: failed to verify certificate 'kubelet': "
            "'x509: certificate signed by unknown authority'"}},
      {.what = "an expired leaf",
       .mutate =
           [](ClusterCertificates& c) {
             // The factory gets a pointer to this clock, so the clock must outlive it. The leaf is
             // issued by the set's own CA, which leaves its dates as the only thing to refuse.
             lib::clock::FakeClock old(ElevenYearsAgo());
             c.pairs["kubecfg"] = *LoadCertFactory(c.pairs["ca"], {.clock = &old})->CreateKubecfg();
           },
       .reissued = {"kubecfg"},
       .lines =
           {"kubecfg certificate has been updated. reason: failed to verify certificate 'kubecfg': "
            "'x509: certificate has expired or is not yet valid: current time "}},
      {.what = "an expired front-proxy CA: a new front-proxy set only",
       .mutate =
           [](ClusterCertificates& c) {
             // Both front-proxy pairs come from one factory under the old clock, so they fit each
             // other and only their age is wrong. The two re-issued pairs are announced by a
             // single line, without a line break at its end.
             lib::clock::FakeClock old(ElevenYearsAgo());
             auto f = NewCertFactory("front-proxy-ca", kCluster, {.clock = &old});
             c.pairs["front-proxy-ca"] = f->GetCA();
             c.pairs["front-proxy-client"] = *f->CreateFrontProxyClient();
           },
       .reissued = {"front-proxy-ca", "front-proxy-client"},
       .lines = {"Front proxy CA certificate is invalid: 'failed to verify certificate CA: 'x509: "
                 "certificate has "
                 "expired or is not yet valid: current time "},
       .open_end = true},
      {.what = "the front-proxy CA missing",
       .mutate = [](ClusterCertificates& c) { c.pairs.erase("front-proxy-ca"); },
       .reissued = {"front-proxy-ca", "front-proxy-client"}},
      {.what = "the front-proxy client issued by the main CA",
       .mutate =
           [](ClusterCertificates& c) {
             // The main CA is a valid issuer, but for the wrong chain: this client must verify
             // against front-proxy-ca. That CA itself still checks out, so only the client is
             // replaced.
             c.pairs["front-proxy-client"] =
                 *LoadCertFactory(c.pairs["ca"])->CreateFrontProxyClient();
           },
       .reissued = {"front-proxy-client"},
       .lines =
           {"front-proxy-client certificate has been updated. reason: failed to verify certificate "
            "'front-proxy-client': 'x509: certificate signed by unknown authority'"}},
      {.what = "an extra pair survives",
       .mutate =
           [](ClusterCertificates& c) { c.pairs["extra"] = pkitest::MakePair("extra", "x", "y"); },
       .result = false},
  };
}

TEST(ClusterCertificates, ReCheckKeepsWhatChecksOutAndReIssuesWhatFails) {
  for (const MutationCase& c : MutationCases()) {
    SCOPED_TRACE(c.what);
    ClusterCertificates set = CopyOfShared();
    c.mutate(set);
    // Taken after the mutation, so that Changed reports what the re-check did and not what the
    // case did. Against the shared set, the "extra" pair would count as changed although the
    // re-check leaves it alone.
    const ClusterCertificates before = set;
    testcapture::FdCapture out(STDOUT_FILENO);
    auto r = set.ValidateAndUpdate(kCluster, c.api, c.etcd);
    // The capture ends before the first assertion; gtest reports failures on standard output, and
    // they would otherwise be swallowed or counted as lines.
    const std::string raw = out.Stop();
    const std::vector<std::string> lines = Lines(raw);
    ASSERT_TRUE(r) << r.error().Text();
    // The emptiness check guards back(), which is undefined on an empty string.
    if (!raw.empty()) EXPECT_EQ(raw.back() != '\n', c.open_end) << raw;
    EXPECT_EQ(*r, c.result);
    std::set<std::string> changed = Changed(before, set);
    EXPECT_EQ(changed, c.reissued);
    // This has to be an ASSERT: the loop below indexes c.lines by the number of lines printed.
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];

    // What was re-issued checks out, chains to the CA the set now holds, and a second
    // re-check finds nothing, unless the lists themselves can never match.
    const bool never_matches = std::find(c.api.begin(), c.api.end(), "") != c.api.end();
    for (const std::string& name : changed) {
      // The two CAs are the roots of the check below, so they are not themselves checked against
      // one.
      if (name == "ca" || name == "front-proxy-ca") continue;
      const std::string root = name == "front-proxy-client" ? "front-proxy-ca" : "ca";
      // Verify returns an error, so false means the pair passed. The root is read from the set
      // after the re-check: when the CA was replaced, a leaf still signed by the old one fails
      // here.
      EXPECT_FALSE(Verify(set.pairs.at(name), pkitest::OptionsWithRoot(set.pairs.at(root))))
          << name;
    }
    const ClusterCertificates repaired = set;
    testcapture::FdCapture again_out(STDOUT_FILENO);
    auto again = set.ValidateAndUpdate(kCluster, c.api, c.etcd);
    again_out.Stop();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, never_matches);
    // With a list that never matches, each re-check issues kube-apiserver anew, and nothing else
    // may move along with it.
    EXPECT_EQ(Changed(repaired, set),
              never_matches ? std::set<std::string>{"kube-apiserver"} : std::set<std::string>{});
    if (set.pairs.count("extra")) {
      EXPECT_EQ(set.pairs.at("extra"), before.pairs.at("extra"));
    }
  }
}

TEST(ClusterCertificates, AFailedLeafRepairReturnsTheErrorAndKeepsTheCA) {
  // This key source fails on every call, so any attempt to issue a pair ends in "no entropy". The
  // steps below share one set, and each erase adds to the damage left by the one before.
  ClusterCertificates set(FactorySeams{
      .generate_key = [] { return Result<PrivateKey>(Fail(Error::New("no entropy"))); }});
  set.pairs = SharedSet().pairs;
  set.pairs.erase("kubelet");
  auto r = set.ValidateAndUpdate(kCluster, kApiSANs, kEtcdSANs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no entropy");
  EXPECT_EQ(set.pairs.at("ca"), Shared("ca"));
  EXPECT_EQ(set.pairs.count("kubelet"), 0u);
  set.pairs.erase("ca");
  // Without a CA the two entry points differ: ValidateAndUpdateCerts refuses outright, while
  // ValidateAndUpdate tries to make a new main set and so reaches the failing key source.
  auto no_ca = set.ValidateAndUpdateCerts(kCluster, kApiSANs, kEtcdSANs);
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().Text(), "CA certificate isn't defined");
  auto regen = set.ValidateAndUpdate(kCluster, kApiSANs, kEtcdSANs);
  ASSERT_FALSE(regen);
  EXPECT_EQ(regen.error().Text(), "no entropy");
  set.pairs.erase("front-proxy-ca");
  EXPECT_EQ(set.ValidateAndUpdateAggLayerCerts(kCluster).error().Text(),
            "There is no Front Proxy CA certificate");
}

// A key source that fails once and then works: the failed leaf repair is an error and the CA
// stays, although regenerating the whole set would now succeed; the next re-check repairs the
// leaf from the same CA.
TEST(ClusterCertificates, AOneLeafRepairFailureNeverRotatesTheCA) {
  // Held by shared_ptr so that the test and any copy of the lambda inside the set count in the
  // same place.
  auto calls = std::make_shared<int>(0);
  FactorySeams pooled = PooledKeys();
  ClusterCertificates set(FactorySeams{.generate_key = [calls, pooled]() -> Result<PrivateKey> {
    // The post-increment makes the first call see 0 and fail; the second sees 1 and takes a pooled
    // key.
    if ((*calls)++ == 0) return Fail(Error::New("no entropy"));
    return pooled.generate_key();
  }});
  set.pairs = SharedSet().pairs;
  set.pairs.erase("kubelet");
  testcapture::FdCapture out(STDOUT_FILENO);
  auto r = set.ValidateAndUpdate(kCluster, kApiSANs, kEtcdSANs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no entropy");
  // Exactly one key was asked for: the failure ended the re-check without a retry and without an
  // attempt at a new CA.
  EXPECT_EQ(1, *calls);
  EXPECT_EQ(Changed(SharedSet(), set), (std::set<std::string>{"kubelet"}));  // still missing

  auto again = set.ValidateAndUpdate(kCluster, kApiSANs, kEtcdSANs);
  out.Stop();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(*again);
  EXPECT_EQ(2, *calls);  // one key: the kubelet pair's
  EXPECT_EQ(Changed(SharedSet(), set), (std::set<std::string>{"kubelet"}));
  EXPECT_EQ(set.pairs.at("ca"), Shared("ca"));
  EXPECT_FALSE(ValidateKubelet(set.pairs.at("kubelet"), pkitest::OptionsWithRoot(Shared("ca"))));
}

// However a master writes an address, the set made from its lists fits them at the next
// re-check, and fits another master that writes the same addresses otherwise.
TEST(ClusterCertificates, AddressSpellingsSettleInOnePass) {
  struct Row {
    const char* what;
    std::vector<std::string> api, etcd, other_api, other_etcd;
  };
  const Row rows[] = {
      {"IPv6 with zero groups written out",
       {"fd00:0:0::1", "[fd00:0:0::2]:443", "fd00:0000:0000:0000:0000:0000:0000:0003"},
       {"fd00:0:0::1", "fd00::2"},
       {"fd00::1", "fd00::2", "fd00::3"},
       {"fd00::1", "[fd00::2]:2379"}},
      {"upper case IPv6",
       {"FD00::1", "[FD00::A]:6443"},
       {"FD00::1"},
       {"fd00::1", "fd00::a"},
       {"fd00::1"}},
      {"IPv4-mapped IPv6",
       {"::ffff:10.0.0.5", "10.0.0.5", "::FFFF:10.0.0.6"},
       {"::ffff:10.0.0.5"},
       {"10.0.0.5", "10.0.0.6"},
       {"10.0.0.5"}},
      {"IPv4 with a port and without",
       {"10.0.0.5:443", "10.0.0.5"},
       {"10.0.0.5"},
       {"10.0.0.5"},
       {"10.0.0.5:2380"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto set = GetClusterCertificates(kCluster, row.api, row.etcd, PooledKeys());
    ASSERT_TRUE(set) << set.error().Text();
    // Both rounds compare with this first state, so a pair re-issued in either round shows up.
    const ClusterCertificates made = *set;
    for (const auto& [api, etcd] :
         {std::pair{&row.api, &row.etcd}, {&row.other_api, &row.other_etcd}}) {
      testcapture::FdCapture out(STDOUT_FILENO);
      auto r = set->ValidateAndUpdate(kCluster, *api, *etcd);
      const std::string printed = out.Stop();
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(*r) << printed;
      EXPECT_EQ(printed, "");
      EXPECT_EQ(Changed(made, *set), std::set<std::string>{});
    }
  }
}

TEST(ClusterCertificates, CheckAndRotateMakesAMissingFrontProxySet) {
  ClusterCertificates set = CopyOfShared();
  // Only the CA is erased, yet the client is expected to change too, because it has to chain to
  // the new CA. CheckAndRotate prints a line for this, whereas ValidateAndUpdate repairs the same
  // damage silently.
  set.pairs.erase("front-proxy-ca");
  testcapture::FdCapture out(STDOUT_FILENO);
  auto r = set.CheckAndRotate(kCluster, kApiSANs, kEtcdSANs);
  EXPECT_EQ(out.Stop(), "front-proxy-ca certificate has been updated\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.updated);
  EXPECT_EQ(Changed(SharedSet(), set),
            (std::set<std::string>{"front-proxy-ca", "front-proxy-client"}));
  auto clean = set.CheckAndRotate(kCluster, {"other"}, {});  // SANs are not examined
  ASSERT_FALSE(clean.err);
  EXPECT_FALSE(clean.updated);
  // A missing main CA is an error here and is not regenerated, unlike in ValidateAndUpdate.
  set.pairs.erase("ca");
  EXPECT_EQ(set.CheckAndRotate(kCluster, kApiSANs, kEtcdSANs).err.Text(),
            "CA certificate isn't defined");
}

TEST(ClusterCertificates, SaveToDirWritesEveryPair) {
  pkitest::TempDir t;
  ASSERT_FALSE(SharedSet().SaveToDir(t / "set"));
  for (const std::string& name : All()) {
    EXPECT_EQ(pkitest::Slurp(t / ("set/" + name + ".crt")), Shared(name)->cert) << name;
    // Key files must be readable and writable by their owner alone; the mode of the .crt files is
    // not checked.
    EXPECT_EQ(pkitest::ModeOf(t / ("set/" + name + ".key")), 0600u) << name;
  }
}

}  // namespace
}  // namespace tolvo::gencert
