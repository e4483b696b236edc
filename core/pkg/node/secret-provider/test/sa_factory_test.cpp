/*
 * Runs GetObjectStore for the sa provider against a fake Azure server, seven times with one
 * setting left out and then once with all of them. One FakeAzure serves the whole loop, so its
 * records show both that the incomplete passes sent nothing and what the complete one sent.
 */
#include <gtest/gtest.h>

#include "common/pkg/object-store/sa_store.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "lib/azure/token.h"
#include "testing/azurefixture/fake_azure.h"

namespace tolvo::secretprovider {
namespace {

const char* const kKeys[] = {"tenant_id",      "subscription_id", "client_id", "client_secret",
                             "resource_group", "storage_account", "target"};

// Every one of the seven settings is required, before any request; with all of them the
// factory signs in and asks Resource Manager for the account key.
TEST(SAFactory, RequiresEverySettingThenOpens) {
  // A token kept from an earlier test would spare the sign-in and upset the count of two calls
  // below.
  lib::azure::ForgetTokens();
  testing::FakeAzure az;
  az.SetToken("t", "tok", "3600");
  az.On("POST",
        "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Storage/storageAccounts/acct1/"
        "listKeys",
        [](const lib::http::ServerRequest&) {
          return testing::FakeAzure::Reply{200, {}, R"({"keys":[{"value":"a2V5"}]})"};
        });
  objectstore::SetAzureStoreEndpoints({az.Url(), az.Url(), "", nullptr});
  const char* values[] = {"t", "s", "id", "secret", "rg", "acct1", "tolvo-secrets"};
  // The pass with missing == 7 matches no index, so it sets all seven.
  for (int missing = 0; missing <= 7; ++missing) {
    config::Config cfg;
    cfg.SetMerge("secret_provider.type", lib::value::Value("sa"));
    for (int i = 0; i < 7; ++i) {
      if (i != missing)
        cfg.SetMerge(std::string("secret_provider.sa.") + kKeys[i], lib::value::Value(values[i]));
    }
    auto store = GetObjectStore(exe::NewContext(), cfg);
    if (missing < 7) {
      ASSERT_FALSE(store) << missing;
      // rfind from position 0 can match only at the start. The text begins with tenant_id even
      // when another setting is the one left out.
      EXPECT_EQ(
          store.error().Text().rfind("not all of the properties are defined in the configuration: "
                                     "secret_provider.sa.tenant_id, ",
                                     0),
          0u);
      EXPECT_TRUE(az.Requests().empty());
    } else {
      ASSERT_TRUE(store) << store.error().Text();
    }
  }
  // The sign-in and listKeys, both from the last pass.
  EXPECT_EQ(az.Calls().size(), 2u);
  objectstore::SetAzureStoreEndpoints({});
}

}  // namespace
}  // namespace tolvo::secretprovider
