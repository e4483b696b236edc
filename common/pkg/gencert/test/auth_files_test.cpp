// The authentication files: what they hold, how the re-examination treats each kind of damage,
// kubectl reading the administrator's kubeconfig, and the master package made and re-examined
// as a whole (its CAs never replaced).
#include "common/pkg/gencert/auth_files.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/pkg/authtemplates/authtemplates.h"
#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/gencert/test/support.h"
#include "lib/clock/fake.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::gencert {
namespace {

using pkitest::Shared;
using pkitest::Shell;
using pkitest::TempDir;

// Exactly 32 characters of the base64 alphabet and no "=", which is what 24 bytes encode to.
const std::regex kTokenPattern("^[A-Za-z0-9+/]{32}$");

// A fresh copy on each call, so a test can alter its parameters without touching those of another.
// The two endpoints let the tests tell the first, which becomes the server, from the rest.
AuthParams Params() {
  return AuthParams{"prod",
                    "1.17.7",
                    Shared("ca")->cert,
                    Shared("kubecfg")->cert,
                    Shared("kubecfg")->priv,
                    {"10.0.0.5:443", "10.0.0.6:443"},
                    {}};
}

// The files as an archive gives them back: raw texts.
AuthFiles Raw(const AuthFiles& f) {
  // The four fields are all strings, so a change in their order would still compile; keep this
  // list in step with the declaration of AuthFiles.
  return AuthFiles{f.GetBasicAuth(), f.GetKnownTokens(), f.GetAbacAuthzPolicy(),
                   f.GetAdminClientSecret()};
}

// Text after the last newline is left out: "a\nb" gives just "a". A file that lost its final
// newline therefore shows up as one line fewer.
std::vector<std::string> CompleteLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  return out;
}

// The password is the first field of the line, up to the first comma.
std::string Password(const AuthFiles& f) {
  return f.GetBasicAuth().substr(0, f.GetBasicAuth().find(','));
}
std::string AdminToken(const AuthFiles& f) {
  // The administrator's token is on the sixth line of the nine; the order of the lines is fixed,
  // and the first test checks that this one belongs to admin. A shorter file makes at() throw.
  const std::string line = CompleteLines(f.GetKnownTokens()).at(5);
  return line.substr(0, line.find(','));
}

// What one re-examination did: whether it re-made something, the files afterwards as raw texts,
// and what it wrote to standard output.
struct Revalidated {
  bool updated = false;
  AuthFiles files;
  std::string printed;
};
// Takes the files by value, so the caller's copy stays as it was and can be compared with the
// result.
Revalidated Revalidate(AuthFiles f, const AuthParams& p) {
  testcapture::FdCapture out(1);
  auto r = f.ValidateAndUpdate(p);
  Revalidated v;
  // The capture ends before the expectation below, since googletest reports failures on standard
  // output and the report would otherwise land in the captured text.
  v.printed = out.Stop();
  EXPECT_TRUE(r) << r.error().Text();
  v.updated = r && *r;
  v.files = Raw(f);
  return v;
}

TEST(AuthFiles, CreatedFilesHoldFreshSecretsAndPassTheirOwnCheck) {
  auto made = CreateAuthFiles(Params());
  ASSERT_TRUE(made) << made.error().Text();
  // Every field in base64.
  for (const std::string* f :
       {&made->BasicAuth, &made->KnownTokens, &made->AbacAuthzPolicy, &made->AdminClientSecret}) {
    // Reading the fields directly, not through the getters, matters here: the getters hand back
    // undecodable text unchanged and would hide a field that was not encoded.
    bool ok = false;
    Base64StdDecode(*f, &ok);
    EXPECT_TRUE(ok);
  }
  const std::string password = Password(*made);
  EXPECT_TRUE(std::regex_match(password, kTokenPattern)) << password;
  EXPECT_EQ(password + ",admin,admin,system:masters\n", made->GetBasicAuth());
  const auto tokens = CompleteLines(made->GetKnownTokens());
  ASSERT_EQ(9u, tokens.size());
  std::set<std::string> distinct{password};
  for (const auto& line : tokens) {
    const std::string t = line.substr(0, line.find(','));
    EXPECT_TRUE(std::regex_match(t, kTokenPattern)) << line;
    distinct.insert(t);
  }
  // Nine tokens and the password: a secret used twice would make the set smaller than ten.
  EXPECT_EQ(10u, distinct.size());
  EXPECT_EQ(",admin,admin,system:masters", tokens[5].substr(tokens[5].find(',')));
  EXPECT_EQ(*authtemplates::Asset("abac-authz-policy.jsonl"), made->GetAbacAuthzPolicy());

  // Unchanged values, raw texts (as unpacked) and the base64 record alike: nothing re-made.
  auto raw = Revalidate(Raw(*made), Params());
  // The printed text is shown on failure because it names the file that was judged wrong.
  EXPECT_FALSE(raw.updated) << raw.printed;
  EXPECT_EQ("", raw.printed);
  EXPECT_FALSE(Revalidate(*made, Params()).updated);
}

