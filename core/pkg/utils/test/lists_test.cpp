#include "core/pkg/utils/lists.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tolvo::utils {
namespace {

TEST(RemoveDuplicatesAndEmptySlice, Cases) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"b", "", "a", "b", "a"}, {"b", "a"}}, {{}, {}}, {{"", ""}, {}}, {{"x"}, {"x"}},
      {{"c", "b", "a"}, {"c", "b", "a"}},
  };
  for (auto& c : cases) {
    auto v = c.in;
    RemoveDuplicatesAndEmptySlice(v);
    EXPECT_EQ(v, c.out);
  }
}

TEST(ToRegexpSlice, BadExpressionIsLeftOutAndReported) {
  RegexpList r = ToRegexpSlice({"^a(?:b|c)$", "x[y", "z+"});
  ASSERT_EQ(r.regexps.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch("ac", *r.regexps[0]));
  EXPECT_TRUE(RE2::FullMatch("zzz", *r.regexps[1]));
  ASSERT_FALSE(r.err.ok());
  EXPECT_FALSE(r.err.IsList());
  EXPECT_NE(r.err.Text().find("\"x[y\""), std::string::npos) << r.err.Text();

  r = ToRegexpSlice({"(", "ok", "["});
  EXPECT_EQ(r.regexps.size(), 1u);
  ASSERT_TRUE(r.err.IsList());
  EXPECT_EQ(r.err.Members().size(), 2u);

  r = ToRegexpSlice({});
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(r.regexps.empty());
}

TEST(ToRegexpSlice, LeftmostFirstMatching) {
  RegexpList r = ToRegexpSlice({"a|ab"});
  ASSERT_TRUE(r.err.ok());
  re2::StringPiece m;
  ASSERT_TRUE(RE2::PartialMatch("ab", "(" + r.regexps[0]->pattern() + ")", &m));
  EXPECT_EQ(m, "a");
}

}  // namespace
}  // namespace tolvo::utils
