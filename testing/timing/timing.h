// For tests that bound the time a piece of code takes: the thread's own CPU time (which other
// processes on a loaded machine do not add to), how much slower a sanitizer build runs, by
// which an absolute bound is multiplied, and CpuRounds, which compares the CPU times of a few
// functions in a way a loaded machine leaves as it is. Header-only.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace tolvo::testtiming {

// Measured on the template renderers, whose many small values make the allocator the cost: 25x
// under the thread sanitizer and 12x under the address sanitizer (with the undefined-behaviour
// checks) the CPU time of an optimised build; the factors are a little above that. An absolute
// bound is there to catch a cost that grows with its input, which the optimised build shows; a
// sanitizer build only must not fail it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 30;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 15;
#else
inline constexpr int kSlowdown = 1;
#endif

// The CPU time the calling thread has used.
inline std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// a over b, as a number (b taken as at least a nanosecond).
inline double Ratio(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  return static_cast<double>(a.count()) /
         static_cast<double>(std::max<std::chrono::nanoseconds::rep>(b.count(), 1));
}

// The CPU time this thread spends in each of a few functions, run in interleaved rounds (each
// function once a round, in turn), so that every function meets the machine's load alike. What
// a busy machine takes from a run (a cold cache, a neighbour on the same core) only lengthens
// it and falls on some runs of each function; now and then, on a loaded machine, one run reads
// short. The time that a tenth of a function's runs took less than is what its work costs, left
// as it is by either; the ratio of two such times holds on a loaded machine, where a mean or a
// median does not. With fewer than ten rounds it is the least time. Not thread-safe; it runs
// the functions on the calling thread.
//
//   const CpuRounds cpu(20, {[&] { Parse(small); }, [&] { Parse(large); }});
//   EXPECT_LT(cpu.Ratio(1, 0), 3 * 16.0);  // sixteen times the bytes: linear 16, a square 256
class CpuRounds {
 public:
  CpuRounds(int rounds, const std::vector<std::function<void()>>& fs) : low_(fs.size()) {
    std::vector<std::vector<std::chrono::nanoseconds>> times(fs.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < fs.size(); ++i) {
        const auto start = ThreadCpu();
        fs[i]();
        times[i].push_back(ThreadCpu() - start);
      }
    }
    for (size_t i = 0; i < fs.size(); ++i) {
      if (times[i].empty()) continue;
      const auto tenth = times[i].begin() + static_cast<ptrdiff_t>(times[i].size() / 10);
      std::nth_element(times[i].begin(), tenth, times[i].end());
      low_[i] = *tenth;
    }
  }

  // The time that a tenth of f's runs took less than.
  std::chrono::nanoseconds Low(size_t f) const { return low_[f]; }

  // Low(f) over Low(g).
  double Ratio(size_t f, size_t g) const { return testtiming::Ratio(low_[f], low_[g]); }

 private:
  std::vector<std::chrono::nanoseconds> low_;
};

}  // namespace tolvo::testtiming
