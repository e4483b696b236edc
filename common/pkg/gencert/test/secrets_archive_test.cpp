// The secret archives: what GNU tar and gzip see in them, reading them back, and archives made
// by GNU tar (directories, pax headers, truncation, unsafe names) as hostile input.
#include "common/pkg/gencert/secrets_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/pkg/gencert/test/support.h"

namespace tolvo::gencert {
namespace {

using pkitest::Lines;
using pkitest::Shell;
using pkitest::Slurp;
using pkitest::TempDir;

std::vector<std::string> PairNames() {
  std::vector<std::string> names = pkitest::kMainPairs;
  names.insert(names.end(), pkitest::kAggLayerPairs.begin(), pkitest::kAggLayerPairs.end());
  return names;
}
const std::vector<std::string> kPairNames = PairNames();

// Archives do not read the PEM texts, so distinct placeholder texts stand in for real pairs.
ClusterCertificates FakeSet() {
  ClusterCertificates set;
  for (const auto& n : kPairNames) {
    set.pairs[n] = std::make_shared<const KeyPair>(
        KeyPair{n, "-----BEGIN RSA PRIVATE KEY-----\n" + n + "-key\n",
                "-----BEGIN CERTIFICATE-----\n" + n + "\n"});
  }
  return set;
}

AuthFiles FakeAuth() {
  // One field in base64 and three raw: the archive holds plain text either way.
  return AuthFiles{Base64StdEncode("pw,admin,admin,system:masters\n"), "tok,kube,kube\n",
                   "{\"a\":1}\n", "apiVersion: v1\nkind: Config\n"};
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SecretArchive, MasterArchiveAsGnuTarListsIt) {
  auto bytes = MakeMasterSecretsTgzArchive(FakeSet(), FakeAuth());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  TempDir dir;
  const std::string path = dir / "master.tgz";
  Write(path, *bytes);

  // The gzip header: no name, no comment, mtime 0, OS 255.
  ASSERT_GE(bytes->size(), 10u);
  const unsigned char want[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  EXPECT_EQ(0, std::memcmp(bytes->data(), want, 10));
  EXPECT_EQ(0, Shell("gzip -t " + path).status);

  auto listing = Shell("tar --numeric-owner -tvzf " + path);
  ASSERT_EQ(0, listing.status) << listing.output;
  auto named = Shell("tar -tvzf " + path);
  ASSERT_EQ(0, named.status) << named.output;
  std::set<std::string> names;
  std::set<std::string> times;
  const std::regex numeric(R"(^-rw------- 0/0 +\d+ (\S+ \S+) (\./\S+)$)");
  for (const auto& l : Lines(listing.output)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, numeric)) << l;
    times.insert(m[1]);
    names.insert(m[2]);
  }
  for (const auto& l : Lines(named.output)) EXPECT_EQ(0u, l.rfind("-rw------- root/root ", 0)) << l;
  std::set<std::string> expected = {"./node.tgz", "./config", "./basic_auth.csv",
                                    "./known_tokens.csv", "./abac-authz-policy.jsonl"};
  for (const auto& n : kPairNames) {
    expected.insert("./" + n + ".crt");
    expected.insert("./" + n + ".key");
  }
  EXPECT_EQ(33u, names.size());
  EXPECT_EQ(expected, names);
  EXPECT_EQ(1u, times.size());

  // ustar headers, no padding to a 10240-byte record: the stream is the entries and two blocks.
  auto raw = Shell("gzip -dc " + path + " | wc -c");
  size_t want_len = 1024;
  auto entries = ReadTgzEntries(*bytes);
  ASSERT_TRUE(entries) << entries.error().Text();
  for (const auto& e : *entries) want_len += 512 + (e.content.size() + 511) / 512 * 512;
  EXPECT_EQ(std::to_string(want_len) + "\n", raw.output);
  EXPECT_EQ("7573746172003030",
            Shell("gzip -dc " + path + " | od -A n -t x1 -j 257 -N 8 | tr -d ' \\n'").output);

