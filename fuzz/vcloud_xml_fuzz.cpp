// vCloud Director XML replies: the input is decoded as each of the records a reply may hold.
// What decodes must encode and decode again to the same text (the encoder's escaping and the
// decoder's rules agree), and nothing may crash, leak or run away on hostile documents.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/pkg/vcloud/types/v56/types.h"

using namespace tolvo::vcloud::types;

namespace {

template <class R>
void RoundTrip(std::string_view body) {
  R rec;
  if (FromXml(body, rec)) return;
  const std::string once = ToXml(rec);
  R again;
  if (FromXml(once, again)) std::abort();
  if (ToXml(again) != once) std::abort();
  (void)ToXml(rec, {"  ", "    ", true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<Error>(body);
  RoundTrip<Task>(body);
  RoundTrip<SupportedVersions>(body);
  RoundTrip<Session>(body);
  RoundTrip<Org>(body);
  RoundTrip<AdminOrg>(body);
  RoundTrip<Catalog>(body);
  RoundTrip<CatalogItem>(body);
  RoundTrip<Media>(body);
  RoundTrip<AdminCatalog>(body);
  RoundTrip<QueryResultRecordsType>(body);
  RoundTrip<VirtualHardwareSection>(body);
  RoundTrip<Vdc>(body);
  RoundTrip<Disk>(body);
  RoundTrip<DiskCreateParams>(body);
  RoundTrip<DiskAttachOrDetachParams>(body);
  RoundTrip<Vms>(body);
  RoundTrip<VM>(body);
  RoundTrip<VApp>(body);
  RoundTrip<VAppTemplate>(body);
  RoundTrip<EdgeGateway>(body);
  RoundTrip<GatewayFeatures>(body);
  RoundTrip<EdgeGatewayServiceConfiguration>(body);
  RoundTrip<OrgVDCNetwork>(body);
  RoundTrip<QueryResultEdgeGatewayRecordsType>(body);
  return 0;
}
