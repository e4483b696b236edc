// For tests that bound the time a piece of code takes: the thread's own CPU time (which other
// processes on a loaded machine do not add to) and how much slower a sanitizer build runs, by
// which an absolute bound is multiplied. Header-only.
#pragma once

#include <time.h>

#include <chrono>

namespace tolvo::testtiming {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// The CPU time the calling thread has used.
inline std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace tolvo::testtiming