  // The content GNU tar unpacks is what went in; the nested node archive has its seven entries.
  ASSERT_EQ(0, Shell("mkdir " + dir / "x" + " && tar -xzf " + path + " -C " + dir / "x").status);
  EXPECT_EQ("pw,admin,admin,system:masters\n", Slurp(dir / "x/basic_auth.csv"));
  EXPECT_EQ("-----BEGIN CERTIFICATE-----\nkubelet\n", Slurp(dir / "x/kubelet.crt"));
  auto node = Shell("tar -tzf " + dir / "x/node.tgz" + " | sort");
  EXPECT_EQ(
      "./ca.crt\n./etcdclient.crt\n./etcdclient.key\n./kube-proxy.crt\n./kube-proxy.key\n./"
      "kubelet.crt\n"
      "./kubelet.key\n",
      node.output);
}

TEST(SecretArchive, RoundTripKeepsPairsAndAuthTexts) {
  ClusterCertificates set = FakeSet();
  set.pairs["extra"] = std::make_shared<const KeyPair>(KeyPair{"extra", "k", "c"});
  auto bytes = MakeMasterSecretsTgzArchive(set, FakeAuth());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto got = ExtractMasterSecretsTgzArchive(*bytes);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(set.pairs.size(), got->set.pairs.size());
  for (const auto& [name, p] : set.pairs) {
    ASSERT_TRUE(got->set.pairs.count(name)) << name;
    EXPECT_EQ(p->cert, got->set.pairs[name]->cert);
    EXPECT_EQ(p->priv, got->set.pairs[name]->priv);
    EXPECT_EQ(name, got->set.pairs[name]->name);
  }
  const AuthFiles in = FakeAuth();
  EXPECT_EQ(in.GetBasicAuth(), got->auth.BasicAuth);
  EXPECT_EQ(in.KnownTokens, got->auth.KnownTokens);
  EXPECT_EQ(in.AbacAuthzPolicy, got->auth.AbacAuthzPolicy);
  EXPECT_EQ(in.AdminClientSecret, got->auth.AdminClientSecret);

  // Node archive: the CA key never goes in.
  auto node = MakeNodeSecretsTgzArchive(set);
  ASSERT_TRUE(node);
  auto entries = ReadTgzEntries(*node);
  ASSERT_TRUE(entries);
  EXPECT_EQ(7u, entries->size());
  for (const auto& e : *entries) EXPECT_NE("./ca.key", e.name);
  ClusterCertificates partial;
  partial.pairs["ca"] = set.pairs["ca"];
  EXPECT_FALSE(MakeNodeSecretsTgzArchive(partial));
}

// Extra pairs with long names are packed the way tar readers take them: a name that fits the
// ustar prefix and name fields is split there, a longer one goes into a pax header. GNU tar
// lists and unpacks them, and a package GNU tar packs again from them reads back.
TEST(SecretArchive, LongEntryNamesRoundTripThroughGnuTar) {
  ClusterCertificates set = FakeSet();
  const std::vector<std::string> long_names = {
      std::string(95, 'a'),   // "./" + 95 + ".crt": 101 bytes, split after "./"
      std::string(96, 'b'),   // exactly the name field after the split
      std::string(97, 'c'),   // one more: a pax header
      std::string(240, 'd'),  // nowhere to split: a pax header
      "dir-like." + std::string(120, 'e') + ".x"};
  for (const auto& n : long_names)
    set.pairs[n] = std::make_shared<const KeyPair>(KeyPair{n, "key of " + n, "cert of " + n});
  auto bytes = MakeMasterSecretsTgzArchive(set, FakeAuth());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  TempDir dir;
  const std::string path = dir / "master.tgz";
  Write(path, *bytes);

  auto listing = Shell("tar -tzf " + path);
  ASSERT_EQ(0, listing.status) << listing.output;
  const auto listed = Lines(listing.output);
  const std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), names.size());  // no pax header shows as an entry of its own
  EXPECT_EQ(33u + 2 * long_names.size(), names.size());
  for (const auto& n : long_names) {
    EXPECT_TRUE(names.count("./" + n + ".crt")) << n;
    EXPECT_TRUE(names.count("./" + n + ".key")) << n;
  }
  ASSERT_EQ(0, Shell("mkdir " + dir / "x" + " && tar -xzf " + path + " -C " + dir / "x").status);
  for (const auto& n : long_names) {
    EXPECT_EQ("cert of " + n, Slurp(dir / ("x/" + n + ".crt"))) << n;
    EXPECT_EQ("key of " + n, Slurp(dir / ("x/" + n + ".key"))) << n;
  }

  // Our reader, on our archive and on GNU tar's own long-name forms.
  auto ours = ExtractMasterSecretsTgzArchive(*bytes);
  ASSERT_TRUE(ours) << ours.error().Text();
  for (const char* format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string(format) + ".tgz");
    auto packed = Shell("cd " + dir / "x" + " && tar -czf " + out + " --format=" + format +
                        " --exclude=node.tgz .");
    if (std::string(format) == "ustar") {
      // ustar cannot hold a 244-byte name without a directory to split at.
      EXPECT_NE(0, packed.status) << packed.output;
      continue;
    }
    ASSERT_EQ(0, packed.status) << packed.output;
    auto theirs = ExtractMasterSecretsTgzArchive(Slurp(out));
    ASSERT_FALSE(theirs) << "the \".\" directory entry is refused";
    ASSERT_EQ(0, Shell("cd " + dir / "x" + " && tar -czf " + out + " --format=" + format +
                       " --no-recursion $(ls -A | grep -v node.tgz)")
                     .status);
    theirs = ExtractMasterSecretsTgzArchive(Slurp(out));
    ASSERT_TRUE(theirs) << theirs.error().Text();
    ASSERT_EQ(ours->set.pairs.size(), theirs->set.pairs.size());
    for (const auto& n : long_names) {
      ASSERT_TRUE(theirs->set.pairs.count(n)) << n;
      EXPECT_EQ("cert of " + n, theirs->set.pairs.at(n)->cert);
      EXPECT_EQ("key of " + n, theirs->set.pairs.at(n)->priv);
    }
  }
  for (const auto& n : long_names) {
    ASSERT_TRUE(ours->set.pairs.count(n)) << n;
    EXPECT_EQ("cert of " + n, ours->set.pairs.at(n)->cert);
    EXPECT_EQ("key of " + n, ours->set.pairs.at(n)->priv);
  }
  // Packed again from what was read: the same entries.
  auto again = MakeMasterSecretsTgzArchive(ours->set, ours->auth);
  ASSERT_TRUE(again) << again.error().Text();
  auto reread = ExtractMasterSecretsTgzArchive(*again);
  ASSERT_TRUE(reread);
  EXPECT_EQ(ours->set.pairs.size(), reread->set.pairs.size());
}

