/*
 * Checks the vsphere provider of GetObjectStore in two stages. First it leaves out one required
 * setting at a time and compares the error text, which needs no server; then it opens a store on
 * the Vcsim simulator, writes and lists one object, and opens again with a bad password. The
 * second stage is skipped where the simulator does not run.
 */
#include <gtest/gtest.h>

#include "core/pkg/node/secret-provider/secretprovider.h"
#include "testing/vcsim/vcsim.h"

namespace tolvo::secretprovider {
namespace {

using lib::value::Value;

// The URL, the datacenter and the datastore are required before anything is asked; with them
// the store opens on the simulator and keeps its objects in the configured folder.
TEST(VsphereFactory, RequiredSettingsThenAStore) {
  // The text is the same whichever setting is left out, so one string serves all three passes.
  const char* kMissing =
      "not all of the properties are defined in the configuration: "
      "secret_provider.vsphere.api_url, "
      "secret_provider.vsphere.datastore, secret_provider.vsphere.datastore_path";
  for (const char* unset : {"secret_provider.vsphere.api_url", "secret_provider.vsphere.datacenter",
                            "secret_provider.vsphere.datastore"}) {
    config::Config c;
    c.SetMerge("secret_provider.type", Value("vsphere"));
    for (const char* key :
         {"secret_provider.vsphere.api_url", "secret_provider.vsphere.datacenter",
          "secret_provider.vsphere.datastore", "secret_provider.vsphere.datastore_path"}) {
      if (std::string(key) != unset) c.SetMerge(key, Value("x"));
    }
    auto none = GetObjectStore(exe::NewContext(), c);
    ASSERT_FALSE(none) << unset;
    EXPECT_EQ(none.error().Text(), kMissing) << unset;
  }

  config::Config cfg;
  cfg.SetMerge("secret_provider.type", Value("vsphere"));

  testing::Vcsim sim;
  // The skip comes after the loop above, so the required settings are checked on machines without
  // the simulator too.
  if (!sim.Running()) GTEST_SKIP() << sim.Why();
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  cfg.SetMerge("secret_provider.vsphere.api_url", Value(sim.Base()));
  cfg.SetMerge("secret_provider.vsphere.datacenter", Value(sim.Datacenter()));
  cfg.SetMerge("secret_provider.vsphere.datastore", Value(sim.Datastore()));
  cfg.SetMerge("secret_provider.vsphere.datastore_path", Value("cluster-1"));
  cfg.SetMerge("secret_provider.vsphere.username", Value("user"));
  cfg.SetMerge("secret_provider.vsphere.password", Value("pw"));
  auto store = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_FALSE((*store)->PutObject("data/node/check", "ok", {}));
  auto listed = (*store)->ListObjects("data");
  ASSERT_FALSE(listed.err) << listed.err.Text();
  ASSERT_EQ(listed.objects.size(), 1u);
  // The name is relative to the configured folder: cluster-1 does not appear in it.
  EXPECT_EQ(listed.objects[0].Name, "data/node/check");
  EXPECT_FALSE((*store)->Close());

  // The password reaches no error text.
  cfg.SetMerge("secret_provider.vsphere.password", Value(""));
  // The simulator refuses the empty password while the store is being opened, so the error comes
  // from GetObjectStore and not from a first use.
  auto refused = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_FALSE(refused);
  // The five asterisks stand here even for an empty password.
  EXPECT_NE(refused.error().Text().find("username=user, password=*****"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace tolvo::secretprovider
