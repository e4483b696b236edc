// The cluster manifest that the seeder reads from the secret store.
#include "common/pkg/communication/manifest.h"
#include "fuzz/fuzz_input.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto m = communication::ParseManifest(in.text());
  if (!m) return 0;
  for (const char* group : {"master", "workers", ""}) {
    for (int64_t ordinal : {-1, 0, 1, 83}) {
      (void)communication::TolvoManifest::FindAgent(m->get(), group, ordinal, "000123");
    }
  }
  return 0;
}
