/*
 * Checks AzureSAObjectStore and the function that builds one from Active Directory credentials.
 * Plain store behaviour runs against Azurite, in a container made by the fixture, and is skipped
 * where the emulator can't run. Errors that depend on the exact bytes of a reply come from a
 * scripted loopback server. Construction runs against a fake that serves both the token and the
 * account's key list; its tests count the calls to show what is cached, and a fake clock makes the
 * cached key expire.
 */
#include "common/pkg/object-store/sa_store.h"

#include <gtest/gtest.h>

#include "lib/azure/token.h"
#include "lib/base64/base64.h"
#include "lib/clock/fake.h"
#include "testing/azurefixture/fake_azure.h"
#include "testing/azurite/azurite.h"
#include "testing/rawhttp/scripted_server.h"
#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

namespace azure = lib::azure;
using Reply = testing::FakeAzure::Reply;

constexpr const char* kContainer = "tolvo-secrets";

class SAStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!azurite_.Running()) GTEST_SKIP() << azurite_.Why();
    auto c = azure::BlobClient::New(
        {azurite_.Url(), testing::kAzuriteAccount, testing::kAzuriteKey, nullptr});
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    // The store is handed a container that already exists, so it is made here. An ASSERT that
    // fails in SetUp keeps the test body from running.
    auto made = client_->CreateContainer(kContainer);
    ASSERT_TRUE(made) << made.error().err.Text();
  }
  testing::Azurite azurite_;
  azure::BlobClientPtr client_;
};

// A get that the service answers with an error status is returned as it came (404 as the
// missing-object error); a content that cannot be read to its end (the reply cut short) is
// wrapped "cannot read blob content: <the blob's URL>". Against a loopback server that writes
// the replies byte for byte.
TEST(SAStoreReads, ErrorRepliesAndCutContentAreToldApart) {
  struct Case {
    const char* reply;
    const char* want;  // the error's text begins with it ("" for the missing-object error)
  };
  // The last reply announces 100 bytes and carries 5, so the status is a success and the failure
  // comes while reading the content.
  const Case cases[] = {
      {"HTTP/1.1 404 The specified blob does not exist.\r\nx-ms-error-code: BlobNotFound\r\n"
       "Content-Length: 0\r\n\r\n",
       ""},
      {"HTTP/1.1 500 Server Busy\r\nx-ms-error-code: ServerBusy\r\nContent-Length: 0\r\n\r\n",
       "GET "},
      {"HTTP/1.1 200 OK\r\nETag: \"0x1\"\r\nContent-Length: 100\r\n\r\nshort",
       "cannot read blob content: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    const std::string reply = c.reply;
    rawhttp::ScriptedServer server([&reply](std::string_view) { return reply; });
    ASSERT_NE(server.Port(), 0);
    auto client = azure::BlobClient::New(
        {server.Url(), testing::kAzuriteAccount, testing::kAzuriteKey, nullptr});
    ASSERT_TRUE(client) << client.error().Text();
    AzureSAObjectStore store(*client, kContainer);
    const GetResult got = store.GetObjectIfModified("data/a", "");
    ASSERT_TRUE(got.err);
    // No info with any of the errors, not even for the cut reply, whose headers did arrive.
    EXPECT_FALSE(got.info);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.err.IsNotExist()) << got.err.Text();
    } else {
      // "GET " is how the client's own error starts, with the request's method; finding it at
      // position 0 shows that the store put nothing in front.
      EXPECT_EQ(got.err.Text().rfind(c.want, 0), 0u) << got.err.Text();
    }
    if (std::string(c.want) == "cannot read blob content: ") {
      // The URL is taken from the client because the loopback server's port differs from run to
      // run.
      EXPECT_EQ(
          got.err.Text().rfind(
              "cannot read blob content: " + (*client)->BlobURL(kContainer, "data/a") + ": ", 0),
          0u)
          << got.err.Text();
    }
  }
}

