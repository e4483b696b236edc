// The cluster certificate set: building, re-checking and repairing it.
#include "common/pkg/gencert/cluster_certificates.h"

#include <cstdio>
#include <functional>

#include "common/pkg/object-store/objectstore.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::gencert {

using lib::gofmt::Sprintf;

namespace {

// The two address lists travel together from a public method's parameters to the leaf checks and
// issuers. They are references, so a Lists must not outlive the call whose arguments it was built
// from.
struct Lists {
  const std::vector<std::string>& api;
  const std::vector<std::string>& etcd;
};

// One main-set leaf: how it is re-checked and how it is issued.
struct Leaf {
  // Key of the pair in the map during repair. Generate stores under the issued pair's own name
  // instead, so the two must agree or a repair would not find the pair Generate stored.
  const char* name;
  // Returns an error when the pair has to be re-issued; the error's text becomes the printed
  // reason.
  std::function<Error(const KeyPairRef&, const VerifyOptions&, const Lists&)> check;
  std::function<Result<KeyPairRef>(CertFactory&, const Lists&)> issue;
};

// The eleven main leaves in the order they are made and re-checked.
const std::vector<Leaf>& MainLeaves() {
  using O = const VerifyOptions&;
  using L = const Lists&;
  using P = const KeyPairRef&;
  using F = CertFactory&;
  // Built on the first call and shared afterwards. The lambdas capture nothing, so an entry holds
  // no state of a particular certificate set; factory, options and lists arrive with each call.
  static const std::vector<Leaf> leaves = {
      {"kube-apiserver", [](P p, O o, L l) { return ValidateKubeApiserver(p, o, l.api); },
       [](F f, L l) { return f.CreateKubeApiserver(l.api); }},
      {"kube-apiserver-kubelet-client",
       [](P p, O o, L) { return ValidateKubeApiserverKubeletClient(p, o); },
       [](F f, L) { return f.CreateKubeApiserverKubeletClient(); }},
      {"addon-manager", [](P p, O o, L) { return ValidateAddonManager(p, o); },
       [](F f, L) { return f.CreateAddonManager(); }},
      {"kubelet", [](P p, O o, L) { return ValidateKubelet(p, o); },
       [](F f, L) { return f.CreateKubelet(); }},
      {"kubecfg", [](P p, O o, L) { return ValidateKubecfg(p, o); },
       [](F f, L) { return f.CreateKubecfg(); }},
      {"kube-controller-manager", [](P p, O o, L) { return ValidateKubeControllerManager(p, o); },
       [](F f, L) { return f.CreateKubeControllerManager(); }},
      {"kube-proxy", [](P p, O o, L) { return ValidateKubeProxy(p, o); },
       [](F f, L) { return f.CreateKubeProxy(); }},
      {"kube-scheduler", [](P p, O o, L) { return ValidateKubeScheduler(p, o); },
       [](F f, L) { return f.CreateKubeScheduler(); }},
      {"etcdclient", [](P p, O o, L) { return ValidateEtcdClient(p, o); },
       [](F f, L) { return f.CreateEtcdClient(); }},
      {"etcdserver", [](P p, O o, L l) { return ValidateEtcdServer(p, o, l.etcd); },
       [](F f, L l) { return f.CreateEtcdServer(l.etcd); }},
      // etcdpeer is re-checked for its chain only.
      {"etcdpeer", [](P p, O o, L) { return Verify(p, o); },
       [](F f, L l) { return f.CreateEtcdPeer(l.etcd); }},
  };
  return leaves;
}

constexpr const char* kCA = "ca";
constexpr const char* kFrontProxyCA = "front-proxy-ca";
constexpr const char* kFrontProxyClient = "front-proxy-client";

// Only the given factory's own CA is a root, so main leaves and the front-proxy client each need
// options made from their own factory. The time is read once here, so all checks using one result
// are judged at the same instant.
VerifyOptions OptionsFor(const CertFactory& f, const FactorySeams& seams) {
  VerifyOptions o;
  o.roots = {f.RootCertificate()};
  o.key_usages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  // Judged at the factory's time, the time certificates are made at: a caller that judges a
  // set at another time (the cluster's, where its own clock is off) gives that clock.
  o.current_time = (seams.clock ? *seams.clock : lib::clock::DefaultClock()).Now();
  return o;
}

void PrintUpdated(const std::string& name, const Error& reason) {
  std::fputs(Sprintf("%s certificate has been updated. reason: %v\n", name, reason).c_str(),
             stdout);
  // Pushes the line out at once, even where standard output is a buffered pipe or file.
  std::fflush(stdout);
}

struct Repair {
  bool updated = false;
  Error err;  // a re-issue failed; the repairs before it stay
};

// Checks each main leaf with `check` and re-issues the ones that fail from the factory.
Repair RepairMainLeaves(std::map<KeyPairID, KeyPairRef>& pairs, CertFactory& f, const Lists& lists,
                        const std::function<Error(const Leaf&, const KeyPairRef&)>& check) {
  // The caller chooses the strictness: CheckMainSet passes each leaf's full check, CheckAndRotate
  // passes only Verify. Issuing is the same for both.
  Repair r;
  for (const Leaf& leaf : MainLeaves()) {
    const auto it = pairs.find(leaf.name);
    // An absent leaf reaches the check as a null pair, so it is the check that decides whether it
    // counts as failed.
    const Error why = check(leaf, it == pairs.end() ? nullptr : it->second);
    if (!why) continue;
    auto pair = leaf.issue(f, lists);
    if (!pair) {
      // Stops at the first failed issue. The updated flag still tells whether earlier leaves were
      // replaced, and the failing leaf keeps its old entry.
      r.err = pair.error();
      return r;
    }
    // Replaces the map entry only after issuing succeeded, and prints only after that.
    pairs[leaf.name] = *pair;
    PrintUpdated(leaf.name, why);
    r.updated = true;
  }
  return r;
}

}  // namespace