TEST(AuthFiles, PolicyLinesAreJsonWithTheSubjectFirst) {
  TempDir dir;
  dir.Write("policy.jsonl", *authtemplates::Asset("abac-authz-policy.jsonl"));
  // jq turns each policy line into one array. keys_unsorted keeps the order of the source, so its
  // first element shows which key leads the spec, and "//" falls back to the group where there is
  // no user.
  auto r = Shell(
      "jq -c '[.apiVersion, .kind, (.spec | keys_unsorted[0]), (.spec.user // .spec.group), "
      ".spec.namespace, .spec.resource, .spec.apiGroup, .spec.nonResourcePath]' " +
      (dir / "policy.jsonl"));
  ASSERT_EQ(0, r.status) << r.output;
  const auto lines = CompleteLines(r.output);
  ASSERT_EQ(7u, lines.size());
  // In the order of the lines in the file, as the loop compares them by index.
  const std::vector<std::pair<std::string, std::string>> subjects = {
      {"user", "kubelet"},
      {"user", "kubecfg"},
      {"user", "system:kube-controller-manager"},
      {"user", "system:kube-proxy"},
      {"user", "system:kube-scheduler"},
      {"group", "system:serviceaccounts"},
      {"group", "system:masters"}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ("[\"abac.authorization.kubernetes.io/v1beta1\",\"Policy\",\"" + subjects[i].first +
                  "\",\"" + subjects[i].second + "\",\"*\",\"*\",\"*\",\"*\"]",
              lines[i]);
  }
}

TEST(AuthFiles, KubectlReadsTheAdministratorsKubeconfig) {
  AuthParams p = Params();
  // A second CA makes the joined CA data differ from the cluster's own, so the check further down
  // covers the extra one too.
  p.extra_cas = {Shared("front-proxy-ca")->cert};
  auto made = CreateAuthFiles(p);
  ASSERT_TRUE(made) << made.error().Text();
  TempDir dir;
  dir.Write("config", made->GetAdminClientSecret());
  // Without --raw kubectl hides the secrets and certificate data that are compared below.
  const std::string view =
      "kubectl config view --raw --kubeconfig " + (dir / "config") + " -o jsonpath=";
  // The path goes in single quotes because the expressions contain double quotes, blanks and
  // "$"-free filters that the shell must leave alone.
  auto q = [&](const std::string& path) {
    auto r = Shell(view + "'" + path + "'");
    EXPECT_EQ(0, r.status) << r.output;
    return r.output;
  };
  EXPECT_EQ("prod", q("{.clusters[0].name}"));
  EXPECT_EQ("https://10.0.0.5:443", q("{.clusters[0].cluster.server}"));
  // kubectl lists the users sorted by name.
  EXPECT_EQ("prod-admin prod-admin-basic-auth prod-admin-token", q("{.users[*].name}"));
  // Deliberately left open: each use adds the rest of the user name and closes the quote and the
  // filter. With "-token" it selects prod-admin-token, and with nothing added prod-admin.
  const std::string user = "{.users[?(@.name==\"prod-admin";
  EXPECT_EQ("admin " + Password(*made),
            q(user + "-basic-auth\")].user.username} " + user + "-basic-auth\")].user.password}"));
  EXPECT_EQ(AdminToken(*made), q(user + "-token\")].user.token}"));
  EXPECT_EQ("prod prod-admin-token prod",
            q("{.contexts[0].context.cluster} {.contexts[0].context.user} "
              "{.current-context}"));
  EXPECT_EQ(Base64StdEncode(Shared("kubecfg")->cert),
            q(user + "\")].user.client-certificate-data}"));
  // Both CAs, and the endpoint comments and client locations.
  bool ok = false;
  const std::string cas =
      Base64StdDecode(q("{.clusters[0].cluster.certificate-authority-data}"), &ok);
  ASSERT_TRUE(ok);
  // Compared as sets of CAs, so the order in which they were joined does not matter.
  EXPECT_TRUE(detail::IsEqualCAs(cas, detail::JoinCAs(Shared("ca")->cert, p.extra_cas)));
  const std::string text = made->GetAdminClientSecret();
  // The second endpoint appears just as a comment; the server entry holds the first.
  EXPECT_NE(std::string::npos, text.find("# API server endpoint: 10.0.0.6:443"));
  EXPECT_NE(std::string::npos, text.find("# Client URLs:"));
  // The version parameter is "1.17.7"; the "v" is added when the location is written.
  EXPECT_NE(std::string::npos, text.find("v1.17.7/bin/windows/amd64/kubectl.exe"));

  // A zoned IPv6 master: the server URL carries the zone as "%25" (as URL parsers require it),
  // and the re-examination finds the kubeconfig fits.
  p.master_endpoints = {"[fe80::1%25eth0]:6443"};
  auto zoned = CreateAuthFiles(p);
  ASSERT_TRUE(zoned) << zoned.error().Text();
  dir.Write("config", zoned->GetAdminClientSecret());
  EXPECT_EQ("https://[fe80::1%25eth0]:6443", q("{.clusters[0].cluster.server}"));
  EXPECT_NE(std::string::npos,
            zoned->GetAdminClientSecret().find("    server: https://[fe80::1%25eth0]:6443\n"));
  EXPECT_FALSE(Revalidate(Raw(*zoned), p).updated);

  // A cluster name that YAML would read as a number stays a name.
  p.cluster_name = "0123";
  auto numeric = CreateAuthFiles(p);
  ASSERT_TRUE(numeric);
  dir.Write("config", numeric->GetAdminClientSecret());
  EXPECT_EQ("0123", q("{.clusters[0].name}"));
  EXPECT_FALSE(Revalidate(Raw(*numeric), p).updated);
}

