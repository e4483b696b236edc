#include <cstdlib>

#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string SessionBody(const std::string& links) {
  return "<Session xmlns=\"http://www.vmware.com/vcloud/v1.5\">" + links + "</Session>";
}

class SessionTest : public VcdTest {};

TEST_F(SessionTest, LoginSendsExactlyTheDocumentedHeaders) {
  ASSERT_FALSE(vcd->Authenticate("user", "pw", "acme"));
  auto journal = fake->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].path, "/api/versions");
  for (const char* h : {"X-Vcloud-Authorization", "Accept", "Authorization", "Content-Type"}) {
    EXPECT_FALSE(journal[0].headers.Has(h)) << h;
  }
  EXPECT_EQ(journal[1].method, "POST");
  EXPECT_EQ(journal[1].path, "/api/sessions");
  EXPECT_EQ(journal[1].headers.Get("Authorization"), "Basic dXNlckBhY21lOnB3");  // user@acme:pw
  EXPECT_EQ(journal[1].headers.Values("Accept"),
            std::vector<std::string>{"application/*+xml;version=20.0"});
  EXPECT_FALSE(journal[1].headers.Has("X-Vcloud-Authorization"));
  EXPECT_EQ(journal[1].body, "");

  EXPECT_EQ(vcd->client.vcd_token, fake->LastToken());
  EXPECT_EQ(vcd->org_href.String(), fake->API() + "/org/1")
      << "the link named exactly as the organisation";
  EXPECT_EQ(vcd->query_href.String(), fake->API() + "/query");
  EXPECT_EQ(vcd->session_href.String(), fake->API() + "/session")
      << "the logout link without a type";

  // A whole sign-in as the provider does it costs four requests.
  auto org = vcd->GetOrg();
  ASSERT_TRUE(org) << org.error().Text();
  EXPECT_EQ(org->record->Name, "acme");
  EXPECT_EQ(org->client, &vcd->client);
  ASSERT_FALSE(vcd->Disconnect());
  EXPECT_EQ(fake->Journal().size(), 4u);
  EXPECT_EQ(fake->Sent("DELETE", "/api/session").size(), 1u);
  EXPECT_FALSE(vcd->client.vcd_token.empty()) << "a logout keeps the token";
}

TEST_F(SessionTest, CredentialsFromTheEnvironment) {
  struct Case {
    std::string user, password, org;
    bool ok;
  };
  const Case cases[] = {
      {"", "", "", true},        // all three from the environment
      {"user", "", "", true},    // the others from the environment
      {"other", "", "", false},  // a given argument wins over the environment
  };
  ScopedEnv u("VCLOUD_USERNAME", "user");
  ScopedEnv p("VCLOUD_PASSWORD", "pw");
  ScopedEnv o("VCLOUD_ORG", "acme");
  for (const auto& c : cases) {
    auto session = NewSession();
    tolvo::Error err = session->Authenticate(c.user, c.password, c.org);
    EXPECT_EQ(err.ok(), c.ok) << c.user << ": " << err.Text();
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "error authorizing: API Error: 401: This operation is denied.");
      EXPECT_EQ(err.Text().find("pw"), std::string::npos);
    }
  }
}

