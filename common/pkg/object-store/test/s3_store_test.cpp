/*
 * Checks AWSS3Store at two kinds of peer. The fixture starts an s3rver and skips its tests where
 * that can't run; through it go the store contract, refusals, awkward keys and a long listing.
 * Replies that a real service wouldn't give on request come from loopback servers that send a
 * fixed answer, one for a listing and one for each row of the classification table.
 * ExpectClassified is shared by that table and by a test on s3rver's own replies, so both are held
 * to the same outcomes.
 */
#include "common/pkg/object-store/s3_store.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "testing/rawhttp/scripted_server.h"
#include "testing/s3rver/s3rver.h"
#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

constexpr const char* kBucket = "tolvo-secrets";

// The default key pair is the one s3rver accepts; a test passes another to be refused. The
// scripted servers answer whatever the signature, so the defaults serve there too.
lib::aws::S3ClientPtr ClientFor(const std::string& url, const char* key = testing::kS3rverAccessKey,
                                const char* secret = testing::kS3rverSecretKey) {
  return *lib::aws::S3Client::New(
      {url, "us-east-1", lib::aws::StaticCredentials({key, secret, ""}), nullptr});
}

class S3StoreTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests needn't ask again whether the
  // server is up.
  void SetUp() override {
    if (!s3_.Running()) GTEST_SKIP() << s3_.Why();
  }
  testing::S3rver s3_{kBucket};
};

TEST_F(S3StoreTest, PassesTheStoreContract) {
  AWSS3Store store(ClientFor(s3_.Url()), kBucket);
  // The two flags tell the contract what not to expect of this store: that it keeps the
  // modification time it was given, or has a SHA-256.
  testing::RunStoreContract(store, {.keeps_mod_time = false, .sha256 = false});
}

// Refusals of the service come back as "<Code>: <Message>"; a bad bucket name never leaves.
TEST_F(S3StoreTest, ServiceRefusals) {
  AWSS3Store unknown(ClientFor(s3_.Url(), "NOBODY", "x"), kBucket);
  // rfind with position 0 can match at the start alone, so this means "begins with". The code is
  // fixed, while the message after it is the service's own wording.
  EXPECT_EQ(unknown.GetObject("a").err.Text().rfind("InvalidAccessKeyId: ", 0), 0u);
  const ListResult list = unknown.ListObjects("data/");
  // A listing puts the bucket and prefix before the service's error; the get above returns that
  // error with nothing in front.
  EXPECT_EQ(
      list.err.Text().rfind(
          "Failed to list objects in an S3 bucket s3://tolvo-secrets/data/, InvalidAccessKeyId: ",
          0),
      0u)
      << list.err.Text();
  AWSS3Store missing(ClientFor(s3_.Url()), "no-such-bucket");
  EXPECT_EQ(missing.PutObject("a", "x", {}).Text().rfind("NoSuchBucket: ", 0), 0u);
  AWSS3Store empty(ClientFor(s3_.Url()), "");
  // Compared whole, since this text is the client's own.
  EXPECT_EQ(empty.GetObject("a").err.Text(),
            "InvalidBucketName: The specified bucket is not valid: \"\"");
}

// Keys with the bytes a URL treats specially, and a listing past one page.
TEST_F(S3StoreTest, KeysAndLongListings) {
  AWSS3Store store(ClientFor(s3_.Url()), kBucket);
  // The \xc3\xa9 pairs are the UTF-8 bytes of an accented e. Each object holds its own key as
  // content, so two keys that were mangled into one would show up as a wrong content or a short
  // listing.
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
        // The same page whatever is asked. Its one entry has a LastModified but no Size, and that
        // fails the listing as a whole instead of dropping the entry.
        resp.content_type = "application/xml";
        resp.body =
            "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>data/x</Key>"
            "<LastModified>2026-01-01T00:00:00.000Z</LastModified></Contents></ListBucketResult>";
      });
  ASSERT_TRUE(server);
  // The thread captures its own copy of the server handle and stays in Serve until Stop is called.
  std::thread serving([s = *server] { (void)s->Serve(); });
  AWSS3Store store(ClientFor("http://127.0.0.1:" + std::to_string((*server)->Port())), kBucket);
  // An EXPECT and not an ASSERT: a fatal failure would return before the join, and destroying a
  // thread that is still joinable ends the process.
  EXPECT_EQ(store.ListObjects("data/").err.Text(),
            "Object \"data/x\" in AWS S3 store is missing LastModified or Size property");
  (*server)->Stop();
  serving.join();
}

// How a reply is classified: by its status number. The reason phrase is free text that
// S3-compatible servers and proxies leave out ("HTTP/1.1 304") or word as they like; it is a
// message at most, for a number without a standard text. An error body decides over both.
enum class Op { kConditionalGet, kHead, kGet };
// kNotExist is told by IsNotExist and not by text; kError is compared with the full text in
// `error`.
enum class Outcome { kNotModified, kNotExist, kError };
// One scripted reply and what the store must make of it. status_line has no line end, so a bare
// "HTTP/1.1 304" is sent just so.
struct Classified {
  const char* name;
  std::string status_line;
  std::string body;
  Op op;
  Outcome outcome;
  std::string error;  // with kError
};

