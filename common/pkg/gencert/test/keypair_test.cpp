// Reading pairs as TLS key pairs (hostile texts included), loading them from files, saving them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/test/support.h"
#include "lib/json/json.h"

namespace tolvo::gencert {
namespace {

using pkitest::Shared;
using pkitest::Shell;
using pkitest::TempDir;

// A line of a private key's base64 body: no error text may contain it.
std::string KeyBodyLine(const std::string& pem) {
  const auto start = pem.find('\n') + 1;
  return pem.substr(start, 40);
}

TEST(ReadTLSKeyPair, RefusesBadTextsWithErrorsThatNeverQuoteTheInput) {
  const KeyPairRef kubecfg = Shared("kubecfg");
  const KeyPairRef kubelet = Shared("kubelet");
  ASSERT_TRUE(kubecfg && kubelet);
  const std::string cert = kubecfg->cert;
  const std::string key = kubecfg->priv;
  std::string bad_der = cert;
  bad_der.replace(bad_der.find('\n') + 1, 8, "AAAAAAAA");  // the DER header is now garbage
  std::string truncated = cert.substr(0, cert.size() / 2);
  const std::string huge_garbage(2 << 20, 'A');
  struct Case {
    const char* what;
    std::string cert, key, want;
  } cases[] = {
      {"empty certificate", "", key, "tls: failed to find any PEM data in certificate input"},
      {"garbage certificate", "not a pem", key,
       "tls: failed to find any PEM data in certificate input"},
      {"megabytes of garbage", huge_garbage, huge_garbage,
       "tls: failed to find any PEM data in certificate input"},
      {"key in the certificate slot", key, key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {"truncated certificate", truncated, key,
       "tls: failed to find any PEM data in certificate input"},
      {"empty key", cert, "", "tls: failed to find any PEM data in key input"},
      {"certificate in the key slot", cert, cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"other block in the key slot", cert, "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
      {"key block of garbage", cert,
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"certificate of garbage", bad_der, key, "tls: failed to parse certificate"},
      {"key of another certificate", cert, kubelet->priv,
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    auto r = ReadTLSKeyPair(c.cert, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.what << ": " << r.error().Text();
    EXPECT_EQ(r.error().Verbose().find(KeyBodyLine(key)), std::string::npos) << c.what;
  }
}

TEST(ReadTLSKeyPair, TakesEveryCertificateOfTheChainAndTheFirstKeyBlock) {
  const KeyPairRef kubecfg = Shared("kubecfg");
  const std::string chain = "leading text\n" + kubecfg->cert + Shared("ca")->cert;
  const std::string keys =
      "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + kubecfg->priv + Shared("ca")->priv;
  auto r = ReadTLSKeyPair(chain, keys);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->chain_der.size(), 2u);
  EXPECT_EQ(r->leaf.CommonName(), "kubecfg");
  EXPECT_TRUE(r->key.IsRSA());
}

TEST(GetX509Certificate, NamesThePairAndRefusesNull) {
  auto nil = GetX509Certificate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "keyPair is nil");
  auto bad = GetX509Certificate(pkitest::MakePair("kubelet", "x", "y"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text(),
      "unable to read Certificate kubelet: tls: failed to find any PEM data in certificate input");
  Error v =
      Verify(pkitest::MakePair("kubelet", Shared("kubelet")->cert, Shared("kubecfg")->priv), {});
  EXPECT_EQ(v.Text(),
            "unable to read Certificate kubelet: tls: private key does not match public key");
  auto expired = IsExpired(Shared("kubelet"));
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
}

class LoadKeyPairTest : public ::testing::Test {
 protected:
  // Writes name.crt and name.key into the directory.
  void Put(const std::string& name, const std::string& cert, const std::string& key) {
    dir_.Write(name + ".crt", cert);
    dir_.Write(name + ".key", key);
  }
  std::string Path(const std::string& rel) const { return dir_ / rel; }
  TempDir dir_;
};

TEST_F(LoadKeyPairTest, PKCS8AndChainsComeBackAsOnePKCS1PairOfTheFirstCertificate) {
  const std::string d = dir_.path();
  auto r = Shell(
      "cd " + d +
      " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out p8.key 2>/dev/null && "
      "openssl req -x509 -key p8.key -out p8.crt -days 1 -subj /CN=p8 2>/dev/null && head -1 "
      "p8.key");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  dir_.Write("p8chain.crt", pkitest::Slurp(Path("p8.crt")) + Shared("ca")->cert);
  dir_.Write("p8chain.key", pkitest::Slurp(Path("p8.key")));
  auto loaded = LoadKeyPair(d + "/./", "p8chain");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->pair->name, "p8chain");
  EXPECT_EQ(loaded->pair->priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(loaded->pair->cert, pkitest::Slurp(Path("p8.crt")));
  EXPECT_EQ(loaded->cert.CommonName(), "p8");
  // The re-encoded key is the same key.
  dir_.Write("again.crt", loaded->pair->cert);
  dir_.Write("again.key", loaded->pair->priv);
  auto again = LoadKeyPair(d, "again");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->pair->priv, loaded->pair->priv);
}

TEST_F(LoadKeyPairTest, ECKeysAndBrokenFilesGiveErrorsNamingTheFile) {
  const std::string d = dir_.path();
  auto r = Shell("cd " + d +
                 " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key && "
                 "openssl req -x509 -key ec.key -out ec.crt -days 1 -subj /CN=ec 2>/dev/null");
  ASSERT_EQ(r.status, 0) << r.output;
  auto ec = LoadKeyPair(d, "ec");
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text(), "private key type is not RSA");

  auto missing = LoadKeyPair(d, "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_NE(missing.error().Text().find(d + "/absent.crt"), std::string::npos)
      << missing.error().Text();

  // A public key in a private key's block is no key pair.
  pkitest::TempDir kd;
  ASSERT_FALSE(Shared("kubelet")->SaveToDir(kd.path()));
  auto pub = Shell("openssl rsa -in " + (kd / "kubelet.key") +
                   " -RSAPublicKey_out 2>/dev/null | sed s/PUBLIC/PRIVATE/");
  ASSERT_EQ(pub.status, 0) << pub.output;
  Put("pubkey", Shared("kubelet")->cert, pub.output);
  auto pubkey = LoadKeyPair(d, "pubkey");
  ASSERT_FALSE(pubkey);
  EXPECT_EQ(pubkey.error().Text(), d + "/pubkey.key: tls: failed to parse private key");

  Put("badkey", Shared("kubelet")->cert, "garbage");
  auto badkey = LoadKeyPair(d, "badkey");
  ASSERT_FALSE(badkey);
  EXPECT_EQ(badkey.error().Text(),
            d + "/badkey.key: tls: failed to find any PEM data in key input");

  Put("badcert", "garbage", Shared("kubelet")->priv);
  auto badcert = LoadKeyPair(d, "badcert");
  ASSERT_FALSE(badcert);
  EXPECT_EQ(badcert.error().Text(),
            d + "/badcert.crt: tls: failed to find any PEM data in certificate input");

  Put("mixed", Shared("kubelet")->cert, Shared("kubecfg")->priv);
  auto mixed = LoadKeyPair(d, "mixed");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(),
            d + "/mixed.key and " + d + "/mixed.crt: tls: private key does not match public key");
  EXPECT_EQ(mixed.error().Text().find(KeyBodyLine(Shared("kubecfg")->priv)), std::string::npos);
}

TEST(SaveToDir, KeysAre0600CertificatesAre0644InNew0700DirectoriesWhateverTheUmask) {
  TempDir t;
  const KeyPairRef pair = Shared("etcdserver");
  const mode_t old_umask = ::umask(0);
  const std::string dir = t / "a/b/instance";
  Error e = pair->SaveToDir(dir + "/");
  ::umask(old_umask);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(pkitest::ModeOf(t / "a"), 0700u);
  EXPECT_EQ(pkitest::ModeOf(dir), 0700u);
  EXPECT_EQ(pkitest::ModeOf(dir + "/etcdserver.key"), 0600u);
  EXPECT_EQ(pkitest::ModeOf(dir + "/etcdserver.crt"), 0644u);
  EXPECT_EQ(pkitest::Slurp(dir + "/etcdserver.key"), pair->priv);
  EXPECT_EQ(pkitest::Slurp(dir + "/etcdserver.crt"), pair->cert);

  // An existing directory keeps its mode; existing files are replaced, not appended to.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  t.Write("a/b/instance/etcdserver.key", std::string(10000, 'x'));
  ASSERT_EQ(::chmod((dir + "/etcdserver.key").c_str(), 0644), 0);
  ASSERT_FALSE(pair->SaveToDir(dir));
  EXPECT_EQ(pkitest::ModeOf(dir), 0750u);
  EXPECT_EQ(pkitest::ModeOf(dir + "/etcdserver.key"), 0600u);
  EXPECT_EQ(pkitest::Slurp(dir + "/etcdserver.key"), pair->priv);
  auto loaded = LoadKeyPair(dir, "etcdserver");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->pair->cert, pair->cert);
  EXPECT_EQ(loaded->pair->priv, pair->priv);

  // SaveToFiles makes no directory.
  Error no_dir = pair->SaveToFiles(t / "none/x.key", t / "none/x.crt");
  EXPECT_TRUE(no_dir.IsNotExist()) << no_dir.Text();
  EXPECT_FALSE(std::filesystem::exists(t / "none"));

  // A file where a directory must be.
  t.Write("file", "x");
  Error blocked = pair->SaveToDir(t / "file/sub");
  ASSERT_TRUE(blocked);
  EXPECT_NE(blocked.Text().find(t / "file"), std::string::npos) << blocked.Text();
}

TEST(KeyPairValue, RoundTripsWithTheKeysNamePrivCert) {
  const KeyPair p{"kubelet", "PRIV", "CERT"};
  const auto v = ToValue(p);
  EXPECT_EQ(lib::json::Encode(v), R"({"cert":"CERT","name":"kubelet","priv":"PRIV"})");
  auto back = KeyPairFromValue(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "kubelet");
  EXPECT_EQ(back->priv, "PRIV");
  EXPECT_EQ(back->cert, "CERT");
  EXPECT_FALSE(KeyPairFromValue(lib::value::Value("text")));
}

}  // namespace
}  // namespace tolvo::gencert
