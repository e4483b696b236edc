#include "core/pkg/node/cloud-provider/cloudprovider.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/pkg/config/config.h"
#include "lib/fs/tempdir.h"

namespace tolvo::cloudprovider {
namespace {

TEST(CloudProvider, RegistryLookup) {
  const struct {
    const char* type;
    bool found;
    const char* init_config_err;  // "" for success
  } cases[] = {
      {"bare", true, ""},
      {"vsphere", true,
       "node_group must be specified, when tolvo_cloud_provider.type is 'vsphere'"},
      // Its factory signs in, here to no address at all.
      {"vcd", false, "cannot create vCD API wrapper: cannot parse URL: : parse \"\": empty url"},
      {"openstack", false, "Unknown tolvo_cloud_provider.type 'openstack'"},
      {"AWS", false, "Unknown tolvo_cloud_provider.type 'AWS'"},
      {"", false, "Unknown tolvo_cloud_provider.type ''"},
  };
  lib::fs::TempDir tmp("provider-lookup");
  const std::string dir = tmp.path();
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SetMerge("tolvo.fixed.var_lib_dir", lib::value::Value(dir));
    cfg.SetMerge("tolvo_cloud_provider.type", lib::value::Value(c.type));
    auto p = GetTolvoCloudProvider(exe::NewContext(), cfg);
    EXPECT_EQ(bool(p), c.found) << c.type;
    EXPECT_EQ(ConfigInitializer(cfg).Text(), c.init_config_err) << c.type;
  }
  // Each lookup builds a new provider; "aws" is built without asking AWS anything.
  config::Config aws;
  aws.SetMerge("tolvo_cloud_provider.type", lib::value::Value("aws"));
  auto a = GetTolvoCloudProvider(exe::NewContext(), aws);
  auto b = GetTolvoCloudProvider(exe::NewContext(), aws);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

// A worker, and a master whose store is not the agent-run one, have nothing to do in the
// seeder's steps (the vSphere provider's factory contacts nothing).
TEST(CloudProvider, SeederStepsSucceedWhereNothingIsAsked) {
  for (const auto& [master, store] : {std::pair{false, "tolvoagent"}, {true, "dir"}}) {
    config::Config cfg;
    cfg.SetMerge("",
                 lib::value::Value(lib::value::Map{
                     {"tolvo_cloud_provider",
                      lib::value::Value(lib::value::Map{{"type", lib::value::Value("vsphere")}})},
                     {"is_master", lib::value::Value(master)},
                     {"secret_provider",
                      lib::value::Value(lib::value::Map{{"type", lib::value::Value(store)}})}}));
    auto p = GetTolvoCloudProvider(exe::NewContext(), cfg);
    ASSERT_TRUE(p);
    EXPECT_FALSE((*p)->SeederInitInstance()) << master;
    EXPECT_FALSE((*p)->SeederInitPersistence()) << master;
  }
}

TEST(CloudProvider, BareMetalSteps) {
  lib::fs::TempDir tmp("bare-provider");
  const std::string dir = tmp.path();
  auto make = [&](bool master, const char* store) {
    auto cfg = std::make_unique<config::Config>();
    cfg->SetMerge(
        "",
        lib::value::Value(lib::value::Map{
            {"tolvo_cloud_provider",
             lib::value::Value(lib::value::Map{{"type", lib::value::Value("bare")}})},
            {"is_master", lib::value::Value(master)},
            {"etcd_storage",
             lib::value::Value(lib::value::Map{{"path", lib::value::Value(dir + "/pd")}})},
            {"tolvo", lib::value::Value(lib::value::Map{
                          {"fixed", lib::value::Value(lib::value::Map{
                                        {"safe_config_dir", lib::value::Value(dir + "/safe")}})}})},
            {"secret_provider",
             lib::value::Value(lib::value::Map{{"type", lib::value::Value(store)}})}}));
    return cfg;
  };
  auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  // Persistence is prepared only on a master that serves the agent store.
  auto worker = make(false, "tolvoagent");
  auto w = GetTolvoCloudProvider(exe::NewContext(), *worker);
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->SeederInitPersistence());
  EXPECT_FALSE(exists(dir + "/pd"));
  EXPECT_FALSE((*w)->InitInstance());
  EXPECT_TRUE(exists(dir + "/safe/box.properties"));
  EXPECT_FALSE(exists(dir + "/pd"));
  auto master = make(true, "tolvoagent");
  auto m = GetTolvoCloudProvider(exe::NewContext(), *master);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->SeederInitInstance());
  EXPECT_FALSE((*m)->SeederInitPersistence());
  EXPECT_TRUE(exists(dir + "/pd/data-store-ready"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(CloudProvider, RegisteredFactoryReplacesTheDefault) {
  struct Fake final : TolvoCloudProvider {
    Error InitConfig(config::Config& cfg) override {
      cfg.SetMerge("node_identifier", lib::value::Value("from-fake"));
      return {};
    }
    Error InitInstance() override { return {}; }
    Error SeederInitInstance() override { return {}; }
    Error SeederInitPersistence() override { return {}; }
  };
  RegisterCloudProviderFactory(
      "fake", [](const exe::Context&, config::Config&) -> Result<TolvoCloudProviderPtr> {
        return std::make_shared<Fake>();
      });
  config::Config cfg;
  cfg.SetMerge("tolvo_cloud_provider.type", lib::value::Value("fake"));
  EXPECT_FALSE(ConfigInitializer(cfg));
  EXPECT_EQ(cfg.GetString("node_identifier"), "from-fake");
}

// A loopback socket bound to a port of its own: listening (connections are taken) or not
// (connections are refused, and no other process gets the port meanwhile).
struct LoopbackPort {
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
      ADD_FAILURE() << "no loopback socket";
    }
    port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Whether an initialiser's failure is the file's: only where the platform takes no connection
// (a refused one, no route) is it not; marked failures of the guest channel never are; "bare"
// and "vsphere" read no platform, and a vcd address that is no URL is the file's fault.
TEST(CloudProvider, PlatformUnreachableOnlyWhereNoConnectionIsTaken) {
  LoopbackPort open(true), closed(false);
  const Error failure = Error::New("API Error: 401: Unauthorized");
  struct Case {
    std::string type, probe, url;
    bool unreachable;
  };
  const Case cases[] = {
      {"aws", open.Address(), "", false},
      {"aws", closed.Address(), "", true},
      {"azure", closed.Address(), "", true},
      {"gce", open.Address(), "", false},
      {"vcd", "", "http://" + open.Address() + "/api", false},
      {"vcd", "", "http://" + closed.Address() + "/api", true},
      {"vcd", "", "not a url", false},
      {"vsphere", "", "", false},
      {"bare", "", "", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SetMerge("tolvo_cloud_provider.type", c.type);
    cfg.SetMerge("tolvo_cloud_provider.vcd.api_url", c.url);
    SetPlatformProbeAddress(c.type, c.probe);
    const std::string why = PlatformUnreachable(cfg, failure);
    EXPECT_EQ(!why.empty(), c.unreachable) << c.type << " " << c.probe << c.url << ": " << why;
    if (c.unreachable) EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;
    SetPlatformProbeAddress(c.type, "");
  }
  config::Config cfg;
  cfg.SetMerge("tolvo_cloud_provider.type", "vcd");
  cfg.SetMerge("tolvo_cloud_provider.vcd.api_url", "http://" + open.Address() + "/api");
  EXPECT_EQ(PlatformUnreachable(cfg, PlatformNotReached(failure)),
            "what it reads comes over the guest channel of the platform's machines");
  EXPECT_EQ(PlatformUnreachable(cfg, Error::Wrap(PlatformNotReached(failure), "outer")),
            "what it reads comes over the guest channel of the platform's machines");
}

}  // namespace
}  // namespace tolvo::cloudprovider