// The pair must not be null, since its name is read for the key. An existing pair of that name is
// replaced.
void ClusterCertificates::Store(const KeyPairRef& pair) { pairs[pair->name] = pair; }

// Null means absent. Looking up with find keeps the map unchanged, where operator[] would add an
// empty entry.
KeyPairRef ClusterCertificates::Find(const std::string& name) const {
  const auto it = pairs.find(name);
  return it == pairs.end() ? nullptr : it->second;
}

Error ClusterCertificates::Generate(const std::string& cluster_name,
                                    const std::vector<std::string>& api_sans,
                                    const std::vector<std::string>& etcd_sans) {
  auto f = NewCertFactory(kCA, cluster_name, seams_);
  if (!f) return f.error();
  // The new CA goes in before any leaf. If addon-manager, the third leaf, then fails, the map
  // holds the new CA and two new leaves, while the other nine names keep whatever they had before,
  // possibly issued by the former CA.
  Store(f->GetCA());
  const Lists lists{api_sans, etcd_sans};
  for (const Leaf& leaf : MainLeaves()) {
    auto pair = leaf.issue(*f, lists);
    if (!pair) return pair.error();
    Store(*pair);
  }
  // An empty Error means success; callers test it as a condition.
  return {};
}

Error ClusterCertificates::GenerateAggLayerCertificates(const std::string& cluster_name) {
  auto f = NewCertFactory(kFrontProxyCA, cluster_name, seams_);
  if (!f) return f.error();
  Store(f->GetCA());
  auto client = f->CreateFrontProxyClient();
  if (!client) return client.error();
  Store(*client);
  return {};
}

