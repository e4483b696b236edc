/*
 * Runs the object store factory for the s3 type against a local S3 server and a fake instance
 * metadata service. The settings given to awsutil steer both endpoints, and the configuration
 * names only the type and the bucket, so region and keys have to come from the metadata. The one
 * test then changes the bucket name and the metadata endpoint in turn to show which mistakes
 * surface at the first request and which when the store is built.
 */
#include <gtest/gtest.h>

#include "core/pkg/node/secret-provider/secretprovider.h"
#include "core/pkg/utils/aws/awsutil.h"
#include "testing/awsfixture/fake_aws.h"
#include "testing/s3rver/s3rver.h"

namespace tolvo::secretprovider {
namespace {

TEST(S3Factory, OpensTheBucketWithTheInstanceRegionAndRoleKeys) {
  testing::S3rver s3("tolvo-secrets");
  if (!s3.Running()) GTEST_SKIP() << s3.Why();
  testing::FakeAws aws;
  aws.SetIdentity("i-0123456789abcdef0", "us-east-1", "us-east-1a");
  aws.SetMetadata("meta-data/iam/security-credentials/", "node-role");
  aws.SetMetadata("meta-data/iam/security-credentials/node-role",
                  "{\"Code\": \"Success\", \"AccessKeyId\": \"S3RVER\", \"SecretAccessKey\": "
                  "\"S3RVER\", \"Token\": \"T\","
                  " \"Expiration\": \"2200-01-01T00:00:00Z\"}");
  // The getenv that finds nothing keeps AWS variables of the machine running the test from
  // standing in for the role's keys.
  awsutil::SetSettings(
      {.imds_endpoint = aws.Url(),
       .s3_endpoint = s3.Url(),
       .getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; }});

  config::Config cfg;
  cfg.SetMerge("secret_provider.type", lib::value::Value("s3"));
  cfg.SetMerge("secret_provider.s3.bucket_name", lib::value::Value("tolvo-secrets"));
  auto store = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_TRUE(store) << store.error().Text();
  const Error put = (*store)->PutObject("data/node/check", "ok", {});
  ASSERT_FALSE(put) << put.Text();
  EXPECT_EQ((*store)->GetObject("data/node/check").content, "ok");
  EXPECT_FALSE((*store)->Close());

  // An empty bucket name still builds a store; its first request fails.
  cfg.SetMerge("secret_provider.s3.bucket_name", lib::value::Value(""));
  auto empty = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->GetObject("data/node/check").err.Text(),
            "InvalidBucketName: The specified bucket is not valid: \"\"");

  // Off EC2: the identity document cannot be read, and the factory says so.
  awsutil::SetSettings({.imds_endpoint = "http://127.0.0.1:1"});
  auto off = GetObjectStore(exe::NewContext(), cfg);
  ASSERT_FALSE(off);
  // rfind with position 0 is a prefix test, since the text after the prefix depends on how the
  // connection failed.
  EXPECT_EQ(off.error().Text().rfind("Cannot get instance identity document: ", 0), 0u)
      << off.error().Text();
  awsutil::SetSettings({});
}

}  // namespace
}  // namespace tolvo::secretprovider
