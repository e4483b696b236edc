/*
 * Checks the metadata, token, Compute Engine and Cloud Storage clients over HTTP against a
 * FakeGoogle fixture, and the reply parsers and encoders with literal text. A networked test seeds
 * the fixture, points a client at its address, makes the call, then compares both the returned
 * value and what the fixture recorded: requests, tokens issued, attach bodies, upload chunks.
 * Credentials are chosen through an injected environment map, so the process's own variables play
 * no part. The fixture's records grow through a test, so a count is compared with one taken
 * earlier and the last request is read before another call is made.
 */
#include "lib/gcp/gcp.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "testing/gcpfixture/fake_google.h"

namespace tolvo::lib::gcp {
namespace {

// The map is captured by value, because the returned function is kept by token sources after the
// argument is gone. A name not in the map reads as unset, so EnvOf({}) selects the defaults.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(GcpMetadata, ReadsThroughTheMetadataHostSetting) {
  testing::FakeGoogle g;
  g.SetMetadata("project/project-id", "p1");
  const std::string base = MetadataBaseURL(EnvOf({{"GCE_METADATA_HOST", g.HostPort()}}));
  EXPECT_EQ(base, g.Url());
  EXPECT_EQ(MetadataBaseURL(EnvOf({})), "http://metadata.google.internal");
  MetadataClient md(base);
  EXPECT_EQ(*md.Get("project/project-id"), "p1");
  // Read straight after Get, since back() is the latest request and the next call would replace
  // it.
  EXPECT_EQ(g.Requests().back().headers.Get("Metadata-Flavor"), "Google");
  // Nothing was seeded for this path, so the 404 reply must surface as a not-exist error that
  // names the path and no address.
  auto missing = md.Get("instance/zone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Text(), "metadata: cannot read instance/zone: status 404 Not Found");
  EXPECT_TRUE(md.Reachable());
  // Nothing is expected to listen on port 1 of the loopback address, so the probe must turn a
  // failed connection into false.
  EXPECT_FALSE(MetadataClient("http://127.0.0.1:1").Reachable());
}

// A server that answers for the metadata host without "Metadata-Flavor: Google" (a proxy, a
// captive portal, a wildcard name) is not the metadata server: the probe says no and no value
// it sends is taken, whatever its status.
TEST(GcpMetadata, RepliesWithoutTheFlavorHeaderAreRefused) {
  testing::FakeGoogle g;
  g.SetMetadata("project/project-id", "p1");
  MetadataClient md(g.Url());
  // The value stays seeded and the status stays 200, so the absent header is the one thing that
  // can cause the refusals below.
  g.SetMetadataFlavorReply(false);
  EXPECT_FALSE(md.Reachable());
  auto value = md.Get("project/project-id");
  ASSERT_FALSE(value);
  // A caller may read not-exist as "this value is not set", so a reply from the wrong server must
  // not look like that.
  EXPECT_FALSE(value.error().IsNotExist());
  EXPECT_EQ(value.error().Text(),
            "metadata: cannot read project/project-id: status 200 OK without \"Metadata-Flavor: "
            "Google\": not the "
            "metadata server");
  // A 404 without the header gets the wrong-server text too, where the test above expects the
  // plain 404 text.
  EXPECT_EQ(md.Get("instance/zone").error().Text(),
            "metadata: cannot read instance/zone: status 404 Not Found without \"Metadata-Flavor: "
            "Google\": not the "
            "metadata server");
  // Nor is a metadata token taken from it.
  g.SetMetadata("instance/service-accounts/default/token",
                R"({"access_token":"ya29.proxy","expires_in":3599})");
  // The empty base URL makes the source take its address from GCE_METADATA_HOST in the injected
  // environment.
  auto src = DefaultTokenSource({kScopeCompute},
                                {EnvOf({{"GCE_METADATA_HOST", g.HostPort()}}), "", nullptr});
  // Building the source succeeds; the refusal shows up when a token is asked for.
  ASSERT_TRUE(src);
  EXPECT_FALSE((*src)->AccessToken());

  // The same client works again once the header is back, so a refusal is not remembered.
  g.SetMetadataFlavorReply(true);
  EXPECT_TRUE(md.Reachable());
  EXPECT_EQ(*md.Get("project/project-id"), "p1");
}

TEST(GcpTokens, ServiceAccountAssertionIsVerifiedByTheEndpoint) {
  lib::fs::TempDir tmp("gcp-token");
  testing::FakeGoogle g;
  const std::string key = g.WriteServiceAccountFile(tmp.path());
  ASSERT_FALSE(key.empty());
  clock::FakeClock clk;
  // The source keeps a pointer to the clock, so clk has to outlive it. Advancing clk is what ages
  // the cached token.
  auto src = DefaultTokenSource({kScopeCloudPlatform, kScopeCompute},
                                {EnvOf({{"GOOGLE_APPLICATION_CREDENTIALS", key}}), "", &clk});
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(*(*src)->AccessToken(), testing::kAccessToken);
  EXPECT_EQ(*(*src)->AccessToken(), testing::kAccessToken);
  EXPECT_EQ(g.TokensIssued(), 1);  // cached
  const auto claims = nlohmann::json::parse(g.LastClaims());
  EXPECT_EQ(claims["iss"], "node@p1.iam.gserviceaccount.com");
  // The scopes are joined by one blank, in the order they were passed.
  EXPECT_EQ(claims["scope"], std::string(kScopeCloudPlatform) + " " + kScopeCompute);
  EXPECT_EQ(claims["iat"], 1577836800);  // the fake clock's start
  // Renewed shortly before it expires (3599 s, less the margin).
  clk.Advance(std::chrono::seconds(3599) - kTokenRefreshMargin);
  // The clock now stands 3599 - 60 = 3539 seconds after the first token. That exact moment already
  // counts as due, so a second token is issued.
  EXPECT_TRUE((*src)->AccessToken());
  EXPECT_EQ(g.TokensIssued(), 2);
  // The form body carries the assertion; no error or request target carries it.
  EXPECT_EQ(g.Requests().back().body.rfind(
                "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=", 0),
            0u);

  // Another key: the signature does not verify, and the error holds no secret.
  lib::fs::TempDir other("gcp-token-other");
  // The second fixture serves to make another key pair. Its public key is given to the first
  // fixture, which then cannot verify assertions signed with the first key.
  testing::FakeGoogle g2;
  ASSERT_FALSE(g2.WriteServiceAccountFile(other.path()).empty());
  std::ifstream pub(other.path() + "/sa.pub");
  std::stringstream ss;
  ss << pub.rdbuf();
  g.SetPublicKey(ss.str());
  // A fresh source is needed, because the earlier one would answer from its cached token and send
  // no assertion.
  auto refused = DefaultTokenSource({kScopeCompute},
                                    {EnvOf({{"GOOGLE_APPLICATION_CREDENTIALS", key}}), "", &clk});
  // The key file itself is well formed, so the failure belongs to the token request and not to
  // loading.
  ASSERT_TRUE(refused);
  auto t = (*refused)->AccessToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            "cannot fetch an access token: status 400 Bad Request (\"invalid_grant\")");
}

TEST(GcpTokens, SourcesAndBrokenFiles) {
  lib::fs::TempDir tmp("gcp-creds");
  testing::FakeGoogle g;
  // Here expires_in is a string, while the metadata reply in the test above sends a number; this
  // form has to be accepted as well.
  g.SetMetadata("instance/service-accounts/default/token",
                "{\"access_token\":\"ya29.md\",\"expires_in\":\"3599\",\"token_type\":\"Bearer\"}");
  // Neither GOOGLE_APPLICATION_CREDENTIALS nor HOME is in the map, so no key file is found and the
  // metadata server is used.
  auto md = DefaultTokenSource({kScopeCompute},
                               {EnvOf({{"GCE_METADATA_HOST", g.HostPort()}}), "", nullptr});
  ASSERT_TRUE(md);
  EXPECT_EQ(*(*md)->AccessToken(), "ya29.md");
  // The %s in an expected error stands for the path of the file, filled in by the loop. Text that
  // is not JSON is reported as a credential type that is empty.
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"not json", "credentials file %s: unknown credential type \"\""},
      {"{\"type\":\"external_account\"}",
       "credentials file %s: unknown credential type \"external_account\""},
      {"{\"type\":\"service_account\",\"client_email\":\"a@b\"}",
       "credentials file %s: service account credentials lack client_email or private_key"},
      {"{\"type\":\"authorized_user\",\"client_id\":\"c\"}",
       "credentials file %s: authorized_user lacks client_id, client_secret or refresh_token"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.path() + "/creds.json";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the source reads it. Opening it again truncates the previous case.
    std::ofstream(path) << c.content;
    auto src = DefaultTokenSource({kScopeCompute},
                                  {EnvOf({{"GOOGLE_APPLICATION_CREDENTIALS", path}}), "", nullptr});
    ASSERT_FALSE(src) << c.content;
    std::string want = c.error;
    want.replace(want.find("%s"), 2, path);
    EXPECT_EQ(src.error().Text(), want);
  }
  // A key that is not RSA PEM fails at signing, without quoting the key.
  const std::string path = tmp.path() + "/bad.json";
  std::ofstream(path) << "{\"type\":\"service_account\",\"client_email\":\"a@b\",\"private_key\":"
                         "\"SECRETKEYTEXT\"}";
  auto src = DefaultTokenSource({kScopeCompute},
                                {EnvOf({{"GOOGLE_APPLICATION_CREDENTIALS", path}}), "", nullptr});
  // Loading checks that the key field is there, not that it is a usable key, so the error comes
  // from AccessToken.
  ASSERT_TRUE(src);
  auto t = (*src)->AccessToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().find("SECRETKEYTEXT"), std::string::npos);
}

