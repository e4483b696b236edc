#include "core/pkg/node/cloud-provider/cloudprovider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/pkg/config/config.h"
#include "lib/fs/tempdir.h"

namespace tolvo::cloudprovider {
namespace {

TEST(CloudProvider, RegistryLookup) {
  const struct {
    const char* type;
    bool found;
    const char* init_config_err;  // "" for success
  } cases[] = {
      {"bare", true, ""},
      {"vsphere", true,
       "node_group must be specified, when tolvo_cloud_provider.type is 'vsphere'"},
      // Its factory signs in, here to no address at all.
      {"vcd", false, "cannot create vCD API wrapper: cannot parse URL: : parse \"\": empty url"},
      {"openstack", false, "Unknown tolvo_cloud_provider.type 'openstack'"},
      {"AWS", false, "Unknown tolvo_cloud_provider.type 'AWS'"},
      {"", false, "Unknown tolvo_cloud_provider.type ''"},
  };
  lib::fs::TempDir tmp("provider-lookup");
  const std::string dir = tmp.path();
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SetMerge("tolvo.fixed.var_lib_dir", lib::value::Value(dir));
    cfg.SetMerge("tolvo_cloud_provider.type", lib::value::Value(c.type));
    auto p = GetTolvoCloudProvider(exe::NewContext(), cfg);
    EXPECT_EQ(bool(p), c.found) << c.type;
    EXPECT_EQ(ConfigInitializer(cfg).Text(), c.init_config_err) << c.type;
  }
  // Each lookup builds a new provider; "aws" is built without asking AWS anything.
  config::Config aws;
  aws.SetMerge("tolvo_cloud_provider.type", lib::value::Value("aws"));
  auto a = GetTolvoCloudProvider(exe::NewContext(), aws);
  auto b = GetTolvoCloudProvider(exe::NewContext(), aws);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

// A worker, and a master whose store is not the agent-run one, have nothing to do in the
// seeder's steps (the vSphere provider's factory contacts nothing).
TEST(CloudProvider, SeederStepsSucceedWhereNothingIsAsked) {
  for (const auto& [master, store] : {std::pair{false, "tolvoagent"}, {true, "dir"}}) {
    config::Config cfg;
    cfg.SetMerge("",
                 lib::value::Value(lib::value::Map{
                     {"tolvo_cloud_provider",
                      lib::value::Value(lib::value::Map{{"type", lib::value::Value("vsphere")}})},
                     {"is_master", lib::value::Value(master)},
                     {"secret_provider",
                      lib::value::Value(lib::value::Map{{"type", lib::value::Value(store)}})}}));
    auto p = GetTolvoCloudProvider(exe::NewContext(), cfg);
    ASSERT_TRUE(p);
    EXPECT_FALSE((*p)->SeederInitInstance()) << master;
    EXPECT_FALSE((*p)->SeederInitPersistence()) << master;
  }
}

TEST(CloudProvider, BareMetalSteps) {
  lib::fs::TempDir tmp("bare-provider");
  const std::string dir = tmp.path();
  auto make = [&](bool master, const char* store) {
    auto cfg = std::make_unique<config::Config>();
    cfg->SetMerge(
        "",
        lib::value::Value(lib::value::Map{
            {"tolvo_cloud_provider",
             lib::value::Value(lib::value::Map{{"type", lib::value::Value("bare")}})},
            {"is_master", lib::value::Value(master)},
            {"etcd_storage",
             lib::value::Value(lib::value::Map{{"path", lib::value::Value(dir + "/pd")}})},
            {"tolvo", lib::value::Value(lib::value::Map{
                          {"fixed", lib::value::Value(lib::value::Map{
                                        {"safe_config_dir", lib::value::Value(dir + "/safe")}})}})},
            {"secret_provider",
             lib::value::Value(lib::value::Map{{"type", lib::value::Value(store)}})}}));
    return cfg;
  };
  auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  // Persistence is prepared only on a master that serves the agent store.
  auto worker = make(false, "tolvoagent");
  auto w = GetTolvoCloudProvider(exe::NewContext(), *worker);
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->SeederInitPersistence());
  EXPECT_FALSE(exists(dir + "/pd"));
  EXPECT_FALSE((*w)->InitInstance());
  EXPECT_TRUE(exists(dir + "/safe/box.properties"));
  EXPECT_FALSE(exists(dir + "/pd"));
  auto master = make(true, "tolvoagent");
  auto m = GetTolvoCloudProvider(exe::NewContext(), *master);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->SeederInitInstance());
  EXPECT_FALSE((*m)->SeederInitPersistence());
  EXPECT_TRUE(exists(dir + "/pd/data-store-ready"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(CloudProvider, RegisteredFactoryReplacesTheDefault) {
  struct Fake final : TolvoCloudProvider {
    Error InitConfig(config::Config& cfg) override {
      cfg.SetMerge("node_identifier", lib::value::Value("from-fake"));
      return {};
    }
    Error InitInstance() override { return {}; }
    Error SeederInitInstance() override { return {}; }
    Error SeederInitPersistence() override { return {}; }
  };
  RegisterCloudProviderFactory(
      "fake", [](const exe::Context&, config::Config&) -> Result<TolvoCloudProviderPtr> {
        return std::make_shared<Fake>();
      });
  config::Config cfg;
  cfg.SetMerge("tolvo_cloud_provider.type", lib::value::Value("fake"));
  EXPECT_FALSE(ConfigInitializer(cfg));
  EXPECT_EQ(cfg.GetString("node_identifier"), "from-fake");
}

}  // namespace
}  // namespace tolvo::cloudprovider
