#include "common/pkg/communication/status.h"

#include <gtest/gtest.h>

namespace tolvo::communication {
namespace {

// Status documents come from other nodes: Go's zero time in any spelling is no time, and a time
// no time point holds is an error naming it, never a wrapped-around value.
TEST(ParseNodeStatus, TimesFromOtherNodes) {
  for (const char* zero :
       {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01T02:00:00+02:00"}) {
    for (bool json : {false, true}) {
      const std::string doc =
          json ? std::string(R"({"startTime":")") + zero +
                     R"(","conditions":[{"type":"A","lastTransitionTime":")" + zero + R"("}]})"
               : std::string("startTime: ") + zero +
                     "\nconditions:\n- type: A\n  lastTransitionTime: " + zero + "\n";
      auto s = ParseNodeStatus(doc);
      ASSERT_TRUE(s) << doc << ": " << s.error().Text();
      EXPECT_FALSE(s->StartTime) << doc;
      ASSERT_EQ(s->Conditions.size(), 1u);
      EXPECT_FALSE(s->Conditions[0].LastTransitionTime) << doc;
    }
  }
  for (const char* far :
       {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00.5Z", "1600-01-01T00:00:00Z"}) {
    auto s = ParseNodeStatus(std::string("lastHeartbeatTime: \"") + far + "\"\n");
    ASSERT_FALSE(s) << far;
    EXPECT_EQ(s.error().Text(),
              std::string("parsing time \"") + far + "\": outside the representable range");
  }
  auto ok = ParseNodeStatus("lastHeartbeatTime: 2026-12-15T03:32:17Z\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->LastHeartbeatTime);
  EXPECT_EQ(FormatTime(*ok->LastHeartbeatTime), "2026-12-15T03:32:17Z");
}

}  // namespace
}  // namespace tolvo::communication
