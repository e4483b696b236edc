#include <gtest/gtest.h>

#include "core/pkg/node/secret-provider/secretprovider.h"

namespace tolvo::secretprovider {
namespace {

// The bucket is required; with one, the store is built without a request (the credentials are
// found, the service is asked at the first operation).
TEST(GcsFactory, RequiresTheBucketName) {
  config::Config cfg;
  cfg.SetMerge("secret_provider.type", lib::value::Value("gcs"));
  auto none = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "secret_provider.gcs.bucket_name property is not defined in the configuration");
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", "", 1);
  ::setenv("HOME", "/nonexistent", 1);
  cfg.SetMerge("secret_provider.gcs.bucket_name", lib::value::Value("tolvo-secrets"));
  auto store = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_FALSE((*store)->Close());
}

}  // namespace
}  // namespace tolvo::secretprovider
