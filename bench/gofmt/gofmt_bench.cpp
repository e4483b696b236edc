// Cost of a typical log line through gofmt::Sprintf, against std::snprintf of the same line
// (the baseline; it cannot quote, so it is given the quoted text ready-made). Also %v of a small
// configuration map and of floats, which status texts print.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/gofmt/gofmt.h"

namespace {

namespace gofmt = tolvo::lib::gofmt;

const std::string kScript = "systemctl is-active 'kubelet.service'";
const std::string kQuoted = "\"systemctl is-active 'kubelet.service'\"";
const tolvo::Error kErr = tolvo::Error::New("exit status 3");

std::string SnprintfLine(int attempt) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, "Running: %s took %.3fs, attempt %d of %d: %s (%s)",
                              kQuoted.c_str(), 1.25, attempt, 5, kErr.Text().c_str(), "kubelet");
  return std::string(buf, static_cast<size_t>(n));
}

std::string GofmtLine(int attempt) {
  return gofmt::Sprintf("Running: %q took %v, attempt %d of %d: %v (%s)", kScript,
                        std::chrono::milliseconds(1250), attempt, 5, kErr, "kubelet");
}

double Measure(std::string (*f)(int)) {
  constexpr int kRuns = 200000;
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) sink += f(i).size();
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
}

double BaselineSeconds() {
  static const double seconds = Measure(SnprintfLine);
  return seconds;
}

void BM_BaselineSnprintfLogLine(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SnprintfLine(++i));
}
BENCHMARK(BM_BaselineSnprintfLogLine);

void BM_SprintfLogLine(benchmark::State& state) {
  const double baseline = BaselineSeconds();
  int i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(GofmtLine(++i));
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["vs_baseline"] = per / baseline;
}
BENCHMARK(BM_SprintfLogLine);

void BM_SprintfPlainString(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(gofmt::Sprintf("Node %s is %s", "worker-1", "ready"));
}
BENCHMARK(BM_SprintfPlainString);

void BM_SprintfValueMap(benchmark::State& state) {
  tolvo::lib::value::Map m;
  m.emplace("name", "worker-1");
  m.emplace("port", 10250);
  m.emplace("ratio", 0.75);
  m.emplace("labels", tolvo::lib::value::List{"a", "b"});
  const tolvo::lib::value::Value v(std::move(m));
  for (auto _ : state) benchmark::DoNotOptimize(gofmt::Sprintf("config: %v", v));
}
BENCHMARK(BM_SprintfValueMap);

void BM_SprintfFloats(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    x += 1.0 / 3.0;
    benchmark::DoNotOptimize(gofmt::Sprintf("%v %g %.2f %e", x, x * 1e7, x, x));
  }
}
BENCHMARK(BM_SprintfFloats);

}  // namespace

BENCHMARK_MAIN();
