#include <gtest/gtest.h>

#include "core/cmd/flags/flagset.h"
#include "core/cmd/flags/setup_flags.h"

namespace tolvo::cmd {
namespace {

using lib::value::List;
using lib::value::Value;

Flag Make(std::string name, FlagKind kind, Value v, bool changed = false) {
  Flag f;
  f.name = std::move(name);
  f.kind = kind;
  f.value = v;
  f.default_value = v;
  f.changed = changed;
  return f;
}

TEST(FlagSet, LookupAndTypedReads) {
  FlagSet fs;
  fs.Add(Make("verbose", FlagKind::kBool, true, true));
  fs.Add(Make("config", FlagKind::kString, "/c.yaml"));
  fs.Add(Make("read-only-port", FlagKind::kUint32, 11250));
  fs.Add(Make("node-ordinal", FlagKind::kInt, -1));
  fs.Add(Make("ntp-servers", FlagKind::kStringList, List{"a", "b"}));

  ASSERT_EQ(fs.Flags().size(), 5u);
  EXPECT_EQ(fs.Flags().front().name, "config");  // name order
  EXPECT_TRUE(fs.Has("verbose"));
  EXPECT_FALSE(fs.Has("verb"));
  EXPECT_TRUE(fs.Changed("verbose"));
  EXPECT_FALSE(fs.Changed("config"));
  EXPECT_FALSE(fs.Changed("absent"));
  EXPECT_TRUE(fs.Get("absent").IsNull());

  EXPECT_EQ(fs.GetBool("verbose").value(), true);
  EXPECT_EQ(fs.GetString("config").value(), "/c.yaml");
  EXPECT_EQ(fs.GetInt("read-only-port").value(), 11250);
  EXPECT_EQ(fs.GetInt("node-ordinal").value(), -1);
  EXPECT_EQ(fs.GetStringList("ntp-servers").value(), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(fs.GetBool("absent").error().Text(), "flag accessed but not defined: absent");
  EXPECT_EQ(fs.GetBool("config").error().Text(), "trying to get bool value of flag of type string");
  EXPECT_EQ(fs.GetString("read-only-port").error().Text(),
            "trying to get string value of flag of type uint32");

  // Adding a flag of a present name replaces it.
  fs.Add(Make("config", FlagKind::kString, "/d.yaml", true));
  EXPECT_EQ(fs.Flags().size(), 5u);
  EXPECT_EQ(fs.GetString("config").value(), "/d.yaml");
  EXPECT_TRUE(fs.Changed("config"));
}

TEST(SetupFlags, DefaultsAndReplace) {
  const SetupFlags& sf = GetSetupFlags();
  EXPECT_TRUE(sf.skip_platform_support_check);
  EXPECT_EQ(sf.cluster_name, "tolvo");
  EXPECT_EQ(sf.node, "default");
  EXPECT_EQ(sf.node_ordinal, -1);
  EXPECT_FALSE(sf.remove_data);
  SetupFlags n;
  n.remove_data = true;
  SetSetupFlags(n);
  EXPECT_TRUE(GetSetupFlags().remove_data);
  SetSetupFlags({});
}

}  // namespace
}  // namespace tolvo::cmd
