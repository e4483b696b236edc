/*
 * Checks the quoting of shell arguments from two sides. A table pins the exact text for chosen
 * inputs, and a round trip feeds quoted words to real shells and compares what comes back byte for
 * byte. The round trip needs sh and bash on the host, since a command that fails to run fails the
 * test.
 */
#include "core/pkg/utils/shell.h"

#include <gtest/gtest.h>

#include <random>

#include "core/pkg/exe/exe.h"

namespace tolvo::utils {
namespace {

// A single quote cannot stand inside single quotes, so the quoting closes, adds the quote in
// double quotes and reopens. A run shares one double-quoted piece, and a quote at the end leaves
// an empty '' behind it.
TEST(QuoteArgumentForShell, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"a''b'", "'a'\"''\"'b'\"'\"''"},
      {"'", "''\"'\"''"},
      {"$(touch x) `y` \"z\" \\ * ~ ; &", "'$(touch x) `y` \"z\" \\ * ~ ; &'"},
      {"line\nbreak\ttab", "'line\nbreak\ttab'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgumentForShell(c.in), c.out) << c.in;
}

// Random byte strings (every byte but NUL) come back unchanged through dash and bash.
TEST(QuoteArgumentForShell, RoundTripsThroughPosixShells) {
  // The fixed seed repeats the same words on each run, so a reported index can be looked up again.
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> len(0, 40), byte(1, 255), pick(0, 9);
  std::vector<std::string> words;
  const std::string specials = "'''\"\\$`!*?[]{}()<>|&;~# \t\n";
  for (int i = 0; i < 3000; ++i) {
    std::string w(static_cast<size_t>(len(gen)), 'x');
    for (auto& ch : w) {
      // Bias toward the bytes that matter to a shell.
      ch = pick(gen) < 4 ? specials[static_cast<size_t>(byte(gen)) % specials.size()]
                         : static_cast<char>(byte(gen));
    }
    words.push_back(std::move(w));
  }
  words.push_back("it's");
  words.push_back("x''y'");
  words.push_back("");
  for (const std::string shell : {"sh", "bash"}) {
    // A few batches keep each script well below the kernel's limit for one argument.
    for (size_t from = 0; from < words.size(); from += 500) {
      const size_t to = std::min(words.size(), from + 500);
      // The shell's printf reuses its format for each argument, so every word ends in NUL, the one
      // byte the words cannot contain.
      std::string script = "printf '%s\\0'";
      for (size_t i = from; i < to; ++i) script += " " + QuoteArgumentForShell(words[i]);
      exe::Cmd cmd{.Args = {shell, "-c", script}, .NoTrimOut = true};
      exe::Output out = exe::NewContext().Execute(cmd);
      ASSERT_TRUE(out.Err.ok()) << shell << ": " << out.Err.Text() << " " << out.Stderr;
      std::vector<std::string> back;
      size_t start = 0;
      for (size_t j = 0; j < out.Stdout.size(); ++j) {
        if (out.Stdout[j] == '\0') {
          back.push_back(out.Stdout.substr(start, j - start));
          start = j + 1;
        }
      }
      // Must hold before the loop below, which indexes back by position.
      ASSERT_EQ(back.size(), to - from) << shell;
      for (size_t i = from; i < to; ++i)
        ASSERT_EQ(back[i - from], words[i]) << shell << " word " << i;
    }
  }
}

}  // namespace
}  // namespace tolvo::utils
