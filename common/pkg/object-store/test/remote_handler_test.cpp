#include "common/pkg/object-store/remote_handler.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <time.h>
#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/object-store/stores.h"
#include "common/pkg/util/util.h"
#include "lib/clock/fake.h"
#include "lib/digest/sha256.h"
#include "lib/gofmt/gofmt.h"
#include "testing/timing/timing.h"

namespace tolvo::objectstore {
namespace {

using namespace std::chrono_literals;

std::string Md5(std::string_view d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(d.data(), d.size(), md, &len, EVP_md5(), nullptr);
  return lib::digest::HexEncode(md, len);
}

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest()
      : clock_(std::chrono::system_clock::from_time_t(1583827509)),
        store_(std::make_shared<InMemStore>()),
        handler_({{"m", "master-secret", "master"},
                  {"n", "node-secret", "node"},
                  {"c", "client-secret", "client"},
                  {"x", "x-secret", "operator"}},
                 store_, &clock_) {
    (void)store_->PutObject("data/node/node.tgz", "node-package", clock_.Now() - 1h);
    (void)store_->PutObject("data/master/manifest.yaml", "manifest", clock_.Now() - 1h);
    (void)store_->PutObject("data/client/config", "cfg", clock_.Now() - 1h);
  }

  // A request as the client sends it, signed with the key.
  SignableRequest Signed(const std::string& method, const std::string& target,
                         const std::string& key, const std::string& body = "",
                         std::vector<std::pair<std::string, std::string>> extra = {},
                         std::chrono::seconds skew = 0s) {
    SignableRequest r;
    r.method = method;
    r.url = target;
    r.AddHeader("Date", FormatHTTPDateUTC(clock_.Now() + skew));
    r.AddHeader("x-tolvo-content-sha256", lib::digest::Sha256Hex(body));
    if (method == "PUT") {
      r.AddHeader("x-tolvo-content-length", std::to_string(body.size()));
      r.AddHeader("Content-MD5", Md5(body));
    }
    for (auto& h : extra) r.AddHeader(h.first, h.second);
    const std::string secret = key == "m"   ? "master-secret"
                               : key == "n" ? "node-secret"
                               : key == "c" ? "client-secret"
                                            : "x-secret";
    auto auth = SignRequest(r, key, secret, lib::digest::Sha256Hex(body));
    EXPECT_TRUE(auth);
    r.AddHeader("Authorization", *auth);
    if (method == "PUT") r.AddHeader("Content-Length", std::to_string(body.size()));
    return r;
  }

  HandlerResponse Do(const SignableRequest& r, const std::string& body = "") {
    HandlerResponse res;
    handler_.Handle(r, body, res);
    return res;
  }

