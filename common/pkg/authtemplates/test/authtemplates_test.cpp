/*
 * Checks the embedded templates against their source files, the wording of lookup errors, and how
 * Gunzip treats damaged input. ReadSource supplies the expected texts, and GzipOf builds streams
 * in memory so that they can be cut short or held to a small limit.
 */
#include "common/pkg/authtemplates/authtemplates.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tolvo::authtemplates {
namespace {

// Binary mode keeps line endings intact for the byte comparison. A file that cannot be opened
// reads as an empty string.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(TOLVO_AUTHTEMPLATES_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string GzipOf(const std::string& in) {
  z_stream z{};
  // 15 + 16 asks for a gzip wrapper, the only format Gunzip accepts.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(AuthTemplates, EveryTemplateReadsBackAsItsSourceFile) {
  auto names = AssetDir("");
  ASSERT_TRUE(names);
  std::vector<std::string> sorted = *names;
  // AssetDir promises no order, so the names are sorted before comparing.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"abac-authz-policy.jsonl", "basic_auth.csv", "config",
                                              "known_tokens.csv"}));
  for (const auto& n : sorted) {
    auto text = Asset(n);
    ASSERT_TRUE(text) << n;
    EXPECT_EQ(*text, ReadSource(n)) << n;
    EXPECT_EQ(MustAssetString(n), *text);
    auto info = AssetInfo(n);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, n);
    EXPECT_EQ(info->size, 0);
    EXPECT_FALSE(info->is_dir);
  }
}

TEST(AuthTemplates, NamesAndErrors) {
  EXPECT_EQ(Asset("nope").error().Text(), "Asset nope not found");
  // The name holds one backslash; the message shows it already turned into a slash.
  EXPECT_EQ(Asset("a\\b").error().Text(), "Asset a/b not found");
  EXPECT_EQ(AssetDir("x").error().Text(), "Asset x not found");
  EXPECT_EQ(AssetInfo("x").error().Text(), "AssetInfo x not found");
}

TEST(AuthTemplates, GunzipRefusesBrokenTruncatedAndOversizedStreams) {
  // 100000 bytes need 25 rounds of Gunzip's 4096-byte buffer, so the loop is exercised as well.
  const std::string text(100000, 'a');
  const std::string gz = GzipOf(text);
  auto u8 = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  auto whole = detail::Gunzip(u8(gz), gz.size(), 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, text);
  EXPECT_EQ(detail::Gunzip(u8(gz), gz.size() / 2, 1 << 20).error().Text(), "unexpected EOF");
  EXPECT_FALSE(detail::Gunzip(u8(gz), gz.size(), 1000));  // expands beyond the limit
  const std::string junk = "not a gzip stream at all";
  EXPECT_FALSE(detail::Gunzip(u8(junk), junk.size(), 1 << 20));
}

}  // namespace
}  // namespace tolvo::authtemplates