// The cluster name is unused because repairs issue from the CA already in the map. The third
// result field separates a CA failure, which ValidateAndUpdate answers with a new set, from a
// failed leaf repair, which it passes on.
ClusterCertificates::CheckResult ClusterCertificates::CheckMainSet(
    const std::string&, const std::vector<std::string>& api_sans,
    const std::vector<std::string>& etcd_sans) {
  const KeyPairRef ca = Find(kCA);
  if (!ca) return {false, Error::New("CA certificate isn't defined"), true};
  auto f = LoadCertFactory(ca, seams_);
  if (!f) return {false, f.error(), true};
  const VerifyOptions opts = OptionsFor(*f, seams_);
  // The CA is judged before any leaf, so no leaf is re-issued from a CA that fails its check.
  if (Error e = ValidateCA(ca, opts))
    return {false, Error::New(Sprintf("CA certificate is invalid: '%+v'", e.Text())), true};
  const Lists lists{api_sans, etcd_sans};
  Repair r = RepairMainLeaves(pairs, *f, lists, [&](const Leaf& leaf, const KeyPairRef& p) {
    return leaf.check(p, opts, lists);
  });
  // The last field stays false even when a leaf could not be issued, which keeps ValidateAndUpdate
  // from replacing a CA that passed.
  return {r.updated, r.err, false};
}

ClusterCertificates::CheckResult ClusterCertificates::CheckAggLayerSet() {
  const KeyPairRef ca = Find(kFrontProxyCA);
  if (!ca) return {false, Error::New("There is no Front Proxy CA certificate"), true};
  auto f = LoadCertFactory(ca, seams_);
  if (!f) return {false, f.error(), true};
  const VerifyOptions opts = OptionsFor(*f, seams_);
  if (Error e = ValidateCA(ca, opts)) {
    // The line has no line break of its own.
    std::fputs(Sprintf("Front proxy CA certificate is invalid: '%+v'", e.Text()).c_str(), stdout);
    std::fflush(stdout);
    return {false, Error::New(Sprintf("CA certificate is invalid: '%+v'", e.Text())), true};
  }
  // The CA has passed by now, so a failure here concerns the client alone and is repaired from the
  // same CA.
  const Error why = ValidateFrontProxyClient(Find(kFrontProxyClient), opts);
  if (!why) return {};
  auto client = f->CreateFrontProxyClient();
  if (!client) return {false, client.error(), false};
  Store(*client);
  PrintUpdated(kFrontProxyClient, why);
  return {true, {}, false};
}

// Follows the same CA steps as CheckMainSet but looks at no leaf and changes nothing, so it can
// run ahead of a repair to learn whether that would replace the CA.
Error ClusterCertificates::CheckCAs() const {
  const KeyPairRef ca = Find(kCA);
  if (!ca) return Error::New(Sprintf("the CA %q is missing", kCA));
  auto f = LoadCertFactory(ca, seams_);
  if (!f) return Error::New(Sprintf("the CA %q cannot be read: %v", kCA, f.error().Text()));
  if (Error e = ValidateCA(ca, OptionsFor(*f, seams_)))
    return Error::New(Sprintf("the CA %q is invalid: %v", kCA, e.Text()));
  return {};
}

Result<bool> ClusterCertificates::ValidateAndUpdateCerts(
    const std::string& cluster_name, const std::vector<std::string>& api_sans,
    const std::vector<std::string>& etcd_sans) {
  // A CA failure comes back as an error here and no new set is made. When a leaf repair fails,
  // leaves replaced before it stay in the map although the result carries only the error.
  CheckResult r = CheckMainSet(cluster_name, api_sans, etcd_sans);
  if (r.err) return Fail(r.err);
  return r.updated;
}

Result<bool> ClusterCertificates::ValidateAndUpdateAggLayerCerts(const std::string&) {
  CheckResult r = CheckAggLayerSet();
  if (r.err) return Fail(r.err);
  return r.updated;
}

