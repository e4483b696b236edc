// Random strings from the process-wide pseudo-random source (lib::clock::DefaultRng, seeded
// with the current time in nanoseconds since 1970 when first used). Not suitable for secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"

namespace tolvo::util::uid {

// The lower-case letters a to z.
inline constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";

// A text of `length` bytes, each drawn independently and uniformly from the bytes of the
// alphabet, with the given source (the process-wide one when none is given). A length of 0
// gives the empty text; an empty alphabet with a length above 0 is a programming error and
// ends the process with a stack trace (status 2).
std::string RandomString(std::string_view alphabet, size_t length, lib::clock::Rng* rng = nullptr);

// Seeds the process-wide source now (start-up calls this once, before any command runs, so
// the first draw does not decide the seed).
void SeedProcessRandom();

}  // namespace tolvo::util::uid
