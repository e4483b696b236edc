// Extension archives: the input is one archive in the extension directory of a configuration
// load (gzip, then tar, an optional default layer merged into the configuration).
#include <filesystem>
#include <fstream>

#include "core/pkg/config/config.h"
#include "fuzz/fuzz_input.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir scratch("extension");
  const std::string& dir = scratch.Fresh();
  std::filesystem::create_directories(dir + "/extensions");
  std::ofstream(dir + "/daemon.yaml") << "cluster: {name: fuzz}\n";
  std::ofstream(dir + "/extensions/x.tgz", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  config::Config c;
  c.SetSearchDir(dir);
  c.SetExtensionSizeLimit(size_t{16} << 20);
  (void)c.LoadConfig(false, false, "daemon", nullptr, {});
  (void)c.AssetNames();
  return 0;
}
