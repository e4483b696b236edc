/*
 * Checks how a configuration becomes a secret store and, on a master, the agent store server.
 * ConfigOf parses a YAML text, GetObjectStore or InitServerWithConfigAndLocalStore consumes it,
 * and the result is compared by its exact error text or by the endpoints that Endpoints reads out
 * of the store. Where the order of endpoints depends on chance, a FakeRng is installed through
 * ScopedRng before the stores are built.
 */
#include "core/pkg/node/secret-provider/secretprovider.h"

#include <gtest/gtest.h>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/stores.h"
#include "lib/clock/fake.h"

namespace tolvo::secretprovider {
namespace {

// A YAML error is recorded by EXPECT but does not stop the test; the config is returned either
// way.
std::unique_ptr<config::Config> ConfigOf(const std::string& yaml) {
  auto c = std::make_unique<config::Config>();
  EXPECT_FALSE(c->MergeYaml(yaml));
  return c;
}

// Lists the endpoints in the order the MultiStore holds them, which is what the tests compare. A
// new store must have no last successful member (-1) and must not stick to one. A member of
// another type makes the reference cast throw std::bad_cast, which fails the test.
std::vector<std::string> Endpoints(const objectstore::ObjectStorePtr& store) {
  std::vector<std::string> out;
  auto* multi = dynamic_cast<objectstore::MultiStore*>(store.get());
  EXPECT_NE(multi, nullptr);
  if (multi == nullptr) return out;
  EXPECT_EQ(multi->LastSuccessful, -1);
  EXPECT_FALSE(multi->StickWithLastSuccessful);
  for (auto& s : multi->Stores)
    out.push_back(dynamic_cast<objectstore::RemoteStoreClient&>(*s).Endpoint);
  return out;
}

TEST(GetObjectStore, TypesAndSettingErrors) {
  exe::Context runner;
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"secret_provider: {type: ''}", "Unrecognized type '' is specified for secret_provider.type"},
      {"secret_provider: {type: s3x}",
       "Unrecognized type 's3x' is specified for secret_provider.type"},
      {"secret_provider: {type: dir}",
       "secret_provider.dir.path property is not defined in the configuration"},
      {"secret_provider: {type: tolvoagent}",
       "No tolvo agent secret store endpoints defined in the configuration"},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigOf(c.yaml);
    auto s = GetObjectStore(runner, *cfg);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  auto cfg = ConfigOf("secret_provider: {type: dir, dir: {path: /tmp/some-store}}");
  auto s = GetObjectStore(runner, *cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(dynamic_cast<objectstore::FSLocalStore&>(**s).BaseDir, "/tmp/some-store");
}

TEST(GetObjectStore, AgentEndpointOrder) {
  exe::Context runner;
  lib::clock::FakeRng rng({0, 0, 0, 0});  // Perm with all-zero draws keeps the order below
  lib::clock::ScopedRng scoped(&rng);
  const std::string endpoints = R"(
secret_provider:
  type: tolvoagent
  tolvoagent:
    port: 0
    endpoints:
      e1: {static_address: 10.0.0.1, priority: s2, ordinal: 0}
      e2: {static_address: 10.0.0.2, priority: s1, ordinal: 1, port: 8443}
      e3: {static_address: 10.0.0.3, ordinal: 0}
      e4: {static_address: "[fd00::4]", priority: s0, ordinal: 1}
)";
  struct Case {
    std::string node;
    std::vector<std::string> want;
  } cases[] = {
      {"is_master: false\n",
       {"https://10.0.0.3:11251/secret-store", "https://[fd00::4]:11251/secret-store",
        "https://10.0.0.2:8443/secret-store", "https://10.0.0.1:11251/secret-store"}},
      {"is_master: true\nnode_ordinal: 1\n",
       {"https://127.0.0.1:11251/secret-store", "https://[fd00::4]:11251/secret-store",
        "https://10.0.0.2:8443/secret-store", "https://10.0.0.3:11251/secret-store",
        "https://10.0.0.1:11251/secret-store"}},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigOf(c.node + endpoints);
    auto s = GetObjectStore(runner, *cfg);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(Endpoints(*s), c.want) << c.node;
  }
  // A master needs no configured endpoints, as its own server is one; without is_master the same
  // settings are an error.
  auto master_only =
      ConfigOf("is_master: true\nnode_ordinal: 0\nsecret_provider: {type: tolvoagent}");
  auto s = GetObjectStore(runner, *master_only);
  ASSERT_TRUE(s);
  EXPECT_EQ(Endpoints(*s), std::vector<std::string>{"https://127.0.0.1:11251/secret-store"});
}

TEST(GetObjectStore, EqualPrioritiesAreShuffled) {
  config::TolvoAgentSecretStoreConfig settings;
  settings.Port = 11251;
  // The port of 0 in each endpoint gives way to settings.Port, as the expected address of c shows.
  settings.Endpoints["a"] = {-1, "10.0.0.1", 0, "default"};
  settings.Endpoints["b"] = {-1, "10.0.0.2", 0, "default"};
  settings.Endpoints["c"] = {-1, "10.0.0.3", 0, "z"};
  lib::clock::FakeRng rng({1, 0});
  lib::clock::ScopedRng scoped(&rng);
  auto stores = GetStoresForSeederOrAgent(settings, {}, -1);
  ASSERT_TRUE(stores);
  std::vector<std::string> got;
  for (auto& st : *stores)
    got.push_back(dynamic_cast<objectstore::RemoteStoreClient&>(*st).Endpoint);
  ASSERT_EQ(got.size(), 3u);
  // Priority "z" sorts after "default", so c is last whatever is drawn; the order of a and b is
  // left open.
  EXPECT_EQ(got[2], "https://10.0.0.3:11251/secret-store");
  // Draws only for the group of two; none for the group of one.
  for (int64_t n : rng.Asked()) EXPECT_LE(n, 2);
  // The loop above also passes when nothing was drawn, so this line proves that the shuffle took
  // place.
  EXPECT_FALSE(rng.Asked().empty());
}

TEST(InitServer, ChecksInOrder) {
  // The text ends inside the tolvoagent mapping, so each piece appended to it must be indented by
  // four spaces.
  const std::string master =
      "is_master: true\nsecret_provider:\n  type: tolvoagent\n  tolvoagent:\n";
  const std::string tls = "    tls_certs: CERT\n    tls_key: KEY\n";
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"is_master: false\nsecret_provider: {type: tolvoagent}",
       "Agent store can only be started on a master"},
      {"is_master: true\nsecret_provider: {type: dir}",
       "Agent store can only be started on a master"},
      {master + "    port: 1\n", "Tolvo agent storage TLS/HTTPS certs and/or keys are not defined"},
      {master + tls, "Tolvo agent storage access/secret keys are not defined"},
      {master + tls +
           "    access_keys: {a: {access_key_id: x, secret_access_key: y, role: admin}}\n",
       "Tolvo agent storage access/secret keys are not defined"},
      {master + tls +
           "    access_keys: {a: {access_key_id: x, secret_access_key: '', role: node}}\n",
       "Tolvo agent storage access/secret keys are not defined"},
      {master + tls +
           "    access_keys: {a: {access_key_id: x, secret_access_key: y, role: master}, b: "
           "{access_key_id: c, "
           "secret_access_key: d, role: client}}\n",
       "Tolvo agent storage configuration includes no valid access/secret key pairs with master "
       "and/or node role"},
      {master + tls +
           "    access_keys: {a: {access_key_id: x, secret_access_key: y, role: master}, b: "
           "{access_key_id: c, "
           "secret_access_key: d, role: node}}\n",
       "Tolvo agent storage local_storage_path is not defined"},
  };
  // From the third row on, each row gets one check further or fails the same check in another way,
  // so the rows pin the order: master and type, TLS, usable keys, a master and a node key, the
  // storage path. An unknown role or an empty secret counts as no key at all.
  for (const auto& c : cases) {
    auto cfg = ConfigOf(c.yaml);
    auto s = InitServerWithConfigAndLocalStore(*cfg, nullptr);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().Text(), c.error) << c.yaml;
  }
}

}  // namespace
}  // namespace tolvo::secretprovider
