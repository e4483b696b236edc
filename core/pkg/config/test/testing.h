// Shared helpers of the configuration tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/pkg/config/config.h"
#include "lib/fs/tempdir.h"
#include "lib/yaml/yaml.h"

namespace tolvo::lib::value {
// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << yaml::Emit(v); }
}  // namespace tolvo::lib::value

namespace tolvo::config::testing {

// A loaded configuration and the error of its load.
struct Loaded {
  std::unique_ptr<Config> config;
  Error err;
};

// A temporary directory removed at the end of the test.
using lib::fs::TempDir;

// Flags built by hand.
class FakeFlags : public FlagSource {
 public:
  struct F {
    Value value;
    Value def;
    bool changed = false;
  };
  FakeFlags& Set(const std::string& name, Value value, Value def, bool changed) {
    flags_[name] = F{std::move(value), std::move(def), changed};
    return *this;
  }
  bool Has(std::string_view name) const override { return flags_.count(std::string(name)) != 0; }
  bool Changed(std::string_view name) const override {
    auto it = flags_.find(std::string(name));
    return it != flags_.end() && it->second.changed;
  }
  Value Get(std::string_view name) const override {
    auto it = flags_.find(std::string(name));
    return it == flags_.end() ? Value() : it->second.value;
  }
  Value Default(std::string_view name) const override {
    auto it = flags_.find(std::string(name));
    return it == flags_.end() ? Value() : it->second.def;
  }

 private:
  std::map<std::string, F> flags_;
};

// A configuration whose file search and fixed directories point into the temporary directory.
inline std::unique_ptr<Config> NewConfig(const TempDir& dir) {
  auto c = std::make_unique<Config>();
  c->SetSearchDir(dir.path());
  return c;
}

// The fixed directories under the temporary directory, as a YAML fragment.
inline std::string FixedDirs(const TempDir& dir) {
  return "tolvo:\n  fixed:\n    var_lib_dir: " + dir.path() + "/var/lib\n";
}

}  // namespace tolvo::config::testing