// One damage, and what the re-examination re-makes for it.
struct Damage {
  const char* what;
  // May change the stored files, the parameters they are checked against, or both.
  std::function<void(AuthFiles&, AuthParams&)> apply;
  bool password, tokens, policy, config;  // re-made
  // Matched as the beginning of the output, so a row may stop before the part that varies.
  const char* printed;                    // a line printed, or ""
};

TEST(AuthFiles, ReexaminationRemakesExactlyWhatNoLongerFits) {
  const std::string other_ca = Shared("front-proxy-ca")->cert;
  // The four flags stand for password, tokens, policy and kubeconfig, in that order. Wherever the
  // password or the tokens are re-made the kubeconfig is too, because it carries both the password
  // and the administrator's token.
  const std::vector<Damage> table = {
      {"nothing", [](AuthFiles&, AuthParams&) {}, false, false, false, false, ""},
      {"a new first endpoint",
       [](AuthFiles&, AuthParams& p) {
         // Put in front, since the server address in the kubeconfig is compared with the first
         // endpoint; the next row appends instead and changes nothing.
         p.master_endpoints.insert(p.master_endpoints.begin(), "10.0.0.9:443");
       },
       false, false, false, true, "wrong admin client secret: 'wrong master address"},
      {"a second endpoint only",
       [](AuthFiles&, AuthParams& p) { p.master_endpoints.push_back("10.0.0.7:443"); }, false,
       false, false, false, ""},
      {"an extra CA", [&](AuthFiles&, AuthParams& p) { p.extra_cas = {other_ca}; }, false, false,
       false, true, "wrong admin client secret: 'wrong CAs'"},
      {"the CA repeated as an extra",
       [](AuthFiles&, AuthParams& p) { p.extra_cas = {"\n" + p.ca_crt + "  "}; }, false, false,
       false, false, ""},
      {"another cluster name", [](AuthFiles&, AuthParams& p) { p.cluster_name = "staging"; }, false,
       false, false, true,
       "wrong admin client secret: 'wrong cluster name 'prod'; must be 'staging''"},
      {"a broken admin marker",
       [](AuthFiles& f, AuthParams&) {
         // The password itself is still well formed here, yet a new one is made: the line is
         // judged as a whole.
         f.BasicAuth.replace(f.BasicAuth.find(",admin,"), 7, ",root,");
       },
       true, false, false, true, "wrong basic auth: 'wrong basic_auth.csv\n"},
      {"a password that is not base64", [](AuthFiles& f, AuthParams&) { f.BasicAuth.erase(0, 1); },
       true, false, false, true,
       "wrong basic auth: 'incorrect adminPassword: 'illegal base64 data'\n"},
      {"token lines reordered",
       [](AuthFiles& f, AuthParams&) {
         // The tokens remain valid and distinct; just the order of their users is wrong, and that
         // is enough for new ones.
         auto l = CompleteLines(f.KnownTokens);
         std::swap(l[0], l[1]);
         f.KnownTokens.clear();
         for (auto& x : l) f.KnownTokens += x + "\n";
       },
       false, true, false, true, "wrong known tokens: ''\n"},
      {"a token line missing",
       [](AuthFiles& f, AuthParams&) { f.KnownTokens.erase(0, f.KnownTokens.find('\n') + 1); },
       false, true, false, true, "wrong known tokens: ''\n"},
      {"a 31-character token", [](AuthFiles& f, AuthParams&) { f.KnownTokens.erase(0, 1); }, false,
       true, false, true, "wrong known tokens: 'incorrect token: 'illegal base64 data''\n"},
      {"a changed blank in the policy",
       [](AuthFiles& f, AuthParams&) {
         // The line means the same as JSON, so this shows that the policy is compared as text. The
         // kubeconfig holds nothing of the policy and is kept.
         f.AbacAuthzPolicy.replace(f.AbacAuthzPolicy.find(": "), 2, ":");
       },
       false, false, true, false, "wrong abac authz policy: 'wrong abac-authz-policy.jsonl'\n"},
      {"a fourth user",
       [](AuthFiles& f, AuthParams&) {
         // Nine is the length of "contexts:", which is put back after the new user, so the
         // document stays valid YAML with one user too many.
         f.AdminClientSecret.replace(f.AdminClientSecret.find("contexts:"), 9,
                                     "- name: intruder\n  user:\n    token: x\ncontexts:");
       },
       false, false, false, true,
       "wrong admin client secret: 'unexpected auth info: 'intruder''\n"},
      {"no cluster at all",
       [](AuthFiles& f, AuthParams&) {
         // Valid YAML of the right kind, so the failure comes from the missing cluster and not
         // from parsing.
         f.AdminClientSecret = "apiVersion: v1\nkind: Config\nclusters: []\n";
       },
       false, false, false, true,
       "wrong admin client secret: 'admin client secret holds no cluster'\n"},
      {"a kubeconfig that is not YAML",
       [](AuthFiles& f, AuthParams&) { f.AdminClientSecret = "a: [b\n"; }, false, false, false,
       true, "wrong admin client secret: 'failed to convert admin-client-secret from yaml to json"},
      {"CA data that is not base64",
       [](AuthFiles& f, AuthParams&) {
         // 28 is the length of the searched key with its colon and blank, so the position is the
         // first character of the data. One character more makes the length no multiple of four,
         // which base64 decoding refuses.
         const size_t at = f.AdminClientSecret.find("certificate-authority-data: ") + 28;
         f.AdminClientSecret.insert(at, "A");
       },
       false, false, false, true, "wrong admin client secret: 'failed to decode v1.Config"},
      {"an empty kubeconfig", [](AuthFiles& f, AuthParams&) { f.AdminClientSecret.clear(); }, false,
       false, false, true, "wrong admin client secret: 'admin client secret is empty'\n"},
  };
  auto made = CreateAuthFiles(Params());
  ASSERT_TRUE(made) << made.error().Text();
  // Made once and copied for each row, so damages do not add up from one row to the next.
  const AuthFiles base = Raw(*made);
  for (const Damage& d : table) {
    SCOPED_TRACE(d.what);
    AuthFiles f = base;
    AuthParams p = Params();
    d.apply(f, p);
    // Taken after the damage: a file counts as re-made when it differs from what the check was
    // given. The password is compared with the undamaged base instead, since a row may have cut it
    // short.
    const AuthFiles before = f;
    auto v = Revalidate(f, p);
    EXPECT_EQ(d.password || d.tokens || d.policy || d.config, v.updated);
    EXPECT_EQ(d.password, Password(v.files) != Password(base));
    EXPECT_EQ(d.tokens, v.files.KnownTokens != before.KnownTokens);
    EXPECT_EQ(d.policy, v.files.AbacAuthzPolicy != before.AbacAuthzPolicy);
    EXPECT_EQ(d.config, v.files.AdminClientSecret != before.AdminClientSecret);
    // Finding an empty string succeeds at position 0 whatever was printed, which is why rows that
    // expect silence need the separate check below.
    EXPECT_EQ(0u, v.printed.find(d.printed)) << v.printed;
    if (std::string(d.printed).empty()) {
      EXPECT_EQ("", v.printed);
    }
    if (d.tokens) {
      const auto old_lines = CompleteLines(base.KnownTokens),
                 new_lines = CompleteLines(v.files.KnownTokens);
      ASSERT_EQ(9u, new_lines.size());
      // The tokens are replaced as a whole: even the lines the damage left intact get a new one.
      // The first 32 characters of a line are the token.
      for (size_t i = 0; i < 9; ++i)
        EXPECT_NE(old_lines[i].substr(0, 32), new_lines[i].substr(0, 32));
    }
    // The repaired record passes, and its kubeconfig names the password and token it kept.
    EXPECT_FALSE(Revalidate(v.files, p).updated);
  }
}