TEST_F(SessionTest, LoginAnswersWithoutTheNeededLinks) {
  const std::string org_link =
      "<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.org+xml\" name=\"acme\" "
      "href=\"{BASE}/api/org/1\"/>";
  const std::string query_link =
      "<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.query.queryList+xml\" "
      "href=\"{BASE}/api/query\"/>";
  struct Case {
    std::string links;
    std::string want;
    bool org_set, query_set;
  };
  const Case cases[] = {
      {"<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.org+xml\" name=\"ACME\" "
       "href=\"{BASE}/api/org/1\"/>" +
           query_link,
       "error authorizing: cannot find a Org endpoint: name=acme "
       "type=application/vnd.vmware.vcloud.org+xml, rel=down",
       false, false},
      {org_link,
       "error authorizing: cannot find a Query endpoint: "
       "type=application/vnd.vmware.vcloud.query.queryList+xml, rel=down",
       true, false},
      {org_link + query_link +
           "<Link rel=\"remove\" type=\"application/vnd.vmware.vcloud.session+xml\" "
           "href=\"{BASE}/api/session\"/>",
       "error authorizing: cannot find a LogOut endpoint: rel=remove", true, true},
      {"<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.org+xml\" name=\"acme\" href=\"not "
       "absolute\"/>",
       "error authorizing: cannot parse url: not absolute: parse \"not absolute\": invalid URI for "
       "request",
       false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto session = NewSession();
    const std::string token = "tok-" + std::to_string(++n);
    fake->Script("POST", "/api/sessions",
                 Reply{200, {{"x-vcloud-authorization", token}}, SessionBody(c.links)});
    EXPECT_EQ(session->Authenticate("user", "pw", "acme").Text(), c.want);
    EXPECT_EQ(session->client.vcd_token, token) << "the token is kept at once";
    EXPECT_EQ(session->org_href.String().empty(), !c.org_set) << c.want;
    EXPECT_EQ(session->query_href.String().empty(), !c.query_set) << c.want;
  }
  // An answer that is not XML.
  auto session = NewSession();
  fake->Script("POST", "/api/sessions", Reply{200, {}, ""});
  EXPECT_EQ(session->Authenticate("user", "pw", "acme").Text(),
            "error authorizing: error decoding session response: EOF");
}

TEST_F(SessionTest, VersionsDocumentFailures) {
  fake->Script("GET", "/api/versions",
               Reply{200,
                     {},
                     "<SupportedVersions><VersionInfo><LoginUrl></LoginUrl></VersionInfo></"
                     "SupportedVersions>"});
  tolvo::Error err = vcd->Authenticate("user", "pw", "acme");
  EXPECT_EQ(err.Text(),
            "error authorizing: refusing to send the login credentials to an address that the "
            "HTTP client does not take");

  fake->Script("GET", "/api/versions",
               Reply{200,
                     {},
                     "<SupportedVersions><VersionInfo><LoginUrl>%zz</LoginUrl></VersionInfo></"
                     "SupportedVersions>"});
  EXPECT_EQ(vcd->Authenticate("user", "pw", "acme").Text(),
            "error finding LoginUrl: couldn't find a LoginUrl in versions");
  fake->Script("GET", "/api/versions", Reply{200, {}, "<v"});
  EXPECT_TRUE(
      vcd->Authenticate("user", "pw", "acme")
          .Text()
          .starts_with(
              "error finding LoginUrl: error decoding versions response: XML syntax error"));
  fake->Script("GET", "/api/versions",
               Reply{503, {}, testing::fakevcd::ErrorBody(503, "BUSY", "try later")});
  EXPECT_EQ(vcd->Authenticate("user", "pw", "acme").Text(),
            "error finding LoginUrl: API Error: 503: try later");

  // The path is extended as text: a trailing slash doubles.
  auto slashed = NewSession(fake->API() + "/");
  fake->ClearJournal();
  fake->Script("GET", "/api//versions", Reply{200, {}, fake->Doc("versions.xml")});
  EXPECT_FALSE(slashed->Authenticate("user", "pw", "acme"));
  EXPECT_EQ(fake->Sent("GET", "/api//versions").size(), 1u);
}

// The login address comes from an unauthenticated answer: the Basic credentials go only to
// the API endpoint's scheme, host and port, and a server elsewhere receives nothing. The
// refusal names the origin the address leads to and the rule, never the rest of the address.
TEST_F(SessionTest, CredentialsGoOnlyToTheEndpoint) {
  auto plain = testing::fakevcd::FakeVcd::Start({});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto other = testing::fakevcd::StartOnTestPki();
  ASSERT_TRUE(other) << other.error().Text();
  const std::string port = fake->Base().substr(fake->Base().rfind(':') + 1);
  const std::string endpoint = "https://127.0.0.1:" + port;
  const std::string elsewhere = ": another origin than the API endpoint " + endpoint;
  struct Case {
    std::string login;
    std::string refusal;  // after "refusing to send the login credentials to "
  };
  const Case cases[] = {
      // The endpoint's host and port, plain http.
      {"http://127.0.0.1:" + port + "/api/sessions", "http://127.0.0.1:" + port + elsewhere},
      // Plain http elsewhere, and https on another port.
      {(*plain)->API() + "/sessions", (*plain)->Base() + elsewhere},
      {(*other)->API() + "/sessions?sig=q-secret", (*other)->Base() + elsewhere},
      // Another name for the same server, and the same name with a final dot.
      {"https://localhost:" + port + "/api/sessions", "https://localhost:" + port + elsewhere},
      {"https://127.0.0.1.:" + port + "/api/sessions",
       "https://127.0.0.1.:" + port +
           ": a final dot makes the host another name than the API endpoint's " + endpoint},
      // The endpoint itself, with credentials of the address's own.
      {"https://admin:u-secret@127.0.0.1:" + port + "/api/sessions?sig=q-secret",
       endpoint + ": the address names a user or password"},
  };
  for (const auto& [login, refusal] : cases) {
    fake->ClearJournal();
    fake->Script("GET", "/api/versions",
                 Reply{200,
                       {},
                       "<SupportedVersions><VersionInfo><LoginUrl>" + login +
                           "</LoginUrl></VersionInfo></SupportedVersions>"});
    tolvo::Error err = vcd->Authenticate("user", "pw", "acme");
    EXPECT_EQ(err.Text(),
              "error authorizing: refusing to send the login credentials to " + refusal);
    EXPECT_TRUE(fake->Sent("POST", "/api/sessions").empty()) << login;
    EXPECT_TRUE((*plain)->Journal().empty()) << login;
    EXPECT_TRUE((*other)->Journal().empty()) << login;
    EXPECT_TRUE(vcd->client.vcd_token.empty());
  }
}

TEST_F(SessionTest, ReloginCarriesTheOldTokenAndExpiryIsSeenByTheProbe) {
  Login();
  const std::string old_token = vcd->client.vcd_token;
  auto org = vcd->GetOrg();
  ASSERT_TRUE(org);

  fake->ExpireTokens();
  tolvo::Error probe = org->Refresh();
  EXPECT_EQ(probe.Text(), "cannot execute request: " + fake->API() +
                              "/org/1: API Error: 401: This operation is denied.");
  EXPECT_EQ(probe.Text().find(old_token), std::string::npos);

  fake->ClearJournal();
  ASSERT_FALSE(vcd->Authenticate("user", "pw", "acme"));
  auto journal = fake->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].headers.Get("X-Vcloud-Authorization"), old_token);
  EXPECT_EQ(journal[0].headers.Values("Accept"),
            std::vector<std::string>{"application/*+xml;version=20.0"});
  EXPECT_EQ(journal[1].headers.Get("X-Vcloud-Authorization"), old_token);
  EXPECT_EQ(journal[1].headers.Values("Accept"),
            (std::vector<std::string>{"application/*+xml;version=20.0",
                                      "application/*+xml;version=20.0"}));
  EXPECT_NE(vcd->client.vcd_token, old_token);
  EXPECT_FALSE(org->Refresh()) << "the wrapper uses the session's new token";
}

