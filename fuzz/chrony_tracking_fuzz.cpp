// The output of "chronyc -n tracking" as a lone master reads it to learn whether its clock can be
// trusted: whatever the text, the parse ends, says what it read, and reports an offset only for
// a synchronised service, within the range of a clock.
#include <chrono>
#include <string_view>

#include "core/pkg/node/secrets/clocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ts = tolvo::secrets::ParseChronyTracking(text);
  using State = tolvo::secrets::TimeService::State;
  if (ts.detail.empty()) __builtin_trap();
  if (ts.state != State::kSynchronised && ts.offset.count() != 0) __builtin_trap();
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(9'000'000'000LL));
  if (ts.offset > limit || ts.offset < -limit) __builtin_trap();
  return 0;
}