TEST(GcpCompute, AttachAddsOneDiskAndOperationsParse) {
  lib::fs::TempDir tmp("gcp-compute");
  testing::FakeGoogle g;
  auto src = DefaultTokenSource(
      {kScopeCompute},
      {EnvOf({{"GOOGLE_APPLICATION_CREDENTIALS", g.WriteServiceAccountFile(tmp.path())}}), "",
       nullptr});
  ASSERT_TRUE(src);
  ComputeClient c({g.Url() + "/compute/v1", *src});
  // The labels arrive as b, a so that finding "a" first proves the sorting, and two interfaces are
  // given to prove that the first one's address is taken.
  g.SetInstance(
      R"({"name":"db-1","disks":[{"deviceName":"boot","source":"s/boot"}],"labels":{"b":"2","a":"1"},
                    "networkInterfaces":[{"networkIP":"10.1.0.4"},{"networkIP":"10.2.0.4"}]})");
  g.SetDisk(
      "db-1-data-disk",
      R"({"name":"db-1-data-disk","selfLink":"https://x/projects/p1/zones/z1/disks/db-1-data-disk"})");
  auto inst = c.GetInstance("p1", "z1", "db-1");
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(inst->network_ip, "10.1.0.4");
  ASSERT_EQ(inst->labels.size(), 2u);
  EXPECT_EQ(inst->labels[0].first, "a");
  auto none = c.GetInstance("p1", "z1", "db-2");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().Text(),
      "googleapi: Error 404: The resource 'projects/p1/zones/z1/instances/db-2' was not found");
  auto disk = c.GetDisk("p1", "z1", "db-1-data-disk");
  ASSERT_TRUE(disk);
  // The attach reply takes this status, which shows that AttachDisk hands back the operation as it
  // stands and does not wait for it to finish.
  g.SetOperationStatuses({"PENDING"});
  auto op = c.AttachDisk("p1", "z1", "db-1", *disk);
  ASSERT_TRUE(op) << op.error().Text();
  // This id is above 2^53, so it would lose digits if it passed through a double on the way.
  EXPECT_EQ(op->id, 8123456789012345678u);
  EXPECT_EQ(op->status, "PENDING");
  ASSERT_EQ(g.AttachBodies().size(), 1u);
  // Both sides are parsed first, so the order of the keys and the blanks do not matter.
  EXPECT_EQ(nlohmann::json::parse(g.AttachBodies()[0]),
            nlohmann::json::parse(R"({"deviceName":"db-1-data-disk","mode":"READ_WRITE",
                                      "source":"https://x/projects/p1/zones/z1/disks/db-1-data-disk"})"));

  // Operation replies, as documented and hostile.
  auto done = ParseOperation(
      R"({"id":"18446744073709551615","name":"op","operationType":"attachDisk","status":"DONE",
      "progress":100,"httpErrorStatusCode":400,"error":{"errors":[{"code":"X","message":"first"},{"message":"second"}]}})");
  ASSERT_TRUE(done);
  // The largest 64-bit unsigned value, which a signed conversion would refuse or turn negative.
  EXPECT_EQ(done->id, 18446744073709551615u);
  EXPECT_EQ(done->error_messages, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(done->http_error_status_code, 400);
  for (const char* bad : {"", "[]", "{\"status\":\"DONE\"}", "{\"name\":1}",
                          "{\"name\":\"x\",\"error\":{\"errors\":[1]}}"}) {
    // A reply that is accepted must carry the name "x". The first four texts have no such name, so
    // they have to fail; the last one may be refused or accepted, but must not crash.
    auto r = ParseOperation(bad);
    if (r) {
      EXPECT_EQ(r->name, "x") << bad;
    }
  }
}