TEST(AuthFiles, JoinAndCompareCAs) {
  // Surrounding blanks and newlines are trimmed before comparing, so all three inputs are the same
  // CA and one is left.
  EXPECT_EQ("A", detail::JoinCAs(" A\n", {"A", "\tA "}));
  // The first appearance of a CA decides its place, and repeats are dropped.
  EXPECT_EQ("A\nB\nC", detail::JoinCAs("A", {"B\n", "A", "C", " B"}));
  EXPECT_TRUE(detail::IsEqualCAs("A\nB", "B\nA"));
  // The comparison trims nothing, so a trailing newline counts as a difference, and so does a
  // repeated CA in the next line.
  EXPECT_FALSE(detail::IsEqualCAs("A\nB", "A\nB\n"));
  EXPECT_FALSE(detail::IsEqualCAs("A\nA", "A"));
  // The getters return a field that is not base64 unchanged.
  AuthFiles f{"pw,admin,admin,system:masters\n", "QUJD", "", ""};
  EXPECT_EQ(f.BasicAuth, f.GetBasicAuth());
  EXPECT_EQ("ABC", f.GetKnownTokens());
}

// ---- the master package as a whole ----

MasterSecretParams PackageParams() {
  // The last four fields are all lists of strings, so a mix-up in their order would compile:
  // endpoints, API names, etcd names, extra CAs.
  return MasterSecretParams{"prod",
                            "1.17.7",
                            {"10.0.0.5:443"},
                            {"10.0.0.5", "kubernetes", "kubernetes.default", "127.0.0.1"},
                            {"10.0.0.5", "127.0.0.1"},
                            {}};
}

