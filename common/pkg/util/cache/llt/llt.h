// A cache whose entries expire a fixed time after they were put.
//
// Expiry is measured on the steady clock of the given lib::clock::Clock (the process-wide one
// when none is given), so changes of the wall clock never expire or revive entries. An entry is
// expired once the clock is past the moment of its Put plus the lifetime. Expired entries stay
// until a Get finds them (and removes them) or Clear; nothing expires in the background.
// Safe for any number of threads.
#pragma once

#include <chrono>
#include <memory>

#include "common/pkg/util/cache/cache.h"
#include "lib/clock/clock.h"

namespace tolvo::util::cache::llt {

// A new, empty cache. A negative lifetime is a programming error: it ends the process with
// "duration cannot be negative" and a stack trace on standard error (status 2).
std::unique_ptr<Cache> NewLLTCacheWithDuration(std::chrono::nanoseconds lifetime,
                                               const lib::clock::Clock* clock = nullptr);

}  // namespace tolvo::util::cache::llt
