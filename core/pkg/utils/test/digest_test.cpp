#include "core/pkg/utils/digest.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/pkg/util/util.h"
#include "core/pkg/utils/test/utils_fixtures.h"
#include "lib/digest/sha256.h"

namespace tolvo::utils {
namespace {

using testing::TempDir;

// Expected values computed with Python's hashlib, following the constructions in digest.h.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kBig = "6762f3228bd54972b8e6a94ca2d681197e26c4bb9f4a9b52f86ee390cf58375a";

// 200001 bytes that are not a multiple of any read size.
std::string BigContent() {
  std::string s(200001, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7) & 255);
  return s;
}

TEST(Digest, DataListAndMapConstructions) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {lib::digest::Sha256Hex(""), kEmpty},
      {lib::digest::Sha256Hex(BigContent()), kBig},
      {DoubleSha256SumSliceStr({}), kEmpty},
      {DoubleSha256SumSliceStr({""}),
       "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      {DoubleSha256SumSliceStr({"a", "b"}),
       "e5a01fee14e0ed5c48714f22180f25ad8365b53f9779f79dc4a3d7e93963f94a"},
      {DoubleSha256SumSlice({"", BigContent()}),
       "d06d67e9a98422775bfab2be76a0ade5b76069f4ad00b6c63af0575fe8f829e1"},
      {DoubleSha256SumMapStr({{"a", "x"}, {"B", "y"}}),
       "1e49bd7d5cd49ce9f08493a3d8ef102046a9007f772e0c4f7206817b55a8bc98"},
      {DoubleSha256SumMapStr({}), kEmpty},
      {DoubleSha256SumMapStr({{"empty", ""}, {"big", BigContent()}, {"a/x", "X"}}),
       "2c90fa5bd449e55eb18a317c6728f41008a52d8e7036759d469195317be91fce"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Digest, FileDigestMatchesSha256sum) {
  TempDir t;
  const std::string p = t.Write("big", BigContent());
  FileDigest d = Sha256SumFile(p);
  ASSERT_TRUE(d.err.ok());
  EXPECT_EQ(d.digest, kBig);
  FILE* f = ::popen(("sha256sum '" + p + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[65] = {};
  ASSERT_EQ(std::fread(buf, 1, 64, f), 64u);
  ::pclose(f);
  EXPECT_EQ(d.digest, std::string(buf));
}

TEST(Digest, FileDigestFailuresGiveEmptyDigestAndError) {
  TempDir t;
  for (const std::string& p : {std::string(), t / "missing"}) {
    FileDigest d = Sha256SumFile(p);
    EXPECT_EQ(d.digest, kEmpty);
    EXPECT_TRUE(d.err.IsNotExist()) << d.err.Text();
  }
  FileDigest d = Sha256SumFile(t.path());  // a directory: open works, read fails
  EXPECT_EQ(d.digest, kEmpty);
  EXPECT_FALSE(d.err.ok());
}

TEST(Digest, FileSliceIgnoringOrFailingOnUnreadableFiles) {
  TempDir t;
  const std::string empty = t.Write("empty");
  const std::string big = t.Write("big", BigContent());
  const std::string missing = t / "missing";

  FileSliceDigest r = DoubleSha256SumFileSlice(true, {missing, empty});
  ASSERT_TRUE(r.err.ok());
  ASSERT_EQ(r.digests.size(), 2u);
  EXPECT_EQ(r.digests[0], kEmpty);
  EXPECT_EQ(r.digests[1], kEmpty);
  EXPECT_EQ(r.digest, DoubleSha256SumSliceStr({"", ""}));

  r = DoubleSha256SumFileSlice(false, {empty, missing, big});
  EXPECT_TRUE(r.err.IsNotExist());
  EXPECT_TRUE(r.digest.empty());
  EXPECT_TRUE(r.digests.empty());

  r = DoubleSha256SumFileSlice(false, {empty, big});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.digests, (std::vector<std::string>{kEmpty, kBig}));
  EXPECT_EQ(r.digest, "d06d67e9a98422775bfab2be76a0ade5b76069f4ad00b6c63af0575fe8f829e1");
  EXPECT_EQ(DoubleSha256SumFileSlice(false, {}).digest, kEmpty);
}

TEST(Digest, FileMapAgreesWithMapStr) {
  TempDir t;
  const std::map<std::string, std::string> contents{
      {"empty", ""}, {"big", BigContent()}, {"a/x", "X"}};
  std::map<std::string, std::string> paths;
  for (const auto& [name, content] : contents) paths[name] = t.Write("files/" + name, content);

  FileMapDigest r = DoubleSha256SumFileMap(false, paths);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.digest, DoubleSha256SumMapStr(contents));
  EXPECT_EQ(r.digest, "2c90fa5bd449e55eb18a317c6728f41008a52d8e7036759d469195317be91fce");
  EXPECT_EQ(r.digests.at("big"), kBig);
  EXPECT_EQ(r.digests.at("empty"), kEmpty);

  paths["zz"] = t / "missing";
  r = DoubleSha256SumFileMap(false, paths);
  EXPECT_TRUE(r.err.IsNotExist());
  EXPECT_TRUE(r.digests.empty());
  r = DoubleSha256SumFileMap(true, paths);
  ASSERT_TRUE(r.err.ok());
  auto with_empty = contents;
  with_empty["zz"] = "";
  EXPECT_EQ(r.digest, DoubleSha256SumMapStr(with_empty));
}

}  // namespace
}  // namespace tolvo::utils
