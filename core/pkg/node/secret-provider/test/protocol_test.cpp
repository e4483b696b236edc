// The agent store over real TLS on loopback: the server of InitServerWithConfigAndLocalStore,
// the clients GetObjectStore builds, and raw requests with curl for the malformed cases.
#include "core/pkg/node/secret-provider/test/agent_store_fixture.h"
#include "lib/digest/sha256.h"

namespace tolvo::secretprovider {
namespace {

// Writes go through the master client and most reads through the node client, while store_ is read
// directly to see what the server really kept. The steps build on each other: the counts and reads
// below need the three objects put first, and node.tgz is deleted only after the last read of it.
TEST_F(ProtocolTest, RolesAndOperationsOverTLS) {
  auto master = Open("MASTERKEY", "m-secret", pki_->ca);
  auto node = Open("NODEKEY", "n-secret", pki_->ca);
  // The 5 nanoseconds make the later ModTime comparisons strict: a time cut to whole seconds, or
  // even microseconds, on its way through the headers or the store would no longer equal t.
  const auto t = os::TimePoint(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(5));
  ASSERT_FALSE(master->PutObject("data/node/node.tgz", "node package", t));
  ASSERT_FALSE(master->PutObject("data/master/manifest.yaml", "manifest", t));
  ASSERT_FALSE(master->PutObject("data/node/empty", "", t));
  EXPECT_EQ(store_->GetObject("data/node/node.tgz").content, "node package");
  EXPECT_EQ(store_->GetObjectInfo("data/node/node.tgz").info->ModTime, t);

  auto got = node->GetObject("data/node/node.tgz");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.content, "node package");
  EXPECT_EQ(got.info->ModTime, t);
  // The ETag is the hex SHA-256 of the content, which lets the conditional read below name the
  // copy it already holds.
  EXPECT_EQ(got.info->ETag, lib::digest::Sha256Hex("node package"));
  EXPECT_EQ(node->GetObject("data/node/empty").content, "");
  auto nm = node->GetObjectIfModified("data/node/node.tgz", got.info->ETag);
  // An unchanged object gives neither an error nor an info, so a caller has to look at info to
  // tell "not modified" from a fresh copy.
  EXPECT_FALSE(nm.err);
  EXPECT_FALSE(nm.info);
  auto info = node->GetObjectInfo("data/node/node.tgz");
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.info->Size, 12);

  auto list = node->ListObjects("");
  ASSERT_FALSE(list.err);
  // A listing leaves out what the role may not read instead of failing: the node sees node.tgz and
  // empty, the master also the manifest, hence 2 against 3.
  EXPECT_EQ(list.objects.size(), 2u);
  EXPECT_EQ(master->ListObjects("data/").objects.size(), 3u);

  // Refusals are permission errors; a missing object is the not-exist error.
  auto refused = node->GetObject("data/master/manifest.yaml");
  EXPECT_TRUE(os::IsPermission(refused.err)) << refused.err.Text();
  EXPECT_EQ(
      refused.err.Text(),
      "Error response status code 401(401 Unauthorized): Authorization error: Access denied\n");
  // The node role only reads: writing and deleting are refused even under data/node/, where its
  // reads succeed.
  EXPECT_TRUE(os::IsPermission(node->PutObject("data/node/x", "x", t)));
  EXPECT_TRUE(os::IsPermission(node->DeleteObject("data/node/node.tgz")));
  EXPECT_TRUE(os::IsNotExist(node->GetObject("data/node/missing").err));
  EXPECT_TRUE(os::IsNotExist(node->GetObjectInfo("data/node/missing").err));
  EXPECT_FALSE(master->DeleteObject("data/node/node.tgz"));
  // Deleting is not silent on a missing name: the second delete of the same object reports
  // not-exist.
  EXPECT_TRUE(os::IsNotExist(master->DeleteObject("data/node/node.tgz")));

