#include "common/pkg/object-store/gcs_store.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fs/tempdir.h"
#include "testing/gcpfixture/fake_google.h"
#include "testing/rawhttp/scripted_server.h"
#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

class GcsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = g_.WriteServiceAccountFile(tmp_.path());
    ASSERT_FALSE(key_.empty()) << "openssl genpkey failed";
  }
  ObjectStorePtr Store(const std::string& bucket = "tolvo-secrets") {
    GCSOptions o;
    o.endpoint = g_.Url();
    o.credentials.getenv = [this](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS") return key_;
      return std::nullopt;
    };
    auto s = NewGoogleGCSObjectStore(bucket, o);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

  lib::fs::TempDir tmp_{"gcs-store"};
  testing::FakeGoogle g_;
  std::string key_;
};

// A reader that cannot be opened (an error reply) and content that cannot be read to its end
// (the reply cut short) are told apart: "cannot read blob %q, %v" and "cannot read blob %q: %v".
TEST_F(GcsStoreTest, OpenAndReadFailuresAreToldApart) {
  for (const auto& [media, want] :
       {std::pair{"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: "
                  "45\r\n\r\n{\"error\": {\"code\": 403, \"message\": \"denied\"}}",
                  "cannot read blob \"data/a\", googleapi: Error 403: denied"},
        std::pair{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
                  "cannot read blob \"data/a\": "}}) {
    SCOPED_TRACE(want);
    const std::string reply = media;
    rawhttp::ScriptedServer server([&reply](std::string_view head) {
      if (head.find("alt=media") != std::string_view::npos) return reply;
      const std::string object = "{\"name\": \"data/a\", \"size\": \"100\", \"generation\": \"7\"}";
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(object.size()) + "\r\n\r\n" + object;
    });
    ASSERT_NE(server.Port(), 0);
    GCSOptions o;
    o.endpoint = server.Url();
    o.credentials.getenv = [this](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS") return key_;
      return std::nullopt;
    };
    auto store = NewGoogleGCSObjectStore("tolvo-secrets", o);
    ASSERT_TRUE(store) << store.error().Text();
    const GetResult got = (*store)->GetObjectIfModified("data/a", "");
    EXPECT_EQ(got.err.Text().substr(0, std::string(want).size()), want) << got.err.Text();
    EXPECT_FALSE(got.info);
    EXPECT_EQ(got.content, "");
  }
}

// The contract over three-object pages: every listing of more than six objects spans three
// pages or more, and the token is fetched once for the whole run.
TEST_F(GcsStoreTest, PassesTheStoreContractOverSeveralPages) {
  g_.SetPageSize(3);
  auto store = Store();
  testing::RunStoreContract(*store, {.keeps_mod_time = false, .sha256 = false});
  EXPECT_EQ(g_.TokensIssued(), 1);
  const int before = g_.ListPagesServed();
  EXPECT_EQ(store->ListObjects("").objects.size(), 7u);
  EXPECT_EQ(g_.ListPagesServed() - before, 3);
  // The token never shows in an error.
  for (const auto& r : g_.Requests())
    EXPECT_EQ(r.target.find(testing::kAccessToken), std::string::npos);
}

TEST_F(GcsStoreTest, ETagIsTheHexMd5AndDecidesNotModifiedLocally) {
  auto store = Store();
  ASSERT_FALSE(store->PutObject("data/a", "hello", {}));
  auto info = store->GetObjectInfo("data/a");
  ASSERT_TRUE(info.info);
  EXPECT_EQ(info.info->ETag, "5d41402abc4b2a76b9719d911017c592");
  const size_t before = g_.Requests().size();
  auto same = store->GetObjectIfModified("data/a", info.info->ETag);
  EXPECT_FALSE(same.err);
  EXPECT_FALSE(same.info);
  ASSERT_EQ(g_.Requests().size(), before + 1);  // the metadata read alone
  EXPECT_EQ(g_.Requests().back().target.find("alt=media"), std::string::npos);
  // Names with bytes a URL treats specially reach the service intact.
  for (const char* name : {"data/a b+c", "data/100%", "data/q?x=1&y#z", "data/\xc3\xa9t\xc3\xa9"}) {
    ASSERT_FALSE(store->PutObject(name, name, {})) << name;
    EXPECT_EQ(store->GetObject(name).content, name);
    EXPECT_FALSE(store->DeleteObject(name));
  }
  // A content that holds the multipart boundary still arrives whole.
  const std::string tricky = "x\r\n--tolvo-upload-boundary-7d3f0c2a9b--\r\ny";
  ASSERT_FALSE(store->PutObject("data/b", tricky, {}));
  EXPECT_EQ(store->GetObject("data/b").content, tricky);
}

// An object over 8 MiB goes up through a resumable session in 8 MiB chunks and reads back whole
// with its MD5 as ETag; a session that fails gives the write error naming the object.
TEST_F(GcsStoreTest, LargeObjectsUploadInChunks) {
  auto store = Store();
  std::string big((8 << 20) + 4096, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i & 0xff);
  g_.SetResumableKeepAtMost(6 << 20);  // the service keeps part of a chunk: the rest is sent again
  ASSERT_FALSE(store->PutObject("data/big", big, {}));
  EXPECT_EQ(g_.ResumableChunks(), 2);
  const GetResult got = store->GetObject("data/big");
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.content == big);
  ASSERT_TRUE(got.info);
  EXPECT_EQ(got.info->Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(got.info->ETag.size(), 32u);
}

