// A whole configuration load from one file: YAML over the built-in defaults, the extension and
// network layers, template expansion of every value, validation, and masking for printing.
#include <fstream>

#include "core/pkg/config/config.h"
#include "fuzz/fuzz_input.h"
#include "lib/yaml/yaml.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir scratch("config");
  const std::string& dir = scratch.Fresh();
  std::ofstream(dir + "/daemon.yaml", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  config::Config c;
  c.SetSearchDir(dir);
  (void)c.LoadConfig(false, true, "daemon", nullptr, {});
  (void)lib::yaml::Emit(config::MaskSecrets(c.AllSettings()));
  return 0;
}
