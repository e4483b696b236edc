// What a load costs against the bytes of the file: long key paths, repeated keys and template
// values that make large texts.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/pkg/config/config.h"
#include "core/pkg/config/test/testing.h"
#include "testing/heap/heap.h"

namespace tolvo::config {
namespace {

using testing::NewConfig;
using testing::TempDir;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 50 maps nested under keys of 1,000 bytes (one blank of indentation a level), then `leaves`
// lines at the bottom: distinct keys, or one key given again and again.
std::string Nested(int leaves, bool repeated) {
  std::string text = "extras:\n", indent = " ";
  for (int i = 0; i < 50; ++i) {
    text += indent + "k" + std::to_string(100 + i) + std::string(996, 'x') + ":\n";
    indent += " ";
  }
  for (int i = 0; i < leaves; ++i) {
    const std::string n = std::to_string(100000 + i);
    if (repeated) {
      text += indent + "leaf: value_" + n + "\n";
    } else if (i % 1000 == 0) {
      text += indent + "leaf_key_" + n + ": '{{ .cluster.network.dnsdomain }}'\n";
    } else {
      text += indent + "leaf_key_" + n + ": value\n";
    }
  }
  return text;
}

struct Cost {
  double seconds = 0;  // the least of the runs
  int64_t heap = 0;    // the most of the runs
  Error err;
};

Cost LoadCost(const std::string& file, int runs) {
  Cost cost;
  cost.seconds = 1e9;
  for (int run = 0; run < runs; ++run) {
    TempDir dir;
    dir.Write("daemon.yaml", file);
    auto c = NewConfig(dir);
    const testheap::Peak peak;
    const double start = ThreadCpuSeconds();
    cost.err = c->LoadConfig(false, false, "daemon", nullptr, {});
    cost.seconds = std::min(cost.seconds, ThreadCpuSeconds() - start);
    cost.heap = std::max(cost.heap, peak.Bytes());
    if (run == 0 && !cost.err) {
      // The values under the long path are all there, a template among them expanded.
      std::string key = "extras";
      for (int i = 0; i < 50; ++i) key += ".k" + std::to_string(100 + i) + std::string(996, 'x');
      EXPECT_EQ(c->GetString(key + ".leaf_key_100000"), "cluster.local");
      EXPECT_EQ(c->GetString(key + ".leaf_key_100001"), "value");
    }
  }
  return cost;
}

// A valid file of 50 maps nested under 1,000-byte keys with 5,000 keys at the bottom (430 KB)
// loads in well under a second and 64 MB of heap: no key path is copied once per leaf. Twice
// and four times the keys cost about twice and four times as much.
TEST(ConfigCost, LongKeyPathsCostInProportionToTheFile) {
  Cost cost[3];
  for (int scale : {1, 2, 4}) {
    const std::string file = Nested(5000 * scale, false);
    const int i = scale == 1 ? 0 : scale == 2 ? 1 : 2;
    cost[i] = LoadCost(file, 3);
    ASSERT_FALSE(cost[i].err) << cost[i].err.Text();
    std::printf("%zu bytes of nested keys: %.0f ms, %lld bytes of heap\n", file.size(),
                cost[i].seconds * 1e3, static_cast<long long>(cost[i].heap));
  }
  EXPECT_LT(cost[0].seconds, 1.0);
  EXPECT_LT(cost[0].heap, 64 << 20);
  EXPECT_LT(cost[1].seconds, cost[0].seconds * 3);
  EXPECT_LT(cost[2].seconds, cost[0].seconds * 6);
  EXPECT_LT(cost[1].heap, cost[0].heap * 3);
  EXPECT_LT(cost[2].heap, cost[0].heap * 6);
}

// A key given 5,000 times under the same long path (a 400 KB file) is one error with its count,
// and 5,000 keys given twice each are listed as far as their paths fit the file's size, the rest
// counted: the load is refused at the cost of the file, at twice the file about twice the cost.
TEST(ConfigCost, RepeatedKeysReportedOncePerKey) {
  Cost cost[2];
  for (int scale : {1, 2}) {
    const std::string file = Nested(5000 * scale, true);
    cost[scale - 1] = LoadCost(file, 3);
    const std::string text = cost[scale - 1].err.Text();
    EXPECT_NE(text.find("yaml: line 53: key \"extras.k100"), std::string::npos);
    EXPECT_TRUE(text.ends_with(".leaf\" is given more than once in its mapping (" +
                               std::to_string(5000 * scale) + " times)"))
        << text.substr(text.size() - std::min<size_t>(text.size(), 200));
    EXPECT_LT(text.size(), 60000u);
    std::printf("%zu bytes repeating one key: %.0f ms, %lld bytes of heap\n", file.size(),
                cost[scale - 1].seconds * 1e3, static_cast<long long>(cost[scale - 1].heap));
  }
  EXPECT_LT(cost[0].seconds, 1.0);
  EXPECT_LT(cost[0].heap, 64 << 20);
  EXPECT_LT(cost[1].seconds, cost[0].seconds * 3);
  EXPECT_LT(cost[1].heap, cost[0].heap * 3);

  // Many keys given twice each.
  std::string file = Nested(0, false);
  const std::string indent(51, ' ');
  for (int i = 0; i < 5000; ++i) {
    const std::string key = indent + "k" + std::to_string(i);
    file += key + ": a\n" + key + ": b\n";
  }
  const Cost many = LoadCost(file, 1);
  const std::string text = many.err.Text();
  EXPECT_LT(text.size(), 3 * file.size());
  EXPECT_LT(many.heap, 64 << 20);
  EXPECT_NE(text.find("more keys are given more than once in their mappings"), std::string::npos)
      << text.substr(text.size() - std::min<size_t>(text.size(), 200));
  std::printf("%zu bytes of 5,000 keys given twice: %zu bytes of error, %lld bytes of heap\n",
              file.size(), text.size(), static_cast<long long>(many.heap));
}

// Repetitions named with their count and lines: in the file's own spelling, with the first
// spelling where it differs in case.
TEST(ConfigCost, RepeatedKeyTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\nb: 2\na: 3\na: 4\n",
       "yaml: line 3: key \"a\" is given more than once in its mapping (3 times)"},
      {"c:\n  X: 1\n  x: 2\n  x: 3\n",
       "yaml: line 3: key \"c.x\" is given more than once in its mapping (first as \"c.X\" on "
       "line 2; 3 times)"},
      {"c: {a: 1, a: 2}\nd: {b: 1, b: 2}\n",
       "[\"yaml: line 1: key \\\"c.a\\\" is given more than once in its mapping\",\"yaml: line "
       "2: key \\\"d.b\\\" is given more than once in its mapping\"]"},
  };
  for (const auto& [file, want] : cases) {
    TempDir dir;
    dir.Write("daemon.yaml", file);
    auto c = NewConfig(dir);
    Error err = c->LoadConfig(false, false, "daemon", nullptr, {});
    EXPECT_EQ(err.Text(), dir.Path("daemon.yaml") + ": " + want) << file;
  }
}

}  // namespace
}  // namespace tolvo::config
