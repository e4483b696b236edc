// OVF environment documents of the VMware guest channel: nothing may crash, leak or run away,
// and a document that parses gives the same result when parsed again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pkg/utils/vmware/vmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto env = tolvo::vmware::ParseOvfEnv(doc);
  if (!env) return 0;
  auto again = tolvo::vmware::ParseOvfEnv(doc);
  if (!again || again->Properties != env->Properties || again->Platform.Kind != env->Platform.Kind)
    std::abort();
  return 0;
}
