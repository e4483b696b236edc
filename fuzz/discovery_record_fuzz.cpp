// A masters' discovery record as a node reads it from the store: parsed, then its addresses
// taken. Whatever is taken is one address each (an IP literal or a DNS name), holds nothing that
// could end a line or an entry of a rendered list, and never reads both as a name and as an IP
// literal.
#include <string_view>

#include "core/pkg/node/secrets/fileset.h"
#include "core/pkg/utils/values.h"
#include "fuzz/fuzz_input.h"

namespace {

void CheckOne(const std::string& address) {
  using namespace tolvo::utils;
  if (!IsAddress(address)) __builtin_trap();
  if (IsDNSName(address) && IsIPLiteral(address)) __builtin_trap();
  if (address.find_first_of(std::string_view(" \t\r\n,=/[]\"'\0", 12)) != std::string::npos)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = tolvo::secrets::ParseMasterAutodiscoveryFile(text);
  if (!record) return 0;
  auto given = tolvo::secrets::ReadRecordAddresses(*record);
  if (!given) return 0;
  if (!given->address.empty()) CheckOne(given->address);
  for (const auto& [group, list] : given->groups) {
    for (const auto& a : list) CheckOne(a);
  }
  // The checks alone, on the whole input as one value.
  (void)tolvo::utils::ExecStringFault(text);
  const std::string whole(text);
  if (tolvo::utils::IsAddress(whole)) CheckOne(whole);
  return 0;
}
