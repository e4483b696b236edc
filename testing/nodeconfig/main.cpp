// tolvo-test-config DIR OUT [--keep KEY]...: reads a node configuration (YAML) on standard
// input and writes it to OUT with every host path inside DIR (see nodeconfig.h). Status 0 when
// written; 2 with the reason on standard error when the configuration names a host path outside
// DIR or cannot be read.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/nodeconfig/nodeconfig.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tolvo-test-config DIR OUT [--keep KEY]... < body.yaml\n";
    return 2;
  }
  std::vector<std::string> keep;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep" && i + 1 < argc) {
      keep.emplace_back(argv[++i]);
    } else {
      std::cerr << "tolvo-test-config: unknown argument " << argv[i] << "\n";
      return 2;
    }
  }
  const std::string body((std::istreambuf_iterator<char>(std::cin)), {});
  auto text = tolvo::nodeconfig::Confine(body, argv[1], keep);
  if (!text) {
    std::cerr << "tolvo-test-config: " << text.error().Text() << "\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::cerr << "tolvo-test-config: cannot write " << argv[2] << "\n";
    return 2;
  }
  return 0;
}
