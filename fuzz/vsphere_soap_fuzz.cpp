// vSphere SOAP replies: the input is parsed as a reply envelope within tight limits. Nothing
// may crash, leak or run away; a fault always names a type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/vsphere/soap.h"

using namespace tolvo::lib::vsphere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = ParseEnvelope(body, Limits{1 << 20, 64, 100'000});
  if (got) {
    (void)got->Child("returnval");
    (void)got->Children("objects");
  } else if (body.find("Fault") == std::string_view::npos && !FaultType(got.error()).empty()) {
    std::abort();  // a fault type only ever comes from a Fault element
  }
  return 0;
}
