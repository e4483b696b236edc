#include "core/gen/templates/templates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvo::templates {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ExpectedNames() {
  std::istringstream in(ReadFile(std::string(TOLVO_TEST_DATA_DIR) + "/expected_names.txt"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(TemplateStore, EmbedsExactlyTheListedFilesByteForByte) {
  auto names = AssetNames();
  std::sort(names.begin(), names.end());
  auto want = ExpectedNames();
  std::sort(want.begin(), want.end());
  ASSERT_EQ(names, want);
  for (const auto& n : names) {
    auto content = Asset(n);
    ASSERT_TRUE(content) << n;
    // Files that take build settings are embedded as configured in the build tree.
    std::string source = std::string(TOLVO_CONFIGURED_DIR) + "/" + n;
    if (!std::ifstream(source)) source = std::string(TOLVO_SOURCE_DIR) + "/" + n;
    EXPECT_EQ(*content, ReadFile(source)) << n;
  }
}

TEST(TemplateStore, Lookups) {
  EXPECT_EQ(*AssetDir(""), std::vector<std::string>{"templates"});
  auto top = AssetDir("templates");
  ASSERT_TRUE(top);
  EXPECT_NE(std::find(top->begin(), top->end(), "default.yaml"), top->end());
  EXPECT_TRUE(Asset("templates\\default.yaml"));
  struct Case {
    std::string name;
    std::string error;
  };
  const Case dirs[] = {
      {"templates/default.yaml", "Asset templates/default.yaml not found"},
      {"templates/", "Asset templates/ not found"},
      {"nothing", "Asset nothing not found"},
  };
  for (const auto& c : dirs) EXPECT_EQ(AssetDir(c.name).error().Text(), c.error) << c.name;
  EXPECT_EQ(Asset("templates/missing.yaml").error().Text(),
            "Asset templates/missing.yaml not found");
  EXPECT_TRUE(Asset("templates/missing.yaml").error().IsNotExist());
  EXPECT_EQ(AssetInfo("templates/missing.yaml").error().Text(),
            "AssetInfo templates/missing.yaml not found");
  auto info = AssetInfo("templates/default.yaml");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "templates/default.yaml");
  EXPECT_EQ(info->size, 0);
  EXPECT_EQ(info->mode, 0u);
  EXPECT_EQ(info->mod_time.time_since_epoch().count(), 0);
  EXPECT_FALSE(info->is_dir);
}

TEST(TemplateStoreDeathTest, MustAssetEndsWithStatus2) {
  EXPECT_EXIT(MustAsset("templates/none"), ::testing::ExitedWithCode(2),
              "panic: asset: Asset\\(templates/none\\): Asset templates/none not found");
}

}  // namespace
}  // namespace tolvo::templates
