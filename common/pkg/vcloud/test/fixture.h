// The shared set-up of the client's tests: a fake vCloud Director over HTTPS on loopback (its
// certificate made by the openssl command once per test binary) and a session whose client
// trusts that test CA and waits through a fake clock and sleeper.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/vcloud/vcloud.h"
#include "lib/clock/fake.h"
#include "testing/fakevcd/on_test_pki.h"

namespace tolvo::vcloud {

class VcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::fakevcd::StartOnTestPki();
    ASSERT_TRUE(started) << started.error().Text();
    fake = std::move(*started);
    vcd = NewSession();
  }

  std::unique_ptr<VCDClient> NewSession(std::string api = "") {
    ClientOptions options;
    options.root_ca_pem = testpki::TestPki().ca;
    options.clock = &clock;
    options.sleeper = &sleeper;
    options.proxy_from_environment = false;
    auto made = NewVCDClient(api.empty() ? fake->API() : api, false, options);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }

  // Logs in as the fake's user and forgets the requests so far.
  void Login() {
    ASSERT_FALSE(vcd->Authenticate("user", "pw", "acme"));
    fake->ClearJournal();
  }

  // Logs in and reads the organisation; the journal is then empty.
  Org LoginOrg() {
    Login();
    auto got = vcd->GetOrg();
    EXPECT_TRUE(got) << got.error().Text();
    fake->ClearJournal();
    return got ? *got : Org{};
  }

  // The path of an absolute href of the fake.
  std::string PathOf(const std::string& href) const { return href.substr(fake->Base().size()); }

  lib::clock::FakeClock clock;
  lib::clock::FakeSleeper sleeper{&clock};
  std::unique_ptr<testing::fakevcd::FakeVcd> fake;
  std::unique_ptr<VCDClient> vcd;
};

// Logged in, the fake's VDC "vdc1" read and the client's raw log lines kept in `logged`; the
// journal is then empty.
class VdcTest : public VcdTest {
 protected:
  void SetUp() override {
    VcdTest::SetUp();
    org = LoginOrg();
    vcd->client.raw_log = [this](std::string_view line) { logged.emplace_back(line); };
    auto found = org.FindVDC("vdc1");
    ASSERT_TRUE(found) << found.error().Text();
    vdc = *found;
    fake->ClearJournal();
  }

  Org org;
  Vdc vdc;
  std::vector<std::string> logged;
};

}  // namespace tolvo::vcloud
