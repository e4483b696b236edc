#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace tolvo::lib::json {
namespace {
TEST(Json, Smoke) {
  auto v = Parse(R"({"b":[1,2.5,"x<"],"a":null})");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Encode(*v), R"({"a":null,"b":[1,2.5,"x\u003c"]})");
}
}  // namespace
}  // namespace tolvo::lib::json
