#include "lib/lazylib/lazylib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvo::lib::lazylib {

namespace {

[[noreturn]] void Fatal(const char* soname, const char* name, const char* why) {
  std::string msg = std::string("cannot load ") + name + " from " + soname + ": " +
                    (why != nullptr ? why : "unknown error") + "\n";
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
  std::_Exit(2);
}

}  // namespace

void* Symbol(const char* soname, const char* name) noexcept {
  // dlopen of a loaded library only counts a reference, so every call may ask again; each
  // forwarding function asks once.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) Fatal(soname, name, ::dlerror());
  ::dlerror();
  void* fn = ::dlsym(lib, name);
  if (fn == nullptr) Fatal(soname, name, ::dlerror());
  return fn;
}

}  // namespace tolvo::lib::lazylib
