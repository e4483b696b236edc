#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::ErrorBody;
using testing::fakevcd::Reply;

class ClientTest : public VcdTest {
 protected:
  Result<lib::http::Response> Get(const std::string& path, const Params& params = {}) {
    auto url = lib::url::ParseRequestURI(fake->Base() + path);
    EXPECT_TRUE(url);
    return vcd->client.Do(vcd->client.NewRequest(params, "GET", *url));
  }
};

TEST_F(ClientTest, StatusesAreSortedIntoSuccessAPIErrorsAndUnhandled) {
  struct Case {
    int status;
    std::string body;
    lib::http::Headers headers;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {200, "<Org name=\"x\"/>", {}, ""},
      {204, "", {}, ""},
      {404, ErrorBody(404, "RESOURCE_NOT_FOUND", "not here"), {}, "API Error: 404: not here"},
      {404, ErrorBody(500, "INTERNAL", "the body's code"), {}, "API Error: 500: the body's code"},
      {404, "", {}, "error parsing error body for non-200 request: EOF"},
      {500,
       "<Error majorErrorCode=\"x\" message=\"m\"/>",
       {},
       "error parsing error body for non-200 request: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {401, "not xml <", {}, ""},  // checked below: a parse failure
      {429,
       "slow down",
       {},
       "unhandled API response, please report this issue, status code: 429 Too Many Requests"},
      {302, "", {}, "unhandled API response, please report this issue, status code: 302 Found"},
      {501,
       "",
       {},
       "unhandled API response, please report this issue, status code: 501 Not Implemented"},
      {206,
       "",
       {},
       "unhandled API response, please report this issue, status code: 206 Partial Content"},
  };
  for (const auto& c : cases) {
    fake->Script("GET", "/api/status", Reply{c.status, c.headers, c.body});
    auto res = Get("/api/status");
    if (c.status == 401) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().Text().starts_with(
          "error parsing error body for non-200 request: XML syntax error"))
          << res.error().Text();
      continue;
    }
    if (c.want.empty()) {
      ASSERT_TRUE(res) << c.status << ": " << res.error().Text();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
    } else {
      ASSERT_FALSE(res) << c.status;
      EXPECT_EQ(res.error().Text(), c.want);
    }
  }
  // The API error's fields can be read back.
  lib::http::Response r;
  r.body = ErrorBody(403, "FORBIDDEN", "no");
  auto rec = DecodeAPIError(r);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->MinorErrorCode, "FORBIDDEN");

  // The API error itself carries its fields, also under the messages put around it.
  fake->Script("GET", "/api/denied",
               Reply{403, {}, ErrorBody(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no entry")});
  auto denied = Get("/api/denied");
  ASSERT_FALSE(denied);
  const types::Error* api = AsAPIError(denied.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->MajorErrorCode, 403);
  EXPECT_EQ(api->MinorErrorCode, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  EXPECT_EQ(api->Message, "no entry");
  Login();
  auto org = vcd->GetOrg();
  ASSERT_TRUE(org);
  org->record->HREF = fake->API() + "/denied";
  fake->Script("GET", "/api/denied", Reply{404, {}, ErrorBody(404, "RESOURCE_NOT_FOUND", "gone")});
  tolvo::Error wrapped = org->Refresh();
  ASSERT_TRUE(wrapped);
  ASSERT_NE(AsAPIError(wrapped), nullptr) << wrapped.Text();
  EXPECT_EQ(AsAPIError(wrapped)->MinorErrorCode, "RESOURCE_NOT_FOUND");
  EXPECT_EQ(AsAPIError(tolvo::Error::New("plain")), nullptr);

  // A transport failure passes unchanged.
  auto down = lib::url::ParseRequestURI("https://127.0.0.1:1/api");
  vcd->client.vcd_endpoint = *down;
  auto sent = vcd->client.Do(vcd->client.NewRequest({}, "GET", *down));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Text().starts_with("Get \"https://127.0.0.1:1/api\": "))
      << sent.error().Text();
}

TEST_F(ClientTest, NewRequestQueryAndHeaders) {
  // Without a token: no session header and no Accept at all.
  fake->Script("GET", "/api/q", Reply{204, {}, ""});
  ASSERT_TRUE(Get("/api/q?old=1"));
  auto sent = fake->Sent("GET", "/api/q");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/q")
      << "the href's own query is dropped; no '?' without parameters";
  EXPECT_FALSE(sent[0].headers.Has("X-Vcloud-Authorization"));
  EXPECT_FALSE(sent[0].headers.Has("Accept"));

  vcd->client.vcd_token = "tok";
  fake->Script("GET", "/api/q", Reply{204, {}, ""});
  ASSERT_TRUE(
      Get("/api/q?old=1", {{"recursive", "true"}, {"force", "false"}, {"filter", "name==a b"}}));
  sent = fake->Sent("GET", "/api/q");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].query, "filter=name%3D%3Da+b&force=false&recursive=true");
  EXPECT_EQ(sent[1].headers.Get("X-Vcloud-Authorization"), "tok");
  EXPECT_EQ(sent[1].headers.Values("Accept"),
            std::vector<std::string>{"application/*+xml;version=20.0"});
  EXPECT_FALSE(sent[1].headers.Has("Content-Type"));
  EXPECT_FALSE(sent[1].headers.Has("Expect"));
  bool canonical = false;
  for (const auto& [name, value] : sent[1].headers.Fields())
    canonical |= name == "X-Vcloud-Authorization";
  EXPECT_TRUE(canonical) << "the header name is sent as written";
}

