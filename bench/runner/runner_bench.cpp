// Start-to-exit latency of `true` through the command runner, against a bare posix_spawnp +
// waitpid of the same program (the baseline); an agent pass runs some 10-20 commands. Also the
// cost of a dropped DEBUG line, which the runner pays four times per command, and the capture of
// a large output.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"

extern char** environ;

namespace {

using tolvo::exe::Cmd;

void SpawnTrue() {
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  waitpid(pid, &status, 0);
}

// Seconds per bare spawn, measured once.
double BaselineSeconds() {
  static const double seconds = [] {
    constexpr int kRuns = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) SpawnTrue();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
  }();
  return seconds;
}

void BM_BaselinePosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) SpawnTrue();
}
BENCHMARK(BM_BaselinePosixSpawnTrue)->UseRealTime();

void BM_RunnerTrue(benchmark::State& state) {
  const tolvo::exe::Context ctx(tolvo::exe::ProcessRunner());
  const Cmd cmd{.Args = {"true"}};
  const double baseline = BaselineSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = ctx.Execute(cmd);
    benchmark::DoNotOptimize(r);
  }
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  state.counters["vs_baseline"] = per / baseline;
}
BENCHMARK(BM_RunnerTrue)->UseRealTime();

void BM_RunnerBashTrue(benchmark::State& state) {
  const tolvo::exe::Context ctx(tolvo::exe::ProcessRunner());
  const auto cmd = tolvo::exe::NewBash("true");
  for (auto _ : state) {
    auto r = ctx.Execute(cmd);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunnerBashTrue)->UseRealTime();

// Capture of a large output (100 MB of zero bytes).
void BM_RunnerCapture100MB(benchmark::State& state) {
  const tolvo::exe::Context ctx(tolvo::exe::ProcessRunner());
  const Cmd cmd{.Args = {"head", "-c", "100000000", "/dev/zero"}, .NoTrimOut = true};
  for (auto _ : state) {
    auto r = ctx.Execute(cmd);
    if (r.Stdout.size() != 100000000) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100000000);
}
BENCHMARK(BM_RunnerCapture100MB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DroppedDebug(benchmark::State& state) {
  static const tolvo::log::Logger logger = tolvo::log::New("bench");
  tolvo::log::SetLogLevel(tolvo::log::kInfo);
  const std::string big(1 << 20, 'x');
  for (auto _ : state) logger.Debugf("stdout: %q", big);
}
BENCHMARK(BM_DroppedDebug);

}  // namespace

BENCHMARK_MAIN();
