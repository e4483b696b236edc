// A whole configuration load (defaults, file, extension archives, inline extensions,
// expansion, validation) and the hot reads of the agent's passes; beside the in-process load,
// the whole process `tolvo validate --config` of the same file (start-up included), run from the
// executable built next to this one. Goal of both: under 20 ms.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/pkg/config/config.h"
#include "lib/lazylib/archive.h"

extern char** environ;

namespace {

using tolvo::config::Config;

std::string MakeTgz(const std::vector<std::pair<std::string, std::string>>& files) {
  tolvo::lib::lazylib::ArchiveWriterPtr a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  size_t cap = 1 << 20;
  for (const auto& f : files) cap += f.second.size() + 4096;
  std::vector<char> buf(cap);
  size_t used = 0;
  archive_write_open_memory(a.get(), buf.data(), buf.size(), &used);
  for (const auto& [name, content] : files) {
    tolvo::lib::lazylib::ArchiveEntryPtr e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), content.data(), content.size());
  }
  archive_write_close(a.get());
  return std::string(buf.data(), used);
}

struct Fixture {
  std::string dir;
  explicit Fixture(size_t big_bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/extensions");
    std::ofstream(dir + "/daemon.yaml")
        << "cluster:\n  name: bench\nnode_group: workers\n"
           "tolvo:\n  docker_registry:\n    override:\n      default: reg.example\n"
           "extensions:\n  x:\n    path: templates/inline.yaml\n    content: 'a: {{ .b }}'\n";
    std::vector<std::pair<std::string, std::string>> files = {
        {"templates/default.yaml", "tolvo:\n  version:\n    k8s: '1.18.3'\n"},
        {"templates/manifests/extra.manifest", std::string(4096, 'm')},
        {"templates/addons/extra.yaml", std::string(8192, 'a')}};
    if (big_bytes > 0) {
      std::string big;
      big.reserve(big_bytes);
      for (size_t i = 0; big.size() < big_bytes; ++i) big += std::to_string(i * 2654435761u) + "\n";
      files.push_back({"templates/big.bin", big});
    }
    std::ofstream(dir + "/extensions/a.tgz", std::ios::binary) << MakeTgz(files);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_FullLoadWithExtensions(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Config c;
    c.SetSearchDir(f.dir);
    tolvo::Error err = c.LoadConfig(false, true, "daemon", nullptr, {});
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(c.GetString("tolvo.docker_image.kube_proxy"));
  }
}
BENCHMARK(BM_FullLoadWithExtensions)->Arg(0)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

// The `tolvo` executable of this build (bench/../tolvo).
std::string TolvoExecutable() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path().parent_path() / "tolvo").string();
}

void BM_WholeProcessValidate(benchmark::State& state) {
  Fixture f(0);
  const std::string bin = TolvoExecutable();
  if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) {
    state.SkipWithError("tolvo not built");
    return;
  }
  const std::string config = f.dir + "/daemon.yaml";
  std::vector<std::string> args = {bin, "validate", "--config", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tolvo validate failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_WholeProcessValidate)->UseRealTime()->Unit(benchmark::kMillisecond);

// A configuration file whose map "big" has n keys (or whose list "big" has n items): the cost
// per key of building the map must stay flat from a thousand keys to a million (within 2x).
std::string ManyKeys(size_t n, bool list) {
  std::string text = "cluster:\n  name: bench\nnode_group: workers\nbig:\n";
  char line[64];
  for (size_t i = 0; i < n; ++i) {
    // Keys in no sorted order, as a generated file may hold them.
    const size_t k = (i * 2654435761u) % 4294967291u;
    std::snprintf(line, sizeof line, list ? "- v%zu\n" : "  key_%zu: v%zu\n", k, i);
    text += line;
  }
  return text;
}

void KeysCounters(benchmark::State& state) {
  state.counters["per_key"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Parsing, lower-casing and merging one document (the part of a load that grows with the file):
// a map of n keys (second argument 0), beside a list of n items (1) as the baseline.
void BM_MergeManyKeys(benchmark::State& state) {
  const std::string text = ManyKeys(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    Config c;
    tolvo::Error err = c.MergeYaml(text);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  KeysCounters(state);
}
BENCHMARK(BM_MergeManyKeys)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"n", "list"})
    ->Unit(benchmark::kMillisecond);

// The whole load of such a file: defaults, the file merged four times, expansion (which visits
// every key), validation.
void BM_FullLoadMapOfKeys(benchmark::State& state) {
  Fixture f(0);
  std::ofstream(f.dir + "/daemon.yaml") << ManyKeys(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) {
    Config c;
    c.SetSearchDir(f.dir);
    tolvo::Error err = c.LoadConfig(true, false, "daemon", nullptr, {});
    if (err) state.SkipWithError(err.Text().c_str());
  }
  KeysCounters(state);
}
BENCHMARK(BM_FullLoadMapOfKeys)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);

void BM_GetStringDottedKey(benchmark::State& state) {
  Fixture f(0);
  Config c;
  c.SetSearchDir(f.dir);
  (void)c.LoadConfig(false, false, "daemon", nullptr, {});
  for (auto _ : state) benchmark::DoNotOptimize(c.GetString("tolvo.fixed.var_lib_dir"));
}
BENCHMARK(BM_GetStringDottedKey);

void BM_AllSettings(benchmark::State& state) {
  Fixture f(0);
  Config c;
  c.SetSearchDir(f.dir);
  (void)c.LoadConfig(false, false, "daemon", nullptr, {});
  for (auto _ : state) benchmark::DoNotOptimize(c.AllSettings());
}
BENCHMARK(BM_AllSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