TEST(SecretArchive, GetterDecodesOnlyStrictBase64) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {Base64StdEncode("a,b c:{}"), "a,b c:{}"},
      {"YWJj", "abc"},
      {"YW\r\nJj", "abc"},  // line ends are skipped
      {"YWI", "YWI"},       // padding required
      {"YWJ=", "YWJ="},     // non-zero bits below the padding
      {"pw,admin", "pw,admin"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, AuthFiles{c.field}.GetBasicAuth()) << c.field;
}

// Archives made by GNU tar from a directory tree.
class GnuTarArchives : public ::testing::Test {
 protected:
  std::string Make(const std::string& tar_args) {
    auto r = Shell("cd " + dir_.path() + " && tar " + tar_args + " && cat out.tgz");
    EXPECT_EQ(0, r.status) << r.output;
    return Slurp(dir_ / "out.tgz");
  }
  TempDir dir_;
};

TEST_F(GnuTarArchives, DirectoriesPaxAndBaseNames) {
  dir_.Write("tree/ca.crt", "CERT");
  dir_.Write("tree/ca.key", "KEY");
  const std::string long_name = std::string(120, 'l');
  dir_.Write("tree/sub/" + long_name + ".crt", "LONG");

  // A directory entry: refused with its type flag.
  auto with_dir = ExtractMasterSecretsTgzArchive(Make("czf out.tgz tree"));
  ASSERT_FALSE(with_dir);
  EXPECT_EQ("Unexpected file type in master secrets archive: '53'", with_dir.error().Text());

  // Files only, pax headers for the long name: accepted, names reduced to base names.
  auto pax = ExtractMasterSecretsTgzArchive(
      Make("czf out.tgz --format=pax --no-recursion tree/ca.crt tree/ca.key tree/sub/" + long_name +
           ".crt"));
  ASSERT_TRUE(pax) << pax.error().Text();
  ASSERT_TRUE(pax->set.pairs.count("ca"));
  EXPECT_EQ("CERT", pax->set.pairs["ca"]->cert);
  EXPECT_EQ("KEY", pax->set.pairs["ca"]->priv);
  ASSERT_TRUE(pax->set.pairs.count(long_name));
  EXPECT_EQ("LONG", pax->set.pairs[long_name]->cert);

  // A later entry of the same base name wins.
  dir_.Write("other/ca.crt", "LATER");
  auto dup = ExtractMasterSecretsTgzArchive(Make("czf out.tgz tree/ca.crt other/ca.crt"));
  ASSERT_TRUE(dup) << dup.error().Text();
  EXPECT_EQ("LATER", dup->set.pairs["ca"]->cert);
}

