// Secret archives: the input is one master package as the secret store hands it over (gzip,
// then tar), unpacked into the certificate set and authentication files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/pkg/gencert/secrets_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tolvo::gencert::ExtractMasterSecretsTgzArchive(bytes);
  return 0;
}