TEST(GcpStorage, UploadRangeHeader) {
  // 20 MiB is 20971520 bytes, so the last byte has index 20971519 and a range ending one higher
  // claims more than the object holds.
  const int64_t total = 20 << 20;
  const struct {
    const char* range;
    int64_t kept;  // -1: an error
  } cases[] = {
      {"", 0},
      {"bytes=0-0", 1},
      {"bytes=0-8388607", 8 << 20},
      {"bytes=0-20971519", total},
      {"bytes=0-20971520", -1},  // more than the object
      {"bytes=1-100", -1},
      {"bytes=0-", -1},
      {"bytes=0--1", -1},
      {"bytes=0-12x", -1},
      {"bytes=0-99999999999999999999999", -1},
      {"items=0-1", -1},
  };
  for (const auto& c : cases) {
    auto kept = ParseUploadRange(c.range, total);
    if (c.kept < 0) {
      EXPECT_FALSE(kept) << c.range;
    } else {
      ASSERT_TRUE(kept) << c.range << ": " << kept.error().Text();
      EXPECT_EQ(*kept, c.kept) << c.range;
    }
  }
}

// Objects over kUploadChunkBytes go through a resumable session in 8 MiB chunks, resuming
// where the session's bytes end; smaller ones in one multipart request.
TEST(GcpStorage, ResumableUploads) {
  lib::fs::TempDir tmp("gcp-resumable");
  testing::FakeGoogle g;
  auto tokens = DefaultTokenSource(
      {kScopeStorageFullControl},
      {EnvOf({{"GOOGLE_APPLICATION_CREDENTIALS", g.WriteServiceAccountFile(tmp.path())}}), "",
       nullptr});
  ASSERT_TRUE(tokens);
  StorageClient client({g.Url(), *tokens});
  // The first term repeats after 256 bytes and the second moves it on by one for each 4096, so
  // content that was joined a few bytes off does not compare equal.
  auto content = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
  };
  // Counts over the whole request log. The method is checked because a chunk is a PUT to a session
  // address that can carry the same uploadType.
  auto uploads = [&](const char* type) {
    int n = 0;
    for (const auto& r : g.Requests())
      n += r.target.find(std::string("uploadType=") + type) != std::string::npos &&
           r.method == "POST";
    return n;
  };
  // The chunk counts follow from the 8 MiB chunk size: 20 MiB + 512 bytes goes as 8, 8 and the
  // rest, so 3. When the session keeps 4 MiB of each chunk, 20 MiB needs 20 / 4 = 5. A
  // keep_at_most of 0 sets no cap.
  const struct {
    const char* name;
    size_t size;
    size_t keep_at_most;
    int multipart, resumable, chunks;
  } cases[] = {
      {"exactly one chunk", 8 << 20, 0, 1, 0, 0},
      {"one byte more", (8 << 20) + 1, 0, 0, 1, 2},
      {"two and a half chunks", (20 << 20) + 512, 0, 0, 1, 3},
      {"the session keeps 4 MiB of each chunk", 20 << 20, 4 << 20, 0, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.SetResumableKeepAtMost(c.keep_at_most);
    // Starting values for this case, so that the requests of earlier cases are not counted.
    const int multipart = uploads("multipart"), resumable = uploads("resumable"),
              chunks = g.ResumableChunks();
    const std::string data = content(c.size);
    auto obj = client.Upload("b", "data/big", data);
    ASSERT_TRUE(obj) << obj.error().Text();
    EXPECT_EQ(obj->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(uploads("multipart") - multipart, c.multipart);
    EXPECT_EQ(uploads("resumable") - resumable, c.resumable);
    EXPECT_EQ(g.ResumableChunks() - chunks, c.chunks);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(*client.Read("b", "data/big") == data);
  }
  g.SetResumableKeepAtMost(0);
  // The chunks carry their ranges and the token, and the session opens with the length.
  for (const auto& r : g.Requests()) {
    if (r.method == "POST" && r.target.find("uploadType=resumable") != std::string::npos) {
      EXPECT_EQ(r.target, "/upload/storage/v1/b/b/o?uploadType=resumable");
      EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"name", "data/big"}}));
    }
  }
  const auto reqs = g.Requests();
  std::vector<std::string> ranges;
  for (const auto& r : reqs) {
    // Chunks are the PUT requests of this test, in the order they were sent.
    if (r.method == "PUT") ranges.push_back(r.headers.Get("Content-Range"));
  }
  ASSERT_GE(ranges.size(), 3u);
  // The one-chunk case sends no PUT, so the first two ranges belong to the case of 8 MiB + 1 =
  // 8388609 bytes. Range ends are inclusive, which leaves a last chunk of a single byte.
  EXPECT_EQ(ranges[0], "bytes 0-8388607/8388609");
  EXPECT_EQ(ranges[1], "bytes 8388608-8388608/8388609");

  // A session address on another origin is refused before any content goes there.
  g.SetResumableLocation(
      "http://198.51.100.7/upload/storage/v1/b/b/o?uploadType=resumable&upload_id=x");
  const int chunks = g.ResumableChunks();
  auto elsewhere = client.Upload("b", "data/big", content((8 << 20) + 1));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Text(), "resumable upload: the session address is not on " + g.Url());
  // The count has not moved, so the refusal came before a chunk was sent to the fixture.
  EXPECT_EQ(g.ResumableChunks(), chunks);
  // A session that went away: the service's error, and the session address is not shown.
  g.SetResumableLocation(g.Url() +
                         "/upload/storage/v1/b/b/o?uploadType=resumable&upload_id=gone-secret-id");
  auto gone = client.Upload("b", "data/big", content((8 << 20) + 1));
  ASSERT_FALSE(gone);
  // The whole text is compared, which also proves that the upload id is not in it.
  EXPECT_EQ(gone.error().Text(), "googleapi: Error 404: No such upload session");
}