TEST_F(GnuTarArchives, LinksAndUnsafeNamesAreRefused) {
  dir_.Write("ca.crt", "CERT");
  ASSERT_EQ(
      0,
      Shell("cd " + dir_.path() + " && ln -s /etc/passwd link.crt && ln ca.crt hard.crt").status);
  auto sym = ExtractMasterSecretsTgzArchive(Make("czf out.tgz link.crt"));
  ASSERT_FALSE(sym);
  EXPECT_EQ("Unexpected file type in master secrets archive: '50'", sym.error().Text());
  auto hard = ExtractMasterSecretsTgzArchive(Make("czf out.tgz ca.crt hard.crt"));
  ASSERT_FALSE(hard);
  EXPECT_EQ("Unexpected file type in master secrets archive: '49'", hard.error().Text());

  // ".." and absolute names, written with GNU tar's name transformation.
  for (const std::string name : {"../ca.crt", "x/../../ca.crt", "/etc/ca.crt", ".."}) {
    auto bytes = Make("czf out.tgz -P --transform='s|^ca.crt$|" + name + "|' ca.crt");
    auto listed = Shell("tar -tPzf " + dir_ / "out.tgz");
    ASSERT_EQ(name + "\n", listed.output);
    auto r = ReadTgzEntries(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(std::string::npos, r.error().Text().find("Unsafe entry name in archive"))
        << r.error().Text();
    EXPECT_FALSE(ExtractMasterSecretsTgzArchive(bytes));
  }
  // Names that merely hold dots are fine.
  auto dots = ReadTgzEntries(Make("czf out.tgz --transform='s|^ca.crt$|./..ca.crt|' ca.crt"));
  ASSERT_TRUE(dots) << dots.error().Text();
}

TEST_F(GnuTarArchives, BrokenStreamsFailWithinBounds) {
  dir_.Write("ca.crt", std::string(200000, 'c'));
  dir_.Write("ca.key", "KEY");
  const std::string good = Make("czf out.tgz ca.crt ca.key");
  ASSERT_TRUE(ExtractMasterSecretsTgzArchive(good));
  for (size_t cut : {size_t(5), size_t(20), good.size() / 2, good.size() - 9}) {
    auto r = ExtractMasterSecretsTgzArchive(good.substr(0, cut));
    EXPECT_FALSE(r) << "cut at " << cut;
  }
  // Not gzip at all, a plain tar, random bytes, nothing.
  const std::string plain = Shell("cd " + dir_.path() + " && tar cf - ca.key").output;
  for (const std::string& bad :
       {std::string("not an archive"), plain, std::string(4096, '\x8b'), std::string()}) {
    EXPECT_FALSE(ReadTgzEntries(bad));
  }
  // A gzip bomb: 64 MiB of zeros inside one entry is refused at its header, which declares
  // more than the cap leaves.
  ASSERT_EQ(0, Shell("cd " + dir_.path() +
                     " && head -c 67108864 /dev/zero > big.crt && tar czf bomb.tgz big.crt")
                   .status);
  auto bomb = ReadTgzEntries(Slurp(dir_ / "bomb.tgz"));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(
      "Failed to extract master secret archive: 'the archive unpacks to more than 16777216 "
      "bytes: the entry \"big.crt\" declares 67108864 bytes'",
      bomb.error().Text());
  // Many empty entries (a package holds about 40): refused at the entry bound.
  std::map<std::string, std::string> many;
  for (int i = 0; i <= 4096; ++i) many["./e" + std::to_string(i)] = "";
  auto crowd = ReadTgzEntries(*MakeTgzArchive(many, 0600));
  ASSERT_FALSE(crowd);
  EXPECT_EQ("Failed to extract master secret archive: 'the archive holds more than 4096 entries'",
            crowd.error().Text());
  many.erase("./e0");
  auto full = ReadTgzEntries(*MakeTgzArchive(many, 0600));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(4096u, full->size());
}

}  // namespace
}  // namespace tolvo::gencert
