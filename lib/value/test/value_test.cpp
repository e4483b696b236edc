/*
 * Checks the in-memory behaviour of Value: the kind and truth of each sort of value, the
 * independence of copies, and equality across kinds.
 */
#include "lib/value/value.h"

#include <gtest/gtest.h>

namespace tolvo::lib::value {
namespace {

TEST(Value, KindsAndTruth) {
  struct Case {
    Value v;
    Kind kind;
    bool truthy;
  } cases[] = {
      {Value(), Kind::kNull, false},       {Value(false), Kind::kBool, false},
      {Value(true), Kind::kBool, true},    {Value(0), Kind::kInt, false},
      {Value(7), Kind::kInt, true},        {Value(0.0), Kind::kDouble, false},
      {Value(""), Kind::kString, false},   {Value("x"), Kind::kString, true},
      {Value(List{}), Kind::kList, false}, {Value(List{1}), Kind::kList, true},
      {Value(Map{}), Kind::kMap, false},   {Value(Map{{"a", 1}}), Kind::kMap, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.Truthy(), c.truthy);
  }
}

TEST(Value, CopyOnWriteKeepsCopiesApart) {
  Value a(Map{{"k", Value(List{1, 2})}});
  Value b = a;
  // MutMap gives b its own map, but the copied member still shares its list with a. Push then
  // finds that list shared and copies it too, leaving two items in a and three in b.
  b.MutMap()["k"].Push(3);
  b.Set("n", "x");
  EXPECT_EQ(a.AsMap().at("k").size(), 2u);
  EXPECT_EQ(a.Find("n"), nullptr);
  EXPECT_EQ(b.Find("k")->size(), 3u);
  EXPECT_EQ(b.Find("n")->AsString(), "x");
}

TEST(Value, Equality) {
  EXPECT_EQ(Value(1), Value(1.0));
  // Only numbers compare across kinds; text is not parsed, so 1 and "1" differ.
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_EQ(Value(Map{{"a", List{1, "b"}}}), Value(Map{{"a", List{1, "b"}}}));
  EXPECT_NE(Value(Map{{"a", 1}}), Value(Map{{"a", 2}}));
}

}  // namespace
}  // namespace tolvo::lib::value