TEST(GcpStorage, HostileReplies) {
  // One bad item fails the page as a whole, here for a time that does not parse and below for a
  // missing name.
  EXPECT_FALSE(ParseObjectPage("{\"items\":[{\"name\":\"a\",\"updated\":\"yesterday\"}]}"));
  EXPECT_FALSE(ParseObjectPage("{\"items\":[{}]}"));
  // The hash is not valid Base64, yet the page is accepted: the text is kept as sent and decoding
  // is left to the user of the value.
  auto page = ParseObjectPage(
      "{\"items\":[{\"name\":\"a\",\"size\":\"12\",\"md5Hash\":\"!!\"}],\"nextPageToken\":\"t\"}");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items[0].size, 12);
  EXPECT_EQ(page->next_page_token, "t");
  EXPECT_FALSE(Base64Decode("!!!!"));
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  // The bits 11111011 11111111 split into 62, 63 and 60, which are "-", "_" and "8" in the URL
  // alphabet. Standard Base64 would give "+/8=".
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(PathEscape("data/a b+c"), "data%2Fa%20b%2Bc");
  auto err =
      DecodeErrorReply(403, "403 Forbidden", "{\"error\":{\"code\":403,\"message\":\"denied\"}}");
  EXPECT_EQ(err.err.Text(), "googleapi: Error 403: denied");
  // The body is not JSON, so the message falls back to the status line.
  EXPECT_EQ(DecodeErrorReply(502, "502 Bad Gateway", "<html>").err.Text(),
            "googleapi: Error 502: 502 Bad Gateway");
}

}  // namespace
}  // namespace tolvo::lib::gcp
