#include <gtest/gtest.h>

#include <sstream>

#include "core/cmd/cmd.h"
#include "core/cmd/config_flags.h"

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

}  // namespace
}  // namespace tolvo::cmd
