// The decoders of Azure replies: instance metadata records, Active Directory token replies,
// Resource Manager records and errors, and blob listings. The first byte picks the decoder, the
// rest is the reply.
#include "core/pkg/utils/azure/azureutil.h"
#include "fuzz/fuzz_input.h"
#include "lib/azure/api.h"
#include "lib/azure/arm.h"
#include "lib/azure/blob.h"
#include "lib/azure/metadata.h"
#include "lib/azure/token.h"

using namespace tolvo;
using namespace tolvo::lib::azure;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: (void)ParseComputeMetadata(text); break;
    case 1: (void)ParseIPAddress(text); break;
    case 2: (void)ParseTokenReply(text); break;
    case 3:
      (void)ProvisioningState(text);
      (void)OperationStatus(text);
      break;
    case 4: (void)azureutil::ParseVirtualMachine(text); break;
    case 5: {
      // An appended disk is always in the record that comes back.
      if (auto body =
              azureutil::AppendDataDisk(text, {1, "etcd", "ReadWrite", "Attach", "/d/etcd", ""})) {
        auto vm = azureutil::ParseVirtualMachine(*body);
        if (!vm || vm->data_disks.empty() || vm->data_disks.back().name != "etcd") __builtin_trap();
      }
      break;
    }
    case 6: (void)azureutil::ParseDisk(text); break;
    case 7: (void)ParseListBlobs(text); break;
    default: {
      const ApiError e = DecodeJsonError("call", 400, "Bad Request", text);
      if (e.err.Text().rfind("call: status 400", 0) != 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
