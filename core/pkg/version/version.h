// The build identification record: values fixed when the executable is built.
#pragma once

#include <string>

namespace tolvo::version {

struct Info {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitTreeState;
  std::string GoVersion;  // the toolchain that built the executable, e.g. "g++ 12.2.0"
  std::string Compiler;   // its short name, e.g. "gcc"
  std::string Platform;   // operating system and architecture, e.g. "linux/amd64"

  // Nine "key: value" lines in field order, without a final newline.
  std::string String() const;
};

// The record of this build; empty build values give their defaults ("0.0.0", "manual",
// "1970-01-01T00:00:00Z", empty git fields).
Info Get();
// Get().String().
std::string String();

}  // namespace tolvo::version