void ExpectClassified(AWSS3Store& store, const Classified& c) {
  SCOPED_TRACE(c.name);
  Error err;
  bool not_modified = false;
  switch (c.op) {
    case Op::kConditionalGet: {
      const GetResult r = store.GetObjectIfModified("data/x", "0cc175b9c0f1b6a831c399e269772661");
      err = r.err;
      // "Not modified" has no error of its own: it is a result without error, without info and
      // without content.
      not_modified = !r.err && !r.info && r.content.empty();
      break;
    }
    case Op::kHead: err = store.GetObjectInfo("data/x").err; break;
    case Op::kGet: err = store.GetObject("data/x").err; break;
  }
  switch (c.outcome) {
    case Outcome::kNotModified: EXPECT_TRUE(not_modified) << err.Text(); break;
    case Outcome::kNotExist: EXPECT_TRUE(IsNotExist(err)) << err.Text(); break;
    case Outcome::kError: EXPECT_EQ(err.Text(), c.error); break;
  }
}

TEST(S3Store, RepliesAreClassifiedByTheirStatusNumber) {
  const std::string kDenied =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
      "<Message>Access Denied</Message></Error>";
  // Number 599 shows the fallback: with no phrase the error is "Status599: status 599", with "Odd
  // Thing" it is "Status599: Odd Thing". A 403 worded "Not Modified" must stay an error, or a
  // refusal would pass for an unchanged object.
  const std::vector<Classified> cases = {
      {"304 with its phrase", "HTTP/1.1 304 Not Modified", "", Op::kConditionalGet,
       Outcome::kNotModified, ""},
      {"304 bare", "HTTP/1.1 304", "", Op::kConditionalGet, Outcome::kNotModified, ""},
      {"304 bare with a blank", "HTTP/1.1 304 ", "", Op::kConditionalGet, Outcome::kNotModified,
       ""},
      {"304 worded otherwise", "HTTP/1.1 304 Unchanged", "", Op::kConditionalGet,
       Outcome::kNotModified, ""},
      {"404 bare on HEAD", "HTTP/1.1 404", "", Op::kHead, Outcome::kNotExist, ""},
      {"404 worded otherwise on HEAD", "HTTP/1.1 404 Gone Away", "", Op::kHead, Outcome::kNotExist,
       ""},
      {"403 bare on HEAD", "HTTP/1.1 403", "", Op::kHead, Outcome::kError, "Forbidden: Forbidden"},
      {"403 worded as another status", "HTTP/1.1 403 Not Modified", "", Op::kConditionalGet,
       Outcome::kError, "Forbidden: Forbidden"},
      {"503 worded otherwise, with a proxy's page", "HTTP/1.1 503 Slow Down Please",
       "<html>busy</html>", Op::kGet, Outcome::kError, "ServiceUnavailable: Service Unavailable"},
      {"a number without a standard text, bare", "HTTP/1.1 599", "", Op::kGet, Outcome::kError,
       "Status599: status 599"},
      {"a number without a standard text, with a phrase", "HTTP/1.1 599 Odd Thing", "", Op::kGet,
       Outcome::kError, "Status599: Odd Thing"},
      {"an error body decides over the number", "HTTP/1.1 403", kDenied, Op::kGet, Outcome::kError,
       "AccessDenied: Access Denied"},
  };
  for (const auto& c : cases) {
    // A new server for each row, so the request heads checked below belong to this row alone.
    rawhttp::ScriptedServer server([&c](std::string_view) {
      return c.status_line + "\r\nContent-Length: " + std::to_string(c.body.size()) +
             "\r\nConnection: close\r\n\r\n" + c.body;
    });
    ASSERT_NE(server.Port(), 0);
    AWSS3Store store(ClientFor(server.Url()), kBucket);
    ExpectClassified(store, c);
    // The condition went out as S3 expects it.
    if (c.op == Op::kConditionalGet) {
      const auto heads = server.Heads();
      // Exactly one request: the reply was taken at its first answer, without a retry.
      ASSERT_EQ(heads.size(), 1u);
      // The caller passes the bare tag and the store adds the quotes. The line ends on both sides
      // make sure it is a whole header line.
      EXPECT_NE(heads[0].find("\r\nIf-None-Match: \"0cc175b9c0f1b6a831c399e269772661\"\r\n"),
                std::string::npos)
          << heads[0];
    }
  }
}

// The same classification of s3rver's own replies.
TEST_F(S3StoreTest, RepliesOfTheServiceAreClassifiedTheSameWay) {
  AWSS3Store store(ClientFor(s3_.Url()), kBucket);
  ASSERT_FALSE(store.PutObject("data/x", "a", {}));  // the MD5 of "a" is the tag asked with
  ExpectClassified(store, {"304", "", "", Op::kConditionalGet, Outcome::kNotModified, ""});
  // Deleted after the 304 check, so the same key now gives the 404s for both HEAD and GET.
  ASSERT_FALSE(store.DeleteObject("data/x"));
  ExpectClassified(store, {"404 on HEAD", "", "", Op::kHead, Outcome::kNotExist, ""});
  ExpectClassified(store, {"404 on GET", "", "", Op::kGet, Outcome::kNotExist, ""});
}

}  // namespace
}  // namespace tolvo::objectstore
