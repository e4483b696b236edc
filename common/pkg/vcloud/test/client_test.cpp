#include "common/pkg/vcloud/internal.h"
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
  EXPECT_EQ(res.error().Text(), "GET \"" + fake->API() +
                                    "/away\": refusing to follow a redirect to "
                                    "https://127.0.0.1:1: another origin than the API endpoint " +
                                    fake->Base() + " (it would receive the session token)");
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

// A redirect is followed to the same scheme, host and port as the transport reads them, the
// scheme's default port written out or not, for http as for https.
TEST(Redirects, TheDefaultPortComparesEqual) {
  struct Row {
    const char* from;
    const char* to;
    bool followed;
  };
  const Row rows[] = {
      {"http://vcd.example/api/1", "http://vcd.example:80/api/2", true},
      {"http://vcd.example:80/api/1", "http://VCD.example/api/2", true},
      {"https://vcd.example/api/1", "https://vcd.example:443/api/2", true},
      {"https://vcd.example:443/api/1", "https://vcd.example./api/2", false},
      {"https://vcd.example./api/1", "https://VCD.example.:443/api/2", true},
      {"http://vcd.example/api/1", "http://vcd.example:443/api/2", false},
      {"http://vcd.example/api/1", "https://vcd.example/api/2", false},
      {"https://vcd.example/api/1", "https://vcd.example:8443/api/2", false},
      {"https://vcd.example/api/1", "https://other:443#@vcd.example/api/2", false},
      {"https://vcd.example/api/1", "https://u@vcd.example/api/2", false},
  };
  for (const Row& r : rows) {
    auto from = lib::url::ParseRequestURI(r.from);
    auto to = lib::url::Parse(r.to);
    ASSERT_TRUE(from && to) << r.to;
    EXPECT_EQ(!detail::Unsendable(from->Resolve(*to), *from).has_value(), r.followed)
        << r.from << " -> " << r.to;
  }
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
  const std::string endpoint = fake->Base();
  const std::string elsewhere = ": another origin than the API endpoint ";
  struct Case {
    const char* what;
    VCDClient* session;
    std::string href;
    std::string refusal;  // what the error ends with: the origin and the rule only
  };
  const Case cases[] = {
      {"another scheme and port", vcd.get(), (*plain)->API() + "/task/1",
       (*plain)->Base() + elsewhere + endpoint},
      {"another port", vcd.get(), (*other)->API() + "/task/1?sig=q",
       (*other)->Base() + elsewhere + endpoint},
      {"another host, same port", by_name.get(), fake->API() + "/task/1",
       endpoint + elsewhere + "https://localhost:" + port},
      {"another scheme, same host and port", vcd.get(), "http://127.0.0.1:" + port + "/api/task/1",
       "http://127.0.0.1:" + port + elsewhere + endpoint},
      {"user information on the endpoint", vcd.get(),
       "https://u:p@127.0.0.1:" + port + "/api/task/1?sig=q",
       endpoint + ": the address names a user or password"},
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
    EXPECT_TRUE(err.Text().ends_with("refusing to send a request to " + c.refusal))
        << c.what << ": " << err.Text();
    EXPECT_EQ(err.Text().find(token), std::string::npos) << c.what;
    EXPECT_TRUE((*plain)->Journal().empty()) << c.what;
    EXPECT_TRUE((*other)->Journal().empty()) << c.what;
    EXPECT_TRUE(fake->Sent("GET", "/api/task/1").empty()) << c.what;
  }
  // The endpoint's own default port may be written out or not, for https and http alike.
  vcd->client.vcd_endpoint = *lib::url::ParseRequestURI("https://VCD.example/api");
  EXPECT_TRUE(vcd->client.OnEndpoint(*lib::url::ParseRequestURI("https://vcd.example:443/api/1")));
  EXPECT_FALSE(vcd->client.OnEndpoint(*lib::url::ParseRequestURI("http://vcd.example/api")));
  vcd->client.vcd_endpoint = *lib::url::ParseRequestURI("http://vcd.example:80/api");
  EXPECT_TRUE(vcd->client.OnEndpoint(*lib::url::ParseRequestURI("http://VCD.example/api/1")));
  EXPECT_FALSE(vcd->client.OnEndpoint(*lib::url::ParseRequestURI("http://vcd.example:8080/")));
}