TEST_F(SAStoreTest, PassesTheStoreContract) {
  AzureSAObjectStore store(client_, kContainer);
  testing::RunStoreContract(store, {.keeps_mod_time = false, .sha256 = false});
}

// Names with the bytes a URL treats specially, a listing past one page (the emulator answers
// 5,000 per page), and a wrong key refused by the signature check.
TEST_F(SAStoreTest, NamesPagesAndSignatures) {
  AzureSAObjectStore store(client_, kContainer);
  for (const char* name : {"data/a b+c", "data/100%", "data/q?x=1&y#z", "data/\xc3\xa9t\xc3\xa9",
                           "data/~tilde'quote"}) {
    ASSERT_FALSE(store.PutObject(name, name, {})) << name;
    EXPECT_EQ(store.GetObject(name).content, name);
    // Asks for the properties as well, so the name's encoding is checked on that request too and
    // not just on put and get.
    EXPECT_FALSE(store.GetObjectInfo(name).err) << name;
  }
  EXPECT_EQ(store.ListObjects("data/").objects.size(), 5u);
  // 5,100 names leave 100 for the second page, ending in 05099. A fatal failure inside the helper
  // returns only from the helper; the wrapper makes it end this test too.
  ASSERT_NO_FATAL_FAILURE(
      testing::ExpectLongListing(store, 5100, "data/master/secrets-05099.tar.gz"));

  // Encoded so that the client accepts it as a key: text that isn't Base64 would already fail when
  // the client is built, and no request would reach the signature check.
  auto wrong = azure::BlobClient::New(
      {azurite_.Url(), testing::kAzuriteAccount, lib::base64::Encode("wrong key"), nullptr});
  AzureSAObjectStore refused(*wrong, kContainer);
  const Error put = refused.PutObject("data/x", "x", {});
  EXPECT_NE(put.Text().find("status 403"), std::string::npos) << put.Text();
  // An upload error names the blob by its full URL: endpoint, account, container, then blob name.
  EXPECT_EQ(
      put.Text().rfind(
          "cannot upload blob: " + azurite_.Url() + "/devstoreaccount1/tolvo-secrets/data/x: ", 0),
      0u)
      << put.Text();
  EXPECT_EQ(put.Text().find(testing::kAzuriteKey), std::string::npos);
  AzureSAObjectStore missing(client_, "no-such-container");
  EXPECT_EQ(missing.ListObjects("").err.Text().rfind("cannot get blobs: : ", 0), 0u);
}

// The constructor over loopback Active Directory and Resource Manager, then Azurite.
class SAStoreConstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens are kept beyond a single test, so they are dropped here; otherwise a token from an
    // earlier test would upset the count of tokens issued.
    azure::ForgetTokens();
    // The endpoints hold for the whole process. The fake stands for both Azure services, and the
    // blob endpoint stays empty when Azurite isn't running, which still lets the key handling be
    // tested.
    SetAzureStoreEndpoints(
        {az_.Url(), az_.Url(), azurite_.Running() ? azurite_.Url() : "", &clock_});
    az_.SetToken("tenant", "tok", "\"3600\"");
    // The handler reads keys_reply_ when a call comes in, so a test changes the answer by
    // assigning to the member.
    az_.On("POST", kListKeys, [this](const lib::http::ServerRequest&) { return keys_reply_; });
  }
  // Puts the process-wide endpoints back. They hold a pointer to clock_, which goes away with this
  // fixture.
  void TearDown() override { SetAzureStoreEndpoints({}); }
  Result<ObjectStorePtr> Open() {
    return NewAzureSAObjectStoreFromAADCredentials("tenant", "sub", "client", "secret", "rg",
                                                   "devstoreaccount1", kContainer);
  }
  // Calls are recorded as method and path without the query, while the request targets checked
  // below include it.
  int ListKeyCalls() const {
    int n = 0;
    for (const auto& c : az_.Calls()) n += c == std::string("POST ") + kListKeys;
    return n;
  }
  static constexpr const char* kListKeys =
      "/subscriptions/sub/resourceGroups/rg/providers/Microsoft.Storage/storageAccounts/"
      "devstoreaccount1/listKeys";
  testing::FakeAzure az_;
  testing::Azurite azurite_;
  lib::clock::FakeClock clock_;
  Reply keys_reply_{200,
                    {},
                    std::string(R"({"keys":[{"keyName":"key1","value":")") + testing::kAzuriteKey +
                        R"(","permissions":"FULL"}]})"};
};

