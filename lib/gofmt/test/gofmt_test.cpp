#include "lib/gofmt/gofmt.h"

#include <gtest/gtest.h>

namespace tolvo::lib::gofmt {
namespace {

TEST(Sprintf, CommonVerbs) {
  EXPECT_EQ(Sprintf("%s=%d %v %q %x %t %5.2f %g %%", "a", 42, 1.5, "q\n", 255, true, 3.14159, 1e6),
            "a=42 1.5 \"q\\n\" ff true  3.14 1e+06 %");
  EXPECT_EQ(Sprintf("%v|%+v", errors::Error::New("boom"), errors::Error()), "boom|<nil>");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)");
  EXPECT_EQ(Sprintf("a", "x"), "a%!(EXTRA string=x)");
}

}  // namespace
}  // namespace tolvo::lib::gofmt
