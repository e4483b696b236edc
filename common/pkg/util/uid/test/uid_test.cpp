/*
 * Checks the length, alphabet and random source of RandomString. Fake sources give fixed indexes
 * where the exact text matters; the real source is used for coverage of the alphabet and for
 * comparing two processes. That comparison runs this same test binary again, with an environment
 * variable that switches on the printing case.
 */
#include "common/pkg/util/uid/uid.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "lib/clock/fake.h"

namespace tolvo::util::uid {
namespace {

TEST(RandomString, LengthAndAlphabet) {
  EXPECT_EQ(RandomString(kLowerLetters, 0), "");
  EXPECT_EQ(RandomString("", 0), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string s = RandomString(kLowerLetters, 7);
    ASSERT_EQ(s.size(), 7u);
    for (char ch : s) {
      ASSERT_TRUE(ch >= 'a' && ch <= 'z') << s;
      seen.insert(ch);
    }
  }
  // 1400 letters were drawn by now, so missing one of the 26 by chance is practically impossible.
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_EQ(RandomString("x", 5), "xxxxx");
}

TEST(RandomString, DrawsFromGivenOrInstalledSource) {
  lib::clock::FakeRng rng({0, 1, 2, 25});
  EXPECT_EQ(RandomString(kLowerLetters, 4, &rng), "abcz");
  lib::clock::FakeRng installed({3, 4});
  lib::clock::ScopedRng guard(&installed);
  EXPECT_EQ(RandomString("abcdef", 2), "de");
  // Each byte asks the source once, with the alphabet's size, 6, as the bound.
  EXPECT_EQ(installed.Asked(), (std::vector<int64_t>{6, 6}));
}

// Helper run in a fresh process by the test below: prints one random string.
TEST(RandomStringChild, Print) {
  if (std::getenv("TOLVO_UID_TEST_CHILD") == nullptr) GTEST_SKIP() << "only run as a child";
  std::printf("RS=%s\n", RandomString(kLowerLetters, 32).c_str());
}

// Two processes started at different times draw different sequences.
TEST(RandomString, DifferentProcessesDifferentSequences) {
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string command =
      std::string("TOLVO_UID_TEST_CHILD=1 '") + self + "' --gtest_filter=RandomStringChild.Print";
  auto child = [&] {
    FILE* f = ::popen(command.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::string out;
    char buf[256];
    while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    if (f != nullptr) ::pclose(f);
    const auto at = out.find("RS=");
    // Without the marker the result is empty, which fails the size checks below instead of
    // comparing two useless texts.
    return at == std::string::npos ? std::string() : out.substr(at + 3, 32);
  };
  const std::string a = child();
  const std::string b = child();
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(RandomStringDeathTest, EmptyAlphabetIsFatal) {
  EXPECT_EXIT(RandomString("", 3), ::testing::ExitedWithCode(2), "empty alphabet");
}

}  // namespace
}  // namespace tolvo::util::uid
