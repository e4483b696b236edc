// The base64 decoder under every set of options: the first byte picks them, the rest is the
// text. Whatever decodes encodes back to a text that decodes to the same bytes.
#include "fuzz/fuzz_input.h"
#include "lib/base64/base64.h"

using namespace tolvo::lib::base64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t pick = data[0];
  DecodeOptions o;
  o.alphabet = (pick & 1) != 0 ? Alphabet::kURL : Alphabet::kStandard;
  o.padding = static_cast<Padding>((pick >> 1) % 3);
  o.skip = static_cast<Skip>((pick >> 3) % 3);
  o.strict = (pick & 0x20) != 0;
  auto bytes = Decode(text, o);
  if (!bytes) return 0;
  if (bytes->size() > text.size()) __builtin_trap();
  const bool pad = o.padding == Padding::kRequired;
  auto again = Decode(Encode(*bytes, {.alphabet = o.alphabet, .pad = pad}), o);
  if (!again || *again != *bytes) __builtin_trap();
  return 0;
}
