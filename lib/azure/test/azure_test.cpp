/*
 * Exercises the Azure helpers against an in-process fake service: instance metadata, sign-in
 * tokens, long-running Resource Manager operations, Shared Key signing and blob listings. The
 * tests script replies by method and path, call the real client, then check both its result and
 * the requests the fake recorded. Time comes from a fake clock where expiry or waiting matters.
 * Kept tokens are shared by the whole process, so the token tests that count sign-ins and the
 * AzureLro fixture begin with ForgetTokens.
 */
#include <gtest/gtest.h>

#include "lib/azure/api.h"
#include "lib/azure/arm.h"
#include "lib/azure/blob.h"
#include "lib/azure/metadata.h"
#include "lib/azure/token.h"
#include "lib/base64/base64.h"
#include "lib/clock/fake.h"
#include "testing/azurefixture/fake_azure.h"

namespace tolvo::lib::azure {
namespace {

using Reply = testing::FakeAzure::Reply;

TEST(AzureMetadata, QueryAndRecords) {
  testing::FakeAzure az;
  // "NAME" and "Location" differ in case from the keys the parser asks for and must still match.
  // "other" holds a number, which is harmless because only wanted keys are checked for being
  // strings.
  az.SetMetadata(
      "instance/compute",
      R"({"NAME":"vm-1","vmScaleSetName":"","Location":"westeurope","tags":"a:b","other":1})");
  az.SetMetadata("instance/network/interface/0/ipv4/ipAddress/0",
                 R"({"privateIpAddress":"10.0.0.4","publicIpAddress":""})");
  InstanceMetadata md(az.MetadataUrl());
  auto c = md.GetComputeMetadata();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->VirtualMachineName, "vm-1");
  EXPECT_EQ(c->Location, "westeurope");
  EXPECT_EQ(c->Tags, "a:b");
  auto ip = md.GetPrimaryIPAddress();
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->PrivateIP, "10.0.0.4");
  const auto reqs = az.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/metadata/instance/compute?api-version=2018-02-01&format=json");
  EXPECT_EQ(reqs[0].headers.Get("Metadata"), "True");

  // An error status is an error, not an empty record; a body that is not JSON fails decoding.
  az.SetMetadata("instance/compute", R"({"error":"throttled"})", 429);
  // The body here is a valid JSON object, so only the status check keeps it from decoding into an
  // empty record.
  EXPECT_EQ(md.GetComputeMetadata().error().Text(),
            "instance metadata instance/compute: status 429 Too Many Requests");
  az.SetMetadata("instance/compute", "<html>");
  EXPECT_FALSE(md.GetComputeMetadata());
  // A wanted key with a value of the wrong type fails the whole record, unlike the number under
  // "other" above.
  az.SetMetadata("instance/compute", R"({"name":7})");
  EXPECT_EQ(md.GetComputeMetadata().error().Text(), "compute metadata: \"name\" is not a string");
}

TEST(AzureToken, FormCachingAndSecrets) {
  ForgetTokens();
  testing::FakeAzure az;
  az.SetToken("tenant-1", "tok-1", "\"3600\"");
  clock::FakeClock clk;
  // The options are given by position: endpoint, tenant, client id, secret, resource, clock. Here
  // the third is empty, in the next call the fourth.
  EXPECT_EQ(NewServicePrincipalToken({az.Url(), "tenant-1", "", "s", "r", &clk}).error().Text(),
            "parameter 'clientID' cannot be empty");
  EXPECT_EQ(NewServicePrincipalToken({az.Url(), "tenant-1", "id", "", "r", &clk}).error().Text(),
            "parameter 'secret' cannot be empty");
  auto src = NewServicePrincipalToken(
      {az.Url(), "tenant-1", "id", "s3cr&t=", kResourceManagerResource, &clk});
  ASSERT_TRUE(src);
  // The second call must be answered from the kept token, so the fake issues just one.
  EXPECT_EQ(*(*src)->Token(), "tok-1");
  EXPECT_EQ(*(*src)->Token(), "tok-1");
  EXPECT_EQ(az.TokensIssued(), 1);
  // The secret holds "&" and "=", which would split the form into extra fields if it were not
  // escaped; parsing the body must give it back whole.
  const auto form = testing::ParseFormBody(az.Requests().at(0).body);
  EXPECT_EQ(form,
            (std::map<std::string, std::string>{{"grant_type", "client_credentials"},
                                                {"client_id", "id"},
                                                {"client_secret", "s3cr&t="},
                                                {"resource", "https://management.azure.com/"}}));
  EXPECT_EQ(az.Requests().at(0).target, "/tenant-1/oauth2/token?api-version=1.0");
  // Renewed once the lifetime less the margin has passed.
  clk.Advance(std::chrono::minutes(56));
  EXPECT_TRUE((*src)->Token());
  EXPECT_EQ(az.TokensIssued(), 2);

  // A refusal names the AD error, never the secret.
  auto bad = NewServicePrincipalToken({az.Url(), "tenant-2", "id", "hunter2-secret", "r", &clk});
  const std::string text = (*bad)->Token().error().Text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("status 404"), std::string::npos) << text;
}