TEST_F(ClientTest, ExecuteRequestBodiesAndTaskDecoding) {
  Login();
  const std::string task = fake->NewTask({"running"}, "t");
  // POST with an empty payload: exactly the declaration and a line feed.
  fake->Script("POST", "/api/act2",
               Reply{202, {}, "<Task name=\"t\" status=\"running\" href=\"" + task + "\"/>"});
  auto posted = ExecuteRequest("", fake->Base() + "/api/act2", "POST", "", vcd->client);
  ASSERT_TRUE(posted) << posted.error().Text();
  EXPECT_EQ(posted->record->HREF, task);
  EXPECT_EQ(posted->client, &vcd->client);
  auto sent = fake->Sent("POST", "/api/act2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_FALSE(sent[0].headers.Has("Content-Type"));

  // Another method sends no body at all, and the content type only when given.
  fake->Script("DELETE", "/api/act3", Reply{202, {}, "<Task name=\"d\" status=\"queued\"/>"});
  auto deleted = ExecuteRequest("<Ignored/>", fake->Base() + "/api/act3", "DELETE",
                                "application/x+xml", vcd->client);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->record->Name, "d");
  sent = fake->Sent("DELETE", "/api/act3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/x+xml");

  fake->Script("POST", "/api/act4", Reply{204, {}, ""});
  EXPECT_EQ(ExecuteRequest("", fake->Base() + "/api/act4", "POST", "", vcd->client).error().Text(),
            "error decoding Task response: EOF");
  fake->Script("POST", "/api/act5", Reply{200, {}, "<Media name=\"m\"/>"});
  EXPECT_EQ(ExecuteRequest("", fake->Base() + "/api/act5", "POST", "", vcd->client).error().Text(),
            "error decoding Task response: expected element type <Task> but have <Media>");
  fake->ClearJournal();
  EXPECT_EQ(ExecuteRequest("", "relative/x", "POST", "", vcd->client).error().Text(),
            "cannot parse url: relative/x");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST(ExtractID, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"abc", "abc"}, {"urn:vcloud:disk:0f3c-11", "0f3c-11"}, {"a:", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractID(in), want) << in;
}

TEST_F(ClientTest, TLSVerificationFollowsTheInsecureFlag) {
  // The system's roots do not know the test CA: the handshake fails.
  ClientOptions strict;
  strict.proxy_from_environment = false;
  auto checked = NewVCDClient(fake->API(), false, strict);
  ASSERT_TRUE(checked);
  tolvo::Error err = (*checked)->Authenticate("user", "pw", "acme");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("error finding LoginUrl: Get \"" + fake->API() +
                                     "/versions\": SSL certificate problem"))
      << err.Text();
  EXPECT_EQ(err.Text().find("pw"), std::string::npos);

  ClientOptions loose;
  loose.proxy_from_environment = false;
  auto unchecked = NewVCDClient(fake->API(), true, loose);
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE((*unchecked)->Authenticate("user", "pw", "acme"));

  // The test CA as the only root: verified, and the login works.
  EXPECT_FALSE(vcd->Authenticate("user", "pw", "acme"));
  EXPECT_FALSE(NewVCDClient("not a url", false));
}