TEST_F(SessionTest, DisconnectAndTheOrganisationViews) {
  fake->ClearJournal();
  EXPECT_EQ(vcd->Disconnect().Text(), "cannot disconnect, client is not authenticated");
  EXPECT_TRUE(fake->Journal().empty());

  Login();
  auto admin = vcd->GetAdminOrg();
  ASSERT_TRUE(admin) << admin.error().Text();
  EXPECT_EQ(admin->record->Xmlns, "http://www.vmware.com/vcloud/v1.5");
  ASSERT_TRUE(admin->record->Catalogs);
  EXPECT_EQ(admin->record->Catalogs->Catalog.size(), 1u);

  fake->Script("GET", "/api/org/1", Reply{200, {}, "<Org name=\"acme\"/>"});
  EXPECT_EQ(vcd->GetAdminOrg().error().Text(),
            "cannot find link: type=application/vnd.vmware.admin.organization+xml, rel=alternate");
  fake->Script("GET", "/api/org/1", Reply{500, {}, testing::fakevcd::ErrorBody(500, "X", "boom")});
  EXPECT_EQ(vcd->GetAdminOrg().error().Text(),
            "cannot get org: " + fake->API() + "/org/1: cannot execute request: " + fake->API() +
                "/org/1: API Error: 500: boom");
  fake->Script("GET", "/api/org/1", Reply{200, {}, "<Org><IsEnabled>maybe</IsEnabled></Org>"});
  EXPECT_EQ(vcd->GetOrg().error().Text(),
            "cannot unmarshal response: strconv.ParseBool: parsing \"maybe\": invalid syntax");
  fake->Script("GET", "/api/admin/org/1", Reply{200, {}, fake->Doc("org.xml")});
  EXPECT_EQ(vcd->GetAdminOrg().error().Text(),
            "cannot unmarshal response: expected element type <AdminOrg> but have <Org>");

  ASSERT_FALSE(vcd->Disconnect());
  ASSERT_FALSE(vcd->Disconnect()) << "a second logout sends the DELETE again";
  EXPECT_EQ(fake->Sent("DELETE", "/api/session").size(), 2u);
  fake->Script("DELETE", "/api/session",
               Reply{404, {}, testing::fakevcd::ErrorBody(404, "NF", "gone")});
  EXPECT_EQ(vcd->Disconnect().Text(),
            "error processing session delete for vCloud Director: API Error: 404: gone");
}

}  // namespace
}  // namespace tolvo::vcloud