Result<bool> ClusterCertificates::ValidateAndUpdate(const std::string& cluster_name,
                                                    const std::vector<std::string>& api_sans,
                                                    const std::vector<std::string>& etcd_sans) {
  bool updated = false;
  CheckResult main = CheckMainSet(cluster_name, api_sans, etcd_sans);
  // Only a CA failure may go on to Generate; a failed leaf issue ends the call before the
  // aggregation-layer set is looked at.
  if (main.err && !main.ca_failed) return Fail(main.err);
  if (main.err) {
    if (Error e = Generate(cluster_name, api_sans, etcd_sans)) return Fail(e);
    updated = true;
  } else {
    updated = main.updated;
  }
  // Runs after a newly generated main set as well, because the front-proxy pair hangs from its own
  // CA and is not touched by Generate.
  CheckResult agg = CheckAggLayerSet();
  if (agg.err && !agg.ca_failed) return Fail(agg.err);
  if (agg.err) {
    if (Error e = GenerateAggLayerCertificates(cluster_name)) return Fail(e);
    return true;
  }
  // Either set is enough: one re-issued kubelet with an unchanged front-proxy client gives true.
  return updated || agg.updated;
}

// Unlike ValidateAndUpdate, this never replaces the main CA: an absent or unloadable one is
// returned as an error, and ValidateCA is not called.
ClusterCertificates::RotateResult ClusterCertificates::CheckAndRotate(
    const std::string& cluster_name, const std::vector<std::string>& api_sans,
    const std::vector<std::string>& etcd_sans) {
  const KeyPairRef ca = Find(kCA);
  if (!ca) return {false, Error::WithStack("CA certificate isn't defined")};
  auto f = LoadCertFactory(ca, seams_);
  if (!f) return {false, f.error()};
  const VerifyOptions opts = OptionsFor(*f, seams_);
  const Lists lists{api_sans, etcd_sans};
  // The check ignores the address lists, so a changed address alone does not cause a re-issue
  // here. A server leaf that is re-issued for another reason does take the current lists.
  const Repair main = RepairMainLeaves(
      pairs, *f, lists, [&](const Leaf&, const KeyPairRef& p) { return Verify(p, opts); });
  RotateResult r{main.updated, main.err};
  // Leaves the front-proxy pair alone after a failed main repair, while still reporting whether
  // earlier leaves were replaced.
  if (r.err) return r;
  // An existing front-proxy CA is kept and at most its client is re-issued. A CA that cannot be
  // loaded is an error; only an absent one leads to the generation below.
  if (const KeyPairRef fp_ca = Find(kFrontProxyCA)) {
    auto fp = LoadCertFactory(fp_ca, seams_);
    if (!fp) {
      r.err = fp.error();
      return r;
    }
    const Error why = Verify(Find(kFrontProxyClient), OptionsFor(*fp, seams_));
    if (why) {
      auto client = fp->CreateFrontProxyClient();
      if (!client) {
        r.err = client.error();
        return r;
      }
      Store(*client);
      PrintUpdated(kFrontProxyClient, why);
      r.updated = true;
    }
    return r;
  }
  std::fputs(Sprintf("%s certificate has been updated\n", kFrontProxyCA).c_str(), stdout);
  std::fflush(stdout);
  r.updated = true;
  r.err = GenerateAggLayerCertificates(cluster_name);
  return r;
}

Error ClusterCertificates::SaveToDir(const std::string& dir) const {
  const std::string d = objectstore::CleanPath(dir) + "/";
  // Goes by the map, not the fixed list of leaves, so pairs under other names are written too. The
  // map is public and may hold null entries, which are skipped.
  for (const auto& [id, pair] : pairs) {
    if (!pair) continue;
    if (Error e = pair->SaveToDir(d)) return e;
  }
  return {};
}

Result<ClusterCertificates> GetClusterCertificates(const std::string& cluster_name,
                                                   const std::vector<std::string>& api_sans,
                                                   const std::vector<std::string>& etcd_sans,
                                                   FactorySeams seams) {
  // The set takes over the seams, so both generation steps and later checks on the returned set
  // use the same ones.
  ClusterCertificates set(std::move(seams));
  // On failure the local set is dropped, so the caller never receives a partial one.
  if (Error e = set.Generate(cluster_name, api_sans, etcd_sans)) return Fail(e);
  if (Error e = set.GenerateAggLayerCertificates(cluster_name)) return Fail(e);
  return set;
}

}  // namespace tolvo::gencert