TEST_F(ClientTest, RedirectsStayOnTheSameHost) {
  Login();
  const std::string token = vcd->client.vcd_token;
  // Same origin: followed, a POST turned into a GET as HTTP clients do for 302.
  fake->Script("POST", "/api/moved", Reply{302, {{"Location", "/api/org/1"}}, ""});
  auto url = lib::url::ParseRequestURI(fake->Base() + "/api/moved");
  auto res = vcd->client.Do(vcd->client.NewRequest({}, "POST", *url, std::string("x")));
  ASSERT_TRUE(res) << res.error().Text();
  auto followed = fake->Sent("GET", "/api/org/1");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].headers.Get("X-Vcloud-Authorization"), token);

  // Another host (here: another port) would get the token: refused, the token not named.
  fake->Script("GET", "/api/away", Reply{307, {{"Location", "https://127.0.0.1:1/steal"}}, ""});
  url = lib::url::ParseRequestURI(fake->Base() + "/api/away");
  res = vcd->client.Do(vcd->client.NewRequest({}, "GET", *url));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("refusing to follow a redirect to https://127.0.0.1:1"),
            std::string::npos)
      << res.error().Text();
  EXPECT_EQ(res.error().Text().find(token), std::string::npos);

  // A loop ends after 10 hops.
  for (int i = 0; i < 11; ++i)
    fake->Script("GET", "/api/loop", Reply{301, {{"Location", "/api/loop"}}, ""});
  url = lib::url::ParseRequestURI(fake->Base() + "/api/loop");
  res = vcd->client.Do(vcd->client.NewRequest({}, "GET", *url));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(fake->Sent("GET", "/api/loop").size(), 11u);
}

// The session token goes only to the API endpoint's scheme, host and port: an href of an
// answer that leads anywhere else is refused before anything is sent, and the servers there
// receive nothing.
TEST_F(ClientTest, TheTokenStaysWithTheEndpointWhateverAnAnswerPointsAt) {
  auto plain = testing::fakevcd::FakeVcd::Start({});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto other = testing::fakevcd::StartOnTestPki();
  ASSERT_TRUE(other) << other.error().Text();
  const std::string port = fake->Base().substr(fake->Base().rfind(':') + 1);
  // The same server under another name: reached with verification off, it would record what
  // it got.
  auto by_name = NewSession("https://localhost:" + port + "/api");
  ASSERT_TRUE(by_name);
  struct Case {
    const char* what;
    VCDClient* session;
    std::string href;
  };
  const Case cases[] = {
      {"another scheme and port", vcd.get(), (*plain)->API() + "/task/1"},
      {"another port", vcd.get(), (*other)->API() + "/task/1"},
      {"another host, same port", by_name.get(), fake->API() + "/task/1"},
      {"another scheme, same host and port", vcd.get(), "http://127.0.0.1:" + port + "/api/task/1"},
  };
  Login();
  const std::string token = vcd->client.vcd_token;
  by_name->client.vcd_token = token;
  for (const auto& c : cases) {
    fake->ClearJournal();
    (*plain)->ClearJournal();
    (*other)->ClearJournal();
    fake->Script("POST", "/api/vApp/vm-1/power/action/powerOn",
                 Reply{202,
                       {},
                       "<Task xmlns=\"http://www.vmware.com/vcloud/v1.5\" href=\"" + c.href +
                           "\" status=\"running\" name=\"t\"/>"});
    auto task = ExecuteRequest("", fake->API() + "/vApp/vm-1/power/action/powerOn", "POST",
                               types::kMimeVM, vcd->client);
    ASSERT_TRUE(task) << c.what << ": " << task.error().Text();
    task->client = &c.session->client;
    tolvo::Error err = task->Refresh();
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Text().find("refusing to send a request to " + c.href), std::string::npos)
        << c.what << ": " << err.Text();
    EXPECT_EQ(err.Text().find(token), std::string::npos) << c.what;
    EXPECT_TRUE((*plain)->Journal().empty()) << c.what;
    EXPECT_TRUE((*other)->Journal().empty()) << c.what;
    EXPECT_TRUE(fake->Sent("GET", "/api/task/1").empty()) << c.what;
  }
  // The endpoint's own default port may be written out or not.
  auto u = lib::url::ParseRequestURI("https://vcd.example:443/api/org/1");
  vcd->client.vcd_endpoint = *lib::url::ParseRequestURI("https://VCD.example/api");
  EXPECT_TRUE(vcd->client.OnEndpoint(*u));
  EXPECT_FALSE(vcd->client.OnEndpoint(*lib::url::ParseRequestURI("http://vcd.example/api")));
}

// The plain diagnostic lines of a client without a sink of its own go to the process-wide
// sink (the program's log output), not past it to standard error.
TEST(RawLogSink, ClientsWithoutTheirOwnSinkUseTheProcessSink) {
  std::vector<std::string> process, own;
  SetRawLogSink([&](std::string_view line) { process.emplace_back(line); });
  Client plain;
  plain.RawLog("[DEBUG] one");
  Client mine;
  mine.raw_log = [&](std::string_view line) { own.emplace_back(line); };
  mine.RawLog("[TRACE] two");
  SetRawLogSink(nullptr);
  EXPECT_EQ(process, std::vector<std::string>{"[DEBUG] one"});
  EXPECT_EQ(own, std::vector<std::string>{"[TRACE] two"});
}

}  // namespace
}  // namespace tolvo::vcloud
