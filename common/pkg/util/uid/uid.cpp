/*
 * Builds random text by drawing one alphabet index per byte from the given source or the
 * process-wide one.
 */
#include "common/pkg/util/uid/uid.h"

#include <cstdio>
#include <cstdlib>

#include "lib/errors/errors.h"

namespace tolvo::util::uid {

std::string RandomString(std::string_view alphabet, size_t length, lib::clock::Rng* rng) {
  // Tested before the alphabet, so length 0 is valid even with an empty one and draws nothing.
  if (length == 0) return {};
  if (alphabet.empty()) {
    const std::string text = Error::WithStack("RandomString: empty alphabet").Verbose();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, hence the flush before it.
    std::_Exit(2);
  }
  lib::clock::Rng& r = rng != nullptr ? *rng : lib::clock::DefaultRng();
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    out[i] = alphabet[static_cast<size_t>(r.Intn(static_cast<int64_t>(alphabet.size())))];
  }
  return out;
}

void SeedProcessRandom() { (void)lib::clock::DefaultRng(); }

}  // namespace tolvo::util::uid
