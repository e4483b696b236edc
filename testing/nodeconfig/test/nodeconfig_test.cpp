// The test configuration: host paths left out land under the directory, those inside stay,
// those outside (also through "..") and malformed bodies are refused.
#include "testing/nodeconfig/nodeconfig.h"

#include <gtest/gtest.h>

#include "lib/yaml/yaml.h"

namespace tolvo::nodeconfig {
namespace {

using lib::value::Value;

std::string At(const Value& v, const std::string& dotted) {
  const Value* cur = &v;
  size_t start = 0;
  while (cur != nullptr) {
    const size_t dot = dotted.find('.', start);
    cur =
        cur->Find(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur != nullptr && cur->IsString() ? cur->AsString() : "<none>";
}

// The body sets two of the paths and leaves the others out, so both the check and the filling in
// are exercised, along with keys that are no host paths.
TEST(NodeConfig, EveryHostPathInsideTheDirectory) {
  auto text = Confine(
      "cluster: {name: demo}\nis_master: true\ntolvo:\n  fixed: {log_dir: /t/x/logs}\n"
      "  docker_image: {etcd: 'e:1'}\netcd_storage: {path: /t/x/./pd}\n",
      "/t/x");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  auto v = lib::yaml::Parse(*text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(At(*v, "tolvo.fixed.log_dir"), "/t/x/logs");
  // The "./" survives because an accepted value is not rewritten.
  EXPECT_EQ(At(*v, "etcd_storage.path"), "/t/x/./pd");
  EXPECT_EQ(At(*v, "tolvo.fixed.var_lib_dir"), "/t/x/var/lib");
  EXPECT_EQ(At(*v, "tolvo.fixed.safe_config_dir"), "/t/x/srv/kubernetes");
  EXPECT_EQ(At(*v, "secret_provider.dir.path"), "/t/x/etc/tolvo/secret");
  EXPECT_EQ(At(*v, "tolvo.docker_image.etcd"), "e:1");
  EXPECT_EQ(v->Find("is_master")->AsBool(), true);
  for (const auto& [key, place] : HostPathKeys()) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(At(*v, key).rfind("/t/x/", 0), 0u) << key;
  }
  // An empty body gives the paths alone.
  EXPECT_TRUE(Confine("", "/t/x").has_value());
}

TEST(NodeConfig, RefusesWhatLeavesTheDirectory) {
  struct Case {
    std::string body, dir, want;
  };
  // Each want is a part of the error text that tells the refusals apart. The second body climbs
  // out through "..", the third only shares leading letters with /t/x, and the last has an empty
  // body, so the directory alone causes the refusal.
  const std::vector<Case> cases = {
      {"tolvo: {fixed: {var_lib_dir: /var/lib}}\n", "/t/x", "tolvo.fixed.var_lib_dir: "},
      {"tolvo: {fixed: {var_lib_dir: /t/x/../../var/lib}}\n", "/t/x", "not inside"},
      {"tolvo: {fixed: {var_lib_dir: /t/xy}}\n", "/t/x", "not inside"},
      {"tolvo: {fixed: {log_dir: relative}}\n", "/t/x", "tolvo.fixed.log_dir"},
      {"etcd_storage: [a]\n", "/t/x", "etcd_storage.path: a parent"},
      {"[a, b]\n", "/t/x", "not a mapping"},
      {"cluster: [unclosed\n", "/t/x", "yaml"},
      {"", "relative", "absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Confine(c.body, c.dir);
    // Stops before got.error() is read, which needs a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
  // A key kept as given: a test of a bad value.
  auto kept = Confine("tolvo: {fixed: {log_dir: relative}}\n", "/t/x", {"tolvo.fixed.log_dir"});
  ASSERT_TRUE(kept.has_value());
  // The relative value must come through unchanged.
  EXPECT_NE(kept->find("log_dir: relative"), std::string::npos) << *kept;
}

}  // namespace
}  // namespace tolvo::nodeconfig
