#include "common/pkg/object-store/s3_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "testing/s3rver/s3rver.h"
#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

constexpr const char* kBucket = "tolvo-secrets";

lib::aws::S3ClientPtr ClientFor(const std::string& url, const char* key = testing::kS3rverAccessKey,
                                const char* secret = testing::kS3rverSecretKey) {
  return *lib::aws::S3Client::New(
      {url, "us-east-1", lib::aws::StaticCredentials({key, secret, ""}), nullptr});
}

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!s3_.Running()) GTEST_SKIP() << s3_.Why();
  }
  testing::S3rver s3_{kBucket};
};

TEST_F(S3StoreTest, PassesTheStoreContract) {
  AWSS3Store store(ClientFor(s3_.Url()), kBucket);
  testing::RunStoreContract(store, {.keeps_mod_time = false, .sha256 = false});
}

// Refusals of the service come back as "<Code>: <Message>"; a bad bucket name never leaves.
TEST_F(S3StoreTest, ServiceRefusals) {
  AWSS3Store unknown(ClientFor(s3_.Url(), "NOBODY", "x"), kBucket);
  EXPECT_EQ(unknown.GetObject("a").err.Text().rfind("InvalidAccessKeyId: ", 0), 0u);
  const ListResult list = unknown.ListObjects("data/");
  EXPECT_EQ(
      list.err.Text().rfind(
          "Failed to list objects in an S3 bucket s3://tolvo-secrets/data/, InvalidAccessKeyId: ",
          0),
      0u)
      << list.err.Text();
  AWSS3Store missing(ClientFor(s3_.Url()), "no-such-bucket");
  EXPECT_EQ(missing.PutObject("a", "x", {}).Text().rfind("NoSuchBucket: ", 0), 0u);
  AWSS3Store empty(ClientFor(s3_.Url()), "");
  EXPECT_EQ(empty.GetObject("a").err.Text(),
            "InvalidBucketName: The specified bucket is not valid: \"\"");
}

// Keys with the bytes a URL treats specially, and a listing past one page.
TEST_F(S3StoreTest, KeysAndLongListings) {
  AWSS3Store store(ClientFor(s3_.Url()), kBucket);
  for (const char* key : {"data/a b+c", "data/100%", "data/q?x=1&y#z", "data/\xc3\xa9t\xc3\xa9",
                          "data/~tilde'quote"}) {
    ASSERT_FALSE(store.PutObject(key, key, {})) << key;
    EXPECT_EQ(store.GetObject(key).content, key);
  }
  EXPECT_EQ(store.ListObjects("data/").objects.size(), 5u);
  // 1,100 packages: S3 answers 1,000 per page, the greatest names on the second.
  testing::ExpectLongListing(store, 1100, "data/master/secrets-01099.tar.gz");
}

// A listing entry without a time or size, served by a stand-in.
TEST(S3Store, ListingEntryWithoutSize) {
  lib::http::ServerOptions opts;
  opts.bind_address = "127.0.0.1";
  auto server = lib::http::Server::Listen(
      opts, [](const lib::http::ServerRequest&, lib::http::ServerResponse& resp) {
        resp.content_type = "application/xml";
        resp.body =
            "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>data/x</Key>"
            "<LastModified>2026-01-01T00:00:00.000Z</LastModified></Contents></ListBucketResult>";
      });
  ASSERT_TRUE(server);
  std::thread serving([s = *server] { (void)s->Serve(); });
  AWSS3Store store(ClientFor("http://127.0.0.1:" + std::to_string((*server)->Port())), kBucket);
  EXPECT_EQ(store.ListObjects("data/").err.Text(),
            "Object \"data/x\" in AWS S3 store is missing LastModified or Size property");
  (*server)->Stop();
  serving.join();
}

}  // namespace
}  // namespace tolvo::objectstore
