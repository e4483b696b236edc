// Documents that peers and the Kubernetes API send: the store's list replies and object
// records, node status documents (YAML or JSON) and node custom resources.
#include "common/pkg/api/types/v1/tolvonode.h"
#include "common/pkg/communication/status.h"
#include "common/pkg/object-store/objectstore.h"
#include "fuzz/fuzz_input.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.text();
  if (auto list = objectstore::DecodeListObjectsResponse(text)) {
    // What we read, we write and read back the same.
    auto again =
        objectstore::DecodeListObjectsResponse(objectstore::EncodeListObjectsResponse(*list));
    if (!again || *again != *list) __builtin_trap();
  }
  (void)objectstore::DecodeObjectInfo(text);
  if (auto status = communication::ParseNodeStatus(text)) {
    (void)communication::ToYaml(*status);
    (void)communication::ToJson(*status);
  }
  (void)api::v1::ParseTolvoNode(text);
  (void)api::v1::ParseTolvoNodeList(text);
  return 0;
}
