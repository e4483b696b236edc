// Directory store: listing a store of 1,000 and 10,000 objects with a cold cache (every file
// read and hashed; once with the files in the page cache, once with their pages dropped) and a
// warm one (past the stat interval, directories unchanged), and put/get of 4 KiB objects. Each
// store is built once per run and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/pkg/object-store/fs_local_store.h"
#include "lib/clock/fake.h"
#include "lib/fs/fd.h"

namespace {

using tolvo::objectstore::FileCache;
using tolvo::objectstore::FSLocalStore;

struct TempStore {
  explicit TempStore(int objects) {
    char tmpl[] = "/tmp/store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    FSLocalStore s(dir);
    const std::string content(512, 'x');
    for (int i = 0; i < objects; ++i) {
      const std::string name =
          "data/node/group" + std::to_string(i % 20) + "/object-" + std::to_string(i);
      (void)s.PutObject(name, content, {});
      files.push_back(dir + "/" + name);
    }
    written = std::chrono::system_clock::now();
  }
  ~TempStore() { std::system(("rm -rf '" + dir + "'").c_str()); }

  // Drops the objects' pages from the page cache (the files are clean: every put syncs them).
  void DropPages() const {
    for (const auto& f : files) {
      const tolvo::lib::fs::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);
    }
  }

  std::string dir;
  std::vector<std::string> files;
  std::chrono::system_clock::time_point written;
};

// One store per size for the whole run.
const TempStore& StoreOf(int objects) {
  static std::map<int, std::unique_ptr<TempStore>> stores;
  auto& s = stores[objects];
  if (!s) s = std::make_unique<TempStore>(objects);
  return *s;
}

void BM_ListCold(benchmark::State& state) {
  const TempStore& t = StoreOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FileCache cache;  // empty: every object is read and hashed
    FSLocalStore s(t.dir, &cache);
    auto r = s.ListObjects("data/");
    benchmark::DoNotOptimize(r.objects.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("page cache warm");
}

void BM_ListColdPagesDropped(benchmark::State& state) {
  const TempStore& t = StoreOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    t.DropPages();
    FileCache cache;
    FSLocalStore s(t.dir, &cache);
    state.ResumeTiming();
    auto r = s.ListObjects("data/");
    benchmark::DoNotOptimize(r.objects.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("object pages dropped, directories cached");
}

void BM_ListWarm(benchmark::State& state) {
  const TempStore& t = StoreOf(static_cast<int>(state.range(0)));
  // The clock stands where it would stand a little after the store was written, once its
  // directories are older than the recent-change margin.
  tolvo::lib::clock::FakeClock clock(t.written + FileCache::kRecentChange +
                                     std::chrono::milliseconds(100));
  FileCache cache(&clock);
  FSLocalStore s(t.dir, &cache);
  (void)s.ListObjects("data/");
  clock.Advance(std::chrono::seconds(1));  // past the 500 ms window
  for (auto _ : state) {
    auto r = s.ListObjects("data/");
    benchmark::DoNotOptimize(r.objects.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The baseline: directories changed within the recent-change margin, so every object's size and
// time are checked.
void BM_ListWarmPerFileCheck(benchmark::State& state) {
  const TempStore& t = StoreOf(static_cast<int>(state.range(0)));
  tolvo::lib::clock::FakeClock clock(t.written);
  FileCache cache(&clock);
  FSLocalStore s(t.dir, &cache);
  (void)s.ListObjects("data/");
  clock.Advance(std::chrono::seconds(1));
  for (auto _ : state) {
    auto r = s.ListObjects("data/");
    benchmark::DoNotOptimize(r.objects.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PutGet4K(benchmark::State& state) {
  TempStore t(0);
  FSLocalStore s(t.dir);
  const std::string content(4096, 'y');
  int i = 0;
  for (auto _ : state) {
    const std::string name = "data/master/obj-" + std::to_string(i++ % 100);
    (void)s.PutObject(name, content, {});
    auto g = s.GetObject(name);
    benchmark::DoNotOptimize(g.content.data());
  }
}

BENCHMARK(BM_ListCold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListColdPagesDropped)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWarmPerFileCheck)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutGet4K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
