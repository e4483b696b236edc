// Directory store: listing a store of 1,000 and 10,000 objects with a cold cache (every file
// read and hashed) and a warm one (size and time checked), and put/get of 4 KiB objects.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "common/pkg/object-store/fs_local_store.h"
#include "lib/clock/fake.h"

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
      (void)s.PutObject("data/node/group" + std::to_string(i % 20) + "/object-" + std::to_string(i), content, {});
    }
  }
  ~TempStore() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};

void BM_ListCold(benchmark::State& state) {
  TempStore t(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FileCache cache;  // empty: every object is read and hashed
    FSLocalStore s(t.dir, &cache);
    auto r = s.ListObjects("data/");
    benchmark::DoNotOptimize(r.objects.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListWarm(benchmark::State& state) {
  TempStore t(static_cast<int>(state.range(0)));
  tolvo::lib::clock::FakeClock clock;
  FileCache cache(&clock);
  FSLocalStore s(t.dir, &cache);
  (void)s.ListObjects("data/");
  clock.Advance(std::chrono::seconds(1));  // past the 500 ms window: size and time are checked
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
BENCHMARK(BM_ListWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutGet4K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
