/*
 * Checks error joining, directory listing and map comparison. The listing cases build a real tree
 * in a temporary directory, because order, links and permissions come from the file system.
 * Expected paths are compared as whole vectors, so both the set of entries and their order count.
 */
#include "common/pkg/util/util.h"
#include "lib/fs/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolvo::util {
namespace {

namespace fs = std::filesystem;

using lib::fs::TempDir;

TEST(AppendErrors, JoinsFlattensAndKeepsSingleErrorIdentity) {
  const Error a = Error::New("a"), b = Error::New("b \"q\""), c = Error::New("c");
  EXPECT_TRUE(AppendErrors({Error(), Error(), Error()}).ok());
  EXPECT_TRUE(AppendErrors(std::vector<Error>{}).ok());
  // With one error left, the result must be that very error, not a list of one or a copy with
  // equal text.
  EXPECT_TRUE(AppendErrors({Error(), a, Error()}).SameAs(a));

  const Error ab = AppendErrors({a, Error(), b});
  ASSERT_TRUE(ab.IsList());
  EXPECT_EQ(ab.Text(), R"(["a","b \"q\""])");

  const Error abc = AppendErrors({ab, c});
  ASSERT_TRUE(abc.IsList());
  ASSERT_EQ(abc.Members().size(), 3u);
  EXPECT_TRUE(abc.Members()[0].SameAs(a));
  EXPECT_TRUE(abc.Members()[2].SameAs(c));
  EXPECT_EQ(abc.Text(), R"(["a","b \"q\"","c"])");

  // Only one level is flattened: members of members are taken as they are, and a wrapped
  // list is not a list.
  const Error wrapped = Error::WrapNoStack(ab, "outer");
  const Error mixed = AppendErrors({wrapped, c});
  ASSERT_EQ(mixed.Members().size(), 2u);
  // The wrapped list counts as one member, so its text, already quoted once, is quoted again: each
  // inner quote gains another level of backslashes.
  EXPECT_EQ(mixed.Text(), R"(["outer: [\"a\",\"b \\\"q\\\"\"]","c"])");
}

TEST(ListDir, PerDirectoryByteOrderDepthFirstLinksNotEntered) {
  TempDir t;
  t.Write("b", "1");
  t.Write("a/x", "2");
  t.Write("a.txt", "3");
  t.Write("a/sub/deep", "4");
  t.Write("A", "5");
  fs::create_directories(fs::path(t.path()) / "empty/inner");
  fs::create_directory_symlink(fs::path(t.path()) / "a", fs::path(t.path()) / "link");
  fs::create_symlink("/nonexistent", fs::path(t.path()) / "dangling");

  auto r = ListDir(t.path());
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // Names are compared within one directory, not as whole paths: "a" sorts before "a.txt",
  // although '/' is above '.' in byte order. "A" comes first as upper case is lower in ASCII, and
  // "empty/inner" adds nothing because only non-directories are listed.
  EXPECT_EQ(r.paths,
            (std::vector<std::string>{"A", "a/sub/deep", "a/x", "a.txt", "b", "dangling", "link"}));

  // The given path itself is resolved through links.
  const std::string via = t.path() + "/link";
  r = ListDir(via);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.paths, (std::vector<std::string>{"sub/deep", "x"}));
}

TEST(ListDir, MissingOrNotADirectoryIsEmptyOtherFailuresReported) {
  TempDir t;
  const std::string file = t.Write("f", "x");
  for (const std::string& p : {t.path() + "/missing", file, file + "/below"}) {
    auto r = ListDir(p);
    EXPECT_TRUE(r.err.ok()) << p << ": " << r.err.Text();
    EXPECT_TRUE(r.paths.empty());
  }
  // Root passes permission checks, so a directory of mode 0 would still open and the case would
  // prove nothing.
  if (::geteuid() != 0) {
    t.Write("d/ok", "x");
    t.Write("d/locked/secret", "x");
    ::chmod((t.path() + "/d/locked").c_str(), 0);
    auto r = ListDir(t.path() + "/d");
    EXPECT_FALSE(r.err.ok());
    EXPECT_TRUE(r.err.IsPermission());
    EXPECT_TRUE(r.paths.empty());
    ::chmod((t.path() + "/d/locked").c_str(), 0755);
  }
}

TEST(MapsEqual, Cases) {
  using M = std::map<std::string, std::string>;
  EXPECT_TRUE(MapsEqual(M{}, M{}));
  EXPECT_TRUE(MapsEqual(M{{"a", "1"}, {"b", ""}}, M{{"b", ""}, {"a", "1"}}));
  EXPECT_FALSE(MapsEqual(M{{"a", "1"}}, M{{"a", "2"}}));
  EXPECT_FALSE(MapsEqual(M{{"a", "1"}}, M{{"a", "1"}, {"b", "1"}}));
  // A key with an empty value differs from a missing key.
  EXPECT_FALSE(MapsEqual(M{}, M{{"a", ""}}));
}

}  // namespace
}  // namespace tolvo::util
