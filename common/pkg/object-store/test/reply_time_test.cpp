// The clock of a shared cloud store as its client reports it (LastReplyTime): the Date of the
// last reply the service answered, a refusal's too, with the client's clock when it came;
// against the real peers (s3rver, Azurite, the Cloud Storage stand-in), and against a server
// that writes the Date fields a broken or hostile peer may send.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/object-store/gcs_store.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/s3_store.h"
#include "common/pkg/object-store/sa_store.h"
#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "testing/azurite/azurite.h"
#include "testing/gcpfixture/fake_google.h"
#include "testing/rawhttp/scripted_server.h"
#include "testing/s3rver/s3rver.h"

namespace tolvo::objectstore {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr const char* kBucket = "tolvo-secrets";

lib::aws::S3ClientPtr S3ClientFor(const std::string& url, const lib::clock::Clock& own) {
  auto c = lib::aws::S3Client::New(
      {url, "us-east-1",
       lib::aws::StaticCredentials({testing::kS3rverAccessKey, testing::kS3rverSecretKey, ""}),
       &own});
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

lib::azure::BlobClientPtr BlobClientFor(const std::string& url, const lib::clock::Clock& own,
                                        const char* key = testing::kAzuriteKey) {
  auto c = lib::azure::BlobClient::New({url, testing::kAzuriteAccount, key, &own});
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// The peers run on this machine: their Date is this machine's clock, written in whole seconds,
// between the request's start and its end. The client's own clock is a fake one that does not
// move, set away from the real time: `received` must be read from it.
void ExpectReading(const ObjectStore& store, SysClock::time_point before,
                   const lib::clock::FakeClock& own, const std::string& what) {
  SCOPED_TRACE(what);
  const auto after = SysClock::now();
  const auto t = store.LastReplyTime();
  ASSERT_TRUE(t);
  EXPECT_GE(t->server, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(t->server, after);
  EXPECT_EQ(t->received, own.Now());
}

// A write, a read and a refused read (a missing object, which the service answers with 404):
// each leaves the Date of its own reply. Nothing before the first reply.
void ExpectReadingsOfEveryReply(ObjectStore& store, lib::clock::FakeClock& own) {
  EXPECT_FALSE(store.LastReplyTime());
  own.Set(SysClock::now() + 2min);
  auto before = SysClock::now();
  ASSERT_FALSE(store.PutObject("data/a", "content", {}));
  ExpectReading(store, before, own, "write");

  own.Advance(3s);
  before = SysClock::now();
  const GetResult got = store.GetObject("data/a");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ("content", got.content);
  ExpectReading(store, before, own, "read");

  own.Advance(3s);
  before = SysClock::now();
  const GetResult missing = store.GetObject("data/missing");
  EXPECT_TRUE(IsNotExist(missing.err)) << missing.err.Text();
  ExpectReading(store, before, own, "refused read");
}

TEST(ReplyTimeOfPeers, S3) {
  testing::S3rver s3(kBucket);
  if (!s3.Running()) GTEST_SKIP() << s3.Why();
  lib::clock::FakeClock own;
  AWSS3Store store(S3ClientFor(s3.Url(), own), kBucket);
  ExpectReadingsOfEveryReply(store, own);

  // A client whose clock is an hour ahead is refused (RequestTimeTooSkewed, as S3 refuses a
  // request signed 15 minutes or more away from its clock): the refusal still shows how far
  // apart the clocks are.
  lib::clock::FakeClock ahead(SysClock::now() + 1h);
  AWSS3Store skewed(S3ClientFor(s3.Url(), ahead), kBucket);
  const auto before = SysClock::now();
  const GetResult refused = skewed.GetObject("data/a");
  EXPECT_EQ(0u, refused.err.Text().rfind("RequestTimeTooSkewed: ", 0)) << refused.err.Text();
  ExpectReading(skewed, before, ahead, "refused for its clock");
}

TEST(ReplyTimeOfPeers, AzureBlob) {
  testing::Azurite azurite;
  if (!azurite.Running()) GTEST_SKIP() << azurite.Why();
  lib::clock::FakeClock own(SysClock::now());
  auto client = BlobClientFor(azurite.Url(), own);
  ASSERT_TRUE(client->CreateContainer(kBucket));
  AzureSAObjectStore store(BlobClientFor(azurite.Url(), own), kBucket);
  ExpectReadingsOfEveryReply(store, own);

  // A wrong account key ("not the account key"): the signature is refused (403), with the
  // service's Date.
  AzureSAObjectStore wrong(BlobClientFor(azurite.Url(), own, "bm90IHRoZSBhY2NvdW50IGtleQ=="),
                           kBucket);
  const auto before = SysClock::now();
  const GetResult refused = wrong.GetObject("data/a");
  EXPECT_NE(std::string::npos, refused.err.Text().find("status 403")) << refused.err.Text();
  ExpectReading(wrong, before, own, "refused signature");
}

TEST(ReplyTimeOfPeers, CloudStorage) {
  testing::FakeGoogle g;
  lib::fs::TempDir tmp("reply-time-gcs");
  const std::string key = g.WriteServiceAccountFile(tmp.path());
  ASSERT_FALSE(key.empty()) << "openssl genpkey failed";
  lib::clock::FakeClock own(SysClock::now());
  GCSOptions o;
  o.endpoint = g.Url();
  o.credentials.clock = &own;
  o.credentials.getenv = [&key](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS") return key;
    return std::nullopt;
  };
  auto store = NewGoogleGCSObjectStore(kBucket, o);
  ASSERT_TRUE(store) << store.error().Text();
  ExpectReadingsOfEveryReply(**store, own);
}

// What each client kind makes of the Date fields of one reply, answered by a server that writes
// them byte for byte (each request names its case in its path).
struct DateCase {
  const char* what;
  std::string fields;                        // header lines, each ending in CRLF
  std::optional<SysClock::time_point> want;  // the reading's server time, none for no reading
};

std::vector<DateCase> DateCases() {
  const std::string good = "Tue, 10 Mar 2020 08:05:09 GMT";
  const auto at = SysClock::from_time_t(1583827509);
  const auto field = [](const std::string& v) { return "Date: " + v + "\r\n"; };
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += field(good);
  return {
      {"no Date", "", std::nullopt},
      {"one Date", field(good), at},
      {"the name in lower case", "date: " + good + "\r\n", at},
      {"the zone written UTC", field("Tue, 10 Mar 2020 08:05:09 UTC"), at},
      {"garbage", field("yesterday, around noon"), std::nullopt},
      {"empty", field(""), std::nullopt},
      {"RFC 3339 instead", field("2020-03-10T08:05:09Z"), std::nullopt},
      {"a good date followed by 60 KB", field(good + std::string(60000, 'x')), std::nullopt},
      {"a zone of 60 KB", field("Tue, 10 Mar 2020 08:05:09 " + std::string(60000, 'Z')),
       std::nullopt},
      {"year 0", field("Sat, 01 Jan 0000 00:00:00 GMT"), std::nullopt},
      {"year 9999", field("Fri, 31 Dec 9999 23:59:59 GMT"), std::nullopt},
      {"a five-digit year", field("Tue, 10 Mar 20200 08:05:09 GMT"), std::nullopt},
      {"31 February", field("Sat, 31 Feb 2026 00:00:00 GMT"), std::nullopt},
      {"hour 24, minute 61", field("Tue, 10 Mar 2020 24:61:09 GMT"), std::nullopt},
      {"a negative day", field("Tue, -1 Mar 2020 08:05:09 GMT"), std::nullopt},
      {"the last second a time point holds", field("Fri, 11 Apr 2262 23:47:16 GMT"),
       SysClock::from_time_t(9223372036)},
      {"one second later", field("Fri, 11 Apr 2262 23:47:17 GMT"), std::nullopt},
      {"twice the same", field(good) + field(good), at},
      {"a thousand times the same", thousand, at},
      {"two that differ", field(good) + field("Tue, 10 Mar 2020 08:05:10 GMT"), std::nullopt},
      {"a good one and garbage", field(good) + field("garbage"), std::nullopt},
      {"garbage and a good one", field("garbage") + field(good), std::nullopt},
      {"a thousand the same and one that differs",
       thousand + field("Wed, 11 Mar 2020 08:05:09 GMT"), std::nullopt},
  };
}

struct ClientKind {
  const char* name;
  // The store over a server at `url`, its client on `own` where it takes a clock (the remote
  // client reads the process's clock).
  std::function<ObjectStorePtr(const std::string& url, const lib::clock::Clock& own)> make;
  bool own_clock = true;
};

std::vector<ClientKind> ClientKinds() {
  return {
      {"S3",
       [](const std::string& url, const lib::clock::Clock& own) -> ObjectStorePtr {
         return std::make_shared<AWSS3Store>(S3ClientFor(url, own), kBucket);
       }},
      {"Azure blob",
       [](const std::string& url, const lib::clock::Clock& own) -> ObjectStorePtr {
         return std::make_shared<AzureSAObjectStore>(BlobClientFor(url, own), kBucket);
       }},
      {"Cloud Storage",
       [](const std::string& url, const lib::clock::Clock& own) -> ObjectStorePtr {
         return std::make_shared<GoogleGCSStore>(std::make_shared<lib::gcp::StorageClient>(
                                                     lib::gcp::StorageOptions{url, nullptr, &own}),
                                                 kBucket);
       }},
      {"agent-run store",
       [](const std::string& url, const lib::clock::Clock&) -> ObjectStorePtr {
         return std::make_shared<RemoteStoreClient>(url + "/secret-store",
                                                    AccessKey{"id", "secret", "master"});
       },
       false},
  };
}

TEST(ReplyTimeOfHostileDates, EveryClientKindTakesOnlyADateItCanTrust) {
  const std::vector<DateCase> cases = DateCases();
  for (const int status : {200, 403, 503}) {
    rawhttp::ScriptedServer server([&cases, status](std::string_view head) {
      const auto at = head.find("case-");
      const size_t i = at == std::string_view::npos
                           ? cases.size()
                           : std::strtoul(std::string(head.substr(at + 5, 4)).c_str(), nullptr, 10);
      const std::string fields = i < cases.size() ? cases[i].fields : "";
      return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + fields +
             "Content-Length: 0\r\nConnection: close\r\n\r\n";
    });
    ASSERT_NE(0, server.Port());
    for (const ClientKind& kind : ClientKinds()) {
      for (size_t i = 0; i < cases.size(); ++i) {
        const DateCase& c = cases[i];
        SCOPED_TRACE(std::string(kind.name) + ", status " + std::to_string(status) + ": " + c.what);
        lib::clock::FakeClock own(SysClock::from_time_t(1800000000));
        ObjectStorePtr store = kind.make(server.Url(), own);
        const auto before = SysClock::now();
        const GetResult got = store->GetObject("data/case-" + std::to_string(i));
        const auto after = SysClock::now();
        if (status != 200) {
          EXPECT_TRUE(got.err);
        }
        const auto t = store->LastReplyTime();
        EXPECT_EQ(c.want.has_value(), t.has_value());
        if (!t || !c.want) continue;
        EXPECT_EQ(*c.want, t->server);
        if (kind.own_clock) {
          EXPECT_EQ(own.Now(), t->received);
        } else {
          EXPECT_GE(t->received, before);
          EXPECT_LE(t->received, after);
        }
      }
    }
  }
}

// A request that gets no reply (the server gone) is no reading: the last reply's stays as it
// was, received at the time it came.
TEST(ReplyTimeOfHostileDates, ATransportFailureLeavesTheLastReading) {
  for (const ClientKind& kind : ClientKinds()) {
    SCOPED_TRACE(kind.name);
    auto server = std::make_unique<rawhttp::ScriptedServer>([](std::string_view) {
      return std::string(
          "HTTP/1.1 404 Not Found\r\nDate: Tue, 10 Mar 2020 08:05:09 GMT\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    });
    ASSERT_NE(0, server->Port());
    lib::clock::FakeClock own(SysClock::from_time_t(1800000000));
    ObjectStorePtr store = kind.make(server->Url(), own);
    EXPECT_FALSE(store->LastReplyTime());
    (void)store->GetObject("data/a");
    const auto first = store->LastReplyTime();
    ASSERT_TRUE(first);
    EXPECT_EQ(SysClock::from_time_t(1583827509), first->server);
    server.reset();
    own.Advance(1h);
    const GetResult failed = store->GetObject("data/a");
    EXPECT_TRUE(failed.err);
    EXPECT_FALSE(IsNotExist(failed.err)) << failed.err.Text();
    const auto after = store->LastReplyTime();
    ASSERT_TRUE(after);
    EXPECT_EQ(first->server, after->server);
    EXPECT_EQ(first->received, after->received);
  }
}

}  // namespace
}  // namespace tolvo::objectstore