// Keyed by the name as stored, "./" included. An archive that cannot be read fails the expectation
// and yields an empty map, so callers using at() then throw.
std::map<std::string, std::string> Unpacked(const std::string& tgz) {
  std::map<std::string, std::string> out;
  auto entries = ReadTgzEntries(tgz);
  EXPECT_TRUE(entries);
  if (entries)
    for (auto& e : *entries) out[e.name] = e.content;
  return out;
}

Result<std::optional<std::string>> Validate(const std::string& tgz, const MasterSecretParams& p) {
  // Keeps what the re-examination prints out of the test's output; the text is dropped when the
  // capture goes out of scope.
  testcapture::FdCapture out(1);
  return ValidateMasterSecretsTgzArchive(tgz, p, pkitest::PooledKeySeams());
}

TEST(MasterPackage, MadeThenReexaminedKeepsItsCAs) {
  auto tgz = GetMasterSecretsTgzArchive(PackageParams(), pkitest::PooledKeySeams());
  ASSERT_TRUE(tgz) << tgz.error().Text();
  const auto files = Unpacked(*tgz);
  // Five files that belong to no pair (node.tgz, config and the three others) and two for each of
  // 14 pairs: 5 + 28 = 33.
  EXPECT_EQ(33u, files.size());

  // Unchanged parameters: nothing to do.
  auto same = Validate(*tgz, PackageParams());
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_FALSE(same->has_value());

  // A master address added: kube-apiserver re-issued from the same CA; the CA files, the other
  // pairs and the authentication files stay byte for byte.
  MasterSecretParams more = PackageParams();
  // Just the API names grow. The etcd names and the endpoints stay, so neither the etcd pairs nor
  // the kubeconfig have a reason to change.
  more.api_sans.push_back("10.0.0.6");
  auto grown = Validate(*tgz, more);
  ASSERT_TRUE(grown) << grown.error().Text();
  ASSERT_TRUE(grown->has_value());
  const auto after = Unpacked(**grown);
  ASSERT_EQ(files.size(), after.size());
  for (const auto& [name, content] : files) {
    if (name == "./node.tgz") continue;  // made afresh: new time stamps
    // Key and certificate are both expected to change: a re-issued pair gets a new key as well.
    const bool changed = name == "./kube-apiserver.crt" || name == "./kube-apiserver.key";
    EXPECT_EQ(changed, content != after.at(name)) << name;
  }
  // A repaired package must satisfy the parameters it was repaired for, or each pass would publish
  // a new one.
  auto settled = Validate(**grown, more);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->has_value());

  // An extra pair survives re-examination and repacking.
  ClusterCertificates set;
  auto extracted = ExtractMasterSecretsTgzArchive(*tgz);
  ASSERT_TRUE(extracted);
  // "C" and "K" are no certificate and key, so the test also shows that pairs of unknown name are
  // carried along without being parsed.
  extracted->set.pairs["custom"] = pkitest::MakePair("custom", "C", "K");
  auto with_extra = MakeMasterSecretsTgzArchive(extracted->set, extracted->auth);
  ASSERT_TRUE(with_extra);
  // The package was extracted from the original archive, so the added address makes it out of date
  // and forces a repack. With the original parameters there would be no new bytes to look into.
  auto kept = Validate(*with_extra, more);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ("C", Unpacked(**kept).at("./custom.crt"));

  // No front-proxy set: one is added, the main CA stays.
  extracted->set.pairs.erase("front-proxy-ca");
  extracted->set.pairs.erase("front-proxy-client");
  auto without_fp = MakeMasterSecretsTgzArchive(extracted->set, extracted->auth);
  ASSERT_TRUE(without_fp);
  auto added = Validate(*without_fp, PackageParams());
  ASSERT_TRUE(added && added->has_value());
  const auto fp = Unpacked(**added);
  EXPECT_EQ(files.at("./ca.crt"), fp.at("./ca.crt"));
  EXPECT_EQ(1u, fp.count("./front-proxy-ca.crt"));
}