TEST(AzureToken, Replies) {
  // The seconds are compared only for rows that decode; in the failing rows the 0 is a filler. A
  // missing expires_in is accepted as 0, while a negative or partly numeric one is refused.
  struct Row {
    const char* json;
    bool ok;
    int64_t seconds;
  } rows[] = {
      {R"({"access_token":"t","expires_in":"3599"})", true, 3599},
      {R"({"access_token":"t","expires_in":60})", true, 60},
      {R"({"access_token":"t"})", true, 0},
      {R"({"access_token":"t","expires_in":"-1"})", false, 0},
      {R"({"access_token":"t","expires_in":"12x"})", false, 0},
      {R"({"access_token":"t","expires_in":-5})", false, 0},
      {R"({"expires_in":"3599"})", false, 0},
      {R"([1])", false, 0},
  };
  for (const auto& r : rows) {
    auto p = ParseTokenReply(r.json);
    EXPECT_EQ(bool(p), r.ok) << r.json;
    if (p) {
      EXPECT_EQ(p->expires_in.count(), r.seconds) << r.json;
    }
  }
}

// The long-running operations: each row scripts the first reply and the polls.
class AzureLro : public ::testing::Test {
 protected:
  void SetUp() override {
    // A token kept by an earlier test would hide the sign-in that the call lists below expect to
    // see.
    ForgetTokens();
    az_.SetToken("t", "tok", "3600");
  }
  // Each call builds a new client and token source, but the sources share one kept token because
  // all their options are equal. The token result is dereferenced unchecked, which holds as the id
  // and secret are not empty.
  ArmClient Client(PollSettings poll = {}) {
    auto token =
        NewServicePrincipalToken({az_.Url(), "t", "id", "secret", kResourceManagerResource, &clk_});
    return ArmClient({az_.Url(), *token, &clk_, &sleeper_, poll});
  }
  // Answers the replies in turn, the last one for ever.
  testing::FakeAzure::Responder Script(std::vector<Reply> replies) {
    // The counter sits behind a shared pointer so that copies of the responder advance the same
    // one. With two replies the calls use index 0, 1, 1 and so on. The list must not be empty, or
    // size() - 1 would wrap round to a huge index.
    auto state = std::make_shared<std::pair<size_t, std::vector<Reply>>>(0, std::move(replies));
    return [state](const http::ServerRequest&) {
      const size_t i = std::min(state->first++, state->second.size() - 1);
      return state->second[i];
    };
  }
  testing::FakeAzure az_;
  clock::FakeClock clk_;
  // The sleeper works on clk_, so waits pass in fake time and the tests finish at once.
  clock::FakeSleeper sleeper_{&clk_};
  const std::string vm_ =
      "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm";
};

// The PUT names an operation URL, which is polled until it reports Succeeded; then the resource
// itself is read once more. The body handed back must be that last read, not the PUT's "{}" or the
// operation's status.
TEST_F(AzureLro, AsyncOperationSucceededThenResourceRead) {
  az_.On("PUT", vm_,
         Script({{201,
                  {{"Azure-AsyncOperation", az_.Url() + "/subscriptions/s/op/1?api-version=x"},
                   {"Retry-After", "7"}},
                  "{}"}}));
  az_.On("GET", "/subscriptions/s/op/1",
         Script({{200, {}, R"({"status":"InProgress"})"}, {200, {}, R"({"status":"Succeeded"})"}}));
  az_.On("GET", vm_,
         Script({{200, {}, R"({"name":"vm","properties":{"provisioningState":"Succeeded"}})"}}));
  auto out = Client().DoAndWait("PUT", vm_, "2018-06-01", "{}");
  EXPECT_TRUE(out.started);
  EXPECT_FALSE(out.error.err) << out.error.err.Text();
  EXPECT_EQ(out.body, R"({"name":"vm","properties":{"provisioningState":"Succeeded"}})");
  // Retry-After of the first reply, then the default interval.
  EXPECT_EQ(sleeper_.Sleeps(),
            (std::vector<clock::Duration>{std::chrono::seconds(7), std::chrono::seconds(60)}));
  // One sign-in serves all four requests, as the 67 s of waiting stay far below the token's
  // renewal time.
  EXPECT_EQ(az_.Calls(), (std::vector<std::string>{"POST /t/oauth2/token", "PUT " + vm_,
                                                   "GET /subscriptions/s/op/1",
                                                   "GET /subscriptions/s/op/1", "GET " + vm_}));
}

