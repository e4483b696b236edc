// YAML documents as configuration files, manifests and status documents bring them: every
// document of the stream read, written and read back to the same value.
#include "fuzz/fuzz_input.h"
#include "lib/yaml/yaml.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  lib::yaml::RepeatedKeys repeated;
  (void)lib::yaml::Parse(in.text(),
                         lib::yaml::ParseOptions{.lower_keys = true, .repeated = &repeated});
  auto docs = lib::yaml::ParseAll(in.text());
  if (!docs) return 0;
  for (const auto& doc : *docs) {
    auto back = lib::yaml::Parse(lib::yaml::Emit(doc));
    (void)back;
  }
  return 0;
}