  lib::clock::FakeClock clock_;
  std::shared_ptr<InMemStore> store_;
  RemoteStoreHandler handler_;
};

TEST_F(HandlerTest, RolesByOperation) {
  struct Case {
    std::string key, method, name;
    int status;
  } cases[] = {
      {"m", "GET", "data/master/manifest.yaml", 200},
      {"m", "HEAD", "data/node/node.tgz", 200},
      {"m", "PUT", "data/master/new", 200},
      {"n", "GET", "data/node/node.tgz", 200},
      {"n", "HEAD", "data/node/node.tgz", 200},
      {"n", "GET", "data/master/manifest.yaml", 401},
      {"n", "PUT", "data/node/x", 401},
      {"n", "DELETE", "data/node/node.tgz", 401},
      {"c", "GET", "data/client/config", 200},
      {"c", "GET", "data/node/node.tgz", 401},
      {"c", "PUT", "data/client/config", 401},
      {"x", "GET", "data/node/node.tgz", 401},
      {"n", "GET", "data/node/../master/manifest.yaml", 400},
      {"m", "DELETE", "data/client/config", 204},
  };
  for (const auto& c : cases) {
    const std::string body = c.method == "PUT" ? "payload" : "";
    auto res = Do(Signed(c.method, "/secret-store/" + c.name, c.key, body), body);
    EXPECT_EQ(res.status, c.status)
        << c.key << " " << c.method << " " << c.name << ": " << res.Body();
    if (c.status == 401) {
      EXPECT_EQ(res.Body(), "Authorization error: Access denied\n");
    }
  }
  EXPECT_EQ(store_->GetObject("data/master/new").content, "payload");
  EXPECT_TRUE(IsNotExist(store_->GetObject("data/client/config").err));
}

// Only reads of one object from a store that has it in memory may be served where nothing may
// block; listings and writes always go to the store.
TEST_F(HandlerTest, ServesFromMemoryOnlyReadsOfObjects) {
  struct Case {
    std::string method, target;
    bool from_memory;
  };
  const std::vector<Case> cases = {
      {"GET", "/secret-store/data/node/node.tgz", true},
      {"HEAD", "/secret-store/data/node/node.tgz?x=1", true},
      {"PUT", "/secret-store/data/node/node.tgz", false},
      {"DELETE", "/secret-store/data/node/node.tgz", false},
      {"GET", "/secret-store?pref=data", false},
      {"GET", "/secret-store", false},
      {"GET", "/elsewhere/data/node/node.tgz", false},
  };
  for (const auto& c : cases) {
    SignableRequest r;
    r.method = c.method;
    r.url = c.target;
    EXPECT_EQ(handler_.ServesFromMemory(r), c.from_memory) << c.method << " " << c.target;
  }
  // A store that reads from files: never, by default.
  struct Files : FilterObjectStore {
    using FilterObjectStore::FilterObjectStore;
  };
  RemoteStoreHandler on_files({}, std::make_shared<Files>(store_));
  SignableRequest get;
  get.method = "GET";
  get.url = "/secret-store/data/node/node.tgz";
  EXPECT_FALSE(on_files.ServesFromMemory(get));
}

TEST_F(HandlerTest, ListingIsFilteredByRole) {
  struct Case {
    std::string key, target;
    std::vector<std::string> names;
  } cases[] = {
      {"m",
       "/secret-store",
       {"data/client/config", "data/master/manifest.yaml", "data/node/node.tgz"}},
      {"m", "/secret-store?pref=data%2Fnode%2F", {"data/node/node.tgz"}},
      {"n", "/secret-store", {"data/node/node.tgz"}},
      {"c", "/secret-store", {"data/client/config"}},
      {"x", "/secret-store", {}},
  };
  for (const auto& c : cases) {
    auto res = Do(Signed("GET", c.target, c.key));
    ASSERT_EQ(res.status, 200) << res.Body();
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    auto list = DecodeListObjectsResponse(res.Body());
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (auto& o : *list) names.push_back(o.Name);
    EXPECT_EQ(names, c.names) << c.key << " " << c.target;
  }
  EXPECT_EQ(Do(Signed("GET", "/secret-store", "x")).Body(), R"({"contents":[]})");
  EXPECT_EQ(Do(Signed("PUT", "/secret-store", "m")).status, 405);
}

TEST_F(HandlerTest, AuthenticationFailures) {
  auto good = Signed("GET", "/secret-store/data/node/node.tgz", "n");
  auto without = [&](std::string_view name) {
    SignableRequest r = good;
    std::erase_if(r.headers, [&](auto& h) { return h.first == name; });
    return r;
  };
  SignableRequest unknown_key = good;
  for (auto& h : unknown_key.headers) {
    if (h.first == "Authorization")
      h.second.replace(h.second.find("Credential=n/"), 13, "Credential=q/");
  }
  SignableRequest wrong_hash = good;
  for (auto& h : wrong_hash.headers) {
    if (h.first == "x-tolvo-content-sha256") h.second = std::string(64, '0');
  }
  SignableRequest unsigned_modtime = good;
  unsigned_modtime.AddHeader("x-tolvo-content-modtime", "2020-03-10T08:05:09Z");
  struct Case {
    SignableRequest req;
    std::string body;
  } cases[] = {
      {without("Authorization"), "Authorization error: no Authorization header\n"},
      {without("Date"), "Authorization error: There is no Date header in the request\n"},
      {Signed("GET", "/secret-store/data/node/node.tgz", "n", "", {}, -16min),
       "Authorization error: request date is out of range\n"},
      {Signed("GET", "/secret-store/data/node/node.tgz", "n", "", {}, 16min),
       "Authorization error: request date is out of range\n"},
      {unknown_key, "Authorization error: access key not found\n"},
      {wrong_hash, "Authorization error: signature does not match\n"},
      {unsigned_modtime, "Authorization error: required headers are missing or not signed\n"},
  };
  for (const auto& c : cases) {
    auto res = Do(c.req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.Body(), c.body);
  }
  // Exactly 15 minutes off is accepted; an unsigned request to any path is refused first.
  EXPECT_EQ(Do(Signed("GET", "/secret-store/data/node/node.tgz", "n", "", {}, -15min)).status, 200);
  EXPECT_EQ(Do(Signed("GET", "/secret-store/data/node/node.tgz", "n", "", {}, 15min)).status, 200);
  SignableRequest elsewhere;
  elsewhere.method = "GET";
  elsewhere.url = "/other";
  EXPECT_EQ(Do(elsewhere).status, 401);
  EXPECT_EQ(Do(Signed("GET", "/other", "m")).status, 404);
  EXPECT_EQ(Do(Signed("GET", "/other", "m")).Body(), "Incorrect context\n");
}

TEST_F(HandlerTest, ObjectStatusTable) {
  const std::string digest = lib::digest::Sha256Hex("node-package");
  const std::string future = FormatHTTPDateUTC(clock_.Now() + 1h);
  const std::string past = FormatHTTPDateUTC(clock_.Now() - 2h);
  const std::string modtime_ahead = lib::gofmt::FormatRFC3339Nano(clock_.Now() + 15min + 1s);
  const std::string modtime_limit = lib::gofmt::FormatRFC3339Nano(clock_.Now() + 15min);
  struct Case {
    std::string method, name, body;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
    std::string text;  // body of an error reply, when checked
  } cases[] = {
      {"GET", "data/node/node.tgz", "", {{"If-None-Match", "\"" + digest + "\""}}, 304, ""},
      {"GET", "data/node/node.tgz", "", {{"If-None-Match", "W/\"" + digest + "\""}}, 304, ""},
      {"HEAD", "data/node/node.tgz", "", {{"If-None-Match", "*"}}, 304, ""},
      {"GET", "data/node/node.tgz", "", {{"If-None-Match", "stale"}}, 200, ""},
      {"GET", "data/node/node.tgz", "", {{"If-Modified-Since", future}}, 304, ""},
      {"GET", "data/node/node.tgz", "", {{"If-Modified-Since", past}}, 200, ""},
      {"GET", "data/node/node.tgz", "", {{"If-Modified-Since", "yesterday"}}, 400, ""},
      {"GET",
       "data/node/node.tgz",
       "",
       {{"If-Match", "other"}},
       412,
       "If-Match precondition failed\n"},
      {"PUT",
       "data/node/node.tgz",
       "x",
       {{"If-Unmodified-Since", past}},
       412,
       "If-Unmodified-Since precondition failed\n"},
      {"PUT",
       "data/node/node.tgz",
       "x",
       {{"If-None-Match", digest}},
       412,
       "If-None-Match precondition failed\n"},
      {"DELETE",
       "data/node/node.tgz",
       "",
       {{"If-None-Match", "*"}},
       412,
       "If-None-Match precondition failed\n"},
      {"PUT", "data/new-a", "x", {{"If-None-Match", "*"}}, 200, ""},
      {"PUT", "data/new-b", "x", {{"If-Match", "*"}}, 412, "If-Match precondition failed\n"},
      {"POST",
       "data/node/node.tgz",
       "",
       {},
       405,
       "Only GET, PUT, or DELETE methods are allowed for objects\n"},
      {"POST", "data/missing", "", {}, 404, "file does not exist\n"},
      {"DELETE", "data/missing", "", {}, 404, "file does not exist\n"},
      {"GET", "data/missing", "", {}, 404, "file does not exist\n"},
      {"PUT", "data/x", "x", {{"x-tolvo-content-modtime", "not a time"}}, 400, ""},
      {"PUT", "", "x", {}, 400, "Path error: empty object name is not allowed\n"},
      {"DELETE", "", "", {}, 400, "Path error: empty object name is not allowed\n"},
      {"PUT",
       "data/master/",
       "x",
       {},
       400,
       "Path error: object names ending with a slash are not allowed\n"},
      {"DELETE",
       "data/master/",
       "",
       {},
       400,
       "Path error: object names ending with a slash are not allowed\n"},
      {"GET", "data/master/", "", {}, 404, "file does not exist\n"},
      {"PUT",
       "data/master/~tmpmanifest.yaml1",
       "x",
       {},
       400,
       "Path error: names whose last element begins with ~tmp are reserved\n"},
      {"PUT",
       "data/future",
       "x",
       {{"x-tolvo-content-modtime", modtime_ahead}},
       400,
       "Modification time in x-tolvo-content-modtime is too far in the future\n"},
      {"PUT", "data/soon", "x", {{"x-tolvo-content-modtime", modtime_limit}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto res = Do(Signed(c.method, "/secret-store/" + c.name, "m", c.body, c.extra), c.body);
    EXPECT_EQ(res.status, c.status)
        << c.method << " " << c.name << " " << (c.extra.empty() ? "" : c.extra[0].first);
    if (!c.text.empty()) {
      EXPECT_EQ(res.Body(), c.text);
    }
    if (c.status == 304) {
      EXPECT_TRUE(res.Body().empty());
      EXPECT_EQ(res.Header("ETag"), digest);
    }
  }
  // The refused uploads stored nothing.
  for (const char* name : {"data/future", "data/master/~tmpmanifest.yaml1", "data/master/"}) {
    EXPECT_FALSE(store_->GetObjectInfo(name).info) << name;
  }
  EXPECT_EQ(store_->GetObjectInfo("data/soon").info->ModTime, clock_.Now() + 15min);
}

TEST_F(HandlerTest, ObjectHeadersAndPutChecks) {
  auto res = Do(Signed("GET", "/secret-store/data/node/node.tgz", "m"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Body(), "node-package");
  EXPECT_EQ(res.Header("x-tolvo-content-sha256"), lib::digest::Sha256Hex("node-package"));
  EXPECT_EQ(res.Header("ETag"), lib::digest::Sha256Hex("node-package"));
  EXPECT_EQ(res.Header("x-tolvo-content-length"), "12");
  EXPECT_EQ(res.Header("x-tolvo-content-modtime"), "2020-03-10T07:05:09Z");
  EXPECT_EQ(res.Header("Last-Modified"), "Tue, 10 Mar 2020 07:05:09 UTC");
  EXPECT_EQ(res.Header("Content-Type"), "application/octet-stream");
  auto head = Do(Signed("HEAD", "/secret-store/data/node/node.tgz", "m"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.Body().empty());

  // PUT keeps the time the request carries (here an hour before the server's clock).
  auto put = Signed("PUT", "/secret-store/data/master/t", "m", "abc",
                    {{"x-tolvo-content-modtime", "2020-03-10T08:05:09.5+01:00"}});
  EXPECT_EQ(Do(put, "abc").status, 200);
  EXPECT_EQ(store_->GetObjectInfo("data/master/t").info->ModTime,
            std::chrono::system_clock::from_time_t(1583823909) + 500ms);

  auto body_mismatch = Signed("PUT", "/secret-store/data/master/t", "m", "abc");
  EXPECT_EQ(Do(body_mismatch, "abcd").Body(), "Content-Length is invalid in the request\n");
  SignableRequest no_length = body_mismatch;
  std::erase_if(no_length.headers, [](auto& h) { return h.first == "Content-Length"; });
  EXPECT_EQ(Do(no_length, "abc").Body(), "Content-Length is invalid in the request\n");
  SignableRequest bad_md5 = body_mismatch;
  for (auto& h : bad_md5.headers) {
    if (h.first == "Content-MD5") h.second = "kAFQmDzST7DWlj99KOF/cg==";
  }
  EXPECT_EQ(Do(bad_md5, "abc").Body(), "Content MD5 sum is different\n");
  EXPECT_EQ(Do(body_mismatch, "abx").status, 400);
  EXPECT_EQ(Do(Signed("PUT", "/secret-store/data/master/t", "m", "abc"), "xyz").Body(),
            "Content MD5 sum is different\n");
}

// What the head of an authenticated request decides before its body is read: every method but
// PUT is served whole (as Serve would), a PUT the role may not make or whose name is no object
// is refused, and only a PUT that may go on is left for its body. Nothing is written until then.
TEST_F(HandlerTest, HeadDecidesEverythingButAnAllowedPut) {
  struct Case {
    std::string key, method, target;
    bool answered;
    int status;  // when answered
    std::string text;
  };
  const std::vector<Case> cases = {
      {"m", "PUT", "/secret-store/data/master/new", false, 0, ""},
      {"n", "PUT", "/secret-store/data/node/new", true, 401,
       "Authorization error: Access denied\n"},
      {"c", "PUT", "/secret-store/data/client/new", true, 401,
       "Authorization error: Access denied\n"},
      {"x", "PUT", "/secret-store/data/master/new", true, 401,
       "Authorization error: Access denied\n"},
      {"m", "PUT", "/secret-store/data/master/~tmpnew1", true, 400, ""},
      {"m", "PUT", "/secret-store/data//x", true, 400, ""},
      {"m", "PUT", "/secret-store/data/master/", true, 400, ""},
      {"m", "PUT", "/secret-store", true, 405, "Only GET method is allowed for ListObjects\n"},
      {"m", "PUT", "/elsewhere", true, 404, "Incorrect context\n"},
      {"n", "GET", "/secret-store/data/node/node.tgz", true, 200, "node-package"},
      {"n", "DELETE", "/secret-store/data/node/node.tgz", true, 401,
       "Authorization error: Access denied\n"},
      {"m", "POST", "/secret-store/data/missing", true, 404, "file does not exist\n"},
      {"m", "POST", "/secret-store/data/node/node.tgz", true, 405,
       "Only GET, PUT, or DELETE methods are allowed for objects\n"},
      {"m", "PROPFIND", "/secret-store", true, 405, "Only GET method is allowed for ListObjects\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.method + " " + c.target);
    const auto req = Signed(c.method, c.target, c.key, c.method == "PUT" ? "body" : "");
    auto key = handler_.AuthenticateKey(req);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ((*key)->AccessKeyID, c.key);
    HandlerResponse res;
    EXPECT_EQ(handler_.ServeFromHead((*key)->Role, req, res), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(res.status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(res.Body(), c.text);
    }
    if (c.status == 405) {
      EXPECT_FALSE(res.Header("Allow").empty());
    }
  }
  EXPECT_FALSE(store_->GetObjectInfo("data/master/new").info);
  EXPECT_TRUE(store_->GetObjectInfo("data/node/node.tgz").info);
}

// A SignedHeaders list that no signer makes (a name twice, more than 16 names) is answered with
// 401 from its form, before any field is looked at. A case variant of a required name is
// refused for it (the check reads the list as the signer writes it, in lower case) even where
// the signature over it, whose canonical form lowers the name, would match.
TEST_F(HandlerTest, ForgedSignedHeadersLists) {
  const auto good = Signed("GET", "/secret-store/data/node/node.tgz", "n");
  auto with_list = [&](const std::string& list) {
    SignableRequest r = good;
    for (auto& [n, v] : r.headers) {
      if (n != "Authorization") continue;
      const size_t from = v.find("SignedHeaders=") + 14;
      v.replace(from, v.find(',', from) - from, list);
    }
    return r;
  };
  std::string seventeen = "date;x-tolvo-content-sha256";
  for (int i = 0; i < 15; ++i) seventeen += ";x-tolvo-" + std::to_string(i);
  struct Case {
    std::string list;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"date;x-tolvo-content-sha256", 200, "node-package"},
      {"x-tolvo-content-sha256;date", 200, "node-package"},
      {"date;x-tolvo-content-sha256;authorization", 200, "node-package"},
      {"date;date;x-tolvo-content-sha256", 401,
       "Authorization error: SignedHeaders lists a name twice\n"},
      {"date;x-tolvo-content-sha256;X-Tolvo-Content-Sha256", 401,
       "Authorization error: SignedHeaders lists a name twice\n"},
      {seventeen, 401, "Authorization error: SignedHeaders lists more than 16 names\n"},
      {"Date;x-tolvo-content-sha256", 401,
       "Authorization error: required headers are missing or not signed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto res = Do(with_list(c.list));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Body(), c.body);
  }
}

using testtiming::CpuRounds;

// The bytes of the request's head on the wire.
size_t WireBytes(const SignableRequest& r) {
  size_t n = r.method.size() + r.url.size() + 13 + 2;
  for (const auto& [name, value] : r.headers) n += name.size() + value.size() + 4;
  return n;
}

// A head up to the 32 KiB a server reads whose SignedHeaders names one field hundreds of times,
// with as many fields of that name, costs about what a plain head of its size and field count
// costs: it is refused from the list's form, before any field is looked at. Where each name is
// listed once, every field is looked at once and the ones named are hashed (a few times the
// plain head's cost, which hashes none). The fields looked at are counted; the rest is timed as
// ratios of low CPU times (CpuRounds), which a loaded machine leaves as they are: sixteen times
// the head, at most about sixteen times the time (a square would take 256); well under a
// millisecond; the memory does not stay.
TEST_F(HandlerTest, ForgedHeadsCostTheirBytes) {
  // ThreadSanitizer does not slow every path alike: a forged head's (allocations, instrumented
  // containers) took some 26 times its optimised cost (7.5 ms for the query), a plain head's
  // check 8 times, so the two are no longer comparable there; sixteen times the head for about
  // sixteen times the time holds under it too.
#if defined(__SANITIZE_THREAD__)
  constexpr int kSlowdown = 30;
  constexpr bool kComparableWithPlain = false;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr int kSlowdown = 5;
  constexpr bool kComparableWithPlain = true;
#else
  constexpr int kSlowdown = 1;
  constexpr bool kComparableWithPlain = true;
#endif
  // The bounds on the low times, each about three times what a loaded machine shows: a head's
  // over its sixteenth's at most three times their bytes' ratio (a linear cost shows at most
  // 1.05 times it, a fixed one less; the square of a count of fields, pairs or names 12 to 24
  // times it); a forged head's at most twenty times a plain one's of its size (6.5 at most
  // measured); 2 ms (about 0.4 at most measured).
  constexpr double kTimesTheBytes = 3;
  constexpr double kTimesPlain = 20;
  constexpr auto kMost = std::chrono::milliseconds(2) * kSlowdown;
  const std::string date = FormatHTTPDateUTC(clock_.Now());
  const std::string digest = lib::digest::Sha256Hex("");
  // A node's GET with the given list and a forged signature, and `fields` more fields.
  auto head = [&](const std::string& list,
                  const std::vector<std::pair<std::string, std::string>>& fields) {
    SignableRequest r;
    r.method = "GET";
    r.url = "/secret-store/data/node/node.tgz";
    r.AddHeader("Host", "127.0.0.1:11251");
    r.AddHeader("Date", date);
    r.AddHeader("x-tolvo-content-sha256", digest);
    r.AddHeader("Authorization",
                "TOLVO-HMAC-SHA256 Credential=n/20200310/tolvo/secret-store/tolvo_request01,"
                "SignedHeaders=" +
                    list + ",Signature=" + std::string(64, 'f'));
    r.headers.insert(r.headers.end(), fields.begin(), fields.end());
    return r;
  };
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto many = [](const std::string& name, size_t n) {
    return std::vector<std::pair<std::string, std::string>>(n, {name, ""});
  };
  // A plain head of the same bytes and as many fields: fields of a name no list holds.
  auto plain_like = [&](const SignableRequest& forged) {
    const size_t fields = forged.headers.size() - 4;
    SignableRequest r = head("date;x-tolvo-content-sha256", many("X-P", fields));
    r.headers.back().second = std::string(WireBytes(forged) - WireBytes(r), 'p');
    return r;
  };
  struct Case {
    std::string name;
    std::function<SignableRequest(size_t)> forged;  // a head of about n KiB
    int status;
    std::string body;
    bool served = false;  // timed as a master's request is served, not as it is checked
    // Compared with the plain head too (a query's pairs are decoded, sorted and escaped, which a
    // plain head's bytes do not ask for: that row is compared with its half alone).
    bool like_plain = true;
  };
  const std::vector<Case> cases = {
      {"date listed hundreds of times, as many Date fields",
       [&](size_t kib) {
         const size_t n = kib * 1024 / 13 - 30;
         return head("date;x-tolvo-content-sha256" + repeat(";date", n), many("Date", n));
       },
       401, "Authorization error: SignedHeaders lists a name twice\n"},
      {"date listed once, thousands of empty Date fields",
       [&](size_t kib) {
         return head("date;x-tolvo-content-sha256", many("date", kib * 1024 / 8 - 40));
       },
       401, "Authorization error: signature does not match\n"},
      {"sixteen names, each with its fields",
       [&](size_t kib) {
         std::string list = "date;x-tolvo-content-sha256";
         std::vector<std::pair<std::string, std::string>> fields;
         for (int i = 0; i < 14; ++i) list += ";x-tolvo-" + std::to_string(i);
         while (fields.size() < kib * 1024 / 14 - 60)
           fields.emplace_back("X-Tolvo-" + std::to_string(fields.size() % 14), "");
         return head(list, fields);
       },
       401, "Authorization error: signature does not match\n"},
      {"a query of thousands of keys out of order",
       [&](size_t kib) {
         SignableRequest r = head("date;x-tolvo-content-sha256", many("X-P", 1));
         r.url += "?";
         for (int i = 0; WireBytes(r) + 16 < kib * 1024; ++i)
           r.url += "&k" + std::to_string(9999 - i % 10000) + "=%2F";
         return r;
       },
       401, "Authorization error: signature does not match\n", false, false},
      {"thousands of conditional fields, served",
       [&](size_t kib) {
         std::vector<std::pair<std::string, std::string>> fields;
         fields.emplace_back("If-Modified-Since", FormatHTTPDateUTC(clock_.Now() - 2h));
         while (fields.size() < kib * 1024 / 20 - 20) {
           fields.emplace_back(fields.size() % 2 == 0 ? "If-None-Match" : "If-Modified-Since", "");
         }
         return head("date;x-tolvo-content-sha256", fields);
       },
       200, "node-package", true},
  };
  struct mallinfo2 before = ::mallinfo2();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignableRequest full = c.forged(31), sixteenth = c.forged(2);
    ASSERT_LE(WireBytes(full), 32u << 10);
    ASSERT_GE(WireBytes(full), 28u << 10);
    const SignableRequest plain = plain_like(full);
    ASSERT_EQ(WireBytes(plain), WireBytes(full));
    HandlerResponse res;
    const uint64_t looked_before = FieldsLookedAt();
    if (c.served) {
      handler_.Serve("master", full, "", res);
    } else {
      res = Do(full);
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Body(), c.body);
    // Counted: a list refused for its form has no field looked at, any other each field once.
    if (!c.served) {
      const bool refused_list = c.body.find("SignedHeaders lists") != std::string::npos;
      EXPECT_EQ(FieldsLookedAt() - looked_before, refused_list ? 0 : full.headers.size());
    }
    auto check = [&](const SignableRequest& r) {
      return [&] {
        if (c.served) {
          HandlerResponse served;
          handler_.Serve("master", r, "", served);
        } else {
          (void)handler_.AuthenticateKey(r);
        }
      };
    };
    const CpuRounds cpu(50, {check(full), check(sixteenth), check(plain)});
    const double bytes = static_cast<double>(WireBytes(full)) / WireBytes(sixteenth);
    std::cout << c.name << ": forged " << cpu.Low(0).count() / 1000.0 << " us, a sixteenth "
              << cpu.Low(1).count() / 1000.0 << " us, plain " << cpu.Low(2).count() / 1000.0
              << " us; forged/sixteenth " << cpu.Ratio(0, 1) << " for " << bytes
              << " times the bytes, forged/plain " << cpu.Ratio(0, 2) << "\n";
    EXPECT_LT(cpu.Low(0), kMost);
    EXPECT_LT(cpu.Ratio(0, 1), kTimesTheBytes * bytes);
    if (c.like_plain && kComparableWithPlain) EXPECT_LT(cpu.Ratio(0, 2), kTimesPlain);
  }
  // What the checks took has gone back (the buffers a thread keeps hold a few times a head).
  struct mallinfo2 after = ::mallinfo2();
  EXPECT_LT(static_cast<long long>(after.uordblks) - static_cast<long long>(before.uordblks),
            1ll << 20);
}

}  // namespace
}  // namespace tolvo::objectstore