TEST_F(AzureLro, Rows) {
  struct Row {
    const char* name;
    std::vector<Reply> first;
    std::vector<Reply> polls;
    bool ok;
    std::string error;
  };
  // Absolute, because it goes into reply headers, and on the fake's own address, because a poll
  // URL on another host is refused, as the "foreign poll url" row shows.
  const std::string op = az_.Url() + "/subscriptions/s/op/2";
  // "first" answers the PUT and "polls" answers the operation URL. The "provisioning state" row
  // needs no polls: its PUT reply carries no operation header, so the client goes by the
  // resource's own state, which moves from Updating to Succeeded.
  std::vector<Row> rows = {
      {"async failed",
       {{201, {{"Azure-AsyncOperation", op}}, "{}"}},
       {{200,
         {},
         R"({"status":"Failed","error":{"code":"OperationNotAllowed","message":"LUN 1 is in use"}})"}},
       false,
       "the long-running operation: operation Failed: OperationNotAllowed: LUN 1 is in use"},
      {"location chain",
       {{202, {{"Location", op}, {"Retry-After", "1"}}, ""}},
       {{202, {{"Retry-After", "2"}}, ""}, {200, {}, R"({"done":true})"}},
       true,
       ""},
      {"location error",
       {{202, {{"Location", op}}, ""}},
       {{409, {}, R"({"error":{"code":"Conflict","message":"busy"}})"}},
       false,
       "GET " + op + ": status 409 Conflict: Conflict: busy"},
      {"provisioning state",
       {{200, {}, R"({"properties":{"provisioningState":"Updating"}})"}},
       {},
       true,
       ""},
      {"refused",
       {{400, {}, R"({"error":{"code":"InvalidParameter","message":"bad disk"}})"}},
       {},
       false,
       "PUT " + az_.Url() + vm_ + ": status 400 Bad Request: InvalidParameter: bad disk"},
      {"foreign poll url",
       {{202, {{"Location", "http://192.0.2.1/op"}}, ""}},
       {},
       false,
       "refusing to poll http://192.0.2.1/op: not the Resource Manager endpoint"},
      {"poll retried after 503",
       {{202, {{"Location", op}}, ""}},
       {{503, {}, "{}"}, {200, {}, R"({"ok":1})"}},
       true,
       ""},
  };
  for (auto& r : rows) {
    // Registering again for each row puts in a fresh script, whose counter starts at the first
    // reply.
    az_.On("PUT", vm_, Script(r.first));
    // Rows without polls still need one reply here, since Script cannot take an empty list.
    az_.On("GET", "/subscriptions/s/op/2",
           Script(r.polls.empty() ? std::vector<Reply>{{200, {}, "{}"}} : r.polls));
    az_.On("GET", vm_, Script({{200, {}, R"({"properties":{"provisioningState":"Succeeded"}})"}}));
    auto out = Client().DoAndWait("PUT", vm_, "2018-06-01", "{}");
    EXPECT_EQ(!out.error.err, r.ok) << r.name << ": " << out.error.err.Text();
    if (!r.ok) {
      EXPECT_EQ(out.error.err.Text(), r.error) << r.name;
    }
    // Once the PUT has been accepted, the operation counts as started even if it fails later or
    // its poll URL is refused. Only the row whose PUT itself gets a 400 reports false.
    EXPECT_EQ(out.started, std::string(r.name) != "refused") << r.name;
  }
}

// A wait that would pass the budget fails, on the fake clock.
TEST_F(AzureLro, BudgetExceeded) {
  az_.On("PUT", vm_,
         Script({{201, {{"Azure-AsyncOperation", az_.Url() + "/subscriptions/s/op/3"}}, "{}"}}));
  // The single reply repeats for ever, so only the time budget can end the wait.
  az_.On("GET", "/subscriptions/s/op/3", Script({{200, {}, R"({"status":"InProgress"})"}}));
  const auto start = clk_.SteadyNow();
  auto out = Client().DoAndWait("PUT", vm_, "2018-06-01", "{}");
  EXPECT_EQ(out.error.err.Text(), "the long-running operation did not complete within 15m0s");
  EXPECT_TRUE(out.error.err.Is(errors::kTimeout));
  EXPECT_LE(clk_.SteadyNow() - start, std::chrono::minutes(15));
  // Without Retry-After each wait is 60 s: fifteen of them fill the 15 minutes exactly, and a
  // sixteenth would pass the budget, so it is never slept.
  EXPECT_EQ(sleeper_.Calls(), 15);
}

