// The output of "chronyc -n tracking" as a lone master reads it to learn whether its clock can be
// trusted: whatever the text, the parse ends, says what it read, and reports an offset only for
// a synchronised service, within the range of a clock. It is read at two clocks, near the
// reference times of the seeds, so that both a fresh and a stale last measurement are reached.
#include <chrono>
#include <ctime>
#include <string_view>

#include "core/pkg/node/secrets/clocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using State = tolvo::secrets::TimeService::State;
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(9'000'000'000LL));
  const auto bound = std::chrono::duration_cast<tolvo::lib::clock::Duration>(std::chrono::minutes(5));
  for (const std::time_t at : {std::time_t{1485510600}, std::time_t{1797505760}}) {
    const auto ts =
        tolvo::secrets::ParseChronyTracking(text, std::chrono::system_clock::from_time_t(at), bound);
    if (ts.detail.empty()) __builtin_trap();
    if (ts.state != State::kSynchronised && ts.offset.count() != 0) __builtin_trap();
    if (ts.offset > limit || ts.offset < -limit) __builtin_trap();
  }
  return 0;
}