// Where an upload fails decides the text: before the last request (opening the session, a
// chunk before the last) it is the write's error with its cause; the request that completes
// the object (the last chunk, or the one request of a small object) is the close, named by the
// object alone. Nothing is stored either way.
TEST_F(GcsStoreTest, UploadFailuresOfTheWriteAndOfTheClose) {
  auto store = Store();
  const std::string big((8 << 20) + 4096, 'x');
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the session opens elsewhere",
       [this] { g_.SetResumableLocation("http://198.51.100.7/upload/x?upload_id=y"); }, big,
       "cannot write blob \"data/f\": resumable upload: the session address is not on " + g_.Url()},
      {"the last chunk is refused", [this] { g_.SetFinalChunkStatus(503); }, big,
       "cannot close blob after writing: data/f"},
      // Last: the fixture trusts no key afterwards.
      {"the one request of a small object is refused", [this] { g_.SetPublicKey(""); }, "small",
       "cannot close blob after writing: data/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store: its token source has no token cached yet.
    auto fresh = Store();
    c.arrange();
    EXPECT_EQ(fresh->PutObject("data/f", c.content, {}).Text(), c.error);
    EXPECT_TRUE(IsNotExist(store->GetObjectInfo("data/f").err));
    g_.SetResumableLocation("");
    g_.SetFinalChunkStatus(0);
  }
}

// The content is read at the generation the metadata named, so size and ETag describe the bytes
// returned: an object replaced between the two requests is read again, metadata and content;
// replaced before every read, the reader gives up after the second.
TEST_F(GcsStoreTest, ContentIsReadAtTheGenerationOfItsMetadata) {
  auto store = Store();
  ASSERT_FALSE(store->PutObject("data/n", "newer content", {}));
  const auto newer = store->GetObjectInfo("data/n");
  ASSERT_TRUE(newer.info);
  ASSERT_FALSE(store->PutObject("data/a", "old", {}));
  const auto old = store->GetObjectInfo("data/a");
  ASSERT_TRUE(old.info);

  struct Case {
    const char* name;
    std::vector<std::string> replacements;  // before each media read, in turn
    std::string etag;                       // asked with
    std::string content;                    // "" with an error or not modified
    std::string error;
    bool not_modified;
  };
  const std::vector<Case> cases = {
      {"not replaced", {}, "", "old", "", false},
      {"replaced once", {"newer content"}, "", "newer content", "", false},
      {"replaced once, by the content the caller has",
       {"newer content"},
       newer.info->ETag,
       "",
       "",
       true},
      {"replaced before every read",
       {"v2", "v3", "v4"},
       "",
       "",
       "cannot read blob \"data/a\", googleapi: Error 404: No such object: tolvo-secrets/data/a",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store->PutObject("data/a", "old", {}));
    g_.ReplaceBeforeMediaReads("tolvo-secrets", "data/a", c.replacements);
    const size_t before = g_.Requests().size();
    const GetResult got = store->GetObjectIfModified("data/a", c.etag);
    EXPECT_EQ(got.err.Text(), c.error);
    EXPECT_EQ(got.content, c.content);
    if (!c.content.empty()) {
      ASSERT_TRUE(got.info);
      EXPECT_EQ(got.info->Size, static_cast<int64_t>(c.content.size()));
      EXPECT_EQ(got.info->ETag, c.content == "old" ? old.info->ETag : newer.info->ETag);
    } else {
      EXPECT_FALSE(got.info);
    }
    // Every media request names a generation; one metadata read per media read, two at most.
    int metadata = 0, media = 0;
    const auto requests = g_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const std::string& t = requests[i].target;
      if (t.find("alt=media") != std::string::npos) {
        ++media;
        EXPECT_NE(t.find("&generation="), std::string::npos) << t;
      } else {
        ++metadata;
      }
    }
    EXPECT_EQ(metadata, c.replacements.empty() ? 1 : 2);
    EXPECT_EQ(media, c.replacements.empty() ? 1 : (c.not_modified ? 1 : 2));
    g_.ReplaceBeforeMediaReads("tolvo-secrets", "data/a", {});
  }
}

TEST_F(GcsStoreTest, Failures) {
  auto missing = Store("no-such-bucket");
  EXPECT_TRUE(IsNotExist(missing->GetObjectInfo("a").err));
  // A refused credential: the error says so and carries neither the key nor a token.
  g_.SetPublicKey("");
  auto refused = Store();
  const Error get = refused->GetObject("data/a").err;
  EXPECT_EQ(get.Text().rfind("cannot fetch an access token: status 400 Bad Request", 0), 0u)
      << get.Text();
  EXPECT_EQ(get.Text().find("PRIVATE"), std::string::npos);
  const ListResult list = refused->ListObjects("data/");
  EXPECT_EQ(list.err.Text().rfind("cannot get list of blobs in data/: ", 0), 0u) << list.err.Text();
  // A broken credentials file is an error of the constructor.
  GCSOptions o;
  o.credentials.getenv = [](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS") return "/nonexistent/sa.json";
    return std::nullopt;
  };
  auto broken = NewGoogleGCSObjectStore("b", o);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "cannot create Google storage API wrapper: open /nonexistent/sa.json: no such file or "
            "directory");
}

}  // namespace
}  // namespace tolvo::objectstore