// Shared Key's string to sign, checked by hand against the service's documented layout.
TEST(AzureSharedKey, StringToSign) {
  // The headers come unsorted, in mixed case and with spaces round the date, to show that signing
  // lowercases and sorts the x-ms- names and trims their values.
  http::Headers h{{"x-ms-version", "2018-03-28"},
                  {"X-MS-Date", " Fri, 26 Jun 2015 23:39:12 GMT "},
                  {"Content-Length", "0"},
                  {"If-None-Match", "\"0x1\""},
                  {"x-ms-blob-type", "BlockBlob"}};
  // A Content-Length of 0 is signed as an empty line. The account appears twice in the resource
  // because it is put before a path that already starts with it. The path keeps its %20, and the
  // query names are lowercased and sorted, so "Comp" comes first.
  EXPECT_EQ(
      SharedKeyStringToSign("GET", h, "acct", "/acct/c/a%20b",
                            {{"restype", "container"}, {"Comp", "list"}, {"prefix", "d/"}}),
      "GET\n\n\n\n\n\n\n\n\n\"0x1\"\n\n\n"
      "x-ms-blob-type:BlockBlob\nx-ms-date:Fri, 26 Jun 2015 23:39:12 GMT\nx-ms-version:2018-03-28\n"
      "/acct/acct/c/a%20b\ncomp:list\nprefix:d/\nrestype:container");
  // The same instant as the x-ms-date header above, given in seconds since 1970.
  EXPECT_EQ(FormatHTTPDate(std::chrono::system_clock::from_time_t(1435361952)),
            "Fri, 26 Jun 2015 23:39:12 GMT");
}

TEST(AzureBlob, ListingsAndNames) {
  auto page = ParseListBlobs(
      R"(<?xml version="1.0"?><EnumerationResults><Blobs><Blob><Name>data/a</Name><Properties>
      <Last-Modified>Wed, 21 Oct 2015 07:28:00 GMT</Last-Modified><Etag>0x8D</Etag><Content-Length>5</Content-Length>
      </Properties></Blob><Blob><Name>data/b</Name><Properties><Content-Length>x</Content-Length></Properties></Blob>
      </Blobs><NextMarker>m2</NextMarker></EnumerationResults>)");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->blobs.size(), 2u);
  EXPECT_EQ(page->blobs[0].etag, "0x8D");
  EXPECT_EQ(page->blobs[0].content_length, 5);
  EXPECT_TRUE(page->blobs[0].last_modified);
  // An unreadable Content-Length leaves the value unset for that blob and does not fail the page.
  EXPECT_FALSE(page->blobs[1].content_length);
  EXPECT_EQ(page->next_marker, "m2");
  EXPECT_FALSE(ParseListBlobs("<Other/>"));
  // Badly malformed input of some size must come back as an ordinary error.
  EXPECT_FALSE(ParseListBlobs(std::string(100000, '<')));

  for (const char* ok : {"abc", "tolvo-secrets", "a1b"})
    EXPECT_TRUE(IsValidContainerName(ok)) << ok;
  // In turn: empty, too short, a hyphen at the start, at the end and doubled, capitals, a slash
  // and a dot.
  for (const char* bad : {"", "ab", "-abc", "abc-", "a--b", "ABC", "a/b", "a.b"})
    EXPECT_FALSE(IsValidContainerName(bad)) << bad;
  EXPECT_TRUE(IsValidAccountName("devstoreaccount1"));
  EXPECT_FALSE(IsValidAccountName("evil.example.com/x"));
  // The "!" is in no base64 alphabet, so the key is refused when the client is made, before any
  // request.
  EXPECT_FALSE(BlobClient::New({"", "acct", "not base64!", nullptr}));
}

// A listing that repeats its marker stops with an error instead of looping.
TEST(AzureBlob, RepeatedMarker) {
  testing::FakeAzure az;
  az.On("GET", "/acct/cont", [](const http::ServerRequest&) {
    return Reply{
        200, {}, "<EnumerationResults><Blobs/><NextMarker>same</NextMarker></EnumerationResults>"};
  });
  auto client = BlobClient::New({az.Url(), "acct", base64::Encode("key"), nullptr});
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->ListBlobs("cont", "").error().err.Text(),
            "the blob listing repeats its continuation marker");
  // The first page gives the marker "same" and the second request sends it. Getting "same" again
  // ends the listing, so no third request follows.
  EXPECT_EQ(az.Requests().size(), 2u);
  EXPECT_EQ(az.Requests()[1].target, "/acct/cont?restype=container&comp=list&marker=same");
}

}  // namespace
}  // namespace tolvo::lib::azure
