/*
 * Pins the JSON form of a TolvoNode, the names derived from the label domain and the text of the
 * resource definition. Encoding is compared with literal text, so a changed key order, a newly
 * omitted field or a different time format fails here. The same text is then decoded and compared
 * with the source object, apart from the fractions of a second that the format drops. Further
 * cases fix which input the decoder refuses and what its messages must mention.
 */
#include "common/pkg/api/types/v1/tolvonode.h"

#include <gtest/gtest.h>

namespace tolvo::api::v1 {
namespace {

using namespace std::chrono_literals;

// Builds a time from seconds since 1970 plus nanoseconds. The cast is needed because the clock's
// own unit may be coarser than a nanosecond.
Time At(int64_t secs, int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

TEST(TolvoNode, NamesFollowTheLabelDomain) {
  // The expected values are put together from the macro itself, so the test holds for whatever
  // domain the build sets.
  EXPECT_EQ(LabelDomain(), TOLVO_LABEL_DOMAIN);
  EXPECT_EQ(GroupName(), "core." TOLVO_LABEL_DOMAIN);
  EXPECT_EQ(GroupVersion(), "core." TOLVO_LABEL_DOMAIN "/v1");
  EXPECT_EQ(CRDName(), "tolvonodes.core." TOLVO_LABEL_DOMAIN);
}

TEST(TolvoNode, KubeTimeIsWholeSecondsUTC) {
  // The fraction is cut off, not rounded: with 999999999 ns the result still ends in :40 and not
  // :41.
  EXPECT_EQ(FormatKubeTime(At(1765000000, 999999999)), "2025-12-06T05:46:40Z");
  EXPECT_EQ(FormatKubeTime(At(0)), "1970-01-01T00:00:00Z");
}

TEST(TolvoNode, JSONKeyOrderOmissionsAndRoundTrip) {
  TolvoNode n;
  n.Type = {"TolvoNode", "core.x/v1"};
  n.Metadata.Name = "id-1";
  // Given in the order b, a, yet expected as a, b: the map sorts its keys.
  n.Metadata.Labels = {{"b", "2"}, {"a", "1"}};
  TolvoComponent c;
  c.ClusterName = "c1";
  // Stays empty to show that such a field is still written, as "nodeOrdinal":"".
  c.NodeOrdinal = "";
  c.Version.Version = "1.0";
  c.Version.Platform = "linux/amd64";
  c.StartTime = At(100);
  c.LastHeartbeatTime = At(200, 5);
  c.MasterNumber = "3";
  // The empty message at the end must vanish from the output, while an empty field of the
  // component itself stays.
  c.Conditions.push_back({"TolvoAgentReady", "True", At(200), At(100), "AgentRunning", ""});
  n.Components["agent"] = c;
  const std::string want =
      R"({"kind":"TolvoNode","apiVersion":"core.x/v1","metadata":{"name":"id-1","creationTimestamp":null,)"
      R"("labels":{"a":"1","b":"2"}},"components":{"agent":{"clusterName":"c1","location":"","nodeGroup":"",)"
      R"("nodeOrdinal":"","nodeName":"","nodeIdentifier":"","version":{"version":"1.0","buildNumber":"",)"
      R"("buildDate":"","gitCommit":"","gitBranch":"","gitTreeState":"","goVersion":"","compiler":"",)"
      R"("platform":"linux/amd64"},"startTime":"1970-01-01T00:01:40Z","lastHeartbeatTime":"1970-01-01T00:03:20Z",)"
      R"("binarySha256":"","configSha256":"","masterNumber":"3","conditions":[{"type":"TolvoAgentReady",)"
      R"("status":"True","lastHeartbeatTime":"1970-01-01T00:03:20Z","lastTransitionTime":"1970-01-01T00:01:40Z",)"
      R"("reason":"AgentRunning"}]}}})";
  EXPECT_EQ(ToJson(n), want);

  auto back = ParseTolvoNode(want);
  ASSERT_TRUE(back) << back.error().Text();
  TolvoNode expect = n;
  expect.Components["agent"].LastHeartbeatTime = At(200);  // seconds only on the wire
  EXPECT_EQ(*back, expect);

  // A copy shares nothing with its source.
  TolvoNode copy = n.DeepCopy();
  // Changes a list element and a map of the copy; the checks on n after this prove that neither is
  // shared.
  copy.Components["agent"].Conditions[0].Status = "False";
  copy.Components["agent"].ExtensionSha256["x"] = "y";
  EXPECT_EQ(n.Components["agent"].Conditions[0].Status, "True");
  EXPECT_TRUE(n.Components["agent"].ExtensionSha256.empty());

  // c was copied into n earlier, so these additions affect only the node built below.
  c.ExtensionSha256 = {{"e", "1"}};
  c.AgentBinarySha256 = "ab";
  c.AgentExtensionSha256 = {{"x", "2"}};
  // The empty type and status are left out of the JSON, whereas the two missing times are written
  // as null.
  c.Commands.push_back({"", "u-1", std::nullopt, std::nullopt, ""});
  const std::string j = ToJson(TolvoNode{{}, {}, {{"s", c}}});
  // Checks position as well as content: the extension map has to sit between configSha256 and
  // masterNumber.
  EXPECT_NE(j.find(R"("configSha256":"","extensionSha256":{"e":"1"},"masterNumber":"3")"),
            std::string::npos)
      << j;
  // The agent's config hash was never set, so its key must be missing between the other two agent
  // fields.
  EXPECT_NE(
      j.find(
          R"("commands":[{"uuid":"u-1","createTime":null,"lastTransitionTime":null}],"agentBinarySha256":"ab","agentExtensionSha256":{"x":"2"})"),
      std::string::npos)
      << j;
}

TEST(TolvoNode, DecodingErrors) {
  EXPECT_FALSE(ParseTolvoNode("not json"));
  EXPECT_FALSE(ParseTolvoNode("[]"));
  // The message has to name the offending key, so that a bad time can be found in a large
  // document.
  auto bad = ParseTolvoNode(R"({"components":{"agent":{"lastHeartbeatTime":"yesterday"}}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("lastHeartbeatTime"), std::string::npos);
  // Go's zero time however spelt reads as no time; a time no time point holds is refused.
  auto zero = ParseTolvoNode(
      R"({"components":{"agent":{"lastHeartbeatTime":"0001-01-01T00:00:00.000Z"}}})");
  ASSERT_TRUE(zero) << zero.error().Text();
  EXPECT_FALSE(zero->Components.at("agent").LastHeartbeatTime);
  auto far =
      ParseTolvoNode(R"({"components":{"agent":{"lastHeartbeatTime":"9999-12-31T23:59:59Z"}}})");
  // A 64-bit count of nanoseconds from 1970 ends in the year 2262, so 9999 has to be an error and
  // must not wrap round to some other date.
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().Text().find("outside the representable range"), std::string::npos)
      << far.error().Text();
  // The item has neither kind nor components, which is accepted; only its name is filled in.
  auto list = ParseTolvoNodeList(
      R"({"kind":"TolvoNodeList","metadata":{"resourceVersion":"7"},"items":[{"metadata":{"name":"a"}}]})");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].Metadata.Name, "a");
  EXPECT_EQ(list->Metadata.ResourceVersion, "7");
}

TEST(TolvoNode, DefinitionDocument) {
  // Compared as a whole, so the indentation by two spaces and the order of the keys are fixed too.
  const std::string want = std::string(R"({
  "apiVersion": "apiextensions.k8s.io/v1beta1",
  "kind": "CustomResourceDefinition",
  "metadata": {
    "name": "tolvonodes.core.)") +
                           TOLVO_LABEL_DOMAIN + R"(",
    "labels": {
      "addonmanager.kubernetes.io/mode": "Reconcile"
    }
  },
  "spec": {
    "group": "core.)" + TOLVO_LABEL_DOMAIN +
                           R"(",
    "versions": [
      {
        "name": "v1",
        "served": true,
        "storage": true
      }
    ],
    "scope": "Cluster",
    "names": {
      "plural": "tolvonodes",
      "singular": "tolvonode",
      "kind": "TolvoNode"
    }
  }
})";
  EXPECT_EQ(CRDDefinitionJSON(), want);
}

}  // namespace
}  // namespace tolvo::api::v1
