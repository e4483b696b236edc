#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/cmd/cmd.h"
#include "core/cmd/config_flags.h"
#include "lib/fs/tempdir.h"

namespace tolvo::cmd {
namespace {

using lib::value::List;
using lib::value::Value;

// The flags of a parsed command line as the loader reads them.
TEST(ConfigFlags, KindsAsTheLoaderBindsThem) {
  FlagSet parsed;
  Actions a;
  a.setup = [&parsed](const Invocation& inv) {
    parsed = inv.flags;
    return Error();
  };
  std::ostringstream out, err;
  ASSERT_EQ(Execute({"tolvo", "--read-only-port", "8080", "--ntp-servers", "a,b", "setup",
                     "--skip-package-upgrade=false"},
                    a, out, err),
            0)
      << out.str();
  ConfigFlags flags(parsed);
  EXPECT_TRUE(flags.Has("read-only-port"));
  EXPECT_FALSE(flags.Has("start-seeder"));
  EXPECT_TRUE(flags.Changed("read-only-port"));
  EXPECT_FALSE(flags.Changed("enable-server"));
  // Unsigned integers come as their text, the rest in their own kind.
  EXPECT_TRUE(flags.Get("read-only-port") == Value("8080"));
  EXPECT_TRUE(flags.Default("read-only-port") == Value("11250"));
  EXPECT_TRUE(flags.Get("enable-server") == Value(true));
  EXPECT_TRUE(flags.Get("skip-package-upgrade") == Value(false));
  EXPECT_TRUE(flags.Default("skip-package-upgrade") == Value(true));
  EXPECT_TRUE(flags.Get("ntp-servers") == Value(List{"a", "b"}));
  EXPECT_TRUE(flags.Default("ntp-servers") == Value(List{}));
  EXPECT_TRUE(flags.Get("enable-nvidia-devices-support") == Value("auto"));
  EXPECT_TRUE(flags.Get("absent").IsNull());
  EXPECT_TRUE(flags.Default("absent").IsNull());
}

// A switch given on the command line holds whether or not the configuration loads: a file that
// is missing, does not parse, or a load stopped later (by an initialiser) still leaves the
// flags bound over the built-in defaults, whose expressions are expanded.
TEST(ConfigFlags, FlagsHoldAfterAFailedLoad) {
  lib::fs::TempDir tmp("config-flags");
  const std::string garbled = tmp.path() + "/garbled.yaml", missing = tmp.path() + "/none.yaml",
                    late = tmp.path() + "/late.yaml", good = tmp.path() + "/good.yaml";
  std::ofstream(garbled) << "cluster: {name: c1}\ngarbage: [\n";
  std::ofstream(late) << "cluster: {name: c1}\n";
  std::ofstream(good) << "cluster: {name: c1}\n";
  for (const std::string& file : {garbled, missing, late, good}) {
    SCOPED_TRACE(file);
    for (const bool given : {true, false}) {
      FlagSet parsed;
      Actions a;
      a.setup = [&parsed](const Invocation& inv) {
        parsed = inv.flags;
        return Error();
      };
      std::ostringstream out, err;
      std::vector<std::string> args{"tolvo", "--config", file, "setup",
                                    "--skip-kubernetes-images-pull=false"};
      if (given) args.push_back("--skip-package-install");
      ASSERT_EQ(Execute(args, a, out, err), 0) << out.str();
      ConfigFlags flags(parsed);
      std::vector<config::InitializerCallback> init;
      if (file == late) init.push_back([](config::Config&) { return Error::New("no address"); });
      Error loaded = config::LoadConfigFull("daemon", false, &flags, init);
      EXPECT_EQ(static_cast<bool>(loaded), file != good) << loaded.Text();
      auto cfg = config::GlobalConfig();
      ASSERT_TRUE(cfg);
      EXPECT_EQ(cfg->GetBool("tolvo.setup.packages.skip_install"), given);
      EXPECT_EQ(cfg->GetString("tolvo.setup.docker_images.pull"), "pull");
      EXPECT_EQ(cfg->GetString("tolvo.docker_image.scripting"), "tolvo/scripting:3.11-1");
    }
  }
}

}  // namespace
}  // namespace tolvo::cmd
