// For tests: waiting for a condition, never for a time.
//
// A test that needs something to have happened (a server bound, a loop pass finished, a child
// written its file) polls for it with WaitUntil. The limit is not part of what is tested: it
// only turns a broken test into a failure instead of a hang, so it is far beyond what the wait
// takes on a loaded two-core machine under a sanitizer (kPatience). Where a time bound is what a
// test checks ("the call ends soon after its limit"), it compares with a margin of the same
// spirit: well below the alternative it rules out, never close to the expected figure.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvo::testwait {

inline constexpr std::chrono::seconds kPatience{60};

// Polls cond every few milliseconds until it holds (true) or `limit` has passed (false; cond
// is asked once more at the end).
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::steady_clock::duration limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvo::testwait