  // A known key ID with the wrong secret and an unknown key ID both end as permission errors.
  auto wrong_key = Open("NODEKEY", "guess", pki_->ca);
  EXPECT_TRUE(os::IsPermission(wrong_key->GetObject("data/node/empty").err));
  auto unknown = Open("NOBODY", "x", pki_->ca);
  EXPECT_TRUE(os::IsPermission(unknown->ListObjects("").err));
  // Names with characters that mean something in a URL travel escaped.
  ASSERT_FALSE(master->PutObject("data/node/a b?c#d%e", "odd", t));
  // Unescaped, "?" would start a query, "#" a fragment and "%" an escape. The check on store_
  // below shows that the stored name is the plain one.
  EXPECT_EQ(node->GetObject("data/node/a b?c#d%e").content, "odd");
  EXPECT_TRUE(store_->GetObjectInfo("data/node/a b?c#d%e").info.has_value());
}

TEST_F(ProtocolTest, ServerCertificateMustChainToTheRoots) {
  auto other = Open("NODEKEY", "n-secret", pki_->other_ca);
  auto r = other->ListObjects("");
  ASSERT_TRUE(r.err);
  // The key is right and only the roots differ, so the failure must come from the TLS handshake,
  // not from a refusal by the server.
  EXPECT_FALSE(os::IsPermission(r.err));
  EXPECT_TRUE(store_->ListObjects("").objects.empty());
}

TEST_F(ProtocolTest, RawRequests) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/secret-store";
  // Headers of a signed request, written by hand for curl.
  auto signed_headers = [&](const std::string& method, const std::string& target,
                            const std::string& body, std::chrono::system_clock::time_point when) {
    std::string args;
    // Each field becomes one single-quoted shell argument, so a value must not contain a single
    // quote.
    for (auto& [n, v] : SignedFields(method, target, body, when))
      args += " -H '" + n + ": " + v + "'";
    return args;
  };
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Curl(url), "401");
  EXPECT_EQ(Curl(signed_headers("GET", "/secret-store", "", now) + " " + url), "200");
  // Same request as the accepted one above except for its signing time, so age alone causes the
  // 401.
  EXPECT_EQ(
      Curl(signed_headers("GET", "/secret-store", "", now - std::chrono::minutes(16)) + " " + url),
      "401");
  // The signature covers /other itself, so the 404 is about the path and not about a signature
  // mismatch.
  EXPECT_EQ(Curl(signed_headers("GET", "/other", "", now) +
                 " https://127.0.0.1:" + std::to_string(port_) + "/other"),
            "404");
  // A PUT whose body does not match the signed digest.
  EXPECT_EQ(Curl("-X PUT --data-binary abc -H 'Content-Type:' " +
                 signed_headers("PUT", "/secret-store/data/x", "abd", now) + " " + url + "/data/x"),
            "400");
  // Signed for the body really sent, the same PUT passes. The empty Content-Type removes the
  // header curl would add by itself.
  EXPECT_EQ(Curl("-X PUT --data-binary abc -H 'Content-Type:' " +
                 signed_headers("PUT", "/secret-store/data/x", "abc", now) + " " + url + "/data/x"),
            "200");
  // A chunked PUT (no Content-Length).
  EXPECT_EQ(Curl("-X PUT --data-binary abc -H 'Transfer-Encoding: chunked' -H 'Content-Type:' " +
                 signed_headers("PUT", "/secret-store/data/y", "abc", now) + " " + url + "/data/y"),
            "400");
  // Bodies beyond the bound are refused unread, signed or not; within it an unsigned one is
  // refused after the bounded read.
  const std::string big = pki_->dir + "/big";
  Shell("head -c 100000000 /dev/zero > '" + big + "'");
  // Unsigned, yet 413 and not 401: size is judged before authorization.
  EXPECT_EQ(Curl("-X PUT --data-binary @'" + big + "' " + url + "/data/big"), "413");
  EXPECT_EQ(Curl("-X PUT --data-binary abc " + url + "/data/small"), "401");
  EXPECT_TRUE(os::IsNotExist(store_->GetObject("data/small").err));
  // The object exists and the signature fits, which leaves the method as the reason for the 405.
  EXPECT_EQ(Curl("-X POST --data-binary '' -H 'Content-Type:' " +
                 signed_headers("POST", "/secret-store/data/x", "", now) + " " + url + "/data/x"),
            "405");
}

}  // namespace
}  // namespace tolvo::secretprovider