TEST_F(SAStoreConstruction, KeyCacheAndErrors) {
  auto first = Open();
  ASSERT_TRUE(first) << first.error().Text();
  // The second open must find both the token and the key cached, so the two counts stay at 1.
  ASSERT_TRUE(Open());
  EXPECT_EQ(ListKeyCalls(), 1);
  EXPECT_EQ(az_.TokensIssued(), 1);
  const auto reqs = az_.Requests();
  EXPECT_EQ(reqs.back().target, std::string(kListKeys) + "?api-version=2017-06-01");
  // Only this part needs the emulator; the rest of the test runs without it.
  if (azurite_.Running()) {
    ASSERT_TRUE(azure::BlobClient::New(
                    {azurite_.Url(), testing::kAzuriteAccount, testing::kAzuriteKey, nullptr})
                    .value()
                    ->CreateContainer(kContainer));
    // Azurite checks signatures, so a write that succeeds shows that the key from the fake's list
    // is the one the store signs with.
    EXPECT_FALSE((*first)->PutObject("data/k", "v", {}));
    EXPECT_EQ((*first)->GetObject("data/k").content, "v");
  }
  // Past the hour the key is asked for again.
  clock_.Advance(std::chrono::minutes(61));
  ASSERT_TRUE(Open());
  EXPECT_EQ(ListKeyCalls(), 2);

  // In "first without value" the second key does have a value, yet the result is the same as for
  // an empty list: just the first key counts. "bad key" gets past the key list and fails one step
  // later, when the client is built, hence its different prefix.
  struct Row {
    const char* name;
    Reply reply;
    std::string error;
  } rows[] = {
      {"no keys",
       {200, {}, R"({"keys":[]})"},
       "Error getting Azure SA key: No Azure SA keys returned"},
      {"first without value",
       {200, {}, R"({"keys":[{"keyName":"key1"},{"keyName":"key2","value":"a2V5"}]})"},
       "Error getting Azure SA key: No Azure SA keys returned"},
      {"refused",
       {403, {}, R"({"error":{"code":"AuthorizationFailed","message":"no access"}})"},
       "Error getting Azure SA key: Error getting Azure SA key list: POST " + az_.Url() +
           kListKeys + ": status 403 Forbidden: AuthorizationFailed: no access"},
      {"bad key",
       {200, {}, R"({"keys":[{"value":"not base64!"}]})"},
       "Error creating Azure SA client: the storage account key is not valid Base64"},
  };
  for (const auto& r : rows) {
    // The clock hasn't moved since the last successful open, so a key still cached would hide the
    // row's reply. The rows rely on setting the endpoints anew to make the next open ask for the
    // key list.
    SetAzureStoreEndpoints({az_.Url(), az_.Url(), "", &clock_});
    keys_reply_ = r.reply;
    auto s = Open();
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error().Text(), r.error) << r.name;
    // Open passes the literal "secret" as the client secret, so finding that word would mean the
    // credential got into the message.
    EXPECT_EQ(s.error().Text().find("secret"), std::string::npos) << r.name;
  }
  // Kept out of the rows because its message names the parameter 'secret', which the check above
  // would reject.
  EXPECT_EQ(NewAzureSAObjectStoreFromAADCredentials("tenant", "sub", "client", "", "rg", "acct",
                                                    kContainer)
                .error()
                .Text(),
            "Error getting oauth token: parameter 'secret' cannot be empty");
}

}  // namespace
}  // namespace tolvo::objectstore
