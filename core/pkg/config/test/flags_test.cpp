/*
 * Checks how flags are collected in a FlagMap and rendered as command-line arguments. Entries come
 * from YAML through AppendConfigFlags or one at a time through AppendFlag and AppendFlagValue, and
 * GenerateFlag and GenerateFlags turn them into text. An entry is either a complete argument or a
 * prefix such as "--e=" with named values, which are joined by commas. Each test builds its own
 * maps, so the tests share no state; within a test, later steps rely on what earlier ones
 * appended.
 */
#include "core/pkg/config/flags.h"

#include <gtest/gtest.h>

#include "core/gen/templates/templates.h"
#include "lib/yaml/yaml.h"

namespace tolvo::config {
namespace {

using lib::value::Value;

// The top level of the text is taken as the flag map itself: each key is a flag's name, with no
// enclosing section.
FlagMap FromYaml(const std::string& text) {
  FlagMap m;
  auto doc = lib::yaml::Parse(text);
  EXPECT_TRUE(doc) << doc.error().Text();
  AppendConfigFlags(m, *doc);
  return m;
}

TEST(FlagProcessor, ReadAndRender) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> order;
    std::vector<std::string> want;
  };
  // Flags missing from the order list come first, by name; listed ones follow in list order, so
  // {"c", "a", "missing"} over a, b, c gives b, c, a, and the unknown name is skipped. Values sort
  // by their order text: '040', '045', '060' gives Z,W,X. When every value is empty the bare
  // prefix is still rendered, while a flag whose whole text is empty gives no argument.
  const Case cases[] = {
      {"single flags in name order", "b: --b=1\na: --a\n", {}, {"--a", "--b=1"}},
      {"order list last, in its order",
       "a: --a\nb: --b\nc: --c\n",
       {"c", "a", "missing"},
       {"--b", "--c", "--a"}},
      {"name listed twice", "a: --a\n", {"a", "a"}, {"--a", "--a"}},
      {"values by order bytes",
       "p:\n  flag: --p=\n  values:\n    x: {value: X, order: '060'}\n    w: {value: W, order: "
       "'045'}\n"
       "    z: {value: Z, order: '040'}\n",
       {},
       {"--p=Z,W,X"}},
      {"values without order by name",
       "e:\n  flag: --e=\n  values: {b: B, a: A}\n",
       {},
       {"--e=A,B"}},
      {"empty values dropped", "e:\n  flag: --e=\n  values: {a: A, b: ''}\n", {}, {"--e=A"}},
      {"all values empty",
       "e:\n  flag: --feature-gates=\n  values: {a: ''}\n",
       {},
       {"--feature-gates="}},
      {"empty flag text renders nothing", "e: ''\nf: --f\n", {"e"}, {"--f"}},
      {"non-text entries render nothing", "n: 5\nl: [a]\nf: --f\n", {}, {"--f"}},
      {"value record without value",
       "e:\n  flag: --e=\n  values:\n    a: {order: '1'}\n    b: 7\n    c: C\n",
       {},
       {"--e=C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateFlags(FromYaml(c.yaml), c.order), c.want) << c.name;
}

TEST(FlagProcessor, DefaultAdmissionPlugins) {
  auto doc = lib::yaml::Parse(templates::MustAsset("templates/default.yaml"));
  ASSERT_TRUE(doc);
  FlagMap m;
  AppendConfigFlags(m, *doc->Find("tolvo")->Find("kube_api_server_flag"));
  const std::string all =
      "--enable-admission-plugins=NamespaceLifecycle,LimitRanger,ServiceAccount,"
      "PersistentVolumeClaimResize,"
      "DefaultStorageClass,DefaultTolerationSeconds,Priority,StorageObjectInUseProtection,"
      "PodSecurityPolicy,"
      "NodeRestriction,MutatingAdmissionWebhook,ValidatingAdmissionWebhook,ResourceQuota";
  EXPECT_EQ(GenerateFlag(m["enable_admission_plugins"]), all);
  // Works on a copy, since the steps further down need the default plugins still in m.
  FlagMap changed = m;
  AppendConfigFlags(
      changed, *lib::yaml::Parse(
                   "enable_admission_plugins:\n  flag: --enable-admission-plugins=\n  values:\n"
                   "    priority: ''\n"));
  // AppendConfigFlags replaces an entry of the same name as a whole: the one value given is empty,
  // so none of the default plugins is left after the prefix.
  EXPECT_EQ(GenerateFlag(changed["enable_admission_plugins"]), "--enable-admission-plugins=");
  // Unlike the replacement above, AppendFlagValue changes a single value within the entry:
  // Priority is emptied and drops out, and the others stay.
  AppendFlagValue(m, "enable_admission_plugins", "--enable-admission-plugins=", "priority", "", "");
  AppendFlagValue(m, "enable_admission_plugins", "--enable-admission-plugins=", "extra", "Extra",
                  "100");
  EXPECT_EQ(
      GenerateFlag(m["enable_admission_plugins"]),
      "--enable-admission-plugins=NamespaceLifecycle,LimitRanger,ServiceAccount,"
      "PersistentVolumeClaimResize,"
      "DefaultStorageClass,DefaultTolerationSeconds,StorageObjectInUseProtection,PodSecurityPolicy,"
      "NodeRestriction,MutatingAdmissionWebhook,ValidatingAdmissionWebhook,Extra,ResourceQuota");
  FlagMap kubelet;
  AppendConfigFlags(kubelet, *doc->Find("tolvo")->Find("kubelet_flag"));
  EXPECT_EQ(GenerateFlag(kubelet["eviction_hard"]),
            "--eviction-hard=imagefs.available<10%,imagefs.inodesFree<5%,memory.available<100Mi,"
            "nodefs.available<10%,"
            "nodefs.inodesFree<5%");
}

TEST(FlagProcessor, AppendAndFind) {
  FlagMap m;
  // With both names left empty they are derived: the flag's from its switch, the value's from the
  // text before "=", with dots and slash turned into underscores.
  AppendFlagValue(m, "", "--node-labels=", "", "role.kubernetes.io/x=1", "");
  ASSERT_EQ(m.count("node_labels"), 1u);
  ASSERT_EQ(m["node_labels"].Values->count("role_kubernetes_io_x"), 1u);
  AppendFlagValue(m, "node_labels", "--node-labels=", "b", "b=2", "000");
  // Derives the same value name as the first call, so it overwrites that value instead of adding a
  // second one.
  AppendFlagValue(m, "", "--node-labels=", "", "role.kubernetes.io/x=3", "");
  EXPECT_EQ(m["node_labels"].Values->at("role_kubernetes_io_x"),
            (FlagValue{"role.kubernetes.io/x=3", "role_kubernetes_io_x"}));
  // The value with order "000" precedes the one without an order, although an empty text would
  // sort first by bytes.
  EXPECT_EQ(GenerateFlag(m["node_labels"]), "--node-labels=b=2,role.kubernetes.io/x=3");
  AppendFlag(m, "kubeconfig", "");
  AppendFlag(m, "", "--hostname-override=node-1");
  AppendFlag(m, "", "--hostname-override-extra=x");
  AppendFlag(m, "", "");  // no name: unchanged
  // node_labels, kubeconfig and the two hostname overrides: kubeconfig is held despite its empty
  // text, but renders nothing below even when listed.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(GenerateFlags(m, {"kubeconfig"}),
            (std::vector<std::string>{"--hostname-override=node-1", "--hostname-override-extra=x",
                                      "--node-labels=b=2,role.kubernetes.io/x=3"}));
  // The switch must match in full: --hostname-override-extra shares the prefix and is not found.
  auto found = FindFlagsBySwitch(m, "hostname-override");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Flag, "--hostname-override=node-1");
}

TEST(FlagProcessor, Keys) {
  struct Case {
    std::string flag;
    std::string key;
    std::string normalized;
  };
  // The key is the text between the leading dashes and "="; normalizing lowers its case and puts
  // "_" for other characters, the two bytes of é giving a single one. A line break, even after the
  // "=", leaves no key at all.
  const Case cases[] = {
      {"--feature-gates=A=true", "feature-gates", "feature_gates"},
      {"--kube-reserved=", "kube-reserved", "kube_reserved"},
      {"-v", "v", "v"},
      {"--Mixed.Case", "Mixed.Case", "mixed_case"},
      {"--a=b\nc", "", ""},
      {"--k\xc3\xa9y=1", "k\xc3\xa9y", "k_y"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFlagKey(c.flag), c.key) << c.flag;
    EXPECT_EQ(NormalizeFlagKey(c.flag), c.normalized) << c.flag;
  }
}

}  // namespace
}  // namespace tolvo::config
