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

void BM_BaselinePosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) SpawnTrue();
}
BENCHMARK(BM_BaselinePosixSpawnTrue)->UseRealTime();

// Each iteration runs `true` through the runner and then a bare spawn of it, so that the
// baseline is measured interleaved with the runner, under the same load; the iteration time is
// the runner's alone.
void BM_RunnerTrue(benchmark::State& state) {
  const tolvo::exe::Context ctx(tolvo::exe::ProcessRunner());
  const Cmd cmd{.Args = {"true"}};
  using Clock = std::chrono::steady_clock;
  Clock::duration runner{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = ctx.Execute(cmd);
    const auto t1 = Clock::now();
    SpawnTrue();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    runner += t1 - t0;
    bare += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["vs_baseline"] =
      bare.count() > 0 ? static_cast<double>(runner.count()) / static_cast<double>(bare.count())
                       : 0;
}
BENCHMARK(BM_RunnerTrue)->UseManualTime();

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
