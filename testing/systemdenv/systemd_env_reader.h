// The service manager's own reading of an environment file, from its shared library (systemd
// 252, dlopen'ed): the file through load_env_file (as EnvironmentFile= reads it), then "$NAME"
// as a unit's start command expands it (replace_env_argv: an argument that is exactly $NAME
// becomes the words of the value). Tests that write such files read them back with it; where
// the library is missing, why_not says so and the test skips that reader.
//
//   testsystemd::EnvReader reader;
//   if (!reader.why_not.empty()) GTEST_SKIP() << reader.why_not;
//   auto words = reader.Words(path, "KUBELET_OPTS");
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::testsystemd {

class EnvReader {
 public:
  std::string why_not;

  EnvReader() {
    const char* kPath = "/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so";
    lib_ = ::dlopen(kPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
      const char* e = ::dlerror();
      why_not = std::string(kPath) + ": " + (e ? e : "cannot be loaded");
      return;
    }
    load_ = reinterpret_cast<LoadEnvFile>(::dlsym(lib_, "load_env_file"));
    replace_ = reinterpret_cast<ReplaceEnvArgv>(::dlsym(lib_, "replace_env_argv"));
    if (!load_ || !replace_)
      why_not = std::string(kPath) + " lacks load_env_file or replace_env_argv";
  }
  ~EnvReader() {
    if (lib_) ::dlclose(lib_);
  }
  EnvReader(const EnvReader&) = delete;
  EnvReader& operator=(const EnvReader&) = delete;

  // The words that "$<var>" gives in a start command, with the environment of the file.
  Result<std::vector<std::string>> Words(const std::string& file, const std::string& var) const {
    if (!why_not.empty()) return Fail(Error::New(why_not));
    char** env = nullptr;
    if (int r = load_(nullptr, file.c_str(), &env); r < 0)
      return Fail(Error::FromErrno(-r, "load_env_file", file));
    std::string ref = "$" + var;
    char* argv[] = {ref.data(), nullptr};
    char** words = replace_(argv, env);
    Free(env);
    if (!words) return Fail(Error::New("replace_env_argv failed"));
    std::vector<std::string> out;
    for (char** p = words; *p; ++p) out.emplace_back(*p);
    Free(words);
    return out;
  }

 private:
  using LoadEnvFile = int (*)(FILE*, const char*, char***);
  using ReplaceEnvArgv = char** (*)(char**, char**);
  static void Free(char** l) {
    if (!l) return;
    for (char** p = l; *p; ++p) ::free(*p);
    ::free(l);
  }
  void* lib_ = nullptr;
  LoadEnvFile load_ = nullptr;
  ReplaceEnvArgv replace_ = nullptr;
};

}  // namespace tolvo::testsystemd