// Hrefs that another URL parser reads as the endpoint while the transport connects elsewhere
// (or sends user information of their own): each is judged as the transport reads it. A second
// live listener of the same scheme stands where the href leads; it must receive nothing, over
// https and over http. Host names differing only in case are the endpoint; a final dot makes
// another name (the resolver may answer "vcd." otherwise than "vcd").
TEST_F(ClientTest, HostileHrefsNeverReachAnotherListener) {
  struct Scheme {
    const char* name;
    std::unique_ptr<testing::fakevcd::FakeVcd> api, second;
  };
  Scheme schemes[2];
  schemes[0].name = "https";
  schemes[0].api = std::move(fake);
  auto second_tls = testing::fakevcd::StartOnTestPki();
  ASSERT_TRUE(second_tls) << second_tls.error().Text();
  schemes[0].second = std::move(*second_tls);
  schemes[1].name = "http";
  for (auto* slot : {&schemes[1].api, &schemes[1].second}) {
    auto started = testing::fakevcd::FakeVcd::Start({});
    ASSERT_TRUE(started) << started.error().Text();
    *slot = std::move(*started);
  }
  auto port_of = [](const testing::fakevcd::FakeVcd& f) {
    return f.Base().substr(f.Base().rfind(':') + 1);
  };
  enum Outcome { kRefused, kToTheEndpoint };
  struct Case {
    const char* what;
    std::string href;  // {S} scheme, {A} the API's port, {O} the second listener's port
    Outcome outcome;
    bool by_name = false;  // the session's endpoint is "localhost", not 127.0.0.1
  };
  const Case cases[] = {
      {"fragment before '@'", "{S}://127.0.0.1:{O}#@127.0.0.1:{A}/api/task/1", kRefused},
      {"query before '@'", "{S}://127.0.0.1:{O}?@127.0.0.1:{A}/api/task/1", kRefused},
      {"backslash before '@'", "{S}://127.0.0.1:{O}\\@127.0.0.1:{A}/api/task/1", kRefused},
      {"two '@'", "{S}://u@127.0.0.1:{O}@127.0.0.1:{A}/api/task/1", kRefused},
      {"user information", "{S}://u:p@127.0.0.1:{A}/api/task/1", kRefused},
      {"'@' escaped in the host", "{S}://127.0.0.1:{O}%40127.0.0.1:{A}/api/task/1", kRefused},
      {"'@' escaped in the user", "{S}://127.0.0.1:{O}%40@127.0.0.1:{A}/api/task/1", kRefused},
      {"upper-case host, other port", "{S}://LOCALHOST:{O}/api/task/1", kRefused, true},
      {"trailing dot, other port", "{S}://localhost.:{O}/api/task/1", kRefused, true},
      {"upper-case host", "{S}://LocalHost:{A}/api/task/1", kToTheEndpoint, true},
      {"trailing dot", "{S}://localhost.:{A}/api/task/1", kRefused, true},
  };
  auto fill = [](std::string s, const std::string& scheme, const std::string& a,
                 const std::string& o) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{S}", scheme}, {"{A}", a}, {"{O}", o}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  };
  for (Scheme& sc : schemes) {
    const std::string a = port_of(*sc.api), o = port_of(*sc.second);
    const std::string scheme = sc.name;
    fake = std::move(sc.api);
    auto session = NewSession(fake->API());
    auto by_name = NewSession(scheme + "://localhost:" + a + "/api");
    ASSERT_TRUE(session && by_name);
    ASSERT_FALSE(session->Authenticate("user", "pw", "acme")) << scheme;
    const std::string token = session->client.vcd_token;
    by_name->client.vcd_token = token;
    std::vector<std::string> logged;
    for (VCDClient* v : {session.get(), by_name.get()})
      v->client.raw_log = [&](std::string_view line) { logged.emplace_back(line); };
    for (const Case& c : cases) {
      const std::string href = fill(c.href, scheme, a, o);
      const std::string what = scheme + ": " + c.what + ": " + href;
      VCDClient& s = c.by_name ? *by_name : *session;
      fake->ClearJournal();
      sc.second->ClearJournal();
      // A task whose href carries the trick, polled.
      Task t{std::make_shared<types::Task>(), &s.client};
      t.record->HREF = href;
      tolvo::Error err = t.Refresh();
      // A machine whose own href carries it, reconfigured with a password in its body.
      auto vm = std::make_shared<types::VM>();
      ASSERT_FALSE(types::FromXml(
          "<Vm xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"n\" href=\"" + href +
              "\"><VirtualHardwareSection><Info>hw</Info></VirtualHardwareSection>"
              "<GuestCustomizationSection><AdminPassword>hunter2</AdminPassword>"
              "</GuestCustomizationSection></Vm>",
          *vm));
      VM machine{vm, &s.client};
      auto reconfigured = machine.Reconfigure();
      const std::string refusal = "refusing to send a request to ";
      if (c.outcome == kRefused) {
        ASSERT_TRUE(err) << what;
        EXPECT_NE(err.Text().find(refusal), std::string::npos) << what << ": " << err.Text();
        ASSERT_FALSE(reconfigured) << what;
        EXPECT_NE(reconfigured.error().Text().find(refusal), std::string::npos) << what;
        EXPECT_EQ(err.Text().find(token), std::string::npos) << what;
        EXPECT_EQ(reconfigured.error().Text().find(token), std::string::npos) << what;
        EXPECT_TRUE(fake->Journal().empty()) << what;
      } else {
        // Let through to the endpoint itself; over https the certificate names 127.0.0.1
        // only, so the handshake under the name fails, but nothing was refused.
        EXPECT_TRUE(s.client.OnEndpoint(*lib::url::ParseRequestURI(href))) << what;
        if (err) {
          EXPECT_EQ(err.Text().find(refusal), std::string::npos) << what;
        }
        if (scheme == "http") {
          auto got = fake->Sent("GET", "/api/task/1");
          ASSERT_EQ(got.size(), 1u) << what;
          EXPECT_EQ(got[0].headers.Get("X-Vcloud-Authorization"), token) << what;
        }
      }
      EXPECT_TRUE(sc.second->Journal().empty()) << what;
    }
    sc.api = std::move(fake);
  }
  fake = std::move(schemes[0].api);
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
