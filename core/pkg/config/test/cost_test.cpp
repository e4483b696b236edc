// What a load costs against the bytes of the file: long key paths, repeated keys and template
// values that make large texts.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/config/test/testing.h"
#include "testing/heap/heap.h"
#include "testing/timing/timing.h"

namespace tolvo::config {
namespace {

using testing::NewConfig;
using testing::TempDir;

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

// What loading a file costs.
struct Cost {
  std::chrono::nanoseconds cpu{};  // the CPU time a tenth of the loads took less than
  int64_t heap = 0;                // the most held at once
  int64_t allocated = 0;           // all the bytes allocated, freed or not: what copying costs
  Error err;
};

// The costs of loading each of `files` as the daemon's file: the heap of its first load (which
// `check` then looks at), and the CPU time of `rounds` further loads of each, the files taking
// turns (CpuRounds: a loaded machine leaves the ratio of two such times as it is).
std::vector<Cost> LoadCosts(const std::vector<std::string>& files, int rounds,
                            const std::function<void(Config&)>& check = nullptr) {
  std::vector<Cost> costs(files.size());
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::function<void()>> loads;
  for (size_t i = 0; i < files.size(); ++i) {
    const TempDir& dir = *dirs.emplace_back(std::make_unique<TempDir>());
    dir.Write("daemon.yaml", files[i]);
    auto c = NewConfig(dir);
    const testheap::Peak peak;
    costs[i].err = c->LoadConfig(false, false, "daemon", nullptr, {});
    costs[i].heap = peak.Bytes();
    costs[i].allocated = peak.Allocated();
    if (check && !costs[i].err) check(*c);
    loads.emplace_back([&dir] {
      const Error err = NewConfig(dir)->LoadConfig(false, false, "daemon", nullptr, {});
      (void)err;
    });
  }
  const testtiming::CpuRounds cpu(rounds, loads);
  for (size_t i = 0; i < files.size(); ++i) costs[i].cpu = cpu.Low(i);
  return costs;
}

// The bytes of b over those of a.
double BytesRatio(const std::string& b, const std::string& a) {
  return static_cast<double>(b.size()) / static_cast<double>(a.size());
}

// What a load of sixteen times the keys may cost: at most four times the bytes' ratio in CPU
// time, heap and bytes allocated. A linear load shows about the bytes' ratio (11 here, and up to
// twice that as the larger file outgrows the caches beside other work); a cost that grows with
// the square of the keys shows some 200. The bytes allocated and held are counted, not timed,
// and hold on any machine.
constexpr double kTimesTheBytes = 4;
constexpr int kRounds = 10;

void ExpectInProportion(const Cost& small, const Cost& large, double bytes) {
  EXPECT_LT(testtiming::Ratio(large.cpu, small.cpu), kTimesTheBytes * bytes)
      << small.cpu.count() / 1000 << " us, then " << large.cpu.count() / 1000 << " us";
  EXPECT_LT(large.heap, kTimesTheBytes * bytes * small.heap);
  EXPECT_LT(large.allocated, kTimesTheBytes * bytes * small.allocated);
}

void Print(const char* what, const std::string& file, const Cost& cost) {
  std::printf("%zu bytes %s: %.1f ms, %lld bytes of heap, %lld allocated\n", file.size(), what,
              static_cast<double>(cost.cpu.count()) * 1e-6, static_cast<long long>(cost.heap),
              static_cast<long long>(cost.allocated));
}

// A valid file of 50 maps nested under 1,000-byte keys with 20,000 keys at the bottom (1.5 MB)
// loads in well under a second and 64 MB of heap, allocating a few times its bytes: no key path
// is copied once per leaf (50 KB a leaf, 1 GB in all). A sixteenth of the keys (140 KB) costs
// about a tenth as much.
TEST(ConfigCost, LongKeyPathsCostInProportionToTheFile) {
  const std::vector<std::string> files = {Nested(1250, false), Nested(20000, false)};
  const auto costs = LoadCosts(files, kRounds, [](Config& c) {
    // The values under the long path are all there, a template among them expanded.
    std::string key = "extras";
    for (int i = 0; i < 50; ++i) key += ".k" + std::to_string(100 + i) + std::string(996, 'x');
    EXPECT_EQ(c.GetString(key + ".leaf_key_100000"), "cluster.local");
    EXPECT_EQ(c.GetString(key + ".leaf_key_100001"), "value");
  });
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_FALSE(costs[i].err) << costs[i].err.Text();
    Print("of nested keys", files[i], costs[i]);
  }
  EXPECT_LT(costs[1].cpu, testtiming::kSlowdown * std::chrono::seconds(2));
  EXPECT_LT(costs[1].heap, 64 << 20);
  EXPECT_LT(costs[1].allocated, 64 * static_cast<int64_t>(files[1].size()));
  ExpectInProportion(costs[0], costs[1], BytesRatio(files[1], files[0]));
}

// A key given 20,000 times under the same long path (a 1.5 MB file) is one error with its
// count, and 5,000 keys given twice each are listed as far as their paths fit the file's size,
// the rest counted: the load is refused at the cost of the file, at a sixteenth of the
// repetitions about a tenth of the cost.
TEST(ConfigCost, RepeatedKeysReportedOncePerKey) {
  const int times[] = {1250, 20000};
  const std::vector<std::string> files = {Nested(times[0], true), Nested(times[1], true)};
  const auto costs = LoadCosts(files, kRounds);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string text = costs[i].err.Text();
    EXPECT_NE(text.find("yaml: line 53: key \"extras.k100"), std::string::npos);
    EXPECT_TRUE(text.ends_with(".leaf\" is given more than once in its mapping (" +
                               std::to_string(times[i]) + " times)"))
        << text.substr(text.size() - std::min<size_t>(text.size(), 200));
    EXPECT_LT(text.size(), 60000u);
    Print("repeating one key", files[i], costs[i]);
  }
  EXPECT_LT(costs[1].cpu, testtiming::kSlowdown * std::chrono::seconds(2));
  EXPECT_LT(costs[1].heap, 64 << 20);
  EXPECT_LT(costs[1].allocated, 64 * static_cast<int64_t>(files[1].size()));
  ExpectInProportion(costs[0], costs[1], BytesRatio(files[1], files[0]));

  // Many keys given twice each.
  std::string file = Nested(0, false);
  const std::string indent(51, ' ');
  for (int i = 0; i < 5000; ++i) {
    const std::string key = indent + "k" + std::to_string(i);
    file += key + ": a\n" + key + ": b\n";
  }
  const Cost many = LoadCosts({file}, 0)[0];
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