TEST(MasterPackage, APackageThatCannotBeReadOrRepairedIsAnErrorNotANewCA) {
  auto tgz = GetMasterSecretsTgzArchive(PackageParams(), pkitest::PooledKeySeams());
  ASSERT_TRUE(tgz) << tgz.error().Text();
  auto extracted = ExtractMasterSecretsTgzArchive(*tgz);
  ASSERT_TRUE(extracted);

  // The copy shares the pairs themselves, which are const; replacing the map's entry leaves the
  // extracted set as it was.
  auto without_ca_key = extracted->set;
  // The certificate is kept and the key left empty, as if ca.key had been lost.
  without_ca_key.pairs["ca"] = pkitest::MakePair("ca", extracted->set.pairs["ca"]->cert, "");
  auto no_key = MakeMasterSecretsTgzArchive(without_ca_key, extracted->auth);
  ASSERT_TRUE(no_key);

  TempDir dir;
  // Packing the directory, not the file, puts an entry for "tree/" in the archive ahead of the
  // certificate, and a directory entry is refused.
  dir.Write("tree/ca.crt", extracted->set.pairs["ca"]->cert);
  ASSERT_EQ(0, Shell("cd " + dir.path() + " && tar czf d.tgz tree").status);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a directory entry", pkitest::Slurp(dir / "d.tgz")},
      {"a truncated package", tgz->substr(0, tgz->size() / 2)},
      {"random bytes", std::string(3000, '\x5a')},
      {"no CA key", *no_key},
  };
  for (const auto& [what, bytes] : cases) {
    auto r = Validate(bytes, PackageParams());
    // An error, not an empty result: having nothing to publish and being unable to read the
    // package must stay apart for the caller.
    ASSERT_FALSE(r) << what;
    // The text says what happened and what the operator can do about it.
    for (const char* part :
         {"its CA is kept and no new package is made",
          "Put a good copy of this package back into the secret store", "or delete it there"}) {
      EXPECT_NE(std::string::npos, r.error().Text().find(part)) << what << ": " << r.error().Text();
    }
  }
}

