// The built-in configuration layers that the build parses (preparse_layers) against a parse of
// their text at run time, and the loader's choice between the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/gen/templates/templates.h"
#include "core/pkg/config/config.h"
#include "core/pkg/config/internal.h"
#include "core/pkg/config/test/testing.h"
#include "lib/value/compact.h"

namespace tolvo::config {
namespace {

using testing::NewConfig;
using testing::TempDir;

bool IsLayerName(const std::string& name) {
  const std::string suffix = "/default.yaml";
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The two forms can never drift apart: every pre-parsed layer is, kind for kind and bit for
// bit, what the loader's own parse makes of the file the store holds, and every layer file of
// the store has been pre-parsed.
TEST(PreparsedLayers, EqualAParseOfTheirText) {
  std::vector<std::string> layer_files;
  for (const auto& name : templates::AssetNames()) {
    if (IsLayerName(name)) layer_files.push_back(name);
  }
  std::sort(layer_files.begin(), layer_files.end());
  ASSERT_GE(layer_files.size(), 8u);  // the defaults, five networks, two DNS providers
  EXPECT_EQ(internal::PreparsedLayerNames(), layer_files);
  for (const auto& name : layer_files) {
    const Value* preparsed = internal::PreparsedLayer(name);
    ASSERT_NE(preparsed, nullptr) << name;
    // The source file in the tree, and the copy the store embeds.
    std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    const std::string source((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    auto embedded = templates::AssetView(name);
    ASSERT_TRUE(embedded) << name;
    for (std::string_view text : {std::string_view(source), *embedded}) {
      auto parsed = internal::ParseDocument(text);
      ASSERT_TRUE(parsed) << name << ": " << parsed.error().Text();
      EXPECT_TRUE(lib::value::Identical(*preparsed, *parsed))
          << name << "\npre-parsed:\n"
          << lib::yaml::Emit(*preparsed) << "parsed:\n"
          << lib::yaml::Emit(*parsed);
    }
    // Asked again, the same shared tree.
    EXPECT_EQ(internal::PreparsedLayer(name), preparsed);
  }
  EXPECT_EQ(internal::PreparsedLayer("templates/network/none/default.yaml"), nullptr);
  EXPECT_EQ(internal::PreparsedLayer("templates/manifests/etcd.manifest"), nullptr);
}

// Loading over the pre-parsed layers gives the tree that merging the parsed texts gives, for
// every network and DNS provider; a layer that an extension replaces is read from the
// replacement.
TEST(PreparsedLayers, LoadMatchesMergingTheTexts) {
  struct Case {
    std::string network, dns;
  };
  const Case cases[] = {{"cni-calico", "coredns"},
                        {"cni-canal", "kubedns"},
                        {"cni-flannel", "coredns"},
                        {"cni-weave", "kubedns"},
                        {"cni", "coredns"}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = "cluster:\n  name: c\n  network:\n    provider: " + c.network +
                             "\n    dnsprovider: " + c.dns + "\n";
    dir.Write("daemon.yaml", file);
    auto loaded = NewConfig(dir);
    ASSERT_FALSE(loaded->LoadConfig(true, false, "daemon", nullptr, {})) << c.network;

    // The same layers merged from their texts, by hand, in the loader's order.
    Config by_hand;
    const std::vector<std::string> layers = {"templates/default.yaml",
                                             "file",
                                             "templates/network/" + c.network + "/default.yaml",
                                             "file",
                                             "templates/dns/" + c.dns + "/default.yaml",
                                             "file"};
    for (const auto& layer : layers) {
      ASSERT_FALSE(by_hand.MergeYaml(layer == "file" ? std::string_view(file)
                                                     : *templates::AssetView(layer)))
          << layer;
    }
    by_hand.SetMerge("tolvo.fixed.tolvo_config_dir", Value(dir.path()));
    ASSERT_FALSE(by_hand.ProcessTemplateVars());
    EXPECT_TRUE(lib::value::Identical(loaded->AllSettings(), by_hand.AllSettings()))
        << c.network << " " << c.dns;
  }
  {
    TempDir dir;
    dir.Write("daemon.yaml",
              "cluster:\n  network:\n    provider: cni-flannel\n"
              "extensions:\n  n:\n    path: templates/network/cni-flannel/default.yaml\n"
              "    content: \"tolvo:\\n  version:\\n    cni_flannel: 'replaced'\\nonly: "
              "from-extension\\n\"\n");
    auto config = NewConfig(dir);
    ASSERT_FALSE(config->LoadConfig(true, false, "daemon", nullptr, {}));
    EXPECT_EQ(config->GetString("only"), "from-extension");
    EXPECT_EQ(config->GetString("tolvo.version.cni_flannel"), "replaced");
    EXPECT_FALSE(config->IsSet("tolvo.docker_image.cni_flannel"));
  }
}

}  // namespace
}  // namespace tolvo::config
