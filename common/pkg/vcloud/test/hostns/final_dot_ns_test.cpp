// A resolver of the test's own (its hosts file bind-mounted over /etc/hosts in the private
// mount namespace) answers "vcd" with 127.0.0.1, where the fake vCloud Director listens, and
// "vcd." with 127.0.0.2, where a second listener waits on the same port. That is what a search
// list does to the two spellings: "vcd" is completed with the search domains, "vcd." is
// absolute. An href, a redirect and a login address naming "vcd." while the API is "vcd" must
// reach nothing at the second address, over http and over https with the insecure client.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "common/pkg/vcloud/vcloud.h"
#include "lib/fs/tempdir.h"
#include "testing/fakevcd/on_test_pki.h"
#include "testing/hostns/hostns.h"
#include "testing/rawhttp/scripted_server.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

class FinalDotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVO_REQUIRE_HOSTNS();
    const std::string hosts = dir.Write("hosts", "127.0.0.1 vcd\n127.0.0.2 vcd.\n");
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2("/etc/hosts", MNT_DETACH);
  }

  lib::fs::TempDir dir{"vcloud-final-dot"};
  bool mounted = false;
};

std::string Versions(const std::string& login) {
  return "<SupportedVersions xmlns=\"http://www.vmware.com/vcloud/versions\"><VersionInfo>"
         "<Version>20.0</Version><LoginUrl>" +
         login + "</LoginUrl></VersionInfo></SupportedVersions>";
}

TEST_F(FinalDotTest, NothingReachesTheNameWithTheFinalDot) {
  for (const bool tls : {false, true}) {
    auto started = tls ? testing::fakevcd::StartOnTestPki() : testing::fakevcd::FakeVcd::Start({});
    ASSERT_TRUE(started) << started.error().Text();
    auto& fake = *started;
    const std::string base = fake->Base();
    const std::string port = base.substr(base.rfind(':') + 1);
    const std::string scheme = tls ? "https" : "http";
    const std::string api = scheme + "://vcd:" + port;
    const std::string dotted = scheme + "://vcd.:" + port;
    const std::string what = scheme;
    rawhttp::ScriptedServer second(
        [](std::string_view) {
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        },
        "127.0.0.2", std::stoi(port));
    ASSERT_EQ(second.Port(), std::stoi(port)) << what;

    if (!tls) {
      // The resolver here does answer the two spellings apart.
      lib::http::ClientOptions plain;
      plain.proxy_from_environment = false;
      auto reached = lib::http::Client(plain).Get(dotted + "/");
      ASSERT_TRUE(reached) << reached.error().Text();
      ASSERT_EQ(second.Connections(), 1);
      ASSERT_EQ(second.Heads().size(), 1u);
    }
    const int before = second.Connections();

    ClientOptions options;
    options.proxy_from_environment = false;
    auto made = NewVCDClient(api + "/api", /*insecure=*/true, options);
    ASSERT_TRUE(made) << made.error().Text();
    VCDClient& vcd = **made;
    const std::string refusal =
        dotted + ": a final dot makes the host another name than the API endpoint's " + api;

    // The login address of the versions document: the Basic credentials stay home.
    fake->Script("GET", "/api/versions", Reply{200, {}, Versions(dotted + "/api/sessions")});
    tolvo::Error err = vcd.Authenticate("user", "pw", "acme");
    EXPECT_EQ(err.Text(), "error authorizing: refusing to send the login credentials to " + refusal)
        << what;
    EXPECT_TRUE(fake->Sent("POST", "/api/sessions").empty()) << what;
    EXPECT_TRUE(vcd.client.vcd_token.empty()) << what;

    // Under the endpoint's own name the login goes through to the fake.
    fake->Script("GET", "/api/versions", Reply{200, {}, Versions(api + "/api/sessions")});
    ASSERT_FALSE(vcd.Authenticate("user", "pw", "acme")) << what;
    const std::string token = vcd.client.vcd_token;
    ASSERT_FALSE(token.empty()) << what;

    // A task whose href names the other spelling, polled.
    Task task{std::make_shared<types::Task>(), &vcd.client};
    task.record->HREF = dotted + "/api/task/1";
    err = task.Refresh();
    ASSERT_TRUE(err) << what;
    EXPECT_TRUE(err.Text().ends_with("refusing to send a request to " + refusal))
        << what << ": " << err.Text();

    // A redirect from the endpoint to it.
    fake->Script("GET", "/api/moved", Reply{302, {{"Location", dotted + "/api/task/1"}}, ""});
    auto moved = vcd.client.Do(
        vcd.client.NewRequest({}, "GET", *lib::url::ParseRequestURI(api + "/api/moved")));
    ASSERT_FALSE(moved) << what;
    EXPECT_TRUE(moved.error().Text().find("refusing to follow a redirect to " + refusal) !=
                std::string::npos)
        << what << ": " << moved.error().Text();
    EXPECT_EQ(fake->Sent("GET", "/api/moved").size(), 1u) << what;

    // The same href under the endpoint's name reaches the fake with the token.
    fake->Script("GET", "/api/task/1",
                 Reply{200,
                       {},
                       "<Task xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"t\" "
                       "status=\"success\"/>"});
    task.record->HREF = api + "/api/task/1";
    EXPECT_FALSE(task.Refresh()) << what;
    const auto polled = fake->Sent("GET", "/api/task/1");
    ASSERT_EQ(polled.size(), 1u) << what;
    EXPECT_EQ(polled[0].headers.Get("X-Vcloud-Authorization"), token) << what;

    EXPECT_EQ(second.Connections(), before) << what;
    second.Stop();
  }
}

}  // namespace
}  // namespace tolvo::vcloud