// The front-proxy pair serves the masters only and is replaced as a pair; the cluster CA, which
// every node trusts, and every other file stay as they were.
TEST(MasterPackage, AFrontProxyCAThatFailsIsReplacedWithItsClient) {
  auto tgz = GetMasterSecretsTgzArchive(PackageParams(), pkitest::PooledKeySeams());
  ASSERT_TRUE(tgz) << tgz.error().Text();
  auto extracted = ExtractMasterSecretsTgzArchive(*tgz);
  ASSERT_TRUE(extracted);
  const auto files = Unpacked(*tgz);

  // A sound RSA key that does not belong to the CA's certificate, so the mismatch is the sole
  // fault in that case.
  auto other_key = GenerateRSAKey();
  ASSERT_TRUE(other_key);
  // Eleven years back, so that a CA issued at that time has run out by the real clock used in the
  // check. The clock is handed over by pointer and has to outlive the factory.
  lib::clock::FakeClock long_ago(lib::clock::DefaultClock().Now() -
                                 std::chrono::hours(24 * 365 * 11));
  FactorySeams old_seams = pkitest::PooledKeySeams();
  old_seams.clock = &long_ago;
  auto expired = NewCertFactory("front-proxy-ca", "prod", old_seams);
  ASSERT_TRUE(expired);
  auto expired_client = expired->CreateFrontProxyClient();
  ASSERT_TRUE(expired_client);

  struct Case {
    const char* what;
    std::function<void(ClusterCertificates&)> damage;
  };
  const Case cases[] = {
      {"missing", [](ClusterCertificates& s) { s.pairs.erase("front-proxy-ca"); }},
      {"its key does not match",
       [&](ClusterCertificates& s) {
         s.pairs["front-proxy-ca"] = pkitest::MakePair(
             "front-proxy-ca", s.pairs["front-proxy-ca"]->cert, *other_key->PKCS1PEM());
       }},
      {"unreadable",
       [](ClusterCertificates& s) {
         s.pairs["front-proxy-ca"] = pkitest::MakePair("front-proxy-ca", "garbage", "garbage");
       }},
      {"expired",
       [&](ClusterCertificates& s) {
         // The CA and the client it signed are put in together, so they match each other and just
         // the dates are wrong.
         s.pairs["front-proxy-ca"] = expired->GetCA();
         s.pairs["front-proxy-client"] = *expired_client;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterCertificates set;
    // Each case starts from the undamaged pairs again.
    set.pairs = extracted->set.pairs;
    c.damage(set);
    auto damaged = MakeMasterSecretsTgzArchive(set, extracted->auth);
    ASSERT_TRUE(damaged);
    auto repaired = Validate(*damaged, PackageParams());
    ASSERT_TRUE(repaired) << repaired.error().Text();
    ASSERT_TRUE(repaired->has_value());
    const auto after = Unpacked(**repaired);
    // The count holds even where the CA was removed, because the repair puts both of its files
    // back.
    ASSERT_EQ(files.size(), after.size());
    for (const auto& [name, content] : files) {
      if (name == "./node.tgz") continue;  // made afresh: new time stamps
      // A search backwards from position 0 can match at the start alone, which makes this a test
      // for the prefix.
      const bool front_proxy = name.rfind("./front-proxy-", 0) == 0;
      if (!front_proxy) {
        EXPECT_EQ(content, after.at(name)) << name;
      }
    }
    // The new pair chains, and the repaired package needs nothing more.
    auto again = ExtractMasterSecretsTgzArchive(**repaired);
    ASSERT_TRUE(again);
    const KeyPairRef fp_ca = again->set.pairs.at("front-proxy-ca");
    // Compared with the CA of the package as first made, so keeping its certificate and replacing
    // just the key would fail here.
    EXPECT_NE(fp_ca->cert, extracted->set.pairs.at("front-proxy-ca")->cert);
    // The function returns an error object, so false means that the client passed against the new
    // CA.
    EXPECT_FALSE(ValidateFrontProxyClient(again->set.pairs.at("front-proxy-client"),
                                          pkitest::OptionsWithRoot(fp_ca)));
    // Uses the same parameters as the repair, so new bytes here would mean that the repair did not
    // settle.
    auto settled = Validate(**repaired, PackageParams());
    ASSERT_TRUE(settled) << settled.error().Text();
    EXPECT_FALSE(settled->has_value());
  }
}

}  // namespace
}  // namespace tolvo::gencert
