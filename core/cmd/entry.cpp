#include <iostream>
#include <string>
#include <vector>

#include "core/cmd/cmd.h"
#include "core/cmd/module.h"

namespace tolvo::cmd {

int Main(int argc, char** argv) {
  InstallSignalTrap();
  StartUp();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k] != nullptr ? argv[k] : "");
  return Execute(args, DefaultActions(), std::cout, std::cerr);
}

}  // namespace tolvo::cmd
